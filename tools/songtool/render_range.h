#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "player/block_render.h"
#include "player/song.h"
#include "song_length.h"

namespace halvenmoor::songtool {

// A stretch of the song in output frames: [from, to).
struct FrameRange {
    uint64_t from = 0;
    uint64_t to = UINT64_MAX;
};

// Reads a time of the song: seconds (`12.5`), minutes and seconds (`1:04`, `1:04.5`) or a
// bar (`bar:N`, bars of 4 x tpb ticks at the song's first tpb, the first bar is 1), as the
// frame at which it starts. False with `error` set when `text` is none of these.
bool parse_song_time(const std::string& text, const TempoMap& tempo, uint32_t tpb,
                     uint64_t& frame, std::string& error);

// Holds machines muted for the whole render, whatever the sequence does: with `solo`, every
// machine but those named and those on their way to the master; and every machine named in
// `mute`. Names are the song's machine names (index = record index). False with `error` set
// for a name the song does not have, or for the master.
bool hold_mutes(Song& song, const std::vector<std::string>& names,
                const std::vector<std::string>& solo, const std::vector<std::string>& mute,
                std::string& error);

class StemLevels;

// Watches every machine's output during a render, installed as the song's observer: keeps
// each machine's block (unless `keep` is false), and gives `levels` each machine's frames in
// the range as they come, while they are still in the cache. A machine that reported
// silence, or that was not evaluated, holds silence.
class BlockTap final : public PieceObserver {
  public:
    explicit BlockTap(size_t machine_count, StemLevels* levels = nullptr, bool keep = true);
    void machine_output(int slot_index, const float* buffer, int frames) override;
    // Machine `slot`'s block, kBlockFrames interleaved stereo frames in the graph's 16-bit
    // units; valid after finish_block, when the tap keeps the blocks.
    const float* block(size_t slot) const { return pending_[slot].data(); }
    size_t machine_count() const { return given_.size(); }
    // Before each block: frames [first, first + count) of it lie in the range.
    void start_block(int first, int count);
    // After it: `output` when the block reaches the output (the one in which the song ends
    // does not).
    void finish_block(bool output);

  private:
    std::vector<std::vector<float>> pending_;
    std::vector<int> given_;  // frames each machine has given of the block
    StemLevels* levels_;
    bool keep_;
    int first_ = 0;
    int count_ = 0;
};

// Renders a song from its start, block after block as the player does, and says which of
// each block's frames fall in `range`: the frames before it are rendered all the same, so
// that every machine's state is what it would be.
class RangeRenderer {
  public:
    RangeRenderer(Song& song, FrameRange range, BlockTap* tap);

    // Renders the next block. False when there is nothing more to give (the song or the range
    // has ended); else block()[first() .. first() + count()) frames are in the range
    // (count() is 0 before it).
    bool step();
    const int16_t* block() const { return block_.data(); }
    int first() const { return first_; }
    int count() const { return count_; }
    // Frames rendered so far, those before the range included.
    uint64_t frames_rendered() const { return position_; }

  private:
    Song& song_;
    FrameRange range_;
    BlockTap* tap_;
    std::array<int16_t, 2 * kBlockFrames> block_{};
    uint64_t position_ = 0;  // frame at which the next block starts
    int first_ = 0;
    int count_ = 0;
    bool done_ = false;
};

// Renders the range and hands each block's frames in it to `sink` (interleaved stereo frames
// and their count), after the tap has the block. Returns the frames rendered.
uint64_t render_range(Song& song, FrameRange range, BlockTap* tap,
                      const std::function<void(const int16_t* frames, int first, int count)>& sink);

}  // namespace halvenmoor::songtool
