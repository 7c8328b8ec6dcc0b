#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "block_render.h"
#include "platform/sound_device.h"
#include "platform/wake_event.h"
#include "platform/wakeup.h"
#include "song.h"
#include "wav_dump.h"

namespace halvenmoor {

inline constexpr int kRingBlocks = 256;
inline constexpr int kPrerenderBlocks = 254;
// How long a player waits for the sound device to close on its way out.
inline constexpr std::chrono::milliseconds kDeviceReleaseLimit{2000};
// The render thread fills the ring, then sleeps until the device has played this many
// blocks more (half the ring, 0.37 s), or has left the song's end block, and never longer
// than kLongestRenderWait. A burst of rendering after a sleep starts with cold caches, so
// few long bursts cost less than many short ones; the ring is 0.37 to 0.74 s ahead.
inline constexpr int kRenderBurstBlocks = 128;
inline constexpr std::chrono::milliseconds kLongestRenderWait{1000};
// Marks the block in which the song has ended.
inline constexpr int32_t kEndOfSongMarker = 288;

// The ring block that the device plays at frame `position` of its loop.
constexpr int ring_block_at(uint64_t position) {
    return static_cast<int>(position / kBlockFrames % kRingBlocks);
}

// The clocks as the render thread read them when it woke, for the benchmark that tells the
// player's own cost from the song's (OutputRing::count_render_time).
struct RenderWake {
    std::chrono::steady_clock::time_point woken;
    std::chrono::nanoseconds process_cpu{};  // all the process's threads so far
    std::chrono::nanoseconds thread_cpu{};   // the render thread's so far
    // The part of thread_cpu spent rendering: from its first look at the device's position
    // in a wake-up to the end of that wake-up's last rendering step.
    std::chrono::nanoseconds rendering{};
    uint64_t blocks = 0;  // blocks rendered before this wake-up, the pre-rendered ones too
};

// What one step of the render thread found.
enum class KeepAhead : uint8_t {
    enough,  // the ring is full enough, or the song has ended: nothing more to render now
    more,    // more is needed at once
    busy,    // another step is running
};

// The looping buffer the device plays, 256 blocks of 128 frames, and the render thread that
// keeps it filled about 0.74 s ahead of the device.
class OutputRing {
  public:
    // `wav` (may be null) receives every block rendered while the song has not ended.
    OutputRing(Song& song, SoundDevice& device, WavDump* wav);
    // Plays the blocks of `source` instead of a song's, until it ends.
    OutputRing(BlockSource& source, SoundDevice& device, WavDump* wav);
    ~OutputRing();
    OutputRing(const OutputRing&) = delete;
    OutputRing& operator=(const OutputRing&) = delete;

    // Opens the device, pre-renders 254 blocks and starts the render thread. When the device
    // cannot be opened nothing is rendered and the song never finishes.
    void open_output();
    // The device starts playing the ring from block 0.
    void start_playback();
    // Stops the render thread and waits for it: nothing more is rendered, nor written to the
    // WAV file, and the device's position is no longer read. Harmless when it has stopped.
    void stop_rendering();
    // Stops the render thread, then resets and closes the device, waiting at most `limit`
    // for the device. False, with a line on stderr, when the time ran out: the device is
    // left closing on a thread of its own (a sound server that stopped answering can hold
    // it for good), and the player should go on with its way out without it.
    bool release_device(std::chrono::milliseconds limit = kDeviceReleaseLimit);
    // The whole stop in order: the render thread, the WAV file completed, the device
    // released within kDeviceReleaseLimit.
    void stop_playback();
    // Set once the device has played past the end-of-song block.
    bool song_finished() const { return song_finished_.load(std::memory_order_acquire); }
    // A descriptor that poll() sees readable once song_finished() is true (-1 when no
    // eventfd could be made), for a thread that waits on several things at once.
    int song_finished_fd() const { return finished_event_.fd(); }
    bool device_open() const { return device_open_; }

    // One step of the render thread: handles the markers of the blocks the device has left,
    // renders at most one block, and says whether more is needed at once.
    KeepAhead keep_ahead(int play_block);
    // Renders the block at write_block.
    void render_block();

    // The longest time between two wake-ups of the render thread; read after stop_rendering.
    std::chrono::steady_clock::duration largest_poll_gap() const { return largest_poll_gap_; }
    // How often the render thread has woken (its first round included); read after
    // stop_rendering.
    uint64_t wake_ups() const { return wake_ups_; }

    // Keeps a RenderWake for each of the render thread's first `wake_ups` wake-ups. Called
    // before open_output; a ring that is not asked reads no clocks.
    void count_render_time(size_t wake_ups) {
        render_wakes_.clear();
        render_wakes_.reserve(wake_ups);
        render_wake_limit_ = wake_ups;
    }
    // Read after stop_rendering.
    const std::vector<RenderWake>& render_wakes() const { return render_wakes_; }

    int write_block() const { return write_block_; }
    int32_t marker(int block) const { return markers_[block]; }
    const int16_t* block_samples(int block) const {
        return &ring_[size_t{2} * kBlockFrames * block];
    }

  private:
    void handle_block_marker(int32_t marker);
    void silence_block(int block);
    void render_thread();
    // The frame the render thread sleeps until, with the device at `position`.
    uint64_t next_wake_frame(uint64_t position) const;

    std::unique_ptr<BlockSource> own_source_;  // the song's blocks, when given a song
    BlockSource& source_;
    bool source_ended_ = false;
    SoundDevice& device_;
    WavDump* wav_;
    std::vector<int16_t> ring_;
    std::array<int32_t, kRingBlocks> markers_{};
    int write_block_ = 0;
    int last_play_block_ = 0;
    bool busy_ = false;
    bool end_silenced_ = false;
    bool device_open_ = false;
    std::atomic<bool> stop_requested_{false};
    bool device_released_ = false;
    std::atomic<bool> song_finished_{false};
    WakeEvent finished_event_;
    Wakeup wake_;                       // rung by the device as it moves on, and by stop_rendering
    std::atomic<uint64_t> wake_at_{0};  // the device rings wake_ once its position is here
    std::atomic<uint64_t> blocks_published_{0};
    std::chrono::steady_clock::duration largest_poll_gap_{};  // written by the render thread
    uint64_t wake_ups_ = 0;                                   // written by the render thread
    uint64_t blocks_rendered_ = 0;          // the source's blocks, the pre-rendered ones too
    std::vector<RenderWake> render_wakes_;  // written by the render thread
    size_t render_wake_limit_ = 0;          // how many render_wakes_ keeps
    std::thread thread_;
};

}  // namespace halvenmoor
