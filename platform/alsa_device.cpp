#include "alsa_device.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "silent_device.h"
#include "thread_priority.h"
#include "wake_event.h"

namespace halvenmoor {
namespace {

constexpr unsigned kRate = 44100;
constexpr unsigned kChannels = 2;
// Sized for a player, not for a live instrument: few wake-ups, and room for a stall.
constexpr unsigned kPeriodUs = 40000;      // about 40 ms per period
constexpr unsigned kBufferUs = 200000;     // about 200 ms of device buffer
constexpr uint64_t kMaxFillFrames = 8820;  // never more than 200 ms in the device
// The feeder tops the device up this many periods at a time (each call into a sound
// server's plugin wakes the server's client thread as well), so that the device holds
// between the fill less this and the fill.
constexpr uint64_t kTopUpPeriods = 2;
// A failed call that recovery cannot mend is retried this often, this far apart, before the
// stream is prepared afresh and then reopened (this many times) or given up.
constexpr int kRetries = 3;
constexpr int kReopens = 2;
constexpr std::chrono::milliseconds kRetryPause{10};

// ALSA prints its own complaints to stderr unless told otherwise; the player says what
// matters in its own words.
extern "C" void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_errors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa_errors); });
}

// Frames of real time between two instants, at 44,100 Hz.
uint64_t frames_between(std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<uint64_t>(ns) / 1000 * kRate / 1000000;
}

}  // namespace

// The device's PCM and its feeder thread. It lives as long as the device, or longer when a
// thread closing it is still waiting for the PCM.
class AlsaStream {
  public:
    explicit AlsaStream(std::string pcm_name) : pcm_name_(std::move(pcm_name)) {}
    ~AlsaStream() { close(); }
    AlsaStream(const AlsaStream&) = delete;
    AlsaStream& operator=(const AlsaStream&) = delete;

    // Opens and configures the PCM; true at once when it is open already. On failure
    // error() says why.
    bool open();
    void start(const LoopBuffer& buffer);
    uint64_t position();
    std::chrono::steady_clock::time_point when_played(uint64_t frames);
    // Stops the feeder and drops what the device holds; the position returns to 0.
    void reset();
    void close();
    DeviceRecoveries recoveries() const;
    // From now on the feeder neither reads the ring nor rings its renderer: both may be gone
    // (the device was left closing on its own).
    void detach_ring();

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
    // Recovers from an underrun, a suspend or an interrupted call, counting it; false for
    // any other error, or when it cannot be recovered.
    bool recover(long err);
    enum class Mended { retry, restarted, gone };
    // Mends the stream after a call failed with `err`: recover() where it applies, else a
    // few retries a little apart, then the stream prepared afresh, then the PCM opened
    // afresh; `restarted` when the stream is prepared (not started), `gone` when nothing
    // helped. The failures count until the stream runs again.
    Mended mend(long err);
    // Closes the PCM and opens it again with the same sizes; false (and no PCM) if it does
    // not open so.
    bool reopen();
    void give_up(long err, uint64_t position);
    // Rings the renderer; false when the ring has been detached (the feeder must stop).
    bool ring_renderer();
    // Rings the renderer once `position` has reached the ring's wake_at, unless it was rung
    // for that frame already (`rung_for`); false when the ring has been detached.
    bool ring_renderer_when_due(uint64_t position, uint64_t& rung_for);

    std::string pcm_name_;
    std::string error_;
    snd_pcm_t* pcm_ = nullptr;
    uint64_t period_frames_ = 0;
    uint64_t buffer_frames_ = 0;
    uint64_t fill_frames_ = 0;
    uint64_t top_up_frames_ = 0;    // the feeder writes when this much is wanted
    std::vector<int16_t> staging_;  // frames copied from the ring, not yet taken by ALSA
    int failures_ = 0;  // failed calls that recover() could not mend, since the stream last ran

