/*
 * Turns text such as `3/16 beat` or `2.5 kHz` into a quantity in base units (Hz, dB, ms,
 * semitones, percent), finds the parameter value closest to it, and formats quantities as text.
 * has_unit tells whether text carries a unit, read makes a UnitValue of it, and nearest matches
 * that against a table of what each raw value of the field means. The tables are built on first
 * use and kept in the converter. Beats and ticks depend on the converter's timing context, which
 * song_units takes from the song's master.
 */
#include "param_units.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "param_values.h"
#include "player/machine_types.h"
#include "machine_api/song_timing.h"

namespace halvenmoor::songtool {
namespace {

// The written number times `scale` gives base units: 50 cents become 50 * 0.01 = 0.5 semitones.
// Rows with a nonzero `tempo` get their scale in UnitConverter::read instead.
struct UnitName {
    std::string_view name;  // lower case
    ParamQuantity quantity;
    double scale;  // base units per unit; 0 for beats and ticks, which need the tempo
    int tempo;     // 0: none, 1: beats, 2: ticks
};

constexpr UnitName kUnits[] = {
    {"hz", ParamQuantity::frequency, 1.0, 0},
    {"khz", ParamQuantity::frequency, 1000.0, 0},
    {"db", ParamQuantity::level, 1.0, 0},
    {"ms", ParamQuantity::time, 1.0, 0},
    {"s", ParamQuantity::time, 1000.0, 0},
    {"beat", ParamQuantity::time, 0.0, 1},
    {"beats", ParamQuantity::time, 0.0, 1},
    {"tick", ParamQuantity::time, 0.0, 2},
    {"ticks", ParamQuantity::time, 0.0, 2},
    {"semitone", ParamQuantity::pitch, 1.0, 0},
    {"semitones", ParamQuantity::pitch, 1.0, 0},
    {"st", ParamQuantity::pitch, 1.0, 0},
    {"cent", ParamQuantity::pitch, 0.01, 0},
    {"cents", ParamQuantity::pitch, 0.01, 0},
    {"%", ParamQuantity::share, 1.0, 0},
};

// The length of the number that opens `text`: a sign, digits with at most one point, and
// optionally "/" and a second such number (a fraction such as 3/16).
size_t number_length(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Moves i past a run of digits and is true only if there was at least one digit, so a lone `.`
    // fails. Both parts of a fraction use it.
    auto digits = [&] {
        const size_t start = i;
        bool point = false;
        while (i < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] == '.' && !point))) {
            point = point || text[i] == '.';
            ++i;
        }
        return i > start && std::any_of(text.begin() + static_cast<ptrdiff_t>(start),
                                         text.begin() + static_cast<ptrdiff_t>(i),
                                         [](char c) { return c != '.'; });
    };
    if (!digits()) return 0;
    // An exponent: e or E, a sign, digits.
    if (i + 1 < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // j looks ahead, and i follows only when a digit is found: `2e3Hz` has a number of length
        // 3, while `2em` has length 1 and leaves `em` as the unit.
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            i = j;
        }
    }
    // Kept for a slash that no number follows: `3/16 beat` gives 4, but `3/beat` gives 1 and
    // leaves `/beat` as the unit.
    const size_t whole = i;
    if (i < text.size() && text[i] == '/') {
        ++i;
        if (!digits()) return whole;
    }
    return i;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Four significant digits, without trailing zeros.
std::string number_text(double v) {
    char buffer[32];
    // From 10000 upwards this format changes to an exponent: 12340 becomes `1.234e+04`.
    std::snprintf(buffer, sizeof buffer, "%.4g", v);
    std::string text = buffer;
    if (text == "-0") text = "0";
    return text;
}

}  // namespace

std::string_view unit_names(ParamQuantity quantity) {
    switch (quantity) {
        case ParamQuantity::frequency: return "Hz or kHz";
        case ParamQuantity::level: return "dB";
        case ParamQuantity::time: return "ms, s, beats or ticks";
        case ParamQuantity::pitch: return "semitones or cents";
        case ParamQuantity::share: return "%";
    }
    return "";
}

