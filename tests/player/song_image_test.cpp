/*
 * Checks how a song image is read into a Song, and which images are refused. Tests edit an
 * ImageSong, turn it into bytes with encode_image, load those with parse_song and compare slots,
 * patterns and sequence tracks with what was written. Record 0 is the master and the other records
 * follow in slot order, so the same index names a machine in both structures. Refusals are checked
 * by their words, record number and byte offset. Further tests cover the writer's choice of block
 * form and the loader's memory limit.
 */
#include "player/song_image.h"

#include <gtest/gtest.h>

#include "player/image_writer.h"
#include "tests/support/probe_machine.h"

namespace halvenmoor {
namespace {

using testing::machine_record;
using testing::master_record;

// Works on the plain bytes; the shifted form that store_image makes goes through decode_song
// instead.
std::unique_ptr<Song> parse(const ImageSong& s) {
    return parse_song(encode_image(s));
}

// The small base many tests build on: the master reads record 1, a span whose global block is one
// byte. Tests that change it rely on these indices, so a machine appended to it becomes record 2.
ImageSong one_span_song() {
    ImageSong s;
    s.machines = {master_record(120, 4, {1}), machine_record(MachineType::span)};
    s.machines[1].global = ImageBlock::raw({64});
    s.end_tick = 10;
    return s;
}

TEST(SongImage, StoredBytesAreOneAboveTheDecodedOnes) {
    std::vector<uint8_t> bytes = {0x00, 0x01, 0x80, 0xFF};
    // Subtracts one from each byte in place, modulo 256, so 0x00 wraps to 0xFF.
    unshift_image(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0x00, 0x7F, 0xFE}));

    const auto stored = store_image(encode_image(one_span_song()));
    const auto song = decode_song(stored);
    EXPECT_EQ(song->machine_count, 2);
    EXPECT_EQ(song->slots[1].initial_params.global_params[0], 64);
}

TEST(SongImage, RawAndSparseBlocks) {
    // scomp has a 12-byte global block.
    struct Case {
        const char* name;
        ImageBlock block;
        std::vector<uint8_t> expected;
    };
    std::vector<uint8_t> all_ff(12, 0xFF);
    std::vector<uint8_t> some = all_ff;
    // A sparse block starts as all 0xFF and its entries are written in the order given: index 3
    // appears twice and the later 9 replaces the 1.
    some[0] = 5, some[11] = 0, some[3] = 9;
    const std::vector<Case> cases = {
        {"raw",
         ImageBlock::raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF}),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF}},
        {"sparse", ImageBlock::sparse({{0, 5}, {11, 0}, {3, 1}, {3, 9}}), some},
        {"sparse, no entries", ImageBlock::sparse({}), all_ff},
    };
    for (const Case& c : cases) {
        ImageSong s;
        s.machines = {master_record(120, 4, {1}), machine_record(MachineType::scomp)};
        s.machines[1].global = c.block;
        const auto song = parse(s);
        const uint8_t* g = song->slots[1].initial_params.global_params;
        EXPECT_EQ(std::vector<uint8_t>(g, g + 12), c.expected) << c.name;
    }
}

TEST(SongImage, TypesWithoutGlobalBlockReadNoMarker) {
    // parameq (G = 0, P = 7) with two tracks, then samplegen (G = 0, P = 3) with no tracks,
    // each with one connection and a pattern row: any stray marker byte would shift every
    // field after it.
    ImageSong s;
    s.machines = {master_record(120, 4, {1}), machine_record(MachineType::parameq, {2}, 2),
                  machine_record(MachineType::samplegen, {}, 0)};
    // Two tracks of 7 bytes lie one after the other, so byte 7 is the first parameter of the
    // second track and byte 13 its last.
    std::vector<uint8_t> track_block(14, 0xFF);
    track_block[7] = 42;
    s.machines[1].track = ImageBlock::raw(track_block);
    s.machines[1].gains = {0.5f};
    ImageRow row;
    row.gains = {-1};
    row.track = ImageBlock::sparse({{13, 7}});
    s.machines[1].patterns = {{0, {row}}};
    s.machines[2].patterns = {{0, {ImageRow{}}}};
    const auto song = parse(s);
    const MachineSlot& eq = song->slots[1];
    // A block of size zero shows up as a null pointer, which readers of the parameters must
    // expect. The same holds further down for samplegen's tracks, where 3 bytes times no tracks is
    // 0.
    EXPECT_EQ(eq.initial_params.global_params, nullptr);
    EXPECT_EQ(eq.initial_params.track_params[7], 42);
    EXPECT_EQ(eq.input_gains, std::vector<float>{0.5f});
    EXPECT_EQ(eq.patterns[0].rows[0].global_params, nullptr);
    EXPECT_EQ(eq.patterns[0].rows[0].track_params[13], 7);
    const MachineSlot& gen = song->slots[2];
    EXPECT_EQ(gen.initial_params.track_params, nullptr);
    EXPECT_EQ(gen.patterns[0].rows[0].track_params, nullptr);
}

