// The player on a terminal of its own (a pseudo-terminal whose slave side is its
// controlling terminal): the key that stops it (consumed, so that it never reaches the
// shell), and the terminal's settings on every way out and back in: a stop and continue, a
// `fg` that sends no SIGCONT, a stop that the kernel discards.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "child_process.h"

namespace halvenmoor {
namespace {

using namespace testing;
using std::chrono::seconds;

// Output on a terminal: each line feed becomes carriage return + line feed.
constexpr const char* kPrompt = "Press a key to stop...\r\n";

struct termios settings(int fd) {
    struct termios t {};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Waits until the terminal's settings satisfy `test`; false when they do not within 5 s.
template <class Test>
bool settings_become(int fd, Test test) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (test(settings(fd))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool playing_mode(const struct termios& t) {
    return (t.c_lflag & (ICANON | ECHO)) == 0;
}

ChildOptions on_terminal(const char* player, const std::string& audio) {
    return {{player}, {{"HALVENMOOR_AUDIO", audio}}, fresh_folder("tty"), Input::terminal};
}

// Reads what is waiting on the terminal's input side, without blocking.
std::string pending_input(int slave) {
    struct termios raw = settings(slave);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &raw);
    char buffer[16];
    const ssize_t n = read(slave, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(Console, AKeyStopsThePlayerIsConsumedAndTheTerminalIsRestored) {
    Child child(on_terminal(LONG_PLAYER, "silent"));
    const struct termios before = settings(child.terminal_slave());
    ASSERT_TRUE(child.wait_for_output(kPrompt, seconds(20)));
    // While it plays: non-canonical, no echo, signals kept.
    const struct termios during = settings(child.terminal_slave());
    EXPECT_TRUE(playing_mode(during));
    EXPECT_NE(during.c_lflag & ISIG, 0u);
    ASSERT_EQ(write(child.input_fd(), "k", 1), 1);
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited) << "the key did not stop the 40 s song";
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string(kPrompt) + "Stopping...\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
    // The key is gone: it does not reach the shell's command line after the player.
    EXPECT_EQ(pending_input(child.terminal_slave()), "");
}

TEST(Console, TheTerminalIsRestoredAfterTheSongEndsByItself) {
    Child child(on_terminal(SHORT_PLAYER, "silent:20"));
    const struct termios before = settings(child.terminal_slave());
    const ChildResult r = child.finish(seconds(30));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string(kPrompt) + "Stopping...\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
}

TEST(Console, TheTerminalIsRestoredAfterCtrlC) {
    Child child(on_terminal(LONG_PLAYER, "silent"));
    const struct termios before = settings(child.terminal_slave());
    ASSERT_TRUE(child.wait_for_output(kPrompt, seconds(20)));
    ASSERT_EQ(write(child.input_fd(), "\x03", 1), 1);  // the terminal sends SIGINT
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Stopping...\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
}

TEST(Console, AStoppedPlayerGivesTheTerminalBackAndTakesItAgainOnContinue) {
    Child child(on_terminal(LONG_PLAYER, "silent"));
    const struct termios before = settings(child.terminal_slave());
    ASSERT_TRUE(child.wait_for_output(kPrompt, seconds(20)));
    EXPECT_TRUE(playing_mode(settings(child.terminal_slave())));
    const pid_t player = child.foreground_group();
    ASSERT_GT(player, 0);
    ASSERT_EQ(write(child.input_fd(), "\x1a", 1), 1);  // Ctrl-Z: the terminal sends SIGTSTP
    ASSERT_TRUE(child.wait_state(player, true, seconds(10)));
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
    kill(-player, SIGCONT);  // what the shell's `fg` sends
    EXPECT_TRUE(settings_become(child.terminal_slave(), playing_mode));
    // It still plays and still takes a key.
    ASSERT_EQ(write(child.input_fd(), "k", 1), 1);
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
}

TEST(Console, BroughtToTheForegroundWithoutSigcontItTakesKeys) {
    // A shell with job control runs the player in the background, then `fg`: the shell hands
    // it the terminal but sends no SIGCONT, since the job was running. The player finds
    // itself in the foreground and puts its settings in force, so a single key stops it.
    const std::string script = std::string("set -m; ") + LONG_PLAYER + " & read -r line; fg";
    Child child({{"/bin/bash", "-c", script},
                 {{"HALVENMOOR_AUDIO", "silent"}},
                 fresh_folder("fg"),
                 Input::terminal});
    const struct termios before = settings(child.terminal_slave());
    ASSERT_TRUE(child.wait_for_output(kPrompt, seconds(20)));
    // In the background it leaves the terminal as the shell has it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
    ASSERT_EQ(write(child.input_fd(), "\n", 1), 1);  // the shell reads its line, then `fg`
    EXPECT_TRUE(settings_become(child.terminal_slave(), playing_mode));
    ASSERT_EQ(write(child.input_fd(), "k", 1), 1);
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited) << "the key did not stop the player after `fg`: " << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Stopping...\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
}

TEST(Console, AStopThatTheKernelDiscardsLeavesThePlayersSettings) {
    // The player leads its own session: Ctrl-Z restores the terminal and asks to stop, and
    // the kernel discards the stop (nothing could continue the player). The player plays on
    // with its settings back in force, so a key still stops it.
    ChildOptions options = on_terminal(LONG_PLAYER, "silent");
    options.leads_session = true;
    Child child(options);
    const struct termios before = settings(child.terminal_slave());
    ASSERT_TRUE(child.wait_for_output(kPrompt, seconds(20)));
    EXPECT_TRUE(playing_mode(settings(child.terminal_slave())));
    ASSERT_EQ(write(child.input_fd(), "\x1a", 1), 1);  // Ctrl-Z: SIGTSTP
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(settings_become(child.terminal_slave(), playing_mode));
    ASSERT_EQ(write(child.input_fd(), "k", 1), 1);
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited) << "the key did not stop the player after the discarded stop";
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Stopping...\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(same_settings(settings(child.terminal_slave()), before));
    EXPECT_EQ(pending_input(child.terminal_slave()), "");
}

}  // namespace
}  // namespace halvenmoor
