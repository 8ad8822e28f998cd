// The demodulator's kernels against their plain references: every vector
// version this machine has and the board's word and table versions (which
// build and run here too) must give the same values, bit for bit, on
// random input and on the edges (saturation, thresholds at the ends of the
// byte range, ranges that do not fill a vector).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sdr/demod/centre.h"
#include "sdr/demod/scan_kernels.h"
#include "sdr/demod/setup.h"
#include "sdr/demod/slice_input.h"
#include "sdr/demod/slice_kernels.h"
#include "tests/support/radio_context.h"

namespace {

#if VORLIX_AVX2
bool have_avx2() {
    return __builtin_cpu_supports("avx2");
}
#endif

/// Bytes of one pair at full scale.
int p_clip(const uint8_t* p) {
    return (p[0] == 0 || p[0] == 255) + (p[1] == 0 || p[1] == 255);
}

/// Blocks of pairs: random bytes, every byte one value, and random values
/// near the ends and the middle of the byte range.
std::vector<std::vector<uint8_t>> test_blocks() {
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> out;
    for (int fill : {0, 127, 128, 255}) out.emplace_back(kBlockBytes, static_cast<uint8_t>(fill));
    for (int kind = 0; kind < 4; kind++) {
        std::vector<uint8_t> b(kBlockBytes);
        for (uint8_t& v : b) {
            const uint8_t r = static_cast<uint8_t>(rng());
            v = kind == 0 ? r : kind == 1 ? static_cast<uint8_t>(r % 4 == 0 ? 255 : r % 4 == 1 ? 0 : r)
                                          : static_cast<uint8_t>(127 + static_cast<int>(r % 9) - 4);
        }
        out.push_back(b);
    }
    return out;
}

TEST(DemodKernels, BlockMagnitudesAndTriggerMaps) {
    magnitudes_table_setup();
    struct Version {
        const char* name;
        MagnitudesFn magnitudes;
        TriggerBitsFn trigger_bits;  // null: none of that kind
    };
    std::vector<Version> versions = {{"table", magnitudes_table, nullptr}};
#if VORLIX_SSE2
    versions.push_back({"sse2", magnitudes_sse2, trigger_bits_sse2});
#endif
#if VORLIX_AVX2
    if (have_avx2()) versions.push_back({"avx2", magnitudes_avx2, trigger_bits_avx2});
#endif
    int block_no = 0;
    for (const std::vector<uint8_t>& block : test_blocks()) {
        // Centres in either direction, I and Q apart (a kernel that swaps
        // them or keeps 127 fails), back to the nominal one (the board's
        // table rebuilt), and the extremes (sums of distances past 255).
        for (Centre c : {Centre{127, 127}, Centre{128, 127}, Centre{120, 133}, Centre{127, 127},
                         Centre{115, 139}, Centre{139, 115}}) {
            for (int peak_end : {0, 1, 15, 16, 17, 31, 33, 3851, 4095, 4096}) {
                alignas(16) uint8_t want[kMagEntries] = {};
                uint8_t want_peak = 0;
                const int32_t want_sum = magnitudes_ref(block.data(), want, peak_end, &want_peak, c);
                for (const Version& v : versions) {
                    alignas(16) uint8_t got[kMagEntries] = {};
                    uint8_t got_peak = 0;
                    const int32_t got_sum = v.magnitudes(block.data(), got, peak_end, &got_peak, c);
                    const std::string row = std::string(v.name) + " block " +
                                            std::to_string(block_no) + " end " +
                                            std::to_string(peak_end) + " centre " +
                                            std::to_string(c.i) + ":" + std::to_string(c.q);
                    ASSERT_EQ(got_sum, want_sum) << row;
                    ASSERT_EQ(got_peak, want_peak) << row;
                    ASSERT_EQ(memcmp(got, want, kBlockPairs), 0) << row;
                }
            }
        }
        // The trigger maps of the magnitudes, thresholds over the byte range.
        alignas(16) uint8_t mag[kMagEntries] = {};
        uint8_t peak = 0;
        (void)magnitudes_ref(block.data(), mag, 0, &peak, kNominalCentre);
        for (int32_t thr : {1, 2, 7, 64, 127, 128, 129, 200, 254, 255}) {
            uint64_t want[kTriggerWords];
            trigger_bits_ref(want, mag, thr);
            for (const Version& v : versions) {
                if (v.trigger_bits == nullptr) continue;
                uint64_t got[kTriggerWords];
                v.trigger_bits(got, mag, thr);
                ASSERT_EQ(memcmp(got, want, sizeof want), 0) << v.name << " thr " << thr;
            }
        }
        block_no++;
    }
}

TEST(DemodKernels, SumsMaximaSearchesAndCorrelations) {
    std::mt19937 rng(9);
    alignas(16) uint8_t mag[kMagEntries];
    for (uint8_t& m : mag) {
        const uint32_t r = rng();
        m = static_cast<uint8_t>(r % 16 == 0 ? 255 : r % 16 == 1 ? 0 : (r >> 8) % 40);
    }
    for (int t = 0; t < 4000; t++) {
        const int count = static_cast<int>(rng() % 1100);
        const int from = static_cast<int>(rng() % static_cast<uint32_t>(kMagEntries - count));
        const int32_t sum = sum_range_ref(mag, from, count);
        ASSERT_EQ(sum_range_words(mag, from, count), sum) << from << "+" << count;
        ASSERT_EQ(sum_range(mag, from, count), sum) << from << "+" << count;
        if (count >= 16) {
            ASSERT_EQ(max_range(mag, from, count), max_range_ref(mag, from, count));
        }
        const int end = from + count;
        const int32_t thr = static_cast<int32_t>(rng() % 260) - 2;
        ASSERT_EQ(find_at_least_words(mag, from, end, thr), find_at_least_ref(mag, from, end, thr))
            << from << ".." << end << " thr " << thr;
    }
    // Coarse correlations with the template of each rate, at the shifts the scan uses.
    for (uint32_t rate : {2000000U, 2400000U, 3200000U}) {
        auto ctx = make_radio_context(rate);
        const DemodLengths len = demod_lengths(rate);
        const CoarseTemplate tmpl = {demod_tables().coarse_template, len.len10,
                                     demod_tables().coarse_window};
        const int k_first = -(len.len1 + 1);
        const int k_last = len.len8 / 2 - 1;
        for (int p = 0; p < 3000; p += 7) {
            int32_t want[2 * kCoarseShift + 1];
            int32_t got[2 * kCoarseShift + 1];
            coarse_sums_ref(mag + p, tmpl, k_first, k_last, want);
            coarse_sums(mag + p, tmpl, k_first, k_last, got);
            for (int k = k_first; k <= k_last; k++)
                ASSERT_EQ(got[k - k_first], want[k - k_first]) << rate << " p " << p << " k " << k;
        }
    }
}

// The board's fine correlations (the template's level times a sliding sum
// plus its differences) and the slice input's exact magnitudes, read from a
// table of every pair at the centre in use, against the plain definitions.
TEST(DemodKernels, FineCorrelationsAndPairMagnitudes) {
    auto ctx = make_radio_context(2400000, false);
    std::mt19937 rng(17);
    alignas(16) int16_t fine[kSliceResampled];
    for (int t = 0; t < 300; t++) {
        // 6 MHz samples as the resampler gives them, now and then at both
        // ends of 16 bits (the 32-bit sums then wrap).
        for (int16_t& v : fine) {
            const uint32_t r = rng();
            v = static_cast<int16_t>(t % 4 == 0 ? r : t % 4 == 1 ? (r % 2 ? 32767 : -32768) : r % 9000);
        }
        const int at = static_cast<int>(rng() % 200);
        ASSERT_EQ(fine_correlation_sparse(fine + at), fine_correlation_ref(fine + at)) << t;
        for (int stride = 1; stride <= 3; stride++) {
            const int count = 1 + static_cast<int>(rng() % 24);
            int32_t want[24];
            int32_t got[24];
            fine_correlations_every_ref(fine + at, count, stride, want);
            fine_correlations_every_sparse(fine + at, count, stride, got);
            for (int i = 0; i < count; i++) ASSERT_EQ(got[i], want[i]) << t << " " << stride << " " << i;
        }
    }
    // Every pair of bytes, at the nominal centre and at both ends of the
    // centre's range; a byte at 0 or 255 is counted as clipped.
    for (const Centre c : {kNominalCentre, Centre{115, 139}, Centre{139, 115}, kNominalCentre}) {
        centre_use(&ctx->centre, c);
        for (int q0 = 0; q0 < 256; q0 += 16) {
            for (int k = 0; k < kBlockPairs; k++) {
                ctx->block[2 * k] = static_cast<uint8_t>(k % 256);
                ctx->block[2 * k + 1] = static_cast<uint8_t>(q0 + k / 256);
            }
            const int hist = static_cast<int>(ctx->history_len);
            for (int start = hist; start < hist + kBlockPairs - 256; start += 256) {
                SliceInput in;
                slice_input_init(&in, ctx.get(), start, 256);
                slice_input_need(&in, 256);
                int clipped = 0;
                for (int i = 0; i < 256; i++) {
                    const uint8_t* p = ctx->block + 2 * (start - hist + i);
                    const int a = std::abs(p[0] - c.i);
                    const int b = std::abs(p[1] - c.q);
                    ASSERT_EQ(slice_exact(in)[i], exact_of_distances(a, b))
                        << int(c.i) << "," << int(c.q) << " pair " << int(p[0]) << "," << int(p[1]);
                    clipped += p_clip(p);
                }
                ASSERT_EQ(slice_clipped_bytes(in, 0, 256), clipped) << start;
                ASSERT_EQ(slice_clipped_bytes(in, 1, 255), clipped - (p_clip(ctx->block + 2 * (start - hist))) -
                                                          p_clip(ctx->block + 2 * (start - hist + 255)))
                    << start;
            }
        }
    }
}

/// Branches and inputs of one kind: 0 filter-like taps and magnitudes; 1
/// full-scale random values (the 32-bit sums wrap); 2, 3 sums past the
/// clamp at the top and at the bottom; 4 only the extremes; 5 sums just
/// inside and just outside the clamp (inputs 4096, a branch's taps adding
/// up to 32766..32769 or -32767..-32770).
void resampler_inputs(int kind, std::mt19937& rng, int16_t (*branches)[kBranchPadded],
                      std::vector<int16_t>* inputs) {
    auto pick = [&](int lo, int hi) {
        return static_cast<int16_t>(lo +
                                    static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)));
    };
    auto extreme = [&] {
        return static_cast<int16_t>(std::array<int, 4>{-32768, 32767, 0, 25342}[rng() % 4]);
    };
    auto tap = [&] {
        return kind == 0   ? pick(-8192, 8191)
               : kind == 1 ? static_cast<int16_t>(rng())
               : kind == 2 ? pick(2000, 4000)
               : kind == 3 ? pick(-4000, -2000)
                           : extreme();
    };
    for (int b = 0; b < kMaxBranches; b++) {
        for (int j = 0; j < kBranchPadded; j++) branches[b][j] = j < kBranchTaps ? tap() : 0;
        if (kind == 5) {
            const int sum = std::array<int, 8>{32766,  32767,  32768,  32769,
                                               -32767, -32768, -32769, -32770}[rng() % 8];
            for (int j = 1; j < kBranchTaps; j++) branches[b][j] = static_cast<int16_t>(sum / 14);
            branches[b][0] = static_cast<int16_t>(sum - 13 * (sum / 14));
        }
    }
    for (int16_t& v : *inputs) {
        v = kind == 0   ? pick(0, 25342)
            : kind == 1 ? static_cast<int16_t>(rng())
            : kind < 4  ? pick(20000, 25342)
            : kind == 4 ? extreme()
                        : 4096;
    }
}

