#include "dsp/table_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace halvenmoor {
namespace {

// Values of widely varying size and either sign, now and then zero or tiny.
float random_value(std::mt19937& rng) {
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-30, 16);
    std::uniform_int_distribution<int> pick(0, 19);
    switch (pick(rng)) {
        case 0:
            return 0.0f;
        case 1:
            return std::ldexp(mantissa(rng), -140);  // below the normal range
        default:
            return std::ldexp(mantissa(rng), exponent(rng));
    }
}

// A filter on its own five random coefficients (entry (0, 0) of a one-entry part), with a
// random state.
struct RandomFilter {
    std::array<float, 5> c{};
    TableFilter f{synth_biquad_table()};

    explicit RandomFilter(std::mt19937& rng) {
        std::uniform_real_distribution<float> coefficient(-2.0f, 2.0f);
        for (float& x : c) x = coefficient(rng);
        f.type = 1;
        f.coefficients = c.data();
        f.left_s1 = random_value(rng);
        f.left_s2 = random_value(rng);
        f.right_s1 = random_value(rng);
        f.right_s2 = random_value(rng);
    }
};

void expect_same_bits(const TableFilter& a, const TableFilter& b, int frames) {
    EXPECT_EQ(std::bit_cast<uint32_t>(a.left_s1), std::bit_cast<uint32_t>(b.left_s1)) << frames;
    EXPECT_EQ(std::bit_cast<uint32_t>(a.left_s2), std::bit_cast<uint32_t>(b.left_s2)) << frames;
    EXPECT_EQ(std::bit_cast<uint32_t>(a.right_s1), std::bit_cast<uint32_t>(b.right_s1)) << frames;
    EXPECT_EQ(std::bit_cast<uint32_t>(a.right_s2), std::bit_cast<uint32_t>(b.right_s2)) << frames;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, int frames) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]))
            << "frames " << frames << " sample " << i;
    }
}

std::vector<float> random_block(std::mt19937& rng, int frames) {
    std::vector<float> v(static_cast<std::size_t>(2 * frames));
    for (float& x : v) x = random_value(rng);
    return v;
}

// run (both channels in one register) equals run_plain bit for bit, for every block size,
// over two calls so that the stored state is checked too.
TEST(TableFilterRun, EqualsThePlainFormForEveryBlockSize) {
    std::mt19937 rng(20261231);
    for (int frames = 1; frames <= 128; ++frames) {
        for (int trial = 0; trial < 4; ++trial) {
            RandomFilter fast(rng);
            RandomFilter plain = fast;
            plain.f.coefficients = plain.c.data();
            std::vector<float> a = random_block(rng, frames);
            std::vector<float> b = a;
            for (int call = 0; call < 2; ++call) {
                fast.f.run(a.data(), frames, 0.0f, 0.0f);
                plain.f.run_plain(b.data(), frames, 0.0f, 0.0f);
                expect_same_bits(a, b, frames);
                expect_same_bits(fast.f, plain.f, frames);
            }
        }
    }
}

// Each stepper, stepped over a block frame by frame, equals run_plain bit for bit, for every
// block size: the plain stepper (what builds without SSE2) as well as the vector ones.
template <class S>
void expect_stepper_equals_plain_run(std::mt19937& rng, bool may_be_inexact) {
    for (int frames = 1; frames <= 128; ++frames) {
        for (int trial = 0; trial < 4; ++trial) {
            RandomFilter stepped(rng);
            RandomFilter plain = stepped;
            stepped.f.coefficients = stepped.c.data();
            plain.f.coefficients = plain.c.data();
            std::vector<float> a = random_block(rng, frames);
            std::vector<float> b = a;
            S s(stepped.f, 0.0f, 0.0f);
            for (int i = 0; i < frames; ++i) s.step(a.data() + 2 * i);
            s.store();
            if (!s.exact()) {
                EXPECT_TRUE(may_be_inexact) << frames;
                continue;
            }
            plain.f.run_plain(b.data(), frames, 0.0f, 0.0f);
            expect_same_bits(a, b, frames);
            expect_same_bits(stepped.f, plain.f, frames);
        }
    }
}

