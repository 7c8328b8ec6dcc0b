/*
 * Turns the setting's text into a device and a note, testing exact words and prefixes in turn.
 * Settings that cannot be used end in the silent device at normal speed, so the caller gets a
 * device object for every text. An ALSA device comes back already open.
 */
#include "sound_device_choice.h"

#include <cstdlib>
#include <string_view>

#include "alsa_device.h"
#include "silent_device.h"

namespace halvenmoor {
namespace {

// The ALSA PCM `name`, opened; the silent device, with a note, when it does not open.
std::unique_ptr<SoundDevice> open_alsa(const std::string& name, std::string& note) {
    auto alsa = std::make_unique<AlsaDevice>(name);
    if (alsa->open()) return alsa;
    // The failed device is destroyed on return, so its error text goes into the note first.
    note = "no sound device (ALSA \"" + name + "\": " + alsa->error() +
           "); playing silently in real time";
    return std::make_unique<SilentDevice>(1.0);
}

}  // namespace

std::unique_ptr<SoundDevice> choose_sound_device(const char* setting, std::string& note) {
    // Only a null setting selects the default; an empty one matches no case and reaches the last
    // note.
    const std::string_view s = setting ? setting : "alsa";
    note.clear();
    if (s == "none") return std::make_unique<AbsentDevice>();
    if (s == "silent") {
        note = "playing silently in real time (HALVENMOOR_AUDIO=silent)";
        return std::make_unique<SilentDevice>(1.0);
    }
    if (s.starts_with("silent:")) {
        const std::string number(s.substr(7));
        char* end = nullptr;
        const double speed = std::strtod(number.c_str(), &end);
        // The whole text must be a number: "2x" stops at the x and is refused. So are "0", "-1"
        // and "nan", as no comparison with NaN holds; "1e4" just fits.
        if (!number.empty() && end && *end == '\0' && speed > 0.0 && speed <= 10000.0) {
            note = "playing silently at " + number + " times real time";
            return std::make_unique<SilentDevice>(speed);
        }
        note = "HALVENMOOR_AUDIO=" + std::string(s) +
               ": the speed must be a number above 0; playing silently in real time";
        return std::make_unique<SilentDevice>(1.0);
    }
    if (s == "alsa") return open_alsa("default", note);
    if (s.starts_with("alsa:")) {
        const std::string name(s.substr(5));
        if (!name.empty()) return open_alsa(name, note);
        note = "HALVENMOOR_AUDIO=alsa: names no PCM; playing silently in real time";
        return std::make_unique<SilentDevice>(1.0);
    }
    note = "HALVENMOOR_AUDIO=" + std::string(s) +
           " is not one of alsa, alsa:NAME, silent, silent:N, none; playing silently in "
           "real time";
    return std::make_unique<SilentDevice>(1.0);
}

}  // namespace halvenmoor
