#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "machine_api/param_layout.h"

namespace halvenmoor::test {

// Sets the field called `name` of a parameter block (a global block, or one track's group)
// through the machine's layout, in the field's width (16-bit words little-endian). A name the
// layout lacks, or a block too short for the field, fails the test.
inline void set_param(std::span<uint8_t> block, std::span<const ParamField> fields,
                      std::string_view name, uint16_t value) {
    for (const ParamField& f : fields) {
        if (f.name != name) continue;
        const size_t width = static_cast<size_t>(f.width);
        if (f.offset + width > block.size()) {
            ADD_FAILURE() << "the block is too short for " << name;
            return;
        }
        block[f.offset] = static_cast<uint8_t>(value & 0xFF);
        if (width == 2) block[f.offset + 1u] = static_cast<uint8_t>(value >> 8);
        return;
    }
    ADD_FAILURE() << "the layout has no field " << name;
}

// A value that leaves its field as not given.
inline constexpr int kNotGiven = -1;

// A block of N bytes, all 0xFF ("not given" for most fields) but for the named fields, each
// set through the layout unless its value is kNotGiven.
template <size_t N>
std::array<uint8_t, N> block_of(std::span<const ParamField> fields,
                                std::initializer_list<std::pair<std::string_view, int>> values) {
    std::array<uint8_t, N> block;
    block.fill(0xFF);
    for (const auto& [name, value] : values)
        if (value != kNotGiven) set_param(block, fields, name, static_cast<uint16_t>(value));
    return block;
}

}  // namespace halvenmoor::test
