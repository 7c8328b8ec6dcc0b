// The health check's measurements on signals whose figures are known in closed form.
#include "tools/song_health/health_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace halvenmoor::health {
namespace {

constexpr double kPi = std::numbers::pi;

// Interleaved stereo, graph scale: left = gl x s, right = gr x s for a mono signal s.
std::vector<float> stereo(const std::vector<double>& s, double gl = 1.0, double gr = 1.0) {
    std::vector<float> out(2 * s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<float>(gl * s[i]);
        out[2 * i + 1] = static_cast<float>(gr * s[i]);
    }
    return out;
}

std::vector<double> sine(size_t frames, double hz, double amplitude, double phase = 0.0) {
    std::vector<double> s(frames);
    for (size_t i = 0; i < frames; ++i)
        s[i] = amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / 44100.0 + phase);
    return s;
}

std::vector<double> noise(size_t frames, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    std::vector<double> s(frames);
    for (double& v : s) v = u(rng);
    return s;
}

std::vector<int16_t> to_16_bit(const std::vector<double>& left, const std::vector<double>& right) {
    std::vector<int16_t> out(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        out[2 * i] = static_cast<int16_t>(std::lround(left[i]));
        out[2 * i + 1] = static_cast<int16_t>(std::lround(right[i]));
    }
    return out;
}

std::vector<StemWindow> windows_of(const std::vector<float>& stem, const std::vector<float>* input,
                                   int latency = 0) {
    StemWindows w(latency);
    w.add(stem.data(), input ? input->data() : nullptr, static_cast<int>(stem.size() / 2));
    return w.windows();
}

TEST(StemWindows, SineRmsAndWindowing) {
    // A sine of amplitude 3276.8 (a tenth of full scale) has RMS 3276.8 / sqrt 2:
    // -20 dB - 3.0103 dB. 1.25 s gives two whole windows and a quarter-second one.
    const auto w = windows_of(stereo(sine(55125, 1000.0, 3276.8)), nullptr);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].frames, 22050u);
    EXPECT_EQ(w[2].frames, 11025u);
    for (const StemWindow& x : w) EXPECT_NEAR(x.rms_dbfs(), -23.0103, 0.001);
    EXPECT_NEAR(seconds_where(w, [](const StemWindow&) { return true; }), 1.25, 1e-12);
    EXPECT_NEAR(seconds_where(w, [](const StemWindow& x) { return x.frames == 22050; }), 1.0,
                1e-12);
}

TEST(StemWindows, ResidualAfterTheBestGainPerChannel) {
    const auto x = noise(44100, 8000.0, 1);
    const auto input = stereo(x);
    // A pure gain, different on each channel and negative on one, leaves nothing.
    for (const StemWindow& w : windows_of(stereo(x, 0.7, -1.3), &input))
        EXPECT_LT(w.residual_db(), -120.0);
    // Independent noise added at 1/1000 of the input's energy: what is left is that noise,
    // 30 dB below the stem (its energy is 1.001 times the input's).
    const auto e = noise(44100, 8000.0 * std::sqrt(1e-3), 2);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] + e[i];
    for (const StemWindow& w : windows_of(stereo(y), &input))
        EXPECT_NEAR(w.residual_db(), -30.0, 0.3);
    // A stem with no input is all residual; a silent stem reads the floor.
    for (const StemWindow& w : windows_of(stereo(y), nullptr)) EXPECT_EQ(w.residual_db(), 0.0);
    for (const StemWindow& w : windows_of(stereo(std::vector<double>(100, 0.0)), &input))
        EXPECT_EQ(w.residual_db(), -200.0);
}

TEST(StemWindows, DelayedCopyAlignsAtItsLatency) {
    // The stem is its input 63 frames late. Compared at that latency nothing is left;
    // compared without it, white noise has nothing in common with itself 63 frames away.
    const auto x = noise(44100, 8000.0, 3);
    std::vector<double> late(x.size(), 0.0);
    for (size_t i = 63; i < x.size(); ++i) late[i] = x[i - 63];
    const auto input = stereo(x), stem = stereo(late);
    for (const StemWindow& w : windows_of(stem, &input, 63)) EXPECT_LT(w.residual_db(), -120.0);
    for (const StemWindow& w : windows_of(stem, &input, 0)) EXPECT_GT(w.residual_db(), -0.1);
    // Fed in pieces of odd sizes, the ring gives the same sums.
    StemWindows pieces(63);
    for (size_t at = 0; at < x.size();) {
        const int n = static_cast<int>(std::min<size_t>(x.size() - at, 1 + at % 127));
        pieces.add(stem.data() + 2 * at, input.data() + 2 * at, n);
        at += n;
    }
    for (const StemWindow& w : pieces.windows()) EXPECT_LT(w.residual_db(), -120.0);
}

