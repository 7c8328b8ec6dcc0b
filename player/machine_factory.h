#pragma once

#include "song.h"

namespace halvenmoor {

// Sets the first tempo, then creates every machine in record order: construct, init,
// set_track_count (types with per-track parameters), the initial blocks, one tick. Machine i
// is complete before machine i+1 is constructed, so a machine's init may build tables that
// later machines of its type share. Throws SongImageError for a type this build lacks.
void create_machines(Song& song);

}  // namespace halvenmoor
