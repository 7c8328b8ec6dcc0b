// imagegen SONG OUT.img: writes the stored image of a built-in song.
#include <cstdio>
#include <fstream>

#include "builtin_songs.h"

int main(int argc, char** argv) {
    using namespace halvenmoor;
    ImageSong song;
    // The argument count is tested first, so argv[1] is read only when it exists.
    if (argc != 3 || !builtin_song(argv[1], song)) {
        std::fprintf(stderr, "usage: imagegen short|long OUT.img\n");
        return 1;
    }
    const auto stored = store_image(encode_image(song));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(stored.data()),
              static_cast<std::streamsize>(stored.size()));
    // Closing flushes what is still buffered, so the test below catches a failed open, write or
    // flush alike.
    out.close();
    if (!out) {
        std::fprintf(stderr, "imagegen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