    LoopBuffer ring_{};
    std::mutex ring_mutex_;  // held while the feeder reads the ring or rings its renderer
    bool ring_detached_ = false;
    Clock::time_point started_{};
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    WakeEvent stop_event_;  // set with stop_, so that a sleeping feeder wakes at once
    std::atomic<bool> playing_{false};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> position_{0};
    SilentDevice after_loss_;
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> suspends_{0};
    std::atomic<uint64_t> interruptions_{0};
};

bool AlsaStream::open() {
    if (pcm_ != nullptr) return true;
    silence_alsa_errors();
    error_.clear();
    // Non-blocking, so that a busy device refuses at once instead of making the player wait.
    const int err =
        snd_pcm_open(&pcm_, pcm_name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        pcm_ = nullptr;
        error_ = snd_strerror(err);
        return false;
    }
    if (!configure()) {
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        return false;
    }
    return true;
}

bool AlsaStream::configure() {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm_, hw);
    const auto fail = [&](const char* what) {
        error_ = std::string(what) + ": " + snd_strerror(err);
        return false;
    };
    if (err < 0) return fail("no configuration");
    if ((err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail("interleaved access");
    if ((err = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) < 0)
        return fail("16-bit samples");
    if ((err = snd_pcm_hw_params_set_channels(pcm_, hw, kChannels)) < 0) return fail("2 channels");
    // ALSA may resample, for hardware that runs at 48 kHz; the stream itself is exactly 44.1.
    if ((err = snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1)) < 0) return fail("resampling");
    if ((err = snd_pcm_hw_params_set_rate(pcm_, hw, kRate, 0)) < 0) return fail("44,100 Hz");
    unsigned buffer_us = kBufferUs;
    unsigned period_us = kPeriodUs;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, &dir)) < 0)
        return fail("buffer time");
    dir = 0;
    if ((err = snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, &dir)) < 0)
        return fail("period time");
    if ((err = snd_pcm_hw_params(pcm_, hw)) < 0) return fail("hardware parameters");

    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if ((err = snd_pcm_get_params(pcm_, &buffer, &period)) < 0) return fail("buffer size");
    if (buffer == 0 || period == 0) {
        err = -EINVAL;
        return fail("buffer size");
    }
    buffer_frames_ = buffer;
    period_frames_ = std::min<uint64_t>(period, buffer);
    fill_frames_ = std::min<uint64_t>(buffer_frames_, std::max(kMaxFillFrames, period_frames_));
    // At least a period, and never so much that less than a period stays in the device.
    const uint64_t room = fill_frames_ - std::min(fill_frames_, period_frames_);
    top_up_frames_ = std::max(period_frames_, std::min(kTopUpPeriods * period_frames_, room));

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm_, sw)) < 0) return fail("software parameters");
    // Playback starts once the first fill is in the device, and again so after an underrun.
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm_, sw, fill_frames_)) < 0)
        return fail("start threshold");
    if ((err = snd_pcm_sw_params_set_avail_min(pcm_, sw, period_frames_)) < 0)
        return fail("wake-up size");
    if ((err = snd_pcm_sw_params(pcm_, sw)) < 0) return fail("software parameters");

    staging_.assign(size_t{kChannels} * fill_frames_, 0);
    return true;
}

void AlsaStream::start(const LoopBuffer& buffer) {
    if (pcm_ == nullptr || playing_.load(std::memory_order_relaxed)) return;
    ring_ = buffer;
    ring_detached_ = false;
    stop_.store(false, std::memory_order_relaxed);
    position_.store(0, std::memory_order_relaxed);
    if (lost_.load(std::memory_order_relaxed)) {
        // A device that failed once stays silent for the rest of the run.
        after_loss_.start_from(0);
        playing_.store(true, std::memory_order_release);
        return;
    }
    if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) snd_pcm_prepare(pcm_);
    started_ = Clock::now();
    playing_.store(true, std::memory_order_release);
    feeder_ = std::thread([this] { feed(); });
}

uint64_t AlsaStream::position() {
    if (!playing_.load(std::memory_order_acquire)) return 0;
    if (lost_.load(std::memory_order_acquire)) return after_loss_.position();
    return position_.load(std::memory_order_acquire);
}

