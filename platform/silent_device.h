#pragma once

#include <atomic>
#include <chrono>

#include "sound_device.h"

namespace halvenmoor {

// A device without sound: its position follows the monotonic clock, `speed` times real
// time. So that a renderer that falls behind never loses a whole lap of the ring, the
// position advances by at most 64 blocks between two readings.
class SilentDevice final : public SoundDevice {
  public:
    explicit SilentDevice(double speed = 1.0) : speed_(speed) {}

    bool open() override { return true; }
    // Rings the buffer's `moved_on` once: the renderer waits by the clock from then on.
    void start(const LoopBuffer& buffer) override;
    // Starts playing with the position at `frames` (a device that takes over from another).
    void start_from(uint64_t frames);
    uint64_t position() override;
    // By the clock; never (time_point::max()) while it is not playing.
    std::chrono::steady_clock::time_point when_played(uint64_t frames) override;
    void reset() override;
    void close() override {}

  private:
    using Clock = std::chrono::steady_clock;
    double speed_;
    std::atomic<bool> playing_{false};
    // Written by start_from before playing_ is set; read after playing_ is seen set.
    Clock::time_point started_{};
    uint64_t first_frame_ = 0;
    std::atomic<uint64_t> reported_{0};
};

// A device that cannot be opened: nothing is rendered and the player waits for a key.
class AbsentDevice final : public SoundDevice {
  public:
    bool open() override { return false; }
    void start(const LoopBuffer&) override {}
    uint64_t position() override { return 0; }
    void reset() override {}
    void close() override {}
};

}  // namespace halvenmoor
