/*
 * Turns the cycle and sample totals kept in the song's slots into text; run_player prints it after
 * stopping the render thread, when rendering no longer changes them.
 */
#include "profile_report.h"

#include <string>

#include "machine_types.h"

namespace halvenmoor {

std::string profile_report(const Song& song) {
    std::string report;
    for (size_t i = 0; i < song.slots.size(); ++i) {
        const MachineSlot& slot = song.slots[i];
        // The test avoids dividing by zero; 3000 cycles over 128 samples give 23.4, printed as 23.
        const double per_sample = slot.samples > 0.0 ? slot.cycles / slot.samples : 0.0;
        const std::string name(machine_type_info(slot.type)->name);
        char line[160];
        std::snprintf(line, sizeof line,
                      "%2d = %12s: %12.0f (%8.0f samples, %1.0f clocks per sample) %s\n",
                      static_cast<int>(i), name.c_str(), slot.cycles, slot.samples, per_sample,
                      slot.mute ? "mute" : "");
        report += line;
    }
    return report;
}

void print_profile(const Song& song, std::FILE* out) {
    const std::string report = profile_report(song);
    std::fputs(report.c_str(), out);
    std::fflush(out);
}

}  // namespace halvenmoor
