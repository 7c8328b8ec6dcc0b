// The songtool command line: exit status, messages, files written and not written.
#include "tools/songtool/song_tool.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "player/image_writer.h"
#include "player/machine_types.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/song_reader.h"

namespace halvenmoor::songtool {
namespace {

struct Result {
    int status;
    std::string out, err;
};

Result songtool(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run_songtool(args, out, err);
    return {status, out.str(), err.str()};
}

const std::string kSong = std::string(SONGS_DIR) + "/span_sweep.yaml";

TEST(SongTool, MissingOrUnreadableFile) {
    test::TempDir dir;
    for (std::string command : {"check", "info"}) {
        const Result r = songtool({command, dir.file("none.yaml")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  dir.file("none.yaml") + ": error: cannot read: No such file or directory\n");
    }
    std::filesystem::create_directory(dir.file("d.yaml"));
    EXPECT_EQ(songtool({"check", dir.file("d.yaml")}).err,
              dir.file("d.yaml") + ": error: cannot read: it is a directory\n");
    const Result r = songtool({"check", dir.file("song.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a song file"), std::string::npos);
}

TEST(SongTool, CommandLineMistakes) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"sing", kSong},
             {"play", kSong, "--stems", "x"},
             {"check"},
             {"compile", kSong},
             {"compile", kSong, "-o"},
             {"check", kSong, "extra"},
             {"check", kSong, "--stems", "x"},
             {"render", kSong, "-o", "x.wav", "--seconds", "-1"},
             {"render", kSong, "-o", "x.wav", "--seconds", "soon"}}) {
        const Result r = songtool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("usage: songtool"), std::string::npos);
    }
    EXPECT_EQ(songtool({"--help"}).status, 0);
}

TEST(SongTool, CompileWritesTheStoredImageOrNothing) {
    test::TempDir dir;
    const std::string out = dir.file("song.img");
    ASSERT_EQ(songtool({"compile", kSong, "-o", out}).status, 0);
    Diagnostics d(kSong);
    EXPECT_EQ(test::read_bytes(out), compile_song(test::read_text(kSong), d));

    // A song with an error leaves an existing output as it was and no temporary file.
    std::string bad = test::read_text(kSong);
    bad.replace(bad.find("{pan: 64}"), 9, "{pan: 999}");
    test::write_text(dir.file("bad.yaml"), bad);
    const Result r = songtool({"compile", dir.file("bad.yaml"), "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.yaml:"), std::string::npos);
    EXPECT_NE(r.err.find(": error: machine 'pan': params: pan 999 is out of range 0..254"),
              std::string::npos);
    EXPECT_EQ(test::read_bytes(out), compile_song(test::read_text(kSong), d));
    const Result fresh = songtool({"compile", dir.file("bad.yaml"), "-o", dir.file("new.img")});
    EXPECT_EQ(fresh.status, 1);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2u);  // song.img and bad.yaml
}

