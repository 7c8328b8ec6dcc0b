#include "output_ring.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/cycle_counter.h"
#include "platform/denormals.h"
#include "platform/thread_priority.h"

namespace halvenmoor {

OutputRing::OutputRing(Song& song, SoundDevice& device, WavDump* wav)
    : own_source_(std::make_unique<SongBlocks>(song)),
      source_(*own_source_),
      device_(device),
      wav_(wav),
      ring_(size_t{2} * kBlockFrames * kRingBlocks, 0) {}

OutputRing::OutputRing(BlockSource& source, SoundDevice& device, WavDump* wav)
    : source_(source), device_(device), wav_(wav), ring_(size_t{2} * kBlockFrames * kRingBlocks, 0) {}

OutputRing::~OutputRing() {
    stop_rendering();
}

void OutputRing::open_output() {
    stop_requested_.store(false);
    device_open_ = false;
    device_released_ = false;
    write_block_ = 0;
    busy_ = false;
    if (!device_.open()) return;
    flush_denormals_to_zero();
    for (int i = 0; i < kPrerenderBlocks; ++i) render_block();
    device_open_ = true;
    thread_ = std::thread([this] { render_thread(); });
}

void OutputRing::start_playback() {
    if (!device_open_) return;
    device_.start(LoopBuffer{ring_.data(), size_t{kBlockFrames} * kRingBlocks, &blocks_published_,
                             &wake_, &wake_at_});
}

void OutputRing::stop_rendering() {
    if (!thread_.joinable()) return;
    stop_requested_.store(true, std::memory_order_release);
    wake_.ring();
    thread_.join();
}

bool OutputRing::release_device(std::chrono::milliseconds limit) {
    stop_rendering();
    if (!device_open_ || device_released_) return true;
    device_released_ = true;
    if (device_.close_within(limit)) return true;
    std::fprintf(stderr,
                 "halvenmoor: the sound device did not close within %.1f s; leaving without it\n",
                 std::chrono::duration<double>(limit).count());
    return false;
}

void OutputRing::stop_playback() {
    if (!device_open_) return;
    stop_rendering();
    if (wav_ != nullptr) wav_->complete();
    release_device(kDeviceReleaseLimit);
}

void OutputRing::silence_block(int block) {
    int16_t* samples = &ring_[size_t{2} * kBlockFrames * block];
    std::fill(samples, samples + 2 * kBlockFrames, int16_t{0});
}

void OutputRing::render_block() {
    const int w = write_block_;
    // After the end the same block would be cleared and marked again on every poll. While
    // it is still marked the device has not left it and may be reading it, so it is left
    // as it is: it is silent and marked already.
    if (source_ended_ && markers_[w] == kEndOfSongMarker) return;
    markers_[w] = 0;
    int16_t* block = &ring_[size_t{2} * kBlockFrames * w];
    const bool sounding = source_.render_block(block);
    ++blocks_rendered_;
    if (!sounding) {
        source_ended_ = true;
        markers_[w] = kEndOfSongMarker;
        if (!end_silenced_) {
            // Blocks after the end block that the device has already played would be heard
            // again after the end block; silence them. Blocks the device leaves from now on
            // are silenced as it leaves them (keep_ahead).
            end_silenced_ = true;
            for (int b = (w + 1) % kRingBlocks; b != last_play_block_ && b != w;
                 b = (b + 1) % kRingBlocks)
                silence_block(b);
        }
        blocks_published_.fetch_add(1, std::memory_order_release);
        return;
    }
    if (wav_ != nullptr) wav_->append(block, kBlockFrames);
    blocks_published_.fetch_add(1, std::memory_order_release);
    write_block_ = (w + 1) % kRingBlocks;
}

void OutputRing::handle_block_marker(int32_t marker) {
    if (marker == kEndOfSongMarker && !song_finished_.exchange(true, std::memory_order_acq_rel))
        finished_event_.set();
}

KeepAhead OutputRing::keep_ahead(int play_block) {
    if (busy_) return KeepAhead::busy;
    busy_ = true;
    const int p = play_block;
    if (last_play_block_ != p) {
        // The blocks the device has left since the previous call, in play order.
        for (int b = last_play_block_; b != p; b = (b + 1) % kRingBlocks) {
            if (markers_[b] != 0) {
                handle_block_marker(markers_[b]);
                markers_[b] = 0;
            }
            if (source_ended_ && b != write_block_) silence_block(b);
        }
        if (source_ended_) blocks_published_.fetch_add(1, std::memory_order_release);
    }
    last_play_block_ = p;
    int w = write_block_;
    if (w > p || w < p - 2) render_block();
    busy_ = false;
    if (source_ended_) return KeepAhead::enough;
    w = write_block_;
    return (w > p || w < p - 2) ? KeepAhead::more : KeepAhead::enough;
}

uint64_t OutputRing::next_wake_frame(uint64_t position) const {
    const uint64_t block_start = position / kBlockFrames * kBlockFrames;
    uint64_t due = block_start + uint64_t{kRenderBurstBlocks} * kBlockFrames;
    if (source_ended_ && !song_finished()) {
        // The song has finished once the device has left the end block (write_block_).
        const int ahead = (write_block_ - ring_block_at(position) + kRingBlocks) % kRingBlocks;
        due = std::min(due, block_start + uint64_t(ahead + 1) * kBlockFrames);
    }
    return due;
}

// Renders while the ring has room, then sleeps until the device has played
// kRenderBurstBlocks more (or has left the end block): a device that moves on by itself
// rings wake_ once its position reaches wake_at_, the silent device says when by the clock.
// So it wakes at most once a device period, and not while the ring is full.
void OutputRing::render_thread() {
    flush_denormals_to_zero();
    name_this_thread("hm-render");
    raise_thread_priority(kRenderThreadPriority);
    using Clock = std::chrono::steady_clock;
    auto last_wake = Clock::now();
    std::chrono::nanoseconds rendering{};  // counted while render_wakes_ has room left
    for (;;) {
        if (stop_requested_.load(std::memory_order_acquire)) return;
        ++wake_ups_;
        const auto woken = Clock::now();
        largest_poll_gap_ = std::max(largest_poll_gap_, woken - last_wake);
        last_wake = woken;
        const bool counting = render_wakes_.size() < render_wake_limit_;
        std::chrono::nanoseconds thread_cpu{};
        if (counting) {
            const auto process_cpu = process_cpu_time();
            thread_cpu = thread_cpu_time();
            render_wakes_.push_back({woken, process_cpu, thread_cpu, rendering, blocks_rendered_});
        }
        uint64_t position = device_.position();
        while (keep_ahead(ring_block_at(position)) == KeepAhead::more)
            position = device_.position();
        if (counting) rendering += thread_cpu_time() - thread_cpu;
        const uint64_t due = next_wake_frame(position);
        wake_at_.store(due, std::memory_order_release);
        wake_.wait_until(std::min(device_.when_played(due), Clock::now() + kLongestRenderWait));
    }
}

}  // namespace halvenmoor
