#pragma once

#include <functional>
#include <memory>

#include "song.h"

namespace halvenmoor {

// Sets the first tempo, then creates every machine in record order: construct, init,
// set_track_count (types with per-track parameters), the initial blocks, one tick. Machine i
// is complete before machine i+1 is constructed, so a machine's init may build tables that
// later machines of its type share. Throws SongImageError for a type this build lacks.
void create_machines(Song& song);

// The same with another source of machine objects (tests observe the factory with it).
using MachineCreator =
    std::function<std::unique_ptr<Machine>(uint8_t type, const SongTiming& timing)>;
void create_machines(Song& song, const MachineCreator& creator);

}  // namespace halvenmoor
