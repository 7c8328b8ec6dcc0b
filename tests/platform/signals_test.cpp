// Stop signals during a run with the dump on: the normal stop, and a second signal that
// exits at once.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "wav_check.h"

namespace halvenmoor {
namespace {

using namespace testing;
using std::chrono::seconds;

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsNormallyWithACompleteDumpAndTheProfile) {
    const fs::path dir = fresh_folder("signal");
    Child child({{LONG_PLAYER, "-wav"}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid(), GetParam());
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited) << "the signal did not stop the 40 s song";
    EXPECT_EQ(r.status, 0);
    const size_t stopping = r.out.find("Press a key to stop...\nStopping...\n");
    ASSERT_NE(stopping, std::string::npos) << r.out;
    // The profile: one line per machine after "Stopping...".
    const std::string profile = r.out.substr(stopping + 35);
    EXPECT_EQ(profile.rfind(" 0 =       master:", 0), 0u) << profile;
    EXPECT_NE(profile.find("\n 1 =         span:"), std::string::npos) << profile;
    EXPECT_EQ(std::count(profile.begin(), profile.end(), '\n'), 2);
    const auto wav = read_file(dir / "zumrik_-_halvenmoor.wav");
    expect_complete_wav(wav);
    // At least what was played before the signal, and less than the whole song.
    EXPECT_GT(wav.size(), 44u + 176400u * 3 / 10);
    EXPECT_LT(wav.size(), 44u + 176400u * 40);
}

INSTANTIATE_TEST_SUITE_P(IntTermHup, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(StopSignals, ASecondSigintExitsAtOnceWith130) {
    const fs::path dir = fresh_folder("second");
    Child child({{LONG_PLAYER, "-wav"}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    // Two SIGINTs that reach the player together: held while it is stopped, one sent to its
    // main thread and one to the process, so that they do not merge into one.
    kill(child.pid(), SIGSTOP);
    ASSERT_TRUE(child.wait_state(child.pid(), true, seconds(10)));
    ASSERT_EQ(syscall(SYS_tgkill, child.pid(), child.pid(), SIGINT), 0);
    kill(child.pid(), SIGINT);
    kill(child.pid(), SIGCONT);
    // Under ThreadSanitizer, which holds signals per thread and number before it hands them
    // on, the two may still merge: more follow, each while the normal stop is under way.
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
        kill(child.pid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 130);
    // It did not go through the normal stop: no profile.
    EXPECT_EQ(r.out.find("master:"), std::string::npos) << r.out;
    // Nor through ThreadSanitizer's end-of-run checks, which would take the render thread
    // left where it was for a leak; a report of anything before the exit is still printed.
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
    // The dump reads as the audio it holds: its header was brought up to date as it grew.
    const auto wav = read_file(dir / "zumrik_-_halvenmoor.wav");
    expect_cut_wav(wav);
    EXPECT_GT(le32(wav, 40), 0u);
}

}  // namespace
}  // namespace halvenmoor
