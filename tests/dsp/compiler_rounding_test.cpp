// A frame loop that carries both channels through a float[2] between two double-precision
// sections must round each section's output to float before the next one reads it. GCC 12's
// straight-line vectoriser drops that rounding in exactly this shape (the build switches it
// off); the machines' plain forms are written this way, so the build must keep it.
#include <gtest/gtest.h>

namespace halvenmoor {
namespace {

struct Section {
    double c[2];
    double x1[2], y1[2];
};

// N sections in series, y = c0 x + c1 y1, over both channels of an interleaved block.
template <int N>
__attribute__((noinline)) void run_chain(Section* chain, float* buffer, int frames) {
    Section s[N];
    for (int k = 0; k < N; ++k) s[k] = chain[k];
    for (int i = 0; i < frames; ++i) {
        float v[2] = {buffer[2 * i], buffer[2 * i + 1]};
        for (int k = 0; k < N; ++k) {
            Section& f = s[k];
            for (int ch = 0; ch < 2; ++ch) {
                const double x = v[ch];
                const double y = f.c[0] * x + f.c[1] * f.y1[ch];
                f.x1[ch] = x;
                f.y1[ch] = y;
                v[ch] = static_cast<float>(y);
            }
        }
        buffer[2 * i] = v[0];
        buffer[2 * i + 1] = v[1];
    }
    for (int k = 0; k < N; ++k) chain[k] = s[k];
}

TEST(CompilerRounding, PairedChannelLoopRoundsBetweenSections) {
    Section chain[2] = {{{0.1, 0.2}, {0.0, 0.0}, {0.3, 0.4}}, {{0.5, 0.6}, {0.0, 0.0}, {0.7, 0.8}}};
    float buffer[2] = {0.7f, 0.9f};
    run_chain<2>(chain, buffer, 1);
    // The second section's input is the first one's output rounded to float:
    // 0.1 x 0.7f + 0.2 x 0.3 (left) and 0.1 x 0.9f + 0.2 x 0.4 (right), each rounded.
    const double left = static_cast<float>(0.1 * static_cast<double>(0.7f) + 0.2 * 0.3);
    const double right = static_cast<float>(0.1 * static_cast<double>(0.9f) + 0.2 * 0.4);
    EXPECT_EQ(chain[1].x1[0], left);
    EXPECT_EQ(chain[1].x1[1], right);
    EXPECT_EQ(buffer[0], static_cast<float>(0.5 * left + 0.6 * 0.7));
    EXPECT_EQ(buffer[1], static_cast<float>(0.5 * right + 0.6 * 0.8));
}

}  // namespace
}  // namespace halvenmoor
