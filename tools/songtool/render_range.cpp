/*
 * Turns time texts into frames, fixes which machines are heard, and renders a stretch of a song.
 * Rendering runs from frame 0 in whole blocks: RangeRenderer::step works out which frames of the
 * next block lie in the range, tells the tap, renders, and closes the tap's block. In between, the
 * tap collects machine output through machine_output, for which the song must already have it as
 * observer. render_range drives this loop and passes the frames in range to a sink.
 */
#include "render_range.h"

#include <algorithm>
#include <cmath>

#include "param_values.h"
#include "render_report.h"
#include "platform/denormals.h"
#include "machine_api/song_timing.h"

namespace halvenmoor::songtool {

bool parse_song_time(const std::string& text, const TempoMap& tempo, uint32_t tpb,
                     uint64_t& frame, std::string& error) {
    // Set up front for the plain failure returns below; it stays filled on success, so callers
    // must go by the return value.
    error = "'" + text + "' is not a time: give seconds (12.5), m:ss (1:04) or bar:N";
    if (text.rfind("bar:", 0) == 0) {
        const auto bar = parse_number(text.substr(4));
        if (!bar || *bar < 1.0 || *bar != std::floor(*bar) || *bar > 1e9) {
            error = "'" + text + "': bars count from 1 (bar:1 is the start)";
            return false;
        }
        // With tpb 4, bar:3 starts at tick (3 - 1) * 4 * 4 = 32. The cast makes the product 64
        // bits wide.
        frame = tempo.frame_at_tick((static_cast<uint64_t>(*bar) - 1) * 4 * tpb);
        return true;
    }
    double seconds = 0.0;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        const auto s = parse_number(text);
        if (!s) return false;
        seconds = *s;
    } else {
        const auto m = parse_number(text.substr(0, colon));
        const std::string rest = text.substr(colon + 1);
        const auto s = parse_number(rest);
        // Seconds need two characters, no sign and a value below 60: 1:04.5 gives 64.5 s, while
        // 1:4 and 1:75 are refused.
        if (!m || !s || *m != std::floor(*m) || *m < 0.0 || *s >= 60.0 || rest.size() < 2 ||
            rest[0] == '-' || rest[0] == '+')
            return false;
        seconds = *m * 60.0 + *s;
    }
    if (!(seconds >= 0.0) || seconds > 1e7) {
        error = "'" + text + "': a time lies between 0 and 10,000,000 seconds";
        return false;
    }
    frame = static_cast<uint64_t>(std::llround(seconds * kSampleRate));
    return true;
}

// The song is changed only in the last loop, so a bad name leaves it as it was. An index into
// names is used as a slot index.
bool hold_mutes(Song& song, const std::vector<std::string>& names,
                const std::vector<std::string>& solo, const std::vector<std::string>& mute,
                std::string& error) {
    auto index_of = [&](const std::string& name, const char* option) -> int {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) {
                if (i == 0) {
                    error = std::string(option) + ": the master cannot be soloed or muted";
                    return -1;
                }
                return static_cast<int>(i);
            }
        std::string known;
        for (size_t i = 1; i < names.size(); ++i) known += (i > 1 ? ", " : "") + names[i];
        error = std::string(option) + ": the song has no machine '" + name + "' (it has " +
                known + ")";
        return -1;
    };
    const size_t n = song.slots.size();
    std::vector<bool> kept(n, solo.empty());
    for (const std::string& name : solo) {
        const int i = index_of(name, "--solo");
        if (i < 0) return false;
        kept[i] = true;
    }
    // Whatever a kept machine feeds is kept too, up to the master.
    for (bool grew = !solo.empty(); grew;) {
        // Repeated until a pass adds nothing, as a machine may be fed by one with a higher index:
        // if 3 feeds 2 and 2 feeds 1, soloing 3 takes two passes to reach 1.
        grew = false;
        for (size_t j = 1; j < n; ++j)
            if (!kept[j])
                for (int32_t source : song.slots[j].input_indices)
                    if (kept[source]) {
                        kept[j] = true;
                        grew = true;
                        break;
                    }
    }
    // After the solo pass, so a machine named in both lists ends up muted, while those it feeds
    // stay kept.
    for (const std::string& name : mute) {
        const int i = index_of(name, "--mute");
        if (i < 0) return false;
        kept[i] = false;
    }
    // Starts at 1 to leave the master alone. A kept machine's own mute stays as the song has it.
    for (size_t i = 1; i < n; ++i) {
        song.slots[i].held_mute = !kept[i];
        if (!kept[i]) song.slots[i].mute = true;
    }
    return true;
}

