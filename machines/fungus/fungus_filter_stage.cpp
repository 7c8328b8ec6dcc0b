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
    return run_impl<false>(mix, n, fresh, env_a, env_b, c, s);
}

bool FungusFilterStage::run_plain(float* mix, int n, bool fresh, EnvelopeState& env_a,
                                  EnvelopeState& env_b, const FungusChunkValues& c,
                                  const FungusSettings& s) {
    return run_impl<true>(mix, n, fresh, env_a, env_b, c, s);
}

template <bool kPlain>
bool FungusFilterStage::run_impl(float* mix, int n, bool fresh, EnvelopeState& env_a,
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
        // The stages that run, in order: A's second stage (24 dB mode), A, B.
        const bool run_a = !tail_done_a && filter_a.on();
        const bool run_b = !tail_done_b && filter_b.on();
        const bool two_stages = !tail_done_a && filter_a.type == kLowPass24;
        float res_a = c.resonance_a;
        if (two_stages) {
            if (filter_a2.type != 1) {
                filter_a2.type = 1;
                filter_a2.select_kind(kLowPass);
                filter_a2.clear_state();
            }
            res_a = static_cast<float>(kStageResonance * c.resonance_a);
        }
        if constexpr (kPlain) {
            if (two_stages) filter_a2.run_plain(w1, n, cut_a, res_a);
            if (run_a) filter_a.run_plain(w1, n, cut_a, res_a);
            if (run_b) filter_b.run_plain(w1, n, cut_b, c.resonance_b);
        } else {
            // The stages step through the chunk together, in series on work1.
            std::array<TableFilter::Job, 3> jobs;
            std::size_t count = 0;
            if (two_stages) jobs[count++] = {&filter_a2, w1, cut_a, res_a};
            if (run_a) jobs[count++] = {&filter_a, w1, cut_a, res_a};
            if (run_b) jobs[count++] = {&filter_b, w1, cut_b, c.resonance_b};
            TableFilter::run_together({jobs.data(), count}, n);
        }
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
    const bool tail_a = !tail_done_a;
    const bool tail_b = !tail_done_b;
    if (tail_a && filter_a.type == kLowPass24) filter_a2.type = kOff;
    const bool run_a = tail_a && filter_a.on();
    const bool run_b = tail_b && filter_b.on();
    if constexpr (kPlain) {
        if (run_a) filter_a.run_plain(w1, n, cut_a, c.resonance_a);
        if (run_b) filter_b.run_plain(w2, n, cut_b, c.resonance_b);
    } else {
        // A and B step through the chunk side by side.
        std::array<TableFilter::Job, 2> jobs;
        std::size_t count = 0;
        if (run_a) jobs[count++] = {&filter_a, w1, cut_a, c.resonance_a};
        if (run_b) jobs[count++] = {&filter_b, w2, cut_b, c.resonance_b};
        TableFilter::run_together({jobs.data(), count}, n);
    }
    if (tail_a && quiet_end(w1, n)) tail_done_a = true;
    if (tail_b && quiet_end(w2, n)) tail_done_b = true;
    const double w = s.routing_weight;
    for (int k = 0; k < 2 * n; ++k) {
        mix[k] = static_cast<float>(mix[k] + (w * w2[k] + (1.0 - w) * w1[k]));
    }
    return true;
}

template bool FungusFilterStage::run_impl<false>(float*, int, bool, EnvelopeState&, EnvelopeState&,
                                                 const FungusChunkValues&, const FungusSettings&);
template bool FungusFilterStage::run_impl<true>(float*, int, bool, EnvelopeState&, EnvelopeState&,
                                                const FungusChunkValues&, const FungusSettings&);

}  // namespace halvenmoor
