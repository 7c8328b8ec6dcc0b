#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wakeup.h"

namespace halvenmoor {

// The looping buffer a device plays: interleaved stereo 16-bit frames, left first.
// `blocks_published` grows (release) after every block the renderer writes; a device
// thread that reads the buffer loads it (acquire) first. Such a device publishes its
// position (release) only after it has read the frames that the position counts, and the
// renderer reads the position (acquire) before it overwrites a block, so that a block is
// overwritten only once the device has finished reading it.
//
// A device that moves on by itself (it hands the ring over to a sound server a period at a
// time) rings `moved_on` once its position has reached `wake_at` (the renderer sets it
// before it waits; without one, after every period), so the renderer sleeps instead of
// polling.
struct LoopBuffer {
    const int16_t* samples = nullptr;
    size_t frames = 0;
    const std::atomic<uint64_t>* blocks_published = nullptr;
    Wakeup* moved_on = nullptr;
    const std::atomic<uint64_t>* wake_at = nullptr;
};

// How often a device had to recover while playing: it ran out of audio (underruns), the
// system suspended it, or a call was interrupted.
struct DeviceRecoveries {
    uint64_t underruns = 0;
    uint64_t suspends = 0;
    uint64_t interruptions = 0;
};

// What the output ring needs from a sound device: 44,100 Hz, 2 channels, 16-bit.
class SoundDevice {
  public:
    virtual ~SoundDevice() = default;
    // Opens the device; false when it cannot be opened.
    virtual bool open() = 0;
    // Starts playing `buffer` from its first frame, looping without end.
    virtual void start(const LoopBuffer& buffer) = 0;
    // Frames played since start: never goes backwards; 0 before start and after reset.
    virtual uint64_t position() = 0;
    // When the position will reach `frames`, for a device that keeps time by the clock;
    // never (time_point::max()) for a device that rings LoopBuffer::moved_on instead.
    virtual std::chrono::steady_clock::time_point when_played(uint64_t /*frames*/) {
        return std::chrono::steady_clock::time_point::max();
    }
    // Stops playback; the position returns to 0.
    virtual void reset() = 0;
    virtual void close() = 0;
    // reset() and close(), waiting at most `limit` for them; false when the time ran out
    // (a device whose server has stopped answering): the device is then left closing on
    // its own and stays closed.
    virtual bool close_within(std::chrono::milliseconds /*limit*/) {
        reset();
        close();
        return true;
    }
    // What the device recovered from since it was opened; read after reset.
    virtual DeviceRecoveries recoveries() const { return {}; }
};

}  // namespace halvenmoor
