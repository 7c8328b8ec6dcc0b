/*
 * Collects the problems of a song in one list and turns them into text, with the errors counted as
 * they are added so that nothing has to scan the list for them.
 */
#include "diagnostics.h"

namespace halvenmoor::songtool {

void Diagnostics::error(int line, int column, std::string message) {
    items_.push_back({false, line, column, -1, std::move(message)});
    ++errors_;
}

void Diagnostics::warning(int line, int column, std::string message) {
    items_.push_back({true, line, column, -1, std::move(message)});
}

void Diagnostics::error_at_offset(int64_t offset, std::string message) {
    items_.push_back({false, 0, 0, offset, std::move(message)});
    ++errors_;
}

void Diagnostics::warning_at_offset(int64_t offset, std::string message) {
    items_.push_back({true, 0, 0, offset, std::move(message)});
}

std::string Diagnostics::format(const Diagnostic& d) const {
    std::string where = file_;
    if (d.offset >= 0)
        where += ":" + std::to_string(d.offset);
    else if (d.line > 0)
        where += ":" + std::to_string(d.line) + ":" + std::to_string(d.column);
    return where + (d.warning ? ": warning: " : ": error: ") + d.message;
}

void Diagnostics::print(std::ostream& out) const {
    for (const Diagnostic& d : items_) out << format(d) << '\n';
}

}  // namespace halvenmoor::songtool
