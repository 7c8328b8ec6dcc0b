#include "dsp/waveform_bank.h"

#include <array>
#include <cmath>

namespace halvenmoor {
namespace {

// The bank's own constants, with pi taken as 3.141592654.
constexpr double kPi = 3.141592654;
constexpr double kStep = 2 * kPi / 2048;  // phase step of one sample: 0.003067961576171875
constexpr double kHalfPi = 1.570796327;
constexpr double kPiSquared = 9.869604403666765;

using Cycle = std::array<int32_t, WaveformBank::kCycleLength>;

// Stores a sum of truncated terms as the 16-bit sample it wraps to.
void store(int16_t* out, const Cycle& sum) {
    for (int i = 0; i < WaveformBank::kCycleLength; ++i) out[i] = static_cast<int16_t>(sum[i]);
}

}  // namespace

WaveformBank::WaveformBank(const int16_t* samples, int levels)
    : data_(samples), levels_(levels > 0 ? levels : 0) {}

void WaveformBank::build(int levels, int first_limit) {
    levels_ = levels > 0 ? levels : 0;
    own_.assign(static_cast<size_t>(levels_) * kLevelStride, 0);
    data_ = own_.data();
    if (levels_ == 0) return;

    int16_t sine[kCycleLength];
    for (int i = 0; i < kCycleLength; ++i) {
        sine[i] = static_cast<int16_t>(std::sin(i * kStep) * 32767);
    }
    for (int level = 0; level < levels_; ++level) {
        int16_t* out = own_.data() + level * kLevelStride + kSine * kCycleLength;
        for (int i = 0; i < kCycleLength; ++i) out[i] = sine[i];
    }

    // Every level adds the same truncated term per harmonic, and level L holds the terms of
    // the harmonics below its limit. So the harmonics are summed once, from 1 upwards, and
    // each level takes the running sums when the last harmonic below its limit has been
    // added. (The sums wrap at 16 bits; the order of addition does not change them.)
    Cycle saw{}, square{}, triangle{};
    const int top = first_limit - 1;  // highest harmonic of level 0
    for (int h = 1; h <= top; ++h) {
        const double a = 32767 / (h * kPi);
        for (int i = 0; i < kCycleLength; ++i) {
            saw[i] += static_cast<int32_t>(std::sin((h * i) * kStep) * a);
        }
        if (h % 2 == 1) {
            // Both shapes use the cosine a quarter cycle (512 samples) on.
            const double a2 = std::sin(h * kHalfPi) * 65534 / (h * kPi);
            const double a3 = 131068 / (h * h * kPiSquared);
            for (int i = 0; i < kCycleLength; ++i) {
                const double c = std::cos((h * (512 + i)) * kStep);
                square[i] += static_cast<int32_t>(a2 * c);
                triangle[i] += static_cast<int32_t>(a3 * c);
            }
        }
        for (int level = 0; level < levels_; ++level) {
            if ((first_limit >> level) - 1 != h) continue;
            int16_t* out = own_.data() + level * kLevelStride;
            store(out + kSaw * kCycleLength, saw);
            store(out + kSquare * kCycleLength, square);
            store(out + kTriangle * kCycleLength, triangle);
        }
    }
}

}  // namespace halvenmoor
