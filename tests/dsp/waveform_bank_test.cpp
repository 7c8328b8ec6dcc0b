#include "dsp/waveform_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace halvenmoor {
namespace {

using Bank = WaveformBank;

TEST(WaveformBank, DocumentedSamples) {
    const Bank& bank = Bank::shared();
    ASSERT_EQ(bank.levels(), 9);
    ASSERT_EQ(bank.samples().size(), 73728u);
    // Level 8 has the limit 2: one harmonic.
    const int16_t* saw8 = bank.cycle(8, Bank::kSaw);
    const int16_t* square8 = bank.cycle(8, Bank::kSquare);
    const int16_t* triangle8 = bank.cycle(8, Bank::kTriangle);
    EXPECT_EQ(saw8[512], 10430);
    EXPECT_EQ(square8[512], -20860);
    EXPECT_EQ(square8[0], 0);
    EXPECT_EQ(triangle8[512], -13279);
    // Level 0, 511 saw harmonics: each term truncated toward zero, so a few units below 8192.
    EXPECT_EQ(bank.cycle(0, Bank::kSaw)[512], 8186);
    EXPECT_EQ(bank.cycle(0, Bank::kTriangle)[512], -16300);
    for (int level = 0; level < 9; ++level) {
        const int16_t* sine = bank.cycle(level, Bank::kSine);
        EXPECT_EQ(sine[0], 0) << level;
        EXPECT_EQ(sine[512], 32767) << level;
        EXPECT_EQ(sine[1024], 0) << level;
        EXPECT_EQ(sine[1536], -32767) << level;
    }
    // Levels and shapes lie where readers look for them.
    EXPECT_EQ(bank.shape(Bank::kSquare) + 8 * 8192, square8);
    EXPECT_EQ(bank.shape(Bank::kSaw) - bank.shape(Bank::kSine), 2048);
}

TEST(WaveformBank, ShapesLookAsTheyShould) {
    const Bank& bank = Bank::shared();
    // The band-limited saw falls from about +16384 to -16384 and rings to about +-19000
    // next to its jump; the square sits near -16384 then +16384.
    const int16_t* saw = bank.cycle(0, Bank::kSaw);
    int peak = 0;
    for (int i = 0; i < 2048; ++i) peak = std::max(peak, std::abs(static_cast<int>(saw[i])));
    EXPECT_GT(peak, 18000);
    EXPECT_LT(peak, 20000);
    EXPECT_NEAR(saw[256], 12288, 300);
    EXPECT_NEAR(saw[1792], -12288, 300);
    const int16_t* square = bank.cycle(0, Bank::kSquare);
    EXPECT_NEAR(square[256], -16384, 300);
    EXPECT_NEAR(square[1792], 16384, 300);
    const int16_t* triangle = bank.cycle(0, Bank::kTriangle);
    EXPECT_EQ(triangle[0], 0);
    EXPECT_NEAR(triangle[1536], 16300, 30);
}

// Level `level` computed the plain way, straight from the definition, at samples 0,
// stride, 2 x stride, ...: every harmonic's term truncated on its own and summed with 16-bit
// wrap.
void expect_level_matches_definition(const Bank& bank, int level, int first_limit, int stride) {
    const double pi = 3.141592654;
    const double k = 2 * pi / 2048;
    const int limit = first_limit >> level;
    for (int i = 0; i < 2048; i += stride) {
        uint16_t saw = 0, square = 0, triangle = 0;
        for (int h = 1; h < limit; ++h) {
            saw +=
                static_cast<uint16_t>(static_cast<int>(std::sin((h * i) * k) * (32767 / (h * pi))));
        }
        for (int h = 1; h < limit; h += 2) {
            const double c = std::cos((h * (512 + i)) * k);
            square += static_cast<uint16_t>(
                static_cast<int>(std::sin(h * 1.570796327) * 65534 / (h * pi) * c));
            triangle +=
                static_cast<uint16_t>(static_cast<int>(131068 / (h * h * 9.869604403666765) * c));
        }
        ASSERT_EQ(bank.cycle(level, Bank::kSaw)[i], static_cast<int16_t>(saw)) << level << " " << i;
        ASSERT_EQ(bank.cycle(level, Bank::kSquare)[i], static_cast<int16_t>(square))
            << level << " " << i;
        ASSERT_EQ(bank.cycle(level, Bank::kTriangle)[i], static_cast<int16_t>(triangle))
            << level << " " << i;
        ASSERT_EQ(bank.cycle(level, Bank::kSine)[i],
                  static_cast<int16_t>(static_cast<int>(std::sin(i * k) * 32767)));
    }
}

TEST(WaveformBank, EveryLevelMatchesThePlainSum) {
    const Bank& bank = Bank::shared();
    for (int level = 8; level >= 3; --level) expect_level_matches_definition(bank, level, 512, 1);
    for (int level = 2; level >= 0; --level) expect_level_matches_definition(bank, level, 512, 5);
}

TEST(WaveformBank, TheCarriedBankIsTheComputedOne) {
    // The program carries the bank that build() computed when it was built; computed here,
    // on this machine, it must be the same bit for bit.
    Bank computed;
    computed.build(Bank::kLevels, Bank::kFirstHarmonicLimit);
    const Bank& carried = Bank::shared();
    ASSERT_EQ(carried.levels(), computed.levels());
    ASSERT_EQ(carried.samples().size(), computed.samples().size());
    for (std::size_t i = 0; i < computed.samples().size(); ++i) {
        ASSERT_EQ(carried.samples()[i], computed.samples()[i]) << "sample " << i;
    }
}

TEST(WaveformBank, OtherSizes) {
    // A limit that is not a power of two halves by integer division: 100, 50, 25, 12, 6,
    // 3, 1; the last level (limit 1) has no harmonics at all.
    Bank bank;
    bank.build(7, 100);
    for (int level = 0; level < 6; ++level) expect_level_matches_definition(bank, level, 100, 3);
    for (int i = 0; i < 2048; ++i) {
        ASSERT_EQ(bank.cycle(6, Bank::kSaw)[i], 0);
        ASSERT_EQ(bank.cycle(6, Bank::kTriangle)[i], 0);
    }
    EXPECT_EQ(bank.cycle(6, Bank::kSine)[512], 32767);
}

}  // namespace
}  // namespace halvenmoor
