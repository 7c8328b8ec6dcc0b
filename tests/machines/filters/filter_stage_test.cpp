#include "machines/filters/filter_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "tests/machines/filters/sine_response.h"

namespace halvenmoor {
namespace {

using test::kPi;
using test::kRate;

FilterStage make_stage(int type, double frequency, double parameter) {
    FilterStage s;
    s.set_type(type);
    s.set_frequency(frequency);
    s.set_parameter(parameter);
    s.reset();
    return s;
}

double measure(FilterStage& s, int hz, double amplitude = 10000.0) {
    return std::abs(test::measure_gain([&](float* b, int n) { s.run(b, n, 2); }, hz, amplitude));
}

// Chebyshev polynomial of the first kind, T_n(x) for x >= 0.
double chebyshev_t(int n, double x) {
    return x <= 1.0 ? std::cos(n * std::acos(x)) : std::cosh(n * std::acosh(x));
}

// The high-pass of order n with edge fc as the analog low-pass prototype seen through the
// frequency map of the design, Ω = tan(π·fc/fs) / tan(π·f/fs):
// Butterworth |H|² = 1/(1 + Ω^2n), Chebyshev |H|² = 1/(1 + ε²·T_n(Ω)²).
double analytic_highpass(int n, bool chebyshev, double ripple_db, double fc, double f) {
    const double om = std::tan(kPi * fc / kRate) / std::tan(kPi * f / kRate);
    if (!chebyshev) return 1.0 / std::sqrt(1.0 + std::pow(om, 2.0 * n));
    const double eps2 = std::pow(10.0, ripple_db / 10.0) - 1.0;
    const double t = chebyshev_t(n, om);
    return 1.0 / std::sqrt(1.0 + eps2 * t * t);
}

// Steady output amplitude for a Nyquist-rate input of amplitude 1000.
double nyquist_gain(FilterStage& s) {
    std::vector<float> buf(256);
    double last = 0.0;
    for (int block = 0; block < 400; ++block) {
        for (int i = 0; i < 128; ++i) buf[2 * i] = buf[2 * i + 1] = i % 2 ? -1000.0f : 1000.0f;
        s.run(buf.data(), 128, 2);
        last = buf[2 * 126];
    }
    return last / 1000.0;
}

TEST(FilterStage, Type0At0001BlocksDcAndPassesNyquist) {
    FilterStage s;
    s.reset();  // as constructed: type 0, 0.001 cycles per sample (44.1 Hz)
    ASSERT_EQ(s.section_count, 1);
    std::vector<float> buf(256);
    for (int block = 0; block < 400; ++block) {
        std::fill(buf.begin(), buf.end(), 1000.0f);
        s.run(buf.data(), 128, 2);
    }
    EXPECT_NEAR(buf[254], 0.0, 1e-3);
    FilterStage n;
    n.reset();
    EXPECT_NEAR(nyquist_gain(n), 1.0, 1e-5);
}

TEST(FilterStage, ButterworthIsDown3DbAtCutoffAndFallsMonotonicallyBelowIt) {
    const double fc = 100.0;
    const int below[] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 15, 10, 7, 5};
    const int above[] = {150, 200, 400, 1000, 5000, 15000};
    double worst = 0.0;
    for (const int type : {0, 2, 4}) {
        const int order = 2 + type / 2;
        FilterStage s = make_stage(type, fc / kRate, 0.1);
        double previous = 2.0;
        for (const int hz : below) {
            const double g = measure(s, hz);
            if (hz == 100) {
                EXPECT_NEAR(test::db(g), -3.0103, 0.002) << "order " << order;
            }
            EXPECT_LT(g, previous) << "order " << order << " at " << hz << " Hz";
            previous = g;
            const double err =
                std::fabs(test::db(g) - test::db(analytic_highpass(order, false, 0, fc, hz)));
            worst = std::max(worst, err);
            EXPECT_LT(err, 0.01) << "order " << order << " at " << hz << " Hz";
        }
        for (const int hz : above) {
            const double g = measure(s, hz);
            const double err =
                std::fabs(test::db(g) - test::db(analytic_highpass(order, false, 0, fc, hz)));
            worst = std::max(worst, err);
            EXPECT_LT(err, 0.01) << "order " << order << " at " << hz << " Hz";
        }
        FilterStage n = make_stage(type, fc / kRate, 0.1);
        EXPECT_NEAR(nyquist_gain(n), 1.0, 1e-5) << "order " << order;
    }
    std::printf("butterworth: largest response error %.2e dB\n", worst);
}

TEST(FilterStage, ChebyshevKeepsItsRippleBandAndMatchesTheAnalyticResponse) {
    const double fc = 150.0;
    const int freqs[] = {20,  40,  60,  90,  120, 150,  160,  175,  190,
                         212, 250, 300, 400, 700, 1500, 6000, 20000};
    double worst = 0.0;
    for (const double ripple : {0.5, 1.0, 3.0, 11.953125}) {
        for (const int type : {1, 3, 5}) {
            const int order = 2 + type / 2;
            FilterStage s = make_stage(type, fc / kRate, ripple);
            for (const int hz : freqs) {
                const double g = measure(s, hz);
                const double expected = analytic_highpass(order, true, ripple, fc, hz);
                const double err = std::fabs(test::db(g) - test::db(expected));
                worst = std::max(worst, err);
                EXPECT_LT(err, 0.01) << "order " << order << " ripple " << ripple << " at " << hz;
                if (hz >= fc) {
                    // Above the edge the gain stays within the ripple band.
                    EXPECT_LE(test::db(g), 0.001) << "order " << order << " at " << hz;
                    EXPECT_GE(test::db(g), -ripple - 0.001) << "order " << order << " at " << hz;
                }
            }
            FilterStage n = make_stage(type, fc / kRate, ripple);
            const double eps2 = std::pow(10.0, ripple / 10.0) - 1.0;
            if (order % 2 == 0) {
                // Even orders: the passband peaks at 1, and Nyquist sits at the bottom of the
                // ripple, 1/sqrt(1 + ε²).
                EXPECT_NEAR(nyquist_gain(n), 1.0 / std::sqrt(1.0 + eps2), 1e-5) << order;
                // T_n(Ω) = 0, a peak of the ripple, at Ω = cos((n − 1)π/(2n)); measured at the
                // nearest whole Hz, where the analytic gain is within 0.001 dB of 1.
                const double om = std::cos((order - 1) * kPi / (2.0 * order));
                const double f_peak = kRate / kPi * std::atan(std::tan(kPi * fc / kRate) / om);
                const double g = measure(n, static_cast<int>(std::lround(f_peak)));
                EXPECT_NEAR(test::db(g), 0.0, 0.001) << "order " << order << " ripple " << ripple;
            } else {
                EXPECT_NEAR(nyquist_gain(n), 1.0, 1e-5) << order;
            }
        }
    }
    std::printf("chebyshev: largest response error %.2e dB\n", worst);
}

TEST(FilterStage, ChebyshevRippleBelow005DbDesignsWith005) {
    FilterStage zero = make_stage(3, 100.0 / kRate, 0.0);
    FilterStage min = make_stage(3, 100.0 / kRate, 0.05);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(zero.sections[k].c0, min.sections[k].c0);
        EXPECT_EQ(zero.sections[k].c3, min.sections[k].c3);
        EXPECT_EQ(zero.sections[k].c4, min.sections[k].c4);
    }
    EXPECT_EQ(zero.gain, min.gain);
    const double g = measure(zero, 60);
    EXPECT_NEAR(test::db(g), test::db(analytic_highpass(3, true, 0.05, 100.0, 60)), 0.01);
}