TEST(MeasureMaster, SideToMidOfKnownImages) {
    // L = s, R = a s: mid (1 + a)/2 s, side (1 - a)/2 s, so side/mid = ((1 - a)/(1 + a))^2.
    struct Case {
        double a;
        double expected_db;
    };
    for (const Case c : {Case{0.5, 20.0 * std::log10(0.5 / 1.5)},   // -9.54 dB
                         Case{0.8, 20.0 * std::log10(0.2 / 1.8)}}) {  // -19.08 dB
        const auto s = sine(44100, 440.0, 12000.0);
        std::vector<double> right(s.size());
        for (size_t i = 0; i < s.size(); ++i) right[i] = c.a * s[i];
        const auto pcm = to_16_bit(s, right);
        EXPECT_NEAR(measure_master(pcm.data(), s.size()).side_to_mid_db, c.expected_db, 0.02)
            << "a = " << c.a;
    }
}

TEST(MeasureMaster, BassShareOfTwoTones) {
    // Equal 50 Hz and 2 kHz tones: the 4th-order Butterworth at 150 Hz passes
    // 1 / (1 + (50/150)^8) of the first and (150/2000)^8 of the second: -3.011 dB.
    const auto low = sine(88200, 50.0, 8000.0), high = sine(88200, 2000.0, 8000.0);
    std::vector<double> mix(low.size());
    for (size_t i = 0; i < mix.size(); ++i) mix[i] = low[i] + high[i];
    const auto pcm = to_16_bit(mix, mix);
    const double expected = 10.0 * std::log10(0.5 / (1.0 + std::pow(50.0 / 150.0, 8)));
    EXPECT_NEAR(bass_share_db(pcm.data(), mix.size()), expected, 0.05);
}

TEST(MeasureMaster, LoudnessAndPeaksAgainstPublishedFigures) {
    // EBU Tech 3341, case 1: a stereo 1 kHz sine at -23 dBFS reads -23.0 LUFS.
    const double amplitude = 32768.0 * std::pow(10.0, -23.0 / 20.0);
    const auto s = sine(20 * 44100, 1000.0, amplitude);
    const auto pcm = to_16_bit(s, s);
    const MasterFigures f = measure_master(pcm.data(), s.size());
    EXPECT_NEAR(f.integrated_lufs, -23.0, 0.1);
    EXPECT_NEAR(f.loudness_range_lu, 0.0, 0.1);
    EXPECT_NEAR(f.length_seconds, 20.0, 1e-12);
    EXPECT_EQ(f.rail_samples, 0u);

    // A sine at an eighth of the rate, its samples 22.5 degrees off its crests: the samples
    // peak at sin(3 pi/8) of the amplitude, 0.688 dB under the true peak.
    const auto t = sine(44100, 44100.0 / 8.0, 16384.0, kPi / 8.0);
    const auto pcm_t = to_16_bit(t, t);
    const MasterFigures g = measure_master(pcm_t.data(), t.size());
    EXPECT_NEAR(g.sample_peak_dbfs, 20.0 * std::log10(0.5 * std::sin(3.0 * kPi / 8.0)), 0.01);
    EXPECT_NEAR(g.true_peak_dbtp - g.sample_peak_dbfs, -20.0 * std::log10(std::sin(3 * kPi / 8)),
                0.1);
}

TEST(MeasureMaster, SilenceTailAndRails) {
    // 1 s of tone, 3 s of silence, 1 s of tone with one sample at each rail, 1 s of silence:
    // the longest silence inside the song is the 3 s from 1 s; the last second is silent.
    std::vector<double> s(6 * 44100, 0.0);
    const auto tone = sine(44100, 440.0, 3000.0);
    std::copy(tone.begin(), tone.end(), s.begin());
    std::copy(tone.begin(), tone.end(), s.begin() + 4 * 44100);
    auto pcm = to_16_bit(s, s);
    pcm[2 * (4 * 44100 + 100)] = 32767;
    pcm[2 * (4 * 44100 + 200) + 1] = -32768;
    const MasterFigures f = measure_master(pcm.data(), s.size());
    EXPECT_NEAR(f.longest_silence_seconds, 3.0, 1e-9);
    EXPECT_NEAR(f.longest_silence_start, 1.0, 1e-9);
    EXPECT_EQ(f.rail_samples, 2u);
    EXPECT_EQ(f.last_second_peak_dbfs, -200.0);
    // With a tone in the last second the tail is heard: 3000 is -20.77 dBFS.
    const auto short_pcm = to_16_bit(std::vector<double>(tone.begin(), tone.end()), tone);
    const MasterFigures g = measure_master(short_pcm.data(), tone.size());
    EXPECT_NEAR(g.last_second_peak_dbfs, 20.0 * std::log10(3000.0 / 32768.0), 0.01);
    EXPECT_EQ(g.longest_silence_seconds, 0.0);
}

}  // namespace
}  // namespace halvenmoor::health
