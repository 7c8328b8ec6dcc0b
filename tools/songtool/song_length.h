#pragma once

#include <cstdint>

#include "player/song.h"

namespace halvenmoor::songtool {

struct SongLength {
    uint64_t ticks = 0;   // the end tick
    uint64_t frames = 0;  // output frames until the end tick, with every tempo change
};

// Follows the tempo the way the sequencer does (the master's first sequence track drives
// its tempo patterns) without rendering anything.
SongLength song_length(const Song& song);

}  // namespace halvenmoor::songtool
