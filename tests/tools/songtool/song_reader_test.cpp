// Reading YAML songs: every kind of mistake is reported with its line, and a parameter that
// is not given is written as its own no-value marker.
#include "tools/songtool/song_reader.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>

#include "player/machine_types.h"
#include "player/song_image.h"
#include "tools/songtool/param_values.h"

namespace halvenmoor::songtool {
namespace {

// A valid song that the cases below break in one place each.
const char* const kBase = R"(machines:
  - name: master
    type: master
    params: {bpm: 120, tpb: 4}
    inputs: {pan: 1.0}
  - name: pan
    type: span
    params: {pan: 64}
    inputs: {lim: 0.5}
    patterns:
      sweep:
        length: 4
        0: {pan: 21, gain: {lim: 0.25}}
  - name: lim
    type: slimit
    params: {bypass: limit, threshold: 100}
sequence:
  end: 16
  tracks:
    - machine: pan
      events:
        - {at: 0, play: sweep}
)";

// Swaps only the first occurrence of from, so a case that needs a later one must put more context
// into it. When from is absent the check fails and the text comes back unchanged, so a case that
// no longer fits the base song shows up instead of quietly compiling the unbroken text. The check
// is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

int line_of(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return -1;
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
}

// The other tests edit this song in one or a few places and count or match the diagnostics that
// follow. They mean something only while the base itself compiles with no error and no warning.
TEST(SongReader, BaseSongIsClean) {
    Diagnostics d("base.yaml");
    EXPECT_FALSE(compile_song(kBase, d).empty());
    // The streamed part runs only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(d.all().empty()) << d.format(d.all().front());
}

// Each case makes one edit to the base song and expects three things: no image, at least one
// error, and among the errors one with the right text on the right line.
TEST(SongReader, EachMistakeIsReportedAtItsLine) {
    // 600 nested flow sequences, properly closed, so that depth is the only thing wrong with them.
    // The string must live as long as the case table, which keeps its c_str() pointer.
    const std::string deep = "  end: " + std::string(600, '[') + std::string(600, ']');
    struct Case {
        const char* from;     // text of the base song to replace
        const char* to;       // the mistake, holding the marker text below
        // It is looked up in the edited text and its first occurrence counts. Where the same words
        // stand earlier in the song, the marker runs on into the next line: "inputs: {pan:
        // 1.0}\nsequence" skips the master's own inputs line and finds the one added to lim.
        const char* marker;   // text on the line the error must point at
        const char* message;  // part of the expected message
    };
    // Some limits follow from stored units. A gain is a signed 16-bit number of 1/16384 steps:
    // 32767 / 16384 = 1.99993896484375 is the highest, and -0.00006103515625 is raw -1, which
    // means "keep the gain" and so cannot be set. For tempo, 60000 x 200 is 12,000,000 ticks a
    // minute, while a minute has 2,646,000 frames. The unclosed "[16" is reported one line further
    // down, where the parser meets "tracks:" instead of the bracket.
    const Case cases[] = {
        {"  end: 16", "  end: [16", "  tracks:", "YAML: end of sequence flow not found"},
        {"  end: 16", deep.c_str(), "[[[", "YAML: nested too deeply"},
        {"sequence:", "song_title: x\nsequence:", "song_title",
         "the song: unknown key 'song_title'"},
        {"    type: span", "    type: span\n    trcks: 2", "trcks",
         "machine 'pan': unknown key 'trcks'"},
        {"    type: span", "    type: spam", "spam", "unknown machine type 'spam'"},
        {"    type: master", "    type: span", "type: span",
         "the first machine must be the master"},
        {"    type: slimit", "    type: master", "type: master\n    params: {bypass",
         "only the first machine may be the master"},
        {"  - name: lim", "  - name: pan", "name: pan\n    type: slimit",
         "a machine named 'pan' already exists"},
        {"  - name: lim", "  - name: 9lim", "9lim", "machine name '9lim' must be"},
        {"{pan: 64}", "{pan: 64, pitch: 3}", "pitch",
         "machine 'pan': params: unknown parameter 'pitch' (pan)"},
        {"{pan: 64}", "{pan: 255}", "pan: 255",
         "machine 'pan': params: pan 255 is out of range 0..254"},
        {"{pan: 64}", "{pan: left}", "pan: left", "'left' is not a value of pan"},
        {"{pan: 64}", "{pan: 64, pan: 65}", "pan: 65", "gives pan twice"},
        {"bypass: limit", "bypass: maybe", "maybe",
         "'maybe' is not a value of bypass (limit, bypass, or"},
        {"{pan: 21, gain", "{pan: 300, gain", "pan: 300",
         "machine 'pan', pattern 'sweep', row 0: pan 300 is out of range 0..254"},
        {"inputs: {lim: 0.5}", "inputs: {limx: 0.5}", "limx", "input 'limx' is not a machine"},
        {"inputs: {lim: 0.5}", "inputs: {master: 0.5}", "master: 0.5",
         "the master cannot be an input"},
        {"inputs: {lim: 0.5}", "inputs: {lim: 0.5, lim: 1.0}", "lim: 1.0",
         "already has an input from 'lim'"},
        {"inputs: {lim: 0.5}", "inputs: {lim: loud}", "loud", "'loud' is not a finite number"},
        {"{bypass: limit, threshold: 100}",
         "{bypass: limit, threshold: 100}\n    inputs: {pan: 1.0}", "inputs: {pan: 1.0}\nsequence",
         "input 'pan' closes a cycle"},
        {"      sweep:\n        length: 4\n        0: {pan: 21, gain: {lim: 0.25}}",
         "      sweep:\n        reserved: 1", "sweep:", "pattern 'sweep' has no rows"},
        {"        0: {pan: 21", "        4: {pan: 21", "4: {pan",
         "row 4 lies past the pattern's length 4"},
        {"        0: {pan: 21", "        1: {}\n        1: {pan: 21", "1: {pan",
         "gives row 1 twice"},
        {"        length: 4", "        length: 0", "length: 0",
         "length: 0 is out of range 1..65535"},
        {"gain: {lim: 0.25}", "gain: {pan: 0.25}", "gain: {pan",
         "gain names 'pan', which is not an input"},
        {"gain: {lim: 0.25}", "gain: {lim: 2.5}", "lim: 2.5",
         "2.5 is out of range -2.0..1.99993896484375"},
        {"gain: {lim: 0.25}", "gain: {lim: -0.00006103515625}", "-0.0000610",
         "cannot be set (its raw value -1 means that the gain is kept)"},
        {"{bpm: 120, tpb: 4}", "{bpm: 0, tpb: 4}", "bpm: 0", "bpm 0 is out of range 1..65534"},
        {"{bpm: 120, tpb: 4}", "{bpm: 60000, tpb: 200}", "bpm: 60000",
         "60000 bpm x 200 tpb is faster than one tick per frame"},
        {"{bpm: 120, tpb: 4}", "{tpb: 4}", "{tpb: 4}",
         "machine 'master': params must give bpm and tpb"},
        {"  end: 16", "  length: 16", "length: 16", "sequence: unknown key 'length'"},
        {"play: sweep", "play: sweeep", "sweeep", "machine 'pan' has no pattern 'sweeep'"},
        {"        0: {pan: 21, gain: {lim: 0.25}}",
         "        0: {pan: 21, gain: {lim: 0.25}}\n      sweep: {length: 2}", "sweep: {length",
         "machine 'pan' already has a pattern named 'sweep'"},
        {"{at: 0, play: sweep}", "{at: 0}", "{at: 0}",
         "must give one action: play, mute, stop or value"},
        {"{at: 0, play: sweep}", "{at: 0, mute, stop}", "mute, stop", "must give one action"},
        {"{at: 0, play: sweep}", "{at: 0, value: 20}", "value: 20",
         "value (2..15: no effect): 20 is out of range"},
        {"{at: 0, play: sweep}", "{every: 4, from: 8, until: 8, play: sweep}", "until: 8",
         "until 8 is not after from 8"},
        {"{at: 0, play: sweep}", "{at: 0, play: sweep, when: 3}", "when", "unknown key 'when'"},
        {"    - machine: pan", "    - machine: pen", "pen",
         "sequence track 0: 'pen' is not a machine"},
        {"    type: span", "    type: span\n    init: [1, 2]", "init: [1",
         "span has no readable init form"},
        {"    type: span", "    type: span\n    init_bytes: \"0g\"", "init_bytes",
         "init_bytes must be a string of hex bytes"},
        {"    type: span", "    type: span\n    tracks: 70000", "tracks: 70000",
         "tracks: 70000 is out of range 0..65535"},
        {"    type: slimit", "    type: sdist\n    init: [{level0: 0}, {time0: 10, level0: 5}]",
         "time0: 10", "sdist envelope point 1 gives no curve"},
        {"    type: slimit\n    params: {bypass: limit, threshold: 100}",
         "    type: sdist\n    init:\n      - {level0: 0}\n      - {time0: 60000, curve: 1.0}",
         "- {level0: 0}",
         "machine 'lim': sdist envelope: point 1 is 60000 ms after the previous one; at most 48695 "
         "ms"},
        {"inputs: {lim: 0.5}", "inputs: {lim: {gain: 0.5, byte: 256}}", "byte: 256",
         "byte: 256 is out of range 0..255"},
        {"inputs: {pan: 1.0}", "inputs: {pan: [1.0]}", "[1.0]",
         "input 'pan' must give [left, right]"},
        {"params: {pan: 64}", "params: &p {pan: 64}\n    x: *p", "*p",
         "aliases (*name) are not supported"},
        {"        - {at: 0, play: sweep}\n", "        - {at: 0, play: sweep}\n---\nmachines: []\n",
         "machines: []", "a song file holds one YAML document"},
    };
    for (const Case& c : cases) {
        const std::string text = replace(kBase, c.from, c.to);
        SCOPED_TRACE(text);
        Diagnostics d("song.yaml");
        EXPECT_TRUE(compile_song(text, d).empty());
        // A failure here ends the whole test, so the cases after this one do not run; the EXPECT
        // checks let the loop go on.
        ASSERT_TRUE(d.has_errors());
        // The line is taken from the edited text because many edits add lines and shift what
        // follows.
        const int line = line_of(text, c.marker);
        // One matching error is enough. A mistake may cause further diagnostics, and these do not
        // fail the case; a warning with the right text does not count.
        bool found = false;
        std::ostringstream all;
        d.print(all);
        for (const Diagnostic& x : d.all())
            found |= !x.warning && x.line == line && x.message.find(c.message) != std::string::npos;
        EXPECT_TRUE(found) << "expected at line " << line << ": " << c.message << "\ngot:\n"
                           << all.str();
    }
}

// The layout is path:line:column: severity: message, with line and column counted from 1. Here the
// position is that of the value, not of its key: in "    params: {pan: 255}" the brace is column
// 13, pan starts at 14 and 255 at 19.
TEST(SongReader, FormatOfAMessage) {
    Diagnostics d("dir/song.yaml");
    compile_song(replace(kBase, "{pan: 64}", "{pan: 255}"), d);
    ASSERT_EQ(d.all().size(), 1u);
    EXPECT_EQ(d.format(d.all()[0]),
              "dir/song.yaml:8:19: error: machine 'pan': params: pan 255 is out of range 0..254");
}

// Reading goes on after an error, also from the machines into the sequence. The three mistakes sit
// in the params of two machines and in an event, and each must be counted once.
TEST(SongReader, EveryErrorOfARunIsReported) {
    std::string text = replace(kBase, "{pan: 64}", "{pan: 255}");
    text = replace(text, "threshold: 100", "threshold: 300");
    text = replace(text, "play: sweep", "play: nothing");
    Diagnostics d("song.yaml");
    EXPECT_TRUE(compile_song(text, d).empty());
    EXPECT_EQ(d.error_count(), 3u);
}

// Every type of the table is built: a song names it by its type name and reads as a record
// of that type, never as "not built into this player yet".
TEST(SongReader, EveryTypeOfTheTableIsBuiltAndRead) {
    for (const MachineTypeInfo& info : machine_types()) {
        // The text below puts the type on the third machine, where a master is refused.
        if (info.type == MachineType::master) continue;
        const int t = static_cast<int>(info.type);
        SCOPED_TRACE(std::string(info.name));
        EXPECT_NE(info.create, nullptr);
        EXPECT_NE(info.params, nullptr);
        // The params line goes together with the type, since bypass and threshold are slimit's
        // parameters and another type may not know them.
        const std::string text =
            replace(kBase, "    type: slimit\n    params: {bypass: limit, threshold: 100}",
                    "    type: " + std::string(info.name));
        Diagnostics d("song.yaml");
        SongSource source;
        // read_song fills source even when it reports errors. A type may complain here, for
        // example about init data it needs; only a "not built" message fails the test.
        read_song(text, d, source);
        for (const Diagnostic& x : d.all())
            EXPECT_EQ(x.message.find("not built"), std::string::npos) << d.format(x);
        // Machines keep the order of the text: master, pan, lim. The check also guards the index 2
        // below.
        ASSERT_EQ(source.image.machines.size(), 3u);
        EXPECT_EQ(source.image.machines[2].type, t);
    }
}

// The song ends at tick 16, so its last tick is 15 and an event at 16 lies just outside. That is a
// warning only: the image is still written.
TEST(SongReader, EventsOutsideTheSongWarn) {
    Diagnostics d("song.yaml");
    EXPECT_FALSE(compile_song(replace(kBase, "{at: 0, play", "{at: 16, play"), d).empty());
    ASSERT_EQ(d.all().size(), 1u);
    EXPECT_TRUE(d.all()[0].warning);
    EXPECT_NE(d.all()[0].message.find("never happens"), std::string::npos);
}

TEST(SongReader, NinthTrackOnAMachineIsRefused) {
    std::string tracks;
    for (int i = 0; i < 9; ++i) tracks += "    - machine: pan\n";
    const std::string text = replace(
        kBase, "    - machine: pan\n      events:\n        - {at: 0, play: sweep}\n", tracks);
    Diagnostics d("song.yaml");
    EXPECT_TRUE(compile_song(text, d).empty());
    ASSERT_EQ(d.error_count(), 1u);
    // Counted from the "sequence:" line, end is 1 below, tracks 2, the first track 3 and the ninth
    // 11. The error points at the track that is one too many, not at the list.
    EXPECT_EQ(d.all()[0].line, line_of(text, "sequence:") + 11);
    EXPECT_NE(d.all()[0].message.find("is the ninth to drive machine 'pan'"), std::string::npos);
}

TEST(SongReader, SixtyFifthInputIsRefused) {
    std::string machines, inputs;
    // All 65 machines exist and have valid gains, so the number of inputs is the only mistake. The
    // master names them before they are defined, which is allowed.
    for (int i = 0; i < 65; ++i) {
        machines += "  - {name: p" + std::to_string(i) + ", type: span}\n";
        inputs += (i ? ", p" : "p") + std::to_string(i) + ": 1.0";
    }
    const std::string text =
        "machines:\n  - name: master\n    type: master\n    params: {bpm: 120, tpb: 4}\n"
        "    inputs: {" +
        inputs + "}\n" + machines + "sequence: {end: 1}\n";
    Diagnostics d("song.yaml");
    EXPECT_TRUE(compile_song(text, d).empty());
    ASSERT_EQ(d.error_count(), 1u);
    // The inputs line of the master, after machines, name, type and params.
    EXPECT_EQ(d.all()[0].line, 5);
    EXPECT_NE(d.all()[0].message.find("machine 'master' has more than 64 inputs"),
              std::string::npos);
}

// The sparse form fills 0xFF; a field whose no-value marker is something else must get its
// marker written, or the machine would read 0xFF (0xFFFF) as a value.
TEST(SongReader, NoValueMarkersOtherThanFFAreWritten) {
    // comp gives no params and its row gives only threshold, so all other fields of both blocks
    // must be filled in by the compiler.
    const char* const song = R"(machines:
  - name: master
    type: master
    params: {bpm: 120, tpb: 4}
    inputs: {comp: 1.0}
  - name: comp
    type: scompII
    patterns:
      one:
        0: {threshold: 60}
sequence: {end: 1}
)";
    Diagnostics d("song.yaml");
    const std::vector<uint8_t> stored = compile_song(song, d);
    ASSERT_FALSE(stored.empty());
    const auto parsed = decode_song(stored);
    const MachineTypeInfo& info = *machine_type_info(static_cast<uint8_t>(MachineType::scompII));
    const std::span<const ParamField> fields = info.params->global;
    // The initial parameters come first, where no field was given, then the row. The pointer
    // comparison below tells them apart, as 60 is expected in the row alone.
    for (const uint8_t* block : {parsed->slots[1].initial_params.global_params,
                                 parsed->slots[1].patterns[0].rows[0].global_params}) {
        for (const ParamField& f : fields) {
            const uint16_t v = field_value({block, info.global_bytes}, f);
            if (f.name == "threshold" &&
                block == parsed->slots[1].patterns[0].rows[0].global_params)
                EXPECT_EQ(v, 60);
            else
                EXPECT_EQ(v, f.no_value) << f.name;
        }
    }
}