// The unit is chosen before rounding: 1500 gives `1.5 kHz`, but 999.96 is below 1000 and prints as
// `1000 Hz`. Pitch below one semitone changes to cents, 0.5 giving `50 cents`, while exactly 0
// stays `0 semitones`.
std::string format_quantity(ParamQuantity quantity, double value) {
    switch (quantity) {
        case ParamQuantity::frequency:
            return std::fabs(value) >= 1000.0 ? number_text(value / 1000.0) + " kHz"
                                              : number_text(value) + " Hz";
        case ParamQuantity::level: return number_text(value) + " dB";
        case ParamQuantity::time:
            return std::fabs(value) >= 1000.0 ? number_text(value / 1000.0) + " s"
                                              : number_text(value) + " ms";
        case ParamQuantity::pitch:
            return std::fabs(value) < 1.0 && value != 0.0 ? number_text(value * 100.0) + " cents"
                                                          : number_text(value) + " semitones";
        case ParamQuantity::share: return number_text(value) + " %";
    }
    return number_text(value);
}

bool UnitConverter::has_unit(std::string_view text) {
    // Without this test `0x10` would pass for the number 0 with the unit `x10`.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return false;
    const size_t n = number_length(text);
    if (n == 0) return false;
    size_t rest = n;
    while (rest < text.size() && text[rest] == ' ') ++rest;
    // Trailing spaces alone are no unit, so `440 ` gives false.
    return rest < text.size();
}

std::optional<UnitValue> UnitConverter::read(std::string_view text, std::string& error) const {
    const size_t n = number_length(text);
    std::string_view number = text.substr(0, n);
    std::string_view unit = text.substr(n);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    const std::string name = lower(unit);
    const UnitName* u = nullptr;
    for (const UnitName& candidate : kUnits)
        if (candidate.name == name) u = &candidate;
    if (u == nullptr) {
        error = "'" + std::string(text) + "': unknown unit '" + std::string(unit) +
                "' (Hz, kHz, dB, ms, s, beat, tick, semitones, cents, %)";
        return std::nullopt;
    }
    double value = 0.0;
    const size_t slash = number.find('/');
    // Without a slash, a is the whole number and b is 1. `3/16` gives 3 / 16 = 0.1875. A zero
    // divisor is refused before the division.
    const auto a = parse_number(number.substr(0, slash));
    const auto b = slash == std::string_view::npos ? std::optional<double>(1.0)
                                                   : parse_number(number.substr(slash + 1));
    if (!a || !b || *b == 0.0) {
        error = "'" + std::string(text) + "': " + std::string(number) + " is not a number";
        return std::nullopt;
    }
    value = *a / *b;
    double scale = u->scale;
    if (u->tempo != 0) {
        if (!tempo_known_) {
            // When tempo_refused_ is set the message stays blank, so callers must detect failure
            // by the missing value and not by the text.
            error = tempo_refused_ ? std::string()
                                   : "'" + std::string(text) +
                                         "': beats and ticks need the song's tempo (the " +
                                         "master's bpm and tpb)";
            return std::nullopt;
        }
        // At 44100 Hz a millisecond has 44.1 samples. With 4410 samples per tick and 4 ticks per
        // beat, a tick is 100 ms, a beat 400 ms and `3/16 beat` 75 ms.
        const double tick_ms = context_.samples_per_tick / 44.1;
        scale = u->tempo == 1 ? tick_ms * context_.ticks_per_beat : tick_ms;
    }
    return UnitValue{value * scale, u->quantity};
}

std::pair<uint16_t, uint16_t> UnitConverter::covered(const ParamField& field) {
    if (field.unit == nullptr) return {1, 0};
    return {std::max(field.unit->first, field.min), std::min(field.unit->last, field.max)};
}

// Index 0 belongs to `first`, not to raw value 0. Fields with the same unit and range share a
// table. The key leaves out context_, so the entries hold only while context_ stays the same.
const std::vector<double>& UnitConverter::table(const ParamField& field) {
    const auto [first, last] = covered(field);
    const auto key = std::make_tuple(field.unit, first, last);
    auto found = tables_.find(key);
    if (found != tables_.end()) return found->second;
    std::vector<double> values;
    // The counter is wider than uint16_t so that it can pass a `last` of 65535 and end the loop.
    for (uint32_t v = first; v <= last; ++v)
        values.push_back(field.unit->value(static_cast<uint16_t>(v), context_));
    return tables_.emplace(key, std::move(values)).first->second;
}

std::optional<double> UnitConverter::value(const ParamField& field, uint16_t v) const {
    const auto [first, last] = covered(field);
    if (field.unit == nullptr || v < first || v > last) return std::nullopt;
    return field.unit->value(v, context_);
}

