#pragma once

#include <cstdint>

#include "song.h"

namespace halvenmoor {

// Renders one piece of `n` frames (1..128) of the graph into `out` as interleaved 16-bit
// stereo: every machine reachable from the master is evaluated once, the master mixes its
// inputs with their left and right gains, multiplies by 3 and clips.
void render_chunk(Song& song, int16_t* out, int n);

// Returns the slot's buffer holding `n` frames of its output, or null when the machine is
// silent in this piece. Inputs are evaluated first, depth-first in connection order.
const float* evaluate_slot(Song& song, int slot_index, int n);

}  // namespace halvenmoor
