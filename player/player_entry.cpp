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

// Completes the dump (the render thread has stopped) and says on stderr what went wrong:
// false when the file does not hold all that was rendered.
bool complete_dump(WavDump& wav) {
    const bool written = wav.complete();
    const std::string held = audio_duration(wav.data_bytes() / 4);
    if (!written)
        std::fprintf(stderr, "halvenmoor: writing %s failed (%s); it holds the first %s\n",
                     kWavFileName, wav.error().c_str(), held.c_str());
    else if (wav.full())
        std::fprintf(stderr,
                     "halvenmoor: %s is full: a WAV file holds at most 4 GiB (6:45:47 of "
                     "audio); it holds the first %s, the rest of the song is not in it\n",
                     kWavFileName, held.c_str());
    return written && !wav.full();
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
        player->dump_failed = !dumping;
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
    // Asleep until a key, a stop signal or the song's end. Without an eventfd to wait on
    // (none could be made) it looks every 10 ms.
    const int events[] = {stop_signal_fd(), player->ring->song_finished_fd()};
    const int timeout_ms = events[0] < 0 || events[1] < 0 ? 10 : -1;
    while (!console.wait_for_key(events, timeout_ms) && !stop_signal_received() &&
           !player->ring->song_finished()) {
    }
    // From here on a second stop signal exits at once.
    unblock_waited_signals();
    say("Stopping...\n");
    // Nothing more is rendered into the dump; the dump and the profile are done before the
    // device is let go, so that a device that is slow to let go (a sound server that has
    // stalled) delays only the exit, and for at most kDeviceReleaseLimit.
    player->ring->stop_rendering();
    bool dump_ok = !player->dump_failed;
    if (dump && dump_ok) dump_ok = complete_dump(player->wav);
    print_profile(*player->song, stdout);
    player->ring->release_device(kDeviceReleaseLimit);
    const DeviceRecoveries recovered = player->device->recoveries();
    if (recovered.underruns > 0 || recovered.suspends > 0)
        std::fprintf(stderr,
                     "halvenmoor: the sound device had %llu underruns and %llu suspends; "
                     "the sound had gaps there\n",
                     static_cast<unsigned long long>(recovered.underruns),
                     static_cast<unsigned long long>(recovered.suspends));
    return dump_ok ? 0 : 1;
}

}  // namespace halvenmoor
