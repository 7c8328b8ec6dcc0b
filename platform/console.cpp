#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "stop_signals.h"

namespace halvenmoor {
namespace {

// How often a player in the background looks whether it has been brought to the foreground.
constexpr int kForegroundCheckMs = 50;

// The terminal's settings as the player found them; written once, before any handler that
// reads them is installed.
struct termios saved_settings;
struct termios playing_settings;
// Set while the player's own settings are in force on the terminal.
std::atomic<bool> settings_changed{false};
// Set while a Console exists on a terminal: a continued player puts its settings back.
std::atomic<bool> console_active{false};
std::terminate_handler previous_terminate = nullptr;

bool owns_terminal() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Puts the player's settings in force when the player is in the terminal's foreground.
void apply_playing_settings() {
    if (!console_active.load() || settings_changed.load() || !owns_terminal()) return;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &playing_settings) == 0) settings_changed = true;
}

extern "C" void on_terminal_stop(int sig) {
    const int saved_errno = errno;
    restore_terminal();
    // Stop as the default action would, with the terminal as the user had it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    sigaction(sig, &dfl, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // the process stops here
    sigaction(sig, &ours, nullptr);
    // Continued in the foreground, or never stopped: the kernel discards a stop signal
    // for a process group that no shell could continue (a player that leads its own
    // session, as `ssh -t host halvenmoor` runs it).
    apply_playing_settings();
    errno = saved_errno;
}

extern "C" void on_continue(int) {
    const int saved_errno = errno;
    apply_playing_settings();
    errno = saved_errno;
}

void restore_then_terminate() {
    restore_terminal();
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

// Descriptors 0 to 2 that are closed are opened on /dev/null, so that no file the player
// opens later takes their place (a socket as stdin would read as key presses, a WAV file as
// stdout would receive the messages). Returns true when stdin was closed.
bool fill_closed_standard_descriptors() {
    bool stdin_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDIN_FILENO) stdin_closed = true;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            ::close(opened);
        }
    }
    return stdin_closed;
}

}  // namespace

void restore_terminal() {
    if (settings_changed.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

Console::Console() {
    if (fill_closed_standard_descriptors()) {
        watching_ = false;  // a closed stdin never delivers a key
        return;
    }
    if (!isatty(STDIN_FILENO)) return;
    terminal_ = true;
    // A terminal that is not this process's controlling terminal is watched as it is.
    if (tcgetpgrp(STDIN_FILENO) < 0 || tcgetattr(STDIN_FILENO, &saved_settings) != 0) return;
    controlling_ = true;
    playing_settings = saved_settings;
    // Non-canonical, no echo; ISIG stays, so Ctrl-C and Ctrl-Z still send their signals.
    playing_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    playing_settings.c_cc[VMIN] = 1;
    playing_settings.c_cc[VTIME] = 0;

    static bool exit_hooks = false;
    if (!exit_hooks) {
        exit_hooks = true;
        std::atexit(restore_terminal);
        previous_terminate = std::set_terminate(restore_then_terminate);
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sa.sa_handler = on_terminal_stop;
        sigaction(SIGTSTP, &sa, nullptr);
        sa.sa_handler = on_continue;
        sigaction(SIGCONT, &sa, nullptr);
    }
    // The handlers run on this thread, in its wait (stop_signals.h): blocked here, and so in
    // the threads it starts from now on. A blocked SIGCONT still continues the process.
    sigset_t terminal_signals;
    sigemptyset(&terminal_signals);
    sigaddset(&terminal_signals, SIGTSTP);
    sigaddset(&terminal_signals, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &terminal_signals, nullptr);
    console_active = true;
    // A player started in the background leaves the terminal alone until it finds itself in
    // the foreground (on SIGCONT, or when its wait looks).
    apply_playing_settings();
}

Console::~Console() {
    console_active = false;
    restore_terminal();
}

bool Console::wait_for_key(std::span<const int> events, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    constexpr size_t kMaxEvents = 4;
    for (;;) {
        // In the foreground: the player's settings, however it got there. Looked at once, so
        // that a `fg` between the two cannot leave it watching stdin without its settings.
        const bool background = controlling_ && !owns_terminal();
        if (!background) apply_playing_settings();
        std::array<struct pollfd, kMaxEvents + 1> fds{};
        size_t n = 0;
        for (int fd : events.first(std::min(events.size(), kMaxEvents))) fds[n++] = {fd, POLLIN, 0};
        const size_t stdin_at = n;
        // Keys typed while the player runs in the background belong to the foreground job.
        const bool watch_stdin = watching_ && !background;
        if (watch_stdin) fds[n++] = {STDIN_FILENO, POLLIN, 0};
        int timeout = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (watching_ && background && (timeout < 0 || timeout > kForegroundCheckMs))
            timeout = kForegroundCheckMs;
        // The stop signals, the terminal's stop and continue are let through while it sleeps
        // (stop_signals.h).
        sigset_t during;
        pthread_sigmask(SIG_BLOCK, nullptr, &during);
        const sigset_t waited = waited_signals();
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&waited, sig) == 1) sigdelset(&during, sig);
        const struct timespec ts { timeout / 1000, static_cast<long>(timeout % 1000) * 1000000 };
        const int r = ppoll(fds.data(), n, timeout < 0 ? nullptr : &ts, &during);
        if (r < 0) {
            // A signal: its handler has done its part, and the caller looks what it was.
            if (errno != EINTR) watching_ = false;  // poll cannot watch stdin
            return false;
        }
        for (size_t i = 0; i < stdin_at; ++i)
            if (fds[i].revents != 0) return false;
        if (watch_stdin && fds[stdin_at].revents != 0 && key_from(fds[stdin_at].revents))
            return true;
        if (timeout_ms >= 0 && Clock::now() >= deadline) return false;
    }
}

bool Console::key_from(short revents) {
    if (revents & POLLNVAL) {  // stdin is closed
        watching_ = false;
        return false;
    }
    if (terminal_) {
        // A terminal that hung up sends SIGHUP, which stops the player; it has no keys.
        if (revents & (POLLHUP | POLLERR)) {
            watching_ = false;
            return false;
        }
        if ((revents & POLLIN) == 0) return false;
        // The player's own terminal: the key (and whatever came with it, as the rest of an
        // escape sequence) is consumed. Another terminal's input is left alone.
        if (controlling_) tcflush(STDIN_FILENO, TCIFLUSH);
        return true;
    }
    // Not a terminal: only bytes that are really waiting count. End of file, a hang-up or a
    // device that reads as empty make the player stop watching.
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t here = lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (here >= 0 && here < st.st_size) return true;
        watching_ = false;
        return false;
    }
    int waiting = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0) return true;
    watching_ = false;
    return false;
}

}  // namespace halvenmoor
