// A sample voice mixed into a block: the vector form against the plain form, bit for bit,
// for every length, onto a block already holding other voices, with infinities, NaNs and
// negative zeros among the samples.
#include "machines/samplegen/samplegen_kernels.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "tests/support/same_bits.h"

namespace halvenmoor {
namespace {

using namespace samplegen_kernels;

#if defined(__SSE2__)
TEST(SamplegenKernels, VoiceMixMatchesThePlainFormForEveryLength) {
    std::mt19937 rng(51);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f), mixed(-30000.0f, 30000.0f);
    const float specials[] = {std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e-40f};
    for (const double gain : {0.0, 1.0, 0.37, 20000.0}) {
        for (int n = 0; n <= 128; ++n) {
            std::vector<float> src(static_cast<size_t>(n) + 1);
            for (float& x : src) x = sample(rng);
            src[rng() % src.size()] = specials[rng() % 4];
            std::vector<float> plain(2 * static_cast<size_t>(n) + 2);
            for (float& x : plain) x = rng() % 2 ? 0.0f : mixed(rng);
            std::vector<float> vector = plain;
            add_voice_plain(plain.data(), src.data(), n, gain);
            add_voice_sse2(vector.data(), src.data(), n, gain);
            // The frame after the last one stays as it was in both.
            EXPECT_TRUE(same_bits(vector.data(), plain.data(), 2 * n + 2))
                << "gain " << gain << ", " << n << " frames";
        }
    }
}
#endif

}  // namespace
}  // namespace halvenmoor
