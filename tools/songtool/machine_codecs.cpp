/*
 * Converts the init data of sdist, fungus and samplegen machines to YAML and back, going through
 * each machine's own structured type. Readers fill that type from the node, report problems as
 * they meet them, and append encoded bytes to `out` only when nothing failed. Writers decode the
 * bytes, encode the result again and refuse data that does not come back identical. The two sides
 * share their defaults: what a writer leaves out has to be what the reader fills in.
 */
#include "machine_codecs.h"

#include <cmath>

#include "envelope_codec.h"
#include "machines/dynamics/sdist_machine.h"
#include "machines/fungus/fungus_init_data.h"
#include "machines/samplegen/sample_program.h"
#include "param_values.h"

namespace halvenmoor::songtool {
namespace {

// Encoding can reproduce a NaN or infinite curve byte for byte, so the writers' round-trip
// comparison does not catch one; this test does. Only the first `count` points are looked at.
bool finite_curves(const EnvelopeDefinition& e) {
    for (int i = 0; i < e.count; ++i)
        if (!std::isfinite(e.points[i].curve)) return false;
    return true;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// An envelope written under a key: its points, or [] when it has none.
void write_envelope_value(const EnvelopeDefinition& e, std::vector<std::string>& lines) {
    if (e.count == 0) lines.push_back("[]");
    write_envelope(e, lines);
}

bool read_sdist(const YamlNode& node, InitReporter& report, std::vector<uint8_t>& out) {
    SdistSetup setup;
    if (!read_envelope(node, "sdist envelope", report, setup.envelope)) return false;
    append(out, setup.encode());
    return true;
}

// Bytes that decode drops or normalizes show up as a difference in the comparison. The vector is
// built from `data` because a span has no equality operator.
bool write_sdist(std::span<const uint8_t> data, std::vector<std::string>& lines) {
    const SdistSetup setup = SdistSetup::decode(data);
    if (!finite_curves(setup.envelope) ||
        setup.encode() != std::vector<uint8_t>(data.begin(), data.end()))
        return false;
    write_envelope_value(setup.envelope, lines);
    return true;
}

// fungus: a map from the envelopes' roles to envelopes; a role not given has no points.
bool read_fungus(const YamlNode& node, InitReporter& report, std::vector<uint8_t>& out) {
    static constexpr auto& roles = FungusInitData::kRoleNames;
    if (!node.is_map()) {
        report.error(node,
                     "fungus init must be a map of its envelopes: amplitude, pitch, "
                     "filter_a, filter_b, phase_modulation");
        return false;
    }
    // A bad key does not stop the loop below, so an unknown role and a faulty envelope are
    // reported in the same run.
    bool ok = check_keys(node, roles, "fungus init", report);
    FungusInitData data;
    // The index r serves both lists, so kRoleNames and `envelopes` must have the same order.
    // reset() comes before the lookup so that a role missing from the map ends up without points.
    // `&=` still evaluates its right side when ok is already false, which keeps later envelopes
    // checked.
    for (size_t r = 0; r < roles.size(); ++r) {
        data.envelopes[r].reset();
        if (const YamlNode* e = find_key(node, roles[r]))
            ok &= read_envelope(*e, "fungus " + std::string(roles[r]) + " envelope", report,
                                data.envelopes[r]);
    }
    if (!ok) return false;
    append(out, data.encode());
    return true;
}

// `lines` must be empty on entry, since finding it empty at the end is what selects `{}`. A false
// return can leave lines of earlier envelopes behind, so they count only when the result is true.
bool write_fungus(std::span<const uint8_t> bytes, std::vector<std::string>& lines) {
    const FungusInitData data = FungusInitData::decode(bytes);
    if (data.encode() != std::vector<uint8_t>(bytes.begin(), bytes.end())) return false;
    for (size_t r = 0; r < data.envelopes.size(); ++r) {
        const EnvelopeDefinition& e = data.envelopes[r];
        if (!finite_curves(e)) return false;
        // Leaving the role out loses nothing, because read_fungus resets a role it does not find.
        if (e.count == 0) continue;
        lines.push_back(std::string(FungusInitData::kRoleNames[r]) + ":");
        std::vector<std::string> points;
        write_envelope(e, points);
        for (const std::string& p : points) lines.push_back("  " + p);
    }
    if (lines.empty()) lines.push_back("{}");
    return true;
}

// samplegen: a list of commands, each a map with one key (the command) whose value holds
// the command's fields; a field not given is 0 (an envelope: no points; data: none).
struct IntField {
    std::string_view name;
    int64_t min, max;
    // Words accepted in place of a number; empty for purely numeric fields.
    std::span<const ParamValueName> names = {};
};

// Reads the fields of one command and gathers failures in ok_, so the caller can fetch field after
// field and ask ok() once at the end. It keeps a reference to the map, which must outlive it, and
// does not notice unknown keys; check_keys does that.
class CommandReader {
  public:
    CommandReader(const YamlNode& map, std::string where, InitReporter& report)
        : map_(map), where_(std::move(where)), report_(report) {}

    // A missing field leaves `out` untouched, so its default is what the command was constructed
    // with. The casts check nothing, so min, max and the named values must fit T.
    template <class T>
    void get(const IntField& f, T& out) {
        const YamlNode* n = find_key(map_, f.name);
        if (n == nullptr) return;
        // Names are tried first and are not held to min and max. Text that matches none goes on to
        // read_int, which accepts or reports it.
        if (n->is_scalar())
            for (const ParamValueName& v : f.names)
                if (v.name == n->scalar) {
                    out = static_cast<T>(v.value);
                    return;
                }
        int64_t v = 0;
        if (read_int(*n, f.min, f.max, where_ + " " + std::string(f.name), report_, v))
            out = static_cast<T>(v);
        else
            ok_ = false;
    }
    // Unlike get, this clears `out` first, so a missing key gives an envelope without points.
    void envelope(std::string_view name, EnvelopeDefinition& out) {
        out.reset();
        if (const YamlNode* n = find_key(map_, name))
            ok_ &= read_envelope(*n, where_ + " " + std::string(name), report_, out);
    }
    void data(std::vector<int8_t>& out) {
        const YamlNode* n = find_key(map_, "data");
        if (n == nullptr) return;
        if (!n->is_sequence() || n->items.size() > 65535) {
            report_.error(*n, where_ + " data must be a list of at most 65535 samples -128..127");
            ok_ = false;
            return;
        }
        // Each bad sample is reported by itself. The shortened list that results is not encoded,
        // because ok_ is false by then.
        for (const YamlNode& item : n->items) {
            int64_t v = 0;
            if (read_int(item, -128, 127, where_ + " data", report_, v))
                out.push_back(static_cast<int8_t>(v));
            else
                ok_ = false;
        }
    }
    bool ok() const { return ok_; }

  private:
    const YamlNode& map_;
    std::string where_;
    InitReporter& report_;
    bool ok_ = true;
};

constexpr IntField kU16(std::string_view name) {
    return {name, 0, 65535};
}
constexpr IntField kI8(std::string_view name) {
    return {name, -128, 127};
}

// The key lists must contain each key that read_samplegen fetches for that command; one that is
// fetched but not listed would be refused by check_keys.
constexpr std::string_view kGenerateKeys[] = {
    "start_frequency",    "end_frequency", "length",   "mode",    "noise_hold",
    "frequency_envelope", "loop_start",    "loop_end", "lead_in", "cycle_length",
    "ping_pong",          "data",          "slot"};
constexpr std::string_view kEnvelopeKeys[] = {"length", "envelope", "slot"};
constexpr std::string_view kCombineKeys[] = {"source", "operation", "destination"};
constexpr std::string_view kFilterKeys[] = {"start_frequency",    "end_frequency",
                                            "filter_type",        "frequency_envelope",
                                            "resonance_envelope", "slot"};
// The position is the command code: read_samplegen indexes this list with 0..3, so the first four
// names must keep their order.
constexpr std::string_view kCommandNames[] = {"generate", "envelope", "combine", "filter",
                                              "unknown"};

// A bad command does not end the loop, so one run reports the problems of the whole list. The
// program may then have gaps, but it is encoded only if ok is still true.
bool read_samplegen(const YamlNode& node, InitReporter& report, std::vector<uint8_t>& out) {
    if (!node.is_sequence()) {
        report.error(node,
                     "samplegen init must be a list of commands (generate, envelope, "
                     "combine, filter)");
        return false;
    }
    if (node.items.size() > 127) {
        report.error(node, "samplegen program has " + std::to_string(node.items.size()) +
                               " commands; at most 127");
        return false;
    }
    bool ok = true;
    SampleProgram program;
    for (size_t k = 0; k < node.items.size(); ++k) {
        const YamlNode& item = node.items[k];
        const std::string where = "samplegen command " + std::to_string(k + 1);
        // Exactly one entry is needed, since its key chooses the command. A field indented only as
        // far as the command name would turn up here as a second entry.
        if (!item.is_map() || item.entries.size() != 1 || !item.entries[0].first.is_scalar()) {
            report.error(item, where +
                                   " must be a map of one command: generate, envelope, "
                                   "combine, filter or unknown");
            ok = false;
            continue;
        }
        const std::string& name = item.entries[0].first.scalar;
        const YamlNode& fields = item.entries[0].second;
        const std::string here = where + " (" + name + ")";
        if (name == "unknown") {
            // The starting 0 matters: a failed read_int leaves it in place, so control reaches the
            // last branch and only read_int's message is given. Code 2 is refused with the advice
            // to write `combine`, while 7 or -1 is stored as an UnknownCommand.
            int64_t code = 0;
            if (read_int(fields, -128, 127, here + " code", report, code) && code >= 0 &&
                code <= 3) {
                report.error(fields, here + ": code " + std::to_string(code) + " is " +
                                         std::string(kCommandNames[code]) + "; write it by name");
                ok = false;
            } else if (code < 0 || code > 3) {
                program.commands.push_back(UnknownCommand{static_cast<int8_t>(code)});
            } else {
                ok = false;
            }
            continue;
        }
        // A command without fields, such as a bare `- envelope:`, has a null value and is read as
        // an empty map. The node is static so that the references to it, here and in
        // CommandReader, stay valid.
        static const YamlNode kEmpty = [] {
            YamlNode n;
            n.kind = YamlNode::Kind::map;
            return n;
        }();
        const YamlNode& map = fields.is_null() ? kEmpty : fields;
        if (!map.is_map()) {
            report.error(fields, here + " must be a map of its fields");
            ok = false;
            continue;
        }
        CommandReader r(map, here, report);
        if (name == "generate") {
            ok &= check_keys(map, kGenerateKeys, here, report);
            // The command is built in place and filled through this reference. A later
            // emplace_back may move it, so the reference must not be kept beyond this branch.
            auto& g = std::get<GenerateCommand>(
                program.commands.emplace_back(std::in_place_type<GenerateCommand>));
            r.get(kU16("start_frequency"), g.start_frequency);
            r.get(kU16("end_frequency"), g.end_frequency);
            r.get(kU16("length"), g.length);
            r.get({"mode", -128, 127, kSampleModeNames}, g.mode);
            r.get(kI8("noise_hold"), g.noise_hold);
            r.envelope("frequency_envelope", g.frequency_envelope);
            r.get(kU16("loop_start"), g.loop_start);
            r.get(kU16("loop_end"), g.loop_end);
            r.get(kU16("lead_in"), g.lead_in);
            r.get(kU16("cycle_length"), g.cycle_length);
            r.get(kI8("ping_pong"), g.ping_pong);
            r.data(g.data);
            r.get(kI8("slot"), g.slot);
        } else if (name == "envelope") {
            ok &= check_keys(map, kEnvelopeKeys, here, report);
            auto& e = std::get<EnvelopeCommand>(
                program.commands.emplace_back(std::in_place_type<EnvelopeCommand>));
            r.get(kU16("length"), e.length);
            r.envelope("envelope", e.envelope);
            r.get(kI8("slot"), e.slot);
        } else if (name == "combine") {
            ok &= check_keys(map, kCombineKeys, here, report);
            auto& c = std::get<CombineCommand>(
                program.commands.emplace_back(std::in_place_type<CombineCommand>));
            r.get(kI8("source"), c.source);
            r.get({"operation", -128, 127, kCombineOperationNames}, c.operation);
            r.get(kI8("destination"), c.destination);
        } else if (name == "filter") {
            ok &= check_keys(map, kFilterKeys, here, report);
            auto& f = std::get<FilterCommand>(
                program.commands.emplace_back(std::in_place_type<FilterCommand>));
            r.get(kU16("start_frequency"), f.start_frequency);
            r.get(kU16("end_frequency"), f.end_frequency);
            r.get({"filter_type", 0, 65535, kSampleFilterTypeNames}, f.filter_type);
            r.envelope("frequency_envelope", f.frequency_envelope);
            r.envelope("resonance_envelope", f.resonance_envelope);
            r.get(kI8("slot"), f.slot);
        } else {
            report.error(item.entries[0].first,
                         where + ": unknown command '" + name +
                             "' (generate, envelope, combine, filter, unknown)");
            ok = false;
            continue;
        }
        // Takes over the field errors the reader gathered. Without this a bad number would be
        // reported and the program still encoded.
        ok &= r.ok();
    }
    if (!ok) return false;
    append(out, encode_sample_program(program));
    return true;
}

// A value without a name, say 9, is written as `9`, which CommandReader::get accepts for named
// fields too.
std::string named(int64_t v, std::span<const ParamValueName> names) {
    for (const ParamValueName& n : names)
        if (n.value == v) return std::string(n.name);
    return std::to_string(v);
}

// Writes fields four spaces deep, below the `- command:` line, and omits defaults that
// CommandReader restores. write_samplegen pushes to the same `lines` directly, so the order of
// calls is the order of the output.
class CommandWriter {
  public:
    explicit CommandWriter(std::vector<std::string>& lines) : lines_(lines) {}
    // Zero is left out only for plain numbers; a field with names gets a line even at 0.
    void value(std::string_view name, int64_t v, std::span<const ParamValueName> names = {}) {
        if (v != 0 || !names.empty())
            lines_.push_back("    " + std::string(name) + ": " + named(v, names));
    }
    // False means a curve that is not finite. An empty envelope writes nothing and counts as
    // success.
    bool envelope(std::string_view name, const EnvelopeDefinition& e) {
        if (!finite_curves(e)) return false;
        if (e.count == 0) return true;
        lines_.push_back("    " + std::string(name) + ":");
        std::vector<std::string> points;
        write_envelope(e, points);
        for (const std::string& p : points) lines_.push_back("      " + p);
        return true;
    }
    // Wraps the list when the next number would take the line past 96 characters. The separator is
    // not counted: with 94 used, `12` makes 96 and stays, growing the line to 98 with its comma
    // and space, while `-12` makes 97 and moves to the next line.
    void data(const std::vector<int8_t>& d) {
        if (d.empty()) return;
        std::string line = "    data: [";
        for (size_t i = 0; i < d.size(); ++i) {
            const std::string v = std::to_string(d[i]);
            if (line.size() + v.size() > 96) {
                lines_.push_back(line);
                line = "      ";
            }
            line += v + (i + 1 < d.size() ? ", " : "]");
        }
        lines_.push_back(line);
    }

  private:
    std::vector<std::string>& lines_;
};

// A curve that is not finite does not end the loop, so `lines` gets filled even when the result is
// false. It must be empty on entry for the `[]` of an empty program to be written.
bool write_samplegen(std::span<const uint8_t> bytes, std::vector<std::string>& lines) {
    SampleProgram program;
    if (!decode_sample_program(bytes, program) ||
        encode_sample_program(program) != std::vector<uint8_t>(bytes.begin(), bytes.end()))
        return false;
    bool ok = true;
    CommandWriter w(lines);
    for (const SampleCommand& command : program.commands) {
        if (const auto* g = std::get_if<GenerateCommand>(&command)) {
            lines.push_back("- generate:");
            w.value("start_frequency", g->start_frequency);
            w.value("end_frequency", g->end_frequency);
            w.value("length", g->length);
            w.value("mode", g->mode, kSampleModeNames);
            w.value("noise_hold", g->noise_hold);
            ok &= w.envelope("frequency_envelope", g->frequency_envelope);
            w.value("loop_start", g->loop_start);
            w.value("loop_end", g->loop_end);
            w.value("lead_in", g->lead_in);
            w.value("cycle_length", g->cycle_length);
            w.value("ping_pong", g->ping_pong);
            w.data(g->data);
            w.value("slot", g->slot);
        } else if (const auto* e = std::get_if<EnvelopeCommand>(&command)) {
            lines.push_back("- envelope:");
            w.value("length", e->length);
            ok &= w.envelope("envelope", e->envelope);
            w.value("slot", e->slot);
        } else if (const auto* c = std::get_if<CombineCommand>(&command)) {
            lines.push_back("- combine:");
            w.value("source", c->source);
            w.value("operation", c->operation, kCombineOperationNames);
            w.value("destination", c->destination);
        } else if (const auto* f = std::get_if<FilterCommand>(&command)) {
            lines.push_back("- filter:");
            w.value("start_frequency", f->start_frequency);
            w.value("end_frequency", f->end_frequency);
            w.value("filter_type", f->filter_type, kSampleFilterTypeNames);
            ok &= w.envelope("frequency_envelope", f->frequency_envelope);
            ok &= w.envelope("resonance_envelope", f->resonance_envelope);
            w.value("slot", f->slot);
        } else {
            // The branches above have ruled out the four known commands. std::get would throw for
            // a further alternative that had no branch of its own.
            lines.push_back("- unknown: " + std::to_string(std::get<UnknownCommand>(command).code));
        }
    }
    if (lines.empty()) lines.push_back("[]");
    return ok;
}

}  // namespace

// init_codec finds codecs through its kCodecs table, so a new one defined here must be listed
// there as well.
const InitCodec kSdistCodec{"sdist", &read_sdist, &write_sdist};
const InitCodec kFungusCodec{"fungus", &read_fungus, &write_fungus};
const InitCodec kSamplegenCodec{"samplegen", &read_samplegen, &write_samplegen};

}  // namespace halvenmoor::songtool
