// songtool play on the silent device at 50 times real time: what it plays (its --wav dump)
// is the matching stretch of the offline render, and --loop plays the stretch again and
// again without a gap.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

// The 16-bit samples of a WAV file written by the player's dump (after its 44-byte header).
std::vector<uint8_t> wav_data(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_bytes(path);
    return bytes.size() > 44 ? std::vector<uint8_t>(bytes.begin() + 44, bytes.end())
                             : std::vector<uint8_t>();
}

std::string quoted(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += " '" + a + "'";
    return text;
}

// Runs `songtool play` as a program with stdin from `input`; its exit status.
int play(const std::vector<std::string>& args, const std::string& input) {
    const std::string command = "HALVENMOOR_AUDIO=silent:50 '" + std::string(SONGTOOL) + "' play" +
                                quoted(args) + " <'" + input + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> offline(const std::vector<std::string>& args, const test::TempDir& dir) {
    std::vector<std::string> all = {"render"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-o", dir.file("offline.wav"), "--no-report"});
    std::ostringstream out, err;
    EXPECT_EQ(run_songtool(all, out, err), 0) << err.str();
    return wav_data(dir.file("offline.wav"));
}

const std::string kSong = std::string(SONGS_DIR) + "/drum_loop.yaml";

TEST(Play, PlaysTheStretchOfTheOfflineRender) {
    test::TempDir dir;
    test::write_text(dir.file("empty"), "");  // end of file at once: no key, plays to the end
    const std::vector<uint8_t> full = offline({kSong}, dir);
    // drum_loop: 120 bpm, 4 ticks per beat, 5,512 frames per tick, 176,384 frames.
    struct Case {
        std::vector<std::string> options;
        uint64_t from, to;  // frames of the whole render; to 0: compare with the render
    } const cases[] = {
        {{}, 0, 176384},
        {{"--from", "1.3", "--to", "bar:2"}, 57330, 16 * 5512},
        {{"--from", "bar:2"}, 16 * 5512, 176384},
        {{"--to", "0:00.25"}, 0, 11025},
        {{"--solo", "kick"}, 0, 0},
        {{"--from", "2.5", "--mute", "pan"}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kSong, "--wav", dir.file("played.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string what = quoted(c.options);
        ASSERT_EQ(play(args, dir.file("empty")), 0) << what;
        const std::vector<uint8_t> played = wav_data(dir.file("played.wav"));
        if (c.to != 0) {
            ASSERT_LE(c.to * 4, full.size());
            EXPECT_EQ(played, std::vector<uint8_t>(full.begin() + 4 * c.from, full.begin() + 4 * c.to))
                << what;
        } else {
            std::vector<std::string> render_args = {kSong};
            render_args.insert(render_args.end(), c.options.begin(), c.options.end());
            EXPECT_EQ(played, offline(render_args, dir)) << what;
        }
    }
}

TEST(Play, LoopRepeatsTheStretchWithoutAGap) {
    test::TempDir dir;
    test::write_text(dir.file("key"), "q");  // a key waits at once: it stops after the start
    ASSERT_EQ(play({kSong, "--from", "1", "--to", "1.3", "--loop", "--wav", dir.file("loop.wav")},
                   dir.file("key")),
              0);
    const std::vector<uint8_t> full = offline({kSong}, dir);
    const std::vector<uint8_t> stretch(full.begin() + 4 * 44100, full.begin() + 4 * 57330);
    const std::vector<uint8_t> played = wav_data(dir.file("loop.wav"));
    // The ring renders 254 blocks (32,512 frames) before it starts: more than two passes.
    ASSERT_GE(played.size(), 4u * 254u * 128u);
    for (size_t at = 0; at < played.size(); at += stretch.size()) {
        const size_t n = std::min(stretch.size(), played.size() - at);
        ASSERT_TRUE(std::equal(played.begin() + at, played.begin() + at + n, stretch.begin()))
            << "pass at byte " << at;
    }
}

TEST(Play, RefusesAStretchAfterTheEnd) {
    test::TempDir dir;
    test::write_text(dir.file("empty"), "");
    EXPECT_EQ(play({kSong, "--from", "5"}, dir.file("empty")), 1);
    EXPECT_EQ(play({kSong, "--solo", "nobody"}, dir.file("empty")), 1);
}

}  // namespace
}  // namespace halvenmoor::songtool
