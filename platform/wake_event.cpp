/*
 * Uses an eventfd counter as a flag: setting adds one and clearing reads the count back to zero,
 * so several sets before a clear wake the waiter once. The wait polls the descriptor until a
 * deadline and clears the event before it returns true.
 */
#include "wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace halvenmoor {

void set_event(int fd) {
    if (fd < 0) return;
    // A signal handler can interrupt code that is about to read errno, so the value is put back
    // after the write.
    const int saved_errno = errno;
    const uint64_t one = 1;
    // Fails only when the count would overflow, and then it is readable already.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    errno = saved_errno;
}

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::clear() const {
    if (fd_ < 0) return;
    uint64_t count = 0;
    // EAGAIN when it was not set: nothing to clear.
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

bool WakeEvent::wait_for(std::chrono::nanoseconds limit) const {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so a retry after EINTR waits only for the time that is left.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = deadline - Clock::now();
        // Past the deadline the timeout is zero, not negative, which ppoll would reject with
        // EINVAL.
        const auto ns = left.count() > 0 ? std::chrono::nanoseconds(left).count() : 0;
        const struct timespec timeout {
            static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
        };
        if (fd_ < 0) {
            nanosleep(&timeout, nullptr);
            return false;
        }
        struct pollfd p {
            fd_, POLLIN, 0
        };
        const int r = ppoll(&p, 1, &timeout, nullptr);
        if (r > 0) {
            clear();
            return true;
        }
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace halvenmoor
