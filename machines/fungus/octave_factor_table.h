#pragma once

#include <cstdint>

namespace halvenmoor {

// Pitch factors for the LFO pitch targets: entry i = b^(i - 32768) with b = 2^(1/16384) in
// single precision, so 16384 entries make one octave. Entry 32768 is 1.0, entry 0 about 0.25
// (two octaves down), entry 65535 about 4.0 (two octaves up). Shared by every synthesizer.
//
// An entry is computed when it is read, with the same power a stored table would hold: a
// synthesizer reads at most two per chunk, and building all 65,536 costs a millisecond of
// start-up.
class OctaveFactorTable {
  public:
    static constexpr int kSize = 65536;
    static constexpr int kCentre = 32768;
    // 2^(1/16384), rounded to single precision.
    static constexpr float kBase = 1.0000423192977905f;

    // The one table.
    static const OctaveFactorTable& shared();

    // Entry i, 0 <= i < kSize.
    float operator[](int i) const;

    // Entry at index i limited to the table: an LFO amount beyond 128 would otherwise reach
    // past either end.
    float clamped(int32_t i) const { return (*this)[i < 0 ? 0 : (i >= kSize ? kSize - 1 : i)]; }
};

}  // namespace halvenmoor
