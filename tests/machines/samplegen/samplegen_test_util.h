#pragma once

#include <cmath>
#include <initializer_list>
#include <vector>

#include "dsp/envelope_definition.h"
#include "machines/samplegen/sample_program.h"
#include "machines/samplegen/samplegen_machine.h"

namespace halvenmoor::test {

// A point with its level as a fraction of full scale (exact for multiples of 1/5).
struct Pt {
    int time_ms;
    double level;
    double curve = 1.0;
};

inline EnvelopeDefinition envelope(std::initializer_list<Pt> pts) {
    EnvelopeDefinition d;
    for (const Pt& p : pts) {
        EnvelopePoint& e = d.points[d.count++];
        e.time0 = static_cast<uint16_t>(p.time_ms);
        e.level0 = e.level1 = static_cast<uint16_t>(std::lround(p.level * 65535.0));
        e.curve = p.curve;
    }
    return d;
}

// An envelope that runs out on its first step: value 0 from then on.
inline EnvelopeDefinition run_out() {
    return envelope({{0, 0.0}});
}

// An envelope that holds `level` for a second.
inline EnvelopeDefinition hold(double level) {
    return envelope({{0, level}, {1000, level, 1.0}});
}

inline GenerateCommand sine(int hz, int length, int slot) {
    GenerateCommand g;
    g.start_frequency = g.end_frequency = static_cast<uint16_t>(hz);
    g.length = static_cast<uint16_t>(length);
    g.mode = kSine;
    g.frequency_envelope = run_out();
    g.slot = static_cast<int8_t>(slot);
    return g;
}

inline EnvelopeCommand envelope_command(int length, const EnvelopeDefinition& d, int slot) {
    EnvelopeCommand e;
    e.length = static_cast<uint16_t>(length);
    e.envelope = d;
    e.slot = static_cast<int8_t>(slot);
    return e;
}

// Runs a program on a fresh machine through its init data.
struct Built {
    SongTiming timing;
    SamplegenMachine machine{timing};
};

inline void build(SamplegenMachine& m, const SampleProgram& program) {
    const std::vector<uint8_t> bytes = encode_sample_program(program);
    m.init(bytes);
}

}  // namespace halvenmoor::test
