#pragma once

#include <cmath>
#include <initializer_list>

#include "dsp/envelope_definition.h"

namespace halvenmoor::test {

// A point given with levels as fractions of full scale (exact when they are multiples of
// 1/5, since 65535 = 5 x 13107).
struct Pt {
    int time0;
    double level;
    double curve = 1.0;
    int flag = 0;
    int time1 = 0;
    double level1 = -1.0;  // -1: same as level
};

inline EnvelopeDefinition make_envelope(std::initializer_list<Pt> pts) {
    EnvelopeDefinition d;
    for (const Pt& p : pts) {
        EnvelopePoint& e = d.points[d.count++];
        e.time0 = static_cast<uint16_t>(p.time0);
        e.level0 = static_cast<uint16_t>(std::lround(p.level * 65535.0));
        e.time1 = static_cast<int16_t>(p.time1);
        e.level1 =
            static_cast<uint16_t>(std::lround((p.level1 < 0 ? p.level : p.level1) * 65535.0));
        e.curve = p.curve;
        e.flag = static_cast<int8_t>(p.flag);
    }
    return d;
}

// Value t samples into a segment of L samples with curve c that runs from v0 to target:
// v0 + (target - v0) x (1 - c^(1000 t / L)) / (1 - c^1000).
inline double segment_value(double v0, double target, double c, int L, int t) {
    if (c == 1.0) return v0 + (target - v0) * t / L;
    return v0 + (target - v0) * (1.0 - std::pow(c, 1000.0 * t / L)) / (1.0 - std::pow(c, 1000.0));
}

}  // namespace halvenmoor::test
