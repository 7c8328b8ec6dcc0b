/*
 * Stores a parameter block raw or sparse, whichever is smaller. One predicate decides for both the
 * building and the sizing, so the size computed always belongs to the form built.
 */
#include "block_form.h"

namespace halvenmoor::songtool {
namespace {

constexpr size_t kRawMarker = 7;

}  // namespace

bool sparse_is_shorter(const std::vector<uint8_t>& bytes) {
    size_t given = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 0xFF) continue;
        if (i > 0xFF) return false;
        ++given;
    }
    // Of 8 bytes, 3 given cost 6 and go sparse; with 4 given, 8 < 8 fails and raw wins the tie.
    return 2 * given < bytes.size() && given != kRawMarker && given <= 0xFF;
}

ImageBlock shortest_block(const std::vector<uint8_t>& bytes) {
    if (!sparse_is_shorter(bytes)) return ImageBlock::raw(bytes);
    std::vector<std::pair<uint8_t, uint8_t>> entries;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != 0xFF) entries.emplace_back(static_cast<uint8_t>(i), bytes[i]);
    return ImageBlock::sparse(std::move(entries));
}

size_t stored_block_size(const std::vector<uint8_t>& bytes) {
    if (!sparse_is_shorter(bytes)) return 1 + bytes.size();
    size_t given = 0;
    for (uint8_t b : bytes) given += b != 0xFF;
    return 1 + 2 * given;
}

}  // namespace halvenmoor::songtool
