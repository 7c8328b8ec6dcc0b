#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "player/block_render.h"
#include "player/song.h"
#include "player/wav_dump.h"
#include "render_range.h"

namespace halvenmoor::songtool {

// The blocks that `songtool play` hands to the output ring: the frames of a stretch of the
// song, each pass rendered from the song's start (silently up to the stretch), and with
// `loop` pass after pass without a gap. The song's end (or the stretch's) falls inside a
// block, which is padded with silence; the block after it ends the source.
class StretchBlocks final : public BlockSource {
  public:
    // A song ready to render: decoded, its machines created, the left-out machines muted.
    using Prepare = std::function<std::unique_ptr<Song>()>;

    // `dump` (may be null) receives exactly the stretch's frames, pass after pass.
    StretchBlocks(Prepare prepare, FrameRange range, bool loop, WavDump* dump);
    ~StretchBlocks() override;

    bool render_block(int16_t* block) override;

  private:
    // One pass: its own song, rendered up to the stretch's first block.
    struct Pass {
        std::unique_ptr<Song> song;
        std::unique_ptr<RangeRenderer> renderer;
        bool has_block = false;  // the renderer holds a block with frames of the stretch
    };
    Pass prepare_pass() const;
    // Moves the stretch's next frames into pending_; false when the pass has no more.
    bool refill();

    Prepare prepare_;
    FrameRange range_;
    bool loop_;
    WavDump* dump_;
    Pass pass_;
    std::future<Pass> next_pass_;  // the loop's next pass, made ready while this one plays
    std::vector<int16_t> pending_;  // frames of the stretch not handed over yet
    size_t pending_at_ = 0;
    uint64_t pass_frames_ = 0;  // frames the current pass has given
    bool ended_ = false;
};

}  // namespace halvenmoor::songtool
