#include "machines/dynamics/scomp_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "param_block.h"

namespace halvenmoor {
namespace {

using Block = test::ParamBlock<ScompMachine>;
using test::noise;
using test::run;
using test::run_side_by_side;
using test::filtered;

double time_coefficient(int p) {
    return 1.0 - std::exp(-3.0 / (p * 4.41));
}

struct Fixture {
    SongTiming timing;
    ScompMachine m{timing};
    explicit Fixture(Block block) {
        m.init({});
        block.apply(m);
    }
};

TEST(ScompMachine, WithoutInputScalesTheEnvelopeByReleaseToTheFrameCount) {
    Fixture f(Block().set("release", 50).set("output_mode", 1));
    ASSERT_EQ(f.m.envelope, 1.0);
    std::vector<float> buffer(256, 7.0f);
    EXPECT_FALSE(f.m.process(buffer.data(), 3, false));
    EXPECT_DOUBLE_EQ(f.m.envelope, std::pow(time_coefficient(50), 3));
    EXPECT_FALSE(f.m.process(buffer.data(), 128, false));
    EXPECT_LT(f.m.envelope, 1e-200);
    for (float s : buffer) EXPECT_EQ(s, 7.0f);
}

TEST(ScompMachine, TypeByteRules) {
    const BiquadTable& table = effect_biquad_table();
    Fixture f(Block().set("output_mode", 0));
    const TableFilter& k = f.m.key_filter;
    auto feed = [&] {
        auto signal = noise(64, 10000.0f, 11);
        run(f.m, signal);
    };
    auto states = [&] {
        return std::array<float, 4>{k.left_s1, k.left_s2, k.right_s1, k.right_s2};
    };
    const std::array<float, 4> zero{};

    // 4 with no filter selected: nothing.
    Block().set("key_filter_type", 4).apply(f.m);
    EXPECT_EQ(k.type, 0);

    // Select band-pass; the states fill; the same type again keeps them.
    Block().set("key_filter_type", 2).apply(f.m);
    EXPECT_EQ(k.type, 3);
    EXPECT_EQ(k.coefficients, table.kind(kBandPass));
    feed();
    const auto running = states();
    ASSERT_NE(running, zero);
    Block().set("key_filter_type", 2).apply(f.m);
    EXPECT_EQ(states(), running);

    // 8 and above, and "not given", change nothing.
    for (uint8_t v : std::initializer_list<uint8_t>{8, 9, 100, 254, 255}) {
        Block().set("key_filter_type", v).apply(f.m);
        EXPECT_EQ(k.type, 3) << int(v);
        EXPECT_EQ(states(), running) << int(v);
    }

    // 4 with a filter selected: off, states zeroed.
    Block().set("key_filter_type", 4).apply(f.m);
    EXPECT_EQ(k.type, 0);
    EXPECT_EQ(states(), zero);

    // 1 and 5 read the same high-pass coefficients; 5 after 1 is a change of type and
    // zeroes the states.
    Block().set("key_filter_type", 1).apply(f.m);
    EXPECT_EQ(k.coefficients, table.kind(kHighPass));
    feed();
    ASSERT_NE(states(), zero);
    Block().set("key_filter_type", 5).apply(f.m);
    EXPECT_EQ(k.type, 6);
    EXPECT_EQ(k.coefficients, table.kind(kHighPass));
    EXPECT_EQ(states(), zero);
    for (auto [v, kind] : {std::pair{6, kBandPass}, {7, kNotch}, {0, kLowPass}, {3, kNotch}}) {
        Block().set("key_filter_type", static_cast<uint8_t>(v)).apply(f.m);
        EXPECT_EQ(k.coefficients, table.kind(kind)) << v;
    }

    // Types 1 and 5 give the same key signal.
    std::vector<float> outputs[2];
    for (int i = 0; i < 2; ++i) {
        Fixture g(
            Block().set("key_filter_type", i == 0 ? 1 : 5).set("key_filter_cutoff", 40).set("key_filter_resonance", 90).set("output_mode", 0));
        outputs[i] = noise(300, 20000.0f, 12);
        run(g.m, outputs[i]);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

// Cutoff byte 1 is stored as 1 x (1/127 in single precision), just short of 1/127, so it
// truncates to step 0; byte 127 lands on step 127. Resonance byte 0 is step 0.
TEST(ScompMachine, CutoffBytesOneAnd127SelectSteps0And127) {
    EXPECT_LT(static_cast<double>(1.0f * (1.0f / 127.0f)) * 127.0, 1.0);
    struct Case {
        int byte, step, neighbour;
    };
    for (const Case c : {Case{1, 0, 1}, Case{127, 127, 126}}) {
        Fixture f(Block()
                      .set("key_filter_type", 0)
                      .set("key_filter_cutoff", static_cast<uint8_t>(c.byte))
                      .set("key_filter_resonance", 0)
                      .set("output_mode", 0));
        const auto input = noise(256, 10000.0f, 13);
        auto signal = input;
        run(f.m, signal);
        EXPECT_EQ(signal, filtered(input, kLowPass, c.step, 0)) << c.byte;
        EXPECT_NE(signal, filtered(input, kLowPass, c.neighbour, 0)) << c.byte;
    }
}

TEST(ScompMachine, ModeZeroPlaysTheKeyWhileTheEnvelopeTracksIt) {
    // Without a key filter the key is the input.
    {
        Fixture f(Block().set("attack", 10).set("release", 100).set("output_mode", 0));
        const auto input = noise(300, 20000.0f, 14);
        auto signal = input;
        run(f.m, signal);
        EXPECT_EQ(signal, input);
    }
    // With one it is the filtered copy, and the envelope follows the filtered copy.
    Fixture f(Block()
                  .set("key_filter_type", 0)
                  .set("key_filter_cutoff", 20)
                  .set("key_filter_resonance", 30)
                  .set("attack", 10)
                  .set("release", 100)
                  .set("output_mode", 0));
    const auto input = noise(300, 20000.0f, 15);
    auto signal = input;
    run(f.m, signal, 100);

    TableFilter reference(effect_biquad_table());
    reference.type = 1;
    reference.select_kind(kLowPass);
    auto expected = input;
    for (int done = 0; done < 300; done += 100) {
        reference.run(expected.data() + 2 * done, 100, ScompMachine::unit_value(20),
                      ScompMachine::unit_value(30));
    }
    EXPECT_EQ(signal, expected);

    double envelope = 1.0;
    const double attack = time_coefficient(10), release = time_coefficient(100);
    for (int i = 0; i < 300; ++i) {
        const double x =
            std::max(std::fabs(expected[2 * i]), std::fabs(expected[2 * i + 1])) / 32768.0;
        envelope += (x > envelope ? attack : release) * (x - envelope);
    }
    EXPECT_NEAR(f.m.envelope, envelope, 1e-12);
    EXPECT_LT(f.m.envelope, 0.5);
}

TEST(ScompMachine, TheEnvelopeIsFlooredAt1e6InModeOneOnly) {
    for (int mode : {1, 0, 2}) {
        Fixture f(Block()
                      .set("attack", 1)
                      .set("release", 1)
                      .set("makeup", 6)
                      .set("output_mode", static_cast<uint8_t>(mode)));
        std::vector<float> silence(2 * 512, 0.0f);
        run(f.m, silence);
        if (mode == 1) {
            EXPECT_EQ(f.m.envelope, 1e-6);
            // Below the floor only the makeup gain is applied.
            std::vector<float> tiny(2 * 64, 0.01f);
            run(f.m, tiny);
            const float makeup = static_cast<float>(std::pow(10.0, 6 / 20.0));
            EXPECT_EQ(tiny.back(), static_cast<float>(0.01f * static_cast<double>(makeup)));
            EXPECT_EQ(f.m.envelope, 1e-6);
        } else {
            EXPECT_LT(f.m.envelope, 1e-100) << mode;
        }
    }
}

TEST(ScompMachine, RatioZeroWithMakeupZeroLeavesTheSignal) {
    for (int type : {4, 1}) {
        Fixture f(Block()
                      .set("key_filter_type", static_cast<uint8_t>(type))
                      .set("key_filter_cutoff", 60)
                      .set("key_filter_resonance", 10)
                      .set("threshold", 80)
                      .set("ratio", 0)
                      .set("knee", 10)
                      .set("attack", 20)
                      .set("release", 2000)
                      .set("makeup", 0)
                      .set("output_mode", 1));
        const auto input = noise(3000, 32768.0f, 16);
        auto signal = input;
        run(f.m, signal);
        for (size_t i = 0; i < signal.size(); ++i) {
            ASSERT_NEAR(signal[i], input[i], 1e-6 * std::fabs(input[i]) + 1e-6) << i;
        }
    }
}

TEST(ScompMachine, ATimeWordOfZeroKeepsTheCoefficient) {
    Fixture f(Block().set("attack", 100).set("release", 2500));
    EXPECT_DOUBLE_EQ(f.m.attack, time_coefficient(100));
    EXPECT_DOUBLE_EQ(f.m.release, time_coefficient(2500));
    Block().set("attack", 0).set("release", 0).apply(f.m);
    EXPECT_DOUBLE_EQ(f.m.attack, time_coefficient(100));
    EXPECT_DOUBLE_EQ(f.m.release, time_coefficient(2500));
}

// A sine at a quarter of the sample rate, phase 45 degrees, has samples of equal magnitude
// (+a, +a, -a, -a, ...), so the peak envelope settles exactly on its level v. The output
// level relative to T, in natural-log units, is then the static curve of L = ln(v / T):
// y = L below the knee, L + (S - 1)(L + K)^2 / (4K) inside it, S L above it.
double static_curve(double l, double s, double k) {
    if (l < -k) return l;
    if (l >= k) return s * l;
    return l + (s - 1.0) * (l + k) * (l + k) / (4.0 * k);
}

struct CurvePoint {
    double l;  // wanted level
    double y;  // measured output level
};

std::vector<CurvePoint> measure_curve(int threshold_byte, int ratio_byte, int knee_byte,
                                      int makeup_byte, const std::vector<double>& levels,
                                      double* worst) {
    const double t = std::pow(10.0, (threshold_byte - 128) / 40.0);
    const double s = 1.0 / (1.0 + 0.1 * ratio_byte);
    const double k = 0.1 * knee_byte;
    const double makeup = static_cast<float>(std::pow(10.0, makeup_byte / 20.0));
    std::vector<CurvePoint> points;
    for (double l : levels) {
        Fixture f(Block()
                      .set("threshold", static_cast<uint8_t>(threshold_byte))
                      .set("ratio", static_cast<uint8_t>(ratio_byte))
                      .set("knee", static_cast<uint8_t>(knee_byte))
                      .set("attack", 1)
                      .set("release", 1)
                      .set("makeup", static_cast<uint8_t>(makeup_byte))
                      .set("output_mode", 1));
        const float a = static_cast<float>(t * std::exp(l) * 32768.0);
        std::vector<float> signal(2 * 1024);
        for (int n = 0; n < 1024; ++n) signal[2 * n] = signal[2 * n + 1] = (n & 2) ? -a : a;
        run(f.m, signal);
        const double actual_l = std::log(static_cast<double>(a) / 32768.0 / t);
        const double y = std::log(std::fabs(signal.back()) / 32768.0 / makeup / t);
        EXPECT_NEAR(y, static_curve(actual_l, s, k), 1e-6) << "L = " << l;
        *worst = std::max(*worst, std::fabs(y - static_curve(actual_l, s, k)));
        points.push_back({actual_l, y});
    }
    return points;
}

TEST(ScompMachine, ASteadySineFollowsTheStaticCurve) {
    double worst = 0.0;
    // Threshold -14 dB, ratio 3:1, knee 0.6 (about +-5.2 dB), makeup 4 dB.
    measure_curve(100, 20, 6, 4, {-2.0, -1.0, -0.3, 0.0, 0.3, 1.0, 1.5}, &worst);
    // Ratio 11:1, no knee.
    measure_curve(90, 100, 0, 0, {-1.0, -0.01, 0.01, 0.5, 1.5}, &worst);
    RecordProperty("worst_curve_error_nat", test::format_g(worst));
}

TEST(ScompMachine, TheStaticCurveIsContinuousAtBothEndsOfTheKnee) {
    const double s = 1.0 / 3.0, k = 0.6, h = 1e-4;
    double worst = 0.0;
    const auto p = measure_curve(100, 20, 6, 0, {-k - h, -k + h, k - h, k + h}, &worst);
    // Across L = -K the output stays at about -K; across L = K at about S K.
    EXPECT_NEAR(p[0].y, -k, 2 * h);
    EXPECT_NEAR(p[1].y, -k, 2 * h);
    EXPECT_NEAR(p[1].y - p[0].y, p[1].l - p[0].l, 1e-6);  // slope 1 on both sides
    EXPECT_NEAR(p[2].y, s * k, 2 * h);
    EXPECT_NEAR(p[3].y, s * k, 2 * h);
    EXPECT_NEAR((p[3].y - p[2].y) / (p[3].l - p[2].l), s, 1e-3);  // slope S on both sides
}

// With knee 0, an envelope at or above T whose ratio to T rounds just below 1 falls on the
// knee branch; the gain must stay that of the curve's straight lines (here ratio 1: unity).
// Such an envelope is a double a few ulps from T, which a decay can meet but a test signal
// cannot aim at, so the test holds the envelope there by zeroing both coefficients.
TEST(ScompMachine, NoKneeAtTheRoundingEdgeStaysFinite) {
    int found = 0;
    for (int byte = 0; byte <= 254; ++byte) {
        const double t = std::pow(10.0, (byte - 128) / 40.0);
        const double r = 1.0 / t;
        double v = t;
        for (int step = 0; step < 4; ++step, v = std::nextafter(v, 2.0)) {
            if (!(v >= t && v * r < 1.0)) continue;
            ++found;
            Fixture f(Block()
                          .set("threshold", static_cast<uint8_t>(byte))
                          .set("ratio", 0)
                          .set("knee", 0)
                          .set("makeup", 0)
                          .set("output_mode", 1));
            EXPECT_TRUE(std::isfinite(f.m.soft_knee.a));
            f.m.envelope = v;
            f.m.attack = f.m.release = 0.0;
            std::vector<float> signal = {1000.0f, -1000.0f};
            run(f.m, signal);
            EXPECT_NEAR(signal[0], 1000.0f, 1e-3) << byte;
            EXPECT_NEAR(signal[1], -1000.0f, 1e-3) << byte;
        }
    }
    EXPECT_GT(found, 0);
}

TEST(ScompMachine, LongCallsEqualCallsOf128Frames) {
    Block b;
    b.set("key_filter_type", 2).set("key_filter_cutoff", 70).set("key_filter_resonance", 50).set("threshold", 90).set("ratio", 30);
    b.set("knee", 4).set("attack", 30).set("release", 900).set("makeup", 3).set("output_mode", 1);
    Fixture a(b), c(b);
    auto x = noise(600, 30000.0f, 17);
    auto y = x;
    run(a.m, x);
    ASSERT_TRUE(c.m.process(y.data(), 600, true));
    EXPECT_EQ(x, y);
}

TEST(ScompMachine, PassesEqualThePlainFrameLoopForEveryBlockLength) {
    // With and without a key filter, levels that cross the knee both ways and fall below the
    // floor of 1e-6, a knee of 0, and settings that change between calls (key listen and
    // pass-through between compress phases); outputs and the envelope bit for bit.
    const Block settings[] = {
        Block()
            .set("key_filter_type", 0)
            .set("key_filter_cutoff", 40)
            .set("key_filter_resonance", 20)
            .set("threshold", 98)
            .set("ratio", 30)
            .set("knee", 5)
            .set("attack", 50)
            .set("release", 1500)
            .set("makeup", 4)
            .set("output_mode", 1),
        Block()
            .set("key_filter_type", 4)
            .set("threshold", 70)
            .set("ratio", 90)
            .set("knee", 0)
            .set("attack", 3)
            .set("release", 30)
            .set("makeup", 0),
        Block().set("output_mode", 0),
        Block().set("key_filter_type", 1).set("threshold", 120).set("output_mode", 1),
        Block().set("output_mode", 2),
        Block().set("key_filter_type", 4).set("knee", 40).set("ratio", 0).set("output_mode", 1),
    };
    constexpr int kFrames = 2050;  // ends in a nearly silent stretch
    std::vector<float> signal(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        // Loud, quiet, and nearly silent stretches: the last take the envelope under its
        // floor, and the key filter's values below the range where its quick rounding holds
        // (so that pieces are run again the plain way).
        const double swell = n % 700 < 350 ? 1.0 : (n % 700 < 600 ? 0.05 : 1e-44);
        signal[2 * n] = static_cast<float>(30000.0 * swell * std::sin(0.031 * n));
        signal[2 * n + 1] = static_cast<float>(25000.0 * swell * std::sin(0.17 * n + 1.0));
    }
    // Both builds of the passes: where the processor has AVX, its build and the SSE2 one.
    for (const bool narrow : {false, true})
    for (int piece = 1; piece <= ScompMachine::kKeyFrames + 1; ++piece) {
        SCOPED_TRACE(narrow ? "SSE2 build" : "default build");
        Fixture passes(settings[0]), plain(settings[0]);
        plain.m.plain_loop = true;
        plain.m.narrow = true;  // the reference in the baseline build
        passes.m.narrow = narrow;
        std::vector<float> a = signal, b = signal;
        ASSERT_NO_FATAL_FAILURE(run_side_by_side(passes.m, plain.m, a, b, settings, piece));
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << piece;
        ASSERT_EQ(passes.m.envelope, plain.m.envelope) << piece;
        const TableFilter& f = passes.m.key_filter;
        const TableFilter& g = plain.m.key_filter;
        ASSERT_EQ(std::memcmp(&f.left_s1, &g.left_s1, sizeof(float)), 0) << piece;
        ASSERT_EQ(std::memcmp(&f.left_s2, &g.left_s2, sizeof(float)), 0) << piece;
        ASSERT_EQ(std::memcmp(&f.right_s1, &g.right_s1, sizeof(float)), 0) << piece;
        ASSERT_EQ(std::memcmp(&f.right_s2, &g.right_s2, sizeof(float)), 0) << piece;
    }
}

}  // namespace
}  // namespace halvenmoor
