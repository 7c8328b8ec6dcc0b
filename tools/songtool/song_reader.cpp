/*
 * Turns the YAML text of a song into the player's song image, and from there into the bytes that
 * are stored. read_song() parses the text and hands the tree to a Reader, which first collects
 * machine names and types, then reads the machines in list order, then looks for connection cycles
 * and at last reads the sequence. The order matters: the master comes first because its tempo
 * converts the other machines' values, and events and inputs refer to names collected earlier.
 * Errors go to Diagnostics and reading mostly goes on, so one run can report many of them; the
 * result counts only when there were none. compile_song() adds the encoding and a trial run
 * through the player's loader.
 */
#include "song_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "block_form.h"
#include "init_codec.h"
#include "machine_rules.h"
#include "param_units.h"
#include "param_values.h"
#include "step_strings.h"
#include "player/machine_types.h"
#include "player/song_image.h"
#include "machine_api/song_timing.h"

namespace halvenmoor::songtool {
namespace {

// The keys that check_keys() is given for each kind of map. A key that the code below starts to
// look up with find_key() has to be added to its list as well, or a song that uses it is refused.
constexpr std::string_view kRootKeys[] = {"machines", "sequence"};
// No tracks, init or init_bytes here: read_machine() skips all three for the master.
constexpr std::string_view kMasterKeys[] = {"name", "type", "params", "inputs", "patterns"};
constexpr std::string_view kMachineKeys[] = {"name",       "type",   "tracks", "init",
                                             "init_bytes", "params", "inputs", "patterns"};
constexpr std::string_view kSequenceKeys[] = {"end", "tracks", "reserved"};
constexpr std::string_view kTrackKeys[] = {"machine", "events"};
constexpr std::string_view kEventKeys[] = {"at",   "every", "from",  "until",    "play",
                                           "mute", "stop",  "value", "transpose"};
constexpr std::string_view kMachineInputKeys[] = {"gain", "byte"};
constexpr std::string_view kMasterInputKeys[] = {"left", "right"};

// This limit and the next one are also written out in words in their error messages ("more than 64
// inputs", "the ninth", "8 pattern slots"), so a change here has to be made there too.
constexpr int kMaxInputs = 64;
constexpr int kMaxTracksPerMachine = 8;
// A connection gain above this in magnitude is most likely a slip (a percentage, a dB
// value): songtool warns.
constexpr double kLoudGain = 4.0;
// A gain row entry v sets the gain to v x 2^-14; -1 keeps the gain instead.
constexpr double kGainRowScale = 16384.0;

// A name has 1 to 64 characters. As neither @ nor # is allowed in one, the names made up here,
// "#2" for a machine without a usable name and "intro@+3" for a transposed copy, cannot clash with
// a valid name from the song.
bool is_name(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    // The casts to unsigned char matter: the cctype functions are undefined for negative values,
    // which a plain char can hold for bytes outside ASCII.
    if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

YamlNode map_node() {
    YamlNode node;
    node.kind = YamlNode::Kind::map;
    return node;
}

std::string quoted(std::string_view s) {
    return "'" + std::string(s) + "'";
}

std::string list_names(const std::vector<ParamField>& fields) {
    std::string text;
    for (const ParamField& f : fields) text += (text.empty() ? "" : ", ") + std::string(f.name);
    return text.empty() ? "none" : text;
}

// Edits (insertions, deletions, replacements) that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The value up and to the left, which the inner loop would otherwise overwrite before it
        // is used.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // In order: drop a character of a, insert one of b, or replace one by the other, which
            // costs nothing when they are equal (the comparison adds 0 or 1).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// What an unknown parameter name may have meant: the known names a few edits away, or
// holding it (cutoff: filter_a_cutoff and filter_b_cutoff), nearest first, at most three;
// all names when none is near.
std::string known_names(std::string_view name, const std::vector<std::string_view>& names) {
    std::vector<std::pair<size_t, std::string_view>> near;
    // A third of the name's length, and at least 1: "cutoff" allows 2 edits, a two-letter name
    // allows 1.
    const size_t limit = std::max<size_t>(1, name.size() / 3);
    for (const std::string_view known : names) {
        size_t d = edit_distance(name, known);
        // A known name that holds the given one may be many edits away, so its distance is capped
        // at the limit: "cutoff" is 9 edits from filter_a_cutoff but counts as 2. It is then
        // listed, behind names that are closer. Names under three letters are left out of this, as
        // they would be found inside too many others.
        if (name.size() >= 3 && known.find(name) != std::string_view::npos) d = std::min(d, limit);
        if (d <= limit) near.push_back({d, known});
    }
    // The text starts with "(did you mean" only when something is near; near_names() tells the two
    // cases apart by that prefix.
    if (near.empty()) {
        std::string all;
        for (const std::string_view known : names) all += (all.empty() ? "" : ", ") + std::string(known);
        return "(" + (all.empty() ? std::string("none") : all) + ")";
    }
    // Stable, so that names at the same distance keep the order in which they were passed in.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (near.size() > 3) near.resize(3);
    std::string text = "(did you mean ";
    // Joins the names as "a", "a or b" or "a, b or c".
    for (size_t i = 0; i < near.size(); ++i)
        text += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + std::string(near[i].second);
    return text + "?)";
}

std::string known_names(std::string_view name, const std::vector<ParamField>& fields) {
    std::vector<std::string_view> names;
    for (const ParamField& f : fields) names.push_back(f.name);
    return known_names(name, names);
}

// "t3" -> 3.
std::optional<int64_t> track_key(std::string_view key) {
    // The digit test keeps words such as "tempo", and also "t-1", from being taken for track keys.
    // A global parameter may still have a name of this shape, and it wins: callers look in the
    // global layout as well before they treat a key as a track.
    if (key.size() < 2 || key[0] != 't' || !std::isdigit(static_cast<unsigned char>(key[1])))
        return std::nullopt;
    return parse_integer(key.substr(1));
}

// The names a pattern or machine name may have meant, as known_names() gives them; nothing
// when none is near (a list of every pattern or machine would be long).
std::string near_names(std::string_view name, const std::vector<std::string_view>& names) {
    // Depends on the exact opening words that known_names() writes; change them together.
    const std::string text = known_names(name, names);
    return text.rfind("(did you mean", 0) == 0 ? " " + text : std::string();
}

struct Connection {
    // Index of the feeding machine, the same in machines_ and in the image.
    int source = 0;
    // The key in the song's tree, kept so that check_cycles() can point at the connection long
    // after it was read. The tree belongs to read_song() and outlives the Reader.
    const YamlNode* at = nullptr;
};

// A global block as read, for a type's checks across blocks, with where the song gives it:
// the initial block (pattern null) or a pattern's row.
struct GivenAt {
    std::vector<uint8_t> bytes;
    // For a pattern's row this points into the drafts' final rows, which last only until
    // read_patterns() runs for the next machine. The blocks therefore have to be checked before
    // that.
    const YamlNode* at = nullptr;
    const YamlNode* pattern = nullptr;  // the pattern's name
    int64_t row = 0;
};

// What the Reader knows of one machine, at the same index as its entry in the song's list and in
// the image. read_machine_heads() fills names, type and layouts for the whole list; read_machine()
// adds tracks and inputs afterwards. A machine that is refused keeps its entry with usable false,
// so that the indexes of the others do not shift.
struct MachineEntry {
    const YamlNode* node = nullptr;
    std::string name;
    uint8_t type = 0;
    const MachineTypeInfo* info = nullptr;
    bool usable = false;  // type known and built: its blocks can be read
    GroupLayout global;   // the master's 5-byte block for the master
    GroupLayout track;
    uint16_t tracks = 0;
    // A pattern's place here is its index in the image, so the two lists have to grow together, as
    // transposed() does it.
    std::vector<std::string> pattern_names;  // the song's patterns, then transposed copies
    // Has entries for the song's own patterns only, so its size also tells where the transposed
    // copies begin in pattern_names.
    std::vector<const YamlNode*> pattern_keys;  // where the song names its own patterns
    std::vector<bool> played;                // own patterns that an event plays
    std::vector<bool> base;                  // own patterns that another starts from
    // Holds the first pattern of each valid name; a repeated name is reported and does not replace
    // it.
    std::unordered_map<std::string, size_t> pattern_numbers;  // the song's own, by name

    // The number of the song's own pattern named by `pattern`, if there is one.
    std::optional<size_t> pattern_number(const YamlNode& pattern) const {
        if (!pattern.is_scalar()) return std::nullopt;
        const auto found = pattern_numbers.find(pattern.scalar);
        if (found == pattern_numbers.end()) return std::nullopt;
        return found->second;
    }
    std::vector<Connection> inputs;
    // Sequence tracks that drive this machine so far, counted by read_sequence() against the limit
    // of 8.
    int sequence_tracks = 0;
};

// Where a step string's values go: a global parameter, or a field of one track.
struct StepTarget {
    bool track = false;
    // Has a meaning only when track is true.
    int64_t index = 0;
    std::string field;
    std::string label;  // as the song names it, for messages: "cutoff", "t0", "t0.velocity"
};

std::string track_name(int64_t index) {
    return "t" + std::to_string(index);
}

// Compares the track's number, not the text of the key, and refuses a key that is also a global
// parameter, since that meaning comes first.
bool is_track_entry(const MachineEntry& m, const YamlNode& key, int64_t index) {
    if (!key.is_scalar() || m.global.find(key.scalar) != nullptr) return false;
    const auto t = track_key(key.scalar);
    return t && *t == index;
}

// The result points into the map's entries, so it may not be kept while entries are added to that
// map.
YamlNode* find_entry(YamlNode& map, std::string_view key) {
    for (auto& [k, v] : map.entries)
        if (k.is_scalar() && k.scalar == key) return &v;
    return nullptr;
}

// A key node for an entry that a step string adds to a row.
YamlNode key_node(std::string text, const YamlNode& at) {
    YamlNode key;
    key.kind = YamlNode::Kind::scalar;
    key.scalar = std::move(text);
    key.line = at.line;
    key.column = at.column;
    return key;
}

// A copy of a sparse row in which `tN: NOTE` is written out as `tN: {note: NOTE}`, so that
// step strings and derived patterns can merge field by field.
YamlNode normalized_row(const MachineEntry& m, const YamlNode& row) {
    YamlNode out = row;
    if (!out.is_map() || m.track.note_field() == nullptr) return out;
    for (auto& [key, value] : out.entries) {
        if (!key.is_scalar() || !track_key(key.scalar) || m.global.find(key.scalar) != nullptr ||
            !value.is_scalar())
            continue;
        YamlNode fields = map_node();
        fields.line = value.line;
        fields.column = value.column;
        // The value is copied into the new map before it is replaced by that map, and it keeps its
        // own position for messages.
        fields.entries.push_back({key_node(std::string(m.track.note_field()->name), value), value});
        value = std::move(fields);
    }
    return out;
}

// Lays `own` over `base`: a parameter, a track field or a gain that `own` gives replaces
// what `base` gives; everything else of `base` stays.
void overlay_row(const MachineEntry& m, YamlNode& base, const YamlNode& own) {
    // When either side is no map there is nothing to merge, and the own row takes over whole. An
    // own row without a value thus clears what the base gives in that row.
    if (!base.is_map() || !own.is_map()) {
        base = own;
        return;
    }
    for (const auto& entry : own.entries) {
        const YamlNode& key = entry.first;
        YamlNode* there = nullptr;
        for (auto& [k, v] : base.entries) {
            // A key that is no plain text matches nothing and is appended below, so that it is
            // still there to be reported when the row is read.
            if (!key.is_scalar() || !k.is_scalar()) continue;
            // Two track keys match by number; other keys match by their text.
            const auto t = track_key(key.scalar);
            if (k.scalar == key.scalar || (t && is_track_entry(m, k, *t) &&
                                           m.global.find(key.scalar) == nullptr)) {
                there = &v;
                break;
            }
        }
        if (there == nullptr) {
            base.entries.push_back(entry);
            continue;
        }
        // Only gain and track entries are maps with parts of their own, and they merge part by
        // part when both sides are maps. Everything else is replaced as one value.
        const bool by_field = there->is_map() && entry.second.is_map() &&
                              (key.scalar == "gain" || (track_key(key.scalar) &&
                                                        m.global.find(key.scalar) == nullptr));
        if (!by_field) {
            *there = entry.second;
            continue;
        }
        for (const auto& field : entry.second.entries) {
            YamlNode* v = field.first.is_scalar() ? find_entry(*there, field.first.scalar) : nullptr;
            if (v != nullptr)
                *v = field.second;
            else
                there->entries.push_back(field);
        }
    }
}

// One pattern as the song gives it, before it is encoded: its own rows (sparse rows and
// step strings merged, by row number), its length if given, and the pattern it derives
// from.
struct PatternDraft {
    // draft_pattern() fills the name, the node and what the song gives; resolve_patterns() sets
    // the base; finish_pattern() produces the final fields, which are what read_patterns()
    // encodes. The pointers lead into the song's tree.
    const YamlNode* name = nullptr;
    const YamlNode* node = nullptr;
    std::string where;
    std::optional<int64_t> length;     // as given
    bool bad_length = false;           // given but not valid (reported)
    const YamlNode* from = nullptr;    // the `from` value
    // An index into drafts_. It is reset when the pattern closes a circle of bases, which also
    // marks the pattern as failed.
    std::optional<size_t> base;        // the pattern it derives from
    std::map<int64_t, YamlNode> rows;  // its own rows
    // Kept apart from rows because step strings add rows there too. finish_pattern() checks these
    // against the length; step strings are checked when they are read.
    std::vector<std::pair<int64_t, const YamlNode*>> sparse;  // own sparse rows: number, key
    // One more than the highest own row, or the longest step string if that is greater: a sparse
    // row 12 and a string of 16 steps give 16. It stands in for a length that is not given.
    int64_t extent = 0;                // rows that its own rows and steps need
    std::optional<uint8_t> reserved;   // as given
    // Passes on without a message to the patterns built on this one. A failed pattern keeps its
    // index in the image but has no rows.
    bool failed = false;               // an error leaves it without rows (reported)
    // Keeps finish_pattern() from adding that the pattern has no rows when the real reason is a
    // step string that was refused.
    bool bad_steps = false;            // a step string was refused (reported)
    int state = 0;                     // 0 not yet resolved, 1 resolving, 2 resolved
    // Own rows laid over those of the base, cut to the final length. Valid once state is 2 and
    // failed is false.
    int64_t final_length = 0;
    std::map<int64_t, YamlNode> final_rows;
    uint8_t final_reserved = 0;
};

// Reads one song, once: read() fills the image and the names in `out`. It keeps pointers into the
// tree that it is given, so the tree has to live as long as the Reader. It is also the reporter
// that init codecs and the shared helpers get, so their errors pass through error() and its filter
// for repeats.
class Reader final : public InitReporter {
  public:
    Reader(std::string_view text, Diagnostics& diagnostics, SongSource& out)
        : diagnostics_(diagnostics), out_(out), source_(text) {}

    void read(const YamlNode& root);

    void error(const YamlNode& at, const std::string& message) override {
        // A pattern built on another reads the other's values again: what was wrong there
        // has been said once.
        if (quiet_repeats_ && !error_places_.insert({at.line, at.column}).second) return;
        // Places are noted at other times too; this is how the reading of a derived pattern can
        // tell that its base already reported a value.
        error_places_.insert({at.line, at.column});
        diagnostics_.error(at.line, at.column, message);
    }
    void warning(const YamlNode& at, const std::string& message) {
        diagnostics_.warning(at.line, at.column, message);
    }

  private:
    // read_inputs() and read_events() drop an entry when this returns false; the other callers
    // ignore the result and read on with the keys that they know.
    bool keys(const YamlNode& map, std::span<const std::string_view> allowed,
              const std::string& what) {
        return check_keys(map, allowed, what, *this);
    }
    // An empty result means that the value was refused and the error has been passed to error(),
    // so callers need no message of their own.
    std::optional<int64_t> integer(const YamlNode& node, int64_t min, int64_t max,
                                   const std::string& what) {
        int64_t v = 0;
        if (!read_int(node, min, max, what, *this, v)) return std::nullopt;
        return v;
    }
    std::optional<float> gain(const YamlNode& node, const std::string& what);

    void read_machine_heads(const YamlNode& list);
    void read_machine(size_t index, const YamlNode& node);
    void read_inputs(MachineEntry& m, ImageMachine& im, const YamlNode& node, bool master);
    void read_init(MachineEntry& m, ImageMachine& im, const YamlNode& node);
    void read_block(const MachineEntry& m, const YamlNode& map, const std::string& where,
                    std::vector<uint8_t>& global, std::vector<uint8_t>& track,
                    std::vector<int16_t>* gains, std::span<const uint8_t> start = {});
    // `other`: the machine's other layout (its tracks' when `tracks`, else its global one),
    // so that a parameter given in the wrong place is named as such.
    void read_group(const GroupLayout& layout, const YamlNode& map, const std::string& where,
                    std::span<uint8_t> group, const GroupLayout* other = nullptr,
                    bool tracks = false);
    void read_track(const MachineEntry& m, const YamlNode& key, const YamlNode& value,
                    const std::string& where, std::vector<uint8_t>& track);
    void read_gains(const MachineEntry& m, const YamlNode& map, const std::string& where,
                    std::vector<int16_t>& gains);
    void read_patterns(MachineEntry& m, ImageMachine& im, const YamlNode& node,
                       std::vector<GivenAt>* rows_out);
    void draft_pattern(const MachineEntry& m, const YamlNode& name, const YamlNode& pattern,
                       PatternDraft& d);
    void read_steps(const MachineEntry& m, PatternDraft& d, const YamlNode& steps);
    std::optional<StepTarget> step_target(const MachineEntry& m, const YamlNode& key,
                                          const std::string& where);
    void add_step(const MachineEntry& m, PatternDraft& d, const StepTarget& target,
                  const YamlNode& key, StepToken& token);
    void resolve_patterns(MachineEntry& m);
    void finish_pattern(const MachineEntry& m, PatternDraft& d);
    void check_blocks(const MachineEntry& m, const std::string& what,
                      const std::vector<GivenAt>& blocks);
    void check_tempo(const std::vector<uint8_t>& block, const YamlNode& at,
                     const std::string& where, bool initial);
    void check_cycles();
    void check_unused();
    // Sorted by name, as by_name_ is a sorted map, and without the machines whose name was
    // refused.
    std::vector<std::string_view> machine_names() const {
        std::vector<std::string_view> names;
        for (const auto& entry : by_name_) names.push_back(entry.first);
        return names;
    }
    // The views point into m.pattern_names and stop being valid when transposed() adds a name
    // there, so they are for use at once.
    static std::vector<std::string_view> own_patterns(const MachineEntry& m) {
        return {m.pattern_names.begin(),
                m.pattern_names.begin() + static_cast<std::ptrdiff_t>(m.pattern_keys.size())};
    }
    void read_sequence(const YamlNode& node);
    std::optional<int> transposed(MachineEntry& m, size_t machine, int pattern, int semitones,
                                  const YamlNode& at, const std::string& where);
    void read_events(MachineEntry& m, ImageTrack& track, const YamlNode& list,
                     const std::string& where);

    Diagnostics& diagnostics_;
    SongSource& out_;
    SourcePositions source_;
    UnitConverter units_;  // at the song's first tempo, once the master has given it
    std::vector<MachineEntry> machines_;
    std::vector<PatternDraft> drafts_;  // the patterns of the machine being read
    std::vector<size_t> draft_order_;   // every base before the patterns built on it
    // Places, as line and column, at which an error has been reported.
    std::set<std::pair<int, int>> error_places_;
    // True only while read_patterns() encodes a pattern that has a base. It has to be false again
    // before anything else is reported, or errors at known places would be lost.
    bool quiet_repeats_ = false;
    // The image's pattern index of each pattern played transposed: machine, pattern and
    // semitones.
    std::map<std::tuple<size_t, int, int>, int> transposed_;
    // Index of each machine by name. Names that are invalid or repeated are not entered, so an
    // input or event cannot reach a machine through them.
    std::map<std::string, size_t, std::less<>> by_name_;
    // Counted over the whole song, not per machine or track, like the events below.
    size_t total_rows_ = 0;
    size_t total_events_ = 0;
    uint32_t end_tick_ = 0;
    bool end_known_ = false;  // the sequence gives a valid end
    // The tempo from the master's params; 0 as long as it is unknown, which makes check_tempo() do
    // nothing.
    uint16_t master_bpm_ = 0;
    uint8_t master_tpb_ = 0;
};

// A quoted number is refused, as it is text. An empty result has been reported already.
std::optional<float> Reader::gain(const YamlNode& node, const std::string& what) {
    if (!node.is_scalar() || node.quoted) {
        error(node, what + " must be a number");
        return std::nullopt;
    }
    const auto v = parse_float(node.scalar);
    if (!v) error(node, what + ": '" + node.scalar + "' is not a finite number");
    else if (std::fabs(*v) > kLoudGain)
        warning(node, what + ": a gain of " + node.scalar +
                          " is above 4 in magnitude, 12 dB louder than the input or more; "
                          "1.0 passes it at its own level");
    return v;
}

// The steps depend on each other. The heads give the names that inputs and events look up, the
// inputs have to be complete before cycles can be found, and the sequence needs the encoded
// patterns because transposed() copies them.
void Reader::read(const YamlNode& root) {
    if (!root.is_map()) {
        error(root, "a song is a map with the keys machines and sequence");
        return;
    }
    keys(root, kRootKeys, "the song");
    const YamlNode* machines = find_key(root, "machines");
    const YamlNode* sequence = find_key(root, "sequence");
    if (machines == nullptr) {
        error(root, "the song has no machines");
        return;
    }
    read_machine_heads(*machines);
    // The list is left empty when it was refused as a whole, and that has been reported.
    if (machines_.empty()) return;
    // Without a master there is no tempo; that was said, and beats are not refused again.
    if (!machines_[0].usable || machines_[0].type != 0) units_.tempo_refused();
    // Sized once before any machine is read, so references to its entries stay valid while the
    // machines are filled in.
    out_.image.machines.resize(machines_.size());
    // In list order, so that the master at index 0 sets units_ before the values of other machines
    // are converted.
    for (size_t i = 0; i < machines_.size(); ++i) read_machine(i, machines->items[i]);
    check_cycles();
    if (sequence == nullptr)
        error(root, "the song has no sequence (it gives the end tick)");
    else
        read_sequence(*sequence);
    // The names are copied only now because reading the sequence may still have added transposed
    // copies.
    for (const MachineEntry& m : machines_) {
        out_.machine_names.push_back(m.name);
        out_.pattern_names.push_back(m.pattern_names);
    }
    // Said of a song that is otherwise right: after an error, what looks unused may only be
    // cut off by the mistake.
    if (!diagnostics_.has_errors()) check_unused();
}

// Machines whose output reaches nothing, and patterns that nothing plays.
void Reader::check_unused() {
    std::vector<bool> heard(machines_.size(), false);
    std::vector<size_t> todo{0};
    heard[0] = true;
    while (!todo.empty()) {
        const size_t i = todo.back();
        todo.pop_back();
        for (const Connection& c : machines_[i].inputs)
            if (!heard[static_cast<size_t>(c.source)]) {
                heard[static_cast<size_t>(c.source)] = true;
                todo.push_back(static_cast<size_t>(c.source));
            }
    }
    // Starts at 1, as the master is where the search begins.
    for (size_t i = 1; i < machines_.size(); ++i) {
        const MachineEntry& m = machines_[i];
        const YamlNode* name = find_key(*m.node, "name");
        if (!heard[i])
            warning(name ? *name : *m.node,
                    "machine " + quoted(m.name) +
                        ": its output reaches nothing; no machine on the way to the master "
                        "takes it as an input");
    }
    // A pattern that serves only as a base is not mentioned. The one built on it is, if nothing
    // plays it or starts from it.
    for (const MachineEntry& m : machines_)
        for (size_t p = 0; p < m.pattern_keys.size(); ++p)
            if (!m.played[p] && !m.base[p])
                warning(*m.pattern_keys[p], "machine " + quoted(m.name) + ": pattern " +
                                                quoted(m.pattern_names[p]) +
                                                " is never played (nor does a pattern start "
                                                "from it)");
}

// Names and types of every machine first: inputs and events may name any machine.
void Reader::read_machine_heads(const YamlNode& list) {
    if (!list.is_sequence() || list.items.empty()) {
        error(list, "machines must be a list, the master first");
        return;
    }
    if (list.items.size() > kMaxMachines) {
        error(list, "the song has " + std::to_string(list.items.size()) +
                        " machines; at most 1024 are supported");
        return;
    }
    // Every list item gets an entry, even one that is refused below, so index i means the same
    // machine in the list, here and in the image.
    machines_.resize(list.items.size());
    // The first machine of type master, -1 when there is none.
    int master_at = -1;
    // Looked for ahead of the main loop, because the message for the first machine depends on
    // whether a master comes later.
    for (size_t i = 0; i < list.items.size() && master_at < 0; ++i) {
        const YamlNode* type = list.items[i].is_map() ? find_key(list.items[i], "type") : nullptr;
        if (type != nullptr && type->is_scalar() && type->scalar == machine_type_info(0)->name)
            master_at = static_cast<int>(i);
    }
    for (size_t i = 0; i < list.items.size(); ++i) {
        const YamlNode& node = list.items[i];
        MachineEntry& m = machines_[i];
        m.node = &node;
        // Stands in for a name that is missing or refused, for use in messages. It is not entered
        // in by_name_.
        m.name = "#" + std::to_string(i);
        if (!node.is_map()) {
            error(node, "machine " + std::to_string(i) + " must be a map with name and type");
            continue;
        }
        const YamlNode* name = find_key(node, "name");
        if (name == nullptr) {
            error(node, "machine " + std::to_string(i) + " has no name");
        } else if (!name->is_scalar() || !is_name(name->scalar)) {
            error(*name, "machine name '" + name->scalar +
                             "' must be a letter or _ followed by letters, digits, _ . -");
        } else if (by_name_.count(name->scalar)) {
            error(*name, "a machine named " + quoted(name->scalar) + " already exists");
        } else {
            m.name = name->scalar;
            by_name_[m.name] = i;
        }
        const std::string what = "machine " + quoted(m.name);
        // The patterns' names first: events name them even where the machine is refused.
        if (const YamlNode* patterns = find_key(node, "patterns"); patterns && patterns->is_map()) {
            for (const auto& [key, value] : patterns->entries) {
                // A refused name is still added to the lists below. The number of a pattern has to
                // stay equal to its position in the song's map, which read_patterns() uses as the
                // index.
                if (!key.is_scalar() || !is_name(key.scalar)) {
                    error(key, what + ": pattern name '" + key.scalar +
                                   "' must be a letter or _ followed by letters, digits, _ . -");
                } else if (!m.pattern_numbers.emplace(key.scalar, m.pattern_names.size()).second) {
                    error(key, what + " already has a pattern named " + quoted(key.scalar));
                }
                m.pattern_names.push_back(key.scalar);
                m.pattern_keys.push_back(&key);
            }
            // Sized for the song's own patterns; transposed copies get no flag, since playing one
            // marks the pattern that it was made from.
            m.played.assign(m.pattern_names.size(), false);
            m.base.assign(m.pattern_names.size(), false);
        }
        const YamlNode* type = find_key(node, "type");
        if (type == nullptr || !type->is_scalar()) {
            error(type ? *type : node, what + " has no type");
            continue;
        }
        int found = -1;
        for (const MachineTypeInfo& info : machine_types())
            if (info.name == type->scalar) found = static_cast<int>(info.type);
        if (found < 0) {
            std::vector<std::string_view> names;
            for (const MachineTypeInfo& info : machine_types()) names.push_back(info.name);
            error(*type, what + ": unknown machine type " + quoted(type->scalar) + " " +
                             known_names(type->scalar, names));
            continue;
        }
        m.type = static_cast<uint8_t>(found);
        m.info = machine_type_info(m.type);
        // One message for a master that is missing or out of place; the other machines are
        // read as they are.
        if (i == 0 && m.type != 0 && master_at < 0) {
            error(*type, what + ": the song has no master (this first machine is a " +
                             type->scalar +
                             "); the first machine must be the master, such as {name: master, "
                             "type: master, params: {bpm: 120, tpb: 4}, inputs: {...}}");
            continue;
        } else if (i != 0 && m.type == 0) {
            // With masters at 2 and 5 and another type at 0, machine 2 is told that the master
            // must come first and machine 5 that only the first may be one.
            error(*type, what + (static_cast<int>(i) == master_at
                                     ? ": the master must be the first machine"
                                     : ": only the first machine may be the master"));
            continue;
        }
        if (m.type == 0) {
            // The master has no track layout and its track count stays 0, so its blocks consist of
            // the 5 global bytes alone.
            m.global = GroupLayout(master_param_layout().global, 5);
            m.usable = true;
        } else if (m.info->create == nullptr || m.info->params == nullptr) {
            error(*type,
                  what + ": machine type " + type->scalar + " is not built into this player yet");
        } else {
            m.global = GroupLayout(m.info->params->global, m.info->global_bytes);
            m.track = GroupLayout(m.info->params->track, m.info->track_bytes);
            m.usable = true;
        }
        // Which keys are allowed depends on the type, so machines whose type was refused skip this
        // check.
        keys(node,
             m.type == 0 ? std::span<const std::string_view>(kMasterKeys)
                         : std::span<const std::string_view>(kMachineKeys),
             what);
    }
}

// The order inside matters as well: the track count sets the size of the track block, the inputs
// set how many gains a pattern row has, and the master's params have to be read before its pattern
// rows, whose tempo is checked against them.
void Reader::read_machine(size_t index, const YamlNode& node) {
    MachineEntry& m = machines_[index];
    ImageMachine& im = out_.image.machines[index];
    im.type = m.type;
    // The image entry of a refused machine keeps its type and nothing else. The error that was
    // reported makes read_song() fail.
    if (!m.usable || !node.is_map()) return;
    const std::string what = "machine " + quoted(m.name);
    const bool master = m.type == 0;

    if (!master) {
        if (const YamlNode* tracks = find_key(node, "tracks")) {
            // Without the key, or with a refused value, the machine has 0 tracks and each tN key
            // in its blocks is then an error.
            if (const auto t = integer(*tracks, 0, 65535, what + ": tracks"))
                m.tracks = static_cast<uint16_t>(*t);
        }
        im.track_count = m.tracks;
        read_init(m, im, node);
    }

    if (const YamlNode* inputs = find_key(node, "inputs")) read_inputs(m, im, *inputs, master);

    // Initial parameters.
    std::vector<uint8_t> global, track;
    const YamlNode* params = find_key(node, "params");
    // Machines without params go through read_block() with an empty map, so that the defaults are
    // filled in the same way.
    static const YamlNode kEmpty = map_node();
    // Fields the song leaves out of the creation-time block take the machine's defaults
    // where it has them (`unset` keeps a field empty).
    read_block(m, params ? *params : kEmpty, what + ": params", global, track, nullptr,
               master ? std::span<const uint8_t>() : creation_defaults(m.type));
    if (master) {
        // A field still at its no-value marker was left out, set to `unset` or refused. The first
        // two are reported below, the last has been already.
        const ParamField* bpm = m.global.find("bpm");
        const ParamField* tpb = m.global.find("tpb");
        if (bpm == nullptr || tpb == nullptr || field_value(global, *bpm) == bpm->no_value ||
            field_value(global, *tpb) == tpb->no_value) {
            // A bpm or tpb that is written but refused has been reported where it is written.
            auto given = [&](std::string_view key) {
                const YamlNode* v = params && params->is_map() ? find_key(*params, key) : nullptr;
                return v != nullptr && !(v->is_scalar() && v->scalar == kUnsetValue);
            };
            if (!given("bpm") || !given("tpb"))
                error(params ? *params : node, what + ": params must give bpm and tpb");
            // Marks the tempo as refused, so that values in beats elsewhere do not each repeat the
            // complaint.
            units_.tempo_refused();
        } else {
            master_bpm_ = static_cast<uint16_t>(field_value(global, *bpm));
            master_tpb_ = static_cast<uint8_t>(field_value(global, *tpb));
            // Values in beats and ticks, and parameters counted in ticks, take the first
            // tempo.
            if (const uint32_t spt = samples_per_tick_for(master_bpm_, master_tpb_); spt > 0)
                units_ = UnitConverter({static_cast<double>(spt), static_cast<double>(master_tpb_)}, true);
            else
                units_.tempo_refused();  // check_tempo says why
            check_tempo(global, params ? *params : node, what + ": params", true);
        }
        std::copy_n(global.begin(), 5, im.master_params.begin());
    } else {
        im.global = shortest_block(global);
        im.track = shortest_block(track);
    }

    const bool across_blocks = !master && m.info->check_blocks != nullptr;
    std::vector<GivenAt> blocks;
    // The initial block goes first and the pattern rows follow as read_patterns() reads them. It
    // is left out when it does not have the size that the type's check expects.
    if (across_blocks && global.size() == m.info->global_bytes) {
        GivenAt& initial = blocks.emplace_back();
        initial.bytes = global;
        initial.at = params ? params : &node;
    }
    read_patterns(m, im, node, across_blocks ? &blocks : nullptr);
    // Has to happen here, before the next machine is read: the collected rows point into drafts_,
    // which are cleared then.
    if (across_blocks) check_blocks(m, what, blocks);

    // Checks the init data and the track count together, so it comes after both are read. Its
    // messages point at init, else init_bytes, else tracks, else the machine itself.
    if (!master && m.info->validate_setup != nullptr) {
        Problems problems;
        m.info->validate_setup(im.init_data, m.tracks, problems);
        const YamlNode* at = find_key(node, "init");
        if (at == nullptr) at = find_key(node, "init_bytes");
        if (at == nullptr) at = find_key(node, "tracks");
        if (at == nullptr) at = &node;
        for (const Problem& p : problems) {
            if (p.warning)
                warning(*at, what + ": " + p.message);
            else
                error(*at, what + ": " + p.message);
        }
    }
}

// Fills the init data from one of two forms: init, which a codec for the machine type turns into
// bytes, or init_bytes, plain hex digits. When both are given neither is used, as it is unclear
// which one is meant.
void Reader::read_init(MachineEntry& m, ImageMachine& im, const YamlNode& node) {
    const std::string what = "machine " + quoted(m.name);
    const YamlNode* init = find_key(node, "init");
    const YamlNode* bytes = find_key(node, "init_bytes");
    if (init != nullptr && bytes != nullptr) {
        error(*bytes, what + " gives both init and init_bytes");
        return;
    }
    if (init != nullptr) {
        const InitCodec* codec = init_codec(m.info->name);
        if (codec == nullptr) {
            error(*init, what + ": " + std::string(m.info->name) +
                             " has no readable init form; give its bytes as init_bytes");
            return;
        }
        codec->read(*init, *this, im.init_data);
    } else if (bytes != nullptr) {
        if (!bytes->is_scalar() && !bytes->is_null()) {
            error(*bytes,
                  what + ": init_bytes must be a string of hex bytes, such as \"00 1f 7f\"");
            return;
        }
        std::string hex;
        // White space is dropped before anything is checked, so the digits may be grouped freely:
        // "00 1f7f" and "001f 7f" both give 00, 1f and 7f.
        for (char c : bytes->scalar)
            if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
        // This test comes before the conversion because std::stoi throws on text that is no
        // number.
        if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
            })) {
            error(*bytes,
                  what + ": init_bytes must be a string of hex bytes, such as \"00 1f 7f\"");
            return;
        }
        for (size_t i = 0; i < hex.size(); i += 2)
            im.init_data.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    if (im.init_data.size() > 65535) {
        // The data can only be this long if one of the two keys was read, so the pointer used here
        // is not null.
        error(init ? *init : *bytes, what + ": init data of " +
                                         std::to_string(im.init_data.size()) +
                                         " bytes; at most 65535");
        im.init_data.clear();
    }
}

// Reads the connections into this machine. A gain may be a plain number or a map; the master also
// takes [left, right], and its map has left and right where other machines have gain and byte.
void Reader::read_inputs(MachineEntry& m, ImageMachine& im, const YamlNode& node, bool master) {
    const std::string what = "machine " + quoted(m.name);
    if (node.is_null()) return;
    if (!node.is_map()) {
        error(node, what + ": inputs must be a map from machine names to gains");
        return;
    }
    for (const auto& [key, value] : node.entries) {
        const auto source = by_name_.find(key.scalar);
        if (!key.is_scalar() || source == by_name_.end()) {
            error(key, what + ": input " + quoted(key.scalar) + " is not a machine of the song" +
                           near_names(key.scalar, machine_names()));
            continue;
        }
        // Tested only when machine 0 really is a master. If another type stands there, that has
        // been reported and the machine counts as an ordinary source.
        if (source->second == 0 && machines_[0].usable && machines_[0].type == 0) {
            error(key, what + ": the master cannot be an input");
            continue;
        }
        if (std::any_of(m.inputs.begin(), m.inputs.end(), [&](const Connection& c) {
                return c.source == static_cast<int>(source->second);
            })) {
            error(key, what + " already has an input from " + quoted(key.scalar));
            continue;
        }
        if (m.inputs.size() == kMaxInputs) {
            error(key, what + " has more than 64 inputs");
            continue;
        }
        const std::string input = what + ", input " + quoted(key.scalar);
        float left = 1.0f, right = 1.0f;
        uint8_t byte = 0;
        if (value.is_scalar()) {
            const auto g = gain(value, input);
            if (!g) continue;
            // A single number for the master goes to both sides.
            left = right = *g;
        } else if (master && value.is_sequence()) {
            if (value.items.size() != 2) {
                error(value, input + " must give [left, right]");
                continue;
            }
            const auto l = gain(value.items[0], input + " left");
            const auto r = gain(value.items[1], input + " right");
            // Both sides are read before this test, so a mistake in each is reported in the same
            // run.
            if (!l || !r) continue;
            left = *l;
            right = *r;
        } else if (value.is_map()) {
            if (!keys(value,
                      master ? std::span<const std::string_view>(kMasterInputKeys)
                             : std::span<const std::string_view>(kMachineInputKeys),
                      input))
                continue;
            bool ok = true;
            if (master) {
                const YamlNode* l = find_key(value, "left");
                const YamlNode* r = find_key(value, "right");
                if (l == nullptr || r == nullptr) {
                    error(value, input + " must give left and right");
                    continue;
                }
                const auto lg = gain(*l, input + " left");
                const auto rg = gain(*r, input + " right");
                ok = lg && rg;
                if (ok) left = *lg, right = *rg;
            } else {
                const YamlNode* g = find_key(value, "gain");
                if (g == nullptr) {
                    error(value, input + " gives no gain");
                    continue;
                }
                const auto gv = gain(*g, input + " gain");
                ok = gv.has_value();
                if (ok) left = *gv;
                if (const YamlNode* b = find_key(value, "byte")) {
                    const auto bv = integer(*b, 0, 255, input + " byte");
                    // A refused byte drops the connection, even when its gain is fine; a byte that
                    // is left out is 0.
                    ok = ok && bv;
                    if (bv) byte = static_cast<uint8_t>(*bv);
                }
            }
            if (!ok) continue;
        } else {
            error(value, input + (master ? " must be a gain, [left, right] or {left, right}"
                                         : " must be a gain or {gain, byte}"));
            continue;
        }
        // Added only after all checks, and to each list at the same time: position c in m.inputs,
        // in the image's inputs and in its gains has to mean the same connection, since
        // read_gains() stores row gains by that position.
        m.inputs.push_back({static_cast<int>(source->second), &key});
        im.inputs.push_back(static_cast<int32_t>(source->second));
        if (master) {
            im.left_gains.push_back(left);
            im.right_gains.push_back(right);
        } else {
            im.gains.push_back(left);
            im.connection_bytes.push_back(byte);
        }
    }
}

// Overwrites only the fields that the map gives, so the caller has to fill the group first, with
// no-value markers or with defaults. A refused value leaves its field as it was and the remaining
// keys are still read.
void Reader::read_group(const GroupLayout& layout, const YamlNode& map, const std::string& where,
                        std::span<uint8_t> group, const GroupLayout* other, bool tracks) {
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : map.entries) {
        if (!key.is_scalar()) {
            error(key, where + ": a parameter name must be plain text");
            continue;
        }
        if (!seen.insert(key.scalar).second) {
            error(key, where + " gives " + key.scalar + " twice");
            continue;
        }
        const ParamField* field = layout.find(key.scalar);
        // The name exists, but in the machine's other layout; `tracks` says which of the two this
        // is and so picks the advice.
        if (field == nullptr && other != nullptr && other->find(key.scalar) != nullptr) {
            error(key, where + ": " + key.scalar +
                           (tracks ? " is a track parameter; it belongs under tN, such as t0: {" +
                                         key.scalar + ": ...}"
                                   : " is a global parameter; it belongs in the row itself, "
                                     "not under a track"));
            continue;
        }
        if (field == nullptr) {
            error(key, where + ": unknown parameter " + quoted(key.scalar) + " " +
                           known_names(key.scalar, layout.fields()));
            continue;
        }
        if (!value.is_scalar()) {
            // A node without a line was not written in the song, so the message points at the key
            // instead. The same choice is made in other places below.
            error(value.line ? value : key, where + ": " + key.scalar + " gives no value");
            continue;
        }
        // `unset` leaves the field at its no-value marker, as leaving it out does, also
        // where a creation-time default would fill it.
        if (!value.quoted && value.scalar == kUnsetValue) {
            set_field(group, *field, field->no_value);
            continue;
        }
        // There are three outcomes: a value, a refusal with a message, or a refusal with an empty
        // message, about which nothing is reported here. A note is a warning and may come along
        // with a value that is accepted.
        std::string message, note;
        if (const auto v = parse_value(*field, value.scalar, message, &units_, &note))
            set_field(group, *field, *v);
        else if (!message.empty())
            error(value, where + ": " + message);
        if (!note.empty()) warning(value, where + ": " + note);
    }
}

