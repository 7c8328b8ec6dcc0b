// Plays halvenmoor's song as the player does (its stored image, the device HALVENMOOR_AUDIO
// chooses, the output ring and its render thread) for a few seconds in real time, and splits
// the process's CPU time into the rendering and the rest, in the same run and over the same
// wake-ups of the render thread:
//   all threads   CPU time of every thread of the process (CLOCK_PROCESS_CPUTIME_ID)
//   rendering     the render thread's CPU time inside its rendering steps, from its first
//                 look at the device after a wake-up to the end of the last block rendered
//                 (CLOCK_THREAD_CPUTIME_ID), so with its caches as cold as they are after
//                 each sleep
//   beyond        all threads minus rendering: the render thread's waits and wake-ups, the
//                 device's own threads (ALSA's feeder, the sound server's client thread), and
//                 the main thread (asleep here, as the player's is on its wait)
// The window runs from the first wake-up after SETTLE seconds over WAKES more wake-ups, so it
// holds whole bursts of rendering (on the silent device a wake-up is a burst). Run by
// bench/cpu_share.sh.
//
//   render_share [WAKES (7)] [SETTLE (1.0)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound_device_choice.h"
#include "player/machine_factory.h"
#include "player/output_ring.h"
#include "player/song_image.h"

namespace halvenmoor {
namespace {

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int run(size_t wake_ups, double settle) {
    std::ifstream in(HALVENMOOR_IMAGE, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::string note;
    const char* setting = std::getenv("HALVENMOOR_AUDIO");
    auto device = choose_sound_device(setting, note);
    auto song = decode_song(image);
    create_machines(*song);
    OutputRing ring(*song, *device, nullptr);
    ring.count_render_time(4096);
    ring.open_output();
    if (!ring.device_open()) {
        std::fprintf(stderr, "render_share: the sound device cannot be opened\n");
        return 1;
    }
    ring.start_playback();
    const auto started = std::chrono::steady_clock::now();
    // The render thread wakes once a burst; two more than asked for, so that the last one
    // asked for has happened.
    const double burst = (kRenderBurstBlocks + 4.0) * kBlockFrames / 44100.0;
    std::this_thread::sleep_until(
        started +
        std::chrono::duration<double>(settle + burst * static_cast<double>(wake_ups + 2)));
    ring.stop_rendering();
    ring.release_device();

    const std::vector<RenderWake>& wakes = ring.render_wakes();
    size_t first = 0;
    while (first < wakes.size() && seconds(wakes[first].woken - started) < settle) ++first;
    const size_t last = first + wake_ups;
    if (last >= wakes.size()) {
        std::fprintf(stderr, "render_share: the render thread woke only %zu times\n", wakes.size());
        return 1;
    }
    const RenderWake& a = wakes[first];
    const RenderWake& b = wakes[last];
    const double wall = seconds(b.woken - a.woken);
    const auto pct = [wall](std::chrono::nanoseconds cpu) {
        return 100.0 * std::chrono::duration<double>(cpu).count() / wall;
    };
    const auto all = b.process_cpu - a.process_cpu;
    const auto rendering = b.rendering - a.rendering;
    const auto render_thread = b.thread_cpu - a.thread_cpu;
    const double song_seconds = static_cast<double>((b.blocks - a.blocks) * kBlockFrames) / 44100.0;
    std::printf(
        "same run, %s%s%s: all threads %.3f %% = rendering %.3f %% + beyond rendering %.3f %% "
        "(render thread outside rendering %.3f %%, other threads %.3f %%); %.2f s of song "
        "rendered in %.2f s, %zu wake-ups of the render thread (%.1f/s)\n",
        setting != nullptr ? setting : "default", note.empty() ? "" : " - ", note.c_str(), pct(all),
        pct(rendering), pct(all - rendering), pct(render_thread - rendering),
        pct(all - render_thread), song_seconds, wall, last - first,
        static_cast<double>(last - first) / wall);
    return 0;
}

}  // namespace
}  // namespace halvenmoor

int main(int argc, char** argv) {
    const int wake_ups = argc > 1 ? std::atoi(argv[1]) : 7;
    const double settle = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (wake_ups < 1 || wake_ups > 1000 || !(settle >= 0.0 && settle <= 60.0)) {
        std::fprintf(stderr, "usage: render_share [WAKES (1 to 1000)] [SETTLE (0 to 60 s)]\n");
        return 2;
    }
    return halvenmoor::run(static_cast<size_t>(wake_ups), settle);
}
