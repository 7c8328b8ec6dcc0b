#pragma once

#include <cstdint>
#include <span>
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

    static constexpr int kSharedSamples = kLevels * kLevelStride;  // 73,728

    // An empty bank, until build().
    WaveformBank() = default;
    // A bank of `levels` levels that reads `samples` (levels x kLevelStride values, which
    // must outlive it) instead of computing them.
    WaveformBank(const int16_t* samples, int levels);

    // Computes `levels` levels into the bank's own storage. Level L has the limit
    // H = first_limit / 2^L: its saw holds harmonics 1 .. H - 1, its square and triangle the
    // odd harmonics below H; the sine is the same on every level.
    void build(int levels, int first_limit);

    int levels() const { return levels_; }
    // Level 0 of a shape; add kLevelStride x L to reach level L.
    const int16_t* shape(int k) const { return data_ + k * kCycleLength; }
    const int16_t* cycle(int level, int k) const { return shape(k) + level * kLevelStride; }
    std::span<const int16_t> samples() const {
        return {data_, static_cast<std::size_t>(levels_) * kLevelStride};
    }

    // The synthesizer's bank (kLevels, kFirstHarmonicLimit), shared by every synthesizer.
    // Its samples were computed by build() when the program was built and are part of the
    // program, so that no synthesizer spends the 20-odd ms of sines and cosines at start.
    static const WaveformBank& shared();

    // Copying would leave data_ pointing into the source's storage.
    WaveformBank(const WaveformBank&) = delete;
    WaveformBank& operator=(const WaveformBank&) = delete;

  private:
    std::vector<int16_t> own_;  // build()'s samples; empty for a bank that reads others
    const int16_t* data_ = nullptr;
    int levels_ = 0;
};

// The synthesizer's bank as build(kLevels, kFirstHarmonicLimit) computes it, generated into
// the program at build time (dsp/waveform_bank_gen.cpp).
extern const int16_t kBuiltWaveformBank[WaveformBank::kSharedSamples];

}  // namespace halvenmoor
