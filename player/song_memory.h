#pragma once

#include <cstdint>

namespace halvenmoor {

// The most memory that one song may ask for. The largest machines (the two delays, each a
// ring of 131,072 stereo frames) take about 1.2 MiB with their work buffer, a synthesizer
// 0.6 MiB; a full song of a few dozen machines needs some tens of MiB, so 256 MiB leaves
// room to spare and still refuses a small image that asks for gigabytes.
inline constexpr uint64_t kSongMemoryBudget = uint64_t{256} << 20;

// What a loaded song takes in memory, by what it goes to. The loader adds it up as it
// parses, before anything is allocated for it, and refuses a song beyond the budget.
// Tables that every song shares (the waveform bank, the coefficient tables) are not in it.
struct SongMemory {
    uint64_t machines = 0;  // machine objects, their work buffers, slots and connections
    uint64_t patterns = 0;  // patterns, rows and expanded sparse blocks
    uint64_t sequence = 0;  // tracks, events and their tick order
    uint64_t image = 0;     // the decoded image and the master's mix buffer

    uint64_t total() const { return machines + patterns + sequence + image; }
};

}  // namespace halvenmoor
