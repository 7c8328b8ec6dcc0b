// Rules that songtool applies to particular machine types, as their rows in the type table
// give them: vardelay's warning for delays its ring cannot hold (its check across blocks), and
// the creation-time defaults that fungus, pfilter and sreverb take where a song leaves a field
// out.
#include "tools/songtool/machine_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "player/image_writer.h"
#include "player/machine_types.h"
#include "player/song_image.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/image_check.h"
#include "tools/songtool/param_values.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

// The ring holds 131072 frames; a read takes the frame the delay points at and the one
// before it, so delays up to 131071 frames fit. A word w of delay_time is w x 4.41 frames,
// and the delay swings up to base + 2 x lfo_depth.
constexpr double kLongestDelay = 131071.0;

std::string vardelay_song(const std::string& params, const std::string& rows) {
    return "machines:\n"
           "  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: {echo: 1.0}}\n"
           "  - name: echo\n"
           "    type: vardelay\n"
           "    params: " +
           params +
           "\n"
           "    patterns:\n"
           "      p:\n" +
           rows + "sequence: {end: 4, tracks: [{machine: echo, events: [{at: 0, play: p}]}]}\n";
}

std::vector<int> warning_lines(const Diagnostics& d) {
    std::vector<int> lines;
    for (const Diagnostic& x : d.all()) {
        EXPECT_TRUE(x.warning) << d.format(x);
        lines.push_back(x.line);
    }
    return lines;
}

