#include "silent_device.h"

#include <algorithm>

namespace halvenmoor {
namespace {
constexpr uint64_t kMaxStepFrames = 64 * 128;
constexpr double kFramesPerSecond = 44100.0;
}  // namespace

void SilentDevice::start(const LoopBuffer& /*buffer*/) {
    started_ = Clock::now();
    reported_ = 0;
    playing_.store(true, std::memory_order_release);
}

uint64_t SilentDevice::position() {
    if (!playing_.load(std::memory_order_acquire)) return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const auto clock_frames = static_cast<uint64_t>(std::max(0.0, seconds) * kFramesPerSecond * speed_);
    reported_ = std::min(std::max(reported_, clock_frames), reported_ + kMaxStepFrames);
    return reported_;
}

void SilentDevice::reset() {
    playing_.store(false, std::memory_order_release);
}

}  // namespace halvenmoor
