#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <random>
#include <vector>

#include "dsp/biquad_table.h"
#include "machine_api/machine.h"
#include "tests/support/param_block.h"

namespace halvenmoor::test {

// A global parameter block of machine class M where every byte starts as "not given" (0xFF),
// whose fields are set by name through M's layout.
template <class M>
struct ParamBlock {
    std::array<uint8_t, M::kGlobalBytes> bytes;

    ParamBlock() { bytes.fill(0xFF); }

    ParamBlock& set(std::string_view name, uint16_t v) {
        set_param(bytes, M::kParamLayout.global, name, v);
        return *this;
    }

    // Points the machine at this block and ticks it.
    void apply(Machine& m) {
        m.global_params = bytes.data();
        m.tick();
    }
};

// Seeded white noise of `frames` stereo frames, uniform in -amplitude..amplitude.
inline std::vector<float> noise(int frames, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(2 * static_cast<size_t>(frames));
    for (float& s : v) s = d(rng);
    return v;
}

// Runs `signal` through the machine in calls of `piece` frames with input present; every
// call must put out sound.
inline void run(Machine& m, std::vector<float>& signal, int piece = 128) {
    const int frames = static_cast<int>(signal.size() / 2);
    for (int done = 0; done < frames; done += piece) {
        ASSERT_TRUE(m.process(signal.data() + 2 * done, std::min(piece, frames - done), true));
    }
}

// Runs two copies of a machine over their own copies of a signal in calls of `piece` frames:
// at each seventh of the signal both take the next of `settings`, and every ninth call comes
// without input. Each call must give the same answer on both.
template <class Block, std::size_t N>
void run_side_by_side(Machine& a, Machine& b, std::vector<float>& signal_a,
                      std::vector<float>& signal_b, const Block (&settings)[N], int piece) {
    const int frames = static_cast<int>(signal_a.size() / 2);
    int next = 1;
    for (int at = 0; at < frames; at += piece) {
        if (at >= next * frames / 7) {
            Block change = settings[static_cast<std::size_t>(next) % N];
            change.apply(a);
            change.apply(b);
            ++next;
        }
        const int n = std::min(piece, frames - at);
        const bool has_input = (at / piece) % 9 != 4;
        ASSERT_EQ(a.process(signal_a.data() + 2 * at, n, has_input),
                  b.process(signal_b.data() + 2 * at, n, has_input));
    }
}

// Runs the table entry (kind, a, b) over `signal` in transposed direct form with
// single-precision states, as a plain reference.
inline std::vector<float> filtered(std::vector<float> signal, int kind, int a, int b) {
    const float* c = effect_biquad_table().entry(kind, a, b);
    float s[2][2] = {};
    for (size_t i = 0; i < signal.size(); ++i) {
        float* z = s[i % 2];
        const double x = signal[i];
        const float y = static_cast<float>(c[0] * x + z[0]);
        z[0] = static_cast<float>(c[1] * x + c[3] * static_cast<double>(y) + z[1]);
        z[1] = static_cast<float>(c[2] * x + c[4] * static_cast<double>(y));
        signal[i] = y;
    }
    return signal;
}

// A figure for RecordProperty, with three significant digits.
inline std::string format_g(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

}  // namespace halvenmoor::test
