/*
 * Finds the codec for a machine type and gives codecs shared helpers for reading YAML. A codec
 * checks a map's keys with check_keys, fetches values with find_key and converts them with
 * read_int or read_double. The helpers keep no state: problems go to the InitReporter, and a false
 * result tells the caller not to use the output.
 */
#include "init_codec.h"

#include <algorithm>
#include <set>

#include "machine_codecs.h"
#include "param_values.h"

namespace halvenmoor::songtool {
namespace {

std::string quoted(std::string_view s) {
    return "'" + std::string(s) + "'";
}

// Every machine type whose init data has a readable form.
const InitCodec* const kCodecs[] = {
    &kSdistCodec,
    &kFungusCodec,
    &kSamplegenCodec,
};

}  // namespace

const InitCodec* init_codec(std::string_view type) {
    for (const InitCodec* codec : kCodecs)
        if (codec->type == type) return codec;
    return nullptr;
}

// Goes on after a bad key, so one call reports them all. With only `slot` allowed, the keys `slot,
// slot, foo` give two errors: a repeat and an unknown key.
bool check_keys(const YamlNode& map, std::span<const std::string_view> allowed,
                std::string_view what, InitReporter& report) {
    bool ok = true;
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : map.entries) {
        if (!key.is_scalar() ||
            std::find(allowed.begin(), allowed.end(), key.scalar) == allowed.end()) {
            std::string names;
            for (std::string_view a : allowed)
                names += (names.empty() ? "" : ", ") + std::string(a);
            report.error(key, std::string(what) + ": unknown key " + quoted(key.scalar) + " (" +
                                  names + ")");
            ok = false;
        } else if (!seen.insert(key.scalar).second) {
            report.error(key, std::string(what) + " gives " + key.scalar + " twice");
            ok = false;
        }
    }
    return ok;
}

// Null means the key is absent; a key whose value is null still returns a node. The pointer refers
// into `map`. If a key is repeated, the first one wins.
const YamlNode* find_key(const YamlNode& map, std::string_view key) {
    for (const auto& [k, v] : map.entries)
        if (k.is_scalar() && k.scalar == key) return &v;
    return nullptr;
}

// Both bounds are inclusive. `out` is written only on success, so the caller's starting value
// survives a failure.
bool read_int(const YamlNode& node, int64_t min, int64_t max, std::string_view what,
              InitReporter& report, int64_t& out) {
    // A quoted scalar counts as text: 12 is read, "12" is refused.
    const auto v = node.is_scalar() && !node.quoted ? parse_integer(node.scalar) : std::nullopt;
    if (!v) {
        report.error(node, std::string(what) + ": " +
                               (node.is_scalar() ? quoted(node.scalar) + " is not an integer"
                                                 : std::string("an integer is needed")));
        return false;
    }
    if (*v < min || *v > max) {
        report.error(node, std::string(what) + ": " + node.scalar + " is out of range " +
                               std::to_string(min) + ".." + std::to_string(max));
        return false;
    }
    out = *v;
    return true;
}

bool read_double(const YamlNode& node, std::string_view what, InitReporter& report, double& out) {
    const auto v = node.is_scalar() && !node.quoted ? parse_number(node.scalar) : std::nullopt;
    if (!v) {
        report.error(node, std::string(what) + ": " +
                               (node.is_scalar() ? quoted(node.scalar) + " is not a finite number"
                                                 : std::string("a number is needed")));
        return false;
    }
    out = *v;
    return true;
}

}  // namespace halvenmoor::songtool
