#include "player/output_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/cycle_counter.h"
#include "platform/silent_device.h"
#include "tests/support/probe_machine.h"
#include "tests/support/still_device.h"

namespace halvenmoor {
namespace {

// Waits until the ring has played the song to its end, for a minute at most.
void wait_for_the_song_end(const OutputRing& ring) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ring.song_finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

using namespace halvenmoor::testing;

// A song of 1,000 frames per tick whose source writes 1000 into every sample, so that every
// rendered block is loud and every silenced block is silent.
struct RingFixture {
    explicit RingFixture(uint32_t end_tick = 1000000) {
        ImageSong s;
        s.machines = {master_record(441, 6, {1}), machine_record(MachineType::span)};
        s.end_tick = end_tick;
        song = probe_song(s, log);
        probe(*song, 1).left = probe(*song, 1).right = 1000.0f;
        ring = std::make_unique<OutputRing>(*song, device, nullptr);
    }
    void prerender() {
        for (int i = 0; i < kPrerenderBlocks; ++i) ring->render_block();
    }
    // Steps as the render thread does while keep_ahead asks for more; returns blocks rendered.
    int64_t fill(int play_block) {
        const int64_t before = blocks();
        while (ring->keep_ahead(play_block) == KeepAhead::more) {
        }
        return blocks() - before;
    }
    int64_t blocks() const { return probe(*song, 1).frames_seen / 128; }
    bool silent(int b) const {
        const int16_t* s = ring->block_samples(b);
        for (int i = 0; i < 256; ++i)
            if (s[i] != 0) return false;
        return true;
    }

