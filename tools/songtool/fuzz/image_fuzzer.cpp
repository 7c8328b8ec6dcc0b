// libFuzzer target for the image path: the bounds-checked loader, songtool's checks, the
// decompiler (whose text must compile back to the same image unless it says otherwise) and
// a few blocks of rendering.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "player/block_render.h"
#include "player/machine_factory.h"
#include "player/song_image.h"
#include "tools/songtool/image_check.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

using namespace halvenmoor;
using namespace halvenmoor::songtool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> stored(data, data + size);
    std::unique_ptr<Song> song;
    try {
        song = decode_song(stored);
    } catch (const SongImageError&) {
        return 0;
    }
    Diagnostics checks("fuzz.img");
    check_image(*song, checks);
    if (checks.has_errors()) return 0;

    Diagnostics d("fuzz.img");
    const std::string text = decompile_image(stored, d);
    if (d.has_errors()) return 0;
    // A clean decompile compiles back to the very same bytes.
    bool warned = false;
    for (const Diagnostic& x : d.all()) warned |= x.warning;
    if (!warned) {
        Diagnostics again("fuzz.yaml");
        if (compile_song(text, again) != stored) std::abort();
    }

    try {
        create_machines(*song);
    } catch (const SongImageError&) {
        return 0;
    }
    std::array<int16_t, 2 * kBlockFrames> block{};
    for (int i = 0; i < 8 && render_song_block(*song, block.data()); ++i) {
    }
    return 0;
}