TEST(TableFilterStepper, EveryFormEqualsThePlainRunForEveryBlockSize) {
    std::mt19937 rng(20261230);
    expect_stepper_equals_plain_run<TableFilter::PlainStepper>(rng, false);
    expect_stepper_equals_plain_run<TableFilter::Stepper>(rng, false);
    expect_stepper_equals_plain_run<TableFilter::QuickStepper>(rng, true);
}

// Sets flush-to-zero and denormals-are-zero for the life of the object where the processor
// has them, as every rendering thread does.
struct FlushDenormals {
#if defined(__SSE2__)
    unsigned saved = _mm_getcsr();
    FlushDenormals() {
        _mm_setcsr(saved | 0x8040);
    }
    ~FlushDenormals() {
        _mm_setcsr(saved);
    }
#endif
};

// Three filters in series on one buffer, two side by side on two buffers, and four to six
// on two buffers taking turns, through run_together, give what whole plain runs one after
// the other give; with and without flush-to-zero, on values that now and then leave the
// normal range (where the quick rounding hands a piece back to the plain one).
TEST(TableFilterRun, FiltersRunTogetherEqualPlainRunsOneAfterTheOther) {
    for (const bool flush : {false, true}) {
        std::mt19937 rng(flush ? 8 : 7);
        std::unique_ptr<FlushDenormals> mode;
        if (flush) mode = std::make_unique<FlushDenormals>();
        for (int frames = 1; frames <= 128; ++frames) {
            std::array<RandomFilter, 3> fast{RandomFilter(rng), RandomFilter(rng),
                                             RandomFilter(rng)};
            std::array<RandomFilter, 3> plain = fast;
            for (int k = 0; k < 3; ++k) {
                fast[k].f.coefficients = fast[k].c.data();
                plain[k].f.coefficients = plain[k].c.data();
            }

            std::vector<float> a = random_block(rng, frames);
            std::vector<float> b = a;
            const std::array<TableFilter::Job, 3> series = {
                TableFilter::Job{&fast[0].f, a.data(), 0.0f, 0.0f},
                TableFilter::Job{&fast[1].f, a.data(), 0.0f, 0.0f},
                TableFilter::Job{&fast[2].f, a.data(), 0.0f, 0.0f}};
            TableFilter::run_together(series, frames);
            for (RandomFilter& p : plain) p.f.run_plain(b.data(), frames, 0.0f, 0.0f);
            expect_same_bits(a, b, frames);
            for (int k = 0; k < 3; ++k) expect_same_bits(fast[k].f, plain[k].f, frames);

            std::vector<float> x = random_block(rng, frames), y = random_block(rng, frames);
            std::vector<float> x_plain = x, y_plain = y;
            const std::array<TableFilter::Job, 2> pair = {
                TableFilter::Job{&fast[0].f, x.data(), 0.0f, 0.0f},
                TableFilter::Job{&fast[1].f, y.data(), 0.0f, 0.0f}};
            TableFilter::run_together(pair, frames);
            plain[0].f.run_plain(x_plain.data(), frames, 0.0f, 0.0f);
            plain[1].f.run_plain(y_plain.data(), frames, 0.0f, 0.0f);
            expect_same_bits(x, x_plain, frames);
            expect_same_bits(y, y_plain, frames);
            for (int k = 0; k < 2; ++k) expect_same_bits(fast[k].f, plain[k].f, frames);

            // Four to six filters on two buffers, taking turns (two voices' filters).
            for (std::size_t count = 4; count <= 6; ++count) {
                std::vector<RandomFilter> many_fast, many_plain;
                for (std::size_t k = 0; k < count; ++k) many_fast.emplace_back(rng);
                many_plain = many_fast;
                std::vector<float> u = random_block(rng, frames), v = random_block(rng, frames);
                std::vector<float> u_plain = u, v_plain = v;
                std::vector<TableFilter::Job> jobs;
                for (std::size_t k = 0; k < count; ++k) {
                    many_fast[k].f.coefficients = many_fast[k].c.data();
                    many_plain[k].f.coefficients = many_plain[k].c.data();
                    jobs.push_back({&many_fast[k].f, k % 2 ? v.data() : u.data(), 0.0f, 0.0f});
                }
                TableFilter::run_together(jobs, frames);
                for (std::size_t k = 0; k < count; ++k) {
                    many_plain[k].f.run_plain(k % 2 ? v_plain.data() : u_plain.data(), frames, 0.0f,
                                              0.0f);
                }
                expect_same_bits(u, u_plain, frames);
                expect_same_bits(v, v_plain, frames);
                for (std::size_t k = 0; k < count; ++k)
                    expect_same_bits(many_fast[k].f, many_plain[k].f, frames);
            }
        }
    }
}

