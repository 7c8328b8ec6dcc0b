/*
 * Cuts a YAML scalar into numbered steps and traces tokens back to their place in the song.
 * split_steps walks two texts side by side: the parsed scalar, which decides the tokens, and the
 * raw source, searched only for positions. SourcePositions converts between line/column and byte
 * offset with a table of line starts; it keeps a view, so the song's text must outlive it.
 */
#include "step_strings.h"

#include <algorithm>
#include <cctype>

namespace halvenmoor::songtool {

SourcePositions::SourcePositions(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') line_starts_.push_back(i + 1);
}

size_t SourcePositions::offset(int line, int column) const {
    if (line < 1 || column < 1 || static_cast<size_t>(line) > line_starts_.size())
        return std::string_view::npos;
    const size_t at = line_starts_[static_cast<size_t>(line) - 1] + static_cast<size_t>(column) - 1;
    return at <= text_.size() ? at : std::string_view::npos;
}

std::pair<int, int> SourcePositions::position(size_t offset) const {
    const auto next = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const size_t line = static_cast<size_t>(next - line_starts_.begin());  // >= 1
    return {static_cast<int>(line), static_cast<int>(offset - line_starts_[line - 1] + 1)};
}

StepString split_steps(const YamlNode& node, const SourcePositions& source) {
    StepString out;
    const std::string_view text = source.text();
    size_t cursor = source.offset(node.line, node.column);
    if (cursor != std::string_view::npos && cursor < text.size()) {
        if (node.quoted) {
            ++cursor;  // the opening quote
        } else if (text[cursor] == '|' || text[cursor] == '>') {
            // A block scalar: its text starts on the next line, after the indicator.
            const size_t eol = text.find('\n', cursor);
            cursor = eol == std::string_view::npos ? text.size() : eol + 1;
        }
    }
    const std::string& s = node.scalar;
    size_t i = 0;
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
        const std::string_view token(s.data() + i, end - i);
        i = end;
        int line = node.line, column = node.column;
        if (cursor != std::string_view::npos) {
            const size_t found = text.find(token, cursor);
            if (found != std::string_view::npos) {
                std::tie(line, column) = source.position(found);
                // Moving past the match makes the second token of `5 5` find the second 5.
                cursor = found + token.size();
            } else {
                // One failed match ends the search for the rest of the string, so the tokens after
                // it take the node's position too.
                cursor = std::string_view::npos;
            }
        }
        // Bars are dropped only after the search, so the cursor has passed them, and before the
        // limit, so they don't count: `1 . | 5` gives 3 steps, with values at rows 0 and 2.
        if (token == "|") continue;
        if (out.steps >= kMaxSteps) {
            out.steps = kMaxSteps + 1;
            break;
        }
        const int64_t row = out.steps++;
        if (token == ".") continue;
        StepToken& t = out.values.emplace_back();
        t.row = row;
        t.value.kind = YamlNode::Kind::scalar;
        t.value.scalar = std::string(token);
        t.value.line = line;
        t.value.column = column;
    }
    return out;
}

}  // namespace halvenmoor::songtool
