#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dsp/byte_cursor.h"
#include "machine_api/problems.h"

namespace halvenmoor {

// One breakpoint. Times are milliseconds; levels 0..65535 stand for 0.0..1.0. The morph
// factor given at trigger interpolates between the "0" and the "1" values.
struct EnvelopePoint {
    uint16_t time0 = 0;   // ms from the previous point at morph 0 (unused for point 0)
    uint16_t level0 = 0;  // level at morph 0
    int16_t time1 = 0;    // ms added to time0 at morph 1
    uint16_t level1 = 0;  // level at morph 1
    double curve = 0.0;   // steepness of the segment ending here: over the whole segment
                          // the curve grows by curve^1000 (unused for point 0)
    int8_t flag = 0;      // 1 loop start, 2 loop end (sustain point), other values nothing
};

inline constexpr int8_t kEnvelopeLoopStartFlag = 1;
inline constexpr int8_t kEnvelopeLoopEndFlag = 2;

// A breakpoint envelope as machines store it in their init data: a signed 16-bit point
// count, then 17 packed bytes per point (time0, level0, time1, level1, curve as an IEEE
// double, flag).
struct EnvelopeDefinition {
    static constexpr int kMaxPoints = 200;
    static constexpr int kPointBytes = 17;

    int32_t count = 0;  // points held, 0..kMaxPoints
    std::array<EnvelopePoint, kMaxPoints> points{};

    // Count 0, all points zero.
    void reset();

    // Reads one definition and moves the cursor past it: 2 + 17 x count bytes. A count of
    // 0 or less reads no points. Of a count above 200 the first 200 points are kept and the
    // rest skipped, so the cursor still lands after the definition. Bytes past the end of
    // the data read as 0 (see ByteCursor). Returns the count as stored in the data.
    int16_t read(ByteCursor& cursor);

    // Appends the definition in its init-data form (2 + 17 x count bytes).
    void write(std::vector<uint8_t>& out) const;
};

// Longest segment, in ms, whose sample count (ms x time_scale x 44100) fits a signed 32-bit
// integer: 48,695 ms at time scale 1, 24,347 ms at time scale 2.
int32_t max_envelope_segment_ms(int time_scale);

// Largest curve whose 1000th power is finite. Above it a segment's coefficients overflow
// and the envelope turns into NaN.
double max_envelope_curve();

// Checks the limits a definition must respect to run as intended at `time_scale`: every
// segment, at any morph in 0..1, no longer than max_envelope_segment_ms; every curve not
// negative and not above max_envelope_curve (NaN fails too). Messages start with `name`.
void validate_envelope(const EnvelopeDefinition& definition, int time_scale, std::string_view name,
                       Problems& problems);

// Reads one definition from init data like EnvelopeDefinition::read, and reports a count
// above 200 and a definition that runs past the end of the data. Returns false when either
// happened. The limits of validate_envelope are not checked here.
bool read_envelope_checked(ByteCursor& cursor, EnvelopeDefinition& definition,
                           std::string_view name, Problems& problems);

}  // namespace halvenmoor