// Reads one tN entry into its part of the track block, which read_block() has already sized for
// m.tracks tracks. A map gives the fields by name; a plain value is the track's note, if the
// layout has a note field.
void Reader::read_track(const MachineEntry& m, const YamlNode& key, const YamlNode& value,
                        const std::string& where, std::vector<uint8_t>& track) {
    const auto index = track_key(key.scalar);
    if (m.track.size() == 0) {
        error(key, where + ": " + std::string(m.info->name) + " has no track parameters");
        return;
    }
    // This has to hold before the part is cut out below, as the index becomes an offset into the
    // block.
    if (!index || *index < 0 || *index >= m.tracks) {
        error(key, where + ": track " + key.scalar.substr(1) + " does not exist; the machine has " +
                       std::to_string(m.tracks) + " tracks (t0..t" +
                       std::to_string(std::max(0, m.tracks - 1)) + ")");
        return;
    }
    const std::string here = where + ", track " + std::to_string(*index);
    // Tracks lie one after the other: with 3 bytes per track, track 2 takes bytes 6 to 8.
    std::span<uint8_t> group(track.data() + *index * m.track.size(), m.track.size());
    if (value.is_map()) {
        read_group(m.track, value, here, group, &m.global, false);
    } else if (value.is_scalar() && m.track.note_field() != nullptr) {
        std::string message;
        if (const auto v = parse_value(*m.track.note_field(), value.scalar, message, &units_))
            set_field(group, *m.track.note_field(), *v);
        else if (!message.empty())
            error(value, here + ": " + message);
    } else {
        error(value.line ? value : key, here + " must be a map of track parameters (" +
                                            list_names(m.track.fields()) + ")" +
                                            (m.track.note_field() ? " or a note" : ""));
    }
}