TEST(SongImage, ReservedPatternByteChangesNothingAndMasterRowsAreFiveBytes) {
    ImageSong s = one_span_song();
    s.machines[1].inputs = {2};
    s.machines[1].gains = {1.0f};
    s.machines.push_back(machine_record(MachineType::span));
    ImageRow row;
    row.gains = {0x2000};
    row.global = ImageBlock::raw({30});
    // Two equal rows: the second reads back right only if the first was consumed at its exact
    // length, gain and global block included.
    s.machines[1].patterns = {{0xFF, {row, row}}};
    ImageRow tempo1, tempo2;
    tempo1.tempo = tempo_block(140, 0xFF);
    tempo2.tempo = tempo_block(0xFFFF, 3);
    s.machines[0].patterns = {{0x12, {tempo1, tempo2}}};
    const auto song = parse(s);
    const Pattern& p = song->slots[1].patterns[0];
    ASSERT_EQ(p.row_count, 2);
    EXPECT_EQ(read_u16(p.rows[1].gains), 0x2000);
    EXPECT_EQ(p.rows[1].global_params[0], 30);
    const Pattern& t = song->slots[0].patterns[0];
    // The master has an input, yet its rows carry no gain for it; a two-byte gain would put the
    // rows 7 apart. In the five bytes, beats per minute sit at offset 2 and ticks per beat at
    // offset 4.
    EXPECT_EQ(t.rows[1].global_params - t.rows[0].global_params, 5);
    EXPECT_EQ(read_u16(t.rows[0].global_params + 2), 140);
    EXPECT_EQ(t.rows[1].global_params[4], 3);
}

TEST(SongImage, TracksNamingOneMachineDriveItsSlotsInOrder) {
    ImageSong s = one_span_song();
    s.machines[1].patterns = {testing::byte_pattern({1})};
    // Slots are counted per machine in track order: tracks 0 and 2 name record 1 and get its slots
    // 0 and 1, while the track between them names the master and gets the master's slot 0.
    s.tracks = {{1, {{0, 16}}}, {0, {}}, {1, {{2, 1}, {3, 0}}}};
    const auto song = parse(s);
    EXPECT_EQ(song->sequence_tracks[0].pattern_slot, 0);
    EXPECT_EQ(song->sequence_tracks[1].pattern_slot, 0);
    EXPECT_EQ(song->sequence_tracks[2].pattern_slot, 1);
    EXPECT_EQ(song->sequence_tracks[2].events[1].tick, 3);
    EXPECT_EQ(song->slots[1].sequence_track_count, 2);
}

// Each broken image, the words its message must contain, and where the problem lies.
struct Refusal {
    const char* name;
    std::vector<uint8_t> image;
    const char* words;
    // Index of the machine record at fault, or -1 when the problem lies outside the records, as in
    // a sequence track or after the end.
    int record;
};

