#include "machines/filters/parameq_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/machines/filters/sine_response.h"
#include "tests/support/param_block.h"

namespace halvenmoor {
namespace {

using test::kPi;
using test::kRate;

constexpr uint16_t kNone16 = 0xFFFF;

struct BandRow {
    uint8_t type = 0xFF;
    uint16_t frequency = kNone16;
    uint16_t gain = kNone16;
    uint16_t q = kNone16;
};

class Eq {
  public:
    explicit Eq(int tracks) : m(timing), block(7 * static_cast<size_t>(tracks), 0xFF) {
        m.set_track_count(tracks);
        m.track_params = block.data();
    }
    // Applies one row: `rows[i]` for track i; tracks without an entry give no values.
    void tick(const std::vector<BandRow>& rows) {
        std::fill(block.begin(), block.end(), 0xFF);
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::span<uint8_t> group(block.data() + ParameqMachine::kTrackBytes * i,
                                           ParameqMachine::kTrackBytes);
            const auto fields = ParameqMachine::kParamLayout.track;
            test::set_param(group, fields, "band_type", rows[i].type);
            test::set_param(group, fields, "band_frequency", rows[i].frequency);
            test::set_param(group, fields, "band_gain", rows[i].gain);
            test::set_param(group, fields, "band_q", rows[i].q);
        }
        m.tick();
    }

