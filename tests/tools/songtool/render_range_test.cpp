// songtool render's range and its choice of machines: --from and --to give the slice of the
// whole render, --solo and --mute what a song without the left-out machines renders.
#include <gtest/gtest.h>

#include <sstream>

#include "player/machine_factory.h"
#include "player/song_image.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/render_range.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

// Goes through the compiled image, so the tempo map in the test reads a decoded song and not the
// YAML.
std::unique_ptr<Song> load(const std::string& text) {
    Diagnostics d("song.yaml");
    auto song = decode_song(compile_song(text, d));
    create_machines(*song);
    return song;
}

// The 16-bit samples of a render's WAV file (after its 44-byte header).
std::vector<uint8_t> wav_data(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_bytes(path);
    // A file with no more than a header gives an empty vector instead of iterators past the end.
    // Each frame takes 4 bytes, which is why the tests multiply frame numbers by 4.
    return bytes.size() > 44 ? std::vector<uint8_t>(bytes.begin() + 44, bytes.end())
                             : std::vector<uint8_t>();
}

// Runs the tool inside the test process. `err` is replaced on each call, so a check of it speaks
// of the latest render only.
int render(const std::vector<std::string>& args, std::string& err) {
    std::ostringstream out, errors;
    std::vector<std::string> all = {"render"};
    all.insert(all.end(), args.begin(), args.end());
    const int status = run_songtool(all, out, errors);
    err = errors.str();
    return status;
}

