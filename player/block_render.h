#pragma once

#include <cstdint>

#include "song.h"

namespace halvenmoor {

// One output block: 128 frames, 512 bytes.
inline constexpr int kBlockFrames = 128;

// Renders the song's next block into `block` (2 x 128 samples). Returns false when the song
// ended in it: the whole block is then silence, the frames rendered before the end included.
bool render_song_block(Song& song, int16_t* block);

}  // namespace halvenmoor