std::vector<Refusal> refusals() {
    std::vector<Refusal> r;
    // Encodes the broken song without loading it, so the writer must let invalid content through
    // unchanged.
    auto add = [&](const char* name, ImageSong s, const char* words, int record) {
        r.push_back({name, encode_image(s), words, record});
    };
    {
        auto img = encode_image(one_span_song());
        img.resize(img.size() - 3);
        r.push_back({"truncated", img, "image ends inside", -1});
    }
    {
        ImageSong s = one_span_song();
        s.machines[1].type = 13;
        add("unknown type", s, "unknown machine type 13", 1);
    }
    {
        ImageSong s = one_span_song();
        std::swap(s.machines[0], s.machines[1]);
        add("master not first", s, "record 0 must be the master", 0);
    }
    {
        ImageSong s = one_span_song();
        s.machines.push_back(master_record(120, 4, {}));
        add("second master", s, "only record 0 may be a master", 2);
    }
    {
        ImageSong s = one_span_song();
        // A machine reading itself is the shortest cycle.
        s.machines[1].inputs = {1};
        s.machines[1].gains = {1.0f};
        add("cycle", s, "cycle", 1);
    }
    {
        ImageSong s = one_span_song();
        // Record 2 exists, so the 65 connections name a valid machine and only their number is
        // wrong.
        s.machines.push_back(machine_record(MachineType::span));
        s.machines[1].inputs.assign(65, 2);
        add("65 inputs", s, "65 is not within 0..64", 1);
    }
    {
        ImageSong s = one_span_song();
        s.machines[0].inputs = {2};
        add("input beyond the records", s, "names record 2, not one of 1..1", 0);
    }
    {
        ImageSong s = one_span_song();
        s.machines[1].inputs = {0};
        s.machines[1].gains = {1.0f};
        add("input naming the master", s, "names record 0", 1);
    }
    {
        ImageSong s = one_span_song();
        s.machines[1].patterns = {testing::byte_pattern({1})};
        // Eight tracks per machine are allowed, so the first eight pass and the fault is reported
        // on the track, not on a record.
        for (int i = 0; i < 9; ++i) s.tracks.push_back({1, {}});
        add("nine tracks", s, "ninth to drive record 1", -1);
    }
    {
        ImageSong s = one_span_song();
        s.machines[1].patterns = {ImagePattern{}};
        add("pattern without rows", s, "pattern 0 has no rows", 1);
    }
    {
        ImageSong s = one_span_song();
        s.machines[0].master_params = tempo_block(0, 4);
        add("tempo 0 bpm", s, "tempo of 0 beats per minute", 0);
    }
    {
        ImageSong s = one_span_song();
        ImageRow row;
        row.tempo = tempo_block(120, 0);
        s.machines[0].patterns = {{0, {row}}};
        add("tempo row 0 tpb", s, "tempo of 0 ticks per beat", 0);
    }
    {
        ImageSong s = one_span_song();
        // 20,000 x 200 is 4,000,000 ticks per minute, more than the 44,100 x 60 = 2,646,000 frames
        // in a minute, so a tick would last less than one frame.
        s.machines[0].master_params = tempo_block(20000, 200);
        add("tempo without a whole frame per tick", s, "faster than one tick per frame", 0);
    }
    {
        ImageSong s = one_span_song();
        s.machines[1].global = ImageBlock::sparse({{1, 5}});
        add("sparse index", s, "sparse index 1 in initial parameters is not below its size 1", 1);
    }
    {
        ImageSong s = one_span_song();
        s.machines[1].patterns = {testing::byte_pattern({1})};
        // Event values from 16 on name a pattern: 17 - 16 = 1, and record 1 has only pattern 0.
        s.tracks = {{1, {{0, 17}}}};
        add("missing pattern", s, "plays pattern 1 of record 1, which has 1 patterns", -1);
    }
    {
        ImageSong s = one_span_song();
        s.tracks = {{2, {}}};
        add("track beyond the records", s, "names record 2", -1);
    }
    {
        auto img = encode_image(one_span_song());
        img.push_back(0);
        r.push_back({"trailing bytes", img, "1 bytes after the end of the sequence", -1});
    }
    return r;
}

TEST(SongImage, RefusesBrokenImagesSayingWhatAndWhere) {
    for (const Refusal& c : refusals()) {
        try {
            parse_song(c.image);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SongImageError& e) {
            EXPECT_NE(std::string(e.detail()).find(c.words), std::string::npos)
                << c.name << ": " << e.what();
            EXPECT_EQ(e.record(), c.record) << c.name << ": " << e.what();
            // The offset may equal the image size, since a read can fail right at the end.
            EXPECT_LE(e.offset(), c.image.size()) << c.name;
            EXPECT_NE(std::string(e.what()).find("byte " + std::to_string(e.offset())),
                      std::string::npos)
                << c.name;
        }
    }
}

TEST(SongImage, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    ImageSong s = one_span_song();
    s.machines[1].patterns = {testing::byte_pattern({1, 2})};
    s.tracks = {{1, {{0, 16}, {4, 1}}}};
    const auto full = encode_image(s);
    // The whole image must load first; otherwise the refusals below could come from something
    // other than the cut.
    ASSERT_NO_THROW(parse_song(full));
    for (size_t n = 0; n < full.size(); ++n) {
        // Each cut is a vector of its own, so the bytes after the cut are really gone rather than
        // still lying behind the end.
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        EXPECT_THROW(parse_song(cut), SongImageError) << n;
    }
}

