#include "output_ring.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/denormals.h"
#include "platform/thread_priority.h"

namespace halvenmoor {

OutputRing::OutputRing(Song& song, SoundDevice& device, WavDump* wav)
    : song_(song), device_(device), wav_(wav), ring_(size_t{2} * kBlockFrames * kRingBlocks, 0) {}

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
    device_.start(LoopBuffer{ring_.data(), size_t{kBlockFrames} * kRingBlocks, &blocks_published_});
}

void OutputRing::stop_rendering() {
    if (!thread_.joinable()) return;
    stop_requested_.store(true, std::memory_order_release);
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
    if (song_.song_ended && markers_[w] == kEndOfSongMarker) return;
    markers_[w] = 0;
    int16_t* block = &ring_[size_t{2} * kBlockFrames * w];
    const bool sounding = render_song_block(song_, block);
    if (!sounding) {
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

int OutputRing::keep_ahead(int play_block) {
    if (busy_) return 2;
    busy_ = true;
    const int p = play_block;
    if (last_play_block_ != p) {
        // The blocks the device has left since the previous call, in play order.
        for (int b = last_play_block_; b != p; b = (b + 1) % kRingBlocks) {
            if (markers_[b] != 0) {
                handle_block_marker(markers_[b]);
                markers_[b] = 0;
            }
            if (song_.song_ended && b != write_block_) silence_block(b);
        }
        if (song_.song_ended) blocks_published_.fetch_add(1, std::memory_order_release);
    }
    last_play_block_ = p;
    int w = write_block_;
    if (w > p || w < p - 2) render_block();
    busy_ = false;
    if (song_.song_ended) return 0;
    w = write_block_;
    return (w > p || w < p - 2) ? 1 : 0;
}

void OutputRing::render_thread() {
    flush_denormals_to_zero();
    raise_thread_priority(kRenderThreadPriority);
    auto last_poll = std::chrono::steady_clock::now();
    for (;;) {
        if (stop_requested_.load(std::memory_order_acquire)) return;
        const auto poll = std::chrono::steady_clock::now();
        largest_poll_gap_ = std::max(largest_poll_gap_, poll - last_poll);
        last_poll = poll;
        while (keep_ahead(static_cast<int>((device_.position() >> 7) & 0xFF)) == 1) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace halvenmoor
