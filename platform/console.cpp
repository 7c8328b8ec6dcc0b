#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace halvenmoor {
namespace {

struct termios saved_settings;
std::atomic<bool> settings_changed{false};

}  // namespace

void restore_terminal() {
    if (settings_changed.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

Console::Console() {
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp() &&
        tcgetattr(STDIN_FILENO, &saved_settings) == 0) {
        terminal_ = true;
        struct termios raw = saved_settings;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            settings_changed = true;
            std::atexit(restore_terminal);
        }
    } else if (isatty(STDIN_FILENO)) {
        terminal_ = true;  // a terminal we do not own: watch it, leave its settings alone
    }
}

Console::~Console() { restore_terminal(); }

bool Console::key_pending() {
    if (!watching_) return false;
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (r <= 0) return false;
    if (p.revents & POLLNVAL) {  // stdin is closed
        watching_ = false;
        return false;
    }
    if (terminal_) return (p.revents & POLLIN) != 0;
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
    if ((p.revents & (POLLHUP | POLLERR)) || (p.revents & POLLIN)) watching_ = false;
    return false;
}

}  // namespace halvenmoor
