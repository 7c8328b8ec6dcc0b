/*
 * Converts between the raw bytes of parameter groups and the text a song uses for them.
 * GroupLayout builds the fields that together account for a group's bytes; field_value and
 * set_field then move single values in and out of such a group. format_value and parse_value work
 * on one value and its text, both trying value names first, then note notation, then plain
 * integers. Text with a unit goes to a UnitConverter instead, if the caller gave one.
 */
#include "param_values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "param_units.h"

namespace halvenmoor::songtool {
namespace {

// Indexed by semitone - 1. Each name has two characters, so with one octave digit a note is three
// long, as parse_note expects.
constexpr const char* kNoteNames[12] = {"C-", "C#", "D-", "D#", "E-", "F-",
                                        "F#", "G-", "G#", "A-", "A#", "B-"};
constexpr uint16_t kNoteOff = 255;

std::string range_text(const ParamField& f) {
    return std::to_string(f.min) + ".." + std::to_string(f.max);
}

}  // namespace

GroupLayout::GroupLayout(std::span<const ParamField> fields, size_t size) : size_(size) {
    std::vector<bool> covered(size, false);
    for (const ParamField& f : fields) {
        fields_.push_back(f);
        for (size_t i = 0; i < static_cast<size_t>(f.width); ++i)
            if (f.offset + i < size) covered[f.offset + i] = true;
    }
    for (size_t i = 0; i < size; ++i) {
        if (covered[i]) continue;
        // A deque keeps its elements in place when it grows at the end, so the names that earlier
        // fields refer to stay valid; a vector would relocate short strings.
        const std::string& name = names_.emplace_back("byte_" + std::to_string(i));
        fields_.push_back({name, static_cast<uint16_t>(i), ParamWidth::u8, 0xFF, 0, 0xFF});
    }
    // The pointer is taken only once fields_ is complete, since a later push_back could reallocate
    // the vector under it.
    int notes = 0;
    for (const ParamField& f : fields_) notes += f.kind == ParamKind::note;
    if (notes == 1)
        for (const ParamField& f : fields_)
            if (f.kind == ParamKind::note) note_ = &f;
}

const ParamField* GroupLayout::find(std::string_view name) const {
    for (const ParamField& f : fields_)
        if (f.name == name) return &f;
    return nullptr;
}

std::vector<uint8_t> GroupLayout::empty_group() const {
    std::vector<uint8_t> group(size_, 0xFF);
    for (const ParamField& f : fields_) set_field(group, f, f.no_value);
    return group;
}

// Low byte first: the bytes 0x34 0x12 of a u16 read as 0x1234. A field that starts past the end
// reads as its no-value marker, and a u16 cut off after its low byte gives that byte alone.
uint16_t field_value(std::span<const uint8_t> group, const ParamField& field) {
    if (field.offset >= group.size()) return field.no_value;
    if (field.width == ParamWidth::u8 || field.offset + 1u >= group.size())
        return group[field.offset];
    return static_cast<uint16_t>(group[field.offset] | (group[field.offset + 1] << 8));
}

// Writes in field_value's byte order and drops bytes beyond the group. A u8 field keeps only the
// low 8 bits, so range checks belong before this call.
void set_field(std::span<uint8_t> group, const ParamField& field, uint16_t value) {
    if (field.offset >= group.size()) return;
    group[field.offset] = static_cast<uint8_t>(value);
    if (field.width == ParamWidth::u16 && field.offset + 1u < group.size())
        group[field.offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::string note_name(uint16_t value) {
    if (value == kNoteOff) return "off";
    const int semitone = value & 15;
    const int octave = value >> 4;
    // 0x41 is octave 4, semitone 1: C-4. The highest name is B-9 at 0x9C; 0x40 has semitone 0 and
    // gets none.
    if (value > 0xFF || semitone < 1 || semitone > 12 || octave > 9) return {};
    return std::string(kNoteNames[semitone - 1]) + static_cast<char>('0' + octave);
}

// Exact in case and spelling: C#4 matches at s = 1 and gives 0x42, while c#4 and Db4 fail.
std::optional<uint16_t> parse_note(std::string_view text) {
    if (text == "off") return kNoteOff;
    if (text.size() != 3 || text[2] < '0' || text[2] > '9') return std::nullopt;
    for (int s = 0; s < 12; ++s)
        if (text.substr(0, 2) == kNoteNames[s])
            return static_cast<uint16_t>(((text[2] - '0') << 4) | (s + 1));
    return std::nullopt;
}

std::optional<int64_t> parse_integer(std::string_view text) {
    bool negative = false;
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // from_chars takes a minus itself, so a digit must come first here, or --5 would pass.
    // Eighteen decimal digits fit an int64_t; eighteen hex digits may not, which ec then reports.
    if (digits.empty() || digits.size() > 18 ||
        !std::isxdigit(static_cast<unsigned char>(digits[0])))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<double> parse_number(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and also reads inf and nan, so both
    // the end and finiteness are checked: 12abc fails.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Reads straight into a float, so the decimal is rounded once, not first to double and then again.
std::optional<float> parse_float(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string format_float(float value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars without a precision gives the shortest exact text: 3 comes out as "3" and gains
    // ".0", while 1e+20, inf and nan stay as they are.
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Keep a decimal point so that the value reads as a number of its kind.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string format_double(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// A note byte without a name, such as 0, falls through to its number.
std::string format_value(const ParamField& field, uint16_t value) {
    for (const ParamValueName& n : field.value_names)
        if (n.value == value) return std::string(n.name);
    if (field.kind == ParamKind::note) {
        std::string name = note_name(value);
        if (!name.empty()) return name;
    }
    return std::to_string(value);
}

std::optional<uint16_t> parse_value(const ParamField& field, std::string_view text,
                                    std::string& error, UnitConverter* units,
                                    std::string* warning) {
    if (units != nullptr && UnitConverter::has_unit(text)) {
        const auto written = units->read(text, error);
        if (!written) return std::nullopt;
        std::string note;
        const auto v = units->nearest(field, *written, text, error, note);
        // Assigned for each unit value that could be read, so an empty string clears an older
        // warning; plain values leave it untouched.
        if (warning != nullptr) *warning = note;
        return v;
    }
    // Wider than a field value, so that -1 or 70000 reaches the range check below instead of
    // wrapping.
    std::optional<int64_t> value;
    for (const ParamValueName& n : field.value_names)
        if (n.name == text) value = n.value;
    if (!value && field.kind == ParamKind::note) {
        if (const auto note = parse_note(text)) value = *note;
    }
    if (!value) value = parse_integer(text);
    if (!value) {
        error = "'" + std::string(text) + "' is not a value of " + std::string(field.name) + " (";
        if (field.kind == ParamKind::note) error += "a note such as C-4 or C#4, off, or ";
        if (!field.value_names.empty()) {
            for (const ParamValueName& n : field.value_names) error += std::string(n.name) + ", ";
            error += "or ";
        }
        error += "a number " + range_text(field);
        if (field.unit != nullptr)
            error += ", or a value in " + std::string(unit_names(field.unit->quantity));
        error += ")";
        return std::nullopt;
    }
    // Applies to names and notes as well as numbers, and comes before the narrowing cast.
    if (*value < field.min || *value > field.max) {
        error = std::string(field.name) + " " + std::string(text) + " is out of range " +
                range_text(field);
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

}  // namespace halvenmoor::songtool