TEST(SongImage, WriterChoosesTheShorterFormAndNeverSparseWithSeven) {
    // For a block of B bytes with n given: sparse takes 1 + 2n, raw 1 + B.
    struct Case {
        size_t size, given, expected_length;
    };
    // A tie goes to raw: 6 given of 12 costs 13 bytes either way. With 7 given of 16, sparse would
    // take only 15, but its leading count would be 7, which is the marker of a raw block, so the
    // writer spends 17.
    const Case cases[] = {{12, 0, 1},  {12, 5, 11}, {12, 6, 13},  {16, 7, 17}, {20, 7, 21},
                          {20, 8, 17}, {1, 1, 2},   {48, 23, 47}, {48, 24, 49}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.size, 0xFF);
        for (size_t i = 0; i < c.given; ++i) bytes[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> out;
        append_block(out, ImageBlock::shortest(bytes), c.size);
        EXPECT_EQ(out.size(), c.expected_length) << c.size << "/" << c.given;
        EXPECT_EQ(out[0] == 7, out.size() == 1 + c.size) << c.size << "/" << c.given;
    }
    // A given byte beyond index 255 cannot be addressed by a sparse entry: raw it is.
    std::vector<uint8_t> wide(301, 0xFF);
    wide[10] = 1;
    wide[280] = 2;
    std::vector<uint8_t> out;
    append_block(out, ImageBlock::shortest(wide), wide.size());
    // 1 + 301 bytes; two sparse entries would have taken 5.
    EXPECT_EQ(out.size(), 302u);
    ImageSong s;
    // 43 tracks x 7 bytes = 301, the size of the wide block, so index 280 is read back through a
    // real track block.
    s.machines = {master_record(120, 4, {1}), machine_record(MachineType::parameq, {}, 43)};
    s.machines[1].track = ImageBlock::shortest(wide);
    const auto song = parse_song(encode_image(s));
    EXPECT_EQ(song->slots[1].initial_params.track_params[280], 2);
}

// The loader holds every song to 256 MiB. A vardelay or zdelay owns a ring of 131,072 stereo
// float frames (1 MiB) and a work buffer of 22,050 stereo float frames (176,400 bytes), so
// at least 1,224,976 bytes each: the 220th would pass 268,435,456 bytes. Any machine has the
// work buffer: 1,023 panners take more than 172 MiB and fit.
TEST(SongImage, MemoryBudget) {
    constexpr uint64_t kDelayBytes = (uint64_t{1} << 20) + 176400;
    constexpr int kFirstDelayBeyond = static_cast<int>((uint64_t{256} << 20) / kDelayBytes) + 1;
    static_assert(kFirstDelayBeyond == 220);
    struct Case {
        const char* what;
        std::vector<std::pair<MachineType, int>> machines;
        bool fits;
    };
    const Case cases[] = {
        {"1,023 vardelays (a 12 KB image)", {{MachineType::vardelay, 1023}}, false},
        {"1,023 zdelays", {{MachineType::zdelay, 1023}}, false},
        {"110 vardelays and 110 zdelays",
         {{MachineType::vardelay, 110}, {MachineType::zdelay, 110}},
         false},
        {"150 vardelays", {{MachineType::vardelay, 150}}, true},
        {"1,023 panners", {{MachineType::span, 1023}}, true},
        {"a large song: 16 synthesizers, 16 sample generators, 8 of each delay, 8 reverbs, "
         "24 other effects",
         {{MachineType::fungus, 16},
          {MachineType::samplegen, 16},
          {MachineType::vardelay, 8},
          {MachineType::zdelay, 8},
          {MachineType::sreverb, 8},
          {MachineType::scomp, 4},
          {MachineType::scompII, 4},
          {MachineType::slimit, 4},
          {MachineType::sdist, 4},
          {MachineType::pfilter, 4},
          {MachineType::parameq, 4}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageSong s;
        // Only record 1 is connected to the master; the rest are unconnected and still count
        // against the limit.
        s.machines = {master_record(120, 4, {1})};
        for (const auto& [type, count] : c.machines)
            for (int i = 0; i < count; ++i) s.machines.push_back(machine_record(type));
        s.end_tick = 1;
        const std::vector<uint8_t> image = encode_image(s);
        if (c.fits) {
            const auto song = parse_song(image);
            EXPECT_GT(song->memory.total(), (s.machines.size() - 1) * uint64_t{176400});
            EXPECT_LE(song->memory.total(), uint64_t{256} << 20);
            continue;
        }
        try {
            parse_song(image);
            ADD_FAILURE() << "accepted";
        } catch (const SongTooLargeError& e) {
            EXPECT_NE(e.detail().find("the song needs more than 256 MiB of memory"),
                      std::string::npos)
                << e.what();
            EXPECT_GT(e.record(), 0);
            // Loading stops at the machine that no longer fits. Other memory counts too, so that
            // may come before the 220th delay but never after it.
            EXPECT_LE(e.record(), kFirstDelayBeyond);
        }
    }
}

}  // namespace
}  // namespace halvenmoor
