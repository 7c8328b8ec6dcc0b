// The render report's measurements against published figures and closed forms: loudness
// (EBU Tech 3341), true peak between the samples, stem levels; and its JSON form.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <sstream>

#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/render_report.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

constexpr double kRate = 44100.0;

// A stereo sine of `hz` with both channels equal, peak `dbfs` (0 dBFS = 32768), starting
// at `phase`, as 16-bit samples rounded to nearest.
std::vector<int16_t> stereo_sine(double hz, double dbfs, double phase, size_t frames) {
    const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0);
    std::vector<int16_t> out(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate + phase);
        out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::lround(v));
    }
    return out;
}

// Feeds the meter in blocks of 128 frames, as a render does.
void feed(LoudnessMeter& meter, const std::vector<int16_t>& samples) {
    for (size_t f = 0; f < samples.size() / 2; f += 128)
        meter.add(&samples[2 * f], static_cast<int>(std::min<size_t>(128, samples.size() / 2 - f)));
    meter.finish();
}

TEST(LoudnessMeter, ReadsTheEbuTestSines) {
    // EBU Tech 3341, case 1: a stereo 1 kHz sine at -23 dBFS for 20 s reads -23.0 LUFS
    // (within 0.1 LU); 10 dB lower, -33.0.
    for (const double dbfs : {-23.0, -33.0}) {
        LoudnessMeter meter;
        feed(meter, stereo_sine(1000.0, dbfs, 0.0, 20 * 44100));
        EXPECT_NEAR(meter.integrated_lufs(), dbfs, 0.1) << dbfs;
        // A steady tone has no loudness range.
        EXPECT_NEAR(meter.loudness_range_lu(), 0.0, 0.1) << dbfs;
        EXPECT_NEAR(meter.sample_peak_dbfs(), dbfs, 0.01) << dbfs;
        EXPECT_EQ(meter.clipped_samples(), 0u);
        EXPECT_EQ(meter.frames(), 20u * 44100u);
    }
    LoudnessMeter silence;
    feed(silence, std::vector<int16_t>(2 * 44100, 0));
    EXPECT_TRUE(std::isinf(silence.integrated_lufs()) && silence.integrated_lufs() < 0);
    EXPECT_TRUE(std::isinf(silence.true_peak_dbtp()) && silence.true_peak_dbtp() < 0);
}

