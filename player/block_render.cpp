/*
 * Renders one block of the song and blanks all of it if the song has ended.
 */
#include "block_render.h"

#include <algorithm>

#include "sequencer.h"

namespace halvenmoor {

bool render_song_block(Song& song, int16_t* block) {
    render_frames(song, block, kBlockFrames);
    if (!song.song_ended) return true;
    std::fill(block, block + 2 * kBlockFrames, int16_t{0});
    return false;
}

}  // namespace halvenmoor
