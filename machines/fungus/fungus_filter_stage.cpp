#include "fungus_filter_stage.h"

#include <algorithm>
#include <cmath>

namespace halvenmoor {
namespace {

// Takes `type` when it differs: kind switched, state zeroed.
void take_type(TableFilter& f, int type) {
    if (f.type == type) return;
    f.type = type;
    if (type > 0) f.select_kind(FungusFilterStage::kind_of(type));
    f.clear_state();
}

}  // namespace

int FungusFilterStage::kind_of(int type) {
    switch (type) {
        case 2:
            return kHighPass;
        case 3:
            return kBandPass;
        case 4:
            return kNotch;
        default:
            return kLowPass;
    }
}

void FungusFilterStage::take_types(int type_a, int type_b) {
    take_type(filter_a, type_a);
    take_type(filter_b, type_b);
}

bool FungusFilterStage::quiet_end(const float* buffer, int n) const {
    return std::fabs(buffer[2 * n - 2]) < kQuiet && std::fabs(buffer[2 * n - 1]) < kQuiet;
}

bool FungusFilterStage::run(float* mix, int n, bool fresh, EnvelopeState& env_a,
                            EnvelopeState& env_b, const FungusChunkValues& c,
                            const FungusSettings& s) {
    if (fresh) {
        tail_done_a = false;
        tail_done_b = false;
    } else {
        if (tail_done_a && tail_done_b) {
            if (!env_a.run_out) env_a.advance(n, false);
            if (!env_b.run_out) env_b.advance(n, false);
            return false;
        }
        std::fill(work1.begin(), work1.begin() + 2 * n, 0.0f);
        std::fill(work2.begin(), work2.begin() + 2 * n, 0.0f);
    }

    // Cutoffs swept by the envelopes (values at the chunk's end).
    const double xa = env_a.advance(n, false) * static_cast<double>(c.env_amount_a) + c.cutoff_a;
    const double xb = env_b.advance(n, false) * static_cast<double>(c.env_amount_b) + c.cutoff_b;
    const float cut_a = static_cast<float>(xa);
    const float cut_b = static_cast<float>(xb);
    float* w1 = work1.data();
    float* w2 = work2.data();

    if (s.filter_routing == 0) {
        if (!tail_done_a) {
            if (filter_a.type == kLowPass24) {
                if (filter_a2.type != 1) {
                    filter_a2.type = 1;
                    filter_a2.select_kind(kLowPass);
                    filter_a2.clear_state();
                }
                const float res = static_cast<float>(kStageResonance * c.resonance_a);
                filter_a2.run(w1, n, cut_a, res);
                filter_a.run(w1, n, cut_a, res);
            } else {
                filter_a.run(w1, n, cut_a, c.resonance_a);
            }
        }
        if (!tail_done_b) filter_b.run(w1, n, cut_b, c.resonance_b);
        if (quiet_end(w1, n)) {
            tail_done_a = true;
            tail_done_b = true;
        }
        for (int k = 0; k < 2 * n; ++k)
            mix[k] = static_cast<float>(mix[k] + static_cast<double>(w1[k]));
        return true;
    }

    // Parallel: A on work1, B on a copy in work2, mixed by the routing weight.
    std::copy(w1, w1 + 2 * n, w2);
    if (!tail_done_a) {
        if (filter_a.type == kLowPass24) filter_a2.type = kOff;
        filter_a.run(w1, n, cut_a, c.resonance_a);
        if (quiet_end(w1, n)) tail_done_a = true;
    }
    if (!tail_done_b) {
        filter_b.run(w2, n, cut_b, c.resonance_b);
        if (quiet_end(w2, n)) tail_done_b = true;
    }
    const double w = s.routing_weight;
    for (int k = 0; k < 2 * n; ++k) {
        mix[k] = static_cast<float>(mix[k] + (w * w2[k] + (1.0 - w) * w1[k]));
    }
    return true;
}

}  // namespace halvenmoor