    CallLog log;
    std::unique_ptr<Song> song;
    StillDevice device;
    std::unique_ptr<OutputRing> ring;
};

// The device's frame position maps to the ring block it plays: 128 frames a block, 256
// blocks a loop (32,768 frames), so the block is (position / 128) mod 256.
TEST(OutputRing, APositionFallsInTheBlockThatHoldsIt) {
    const std::pair<uint64_t, int> cases[] = {
        {0, 0},       {127, 0},   {128, 1},         {255, 1},
        {32767, 255}, {32768, 0}, {32768 + 300, 2}, {(uint64_t{1} << 40) + 129, 1},
    };
    for (const auto& [position, block] : cases)
        EXPECT_EQ(ring_block_at(position), block) << position;
}

TEST(OutputRing, RendersUntilTheWriterIsTwoBlocksBehindTheDevice) {
    RingFixture f;
    f.prerender();
    EXPECT_EQ(f.ring->write_block(), 254);
    EXPECT_EQ(f.fill(0), 2);  // 254 and 255
    EXPECT_EQ(f.ring->write_block(), 0);
    EXPECT_EQ(f.fill(10), 8);  // up to p - 2
    EXPECT_EQ(f.ring->write_block(), 8);
    EXPECT_EQ(f.fill(10), 0);  // device at 10, writer at 8: nothing
    EXPECT_EQ(f.fill(11), 1);  // block 8
    EXPECT_EQ(f.ring->write_block(), 9);
}

TEST(OutputRing, NearTheWrapTheWriterStopsAtZero) {
    RingFixture f;
    f.prerender();
    EXPECT_EQ(f.fill(1), 2);
    EXPECT_EQ(f.ring->write_block(), 0);
    EXPECT_EQ(f.ring->keep_ahead(1), KeepAhead::enough);
}

TEST(OutputRing, SongEndingDuringPrerenderLeavesTheWriterOnTheEndBlock) {
    // 12 ticks of 1,000 frames end inside block 93 (12,000 = 93 x 128 + 96).
    RingFixture f(12);
    f.prerender();
    EXPECT_EQ(f.ring->write_block(), 93);
    EXPECT_EQ(f.ring->marker(93), kEndOfSongMarker);
    EXPECT_FALSE(f.silent(92));
    for (int b = 93; b < kRingBlocks; ++b) EXPECT_TRUE(f.silent(b)) << b;
    // The device plays through; the flag is set only once it has left the end block.
    for (int p = 0; p <= 93; ++p) {
        EXPECT_EQ(f.ring->keep_ahead(p), KeepAhead::enough) << p;
        EXPECT_FALSE(f.ring->song_finished()) << p;
    }
    EXPECT_EQ(f.ring->keep_ahead(94), KeepAhead::enough);
    EXPECT_TRUE(f.ring->song_finished());
}

TEST(OutputRing, AfterTheEndEveryBlockTheDeviceReachesIsSilent) {
    // The song ends while the ring is in steady state: the blocks after the end block that
    // were played already, and every block the device leaves from then on, become silence,
    // so the device never plays old audio between the end block and the stop.
    RingFixture f(300);  // 300,000 frames: ends inside block 2343 = 9 x 256 + 39
    f.prerender();
    int p = 0;
    int64_t guard = 0;
    while (!f.song->song_ended && guard++ < 10000) {
        f.fill(p);
        p = (p + 1) % kRingBlocks;
    }
    ASSERT_TRUE(f.song->song_ended);
    const int end_block = f.ring->write_block();
    EXPECT_EQ(end_block, 39);
    EXPECT_EQ(f.ring->marker(end_block), kEndOfSongMarker);
    // Play one full lap from here: every block the device reaches after the end block is silent.
    bool passed_end = false;
    for (int step = 0; step < kRingBlocks + 3; ++step) {
        const int q = (p + step) % kRingBlocks;
        EXPECT_EQ(f.ring->keep_ahead(q), KeepAhead::enough);  // nothing more to render: no spinning
        if (passed_end) {
            EXPECT_TRUE(f.silent(q)) << "block " << q;
        }
        if (q == end_block) passed_end = true;
        if (passed_end && q != end_block) {
            EXPECT_TRUE(f.ring->song_finished());
        }
    }
    EXPECT_TRUE(passed_end);
}

TEST(OutputRing, StopsCleanlyAfterTheSongHasEnded) {
    // The render thread with a fast silent device: the song ends, the flag is set, and the
    // stop handshake completes although the writer no longer moves.
    ImageSong s;
    s.machines = {master_record(441, 6, {1}), machine_record(MachineType::span)};
    s.end_tick = 100;  // 100,000 frames, about 2.3 s of audio
    CallLog log;
    auto song = probe_song(s, log);
    SilentDevice device(200.0);
    WavDump wav;
    OutputRing ring(*song, device, nullptr);
    ring.open_output();
    ASSERT_TRUE(ring.device_open());
    ring.start_playback();
    wait_for_the_song_end(ring);
    EXPECT_TRUE(ring.song_finished());
    ring.stop_playback();
    EXPECT_EQ(probe(*song, 1).frames_seen, 100000);
}

TEST(OutputRing, AFullDumpStopsGrowingWhileTheSongPlaysOn) {
    // A dump limited to 300 blocks (the player's is 4 GiB) holds the song's first 300 blocks
    // as a complete WAV file; the song still plays to its end (100,000 frames, 781 blocks).
    ImageSong s;
    s.machines = {master_record(441, 6, {1}), machine_record(MachineType::span)};
    s.end_tick = 100;
    CallLog log;
    auto song = probe_song(s, log);
    probe(*song, 1).left = 1000.0f;
    probe(*song, 1).right = -1000.0f;
    SilentDevice device(200.0);
    const auto path = std::filesystem::temp_directory_path() /
                      ("halvenmoor_ring_full_" + std::to_string(getpid()) + ".wav");
    WavDump wav(300 * 512);
    std::string error;
    ASSERT_TRUE(wav.create(path.string(), error)) << error;
    OutputRing ring(*song, device, &wav);
    ring.open_output();
    ring.start_playback();
    wait_for_the_song_end(ring);
    ring.stop_rendering();
    EXPECT_TRUE(ring.song_finished());
    EXPECT_EQ(probe(*song, 1).frames_seen, 100000);
    EXPECT_TRUE(wav.full());
    EXPECT_TRUE(wav.complete());
    ring.release_device();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(path);
    ASSERT_EQ(b.size(), 44u + 300u * 512u);
    const auto header = wav_header(36 + 300 * 512, 300 * 512);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), b.begin()));
    // Every frame as the source wrote it: loud, the right the left's negative.
    const auto sample = [&](size_t at) { return static_cast<int16_t>(b[at] | (b[at + 1] << 8)); };
    EXPECT_GT(sample(44), 0);
    for (size_t i = 44; i < b.size(); i += 4) {
        ASSERT_EQ(sample(i), sample(44)) << i;
        ASSERT_EQ(sample(i + 2), -sample(44)) << i;
    }
}

// A fast silent device that notes any reading of its position once it has been reset.
class WatchedDevice final : public SoundDevice {
  public:
    bool open() override { return true; }
    void start(const LoopBuffer& buffer) override { inner_.start(buffer); }
    std::chrono::steady_clock::time_point when_played(uint64_t frames) override {
        return inner_.when_played(frames);
    }
    uint64_t position() override {
        if (reset_.load()) read_after_reset_.store(true);
        return inner_.position();
    }
    void reset() override {
        reset_.store(true);
        inner_.reset();
    }
    void close() override {}
    bool read_after_reset() const { return read_after_reset_.load(); }

