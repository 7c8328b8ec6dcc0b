// ring_stress [SONG]: plays one of imagegen's built-in songs (default `long`, 40 s) through
// the device HALVENMOOR_AUDIO chooses, as the player does, and reports what the sound
// device recovered from, the longest gap between two polls of the render thread, and the
// CPU time used while playing. bench/stress.sh runs it with every other core busy.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/sound_device_choice.h"
#include "player/image_writer.h"
#include "player/player_entry.h"
#include "tools/imagegen/builtin_songs.h"

namespace {

double cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace halvenmoor;
    const std::string name = argc > 1 ? argv[1] : "long";
    ImageSong image;
    if (!builtin_song(name, image)) {
        std::fprintf(stderr, "ring_stress: no built-in song %s\n", name.c_str());
        return 1;
    }
    const auto stored = store_image(encode_image(image));
    std::string note;
    auto device = choose_sound_device(std::getenv("HALVENMOOR_AUDIO"), note);
    if (!note.empty()) std::fprintf(stderr, "ring_stress: %s\n", note.c_str());
    auto player = load_song(stored, "", std::move(device));
    if (!player->ring->device_open()) {
        std::fprintf(stderr, "ring_stress: the device did not open\n");
        return 1;
    }
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    player->ring->start_playback();
    while (!player->ring->song_finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    player->ring->stop_playback();
    const DeviceRecoveries r = player->device->recoveries();
    const double gap_ms =
        std::chrono::duration<double, std::milli>(player->ring->largest_poll_gap()).count();
    std::printf(
        "song %s: played %.2f s; underruns %llu, suspends %llu; largest gap between "
        "render polls %.2f ms; CPU %.3f s (%.2f %% of one core)\n",
        name.c_str(), wall, static_cast<unsigned long long>(r.underruns),
        static_cast<unsigned long long>(r.suspends), gap_ms, cpu, 100.0 * cpu / wall);
    return 0;
}
