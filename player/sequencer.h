#pragma once

#include <cstdint>

#include "song.h"

namespace halvenmoor {

// Renders `frames` interleaved stereo 16-bit frames of the song into `out`, cutting them at
// tick starts. At each tick start it checks for the end of the song, performs that tick's
// sequence events, applies the master's tempo row and marks every machine's rows as due.
// When the end tick is reached the call returns early with song_ended set and the rest of
// `out` unwritten; every later call returns at once.
void render_frames(Song& song, int16_t* out, int frames);

// Frames per tick that a master tempo row sets: a BPM of 0xFFFF or a TPB of 0xFF falls back
// to the master parameter block, not to an earlier row.
int32_t tempo_row_samples_per_tick(const Song& song, const uint8_t* row);

// Applies one machine's due pattern rows (gain row, blocks, tick) for every pattern slot
// that holds a pattern, slot 0 first.
void apply_rows(MachineSlot& slot);

}  // namespace halvenmoor
