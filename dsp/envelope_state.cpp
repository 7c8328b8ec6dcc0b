#include "dsp/envelope_state.h"

#include <algorithm>
#include <cmath>

#include "dsp/envelope_ramp.h"
#include "dsp/float_to_int.h"

namespace halvenmoor {
namespace {

// Levels 0..65535 stand for 0.0..1.0.
constexpr double kLevelScale = 1.5259021896696422e-05;  // 1/65535

double lerp(double a, double b, double x) {
    return a + (b - a) * x;
}

}  // namespace

void EnvelopeState::trigger(const EnvelopeDefinition& definition, double morph, bool set_start,
                            int time_scale) {
    count = std::clamp<int32_t>(definition.count, 0, kMaxSegments);
    if (set_start && count > 0) {
        const EnvelopePoint& p0 = definition.points[0];
        value = static_cast<float>(lerp(p0.level0 * kLevelScale, p0.level1 * kLevelScale, morph));
    }
    // Point times are relative; T0 and T1 are the absolute times at morph 0 and 1, P the
    // time the segments so far have reached (ms). Kept in 64 bits so no morph overflows.
    int64_t t0 = 0, t1 = 0, reached = 0;
    for (int i = 1; i < count; ++i) {
        const EnvelopePoint& p = definition.points[i];
        t0 += p.time0;
        t1 += p.time0 + p.time1;
        // A point interpolated before the one before it gives a segment of length 0.
        int64_t e = trunc_to_i64(lerp(static_cast<double>(t0), static_cast<double>(t1), morph) -
                                 static_cast<double>(reached));
        if (e < 0) e = 0;
        reached += e;
        // ms to samples at 44,100 x time_scale Hz. Lengths that do not fit 32 bits are
        // outside the data's limits; they saturate instead of wrapping.
        const int64_t samples = e * time_scale * 44100 / 1000;
        length[i] = static_cast<int32_t>(std::clamp<int64_t>(samples, 0, kNever));
        target[i] = lerp(p.level0 * kLevelScale, p.level1 * kLevelScale, morph);
        // ratio^length = curve^1000 whatever the length. A segment of length 0 is passed
        // over without being run, so its ratio is never used.
        ratio[i] = length[i] > 0 ? std::pow(p.curve, 1000.0 / length[i]) : 1.0;
        if (p.flag == kEnvelopeLoopStartFlag) loop_start = i;
        if (p.flag == kEnvelopeLoopEndFlag) loop_end = i;
    }
    loop_length = 0;
    for (int i = loop_start + 1; i <= loop_end && i < count; ++i) loop_length += length[i];
    segment = 0;
    samples_left = 0;
    run_out = false;
}

void EnvelopeState::release() {
    if (segment < loop_end) {
        segment = loop_end;
        samples_left = 0;
    }
}

void EnvelopeState::start_segment(int i) {
    segment = i;
    growth = 1.0;
    straight = false;
    segment_ratio = ratio[i];
    segment_ratio64 = std::pow(segment_ratio, 64);
    samples_left = length[i];
    if (samples_left > 0) {
        const double q = std::pow(segment_ratio, samples_left);
        if (q == 1.0) {
            // Curve 1.0: the exponential form has no solution; run a straight line instead,
            // with growth counting the samples done.
            straight = true;
            growth = 0.0;
            a = (target[i] - value) / samples_left;
            b = value;
        } else {
            a = (value - target[i]) / (1.0 - q);
            b = target[i] - a * q;
        }
    }
    if (i == loop_end) {
        if (loop_start < loop_end && loop_length == 0) {
            // A loop whose segments all have length 0 would cycle forever without using
            // up a sample; hold the present value instead until a release.
            segment = loop_start;
            samples_left = kNever;
            straight = false;
            growth = 1.0;
            segment_ratio = 1.0;
            segment_ratio64 = 1.0;
            a = 0.0;
            b = value;
        } else {
            segment = loop_start;
        }
    }
}

float EnvelopeState::advance(int n, bool fill) {
    if (n <= 0) return value;
    int written = 0;
    while (n > 0) {
        if (segment >= count) {
            if (fill)
                std::fill(buffer.begin() + std::min(written, kBufferSize),
                          buffer.begin() + std::min(written + n, kBufferSize), 0.0f);
            return 0.0f;
        }
        if (samples_left > 0) {
            int k;
            double g;
            if (samples_left < n) {
                k = samples_left;
                g = std::pow(segment_ratio, k);
                samples_left = 0;
            } else {
                k = n;
                // pow(r, 1) is r exactly; the 64th power is kept for the synthesizer's chunks.
                g = n == 1 ? segment_ratio : n == 64 ? segment_ratio64 : std::pow(segment_ratio, n);
                samples_left -= n;
            }
            n -= k;
            if (straight) {
                growth += k;
            } else {
                growth *= g;
            }
            const float v = static_cast<float>(a * growth + b);
            if (fill) {
                // The values between the old and the new one, as a linear ramp.
                const double from = value;
                const double rise = static_cast<double>(v) - from;
                const int end = std::min(k, kBufferSize - written);
                if ((k & (k - 1)) == 0) {
                    // k a power of two (a whole chunk): 1/k is exact, and a product with it
                    // rounds as the quotient does, without a division per sample.
                    envelope_ramp::fill(buffer.data() + written, end, from, rise, 1.0 / k);
                } else {
                    envelope_ramp::fill_divided(buffer.data() + written, end, from, rise, k);
                }
            }
            written += k;
            value = v;
        }
        if (samples_left == 0) {
            const int i = segment + 1;
            if (i >= count) {
                run_out = true;
                value = 0.0f;
                samples_left = kNever;
                segment = i;
            } else {
                start_segment(i);
            }
        }
    }
    return value;
}

}  // namespace halvenmoor