BlockTap::BlockTap(size_t machine_count, StemLevels* levels, bool keep)
    : pending_(machine_count), given_(machine_count, 0), levels_(levels), keep_(keep) {
    // Room for a full stereo block, so that collecting pieces does not allocate while rendering.
    if (keep_)
        for (auto& p : pending_) p.reserve(2 * kBlockFrames);
}

namespace {

// Out of the way of the levels, which every render takes: only stem files keep the blocks.
[[gnu::noinline]] void keep(std::vector<float>& pending, const float* buffer, int frames) {
    if (buffer == nullptr)
        pending.insert(pending.end(), 2 * static_cast<size_t>(frames), 0.0f);
    else
        pending.insert(pending.end(), buffer, buffer + 2 * static_cast<size_t>(frames));
}

}  // namespace

void BlockTap::machine_output(int slot_index, const float* buffer, int frames) {
    if (slot_index <= 0 || static_cast<size_t>(slot_index) >= given_.size()) return;
    int& given = given_[slot_index];
    // A machine may give its block in pieces; this one starts at frame `at` and is cut at the
    // block's end. Silent pieces advance the count too, which keeps later ones in place.
    const int at = given;
    const int n = std::min(kBlockFrames - std::min(at, kBlockFrames), std::max(frames, 0));
    given += n;
    if (keep_) keep(pending_[slot_index], buffer, n);
    // Silence adds nothing to the levels.
    if (levels_ == nullptr || buffer == nullptr) return;
    // Overlap of piece and range: with first_ 10, count_ 20 and 8 frames starting at 8, frames 10
    // to 15 count, read from buffer + 4.
    const int from = std::max(at, first_), to = std::min(at + n, first_ + count_);
    if (to > from) levels_->add(static_cast<size_t>(slot_index), buffer + 2 * (from - at), to - from);
}

void BlockTap::start_block(int first, int count) {
    first_ = first;
    count_ = count;
    std::fill(given_.begin(), given_.end(), 0);
    if (keep_)
        for (auto& p : pending_) p.clear();
}

// Pads machines that gave too little, or nothing, to a full block of silence. Without `output` the
// levels drop what this block added.
void BlockTap::finish_block(bool output) {
    if (keep_)
        for (auto& p : pending_) p.resize(2 * kBlockFrames, 0.0f);
    if (levels_ != nullptr) levels_->end_block(count_, output);
}

RangeRenderer::RangeRenderer(Song& song, FrameRange range, BlockTap* tap)
    : song_(song), range_(range), tap_(tap) {
    flush_denormals_to_zero();
}

bool RangeRenderer::step() {
    if (done_ || position_ >= range_.to) return false;
    const uint64_t start = position_;
    const uint64_t begin = std::max(start, range_.from);
    const uint64_t end = std::min(start + kBlockFrames, range_.to);
    // If blocks had 256 frames, the range [300, 600) would give counts of 0, 212 (from frame 44)
    // and 88. The cap keeps a distant range start within an int.
    first_ = static_cast<int>(std::min<uint64_t>(begin - start, kBlockFrames));
    count_ = end > begin ? static_cast<int>(end - begin) : 0;
    if (tap_ != nullptr) tap_->start_block(first_, count_);
    const bool rendered = render_song_block(song_, block_.data());
    if (tap_ != nullptr) tap_->finish_block(rendered);
    // The block in which the song ends is not counted or handed out, and done_ keeps later calls
    // from rendering again.
    if (!rendered) {
        done_ = true;
        return false;
    }
    position_ += kBlockFrames;
    return true;
}

// The sink gets a pointer into the renderer's own block, which the next step overwrites. The
// result counts whole blocks, so it can exceed range.to.
uint64_t render_range(Song& song, FrameRange range, BlockTap* tap,
                      const std::function<void(const int16_t*, int, int)>& sink) {
    RangeRenderer renderer(song, range, tap);
    while (renderer.step())
        if (renderer.count() > 0)
            sink(renderer.block() + 2 * renderer.first(), renderer.first(), renderer.count());
    return renderer.frames_rendered();
}

}  // namespace halvenmoor::songtool
