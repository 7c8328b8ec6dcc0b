// The stored form of a parameter block: sparse (1 + 2n bytes) when that is shorter than
// raw (1 + B bytes), never sparse with exactly seven entries.
#include "tools/songtool/block_form.h"

#include <gtest/gtest.h>

#include "player/image_writer.h"

namespace halvenmoor::songtool {
namespace {

// A block of `size` bytes with `given` bytes other than 0xFF, spread from the start.
std::vector<uint8_t> block_with(size_t size, size_t given) {
    std::vector<uint8_t> b(size, 0xFF);
    for (size_t i = 0; i < given; ++i) b[i * size / given] = static_cast<uint8_t>(i);
    return b;
}

TEST(BlockForm, ShorterFormForEachCount) {
    struct Case {
        size_t size, given;
        bool sparse;
        size_t stored;
    };
    const Case cases[] = {
        {1, 0, true, 1},                         // nothing given: a marker of 0 alone
        {1, 1, false, 2},                        // 1 + 2 > 1 + 1
        {12, 5, true, 11},                       // 1 + 10 < 13
        {12, 6, false, 13},                      // 1 + 12 = 1 + 12: a tie stays raw
        {16, 7, false, 17},                      // 15 < 17, but a marker of 7 means raw
        {16, 6, true, 13},  {16, 8, false, 17},  // 17 = 17
        {15, 7, false, 16},  // 15 < 16 would be sparse, but seven entries are never sparse
        {48, 7, false, 49},  // 15 < 49, still raw
        {48, 8, true, 17},  {80, 39, true, 79}, {80, 40, false, 81},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = block_with(c.size, c.given);
        SCOPED_TRACE("B=" + std::to_string(c.size) + " n=" + std::to_string(c.given));
        EXPECT_EQ(sparse_is_shorter(bytes), c.sparse);
        EXPECT_EQ(stored_block_size(bytes), c.stored);
        // What the image writer stores has that length and reads back as the block.
        std::vector<uint8_t> out;
        append_block(out, shortest_block(bytes), c.size);
        ASSERT_EQ(out.size(), c.stored);
        EXPECT_EQ(out[0] == 7, !c.sparse);
        if (c.sparse) {
            EXPECT_EQ(out[0], c.given);
            std::vector<uint8_t> expanded(c.size, 0xFF);
            for (size_t i = 0; i < c.given; ++i) expanded[out[1 + i]] = out[1 + c.given + i];
            EXPECT_EQ(expanded, bytes);
        } else {
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), bytes);
        }
    }
}

TEST(BlockForm, IndicesBeyondOneByteForceRaw) {
    // A sparse index is one byte: a block whose given byte lies at 300 must be raw, however
    // few bytes it gives.
    std::vector<uint8_t> bytes(400, 0xFF);
    bytes[300] = 1;
    EXPECT_FALSE(sparse_is_shorter(bytes));
    EXPECT_EQ(shortest_block(bytes).form, ImageBlock::Form::raw);
    bytes[300] = 0xFF;
    bytes[255] = 1;
    EXPECT_TRUE(sparse_is_shorter(bytes));
}

}  // namespace
}  // namespace halvenmoor::songtool
