#pragma once

#include <cstdint>

#include "song.h"

namespace halvenmoor {

// One output block: 128 frames, 512 bytes.
inline constexpr int kBlockFrames = 128;

// Renders the song's next block into `block` (2 x 128 samples). Returns false when the song
// ended in it: the whole block is then silence, the frames rendered before the end included.
bool render_song_block(Song& song, int16_t* block);

// Where an output ring's blocks come from.
class BlockSource {
  public:
    virtual ~BlockSource() = default;
    // Renders the next block (kBlockFrames frames). Returns false when the source has ended:
    // the whole block is then silence.
    virtual bool render_block(int16_t* block) = 0;
};

// The song from its start to its end, as the player plays it.
class SongBlocks final : public BlockSource {
  public:
    explicit SongBlocks(Song& song) : song_(song) {}
    bool render_block(int16_t* block) override { return render_song_block(song_, block); }

  private:
    Song& song_;
};

}  // namespace halvenmoor
