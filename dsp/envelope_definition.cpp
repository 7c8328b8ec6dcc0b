/*
 * Converts envelope definitions to and from their packed init-data form and checks their limits.
 * read() and write() mirror each other field by field, and read_envelope_checked() wraps read() to
 * report a bad count or truncated data. validate_envelope() is a separate step on a definition
 * already read, using the two limit functions. Findings are appended to the caller's Problems
 * list, and the definition is left as read.
 */
#include "dsp/envelope_definition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace halvenmoor {

void EnvelopeDefinition::reset() {
    count = 0;
    points.fill(EnvelopePoint{});
}

int16_t EnvelopeDefinition::read(ByteCursor& cursor) {
    const int16_t stored = cursor.i16();
    // Points from count onwards keep their earlier contents, so loops must stop at count.
    count = std::clamp<int32_t>(stored, 0, kMaxPoints);
    for (int i = 0; i < count; ++i) {
        EnvelopePoint& p = points[i];
        // The fields take 2 + 2 + 2 + 2 + 8 + 1 = 17 bytes; a change here must be matched in
        // write() and kPointBytes.
        p.time0 = cursor.u16();
        p.level0 = cursor.u16();
        p.time1 = cursor.i16();
        p.level1 = cursor.u16();
        p.curve = cursor.f64();
        p.flag = cursor.i8();
    }
    // A stored count of 203 skips 3 x 17 = 51 bytes.
    if (stored > kMaxPoints) cursor.skip(static_cast<size_t>(stored - kMaxPoints) * kPointBytes);
    return stored;
}

void EnvelopeDefinition::write(std::vector<uint8_t>& out) const {
    append_i16(out, static_cast<int16_t>(count));
    for (int i = 0; i < count; ++i) {
        const EnvelopePoint& p = points[i];
        append_u16(out, p.time0);
        append_u16(out, p.level0);
        append_i16(out, p.time1);
        append_u16(out, p.level1);
        append_f64(out, p.curve);
        append_i8(out, p.flag);
    }
}

int32_t max_envelope_segment_ms(int time_scale) {
    return std::numeric_limits<int32_t>::max() / (std::max(time_scale, 1) * 44100);
}

double max_envelope_curve() {
    // The largest double whose 1000th power stays below the largest finite double.
    static const double limit = [] {
        // The root, about 2.034, is itself rounded, so the loops move it by single representable
        // steps to the exact boundary.
        double c = std::pow(std::numeric_limits<double>::max(), 1e-3);
        while (!std::isfinite(std::pow(c, 1000.0))) c = std::nextafter(c, 0.0);
        while (std::isfinite(std::pow(std::nextafter(c, 3.0), 1000.0))) c = std::nextafter(c, 3.0);
        return c;
    }();
    return limit;
}

void validate_envelope(const EnvelopeDefinition& definition, int time_scale, std::string_view name,
                       Problems& problems) {
    const int32_t max_ms = max_envelope_segment_ms(time_scale);
    const double max_curve = max_envelope_curve();
    // Point 0 has no segment before it, so an envelope of one point or none passes.
    for (int i = 1; i < definition.count; ++i) {
        const EnvelopePoint& p = definition.points[i];
        // A segment's length at morph m is below the distance between the interpolated
        // times of its two points plus one, and that distance is linear in m, so the
        // longest segment over 0..1 lies at morph 0 or morph 1.
        const int32_t longest = std::max<int32_t>(p.time0, p.time0 + p.time1);
        if (longest > max_ms) {
            problems.push_back({false, std::string(name) + ": point " + std::to_string(i) + " is " +
                                           std::to_string(longest) +
                                           " ms after the previous one; at most " +
                                           std::to_string(max_ms) + " ms"});
        }
        // The negated range test also catches NaN, for which both comparisons are false.
        if (!(p.curve >= 0.0 && p.curve <= max_curve)) {
            problems.push_back({false, std::string(name) + ": point " + std::to_string(i) +
                                           " has curve " + std::to_string(p.curve) +
                                           "; a curve must lie in 0.." +
                                           std::to_string(max_curve)});
        }
    }
}

bool read_envelope_checked(ByteCursor& cursor, EnvelopeDefinition& definition,
                           std::string_view name, Problems& problems) {
    // The cursor's overrun flag stays set, so its earlier state is kept to report only an overrun
    // that begins in this definition.
    const bool overrun_before = cursor.overrun();
    const int16_t stored = definition.read(cursor);
    bool ok = true;
    if (stored > EnvelopeDefinition::kMaxPoints) {
        problems.push_back(
            {false, std::string(name) + " has " + std::to_string(stored) + " points; at most 200"});
        ok = false;
    }
    if (!overrun_before && cursor.overrun()) {
        problems.push_back({false, std::string(name) + " runs past the end of the init data"});
        ok = false;
    }
    return ok;
}

}  // namespace halvenmoor
