/*
 * Fills fixed-size audio blocks from rendered passes of a song. prepare_pass steps a new renderer
 * to its first block with frames, refill copies such a block into pending_ and steps on, and
 * render_block cuts pending_ to the output size. When looping, a background task prepares the
 * following pass; its result is taken before another task starts, so no two run at once.
 */
#include "stretch_blocks.h"

#include <algorithm>

#include "platform/denormals.h"

namespace halvenmoor::songtool {

StretchBlocks::StretchBlocks(Prepare prepare, FrameRange range, bool loop, WavDump* dump)
    : prepare_(std::move(prepare)), range_(range), loop_(loop), dump_(dump) {
    pass_ = prepare_pass();
    if (loop_) next_pass_ = std::async(std::launch::async, [this] { return prepare_pass(); });
}

StretchBlocks::~StretchBlocks() {
    // The task works on this object's prepare_ and range_, so it must finish before the members
    // are destroyed.
    if (next_pass_.valid()) next_pass_.wait();
}

StretchBlocks::Pass StretchBlocks::prepare_pass() const {
    // Every thread that renders flushes denormals, so that all passes sound the same.
    flush_denormals_to_zero();
    Pass p;
    p.song = prepare_();
    p.renderer = std::make_unique<RangeRenderer>(*p.song, range_, nullptr);
    while (p.renderer->step())
        if (p.renderer->count() > 0) {
            p.has_block = true;
            break;
        }
    return p;
}

bool StretchBlocks::refill() {
    pending_.clear();
    pending_at_ = 0;
    if (!pass_.has_block) return false;
    const RangeRenderer& r = *pass_.renderer;
    const int16_t* frames = r.block() + 2 * r.first();
    pending_.assign(frames, frames + 2 * r.count());
    if (dump_ != nullptr) dump_->append(frames, r.count());
    pass_frames_ += static_cast<uint64_t>(r.count());
    // Stepping after the copy looks one block ahead, so the next call knows whether anything is
    // left. Unlike in prepare_pass, a block without frames ends the pass here.
    pass_.has_block = pass_.renderer->step() && pass_.renderer->count() > 0;
    return true;
}

bool StretchBlocks::render_block(int16_t* block) {
    if (ended_) {
        std::fill(block, block + 2 * kBlockFrames, int16_t{0});
        return false;
    }
    int filled = 0;
    while (filled < kBlockFrames) {
        if (pending_at_ == pending_.size() && !refill()) {
            // The pass is over: start the next one, or end.
            if (!loop_ || pass_frames_ == 0) break;
            pass_ = next_pass_.get();
            pass_frames_ = 0;
            next_pass_ = std::async(std::launch::async, [this] { return prepare_pass(); });
            continue;
        }
        // Counted in samples, two to a frame: with 300 pending and room for 100 frames, 200 are
        // taken and 100 wait for the next call.
        const size_t take = std::min(pending_.size() - pending_at_,
                                     2 * static_cast<size_t>(kBlockFrames - filled));
        std::copy_n(pending_.data() + pending_at_, take, block + 2 * filled);
        pending_at_ += take;
        filled += static_cast<int>(take / 2);
    }
    // A partly filled block still returns true; the next call then finds nothing to add and ends
    // the source for good.
    if (filled == 0) {
        ended_ = true;
        std::fill(block, block + 2 * kBlockFrames, int16_t{0});
        return false;
    }
    std::fill(block + 2 * filled, block + 2 * kBlockFrames, int16_t{0});
    return true;
}

}  // namespace halvenmoor::songtool
