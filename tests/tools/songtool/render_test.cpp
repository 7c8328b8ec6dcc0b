// songtool render: the player's dump byte for byte, and stems that hold each machine's
// output buffer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "player/block_render.h"
#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "player/wav_dump.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/render_range.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"
#include "tools/songtool/stem_writer.h"

namespace halvenmoor::songtool {
namespace {

int songtool(const std::vector<std::string>& args, std::string* err_text = nullptr) {
    std::ostringstream out, err;
    const int status = run_songtool(args, out, err);
    if (err_text) *err_text = err.str();
    return status;
}

TEST(Render, EqualsThePlayersDump) {
    test::TempDir dir;
    const std::string command = "cd '" + dir.path() + "' && HALVENMOOR_AUDIO=silent:50 '" +
                                FIXTURE_PLAYER + "' -wav </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::vector<uint8_t> dump = test::read_bytes(dir.file("zumrik_-_halvenmoor.wav"));
    ASSERT_GT(dump.size(), 44u);

    std::string err;
    ASSERT_EQ(songtool({"render", FIXTURE_PLAYER_SONG, "-o", dir.file("song.wav")}, &err), 0)
        << err;
    EXPECT_EQ(test::read_bytes(dir.file("song.wav")), dump);
    // The image that add_song_player compiled renders the same.
    ASSERT_EQ(songtool({"render", FIXTURE_PLAYER_IMAGE, "-o", dir.file("image.wav")}, &err), 0)
        << err;
    EXPECT_EQ(test::read_bytes(dir.file("image.wav")), dump);
}

TEST(Render, EveryFixtureSongEqualsTheOfflineRenderer) {
    for (const std::string& path : test::fixture_songs(SONGS_DIR)) {
        SCOPED_TRACE(path);
        test::TempDir dir;
        std::string err;
        ASSERT_EQ(
            songtool({"render", path, "-o", dir.file("out.wav"), "--stems", dir.file("stems")},
                     &err),
            0)
            << err;
        Diagnostics d(path);
        const auto song = decode_song(compile_song(test::read_text(path), d));
        create_machines(*song);
        const std::vector<uint8_t> wav = render_wav(*song);
        EXPECT_EQ(test::read_bytes(dir.file("out.wav")), wav);
        // One stem per machine, each as long as the song.
        const uint64_t frames = (wav.size() - 44) / 4;
        for (size_t i = 1; i < song->slots.size(); ++i) {
            int found = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.file("stems"))) {
                char prefix[32];
                std::snprintf(prefix, sizeof prefix, "%02zu-", i);
                if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                    ++found;
                    EXPECT_EQ(std::filesystem::file_size(entry.path()),
                              kFloatWavHeaderBytes + 8 * frames);
                }
            }
            EXPECT_EQ(found, 1) << "stem of machine " << i;
        }
    }
}

TEST(Render, SecondsStopsEarly) {
    test::TempDir dir;
    ASSERT_EQ(
        songtool({"render", FIXTURE_PLAYER_SONG, "-o", dir.file("a.wav"), "--seconds", "0.5"}), 0);
    // ceil(0.5 x 44100 / 128) = 173 blocks of 512 bytes.
    EXPECT_EQ(test::read_bytes(dir.file("a.wav")).size(), 44u + 173u * 512u);
}

