#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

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

// Everything the player and the song tool know of one machine type, in one row of the type
// table (machine_registry.cpp). A machine class gives the row its facts as static members:
// kGlobalBytes and kTrackBytes (checked against its layout at compile time), kParamLayout,
// and where it has them validate_setup, creation_defaults, check_blocks and kMaxInitBytes.
struct MachineTypeInfo {
    MachineType type = MachineType::master;
    std::string_view name;  // at most 15 characters
    uint16_t global_bytes = 0;  // G
    uint16_t track_bytes = 0;   // P
    // Null for a type whose machine is not built (the master has no machine object).
    std::unique_ptr<Machine> (*create)(const SongTiming& timing) = nullptr;
    // Memory that one machine of the type takes at most: its object and what its init
    // allocates. Tables that all machines of a type share are not counted.
    size_t machine_bytes = 0;
    const ParamLayout* params = nullptr;
    // Checks of init data and track count beyond what the layout's ranges say; may be null.
    void (*validate_setup)(std::span<const uint8_t> init_data, uint16_t track_count,
                           Problems& problems) = nullptr;
    // The creation-time global block that the song tool starts from where a song leaves a
    // field out (no-value markers elsewhere); null for types that start neutral by themselves.
    std::span<const uint8_t> (*creation_defaults)() = nullptr;
    // The song tool's checks across all the global blocks that one machine is given (its
    // initial block first, then every pattern row); null where there are none.
    void (*check_blocks)(std::span<const GivenBlock> blocks, const BlockReport& report) = nullptr;
};

// Entry for `type`, or null when the type is not one of the 13.
const MachineTypeInfo* machine_type_info(uint8_t type);
inline const MachineTypeInfo& machine_type_info(MachineType type) {
    return *machine_type_info(static_cast<uint8_t>(type));
}

// Every type in type order, the master first.
std::span<const MachineTypeInfo> machine_types();

// The master's own 5-byte block: bytes 0-1 are not read by the player.
const ParamLayout& master_param_layout();

}  // namespace halvenmoor
