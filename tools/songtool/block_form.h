#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "player/image_writer.h"

namespace halvenmoor::songtool {

// How a parameter block of B bytes with n given bytes (bytes other than 0xFF) is stored:
// sparse takes 1 + 2n bytes, raw 1 + B, so sparse is chosen when 2n < B. A marker of 7
// means raw, so exactly seven entries are never sparse; a sparse index is one byte, so a
// block whose given bytes lie at 256 or beyond is raw.
bool sparse_is_shorter(const std::vector<uint8_t>& bytes);

// The block in its shorter stored form.
ImageBlock shortest_block(const std::vector<uint8_t>& bytes);

// Bytes the block takes in the image, marker included.
size_t stored_block_size(const std::vector<uint8_t>& bytes);

}  // namespace halvenmoor::songtool