// Line 5 holds the params; rows start at line 8.
TEST(VardelayDelayWarning, EachBlockMergedWithTheWordsItKeeps) {
    static_assert(29721 * 4.41 <= kLongestDelay && 29722 * 4.41 > kLongestDelay);
    struct Case {
        const char* what;
        std::string params;
        std::string rows;
        std::vector<int> lines;  // lines that warn
        const char* detail;      // in the first warning's message
    };
    const Case cases[] = {
        {"initial block at the limit",
         "{delay_time: 29721}",
         "        0: {feedback: 80}\n",
         {},
         ""},
        {"initial block one step past it",
         "{delay_time: 29722}",
         "        0: {feedback: 80}\n",
         {5},
         "asks for up to 131074 frames"},
        {"the depth counts twice",
         "{delay_time: 29721, lfo_depth: 1}",
         "        0: {dry: 1}\n",
         {5},
         "lfo_depth 1"},
        // A row giving only delay_time keeps the depth: the largest any block gives is used.
        {"row with delay only, depth from another row",
         "{lfo_depth: 10}",
         "        0: {delay_time: 20000}\n        1: {lfo_depth: 30000}\n",
         {8, 9},
         "taking lfo_depth at 30000"},
        {"row with delay only, depth from the initial block",
         "{lfo_depth: 10000}",
         "        0: {delay_time: 20000}\n",
         {},
         ""},
        {"row with depth only, delay from the initial block",
         "{delay_time: 12000}",
         "        0: {lfo_depth: 40000}\n",
         {8},
         "taking delay_time at 12000"},
        // A row that gives both words sets them both: nothing is merged.
        {"row with both words",
         "{lfo_depth: 0}",
         "        0: {delay_time: 20000, lfo_depth: 0}\n        1: {delay_time: 100, lfo_depth: "
         "40000}\n",
         {},
         ""},
        // Rows that give neither word change no delay; only the initial block warns.
        {"rows without delay words",
         "{delay_time: 40000}",
         "        0: {wet: 100}\n        1: {lfo_rate: 3}\n",
         {5},
         "delay_time 40000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = vardelay_song(c.params, c.rows);
        Diagnostics d("echo.yaml");
        EXPECT_FALSE(compile_song(text, d).empty()) << "a warning does not stop a compile";
        EXPECT_EQ(warning_lines(d), c.lines) << text;
        if (!c.lines.empty()) {
            EXPECT_NE(d.all()[0].message.find(c.detail), std::string::npos) << d.all()[0].message;
        }
    }
}

// The same checks run on an image, at the offsets of its blocks.
TEST(VardelayDelayWarning, ImagesAreCheckedAlike) {
    const std::string text =
        vardelay_song("{delay_time: 29722}",
                      "        0: {delay_time: 20000}\n        1: {lfo_depth: 30000}\n"
                      "        2: {wet: 90}\n");
    Diagnostics d("echo.yaml");
    const std::vector<uint8_t> stored = compile_song(text, d);
    ASSERT_EQ(d.all().size(), 3u);
    const auto song = decode_song(stored);
    Diagnostics checks("echo.img");
    check_image(*song, checks);
    ASSERT_EQ(checks.all().size(), 3u);
    const MachineSlot& slot = song->slots[1];
    const uint8_t* blocks[] = {slot.initial_params.global_params,
                               slot.patterns[0].rows[0].global_params,
                               slot.patterns[0].rows[1].global_params};
    for (size_t i = 0; i < 3; ++i) {
        const Diagnostic& x = checks.all()[i];
        EXPECT_TRUE(x.warning);
        EXPECT_EQ(x.offset, image_offset(*song, blocks[i]));
        EXPECT_EQ(x.message.substr(x.message.find("delay_time")),
                  d.all()[i].message.substr(d.all()[i].message.find("delay_time")));
    }
    EXPECT_NE(checks.all()[0].message.find("initial parameters"), std::string::npos);
    EXPECT_NE(checks.all()[2].message.find("pattern 0, row 1"), std::string::npos);
}

// Fields of the creation-time block that the song leaves out, as the filter machines
// document them: pfilter's stages off (hp_type 6, ap_type 0), sreverb a medium room (128),
// moderate damping (128), wet 0, dry 64 and full width (128).
std::vector<uint8_t> initial_block(const std::string& type, const std::string& params,
                                   const std::string& rows = "") {
    const std::string text =
        "machines:\n"
        "  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: {fx: 1.0}}\n"
        "  - name: fx\n"
        "    type: " +
        type + "\n    params: " + params + "\n" +
        (rows.empty() ? "" : "    patterns:\n      p:\n" + rows) +
        (rows.empty() ? "sequence: {end: 4}\n"
                      : "sequence: {end: 4, tracks: [{machine: fx, events: [{at: 0, play: p}]}]}\n");
    Diagnostics d("fx.yaml");
    const std::vector<uint8_t> stored = compile_song(text, d);
    for (const Diagnostic& x : d.all()) ADD_FAILURE() << d.format(x);
    if (stored.empty()) return {};
    const auto song = decode_song(stored);
    const MachineTypeInfo& info = *machine_type_info(song->slots[1].type);
    const uint8_t* block = rows.empty() ? song->slots[1].initial_params.global_params
                                        : song->slots[1].patterns[0].rows[0].global_params;
    return {block, block + info.global_bytes};
}

// A fungus envelope without points never runs out, so its voices never go idle: a warning
// for each such role, naming it, and the song still compiles.
TEST(FungusEnvelopeWarning, EveryRoleWithoutPoints) {
    const std::string text =
        "machines:\n"
        "  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: {synth: 1.0}}\n"
        "  - name: synth\n"
        "    type: fungus\n"
        "    init: {amplitude: [{}], filter_a: [{}], phase_modulation: [{}]}\n"
        "sequence: {end: 4}\n";
    Diagnostics d("synth.yaml");
    EXPECT_FALSE(compile_song(text, d).empty());
    std::vector<std::string> roles;
    for (const Diagnostic& x : d.all()) {
        EXPECT_TRUE(x.warning) << x.message;
        for (const char* role : {"amplitude", "pitch", "filter_a", "filter_b", "phase_modulation"})
            if (x.message.find(std::string("fungus ") + role + " envelope has no points") !=
                std::string::npos)
                roles.push_back(role);
    }
    EXPECT_EQ(roles, (std::vector<std::string>{"pitch", "filter_b"}));
}

TEST(CreationDefaults, FillTheFieldsASongLeavesOut) {
    using Bytes = std::vector<uint8_t>;
    const uint8_t n = 0xFF;
    struct Case {
        const char* type;
        const char* params;
        Bytes expected;
    };
    const Case cases[] = {
        {"sreverb", "{}", {128, 128, 0, 64, 128}},
        {"sreverb", "{wet: 20}", {128, 128, 20, 64, 128}},
        {"sreverb", "{room: 255, damping: 1, wet: 1, dry: 2, width: 3}", {255, 1, 1, 2, 3}},
        // unset keeps a field empty (room and damping read 0 as no value).
        {"sreverb", "{room: unset, width: unset}", {0, 128, 0, 64, n}},
        {"pfilter", "{}", {6, n, n, n, 0, n, n, n, n, n, n, n}},
        {"pfilter",
         "{hp_type: butterworth_2, hp_cutoff: 0x1234}",
         {0, 0x34, 0x12, n, 0, n, n, n, n, n, n, n}},
        {"pfilter", "{hp_type: unset, ap_type: allpass_2}", {n, n, n, n, 2, n, n, n, n, n, n, n}},
        // fungus: oscillator 2 at the voice's pitch unless the song says otherwise.
        {"fungus\n    init: {amplitude: [{}], pitch: [{}], filter_a: [{}], filter_b: [{}], "
         "phase_modulation: [{}]}",
         "{osc1_wave: 2}",
         [] {
             Bytes b(48, 0xFF);
             b[0] = 2, b[6] = 64, b[7] = 64;
             return b;
         }()},
        {"fungus\n    init: {amplitude: [{}], pitch: [{}], filter_a: [{}], filter_b: [{}], "
         "phase_modulation: [{}]}",
         "{osc2_transpose: 76, osc2_fine: unset}",
         [] {
             Bytes b(48, 0xFF);
             b[6] = 76;
             return b;
         }()},
        // A machine without defaults keeps every field it is not given empty.
        {"vardelay", "{wet: 70}", {n, n, n, n, n, n, n, 70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.params);
        EXPECT_EQ(initial_block(c.type, c.params), c.expected);
    }
}

TEST(CreationDefaults, PatternRowsTakeNone) {
    EXPECT_EQ(initial_block("sreverb", "{}", "        0: {wet: 10}\n"),
              (std::vector<uint8_t>{0, 0, 10, 0xFF, 0xFF}));
    EXPECT_EQ(
        initial_block("pfilter", "{}", "        0: {hp_cutoff: 5}\n"),
        (std::vector<uint8_t>{0xFF, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(CreationDefaults, EachBlockFitsItsType) {
    for (const MachineTypeInfo& info : machine_types()) {
        if (info.creation_defaults == nullptr) continue;
        EXPECT_EQ(info.creation_defaults().size(), info.global_bytes) << info.name;
        EXPECT_EQ(creation_defaults(static_cast<uint8_t>(info.type)).data(),
                  info.creation_defaults().data())
            << info.name;
    }
    EXPECT_FALSE(creation_defaults(static_cast<uint8_t>(MachineType::pfilter)).empty());
    EXPECT_FALSE(creation_defaults(static_cast<uint8_t>(MachineType::sreverb)).empty());
}

// An image whose creation-time blocks leave fields empty that a compiled song would fill:
// the decompiler writes them as unset, and the text compiles to the same bytes.
TEST(CreationDefaults, EmptyFieldsOfAnImageRoundTrip) {
    ImageSong song;
    ImageMachine master;
    master.master_params = tempo_block(120, 4);
    master.inputs = {1, 2};
    master.left_gains = {1.0f, 1.0f};
    master.right_gains = {1.0f, 1.0f};
    song.machines.push_back(master);
    ImageMachine reverb;
    reverb.type = static_cast<uint8_t>(MachineType::sreverb);
    reverb.global = ImageBlock::raw({0, 0, 0xFF, 90, 0xFF});  // only dry given
    song.machines.push_back(reverb);
    ImageMachine filter;
    filter.type = static_cast<uint8_t>(MachineType::pfilter);
    filter.global = ImageBlock::shortest(
        {0xFF, 0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    song.machines.push_back(filter);
    song.end_tick = 4;
    const std::vector<uint8_t> stored = store_image(encode_image(song));

    Diagnostics d("song.img");
    const std::string text = decompile_image(stored, d);
    for (const Diagnostic& x : d.all()) ADD_FAILURE() << d.format(x);
    EXPECT_NE(text.find("params: {room: unset, damping: unset, wet: unset, dry: 90, width: unset}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("params: {hp_type: unset, hp_cutoff: 4096, ap_type: unset}"),
              std::string::npos)
        << text;
    Diagnostics again("decompiled.yaml");
    EXPECT_EQ(compile_song(text, again), stored) << text;
}

// What the defaults are for: a reverb and a filter that a song creates without settings
// pass their input through unchanged (dry 64 is a gain of 64/128 x 2 = 1, wet 0 adds no
// reverb; both filter stages off).
TEST(CreationDefaults, UnsetEffectsPassTheirInput) {
    const char* const text = R"(machines:
  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: {reverb: 1.0, filter: 1.0}}
  - name: tone
    type: samplegen
    tracks: 1
    init:
      - generate: {start_frequency: 441, end_frequency: 441, length: 4000, mode: sine}
    params: {t0: {note: C-4, volume: 64}}
  - {name: reverb, type: sreverb, inputs: {tone: 1.0}}
  - {name: filter, type: pfilter, inputs: {tone: 1.0}}
sequence: {end: 2}
)";
    test::TempDir dir;
    test::write_text(dir.file("song.yaml"), text);
    std::ostringstream out, err;
    ASSERT_EQ(run_songtool({"render", dir.file("song.yaml"), "-o", dir.file("song.wav"), "--stems",
                            dir.path()},
                           out, err),
              0)
        << err.str();
    // In the graph's 16-bit units (a stem stores them divided by 32768).
    auto stem = [&](const std::string& name) {
        std::vector<float> samples = test::read_float_wav(dir.file(name));
        for (float& v : samples) v *= 32768.0f;
        return samples;
    };
    const std::vector<float> tone = stem("01-tone.wav");
    ASSERT_GT(tone.size(), 2u * 4000u);
    // The tone is sin(2 pi 441 k / 44100) at 64 x 256 = 16384.
    EXPECT_NEAR(tone[2 * 25], 16384.0f, 0.01f);
    for (const char* name : {"02-reverb.wav", "03-filter.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<float> fx = stem(name);
        ASSERT_EQ(fx.size(), tone.size());
        for (size_t i = 0; i < fx.size(); ++i) ASSERT_NEAR(fx[i], tone[i], 0.01f) << "sample " << i;
    }
}

}  // namespace
}  // namespace halvenmoor::songtool