  private:
    SilentDevice inner_{20.0};
    std::atomic<bool> reset_{false};
    std::atomic<bool> read_after_reset_{false};
};

TEST(OutputRing, TheRenderThreadStopsBeforeTheDeviceIsReset) {
    // Were the position read after the reset (0), the ring would render up to a whole ring
    // more into the dump.
    for (int round = 0; round < 20; ++round) {
        RingFixture f;
        WatchedDevice device;
        OutputRing ring(*f.song, device, nullptr);
        ring.open_output();
        ring.start_playback();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
        ring.stop_rendering();
        const int64_t rendered = f.blocks();
        ring.release_device();
        EXPECT_FALSE(device.read_after_reset());
        EXPECT_EQ(f.blocks(), rendered);
    }
}

// A device that moves on a period at a time from a thread of its own: 1,024 frames every
// 2 ms. It rings the renderer after each period, or, as the ALSA feeder does, only once its
// position has reached the frame the renderer asked to be woken at.
class PeriodDevice final : public SoundDevice {
  public:
    static constexpr uint64_t kPeriod = 1024;
    explicit PeriodDevice(bool only_when_due) : only_when_due_(only_when_due) {}
    ~PeriodDevice() override { reset(); }
    bool open() override { return true; }
    void start(const LoopBuffer& buffer) override {
        stop_.store(false);
        mover_ = std::thread([this, buffer] {
            uint64_t rung_for = 0;
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const uint64_t position = position_.fetch_add(kPeriod) + kPeriod;
                periods_.fetch_add(1);
                const uint64_t due = buffer.wake_at->load();
                if (!only_when_due_) {
                    buffer.moved_on->ring();
                } else if (position >= due && due != rung_for) {
                    rung_for = due;
                    buffer.moved_on->ring();
                }
            }
        });
    }
    uint64_t position() override { return position_.load(); }
    void reset() override {
        stop_.store(true);
        if (mover_.joinable()) mover_.join();
    }
    void close() override {}
    uint64_t periods() const { return periods_.load(); }

  private:
    bool only_when_due_;
    std::thread mover_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> position_{0};
    std::atomic<uint64_t> periods_{0};
};

TEST(OutputRing, TheRenderThreadWakesAtMostOncePerPeriodAndOncePerBurstWhenAsked) {
    for (const bool only_when_due : {false, true}) {
        SCOPED_TRACE(only_when_due ? "rings when due" : "rings every period");
        RingFixture f(200);  // 200,000 frames
        PeriodDevice device(only_when_due);
        OutputRing ring(*f.song, device, nullptr);
        ring.open_output();
        ring.start_playback();
        wait_for_the_song_end(ring);
        ring.stop_rendering();
        const uint64_t periods = device.periods();
        ring.release_device();
        EXPECT_TRUE(ring.song_finished());
        EXPECT_EQ(probe(*f.song, 1).frames_seen, 200000);  // the whole song
        // One wake-up for each ring, its first round, and the stop.
        EXPECT_LE(ring.wake_ups(), periods + 2);
        if (only_when_due) {
            // Once per burst of the ring's played half, once at the end block, and the first
            // round; the stop may find it awake.
            const double bursts = static_cast<double>(periods * PeriodDevice::kPeriod) /
                                  (kRenderBurstBlocks * kBlockFrames);
            EXPECT_LE(static_cast<double>(ring.wake_ups()), bursts + 3.0);
        }
    }
}

TEST(OutputRing, OnTheSilentDeviceTheRenderThreadWakesOncePerBurst) {
    RingFixture f(100);  // 100,000 frames: 0.23 s at ten times real time
    SilentDevice device(10.0);
    OutputRing ring(*f.song, device, nullptr);
    ring.open_output();
    ring.start_playback();
    const auto start = std::chrono::steady_clock::now();
    wait_for_the_song_end(ring);
    ring.stop_rendering();
    const double played =
        10.0 * 44100.0 *
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ring.release_device();
    EXPECT_TRUE(ring.song_finished());
    EXPECT_EQ(probe(*f.song, 1).frames_seen, 100000);
    // Once per burst played, once at the end block, and the first round (a few more for the
    // rounding of the clock).
    EXPECT_LE(static_cast<double>(ring.wake_ups()),
              played / (kRenderBurstBlocks * kBlockFrames) * 1.1 + 4.0);
}