// One second-order allpass with poles r·e^(±iθ): the product of two first-order allpasses
// (z⁻¹ − p̄)/(1 − p·z⁻¹), whose phase at ω is −ω − 2·arg(1 − p·e^(−iω)) each.
std::complex<double> analytic_allpass(double r, double theta, double w) {
    double phase = 0.0;
    for (const double sign : {1.0, -1.0}) {
        const std::complex<double> p = std::polar(r, sign * theta);
        phase += -w - 2.0 * std::arg(1.0 - p * std::polar(1.0, -w));
    }
    return std::polar(1.0, phase);
}

TEST(FilterStage, AllpassTypesKeepMagnitudeAndShiftPhase) {
    const double r = 0.9, theta = 0.05;
    for (const int type : {17, 18, 19}) {
        const int count = type - 16;
        for (const int hz : {50, 300, 351, 1000, 8000}) {
            FilterStage s = make_stage(type, theta, r);
            ASSERT_EQ(s.section_count, count);
            const std::complex<double> h =
                test::measure_gain([&](float* b, int n) { s.run(b, n, 2); }, hz, 10000.0);
            const double w = 2.0 * kPi * hz / kRate;
            const std::complex<double> expected = std::pow(analytic_allpass(r, theta, w), count);
            EXPECT_NEAR(std::abs(h), 1.0, 1e-5) << type << " at " << hz;
            EXPECT_NEAR(std::abs(h - expected), 0.0, 1e-5) << type << " at " << hz;
            EXPECT_GT(std::abs(std::arg(h)), 0.01) << "the phase moves";
        }
    }
}

