// The default demodulator's kernels against their plain references: the
// metrics of a run of bits, the confidences of the decided ones, and the
// sum of a range of samples.
#include "sdr/demod/soft_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Samples: random magnitudes, all at full scale, or full scale and zero in turn.
enum Samples { kRandom, kFull, kAlternate };
// Upper bound of the non-random sample values; random samples are drawn from 0 up to and including
// it.
constexpr int32_t kFullScale = 25342;
// Largest bit index a run can reach: with `from` and `to` below, `to` never exceeds 8 * 14 = 112,
// so arrays of 2 * kBits hold every run.
constexpr int kBits = 112;  // a long frame

TEST(SoftKernels, EveryKernelEqualsItsReference) {
    // A fixed seed makes every row, and any failing row, reproducible.
    std::mt19937 rng(7);
    // Returns 0 to k - 1; k must be positive.
    auto below = [&rng](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
    // One 16-byte aligned buffer, reused and refilled by every row.
    alignas(16) static int16_t x[1500];
    // period follows t % 5, kind t / 5 % 3 and weight style t / 15 % 2, so all 30 combinations
    // recur every 30 rows.
    for (int t = 0; t < 6000; t++) {
        // The row: period, step, each phase's weights (random or +-256),
        // window size (1..8) and first sample, the samples and the run.
        const int period = 1 + t % 5;
        const int step = 1 + below(12);
        const Samples kind = static_cast<Samples>(t / 5 % 3);
        const bool extreme_weights = t / 15 % 2 == 1;
        // Zero-filled so weights past n[p] in each phase stay zero.
        int16_t d[5][kBitWindow] = {};
        int32_t first[5];
        int32_t n[5];
        for (int p = 0; p < period; p++) {
            n[p] = 1 + below(kBitWindow);
            first[p] = below(4);
            for (int i = 0; i < n[p]; i++) {
                d[p][i] = static_cast<int16_t>(extreme_weights ? (below(2) ? 256 : -256)
                                                               : below(513) - 256);
            }
        }
        BitLayout layout;
        bit_layout_fill(&layout, period, step, d, first, n);
        BitTaps taps{};
        taps.period = period;
        taps.step = step;
        taps.whole = below(5);
        taps.layout = &layout;
        // Entries past the period repeat the entry one period back, e.g. with period 3, mid[7]
        // equals mid[4], which equals mid[1]; mid_on differs from mid by up to 2^25 either way.
        for (int i = 0; i < 12; i++) {
            if (i < period) {
                taps.mid[i] = below(1 << 26) - (1 << 25);
                taps.mid_on[i] = taps.mid[i] + below(1 << 26) - (1 << 25);
            } else {
                taps.mid[i] = taps.mid[i - period];
                taps.mid_on[i] = taps.mid_on[i - period];
            }
        }
        for (int i = 0; i < 1500; i++) {
            x[i] = static_cast<int16_t>(kind == kRandom ? below(kFullScale + 1)
                                        : kind == kFull ? kFullScale
                                                        : (i % 2 ? kFullScale : 0));
        }
        // from is a multiple of 8 from 0 to 104, and to lies 8 to 112 - from bits after it, e.g.
        // from 96 allows only to 104 or 112.
        const int from = 8 * below(14);
        const int to = from + 8 * (1 + below(14 - from / 8));
        const int count = to - from;
        const std::string row = "row " + std::to_string(t) + ": period " + std::to_string(period) +
                                " step " + std::to_string(step) + " n0 " + std::to_string(n[0]) +
                                " samples " + std::to_string(kind) + " bits " +
                                std::to_string(from) + ".." + std::to_string(to);

        // Two metrics per bit, off first and then chip before on, as the failure message labels
        // them.
        int32_t want[2 * kBits];
        bit_metrics_ref(taps, x, from, to, want);
        int32_t got[2 * kBits];
        // ASSERT_EQ inside the lambda returns only from the lambda, so the row is stopped
        // afterwards by HasFatalFailure.
        auto same = [&](const char* version) {
            for (int k = 0; k < 2 * count; k++) {
                ASSERT_EQ(got[k], want[k]) << version << " " << row << " bit " << from + k / 2
                                           << (k % 2 ? " (chip before on)" : " (off)");
            }
        };
        bit_metrics(taps, x, from, to, got);
        same("build's");
        bit_metrics_board(taps, x, from, to, got);
        same("board's");
#if VORLIX_SSE2
        bit_metrics_sse2(taps, x, from, to, got);
        same("sse2");
#endif
#if VORLIX_AVX2
        // The AVX2 build is checked at run time, since the host may lack the instructions.
        if (__builtin_cpu_supports("avx2")) {
            bit_metrics_avx2(taps, x, from, to, got);
            same("avx2");
        }
#endif
        if (HasFatalFailure()) return;

        // The confidences of these metrics and of edge values.
        constexpr int32_t kEdges[] = {0,
                                      1,
                                      -1,
                                      255,
                                      256,
                                      -256,
                                      -257,
                                      65535 * 256,
                                      65536 * 256,
                                      -65536 * 256,
                                      65535 * 256 + 255,
                                      INT32_MAX,
                                      INT32_MIN,
                                      -INT32_MAX};
        int32_t m[2 * kBits];
        for (int k = 0; k < 2 * count; k++) {
            // Every fourth row swaps in boundary metrics, including INT32_MIN and values near
            // multiples of 256.
            m[k] = t % 4 == 3 ? kEdges[below(sizeof kEdges / sizeof kEdges[0])] : want[k];
        }
        uint16_t want_c[kBits], got_c[kBits];
        bit_confidences_ref(m, count, want_c);
        bit_confidences(m, count, got_c);
        for (int k = 0; k < count; k++) {
            // The message shows only the first metric of the bit's pair.
            ASSERT_EQ(got_c[k], want_c[k]) << "build's " << row << " metric " << m[2 * k];
        }
        bit_confidences_board(m, count, got_c);
        for (int k = 0; k < count; k++) {
            ASSERT_EQ(got_c[k], want_c[k]) << "board's " << row << " metric " << m[2 * k];
        }

        // A range's sum (0 to 40 samples; with full-range samples in every
        // other row), anywhere in the buffer.
        const int n_sum = below(41);
        // Start 0 to 63 plus at most 40 samples stays inside the first 112 samples, the region the
        // next step overwrites.
        const int16_t* at = x + below(64);
        if (t % 2) {
            // Odd rows overwrite that region with full-range int16 values, negatives included; the
            // next row refills the buffer anyway.
            for (int i = 0; i < 112; i++) x[i] = static_cast<int16_t>(rng());
        }
        ASSERT_EQ(sample_sum(at, n_sum), sample_sum_ref(at, n_sum)) << row << " sum of " << n_sum;
    }
}

}  // namespace
