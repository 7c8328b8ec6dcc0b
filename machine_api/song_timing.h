#pragma once

#include <cstdint>

namespace halvenmoor {

// Output frames per second of everything the player renders.
inline constexpr int32_t kSampleRate = 44100;

// The song's clock as machines see it. The song owns one; every machine of that song
// receives a reference at construction and reads it in tick() and process().
struct SongTiming {
    // Output frames per tick: 2,646,000 / (BPM x TPB), integer division.
    int32_t samples_per_tick = 0;
};

// 2,646,000 is 44,100 x 60: frames per minute divided by ticks per minute.
inline constexpr int32_t samples_per_tick_for(uint32_t bpm, uint32_t tpb) {
    return static_cast<int32_t>(2646000u / (bpm * tpb));
}

}  // namespace halvenmoor
