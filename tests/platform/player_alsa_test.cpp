// The player through ALSA, run as a user runs it: into a file through `default`, at the
// pace of a device that keeps no time, through a real sound server, and through a server
// that goes away while it plays.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "pulse_server.h"
#include "wav_check.h"

namespace halvenmoor {
namespace {

using namespace testing;
using std::chrono::seconds;

// The short fixture song: 25 ticks of 3,528 frames.
constexpr double kShortSeconds = 25.0 * 3528.0 / 44100.0;  // 2.0 s

// The bytes `halvenmoor -wav` writes for the short fixture song played to its end.
std::vector<uint8_t> short_song_wav() {
    const auto stored = read_file(SHORT_IMAGE);
    auto song = decode_song(stored);
    create_machines(*song);
    return render_wav(*song);
}

// Environment of a player that finds no sound server and only the ALSA configuration in
// `home` (none when it holds no .asoundrc).
std::vector<std::pair<std::string, std::string>> no_server(const fs::path& home,
                                                           const std::string& audio) {
    fs::create_directories(home / "run");
    return {{"HOME", home.string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"PULSE_SERVER", "unix:" + (home / "run" / "no-server").string()},
            {"HALVENMOOR_AUDIO", audio}};
}

// True when `err` holds only lines that say the device had underruns (or nothing): a
// machine under heavy load can starve the sound server itself, and these tests are not
// about that.
bool only_underrun_lines(const std::string& err) {
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = err.find('\n', at);
        if (end == std::string::npos) return false;
        const std::string line = err.substr(at, end - at);
        if (line.rfind("halvenmoor: the sound device had ", 0) != 0 ||
            line.find(" underruns and ") == std::string::npos)
            return false;
        at = end + 1;
    }
    return true;
}

TEST(PlayerAlsa, DeliversTheWholeSongToTheDefaultDevice) {
    // An ALSA configuration of the player's own HOME routes `default` into a file.
    const fs::path dir = fresh_folder("asoundrc");
    const fs::path raw = dir / "delivered.raw";
    std::ofstream(dir / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm null\n  file \""
                                     << raw.string() << "\"\n  format raw\n}\n";
    Child child({{SHORT_PLAYER, "-wav"}, no_server(dir, "alsa"), dir, Input::dev_null});
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // the device opened: no note, no underrun
    const auto wav = read_file(dir / "zumrik_-_halvenmoor.wav");
    EXPECT_EQ(wav, short_song_wav());
    const auto delivered = read_file(raw);
    ASSERT_GE(delivered.size(), wav.size() - 44);
    EXPECT_TRUE(std::equal(wav.begin() + 44, wav.end(), delivered.begin()));
    EXPECT_TRUE(std::all_of(delivered.begin() + static_cast<std::ptrdiff_t>(wav.size() - 44),
                            delivered.end(), [](uint8_t b) { return b == 0; }));
    // Real time: the song took its length.
    EXPECT_GE(r.wall_seconds, kShortSeconds);
}

TEST(PlayerAlsa, ADeviceThatKeepsNoTimeStillTakesTheSongsLength) {
    const fs::path dir = fresh_folder("null");
    Child child({{SHORT_PLAYER}, no_server(dir, "alsa:null"), dir, Input::dev_null});
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.wall_seconds, kShortSeconds);
    EXPECT_NE(r.out.find("Stopping...\n"), std::string::npos);
}

TEST(PlayerAlsa, WithoutASoundDeviceItSaysSoAndPlaysSilently) {
    const fs::path dir = fresh_folder("nodevice");
    Child child({{SHORT_PLAYER, "-wav"}, no_server(dir, "alsa:no_such_pcm"), dir, Input::dev_null});
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("halvenmoor: no sound device (ALSA \"no_such_pcm\": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_NE(r.err.find("; playing silently in real time\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "zumrik_-_halvenmoor.wav"), short_song_wav());
    EXPECT_GE(r.wall_seconds, kShortSeconds);
}

class PlayerPulse : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pulseaudio_installed())
            GTEST_SKIP() << "PulseAudio is not installed (scripts/test installs it)";
        server_ = std::make_unique<PulseServer>();
        ASSERT_TRUE(server_->running());
    }
    // The player's environment: the server's, and `default` as ALSA's own configuration
    // (with libasound2-plugins and PulseAudio's hook) makes it.
    std::vector<std::pair<std::string, std::string>> env() const {
        auto e = server_->environment();
        e.emplace_back("HALVENMOOR_AUDIO", "alsa");
        return e;
    }
    std::unique_ptr<PulseServer> server_;
};