TEST(SongTool, DecompileGivesTextThatCompilesToTheImage) {
    test::TempDir dir;
    ASSERT_EQ(songtool({"compile", kSong, "-o", dir.file("a.img")}).status, 0);
    const Result r = songtool({"decompile", dir.file("a.img"), "-o", dir.file("b.yaml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(songtool({"compile", dir.file("b.yaml"), "-o", dir.file("b.img")}).status, 0);
    EXPECT_EQ(test::read_bytes(dir.file("b.img")), test::read_bytes(dir.file("a.img")));
}

TEST(SongTool, ImagesFromOutsideAreChecked) {
    test::TempDir dir;
    // Truncated: the loader's refusal, at its byte offset.
    std::vector<uint8_t> stored = test::read_bytes(std::string(FIXTURE_PLAYER_IMAGE));
    stored.resize(stored.size() - 3);
    std::ofstream(dir.file("cut.img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stored.data()),
               static_cast<std::streamsize>(stored.size()));
    for (std::string command : {"check", "info", "decompile", "render"}) {
        std::vector<std::string> args = {command, dir.file("cut.img")};
        if (command == "decompile" || command == "render")
            args.insert(args.end(), {"-o", dir.file("x")});
        const Result r = songtool(args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find(dir.file("cut.img") + ":"), std::string::npos);
        EXPECT_NE(r.err.find(": error: image ends inside sequence events"), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
    }

    // Well formed, but a parameter out of its range and init data the machine refuses.
    ImageSong song;
    ImageMachine master;
    master.master_params = tempo_block(120, 4);
    master.inputs = {1};
    song.machines.push_back(master);
    ImageMachine dist;
    dist.type = static_cast<uint8_t>(MachineType::sdist);
    std::vector<uint8_t> block(14, 0xFF);
    block[13] = 5;  // env_gate: 0 or 1
    dist.global = ImageBlock::raw(block);
    song.machines.push_back(dist);
    song.end_tick = 4;
    const std::vector<uint8_t> image = store_image(encode_image(song));
    std::ofstream(dir.file("bad.img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const Result r = songtool({"check", dir.file("bad.img")});
    EXPECT_EQ(r.status, 1);
    // Record 1 starts at byte 26 (count 2, master 1 + 5 + 4 + 4 + 8 + 2); its block at 32,
    // after type, init length, track count and marker; env_gate is its byte 13.
    EXPECT_NE(
        r.err.find(
            dir.file("bad.img") +
            ":45: error: record 1 (sdist), initial parameters: env_gate 5 is out of range 0..1"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("record 1 (sdist): sdist envelope runs past the end of the init data"),
              std::string::npos)
        << r.err;
}

// A gain that is not a finite number: check reports it where it lies, decompile refuses it.
TEST(SongTool, GainsThatAreNotFiniteAreReportedByCheckAndDecompile) {
    test::TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The master (record 0) mixes record 1, a panner that takes record 2. The master's left
    // gain lies at byte 16 (count 2, type 1, block 5, input count 4, index 4), its right gain
    // at 20; then its pattern count, and record 1 from byte 26: type, init length, track
    // count, its 1-byte block behind the raw marker, input count, index: its gain at 41.
    struct Case {
        float left, right, input;
        int64_t offset;
        const char* message;
    };
    const Case cases[] = {
        {nan, 1.0f, 1.0f, 16, "record 0 (master): the left gain of input 0 is NaN"},
        {1.0f, inf, 1.0f, 20, "record 0 (master): the right gain of input 0 is infinite"},
        {1.0f, 1.0f, -inf, 41, "record 1 (span): the gain of input 0 is infinite"},
        {1.0f, 1.0f, -nan, 41, "record 1 (span): the gain of input 0 is NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ImageSong song;
        ImageMachine master;
        master.master_params = tempo_block(120, 4);
        master.inputs = {1};
        master.left_gains = {c.left};
        master.right_gains = {c.right};
        ImageMachine pan, source;
        pan.type = source.type = static_cast<uint8_t>(MachineType::span);
        pan.global = source.global = ImageBlock::raw({64});
        pan.inputs = {2};
        pan.gains = {c.input};
        song.machines = {master, pan, source};
        song.end_tick = 4;
        const std::vector<uint8_t> image = store_image(encode_image(song));
        std::ofstream(dir.file("gains.img"), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        const Result check = songtool({"check", dir.file("gains.img")});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, dir.file("gains.img") + ":" + std::to_string(c.offset) +
                                 ": error: " + c.message + ", not a finite number\n");
        const Result decompile =
            songtool({"decompile", dir.file("gains.img"), "-o", dir.file("x")});
        EXPECT_EQ(decompile.status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
    }
}

// A song beyond the memory budget is refused by check, compile and render alike, naming
// the machine it passes the budget at; each delay takes more than 1.1 MiB.
TEST(SongTool, SongBeyondTheMemoryBudgetIsRefused) {
    test::TempDir dir;
    std::string yaml = "machines:\n  - {name: master, type: master, params: {bpm: 120, tpb: 4}}\n";
    for (int i = 0; i < 300; ++i)
        yaml += "  - {name: d" + std::to_string(i) + ", type: vardelay}\n";
    yaml += "sequence: {end: 4}\n";
    test::write_text(dir.file("delays.yaml"), yaml);
    for (std::string command : {"check", "compile", "render"}) {
        std::vector<std::string> args = {command, dir.file("delays.yaml")};
        if (command != "check") args.insert(args.end(), {"-o", dir.file("x")});
        const Result r = songtool(args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find(dir.file("delays.yaml") + ": error: machine 'd"), std::string::npos)
            << r.err;
        EXPECT_NE(
            r.err.find("the song needs more than 256 MiB of memory, the most a song may take"),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
    }
}

TEST(SongTool, Info) {
    const Result r = songtool({"info", kSong});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "machines:\n"
              "  index  name    type       tracks  inputs\n"
              "      0  master  master          0  pan\n"
              "      1  pan     span            0  -\n"
              "patterns:\n"
              "  pan: sweep (8 rows)\n"
              "length: 25 ticks, 0:02 (88200 frames)\n"
              "memory: 0.3 MiB of the 256 MiB a song may take\n");
}

// The example of docs/song-format.md compiles.
TEST(SongTool, FormatDocumentExampleCompiles) {
    const std::string doc = test::read_text(SONG_FORMAT_DOC);
    const std::string open = "<!-- example -->\n```yaml\n";
    const size_t start = doc.find(open);
    ASSERT_NE(start, std::string::npos);
    const size_t end = doc.find("```", start + open.size());
    ASSERT_NE(end, std::string::npos);
    const std::string example = doc.substr(start + open.size(), end - start - open.size());
    Diagnostics d("song-format.md");
    const std::vector<uint8_t> stored = compile_song(example, d);
    for (const Diagnostic& x : d.all()) ADD_FAILURE() << d.format(x);
    EXPECT_FALSE(stored.empty());
    std::cout << "docs/song-format.md example: " << stored.size() << " bytes of image\n";
}

}  // namespace
}  // namespace halvenmoor::songtool
