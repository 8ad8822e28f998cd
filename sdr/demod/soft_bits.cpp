// The default demodulator's bit shapes, plans and decisions.
#include "sdr/demod/soft_bits.h"

#include <algorithm>
#include <cstring>

#include "sdr/log.h"

namespace {

constexpr char kModule[] = "sdr/demod/soft_bits";

/// The overlap of sample n, which covers [n - 1/2, n + 1/2), with
/// [from, from + len); positions and result in 1/256 of a sample.
int32_t overlap(int n, int64_t from, int64_t len) {
    const int64_t a = std::max<int64_t>(from, n * 256 - 128);
    const int64_t b = std::min<int64_t>(from + len, n * 256 + 128);
    return b > a ? static_cast<int32_t>(b - a) : 0;
}

/// The unscaled weights of one bit whose first chip starts `chip` (1/256
/// sample) after sample 0: d, mid and prev before the amplitude (mid and
/// prev in Q16).
struct BitShape {
    int32_t first;
    int32_t n;
    int16_t d[kBitWindow];
    int32_t mid;
    int32_t prev;
    // Each sample's shares (1/256 of a sample) in the bit's first and second
    // chip, the next one and the previous one: the clipped model's input.
    int16_t s1[kBitWindow];
    int16_t s2[kBitWindow];
    int16_t s_next[kBitWindow];
    int16_t s_prev[kBitWindow];
};

BitShape bit_shape(int64_t chip, int64_t len) {
    BitShape w{};
    // The samples that meet the bit's two chips.
    w.first = static_cast<int32_t>((chip + 128 + 256 * 4) / 256) - 4;
    const int32_t last = static_cast<int32_t>((chip + 2 * len + 127) / 256);
    w.n = std::min<int32_t>(kBitWindow, last - w.first + 1);
    int64_t mid = 0;
    int64_t prev = 0;
    for (int i = 0; i < w.n; i++) {
        const int n = w.first + i;
        const int32_t s1 = overlap(n, chip, len);
        const int32_t s2 = overlap(n, chip + len, len);
        w.d[i] = static_cast<int16_t>(s1 - s2);
        w.s1[i] = static_cast<int16_t>(s1);
        w.s2[i] = static_cast<int16_t>(s2);
        w.s_next[i] = static_cast<int16_t>(overlap(n, chip + 2 * len, len));
        w.s_prev[i] = static_cast<int16_t>(overlap(n, chip - len, len));
        mid += static_cast<int64_t>(w.d[i]) * (s1 + s2 + overlap(n, chip + 2 * len, len)) / 2;
        prev += static_cast<int64_t>(w.d[i]) * overlap(n, chip - len, len);
    }
    w.mid = static_cast<int32_t>(mid);
    w.prev = static_cast<int32_t>(prev);
    return w;
}

/// The bits' shapes at one rate for the data's first chip starting at each
/// 1/64 of a sample (built at the first candidate of a rate).
constexpr int kPhases = 64;
struct ShapeTable {
    uint32_t rate;
    int period;
    int step;
    BitShape shape[kPhases][5];
    BitLayout layout[kPhases];  ///< the shapes' weights, as the kernels read them
    // mid and prev of phase i % period at entry i: the linear thresholds
    // before the amplitude, in the kernels' order.
    int32_t mid[kPhases][12];
    int32_t prev[kPhases][12];
};
constinit ShapeTable shapes = {};

const ShapeTable& shapes_for(uint32_t rate) {
    if (shapes.rate == rate) return shapes;
    const int64_t chip = static_cast<int64_t>(rate) * 128 / 1000000;  // 0.5 us, Q8
    // 5 bits are a whole number of samples at every multiple of 200 kHz.
    shapes.period = 1;
    while (shapes.period < 5 && (shapes.period * static_cast<int64_t>(rate)) % 1000000 != 0) {
        shapes.period++;
    }
    shapes.step = static_cast<int>(static_cast<int64_t>(rate) * shapes.period / 1000000);
    for (int q = 0; q < kPhases; q++) {
        for (int p = 0; p < shapes.period; p++) {
            const int64_t at = q * (256 / kPhases) + static_cast<int64_t>(rate) * 256 * p / 1000000;
            shapes.shape[q][p] = bit_shape(at, chip);
        }
        int16_t d[5][kBitWindow];
        int32_t first[5];
        int32_t n[5];
        for (int p = 0; p < shapes.period; p++) {
            memcpy(d[p], shapes.shape[q][p].d, sizeof d[p]);
            first[p] = shapes.shape[q][p].first;
            n[p] = shapes.shape[q][p].n;
        }
        bit_layout_fill(&shapes.layout[q], shapes.period, shapes.step, d, first, n);
        for (int i = 0; i < 12; i++) {
            shapes.mid[q][i] = shapes.shape[q][i % shapes.period].mid;
            shapes.prev[q][i] = shapes.shape[q][i % shapes.period].prev;
        }
    }
    shapes.rate = rate;
    return shapes;
}

/// The level of a clipped preamble: `top` its samples' mean well inside the
/// pulses (what full scale leaves of them), `lin` the linear amplitude the
/// samples at the pulses' edges show (a sample with a small share of a pulse
/// is not yet clipped). Exact-magnitude units.
struct ClipLevel {
    int32_t top;
    int32_t lin;
};

/// A sample's magnitude in the clipped model: linear in its share `e` of
/// chips that are on (1/256 sample), at most `top`.
int32_t clipped_level(const ClipLevel& c, int32_t e) {
    return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(c.lin) * e / 256, c.top));
}

