/*
 * Filters one voice's chunk through two table filters and adds the stereo result into a shared
 * mix. The work is split so that several voices' filters can run together: begin advances the
 * envelopes, works out cutoffs and queues jobs on work1 and work2, the caller runs those jobs, and
 * finish reads the same buffers back. The tail flags carry over from chunk to chunk and decide
 * whether a silent voice still needs filtering. run_plain does the same work one filter at a time
 * and has to stay arithmetically identical.
 */
#include "fungus_filter_stage.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace halvenmoor {
namespace {

// mix[k] += w[k] for k < count, each sum formed in double precision and stored as float.
// The double sum of two floats rounds to the same float as the single-precision sum (double
// has more than twice float's significand bits), so four lanes add at a time in single
// precision.
void add_into(float* mix, const float* w, int count) {
    int k = 0;
#if defined(__SSE2__)
    // Whole groups of four only; the scalar loop takes the rest. For 6 floats, one group covers
    // 0..3 and the loop covers 4 and 5.
    for (; k + 4 <= count; k += 4) {
        _mm_storeu_ps(mix + k, _mm_add_ps(_mm_loadu_ps(mix + k), _mm_loadu_ps(w + k)));
    }
#endif
    for (; k < count; ++k) mix[k] = static_cast<float>(mix[k] + static_cast<double>(w[k]));
}

// Takes `type` when it differs: kind switched, state zeroed.
void take_type(TableFilter& f, int type) {
    // An unchanged type must leave the state alone, or the filter's ringing would be cut at every
    // chunk.
    if (f.type == type) return;
    f.type = type;
    // Type 0 (off) has no table kind, so only its state is zeroed.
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
        // Types 1 and 5 both land here; the 24 dB mode is made of two low-pass filters.
        default:
            return kLowPass;
    }
}

void FungusFilterStage::take_types(int type_a, int type_b) {
    take_type(filter_a, type_a);
    take_type(filter_b, type_b);
}

bool FungusFilterStage::quiet_end(const float* buffer, int n) const {
    // Only the last stereo frame is tested: for n = 64 that is elements 126 and 127. n must be at
    // least 1.
    return std::fabs(buffer[2 * n - 2]) < kQuiet && std::fabs(buffer[2 * n - 1]) < kQuiet;
}

bool FungusFilterStage::run(float* mix, int n, bool fresh, EnvelopeState& env_a,
                            EnvelopeState& env_b, const FungusChunkValues& c,
                            const FungusSettings& s) {
    Jobs jobs;
    std::size_t count = 0;
    if (!begin(n, fresh, env_a, env_b, c, s, jobs, count)) return false;
    TableFilter::run_together({jobs.data(), count}, n);
    return finish(mix, n, s);
}

