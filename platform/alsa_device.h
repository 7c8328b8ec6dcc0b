#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include "sound_device.h"

namespace halvenmoor {

// Plays the ring through an ALSA PCM (`default` reaches PipeWire, PulseAudio or the
// hardware): 44,100 Hz, 2 channels, S16_LE, resampled by ALSA where the hardware runs at
// another rate. A feeder thread streams the ring in order, looping, in periods of about
// 40 ms, keeps about 200 ms in the device, and tops it up two periods at a time with one
// write (each call into a sound server's plugin wakes the server's client thread too).
//
// The position is the frames handed to ALSA minus `snd_pcm_delay`, read at each top-up. It
// never goes back, and for a device that takes data without ever holding any (ALSA's `null`
// PCM) it follows the monotonic clock, so that it never runs faster than real time. Once the
// position has reached the ring's `wake_at`, the feeder rings its `moved_on` (without a
// `wake_at`, after every period it hands over), so that the renderer sleeps until then.
// Underruns, suspends and interrupted calls are recovered and counted. A device that fails in a way
// that cannot be recovered (it disappeared) is replaced by the silent device, position continuing
// from where it was, with one line on stderr.
class AlsaStream;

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
    // Never while the feeder runs (it rings the ring's `moved_on` when the position reaches
    // `wake_at`); by the clock once the silent device has taken over.
    std::chrono::steady_clock::time_point when_played(uint64_t frames) override;
    // Stops the feeder and drops what the device holds; the position returns to 0.
    void reset() override;
    void close() override;
    // reset() and close() on a thread of their own, waited for at most `limit`: a sound
    // server that has stopped answering can hold snd_pcm_drop (or the feeder inside ALSA)
    // for good. When the time runs out that thread is left to itself, with the stream it
    // holds, and the device stays closed: false.
    bool close_within(std::chrono::milliseconds limit) override;
    DeviceRecoveries recoveries() const override;

    const std::string& pcm_name() const;
    const std::string& error() const;
    uint64_t period_frames() const;
    uint64_t buffer_frames() const;
    // The frames the feeder keeps in the device.
    uint64_t fill_frames() const;
    // True once the device failed while playing and the silent device took over.
    bool lost() const;

  private:
    // Shared with the thread that closes it, which may outlive the device.
    std::shared_ptr<AlsaStream> stream_;
    bool abandoned_ = false;
};

}  // namespace halvenmoor