// Stores each gain at its connection's position and leaves the -1 of read_block() for inputs that
// are not named, which keeps their gain.
void Reader::read_gains(const MachineEntry& m, const YamlNode& map, const std::string& where,
                        std::vector<int16_t>& gains) {
    if (!map.is_map()) {
        error(map, where + ": gain must be a map from input names to gains");
        return;
    }
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : map.entries) {
        int connection = -1;
        // Matches the name against the inputs accepted for this machine, so an input that was
        // refused is unknown here as well.
        for (size_t c = 0; c < m.inputs.size(); ++c)
            if (machines_[m.inputs[c].source].name == key.scalar) connection = static_cast<int>(c);
        if (!key.is_scalar() || connection < 0) {
            error(key, where + ": gain names " + quoted(key.scalar) + ", which is not an input");
            continue;
        }
        if (!seen.insert(key.scalar).second) {
            error(key, where + " gives the gain of " + key.scalar + " twice");
            continue;
        }
        const std::string what = where + ", gain of " + quoted(key.scalar);
        const auto g = gain(value, what);
        if (!g) continue;
        // A gain of 0.5 becomes 8192 and -2.0 becomes -32768, the lowest value that fits in 16
        // bits. 2.0 would be 32768 and is refused.
        const double raw = std::round(*g * kGainRowScale);
        if (raw < -32768.0 || raw > 32767.0) {
            error(value, what + ": " + value.scalar + " is out of range -2.0..1.99993896484375");
            continue;
        }
        // Happens only for a gain that rounds to -1/16384, about -0.00006. Stored as it is, it
        // would read as "keep the gain".
        if (raw == -1.0) {
            error(value, what + ": " + value.scalar +
                             " cannot be set (its raw value -1 means that the gain is kept)");
            continue;
        }
        gains[connection] = static_cast<int16_t>(raw);
    }
}