TEST(Render, ARenderLongerThanAWavFileHoldsStopsAtTheLimit) {
    // A WAV file holds at most 4 GiB; with a limit of 100 blocks (51,200 bytes) in its place,
    // a render of the 2 s fixture (689 whole blocks) stops after 100 blocks with a message
    // and exit status 1, and the file is a complete WAV file of those 100 blocks, the same
    // bytes as the first 100 blocks of the whole render. A render that fits is untouched.
    test::TempDir dir;
    ASSERT_EQ(songtool({"render", FIXTURE_PLAYER_SONG, "-o", dir.file("whole.wav")}), 0);
    const std::vector<uint8_t> whole = test::read_bytes(dir.file("whole.wav"));
    ASSERT_GT(whole.size(), 44u + 100u * 512u);
    struct Case {
        uint64_t limit;
        int status;
    };
    for (const Case c : {Case{100 * 512, 1}, Case{100 * 512 + 300, 1}, Case{whole.size(), 0}}) {
        SCOPED_TRACE(c.limit);
        std::ostringstream out, err;
        const int status =
            run_songtool({"render", FIXTURE_PLAYER_SONG, "-o", dir.file("cut.wav"), "--no-report"},
                         out, err, c.limit);
        EXPECT_EQ(status, c.status) << err.str();
        const std::vector<uint8_t> cut = test::read_bytes(dir.file("cut.wav"));
        if (c.status == 0) {
            EXPECT_EQ(cut, whole);
            EXPECT_EQ(err.str().find("4 GiB"), std::string::npos) << err.str();
            continue;
        }
        EXPECT_NE(err.str().find("cut.wav: a WAV file holds at most 4 GiB (6:45:47 of audio); "
                                 "the render stopped after 0:00 of the song"),
                  std::string::npos)
            << err.str();
        ASSERT_EQ(cut.size(), 44u + 100u * 512u);
        const auto header = wav_header(36 + 100 * 512, 100 * 512);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), cut.begin()));
        EXPECT_TRUE(std::equal(cut.begin() + 44, cut.end(), whole.begin() + 44));
    }
    // With stems, each stem stops at the same frame.
    std::ostringstream out, err;
    EXPECT_EQ(run_songtool({"render", FIXTURE_PLAYER_SONG, "-o", dir.file("cut.wav"), "--stems",
                            dir.file("stems"), "--no-report"},
                           out, err, 100 * 512),
              1);
    EXPECT_EQ(test::read_bytes(dir.file("cut.wav")).size(), 44u + 100u * 512u);
    size_t stems = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("stems"))) {
        const std::vector<uint8_t> stem = test::read_bytes(entry.path().string());
        const std::vector<uint8_t> header = float_wav_header(100 * 128);
        ASSERT_GE(stem.size(), header.size());
        EXPECT_TRUE(std::equal(header.begin(), header.end(), stem.begin())) << entry.path();
        EXPECT_EQ(std::filesystem::file_size(entry.path()), kFloatWavHeaderBytes + 100 * 128 * 8);
        ++stems;
    }
    EXPECT_GT(stems, 0u);
}

// A machine whose output is known in closed form: frame f (counted over the whole song)
// holds 10 x (f mod 100) on the left and that plus 1 on the right; it reports silence for
// the pieces that start in frames 1024..3071 (whole blocks, no tick start among them).
class ToneMachine final : public Machine {
  public:
    void init(std::span<const uint8_t>) override {}
    void tick() override {}
    bool process(float* buffer, int frames, bool) override {
        const bool silent = frame_ >= 1024 && frame_ < 3072;
        for (int i = 0; i < frames; ++i) {
            const float v = 10.0f * static_cast<float>((frame_ + i) % 100);
            buffer[2 * i] = v;
            buffer[2 * i + 1] = v + 1.0f;
        }
        frame_ += frames;
        return !silent;
    }
    static float expected(uint64_t frame, int channel) {
        if (frame >= 1024 && frame < 3072) return 0.0f;
        return 10.0f * static_cast<float>(frame % 100) + static_cast<float>(channel);
    }

  private:
    uint64_t frame_ = 0;
};