/// The clipped preamble's levels from the samples pre_lo..pre_hi, its
/// pulses at 0, 1, 3.5 and 4.5 us from `lead` (1/256 sample).
ClipLevel clip_level(const int16_t* x, int pre_lo, int pre_hi, int64_t lead, int64_t chip,
                     int model) {
    int64_t top = 0;
    int top_n = 0;
    for (int n = pre_lo; n <= pre_hi; n++) {
        int32_t e = 0;
        for (int k : {0, 2, 7, 9}) e += overlap(n, lead + k * chip, chip);
        if (e >= 192) {
            top += x[n];
            top_n++;
        }
    }
    ClipLevel c;
    c.top = top_n > 0 ? static_cast<int32_t>(top / top_n) : 0;
    // The edges: samples with a small share and a level well below the top.
    int32_t est[16];
    int m = 0;
    for (int n = pre_lo; n <= pre_hi && m < 16; n++) {
        int32_t e = 0;
        for (int k : {0, 2, 7, 9}) e += overlap(n, lead + k * chip, chip);
        if (e >= 16 && e <= 200 && x[n] * 4 < c.top * 3) est[m++] = x[n] * 256 / e;
    }
    std::sort(est, est + m);
    // Model 1: the edges' slope, 1.25 to 2 times the top; models 2 to 5:
    // 2, 1.5, 3 and 4 times the top (eighths by model).
    constexpr int32_t kSlope8[kClipModels] = {0, 16, 16, 12, 24, 32};
    c.lin = model == 1 && m > 0 ? std::clamp(est[m / 2], c.top * 5 / 4, 2 * c.top)
                                : c.top * kSlope8[model] / 8;
    return c;
}

/// mid and prev of one bit in the clipped model: the metric's threshold
/// halfway between the two hypotheses, the next chip on or off alike, with
/// the previous chip off (mid) and on (mid + prev).
void clipped_weights(const BitShape& b, const ClipLevel& c, int32_t* mid, int32_t* prev) {
    int64_t off = 0;
    int64_t on = 0;
    for (int i = 0; i < b.n; i++) {
        for (int p = 0; p < 2; p++) {
            const int32_t sp = p ? b.s_prev[i] : 0;
            int64_t sum = 0;
            for (int nx = 0; nx < 2; nx++) {
                const int32_t sn = nx ? b.s_next[i] : 0;
                sum += clipped_level(c, b.s1[i] + sp + sn) + clipped_level(c, b.s2[i] + sp + sn);
            }
            (p ? on : off) += b.d[i] * sum / 4;
        }
    }
    *mid = static_cast<int32_t>(off);
    *prev = static_cast<int32_t>(on - off);
}

}  // namespace

