// Every way a run with the dump on comes to its stop, in one table: a key on a terminal,
// each stop signal, the song's end (with stdin a terminal, at end of file, closed, or a pipe
// that stays quiet). The main thread sleeps until one of them happens, so each stops within
// a few milliseconds of its cause; the bound here is a generous 0.3 s (well under the 0.74 s
// the ring holds), and the measured figures are printed. Each leaves a complete dump and the
// profile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "child_process.h"
#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "wav_check.h"

namespace halvenmoor {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The short fixture song: 25 ticks of 3,528 frames; it has finished once the device has
// played the block it ended in (block 689, to frame 88,320).
constexpr double kShortSongSeconds = 690.0 * 128.0 / 44100.0;
constexpr double kStopBound = 0.3;

enum class Cause { key, sigint, sigterm, sighup, song_end };

struct StopPath {
    const char* name;
    Cause cause;
    Input input;
};

std::string path_name(const ::testing::TestParamInfo<StopPath>& info) {
    return info.param.name;
}

class StopPaths : public ::testing::TestWithParam<StopPath> {};

TEST_P(StopPaths, StopWithinAFewMillisecondsAndLeaveACompleteDump) {
    const StopPath& path = GetParam();
    const bool song_end = path.cause == Cause::song_end;
    const bool terminal = path.input == Input::terminal;
    const fs::path dir = fresh_folder("stop_path");
    Child child({{song_end ? SHORT_PLAYER : LONG_PLAYER, "-wav"},
                 {{"HALVENMOOR_AUDIO", "silent"}},
                 dir,
                 path.input});
    const std::string nl = terminal ? "\r\n" : "\n";
    ASSERT_TRUE(child.wait_for_output("Press a key to stop..." + nl, seconds(20)));
    const auto prompt = Clock::now();
    Clock::time_point cause;
    if (song_end) {
        cause = prompt + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(kShortSongSeconds));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cause = Clock::now();
        if (path.cause == Cause::key) {
            ASSERT_EQ(write(child.input_fd(), "k", 1), 1);
        } else {
            // On a terminal, to the player's process group, as the terminal sends Ctrl-C.
            const pid_t to = terminal ? -child.foreground_group() : child.pid();
            kill(to, path.cause == Cause::sigint    ? SIGINT
                     : path.cause == Cause::sigterm ? SIGTERM
                                                    : SIGHUP);
        }
    }
    ASSERT_TRUE(child.wait_for_output("Stopping..." + nl, seconds(20)))
        << "no stop: " << child.output();
    const double stopped = std::chrono::duration<double>(Clock::now() - cause).count();
    const ChildResult r = child.finish(seconds(20));
    const double exited = std::chrono::duration<double>(Clock::now() - cause).count();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    // Stopped after its cause (the song cannot end before it has been played; the prompt
    // comes a little after playback starts) and well within the bound.
    EXPECT_GT(stopped, song_end ? -0.05 : 0.0);
    EXPECT_LT(stopped, kStopBound);
    EXPECT_NE(r.out.find("Stopping..." + nl + " 0 =       master:"), std::string::npos) << r.out;
    const std::vector<uint8_t> wav = read_file(dir / "zumrik_-_halvenmoor.wav");
    expect_complete_wav(wav);
    if (song_end) {
        auto song = decode_song(read_file(SHORT_IMAGE));
        create_machines(*song);
        EXPECT_EQ(wav, render_wav(*song));
    } else {
        // What was played before the cause, and then less than what the ring holds.
        EXPECT_GT(wav.size(), 44u + 176400u * 3 / 10);
    }
    std::printf("%-24s stopped %6.1f ms after its cause, exited after %6.1f ms\n", path.name,
                1000.0 * stopped, 1000.0 * exited);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCause, StopPaths,
    ::testing::Values(StopPath{"KeyOnATerminal", Cause::key, Input::terminal},
                      StopPath{"Sigint", Cause::sigint, Input::dev_null},
                      StopPath{"Sigterm", Cause::sigterm, Input::pipe},
                      StopPath{"Sighup", Cause::sighup, Input::dev_null},
                      StopPath{"SigintOnATerminal", Cause::sigint, Input::terminal},
                      StopPath{"SongEndOnATerminal", Cause::song_end, Input::terminal},
                      StopPath{"SongEndStdinAtEndOfFile", Cause::song_end, Input::dev_null},
                      StopPath{"SongEndStdinClosed", Cause::song_end, Input::closed},
                      StopPath{"SongEndStdinAQuietPipe", Cause::song_end, Input::pipe}),
    path_name);

}  // namespace
}  // namespace halvenmoor
