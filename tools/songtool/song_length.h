#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "player/song.h"

namespace halvenmoor::songtool {

struct SongLength {
    uint64_t ticks = 0;   // the end tick
    uint64_t frames = 0;  // output frames until the end tick, with every tempo change
};

// m:ss.d of a frame count, the tenths cut (1:04.5).
std::string position_text(uint64_t frames);

// Where each tick starts, in output frames, following the tempo the way the sequencer does
// (the master's first sequence track drives its tempo patterns) without rendering anything.
class TempoMap {
  public:
    explicit TempoMap(const Song& song);

    // The frame at which `tick` starts (ticks after the end tick go on at the last tempo).
    uint64_t frame_at_tick(uint64_t tick) const;
    // The tick that is playing at `frame` (the end tick at and after the end).
    uint64_t tick_at_frame(uint64_t frame) const;
    SongLength length() const { return length_; }

  private:
    // The stretch from one tempo event to the next: from `tick` (starting at `frame`) the
    // rows first..first + rows - 1 of a tempo pattern play, one per tick (`sums` holds the
    // pattern's running frame sums), and then each tick lasts `hold` frames.
    struct Stretch {
        uint64_t tick = 0;
        uint64_t frame = 0;
        const std::vector<uint64_t>* sums = nullptr;
        uint64_t first = 0;
        uint64_t rows = 0;
        uint64_t hold = 0;
    };
    std::map<int, std::vector<uint64_t>> sums_;  // by pattern number, for the patterns played
    std::vector<Stretch> stretches_;             // by tick, never empty
    SongLength length_;
};

// The song's length in ticks and frames.
SongLength song_length(const Song& song);

}  // namespace halvenmoor::songtool
