/*
 * Turns samples into the figures the health check judges: levels, loudness, silences, stereo width
 * and bass share for the master, and windowed energy sums for single machines. StemWindows
 * accumulates a stem and its delayed input into windows, from which StemWindow later derives level
 * and residual without keeping samples. measure_master works on the finished 16-bit master in
 * separate passes, with libebur128 supplying loudness and true peak. Ratios go through power_db,
 * which sets one common floor for silence.
 */
#include "health_measures.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace halvenmoor::health {
namespace {

constexpr double kSampleRate = 44100.0;

// One biquad of a low-pass, in direct form I, designed by the bilinear transform with the
// cutoff prewarped (the common cookbook form).
struct LowPassBiquad {
    // Coefficients are already divided by a0, so step needs no division. x1 to y2 hold the last
    // two inputs and outputs, so each channel needs its own filter, fed in time order.
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    LowPassBiquad(double cutoff_hz, double q) {
        const double w0 = 2.0 * std::numbers::pi * cutoff_hz / kSampleRate;
        const double alpha = std::sin(w0) / (2.0 * q);
        const double c = std::cos(w0);
        const double a0 = 1.0 + alpha;
        b0 = (1.0 - c) / 2.0 / a0;
        b1 = (1.0 - c) / a0;
        b2 = b0;
        a1 = -2.0 * c / a0;
        a2 = (1.0 - alpha) / a0;
    }
    double step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A 4th-order Butterworth low-pass: two sections with the pole pairs' Q values
// 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)).
struct Butterworth4 {
    LowPassBiquad first{150.0, 0.5411961001461970};
    LowPassBiquad second{150.0, 1.3065629648763766};
    double step(double x) { return second.step(first.step(x)); }
};

double amplitude_dbfs(double peak) {
    return power_db(peak * peak / (kFullScale * kFullScale));
}

}  // namespace

// Clamping to the floor keeps log10 away from zero, so silence gives a finite number that can be
// compared and sorted. A ratio of 0.001 gives -30 dB.
double power_db(double ratio) {
    return 10.0 * std::log10(std::max(ratio, kPowerFloor));
}

double StemWindow::rms_dbfs() const {
    if (frames == 0) return power_db(0.0);
    return power_db((yy[0] + yy[1]) / (2.0 * frames) / (kFullScale * kFullScale));
}

// Asks how much of the stem a plain gain per channel cannot explain. For y = 2x, yy is 4 xx and xy
// is 2 xx, so the fitted part equals yy and the result is the floor. With a silent input nothing
// is fitted and the residual is 0 dB.
double StemWindow::residual_db() const {
    double left = 0.0;
    for (int c = 0; c < 2; ++c) {
        // |y - g x|^2 at the best g is |y|^2 - <x,y>^2 / |x|^2 (never below 0 in exact math).
        const double fitted = xx[c] > 0.0 ? xy[c] * xy[c] / xx[c] : 0.0;
        left += std::max(0.0, yy[c] - fitted);
    }
    const double stem = yy[0] + yy[1];
    if (stem <= 0.0) return power_db(0.0);
    return power_db(left / stem);
}

// The ring starts as zeros, so the first `latency` frames of a stem are set against silence.
StemWindows::StemWindows(int latency) : latency_(latency), delay_(2 * size_t(latency), 0.0f) {}

void StemWindows::add(const float* stem, const float* input, int frames) {
    for (int i = 0; i < frames; ++i) {
        float x[2] = {0.0f, 0.0f};
        if (input != nullptr) {
            x[0] = input[2 * i];
            x[1] = input[2 * i + 1];
        }
        if (latency_ > 0) {
            // Swap the new frame into the ring and take the one `latency` frames older.
            std::swap(x[0], delay_[2 * delay_pos_]);
            std::swap(x[1], delay_[2 * delay_pos_ + 1]);
            // The slot just written is reached again after `latency` frames, which gives exactly
            // that delay.
            delay_pos_ = (delay_pos_ + 1) % static_cast<size_t>(latency_);
        }
        for (int c = 0; c < 2; ++c) {
            const double y = stem[2 * i + c];
            current_.yy[c] += y * y;
            current_.xx[c] += double{x[c]} * x[c];
            current_.xy[c] += y * x[c];
        }
        // Windows fill across calls, so their borders do not depend on the block sizes.
        if (++current_.frames == kWindowFrames) {
            done_.push_back(current_);
            current_ = StemWindow{};
        }
    }
}

std::vector<StemWindow> StemWindows::windows() const {
    std::vector<StemWindow> all = done_;
    // Includes the unfinished last window in the copy only, so more frames can still be added
    // afterwards.
    if (current_.frames > 0) all.push_back(current_);
    return all;
}

double bass_share_db(const int16_t* interleaved, size_t frames) {
    Butterworth4 low[2];
    double total = 0.0, bass = 0.0;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            const double x = interleaved[2 * i + c];
            const double y = low[c].step(x);
            total += x * x;
            bass += y * y;
        }
    return total > 0.0 ? power_db(bass / total) : power_db(0.0);
}

