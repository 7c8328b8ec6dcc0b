#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "machine_api/problems.h"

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

// The physical quantity that a parameter's value stands for, in the unit its mapping gives:
// frequency in Hz, level in dB, time in ms, pitch in semitones, share in percent.
enum class ParamQuantity : uint8_t { frequency, level, time, pitch, share };

// What a mapping needs besides the value: the song's first tempo, for values in ticks.
struct UnitContext {
    double samples_per_tick = 5512.0;  // output frames (44,100 a second) per tick
    double ticks_per_beat = 4.0;
};

// How a parameter's values map to a physical quantity: the value in the quantity's unit of
// every value from `first` to `last` (a part of the field's range where the rest means
// something else, such as 0 for "off"). Declared beside each machine's layout, and read by
// the song tool both ways: written units become the nearest value, values are shown in
// units.
struct ParamUnit {
    ParamQuantity quantity;
    double (*value)(uint16_t v, const UnitContext& context);
    uint16_t first;
    uint16_t last;
};

// Helpers of the mappings. A gain factor in dB.
inline double gain_db(double factor) {
    return 20.0 * std::log10(factor);
}
// v/128 of a tick, in ms.
inline double tick_128ths_ms(uint16_t v, const UnitContext& context) {
    return v / 128.0 * context.samples_per_tick / 44.1;
}
// Frames at 44,100 Hz, in ms.
inline double frames_ms(double frames) {
    return frames / 44.1;
}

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
    const ParamUnit* unit = nullptr;  // null where the value has no physical meaning
};

struct ParamLayout {
    std::span<const ParamField> global;
    std::span<const ParamField> track;  // offsets within one track's group
};

// The bytes a group of fields spans: the end of its last field. A machine checks at compile
// time that its layout lies within its block sizes.
constexpr uint16_t block_bytes(std::span<const ParamField> fields) {
    uint16_t end = 0;
    for (const ParamField& f : fields) {
        const auto field_end = static_cast<uint16_t>(f.offset + static_cast<uint16_t>(f.width));
        if (field_end > end) end = field_end;
    }
    return end;
}

}  // namespace halvenmoor
