#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/envelope_definition.h"
#include "machine_api/problems.h"

namespace halvenmoor {

// A synthesizer's init data in structured form: its five envelope definitions, stored one
// after the other in this order.
struct FungusInitData {
    enum Role { kAmplitude = 0, kPitch = 1, kFilterA = 2, kFilterB = 3, kPhaseModulation = 4 };
    static constexpr int kEnvelopeCount = 5;
    // Each role's name, in storage order, as an author writes it.
    static constexpr std::array<std::string_view, kEnvelopeCount> kRoleNames = {
        "amplitude", "pitch", "filter_a", "filter_b", "phase_modulation"};
    // The synthesizer runs its envelopes at 88,200 Hz.
    static constexpr int kTimeScale = 2;

    std::array<EnvelopeDefinition, kEnvelopeCount> envelopes{};

    // Reads the five definitions as the machine does. Bytes past the end read as 0.
    static FungusInitData decode(std::span<const uint8_t> data);
    // The init-data bytes of the five definitions.
    std::vector<uint8_t> encode() const;

    // Reads the five definitions and reports a point count above 200, data that ends inside
    // a definition, and the limits each definition must respect at the synthesizer's time
    // scale. Messages name the envelope by its role.
    static void validate(std::span<const uint8_t> data, Problems& problems);
};

}  // namespace halvenmoor
