#pragma once

// What a dump the player left behind must be.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvenmoor::testing {

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A complete 44,100 Hz 16-bit stereo PCM WAV file whose sizes agree with its length and
// hold whole blocks of 128 frames.
inline void expect_complete_wav(const std::vector<uint8_t>& wav) {
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le32(wav, 20), 1u | (2u << 16));  // PCM, 2 channels
    EXPECT_EQ(le32(wav, 24), 44100u);
    EXPECT_EQ(le32(wav, 28), 176400u);
    EXPECT_EQ(le32(wav, 32), 4u | (16u << 16));  // 4 bytes per frame, 16 bits
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    EXPECT_EQ((wav.size() - 44) % 512, 0u);
}

// A dump whose run was cut short (a kill, a second signal): a WAV file whose header never
// claims more audio than the file holds, and lags at most one write of the dump (32 KiB)
// behind it, when the run ended between a write and the header's update.
inline void expect_cut_wav(const std::vector<uint8_t>& wav) {
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    const uint32_t data = le32(wav, 40);
    EXPECT_EQ(le32(wav, 4), data + 36);
    EXPECT_EQ(data % 4, 0u);
    EXPECT_LE(44u + data, wav.size());
    EXPECT_LE(wav.size() - 44u - data, 32768u);
}

}  // namespace halvenmoor::testing