// Sets global, track and gains completely before it reads the map, so callers can pass the same
// vectors for row after row and nothing of an earlier row remains.
void Reader::read_block(const MachineEntry& m, const YamlNode& map, const std::string& where,
                        std::vector<uint8_t>& global, std::vector<uint8_t>& track,
                        std::vector<int16_t>* gains, std::span<const uint8_t> start) {
    // Defaults are used only when they match the layout's size; without them each field starts at
    // its no-value marker. Pattern rows pass none, so a field that a row leaves out stays unset
    // instead of going back to a default.
    if (start.size() == m.global.size() && !start.empty())
        global.assign(start.begin(), start.end());
    else
        global = m.global.empty_group();
    track.clear();
    const std::vector<uint8_t> one_track = m.track.empty_group();
    for (int t = 0; t < m.tracks; ++t)
        track.insert(track.end(), one_track.begin(), one_track.end());
    if (gains != nullptr) gains->assign(m.inputs.size(), -1);
    // A row without a value is valid and gives nothing.
    if (map.is_null()) return;
    if (!map.is_map()) {
        error(map, where + " must be a map of parameters");
        return;
    }
    // Global parameters are read as one group; track keys and gains are taken out first.
    YamlNode globals = map_node();
    std::set<std::string, std::less<>> seen_tracks;
    bool seen_gain = false;
    for (const auto& entry : map.entries) {
        const YamlNode& key = entry.first;
        // Only rows of ordinary machines pass a gains vector. In params and in the master's rows,
        // gain is looked up like another parameter name.
        if (key.is_scalar() && gains != nullptr && key.scalar == "gain") {
            if (seen_gain) {
                error(key, where + " gives gain twice");
                continue;
            }
            seen_gain = true;
            // Needs m.inputs to be complete, which is why read_machine() reads the inputs before
            // the patterns.
            read_gains(m, entry.second, where, *gains);
        } else if (key.is_scalar() && track_key(key.scalar) &&
                   m.global.find(key.scalar) == nullptr) {
            if (!seen_tracks.insert(key.scalar).second) {
                error(key, where + " gives " + key.scalar + " twice");
                continue;
            }
            read_track(m, key, entry.second, where, track);
        } else {
            // Keys that are no plain text land here too, and read_group() reports them.
            globals.entries.push_back(entry);
        }
    }
    // The track layout goes along only where there is one; with it, a track parameter written in
    // the row itself gets a hint instead of being called unknown.
    read_group(m.global, globals, where, global, m.track.size() ? &m.track : nullptr, true);
}

