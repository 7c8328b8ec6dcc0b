// libFuzzer target for the YAML path: reading, checking and compiling a song, and, for a
// song that compiles, decompiling its image, which must compile to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

using namespace halvenmoor::songtool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Diagnostics d("fuzz.yaml");
    const std::vector<uint8_t> stored = compile_song(text, d);
    if (d.has_errors()) {
        if (!stored.empty()) std::abort();  // nothing is written on an error
        return 0;
    }
    Diagnostics back("fuzz.img");
    const std::string yaml = decompile_image(stored, back);
    if (back.has_errors()) std::abort();
    for (const Diagnostic& x : back.all())
        if (x.warning) std::abort();  // the compiler always writes the shortest form
    Diagnostics again("fuzz.yaml");
    if (compile_song(yaml, again) != stored) std::abort();
    return 0;
}
