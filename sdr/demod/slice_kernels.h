// The slice input's kernels, beside their plain references: one 6 MHz
// output of the polyphase resampler, the dot product of a filter branch (14
// taps, padded to 16 with zeros) with the 14 inputs it covers, shifted to Q0
// and clamped to 16 bits; and a run of such outputs at a fixed stride, the
// branch and the first input of each stepping with the output.
//
// The run's versions: the plain one (one output at a time, the step
// computed as it goes), the board's (the branches and inputs of eight
// outputs at a time from a table of steps), SSE2 (the same table, four
// outputs per reduction) and AVX2 (eight outputs per reduction, chosen at
// run time where the processor has it).
//
// Owns the tables of steps (static storage, one per stride in use, rebuilt
// when the rate or the stride differs: the demodulator runs on one thread)
// and the chosen run version. Promises: every version gives
// branch_output_ref's values to the bit (the sums wrap modulo 2^32 alike;
// the saturating pack is the clamp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "sdr/demod/simd.h"

inline constexpr int kRunTaps = 14;      ///< taps of one branch (the set-up's kBranchTaps)
inline constexpr int kRunPadded = 16;    ///< a branch padded with zeros (kBranchPadded)
inline constexpr int kRunBranches = 30;  ///< branches at most (kMaxBranches)

/// (sum of branch[j] * x[j] over j < 14, modulo 2^32) >> 12, clamped to int16.
inline int16_t branch_output_ref(const int16_t* branch, const int16_t* x) {
    uint32_t acc = 0;
    for (int j = 0; j < kRunTaps; j++) acc += static_cast<uint32_t>(branch[j] * x[j]);
    const int32_t v = static_cast<int32_t>(acc) >> 12;
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

#if VORLIX_SSE2
/// The products of a padded branch (16 taps, 16-byte aligned) with the 16
/// inputs at x (any alignment; the last two meet zero taps), added in pairs
/// in 32 bits (each pair within +-2^31) and then into four lanes.
inline __m128i branch_products_sse2(const int16_t* branch, const int16_t* x) {
    const __m128i* bv = reinterpret_cast<const __m128i*>(branch);
    const __m128i* xv = reinterpret_cast<const __m128i*>(x);
    return _mm_add_epi32(_mm_madd_epi16(_mm_load_si128(bv), _mm_loadu_si128(xv)),
                         _mm_madd_epi16(_mm_load_si128(bv + 1), _mm_loadu_si128(xv + 1)));
}

inline int16_t branch_output_sse2(const int16_t* branch, const int16_t* x) {
    __m128i acc = branch_products_sse2(branch, x);
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    acc = _mm_packs_epi32(_mm_srai_epi32(acc, 12), acc);
    return static_cast<int16_t>(_mm_cvtsi128_si32(acc));
}

/// Four outputs, branch_output(branch[g], x[g]) in lane g < 4 of the
/// result (16-bit lanes), reduced together.
inline __m128i branch_outputs4_sse2(const int16_t* const* branch, const int16_t* const* x) {
    __m128i s[4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) s[g] = branch_products_sse2(branch[g], x[g]);
    const __m128i a = _mm_add_epi32(_mm_unpacklo_epi32(s[0], s[1]), _mm_unpackhi_epi32(s[0], s[1]));
    const __m128i b = _mm_add_epi32(_mm_unpacklo_epi32(s[2], s[3]), _mm_unpackhi_epi32(s[2], s[3]));
    const __m128i v = _mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    return _mm_packs_epi32(_mm_srai_epi32(v, 12), v);
}
#endif

// ---- A run of outputs ----

/// Outputs out[i * stride], i < count, of the branches (L of them): output
/// i reads branch r_i and the inputs x + at_i (x[at_i + 15] included, which
/// meets a zero tap), where r_0 = r, at_0 = at and each output steps
/// r -= rd, at += qd, carrying L into at when r falls below 0 (stride * M =
/// qd * L + rd); outputs from `valid` on are 0. Entries of out between the
/// strided ones are left alone.
struct ResampleRun {
    const int16_t (*branches)[kRunPadded];  ///< 16-byte aligned, two zero taps each
    const int16_t* x;
    int16_t* out;
    int32_t count;
    int32_t valid;   ///< 0..count
    int32_t stride;  ///< >= 1
    int32_t L;       ///< 1..kRunBranches
    int32_t r;       ///< 0..L-1
    int32_t at;
    int32_t rd;  ///< 0..L-1
    int32_t qd;
};

using ResampleFn = void (*)(const ResampleRun& run);

/// The plain version: one output after the other, each with branch_output_ref.
void resample_run_ref(const ResampleRun& run);
/// The board's: branch_output_ref per output, the branches and inputs of
/// eight outputs at a time read from the table of steps.
void resample_run_board(const ResampleRun& run);
#if VORLIX_SSE2
void resample_run_sse2(const ResampleRun& run);
#if VORLIX_AVX2
void resample_run_avx2(const ResampleRun& run);
#endif
#endif

/// The run as this machine computes it best: AVX2 where the processor has
/// it, else SSE2, the board's without vectors (picked on the first call).
void resample_run(const ResampleRun& run);
