#include "machine_rules.h"

#include <algorithm>
#include <array>
#include <string>

#include "machines/delays/vardelay_machine.h"
#include "machines/filters/pfilter_machine.h"
#include "machines/filters/sreverb_machine.h"
#include "player/machine.h"
#include "player/machine_types.h"

namespace halvenmoor::songtool {
namespace {

// Word offsets in vardelay's global block.
constexpr int kDepthOffset = 1;
constexpr int kDelayOffset = 3;
constexpr uint16_t kNoWord = 0xFFFF;

void write_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// fungus: oscillator 2's transpose and fine ratios start at 0, which holds oscillator 2
// still; a song that leaves them out gets them at 64, the voice's own pitch.
constexpr std::array<uint8_t, 48> kFungusDefaults = [] {
    std::array<uint8_t, 48> b{};
    b.fill(0xFF);
    b[6] = 64;  // osc2_transpose
    b[7] = 64;  // osc2_fine
    return b;
}();

}  // namespace

std::span<const uint8_t> creation_defaults(uint8_t type) {
    switch (static_cast<MachineType>(type)) {
        case MachineType::fungus:
            return kFungusDefaults;
        case MachineType::pfilter:
            return PfilterMachine::creation_defaults();
        case MachineType::sreverb:
            return SreverbMachine::creation_defaults();
        default:
            return {};
    }
}

void check_vardelay_blocks(std::span<const VardelayBlock> blocks,
                           const std::function<void(size_t, const Problem&)>& report) {
    // The largest value each word can hold at any time.
    uint16_t max_depth = 0, max_delay = 0;
    for (const VardelayBlock& b : blocks) {
        if (b.bytes == nullptr) continue;
        const uint16_t depth = read_u16(b.bytes + kDepthOffset);
        const uint16_t delay = read_u16(b.bytes + kDelayOffset);
        if (depth != kNoWord) max_depth = std::max(max_depth, depth);
        if (delay != kNoWord) max_delay = std::max(max_delay, delay);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        const VardelayBlock& b = blocks[i];
        if (b.bytes == nullptr) continue;
        const bool has_depth = read_u16(b.bytes + kDepthOffset) != kNoWord;
        const bool has_delay = read_u16(b.bytes + kDelayOffset) != kNoWord;
        // A row that gives neither word leaves the delay where an earlier block set it.
        if (!b.initial && !has_depth && !has_delay) continue;
        std::array<uint8_t, 8> merged;
        std::copy_n(b.bytes, merged.size(), merged.begin());
        std::string note;
        // The initial block's missing words are the machine's starting 0, which
        // validate_block assumes for a no-value word.
        if (!b.initial && !has_depth) {
            write_u16(merged.data() + kDepthOffset, max_depth);
            note = " (taking lfo_depth at " + std::to_string(max_depth) +
                   ", the largest this machine's blocks give: the row keeps the lfo_depth "
                   "that an earlier block set)";
        } else if (!b.initial && !has_delay) {
            write_u16(merged.data() + kDelayOffset, max_delay);
            note = " (taking delay_time at " + std::to_string(max_delay) +
                   ", the largest this machine's blocks give: the row keeps the delay_time "
                   "that an earlier block set)";
        }
        Problems problems;
        VardelayMachine::validate_block(merged.data(), problems);
        for (Problem& p : problems) {
            p.message += note;
            report(i, p);
        }
    }
}

}  // namespace halvenmoor::songtool
