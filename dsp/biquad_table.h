#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dsp/float_to_int.h"

namespace halvenmoor {

// How a table's resonance index maps to the width of its low-pass and high-pass entries.
// Offset (the synthesizer's) lifts the lowest steps so even index 0 resonates a little;
// plain starts at Q 0.1.
enum class ResonanceMapping { offset, plain };

// Filter kinds of a BiquadTable, in table order.
enum BiquadKind : int { kLowPass = 0, kHighPass = 1, kBandPass = 2, kNotch = 3 };

// Ready-made normalised biquad coefficients for four filter kinds over 128 cutoff steps
// (about 30.8 Hz to 18,639 Hz) by 128 resonance steps, so that a filter whose cutoff moves
// every chunk needs no design of its own. Each entry holds b0/a0, b1/a0, b2/a0, -a1/a0,
// -a2/a0 of the Audio EQ Cookbook's low-pass, high-pass, constant-peak band-pass and notch.
// Entries of one kind are laid out by cutoff index, then resonance index.
class BiquadTable {
  public:
    static constexpr int kKinds = 4;
    static constexpr int kCutoffSteps = 128;
    static constexpr int kResonanceSteps = 128;
    static constexpr int kCoefficients = 5;
    static constexpr size_t kKindSize =
        static_cast<size_t>(kCutoffSteps) * kResonanceSteps * kCoefficients;

    // An empty table, until build().
    BiquadTable() = default;
    // A table for `sample_rate` Hz whose kinds are designed when first read (kind()), two at
    // a time (low-pass with high-pass, band-pass with notch, which share their widths), so
    // that a program designs, and touches the memory of, only the kinds its filters use.
    // The entries are those build() gives. Safe to read from several threads.
    BiquadTable(int sample_rate, ResonanceMapping mapping);
    BiquadTable(const BiquadTable&) = delete;
    BiquadTable& operator=(const BiquadTable&) = delete;

    // Designs all 4 x 128 x 128 entries for `sample_rate` Hz (88200 for the synthesizer,
    // 44100 for the compressor and the distortion).
    void build(int sample_rate, ResonanceMapping mapping);

    bool built() const { return data_ != nullptr; }
    int sample_rate() const { return sample_rate_; }
    ResonanceMapping mapping() const { return mapping_; }

    // First coefficient of a kind's part of the table (designed first where the table
    // designs on first use); null before build.
    const float* kind(int k) const {
        if (!built()) return nullptr;
        if (on_first_use_) {
            const int pair = k / 2;
            std::call_once(designed_[pair], [this, pair] { design_pair(pair); });
        }
        return data_.get() + k * kKindSize;
    }
    // The five coefficients of entry (cutoff index a, resonance index b) of kind k.
    const float* entry(int k, int a, int b) const {
        return kind(k) + (static_cast<size_t>(a) * kResonanceSteps + b) * kCoefficients;
    }

  private:
    // Designs kinds 2 pair and 2 pair + 1 into the storage (which is not part of the
    // table's observable state until then).
    void design_pair(int pair) const;

    std::unique_ptr<float[]> data_;  // kKinds x kKindSize, each kind written when designed
    int sample_rate_ = 0;
    ResonanceMapping mapping_ = ResonanceMapping::plain;
    bool on_first_use_ = false;
    mutable std::once_flag designed_[kKinds / 2];
};

// The cutoff of table step a (0..127) in Hz: 380 x 50^((a + 1)/128) - 361.
inline double biquad_step_hz(int a) {
    return 380.0 * std::pow(50.0, (a + 1) * 0.0078125) - 361.0;
}

// The table step that a nominal cutoff or resonance x (0..1) selects: trunc(127 x), clamped
// to 0..127.
inline int biquad_step(float x) {
    return std::clamp(trunc_to_i32(static_cast<double>(x) * 127.0), 0, 127);
}

// The synthesizer's table: 88,200 Hz, offset mapping, each kind designed on first use;
// shared.
const BiquadTable& synth_biquad_table();

// The table of the compressor and the distortion: 44,100 Hz, plain mapping, each kind
// designed on first use; shared.
const BiquadTable& effect_biquad_table();

}  // namespace halvenmoor