// Reports a tempo whose ticks would be shorter than a frame. A block that gives only one of bpm
// and tpb is checked with the song's first value for the other: after 120 bpm and 4 tpb, a row
// with tpb 8 is checked as 120 x 8 = 960.
void Reader::check_tempo(const std::vector<uint8_t>& block, const YamlNode& at,
                         const std::string& where, bool initial) {
    const ParamField* bpm = machines_[0].global.find("bpm");
    const ParamField* tpb = machines_[0].global.find("tpb");
    // Without a valid first tempo there is nothing to fill the gaps with, and that has been
    // reported.
    if (bpm == nullptr || tpb == nullptr || master_bpm_ == 0 || master_tpb_ == 0) return;
    uint32_t b = field_value(block, *bpm), t = field_value(block, *tpb);
    if (b == bpm->no_value) b = master_bpm_;
    if (t == tpb->no_value) t = master_tpb_;
    if (samples_per_tick_for(b, t) == 0)
        error(at, where + ": " + std::to_string(b) + " bpm x " + std::to_string(t) +
                      " tpb is faster than one tick per frame (bpm x tpb at most 2646000)");
    (void)initial;
}

// Hands the blocks to the type's own check and turns the problems that come back into messages
// with a place. The index in a problem refers to the list passed in, so view and blocks need the
// same order.
void Reader::check_blocks(const MachineEntry& m, const std::string& what,
                          const std::vector<GivenAt>& blocks) {
    std::vector<GivenBlock> view;
    // The view holds pointers to the bytes in `blocks`, which must not change during the call. The
    // second member marks the initial block.
    for (const GivenAt& b : blocks) view.push_back({b.bytes.data(), b.pattern == nullptr});
    m.info->check_blocks(view, [&](size_t i, const BlockProblem& p) {
        const GivenAt& b = blocks[i];
        const std::string where = b.pattern == nullptr
                                      ? what + ": params"
                                      : what + ", pattern " + quoted(b.pattern->scalar) + ", row " +
                                            std::to_string(b.row);
        // Point at the first of the problem's fields that the block gives.
        const YamlNode* at = b.at;
        if (at->is_map()) {
            for (std::string_view field : p.fields) {
                if (const YamlNode* f = find_key(*at, field)) {
                    at = f;
                    break;
                }
            }
        }
        if (p.problem.warning)
            warning(*at, where + ": " + p.problem.message);
        else
            error(*at, where + ": " + p.problem.message);
    });
}

// A position as "12:7", used where one message refers to a second place.
std::string at_text(const YamlNode& node) {
    return std::to_string(node.line) + ":" + std::to_string(node.column);
}

// Works in three passes: drafts of all patterns, then their bases resolved, then the rows encoded.
// Step strings and `from` can so be merged as text and each merged row is encoded once. Rows for
// the type's check across blocks are added to rows_out when it is given.
void Reader::read_patterns(MachineEntry& m, ImageMachine& im, const YamlNode& node,
                           std::vector<GivenAt>* rows_out) {
    const std::string what = "machine " + quoted(m.name);
    // Cleared before the early returns, so that the drafts of the previous machine are gone even
    // when this one has no patterns.
    drafts_.clear();
    const YamlNode* patterns = find_key(node, "patterns");
    if (patterns == nullptr || patterns->is_null()) return;
    if (!patterns->is_map()) {
        error(*patterns, what + ": patterns must be a map from pattern names to patterns");
        return;
    }
    if (patterns->entries.size() > 65535) {
        error(*patterns, what + " has more than 65535 patterns");
        return;
    }
    // Sized before any draft is filled; drafts refer to each other by index from here on.
    drafts_.resize(patterns->entries.size());
    for (size_t i = 0; i < drafts_.size(); ++i)
        draft_pattern(m, patterns->entries[i].first, patterns->entries[i].second, drafts_[i]);
    resolve_patterns(m);

    const bool master = m.type == 0;
    const size_t first = im.patterns.size();
    im.patterns.resize(first + drafts_.size());
    // Bases come first in this order, so their errors are on record before a pattern built on them
    // is read with repeats silenced. Each pattern still lands at its own index in the image.
    for (const size_t index : draft_order_) {
        PatternDraft& d = drafts_[index];
        ImagePattern& ip = im.patterns[first + index];
        ip.reserved = d.final_reserved;
        quiet_repeats_ = d.base.has_value();
        // The pattern stays in the image without rows, so that the indexes of those after it still
        // match their names.
        if (d.failed) continue;
        total_rows_ += static_cast<size_t>(d.final_length);
        if (total_rows_ > kMaxTotalRows) {
            // Switched off first, as this error must not be dropped as a repeat, and the early
            // return below would leave it on.
            quiet_repeats_ = false;
            error(*d.node, d.where + ": the song has more than 4,194,304 pattern rows");
            return;
        }
        // Rows that are not given apply nothing: every parameter holds its no-value marker.
        std::vector<uint8_t> global, track;
        static const YamlNode kNull;
        // A null node makes read_block() return a block with nothing set, which becomes the model
        // for each row that the pattern does not give.
        read_block(m, kNull, d.where, global, track, nullptr);
        ImageRow empty;
        empty.gains.assign(m.inputs.size(), -1);
        if (master)
            std::copy_n(global.begin(), 5, empty.tempo.begin());
        else
            empty.global = shortest_block(global), empty.track = shortest_block(track);
        ip.rows.assign(static_cast<size_t>(d.final_length), empty);
        for (const auto& [row, value] : d.final_rows) {
            const std::string here = d.where + ", row " + std::to_string(row);
            ImageRow& r = ip.rows[static_cast<size_t>(row)];
            // The master's rows have no gains, so a gain key there is treated as a parameter name.
            read_block(m, value, here, global, track, master ? nullptr : &r.gains);
            if (master) {
                std::copy_n(global.begin(), 5, r.tempo.begin());
                check_tempo(global, value, here, false);
            } else {
                r.global = shortest_block(global);
                r.track = shortest_block(track);
                if (rows_out != nullptr && global.size() == m.info->global_bytes) {
                    GivenAt& given = rows_out->emplace_back();
                    given.bytes = global;
                    // Points at the merged row in the draft. Map nodes do not move, so the pointer
                    // holds until the drafts are cleared.
                    given.at = &value;
                    given.pattern = d.name;
                    given.row = row;
                }
            }
        }
    }
    // Has to be off before read_machine() goes on to check_blocks(), whose problems may sit at
    // places that already have an error.
    quiet_repeats_ = false;
}