// A row that plays a note on track 0 must leave every other track's note at its no-value
// marker (0: no note), not at 0xFF (a note-off or stop).
TEST(SongReader, NoteOnOneTrackLeavesTheOthersAlone) {
    int tested = 0;
    for (const MachineTypeInfo& info : machine_types()) {
        // Must come before the layout is built, which reads through info.params.
        if (info.create == nullptr || info.params == nullptr) continue;
        const GroupLayout track(info.params->track, info.track_bytes);
        const ParamField* note = track.note_field();
        if (note == nullptr) continue;
        ++tested;
        const std::string text =
            "machines:\n  - {name: master, type: master, params: {bpm: 120, tpb: 4}}\n"
            "  - name: m\n    type: " +
            std::string(info.name) +
            "\n    tracks: 4\n    patterns:\n      p:\n        0: {t0: C-4}\n"
            "sequence: {end: 1}\n";
        Diagnostics d("song.yaml");
        // Init data a machine needs is not this test's subject; read the image even if the
        // machine refuses the empty init data.
        SongSource source;
        read_song(text, d, source);
        ASSERT_EQ(source.image.machines.size(), 2u);
        std::vector<uint8_t> out;
        append_block(out, source.image.machines[1].patterns.at(0).rows.at(0).track,
                     4 * track.size());
        const auto parsed_block = [&] {
            // Unpacks the stored block. A first byte of 7 means raw: the rest is the block itself.
            // Otherwise it is a count n, followed by n offsets and then n values, and bytes not
            // listed are 0xFF. So {2, 5, 9, 0x41, 0} sets byte 5 to 0x41 and byte 9 to 0.
            std::vector<uint8_t> b(4 * track.size(), 0xFF);
            if (out[0] == 7) return std::vector<uint8_t>(out.begin() + 1, out.end());
            for (size_t i = 0; i < out[0]; ++i) b[out[1 + i]] = out[1 + out[0] + i];
            return b;
        }();
        EXPECT_EQ(field_value({parsed_block.data(), track.size()}, *note), 0x41);  // C-4
        for (int k = 1; k < 4; ++k)
            EXPECT_EQ(field_value({parsed_block.data() + k * track.size(), track.size()}, *note),
                      note->no_value)
                << info.name << " track " << k;
        // 0xFF is also the fill of the sparse form, so with that marker the loop above would pass
        // even if nothing had been written for the other tracks.
        EXPECT_NE(note->no_value, 0xFF);
    }
    if (tested == 0) GTEST_SKIP() << "no machine with notes is built yet";
}