TEST_F(PlayerPulse, EndsByItselfOnTimeWithoutUnderruns) {
    const fs::path dir = fresh_folder("pulse");
    Child child({{SHORT_PLAYER}, env(), dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    const auto started = std::chrono::steady_clock::now();
    const ChildResult r = child.finish(seconds(60));
    const double played =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // no fallback note, no underrun line
    EXPECT_GE(played, kShortSeconds - 0.02);
    EXPECT_LE(played, kShortSeconds + 0.74 + 0.1);
    std::printf("short song (%.3f s) through PulseAudio: %.3f s from the prompt to the exit\n",
                kShortSeconds, played);
}

TEST_F(PlayerPulse, AClosedStdinDoesNotReadTheServersSocketAsKeys) {
    // With stdin closed, the first descriptor ALSA opens would be 0: the server's socket,
    // readable whenever the server talks.
    const fs::path dir = fresh_folder("pulse_closed");
    Child child({{SHORT_PLAYER}, env(), dir, Input::closed});
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(only_underrun_lines(r.err)) << r.err;
    EXPECT_GE(r.wall_seconds, kShortSeconds);
}

TEST_F(PlayerPulse, AServerThatGoesAwayIsReplacedByTheSilentDevice) {
    const fs::path dir = fresh_folder("pulse_gone");
    Child child({{SHORT_PLAYER, "-wav"}, env(), dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    server_->stop();
    const ChildResult r = child.finish(seconds(60));
    const double played =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // One line says so; the song still ends by itself, in real time, and the dump is whole.
    // (An underrun before the server went, on a busy machine, is said in a line of its own.)
    const size_t failed = r.err.find("halvenmoor: the sound device failed (");
    ASSERT_NE(failed, std::string::npos) << r.err;
    const size_t failed_end = r.err.find('\n', failed);
    ASSERT_NE(failed_end, std::string::npos);
    EXPECT_EQ(r.err.find("halvenmoor: the sound device failed (", failed_end), std::string::npos)
        << r.err;
    EXPECT_TRUE(only_underrun_lines(r.err.substr(0, failed) + r.err.substr(failed_end + 1)))
        << r.err;
    EXPECT_GE(played, kShortSeconds - 0.1);
    EXPECT_LE(played, kShortSeconds + 0.74 + 0.5);
    EXPECT_EQ(read_file(dir / "zumrik_-_halvenmoor.wav"), short_song_wav());
}

class PlayerPulseStall : public PlayerPulse, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerPulseStall, AServerThatStallsIsRecoveredAndTheSongPlaysOn) {
    // The server held still for half a second to two seconds: the stream runs dry and is
    // recovered, the player keeps playing through the server (no fallback to silence), the
    // song ends by itself and the dump is whole.
    const int stall_ms = GetParam();
    const fs::path dir = fresh_folder("pulse_stall_" + std::to_string(stall_ms));
    Child child({{SHORT_PLAYER, "-wav"}, env(), dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(server_->pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    kill(server_->pid(), SIGCONT);
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(only_underrun_lines(r.err)) << r.err;
    EXPECT_NE(r.out.find("Stopping...\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "zumrik_-_halvenmoor.wav"), short_song_wav());
    EXPECT_GE(r.wall_seconds, kShortSeconds);
}

INSTANTIATE_TEST_SUITE_P(StallLengths, PlayerPulseStall, ::testing::Values(500, 1000, 2000),
                         [](const ::testing::TestParamInfo<int>& stall) {
                             return std::to_string(stall.param) + "ms";
                         });

TEST_F(PlayerPulse, AStopWhileTheServerIsStalledLeavesWithinTheLimit) {
    // The server is held still when the stop comes: the player does not wait for it longer
    // than its limit for the device, and still leaves a complete dump and the profile.
    const fs::path dir = fresh_folder("pulse_stalled_stop");
    Child child({{LONG_PLAYER, "-wav"}, env(), dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(server_->pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped = std::chrono::steady_clock::now();
    kill(child.pid(), SIGINT);
    const ChildResult r = child.finish(seconds(30));
    const double leaving =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    kill(server_->pid(), SIGCONT);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(leaving, 2.0 + 1.5) << "the device limit is 2 s";
    EXPECT_NE(r.out.find("Stopping...\n 0 =       master:"), std::string::npos) << r.out;
    expect_complete_wav(read_file(dir / "zumrik_-_halvenmoor.wav"));
    std::printf("stop with the server stalled: left after %.3f s; stderr: %s", leaving,
                r.err.c_str());
}

}  // namespace
}  // namespace halvenmoor
