#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// A figure for RecordProperty, with three significant digits.
inline std::string format_g(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

}  // namespace halvenmoor::test
