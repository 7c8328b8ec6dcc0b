// The ALSA device in this process, behind the output ring: what reaches ALSA, how its
// position moves, and how it behaves on a device that keeps no time.
#include "platform/alsa_device.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "child_process.h"
#include "pulse_server.h"
#include "ring_playback.h"

namespace halvenmoor {
namespace {

using namespace testing;

constexpr size_t kHeaderBytes = 44;

// Checks that `delivered` (raw 16-bit frames as ALSA received them) starts with the WAV
// dump's data, unchanged, and holds only silence after it.
void expect_dump_then_silence(const std::vector<uint8_t>& delivered,
                              const std::vector<uint8_t>& wav) {
    ASSERT_GT(wav.size(), kHeaderBytes);
    const size_t data = wav.size() - kHeaderBytes;
    ASSERT_GE(delivered.size(), data);
    size_t first_difference = data;
    for (size_t i = 0; i < data && first_difference == data; ++i)
        if (delivered[i] != wav[kHeaderBytes + i]) first_difference = i;
    EXPECT_EQ(first_difference, data)
        << "the delivered audio differs from the dump at byte " << first_difference << " (frame "
        << first_difference / 4 << ")";
    size_t noise = 0;
    for (size_t i = data; i < delivered.size(); ++i) noise += delivered[i] != 0;
    EXPECT_EQ(noise, 0u) << "bytes after the song that are not silence";
}

TEST(AlsaDevice, DeliversEveryRenderedBlockInOrderThenSilence) {
    // The file plugin writes what the feeder hands to ALSA; its slave, the null PCM, takes
    // it as fast as it comes, so the feeder's clock pacing keeps this in real time.
    const fs::path dir = fresh_folder("file");
    const fs::path raw = dir / "delivered.raw";
    AlsaDevice device("file:FILE=" + raw.string() + ",FORMAT=raw");
    ASSERT_TRUE(device.open()) << device.error();
    // Periods of 20 to 40 ms in a buffer of 100 to 200 ms, most of which the feeder fills.
    EXPECT_GE(device.period_frames(), 882u);
    EXPECT_LE(device.period_frames(), 1764u);
    EXPECT_GE(device.buffer_frames(), 4410u);
    EXPECT_LE(device.buffer_frames(), 8820u);
    EXPECT_GE(device.fill_frames(), 4410u);
    EXPECT_LE(device.fill_frames(), device.buffer_frames());

    // 50 ticks: 50,000 frames, 390 blocks and a part, so the ring wraps once.
    auto song = ramp_song(50);
    WavDump wav;
    std::string error;
    ASSERT_TRUE(wav.create((dir / "dump.wav").string(), error)) << error;
    const Playback run = play_song(*song, device, &wav, std::chrono::seconds(20));
    ASSERT_TRUE(run.opened);
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(run.position_went_back);
    device.close();
    EXPECT_EQ(wav.data_bytes(), 390u * 512);
    expect_dump_then_silence(read_file(raw), read_file(dir / "dump.wav"));
    EXPECT_EQ(device.recoveries().underruns, 0u);
}

TEST(AlsaDevice, OnADeviceThatKeepsNoTimeThePositionFollowsTheClock) {
    // ALSA's null PCM takes every write at once and never holds anything.
    AlsaDevice device("null");
    ASSERT_TRUE(device.open()) << device.error();
    std::vector<int16_t> ring(2 * 32768, 0);
    std::atomic<uint64_t> published{256};
    const auto start = std::chrono::steady_clock::now();
    device.start(LoopBuffer{ring.data(), 32768, &published});
    uint64_t last = 0;
    bool went_back = false;
    bool ran_ahead = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400)) {
        const uint64_t p = device.position();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        went_back |= p < last;
        ran_ahead |= static_cast<double>(p) > elapsed * 44100.0;
        last = p;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(went_back);
    EXPECT_FALSE(ran_ahead);
    // It does move on: about 400 ms, less the last top-up (two periods) not yet counted.
    EXPECT_GT(last, 44100u / 4);
    device.reset();
    EXPECT_EQ(device.position(), 0u);
    device.close();
}

TEST(AlsaDevice, PlaysInRealTimeThroughASoundServer) {
    if (!pulseaudio_installed())
        GTEST_SKIP() << "PulseAudio is not installed (scripts/test installs it)";
    PulseServer server;
    ASSERT_TRUE(server.running());
    ClientEnvironment environment(server);
    // The server's PCM by name: ALSA reads its configuration once per process, maybe before
    // this server ran, so `default` may not lead to it here (the player tests check that).
    AlsaDevice device("pulse");
    ASSERT_TRUE(device.open()) << device.error();
    // Periods of 20 to 40 ms in a buffer of 100 to 200 ms, as the server grants them.
    EXPECT_GE(device.period_frames(), 882u);
    EXPECT_LE(device.period_frames(), 1764u);
    EXPECT_GE(device.buffer_frames(), 4410u);
    EXPECT_LE(device.buffer_frames(), 8820u);
    std::printf("through PulseAudio: periods of %llu frames, a buffer of %llu, %llu kept filled\n",
                static_cast<unsigned long long>(device.period_frames()),
                static_cast<unsigned long long>(device.buffer_frames()),
                static_cast<unsigned long long>(device.fill_frames()));
    auto song = ramp_song(100);  // 100,000 frames: 2.268 s
    const double length = 100000.0 / 44100.0;
    const Playback run = play_song(*song, device, nullptr, std::chrono::seconds(20));
    device.close();
    ASSERT_TRUE(run.opened);
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(run.position_went_back);
    // The song cannot be over before it has been played (less what the server's latency
    // estimate may be off by), and ends soon after.
    EXPECT_GE(run.seconds_to_finish, length - 0.05);
    EXPECT_LE(run.seconds_to_finish, length + 0.74 + 0.1);
    EXPECT_EQ(device.recoveries().underruns, 0u);
    EXPECT_FALSE(device.lost());
    // The render thread woke when the position had reached the frame it asked for: once per
    // burst of half the ring, once at the end block and its first round; or when the server
    // kept it waiting longer than kLongestRenderWait; and not in between.
    const double bursts =
        (run.seconds_to_finish * 44100.0 + static_cast<double>(device.fill_frames())) /
        (kRenderBurstBlocks * kBlockFrames);
    const double waits =
        run.seconds_to_finish / std::chrono::duration<double>(kLongestRenderWait).count();
    EXPECT_LE(static_cast<double>(run.render_wake_ups), bursts + waits + 3.0);
    std::printf(
        "song of %.3f s finished after %.3f s through PulseAudio; the render thread woke %llu "
        "times (%.1f bursts)\n",
        length, run.seconds_to_finish, static_cast<unsigned long long>(run.render_wake_ups),
        bursts);
}

class AlsaStall : public ::testing::TestWithParam<int> {};

TEST_P(AlsaStall, AServerThatStallsIsRecoveredAndPlaysOn) {
    // A server held still for half a second to two seconds (as under heavy load) lets the
    // stream run dry. The stream is recovered and prepared afresh, and the song plays on
    // through it to its end: no fallback to the silent device, and the server's monitor of its
    // sink hears the rest of the song after the stall. (Here a stall of two seconds runs the
    // stream dry, and the recovery counts an underrun; the shorter ones the server may ride out.)
    const int stall_ms = GetParam();
    if (!pulseaudio_installed())
        GTEST_SKIP() << "PulseAudio is not installed (scripts/test installs it)";
    PulseServer server;
    ASSERT_TRUE(server.running());
    ClientEnvironment environment(server);
    AlsaDevice device("pulse");
    ASSERT_TRUE(device.open()) << device.error();
    auto song = ramp_song(100);  // 2.268 s, every frame loud
    const fs::path dir = fresh_folder("stall_" + std::to_string(stall_ms));
    std::optional<Child> monitor;
    std::atomic<bool> played{false};
    std::thread staller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(server.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        kill(server.pid(), SIGCONT);
        // Into a file: nothing reads the child's stdout while the song plays.
        monitor.emplace(ChildOptions{{"/bin/sh", "-c",
                                      "exec /usr/bin/parec -d test.monitor --raw --format=s16le "
                                      "--rate=44100 --channels=2 >heard.raw"},
                                     server.environment(),
                                     dir,
                                     Input::dev_null});
        // A child started here is sent SIGTERM when the thread that started it ends.
        while (!played.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const Playback run = play_song(*song, device, nullptr, std::chrono::seconds(20));
    played.store(true);
    staller.join();
    device.close();
    kill(monitor->pid(), SIGTERM);
    monitor->finish(std::chrono::seconds(10));
    const std::vector<uint8_t> heard = read_file(dir / "heard.raw");
    ASSERT_TRUE(run.opened);
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(run.position_went_back);
    EXPECT_FALSE(device.lost());
    // About 1.7 s of the song were left at the stall; the monitor hears most of it.
    size_t sounding = 0;
    for (size_t i = 0; i + 4 <= heard.size(); i += 4)
        sounding += (heard[i] | heard[i + 1] | heard[i + 2] | heard[i + 3]) != 0;
    EXPECT_GT(sounding, 44100u) << heard.size() / 4 << " frames heard after the stall";
    std::printf(
        "after a stall of %.1f s: %llu underruns, %zu of %zu frames heard after it sounding; "
        "%.3f s to the end\n",
        stall_ms / 1000.0, static_cast<unsigned long long>(device.recoveries().underruns), sounding,
        heard.size() / 4, run.seconds_to_finish);
}

INSTANTIATE_TEST_SUITE_P(StallLengths, AlsaStall, ::testing::Values(500, 800, 2000),
                         [](const ::testing::TestParamInfo<int>& stall) {
                             return std::to_string(stall.param) + "ms";
                         });

TEST(AlsaDevice, ADeviceThatCannotOpenSaysWhy) {
    AlsaDevice device("no_such_pcm_here");
    EXPECT_FALSE(device.open());
    EXPECT_FALSE(device.error().empty());
    device.reset();  // harmless on a closed device
    device.close();
    EXPECT_EQ(device.position(), 0u);
}

}  // namespace
}  // namespace halvenmoor
