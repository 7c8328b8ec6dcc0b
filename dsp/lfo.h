#pragma once

#include <cmath>

namespace halvenmoor {

// Sine LFO in double precision: sin(phase), the phase advancing `step` radians a frame and
// brought below `wrap` radians by fmod where a block (or a frame) starts. The caller holds
// the phase and the step.

// Per frame: the value at this frame, then the phase moves on by one step.
inline double sine_lfo_step(double& phase, double step, double wrap) {
    phase = std::fmod(phase, wrap);
    const double v = std::sin(phase);
    phase += step;
    return v;
}

struct SineLfoEnds {
    double start;  // at the block's first frame
    double end;    // at the frame after its last
};

// Block form: the values at both ends of `frames` frames, for a caller that interpolates
// in between; the phase moves on by frames × step.
inline SineLfoEnds sine_lfo_block(double& phase, double step, int frames, double wrap) {
    phase = std::fmod(phase, wrap);
    const double start = std::sin(phase);
    phase += frames * step;
    return {start, std::sin(phase)};
}

}  // namespace halvenmoor
