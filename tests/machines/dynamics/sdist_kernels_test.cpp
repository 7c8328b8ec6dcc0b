// The distortion's clipper and slew limiter: the vector forms against the plain forms, bit for
// bit, over runs of every length, with levels that clip softly, hard, fold back and not at
// all, and limits that cut rises, falls, every step and none.
#include "machines/dynamics/sdist_kernels.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "tests/support/same_bits.h"

namespace halvenmoor {
namespace {

using namespace sdist_kernels;

TEST(SdistKernels, SlewMatchesThePlainFormForEveryLength) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
    const double kNone = std::numeric_limits<double>::infinity();
    for (const double limit : {0.0, 1e-4, 0.01, 0.3, kNone}) {
        for (const double gain : {1.0, 0.5, 2.37}) {
            for (int frames = 1; frames <= 128; ++frames) {
                const float left = sample(rng), right = sample(rng);
                SlewPlain plain(left, right, limit, gain);
                Slew vector(left, right, limit, gain);
                std::vector<float> plain_buffer(2 * static_cast<size_t>(frames));
                for (float& x : plain_buffer) x = sample(rng);
                std::vector<float> buffer = plain_buffer;
                for (int i = 0; i < frames; ++i) {
                    plain.step(plain_buffer.data() + 2 * i);
                    vector.step(buffer.data() + 2 * i);
                }
                EXPECT_TRUE(same_bits(buffer.data(), plain_buffer.data(), 2 * frames))
                    << "limit " << limit << ", gain " << gain << ", " << frames << " frames";
                float held[2], plain_held[2];
                vector.store(held[0], held[1]);
                plain.store(plain_held[0], plain_held[1]);
                EXPECT_TRUE(same_bits(held, plain_held, 2));
            }
        }
    }
}

#if defined(__SSE2__)
// Levels that clip softly, hard and fold back, and no levels at all (the defaults, ±inf);
// samples on both sides of them, exactly on them, and infinities and NaNs among them.
TEST(SdistKernels, ClipMatchesThePlainFormForEveryLength) {
    std::mt19937 rng(43);
    std::uniform_real_distribution<float> sample(-30000.0f, 30000.0f);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Levels {
        double upper, lower, amount;
    };
    const Levels levels[] = {{6000.0, -6000.0, 0.4}, {12000.0, -2000.0, 1.0},
                             {3000.0, -3000.0, 1.9}, {kInf, -kInf, 0.5}};
    const float specials[] = {std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 6000.0f, -6000.0f,
                              -0.0f};
    for (const Levels& v : levels) {
        for (int count = 1; count <= 256; ++count) {
            std::vector<float> plain(static_cast<size_t>(count));
            for (float& x : plain) x = sample(rng);
            plain[rng() % plain.size()] = specials[rng() % 6];
            plain[rng() % plain.size()] = specials[rng() % 6];
            std::vector<float> vector = plain;
            clip_plain(plain.data(), count, v.upper, v.lower, v.amount);
            clip_sse2(vector.data(), count, v.upper, v.lower, v.amount);
            EXPECT_TRUE(same_bits(vector.data(), plain.data(), count))
                << v.upper << " " << v.lower << " " << v.amount << ", " << count << " samples";
        }
    }
}
#endif

}  // namespace
}  // namespace halvenmoor
