#include "fungus_lfo.h"

#include "dsp/float_to_int.h"

namespace halvenmoor {
namespace {

// Phase step of 1 Hz at 88,200 Hz (single precision; see the oscillators).
constexpr double kPhasePerHz = 48740.4453125;
// 1/129 in single precision.
constexpr double kOneOver129 = 0.007751937955617905;

}  // namespace

uint32_t FungusLfo::rate_increment(uint8_t v, int32_t samples_per_tick) {
    if (v <= 120) {
        const double x = (2.0 * v + 2.0) * kOneOver129;
        return trunc_wrap_u32(20.0 * (x * x * x) * kPhasePerHz);
    }
    // Ticks per cycle; one cycle of 2^32 spread over P ticks of oversampled frames.
    const double period = v <= 124 ? static_cast<double>(v - 120)
                                   : static_cast<double>(uint64_t{1} << ((v - 122) % 32));
    return trunc_wrap_u32(4294967296.0 / (period * samples_per_tick * 2.0));
}

void FungusLfo::advance(int n, NoiseGenerator& noise) {
    const uint32_t step = increment * static_cast<uint32_t>(n);  // modulo 2^32
    const uint32_t next = phase + step;
    const bool wrapped = next < phase;
    phase = next;
    if (shape >= 0 && shape <= 3) {
        value = table[phase >> 21];
        return;
    }
    if (shape == kRandomSteps) {
        if (wrapped) value = noise.next();
        return;
    }
    if (wrapped) {
        // The cycle's end target becomes the new start; a new random target follows.
        hold = static_cast<int16_t>(hold + slope);
        const int16_t r = noise.next();
        slope = r - hold;
    }
    if (shape == kRandomSlopes) {
        // Straight line from hold to hold + slope over the cycle; (phase >> 17) is the
        // position in 1/32768 of a cycle.
        const int64_t ramp = (static_cast<int64_t>(phase >> 17) * slope) >> 15;
        value = static_cast<int16_t>(hold + ramp);
    }
}

}  // namespace halvenmoor
