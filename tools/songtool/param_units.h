#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "machine_api/param_layout.h"
#include "player/song.h"

namespace halvenmoor::songtool {

// A value written with its unit ("3 kHz", "-6dB", "375 ms", "3/16 beat", "+7 semitones",
// "50 %"), in the base unit of its quantity: Hz, dB, ms, semitones, percent.
struct UnitValue {
    double value = 0.0;
    ParamQuantity quantity = ParamQuantity::frequency;
};

// The units a quantity may be written in, for messages ("Hz or kHz").
std::string_view unit_names(ParamQuantity quantity);

// A quantity's value in its base unit as a song may write it, in the larger unit where
// that reads better: "440 Hz", "2.29 kHz", "-6.02 dB", "375 ms", "1.5 s", "7 semitones",
// "15.9 cents", "50 %". The text reads back as the same value to four significant digits.
std::string format_quantity(ParamQuantity quantity, double value);

// Between values written in units and the values of the parameters, at a song's first
// tempo (for beats and ticks, and for parameters counted in ticks).
class UnitConverter {
  public:
    UnitConverter() = default;
    UnitConverter(const UnitContext& context, bool tempo_known)
        : context_(context), tempo_known_(tempo_known) {}

    const UnitContext& context() const { return context_; }

    // The song gives a tempo that cannot be read, and says so there: values in beats and
    // ticks then fail with an empty `error`, a follow-up that is not said again.
    void tempo_refused() { tempo_refused_ = true; }

    // Whether `text` is written with a unit: a number, then a word that is not part of a
    // number (hex such as 0x1F is a plain number). Such text is read by read(); other text
    // is a plain value.
    static bool has_unit(std::string_view text);

    // Reads a value written with a unit; nullopt with `error` saying why (an unknown unit, a
    // bad number, beats or ticks without a tempo).
    std::optional<UnitValue> read(std::string_view text, std::string& error) const;

    // The value of `field` whose mapped value is nearest to `written` (the lowest such value
    // on a tie). Nullopt with `error` when the field has no mapping, a mapping of another
    // quantity, or `written` lies beyond the ends of the field's mapped values by more than
    // the tolerance below. `warning` says what the value became when the nearest is further
    // from `written` than the tolerance: 0.25 dB, 5 cents, or 2 % of the written value.
    // `text` is the value as the song writes it, for the messages.
    std::optional<uint16_t> nearest(const ParamField& field, const UnitValue& written,
                                    std::string_view text, std::string& error,
                                    std::string& warning);

    // The mapped value of `v`, when the field's mapping covers it.
    std::optional<double> value(const ParamField& field, uint16_t v) const;

    // The tolerance around `written` within which a nearest value passes without a warning.
    static double tolerance(ParamQuantity quantity, double written);

    // The values that `field`'s mapping covers within its range: first and last.
    static std::pair<uint16_t, uint16_t> covered(const ParamField& field);

  private:
    const std::vector<double>& table(const ParamField& field);

    UnitContext context_;
    bool tempo_known_ = false;
    bool tempo_refused_ = false;
    std::map<std::tuple<const ParamUnit*, uint16_t, uint16_t>, std::vector<double>> tables_;
};

// The table of units in docs/song-format.md: every parameter of every machine type that has
// a mapping, its quantity's units and the values it spans, for a song at 120 bpm and 4 ticks
// per beat. Written from the layouts, so that the docs list exactly what songtool reads.
std::string unit_table_markdown();

// The converter at the first tempo of a loaded song (its master's bpm and tpb).
UnitConverter song_units(const Song& song);

}  // namespace halvenmoor::songtool
