// The songtool command line: exit status, messages, files written and not written.
#include "tools/songtool/song_tool.h"

#include <gtest/gtest.h>

#include <fstream>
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

// A clean song gets one line: its machines, patterns, tracks and events (every 8 ticks from
// 0 until 24, and a mute) and its length: 25 ticks of 44100 x 60 / (125 x 6) = 3528 frames,
// 2.0 s. A song with errors gets none.
TEST(SongTool, CheckSummarisesACleanSong) {
    const Result r = songtool({"check", kSong});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kSong + ": no errors; 2 machines, 1 pattern, 1 sequence track, 4 events, "
                             "0:02 (25 ticks)\n");
    test::TempDir dir;
    std::string text = test::read_text(kSong);
    test::write_text(dir.file("warned.yaml"),
                     text.replace(text.find("pan: [1.0, 0.5]"), 15, "pan: [1.0, 5.5]"));
    const Result warned = songtool({"check", dir.file("warned.yaml")});
    EXPECT_EQ(warned.status, 0);
    EXPECT_NE(warned.out.find(": no errors, 1 warning; 2 machines"), std::string::npos);
    EXPECT_NE(warned.err.find("a gain of 5.5 is above 4"), std::string::npos) << warned.err;
    test::write_text(dir.file("bad.yaml"), text.replace(text.find("end: 25"), 7, "end: x"));
    const Result bad = songtool({"check", dir.file("bad.yaml")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
}

// `songtool COMMAND --help` says what the command does and gives its own usage line only.
TEST(SongTool, EachCommandTakesHelp) {
    for (const std::string command : {"check", "compile", "decompile", "render", "play", "info"}) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {command, "--help"}, {command, "-h"}, {command, kSong, "--help"}}) {
            SCOPED_TRACE(args[0] + " " + args.back());
            const Result r = songtool(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("\nusage: songtool " + command + " "), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("usage:"), r.out.rfind("usage:")) << r.out;
            EXPECT_EQ(r.out.find("songtool " + command), r.out.rfind("songtool ")) << r.out;
        }
    }
}

// A file whose first bytes are no image (a machine count of 1..1024 and a master record
// first) is said to be no song image; a later fault of an image is named as it is.
TEST(SongTool, AFileThatIsNoImage) {
    test::TempDir dir;
    test::write_text(dir.file("text.img"), "machines:\n  - name: master\n");
    test::write_text(dir.file("empty.img"), "");
    for (const std::string name : {"text.img", "empty.img"}) {
        const Result r = songtool({"check", dir.file(name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(dir.file(name) + ":0: error: not a song image: ", 0), 0u) << r.err;
    }
    ASSERT_EQ(songtool({"compile", kSong, "-o", dir.file("song.img")}).status, 0);
    std::vector<uint8_t> image = test::read_bytes(dir.file("song.img"));
    image.resize(image.size() - 3);
    std::ofstream(dir.file("cut.img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const Result cut = songtool({"check", dir.file("cut.img")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err.find("not a song image"), std::string::npos) << cut.err;
}

// Values in units where the machine maps them: vardelay's delay_time counts tenths of a
// millisecond and its dry level is 20 log10(v / 127) dB; the pan of span has no mapping.
TEST(SongTool, ParamsAndDecompiledValuesInUnits) {
    test::TempDir dir;
    test::write_text(dir.file("echo.yaml"), R"(machines:
  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: {echo: 1.0}}
  - {name: echo, type: vardelay, params: {delay_time: 2500, dry: 127, wet: 0, feedback: 0}}
sequence: {end: 4}
)");
    const Result r = songtool({"info", dir.file("echo.yaml"), "--params", "echo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("echo (vardelay), initial parameters:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  delay_time               2500  (250 ms)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  dry                      127  (0 dB)\n"), std::string::npos) << r.out;
    EXPECT_NE(songtool({"info", dir.file("echo.yaml"), "--params", "eco"}).err.find("no machine 'eco'"),
              std::string::npos);
    ASSERT_EQ(songtool({"decompile", dir.file("echo.yaml"), "-o", dir.file("back.yaml")}).status, 0);
    const std::string back = test::read_text(dir.file("back.yaml"));
    EXPECT_NE(back.find("delay_time: 2500"), std::string::npos) << back;
    EXPECT_NE(back.find("  # delay_time 250 ms, "), std::string::npos) << back;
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
