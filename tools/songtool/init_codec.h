#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yaml_tree.h"

namespace halvenmoor::songtool {

// Where a codec reports what is wrong with the readable form it reads.
class InitReporter {
  public:
    virtual ~InitReporter() = default;
    virtual void error(const YamlNode& at, const std::string& message) = 0;
};

// Between a machine type's init data and its readable form in a song (`init:`). A codec
// restates no format: it maps YAML to the machine's own structured form and lets that
// form's encode and decode handle the bytes.
struct InitCodec {
    std::string_view type;  // machine type name
    // Readable form to init bytes, appended to `out`. Reports every problem; false if any.
    bool (*read)(const YamlNode& node, InitReporter& report, std::vector<uint8_t>& out);
    // Init bytes to YAML lines (relative indentation, placed under `init:`). False when the
    // bytes are not exactly what some readable form writes; the song then keeps them as
    // `init_bytes`.
    bool (*write)(std::span<const uint8_t> data, std::vector<std::string>& lines);
};

// The codec of a machine type, or null when its init data has no readable form.
const InitCodec* init_codec(std::string_view type);

// Helpers for codecs: check a map's keys and read plain values, reporting problems.
bool check_keys(const YamlNode& map, std::span<const std::string_view> allowed,
                std::string_view what, InitReporter& report);
const YamlNode* find_key(const YamlNode& map, std::string_view key);
bool read_int(const YamlNode& node, int64_t min, int64_t max, std::string_view what,
              InitReporter& report, int64_t& out);
bool read_double(const YamlNode& node, std::string_view what, InitReporter& report, double& out);

}  // namespace halvenmoor::songtool
