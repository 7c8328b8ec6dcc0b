/*
 * Checks a stereo compressor machine and its phase splitter against closed formulas, plain
 * reference loops and the machine's own output under other settings. Tests of the machine build a
 * fresh one around a parameter block, push interleaved left/right floats through process, with
 * 32768 as full scale, then read the changed buffer together with the state left in envelope, held
 * or the splitter. A later block may set just a few fields, since the rest stay 0xFF and count as
 * not given. State carries over between calls, so the order of block changes and process calls
 * matters.
 */
#include "machines/dynamics/scomp_ii_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "param_block.h"

namespace halvenmoor {
namespace {

using Block = test::ParamBlock<ScompIIMachine>;
using test::run_side_by_side;


// Fresh machine after construction, init and a creation tick with `block`.
struct Fixture {
    // Declared before m because members are initialized in declaration order and m's constructor
    // takes it.
    SongTiming timing;
    ScompIIMachine m{timing};
    explicit Fixture(Block block) {
        // init precedes the tick inside apply, so the parameters reach a machine that is already
        // initialized.
        m.init({});
        block.apply(m);
    }
};

// Share of the remaining distance that a one-pole smoother covers per frame. p * 4.41 is the time
// constant in frames, 0.1 ms per step at 44100 Hz: p = 50 gives 220.5 frames and about 0.0045, p =
// 1 gives 4.41 frames and about 0.203.
double time_coefficient(int p) {
    return 1.0 - std::exp(-1.0 / (p * 4.41));
}

std::vector<float> dc(int frames, float level) {
    return std::vector<float>(2 * frames, level);
}

// The seed fixes the sequence, so repeated calls with equal arguments give equal samples;
// BytesZeroAndNineAreIgnored depends on that when it compares separate runs.
std::vector<float> noise(int frames, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(2 * frames);
    for (float& s : v) s = d(rng);
    return v;
}

// Runs `signal` through the machine in pieces of 128 frames.
void run(ScompIIMachine& m, std::vector<float>& signal) {
    const int frames = static_cast<int>(signal.size() / 2);
    for (int done = 0; done < frames; done += 128) {
        // The last piece takes what is left: 300 frames run as 128, 128 and 44. The offset is 2 *
        // done because left and right alternate. EXPECT lets the run reach the end of the signal
        // even after a false answer.
        EXPECT_TRUE(m.process(signal.data() + 2 * done, std::min(128, frames - done), true));
    }
}

TEST(ScompIIMachine, WithoutInputMultipliesTheEnvelopeOnceAndLeavesTheBuffer) {
    Fixture f(Block().set("detector", 0).set("detector_time", 50).set("output_mode", 2));
    auto signal = dc(256, 16384.0f);
    run(f.m, signal);
    const double before = f.m.envelope;
    // The DC level is 0.5 of full scale, so 256 frames at a time constant of 220.5 bring the
    // envelope to about 0.5 * (1 - exp(-1.16)) = 0.34. With an envelope near zero the product
    // checks below would prove little.
    ASSERT_GT(before, 0.3);

    std::vector<float> buffer(256, 123.0f);
    EXPECT_FALSE(f.m.process(buffer.data(), 128, false));
    // The factor is the coefficient itself, not one minus it, so a single call takes the envelope
    // from about 0.34 to about 0.0016.
    EXPECT_DOUBLE_EQ(f.m.envelope, before * time_coefficient(50));
    for (float s : buffer) EXPECT_EQ(s, 123.0f);

    // A time word of 0 keeps the coefficient.
    Block().set("detector_time", 0).apply(f.m);
    // One frame here against 128 above, yet again one factor: the step is taken per call, not per
    // frame.
    EXPECT_FALSE(f.m.process(buffer.data(), 1, false));
    EXPECT_DOUBLE_EQ(f.m.envelope, before * time_coefficient(50) * time_coefficient(50));
}

TEST(ScompIIMachine, ModeZeroPassesTheSignalAndResetsTheHeldLevel) {
    // Threshold -20 dB, ratio 4:1: a half-scale DC signal is well above the knee.
    Fixture f(Block()
                  .set("detector", 0)
                  .set("threshold", 88)
                  .set("ratio", 30)
                  .set("knee", 0)
                  .set("detector_time", 10)
                  .set("release", 10000)
                  .set("makeup", 0)
                  .set("output_mode", 1));
    auto loud = dc(512, 16384.0f);
    run(f.m, loud);
    // The input is five times the threshold of 0.1, so held has to rise first. Without this check,
    // the final test for 1.0 would also pass on a machine that never compressed.
    ASSERT_GT(f.m.held, 2.0);
    ASSERT_LT(loud.back(), 16000.0f);

    // The release of 10000 is not given again and stays in force, so held being exactly 1.0 after
    // 300 frames points to the mode change, not to a gradual release.
    Block().set("output_mode", 0).apply(f.m);
    auto signal = noise(300, 20000.0f, 1);
    const auto input = signal;
    run(f.m, signal);
    EXPECT_EQ(signal, input);
    EXPECT_EQ(f.m.held, 1.0);
}

TEST(ScompIIMachine, BelowTheKneeOnlyMakeupIsAppliedAndTheHeldLevelStaysOne) {
    // Threshold 0 dB, knee byte 10 (K = 1.001): the knee starts near -8.7 dB, that is at
    // about 0.3675 of full scale. Noise up to 0.3 of full scale stays below it.
    for (int detector : {0, 1}) {
        Fixture f(Block()
                      .set("detector", static_cast<uint8_t>(detector))
                      .set("threshold", 128)
                      .set("ratio", 40)
                      .set("knee", 10)
                      .set("detector_time", 20)
                      .set("release", 500)
                      .set("makeup", 6)
                      .set("output_mode", 1));
        auto signal = noise(2000, 0.3f * 32768.0f, 2);
        const auto input = signal;
        run(f.m, signal);
        // About 1.995. The factor is rounded to float first, then multiplied in double and rounded
        // once more; another rounding order could break the exact comparison.
        const float makeup = static_cast<float>(std::pow(10.0, 6 / 20.0));
        for (size_t i = 0; i < signal.size(); ++i) {
            ASSERT_EQ(signal[i], static_cast<float>(static_cast<double>(input[i]) * makeup))
                << "detector " << detector << " sample " << i;
        }
        EXPECT_EQ(f.m.held, 1.0);
    }
}

// Ratio byte 0 gives S = 1 / (1 + 0) = 1, so the curve returns L above the knee, and inside it the
// (S - 1) term vanishes. The gain is therefore 1 at every level.
TEST(ScompIIMachine, RatioZeroWithMakeupZeroIsUnity) {
    for (int detector : {0, 1}) {
        Fixture f(Block()
                      .set("detector", static_cast<uint8_t>(detector))
                      .set("threshold", 80)
                      .set("ratio", 0)
                      .set("knee", 8)
                      .set("detector_time", 5)
                      .set("release", 300)
                      .set("makeup", 0)
                      .set("output_mode", 1));
        auto signal = noise(4000, 32768.0f, 3);
        const auto input = signal;
        run(f.m, signal);
        EXPECT_GT(f.m.held, 1.5);  // the curve was really evaluated
        for (size_t i = 0; i < signal.size(); ++i) {
            // The gain comes out of the evaluated curve, so a small relative error is allowed; the
            // absolute part keeps samples near zero from needing an exact match.
            ASSERT_NEAR(signal[i], input[i], 1e-5 * std::fabs(input[i]) + 1e-6) << i;
        }
    }
}

// Steady DC through the peak detector: the held level equals the smoothed level in every
// frame, so the output level in natural-log units relative to T is the static curve:
// y = L below the knee, L + (S - 1)(L + K)^2 / (4K) inside it and S L above it.
TEST(ScompIIMachine, SteadyLevelFollowsTheStaticCurve) {
    // These bytes give T = 10^(-20/40), about 0.316 or -10 dB, S = 1/4 and K = 0.501.
    const int threshold_byte = 108, ratio_byte = 30, knee_byte = 5, makeup_byte = 3;
    const double t = std::pow(10.0, (threshold_byte - 128) / 40.0);
    const double s = 1.0 / (1.0 + 0.1 * ratio_byte);
    const double k = 0.1 * knee_byte + 0.001;
    const double makeup = static_cast<float>(std::pow(10.0, makeup_byte / 20.0));
    double worst = 0.0;
    // -0.7 lies below the knee, -0.3 to 0.5 inside it and 0.502 upward above it. The two middle
    // values straddle the edge at 0.501, where the branches meet: at L = 0.5 the knee formula
    // gives 0.5 - 0.375 = 0.125, the same as S L.
    for (double l : {-0.7, -0.3, 0.0, 0.25, 0.5, 0.502, 0.8, 1.0}) {
        Fixture f(Block()
                      .set("detector", 0)
                      .set("threshold", threshold_byte)
                      .set("ratio", ratio_byte)
                      .set("knee", knee_byte)
                      .set("detector_time", 1)
                      .set("release", 100)
                      .set("makeup", makeup_byte)
                      .set("output_mode", 1));
        const float a = static_cast<float>(t * std::exp(l) * 32768.0);
        // 3000 frames are hundreds of time constants of 4.41 frames, so the last sample shows the
        // settled curve.
        auto signal = dc(3000, a);
        run(f.m, signal);
        const double level = static_cast<double>(a) / 32768.0;
        // L is taken again from the float that was really fed in, which keeps the rounding of a
        // out of the measured error.
        const double actual_l = std::log(level / t);
        double expected = actual_l;  // below the knee
        if (actual_l >= k) {
            expected = s * actual_l;
        } else if (actual_l >= -k) {
            expected = actual_l + (s - 1.0) * (actual_l + k) * (actual_l + k) / (4.0 * k);
        }
        const double y = std::log(signal.back() / 32768.0 / makeup / t);
        EXPECT_NEAR(y, expected, 1e-6) << "L = " << l;
        worst = std::max(worst, std::fabs(y - expected));
    }
    RecordProperty("worst_curve_error_nat", test::format_g(worst));
}

// The quadrature pair of each channel has magnitude 1 for a full-scale sine: the
// in-phase and quadrature outputs differ by 90 degrees across 50 Hz to 10 kHz.
TEST(ScompIIMachine, EnvelopeDetectorIsFlatForFullScaleSinesWhilePeakFollowsTheWave) {
    for (double hz : {50.0, 100.0, 250.0, 1000.0, 3000.0, 6000.0, 10000.0}) {
        Fixture f(Block().set("detector", 1).set("detector_time", 1).set("output_mode", 2));
        // The lowest splitter section has its corner near 5.4 Hz, a time constant of about 30 ms,
        // so one second of warmup lets the start-up transient die out before measuring.
        const int warmup = 44100, measured = 4410;
        double worst = 0.0;
        long n = 0;
        std::vector<float> block(256);
        for (int done = 0; done < warmup + measured; done += 128) {
            // n runs on across blocks, which keeps the sine continuous; restarting it would add a
            // phase jump at each call.
            for (int i = 0; i < 128; ++i, ++n) {
                const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / 44100.0;
                block[2 * i] = static_cast<float>(32768.0 * std::sin(ph));
                block[2 * i + 1] = static_cast<float>(32768.0 * std::cos(ph));
            }
            ASSERT_TRUE(f.m.process(block.data(), 128, true));
            if (done < warmup) continue;
            for (int i = 0; i < 128; ++i) {
                const auto& o = f.m.splitter_out[i];
                const double il = o[PhaseSplitter::left_in_phase];
                const double ql = o[PhaseSplitter::left_quadrature];
                const double ir = o[PhaseSplitter::right_in_phase];
                const double qr = o[PhaseSplitter::right_quadrature];
                // Each channel on its own carries a full-scale sine.
                for (double x2 : {il * il + ql * ql, ir * ir + qr * qr}) {
                    worst = std::max(worst, std::fabs(std::sqrt(x2) / 32768.0 - 1.0));
                }
            }
        }
        // A quadrature error of d radians moves the magnitude by about d / 2, so 0.002 allows
        // roughly 0.004 rad, or a quarter of a degree.
        EXPECT_LT(worst, 0.002) << hz << " Hz";
        RecordProperty("worst_envelope_error_" + std::to_string(static_cast<int>(hz)),
                       test::format_g(worst));
    }

    // The peak detector reads |left| as it is: a fast detector ripples from near 0 to near 1
    // with a 50 Hz sine, and the phase splitters do not run.
    Fixture f(Block().set("detector", 0).set("detector_time", 1).set("output_mode", 2));
    // Taken before the signal runs, so an unchanged value afterwards shows that the last section
    // was not advanced.
    const auto splitter_before = f.m.splitter.previous_output[5][0];
    std::vector<float> signal(2 * 4410);
    for (int n = 0; n < 4410; ++n) {
        signal[2 * n] =
            static_cast<float>(32768.0 * std::sin(2.0 * std::numbers::pi * 50.0 * n / 44100.0));
        signal[2 * n + 1] = 0.0f;
    }
    double low = 1.0, high = 0.0;
    // Calls of one frame make the envelope readable after each frame. The first 882 frames, one
    // cycle at 50 Hz, are left out as start-up.
    for (int done = 0; done < 4410; done += 1) {
        ASSERT_TRUE(f.m.process(signal.data() + 2 * done, 1, true));
        if (done > 882) {
            low = std::min(low, f.m.envelope);
            high = std::max(high, f.m.envelope);
        }
    }
    EXPECT_LT(low, 0.05);
    EXPECT_GT(high, 0.95);
    EXPECT_EQ(f.m.splitter.previous_output[5][0], splitter_before);
}

// The splitter against a plain frame-by-frame run of the sections, built here from the
// corner frequencies (15 x base Hz, a = -(1 - w)/(1 + w), w = pi fc / 44100), across block
// sizes shorter and longer than the six sections.
TEST(PhaseSplitter, EqualsAPlainSectionBySectionRunForEveryBlockSize) {
    // Even chains c use row 0 (in-phase), odd chains row 1 (quadrature). The first entry stands
    // for 15 * 0.3609, about 5.4 Hz.
    const double base[2][6] = {{0.3609, 2.7412, 11.1573, 44.7581, 179.6242, 798.4578},
                               {1.2524, 5.5671, 22.3423, 89.6271, 364.7914, 2770.1114}};
    // First-order all-pass with y = a (x - y1) + x1, where x1 and y1 are the previous input and
    // output.
    struct Section {
        float a, x1 = 0.0f, y1 = 0.0f;
    };
    Section plain[4][6];
    for (int c = 0; c < 4; ++c) {
        for (int s = 0; s < 6; ++s) {
            const double w = std::numbers::pi * 15.0 * base[c % 2][s] / 44100.0;
            plain[c][s].a = static_cast<float>(-(1.0 - w) / (1.0 + w));
        }
    }
    // The last quadrature section lies above the Nyquist frequency: a is about +0.495.
    EXPECT_NEAR(plain[1][5].a, 0.495, 0.001);

    PhaseSplitter splitter;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-32768.0f, 32768.0f);
    std::array<PhaseSplitter::Frame, 256> work;
    // One splitter runs through all sizes in this order with its state kept, so the final 3 tests
    // a short block after long ones. No size may exceed the 256 frames of work.
    for (int frames : {1, 2, 5, 6, 7, 128, 256, 3}) {
        std::vector<PhaseSplitter::Frame> expected(frames);
        for (int i = 0; i < frames; ++i) {
            const float l = d(rng), r = d(rng);
            work[i] = {l, l, r, r};
            for (int c = 0; c < 4; ++c) {
                float v = work[i][c];
                // By reference, so x1 and y1 last into the next frame, while v hands each
                // section's output to the next one.
                for (Section& sec : plain[c]) {
                    const float y = static_cast<float>(
                        static_cast<double>(sec.a) * (static_cast<double>(v) - sec.y1) + sec.x1);
                    sec.x1 = v;
                    sec.y1 = y;
                    v = y;
                }
                expected[i][c] = v;
            }
        }
        splitter.run(work.data(), frames);
        for (int i = 0; i < frames; ++i) ASSERT_EQ(work[i], expected[i]) << frames << " " << i;
    }
}

TEST(PhaseSplitter, EveryPathEqualsThePlainOneForEveryBlockLength) {
    // run_avx is called directly below, so the processor has to be checked first.
    if (!PhaseSplitter::avx_available()) GTEST_SKIP() << "no AVX here";
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(-40000.0f, 40000.0f);
    for (int frames = 1; frames <= ScompIIMachine::kBlockFrames; ++frames) {
        PhaseSplitter plain, avx;
        std::array<PhaseSplitter::Frame, ScompIIMachine::kBlockFrames> a, b;
        for (int round = 0; round < 3; ++round) {  // the state carries over between calls
            for (int i = 0; i < frames; ++i) {
                const float l = d(rng), r = d(rng);
                a[i] = b[i] = {l, l, r, r};
            }
            plain.run_plain(a.data(), frames);
            avx.run_avx(b.data(), frames);
            for (int i = 0; i < frames; ++i) ASSERT_EQ(a[i], b[i]) << frames << " " << i;
        }
        // memcmp also tells +0 from -0, which the value comparison of the frames does not.
        ASSERT_EQ(
            0, std::memcmp(plain.previous_input, avx.previous_input, sizeof plain.previous_input));
        ASSERT_EQ(0, std::memcmp(plain.previous_output, avx.previous_output,
                                 sizeof plain.previous_output));
    }
}

TEST(ScompIIMachine, PassesEqualThePlainFrameLoopForEveryBlockLength) {
    // Both detectors, bypass, compress and pass-through, levels that cross the knee both
    // ways, and settings that change between calls; outputs and state bit for bit.
    const Block settings[] = {
        Block()
            .set("detector", 1)
            .set("threshold", 104)
            .set("ratio", 30)
            .set("knee", 5)
            .set("detector_time", 50)
            .set("release", 2000)
            .set("makeup", 3)
            .set("output_mode", 1),
        Block()
            .set("detector", 0)
            .set("threshold", 80)
            .set("ratio", 90)
            .set("knee", 20)
            .set("detector_time", 3)
            .set("release", 300)
            .set("makeup", 0)
            .set("output_mode", 1),
        Block().set("output_mode", 0),
        Block().set("detector", 1).set("threshold", 120).set("output_mode", 1),
        Block().set("output_mode", 2),
        Block().set("knee", 0).set("ratio", 0).set("output_mode", 1),
    };
    constexpr int kFrames = 2000;
    std::vector<float> signal(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        // Alternates 350 loud and 350 soft frames. Under the first settings T is about 0.25 and
        // the knee starts near 0.15; the left peaks of about 0.92 and 0.046 fall on either side.
        const double swell = n % 700 < 350 ? 1.0 : 0.05;
        signal[2 * n] = static_cast<float>(30000.0 * swell * std::sin(0.031 * n));
        signal[2 * n + 1] = static_cast<float>(25000.0 * swell * std::sin(0.17 * n + 1.0));
    }
    for (int piece = 1; piece <= ScompIIMachine::kBlockFrames; ++piece) {
        Fixture passes(settings[0]), plain(settings[0]);
        // Set after the creation tick and before the first process call, so both machines start
        // from the same state and differ just in the loop they use.
        plain.m.plain_loop = true;
        std::vector<float> a = signal, b = signal;
        // Six settings over 2000 frames change from frames 285, 571, 857, 1142, 1428 and 1714 on,
        // at the next call boundary, using entries 1 to 5 and then 0 again. The macro is needed
        // because an ASSERT in the helper leaves only the helper.
        ASSERT_NO_FATAL_FAILURE(run_side_by_side(passes.m, plain.m, a, b, settings, piece));
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << piece;
        ASSERT_EQ(passes.m.envelope, plain.m.envelope) << piece;
        ASSERT_EQ(passes.m.held, plain.m.held) << piece;
    }
}

TEST(ScompIIMachine, BytesZeroAndNineAreIgnored) {
    Block base;
    base.set("detector", 1)
        .set("threshold", 90)
        .set("ratio", 20)
        .set("knee", 3)
        .set("detector_time", 30)
        .set("release", 800)
        .set("makeup", 4)
        .set("output_mode", 1);
    Block with_bytes = base;
    // base keeps both bytes at 0xFF, so the three blocks cover not given, zero and arbitrary
    // values.
    with_bytes.set("reserved_0", 0).set("reserved_9", 0);
    Block with_other = base;
    with_other.set("reserved_0", 200).set("reserved_9", 77);

    std::vector<std::vector<float>> outputs;
    for (Block b : {base, with_bytes, with_other}) {
        Fixture f(b);
        auto signal = noise(1000, 30000.0f, 4);
        run(f.m, signal);
        outputs.push_back(signal);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
}

TEST(ScompIIMachine, LongCallsEqualCallsOf128Frames) {
    Block b;
    b.set("detector", 1)
        .set("threshold", 90)
        .set("ratio", 20)
        .set("knee", 3)
        .set("detector_time", 30)
        .set("release", 800)
        .set("output_mode", 1);
    Fixture a(b), c(b);
    auto x = noise(600, 30000.0f, 5);
    auto y = x;
    run(a.m, x);
    // The same frames go through run as four calls of 128 and one of 88, so equality shows that
    // call boundaries leave no trace in the output.
    ASSERT_TRUE(c.m.process(y.data(), 600, true));
    EXPECT_EQ(x, y);
}

}  // namespace
}  // namespace halvenmoor
