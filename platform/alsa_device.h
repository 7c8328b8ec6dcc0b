#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "silent_device.h"
#include "sound_device.h"

typedef struct _snd_pcm snd_pcm_t;

namespace halvenmoor {

// Plays the ring through an ALSA PCM (`default` reaches PipeWire, PulseAudio or the
// hardware): 44,100 Hz, 2 channels, S16_LE, resampled by ALSA where the hardware runs at
// another rate. A feeder thread streams the ring in order, looping, in periods of about
// 10 ms, and keeps about 80 ms (at most 100 ms) in the device.
//
// The position is the frames handed to ALSA minus `snd_pcm_delay`. It never goes back, and
// for a device that takes data without ever holding any (ALSA's `null` PCM) it follows the
// monotonic clock, so that it never runs faster than real time. Underruns, suspends and
// interrupted calls are recovered and counted. A device that fails in a way that cannot be
// recovered (it disappeared) is replaced by the silent device, position continuing from
// where it was, with one line on stderr.
class AlsaDevice final : public SoundDevice {
  public:
    explicit AlsaDevice(std::string pcm_name = "default");
    ~AlsaDevice() override;
    AlsaDevice(const AlsaDevice&) = delete;
    AlsaDevice& operator=(const AlsaDevice&) = delete;

    // Opens and configures the PCM; true at once when it is open already. On failure
    // error() says why.
    bool open() override;
    void start(const LoopBuffer& buffer) override;
    uint64_t position() override;
    // Stops the feeder and drops what the device holds; the position returns to 0.
    void reset() override;
    void close() override;
    DeviceRecoveries recoveries() const override;

    const std::string& pcm_name() const { return pcm_name_; }
    const std::string& error() const { return error_; }
    uint64_t period_frames() const { return period_frames_; }
    uint64_t buffer_frames() const { return buffer_frames_; }
    // The frames the feeder keeps in the device.
    uint64_t fill_frames() const { return fill_frames_; }
    // True once the device failed while playing and the silent device took over.
    bool lost() const { return lost_.load(std::memory_order_acquire); }

  private:
    using Clock = std::chrono::steady_clock;

    bool configure();
    void feed();
    // Recovers from `err`, counting it; false when it cannot be recovered.
    bool recover(long err);
    void give_up(long err, uint64_t position);

    std::string pcm_name_;
    std::string error_;
    snd_pcm_t* pcm_ = nullptr;
    uint64_t period_frames_ = 0;
    uint64_t buffer_frames_ = 0;
    uint64_t fill_frames_ = 0;
    std::vector<int16_t> staging_;  // frames copied from the ring, not yet taken by ALSA

    LoopBuffer ring_{};
    Clock::time_point started_{};
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> position_{0};
    SilentDevice after_loss_;
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> suspends_{0};
    std::atomic<uint64_t> interruptions_{0};
};

}  // namespace halvenmoor
