#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "player/param_layout.h"

namespace halvenmoor::songtool {

// What songtool knows of particular machine types beyond the type table: the blocks their
// machines fill in at creation, and the checks that need a machine's settings over time.

// The creation-time block that a machine of `type` takes where a song leaves a field out
// (its global block's size; 0xFF/0xFFFF entries mean "no value"), or an empty span for the
// types whose machines start neutral by themselves.
std::span<const uint8_t> creation_defaults(uint8_t type);

// One global block of a vardelay machine as the song gives it: the initial block or a
// pattern row (8 bytes, no-value markers where a word is not given).
struct VardelayBlock {
    const uint8_t* bytes = nullptr;
    bool initial = false;
};

// Warns about every block of one vardelay machine that may ask for a longer delay than the
// machine's ring holds. The machine keeps each word until a block gives it again, so a row
// that gives only one of delay_time and lfo_depth plays with whatever the other word holds
// then. The sequence is not followed; instead the other word is taken at the largest value
// that the initial block or any row of the machine gives it (the initial block's missing
// words count as 0, where the machine starts). The delay grows with both words, so every
// setting the machine can reach is covered by one of these checks: a warning may come for a
// combination that the sequence never plays, but none is missed. `report(i, problem)` gets
// the index into `blocks` and the warning.
void check_vardelay_blocks(std::span<const VardelayBlock> blocks,
                           const std::function<void(size_t, const Problem&)>& report);

}  // namespace halvenmoor::songtool
