#include "machine_codecs.h"

#include <cmath>

#include "envelope_codec.h"
#include "machines/dynamics/sdist_machine.h"

namespace halvenmoor::songtool {
namespace {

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

bool write_sdist(std::span<const uint8_t> data, std::vector<std::string>& lines) {
    const SdistSetup setup = SdistSetup::decode(data);
    if (!finite_curves(setup.envelope) ||
        setup.encode() != std::vector<uint8_t>(data.begin(), data.end()))
        return false;
    write_envelope_value(setup.envelope, lines);
    return true;
}

}  // namespace

const InitCodec kSdistCodec{"sdist", &read_sdist, &write_sdist};

}  // namespace halvenmoor::songtool