bool FungusFilterStage::begin(int n, bool fresh, EnvelopeState& env_a, EnvelopeState& env_b,
                              const FungusChunkValues& c, const FungusSettings& s, Jobs& jobs,
                              std::size_t& count) {
    if (fresh) {
        tail_done_a = false;
        tail_done_b = false;
    } else {
        // With both tails done no filter runs, but envelopes that have not run out still move on,
        // so they keep their place in time.
        if (tail_done_a && tail_done_b) {
            if (!env_a.run_out) env_a.advance(n, false);
            if (!env_b.run_out) env_b.advance(n, false);
            return false;
        }
        // The voice did not render this chunk, so work1 still holds old samples; the filters must
        // ring out on zeros instead.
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
        // The stages that run, in order, in series on work1: A's second stage (24 dB mode),
        // A, B.
        const bool run_a = !tail_done_a && filter_a.on();
        const bool run_b = !tail_done_b && filter_b.on();
        const bool two_stages = !tail_done_a && filter_a.type == kLowPass24;
        float res_a = c.resonance_a;
        if (two_stages) {
            // Any type but 1 means the second stage was not in use, so it starts from zeroed
            // state; afterwards its state carries over between chunks.
            if (filter_a2.type != 1) {
                filter_a2.type = 1;
                filter_a2.select_kind(kLowPass);
                filter_a2.clear_state();
            }
            // Both stages get the reduced value: a resonance of 0.8 becomes 0.475.
            res_a = static_cast<float>(kStageResonance * c.resonance_a);
            jobs[count++] = {&filter_a2, w1, cut_a, res_a};
        }
        if (run_a) jobs[count++] = {&filter_a, w1, cut_a, res_a};
        if (run_b) jobs[count++] = {&filter_b, w1, cut_b, c.resonance_b};
        return true;
    }

    // Parallel: A on work1, B on a copy in work2, side by side.
    std::copy(w1, w1 + 2 * n, w2);
    tail_a_ = !tail_done_a;
    tail_b_ = !tail_done_b;
    // Parallel routing runs type 5 as filter A alone at full resonance. Marking the second stage
    // off makes a later series chunk start it afresh.
    if (tail_a_ && filter_a.type == kLowPass24) filter_a2.type = kOff;
    if (tail_a_ && filter_a.on()) jobs[count++] = {&filter_a, w1, cut_a, c.resonance_a};
    if (tail_b_ && filter_b.on()) jobs[count++] = {&filter_b, w2, cut_b, c.resonance_b};
    return true;
}

bool FungusFilterStage::finish(float* mix, int n, const FungusSettings& s) {
    const float* w1 = work1.data();
    const float* w2 = work2.data();
    if (s.filter_routing == 0) {
        // In series the one buffer holds the output of both filters, so its end settles both
        // tails. This chunk is still added.
        if (quiet_end(w1, n)) {
            tail_done_a = true;
            tail_done_b = true;
        }
        add_into(mix, w1, 2 * n);
        return true;
    }
    if (tail_a_ && quiet_end(w1, n)) tail_done_a = true;
    if (tail_b_ && quiet_end(w2, n)) tail_done_b = true;
    // A weight of 0.25 takes a quarter of B and three quarters of A.
    const double w = s.routing_weight;
    for (int k = 0; k < 2 * n; ++k) {
        mix[k] = static_cast<float>(mix[k] + (w * w2[k] + (1.0 - w) * w1[k]));
    }
    return true;
}

bool FungusFilterStage::run_plain(float* mix, int n, bool fresh, EnvelopeState& env_a,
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
                filter_a2.run_plain(w1, n, cut_a, res);
                filter_a.run_plain(w1, n, cut_a, res);
            } else {
                // Called for an off filter too, where begin queues no job.
                filter_a.run_plain(w1, n, cut_a, c.resonance_a);
            }
        }
        if (!tail_done_b) filter_b.run_plain(w1, n, cut_b, c.resonance_b);
        if (quiet_end(w1, n)) {
            tail_done_a = true;
            tail_done_b = true;
        }
        for (int k = 0; k < 2 * n; ++k)
            mix[k] = static_cast<float>(mix[k] + static_cast<double>(w1[k]));
        return true;
    }

    std::copy(w1, w1 + 2 * n, w2);
    if (!tail_done_a) {
        if (filter_a.type == kLowPass24) filter_a2.type = kOff;
        filter_a.run_plain(w1, n, cut_a, c.resonance_a);
        // Testing here gives the same flag as in finish, because filter B works on its own buffer.
        if (quiet_end(w1, n)) tail_done_a = true;
    }
    if (!tail_done_b) {
        filter_b.run_plain(w2, n, cut_b, c.resonance_b);
        if (quiet_end(w2, n)) tail_done_b = true;
    }
    const double w = s.routing_weight;
    for (int k = 0; k < 2 * n; ++k) {
        // The grouping must stay as in finish: another order of additions can round differently
        // and break the exact match.
        mix[k] = static_cast<float>(mix[k] + (w * w2[k] + (1.0 - w) * w1[k]));
    }
    return true;
}

}  // namespace halvenmoor
