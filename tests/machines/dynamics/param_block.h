#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "machine_api/machine.h"

namespace halvenmoor::test {

// A global parameter block where every byte starts as "not given" (0xFF).
template <int N>
struct ParamBlock {
    std::array<uint8_t, N> bytes;

    ParamBlock() { bytes.fill(0xFF); }

    ParamBlock& set(int offset, uint8_t v) {
        bytes[offset] = v;
        return *this;
    }
    ParamBlock& set16(int offset, uint16_t v) {
        bytes[offset] = static_cast<uint8_t>(v & 0xFF);
        bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }

    // Points the machine at this block and ticks it.
    void apply(Machine& m) {
        m.global_params = bytes.data();
        m.tick();
    }
};

// A figure for RecordProperty, with three significant digits.
inline std::string format_g(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

}  // namespace halvenmoor::test
