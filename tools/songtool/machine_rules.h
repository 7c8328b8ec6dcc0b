#pragma once

#include <cstdint>
#include <span>

#include "player/machine_types.h"

namespace halvenmoor::songtool {

// The creation-time block that a machine of `type` takes where a song leaves a field out
// (its global block's size; 0xFF/0xFFFF entries mean "no value"), or an empty span for the
// types whose machines start neutral by themselves. The machine type's row says which.
inline std::span<const uint8_t> creation_defaults(uint8_t type) {
    const MachineTypeInfo* info = machine_type_info(type);
    if (info == nullptr || info->creation_defaults == nullptr) return {};
    return info->creation_defaults();
}

}  // namespace halvenmoor::songtool
