#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
    const auto h = wav_header(0x89ABCDEF, 0);
    const std::vector<uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 0x89ABCDEFu);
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
    const auto path = std::filesystem::temp_directory_path() /
                      ("halvenmoor_wav_test_" + std::to_string(getpid()) + ".wav");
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

// Frames whose every sample differs, as a dump would receive them.
std::vector<int16_t> numbered_frames(int frames) {
    std::vector<int16_t> v(2 * static_cast<size_t>(frames));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(i * 7 - 30000);
    return v;
}

// A valid WAV file of the audio it holds: sizes that agree with its length, and that audio
// the first frames of `frames`.
void expect_valid_prefix(const std::vector<uint8_t>& b, const std::vector<int16_t>& frames) {
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 44), [&] {
        const auto h =
            wav_header(static_cast<uint32_t>(b.size() - 8), static_cast<uint32_t>(b.size() - 44));
        return std::vector<uint8_t>(h.begin(), h.end());
    }());
    ASSERT_EQ((b.size() - 44) % 4, 0u);
    ASSERT_LE((b.size() - 44) / 2, frames.size());
    for (size_t i = 0; 44 + 2 * i < b.size(); ++i)
        ASSERT_EQ(static_cast<int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8)), frames[i]) << i;
}

TEST(WavDump, AnUncompletedDumpIsAValidWavOfWhatItHolds) {
    // Cut at any point (a kill, a second signal), the file reads as the audio written so far,
    // which is all that was appended but the last fraction of a second (0.19 s at most).
    const auto path = std::filesystem::temp_directory_path() /
                      ("halvenmoor_wav_open_" + std::to_string(getpid()) + ".wav");
    for (int frames : {0, 128, 8191, 8192, 8193, 100000}) {
        const auto audio = numbered_frames(frames);
        {
            WavDump wav;
            std::string error;
            ASSERT_TRUE(wav.create(path.string(), error));
            for (int at = 0; at < frames; at += 128)
                ASSERT_TRUE(
                    wav.append(&audio[2 * static_cast<size_t>(at)], std::min(128, frames - at)));
        }
        const auto b = read_file(path);
        expect_valid_prefix(b, audio);
        EXPECT_LE(frames - static_cast<int>((b.size() - 44) / 4), 44100 * 19 / 100) << frames;
    }
    std::filesystem::remove(path);
}

TEST(WavDump, StopsGrowingAtItsLimit) {
    // The largest data size whose RIFF size (data + 36) a 32-bit field holds, in whole blocks
    // of 512 bytes: (2^32 - 1 - 36) / 512 = 8,388,607 blocks.
    EXPECT_EQ(kWavMaxDataBytes, 8388607ull * 512);
    const auto path = std::filesystem::temp_directory_path() /
                      ("halvenmoor_wav_limit_" + std::to_string(getpid()) + ".wav");
    const auto audio = numbered_frames(11 * 128);
    WavDump wav(10 * 512);
    std::string error;
    ASSERT_TRUE(wav.create(path.string(), error));
    for (int block = 0; block < 10; ++block)
        EXPECT_TRUE(wav.append(&audio[256 * static_cast<size_t>(block)], 128)) << block;
    EXPECT_FALSE(wav.full());
    EXPECT_FALSE(wav.append(&audio[2560], 128));
    EXPECT_TRUE(wav.full());
    EXPECT_FALSE(wav.write_failed());
    EXPECT_TRUE(wav.complete());
    EXPECT_TRUE(wav.complete());  // again: the same answer
    const auto b = read_file(path);
    std::filesystem::remove(path);
    ASSERT_EQ(b.size(), 44u + 10 * 512);
    expect_valid_prefix(b, audio);
}

TEST(WavDump, UncreatableFileSaysWhy) {
    WavDump wav;
    std::string error;
    EXPECT_FALSE(wav.create("/nonexistent-dir/x.wav", error));
    EXPECT_NE(error.find("/nonexistent-dir/x.wav"), std::string::npos);
    EXPECT_FALSE(wav.is_open());
    // A file that takes no byte: not even the header goes in.
    WavDump full;
    EXPECT_FALSE(full.create("/dev/full", error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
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
