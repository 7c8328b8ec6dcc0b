/*
 * Moves envelopes between YAML points, the EnvelopeDefinition in memory and the bytes of an image.
 * read_envelope goes on after a bad point or field, so that one pass reports them all, and its
 * result tells whether the definition is usable. write_envelope leaves out fields whose value the
 * reader fills in by itself, so the defaults of the two must stay the same or a song would change
 * when written and read again.
 */
#include "envelope_codec.h"

#include <cmath>

#include "param_values.h"

namespace halvenmoor::songtool {
namespace {

constexpr std::string_view kPointKeys[] = {"time0", "level0", "time1", "level1", "curve", "flag"};

}  // namespace

bool read_envelope(const YamlNode& node, std::string_view name, InitReporter& report,
                   EnvelopeDefinition& out) {
    out.reset();
    if (node.is_null()) return true;  // no points
    if (!node.is_sequence()) {
        report.error(node, std::string(name) + " must be a list of points");
        return false;
    }
    // Tested before the loop, which indexes out.points by list position without a bounds check of
    // its own.
    if (node.items.size() > static_cast<size_t>(EnvelopeDefinition::kMaxPoints)) {
        report.error(node, std::string(name) + " has " + std::to_string(node.items.size()) +
                               " points; at most 200");
        return false;
    }
    bool ok = true;
    // The count includes points that turn out bad, so after a false result the definition is
    // partly filled and not to be used.
    out.count = static_cast<int32_t>(node.items.size());
    for (size_t i = 0; i < node.items.size(); ++i) {
        const YamlNode& p = node.items[i];
        const std::string what = std::string(name) + " point " + std::to_string(i);
        if (!p.is_map()) {
            report.error(p, what + " must be a map of time0, level0, time1, level1, curve, flag");
            ok = false;
            continue;
        }
        // With &= a wrong key does not stop the reading, and the point's fields are still checked
        // and reported.
        ok &= check_keys(p, kPointKeys, what, report);
        EnvelopePoint& point = out.points[i];
        int64_t v = 0;
        if (const YamlNode* n = find_key(p, "time0")) {
            if (read_int(*n, 0, 65535, what + " time0", report, v))
                point.time0 = static_cast<uint16_t>(v);
            else
                ok = false;
        }
        if (const YamlNode* n = find_key(p, "level0")) {
            if (read_int(*n, 0, 65535, what + " level0", report, v))
                point.level0 = static_cast<uint16_t>(v);
            else
                ok = false;
        }
        if (const YamlNode* n = find_key(p, "time1")) {
            if (read_int(*n, -32768, 32767, what + " time1", report, v))
                point.time1 = static_cast<int16_t>(v);
            else
                ok = false;
        }
        // Has to stand between the two levels: {level0: 500} then gives level1 500 as well, and a
        // level1 in the map still replaces it.
        point.level1 = point.level0;
        if (const YamlNode* n = find_key(p, "level1")) {
            if (read_int(*n, 0, 65535, what + " level1", report, v))
                point.level1 = static_cast<uint16_t>(v);
            else
                ok = false;
        }
        if (const YamlNode* n = find_key(p, "curve")) {
            ok &= read_double(*n, what + " curve", report, point.curve);
        } else if (i > 0) {
            report.error(p, what + " gives no curve");
            ok = false;
        }
        if (const YamlNode* n = find_key(p, "flag")) {
            if (n->is_scalar() && n->scalar == "loop_start") {
                point.flag = kEnvelopeLoopStartFlag;
            } else if (n->is_scalar() && n->scalar == "loop_end") {
                // The two names are tried before the number, so any other word ends in read_int,
                // whose label lists the names.
                point.flag = kEnvelopeLoopEndFlag;
            } else if (read_int(*n, -128, 127, what + " flag (loop_start, loop_end or)", report,
                                v)) {
                point.flag = static_cast<int8_t>(v);
            } else {
                ok = false;
            }
        }
    }
    return ok;
}

void write_envelope(const EnvelopeDefinition& definition, std::vector<std::string>& lines) {
    for (int i = 0; i < definition.count; ++i) {
        const EnvelopePoint& p = definition.points[i];
        std::vector<std::string> parts;
        if (p.time0 != 0) parts.push_back("time0: " + std::to_string(p.time0));
        // Written even when it is 0, so a point of nothing but defaults reads {level0: 0} instead
        // of empty braces.
        parts.push_back("level0: " + std::to_string(p.level0));
        if (p.time1 != 0) parts.push_back("time1: " + std::to_string(p.time1));
        if (p.level1 != p.level0) parts.push_back("level1: " + std::to_string(p.level1));
        // Later points always give their curve because the reader demands it. On point 0, -0.0
        // compares equal to 0.0; without signbit it would be left out and come back as +0.0, which
        // has different bytes.
        if (i > 0 || p.curve != 0.0 || std::signbit(p.curve))
            parts.push_back("curve: " + format_double(p.curve));
        if (p.flag == kEnvelopeLoopStartFlag)
            parts.push_back("flag: loop_start");
        else if (p.flag == kEnvelopeLoopEndFlag)
            parts.push_back("flag: loop_end");
        else if (p.flag != 0)
            parts.push_back("flag: " + std::to_string(p.flag));
        std::string line = "- {";
        for (size_t k = 0; k < parts.size(); ++k) line += (k ? ", " : "") + parts[k];
        lines.push_back(line + "}");
    }
}

bool decode_envelope(ByteCursor& cursor, EnvelopeDefinition& out) {
    const size_t start = cursor.position();
    const bool overrun_before = cursor.overrun();
    out.reset();
    const int16_t stored = out.read(cursor);
    if (stored < 0 || stored > EnvelopeDefinition::kMaxPoints) return false;
    // An overrun flagged before this call belongs to an earlier read, so just a change from clear
    // to set counts against this envelope.
    if (!overrun_before && cursor.overrun()) return false;
    // Every curve must be a finite number for the song to hold it as text.
    for (int i = 0; i < out.count; ++i)
        if (!std::isfinite(out.points[i].curve)) return false;
    // The count takes 2 bytes and a point 17: four 16-bit fields, an 8-byte curve and a flag byte.
    // Three points must therefore have moved the cursor by 53.
    return cursor.position() - start == 2 + 17 * static_cast<size_t>(out.count);
}

}  // namespace halvenmoor::songtool
