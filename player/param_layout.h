#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvenmoor {

// A value of a parameter that has a name of its own (a waveform, a filter type, a mode).
struct ParamValueName {
    uint16_t value;
    std::string_view name;
};

enum class ParamWidth : uint8_t { u8 = 1, u16 = 2 };

enum class ParamKind : uint8_t {
    plain,
    note,  // tracker note: 1..254 are notes, 255 is a note-off, 0 is no note
};

// One field of a parameter block. The song tool, the decompiler and the tests read these
// tables; nothing else restates a machine's layout.
struct ParamField {
    std::string_view name;  // snake_case, as the machine's documentation names it
    uint16_t offset;        // byte offset in the global block, or within one track's group
    ParamWidth width;
    uint16_t no_value;  // the value that means "not given" (0xFF, 0xFFFF or 0)
    uint16_t min;       // valid range of given values, inclusive
    uint16_t max;
    std::span<const ParamValueName> value_names = {};
    ParamKind kind = ParamKind::plain;
};

struct ParamLayout {
    std::span<const ParamField> global;
    std::span<const ParamField> track;  // offsets within one track's group
};

// What validation found. Warnings do not stop a compile.
struct Problem {
    bool warning = false;
    std::string message;
};
using Problems = std::vector<Problem>;

}  // namespace halvenmoor
