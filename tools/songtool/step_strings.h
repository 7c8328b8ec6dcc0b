#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yaml_tree.h"

namespace halvenmoor::songtool {

// Line and column of any byte of a song's text, and back.
class SourcePositions {
  public:
    explicit SourcePositions(std::string_view text);
    std::string_view text() const { return text_; }
    // The offset of a 1-based line and column; npos when the text has no such place.
    size_t offset(int line, int column) const;
    // The 1-based line and column of an offset.
    std::pair<int, int> position(size_t offset) const;

  private:
    std::string_view text_;
    std::vector<size_t> line_starts_;
};

// One value of a step string: the row it gives, its text, and where that text lies.
struct StepToken {
    int64_t row = 0;
    YamlNode value;  // a plain scalar at the token's own line and column
};

// A step string read: one token per row, `.` for a row without a value, `|` (a bar line)
// taking no row.
struct StepString {
    std::vector<StepToken> values;  // the rows that give a value, in row order
    int64_t steps = 0;              // rows covered, those with `.` included
};

// The most steps a string may have: a pattern's longest length. A longer string is read
// only this far, and its `steps` says one more.
inline constexpr int64_t kMaxSteps = 65535;

// Splits the scalar `node` into its steps. Each token is found in the song's text after the
// node's position (quoted, plain, folded over lines, or a block scalar), so that an error
// about it points at the token itself; where the text cannot be matched (escapes in a
// quoted string), the node's own position stands in.
StepString split_steps(const YamlNode& node, const SourcePositions& source);

}  // namespace halvenmoor::songtool
