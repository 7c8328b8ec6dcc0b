/*
 * Derives the position of a soundless device from the steady clock: elapsed seconds times frame
 * rate times speed, added to the starting frame. Starting stores that origin first and sets the
 * playing flag last, with release; readers load the flag with acquire before they touch the
 * origin.
 */
#include "silent_device.h"

#include <algorithm>

namespace halvenmoor {
namespace {
constexpr uint64_t kMaxStepFrames = 64 * 128;
constexpr double kFramesPerSecond = 44100.0;
}  // namespace

void SilentDevice::start_from(uint64_t frames) {
    started_ = Clock::now();
    first_frame_ = frames;
    reported_.store(frames, std::memory_order_relaxed);
    playing_.store(true, std::memory_order_release);
}

uint64_t SilentDevice::position() {
    if (!playing_.load(std::memory_order_acquire)) return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const uint64_t clock_frames =
        first_frame_ + static_cast<uint64_t>(std::max(0.0, seconds) * kFramesPerSecond * speed_);
    // Readers on several threads each move the position forward, never back.
    uint64_t reported = reported_.load(std::memory_order_relaxed);
    uint64_t next = 0;
    do {
        // With 1000 reported and the clock at 20000, this reading gives 1000 + 8192 = 9192, and
        // later ones catch up. A failed exchange reloads `reported`, so the limit is worked out
        // again from the newer value.
        next = std::min(std::max(reported, clock_frames), reported + kMaxStepFrames);
    } while (next != reported &&
             !reported_.compare_exchange_weak(reported, next, std::memory_order_relaxed));
    return next;
}

void SilentDevice::start(const LoopBuffer& buffer) {
    start_from(0);
    // The renderer waited for the start; from now on the clock tells it when.
    if (buffer.moved_on != nullptr) buffer.moved_on->ring();
}

std::chrono::steady_clock::time_point SilentDevice::when_played(uint64_t frames) {
    if (!playing_.load(std::memory_order_acquire)) return Clock::time_point::max();
    // Without this check the unsigned subtraction below would wrap to a huge wait.
    if (frames <= first_frame_) return Clock::now();
    const double seconds = static_cast<double>(frames - first_frame_) / (kFramesPerSecond * speed_);
    return started_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void SilentDevice::reset() {
    playing_.store(false, std::memory_order_release);
}

}  // namespace halvenmoor
