#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine_api/param_layout.h"

namespace halvenmoor::songtool {

// The value text that leaves a parameter at its no-value marker, as leaving it out does;
// in a creation-time block it also keeps the machine's default from filling the field.
inline constexpr std::string_view kUnsetValue = "unset";

// The fields of one parameter group (a global block, or one track's group) of a given size,
// from the machine's layout table. Bytes that no field covers get a field of their own,
// `byte_N` (a u8 with 0xFF as no value), so that every byte of an image can be written.
class GroupLayout {
  public:
    GroupLayout() = default;
    GroupLayout(std::span<const ParamField> fields, size_t size);
    // The `byte_N` fields refer to names held here: moving keeps them, copying would not.
    GroupLayout(GroupLayout&&) = default;
    GroupLayout& operator=(GroupLayout&&) = default;
    GroupLayout(const GroupLayout&) = delete;
    GroupLayout& operator=(const GroupLayout&) = delete;

    size_t size() const { return size_; }
    const std::vector<ParamField>& fields() const { return fields_; }
    const ParamField* find(std::string_view name) const;
    // The field of kind note when there is exactly one (a track's `note`), else null.
    const ParamField* note_field() const { return note_; }

    // A group in which every field holds its no-value marker.
    std::vector<uint8_t> empty_group() const;

  private:
    size_t size_ = 0;
    std::vector<ParamField> fields_;
    std::deque<std::string> names_;  // storage of the `byte_N` names
    const ParamField* note_ = nullptr;
};

uint16_t field_value(std::span<const uint8_t> group, const ParamField& field);
void set_field(std::span<uint8_t> group, const ParamField& field, uint16_t value);

// Tracker notation of a note byte (high nibble octave, low nibble semitone 1..12): "C-4",
// "C#4", "off" for 255. Empty when the byte has no such name (0, or an octave above 9).
std::string note_name(uint16_t value);
std::optional<uint16_t> parse_note(std::string_view text);

// Integers in decimal or 0x hex, with an optional sign.
std::optional<int64_t> parse_integer(std::string_view text);
// A finite number; nullopt for anything else.
std::optional<double> parse_number(std::string_view text);
std::optional<float> parse_float(std::string_view text);

// Shortest text that reads back as the same value.
std::string format_float(float value);
std::string format_double(double value);

// The value's text in a song: its name where the field names it, a note in tracker
// notation, else the number.
std::string format_value(const ParamField& field, uint16_t value);

class UnitConverter;

// Reads `text` as a value of `field` (a value name, a note, a number, or with `units` a
// value with its unit such as "3 kHz") and checks it against the field's range. On failure
// returns nullopt with `error` saying why. A value in units that became a value further
// off than the tolerance sets `warning`.
std::optional<uint16_t> parse_value(const ParamField& field, std::string_view text,
                                    std::string& error, UnitConverter* units = nullptr,
                                    std::string* warning = nullptr);

}  // namespace halvenmoor::songtool
