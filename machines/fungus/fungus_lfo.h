#pragma once

#include <cstdint>

#include "dsp/noise_generator.h"

namespace halvenmoor {

// One of the synthesizer's two low-frequency oscillators. It runs at the oversampled rate,
// but its value changes once per chunk: a waveform-bank shape read at the phase, or a random
// value held for a cycle (steps) or approached in a straight line over a cycle (slopes).
// Not dsp/lfo.h's sine LFO, which computes sin of a double-precision phase: this one reads
// 16-bit table values at a 32-bit phase that wraps by itself.
class FungusLfo {
  public:
    // Shapes 0..3 read the waveform bank (sine, saw, square, triangle).
    static constexpr int kRandomSteps = 4;
    static constexpr int kRandomSlopes = 5;

    // Phase increment per oversampled frame for a rate byte. Bytes up to 120 are free rates,
    // 20 x ((2v + 2) / 129)^3 Hz (about 0.00007 Hz at 0, 19.5 Hz at 63, 132 Hz at 120); above
    // that a cycle lasts a whole number of ticks: 1..4 for 121..124, 2^((v - 122) mod 32) from
    // 125 on. samples_per_tick is in output frames.
    static uint32_t rate_increment(uint8_t v, int32_t samples_per_tick);

    // Takes shape v; `table` is level 0 of that shape in the waveform bank for shapes 0..3
    // and is not read otherwise.
    void set_shape(int v, const int16_t* shape_table) {
        shape = v;
        if (v >= 0 && v <= 3) table = shape_table;
    }

    // Moves the phase on by n oversampled frames and computes the value for this chunk.
    // The random shapes draw from `noise` when the phase wraps.
    void advance(int n, NoiseGenerator& noise);

    uint32_t phase = 0;
    uint32_t increment = 0;
    int shape = 0;
    const int16_t* table = nullptr;  // level 0 of the shape; set for shapes 0..3
    int target = 0;
    int32_t amount = 0;
    int16_t value = 0;
    int16_t hold = 0;   // random shapes: the target the current cycle started from
    int32_t slope = 0;  // random slopes: distance to the next target
};

}  // namespace halvenmoor