// The high four bits hold the octave and the low four the semitone, counted from 1 for C to 12 for
// B: A-4 is octave 4, semitone 10, so 0x4A. "off" is 0xFF, outside this scheme. Each pair is
// checked in both directions.
TEST(ParamValues, NotesInTrackerNotation) {
    struct Case {
        const char* text;
        uint16_t value;
    };
    const Case cases[] = {{"C-0", 0x01}, {"C#4", 0x42}, {"C-4", 0x41}, {"A-4", 0x4A},
                          {"B-9", 0x9C}, {"off", 0xFF}, {"E-5", 0x55}};
    for (const Case& c : cases) {
        EXPECT_EQ(parse_note(c.text), c.value) << c.text;
        EXPECT_EQ(note_name(c.value), c.text);
    }
    // Only upper-case letters, sharps and a one-digit octave are read; a flat such as Cb4 is
    // refused and not turned into B-3.
    for (const char* bad : {"H-4", "C-", "c-4", "C#10", "Cb4", "", "C--"})
        EXPECT_FALSE(parse_note(bad).has_value()) << bad;
    // Bytes without a name (no note, semitone 0 or 13..15, octave above 9) stay numbers.
    for (uint16_t v : std::initializer_list<uint16_t>{0x00, 0x40, 0x4D, 0xA1, 0x100})
        EXPECT_EQ(note_name(v), "") << v;
}

// Decimal with an optional minus, or hex after 0x. The whole text must be used up, so "12a", "1.5"
// and a leading space give no value instead of the number they start with, and "0x" without a
// digit is refused too.
TEST(ParamValues, Integers) {
    EXPECT_EQ(parse_integer("12"), 12);
    EXPECT_EQ(parse_integer("-3"), -3);
    EXPECT_EQ(parse_integer("0x1F"), 31);
    for (const char* bad : {"", "1.5", "--5", "0x", "12a", "+-1", "1e3", " 1"})
        EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
}

}  // namespace
}  // namespace halvenmoor::songtool
