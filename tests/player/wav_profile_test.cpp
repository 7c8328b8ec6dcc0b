#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "player/offline_render.h"
#include "player/profile_report.h"
#include "player/wav_dump.h"
#include "tests/support/probe_machine.h"

namespace halvenmoor {
namespace {

using namespace halvenmoor::testing;

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WavDump, HeaderFields) {
    const auto h = wav_header(kInitialRiffSize, 0);
    const std::vector<uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 68232920u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1);
    EXPECT_EQ(u16_at(b, 22), 2);
    EXPECT_EQ(u32_at(b, 24), 44100u);
    EXPECT_EQ(u32_at(b, 28), 176400u);
    EXPECT_EQ(u16_at(b, 32), 4);
    EXPECT_EQ(u16_at(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST(WavDump, SongOfExactlyAThousandBlocks) {
    // 441 BPM x 6 TPB is 1,000 frames per tick: 128 ticks are 128,000 frames, 1,000 blocks.
    ImageSong s;
    s.machines = {master_record(441, 6, {1}), machine_record(MachineType::span)};
    s.end_tick = 128;
    CallLog log;
    auto song = probe_song(s, log);
    probe(*song, 1).left = 1000.0f;  // x 3 = 3000 = 0x0BB8
    probe(*song, 1).right = -1.0f;   // x 3 = -3 = 0xFFFD
    const auto path = std::filesystem::temp_directory_path() / "halvenmoor_wav_test.wav";
    std::string error;
    ASSERT_TRUE(render_wav_file(*song, path.string(), error)) << error;
    const auto b = read_file(path);
    std::filesystem::remove(path);
    ASSERT_EQ(b.size(), 44u + 512000u);
    EXPECT_EQ(u32_at(b, 4), 512036u);
    EXPECT_EQ(u32_at(b, 40), 512000u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.begin() + 48),
              (std::vector<uint8_t>{0xB8, 0x0B, 0xFD, 0xFF}));
}

TEST(WavDump, UncompletedFileKeepsItsInitialHeader) {
    const auto path = std::filesystem::temp_directory_path() / "halvenmoor_wav_open.wav";
    {
        WavDump wav;
        std::string error;
        ASSERT_TRUE(wav.create(path.string(), error));
    }
    const auto b = read_file(path);
    std::filesystem::remove(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 4), 68232920u);
    EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST(WavDump, UncreatableFileSaysWhy) {
    WavDump wav;
    std::string error;
    EXPECT_FALSE(wav.create("/nonexistent-dir/x.wav", error));
    EXPECT_NE(error.find("/nonexistent-dir/x.wav"), std::string::npos);
    EXPECT_FALSE(wav.is_open());
}

TEST(ProfileReport, LineFormat) {
    ImageSong s;
    s.machines = {master_record(120, 4, {1, 2}), machine_record(MachineType::span),
                  machine_record(MachineType::parameq)};
    CallLog log;
    auto song = probe_song(s, log);
    song->slots[1].cycles = 123456789.0;
    song->slots[1].samples = 1000.0;
    song->slots[2].cycles = 500.0;
    song->slots[2].samples = 4.0;
    song->slots[2].mute = true;
    EXPECT_EQ(profile_report(*song),
              " 0 =       master:            0 (       0 samples, 0 clocks per sample) \n"
              " 1 =         span:    123456789 (    1000 samples, 123457 clocks per sample) \n"
              " 2 =      parameq:          500 (       4 samples, 125 clocks per sample) mute\n");
}

TEST(ProfileReport, SilentMachinesCountOneFramePerCall) {
    ImageSong s;
    s.machines = {master_record(441, 6, {1}), machine_record(MachineType::span)};
    s.end_tick = 10;  // 10,000 frames: 79 blocks of which the last holds the end
    CallLog log;
    auto song = probe_song(s, log);
    probe(*song, 1).mode = ProbeMachine::Mode::silent;
    render_offline(*song, [](const int16_t*, int) {});
    // 10 ticks of 1,000 frames in blocks of 128: one piece per block plus one per tick
    // start inside a block (ticks 1 to 9): 79 + 9 calls.
    EXPECT_EQ(song->slots[1].samples, 88.0);
    EXPECT_EQ(song->slots[1].samples, probe(*song, 1).process_calls);
}

}  // namespace
}  // namespace halvenmoor
