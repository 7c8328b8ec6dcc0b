#pragma once

#include <array>
#include <cstdint>

#include "dsp/envelope_definition.h"

namespace halvenmoor {

// One running instance of an EnvelopeDefinition. Each segment i (from point i - 1 to point
// i) follows value(t) = A x ratio^t + B over its `length` samples, from the value the
// envelope had when the segment began to the segment's target. A curve of exactly 1.0 makes
// that form undefined (1 - ratio^length is 0); such a segment is a straight line from the
// start value to the target instead.
class EnvelopeState {
  public:
    static constexpr int kMaxSegments = EnvelopeDefinition::kMaxPoints;
    // Longest advance that may fill the sample buffer.
    static constexpr int kBufferSize = 64;
    static constexpr int32_t kNever = 2147483647;

    // Starts the envelope. morph 0..1 interpolates the points' times and levels; with
    // set_start the value jumps to point 0's level, otherwise the first segment starts from
    // the present value. time_scale converts ms for 44,100 Hz (1) or 88,200 Hz (2).
    void trigger(const EnvelopeDefinition& definition, double morph, bool set_start,
                 int time_scale);

    // Leaves the sustain loop: when the envelope is before its loop end, it continues from
    // its present value with the segment after the loop end. Without a loop end, nothing.
    void release();

    // Moves the envelope on by n samples and returns its value. With fill, also writes the n
    // values (a linear ramp from the old value to the new one) into buffer; n is then at
    // most kBufferSize.
    float advance(int n, bool fill);

    // Per-segment data, index i for the segment that ends at point i (i >= 1).
    int32_t count = 0;
    std::array<int32_t, kMaxSegments> length{};
    std::array<double, kMaxSegments> target{};
    std::array<double, kMaxSegments> ratio{};
    // Sum of the lengths of the loop's segments (loop_start + 1 .. loop_end).
    int64_t loop_length = 0;

    // 0 until a trigger meets a flagged point; only flagged points overwrite them.
    int32_t loop_start = 0;
    int32_t loop_end = 0;

    int32_t segment = 255;  // current segment index
    int32_t samples_left = 0;

    double growth = 1.0;  // ratio^t so far in this segment (t itself on a straight line)
    double segment_ratio = 1.0;
    double segment_ratio64 = 1.0;
    double a = 0.0;
    double b = 0.0;
    bool straight = false;  // the current segment is a straight line (curve 1.0)

    float value = 0.0f;
    bool run_out = true;

    std::array<float, kBufferSize> buffer{};

  private:
    void start_segment(int i);
};

}  // namespace halvenmoor
