#pragma once

#include <array>
#include <cstdint>

namespace halvenmoor {

// Pitch factors for the LFO pitch targets: entry i = b^(i - 32768) with b = 2^(1/16384) in
// single precision, so 16384 entries make one octave. Entry 32768 is 1.0, entry 0 about 0.25
// (two octaves down), entry 65535 about 4.0 (two octaves up). Shared by every synthesizer.
class OctaveFactorTable {
  public:
    static constexpr int kSize = 65536;
    static constexpr int kCentre = 32768;
    // 2^(1/16384), rounded to single precision.
    static constexpr float kBase = 1.0000423192977905f;

    // The one table, built on first use.
    static const OctaveFactorTable& shared();

    OctaveFactorTable();

    float operator[](int i) const { return factors_[static_cast<std::size_t>(i)]; }

    // Entry at index i limited to the table: an LFO amount beyond 128 would otherwise reach
    // past either end.
    float clamped(int32_t i) const {
        return factors_[static_cast<std::size_t>(i < 0 ? 0 : (i >= kSize ? kSize - 1 : i))];
    }

  private:
    std::array<float, kSize> factors_{};
};

}  // namespace halvenmoor
