// The default demodulator's kernels, each beside its plain reference: the
// metrics of a run of bits under both hypotheses of the chip before each
// (the weighted sum of the samples a bit meets, a dot product of 16-bit
// weights with 16-bit samples, less the threshold with that chip off and
// on), and the confidences of the metrics decided. The metrics do not
// depend on the decisions, only the choice between the two does; so a
// whole run is computed first and the sequential pass that follows is a
// few instructions a bit.
//
// The bits' weights repeat every `period` bits with the samples moved by
// `step`; a BitLayout lays them out per slot of lcm(8, period) bits, so
// that four (eight with AVX2) bits in a row always share one reduction.
//
// The versions: SSE2 (every x86-64 host), AVX2 (chosen at run time where
// the processor has it; soft_kernels.cpp), and the board's, which has no
// vectors and multiplies only the samples a bit meets.
//
// Besides, for the plan: the sum of a short range of samples (the
// preamble's, the quiet gap's).
//
// Owns the chosen AVX2-or-SSE2 metrics kernel (static storage, chosen at
// its first call). Promises: every version gives the reference's values to
// the bit, for any input (sums wrap modulo 2^32 alike); a test holds them
// equal.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sdr/demod/simd.h"

inline constexpr int kBitWindow = 8;  ///< samples a bit meets, at most (5 at 3.2 MS/s)
#if VORLIX_SSE2
inline constexpr int kBitSlots = 40;  ///< lcm(8, period) at most
#else
inline constexpr int kBitSlots = 5;  ///< the board's kernels read the phases only
#endif

/// The weights of one phase of a frame's bits (the data's first chip at one
/// phase of a sample), per slot: bit u has slot u % slots, its weights
/// d[slot] and its first sample off[slot] + span * (u / slots) from the
/// taps' whole sample. Slots below `period` are the phases themselves.
struct BitLayout {
    alignas(32) int16_t d[kBitSlots][kBitWindow];  ///< Q8, |d| <= 256; zero from n on
    int32_t off[kBitSlots];                        ///< the slot's first sample
    int32_t n[kBitSlots];                          ///< samples the slot's bit meets, 1..kBitWindow
    int32_t phase[kBitSlots];                      ///< slot % period
    int32_t slots;                                 ///< lcm(8, period) (period on the board)
    int32_t span;  ///< samples `slots` bits move: step * slots / period
};

/// What the kernels read of a frame's plan: the weights, which repeat
/// after `period` bits (a whole number of samples, `step`), and per phase
/// the thresholds with the chip before the bit off (mid) and on (mid_on),
/// Q8; entry i holds phase i % period, so that any eight in a row are at
/// hand.
struct BitTaps {
    int32_t period;  ///< 1..5
    int32_t step;    ///< samples per period
    int32_t whole;   ///< the sample the layout's offsets count from
    const BitLayout* layout;
    int32_t mid[12];
    int32_t mid_on[12];
};

/// The thresholds' entries the build's kernel reads (below 12): eight in
/// a row from any phase with AVX2, four with SSE2; the board's reads the
/// phases themselves.
#if VORLIX_AVX2
inline constexpr int kThresholdsRead = 12;
#elif VORLIX_SSE2
inline constexpr int kThresholdsRead = 8;
#else
inline constexpr int kThresholdsRead = 0;
#endif

/// Lays out `period` phases' weights d[p] (zero from n[p] on), first
/// samples first[p] and sizes n[p], the samples moving by `step` a period.
inline void bit_layout_fill(BitLayout* l, int period, int step, const int16_t (*d)[kBitWindow],
                            const int32_t* first, const int32_t* n) {
    memset(l, 0, sizeof *l);
    l->slots = kBitSlots < 40    ? period
               : period % 2 != 0 ? 8 * period
               : period % 4 != 0 ? 4 * period
                                 : 8;
    l->span = step * (l->slots / period);
    for (int s = 0; s < l->slots; s++) {
        const int p = s % period;
        memcpy(l->d[s], d[p], sizeof l->d[s]);
        l->off[s] = first[p] + step * (s / period);
        l->n[s] = n[p];
        l->phase[s] = p;
    }
}