TEST(FilterStage, AllpassRadiusIsLoweredBelowOne) {
    // Radii of 1 and more would be unstable; the stage designs them as 0.995.
    FilterStage big = make_stage(17, 0.05, 1.5);
    FilterStage max = make_stage(17, 0.05, 128 * 0.0062109375 + 0.2);
    EXPECT_EQ(big.sections[0].c0, max.sections[0].c0);
    EXPECT_EQ(big.sections[0].c3, max.sections[0].c3);
    EXPECT_NEAR(max.sections[0].c0, 0.995 * 0.995, 1e-12);
}

TEST(FilterStage, OffTypesPassUnchangedAndReportSignal) {
    for (const int type : {6, 7, 16, 20, 255, -1}) {
        FilterStage s = make_stage(type, 0.01, 0.5);
        EXPECT_EQ(s.section_count, 0);
        std::vector<float> buf(256), in(256);
        for (int i = 0; i < 256; ++i) in[i] = buf[i] = 0.001f * static_cast<float>(i) - 0.05f;
        EXPECT_TRUE(s.run(buf.data(), 128, 2)) << type;
        EXPECT_EQ(buf, in) << type;
        // A frequency change on an off stage designs it again and still passes.
        s.set_frequency(0.02);
        EXPECT_TRUE(s.run(buf.data(), 128, 2));
        EXPECT_TRUE(s.designed);
        EXPECT_EQ(buf, in) << type;
    }
}

TEST(FilterStage, QuietBlockIsNotScaledAndReportsNoSignal) {
    // Chebyshev order 2: its gain K (below 1) applies only to blocks that carry signal. The
    // stage is linear, so a quiet copy scaled up equals the loud run before its scaling.
    FilterStage loud = make_stage(1, 100.0 / kRate, 3.0);
    FilterStage quiet = loud;
    ASSERT_LT(loud.gain, 0.99);
    std::vector<float> a(256), b(256);
    for (int i = 0; i < 128; ++i) {
        const double x = std::sin(0.2 * i);
        a[2 * i] = static_cast<float>(0.05 * x);
        b[2 * i] = static_cast<float>(1000.0 * x);
    }
    EXPECT_FALSE(quiet.run(a.data(), 128, 2));
    EXPECT_TRUE(loud.run(b.data(), 128, 2));
    for (int i = 0; i < 128; ++i) {
        ASSERT_LE(std::fabs(a[2 * i]), 0.1f);
        EXPECT_NEAR(a[2 * i] * 20000.0 * loud.gain, b[2 * i], 1e-3 + 1e-4 * std::fabs(b[2 * i]));
    }
}

TEST(FilterStage, FrequencyChangeCrossfadesWithinTheNextBlock) {
    FilterStage s = make_stage(2, 80.0 / kRate, 0.1);
    std::vector<float> buf(256);
    auto fill = [&](int block) {
        for (int i = 0; i < 128; ++i) {
            const int n = 128 * block + i;
            buf[2 * i] = static_cast<float>(3000.0 * std::sin(0.03 * n));
            buf[2 * i + 1] = 99.0f;  // the other channel is not touched
        }
    };
    for (int block = 0; block < 20; ++block) {
        fill(block);
        s.run(buf.data(), 128, 2);
    }
    fill(20);
    // Old output: the unchanged stage. New output: the block again with the new design,
    // starting from the history that the old run left.
    FilterStage old_stage = s;
    std::vector<float> old_out = buf;
    old_stage.run(old_out.data(), 128, 2);
    FilterStage new_stage = old_stage;
    new_stage.set_frequency(200.0 / kRate);
    new_stage.design();
    std::vector<float> new_out = buf;
    new_stage.run(new_out.data(), 128, 2);

    s.set_frequency(200.0 / kRate);
    EXPECT_FALSE(s.designed);
    EXPECT_TRUE(s.run(buf.data(), 128, 2));
    EXPECT_TRUE(s.designed);
    for (int i = 0; i <= 64; ++i) EXPECT_EQ(buf[2 * i], old_out[2 * i]) << "frame " << i;
    for (int i = 0; i < 128; ++i) EXPECT_EQ(buf[2 * i + 1], 99.0f);
    const double w_last = (1.0 + std::cos(2.0 * kPi * 63.0 / 128.0)) / 2.0;
    EXPECT_NEAR(w_last, 0.0006, 0.00005);
    for (int i = 65; i < 128; ++i) {
        const double w = (1.0 + std::cos(2.0 * kPi * (i - 64) / 128.0)) / 2.0;
        const double o = old_out[2 * i], n = new_out[2 * i];
        const double expected = n + w * (o - n);
        EXPECT_EQ(buf[2 * i], static_cast<float>(expected)) << "frame " << i;
    }
    ASSERT_NE(old_out[254], new_out[254]);
    // The history is the new run's.
    EXPECT_EQ(s.sections[0].y1, new_stage.sections[0].y1);
    EXPECT_EQ(s.sections[1].y1, new_stage.sections[1].y1);
}

