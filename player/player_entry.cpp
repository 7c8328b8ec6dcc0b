#include "player_entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "machine_factory.h"
#include "platform/console.h"
#include "platform/sound_device_choice.h"
#include "platform/stop_signals.h"
#include "profile_report.h"
#include "song_image.h"

namespace halvenmoor {
namespace {

void say(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
}

}  // namespace

std::unique_ptr<Player> load_song(std::span<const uint8_t> stored_image,
                                  const std::string& wav_path,
                                  std::unique_ptr<SoundDevice> device) {
    auto player = std::make_unique<Player>();
    player->song = decode_song(stored_image);
    create_machines(*player->song);
    player->device = std::move(device);
    bool dumping = false;
    if (!wav_path.empty()) {
        std::string error;
        dumping = player->wav.create(wav_path, error);
        if (!dumping)
            std::fprintf(stderr, "halvenmoor: cannot create %s; playing without a dump\n",
                         error.c_str());
    }
    player->ring = std::make_unique<OutputRing>(*player->song, *player->device,
                                                dumping ? &player->wav : nullptr);
    player->ring->open_output();
    return player;
}

int run_player(int argc, char** argv, std::span<const uint8_t> stored_image) {
    // Exactly one argument, exactly "-wav", switches the dump on.
    const bool dump = argc == 2 && std::strcmp(argv[1], "-wav") == 0;
    install_stop_signals();
    Console console;

    std::string note;
    auto device = choose_sound_device(std::getenv("HALVENMOOR_AUDIO"), note);
    if (!note.empty()) std::fprintf(stderr, "halvenmoor: %s\n", note.c_str());

    std::unique_ptr<Player> player;
    try {
        player = load_song(stored_image, dump ? kWavFileName : "", std::move(device));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halvenmoor: the embedded song cannot be played: %s\n", e.what());
        return 1;
    }
    if (!player->ring->device_open())
        std::fprintf(stderr,
                     "halvenmoor: the sound device cannot be opened; press a key to quit\n");

    say("Now playing: Zumrik - Halvenmoor\n");
    say(dump ? "Dumping wav...\n" : "Run with -wav flag to dump song to .wav\n");
    player->ring->start_playback();
    say("Press a key to stop...\n");
    while (!console.key_pending() && !player->ring->song_finished() && !stop_signal_received())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("Stopping...\n");
    player->ring->stop_playback();
    const DeviceRecoveries recovered = player->device->recoveries();
    if (recovered.underruns > 0 || recovered.suspends > 0)
        std::fprintf(stderr,
                     "halvenmoor: the sound device had %llu underruns and %llu suspends; "
                     "the sound had gaps there\n",
                     static_cast<unsigned long long>(recovered.underruns),
                     static_cast<unsigned long long>(recovered.suspends));
    if (player->wav.write_failed())
        std::fprintf(stderr, "halvenmoor: writing %s failed; the dump is incomplete\n",
                     kWavFileName);
    print_profile(*player->song, stdout);
    return 0;
}

}  // namespace halvenmoor
