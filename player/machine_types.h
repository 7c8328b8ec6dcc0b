#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "machine.h"
#include "param_layout.h"
#include "song_timing.h"

namespace halvenmoor {

enum class MachineType : uint8_t {
    master = 0,
    fungus = 1,
    scomp = 2,
    sdist = 3,
    parameq = 4,
    sreverb = 5,
    vardelay = 6,
    samplegen = 7,
    span = 8,
    zdelay = 9,
    scompII = 10,
    slimit = 11,
    pfilter = 12,
};

inline constexpr int kMachineTypeCount = 13;

// One entry of the type table: its name (at most 15 characters), its block sizes, and what
// this build knows of it. `create` is null for a type whose machine is not built yet.
struct MachineTypeInfo {
    std::string_view name;
    uint16_t global_bytes;  // G
    uint16_t track_bytes;   // P
    std::unique_ptr<Machine> (*create)(const SongTiming& timing) = nullptr;
    // Memory that one machine of the type takes at most: its object and what its init
    // allocates. Tables that all machines of a type share are not counted.
    size_t machine_bytes = 0;
    const ParamLayout* params = nullptr;
    // Checks of init data and track count beyond what the layout's ranges say; may be null.
    void (*validate_setup)(std::span<const uint8_t> init_data, uint16_t track_count,
                           Problems& problems) = nullptr;
};

// Entry for `type`, or null when the type is not one of the 13.
const MachineTypeInfo* machine_type_info(uint8_t type);

// The master's own 5-byte block: bytes 0-1 are not read by the player.
const ParamLayout& master_param_layout();

}  // namespace halvenmoor