std::chrono::steady_clock::time_point AlsaStream::when_played(uint64_t frames) {
    // The feeder rings as it goes; once the silent device has taken over, the clock tells.
    if (playing_.load(std::memory_order_acquire) && lost_.load(std::memory_order_acquire))
        return after_loss_.when_played(frames);
    return Clock::time_point::max();
}

void AlsaStream::detach_ring() {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    ring_detached_ = true;
}

void AlsaStream::reset() {
    stop_.store(true, std::memory_order_release);
    stop_event_.set();
    if (feeder_.joinable()) feeder_.join();
    stop_event_.clear();
    failures_ = 0;
    playing_.store(false, std::memory_order_release);
    after_loss_.reset();
    position_.store(0, std::memory_order_release);
    if (pcm_ != nullptr && !lost_.load(std::memory_order_relaxed)) snd_pcm_drop(pcm_);
}

void AlsaStream::close() {
    reset();
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
}

DeviceRecoveries AlsaStream::recoveries() const {
    return {underruns_.load(std::memory_order_relaxed), suspends_.load(std::memory_order_relaxed),
            interruptions_.load(std::memory_order_relaxed)};
}

bool AlsaStream::recover(long err) {
    if (err == -EPIPE)
        underruns_.fetch_add(1, std::memory_order_relaxed);
    else if (err == -ESTRPIPE)
        suspends_.fetch_add(1, std::memory_order_relaxed);
    else if (err == -EINTR)
        interruptions_.fetch_add(1, std::memory_order_relaxed);
    else
        return false;  // nothing that snd_pcm_recover can mend
    return snd_pcm_recover(pcm_, static_cast<int>(err), 1) >= 0;
}

AlsaStream::Mended AlsaStream::mend(long err) {
    if (recover(err)) return Mended::restarted;
    // Anything else may pass (a sound server that is catching up after a stall): a few
    // retries, then the stream prepared afresh, then the PCM opened afresh.
    ++failures_;
    if (failures_ <= kRetries) {
        std::this_thread::sleep_for(kRetryPause);
        return Mended::retry;
    }
    if (failures_ == kRetries + 1 && snd_pcm_prepare(pcm_) >= 0) return Mended::restarted;
    for (; failures_ <= kRetries + 1 + kReopens; ++failures_) {
        if (reopen()) return Mended::restarted;
        std::this_thread::sleep_for(kRetryPause);
    }
    return Mended::gone;
}

bool AlsaStream::reopen() {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, pcm_name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return false;
    pcm_ = pcm;
    const uint64_t period = period_frames_;
    const uint64_t fill = fill_frames_;
    if (!configure() || period_frames_ != period || fill_frames_ != fill) {
        // Not the stream it was: the feeder's sizes no longer hold.
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        period_frames_ = period;
        fill_frames_ = fill;
        return false;
    }
    return true;
}

void AlsaStream::give_up(long err, uint64_t position) {
    after_loss_.start_from(position);
    lost_.store(true, std::memory_order_release);
    {
        // The renderer waits for the clock from now on.
        std::lock_guard<std::mutex> lock(ring_mutex_);
        if (!ring_detached_ && ring_.moved_on != nullptr) ring_.moved_on->ring();
    }
    std::fprintf(stderr,
                 "halvenmoor: the sound device failed (%s); playing on silently in real time\n",
                 snd_strerror(static_cast<int>(err)));
}