/// sum of w[i] * x[i] over i < n (n <= 8), in 32 bits (the sum wraps as
/// uint32_t would).
inline int32_t bit_dot_ref(const int16_t* w, const int16_t* x, int n) {
    uint32_t acc = 0;
    for (int i = 0; i < n; i++) acc += static_cast<uint32_t>(w[i] * x[i]);
    return static_cast<int32_t>(acc);
}

/// a - b modulo 2^32.
inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

/// The metrics of bits from..to-1 (multiples of 8, at most 112 apart) at x (the taps' sample 0), in
/// pairs: with bit u's dot over its phase's samples, m[2k] = dot - mid[phase] (the chip before off)
/// and m[2k + 1] = dot - mid_on[phase] (on), k = u - from.
inline void bit_metrics_ref(const BitTaps& taps, const int16_t* x, int from, int to, int32_t* m) {
    const BitLayout& l = *taps.layout;
    for (int u = from; u < to; u++) {
        const int p = u % taps.period;
        const int16_t* s = x + taps.whole + l.off[p] + taps.step * (u / taps.period);
        const int32_t dot = bit_dot_ref(l.d[p], s, l.n[p]);
        m[2 * (u - from)] = wrap_sub(dot, taps.mid[p]);
        m[2 * (u - from) + 1] = wrap_sub(dot, taps.mid_on[p]);
    }
}

/// The board's: one phase at a time, its n weights held in registers and
/// only the n samples each bit meets multiplied; the bits k = r, r + P, ...
/// below count, their samples from s on, `step` apart.
template <int N>
void phase_metrics_board(const int16_t* d, const int16_t* s, int step, int r, int count, int P,
                         int32_t mid, int32_t mid_on, int32_t* m) {
    int16_t w[N];
    for (int i = 0; i < N; i++) w[i] = d[i];
    for (int k = r; k < count; k += P, s += step) {
        uint32_t acc = 0;
        for (int i = 0; i < N; i++) acc += static_cast<uint32_t>(w[i] * s[i]);
        m[2 * k] = wrap_sub(static_cast<int32_t>(acc), mid);
        m[2 * k + 1] = wrap_sub(static_cast<int32_t>(acc), mid_on);
    }
}

/// One bit's dot over its n samples (weights zero from n on, so that any
/// n above 8 is 8).
template <int N>
int32_t bit_dot_board(const int16_t* d, const int16_t* s) {
    uint32_t acc = 0;
    for (int i = 0; i < N; i++) acc += static_cast<uint32_t>(d[i] * s[i]);
    return static_cast<int32_t>(acc);
}

/// The board's kernels by the samples a bit meets: entry n - 1 for n = 1..8.
using PhaseMetricsFn = void (*)(const int16_t*, const int16_t*, int, int, int, int, int32_t, int32_t,
                                int32_t*);
using BitDotFn = int32_t (*)(const int16_t*, const int16_t*);
template <int... N>
constexpr std::array<PhaseMetricsFn, 8> phase_metrics_table(std::integer_sequence<int, N...>) {
    return {phase_metrics_board<N + 1>...};
}
template <int... N>
constexpr std::array<BitDotFn, 8> bit_dot_table(std::integer_sequence<int, N...>) {
    return {bit_dot_board<N + 1>...};
}
inline constexpr auto kPhaseMetrics = phase_metrics_table(std::make_integer_sequence<int, 8>{});
inline constexpr auto kBitDots = bit_dot_table(std::make_integer_sequence<int, 8>{});

/// The kernel's entry for n samples (any n outside 1..7 reads all eight).
inline int board_entry(int n) {
    return n >= 1 && n <= 7 ? n - 1 : 7;
}

inline int32_t bit_dot_board_n(const int16_t* d, const int16_t* s, int n) {
    return kBitDots[board_entry(n)](d, s);
}

