// songtool plot: the picture is well-formed SVG (xmllint parses it), rsvg-convert renders
// it, and what it draws is where the sequence and the tempo put it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

std::string plot(const std::string& song, const test::TempDir& dir) {
    const std::string svg = dir.file("song.svg");
    std::ostringstream out, err;
    EXPECT_EQ(run_songtool({"plot", song, "-o", svg}, out, err), 0) << err.str();
    return svg;
}

// xmllint's answer to an XPath expression over the SVG (it parses the whole file first).
std::string xpath(const std::string& svg, const std::string& expression) {
    int status = 0;
    std::string text =
        test::command_output("xmllint --xpath \"" + expression + "\" '" + svg + "'", status);
    EXPECT_EQ(status, 0) << expression << ": " << text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// An element of the SVG by its class inside the lane of one machine.
std::string in_lane(const std::string& machine, const std::string& cls) {
    return "//*[local-name()='g'][@data-machine='" + machine + "']/*[@class='" + cls + "']";
}

void expect_parses_and_renders(const std::string& svg, const test::TempDir& dir) {
    int status = 0;
    const std::string lint = test::command_output("xmllint --noout '" + svg + "'", status);
    EXPECT_EQ(status, 0) << lint;
    EXPECT_EQ(xpath(svg, "name(/*)"), "svg");
    const std::string png = dir.file("song.png");
    const std::string convert =
        test::command_output("rsvg-convert '" + svg + "' -o '" + png + "'", status);
    ASSERT_EQ(status, 0) << convert;
    EXPECT_EQ(convert, "");  // no warning either
    // A PNG of the picture's width: the signature, then IHDR's width (big-endian).
    const std::vector<uint8_t> bytes = test::read_bytes(png);
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
    const uint32_t width = uint32_t{bytes[16]} << 24 | uint32_t{bytes[17]} << 16 |
                           uint32_t{bytes[18]} << 8 | bytes[19];
    EXPECT_EQ(std::to_string(width), xpath(svg, "string(/*/@width)").substr(0, 4));
}

TEST(Plot, DrawsThePlaysAndTheMutedStretchWhereTheTempoPutsThem) {
    test::TempDir dir;
    const std::string svg = plot(std::string(SONGS_DIR) + "/dynamics_chain.yaml", dir);
    expect_parses_and_renders(svg, dir);
    // The sequence, counted by hand: comp plays pump every 4 ticks from 0 until 40 (ten);
    // pan plays left at 0 and right at 20 on one track, right every 6 from 3 until 48 (eight)
    // on another; master plays faster and back; limit plays open once.
    const struct {
        const char* machine;
        int plays;
    } counts[] = {{"master", 2}, {"dist", 0}, {"comp", 10}, {"limit", 1}, {"pan", 10}};
    for (const auto& c : counts)
        EXPECT_EQ(xpath(svg, "count(" + in_lane(c.machine, "play") + ")"), std::to_string(c.plays))
            << c.machine;
    EXPECT_EQ(xpath(svg, "count(" + in_lane("pan", "play") + "[*[local-name()='title']='right, bar 2, 0:02.0 to 0:02.2'])"), "1");
    // pan is muted from tick 16 to its next play at 20, and nothing else is muted.
    EXPECT_EQ(xpath(svg, "count(//*[@class='muted'])"), "1");
    // A tick is 44,100 x 60 / (bpm x tpb) frames, cut to a whole frame: 5,512 at the master's
    // 120 bpm and 4 tpb. faster's row 0 gives 150 bpm (4,410), its row 1 nothing (the
    // master's params again), its row 2 6 tpb at 120 bpm (3,675), which holds until back
    // plays at tick 24.
    const double tick16 = 8 * 5512 + 4410 + 5512 + 6 * 3675;
    const double tick20 = tick16 + 4 * 3675;
    const double total = tick20 + 4 * 3675 + 24 * 5512;
    // The lanes span x 170 to 1376 of the picture.
    const double x16 = 170 + 1206 * tick16 / total, x20 = 170 + 1206 * tick20 / total;
    EXPECT_NEAR(std::stod(xpath(svg, "string(" + in_lane("pan", "muted") + "/@x)")), x16, 0.2);
    EXPECT_NEAR(std::stod(xpath(svg, "string(" + in_lane("pan", "muted") + "/@width)")),
                x20 - x16, 0.2);
    // A silent song shades no lane and draws no loudness curve.
    EXPECT_EQ(xpath(svg, "count(//*[@class='level'])"), "0");
    EXPECT_EQ(xpath(svg, "count(//*[local-name()='polyline'])"), "0");
}

TEST(Plot, ShadesTheLanesAndDrawsTheLoudnessOfASongThatSounds) {
    test::TempDir dir;
    const std::string svg = plot(std::string(SONGS_DIR) + "/drum_loop.yaml", dir);
    expect_parses_and_renders(svg, dir);
    for (const char* machine : {"kick", "comp", "pan"}) {
        EXPECT_NE(xpath(svg, "count(" + in_lane(machine, "level") + ")"), "0") << machine;
    }
    EXPECT_EQ(xpath(svg, "count(//*[local-name()='polyline'])"), "1");
    // Self-contained: nothing is fetched from elsewhere (the one link is the hatching's).
    const std::string text = test::read_text(svg);
    EXPECT_EQ(text.find("href"), std::string::npos);
    EXPECT_EQ(text.find("http"), text.rfind("http"));  // the SVG namespace alone
}

TEST(Plot, TheDocsPictureIsTheToolsPictureOfTheExample) {
    // docs/song-format.md shows docs/sketch-30s.svg, drawn by plot from the example
    // (`songtool plot docs/examples/sketch-30s.yaml -o docs/sketch-30s.svg`): the same lanes
    // and the same plays as plot draws now.
    test::TempDir dir;
    const std::string svg = plot(std::string(EXAMPLES_DIR) + "/sketch-30s.yaml", dir);
    const std::string docs = std::string(DOCS_DIR) + "/sketch-30s.svg";
    expect_parses_and_renders(docs, dir);
    for (const std::string& list :
         {std::string("//*[local-name()='g']/@data-machine"), std::string("//*[@class='play']/*")}) {
        const std::string drawn = xpath(svg, list);
        EXPECT_NE(drawn, "");
        EXPECT_EQ(xpath(docs, list), drawn) << list;
    }
    EXPECT_NE(test::read_text(SONG_FORMAT_DOC).find("](sketch-30s.svg)"), std::string::npos);
}

}  // namespace
}  // namespace halvenmoor::songtool
