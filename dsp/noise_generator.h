#pragma once

#include <array>
#include <cstdint>

namespace halvenmoor {

// Additive lagged generator over four 16-bit words: each draw is the sum of the four words
// modulo 65536, which then replaces the oldest word. Machines seed it when they initialise,
// so every machine of a type produces the same sequence.
struct NoiseGenerator {
    static constexpr std::array<uint16_t, 4> kSeed = {26474, 13075, 18376, 31291};

    std::array<uint16_t, 4> words = kSeed;

    void seed() { words = kSeed; }

    // The next value, read as signed 16-bit (-32768..32767).
    int16_t next() {
        const uint16_t s = static_cast<uint16_t>(words[0] + words[1] + words[2] + words[3]);
        words = {words[1], words[2], words[3], s};
        return static_cast<int16_t>(s);
    }
};

}  // namespace halvenmoor
