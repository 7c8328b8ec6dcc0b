#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvenmoor {

// A wake-up call for one waiting thread: ring() from any thread; wait_until() returns once
// the bell has rung since the previous wait returned, or at the deadline.
class Wakeup {
  public:
    using Clock = std::chrono::steady_clock;

    void ring() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rung_ = true;
        }
        bell_.notify_one();
    }

    // True when it was rung, false at the deadline.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool rung = bell_.wait_until(lock, deadline, [this] { return rung_; });
        rung_ = false;
        return rung;
    }

  private:
    std::mutex mutex_;
    std::condition_variable bell_;
    bool rung_ = false;
};

}  // namespace halvenmoor
