// Decompiling an image and compiling the text gives the same image byte for byte: for
// images built in code with every machine type of this build, and for every fixture song.
#include <gtest/gtest.h>

#include "dsp/envelope_definition.h"
#include "machines/dynamics/sdist_machine.h"
#include "machines/fungus/fungus_init_data.h"
#include "machines/samplegen/sample_program.h"
#include "player/image_writer.h"
#include "player/machine_types.h"
#include "player/song_image.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/image_check.h"
#include "tools/songtool/init_codec.h"
#include "tools/songtool/param_values.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

EnvelopeDefinition small_envelope() {
    EnvelopeDefinition e;
    e.count = 3;
    e.points[0] = {0, 0, 0, 0, 0.0, 0};
    e.points[1] = {15, 65535, -5, 50000, 0.995, kEnvelopeLoopStartFlag};
    e.points[2] = {200, 1000, 40, 3000, 1.0001, kEnvelopeLoopEndFlag};
    return e;
}

// Init data that each machine type with init data accepts, written with its own encoder.
std::vector<uint8_t> sample_init(std::string_view type) {
    if (type == "sdist") {
        SdistSetup setup;
        setup.envelope = small_envelope();
        return setup.encode();
    }
    if (type == "fungus") {
        FungusInitData data;
        for (EnvelopeDefinition& e : data.envelopes) e = small_envelope();
        data.envelopes[FungusInitData::kPitch].count = 0;
        return data.encode();
    }
    if (type == "samplegen") {
        SampleProgram program;
        GenerateCommand tone;
        tone.start_frequency = 440;
        tone.end_frequency = 220;
        tone.length = 300;
        tone.mode = kWavetable;
        tone.frequency_envelope = small_envelope();
        tone.loop_start = 1;
        tone.loop_end = 3;
        tone.cycle_length = 4;
        tone.ping_pong = 1;
        tone.data = {0, 100, -100, 27, -128};
        program.commands.push_back(tone);
        EnvelopeCommand env;
        env.length = 200;
        env.envelope = small_envelope();
        env.slot = 1;
        program.commands.push_back(env);
        program.commands.push_back(CombineCommand{1, kMultiply, 0});
        FilterCommand filter;
        filter.start_frequency = 1000;
        filter.end_frequency = 3000;
        filter.filter_type = kHighPassFilter;
        filter.frequency_envelope = small_envelope();
        program.commands.push_back(filter);
        program.commands.push_back(UnknownCommand{9});
        return encode_sample_program(program);
    }
    return {};
}

// The k-th of a few values across the field's range, never its no-value marker.
uint16_t pick(const ParamField& f, int k) {
    const uint16_t candidates[] = {f.min, f.max, static_cast<uint16_t>((f.min + f.max) / 2),
                                   static_cast<uint16_t>(f.min + 1)};
    for (int i = 0; i < 4; ++i) {
        const uint16_t v = candidates[(k + i) % 4];
        if (v != f.no_value && v >= f.min && v <= f.max) return v;
    }
    return f.min;
}

std::vector<uint8_t> group_with(const GroupLayout& layout, int k, int only = -1) {
    std::vector<uint8_t> group = layout.empty_group();
    for (size_t i = 0; i < layout.fields().size(); ++i)
        if (only < 0 || static_cast<size_t>(only) == i)
            set_field(group, layout.fields()[i], pick(layout.fields()[i], k + static_cast<int>(i)));
    return group;
}

std::vector<uint8_t> tracks_with(const GroupLayout& layout, int tracks, int k, int only_track) {
    std::vector<uint8_t> block;
    for (int t = 0; t < tracks; ++t) {
        const std::vector<uint8_t> g =
            only_track < 0 || t == only_track ? group_with(layout, k + t) : layout.empty_group();
        block.insert(block.end(), g.begin(), g.end());
    }
    return block;
}

