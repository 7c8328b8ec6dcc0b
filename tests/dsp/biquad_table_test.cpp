#include "dsp/biquad_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "dsp/table_filter.h"

namespace halvenmoor {
namespace {

constexpr double kPi = std::numbers::pi;

// The grid's cutoff in Hz: 380 x 50^((a + 1)/128) - 361.
double cutoff_hz(int a) {
    return 380.0 * std::pow(50.0, (a + 1) / 128.0) - 361.0;
}

// Width value of the low-pass and high-pass entries.
double lp_q(ResonanceMapping mapping, int a, int b) {
    const double d = (cutoff_hz(a) / 19000.0 + 1.9) / 2.9;
    const double x = mapping == ResonanceMapping::offset ? d * (b + 30) * 0.765625 : d * b;
    return std::pow(x / 127.0, 4) * 160.0 + 0.1;
}

// Width of the band-pass and notch entries.
double bp_q(int b) {
    return std::pow(b / 127.0, 4) * 4.0 + 0.1;
}

// Audio EQ Cookbook biquad in double precision: b0 b1 b2 a0 a1 a2.
struct Biquad {
    double b[3];
    double a[3];
};

Biquad cookbook(int kind, double w0, double q) {
    const double sn = std::sin(w0), cs = std::cos(w0);
    const double alpha = kind <= kHighPass ? sn / q : sn * std::sinh(w0 * q / sn);
    Biquad f{};
    switch (kind) {
        case kLowPass:
            f = {{(1 - cs) / 2, 1 - cs, (1 - cs) / 2}, {}};
            break;
        case kHighPass:
            f = {{(1 + cs) / 2, -(1 + cs), (1 + cs) / 2}, {}};
            break;
        case kBandPass:
            f = {{alpha, 0, -alpha}, {}};
            break;
        default:
            f = {{1, -2 * cs, 1}, {}};
            break;
    }
    f.a[0] = 1 + alpha;
    f.a[1] = -2 * cs;
    f.a[2] = 1 - alpha;
    return f;
}

double magnitude(const Biquad& f, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return std::abs((f.b[0] + f.b[1] * z1 + f.b[2] * z2) / (f.a[0] + f.a[1] * z1 + f.a[2] * z2));
}

// Alpha recovered from a stored entry: -a2/a0 = (alpha - 1)/(alpha + 1).
double stored_alpha(const float* c) {
    return (1.0 + c[4]) / (1.0 - c[4]);
}

// Relative uncertainty of stored_alpha: the single-precision rounding of c4 (a few units of
// 2^-24) over 1 + c4, plus the table's single-precision sine and width.
double alpha_tolerance(const float* c) {
    return 4 * std::ldexp(1.0, -24) / (1.0 + c[4]) + 2e-6;
}

// A table that designs its kinds on first use holds the entries build() computes, bit for
// bit, whatever order its kinds are first read in, and so do the shared tables.
TEST(BiquadTable, DesignedOnFirstUseEqualsBuilt) {
    struct Case {
        int rate;
        ResonanceMapping mapping;
        const BiquadTable* shared;
    };
    const Case cases[] = {{88200, ResonanceMapping::offset, &synth_biquad_table()},
                          {44100, ResonanceMapping::plain, &effect_biquad_table()}};
    const size_t bytes = BiquadTable::kKindSize * sizeof(float);
    for (const Case& c : cases) {
        BiquadTable built;
        built.build(c.rate, c.mapping);
        BiquadTable lazy(c.rate, c.mapping);
        EXPECT_TRUE(lazy.built());
        EXPECT_EQ(lazy.sample_rate(), c.rate);
        for (int k : {kNotch, kLowPass, kBandPass, kHighPass}) {
            EXPECT_EQ(0, std::memcmp(lazy.kind(k), built.kind(k), bytes)) << c.rate << " " << k;
            EXPECT_EQ(0, std::memcmp(c.shared->kind(k), built.kind(k), bytes)) << c.rate << " " << k;
        }
    }
    EXPECT_EQ(BiquadTable().kind(kLowPass), nullptr);
}

// Threads that read a fresh table's kinds at the same time all see the designed entries.
TEST(BiquadTable, FirstUseFromSeveralThreadsAtOnce) {
    BiquadTable built;
    built.build(88200, ResonanceMapping::offset);
    for (int round = 0; round < 3; ++round) {
        BiquadTable lazy(88200, ResonanceMapping::offset);
        std::vector<int> same(8, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                const int k = (t + round) % BiquadTable::kKinds;
                same[static_cast<size_t>(t)] =
                    std::memcmp(lazy.kind(k), built.kind(k),
                                BiquadTable::kKindSize * sizeof(float)) == 0;
            });
        }
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < 8; ++t) EXPECT_EQ(same[static_cast<size_t>(t)], 1) << round << " " << t;
    }
}