/// A run shorter than four periods bit by bit (a phase's weights are not
/// worth holding for one to three bits), a longer one phase by phase.
inline void bit_metrics_board(const BitTaps& taps, const int16_t* x, int from, int to, int32_t* m) {
    const BitLayout& l = *taps.layout;
    const int P = taps.period;
    const int count = to - from;
    // Bit from + r for r < P: its phase and its period's samples.
    int p = from % P;
    const int16_t* base = x + taps.whole + taps.step * (from / P);
    if (count < 4 * P) {
        for (int k = 0; k < count; k++) {
            const int32_t dot = bit_dot_board_n(l.d[p], base + l.off[p], l.n[p]);
            m[2 * k] = wrap_sub(dot, taps.mid[p]);
            m[2 * k + 1] = wrap_sub(dot, taps.mid_on[p]);
            if (++p == P) {
                p = 0;
                base += taps.step;
            }
        }
        return;
    }
    for (int r = 0; r < P && r < count; r++) {
        const int16_t* s = base + l.off[p];
        const int16_t* d = l.d[p];
        const int32_t lo = taps.mid[p];
        const int32_t hi = taps.mid_on[p];
        kPhaseMetrics[board_entry(l.n[p])](d, s, taps.step, r, count, P, lo, hi, m);
        if (++p == P) {
            p = 0;
            base += taps.step;
        }
    }
}

#if VORLIX_SSE2
/// Four bits a step: eight products each in one multiply-add (zero weights
/// included, so eight samples are read from each bit's first), the four
/// reduced together by a transpose-add, both thresholds taken out of all
/// four at once.
inline void bit_metrics_sse2(const BitTaps& taps, const int16_t* x, int from, int to, int32_t* m) {
    const BitLayout& l = *taps.layout;
    const int16_t* base = x + taps.whole + l.span * (from / l.slots);
    int slot = from % l.slots;
    for (int k = 0; k < to - from; k += 4) {
        __m128i s[4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; g++) {
            const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(l.d[slot + g]));
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + l.off[slot + g]));
            s[g] = _mm_madd_epi16(w, v);
        }
        const __m128i a =
            _mm_add_epi32(_mm_unpacklo_epi32(s[0], s[1]), _mm_unpackhi_epi32(s[0], s[1]));
        const __m128i b =
            _mm_add_epi32(_mm_unpacklo_epi32(s[2], s[3]), _mm_unpackhi_epi32(s[2], s[3]));
        const __m128i dot = _mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
        // The thresholds of four phases in a row (mid repeats its phases).
        const int p = l.phase[slot];
        const __m128i mid = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.mid + p));
        const __m128i on = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.mid_on + p));
        const __m128i off = _mm_sub_epi32(dot, mid);
        const __m128i onv = _mm_sub_epi32(dot, on);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m + 2 * k), _mm_unpacklo_epi32(off, onv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m + 2 * k + 4), _mm_unpackhi_epi32(off, onv));
        slot += 4;
        if (slot == l.slots) {
            slot = 0;
            base += l.span;
        }
    }
}
#endif

#if VORLIX_AVX2
/// Eight bits a step, two to a multiply-add (to be called only where the
/// processor has AVX2).
void bit_metrics_avx2(const BitTaps& taps, const int16_t* x, int from, int to, int32_t* m);

namespace soft_kernels_detail {
using BitMetricsFn = void (*)(const BitTaps& taps, const int16_t* x, int from, int to, int32_t* m);
extern BitMetricsFn metrics;  ///< AVX2 or SSE2, chosen at the first call
}  // namespace soft_kernels_detail
#endif

/// bit_metrics_ref, as the build computes it.
inline void bit_metrics(const BitTaps& taps, const int16_t* x, int from, int to, int32_t* m) {
#if VORLIX_AVX2
    soft_kernels_detail::metrics(taps, x, from, to, m);
#elif VORLIX_SSE2
    bit_metrics_sse2(taps, x, from, to, m);
#else
    bit_metrics_board(taps, x, from, to, m);
#endif
}

