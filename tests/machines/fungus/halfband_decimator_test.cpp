/*
 * Checks a stereo 2:1 decimator that keeps its filter state between calls, first against its
 * mathematics and then against itself. The response tests drive one channel with sines and compare
 * the fitted output amplitude with a gain computed from the allpass coefficients. The later tests
 * take the one-channel loop, or separate filter and decimator calls, as the reference and require
 * the combined loops to give bit-identical samples. They also compare the state left behind, since
 * a difference there would only be heard in a later call.
 */
#include "machines/fungus/halfband_decimator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "dsp/biquad_table.h"

namespace halvenmoor {
namespace {

// Frequency response of the decimator's prototype at 88,200 Hz, from its allpass
// coefficients alone: H(z) = (A(z^2) + z^-1 B(z^2)) / 2, each section (c + z^-2) / (1 + c z^-2).
double analytic_gain(double hz) {
    const std::complex<double> z = std::polar(1.0, 2.0 * std::numbers::pi * hz / 88200.0);
    // This is z^-2, the delay both allpass branches run on. At 22,050 Hz z is i and z2 is -1, so
    // each section gives -1, both branches give 1, and the result is |1 - i| / 2, about 0.707.
    const std::complex<double> z2 = 1.0 / (z * z);
    auto section = [&](double c) { return (c + z2) / (1.0 + c * z2); };
    const std::complex<double> a = section(0.12073212116956711) * section(0.6632020473480225);
    const std::complex<double> b = section(0.3903621733188629) * section(0.8907868266105652);
    return std::abs(0.5 * (a + b / z));
}

// Feeds a unit sine at `hz` (88,200 Hz input) and measures the amplitude of the 44,100 Hz
// output at the frequency it lands on (its alias above 22,050 Hz), by a least-squares fit
// after the filter has settled.
double measured_gain(double hz) {
    HalfbandDecimator d;
    const int frames = 8192;
    std::vector<float> out(frames);
    for (int j = 0; j < frames; ++j) {
        const double w = 2.0 * std::numbers::pi * hz / 88200.0;
        // Each output frame consumes two consecutive input samples, the earlier one first.
        // Swapping them would break the sine's phase order.
        out[j] = d.decimate(static_cast<float>(std::sin(w * (2 * j))),
                            static_cast<float>(std::sin(w * (2 * j + 1))));
    }
    // An input above half the output rate folds back: 25,000 Hz is looked for at 19,100 Hz.
    const double f_out = hz <= 22050.0 ? hz : 44100.0 - hz;
    const double w = 2.0 * std::numbers::pi * f_out / 44100.0;
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (int j = 2048; j < frames; ++j) {
        const double c = std::cos(w * j), s = std::sin(w * j);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        yc += out[j] * c;
        ys += out[j] * s;
    }
    // Solves the 2x2 normal equations for the cosine and sine weights. The cross term cs matters
    // because the fitted span is rarely a whole number of periods. The determinant vanishes when
    // the output frequency is 0 or 22,050 Hz, where the sine is zero at every sample, so inputs of
    // 0, 22,050 and 44,100 Hz can't be measured this way.
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det;
    const double b = (ys * cc - yc * cs) / det;
    // Combining both weights makes the result independent of the phase shift the filter adds.
    return std::hypot(a, b);
}

TEST(HalfbandDecimator, ConstantInputSettlesToItself) {
    HalfbandDecimator d;
    float y = 0.0f;
    // At 0 Hz both allpass branches have gain 1 and their half-sum is 1, so what remains after 400
    // outputs is the decayed start-up transient.
    for (int i = 0; i < 400; ++i) y = d.decimate(1.0f, 1.0f);
    EXPECT_NEAR(y, 1.0f, 1e-6f);
}

TEST(HalfbandDecimator, MeasuredResponseMatchesTheAllpassDesign) {
    for (double hz : {100.0, 1000.0, 5000.0, 10000.0, 15000.0, 19000.0, 20000.0, 21000.0, 23000.0,
                      25000.0, 28000.0, 32000.0, 40000.0}) {
        EXPECT_NEAR(measured_gain(hz), analytic_gain(hz), 2e-4) << hz;
    }
    // The design itself: flat within 0.001 dB to 20 kHz, at least 50 dB down from 25 kHz.
    for (double hz = 20.0; hz <= 20000.0; hz += 250.0) {
        EXPECT_LT(std::fabs(20.0 * std::log10(analytic_gain(hz))), 1e-3) << hz;
    }
    for (double hz = 25000.0; hz <= 44000.0; hz += 250.0) {
        // This sweep measures the running filter, not the formula. The small addend keeps the
        // logarithm finite if the output is exactly zero, and it stops at 44,000 Hz, short of the
        // frequency where the fit breaks down.
        EXPECT_LT(20.0 * std::log10(measured_gain(hz) + 1e-9), -50.0) << hz;
    }
}

TEST(HalfbandDecimator, BlockRunKeepsTheChannelsApart) {
    // Left constant 1, right constant -2: each output channel settles to its own input.
    std::vector<float> in(4 * 128);
    for (int k = 0; k < 2 * 128; ++k) {
        in[2 * k] = 1.0f;
        in[2 * k + 1] = -2.0f;
    }
    HalfbandDecimator left, right;
    std::vector<float> out(2 * 128);
    for (int call = 0; call < 4; ++call) {
        // Both calls share one interleaved output buffer, so each may write only its own channel's
        // slots. The state carries over between the four calls, giving 512 output frames to
        // settle.
        left.run(in.data(), out.data(), 128, 0);
        right.run(in.data(), out.data(), 128, 1);
    }
    EXPECT_NEAR(out[2 * 127], 1.0f, 1e-6f);
    EXPECT_NEAR(out[2 * 127 + 1], -2.0f, 1e-6f);
}

}  // namespace
}  // namespace halvenmoor