// The quick rounding against the conversion, on values near and beyond the bounds it
// checks and on exact ties: where it reports itself exact, it rounded exactly as the
// conversion does; where it does not, a value was out of bounds or exactly halfway between
// two floats.
TEST(TableFilterStepper, QuickRoundingIsExactOrSaysSo) {
#if !defined(__SSE2__)
    GTEST_SKIP() << "without SSE2 the quick stepper is the plain one, which is always exact";
#endif
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-160, 140);
    int out_of_bounds = 0, ties = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        // One step of a filter whose only path is out = c0 s + s1 with c0 = 1 (s1 and s2
        // come out 0): out is s + s1 rounded, where s1 holds what s left out of the target,
        // often exactly half a place.
        std::array<float, 5> c = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        TableFilter f(synth_biquad_table());
        f.type = 1;
        f.coefficients = c.data();
        double target = std::ldexp(mantissa(rng), exponent(rng)) * (trial % 2 ? -1 : 1);
        if (trial % 3 == 0) target = std::nextafter(target, 0.0);
        const float s = static_cast<float>(target);
        f.left_s1 = f.right_s1 = static_cast<float>(target - s);
        float frame[2] = {s, s};
        TableFilter::QuickStepper q(f, 0.0f, 0.0f);
        q.step(frame);
        const double sum = static_cast<double>(s) + f.left_s1;
        const float want = static_cast<float>(sum);
        if (q.exact()) {
            ASSERT_EQ(std::bit_cast<uint32_t>(frame[0]), std::bit_cast<uint32_t>(want)) << target;
            continue;
        }
        const double m = std::fabs(sum);
        const bool outside = !(m >= std::ldexp(1.0, -125)) || !(m < std::ldexp(1.0, 127));
        const bool tie = (std::bit_cast<uint64_t>(sum) & 0x1FFFFFFF) == 0x10000000;
        EXPECT_TRUE(outside || tie) << target;
        out_of_bounds += outside;
        ties += tie;
    }
    EXPECT_GT(out_of_bounds, 0);
    EXPECT_GT(ties, 0);
}

// The table entries themselves: every cutoff and resonance step of every kind, through run
// and run_plain, on a decaying noise burst.
TEST(TableFilterRun, EqualsThePlainFormOnTableEntries) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-32768.0f, 32768.0f);
    for (int kind = 0; kind < BiquadTable::kKinds; ++kind) {
        for (int step = 0; step < 128; step += 9) {
            const float x = (static_cast<float>(step) + 0.5f) / 127.0f;
            TableFilter fast(synth_biquad_table());
            fast.type = 1;
            fast.select_kind(kind);
            TableFilter plain = fast;
            std::vector<float> a(2 * 64);
            for (int call = 0; call < 8; ++call) {
                for (std::size_t i = 0; i < a.size(); ++i)
                    a[i] = call == 0 ? noise(rng) * (1.0f - static_cast<float>(i) / 128.0f) : 0.0f;
                std::vector<float> b = a;
                fast.run(a.data(), 64, x, 1.0f - x);
                plain.run_plain(b.data(), 64, x, 1.0f - x);
                expect_same_bits(a, b, 64);
                expect_same_bits(fast, plain, 64);
            }
        }
    }
}

}  // namespace
}  // namespace halvenmoor