TEST(BiquadTable, WidthsAtTheGridCorners) {
    const BiquadTable& synth = synth_biquad_table();
    const BiquadTable& effect = effect_biquad_table();
    EXPECT_EQ(synth.sample_rate(), 88200);
    EXPECT_EQ(effect.sample_rate(), 44100);
    // Documented values: offset low-pass about 0.13 at (0, 0) and 125.2 at (127, 127).
    EXPECT_NEAR(lp_q(ResonanceMapping::offset, 0, 0), 0.13, 0.005);
    EXPECT_NEAR(lp_q(ResonanceMapping::offset, 127, 127), 125.2, 0.05);
    EXPECT_DOUBLE_EQ(bp_q(127), 4.1);

    struct Case {
        const BiquadTable* table;
        ResonanceMapping mapping;
        int a, b;
    };
    const Case cases[] = {
        {&synth, ResonanceMapping::offset, 0, 0},   {&synth, ResonanceMapping::offset, 0, 127},
        {&synth, ResonanceMapping::offset, 127, 0}, {&synth, ResonanceMapping::offset, 127, 127},
        {&effect, ResonanceMapping::plain, 0, 0},   {&effect, ResonanceMapping::plain, 0, 127},
        {&effect, ResonanceMapping::plain, 127, 0}, {&effect, ResonanceMapping::plain, 127, 127},
    };
    for (const Case& c : cases) {
        const int rate = c.table->sample_rate();
        const double w = 2 * kPi * cutoff_hz(c.a) / rate;
        const double sn = std::sin(w);
        // Low-pass and high-pass: alpha = sin w / Q.
        for (int kind : {kLowPass, kHighPass}) {
            const float* e = c.table->entry(kind, c.a, c.b);
            const double q = sn / stored_alpha(e);
            EXPECT_NEAR(q, lp_q(c.mapping, c.a, c.b), alpha_tolerance(e) * q)
                << rate << " kind " << kind << " (" << c.a << ", " << c.b << ")";
        }
        // Band-pass and notch: alpha = sin w sinh(w Q / sin w). At the top corner of the
        // 44,100 Hz table alpha is about 3e9 and no longer recoverable from single precision.
        if (rate == 44100 && c.a == 127 && c.b == 127) continue;
        for (int kind : {kBandPass, kNotch}) {
            const float* e = c.table->entry(kind, c.a, c.b);
            const double alpha = stored_alpha(e);
            const double q = std::asinh(alpha / sn) * sn / w;
            EXPECT_NEAR(q, bp_q(c.b), alpha_tolerance(e) * q)
                << rate << " kind " << kind << " (" << c.a << ", " << c.b << ")";
        }
    }
    // Plain mapping: resonance index 0 is Q 0.1 at every cutoff.
    for (int a = 0; a < 128; ++a) {
        const double sn = std::sin(2 * kPi * cutoff_hz(a) / 44100);
        EXPECT_NEAR(sn / stored_alpha(effect.entry(kLowPass, a, 0)), 0.1, 1e-4) << a;
    }
}