MasterFigures measure_master(const int16_t* interleaved, size_t frames) {
    MasterFigures f;
    f.length_seconds = static_cast<double>(frames) / kSampleRate;

    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> meter(
        ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK),
        [](ebur128_state* s) { ebur128_destroy(&s); });
    // These values stand when the meter could not be made or there are no frames. libebur128 also
    // gives minus infinity when no block passes its gate; the isfinite test below turns that into
    // the floor.
    double lufs = -HUGE_VAL, range = 0.0, true_peak = 0.0;
    if (meter && frames > 0) {
        ebur128_add_frames_short(meter.get(), interleaved, frames);
        ebur128_loudness_global(meter.get(), &lufs);
        ebur128_loudness_range(meter.get(), &range);
        for (unsigned c = 0; c < 2; ++c) {
            double p = 0.0;
            ebur128_true_peak(meter.get(), c, &p);
            true_peak = std::max(true_peak, p);
        }
    }
    f.integrated_lufs = std::isfinite(lufs) ? lufs : power_db(0.0);
    f.loudness_range_lu = range;
    // The library scales 16-bit input to 1.0, so the full-scale division used for the sample peak
    // is not needed here.
    f.true_peak_dbtp = power_db(true_peak * true_peak);

    double peak = 0.0, mid = 0.0, side = 0.0;
    for (size_t i = 0; i < 2 * frames; ++i) {
        const int s = interleaved[i];
        peak = std::max(peak, std::abs(double(s)));
        if (s == 32767 || s == -32768) ++f.rail_samples;
    }
    for (size_t i = 0; i < frames; ++i) {
        const double l = interleaved[2 * i], r = interleaved[2 * i + 1];
        // Mid is (l + r) / 2 and side (l - r) / 2, both squared. With l = 1000 and r = 0 each adds
        // 250000, a ratio of 0 dB.
        mid += (l + r) * (l + r) / 4.0;
        side += (l - r) * (l - r) / 4.0;
    }
    f.sample_peak_dbfs = amplitude_dbfs(peak);
    f.side_to_mid_db = mid > 0.0 ? power_db(side / mid) : power_db(0.0);
    f.bass_share_db = bass_share_db(interleaved, frames);

    // Silence: 50 ms windows below -60 dBFS RMS, up to the last window above it.
    const double quiet = kFullScale * kFullScale * 1e-6 * 2.0 * kSilenceWindowFrames;
    std::vector<bool> silent;
    for (size_t start = 0; start < frames; start += kSilenceWindowFrames) {
        const size_t end = std::min(frames, start + kSilenceWindowFrames);
        double energy = 0.0;
        for (size_t i = 2 * start; i < 2 * end; ++i) energy += double(interleaved[i]) * interleaved[i];
        silent.push_back(energy < quiet);
    }
    // Ends up one past the last loud window, so the closing fade is not taken for a gap. For loud,
    // silent, silent, loud, silent it is 4, and the longest run is 2 windows from window 1.
    size_t last_loud = silent.size();
    while (last_loud > 0 && silent[last_loud - 1]) --last_loud;
    size_t run = 0, best = 0, best_start = 0;
    if (last_loud == 0) best = silent.size();  // nothing but silence
    for (size_t w = 0; w < last_loud; ++w) {
        run = silent[w] ? run + 1 : 0;
        // The strict comparison keeps the earliest of equally long silences.
        if (run > best) {
            best = run;
            best_start = w + 1 - run;
        }
    }
    f.longest_silence_seconds = static_cast<double>(best * kSilenceWindowFrames) / kSampleRate;
    f.longest_silence_start = static_cast<double>(best_start * kSilenceWindowFrames) / kSampleRate;

    auto tail_peak = [&](size_t tail_frames) {
        double p = 0.0;
        // The min keeps the unsigned subtraction from wrapping: a song shorter than the tail is
        // scanned whole.
        for (size_t i = 2 * (frames - std::min(frames, tail_frames)); i < 2 * frames; ++i)
            p = std::max(p, std::abs(double(interleaved[i])));
        return amplitude_dbfs(p);
    };
    f.last_second_peak_dbfs = tail_peak(44100);
    f.last_half_second_peak_dbfs = tail_peak(22050);
    return f;
}

}  // namespace halvenmoor::health