// Collects what the song gives for one pattern without resolving its base. Only a value that is no
// map or a bad length makes the draft fail here; other mistakes are reported and the rest is still
// read.
void Reader::draft_pattern(const MachineEntry& m, const YamlNode& name_node,
                           const YamlNode& pattern, PatternDraft& d) {
    d.name = &name_node;
    d.node = pattern.line ? &pattern : &name_node;
    d.where = "machine " + quoted(m.name) + ", pattern " + quoted(name_node.scalar);
    if (!pattern.is_map()) {
        error(*d.node, d.where + " must be a map of rows (row number: parameters), with length");
        d.failed = true;
        return;
    }
    // Step strings are read after the loop: they are checked against length, which may be written
    // below them, and against the sparse rows, which all have to be known by then.
    const YamlNode* steps = nullptr;
    for (const auto& [key, value] : pattern.entries) {
        if (key.is_scalar() && key.scalar == "length") {
            d.length = integer(value, 1, 65535, d.where + ": length");
            d.bad_length = !d.length;
        } else if (key.is_scalar() && key.scalar == "reserved") {
            if (const auto r = integer(value, 0, 255, d.where + ": reserved"))
                d.reserved = static_cast<uint8_t>(*r);
        } else if (key.is_scalar() && key.scalar == "steps") {
            steps = &value;
        } else if (key.is_scalar() && key.scalar == "from") {
            d.from = &value;
        } else if (const auto row = key.is_scalar() ? parse_integer(key.scalar) : std::nullopt) {
            // The highest row is 65534 because a pattern has at most 65535 rows.
            if (*row < 0 || *row > 65534) {
                error(key, d.where + ": row " + key.scalar + " is out of range 0..65534");
            } else if (d.rows.count(*row)) {
                error(key, d.where + " gives row " + key.scalar + " twice");
            } else {
                d.rows.emplace(*row, normalized_row(m, value));
                d.sparse.push_back({*row, &key});
            }
        } else {
            error(key, d.where + ": unknown key " + quoted(key.scalar) +
                           " (length, reserved, steps, from, or a row number)");
        }
    }
    // Without a usable length, step strings and rows would only bring follow-up errors about a
    // limit that is not known.
    if (d.bad_length) {
        d.failed = true;
        return;
    }
    // The rows are sorted by number, so the last one decides.
    if (!d.rows.empty()) d.extent = d.rows.rbegin()->first + 1;
    if (steps != nullptr) read_steps(m, d, *steps);
}

// Reads each `steps` entry as a string that gives one parameter over successive rows, and adds its
// values to the draft's rows as if they had been written there.
void Reader::read_steps(const MachineEntry& m, PatternDraft& d, const YamlNode& steps) {
    if (steps.is_null()) return;
    if (!steps.is_map()) {
        d.bad_steps = true;
        error(steps, d.where + ": steps must be a map from parameters (a global parameter, tN "
                               "or tN.FIELD) to step strings");
        return;
    }
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : steps.entries) {
        const auto target = step_target(m, key, d.where + ": steps");
        d.bad_steps = d.bad_steps || !target;
        if (!target) continue;
        // Finds the same key written twice. Two spellings of one field, such as t0 and t0.note,
        // pass here and are caught by add_step() when both give a value in the same row.
        if (!seen.insert(key.scalar).second) {
            error(key, d.where + ": steps give " + key.scalar + " twice");
            continue;
        }
        if (!value.is_scalar()) {
            d.bad_steps = true;
            error(value.line ? value : key, d.where + ": steps: " + key.scalar +
                                                " must be a string of steps, such as \"C-4 . . off\"");
            continue;
        }
        StepString s = split_steps(value, source_);
        if (s.steps > kMaxSteps) {
            d.bad_steps = true;
            error(value, d.where + ": the step string " + key.scalar + " has more than 65535 steps");
            continue;
        }
        // Only a string that is too long is refused. A shorter one leaves the rows after it as
        // they are.
        if (d.length && s.steps > *d.length) {
            // Point at the first step past the end, where there is a value to point at.
            const auto past = std::find_if(s.values.begin(), s.values.end(),
                                           [&](const StepToken& t) { return t.row >= *d.length; });
            error(past != s.values.end() ? past->value : value,
                  d.where + ": the step string " + key.scalar + " has " + std::to_string(s.steps) +
                      " steps; the pattern's length is " + std::to_string(*d.length));
            continue;
        }
        // Counts steps and not values, so empty steps at the end of a string still lengthen a
        // pattern that gives no length.
        d.extent = std::max(d.extent, s.steps);
        for (StepToken& token : s.values) add_step(m, d, *target, key, token);
    }
}

// Resolves a key of `steps`. "cutoff" becomes a global parameter if the layout has one of that
// name; "t0" becomes the note field of track 0; "t0.velocity" becomes that field of track 0.
// Global names are tried first, so they win over keys that look like tracks.
std::optional<StepTarget> Reader::step_target(const MachineEntry& m, const YamlNode& key,
                                              const std::string& where) {
    if (!key.is_scalar()) {
        error(key, where + ": a parameter name must be plain text");
        return std::nullopt;
    }
    const std::string& k = key.scalar;
    StepTarget t;
    if (m.global.find(k) != nullptr) {
        t.field = k;
        return t;
    }
    const size_t dot = k.find('.');
    // Without a dot, find() returns npos and substr() yields the whole key, so "t0" and
    // "t0.velocity" both give track 0 here.
    const auto index = track_key(k.substr(0, dot));
    // A track parameter without its track gets its own message, since calling it unknown would
    // mislead.
    if (!index && m.track.find(k) != nullptr) {
        error(key, where + ": " + k + " is a track parameter; give it as tN." + k);
        return std::nullopt;
    }
    if (!index) {
        error(key, where + ": unknown parameter " + quoted(k) + " " +
                       known_names(k, m.global.fields()));
        return std::nullopt;
    }
    if (m.track.size() == 0) {
        error(key, where + ": " + std::string(m.info->name) + " has no track parameters");
        return std::nullopt;
    }
    if (*index < 0 || *index >= m.tracks) {
        error(key, where + ": track " + std::to_string(*index) +
                       " does not exist; the machine has " + std::to_string(m.tracks) +
                       " tracks (t0..t" + std::to_string(std::max(0, m.tracks - 1)) + ")");
        return std::nullopt;
    }
    t.track = true;
    t.index = *index;
    if (dot == std::string::npos) {
        if (m.track.note_field() == nullptr) {
            error(key, where + ": " + k + " names a track's note, and these tracks have none; give " +
                           k + ".FIELD (" + list_names(m.track.fields()) + ")");
            return std::nullopt;
        }
        t.field = m.track.note_field()->name;
    } else {
        t.field = k.substr(dot + 1);
        if (m.track.find(t.field) == nullptr && m.global.find(t.field) != nullptr) {
            error(key, where + ": " + t.field + " is a global parameter; give it as " + t.field +
                           ", not under a track");
            return std::nullopt;
        }
        if (m.track.find(t.field) == nullptr) {
            error(key, where + ": unknown track parameter " + quoted(t.field) + " " +
                           known_names(t.field, m.track.fields()));
            return std::nullopt;
        }
    }
    return t;
}

// Adds one value to the row that it belongs to and creates the row and the track entry where they
// are missing. The value is moved out of the token, which is spent afterwards.
void Reader::add_step(const MachineEntry& m, PatternDraft& d, const StepTarget& target,
                      const YamlNode& key, StepToken& token) {
    auto [it, inserted] = d.rows.try_emplace(token.row, map_node());
    YamlNode& row = it->second;
    if (inserted) {
        // A row that exists only through step strings has no place of its own in the text, so it
        // borrows that of its first value.
        row.line = token.value.line;
        row.column = token.value.column;
    }
    if (!row.is_map()) return;  // a sparse row that is no map: reported when it is read
    YamlNode* group = &row;
    if (target.track) {
        group = nullptr;
        for (auto& [k, v] : row.entries)
            if (is_track_entry(m, k, target.index)) group = &v;
        if (group == nullptr) {
            YamlNode fields = map_node();
            fields.line = token.value.line;
            fields.column = token.value.column;
            // Added in the written-out form that normalized_row() gives sparse rows, so later
            // fields of the same track find it and merge into it.
            row.entries.push_back({key_node(track_name(target.index), key), std::move(fields)});
            group = &row.entries.back().second;
        }
        if (!group->is_map()) return;  // reported when the row is read
    }
    // Neither value is preferred when a sparse row and a step string, or two step strings, give
    // the same field. Both places are reported, each with the position of the other.
    if (const YamlNode* there = find_entry(*group, target.field)) {
        const std::string what =
            d.where + ", row " + std::to_string(token.row) + " gives " +
            (target.track ? track_name(target.index) + "." + target.field : target.field) + " twice";
        error(*there, what + " (again at " + at_text(token.value) + ")");
        error(token.value, what + " (first at " + at_text(*there) + ")");
        return;
    }
    group->entries.push_back({key_node(target.field, key), std::move(token.value)});
}

