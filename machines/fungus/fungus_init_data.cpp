#include "fungus_init_data.h"

#include <string>

#include "dsp/byte_cursor.h"

namespace halvenmoor {

FungusInitData FungusInitData::decode(std::span<const uint8_t> data) {
    FungusInitData d;
    ByteCursor cursor(data);
    for (EnvelopeDefinition& e : d.envelopes) {
        e.reset();
        e.read(cursor);
    }
    return d;
}

std::vector<uint8_t> FungusInitData::encode() const {
    std::vector<uint8_t> out;
    for (const EnvelopeDefinition& e : envelopes) e.write(out);
    return out;
}

void FungusInitData::validate(std::span<const uint8_t> data, Problems& problems) {
    ByteCursor cursor(data);
    EnvelopeDefinition e;
    for (int i = 0; i < kEnvelopeCount; ++i) {
        const std::string name =
            "fungus " + std::string(kRoleNames[static_cast<std::size_t>(i)]) + " envelope";
        e.reset();
        const bool complete = read_envelope_checked(cursor, e, name, problems);
        validate_envelope(e, kTimeScale, name, problems);
        // An envelope without points never runs out, so a voice that has played never goes
        // idle and keeps costing its silent work until the song ends.
        if (complete && e.count == 0)
            problems.push_back({true, name + " has no points: a voice that has played never goes "
                                             "idle; give it one point"});
        if (!complete) return;
    }
}

}  // namespace halvenmoor