bool plan_bits(const int16_t* x, int n_max, uint32_t rate, int64_t pulse, int clip_model,
               BitPlan* plan) {
    VX_ASSERT(kModule, clip_model >= 0 && clip_model < kClipModels);
    const int64_t chip = static_cast<int64_t>(rate) * 128 / 1000000;  // 0.5 us, Q8
    const int64_t lead = pulse - chip / 2;                                // leading edge
    // The quiet level from the gap 5.5..7.5 us after the leading edge; the
    // amplitude from the four pulses' samples above it.
    const int gap_lo = static_cast<int>((lead + 11 * chip + 255) / 256);
    const int gap_hi = static_cast<int>((lead + 15 * chip) / 256);
    const int pre_lo = static_cast<int>((lead - chip / 2 + 255) / 256);
    const int pre_hi = static_cast<int>((lead + 11 * chip) / 256);
    if (pre_lo < 0 || gap_hi < gap_lo) return false;
    // (The sums read up to 7 samples past their ends, masked: within the
    // candidate's buffer, the gap a few microseconds from its start.)
    const int32_t gap = sample_sum(x + gap_lo, gap_hi - gap_lo + 1);
    const int32_t pre = sample_sum(x + pre_lo, pre_hi - pre_lo + 1);
    const int64_t above = static_cast<int64_t>(pre) * 256 -
                          static_cast<int64_t>(gap) * 256 * (pre_hi - pre_lo + 1) / (gap_hi - gap_lo + 1);
    plan->amp = static_cast<int32_t>(std::max<int64_t>(0, above / (4 * chip)));
    if (plan->amp == 0) return false;
    // Data chip 0 starts 8 us after the leading edge.
    const int64_t data = lead + 16 * chip;
    const ShapeTable& t = shapes_for(rate);
    plan->taps.period = t.period;
    plan->taps.step = t.step;
    const int q = static_cast<int>((data & 255) / (256 / kPhases));
    const BitShape* row = t.shape[q];
    plan->taps.whole = static_cast<int32_t>(data >> 8);
    plan->taps.layout = &t.layout[q];
    const bool clipped = clip_model != 0;
    const ClipLevel clip =
        clipped ? clip_level(x, pre_lo, pre_hi, lead, chip, clip_model) : ClipLevel{};
    BitTaps& taps = plan->taps;
    if (clipped && clip.top > 0) {
        for (int p = 0; p < t.period; p++) {
            int32_t mid;
            int32_t prev;
            clipped_weights(row[p], clip, &mid, &prev);
            taps.mid[p] = mid;
            taps.mid_on[p] = mid + prev;
        }
        if constexpr (kThresholdsRead > 0) {
            for (int i = t.period; i < kThresholdsRead; i++) {
                taps.mid[i] = taps.mid[i - t.period];
                taps.mid_on[i] = taps.mid_on[i - t.period];
            }
        }
    } else {
        // Every entry the kernels read (the phases repeated), from the table.
        const int fill = kThresholdsRead > 0 ? kThresholdsRead : t.period;
        for (int i = 0; i < fill; i++) {
            const int64_t amp = plan->amp;
            const int32_t mid = static_cast<int32_t>((t.mid[q][i] * amp) >> 8);
            const int32_t prev = static_cast<int32_t>((t.prev[q][i] * amp) >> 8);
            taps.mid[i] = mid;
            taps.mid_on[i] = mid + prev;
        }
    }
    return taps.whole + taps.layout->off[0] >= 0 && plan_end(*plan, kFrameBits) <= n_max;
}

int plan_end(const BitPlan& plan, int to_bit) {
    const int u = to_bit - 1;
    const BitTaps& t = plan.taps;
    const int p = u % t.period;
    return t.whole + t.layout->off[p] + t.layout->n[p] + t.step * (u / t.period);
}

void decide_bits(const int16_t* x, const BitPlan& plan, int from_bit, int to_bit, SoftFrame* f) {
    VX_ASSERT(kModule, from_bit % 8 == 0 && to_bit % 8 == 0 && from_bit <= to_bit &&
                           to_bit <= kFrameBits);
    if (from_bit == 0) memset(f->bytes, 0, sizeof f->bytes);
    // The metrics under both hypotheses of each bit's previous chip (Q8,
    // |m| < 8 * 256 * 25342), then the decisions in order, each choosing
    // its bit's metric by the one before (the chip before bit 0 is the
    // quiet gap).
    alignas(16) int32_t m[kFrameBits][2];
    const int count = to_bit - from_bit;
    bit_metrics(plan.taps, x, from_bit, to_bit, &m[0][0]);
    uintptr_t prev_on = from_bit > 0 && !(f->bytes[from_bit / 8 - 1] & 1) ? 1 : 0;
    for (int k = 0; k < count; k += 8) {
        // The bits' complements gathered (each is its successor's chip before).
        unsigned off_bits = 0;
        int32_t* pair = m[k];
        for (int i = 0; i < 8; i++) {
            // In a machine word (no widening on the board): v <= 0 by the
            // sign of v - 1, as |v| < 2^28.
            const intptr_t v = pair[2 * i + prev_on];
            pair[2 * i] = static_cast<int32_t>(v);
            prev_on = (static_cast<uintptr_t>(v) - 1) >> (8 * sizeof(uintptr_t) - 1);
            off_bits = off_bits * 2 + static_cast<unsigned>(prev_on);
        }
        f->bytes[(from_bit + k) / 8] = static_cast<uint8_t>(~off_bits);
    }
    bit_confidences(&m[0][0], count, f->confidence + from_bit);
}
