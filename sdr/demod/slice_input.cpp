// The slice input: exact magnitudes from the set-up's table, resampled
// output by output.
#include "sdr/demod/slice_input.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sdr/demod/centre.h"
#include "sdr/demod/scan_kernels.h"
#include "sdr/demod/slice_kernels.h"
#include "sdr/log.h"
#include "sdr/signal_proc.h"

namespace {

constexpr char kModule[] = "sdr/demod/slice_input";
static_assert(128 + kCentreRange < kAbsSpan, "every distance from a centre has its entry");

/// The exact magnitude of every pair of bytes measured from one centre,
/// indexed by pair_index(): one load a pair instead of two distances and
/// a row of the exact table. Rebuilt only when the centre differs from the
/// last one (the default mode's centre steps rarely; the classic one never
/// moves). Process-wide, as the slice history: one input is decoded at a
/// time. `clip_floor` is the least magnitude of a pair with a byte at 0 or
/// 255: inputs below it hold no byte at full scale.
struct PairTable {
    Centre centre;
    bool ready;
    int16_t clip_floor;
    int16_t exact[256 * 256];
};
constinit PairTable pairs = {};

/// The I byte in the low half, the Q byte in the high half: on a
/// little-endian machine the pair read as one 16-bit word.
inline int pair_index(const uint8_t* pair) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t w;
        memcpy(&w, pair, sizeof w);
        return w;
    }
    return pair[0] | pair[1] << 8;
}

const int16_t* pair_table_for(Centre c) {
    if (pairs.ready && pairs.centre.i == c.i && pairs.centre.q == c.q) return pairs.exact;
    const int16_t* const table = demod_tables().exact;
    auto dist = [](int b, int centre) { return b >= centre ? b - centre : centre - b; };
    int16_t floor = INT16_MAX;
    for (int q = 0; q < 256; q++) {
        for (int i = 0; i < 256; i++) {
            const int16_t m = table[dist(i, c.i) * kAbsSpan + dist(q, c.q)];
            pairs.exact[q << 8 | i] = m;
            if (i == 0 || i == 255 || q == 0 || q == 255) floor = std::min(floor, m);
        }
    }
    pairs.centre = c;
    pairs.clip_floor = floor;
    pairs.ready = true;
    return pairs.exact;
}

/// Exact magnitudes of the candidate's pairs start + [have, need): the
/// history below history_len, then the block. The kBranchPadded entries
/// behind them read as 0: the padded filter reads up to two beyond the
/// last input it needs, always with a zero tap.
void slice_input_fill(SliceInput* in, int need) {
    const Context* ctx = in->ctx;
    const int16_t* const table = in->pairs;
    const int hist = static_cast<int>(ctx->history_len);
    const int start = in->start;
    int16_t* const exact = in->buf + kSliceFrontPad;
    const int split = std::clamp(hist - start, in->have, need);
    auto put = [&](const uint8_t* pair, int from, int to) {
#pragma GCC unroll 4
        for (int i = from; i < to; i++, pair += 2) exact[i] = table[pair_index(pair)];
    };
    if (split > in->have) put(ctx->samples + 2 * (start + in->have), in->have, split);
    if (need > split) put(ctx->block + 2 * (start + split - hist), split, need);
    in->have = need;
    memset(exact + in->have, 0, sizeof(int16_t) * kBranchPadded);
}

}  // namespace

void slice_input_init(SliceInput* in, const Context* ctx, int32_t start, int32_t count) {
    VX_ASSERT(kModule, start >= 0 && start < kBlockPairs);
    VX_ASSERT(kModule, demod_tables().ready);
    const int hist = static_cast<int>(ctx->history_len);
    VX_ASSERT(kModule, count >= 0 && count <= kSliceInputs && start + count <= hist + kBlockPairs);
    const int n_out =
        static_cast<int>(static_cast<uint32_t>(hist) * ctx->resample_up / ctx->resample_down) + 1;
    VX_ASSERT(kModule, n_out <= kSliceResampled);
    in->ctx = ctx;
    in->start = start;
    in->count = count;
    in->have = 0;
    // A slicer called outside a scan (tests) reads from the nominal centre.
    const Centre centre =
        ctx->centre.ready ? Centre{ctx->centre.use_i, ctx->centre.use_q} : kNominalCentre;
    in->pairs = pair_table_for(centre);
    in->produced = resample_count(count, kSliceResampled, static_cast<int>(ctx->resample_up),
                                  static_cast<int>(ctx->resample_down));
    if (count == hist) {
        in->produced = resample_count(hist, n_out, static_cast<int>(ctx->resample_up),
                                      static_cast<int>(ctx->resample_down));
    }
    // The zeros in front stand for the inputs before the first one, which
    // the filter's head reaches for the first outputs (at most 7 of them).
    memset(in->buf, 0, sizeof(int16_t) * (kSliceFrontPad + kBranchPadded));
}

int slice_clipped_bytes(const SliceInput& in, int from, int to) {
    const Context* ctx = in.ctx;
    const int hist = static_cast<int>(ctx->history_len);
    from = std::max(from, 0);
    to = std::min(to, in.count);
    // Where the magnitudes are known, a pair with a byte at full scale
    // stands out by its size: most preambles need no look at the bytes.
    if (to <= in.have && in.pairs == pairs.exact) {
        const int16_t* exact = slice_exact(in);
        int16_t top = 0;
        for (int i = from; i < to; i++) top = std::max(top, exact[i]);
        if (top < pairs.clip_floor) return 0;
    }
    int n = 0;
    for (int i = from; i < to; i++) {
        const int at = in.start + i;  // in ctx->samples: the history, then the block
        const uint8_t* pair = at < hist ? ctx->samples + 2 * at : ctx->block + 2 * (at - hist);
        n += (pair[0] == 0 || pair[0] == 255) + (pair[1] == 0 || pair[1] == 255);
    }
    return n;
}