TEST(BiquadTable, LowPassPassesDcAndHighPassPassesNyquistEverywhere) {
    // From the stored coefficients of every entry: H(1) for the low-pass, H(-1) for the
    // high-pass. Single-precision coefficients of the lowest cutoffs (1 - cos w about 6e-7
    // at 88,200 Hz) leave a few per cent of rounding in the DC gain there.
    for (const BiquadTable* t : {&synth_biquad_table(), &effect_biquad_table()}) {
        double worst_lp = 0, worst_hp = 0;
        for (int a = 0; a < 128; ++a) {
            for (int b = 0; b < 128; ++b) {
                const float* l = t->entry(kLowPass, a, b);
                const double dc = (double(l[0]) + l[1] + l[2]) / (1.0 - l[3] - l[4]);
                const float* h = t->entry(kHighPass, a, b);
                const double ny = (double(h[0]) - h[1] + h[2]) / (1.0 + h[3] - h[4]);
                // Allowed error: the rounding of c3 and c4 (2^-24 each, relative to about 2)
                // over the size of the denominator.
                const double tol_lp = 8 * std::ldexp(1.0, -24) / std::abs(1.0 - l[3] - l[4]);
                const double tol_hp = 8 * std::ldexp(1.0, -24) / std::abs(1.0 + h[3] - h[4]);
                ASSERT_NEAR(dc, 1.0, tol_lp) << t->sample_rate() << " (" << a << ", " << b << ")";
                ASSERT_NEAR(ny, 1.0, tol_hp) << t->sample_rate() << " (" << a << ", " << b << ")";
                if (a >= 32) worst_lp = std::max(worst_lp, std::abs(dc - 1.0));
                worst_hp = std::max(worst_hp, std::abs(ny - 1.0));
            }
        }
        // Away from the lowest cutoffs the gain is 1 to 1e-4.
        EXPECT_LT(worst_lp, 1e-4) << t->sample_rate();
        EXPECT_LT(worst_hp, 1e-4) << t->sample_rate();
    }
}

// Runs a sine of `hz` through `filter` (both channels, right at half amplitude) and returns
// the measured gain of each channel, from the sine's correlation over one second after half
// a second of settling.
std::pair<double, double> measured_gain(TableFilter& filter, int rate, double hz, float cutoff,
                                        float resonance) {
    const int settle = rate / 2, measure = rate;
    std::vector<float> buf(2 * 128);
    double il = 0, ql = 0, ir = 0, qr = 0;
    for (int start = 0; start < settle + measure; start += 128) {
        for (int i = 0; i < 128; ++i) {
            const double s = std::sin(2 * kPi * hz * (start + i) / rate) * 10000.0;
            buf[2 * i] = static_cast<float>(s);
            buf[2 * i + 1] = static_cast<float>(s * 0.5);
        }
        filter.run(buf.data(), 128, cutoff, resonance);
        for (int i = 0; i < 128; ++i) {
            const int n = start + i;
            if (n < settle || n >= settle + measure) continue;
            const double ph = 2 * kPi * hz * n / rate;
            il += buf[2 * i] * std::sin(ph);
            ql += buf[2 * i] * std::cos(ph);
            ir += buf[2 * i + 1] * std::sin(ph);
            qr += buf[2 * i + 1] * std::cos(ph);
        }
    }
    const double scale = 2.0 / measure / 10000.0;
    return {std::hypot(il, ql) * scale, std::hypot(ir, qr) * scale * 2.0};
}