// Bars are measured through the tempo change: bar 3 starts at tick 32, which is 8 ticks of 5,512
// frames and 24 of 4,410, or frame 149,936.
TEST(SongTime, ReadsSecondsMinutesAndBars) {
    // 120 bpm, 4 ticks per beat: 5,512 frames per tick; from tick 8 on, 150 bpm: 4,410.
    const auto song = load(R"(machines:
  - name: master
    type: master
    params: {bpm: 120, tpb: 4}
    patterns: {faster: {0: {bpm: 150}, length: 1}}
sequence:
  end: 400
  tracks: [{machine: master, events: [{at: 8, play: faster}]}]
)");
    const TempoMap tempo(*song);
    struct Case {
        const char* text;
        uint64_t frame;
    } const cases[] = {
        {"0", 0},
        {"12.5", 551250},
        {"1:04", 64 * 44100},
        {"0:01.5", 66150},
        {"bar:1", 0},
        {"bar:2", 8 * 5512 + 8 * 4410},  // bar 2 starts at tick 16
        {"bar:3", 8 * 5512 + 24 * 4410},
    };
    for (const Case& c : cases) {
        // Starts at 1 so that the cases expecting frame 0 show that the result was written.
        uint64_t frame = 1;
        std::string error;
        EXPECT_TRUE(parse_song_time(c.text, tempo, 4, frame, error)) << c.text << ": " << error;
        EXPECT_EQ(frame, c.frame) << c.text;
    }
    // Among these, seconds after a colon need two digits below 60, and bars are whole numbers
    // counted from 1.
    for (const char* bad : {"", "x", "-1", "1:60", "1:5", "1:-5", "bar:0", "bar:1.5", "bar:", ":30"}) {
        uint64_t frame = 0;
        std::string error;
        EXPECT_FALSE(parse_song_time(bad, tempo, 4, frame, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// The start need not fall on a tick: 1.3 s is frame 57,330, inside tick 10, which begins at
// 55,120. The part must still match the whole render byte for byte, so whatever sounds at that
// point has to be carried into it.
TEST(RenderRange, FromAndToGiveTheSliceOfTheWholeRender) {
    test::TempDir dir;
    std::string err;
    const std::string song = std::string(SONGS_DIR) + "/drum_loop.yaml";
    ASSERT_EQ(render({song, "-o", dir.file("full.wav")}, err), 0) << err;
    const std::vector<uint8_t> full = wav_data(dir.file("full.wav"));
    // drum_loop: 120 bpm, 4 ticks per beat, 5,512 frames per tick; bar 2 starts at tick 16.
    struct Case {
        // At least two entries in each case, because the failure message reads options[1].
        std::vector<std::string> options;
        uint64_t from, to;
    } const cases[] = {
        {{"--from", "1.3"}, 57330, UINT64_MAX},
        {{"--to", "bar:2"}, 0, 16 * 5512},
        {{"--from", "0:00.5", "--to", "bar:2"}, 22050, 16 * 5512},
        {{"--from", "bar:2", "--to", "3"}, 16 * 5512, 3 * 44100},
        {{"--from", "1", "--to", "1.001"}, 44100, 44144},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {song, "-o", dir.file("part.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(render(args, err), 0) << err;
        // UINT64_MAX stands for no --to and is cut here to the frames of the full render.
        const uint64_t end = std::min<uint64_t>(c.to, full.size() / 4);
        const std::vector<uint8_t> slice(full.begin() + 4 * c.from, full.begin() + 4 * end);
        EXPECT_EQ(wav_data(dir.file("part.wav")), slice) << c.options[1];
    }
    EXPECT_EQ(render({song, "-o", dir.file("x.wav"), "--from", "2", "--to", "1"}, err), 1);
    EXPECT_NE(err.find("--to must lie after --from"), std::string::npos) << err;
    EXPECT_EQ(render({song, "-o", dir.file("x.wav"), "--from", "soon"}, err), 1);
    EXPECT_NE(err.find("'soon' is not a time"), std::string::npos) << err;
}

// Two tones: `low` straight to the master (played again at tick 2, which unmutes a machine
// that the sequence had muted), `high` through the panner `fx`.
std::string tones_song(const std::string& master_inputs) {
    // The three songs made from this differ only in what the master hears; the machines left out
    // of its inputs are still there. The play at tick 2 tests the choice of machines: if it
    // brought `low` back, the output would differ from frame 11,024 on when `low` is left out.
    return R"(machines:
  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: )" +
           master_inputs + R"(}
  - name: low
    type: samplegen
    tracks: 1
    init: [{generate: {start_frequency: 441, end_frequency: 441, length: 40000, mode: sine}}]
    params: {t0: {note: C-4, volume: 64}}
    patterns: {again: {0: {t0: C-4}}}
  - name: high
    type: samplegen
    tracks: 1
    init: [{generate: {start_frequency: 882, end_frequency: 882, length: 40000, mode: sine}}]
    params: {t0: {note: C-4, volume: 64}}
  - {name: fx, type: span, params: {pan: 30}, inputs: {high: 1.0}}
sequence:
  end: 12
  tracks: [{machine: low, events: [{at: 2, play: again}]}]
)";
}

TEST(RenderRange, SoloAndMuteRenderTheSongWithoutTheOthers) {
    test::TempDir dir;
    test::write_text(dir.file("both.yaml"), tones_song("{low: 0.5, fx: 0.5}"));
    test::write_text(dir.file("low.yaml"), tones_song("{low: 0.5}"));
    test::write_text(dir.file("high.yaml"), tones_song("{fx: 0.5}"));
    std::string err;
    ASSERT_EQ(render({dir.file("low.yaml"), "-o", dir.file("low.wav")}, err), 0) << err;
    ASSERT_EQ(render({dir.file("high.yaml"), "-o", dir.file("high.wav")}, err), 0) << err;
    const std::vector<uint8_t> low = wav_data(dir.file("low.wav"));
    const std::vector<uint8_t> high = wav_data(dir.file("high.wav"));
    // If both tones rendered alike, the cases below could not tell which machine was left out.
    ASSERT_NE(low, high);
    struct Case {
        std::vector<std::string> options;
        // Null stands for silence of the same length.
        const std::vector<uint8_t>* expected;
    } const cases[] = {
        {{"--solo", "low"}, &low},
        {{"--mute", "high"}, &low},
        {{"--mute", "fx"}, &low},
        {{"--solo", "high"}, &high},  // and fx, on its way to the master
        {{"--solo", "fx"}, nullptr},  // fx alone hears nothing: silence
        {{"--mute", "low"}, &high},
        {{"--solo", "low", "high", "--mute", "low"}, &high},
    };
    // --solo also keeps what lies between the chosen machine and the master, but not what feeds
    // it: `high` brings `fx` along, while `fx` alone has no input. --mute wins over --solo for a
    // machine named in both.
    for (const Case& c : cases) {
        std::vector<std::string> args = {dir.file("both.yaml"), "-o", dir.file("out.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(render(args, err), 0) << err;
        const std::vector<uint8_t> out = wav_data(dir.file("out.wav"));
        if (c.expected != nullptr) {
            EXPECT_EQ(out, *c.expected) << c.options[0] << " " << c.options[1];
        } else {
            ASSERT_EQ(out.size(), low.size());
            EXPECT_EQ(out, std::vector<uint8_t>(low.size(), 0)) << c.options[1];
        }
    }
    // A name must match in full, so `lo` does not pick `low`.
    EXPECT_EQ(render({dir.file("both.yaml"), "-o", dir.file("x.wav"), "--solo", "lo"}, err), 1);
    EXPECT_NE(err.find("no machine 'lo' (it has low, high, fx)"), std::string::npos) << err;
    EXPECT_EQ(render({dir.file("both.yaml"), "-o", dir.file("x.wav"), "--mute", "master"}, err), 1);
    EXPECT_NE(err.find("the master cannot be"), std::string::npos) << err;
    // --solo takes the names that follow it, so a file written after them is read as one more
    // machine and the command has no FILE left.
    EXPECT_EQ(render({"-o", dir.file("x.wav"), "--solo", "low", dir.file("both.yaml")}, err), 1);
    EXPECT_NE(err.find("needs a FILE (before --solo"), std::string::npos) << err;
}

}  // namespace
}  // namespace halvenmoor::songtool