void slice_input_need(SliceInput* in, int need) {
    VX_ASSERT(kModule, need <= in->count);
    if (need > in->have) slice_input_fill(in, need);
}

void slice_resample(SliceInput* in, int16_t* fine, int first, int count, int stride) {
    if (count <= 0) return;
    const Context* ctx = in->ctx;
    const int L = static_cast<int>(ctx->resample_up);
    const int M = static_cast<int>(ctx->resample_down);
    const int N = static_cast<int>(ctx->filter_taps);
    const int half = N / 2;
    const int produced = in->produced;
    const int need = resample_inputs_needed(first + (count - 1) * stride, in->count, N, L, M);
    if (need > in->have) slice_input_fill(in, need);
    const int16_t* const exact = in->buf + kSliceFrontPad;
    const auto& branches = demod_tables().branches;
    static_assert(kRunTaps == kBranchTaps && kRunPadded == kBranchPadded &&
                  kRunBranches == kMaxBranches);
    // Output n reads branch r = (half - n M) mod L of the filter from
    // the input ceil((n M - half) / L) = (n M - half + r) / L (an exact
    // division), which is negative while the filter's head hangs before the
    // first input (n M - half >= -7 L). Both follow n by steps of stride M
    // = qd L + rd (slice_kernels).
    const int e = first * M - half;
    int r = (-e) % L;
    if (r < 0) r += L;
    // The outputs the inputs give: first + i * stride < produced.
    const int valid =
        first < produced ? std::min(count, (produced - first + stride - 1) / stride) : 0;
    const ResampleRun run = {.branches = branches,
                             .x = exact,
                             .out = fine + first,
                             .count = count,
                             .valid = valid,
                             .stride = stride,
                             .L = L,
                             .r = r,
                             .at = (e + r) / L,
                             .rd = stride * M % L,
                             .qd = stride * M / L};
    resample_run(run);
}

int32_t fine_correlation_ref(const int16_t* at) {
    const int16_t* t = demod_tables().fine_window + 6;  // the template, zeros behind it
    uint32_t acc = 0;
    for (int i = 0; i < kFineWindow; i++) acc += static_cast<uint32_t>(at[i] * t[i]);
    return static_cast<int32_t>(acc);
}

namespace {

/// The template's differences from its level against the samples at.
[[gnu::always_inline]] inline uint32_t fine_differences(const DemodTables& t, const int16_t* at) {
    uint32_t acc = 0;
#pragma GCC unroll 24
    for (int j = 0; j < t.fine_devs; j++) {
        acc += static_cast<uint32_t>(at[t.fine_dev_at[j]] * t.fine_dev[j]);
    }
    return acc;
}

uint32_t window_sum(const int16_t* at) {
    uint32_t sum = 0;
#pragma GCC unroll 8
    for (int i = 0; i < kFineEntries; i++) sum += static_cast<uint32_t>(at[i]);
    return sum;
}

}  // namespace

int32_t fine_correlation_sparse(const int16_t* at) {
    const DemodTables& t = demod_tables();
    // sum of (level + dev) x = level * sum x + sum dev x, modulo 2^32 alike
    const uint32_t acc = window_sum(at) * static_cast<uint32_t>(t.fine_level) + fine_differences(t, at);
    return static_cast<int32_t>(acc);
}

int32_t fine_correlation(const int16_t* at) {
#if VORLIX_SSE2
    return fine_correlation_ref(at);  // 64 lanes of multiply-adds
#else
    return fine_correlation_sparse(at);
#endif
}

void fine_correlations_every_ref(const int16_t* fine, int count, int stride, int32_t* out) {
    for (int i = 0; i < count; i++) out[i] = fine_correlation_ref(fine + i * stride);
}

void fine_correlations_every_sparse(const int16_t* fine, int count, int stride, int32_t* out) {
    if (count <= 0) return;
    const DemodTables& t = demod_tables();
    // The samples' sum slides along: `stride` samples enter and leave it.
    uint32_t sum = window_sum(fine);
    for (int i = 0;; i++) {
        const int16_t* at = fine + i * stride;
        out[i] = static_cast<int32_t>(sum * static_cast<uint32_t>(t.fine_level) + fine_differences(t, at));
        if (i + 1 == count) return;
        for (int k = 0; k < stride; k++) {
            sum += static_cast<uint32_t>(at[kFineEntries + k]) - static_cast<uint32_t>(at[k]);
        }
    }
}

void fine_correlations_every(const int16_t* fine, int count, int stride, int32_t* out) {
#if VORLIX_SSE2
    fine_correlations_every_ref(fine, count, stride, out);
#else
    fine_correlations_every_sparse(fine, count, stride, out);
#endif
}

void fine_correlations(const int16_t* fine, int32_t* sums) {
    for (int k = -6; k <= 5; k++) {
        // sum over j = max(0, -k) .. 57 of fine[k + j] * fine_template[j],
        // modulo 2^32
        const int16_t* t = demod_tables().fine_window + 6 - k;
        uint32_t acc = 0;
        for (int i = 0; i < kFineWindow; i++) acc += static_cast<uint32_t>(fine[i] * t[i]);
        sums[k + 6] = static_cast<int32_t>(acc);
    }
}
