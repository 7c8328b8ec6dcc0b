// The low-cut filter's joined pass: the vector form against the plain form, bit for bit, for
// every block length and chain length.
#include "machines/filters/pfilter_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "tests/support/same_bits.h"

namespace halvenmoor {
namespace {

using namespace pfilter_kernels;

// A stable section (poles of z² − c3·z − c4 inside the unit circle) with a random history.
ChainSection random_section(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    ChainSection s{};
    s.c[0] = u(rng), s.c[1] = u(rng), s.c[2] = u(rng);
    s.c[4] = 0.9 * u(rng);
    s.c[3] = 0.95 * (1.0 - s.c[4]) * u(rng);
    for (int ch = 0; ch < 2; ++ch) {
        s.x1[ch] = static_cast<float>(u(rng)), s.x2[ch] = static_cast<float>(u(rng));
        s.y1[ch] = u(rng), s.y2[ch] = u(rng);
    }
    return s;
}

template <int N>
void expect_chain_matches_plain(std::mt19937& rng) {
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (int frames = 1; frames <= 128; ++frames) {
        ChainSection plain[N], vector[N];
        for (int k = 0; k < N; ++k) plain[k] = vector[k] = random_section(rng);
        std::vector<float> plain_buffer(2 * static_cast<size_t>(frames));
        for (float& x : plain_buffer) x = sample(rng);
        std::vector<float> buffer = plain_buffer;
        run_chain_plain<N>(plain, plain_buffer.data(), frames);
        run_chain<N>(vector, buffer.data(), frames);
        EXPECT_TRUE(same_bits(buffer.data(), plain_buffer.data(), 2 * frames))
            << N << " sections, " << frames << " frames";
        for (int k = 0; k < N; ++k) {
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_EQ(vector[k].x1[ch], plain[k].x1[ch]);
                EXPECT_EQ(vector[k].x2[ch], plain[k].x2[ch]);
                EXPECT_EQ(vector[k].y1[ch], plain[k].y1[ch]);
                EXPECT_EQ(vector[k].y2[ch], plain[k].y2[ch]);
            }
        }
    }
}

TEST(PfilterKernels, ChainMatchesThePlainFormForEveryLength) {
    std::mt19937 rng(31);
    [&]<int... N>(std::integer_sequence<int, N...>) {
        (expect_chain_matches_plain<N + 1>(rng), ...);
    }(std::make_integer_sequence<int, 7>{});
}

}  // namespace
}  // namespace halvenmoor
