# cmake -DIMAGE=song.img -DOUTPUT=song.cpp -P embed_image.cmake
# Writes a C++ source holding the stored song image and the player's main().
file(READ "${IMAGE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size EQUAL 0)
    message(FATAL_ERROR "${IMAGE} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${IMAGE}; do not edit.
#include <cstddef>
#include <cstdint>
#include <span>

#include \"player/player_entry.h\"

namespace {
const uint8_t song_image[${size}] = {
    ${bytes}
};
}  // namespace

int main(int argc, char** argv) {
    return halvenmoor::run_player(argc, argv, std::span<const uint8_t>(song_image, ${size}));
}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