// A source each of whose blocks takes `cost` of its thread's CPU time, for `blocks` blocks.
class BusySource final : public BlockSource {
  public:
    BusySource(std::chrono::nanoseconds cost, int blocks) : cost_(cost), left_(blocks) {}
    bool render_block(int16_t* block) override {
        std::fill(block, block + 2 * kBlockFrames, int16_t{0});
        if (left_ == 0) return false;
        --left_;
        const auto until = thread_cpu_time() + cost_;
        while (thread_cpu_time() < until) {
        }
        return true;
    }

  private:
    std::chrono::nanoseconds cost_;
    int left_;
};

TEST(OutputRing, TheRenderClocksCountTheRenderingOfEveryBurst) {
    // 600 blocks of 100 us each, played at ten times real time: bursts of 12.8 ms of rendering
    // every 37 ms.
    constexpr auto kCost = std::chrono::microseconds(100);
    for (const size_t limit : {size_t{0}, size_t{2}, size_t{1000}}) {
        SCOPED_TRACE(limit);
        BusySource source(kCost, 600);
        SilentDevice device(10.0);
        OutputRing ring(source, device, nullptr);
        ring.count_render_time(limit);
        ring.open_output();
        ring.start_playback();
        wait_for_the_song_end(ring);
        ring.stop_rendering();
        ring.release_device();
        ASSERT_TRUE(ring.song_finished());
        const std::vector<RenderWake>& wakes = ring.render_wakes();
        ASSERT_EQ(wakes.size(), std::min<uint64_t>(limit, ring.wake_ups()));
        if (limit < 1000) continue;
        // The first wake-up finds the pre-rendered blocks; a later one finds all 600 and the
        // end block rendered. (Once the device has left the end block, the ring may ask the
        // source again; those calls cost nothing here and are not looked at.)
        EXPECT_EQ(wakes.front().blocks, uint64_t{kPrerenderBlocks});
        EXPECT_EQ(wakes.front().rendering.count(), 0);
        size_t end = 1;
        while (end < wakes.size() && wakes[end].blocks < 601) ++end;
        ASSERT_LT(end, wakes.size());
        EXPECT_EQ(wakes[end].blocks, 601u);
        for (size_t i = 1; i <= end; ++i) {
            SCOPED_TRACE(i);
            const RenderWake& a = wakes[i - 1];
            const RenderWake& b = wakes[i];
            const auto rendered = static_cast<int64_t>(b.blocks - a.blocks);
            const auto rendering = b.rendering - a.rendering;
            EXPECT_GT(b.woken, a.woken);
            // At least the blocks' own cost; within the render thread's time, which is within
            // the process's.
            EXPECT_GE(rendering, rendered * kCost);
            EXPECT_LE(rendering, b.thread_cpu - a.thread_cpu);
            EXPECT_LE(b.thread_cpu - a.thread_cpu,
                      b.process_cpu - a.process_cpu + std::chrono::microseconds(50));
        }
        // Besides the blocks' cost, only the ring's steps between them.
        const auto all = wakes[end].rendering;
        EXPECT_LT(all, (601 - kPrerenderBlocks) * kCost * 3 / 2 + std::chrono::milliseconds(5));
    }
}

TEST(OutputRing, TheStopWakesAWaitingRenderThread) {
    // A device that never moves on: the render thread sleeps until the stop rings it.
    RingFixture f;
    OutputRing ring(*f.song, f.device, nullptr);
    ring.open_output();
    ring.start_playback();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto stop = std::chrono::steady_clock::now();
    ring.stop_rendering();
    const auto took = std::chrono::steady_clock::now() - stop;
    ring.release_device();
    EXPECT_LT(took, kLongestRenderWait / 2);
    EXPECT_LE(ring.wake_ups(), 2u);
}

TEST(OutputRing, ADeviceThatCannotOpenRendersNothing) {
    ImageSong s;
    s.machines = {master_record(441, 6, {1}), machine_record(MachineType::span)};
    s.end_tick = 100;
    CallLog log;
    auto song = probe_song(s, log);
    AbsentDevice device;
    OutputRing ring(*song, device, nullptr);
    ring.open_output();
    EXPECT_FALSE(ring.device_open());
    ring.start_playback();
    ring.stop_playback();
    EXPECT_EQ(probe(*song, 1).process_calls, 0);
    EXPECT_FALSE(ring.song_finished());
}

}  // namespace
}  // namespace halvenmoor
