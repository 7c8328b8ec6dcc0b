/*
 * Turns a parsed song into YAML text, machine by machine and then the sequence. `run` first
 * prepares the names, the unit converter and one pair of parameter layouts per slot, because the
 * writing methods look these up by slot index. Each method appends to one shared stream. Parameter
 * blocks become `field: value` lists, used both for a machine's initial values and for pattern
 * rows. A problem found on the way is recorded in the diagnostics while writing goes on, and the
 * finished text is dropped at the end if there is an error.
 */
#include "song_writer.h"

#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <sstream>

#include "init_codec.h"
#include "machine_rules.h"
#include "param_units.h"
#include "param_values.h"
#include "player/machine_types.h"

namespace halvenmoor::songtool {
namespace {

// Gains in pattern rows are 16-bit integers where 16384 stands for 1.0, so a stored 8192 is
// written as 0.5.
constexpr double kGainRowScale = 16384.0;

// Puts 32 bytes on a line: the separator before byte 32, 64 and so on is a line break instead of a
// space. There is no separator at the end, so 33 bytes give two lines and empty data gives an
// empty string.
std::string hex_bytes(std::span<const uint8_t> data) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) text += (i % 32 == 0) ? "\n" : " ";
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// The cast keeps the bit pattern, so stored 0xFFFF becomes -1, the mark for "no gain in this row"
// that block_entries tests.
int16_t read_i16(const uint8_t* p) {
    return static_cast<int16_t>(read_u16(p));
}

// Good for a single `run`, since the stream and the layouts only grow. It keeps references, so the
// song and the diagnostics must outlive it.
class Writer {
  public:
    Writer(const Song& song, Diagnostics& diagnostics) : song_(song), diagnostics_(diagnostics) {}

    std::string run();

  private:
    struct Layouts {
        GroupLayout global;
        GroupLayout track;
    };

    // Does not stop the writing, so one run can report several problems; `run` then returns no
    // text.
    void fail(const std::string& message) { diagnostics_.error_in_file(message); }
    std::string group_entries(const GroupLayout& layout, std::span<const uint8_t> group,
                              std::span<const uint8_t> defaults = {},
                              std::string* notes = nullptr, const std::string& prefix = {}) const;
    std::string block_entries(size_t slot_index, const PatternRow& row, bool with_gains,
                              std::span<const uint8_t> defaults = {},
                              std::string* notes = nullptr) const;
    void write_machine(size_t i);
    void write_inputs(size_t i);
    void write_init(size_t i);
    void write_patterns(size_t i);
    void write_sequence();