// Each pattern's rows, those of the pattern it starts from first (`from`), in an order in
// which every base is done before the patterns built on it.
void Reader::resolve_patterns(MachineEntry& m) {
    // Bases are looked up for the whole list first, as `from` may name a pattern that comes later
    // in the song.
    for (PatternDraft& d : drafts_) {
        if (d.from == nullptr) continue;
        if (const auto base = m.pattern_number(*d.from)) {
            d.base = *base;
            if (*base < m.base.size()) m.base[*base] = true;
        } else {
            error(*d.from, d.where + ": from: machine " + quoted(m.name) + " has no pattern " +
                               quoted(d.from->scalar) +
                               near_names(d.from->scalar, own_patterns(m)));
            d.failed = true;
        }
    }
    std::vector<size_t> chain;
    draft_order_.clear();
    for (size_t start = 0; start < drafts_.size(); ++start) {
        chain.clear();
        size_t i = start;
        // Walks from a pattern towards its base and stops at a pattern without one, at one that is
        // already resolved, or at one in this very chain. For c built on b built on a, the chain
        // is c, b, a, and the loop below finishes it backwards: a, b, c.
        while (drafts_[i].state == 0) {
            drafts_[i].state = 1;
            chain.push_back(i);
            if (!drafts_[i].base) break;
            i = *drafts_[i].base;
        }
        // State 1 with a base left means that the walk came back to its own chain. If a starts
        // from b and b from a, the chain is a, b; b is reported and loses its base, and a then
        // fails silently because its base did.
        if (drafts_[i].state == 1 && drafts_[i].base && drafts_[chain.back()].base) {
            // The last pattern of the chain leads back into it.
            PatternDraft& last = drafts_[chain.back()];
            error(*last.from, last.where + ": from " + quoted(last.from->scalar) +
                                  " leads back to this pattern; patterns cannot start from "
                                  "each other in a circle");
            last.base.reset();
            last.failed = true;
        }
        for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
            finish_pattern(m, drafts_[*k]);
            draft_order_.push_back(*k);
        }
    }
}

// Works out the final rows and length of one pattern. Its base, if there is one, has to be
// finished already, which resolve_patterns() sees to.
void Reader::finish_pattern(const MachineEntry& m, PatternDraft& d) {
    d.state = 2;
    const PatternDraft* base = d.base ? &drafts_[*d.base] : nullptr;
    // Set ahead of the failure checks because read_patterns() stores it for failed patterns too.
    d.final_reserved = d.reserved.value_or(base ? base->final_reserved : 0);
    // A pattern built on one that failed stays silent: its base's errors say enough.
    if (d.failed || (base && base->failed)) {
        d.failed = true;
        return;
    }
    // A given length decides. Otherwise it is the greater of the base's length and what the own
    // rows need: a base of 16 rows and an own row 19 give 20, a base of 64 and 8 own steps give
    // 64.
    const int64_t length = d.length.value_or(std::max(base ? base->final_length : 0, d.extent));
    if (length == 0) {
        if (!d.bad_steps) error(*d.name, d.where + " has no rows; give it rows, steps or a length");
        d.failed = true;
        return;
    }
    // Can only fail for a length that is given, since a derived one covers the own rows. It has to
    // run before the rows are moved out of d.rows below.
    for (const auto& [row, key] : d.sparse) {
        if (row < length) continue;
        error(d.rows.at(row), d.where + ": row " + std::to_string(row) +
                                  " lies past the pattern's length " + std::to_string(length));
        d.failed = true;
    }
    if (d.failed) return;
    // Rows of the base past the length are dropped without a word: shortening a pattern is a
    // normal use of `from`. They are copied, as other patterns may start from the same base.
    if (base != nullptr)
        for (const auto& [row, value] : base->final_rows)
            if (row < length) d.final_rows.emplace(row, value);
    for (auto& [row, value] : d.rows) {
        const auto there = d.final_rows.find(row);
        if (there == d.final_rows.end())
            d.final_rows.emplace(row, std::move(value));
        else
            overlay_row(m, there->second, value);
    }
    d.final_length = length;
}

// Looks at each connection once. An input that is on the current path, which includes the machine
// itself, closes a cycle; one that is done cannot lead back and is skipped.
void Reader::check_cycles() {
    // Depth-first walk with colours: 0 unvisited, 1 on the current path, 2 done.
    std::vector<uint8_t> colour(machines_.size(), 0);
    // A machine together with the position of the next input to look at; this takes the place of
    // recursion.
    std::vector<std::pair<size_t, size_t>> stack;
    for (size_t start = 1; start < machines_.size(); ++start) {
        if (colour[start] != 0) continue;
        stack.push_back({start, 0});
        colour[start] = 1;
        while (!stack.empty()) {
            // References into the stack, which the push_back() below may invalidate. This is why
            // `next` is advanced before it and neither is used after it.
            auto& [node, next] = stack.back();
            const MachineEntry& m = machines_[node];
            if (next == m.inputs.size()) {
                colour[node] = 2;
                stack.pop_back();
                continue;
            }
            const Connection& c = m.inputs[next++];
            if (colour[c.source] == 1) {
                error(*c.at, "machine " + quoted(m.name) + ": input " +
                                 quoted(machines_[c.source].name) +
                                 " closes a cycle: a machine's output would feed itself");
            } else if (colour[c.source] == 0) {
                if (stack.size() >= 1024) {
                    error(*c.at, "machine " + quoted(m.name) +
                                     ": connections nest more than 1024 machines deep");
                    return;
                }
                colour[c.source] = 1;
                stack.push_back({static_cast<size_t>(c.source), 0});
            }
        }
    }
}

// Reads the end tick, the reserved values and the tracks. It runs after the machines because
// tracks refer to them by name and transposed events copy their encoded patterns.
void Reader::read_sequence(const YamlNode& node) {
    if (!node.is_map()) {
        error(node, "sequence must be a map with end and tracks");
        return;
    }
    keys(node, kSequenceKeys, "sequence");
    if (const YamlNode* end = find_key(node, "end")) {
        if (const auto e = integer(*end, 0, 4294967295LL, "sequence: end")) {
            end_tick_ = static_cast<uint32_t>(*e);
            // Stays false when the end is missing or refused, so that events are not compared with
            // an end that the song did not give.
            end_known_ = true;
        }
        out_.image.end_tick = end_tick_;
    } else {
        error(node, "sequence gives no end tick (end)");
    }
    if (const YamlNode* reserved = find_key(node, "reserved")) {
        if (!reserved->is_sequence() || reserved->items.size() != 2) {
            error(*reserved, "sequence: reserved must be a list of two integers");
        } else {
            const auto a = integer(reserved->items[0], INT32_MIN, INT32_MAX, "sequence: reserved");
            const auto b = integer(reserved->items[1], INT32_MIN, INT32_MAX, "sequence: reserved");
            if (a) out_.image.reserved0 = static_cast<int32_t>(*a);
            if (b) out_.image.reserved1 = static_cast<int32_t>(*b);
        }
    }
    const YamlNode* tracks = find_key(node, "tracks");
    if (tracks == nullptr || tracks->is_null()) return;
    if (!tracks->is_sequence()) {
        error(*tracks, "sequence: tracks must be a list of {machine, events}");
        return;
    }
    if (tracks->items.size() > 65535) {
        error(*tracks, "sequence: more than 65535 tracks");
        return;
    }
    for (size_t t = 0; t < tracks->items.size(); ++t) {
        const YamlNode& tn = tracks->items[t];
        const std::string where = "sequence track " + std::to_string(t);
        if (!tn.is_map()) {
            error(tn, where + " must be a map with machine and events");
            continue;
        }
        keys(tn, kTrackKeys, where);
        const YamlNode* machine = find_key(tn, "machine");
        if (machine == nullptr) {
            error(tn, where + " names no machine");
            continue;
        }
        const auto found = machine->is_scalar() ? by_name_.find(machine->scalar) : by_name_.end();
        if (found == by_name_.end()) {
            error(*machine, where + ": " + quoted(machine->scalar) +
                                " is not a machine of the song" +
                                near_names(machine->scalar, machine_names()));
            continue;
        }
        MachineEntry& m = machines_[found->second];
        // Counted before the track is added, so the ninth track and those after it are reported
        // and left out of the image.
        if (++m.sequence_tracks > kMaxTracksPerMachine) {
            error(*machine, where + " is the ninth to drive machine " + quoted(m.name) +
                                "; a machine has 8 pattern slots");
            continue;
        }
        // The reference stays valid through read_events(), which adds events to this track but no
        // further tracks.
        ImageTrack& track = out_.image.tracks.emplace_back();
        track.machine = static_cast<uint16_t>(found->second);
        // A machine refused above has no patterns to play: its events would only repeat that.
        if (!m.usable) continue;
        if (const YamlNode* events = find_key(tn, "events"))
            read_events(m, track, *events, where + " (" + m.name + ")");
    }
}