// The result is in base units. A written 440 Hz allows 8.8 Hz either way; for frequency, time and
// share a written 0 allows no deviation.
double UnitConverter::tolerance(ParamQuantity quantity, double written) {
    switch (quantity) {
        case ParamQuantity::level: return 0.25;
        case ParamQuantity::pitch: return 0.05;
        default: return 0.02 * std::fabs(written);
    }
}

std::optional<uint16_t> UnitConverter::nearest(const ParamField& field, const UnitValue& written,
                                               std::string_view text, std::string& error,
                                               std::string& warning) {
    const std::string name(field.name);
    const std::string as_written = "'" + std::string(text) + "'";
    if (field.unit == nullptr) {
        error = name + " " + as_written + ": " + name +
                " takes no unit; give its value as a number";
        return std::nullopt;
    }
    if (field.unit->quantity != written.quantity) {
        error = name + " " + as_written + ": " + name + " is given in " +
                std::string(unit_names(field.unit->quantity)) + ", not " +
                std::string(unit_names(written.quantity));
        return std::nullopt;
    }
    const std::vector<double>& values = table(field);
    const auto [first, last] = covered(field);
    if (values.empty()) {
        error = name + " has no values in units";
        return std::nullopt;
    }
    // Searching for the extremes, rather than taking the two ends, means the table need not rise
    // or fall steadily.
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const double slack = tolerance(written.quantity, written.value);
    if (written.value < *lo - slack || written.value > *hi + slack) {
        error = name + " " + as_written + " is out of range " +
                format_quantity(written.quantity, *lo) + " .. " +
                format_quantity(written.quantity, *hi);
        return std::nullopt;
    }
    // The strict comparison keeps the lowest raw value when two are equally close.
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (std::fabs(values[i] - written.value) < std::fabs(values[best] - written.value))
            best = i;
    const uint16_t v = static_cast<uint16_t>(first + best);
    (void)last;
    // Suppose the closest values mean 100 and 200 Hz. A written 130 Hz is 30 off with a slack of
    // 2.6, so the 100 Hz value is returned with a warning; 101 Hz is 1 off with a slack of 2.02
    // and passes silently.
    const double off = std::fabs(values[best] - written.value);
    if (off > slack)
        warning = name + " " + as_written + " became " + std::to_string(v) + " (" +
                  format_quantity(written.quantity, values[best]) + ")";
    return v;
}

// Values that depend on the tempo are shown for 120 beats per minute and 4 ticks per beat. Fields
// without a unit get no row.
std::string unit_table_markdown() {
    UnitConverter units({static_cast<double>(samples_per_tick_for(120, 4)), 4.0}, true);
    std::string text = "| machine | parameter | unit | values |\n|---|---|---|---|\n";
    for (const MachineTypeInfo& type : machine_types()) {
        const MachineTypeInfo* info = &type;
        if (info->params == nullptr) continue;
        auto rows = [&](std::span<const ParamField> fields, const char* prefix) {
            for (const ParamField& f : fields) {
                if (f.unit == nullptr) continue;
                const auto [first, last] = UnitConverter::covered(f);
                const ParamQuantity q = f.unit->quantity;
                text += "| " + std::string(info->name) + " | `" + prefix + std::string(f.name) +
                        "` | " + std::string(unit_names(q)) + " | " + std::to_string(first) +
                        ": " + format_quantity(q, *units.value(f, first)) + " .. " +
                        std::to_string(last) + ": " + format_quantity(q, *units.value(f, last)) +
                        " |\n";
            }
        };
        rows(info->params->global, "");
        rows(info->params->track, "tN.");
    }
    return text;
}

// Without master parameters in slot 0, or when the tick length is not positive, the result is a
// default-constructed converter. The tick length is a whole number of samples, so beats and ticks
// are converted with that rounded length.
UnitConverter song_units(const Song& song) {
    if (song.slots.empty() || song.slots[0].master_params == nullptr) return {};
    const uint32_t bpm = song.master_bpm();
    const uint32_t tpb = song.master_tpb();
    const int32_t spt = samples_per_tick_for(bpm, tpb);
    if (spt <= 0) return {};
    return UnitConverter({static_cast<double>(spt), static_cast<double>(tpb)}, true);
}

}  // namespace halvenmoor::songtool