    SongTiming timing;
    ParameqMachine m;
    std::vector<uint8_t> block;
};

// The documented word scalings, for the expected values.
double frequency_hz(uint16_t v) {
    return 20.0 * std::pow(1000.0, v / 65534.0);
}
double gain_linear(uint16_t v) {
    return std::pow(10.0, (v - 360.0) / 200.0);
}
double q_value(uint16_t v) {
    return std::pow(16.0, (v - 512.0) / 512.0);
}

// Analog prototypes at the bilinear transform's warped frequency Ω = tan(ω/2)/tan(ω0/2).
// Peak: the Audio EQ Cookbook's (s² + s·A/Q + 1)/(s² + s/(A·Q) + 1), A = √G, whose digital
// form is the cookbook peaking filter. Shelves: the equaliser's own prototypes, which are the
// cookbook's shelves with the corner moved by G^(1/4):
//   low  (s² + s·√G/q + G)/(s² + s/q + 1),
//   high (G·q·s² + √G·s + q)/(q·s² + s + q).
double analytic_magnitude(int type, double f0, double g, double q, double hz) {
    const double om = std::tan(kPi * hz / kRate) / std::tan(kPi * f0 / kRate);
    const std::complex<double> s(0.0, om);
    std::complex<double> h;
    if (type == 1) {
        const double a = std::sqrt(g);
        h = (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
    } else if (type == 0) {
        h = (s * s + s * (std::sqrt(g) / q) + g) / (s * s + s / q + 1.0);
    } else {
        h = (g * q * s * s + std::sqrt(g) * s + q) / (q * s * s + s + q);
    }
    return std::abs(h);
}

TEST(ParameqMachine, ZeroDbPeakPassesTheSignalUnchanged) {
    Eq eq(1);
    eq.tick({{1, 30000, 360, 700}});
    std::vector<float> buf(256), in(256);
    for (int i = 0; i < 256; ++i) in[i] = buf[i] = 3000.0f * std::sin(0.05f * static_cast<float>(i)) + 17.0f;
    ASSERT_TRUE(eq.m.process(buf.data(), 128, true));
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(buf[i], in[i], 3000.0 * 1e-6) << i;
}

TEST(ParameqMachine, ShelvesAtPlus20DbScaleDcAndNyquistAsDocumented) {
    // band_gain 560 is +20 dB: a low shelf multiplies DC by 10 and leaves Nyquist alone; a
    // high shelf does the reverse. The corner is at 1 kHz (word 37114). The coefficients are
    // single precision, which near DC limits the gain's accuracy to about 1e-3.
    struct Case {
        uint8_t type;
        double dc_gain, nyquist_gain;
    };
    for (const Case c : {Case{0, 10.0, 1.0}, Case{2, 1.0, 10.0}}) {
        for (const bool nyquist : {false, true}) {
            Eq eq(1);
            eq.tick({{c.type, 37114, 560, 512}});
            std::vector<float> buf(256);
            float last = 0.0f;
            for (int block = 0; block < 200; ++block) {
                for (int i = 0; i < 128; ++i) {
                    const float x = nyquist && (i % 2) ? -100.0f : 100.0f;
                    buf[2 * i] = buf[2 * i + 1] = x;
                }
                eq.m.process(buf.data(), 128, true);
                last = buf[2 * 127 + 1];
            }
            // Frame 127 is odd: the input there is -100 at Nyquist, +100 at DC.
            const double expected = nyquist ? -100.0 * c.nyquist_gain : 100.0 * c.dc_gain;
            EXPECT_NEAR(last, expected, std::fabs(expected) * 1e-3)
                << "type " << int(c.type) << (nyquist ? " nyquist" : " dc");
        }
    }
}

TEST(ParameqMachine, MagnitudeResponsesMatchTheAnalyticOnes) {
    struct Case {
        uint8_t type;
        uint16_t frequency, gain, q;
    };
    const Case cases[] = {
        {1, 32767, 480, 768},  // peak at 632 Hz, +12 dB, Q 4
        {1, 45000, 200, 400},  // peak at 2.9 kHz, -16 dB, Q 0.55
        {0, 25000, 240, 512},  // low shelf at 139 Hz, -12 dB, q 1
        {0, 35000, 600, 300},  // low shelf at 805 Hz, +24 dB, q 0.32
        {2, 52000, 450, 512},  // high shelf at 4.8 kHz, +9 dB, q 1
        {7, 48000, 300, 700},  // type 7 is a high shelf too: 3.1 kHz, -6 dB, q 2.8
    };
    const int freqs[] = {30, 100, 250, 632, 1000, 2500, 5000, 10000, 16000};
    double worst = 0.0;
    for (const Case& c : cases) {
        Eq eq(1);
        eq.tick({{c.type, c.frequency, c.gain, c.q}});
        for (const int hz : freqs) {
            const double measured = std::abs(
                test::measure_gain([&](float* b, int n) { eq.m.process(b, n, true); }, hz, 1000.0));
            const double expected = analytic_magnitude(c.type, frequency_hz(c.frequency),
                                                       gain_linear(c.gain), q_value(c.q), hz);
            const double err = std::fabs(test::db(measured) - test::db(expected));
            worst = std::max(worst, err);
            EXPECT_LT(err, 0.01) << "type " << int(c.type) << " at " << hz << " Hz: measured "
                                 << test::db(measured) << " dB, analytic " << test::db(expected)
                                 << " dB";
        }
    }
    RecordProperty("worst_error_db", std::to_string(worst));
    std::printf("parameq: largest response error %.2e dB\n", worst);
}

TEST(ParameqMachine, QOnlyRowKeepsTheStatesAndTypeRowClearsThem) {
    Eq eq(2);
    eq.tick({{1, 30000, 500, 512}, {0, 20000, 300, 512}});
    std::vector<float> buf(256, 500.0f);
    eq.m.process(buf.data(), 128, true);
    const EqBand before = eq.m.bands[0];
    ASSERT_NE(before.z1L, 0.0f);

    eq.tick({{0xFF, kNone16, kNone16, 600}});
    const EqBand& b = eq.m.bands[0];
    EXPECT_EQ(b.z1L, before.z1L);
    EXPECT_EQ(b.z2L, before.z2L);
    EXPECT_EQ(b.z1R, before.z1R);
    EXPECT_EQ(b.z2R, before.z2R);
    EXPECT_NE(b.b0, before.b0) << "a new q redesigns the band";

    // The same type again still clears the states, of that band only.
    const float other = eq.m.bands[1].z1L;
    eq.tick({{1}});
    EXPECT_EQ(b.z1L, 0.0f);
    EXPECT_EQ(b.z2L, 0.0f);
    EXPECT_EQ(b.z1R, 0.0f);
    EXPECT_EQ(b.z2R, 0.0f);
    EXPECT_EQ(eq.m.bands[1].z1L, other);
}

TEST(ParameqMachine, BandsPassTheSignalUntilTheirFirstDesign) {
    Eq eq(3);
    eq.tick({});
    std::vector<float> buf(64), in(64);
    for (int i = 0; i < 64; ++i) in[i] = buf[i] = static_cast<float>(i * 37 % 101) - 50.0f;
    ASSERT_TRUE(eq.m.process(buf.data(), 32, true));
    EXPECT_EQ(buf, in);
}

TEST(ParameqMachine, RingsOutUntilTheLastEightFramesAreQuiet) {
    Eq eq(1);
    eq.tick({{1, 20000, 600, 1024}});  // a narrow, loud peak at 200 Hz rings for a while
    std::vector<float> buf(256);
    for (int i = 0; i < 256; ++i) buf[i] = (i / 2) % 2 ? 8000.0f : -8000.0f;
    ASSERT_TRUE(eq.m.process(buf.data(), 128, true));

    int blocks = 0;
    while (true) {
        std::fill(buf.begin(), buf.end(), 12345.0f);  // stale contents, not input
        const bool out = eq.m.process(buf.data(), 128, false);
        ++blocks;
        bool loud_tail = false;
        for (int i = 0; i < 256; ++i) {
            ASSERT_NE(buf[i], 12345.0f) << "the buffer is zeroed and filtered";
            if (i >= 240 && std::fabs(static_cast<double>(buf[i])) > 0.01) loud_tail = true;
        }
        ASSERT_EQ(out, loud_tail) << "block " << blocks;
        if (!out) break;
        ASSERT_LT(blocks, 10000);
    }
    EXPECT_GT(blocks, 2);
    // Silent now: later calls without input return false and leave the buffer alone.
    std::fill(buf.begin(), buf.end(), 777.0f);
    EXPECT_FALSE(eq.m.process(buf.data(), 128, false));
    EXPECT_EQ(buf, std::vector<float>(256, 777.0f));
}

TEST(ParameqMachine, SilenceTestLooksAtTheLastEightFramesOnly) {
    // The bands pass the signal unchanged until designed, so output = input here.
    struct Case {
        int frames;
        int loud_frame;
        bool expected;
    };
    const Case cases[] = {
        {4, 0, true},    // a 4-frame block: all 8 of its floats are examined
        {4, 3, true},    //
        {12, 3, false},  // frame 3 of 12 lies before the last 8 frames
        {12, 4, true},  {128, 119, false}, {128, 120, true},
    };
    for (const Case& c : cases) {
        for (const int channel : {0, 1}) {
            Eq eq(1);
            eq.tick({});
            std::vector<float> buf(2 * c.frames, 0.005f);
            buf[2 * c.loud_frame + channel] = -0.02f;
            EXPECT_EQ(eq.m.process(buf.data(), c.frames, true), c.expected)
                << c.frames << " frames, loud frame " << c.loud_frame;
        }
    }
    // The result follows the test also when input is present.
    Eq eq(1);
    eq.tick({});
    std::vector<float> buf(16, 0.0f);
    EXPECT_FALSE(eq.m.process(buf.data(), 8, true)) << "input present but quiet";
}

TEST(ParameqMachine, OverflowedBandPrintsInfAtEveryTick) {
    Eq eq(2);
    eq.tick({});
    eq.m.bands[1].z1L = INFINITY;
    testing::internal::CaptureStdout();
    eq.tick({});
    eq.tick({{0xFF, 1000}});  // the check comes before the row is applied
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "inf\ninf\n");
    // -inf and NaN are not reported.
    eq.m.bands[1].z1L = -INFINITY;
    eq.m.bands[0].z1L = NAN;
    testing::internal::CaptureStdout();
    eq.tick({});
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The plain form of the equaliser: each band over the whole block in turn.
void plain_bands(std::vector<EqBand>& bands, float* buf, int frames) {
    for (EqBand& b : bands) {
        for (int ch = 0; ch < 2; ++ch) {
            float& z1 = ch ? b.z1R : b.z1L;
            float& z2 = ch ? b.z2R : b.z2L;
            for (int i = 0; i < frames; ++i) {
                const double x = buf[2 * i + ch];
                const double y = static_cast<double>(b.b0) * x + z1;
                z1 = static_cast<float>(static_cast<double>(b.a1n) * y +
                                        static_cast<double>(b.b1) * x + z2);
                z2 = static_cast<float>(static_cast<double>(b.a2n) * y +
                                        static_cast<double>(b.b2) * x);
                buf[2 * i + ch] = static_cast<float>(y);
            }
        }
    }
}

TEST(ParameqMachine, FrameByFrameBandsEqualBandByBand) {
    Eq eq(4);
    eq.tick(
        {{0, 15000, 420, 500}, {1, 30000, 250, 800}, {1, 42000, 470, 300}, {2, 55000, 330, 600}});
    std::vector<EqBand> plain(eq.m.bands, eq.m.bands + 4);
    uint32_t seed = 1;
    const int sizes[] = {1, 2, 3, 4, 7, 8, 16, 31, 64, 100, 127, 128};
    for (int round = 0; round < 3; ++round) {
        for (const int frames : sizes) {
            std::vector<float> a(2 * frames);
            for (float& v : a) {
                seed = seed * 1664525u + 1013904223u;
                v = static_cast<float>(static_cast<int32_t>(seed) >> 16);
            }
            std::vector<float> b = a;
            eq.m.process(a.data(), frames, true);
            plain_bands(plain, b.data(), frames);
            ASSERT_EQ(a, b) << frames << " frames";
        }
    }
}

TEST(ParameqMachine, ValidationRefusesMoreThan32Tracks) {
    Problems problems;
    ParameqMachine::validate_setup({}, 32, problems);
    EXPECT_TRUE(problems.empty());
    ParameqMachine::validate_setup({}, 33, problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_FALSE(problems[0].warning);
    EXPECT_NE(problems[0].message.find("32"), std::string::npos);
}

TEST(ParameqMachine, MoreThan32TracksUseTheFirst32Bands) {
    SongTiming timing;
    ParameqMachine m(timing);
    m.set_track_count(40);
    EXPECT_EQ(m.track_count, 40);
    EXPECT_EQ(m.band_count, 32);
    std::vector<uint8_t> block(7 * 40, 0xFF);
    block[7 * 31] = 0;
    m.track_params = block.data();
    m.tick();
    EXPECT_EQ(m.bands[31].type, 0);
}

}  // namespace
}  // namespace halvenmoor
