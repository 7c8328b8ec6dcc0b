#include "machines/delays/zdelay_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "tests/support/param_block.h"

namespace halvenmoor {
namespace {

constexpr int kNone = test::kNotGiven;  // a field the row does not give
constexpr double kPi = std::numbers::pi;
// Frames after which a glide from Q = 0 has ended (|R| < 0.001 after 3000 ln 1000 = 20723
// frames), with room to spare.
constexpr int kSettleFrames = 24000;

struct Settings {
    int rate = kNone, depth = kNone, stereo = kNone, delay = kNone, feedback = kNone, dry = kNone,
        wet = kNone;
};

std::array<uint8_t, 9> block_for(const Settings& s) {
    return test::block_of<9>(ZdelayMachine::kParamLayout.global, {{"lfo_rate", s.rate},
                                                                  {"lfo_depth", s.depth},
                                                                  {"stereo_phase", s.stereo},
                                                                  {"delay_length", s.delay},
                                                                  {"feedback", s.feedback},
                                                                  {"dry", s.dry},
                                                                  {"wet", s.wet}});
}

// What the ring stores of a sample: the soft limit at twice the 16-bit full scale.
double sat(double x) {
    return 65536.0 * std::tanh(x / 65536.0);
}

// Delay length for a delay word: 2^(p x 0.00025939664906765955) frames.
double length_for(int word) {
    return std::exp2(word * 0.00025939664906765955);
}

struct Rig {
    SongTiming timing;
    std::unique_ptr<ZdelayMachine> m = std::make_unique<ZdelayMachine>(timing);
    std::array<uint8_t, 9> block{};

