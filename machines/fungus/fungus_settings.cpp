#include "fungus_settings.h"

#include <cmath>

namespace halvenmoor {

void FungusSettings::update_unison() {
    // 2^(1/756): a detune spread of 63 moves the outermost copies by almost a semitone.
    constexpr double kDetuneBase = 1.0009172817958016;
    const int u_count = unison_count;
    for (int j = 0; j < u_count; ++j) {
        // Copy position relative to the centre, -(U - 1)/2 .. (U - 1)/2.
        const double u = j - (u_count - 1) * 0.5;
        detune_factor[static_cast<std::size_t>(j)] =
            static_cast<float>(std::pow(kDetuneBase, u * unison_detune / (u_count * 0.5)));
        pan_offset[static_cast<std::size_t>(j)] =
            static_cast<float>(u * unison_spread / ((u_count + 1) * 0.125));
    }
}

}  // namespace halvenmoor
