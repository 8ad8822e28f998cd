// The slice input's kernels: runs of resampled outputs, and the tables of
// steps the faster versions read.
#include "sdr/demod/slice_kernels.h"

#if VORLIX_AVX2
#include <immintrin.h>
#endif

namespace {

/// Outputs whose branches and inputs one entry of a table of steps holds.
constexpr int kGroup = 8;

/// Eight outputs from branch r on, the first reading the inputs from `at`.
struct StepGroup {
    int32_t branch[kGroup];  ///< output k's branch: bytes from branches[0] (r * 32)
    int32_t input[kGroup];   ///< output k's first input: bytes from the group's first
    int32_t next_r;          ///< the branch of the output after them
    int32_t advance;         ///< its first input: inputs from the group's first
};

/// The groups of one (L, rd, qd), one per first branch; L 0 holds none.
struct Steps {
    int32_t L;
    int32_t rd;
    int32_t qd;
    StepGroup group[kRunBranches];
};

// Stride 1 (the default slicer, and the classic one's fine timing) and the
// classic slicer's stride 3 each keep their table.
constinit Steps steps_of[2] = {};

constinit ResampleFn chosen = nullptr;

/// The 16-bit entry `bytes` bytes after p (the table's offsets are in
/// bytes: the board adds them without a shift).
inline const int16_t* bytes_on(const int16_t* p, int32_t bytes) {
    return reinterpret_cast<const int16_t*>(reinterpret_cast<const char*>(p) + bytes);
}

/// One output's step: r -= rd, at += qd, L carried into at below r = 0.
inline void step(int32_t* r, int32_t* at, int32_t L, int32_t rd, int32_t qd) {
    *r -= rd;
    *at += qd;
    if (*r < 0) {
        *r += L;
        *at += 1;
    }
}

/// Builds s for the run's L, rd and qd.
[[gnu::noinline]] void steps_build(Steps* s, const ResampleRun& run) {
    s->L = run.L;
    s->rd = run.rd;
    s->qd = run.qd;
    for (int32_t first = 0; first < run.L; first++) {
        StepGroup* g = &s->group[first];
        int32_t r = first;
        int32_t at = 0;
        for (int k = 0; k < kGroup; k++) {
            g->branch[k] = r * kRunPadded * 2;
            g->input[k] = at * 2;
            step(&r, &at, run.L, run.rd, run.qd);
        }
        g->next_r = r;
        g->advance = at;
    }
}

/// The table of the run's L, rd and qd, built when the one of its stride
/// holds others.
inline const Steps& steps_for(const ResampleRun& run) {
    Steps* s = &steps_of[run.stride == 1 ? 0 : 1];
    if (s->L != run.L || s->rd != run.rd || s->qd != run.qd) steps_build(s, run);
    return *s;
}

/// The clamp of a value outside 16 bits, out of line: the compiler would
/// otherwise compute it for every output.
[[gnu::noinline, gnu::cold]] int16_t saturated(int32_t v) {
    return v < 0 ? INT16_MIN : INT16_MAX;
}

/// branch_output_ref with the clamp tested once: a value within 16 bits
/// (nearly all) passes with one comparison.
inline int16_t branch_output_board(const int16_t* branch, const int16_t* x) {
    uint32_t acc = 0;
    for (int j = 0; j < kRunTaps; j++) acc += static_cast<uint32_t>(branch[j] * x[j]);
    const int32_t v = static_cast<int32_t>(acc) >> 12;
    if (static_cast<uint32_t>(v - INT16_MIN) > static_cast<uint32_t>(INT16_MAX - INT16_MIN)) {
        return saturated(v);
    }
    return static_cast<int16_t>(v);
}

/// Zeros into out[i * stride] for i in [from, count).
inline void zero_tail(int16_t* out, int from, int count, int stride) {
    for (int i = from; i < count; i++) out[i * stride] = 0;
}

}  // namespace