// One machine of every type this build has, chained one into the next, with raw, sparse
// and empty blocks, gain rows, several tracks, master tempo patterns, two sequence tracks
// on one machine and every kind of event.
ImageSong every_machine_song() {
    ImageSong song;
    ImageMachine master;
    master.master_params = tempo_block(120, 4);
    ImagePattern faster, slower;
    faster.rows.push_back({{}, tempo_block(140, 0xFF), {}, {}});
    faster.rows.push_back({{}, tempo_block(0xFFFF, 0xFF), {}, {}});
    slower.rows.push_back({{}, tempo_block(0xFFFF, 6), {}, {}});
    master.patterns = {faster, slower};
    song.machines.push_back(master);

    std::vector<int> types;
    for (const MachineTypeInfo& info : machine_types())
        if (info.create != nullptr) types.push_back(static_cast<int>(info.type));
    for (size_t n = 0; n < types.size(); ++n) {
        const MachineTypeInfo& info = *machine_type_info(static_cast<uint8_t>(types[n]));
        const GroupLayout global(info.params->global, info.global_bytes);
        const GroupLayout track(info.params->track, info.track_bytes);
        ImageMachine m;
        m.type = static_cast<uint8_t>(types[n]);
        m.init_data = sample_init(info.name);
        m.track_count = info.track_bytes > 0 ? 3 : 0;
        m.global = ImageBlock::shortest(group_with(global, 0));
        m.track = ImageBlock::shortest(tracks_with(track, m.track_count, 1, -1));
        const bool has_input = n + 1 < types.size();
        if (has_input) {
            m.inputs = {static_cast<int32_t>(n + 2)};
            m.gains = {0.75f};
            m.connection_bytes = {2};
        }
        ImagePattern p0, p1;
        p0.reserved = 3;
        for (int r = 0; r < 4; ++r) {
            ImageRow row;
            if (has_input) row.gains = {static_cast<int16_t>(r == 3 ? 8192 : -1)};
            const int only = r == 0 ? 0 : -1;
            std::vector<uint8_t> g = r == 2 ? global.empty_group() : group_with(global, r, only);
            row.global = ImageBlock::shortest(g);
            row.track = ImageBlock::shortest(r == 2 ? tracks_with(track, m.track_count, 0, 99)
                                                    : tracks_with(track, m.track_count, r, r % 3));
            p0.rows.push_back(row);
        }
        ImageRow one;
        if (has_input) one.gains = {-16384};
        one.global = ImageBlock::shortest(global.empty_group());
        one.track = ImageBlock::shortest(tracks_with(track, m.track_count, 0, 99));
        p1.rows.push_back(one);
        m.patterns = {p0, p1};
        song.machines.push_back(m);
    }
    ImageMachine& mixer = song.machines[0];
    if (song.machines.size() > 1) {
        mixer.inputs = {1};
        mixer.left_gains = {1.0f};
        mixer.right_gains = {0.5f};
    }

    song.reserved0 = 5;
    song.reserved1 = -9;
    song.end_tick = 64;
    song.tracks.push_back({0, {{4, event_play(0)}, {20, event_play(1)}, {30, kEventStop}}});
    for (size_t i = 1; i < song.machines.size(); ++i) {
        song.tracks.push_back({static_cast<uint16_t>(i),
                               {{0, event_play(0)},
                                {8, event_play(1)},
                                {16, event_play(0)},
                                {24, event_play(0)},
                                {32, event_play(0)},
                                {33, kEventMute},
                                {34, 5},
                                {40, kEventStop}}});
    }
    if (song.machines.size() > 1) song.tracks.push_back({1, {{2, event_play(1)}, {2, kEventMute}}});
    return song;
}

// The values every_machine_song picks reach the ends of each range, so some of vardelay's
// blocks ask for more delay than its ring holds; songtool warns about those, and only
// those warnings are expected; so is the one about fungus's pitch envelope, which
// sample_init leaves without points to show that an empty role round-trips. A fixture song
// may leave a machine unconnected on purpose (the health check's silent song does).
bool expected(const Diagnostic& x) {
    const auto has = [&](const char* words) { return x.message.find(words) != std::string::npos; };
    return x.warning && ((has("vardelay") && has("the ring holds")) ||
                         has("fungus pitch envelope has no points") ||
                         has("its output reaches nothing"));
}

void expect_round_trip(const std::vector<uint8_t>& stored) {
    Diagnostics d("song.img");
    const std::string text = decompile_image(stored, d);
    for (const Diagnostic& x : d.all()) ADD_FAILURE() << d.format(x);
    Diagnostics again("decompiled.yaml");
    const std::vector<uint8_t> back = compile_song(text, again);
    for (const Diagnostic& x : again.all())
        if (!expected(x)) ADD_FAILURE() << again.format(x);
    EXPECT_EQ(back, stored) << text;
}

TEST(RoundTrip, ImageWithEveryMachineType) {
    const std::vector<uint8_t> stored = store_image(encode_image(every_machine_song()));
    const auto song = decode_song(stored);
    Diagnostics checks("song.img");
    check_image(*song, checks);
    for (const Diagnostic& x : checks.all())
        if (!expected(x)) ADD_FAILURE() << checks.format(x);
    expect_round_trip(stored);
}

