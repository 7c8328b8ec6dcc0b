#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenmoor {

// What validation found. Warnings do not stop a compile.
struct Problem {
    bool warning = false;
    std::string message;
};
using Problems = std::vector<Problem>;

// One global block of a machine as a song gives it, for checks across a machine's blocks:
// the initial block or a pattern row (no-value markers where a field is not given).
struct GivenBlock {
    const uint8_t* bytes = nullptr;
    bool initial = false;
};
// Where such a check reports: the index into the blocks, and what is wrong. The problem's
// message may be followed by the names of the fields it is about, most telling first, so
// that a song's reader can point at the one the row gives.
struct BlockProblem {
    Problem problem;
    std::vector<std::string_view> fields;
};
using BlockReport = std::function<void(size_t block, const BlockProblem& problem)>;

}  // namespace halvenmoor
