#pragma once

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

// Loudness (EBU R 128, through libebur128) and peaks of a 16-bit stereo output. The frames
// are kept in chunks; while the song renders on, a worker thread follows the loudness chunk
// after chunk and others look through each chunk for the blocks where the true peak can lie.
// At the end libebur128 takes the true peak of those blocks only.
class LoudnessMeter {
  public:
    // `shortterm_every` > 0 records the short-term loudness (3 s window) each time that many
    // frames have been added.
    explicit LoudnessMeter(uint64_t shortterm_every = 0);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    void add(const int16_t* frames, int count);
    // Measures what is left and waits for the workers; the readings below are valid after.
    void finish();

    uint64_t frames() const { return frames_; }
    double integrated_lufs() const { return integrated_; }
    double loudness_range_lu() const { return range_; }
    double true_peak_dbtp() const;
    double sample_peak_dbfs() const;
    uint64_t clipped_samples() const { return clipped_; }
    // LUFS, one per `shortterm_every` frames (the first after that many frames).
    const std::vector<double>& shortterm() const { return shortterm_; }

  private:
    struct Shared;  // the chunks and the workers
    void publish_chunk();

    std::unique_ptr<Shared> shared_;
    std::vector<int16_t> filling_;  // the chunk being filled, interleaved
    uint64_t frames_ = 0;
    uint64_t clipped_ = 0;
    int peak_ = 0;  // largest magnitude, 0..32768
    bool finished_ = false;
    double integrated_ = 0.0;
    double range_ = 0.0;
    double true_peak_ = 0.0;  // linear, 1.0 = full scale
    std::vector<double> shortterm_;
};

// Each machine's stem peak and sum of squares over the frames that reach the output.
class StemLevels {
  public:
    explicit StemLevels(size_t machine_count) : peak_(machine_count), squares_(machine_count) {}
    // Frames [first, first + count) of the tap's block.
    void add(const BlockTap& tap, int first, int count);
    uint64_t frames() const { return frames_; }
    // dBFS, 0 = the 16-bit full scale.
    double peak_dbfs(size_t slot) const;
    double rms_dbfs(size_t slot) const;

  private:
    std::vector<float> peak_;      // in 16-bit units
    std::vector<double> squares_;  // in 16-bit units squared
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
