#pragma once

#include <cstdint>
#include <vector>

#include "player/song.h"

namespace halvenmoor::songtool {

struct SongLength {
    uint64_t ticks = 0;   // the end tick
    uint64_t frames = 0;  // output frames until the end tick, with every tempo change
};

// Where each tick starts, in output frames, following the tempo the way the sequencer does
// (the master's first sequence track drives its tempo patterns) without rendering anything.
class TempoMap {
  public:
    explicit TempoMap(const Song& song);

    // The frame at which `tick` starts (ticks at or after the end tick: the end frame and
    // beyond, at the last tempo).
    uint64_t frame_at_tick(uint64_t tick) const;
    // The tick that is playing at `frame` (the end tick at and after the end).
    uint64_t tick_at_frame(uint64_t frame) const;
    SongLength length() const { return length_; }

  private:
    // From `tick` on, ticks last `samples_per_tick` frames each, starting at `frame`.
    struct Run {
        uint64_t tick;
        uint64_t frame;
        uint64_t samples_per_tick;
    };
    std::vector<Run> runs_;  // by tick, never empty
    SongLength length_;
};

inline SongLength song_length(const Song& song) {
    return TempoMap(song).length();
}

}  // namespace halvenmoor::songtool