    explicit Rig(const Settings& s) {
        m->init({});
        set(s);
    }
    void set(const Settings& s) {
        block = block_for(s);
        m->global_params = block.data();
        m->tick();
    }
    std::vector<float> run(std::vector<float> in, int piece = 128, bool has_input = true) {
        const int frames = static_cast<int>(in.size() / 2);
        for (int at = 0; at < frames; at += piece) {
            m->process(in.data() + 2 * at, std::min(piece, frames - at), has_input);
        }
        return in;
    }
    // Renders silence until the glide from creation is over.
    void settle() { run(std::vector<float>(2 * kSettleFrames, 0.0f), 128, false); }
};

std::vector<float> impulse(int frames, float left = 1000.0f, float right = -500.0f) {
    std::vector<float> v(2 * static_cast<size_t>(frames), 0.0f);
    v[0] = left;
    v[1] = right;
    return v;
}

TEST(ZdelayMachine, FeedbackAndWetFollowTheirSquaredLaws) {
    struct Case {
        int byte;
        double feedback, wet;
    };
    // 10^(-1.2 x x^2) and 10^(-3 x x^2); 96 and 160 are x = 1/2 either side of 128.
    const Case cases[] = {
        {64, 0.0, 0.0},
        {128, 1.0, 1.0},
        {0, -1.0, -1.0},
        {96, 0.501187233627, 0.177827941004},
        {160, 0.501187233627, 0.177827941004},
        {32, -0.501187233627, -0.177827941004},
    };
    for (const Case& c : cases) {
        Rig rig({.feedback = c.byte, .wet = c.byte});
        EXPECT_NEAR(rig.m->feedback, c.feedback, 1e-7) << c.byte;
        EXPECT_NEAR(rig.m->wet, c.wet, 1e-7) << c.byte;
        if (c.byte != 96 && c.byte != 160 && c.byte != 32) {
            EXPECT_EQ(rig.m->feedback, static_cast<float>(c.feedback)) << c.byte;
            EXPECT_EQ(rig.m->wet, static_cast<float>(c.wet)) << c.byte;
        }
    }
    Rig rig({.dry = 127});
    EXPECT_EQ(rig.m->dry, 1.0f);
}

TEST(ZdelayMachine, LfoShapeRestsAtItsEnds) {
    // -1 at -pi/2, +1 at pi/2; at 0 the triangle is at 1/2: 2 (1 - 0.5^1.3)^2 - 1.
    const double mid = 2.0 * std::pow(1.0 - std::pow(0.5, 1.3), 2.0) - 1.0;
    const std::pair<double, double> cases[] = {
        {-kPi / 2, -1.0}, {kPi / 2, 1.0},     {3 * kPi / 2, -1.0}, {0.0, mid},
        {kPi, mid},       {5 * kPi / 2, 1.0}, {4 * kPi, mid},      {kPi / 2 + 6 * kPi, 1.0},
    };
    for (const auto& [x, y] : cases) EXPECT_NEAR(ZdelayMachine::lfo_shape(x), y, 1e-12) << x;
}

// Impulse response of a delay of k + f frames through the allpass a = (1 - f)/(1 + f):
// h[k] = a, h[k+1] = 1 - a^2, then each sample is -a times the one before.
std::vector<double> allpass_response(double delay, int length) {
    const int k = static_cast<int>(std::floor(delay));
    const double f = delay - k;
    const double a = (1.0 - f) / (1.0 + f);
    std::vector<double> h(length, 0.0);
    h[k] = a;
    h[k + 1] = 1.0 - a * a;
    for (int n = k + 2; n < length; ++n) h[n] = -a * h[n - 1];
    return h;
}

TEST(ZdelayMachine, DepthZeroDelaysByTheLengthPlusAThousandth) {
    // Word 0: D = 1, a delay of 1.001 frames. Word 25613: D = 100.0049.
    for (int word : {0, 25613}) {
        // The LFO and the stereo offset run, but at depth 0 they change nothing.
        Rig rig({.rate = 150,
                 .depth = 0,
                 .stereo = 64,
                 .delay = word,
                 .feedback = 64,
                 .dry = 0,
                 .wet = 128});
        rig.settle();
        ASSERT_EQ(rig.m->glide, 1.0);
        const std::vector<float> out = rig.run(impulse(300));
        const std::vector<double> h = allpass_response(length_for(word) + 0.001, 300);
        for (int n = 0; n < 300; ++n) {
            ASSERT_NEAR(out[2 * n], sat(1000.0) * h[n], 2e-3) << word << " frame " << n;
            ASSERT_NEAR(out[2 * n + 1], sat(-500.0) * h[n], 1e-3) << word << " frame " << n;
        }
    }
}

TEST(ZdelayMachine, AllpassReadKeepsASteadySineAtFullLevel) {
    // Delay word 13081: 10.5071892 frames, so k = 10 and f = 0.507. The steady output is the
    // sine through z^-k (a + z^-1)/(1 + a z^-1), whose magnitude is 1 at every frequency.
    // (A linear interpolation at this f would lose 3 dB at this frequency.) The level is low
    // enough for the ring's soft limit to stay below 1e-4 of it.
    const double delay = length_for(13081) + 0.001;
    const int k = static_cast<int>(std::floor(delay));
    const double f = delay - k;
    const double a = (1.0 - f) / (1.0 + f);
    const double w = 2.0 * kPi * 0.23;  // about 10 kHz
    constexpr double kAmp = 100.0;
    constexpr int kFrames = kSettleFrames + 2000;

    Rig rig({.depth = 0, .delay = 13081, .feedback = 64, .dry = 0, .wet = 128});
    std::vector<float> in(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        in[2 * n] = static_cast<float>(kAmp * std::sin(w * n));
        in[2 * n + 1] = static_cast<float>(kAmp * std::cos(w * n));
    }
    const std::vector<float> out = rig.run(in);
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> h = std::polar(1.0, -w * k) * (a + z1) / (1.0 + a * z1);
    ASSERT_NEAR(std::abs(h), 1.0, 1e-12);
    double peak = 0.0;
    for (int n = kFrames - 1000; n < kFrames; ++n) {
        const std::complex<double> y = kAmp * h * std::polar(1.0, w * n);
        ASSERT_NEAR(out[2 * n], y.imag(), 1e-3) << n;
        ASSERT_NEAR(out[2 * n + 1], y.real(), 1e-3) << n;
        peak = std::max(peak, static_cast<double>(std::fabs(out[2 * n])));
    }
    EXPECT_NEAR(peak, kAmp, kAmp * 0.01);
}

TEST(ZdelayMachine, EchoesContinueWithoutInputUntilExactSilence) {
    // About 100 frames of delay, feedback 0.501: the echoes fall by 6 dB per pass and,
    // with denormals flushed, reach exact zero.
    Rig rig({.depth = 0, .delay = 25613, .feedback = 96, .dry = 127, .wet = 128});
    rig.settle();
    std::vector<float> buf = impulse(128);
    EXPECT_TRUE(rig.m->process(buf.data(), 128, true));
    int sounding = 0;
    bool silent = false;
    for (int block = 0; block < 2000 && !silent; ++block) {
        std::fill(buf.begin(), buf.end(), 7.0f);  // stale contents are not input
        const bool result = rig.m->process(buf.data(), 128, false);
        const bool any = std::any_of(buf.begin(), buf.end(), [](float x) { return x != 0.0f; });
        ASSERT_EQ(result, any) << block;
        if (result) ++sounding;
        silent = !result;
    }
    ASSERT_TRUE(silent);
    EXPECT_GT(sounding, 20);  // 20 blocks hold 25 passes: down by 150 dB, not yet zero
    for (int block = 0; block < 10; ++block) {
        EXPECT_FALSE(rig.m->process(buf.data(), 128, false));
    }
}

TEST(ZdelayMachine, CreationGlideStartsFromZero) {
    Rig rig({.depth = 0, .delay = 25613, .feedback = 64, .dry = 0, .wet = 128});
    EXPECT_EQ(rig.m->glide, 0.0);  // the first delay word leaves Q at 0
    rig.set({.delay = 30000});
    EXPECT_EQ(rig.m->glide, 0.0);
}

TEST(ZdelayMachine, NewDelayGlidesFromTheOldOne) {
    // D_old = 997.47 frames, D_new = 1994.90; Q = D_old / D_new = 0.50001 when the word
    // arrives, so the effective delay is still D_old and then moves to D_new with
    // R = Q - 1 decaying by exp(-1/3000) per frame.
    const double d_old = length_for(38405), d_new = length_for(42260);
    Rig rig({.depth = 0, .delay = 38405, .feedback = 64, .dry = 0, .wet = 128});
    rig.settle();
    ASSERT_EQ(rig.m->glide, 1.0);
    rig.set({.delay = 42260});
    EXPECT_NEAR(rig.m->glide, d_old / d_new, 1e-12);

    // The impulse written at frame 0 is first read at the frame j where the delay
    // (D_new + 0.001)(1 + R0 exp(-(j + 1)/3000)) first reaches down to j: about 1361,
    // well short of both 1995 and of the 997 that a jump back would give.
    const double r0 = d_old / d_new - 1.0;
    int expected = 0;
    while (expected -
               std::floor((d_new + 0.001) * (1.0 + r0 * std::exp(-(expected + 1) / 3000.0))) <
           0) {
        ++expected;
    }
    const std::vector<float> out = rig.run(impulse(2500));
    int first = -1;
    for (int n = 1; n < 2500 && first < 0; ++n) {
        if (std::fabs(out[2 * n]) > 1.0f) first = n;
    }
    EXPECT_NEAR(first, expected, 1) << expected;
    EXPECT_GT(first, 1300);
    EXPECT_LT(first, 1400);

    // The glide ends at the first chunk start (a multiple of 32 frames) where
    // |R0| exp(-s/3000) < 0.001: s = 18656, and Q is then exactly 1 after that chunk.
    int end = 0;
    while (std::fabs(r0) * std::exp(-end / 3000.0) >= 0.001) end += 32;
    ASSERT_EQ(end, 18656);
    Rig glide({.depth = 0, .delay = 38405, .feedback = 64, .dry = 0, .wet = 128});
    glide.settle();
    glide.set({.delay = 42260});
    glide.run(std::vector<float>(2 * end, 0.0f));
    EXPECT_NE(glide.m->glide, 1.0);
    EXPECT_NEAR(glide.m->glide - 1.0, r0 * std::exp(-end / 3000.0), 1e-5);
    glide.run(std::vector<float>(2 * 32, 0.0f));
    EXPECT_EQ(glide.m->glide, 1.0);
}

TEST(ZdelayMachine, BlocksAreProcessedInChunksOf32) {
    // The stereo offset moves 1 % of the way per chunk: a 100-frame call is four chunks.
    const Settings s{.rate = 180,
                     .depth = 1500,
                     .stereo = 100,
                     .delay = 20000,
                     .feedback = 100,
                     .dry = 100,
                     .wet = 110};
    Rig whole(s), split(s);
    EXPECT_EQ(whole.m->stereo_offset, 0.0);
    std::vector<float> a(2 * 100), b;
    for (int n = 0; n < 100; ++n) {
        a[2 * n] = static_cast<float>(5000.0 * std::sin(0.05 * n));
        a[2 * n + 1] = static_cast<float>(3000.0 * std::cos(0.031 * n));
    }
    b = a;
    whole.m->process(a.data(), 100, true);
    const double target = 100 * 0.04908738521234052;
    EXPECT_NEAR(whole.m->stereo_offset, target * (1.0 - std::pow(0.99, 4)), 1e-12);

    // Calls of 32, 32, 32 and 4 frames run the same chunks, bit for bit.
    int at = 0;
    for (int n : {32, 32, 32, 4}) {
        split.m->process(b.data() + 2 * at, n, true);
        at += n;
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.m->phase, split.m->phase);
    EXPECT_EQ(whole.m->stereo_offset, split.m->stereo_offset);
    EXPECT_EQ(whole.m->glide, split.m->glide);
    EXPECT_EQ(whole.m->write_pos, 100);
}

TEST(ZdelayMachine, SaturatorIsTanhWithinAFewUlp) {
    // Checked against the library's tanh across and beyond twice the 16-bit full scale.
    double worst = 0.0;
    for (int i = -400000; i <= 400000; ++i) {
        const double x = i * 0.5 + 0.123;
        const double expected = 65536.0 * std::tanh(x / 65536.0);
        worst =
            std::max(worst, std::fabs(ZdelayMachine::saturate(x) - expected) / std::fabs(expected));
    }
    EXPECT_LT(worst, 6 * 0x1p-53);
    EXPECT_EQ(ZdelayMachine::saturate(0.0), 0.0);
    EXPECT_EQ(ZdelayMachine::saturate(1e9), 65536.0);
    EXPECT_EQ(ZdelayMachine::saturate(-1e9), -65536.0);
}

TEST(ZdelayMachine, SaturatorBoundsTheRing) {
    // One pass through sat(x) = 65536 tanh(x / 65536): 30000 is stored as 28167.9...
    {
        Rig rig({.depth = 0, .delay = 0, .feedback = 64, .dry = 0, .wet = 128});
        float frame[2] = {30000.0f, -100000.0f};
        rig.m->process(frame, 1, true);
        EXPECT_NEAR(rig.m->ring[0], 65536.0 * std::tanh(30000.0 / 65536.0), 1e-2);
        EXPECT_NEAR(rig.m->ring[1], 65536.0 * std::tanh(-100000.0 / 65536.0), 1e-2);
    }
    // Full feedback on a loud input: every stored sample stays within +-65536.
    Rig rig({.rate = 120, .depth = 300, .delay = 8000, .feedback = 128, .dry = 127, .wet = 128});
    std::vector<float> in(2 * 20000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (i % 7 < 3 ? 1.0f : -1.0f) * 200000.0f;
    rig.run(in);
    float most = 0.0f;
    for (float x : rig.m->ring) {
        ASSERT_LE(std::fabs(x), 65536.0f);
        most = std::max(most, std::fabs(x));
    }
    EXPECT_GT(most, 60000.0f);
}

TEST(ZdelayMachine, SkippingSilenceChangesNothing) {
    // A machine fed "no input" over a silent ring takes the quiet path; one fed zeros as
    // input renders every frame. Both must end in the same state and then sound the same.
    const Settings s{.rate = 150,
                     .depth = 1500,
                     .stereo = 90,
                     .delay = 20000,
                     .feedback = 100,
                     .dry = 100,
                     .wet = 110};
    Rig quiet(s), busy(s);
    quiet.run(std::vector<float>(2 * 5000, 0.0f), 100, false);
    busy.run(std::vector<float>(2 * 5000, 0.0f), 100, true);
    EXPECT_EQ(quiet.m->phase, busy.m->phase);
    EXPECT_EQ(quiet.m->stereo_offset, busy.m->stereo_offset);
    EXPECT_EQ(quiet.m->glide, busy.m->glide);
    EXPECT_EQ(quiet.m->write_pos, busy.m->write_pos);
    const Settings change{.delay = 24000};
    quiet.set(change);
    busy.set(change);
    EXPECT_EQ(quiet.run(impulse(3000), 100), busy.run(impulse(3000), 100));
}

// A test signal for one block: tones at various levels, with stretches of exact zeros,
// denormals and bursts far beyond twice the 16-bit full scale (where the soft limit leaves
// its rational form).
std::vector<float> varied_block(int start, int frames) {
    std::vector<float> v(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const int n = start + i;
        float l = static_cast<float>(9000.0 * std::sin(0.013 * n) + 4000.0 * std::sin(0.29 * n));
        float r = static_cast<float>(7000.0 * std::cos(0.021 * n));
        switch ((n / 500) % 7) {
            case 2:
                l = r = 0.0f;
                break;
            case 4:
                l = 1e-40f;
                r = -1e-42f;
                break;
            case 5:
                l *= 40.0f;
                r *= -30.0f;
                break;
            default:
                break;
        }
        v[2 * static_cast<size_t>(i)] = l;
        v[2 * static_cast<size_t>(i) + 1] = r;
    }
    return v;
}

TEST(ZdelayMachine, BothLoopsGiveTheSameBitsForEveryBlockLength) {
    // The loop that runs both channels side by side against the plain one: outputs, results
    // and state after every block, for every block length up to 128, for settings that
    // reach the interpolator's short delays (k = 0 and 1), long echoes, delays ahead of the
    // write position (depth above 0.5), the feedback saturator, the glides, and a glide so
    // far out that the delay no longer fits an int32.
    struct Case {
        const char* name;
        Settings s;
        Settings later;       // applied a third of the way through
        double glide = -1.0;  // when >= 0, set directly before rendering
    };
    const Case cases[] = {
        {"chorus",
         {.rate = 100,
          .depth = 200,
          .stereo = 64,
          .delay = 37721,
          .feedback = 64,
          .dry = 0,
          .wet = 128},
         {}},
        {"flanger",
         {.rate = 150,
          .depth = 3900,
          .stereo = 20,
          .delay = 3000,
          .feedback = 120,
          .dry = 60,
          .wet = 128},
         {.delay = 0}},
        {"echo",
         {.rate = 60,
          .depth = 20,
          .stereo = 0,
          .delay = 55000,
          .feedback = 20,
          .dry = 127,
          .wet = 100},
         {.delay = 40000, .feedback = 127}},
        {"ahead",
         {.rate = 190,
          .depth = 9000,
          .stereo = 100,
          .delay = 20000,
          .feedback = 100,
          .dry = 30,
          .wet = 110},
         {.depth = 2500}},
        {"saturating",
         {.rate = 120, .depth = 300, .delay = 8000, .feedback = 128, .dry = 127, .wet = 128},
         {}},
        // Without a glide, delays shorter than a chunk: the runs cut short by reads of
        // frames the chunk itself writes, down to single frames.
        {"short, settled",
         {.rate = 150, .depth = 9000, .stereo = 40, .delay = 3000, .feedback = 120, .wet = 128},
         {},
         1.0},
        {"flanger, settled",
         {.rate = 200, .depth = 3000, .stereo = 64, .delay = 16000, .feedback = 110, .wet = 128},
         {},
         1.0},
        {"far glide",
         {.rate = 80, .depth = 100, .delay = 30000, .feedback = 96, .dry = 100, .wet = 120},
         {},
         3.0e7},
    };
    constexpr int kFrames = 3600;
    for (const Case& c : cases) {
        for (int piece = 1; piece <= 128; ++piece) {
            for (const bool narrow : {false, true}) {
                Rig fast(c.s), plain(c.s);
                plain.m->plain_loop = true;
                plain.m->narrow_passes = true;  // the reference in the baseline build
                fast.m->narrow_passes = narrow;
                if (c.glide >= 0.0) fast.m->glide = plain.m->glide = c.glide;
                for (int at = 0, block = 0; at < kFrames; at += piece, ++block) {
                    if (at >= kFrames / 3 && at - piece < kFrames / 3) {
                        fast.set(c.later);
                        plain.set(c.later);
                    }
                    const int n = std::min(piece, kFrames - at);
                    const bool has_input = block % 5 != 3;
                    std::vector<float> a = varied_block(at, n), b = a;
                    const bool ra = fast.m->process(a.data(), n, has_input);
                    const bool rb = plain.m->process(b.data(), n, has_input);
                    ASSERT_EQ(ra, rb)
                        << c.name << " piece " << piece << " at " << at << " narrow " << narrow;
                    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)))
                        << c.name << " piece " << piece << " at " << at << " narrow " << narrow;
                }
                const ZdelayMachine& x = *fast.m;
                const ZdelayMachine& y = *plain.m;
                ASSERT_EQ(0,
                          std::memcmp(x.ring.data(), y.ring.data(), sizeof(float) * x.ring.size()))
                    << c.name << " piece " << piece << " narrow " << narrow;
                ASSERT_EQ(std::bit_cast<uint32_t>(x.memory_left),
                          std::bit_cast<uint32_t>(y.memory_left));
                ASSERT_EQ(std::bit_cast<uint32_t>(x.memory_right),
                          std::bit_cast<uint32_t>(y.memory_right));
                ASSERT_EQ(x.glide, y.glide);
                ASSERT_EQ(x.write_pos, y.write_pos);
                ASSERT_EQ(x.zero_frames, y.zero_frames);
            }
        }
    }
}

TEST(ZdelayMachine, LayoutCoversTheBlock) {
    const ParamLayout& layout = ZdelayMachine::param_layout();
    std::array<int, 9> owner{};
    for (const ParamField& f : layout.global) {
        for (int i = 0; i < static_cast<int>(f.width); ++i) ++owner.at(f.offset + i);
        EXPECT_EQ(f.no_value, f.width == ParamWidth::u8 ? 0xFF : 0xFFFF) << f.name;
    }
    for (int n : owner) EXPECT_EQ(n, 1);
    EXPECT_TRUE(layout.track.empty());
}

}  // namespace
}  // namespace halvenmoor
