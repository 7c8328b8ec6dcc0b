// The player with a standard input that is not a terminal: only waiting data is a key.
#include <gtest/gtest.h>

#include <chrono>

#include "child_process.h"

namespace halvenmoor {
namespace {

using namespace testing;
using std::chrono::seconds;

class QuietInput : public ::testing::TestWithParam<Input> {};

TEST_P(QuietInput, PlaysToTheEndWithoutSpinning) {
    // /dev/null reads as end of file at once, a closed stdin cannot be read, a pipe that
    // stays open never delivers anything: none of them is a key, and none makes the
    // player spin on stdin.
    const fs::path dir = fresh_folder("stdin");
    Child child({{SHORT_PLAYER}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, GetParam()});
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Stopping...\n"), std::string::npos);
    EXPECT_GE(r.wall_seconds, 2.0);  // the whole song, in real time
    EXPECT_LT(r.cpu_seconds, 0.5 * r.wall_seconds) << "CPU " << r.cpu_seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(NullClosedOpenPipe, QuietInput,
                         ::testing::Values(Input::dev_null, Input::closed, Input::pipe));

TEST(Stdin, AByteFromAPipeStopsThePlayer) {
    const fs::path dir = fresh_folder("pipe_key");
    Child child({{LONG_PLAYER}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, Input::pipe});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    ASSERT_EQ(write(child.input_fd(), "x", 1), 1);
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited) << "the byte did not stop the 40 s song";
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Press a key to stop...\nStopping...\n"), std::string::npos);
}

TEST(Stdin, APipeClosedByItsWriterIsNoKey) {
    const fs::path dir = fresh_folder("pipe_hup");
    Child child({{SHORT_PLAYER}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, Input::pipe});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    child.close_input();  // a hang-up: end of file from now on
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.wall_seconds, 2.0);
    EXPECT_LT(r.cpu_seconds, 0.5 * r.wall_seconds);
}

}  // namespace
}  // namespace halvenmoor
