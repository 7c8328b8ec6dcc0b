#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace halvenmoor {

// The looping buffer a device plays: interleaved stereo 16-bit frames, left first.
// `blocks_published` grows (release) after every block the renderer writes; a device
// thread that reads the buffer loads it (acquire) first.
struct LoopBuffer {
    const int16_t* samples = nullptr;
    size_t frames = 0;
    const std::atomic<uint64_t>* blocks_published = nullptr;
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
    // Stops playback; the position returns to 0.
    virtual void reset() = 0;
    virtual void close() = 0;
};

}  // namespace halvenmoor