// The pattern that plays `pattern` of machine `machine` with every note moved by
// `semitones`, added to the machine's patterns the first time it is asked for. Note-offs
// and rows without a note stay as they are. Nullopt (reported at `at`) when a note would
// leave C-0..B-9.
std::optional<int> Reader::transposed(MachineEntry& m, size_t machine, int pattern,
                                      int semitones, const YamlNode& at,
                                      const std::string& where) {
    // No transposition needs no copy, and it is fine for machines without notes as well.
    if (semitones == 0) return pattern;
    std::vector<const ParamField*> global_notes, track_notes;
    for (const ParamField& f : m.global.fields())
        if (f.kind == ParamKind::note) global_notes.push_back(&f);
    for (const ParamField& f : m.track.fields())
        if (f.kind == ParamKind::note) track_notes.push_back(&f);
    if (global_notes.empty() && track_notes.empty()) {
        error(at, where + ": machine " + quoted(m.name) + " (" + std::string(m.info->name) +
                      ") has no note parameters to transpose");
        return std::nullopt;
    }
    const auto key = std::make_tuple(machine, pattern, semitones);
    // Events that play the same pattern with the same shift share one copy. Only successes are
    // remembered.
    if (const auto found = transposed_.find(key); found != transposed_.end()) return found->second;
    std::vector<ImagePattern>& patterns = out_.image.machines[machine].patterns;
    if (patterns.size() >= 65535) {
        error(at, where + ": machine " + quoted(m.name) +
                      " would have more than 65535 patterns with its transposed copies");
        return std::nullopt;
    }
    // All changes are made to this copy, and it joins the machine's patterns only when every note
    // could be moved. A failure thus leaves the patterns as they were.
    ImagePattern copy = patterns[static_cast<size_t>(pattern)];
    const std::string name = m.pattern_names[static_cast<size_t>(pattern)];
    // Moves one note byte; false when it leaves the notes that can be written.
    auto move = [&](std::span<uint8_t> group, const ParamField& f, size_t row,
                    const std::string& field) {
        const uint16_t v = field_value(group, f);
        // The no-value marker, 0 and 255 are no pitch and pass unchanged.
        if (v == f.no_value || v == 0 || v == 255) return true;
        // The high four bits hold the octave, the low four the semitone counted from 1: C-4 is
        // 0x41, B-4 is 0x4C.
        const int semitone = v & 15, octave = v >> 4;
        // Semitones above C-0. B-4 moved by 1 is 4 x 12 + 12 - 1 + 1 = 60, which is written back
        // as octave 5, semitone 1: 0x51, or C-5. Ten octaves give the range 0 to 119.
        const int k = octave * 12 + semitone - 1 + semitones;
        std::string problem;
        if (semitone < 1 || semitone > 12)
            problem = "holds the note byte " + std::to_string(v) + ", which names no note";
        else if (k < 0 || k > 119)
            problem = "holds " + note_name(v) + ", which moves " +
                      (k < 0 ? "below C-0" : "above B-9");
        if (!problem.empty()) {
            error(at, where + ": transpose " + std::to_string(semitones) + ": row " +
                          std::to_string(row) + " of pattern " + quoted(name) + " (" + field +
                          ") " + problem);
            return false;
        }
        set_field(group, f, static_cast<uint16_t>(((k / 12) << 4) | (k % 12 + 1)));
        return true;
    };
    // The bytes of a block in its stored form (0xFF where a sparse block gives nothing).
    const auto bytes_of = [](const ImageBlock& block, size_t size) {
        if (block.form == ImageBlock::Form::sparse) {
            std::vector<uint8_t> bytes(size, 0xFF);
            for (const auto& [index, value] : block.entries)
                if (index < size) bytes[index] = value;
            return bytes;
        }
        return block.bytes;
    };
    const size_t size = m.track.size();
    for (size_t r = 0; r < copy.rows.size(); ++r) {
        ImageRow& row = copy.rows[r];
        // The stored form may list single bytes only, so the block is expanded, changed and then
        // encoded again in whichever form is shortest.
        std::vector<uint8_t> global = bytes_of(row.global, m.global.size());
        for (const ParamField* f : global_notes)
            if (!move(global, *f, r, std::string(f->name))) return std::nullopt;
        std::vector<uint8_t> track = bytes_of(row.track, size * m.tracks);
        // The test of size comes first because a machine without track parameters would make this
        // a division by zero.
        for (size_t t = 0; size && t < track.size() / size; ++t) {
            std::span<uint8_t> group(track.data() + t * size, size);
            for (const ParamField* f : track_notes)
                if (!move(group, *f, r, track_name(t) + "." + std::string(f->name)))
                    return std::nullopt;
        }
        // Blocks without note fields keep the form that they already have.
        if (!global_notes.empty()) row.global = shortest_block(global);
        if (!track_notes.empty()) row.track = shortest_block(track);
    }
    patterns.push_back(std::move(copy));
    const int index = static_cast<int>(patterns.size() - 1);
    // Added in step with the image's patterns, so that the index returned also finds the name.
    // Copies are called intro@+3 or intro@-5.
    m.pattern_names.push_back(name + "@" + (semitones > 0 ? "+" : "") + std::to_string(semitones));
    transposed_[key] = index;
    return index;
}

// Turns each entry into an action and one or more ticks. Both halves are checked before the entry
// is dropped, so a bad pattern name and a bad tick can be reported together. Events are stored in
// the order in which the song lists them.
void Reader::read_events(MachineEntry& m, ImageTrack& track, const YamlNode& list,
                         const std::string& where) {
    if (list.is_null()) return;
    if (!list.is_sequence()) {
        error(list, where + ": events must be a list");
        return;
    }
    for (size_t i = 0; i < list.items.size(); ++i) {
        const YamlNode& e = list.items[i];
        const std::string here = where + ", event " + std::to_string(i);
        if (!e.is_map()) {
            error(e, here + " must be a map such as {at: 0, play: intro}");
            continue;
        }
        if (!keys(e, kEventKeys, here)) continue;
        // The action.
        std::optional<int32_t> value;
        // Counts the action keys even when their value was refused, so that a refused action does
        // not also bring the message that none is given.
        int actions = 0;
        for (const auto& [key, v] : e.entries) {
            if (key.scalar == "play") {
                ++actions;
                const auto p = m.pattern_number(v);
                if (!p)
                    error(v.line ? v : key, here + ": machine " + quoted(m.name) +
                                                " has no pattern " + quoted(v.scalar) +
                                                near_names(v.scalar, own_patterns(m)));
                else
                    value = event_play(static_cast<int>(*p));
                // Marked as soon as the name is found, also when the transposition fails, as the
                // song does mean to play it.
                if (p) m.played[*p] = true;
                if (const YamlNode* t = find_key(e, "transpose"); t && value) {
                    const auto n = integer(*t, -48, 48, here + ": transpose (semitones)");
                    // Replaces the pattern's index by that of the transposed copy, which the next
                    // statement encodes as an event again. A refused shift leaves the entry
                    // without a value and it is dropped further down.
                    value = n ? transposed(m, track.machine, static_cast<int>(*p),
                                           static_cast<int>(*n), *t, here)
                              : std::nullopt;
                    if (value) *value = event_play(*value);
                }
            } else if (key.scalar == "mute" || key.scalar == "stop") {
                ++actions;
                // Both `mute:` without a value and `mute: true` are accepted.
                if (!v.is_null() && !(v.is_scalar() && v.scalar == "true"))
                    error(v, here + ": " + key.scalar + " takes no value");
                else
                    value = key.scalar == "mute" ? kEventMute : kEventStop;
            } else if (key.scalar == "value") {
                ++actions;
                if (const auto raw = integer(v, 2, 15, here + ": value (2..15: no effect)"))
                    value = static_cast<int32_t>(*raw);
            }
        }
        if (actions != 1) {
            error(e, here + " must give one action: play, mute, stop or value");
            continue;
        }
        if (const YamlNode* t = find_key(e, "transpose"); t && !find_key(e, "play")) {
            error(*t, here + ": transpose goes with play");
            continue;
        }
        // When.
        const YamlNode* at = find_key(e, "at");
        const YamlNode* every = find_key(e, "every");
        const YamlNode* from = find_key(e, "from");
        const YamlNode* until = find_key(e, "until");
        std::vector<int64_t> ticks;
        if (at != nullptr) {
            if (every || from || until) {
                error(e, here + " gives both at and a repeat (every, from, until)");
                continue;
            }
            if (const auto t = integer(*at, INT32_MIN, INT32_MAX, here + ": at"))
                ticks.push_back(*t);
        } else if (every != nullptr && from != nullptr && until != nullptr) {
            const auto n = integer(*every, 1, INT32_MAX, here + ": every");
            const auto a = integer(*from, INT32_MIN, INT32_MAX, here + ": from");
            // One more than the last tick is allowed because `until` itself is not played; without
            // it, a repeat could not reach the highest tick.
            const auto b = integer(*until, INT32_MIN, int64_t{INT32_MAX} + 1, here + ": until");
            if (!n || !a || !b) continue;
            if (*a >= *b) {
                error(*until, here + ": until " + std::to_string(*b) + " is not after from " +
                                  std::to_string(*a));
                continue;
            }
            // Rounded up: from 0 until 64 every 16 gives (64 + 15) / 16 = 4 events, at 0, 16, 32
            // and 48; until 65 gives 5.
            const int64_t count = (*b - *a + *n - 1) / *n;
            // Tested before the list of ticks is built, as a short step over the full range would
            // make billions of entries.
            if (total_events_ + static_cast<size_t>(count) > kMaxTotalEvents) {
                error(e, here + ": the song has more than 4,194,304 events");
                return;
            }
            // The 64-bit counter matters: adding to a tick close to the highest one would overflow
            // 32 bits.
            for (int64_t t = *a; t < *b; t += *n) ticks.push_back(t);
        } else {
            error(e, here + " must give at, or every with from and until");
            continue;
        }
        // The action was refused and reported; the timing has been checked by now, but nothing is
        // stored.
        if (!value) continue;
        for (int64_t t : ticks) {
            if (++total_events_ > kMaxTotalEvents) {
                error(e, here + ": the song has more than 4,194,304 events");
                return;
            }
            track.events.push_back({static_cast<int32_t>(t), *value});
        }
        // Ticks are in rising order, so looking at the first and the last is enough. This is only
        // a warning, and the events stay in the track.
        if (!ticks.empty() && end_known_ &&
            (ticks.front() < 0 || static_cast<uint64_t>(ticks.back()) >= end_tick_))
            warning(e, here + ": tick " +
                           std::to_string(ticks.front() < 0 ? ticks.front() : ticks.back()) +
                           " lies outside the song (0.." +
                           std::to_string(static_cast<int64_t>(end_tick_) - 1) +
                           ") and never happens");
    }
}

}  // namespace

// Starts from an empty `out`. On false it may be partly filled, as reading goes on after errors.
// Errors that were already in `diagnostics` count as well.
bool read_song(std::string_view text, Diagnostics& diagnostics, SongSource& out) {
    out = SongSource{};
    YamlNode root;
    if (!parse_yaml(text, root, diagnostics)) return false;
    Reader(text, diagnostics, out).read(root);
    return !diagnostics.has_errors();
}

// An empty result means failure, with the reason in `diagnostics`. If source_out is given it
// receives what read_song() produced, also when the compilation fails.
std::vector<uint8_t> compile_song(std::string_view text, Diagnostics& diagnostics,
                                  SongSource* source_out) {
    SongSource local;
    SongSource& source = source_out ? *source_out : local;
    if (!read_song(text, diagnostics, source)) return {};
    std::vector<uint8_t> decoded = encode_image(source.image);
    try {
        // The result is not used; the call is made for its exceptions, so that an image that the
        // player would refuse is not handed out.
        parse_song(decoded);
    } catch (const SongTooLargeError& e) {
        // From 0 on this is the index of a machine, and machine_names has the same order; a
        // negative value means that no single machine is to blame.
        const int record = e.record();
        diagnostics.error_in_file(
            (record >= 0 ? "machine " + quoted(source.machine_names[record]) + ": " : "") +
            e.detail());
        return {};
    } catch (const SongImageError& e) {
        // The checks above cover every rule of the loader; this is a last guard.
        diagnostics.error_in_file("the compiled image is refused by the player's loader: " +
                                  std::string(e.what()));
        return {};
    }
    return store_image(std::move(decoded));
}

}  // namespace halvenmoor::songtool
