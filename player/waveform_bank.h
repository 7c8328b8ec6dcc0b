#pragma once

#include <cstdint>
#include <vector>

namespace halvenmoor {

// Band-limited single-cycle waveforms for the synthesizer's oscillators, built by additive
// synthesis: several levels, each with half the harmonics of the one before it, of four
// shapes, 2048 signed 16-bit samples per cycle. Sample s of shape k at level L has index
// (4 x L + k) x 2048 + s, so level L of a shape lies 8192 x L samples after its level 0.
class WaveformBank {
  public:
    enum Shape : int { kSine = 0, kSaw = 1, kSquare = 2, kTriangle = 3 };

    static constexpr int kShapes = 4;
    static constexpr int kCycleLength = 2048;
    static constexpr int kLevelStride = kShapes * kCycleLength;  // 8192
    // The bank the synthesizer uses: 9 levels, harmonic limits 512, 256, ..., 2.
    static constexpr int kLevels = 9;
    static constexpr int kFirstHarmonicLimit = 512;

    // Builds `levels` levels. Level L has the limit H = first_limit / 2^L: its saw holds
    // harmonics 1 .. H - 1, its square and triangle the odd harmonics below H; the sine is
    // the same on every level.
    void build(int levels, int first_limit);

    int levels() const { return levels_; }
    // Level 0 of a shape; add kLevelStride x L to reach level L.
    const int16_t* shape(int k) const { return samples_.data() + k * kCycleLength; }
    const int16_t* cycle(int level, int k) const { return shape(k) + level * kLevelStride; }
    const std::vector<int16_t>& samples() const { return samples_; }

    // The synthesizer's bank (kLevels, kFirstHarmonicLimit), built on the first call and
    // shared by every synthesizer for the rest of the run.
    static const WaveformBank& shared();

  private:
    std::vector<int16_t> samples_;
    int levels_ = 0;
};

}  // namespace halvenmoor