TEST(RoundTrip, EveryFixtureSong) {
    for (const std::string& path : test::fixture_songs(SONGS_DIR)) {
        SCOPED_TRACE(path);
        Diagnostics d(path);
        const std::vector<uint8_t> stored = compile_song(test::read_text(path), d);
        for (const Diagnostic& x : d.all())
            if (!expected(x)) ADD_FAILURE() << d.format(x);
        ASSERT_FALSE(stored.empty());
        expect_round_trip(stored);
    }
}

TEST(RoundTrip, InitDataWithoutReadableFormStaysBytes) {
    // sdist's envelope followed by a byte it does not read cannot be written as an envelope;
    // it is kept as bytes, and the machine's own check still warns about the extra byte.
    ImageSong song = every_machine_song();
    for (ImageMachine& m : song.machines)
        if (m.type == static_cast<uint8_t>(MachineType::sdist)) m.init_data.push_back(9);
    const std::vector<uint8_t> stored = store_image(encode_image(song));
    Diagnostics d("song.img");
    const std::string text = decompile_image(stored, d);
    EXPECT_NE(text.find("init_bytes: |"), std::string::npos);
    Diagnostics again("decompiled.yaml");
    EXPECT_EQ(compile_song(text, again), stored);
}

TEST(RoundTrip, TextAboveTheBoundIsNotCompiledAgain) {
    // The same text either way; above the bound a warning stands for the check.
    const std::vector<uint8_t> stored = store_image(encode_image(every_machine_song()));
    Diagnostics checked("song.img");
    const std::string text = decompile_image(stored, checked);
    ASSERT_FALSE(text.empty());
    Diagnostics unchecked("song.img");
    EXPECT_EQ(decompile_image(stored, unchecked, text.size() - 1), text);
    ASSERT_EQ(unchecked.all().size(), checked.all().size() + 1);
    EXPECT_TRUE(unchecked.all().back().warning);
    EXPECT_NE(unchecked.all().back().message.find("this one is not checked"), std::string::npos);
    Diagnostics at_bound("song.img");
    EXPECT_EQ(decompile_image(stored, at_bound, text.size()), text);
    EXPECT_EQ(at_bound.all().size(), checked.all().size());
}

TEST(RoundTrip, LongerStoredFormIsReported) {
    // A block stored raw where sparse is shorter plays the same, but the compiler writes the
    // shorter form: decompile says so.
    ImageSong song = every_machine_song();
    song.machines[1].patterns[0].rows[2].global = ImageBlock::raw(
        std::vector<uint8_t>(machine_type_info(song.machines[1].type)->global_bytes, 0xFF));
    const std::vector<uint8_t> stored = store_image(encode_image(song));
    Diagnostics d("song.img");
    EXPECT_FALSE(decompile_image(stored, d).empty());
    ASSERT_EQ(d.all().size(), 1u);
    EXPECT_TRUE(d.all()[0].warning);
    EXPECT_NE(d.all()[0].message.find("longer form than needed"), std::string::npos);
}

}  // namespace
}  // namespace halvenmoor::songtool

namespace halvenmoor::songtool {
namespace {

class FailOnError final : public InitReporter {
  public:
    void error(const YamlNode& at, const std::string& message) override {
        ADD_FAILURE() << at.line << ":" << at.column << ": " << message;
    }
};

// Every readable init form, whether or not its machine is in the type table yet: bytes to
// text and back give the same bytes.
TEST(RoundTrip, EveryInitCodec) {
    for (std::string_view type : {"sdist", "fungus", "samplegen"}) {
        SCOPED_TRACE(std::string(type));
        const InitCodec* codec = init_codec(type);
        ASSERT_NE(codec, nullptr);
        const std::vector<uint8_t> bytes = sample_init(type);
        std::vector<std::string> lines;
        ASSERT_TRUE(codec->write(bytes, lines));
        std::string text = "init:\n";
        for (const std::string& line : lines) text += "  " + line + "\n";
        YamlNode root;
        Diagnostics d("init.yaml");
        ASSERT_TRUE(parse_yaml(text, root, d)) << text;
        FailOnError report;
        std::vector<uint8_t> back;
        ASSERT_TRUE(codec->read(root.entries.at(0).second, report, back)) << text;
        EXPECT_EQ(back, bytes) << text;
    }
}

}  // namespace
}  // namespace halvenmoor::songtool