    const Song& song_;
    Diagnostics& diagnostics_;
    std::ostringstream out_;
    std::vector<std::string> names_;
    // Same index as `song_.slots`, as is `names_`.
    std::vector<Layouts> layouts_;
    UnitConverter units_;
};

// A comment that gives the values of a line in units: "  # filter_a_cutoff 2.97 kHz".
std::string comment(const std::string& notes) {
    return notes.empty() ? std::string() : "  # " + notes;
}

// `defaults`: the creation-time defaults that the compiler fills into fields a song leaves
// out; a field that holds no value where a default exists is written as `unset`.
std::string Writer::group_entries(const GroupLayout& layout, std::span<const uint8_t> group,
                                  std::span<const uint8_t> defaults, std::string* notes,
                                  const std::string& prefix) const {
    std::string text;
    for (const ParamField& f : layout.fields()) {
        const uint16_t v = field_value(group, f);
        std::string value;
        // A field ends in one of three ways: its value is written, with a note in units where the
        // converter has one; it is written as `unset`; or it is left out. The size comparison
        // keeps field_value from reading an empty `defaults`, so a caller that passes none gets no
        // `unset`.
        if (v != f.no_value) {
            value = format_value(f, v);
            if (const auto u = units_.value(f, v); u && notes != nullptr)
                *notes += (notes->empty() ? "" : ", ") + prefix + std::string(f.name) + " " +
                          format_quantity(f.unit->quantity, *u);
        } else if (defaults.size() == group.size() && field_value(defaults, f) != f.no_value)
            value = std::string(kUnsetValue);
        else
            continue;
        text += (text.empty() ? "" : ", ") + std::string(f.name) + ": " + value;
    }
    return text;
}

// Joins the global fields, the tracks and the gains of one row into the inside of a `{...}` map. A
// part whose pointer is null or whose layout has size 0 is skipped, and a row without values gives
// an empty string.
std::string Writer::block_entries(size_t slot_index, const PatternRow& row, bool with_gains,
                                  std::span<const uint8_t> defaults, std::string* notes) const {
    const MachineSlot& slot = song_.slots[slot_index];
    const Layouts& l = layouts_[slot_index];
    std::string text;
    auto add = [&](const std::string& entry) { text += (text.empty() ? "" : ", ") + entry; };
    if (row.global_params != nullptr && l.global.size() > 0) {
        const std::string g =
            group_entries(l.global, {row.global_params, l.global.size()}, defaults, notes);
        if (!g.empty()) add(g);
    }
    if (row.track_params != nullptr && l.track.size() > 0) {
        for (int t = 0; t < slot.track_count; ++t) {
            // Track groups lie back to back: with 3 bytes a track, t2 starts at byte 6.
            const std::span<const uint8_t> group(row.track_params + l.track.size() * t,
                                                 l.track.size());
            // Tracks get no defaults, so a track field without a value is left out and never
            // becomes `unset`. Non-empty entries therefore mean that at least one field holds a
            // value.
            const std::string entries =
                group_entries(l.track, group, {}, notes, "t" + std::to_string(t) + ".");
            if (entries.empty()) continue;
            const ParamField* note = l.track.note_field();
            // A track that gives only its note is written as the note alone.
            bool only_note = note != nullptr;
            // The note is recognised by its address, so note_field() has to point into the same
            // fields that this loop visits. As the entries are not empty here, a track with no
            // other value must hold a note, and the short form has something to write.
            for (const ParamField& f : l.track.fields())
                if (&f != note && field_value(group, f) != f.no_value) only_note = false;
            const std::string key = "t" + std::to_string(t) + ": ";
            if (only_note)
                add(key + format_value(*note, field_value(group, *note)));
            else
                add(key + "{" + entries + "}");
        }
    }
    if (with_gains && row.gains != nullptr && slot.input_count > 0) {
        std::string gains;
        for (int c = 0; c < slot.input_count; ++c) {
            // One 16-bit gain per input, in the order of `input_indices`, which gives the name of
            // the source machine.
            const int16_t v = read_i16(row.gains + 2 * c);
            if (v == -1) continue;
            gains += (gains.empty() ? "" : ", ") + names_[slot.input_indices[c]] + ": " +
                     format_double(v / kGainRowScale);
        }
        if (!gains.empty()) add("gain: {" + gains + "}");
    }
    return text;
}

void Writer::write_init(size_t i) {
    const MachineSlot& slot = song_.slots[i];
    if (slot.init_length == 0) return;
    const std::span<const uint8_t> data(slot.init_data, slot.init_length);
    const MachineTypeInfo& info = *machine_type_info(slot.type);
    if (const InitCodec* codec = init_codec(info.name)) {
        std::vector<std::string> lines;
        // The codec fills a separate list, so when it declines the data nothing has reached the
        // output yet and the raw bytes below can be written instead.
        if (codec->write(data, lines)) {
            out_ << "    init:\n";
            for (const std::string& line : lines) out_ << "      " << line << '\n';
            return;
        }
    }
    // The `|` starts a YAML literal block, which keeps line breaks; each hex line is indented
    // deeper than its key to belong to it.
    out_ << "    init_bytes: |\n";
    std::istringstream hex(hex_bytes(data));
    for (std::string line; std::getline(hex, line);) out_ << "      " << line << '\n';
}

// Slot 0 is the master, whose inputs are kept in the song itself with a left and a right gain. The
// other machines have one gain and a connection byte per input.
void Writer::write_inputs(size_t i) {
    const bool master = i == 0;
    const MachineSlot& slot = song_.slots[i];
    const int count = master ? song_.master_input_count : slot.input_count;
    if (count == 0) return;
    out_ << "    inputs:\n";
    // Inputs are written as a map keyed by source name, so a second connection from the same
    // source would repeat a key.
    std::vector<bool> seen(song_.slots.size(), false);
    for (int c = 0; c < count; ++c) {
        const int source = master ? song_.master_inputs[c] : slot.input_indices[c];
        if (seen[source])
            fail("machine '" + names_[i] + "' takes input from '" + names_[source] +
                 "' twice, which a song cannot write");
        seen[source] = true;
        std::string value;
        if (master) {
            const float l = song_.master_left_gains[c], r = song_.master_right_gains[c];
            if (!std::isfinite(l) || !std::isfinite(r))
                fail("machine 'master': the gain of input '" + names_[source] + "' is not finite");
            // Compares bits, not values: 0.0 and -0.0 are equal as numbers but are written as a
            // pair, which keeps the sign. One number stands for both sides only when they are
            // identical.
            value = std::memcmp(&l, &r, sizeof l) == 0
                        ? format_float(l)
                        : "[" + format_float(l) + ", " + format_float(r) + "]";
        } else {
            const float g = slot.input_gains[c];
            if (!std::isfinite(g))
                fail("machine '" + names_[i] + "': the gain of input '" + names_[source] +
                     "' is not finite");
            // A zero byte is left out and gives the short form, the gain alone.
            const uint8_t byte = slot.connection_bytes[c];
            value = byte == 0
                        ? format_float(g)
                        : "{gain: " + format_float(g) + ", byte: " + std::to_string(byte) + "}";
        }
        out_ << "      " << names_[source] << ": " << value << '\n';
    }
}

void Writer::write_patterns(size_t i) {
    const MachineSlot& slot = song_.slots[i];
    if (slot.patterns.empty()) return;
    out_ << "    patterns:\n";
    for (size_t p = 0; p < slot.patterns.size(); ++p) {
        const Pattern& pattern = slot.patterns[p];
        out_ << "      p" << p << ":\n";
        out_ << "        length: " << pattern.row_count << '\n';
        // The reserved byte lies just before the first row.
        const uint8_t reserved = pattern.rows[0].gains[-1];
        if (reserved != 0) out_ << "        reserved: " << int{reserved} << '\n';
        // Rows without values are not written. The length above preserves them: a pattern of 16
        // rows with values only in row 4 has the single line `4: {...}`.
        for (size_t r = 0; r < pattern.rows.size(); ++r) {
            std::string notes;
            const std::string entries = block_entries(i, pattern.rows[r], i != 0, {}, &notes);
            if (!entries.empty())
                out_ << "        " << r << ": {" << entries << "}" << comment(notes) << '\n';
        }
    }
}

void Writer::write_machine(size_t i) {
    const MachineSlot& slot = song_.slots[i];
    const MachineTypeInfo& info = *machine_type_info(slot.type);
    out_ << "  - name: " << names_[i] << '\n';
    out_ << "    type: " << info.name << '\n';
    if (i > 0) {
        if (slot.track_count != 0) out_ << "    tracks: " << slot.track_count << '\n';
        write_init(i);
    }
    // A copy, so that the master's parameter pointer can be put in place without touching the
    // song.
    PatternRow initial = slot.initial_params;
    if (i == 0) initial.global_params = slot.master_params;
    std::string notes;
    // Gains are turned off here because write_inputs writes them. The master passes no defaults,
    // so its empty fields are left out.
    const std::string params = block_entries(
        i, initial, false, i == 0 ? std::span<const uint8_t>() : creation_defaults(slot.type),
        &notes);
    if (!params.empty()) out_ << "    params: {" << params << "}" << comment(notes) << '\n';
    write_inputs(i);
    write_patterns(i);
}

void Writer::write_sequence() {
    out_ << "sequence:\n";
    out_ << "  end: " << song_.end_tick << '\n';
    // The two reserved words open the sequence section, which closes the image.
    size_t size = 14;
    for (const SequenceTrack& t : song_.sequence_tracks) size += 6 + 8 * size_t{t.event_count};
    const uint8_t* start = song_.image.data() + (song_.image.size() - size);
    const int32_t r0 = static_cast<int32_t>(read_u32(start));
    const int32_t r1 = static_cast<int32_t>(read_u32(start + 4));
    if (r0 != 0 || r1 != 0) out_ << "  reserved: [" << r0 << ", " << r1 << "]\n";
    if (song_.sequence_tracks.empty()) return;
    out_ << "  tracks:\n";
    for (const SequenceTrack& track : song_.sequence_tracks) {
        out_ << "    - machine: " << names_[track.machine_index] << '\n';
        if (track.events.empty()) continue;
        out_ << "      events:\n";
        // Values from 16 up select a pattern, counted from 16: 18 becomes `play: p2`, matching the
        // names that write_patterns gives.
        auto action = [](int32_t value) -> std::string {
            if (value == 0) return "mute";
            if (value == 1) return "stop";
            if (value >= 2 && value <= 15) return "value: " + std::to_string(value);
            return "play: p" + std::to_string(static_cast<uint32_t>(value) - 16);
        };
        const auto& ev = track.events;
        for (size_t k = 0; k < ev.size();) {
            // A run of three or more events of one value at a steady spacing is a repeat.
            size_t end = k + 1;
            // The difference is taken in 64 bits so that distant ticks cannot overflow. The step
            // is 0 for the last event, and a step of 0 or less never starts a repeat.
            const int64_t step = end < ev.size() ? int64_t{ev[end].tick} - ev[k].tick : 0;
            while (step > 0 && end < ev.size() && ev[end].value == ev[k].value &&
                   int64_t{ev[end].tick} - ev[end - 1].tick == step)
                ++end;
            if (end - k >= 3) {
                // `until` is one past the last tick of the run. Equal events at 0, 16, 32 and 40
                // give `every: 16, from: 0, until: 33`, then a single event at 40.
                out_ << "        - {every: " << step << ", from: " << ev[k].tick
                     << ", until: " << int64_t{ev[end - 1].tick} + 1 << ", " << action(ev[k].value)
                     << "}\n";
                k = end;
            } else {
                out_ << "        - {at: " << ev[k].tick << ", " << action(ev[k].value) << "}\n";
                // Moves on by one event even if two matched, since the second may open a longer
                // run: at 0, 5, 16 and 27, the event at 0 stands alone and the other three repeat
                // every 11.
                ++k;
            }
        }
    }
}

std::string Writer::run() {
    // All names are needed before the first machine is written, because an input can refer to a
    // machine in a later slot.
    names_ = generated_machine_names(song_);
    units_ = song_units(song_);
    layouts_.reserve(song_.slots.size());
    for (const MachineSlot& slot : song_.slots) {
        const MachineTypeInfo& info = *machine_type_info(slot.type);
        if (slot.type == 0) {
            layouts_.push_back({GroupLayout(master_param_layout().global, 5), GroupLayout()});
        } else {
            // A type without a parameter description gets empty field lists but keeps its group
            // sizes.
            const ParamLayout* params = info.params;
            layouts_.push_back({GroupLayout(params ? params->global : std::span<const ParamField>(),
                                            info.global_bytes),
                                GroupLayout(params ? params->track : std::span<const ParamField>(),
                                            info.track_bytes)});
        }
    }
    out_ << "machines:\n";
    for (size_t i = 0; i < song_.slots.size(); ++i) write_machine(i);
    write_sequence();
    // Looks at the whole diagnostics object, so an error recorded there before this call also
    // leaves the result empty.
    return diagnostics_.has_errors() ? std::string() : out_.str();
}

}  // namespace

std::vector<std::string> generated_machine_names(const Song& song) {
    // Two passes: the first counts each type, as the first machine of a type can only be numbered
    // once it is known whether another follows. Types A, B, A give A_1, B, A_2. The result has one
    // name per slot, in slot order.
    std::map<std::string_view, int> per_type, seen_type;
    for (const MachineSlot& slot : song.slots) ++per_type[machine_type_info(slot.type)->name];
    std::vector<std::string> names;
    for (const MachineSlot& slot : song.slots) {
        const std::string_view type = machine_type_info(slot.type)->name;
        const int k = ++seen_type[type];
        names.push_back(per_type[type] == 1 ? std::string(type)
                                            : std::string(type) + "_" + std::to_string(k));
    }
    return names;
}

std::string write_song(const Song& song, Diagnostics& diagnostics) {
    return Writer(song, diagnostics).run();
}

}  // namespace halvenmoor::songtool
