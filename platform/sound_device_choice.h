#pragma once

#include <memory>
#include <string>

#include "sound_device.h"

namespace halvenmoor {

// The device that HALVENMOOR_AUDIO asks for (`setting` null when unset): alsa (the
// default PCM), alsa:NAME (the PCM called NAME), silent, silent:N (N times real time),
// none. An ALSA device is opened here, and the silent device takes its place when it does
// not open. Anything the player should tell the user about the choice goes into `note`
// (one line, or empty).
std::unique_ptr<SoundDevice> choose_sound_device(const char* setting, std::string& note);

}  // namespace halvenmoor
