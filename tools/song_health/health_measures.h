#pragma once

// The measurements behind the song's health check, on plain arrays so that each can be
// checked on signals whose figures are known in closed form.
//
// Scales: machine stems are the graph's float samples, where 32768 is the 16-bit full
// scale; the master is the player's signed 16-bit output. Both are reported in dBFS with
// the 16-bit full scale as 0 dBFS.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvenmoor::health {

// Stem measurements run on half-second windows of the song's frames, from its first frame.
inline constexpr int kWindowFrames = 22050;
// The master's silence runs are found on 50 ms windows.
inline constexpr int kSilenceWindowFrames = 2205;
// The graph's and the output's full scale.
inline constexpr double kFullScale = 32768.0;
// Power ratios below this read as this (-200 dB) instead of minus infinity.
inline constexpr double kPowerFloor = 1e-20;

// 10 log10 of a power ratio, floored at -200 dB.
double power_db(double ratio);

// Sums of one window of a stem y and of the input x it is compared with, per channel.
struct StemWindow {
    uint32_t frames = 0;
    double yy[2] = {0.0, 0.0};
    double xx[2] = {0.0, 0.0};
    double xy[2] = {0.0, 0.0};

    // The stem's RMS over both channels, in dBFS.
    double rms_dbfs() const;
    // What is left of the stem after the best single gain per channel applied to the input
    // (least squares: y - g x with g = <x,y>/<x,x>), as energy relative to the stem's, in
    // dB. 0 dB when the input is silent; -200 dB for a silent stem.
    double residual_db() const;
};

// Cuts a stem (and, for an effect, its summed input) into half-second windows. The input is
// delayed by `latency` frames before the comparison, so that an effect whose output lags its
// input by that much is compared with what it was given.
class StemWindows {
  public:
    explicit StemWindows(int latency = 0);

    // Adds `frames` interleaved stereo frames of the stem and of its input (null: none).
    void add(const float* stem, const float* input, int frames);
    // The windows so far, the unfinished last one included when it has frames.
    std::vector<StemWindow> windows() const;

  private:
    int latency_;
    std::vector<float> delay_;  // the last `latency` input frames, interleaved, as a ring
    size_t delay_pos_ = 0;
    std::vector<StemWindow> done_;
    StemWindow current_;
};

// Seconds of the windows that satisfy `keep`.
template <class Pred>
double seconds_where(const std::vector<StemWindow>& windows, Pred keep) {
    uint64_t frames = 0;
    for (const StemWindow& w : windows)
        if (keep(w)) frames += w.frames;
    return static_cast<double>(frames) / 44100.0;
}

// The figures of the master output (interleaved signed 16-bit stereo).
struct MasterFigures {
    double length_seconds = 0.0;
    double integrated_lufs = 0.0;
    double loudness_range_lu = 0.0;
    double true_peak_dbtp = 0.0;
    double sample_peak_dbfs = 0.0;
    uint64_t rail_samples = 0;  // samples at -32768 or 32767
    // Energy of (L - R)/2 over energy of (L + R)/2, whole song, in dB.
    double side_to_mid_db = 0.0;
    // Energy below 150 Hz (both channels through a 4th-order Butterworth low-pass at
    // 150 Hz) over the total energy, whole song, in dB.
    double bass_share_db = 0.0;
    // The longest run of 50 ms windows whose RMS is below -60 dBFS, before the song's last
    // louder window (the tail after it is not counted): its length and start, in seconds.
    double longest_silence_seconds = 0.0;
    double longest_silence_start = 0.0;
    // Sample peaks of the last second and the last half second, in dBFS.
    double last_second_peak_dbfs = 0.0;
    double last_half_second_peak_dbfs = 0.0;
};

// Measures the master. Loudness, loudness range and true peak come from libebur128.
MasterFigures measure_master(const int16_t* interleaved, size_t frames);

// Energy ratio in dB of the 150 Hz low-pass of a stereo signal to the signal itself.
double bass_share_db(const int16_t* interleaved, size_t frames);

}  // namespace halvenmoor::health