TEST(Render, StemOfAOneMachineSongIsItsOutputBuffer) {
    // A master and one machine, whose object is replaced by the tone after creation; 20
    // ticks at 125 x 6 (3,528 frames each), so pieces are cut at tick starts.
    const char* const text = R"(machines:
  - {name: master, type: master, params: {bpm: 125, tpb: 6}, inputs: {tone: 1.0}}
  - {name: tone, type: span}
sequence: {end: 20}
)";
    Diagnostics d("tone.yaml");
    const auto song = decode_song(compile_song(text, d));
    create_machines(*song);
    song->slots[1].machine = std::make_unique<ToneMachine>();

    test::TempDir dir;
    StemWriter stems;
    std::string error;
    ASSERT_TRUE(stems.open(dir.path(), {"master", "tone"}, error)) << error;
    BlockTap tap(song->slots.size());
    song->observer = &tap;
    std::vector<int16_t> out;
    render_range(*song, FrameRange{}, &tap, [&](const int16_t* block, int first, int frames) {
        out.insert(out.end(), block, block + 2 * frames);
        stems.write_block(tap, first, frames);
    });
    ASSERT_TRUE(stems.complete(error)) << error;

    const std::vector<uint8_t> wav = test::read_bytes(dir.file("01-tone.wav"));
    const uint64_t frames = out.size() / 2;
    EXPECT_EQ(frames, 20u * 3528u / 128u * 128u);  // whole blocks before the end block
    ASSERT_EQ(wav.size(), kFloatWavHeaderBytes + 8 * frames);
    EXPECT_EQ(std::vector<uint8_t>(wav.begin(), wav.begin() + kFloatWavHeaderBytes),
              float_wav_header(frames));
    const std::vector<float> stem = test::read_float_wav(dir.file("01-tone.wav"));
    ASSERT_EQ(stem.size(), 2 * frames);
    for (uint64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            const float v = ToneMachine::expected(f, c);
            // 1.0 in the file is the 16-bit full scale, 32768 in the machine's buffer.
            ASSERT_EQ(stem[2 * f + c], v / 32768.0f) << "frame " << f;
            // The master mixes it at gain 1, times 3, truncated.
            ASSERT_EQ(out[2 * f + c], static_cast<int16_t>(3.0f * v)) << "frame " << f;
        }
    }
}

TEST(Render, StemHeaderIsTheStandardFloatHeader) {
    // The fields of a float WAV header (a format chunk of 18 bytes with an empty extension,
    // then a fact chunk with the frame count), laid out by hand for 1000 frames.
    const std::vector<uint8_t> expected = {
        'R',  'I',  'F',  'F', 50 + 64, 31,   0,  0, 'W',  'A', 'V', 'E',  // 50 + 8000 bytes
        'f',  'm',  't',  ' ', 18,      0,    0,  0, 3,    0,   2,   0,
        0x44, 0xac, 0,    0,                                   // float, 2, 44100
        0x20, 0x62, 0x05, 0,   8,       0,    32, 0, 0,    0,  // 352800 B/s, 8 B/frame, 32 bits, no
                                                               // extension
        'f',  'a',  'c',  't', 4,       0,    0,  0, 0xe8, 3,   0,   0,  // 1000 frames
        'd',  'a',  't',  'a', 0x40,    0x1f, 0,  0};                    // 8000 bytes
    EXPECT_EQ(float_wav_header(1000), expected);

    // sox reads the stems of a fixture song without a warning about them, at the song's
    // length.
    test::TempDir dir;
    std::string err;
    ASSERT_EQ(songtool({"render", std::string(SONGS_DIR) + "/fungus_pad.yaml", "-o",
                        dir.file("song.wav"), "--stems", dir.path()},
                       &err),
              0)
        << err;
    const std::string stem = dir.file("01-pad.wav");
    int status = 0;
    const std::string info = test::command_output("sox --i '" + stem + "'", status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_EQ(info.find("WARN"), std::string::npos) << info;
    EXPECT_NE(info.find("32-bit Floating Point PCM"), std::string::npos) << info;
    const uint64_t frames = (test::read_bytes(dir.file("song.wav")).size() - 44) / 4;
    EXPECT_NE(info.find("= " + std::to_string(frames) + " samples"), std::string::npos) << info;
    // (The pad's stem peaks just above full scale, which sox's stats notes as clipping.)
    const std::string stats = test::command_output("sox '" + stem + "' -n stats", status);
    EXPECT_EQ(status, 0) << stats;
    EXPECT_EQ(stats.find("WARN wav"), std::string::npos) << stats;
}

}  // namespace
}  // namespace halvenmoor::songtool