// The feeder thread. Each round it reads how much the device still holds, publishes the
// position, and hands the device the next frames of the ring until it holds fill_frames_;
// then it waits for the device (or, for a device that holds nothing, for the clock).
//
// After an underrun (or a suspend, or a stream prepared or opened afresh) the stream is
// prepared but not started: it starts once it holds fill_frames_ again. Until then it has
// played nothing of what it was given since, whatever snd_pcm_delay says (through
// PulseAudio it fails with EIO on such a stream).
void AlsaStream::feed() {
    name_this_thread("hm-alsa-feeder");
    raise_thread_priority(kFeederThreadPriority);
    const uint64_t ring_frames = ring_.frames;
    uint64_t written = 0;    // frames ALSA has taken
    uint64_t reported = 0;   // the published position
    uint64_t restarted = 0;  // `written` when the stream was last prepared
    size_t staged_from = 0;  // staging_ holds frames [staged_from, staged_to) not yet taken
    size_t staged_to = 0;
    // Where the position may be by the clock: a point where the device was seen holding
    // audio (so it keeps its own time), advanced in real time from there.
    Clock::time_point anchor_time = started_;
    uint64_t anchor_frames = 0;
    uint64_t rung_for = 0;  // the renderer's wake_at when the feeder last rang it
    // Sleeps for `frames` of real time, or until reset() stops the feeder.
    const auto sleep_frames = [this](uint64_t frames) {
        stop_event_.wait_for(std::chrono::microseconds(frames * 1000000 / kRate));
    };
    // After a failed call: false when the device is gone (the silent device has taken
    // over), true to go on with the next round.
    const auto mended = [&](long err) {
        switch (mend(err)) {
            case Mended::retry:
                return true;
            case Mended::restarted:
                // Whatever the stream held is played or lost; the frames staged but not
                // taken are copied again from the ring, which still holds them.
                restarted = written;
                staged_from = staged_to = 0;
                return true;
            case Mended::gone:
                break;
        }
        give_up(err, reported);
        return false;
    };

    while (!stop_.load(std::memory_order_acquire)) {
        snd_pcm_sframes_t delay = 0;
        long err = snd_pcm_delay(pcm_, &delay);
        if (err < 0 && err != -EPIPE && err != -ESTRPIPE && err != -EINTR &&
            snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && written - restarted < fill_frames_) {
            // Not started yet: it holds all it was given since it was prepared.
            delay = static_cast<snd_pcm_sframes_t>(written - restarted);
            err = 0;
        }
        if (err < 0) {
            if (!mended(err)) return;
            continue;
        }
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) failures_ = 0;
        const auto now = Clock::now();
        const uint64_t held =
            delay > 0 ? std::min<uint64_t>(static_cast<uint64_t>(delay), written) : 0;
        const uint64_t played = written - held;
        if (held > 0) {
            anchor_time = now;
            anchor_frames = played;
        }
        const uint64_t by_clock = anchor_frames + frames_between(anchor_time, now);
        reported = std::max(reported, std::min(played, by_clock));
        // Every frame counted here was copied out of the ring in an earlier round.
        position_.store(reported, std::memory_order_release);
        if (ring_.wake_at != nullptr && !ring_renderer_when_due(reported, rung_for)) return;

        uint64_t ahead = written - reported;
        uint64_t wanted = ahead < fill_frames_ ? fill_frames_ - ahead : 0;
        if (staged_to == staged_from && wanted < top_up_frames_) {
            // Enough is in the device (or, for a device that holds nothing, the clock has
            // not caught up): sleep until a top-up's worth is wanted again.
            sleep_frames(top_up_frames_ - wanted);
            continue;
        }
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) {
            if (!mended(avail)) return;
            continue;
        }
        uint64_t frames = 0;
        if (staged_to > staged_from) {
            frames = std::min<uint64_t>(static_cast<uint64_t>(avail), staged_to - staged_from);
        } else {
            frames = std::min<uint64_t>(static_cast<uint64_t>(avail), wanted);
            if (frames >= period_frames_) {
                // Take the next frames of the ring, after what the renderer has published.
                std::lock_guard<std::mutex> lock(ring_mutex_);
                if (ring_detached_) return;
                (void)ring_.blocks_published->load(std::memory_order_acquire);
                const uint64_t from = written % ring_frames;
                const uint64_t first = std::min(frames, ring_frames - from);
                const int16_t* src = ring_.samples;
                std::copy_n(src + kChannels * from, kChannels * first, staging_.data());
                std::copy_n(src, kChannels * (frames - first), staging_.data() + kChannels * first);
                staged_from = 0;
                staged_to = frames;
            } else {
                frames = 0;
            }
        }
        if (frames == 0) {
            // A top-up is wanted but the device has less than a period of room: wait for it.
            const int timeout_ms = static_cast<int>(3 * period_frames_ * 1000 / kRate) + 10;
            err = snd_pcm_wait(pcm_, timeout_ms);
            if (err < 0 && !mended(err)) return;
            continue;
        }
        const snd_pcm_sframes_t taken =
            snd_pcm_writei(pcm_, staging_.data() + kChannels * staged_from,
                           static_cast<snd_pcm_uframes_t>(frames));
        if (taken == -EAGAIN) continue;
        if (taken < 0) {
            if (!mended(taken)) return;
            continue;
        }
        written += static_cast<uint64_t>(taken);
        staged_from += static_cast<size_t>(taken);
        if (staged_from != staged_to) continue;
        staged_from = staged_to = 0;
        // A renderer that set no frame to wake at is rung after every period or more handed
        // over (the position was published before it).
        if (ring_.wake_at == nullptr && !ring_renderer()) return;
        // All of it taken: the next top-up is due once the device has played what this one
        // left wanting, without asking the device again now.
        ahead = written - reported;
        wanted = ahead < fill_frames_ ? fill_frames_ - ahead : 0;
        if (wanted < top_up_frames_) sleep_frames(top_up_frames_ - wanted);
    }
}