namespace halvenmoor {
namespace {

TEST(HalfbandDecimator, StereoPathsMatchThePlainOneExactly) {
    // Both channels at once, by each path the processor has, against one channel at a
    // time, over calls of many sizes.
    using Path = void (*)(HalfbandDecimator&, HalfbandDecimator&, const float*, float*, int);
    std::vector<Path> paths = {&HalfbandDecimator::run_stereo,
                               &HalfbandDecimator::run_stereo_two_lanes};
    if (HalfbandDecimator::avx_available()) paths.push_back(&HalfbandDecimator::run_stereo_avx);
    for (Path path : paths) {
        // Reseeded for each path, so that all of them see the same input.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> sample(-30000.0f, 30000.0f);
        HalfbandDecimator l1, r1, l2, r2;
        // The decimators live across all lengths, so a path that handles leftover frames wrongly
        // also spoils the calls that follow.
        for (int frames = 1; frames <= 128; ++frames) {
            std::vector<float> in(4 * frames);
            for (float& x : in) x = sample(rng);
            std::vector<float> plain(2 * frames), stereo(2 * frames);
            l1.run(in.data(), plain.data(), frames, 0);
            r1.run(in.data(), plain.data(), frames, 1);
            path(l2, r2, in.data(), stereo.data(), frames);
            for (int i = 0; i < 2 * frames; ++i) {
                // Comparing bits also tells 0 from -0, which a float comparison would treat as
                // equal.
                ASSERT_EQ(std::bit_cast<uint32_t>(plain[i]), std::bit_cast<uint32_t>(stereo[i]))
                    << frames << " " << i;
            }
        }
        for (const auto& [a, b] : {std::pair{&l1, &l2}, std::pair{&r1, &r2}}) {
            EXPECT_EQ(a->previous_b, b->previous_b);
            for (const auto& [s, t] : {std::pair{&a->a0, &b->a0}, std::pair{&a->a1, &b->a1},
                                       std::pair{&a->b0, &b->b0}, std::pair{&a->b1, &b->b1}}) {
                EXPECT_EQ(s->s0, t->s0);
                EXPECT_EQ(s->s1, t->s1);
            }
        }
    }
}

// Filters and decimator in one loop against run_together then run_stereo: one to six filters
// (on two buffers, in series on each), every chunk length, as many decimated frames as the
// chunk gives or others, on loud input and on input so faint that its values fall below the
// normal single-precision range.
TEST(HalfbandDecimator, RunWithFiltersEqualsFiltersThenDecimator) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> step(0, 127), kind(0, BiquadTable::kKinds - 1);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (int count = 1; count <= TableFilter::kMaxJobs; ++count) {
        for (int n = 1; n <= HalfbandDecimator::kMaxFilterFrames; ++n) {
            // For n = 5 this gives 0, 2, 3 and a random count from 1 to 64, so either the filters
            // or the decimator can run out of frames first.
            const int decimated[] = {0, n / 2, (n + 1) / 2, 1 + step(rng) % 64};
            for (int m : decimated) {
                // 1e-38 lies just under the smallest normal float, about 1.18e-38. Only the
                // filters' buffers and states are scaled this way; the decimator's input stays
                // loud.
                const float scale = (n + m) % 3 == 0 ? 1e-38f : 30000.0f;
                std::vector<TableFilter> fa, fb;
                std::vector<float> buf[2];
                for (auto& b : buf) {
                    b.resize(2 * static_cast<std::size_t>(n));
                    for (float& x : b) x = scale * sample(rng);
                }
                for (int i = 0; i < count; ++i) {
                    TableFilter f(synth_biquad_table());
                    f.type = 1;
                    f.select_kind(kind(rng));
                    f.left_s1 = scale * sample(rng);
                    f.right_s2 = scale * sample(rng);
                    fa.push_back(f);
                }
                // Copied once the random starting states are set, so both runs begin alike. The
                // jobs below hold pointers into these vectors, which must not grow from here on.
                fb = fa;
                std::vector<float> buf_b[2] = {buf[0], buf[1]};
                std::vector<TableFilter::Job> ja, jb;
                for (int i = 0; i < count; ++i) {
                    const float cut = static_cast<float>(step(rng)) / 127.0f,
                              res = static_cast<float>(step(rng)) / 127.0f;
                    // Even-numbered filters share the first buffer and odd ones the second. With
                    // three filters, filter 2 processes what filter 0 has written, so their order
                    // on a buffer affects the result.
                    ja.push_back({&fa[static_cast<std::size_t>(i)], buf[i % 2].data(), cut, res});
                    jb.push_back({&fb[static_cast<std::size_t>(i)], buf_b[i % 2].data(), cut, res});
                }
                std::vector<float> in(4 * static_cast<std::size_t>(m) + 4);
                for (float& x : in) x = 30000.0f * sample(rng);
                // The extra frame at the end stays zero unless a loop writes past m frames, and
                // the comparison below covers it. It also keeps the buffers non-empty when m is 0.
                std::vector<float> out_a(2 * static_cast<std::size_t>(m) + 2, 0.0f), out_b = out_a;
                HalfbandDecimator la, ra;
                la.a1.s0 = 0.5f;
                ra.previous_b = -0.25f;
                // Copied after the nonzero state is planted, so a loop that ignored or reset the
                // incoming state would differ from the first frame on.
                HalfbandDecimator lb = la, rb = ra;

                HalfbandDecimator::run_stereo_with_filters(la, ra, in.data(), out_a.data(), m, ja,
                                                           n);
                TableFilter::run_together(jb, n);
                HalfbandDecimator::run_stereo(lb, rb, in.data(), out_b.data(), m);

                for (std::size_t i = 0; i < out_a.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(out_a[i]), std::bit_cast<uint32_t>(out_b[i]))
                        << count << " " << n << " " << m << " " << i;
                }
                for (int b = 0; b < 2; ++b) {
                    for (std::size_t i = 0; i < buf[b].size(); ++i) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(buf[b][i]),
                                  std::bit_cast<uint32_t>(buf_b[b][i]))
                            << count << " " << n << " " << m << " " << i;
                    }
                }
                for (std::size_t i = 0; i < fa.size(); ++i) {
                    EXPECT_EQ(fa[i].left_s1, fb[i].left_s1);
                    EXPECT_EQ(fa[i].left_s2, fb[i].left_s2);
                    EXPECT_EQ(fa[i].right_s1, fb[i].right_s1);
                    EXPECT_EQ(fa[i].right_s2, fb[i].right_s2);
                }
                for (const auto& [a, b] : {std::pair{&la, &lb}, std::pair{&ra, &rb}}) {
                    EXPECT_EQ(a->previous_b, b->previous_b);
                    for (const auto& [s, t] :
                         {std::pair{&a->a0, &b->a0}, std::pair{&a->a1, &b->a1},
                          std::pair{&a->b0, &b->b0}, std::pair{&a->b1, &b->b1}}) {
                        EXPECT_EQ(s->s0, t->s0);
                        EXPECT_EQ(s->s1, t->s1);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace halvenmoor
