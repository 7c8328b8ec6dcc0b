// The songs that docs/song-format.md shows compile without a warning and make sound: the
// first sound at its start and its complete small example.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

// The YAML block after `marker` in the document.
std::string doc_block(const std::string& marker) {
    const std::string doc = test::read_text(SONG_FORMAT_DOC);
    const std::string open = "<!-- " + marker + " -->\n```yaml\n";
    const size_t start = doc.find(open);
    EXPECT_NE(start, std::string::npos) << marker;
    if (start == std::string::npos) return "";
    const size_t end = doc.find("```", start + open.size());
    EXPECT_NE(end, std::string::npos) << marker;
    return doc.substr(start + open.size(), end - start - open.size());
}

TEST(DocExamples, CompileCleanAndSound) {
    for (const char* marker : {"first-sound", "example"}) {
        const std::string song = doc_block(marker);
        ASSERT_FALSE(song.empty()) << marker;
        Diagnostics d("song-format.md");
        EXPECT_FALSE(compile_song(song, d).empty()) << marker;
        for (const Diagnostic& x : d.all()) ADD_FAILURE() << marker << ": " << d.format(x);

        test::TempDir dir;
        test::write_text(dir.file("song.yaml"), song);
        std::ostringstream out, err;
        ASSERT_EQ(run_songtool({"render", dir.file("song.yaml"), "-o", dir.file("song.wav"),
                                "--no-report"},
                               out, err),
                  0)
            << marker << ": " << err.str();
        const std::vector<uint8_t> wav = test::read_bytes(dir.file("song.wav"));
        ASSERT_GT(wav.size(), 44u) << marker;
        // Not silent: the 16-bit samples peak above -20 dBFS and their RMS over the whole
        // song is above -40 dBFS.
        double squares = 0.0;
        int peak = 0;
        const size_t n = (wav.size() - 44) / 2;
        for (size_t i = 0; i < n; ++i) {
            int16_t v;
            std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
            peak = std::max(peak, std::abs(int{v}));
            squares += static_cast<double>(v) * v;
        }
        EXPECT_GT(20.0 * std::log10(peak / 32768.0), -20.0) << marker;
        EXPECT_GT(10.0 * std::log10(squares / static_cast<double>(n) / (32768.0 * 32768.0)), -40.0)
            << marker;
    }
}

}  // namespace
}  // namespace halvenmoor::songtool