// Stereo 1 kHz sines of the given levels (dBFS) and lengths (seconds), one after another.
std::vector<int16_t> sine_steps(std::initializer_list<std::pair<double, double>> steps) {
    std::vector<int16_t> out;
    for (const auto& [dbfs, seconds] : steps) {
        const auto piece =
            stereo_sine(1000.0, dbfs, 0.0, static_cast<size_t>(std::lround(seconds * kRate)));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

TEST(LoudnessMeter, GatesAndRangesAsTheEbuTestsSay) {
    // EBU Tech 3341 cases 3 to 5 (the gates: each reads -23.0 +- 0.1 LUFS) and EBU Tech 3342
    // cases 1 to 4 (loudness range +- 1 LU).
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
        double integrated;  // NaN: not given
        double range;
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"3341 case 3", sine_steps({{-36, 10}, {-23, 60}, {-36, 10}}), -23.0, none},
        {"3341 case 4", sine_steps({{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}), -23.0,
         none},
        {"3341 case 5", sine_steps({{-26, 20}, {-20, 20.1}, {-26, 20}}), -23.0, none},
        {"3342 case 1", sine_steps({{-20, 20}, {-30, 20}}), none, 10.0},
        {"3342 case 2", sine_steps({{-20, 20}, {-15, 20}}), none, 5.0},
        {"3342 case 3", sine_steps({{-40, 20}, {-20, 20}}), none, 20.0},
        {"3342 case 4", sine_steps({{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}), none,
         15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoudnessMeter meter;
        feed(meter, c.samples);
        if (!std::isnan(c.integrated)) {
            EXPECT_NEAR(meter.integrated_lufs(), c.integrated, 0.1);
        }
        if (!std::isnan(c.range)) {
            EXPECT_NEAR(meter.loudness_range_lu(), c.range, 1.0);
        }
    }
}

TEST(LoudnessMeter, ReadsWhatLibebur128Reads) {
    // libebur128 (histogram mode) as an independent meter: integrated loudness, loudness range
    // and the short-term loudness every 100 ms, for signals whose loudness moves in steps and
    // slowly, with silence, shorter than a gated block and of odd lengths, with each channel
    // on its own, and through the rails.
    struct Reference {
        double integrated, range;
        std::vector<double> shortterm;
    };
    auto reference = [](const std::vector<int16_t>& samples) {
        ebur128_state* st =
            ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
        Reference r;
        const size_t frames = samples.size() / 2;
        for (size_t f = 0; f + LoudnessMeter::kSubBlockFrames <= frames;
             f += LoudnessMeter::kSubBlockFrames) {
            ebur128_add_frames_short(st, &samples[2 * f], LoudnessMeter::kSubBlockFrames);
            double v = 0.0;
            ebur128_loudness_shortterm(st, &v);
            r.shortterm.push_back(v);
        }
        const size_t rest = frames % LoudnessMeter::kSubBlockFrames;
        if (rest > 0) ebur128_add_frames_short(st, &samples[2 * (frames - rest)], rest);
        ebur128_loudness_global(st, &r.integrated);
        ebur128_loudness_range(st, &r.range);
        ebur128_destroy(&st);
        return r;
    };
    // Noise whose level follows `db(t)`, t in seconds; the right channel `right_db` apart.
    auto noise = [](double seconds, auto db, double right_db, uint32_t seed) {
        const auto frames = static_cast<size_t>(seconds * kRate);
        std::vector<int16_t> out(2 * frames);
        for (size_t i = 0; i < frames; ++i) {
            const double scale = 32768.0 * std::pow(10.0, db(static_cast<double>(i) / kRate) / 20.0);
            for (int ch = 0; ch < 2; ++ch) {
                seed = seed * 1664525u + 1013904223u;
                const double u = (static_cast<double>(seed >> 8) / 16777216.0) * 2.0 - 1.0;
                const double v = u * scale * (ch == 1 ? std::pow(10.0, right_db / 20.0) : 1.0);
                out[2 * i + ch] = static_cast<int16_t>(std::clamp(std::lround(v), -32768l, 32767l));
            }
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
    };
    std::vector<Case> cases;
    cases.push_back({"steps of 6 dB every 2 s",
                     noise(21.3, [](double t) { return -40.0 + 6.0 * std::floor(t / 2.0) * 0.5; }, 0.0, 1)});
    cases.push_back({"a slow swell", noise(40.0, [](double t) { return -50.0 + t; }, -3.0, 2)});
    cases.push_back({"a tremolo", noise(12.05, [](double t) { return -20.0 + 8.0 * std::sin(t * 3.0); }, 0.0, 3)});
    cases.push_back({"quieter than the gate, then loud",
                     noise(9.0, [](double t) { return t < 4.0 ? -90.0 : -12.0; }, 0.0, 4)});
    cases.push_back({"left only", noise(5.0, [](double) { return -18.0; }, -200.0, 5)});
    cases.push_back({"sound, digital silence long enough to die away in, sound",
                     noise(12.0, [](double t) { return t > 3.0 && t < 8.0 ? -400.0 : -15.0; }, 0.0, 8)});
    cases.push_back({"through the rails", noise(4.0, [](double) { return 6.0; }, 0.0, 6)});
    cases.push_back({"shorter than a block", noise(0.35, [](double) { return -10.0; }, 0.0, 7)});
    cases.push_back({"a falling sine",
                     stereo_sine(60.0, -6.0, 0.0, 7 * 44100 + 123)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reference r = reference(c.samples);
        LoudnessMeter meter({.shortterm = true});
        feed(meter, c.samples);
        if (std::isinf(r.integrated)) {
            EXPECT_TRUE(std::isinf(meter.integrated_lufs()) && meter.integrated_lufs() < 0);
        } else {
            EXPECT_NEAR(meter.integrated_lufs(), r.integrated, 1e-6);
        }
        EXPECT_NEAR(meter.loudness_range_lu(), r.range, 1e-6);
        ASSERT_EQ(meter.shortterm().size(), r.shortterm.size());
        for (size_t i = 0; i < r.shortterm.size(); ++i) {
            // A dying tail reads far below anything shown (the meter stops it near -400 LUFS).
            if (r.shortterm[i] < -300.0) {
                EXPECT_LT(meter.shortterm()[i], -300.0) << i;
            } else {
                EXPECT_NEAR(meter.shortterm()[i], r.shortterm[i], 1e-6) << i;
            }
        }
    }
}

TEST(KWeighting, GivesThePublishedFiltersAt48kHz) {
    // Formed again at 48 kHz from the corner, Q and gains it takes from the published pair,
    // the pair comes back: this checks the steps that carry it to another rate.
    const std::array<Biquad, 2> k = k_weighting(48000.0);
    const Biquad published[2] = {
        {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585},
        {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(k[i].b0, published[i].b0, 1e-12);
        EXPECT_NEAR(k[i].b1, published[i].b1, 1e-12);
        EXPECT_NEAR(k[i].b2, published[i].b2, 1e-12);
        EXPECT_NEAR(k[i].a1, published[i].a1, 1e-12);
        EXPECT_NEAR(k[i].a2, published[i].a2, 1e-12);
    }
}

TEST(LoudnessMeter, TruePeakLiesAboveTheSamplesThatMissTheCrests) {
    // A sine at fs/N (N a multiple of 4), sampled from the phase pi/N: its samples are
    // A sin((2k + 1) pi/N), which pass the crest at pi/2 half a step of 2 pi/N beside it, so
    // their largest magnitude is A cos(pi/N); its true peak is A. So the true peak lies
    // -20 log10(cos(pi/N)) dB above the sample peak.
    for (const int n : {4, 8, 12, 16}) {
        SCOPED_TRACE(n);
        LoudnessMeter meter;
        feed(meter, stereo_sine(kRate / n, -6.0, std::numbers::pi / n, 5 * 44100));
        const double gap = -20.0 * std::log10(std::cos(std::numbers::pi / n));
        EXPECT_NEAR(meter.sample_peak_dbfs(), -6.0 - gap, 0.01);
        // The meter's 4x interpolation filter reads up to about 0.1 dB high near fs/4.
        EXPECT_NEAR(meter.true_peak_dbtp() - meter.sample_peak_dbfs(), gap, 0.12);
    }
}

TEST(LoudnessMeter, TruePeakIsWhatTheLibraryReadsInOnePass) {
    // The meter measures only the stretches where the peak can lie; its reading must be what
    // libebur128 reads over the whole output at once, for signals whose peak lies in one
    // place, in many equal places, nowhere (silence), at the very start or the very end,
    // and in outputs shorter than a block or of odd lengths.
    auto one_pass = [](const std::vector<int16_t>& samples) {
        ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_short(st, samples.data(), samples.size() / 2);
        double peak = 0.0;
        for (unsigned ch = 0; ch < 2; ++ch) {
            double v = 0.0;
            ebur128_true_peak(st, ch, &v);
            peak = std::max(peak, v);
        }
        ebur128_destroy(&st);
        return 20.0 * std::log10(peak);
    };
    auto noise = [](size_t frames, int amplitude, uint32_t seed) {
        std::vector<int16_t> out(2 * frames);
        for (int16_t& v : out) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<int16_t>(static_cast<int>(seed >> 16) % (2 * amplitude + 1) - amplitude);
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
    };
    std::vector<Case> cases;
    cases.push_back({"sine near fs/4, crests missed", stereo_sine(kRate / 4.1, -1.0, 0.3, 3 * 44100)});
    cases.push_back({"low sine", stereo_sine(50.0, -12.0, 0.0, 2 * 44100 + 77)});
    cases.push_back({"quiet noise", noise(30000, 3000, 7)});
    std::vector<int16_t> square(2 * 20000);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 2 / 11) % 2 ? 32767 : -32768;
    cases.push_back({"full-scale square, the same peak everywhere", square});
    std::vector<int16_t> click_start = noise(5000, 200, 3), click_end = click_start;
    click_start[0] = 30000;
    click_start[3] = -29000;
    click_end[click_end.size() - 2] = -32768;
    click_end[click_end.size() - 3] = 32767;
    cases.push_back({"click in the first frames", click_start});
    cases.push_back({"click in the last frames", click_end});
    cases.push_back({"shorter than a block", noise(5, 20000, 11)});
    std::vector<int16_t> burst = noise(10000, 100, 5);
    for (size_t i = 2 * 8191; i < 2 * 8195; ++i) burst[i] = static_cast<int16_t>(i % 2 ? 25000 : -26000);
    cases.push_back({"a burst across a block's edge", burst});
    // Silence, then a click on the first frame of a block of 128, and a burst at the highest
    // frequency that ends with the block, whose ringing peaks in the silence after it (the
    // search skips whole blocks of silence, but not what rings into them).
    std::vector<int16_t> after_silence(2 * 128 * 40, 0);
    after_silence[2 * 128 * 20] = 31000;
    after_silence[2 * 128 * 20 + 3] = -30000;
    for (size_t f = 128 * 30 - 12; f < 128 * 30; ++f)
        after_silence[2 * f] = after_silence[2 * f + 1] = f % 2 ? int16_t{-32768} : int16_t{32767};
    cases.push_back({"a click and a burst between silences", after_silence});
    // A tone of 32 frames a period, so that every block holds the same peak, except that one
    // sample near one crest (between frames 6 and 7 of the period) is a step higher or lower:
    // the peak of that block lies above the others by a tap's weight or less.
    for (const size_t frame : {6, 5, 4, 2, 7, 8, 10, 12})
        for (const int step : {1, -1}) {
            std::vector<int16_t> tone = stereo_sine(kRate / 32.0, -4.0, 0.3, 32 * 300);
            int16_t& v = tone[2 * (32 * 200 + frame)];
            v = static_cast<int16_t>(v + step);
            cases.push_back({"the same block again and again, one a little higher", tone});
        }
    // Louder and louder (every block could hold the peak when it comes), and the other way.
    std::vector<int16_t> swell = noise(3 * 44100, 30000, 9);
    for (size_t i = 0; i < swell.size(); ++i)
        swell[i] = static_cast<int16_t>(swell[i] * (static_cast<double>(i) / static_cast<double>(swell.size())));
    cases.push_back({"a swell", swell});
    cases.push_back({"a fade", std::vector<int16_t>(swell.rbegin(), swell.rend())});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoudnessMeter meter;
        feed(meter, c.samples);
        EXPECT_NEAR(meter.true_peak_dbtp(), one_pass(c.samples), 1e-6);
    }
    LoudnessMeter silence;
    feed(silence, std::vector<int16_t>(2 * 3000, 0));
    EXPECT_TRUE(std::isinf(silence.true_peak_dbtp()));
}

TEST(LoudnessMeter, TheLargestStepIsWhatThePlainFormFinds) {
    // Random samples over the whole 16-bit range, with the largest step anywhere (the full
    // -32768 to 32767 swing in either direction among them), for every length from a frame
    // up to more than a block and its history.
    uint32_t seed = 99;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int16_t>(seed >> 16);
    };
    for (int count = 1; count <= 50; ++count)
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(testing::Message() << count << " frames, trial " << trial);
            std::vector<int16_t> frames(2 * static_cast<size_t>(count));
            for (int16_t& v : frames) v = static_cast<int16_t>(next() / (trial % 2 ? 1 : 64));
            if (trial >= 4 && count >= 2) {
                const size_t at = 2 * (seed % static_cast<uint32_t>(count - 1)) + trial % 2;
                frames[at] = trial % 4 == 0 ? int16_t{-32768} : int16_t{32767};
                frames[at + 2] = trial % 4 == 0 ? int16_t{32767} : int16_t{-32768};
            }
            int expected = 0;
            for (size_t i = 2; i < frames.size(); ++i)
                expected = std::max(expected, std::abs(frames[i] - frames[i - 2]));
            EXPECT_EQ(largest_step(frames.data(), count), expected);
            EXPECT_EQ(largest_step(frames.data(), count, true), expected);
        }
}

TEST(LoudnessMeter, WeighsTwoFramesAtOnceAsOneAtATime) {
    // Random frames of every length up to a few times four, fed one after another through a
    // history that starts from silence: the same sums and the same history, bit for bit.
    uint32_t seed = 7;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int16_t>(seed >> 16);
    };
    alignas(16) double paired[12] = {}, single[12] = {};
    for (int count = 0; count <= 21; ++count) {
        SCOPED_TRACE(testing::Message() << count << " frames");
        std::vector<int16_t> frames(2 * static_cast<size_t>(count) + 2);
        for (int16_t& v : frames) v = next();
        EXPECT_EQ(k_weighted_squares(paired, frames.data(), count),
                  k_weighted_squares(single, frames.data(), count, true));
        for (int i = 0; i < 12; ++i) EXPECT_EQ(paired[i], single[i]) << i;
    }
}

TEST(LoudnessMeter, CountsTheSamplesAtTheRails) {
    std::vector<int16_t> samples(2 * 1000, 100);
    samples[7] = 32767;
    samples[900] = -32768;
    samples[901] = -32767;  // one step inside
    LoudnessMeter meter;
    feed(meter, samples);
    EXPECT_EQ(meter.clipped_samples(), 2u);
    EXPECT_NEAR(meter.sample_peak_dbfs(), 0.0, 1e-12);
}

TEST(StemLevels, PeakAndRmsInDbfsOfTheFullScale) {
    // Machine 1: a full-scale square wave (peak and RMS 0 dBFS); machine 2: a sine of
    // amplitude 16384 over whole periods (peak -6.02, RMS -6.02 - 3.01); machine 3 silent;
    // machine 4 only on the left at half scale (RMS over both channels: -6.02 - 3.01).
    StemLevels levels(5);
    BlockTap tap(5, &levels, false);
    std::vector<float> square(2 * 128), sine(2 * 128), left(2 * 128, 0.0f);
    for (int i = 0; i < 128; ++i) {
        square[2 * i] = square[2 * i + 1] = (i / 4) % 2 ? 32768.0f : -32768.0f;
        sine[2 * i] = sine[2 * i + 1] =
            static_cast<float>(16384.0 * std::sin(2.0 * std::numbers::pi * i / 32.0));
        left[2 * i] = 16384.0f;
    }
    for (int block = 0; block < 3; ++block) {
        tap.start_block(0, 128);
        tap.machine_output(1, square.data(), 100);  // two pieces: 100 + 28 frames
        tap.machine_output(1, square.data() + 200, 28);
        tap.machine_output(2, sine.data(), 128);
        tap.machine_output(3, nullptr, 128);
        tap.machine_output(4, left.data(), 128);
        tap.finish_block(true);
    }
    const double half = 20.0 * std::log10(0.5);
    EXPECT_NEAR(levels.peak_dbfs(1), 0.0, 1e-9);
    EXPECT_NEAR(levels.rms_dbfs(1), 0.0, 1e-9);
    EXPECT_NEAR(levels.peak_dbfs(2), half, 1e-3);
    EXPECT_NEAR(levels.rms_dbfs(2), half - 10.0 * std::log10(2.0), 1e-6);
    EXPECT_TRUE(std::isinf(levels.peak_dbfs(3)) && std::isinf(levels.rms_dbfs(3)));
    EXPECT_NEAR(levels.rms_dbfs(4), half - 10.0 * std::log10(2.0), 1e-9);
    EXPECT_EQ(levels.frames(), 3u * 128u);
}

TEST(StemLevels, CountOnlyTheFramesThatReachTheOutput) {
    // A machine gives 1000 on the left and -2000 on the right in the frames of its block that
    // lie in the range, and 30000 elsewhere, in pieces split anywhere; a block wholly before
    // the range and the block in which the song ends (which does not reach the output) give
    // 30000 too. Only the frames in the range count: peak 2000, RMS sqrt((1000^2 + 2000^2) / 2).
    struct Case {
        int first, count;
        std::vector<int> pieces;
    };
    const Case cases[] = {
        {0, 128, {128}},     {40, 60, {50, 78}}, {0, 1, {1, 127}},  {127, 1, {100, 28}},
        {50, 78, {50, 78}},  {10, 100, {3, 5, 120}}, {0, 128, {64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.first << "+" << c.count);
        StemLevels levels(2);
        BlockTap tap(2, &levels, false);
        std::vector<float> loud(2 * 128, 30000.0f);
        std::vector<float> block = loud;
        for (int f = c.first; f < c.first + c.count; ++f) {
            block[2 * f] = 1000.0f;
            block[2 * f + 1] = -2000.0f;
        }
        const auto give = [&](const std::vector<float>& frames) {
            int at = 0;
            for (const int n : c.pieces) {
                tap.machine_output(1, frames.data() + 2 * at, n);
                at += n;
            }
        };
        tap.start_block(0, 0);  // before the range
        give(loud);
        tap.finish_block(true);
        for (int i = 0; i < 2; ++i) {
            tap.start_block(c.first, c.count);
            give(block);
            tap.finish_block(true);
        }
        tap.start_block(0, 128);  // the song ends in it
        give(loud);
        tap.finish_block(false);
        EXPECT_EQ(levels.frames(), 2u * static_cast<uint64_t>(c.count));
        EXPECT_NEAR(levels.peak_dbfs(1), 20.0 * std::log10(2000.0 / 32768.0), 1e-9);
        EXPECT_NEAR(levels.rms_dbfs(1), 20.0 * std::log10(std::sqrt(2.5e6) / 32768.0), 1e-9);
    }
}

TEST(StemLevels, TheWideFormGivesWhatThePlainFormGives) {
    // Random samples of every length up to a few lanes' worth and of a whole block: the same
    // peak and the same sum, bit for bit, and both the sums of the squares taken in double to
    // single-precision rounding. A NaN sample is never the peak.
    uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int>(seed >> 8) % 80001 - 40000) * 0.999f;
    };
    std::vector<int> lengths;
    for (int n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(256);
    for (const bool with_nan : {false, true})
        for (const int n : lengths) {
            SCOPED_TRACE(testing::Message() << n << " samples" << (with_nan ? ", one NaN" : ""));
            std::vector<float> samples(static_cast<size_t>(n));
            for (float& v : samples) v = next();
            if (with_nan && n > 0) samples[static_cast<size_t>(n) / 2] = std::nanf("");
            const PieceLevel wide = piece_level(samples.data(), n);
            const PieceLevel plain = piece_level(samples.data(), n, true);
            EXPECT_EQ(wide.peak, plain.peak);
            float peak = 0.0f;
            double squares = 0.0;
            for (const float v : samples) {
                if (std::fabs(v) > peak) peak = std::fabs(v);
                squares += double{v} * v;
            }
            EXPECT_EQ(plain.peak, peak);
            if (with_nan && n > 0) {
                EXPECT_TRUE(std::isnan(wide.squares) && std::isnan(plain.squares));
            } else {
                EXPECT_EQ(wide.squares, plain.squares);
                EXPECT_NEAR(plain.squares, squares, 1e-6 * squares);
            }
        }
}

TEST(RenderReport, PrintedAndWrittenAsJson) {
    test::TempDir dir;
    std::ostringstream out, err;
    ASSERT_EQ(run_songtool({"render", std::string(SONGS_DIR) + "/drum_loop.yaml", "-o",
                            dir.file("song.wav"), "--json", dir.file("report.json")},
                           out, err),
              0)
        << err.str();
    const std::string text = out.str();
    for (const char* line : {"length ", "integrated ", "loudness range ", "true peak ",
                             "sample peak ", "at the rails ", "render speed "})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // drum_loop: 32 ticks of 5,512 frames (1,378 whole blocks), 3.999637 s.
    EXPECT_NE(text.find("(4.000 s)"), std::string::npos) << text;
    for (const char* machine : {"kick  samplegen", "comp  scompII", "pan   span"})
        EXPECT_NE(text.find(machine), std::string::npos) << machine << " in\n" << text;

    const std::string json = test::read_text(dir.file("report.json"));
    for (const char* key :
         {"\"length_seconds\": 3.999637", "\"integrated_lufs\": -", "\"loudness_range_lu\": ",
          "\"true_peak_dbtp\": -", "\"sample_peak_dbfs\": -", "\"clipped_samples\": 0",
          "\"realtime_factor\": ", "\"machines\": [",
          "{\"index\": 1, \"name\": \"kick\", \"type\": \"samplegen\", \"peak_dbfs\": -",
          "\"rms_dbfs\": -", "\"ns_per_frame\": ", "\"share\": 0."})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in\n" << json;
    EXPECT_EQ(json.back(), '\n');
    EXPECT_EQ(json.find("inf"), std::string::npos) << json;
}

}  // namespace
}  // namespace halvenmoor::songtool