TEST(FilterStage, ChangeWithoutOldSignalTakesTheNewOutput) {
    // A quiet block: the old run finds no signal, so the block is the new run's output,
    // which starts from the history the old run left.
    FilterStage s = make_stage(0, 80.0 / kRate, 0.1);
    s.set_frequency(120.0 / kRate);
    std::vector<float> buf(256, 0.05f);
    FilterStage ref = s;
    std::vector<float> old_out = buf;
    EXPECT_FALSE(ref.run_sections(old_out.data(), 128, 2));
    ref.design();
    std::vector<float> expected = buf;
    ref.run_sections(expected.data(), 128, 2);
    EXPECT_FALSE(s.run(buf.data(), 128, 2));
    EXPECT_EQ(buf, expected);
    EXPECT_TRUE(s.designed);
}

// The plain form of the cascade: each section over the whole block in turn.
bool plain_run_sections(FilterStage& s, float* x, int frames, int stride) {
    for (int k = 0; k < s.section_count; ++k) {
        FilterSection& f = s.sections[k];
        for (int i = 0; i < frames; ++i) {
            const double in = x[i * stride];
            const double y = f.c0 * in + f.c1 * f.x1 + f.c2 * f.x2 + f.c3 * f.y1 + f.c4 * f.y2;
            f.x2 = f.x1;
            f.x1 = in;
            f.y2 = f.y1;
            f.y1 = y;
            x[i * stride] = static_cast<float>(y);
        }
    }
    bool signal = false;
    for (int i = 0; i < frames; ++i) signal = signal || std::fabs(x[i * stride]) > 0.1;
    if (signal) {
        for (int i = 0; i < frames; ++i) x[i * stride] = static_cast<float>(x[i * stride] * s.gain);
    }
    return signal;
}

TEST(FilterStage, FrameByFrameCascadeEqualsSectionBySection) {
    uint32_t seed = 7;
    for (const int type : {0, 1, 2, 3, 4, 5, 17, 18, 19}) {
        FilterStage fast = make_stage(type, type >= 17 ? 0.07 : 0.003, type >= 17 ? 0.95 : 1.5);
        FilterStage plain = fast;
        for (const int frames : {1, 2, 3, 5, 8, 64, 127, 128, 200, 256}) {
            for (const int stride : {1, 2}) {
                std::vector<float> a(static_cast<size_t>(frames * stride));
                for (float& v : a) {
                    seed = seed * 1664525u + 1013904223u;
                    v = static_cast<float>(static_cast<int32_t>(seed) >> 18);
                }
                std::vector<float> b = a;
                const bool ra = fast.run_sections(a.data(), frames, stride);
                const bool rb = plain_run_sections(plain, b.data(), frames, stride);
                ASSERT_EQ(ra, rb);
                ASSERT_EQ(a, b) << "type " << type << ", " << frames << " frames";
            }
        }
    }
}

TEST(FilterStage, LongRunsArePiecesOfAtMost512Floats) {
    // 300 stereo frames exceed the scratch buffer's 256; the run covers them in pieces. A
    // Butterworth stage has gain 1, so the pieces give what one pass over the block gives.
    FilterStage a = make_stage(4, 0.002, 0.1);
    FilterStage b = a;
    std::vector<float> x(600), y;
    for (int i = 0; i < 600; ++i) x[i] = static_cast<float>(2000.0 * std::sin(0.01 * i));
    y = x;
    a.set_frequency(0.003);  // and with the change handling in the first piece
    b.set_frequency(0.003);
    a.run(x.data(), 300, 2);
    b.run(y.data(), 256, 2);
    b.run(y.data() + 512, 44, 2);
    EXPECT_EQ(x, y);
}

}  // namespace
}  // namespace halvenmoor
