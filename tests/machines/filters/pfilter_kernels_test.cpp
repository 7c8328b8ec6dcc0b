// The low-cut filter's joined pass: the vector form against the plain form, bit for bit, for
// every block length and chain length.
#include "machines/filters/pfilter_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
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

#if defined(__SSE2__)
// Each channel's level below or above the signal test's 0.1, or loud, with a NaN, an
// infinity or denormals mixed in; both forms must agree on the flags and on every bit,
// including the untouched channel's.
TEST(PfilterKernels, FinishGainMatchesThePlainFormForEveryLength) {
    struct Case {
        float left_level, right_level;
        float special;  // 0: none; otherwise put into one random sample
    };
    const Case cases[] = {
        {0.05f, 0.05f, 0.0f},  {0.05f, 0.3f, 0.0f},          {0.3f, 0.05f, 0.0f},
        {1000.0f, 2.0f, 0.0f}, {0.05f, 0.05f, NAN},          {0.3f, 0.05f, NAN},
        {0.3f, 0.3f, INFINITY}, {0.05f, 0.3f, 1e-40f},       {0.0f, 0.0f, 0.1000001f},
    };
    std::mt19937 rng(77);
    for (const Case& c : cases) {
        for (int frames = 1; frames <= 128; ++frames) {
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            std::vector<float> plain(2 * static_cast<size_t>(frames));
            for (int i = 0; i < frames; ++i) {
                plain[2 * i] = c.left_level * u(rng);
                plain[2 * i + 1] = c.right_level * u(rng);
            }
            // The peak sometimes in the last frame, which an odd length leaves to the tail.
            if (frames % 3 == 0) plain[2 * frames - 1] = -c.right_level;
            if (c.special != 0.0f) plain[rng() % plain.size()] = c.special;
            std::vector<float> vector = plain;
            const double k = 0.8 + 0.4 * u(rng);
            bool pl = false, pr = false, vl = true, vr = true;
            finish_gain_plain(plain.data(), frames, k, pl, pr);
            finish_gain_sse2(vector.data(), frames, k, vl, vr);
            EXPECT_EQ(vl, pl) << frames;
            EXPECT_EQ(vr, pr) << frames;
            EXPECT_TRUE(same_bits(vector.data(), plain.data(), 2 * frames))
                << c.left_level << " " << c.right_level << " " << c.special << ", " << frames
                << " frames";
        }
    }
}
#endif

}  // namespace
}  // namespace halvenmoor
