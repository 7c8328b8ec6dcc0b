#include "dsp/noise_generator.h"

#include <gtest/gtest.h>

namespace halvenmoor {
namespace {

TEST(NoiseGenerator, SumsItsFourWordsModulo65536) {
    NoiseGenerator n;
    n.words = {1, 2, 3, 4};
    n.next();
    n.seed();
    // (26474 + 13075 + 18376 + 31291) mod 65536 = 23680.
    EXPECT_EQ(n.next(), 23680);
    // Then (13075 + 18376 + 31291 + 23680) mod 65536 = 20886, and
    // (18376 + 31291 + 23680 + 20886) mod 65536 = 28697.
    EXPECT_EQ(n.next(), 20886);
    EXPECT_EQ(n.next(), 28697);
    // Sums of 32768 and above read as negative: words 30000 x 4 = 120000 -> 54464 -> -11072.
    n.words = {30000, 30000, 30000, 30000};
    EXPECT_EQ(n.next(), -11072);
    EXPECT_EQ(n.words[3], 54464);
    EXPECT_EQ(n.words[0], 30000);
}

}  // namespace
}  // namespace halvenmoor
