#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song.h"
#include "render_range.h"

namespace halvenmoor::songtool {

// One machine's line of the render report.
struct MachineReport {
    int index = 0;
    std::string name;
    std::string type;
    double peak_dbfs = 0.0;  // of its stem: 0 dBFS is the 16-bit full scale
    double rms_dbfs = 0.0;   // both channels together; a full-scale sine reads -3.01
    double ns_per_frame = 0.0;
    double share = 0.0;  // of the render time, 0..1
};

// What `songtool render` measures. Levels of silence are -infinity.
struct RenderReport {
    double length_seconds = 0.0;
    double integrated_lufs = 0.0;
    double loudness_range_lu = 0.0;
    double true_peak_dbtp = 0.0;
    double sample_peak_dbfs = 0.0;
    uint64_t clipped_samples = 0;  // at -32768 or 32767
    double realtime_factor = 0.0;  // song seconds rendered per second
    double render_seconds = 0.0;
    std::vector<MachineReport> machines;
};

// One second-order section: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// The K-weighting of loudness measurement at `rate` Hz: the high shelf (the head's effect),
// then the high-pass. Both keep the analog responses of the published 48 kHz pair.
std::array<Biquad, 2> k_weighting(double rate);

struct LoudnessOptions {
    bool shortterm = false;  // record the short-term loudness every 100 ms
    bool true_peak = true;   // keep the output to measure its true peak at the end
};

// Loudness (EBU R 128: integrated loudness and loudness range) and peaks of a 16-bit stereo
// output, all on the caller's thread. Each frame is K-weighted as it comes and its energy
// summed per 100 ms; the gated blocks, the short-term windows and the readings come from
// those sums at the end. The true peak is measured at the end too: the output is kept, and
// only the stretches where it can lie are oversampled.
class LoudnessMeter {
  public:
    static constexpr int kSubBlockFrames = 4410;  // 100 ms

    explicit LoudnessMeter(LoudnessOptions options = {});
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    void add(const int16_t* frames, int count);
    // Takes the readings below; call once after the last add.
    void finish();

    uint64_t frames() const { return frames_; }
    double integrated_lufs() const { return integrated_; }
    double loudness_range_lu() const { return range_; }
    double true_peak_dbtp() const;
    double sample_peak_dbfs() const;
    uint64_t clipped_samples() const { return clipped_; }
    // LUFS, one per 100 ms (the first after 100 ms), each of the 3 s before it (silence
    // before the start).
    const std::vector<double>& shortterm() const { return shortterm_; }

  private:
    // The true peak's search: the output in blocks of 32 frames, each read with the 12
    // frames before it (what the oversampler reads before a frame).
    static constexpr int kPeakBlockFrames = 32;
    static constexpr int kPeakHistory = 12;
    struct Span {  // of a block's samples, per channel
        int16_t low[2] = {0, 0};
        int16_t high[2] = {0, 0};
    };
    struct PeakBlock {
        double bound;  // the most its oversampled frames can reach, 16-bit units
        int count;     // frames
        std::array<int16_t, 2 * (kPeakHistory + kPeakBlockFrames)> frames;  // with the history
    };

    void weigh(const int16_t* frames, int count, bool silent);
    int screen(const int16_t* frames, int count);
    void close_block(int count);
    void search_blocks();
    void take_loudness();