/// conf[k] = min(|m[2k]| >> 8, 65535) for k < count (|INT32_MIN| taken as
/// 2^31): the confidences of the metrics decided, each the first of a pair.
inline void bit_confidences_ref(const int32_t* m, int count, uint16_t* conf) {
    for (int k = 0; k < count; k++) {
        const uint32_t u = static_cast<uint32_t>(m[2 * k]);
        const uint32_t a = (m[2 * k] < 0 ? 0U - u : u) >> 8;
        conf[k] = static_cast<uint16_t>(a < 65535 ? a : 65535);
    }
}

#if VORLIX_SSE2
/// Eight a step (count a multiple of 8): the first of each pair picked by
/// a shuffle (of the bits as they are), the size by sign mask, the clamp by
/// a saturating pack around 32768.
inline void bit_confidences_sse2(const int32_t* m, int count, uint16_t* conf) {
    const __m128i half = _mm_set1_epi32(32768);
    const __m128i flip = _mm_set1_epi16(INT16_MIN);
    for (int k = 0; k < count; k += 8) {
        __m128i a[2];
        for (int h = 0; h < 2; h++) {
            const __m128 lo = _mm_loadu_ps(reinterpret_cast<const float*>(m + 2 * k + 8 * h));
            const __m128 hi = _mm_loadu_ps(reinterpret_cast<const float*>(m + 2 * k + 8 * h + 4));
            const __m128i v = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i sign = _mm_srai_epi32(v, 31);
            const __m128i size = _mm_srli_epi32(_mm_sub_epi32(_mm_xor_si128(v, sign), sign), 8);
            a[h] = _mm_sub_epi32(size, half);
        }
        const __m128i c = _mm_xor_si128(_mm_packs_epi32(a[0], a[1]), flip);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(conf + k), c);
    }
}
#endif

/// The board's: the size by sign mask and the clamp by a compare, eight
/// unrolled (count a multiple of 8).
inline void bit_confidences_board(const int32_t* m, int count, uint16_t* conf) {
    for (int k = 0; k < count; k += 8) {
#pragma GCC unroll 8
        for (int i = k; i < k + 8; i++) {
            const uint32_t sign = static_cast<uint32_t>(m[2 * i] >> 31);
            const uint32_t a = ((static_cast<uint32_t>(m[2 * i]) ^ sign) - sign) >> 8;
            conf[i] = static_cast<uint16_t>(a < 65535 ? a : 65535);
        }
    }
}

/// bit_confidences_ref for a count that is a multiple of 8.
inline void bit_confidences(const int32_t* m, int count, uint16_t* conf) {
#if VORLIX_SSE2
    bit_confidences_sse2(m, count, conf);
#else
    bit_confidences_board(m, count, conf);
#endif
}

/// x[0] + ... + x[n - 1] (n >= 0), wrapping as uint32_t would.
inline int32_t sample_sum_ref(const int16_t* x, int n) {
    uint32_t acc = 0;
    for (int i = 0; i < n; i++) acc += static_cast<uint32_t>(x[i]);
    return static_cast<int32_t>(acc);
}

#if VORLIX_SSE2
/// Eight samples a step, added in pairs by a multiply-add with ones, the
/// last step's lanes from n on masked; reads x[0] up to n rounded up to a
/// multiple of 8 (any alignment).
inline int32_t sample_sum_sse2(const int16_t* x, int n) {
    alignas(16) static constexpr int16_t kKeep[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                      0,  0,  0,  0,  0,  0,  0,  0};
    const __m128i ones = _mm_set1_epi16(1);
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(v, ones));
    }
    if (i < n) {
        const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 8 - (n - i)));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_and_si128(v, keep), ones));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1)));
}
#endif

/// sample_sum_ref as the build computes it: with vectors x[0] up to n
/// rounded up to a multiple of 8 is read.
inline int32_t sample_sum(const int16_t* x, int n) {
#if VORLIX_SSE2
    return sample_sum_sse2(x, n);
#else
    return sample_sum_ref(x, n);
#endif
}
