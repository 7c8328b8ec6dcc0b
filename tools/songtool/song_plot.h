#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player/song.h"
#include "render_range.h"

namespace halvenmoor::songtool {

// Each machine's stem level over the song, in buckets of a fixed number of frames.
class LevelTrack {
  public:
    LevelTrack(size_t machine_count, uint64_t bucket_frames);
    // Frames [first, first + count) of the tap's block.
    void add(const BlockTap& tap, int first, int count);
    uint64_t bucket_frames() const { return bucket_frames_; }
    size_t buckets() const { return squares_.empty() ? 0 : squares_[0].size(); }
    // The RMS of machine `slot` over buckets [b, e) in dBFS of the 16-bit full scale.
    double rms_dbfs(size_t slot, size_t b, size_t e) const;

  private:
    uint64_t bucket_frames_;
    uint64_t frames_ = 0;
    std::vector<std::vector<double>> squares_;  // [machine][bucket], in 16-bit units squared
};

// What the plot shows beside the song itself.
struct PlotInput {
    std::string title;
    std::vector<std::string> machine_names;
    std::vector<std::vector<std::string>> pattern_names;
    const LevelTrack* levels = nullptr;
    std::vector<double> shortterm_lufs;  // one per levels->bucket_frames() frames
    double integrated_lufs = 0.0;
    uint64_t frames = 0;  // the rendered length
};

// The song's arrangement as a self-contained SVG picture: a time axis in bars and m:ss; one
// lane per machine with each pattern play as a labelled block and the muted stretches
// hatched, shaded by the stem's level; the master's short-term loudness below.
std::string plot_svg(const Song& song, const PlotInput& input);

}  // namespace halvenmoor::songtool
