#pragma once

#include <chrono>

namespace halvenmoor {

// Sets the eventfd `fd` (nothing for -1): poll sees it readable until it is cleared. One
// write call, errno kept: safe in a signal handler and on a real-time thread.
void set_event(int fd);

// An eventfd that one thread (or a signal handler, through set_event(fd())) sets and another
// waits for: with poll on fd() among other descriptors, or with wait_for alone. The project's
// one wrapper of eventfd.
class WakeEvent {
  public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Readable once set(); -1 when no eventfd could be made (set() then does nothing, and
    // wait_for only sleeps).
    int fd() const { return fd_; }
    // Makes fd() readable; async-signal-safe.
    void set() const { set_event(fd_); }
    // Back to not set: fd() is no longer readable until the next set().
    void clear() const;
    // Sleeps until the event is set or `limit` has passed; true when it was set, and then it
    // is cleared. A signal that interrupts the sleep does not end it early.
    bool wait_for(std::chrono::nanoseconds limit) const;

  private:
    int fd_;
};

}  // namespace halvenmoor