void resample_run_ref(const ResampleRun& run) {
    int32_t r = run.r;
    int32_t at = run.at;
    for (int i = 0; i < run.count; i++) {
        run.out[i * run.stride] =
            i < run.valid ? branch_output_ref(run.branches[r], run.x + at) : 0;
        step(&r, &at, run.L, run.rd, run.qd);
    }
}

void resample_run_board(const ResampleRun& run) {
    const Steps& st = steps_for(run);
    const int16_t* const b0 = run.branches[0];
    const int stride = run.stride;
    int16_t* out = run.out;
    const int16_t* x = run.x + run.at;
    int32_t r = run.r;
    int i = 0;
    const int valid = run.valid;
    for (; i + kGroup <= valid; i += kGroup) {
        const StepGroup& g = st.group[r];
        for (int k = 0; k < kGroup; k++, out += stride) {
            *out = branch_output_board(bytes_on(b0, g.branch[k]), bytes_on(x, g.input[k]));
        }
        x += g.advance;
        r = g.next_r;
    }
    const StepGroup& g = st.group[r];
    for (int k = 0; i < valid; i++, k++, out += stride) {
        *out = branch_output_board(bytes_on(b0, g.branch[k]), bytes_on(x, g.input[k]));
    }
    zero_tail(out, 0, run.count - i, stride);
}

#if VORLIX_SSE2
namespace {

/// Lanes 0..3 of v into out[k * stride].
inline void store4_sse2(int16_t* out, int stride, __m128i v) {
    if (stride == 1) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
        return;
    }
    out[0] = static_cast<int16_t>(_mm_extract_epi16(v, 0));
    out[stride] = static_cast<int16_t>(_mm_extract_epi16(v, 1));
    out[2 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 2));
    out[3 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 3));
}

/// Four outputs of a group from its output k0 on.
inline __m128i group4_sse2(const int16_t* b0, const int16_t* x, const StepGroup& g, int k0) {
    const int16_t* b[4];
    const int16_t* xs[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        b[k] = bytes_on(b0, g.branch[k0 + k]);
        xs[k] = bytes_on(x, g.input[k0 + k]);
    }
    return branch_outputs4_sse2(b, xs);
}

}  // namespace

void resample_run_sse2(const ResampleRun& run) {
    const Steps& st = steps_for(run);
    const int16_t* const b0 = run.branches[0];
    const int stride = run.stride;
    int16_t* out = run.out;
    const int16_t* x = run.x + run.at;
    int32_t r = run.r;
    int i = 0;
    const int valid = run.valid;
    for (; i + kGroup <= valid; i += kGroup) {
        const StepGroup& g = st.group[r];
        store4_sse2(out, stride, group4_sse2(b0, x, g, 0));
        store4_sse2(out + 4 * stride, stride, group4_sse2(b0, x, g, 4));
        out += kGroup * stride;
        x += g.advance;
        r = g.next_r;
    }
    const StepGroup& g = st.group[r];
    int k = 0;
    if (i + 4 <= valid) {
        store4_sse2(out, stride, group4_sse2(b0, x, g, 0));
        out += 4 * stride;
        i += 4;
        k = 4;
    }
    for (; i < valid; i++, k++, out += stride) {
        *out = branch_output_sse2(bytes_on(b0, g.branch[k]), bytes_on(x, g.input[k]));
    }
    zero_tail(out, 0, run.count - i, stride);
}
#endif

#if VORLIX_AVX2
namespace {

/// The 32-bit products of a padded branch with the 16 inputs at x, added
/// in pairs (eight lanes).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i products_avx2(const int16_t* branch,
                                                                         const int16_t* x) {
    return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(branch)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
}