bool AlsaStream::ring_renderer() {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    if (ring_detached_) return false;
    if (ring_.moved_on != nullptr) ring_.moved_on->ring();
    return true;
}

bool AlsaStream::ring_renderer_when_due(uint64_t position, uint64_t& rung_for) {
    // Under the mutex: a detached ring's wake_at may be gone with its renderer.
    std::lock_guard<std::mutex> lock(ring_mutex_);
    if (ring_detached_) return false;
    const uint64_t due = ring_.wake_at->load(std::memory_order_acquire);
    if (position >= due && due != rung_for) {
        rung_for = due;
        if (ring_.moved_on != nullptr) ring_.moved_on->ring();
    }
    return true;
}

AlsaDevice::AlsaDevice(std::string pcm_name)
    : stream_(std::make_shared<AlsaStream>(std::move(pcm_name))) {}

AlsaDevice::~AlsaDevice() {
    if (!abandoned_) stream_->close();
}

bool AlsaDevice::open() {
    return !abandoned_ && stream_->open();
}

void AlsaDevice::start(const LoopBuffer& buffer) {
    if (!abandoned_) stream_->start(buffer);
}

uint64_t AlsaDevice::position() {
    return stream_->position();
}

std::chrono::steady_clock::time_point AlsaDevice::when_played(uint64_t frames) {
    return stream_->when_played(frames);
}

void AlsaDevice::reset() {
    if (!abandoned_) stream_->reset();
}

void AlsaDevice::close() {
    if (!abandoned_) stream_->close();
}

bool AlsaDevice::close_within(std::chrono::milliseconds limit) {
    if (abandoned_) return false;
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread closer([stream = stream_, closed] {
        stream->close();
        closed->set_value();
    });
    if (done.wait_for(limit) == std::future_status::ready) {
        closer.join();
        return true;
    }
    closer.detach();
    stream_->detach_ring();
    abandoned_ = true;
    return false;
}

DeviceRecoveries AlsaDevice::recoveries() const {
    return stream_->recoveries();
}

const std::string& AlsaDevice::pcm_name() const {
    return stream_->pcm_name();
}

const std::string& AlsaDevice::error() const {
    return stream_->error();
}

uint64_t AlsaDevice::period_frames() const {
    return stream_->period_frames();
}

uint64_t AlsaDevice::buffer_frames() const {
    return stream_->buffer_frames();
}

uint64_t AlsaDevice::fill_frames() const {
    return stream_->fill_frames();
}

bool AlsaDevice::lost() const {
    return stream_->lost();
}

}  // namespace halvenmoor
