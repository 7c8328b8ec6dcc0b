// The distortion's slew limiter: the vector form against the plain form, bit for bit, over
// runs of every length, with limits that cut rises, falls, every step and none.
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

}  // namespace
}  // namespace halvenmoor
