// The default demodulator's AVX2 metrics kernel and the choice of it.
#include "sdr/demod/soft_kernels.h"

#if VORLIX_AVX2
#include <immintrin.h>

namespace {

/// Picks AVX2 where the processor has it, else SSE2, for every later call.
void metrics_first(const BitTaps& taps, const int16_t* x, int from, int to, int32_t* m) {
    soft_kernels_detail::metrics =
        __builtin_cpu_supports("avx2") ? bit_metrics_avx2 : bit_metrics_sse2;
    soft_kernels_detail::metrics(taps, x, from, to, m);
}

/// Bit b's eight samples in the low half, bit b + 1's in the high half.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i two_bits(const int16_t* base,
                                                                    const BitLayout& l, int a) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + l.off[a]));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + l.off[a + 1]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

}  // namespace

namespace soft_kernels_detail {
constinit BitMetricsFn metrics = metrics_first;
}  // namespace soft_kernels_detail

// Two bits' weights (contiguous slots) in one 32-byte multiply-add; three
// horizontal adds leave bits 0, 2, 4, 6 in the low half and 1, 3, 5, 7 in
// the high one, a permutation puts them in order.
[[gnu::target("avx2")]] void bit_metrics_avx2(const BitTaps& taps, const int16_t* x, int from,
                                              int to, int32_t* m) {
    const BitLayout& l = *taps.layout;
    const int16_t* base = x + taps.whole + l.span * (from / l.slots);
    int slot = from % l.slots;
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int k = 0; k < to - from; k += 8) {
        __m256i s[4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; g++) {
            const __m256i w =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(l.d[slot + 2 * g]));
            s[g] = _mm256_madd_epi16(w, two_bits(base, l, slot + 2 * g));
        }
        const __m256i h =
            _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
        const __m256i dot = _mm256_permutevar8x32_epi32(h, order);
        const int p = l.phase[slot];
        const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps.mid + p));
        const __m256i on = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps.mid_on + p));
        const __m256i off_v = _mm256_sub_epi32(dot, mid);
        const __m256i on_v = _mm256_sub_epi32(dot, on);
        // Pairs: bits 0, 1, 4, 5 from the low unpack, 2, 3, 6, 7 from the high.
        const __m256i lo = _mm256_unpacklo_epi32(off_v, on_v);
        const __m256i hi = _mm256_unpackhi_epi32(off_v, on_v);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + 2 * k),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + 2 * k + 8),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
        slot += 8;
        if (slot == l.slots) {
            slot = 0;
            base += l.span;
        }
    }
}
#endif