TEST(DemodKernels, ResamplerRuns) {
    struct Version {
        const char* name;
        ResampleFn run;
    };
    std::vector<Version> versions = {
        {"ref", resample_run_ref}, {"board", resample_run_board}, {"chosen", resample_run}};
#if VORLIX_SSE2
    versions.push_back({"sse2", resample_run_sse2});
#endif
#if VORLIX_AVX2
    if (have_avx2()) versions.push_back({"avx2", resample_run_avx2});
#endif
    std::mt19937 rng(13);
    alignas(16) int16_t branches[kMaxBranches][kBranchPadded];
    constexpr int kFront = 16;  // the filter's head reaches 7 inputs before the first
    std::vector<int16_t> inputs(kFront + 1024 + kBranchPadded);
    const int16_t* const x = inputs.data() + kFront;
    constexpr int16_t kUntouched = 0x5A5A;
    struct Rate {
        int L, M;
    };
    // 2.4 MS/s, then the same L and steps of the branch with more inputs per
    // step (a table kept for the first must not serve), 2.0 and 3.2 MS/s,
    // and the most branches.
    for (Rate rate : {Rate{5, 2}, Rate{5, 7}, Rate{3, 1}, Rate{15, 8}, Rate{30, 13}}) {
        const int half = 7 * rate.L;
        // Output n reads branch (half - n M) mod L from input (n M - half + r) / L.
        auto branch_of = [&](int n) { return ((half - n * rate.M) % rate.L + rate.L) % rate.L; };
        auto input_of = [&](int n) { return (n * rate.M - half + branch_of(n)) / rate.L; };
        for (int kind = 0; kind < 6; kind++) {
            resampler_inputs(kind, rng, branches, &inputs);
            for (int stride : {1, 3}) {
                for (int first : {0, 1, 2, 7, 40}) {
                    for (int count : {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 64, 65, 203}) {
                        for (int valid : {count, std::max(count - 1, 0), count / 2, 0}) {
                            std::vector<int16_t> want(static_cast<size_t>(first + 203 * 3 + 16),
                                                      kUntouched);
                            for (int i = 0; i < count; i++) {
                                const int n = first + i * stride;
                                want[static_cast<size_t>(n)] =
                                    i < valid
                                        ? branch_output_ref(branches[branch_of(n)], x + input_of(n))
                                        : 0;
                            }
                            const ResampleRun run = {.branches = branches,
                                                     .x = x,
                                                     .out = nullptr,
                                                     .count = count,
                                                     .valid = valid,
                                                     .stride = stride,
                                                     .L = rate.L,
                                                     .r = branch_of(first),
                                                     .at = input_of(first),
                                                     .rd = stride * rate.M % rate.L,
                                                     .qd = stride * rate.M / rate.L};
                            for (const Version& v : versions) {
                                std::vector<int16_t> got(want.size(), kUntouched);
                                ResampleRun into = run;
                                into.out = got.data() + first;
                                v.run(into);
                                for (size_t n = 0; n < want.size(); n++) {
                                    ASSERT_EQ(got[n], want[n])
                                        << v.name << " L/M " << rate.L << "/" << rate.M
                                        << " inputs " << kind << " stride " << stride << " first "
                                        << first << " count " << count << " valid " << valid
                                        << " at output " << n;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
