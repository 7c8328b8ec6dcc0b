#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace halvenmoor::songtool {

// One problem found in a song: where it is (a line and column for YAML, a byte offset for
// images, neither for the file as a whole) and what it is.
struct Diagnostic {
    bool warning = false;
    int line = 0;         // 1-based; 0 when not known
    int column = 0;       // 1-based
    int64_t offset = -1;  // byte offset in an image, -1 when not an image position
    std::string message;
};

// Collects every problem of one file, in the order found.
class Diagnostics {
  public:
    explicit Diagnostics(std::string file = {}) : file_(std::move(file)) {}

    void error(int line, int column, std::string message);
    void warning(int line, int column, std::string message);
    void error_at_offset(int64_t offset, std::string message);
    void warning_at_offset(int64_t offset, std::string message);
    void error_in_file(std::string message) { error(0, 0, std::move(message)); }

    bool has_errors() const { return errors_ > 0; }
    size_t error_count() const { return errors_; }
    const std::vector<Diagnostic>& all() const { return items_; }
    const std::string& file() const { return file_; }

    // "FILE:LINE:COL: error: MESSAGE", "FILE:OFFSET: error: MESSAGE" or "FILE: error: ...".
    std::string format(const Diagnostic& d) const;
    void print(std::ostream& out) const;

  private:
    std::string file_;
    std::vector<Diagnostic> items_;
    size_t errors_ = 0;
};

}  // namespace halvenmoor::songtool