    LoudnessOptions options_;
    // The K-weighting's history, left and right side by side: the two last inputs, the
    // shelf's two last outputs and the high-pass's two last outputs (16-bit units).
    alignas(16) double history_[12] = {};
    bool history_still_ = true;  // all of it 0
    double sub_sum_ = 0.0;  // of the squares of the 100 ms being filled
    std::vector<double> sub_sums_;  // of each whole 100 ms, both channels, 16-bit units
    // The block being filled after the history, its span and the span of the block before.
    std::array<int16_t, 2 * (kPeakHistory + kPeakBlockFrames)> filling_{};
    Span filling_span_, last_span_;
    // The blocks that could reach above the largest value found, not yet oversampled; at
    // most kMostCandidates wait.
    static constexpr size_t kMostCandidates = 256;
    std::vector<PeakBlock> candidates_;
    double best_ = 0.0;  // the largest oversampled value found, 16-bit units
    // What the true peak surely reaches by the single-precision pass (its value less its
    // margin), 16-bit units; only ever a threshold, never the reading.
    double reached_ = 0.0;
    double peak_dc_, peak_gain_, peak_spread_;  // of the oversampler's taps, for the bounds
    int step_rest_ = 0;    // blocks to go before the next bound by the largest step
    int step_misses_ = 0;  // what it waits after the next that does not help
    uint64_t frames_ = 0;
    uint64_t clipped_ = 0;
    int peak_ = 0;  // largest magnitude, 0..32768
    bool finished_ = false;
    double integrated_ = 0.0;
    double range_ = 0.0;
    double true_peak_ = 0.0;  // linear, 1.0 = full scale
    std::vector<double> shortterm_;
};

// The K-weighting at the song's rate of `count` frames after `history` (the two last inputs,
// the shelf's two last outputs and the high-pass's, left and right side by side: 12 values,
// which it moves on); gives the sum of the squares of its outputs, 16-bit units. The form for
// this processor, or with `frame_by_frame` one that takes the shelf one frame at a time; both
// give the same bits.
double k_weighted_squares(double* history, const int16_t* frames, int count,
                          bool frame_by_frame = false);

// The largest difference between a sample and the same channel's sample a frame before, over
// `count` frames of interleaved stereo: in SSE2 where built, unless `plain`.
int largest_step(const int16_t* frames, int count, bool plain = false);

// Of a stretch of a stem: the largest magnitude and the sum of the squares, in 16-bit units.
struct PieceLevel {
    float peak = 0.0f;
    double squares = 0.0;
};

// The level of `count` samples: in AVX where the processor has it, unless `plain`. Both forms
// take the same sums in the same order, so they give the same numbers.
PieceLevel piece_level(const float* samples, int count, bool plain = false);

// Each machine's stem peak and sum of squares over the frames that reach the output, taken
// piece by piece as the machines give them (the song's BlockTap gives them).
class StemLevels {
  public:
    explicit StemLevels(size_t machine_count);
    // Frames of machine `slot`'s output in the block being rendered (interleaved stereo).
    void add(size_t slot, const float* frames, int count) {
        const PieceLevel level = levels_(frames, 2 * count);
        block_peak_[slot] = std::max(block_peak_[slot], level.peak);
        block_squares_[slot] += level.squares;
    }
    // Closes the block, whose `count` frames reach the output when `output`; else what it
    // gave is dropped.
    void end_block(int count, bool output);
    uint64_t frames() const { return frames_; }
    // dBFS, 0 = the 16-bit full scale.
    double peak_dbfs(size_t slot) const;
    double rms_dbfs(size_t slot) const;

  private:
    PieceLevel (*levels_)(const float*, int);  // piece_level's form for this processor
    std::vector<float> peak_, block_peak_;         // in 16-bit units
    std::vector<double> squares_, block_squares_;  // in 16-bit units squared
    uint64_t frames_ = 0;
};

// Converts processor cycle counts into nanoseconds by the rate observed over an interval.
class CycleClock {
  public:
    CycleClock();
    // Call at the end of the interval.
    void stop();
    double seconds() const { return seconds_; }
    double ns_per_cycle() const { return ns_per_cycle_; }

  private:
    double start_cycles_;
    int64_t start_ns_;
    double seconds_ = 0.0;
    double ns_per_cycle_ = 1.0;
};

// The report of a render: `rendered_frames` counts the frames before the range too, whose
// rendering the machines' costs include.
RenderReport make_report(const Song& song, const std::vector<std::string>& names,
                         const LoudnessMeter& loudness, const StemLevels& stems,
                         const CycleClock& clock, uint64_t rendered_frames);

std::string format_report(const RenderReport& report);
std::string report_json(const RenderReport& report);

}  // namespace halvenmoor::songtool
