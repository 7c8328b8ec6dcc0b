#pragma once

#include <cstdio>
#include <string>

#include "song.h"

namespace halvenmoor {

// One line per machine slot: index, type name, cycles spent in process, frames processed,
// cycles per frame, and "mute" when the machine is muted. A slot that processed nothing
// (always the master) shows 0 cycles per frame.
std::string profile_report(const Song& song);
void print_profile(const Song& song, std::FILE* out);

}  // namespace halvenmoor