TEST(TableFilter, SineGainsFollowTheAnalyticResponse) {
    struct Case {
        bool synth;
        int kind, a, b;
        double hz;
    };
    const Case cases[] = {
        {true, kLowPass, 63, 0, 300},    {true, kLowPass, 63, 0, 2326},
        {true, kLowPass, 63, 100, 2300}, {true, kLowPass, 90, 64, 20000},
        {true, kHighPass, 40, 30, 150},  {true, kHighPass, 40, 30, 3000},
        {true, kBandPass, 70, 64, 1000}, {true, kBandPass, 70, 64, 4000},
        {true, kNotch, 70, 20, 2900},    {true, kNotch, 70, 20, 9000},
        {false, kLowPass, 50, 127, 900}, {false, kLowPass, 100, 10, 12000},
        {false, kHighPass, 20, 80, 80},  {false, kBandPass, 100, 120, 2000},
        {false, kNotch, 64, 64, 500},    {false, kNotch, 64, 64, 2400},
    };
    for (const Case& c : cases) {
        const BiquadTable& table = c.synth ? synth_biquad_table() : effect_biquad_table();
        const int rate = table.sample_rate();
        const ResonanceMapping mapping =
            c.synth ? ResonanceMapping::offset : ResonanceMapping::plain;
        const double q = c.kind <= kHighPass ? lp_q(mapping, c.a, c.b) : bp_q(c.b);
        const Biquad design = cookbook(c.kind, 2 * kPi * cutoff_hz(c.a) / rate, q);
        const double expected = magnitude(design, 2 * kPi * c.hz / rate);

        TableFilter filter(table);
        filter.type = 1;
        filter.select_kind(c.kind);
        // Indices are trunc(x x 127): the middle of the step selects it exactly.
        const auto [left, right] =
            measured_gain(filter, rate, c.hz, (static_cast<float>(c.a) + 0.5f) / 127.0f,
                          (static_cast<float>(c.b) + 0.5f) / 127.0f);
        const double tol = std::max(0.01 * expected, 1e-3);
        EXPECT_NEAR(left, expected, tol) << rate << " kind " << c.kind << " a " << c.a << " b "
                                         << c.b << " at " << c.hz << " Hz";
        EXPECT_NEAR(right, expected, tol) << "right channel";
    }
}

// The first three samples of the impulse response of a transposed direct form II biquad
// with stored coefficients c: c0; c1 + c3 h0; c2 + c3 h1 + c4 h0.
std::vector<double> impulse_head(const float* c) {
    const double h0 = c[0];
    const double h1 = c[1] + c[3] * h0;
    const double h2 = c[2] + c[3] * h1 + c[4] * h0;
    return {h0, h1, h2};
}

TEST(TableFilter, IndicesClampAndTruncate) {
    const BiquadTable& table = effect_biquad_table();
    const float byte100 = 100.0f * (1.0f / 127.0f);  // a stored byte / 127: index 99
    struct Case {
        float cutoff, resonance;
        int a, b;
    };
    const Case cases[] = {
        {-0.5f, -3.0f, 0, 0},
        {0.0f, 0.0f, 0, 0},
        {1.0f, 1.0f, 127, 127},
        {7.0f, 1.5f, 127, 127},
        {byte100, byte100, 99, 99},
        {0.5f, 0.25f, 63, 31},
        {std::numeric_limits<float>::quiet_NaN(), 0.999f, 0, 126},
    };
    for (int kind : {kLowPass, kBandPass}) {
        for (const Case& c : cases) {
            TableFilter f(table);
            f.type = 3;
            f.select_kind(kind);
            float buf[6] = {1.0f, 0.5f, 0, 0, 0, 0};
            f.run(buf, 3, c.cutoff, c.resonance);
            const std::vector<double> h = impulse_head(table.entry(kind, c.a, c.b));
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(buf[2 * i], h[i], 1e-6 * (1 + std::abs(h[i])))
                    << kind << " " << c.cutoff << " " << i;
                EXPECT_NEAR(buf[2 * i + 1], 0.5 * h[i], 1e-6 * (1 + std::abs(h[i])));
            }
        }
    }
}

TEST(TableFilter, OffOrEmptyRunsChangeNothing) {
    TableFilter f(synth_biquad_table());
    f.select_kind(kHighPass);
    float buf[4] = {1, 2, 3, 4};
    f.run(buf, 2, 0.5f, 0.5f);  // type 0: off
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[3], 4.0f);
    f.type = -2;
    f.run(buf, 2, 0.5f, 0.5f);
    EXPECT_EQ(buf[1], 2.0f);
    f.type = 1;
    f.run(buf, 0, 0.5f, 0.5f);
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(f.left_s1, 0.0f);
    EXPECT_EQ(f.right_s2, 0.0f);
    // State carries across calls: one block of 2 frames equals two blocks of 1.
    TableFilter g(synth_biquad_table());
    g.type = 1;
    g.select_kind(kHighPass);
    float one[4] = {1, 2, 3, 4};
    f.run(buf, 2, 0.5f, 0.5f);
    g.run(one, 1, 0.5f, 0.5f);
    g.run(one + 2, 1, 0.5f, 0.5f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], one[i]) << i;
}

}  // namespace
}  // namespace halvenmoor