/// The eight outputs of a group, in order in the 16-bit lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i group8_avx2(const int16_t* b0,
                                                                       const int16_t* x,
                                                                       const StepGroup& g) {
    __m256i s[kGroup];
#pragma GCC unroll 8
    for (int k = 0; k < kGroup; k++) {
        s[k] = products_avx2(bytes_on(b0, g.branch[k]), bytes_on(x, g.input[k]));
    }
    // Pairs of lanes added within each 128-bit half: q0 holds the halves'
    // sums of outputs 0..3 ([low halves | high halves]), q1 those of 4..7.
    const __m256i q0 =
        _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
    const __m256i q1 =
        _mm256_hadd_epi32(_mm256_hadd_epi32(s[4], s[5]), _mm256_hadd_epi32(s[6], s[7]));
    const __m256i sum =
        _mm256_add_epi32(_mm256_blend_epi32(q0, q1, 0xF0), _mm256_permute2x128_si256(q0, q1, 0x21));
    const __m256i v = _mm256_srai_epi32(sum, 12);
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

/// Four outputs of a group from its output k0 on, in lanes 0..3.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i group4_avx2(const int16_t* b0,
                                                                       const int16_t* x,
                                                                       const StepGroup& g, int k0) {
    __m256i s[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        s[k] = products_avx2(bytes_on(b0, g.branch[k0 + k]), bytes_on(x, g.input[k0 + k]));
    }
    const __m256i q =
        _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
    const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    return _mm_packs_epi32(_mm_srai_epi32(sum, 12), sum);
}

/// One output.
[[gnu::target("avx2"), gnu::always_inline]] inline int16_t one_avx2(const int16_t* branch,
                                                                    const int16_t* x) {
    const __m256i p = products_avx2(branch, x);
    __m128i a = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    a = _mm_packs_epi32(_mm_srai_epi32(a, 12), a);
    return static_cast<int16_t>(_mm_cvtsi128_si32(a));
}

/// Lanes 0..7 of v into out[k * stride].
[[gnu::target("avx2"), gnu::always_inline]] inline void store8_avx2(int16_t* out, int stride,
                                                                    __m128i v) {
    if (stride == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        return;
    }
    out[0] = static_cast<int16_t>(_mm_extract_epi16(v, 0));
    out[stride] = static_cast<int16_t>(_mm_extract_epi16(v, 1));
    out[2 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 2));
    out[3 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 3));
    out[4 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 4));
    out[5 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 5));
    out[6 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 6));
    out[7 * stride] = static_cast<int16_t>(_mm_extract_epi16(v, 7));
}

}  // namespace

[[gnu::target("avx2")]] void resample_run_avx2(const ResampleRun& run) {
    const Steps& st = steps_for(run);
    const int16_t* const b0 = run.branches[0];
    const int stride = run.stride;
    int16_t* out = run.out;
    const int16_t* x = run.x + run.at;
    int32_t r = run.r;
    int i = 0;
    const int valid = run.valid;
    for (; i + kGroup <= valid; i += kGroup) {
        const StepGroup& g = st.group[r];
        store8_avx2(out, stride, group8_avx2(b0, x, g));
        out += kGroup * stride;
        x += g.advance;
        r = g.next_r;
    }
    const StepGroup& g = st.group[r];
    int k = 0;
    if (i + 4 <= valid) {
        store4_sse2(out, stride, group4_avx2(b0, x, g, 0));
        out += 4 * stride;
        i += 4;
        k = 4;
    }
    for (; i < valid; i++, k++, out += stride) {
        *out = one_avx2(bytes_on(b0, g.branch[k]), bytes_on(x, g.input[k]));
    }
    zero_tail(out, 0, run.count - i, stride);
}
#endif

void resample_run(const ResampleRun& run) {
    if (chosen == nullptr) {
#if VORLIX_AVX2
        chosen = __builtin_cpu_supports("avx2") ? resample_run_avx2 : resample_run_sse2;
#elif VORLIX_SSE2
        chosen = resample_run_sse2;
#else
        chosen = resample_run_board;
#endif
    }
    chosen(run);
}
