#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics.h"

namespace halvenmoor::songtool {

// A YAML document as plain data, with the position of every node. Songs are read from this
// tree rather than from yaml-cpp's nodes so that every value, null ones included, has a
// line and column, duplicate keys stay visible, and aliases never reach the reader.
struct YamlEntry;

struct YamlNode {
    enum class Kind { null, scalar, sequence, map };
    Kind kind = Kind::null;
    int line = 0;    // 1-based
    int column = 0;  // 1-based
    std::string scalar;
    bool quoted = false;             // a quoted scalar: never a number, a null or a flag
    std::vector<YamlNode> items;     // sequence
    std::vector<YamlEntry> entries;  // map, in document order

    bool is_null() const { return kind == Kind::null; }
    bool is_scalar() const { return kind == Kind::scalar; }
    bool is_sequence() const { return kind == Kind::sequence; }
    bool is_map() const { return kind == Kind::map; }
};

struct YamlEntry {
    YamlNode first;   // the key
    YamlNode second;  // the value
};

// Reads one YAML document. An empty document gives a null root. Syntax errors, aliases and
// a second document are reported; false when anything was.
bool parse_yaml(std::string_view text, YamlNode& root, Diagnostics& diagnostics);

}  // namespace halvenmoor::songtool
