// Nothing is allocated while rendering: this executable counts every operator new.
// The replacements below pair malloc with free, which GCC cannot see through when it
// inlines them into code of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <random>

#include "dsp/envelope_definition.h"
#include "machines/dynamics/sdist_machine.h"
#include "machines/fungus/fungus_init_data.h"
#include "machines/samplegen/sample_program.h"
#include "player/machine_factory.h"
#include "player/output_ring.h"
#include "tests/support/probe_machine.h"
#include "tests/support/still_device.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
// The nothrow forms too (std::stable_sort's buffer uses them): every form of new here
// takes from malloc, so that every form of delete may give back with free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace halvenmoor {
namespace {

using namespace halvenmoor::testing;

// An envelope that rises in 5 ms, holds while the note is held, and falls in 200 ms.
EnvelopeDefinition plain_envelope() {
    EnvelopeDefinition e;
    e.count = 3;
    e.points[0] = {0, 0, 0, 0, 0.0, 0};
    e.points[1] = {5, 65535, 0, 65535, 1.0, kEnvelopeLoopEndFlag};
    e.points[2] = {200, 0, 0, 0, 1.0, 0};
    return e;
}

// A block of `size` seeded random bytes, about a third of them left as "not given".
std::vector<uint8_t> random_block(std::mt19937& rng, size_t size) {
    std::vector<uint8_t> b(size);
    for (uint8_t& v : b) v = rng() % 3 == 0 ? 0xFF : static_cast<uint8_t>(rng() % 255);
    return b;
}

// Two sources (fungus and samplegen) through every effect in a chain, with patterns of
// random rows on every machine, gain rows and a tempo change.
ImageSong every_machine_song() {
    std::mt19937 rng(20261231);
    ImageSong s;
    // Every built type from the type table: the sources (fungus, samplegen) first, then the
    // effects in type order.
    std::vector<MachineType> chain = {MachineType::fungus, MachineType::samplegen};
    for (const MachineTypeInfo& info : machine_types())
        if (info.create != nullptr && std::find(chain.begin(), chain.end(), info.type) == chain.end())
            chain.push_back(info.type);
    s.machines.push_back(master_record(125, 6, {static_cast<int32_t>(chain.size())}));
    for (size_t i = 0; i < chain.size(); ++i) {
        // Record 1 and 2 are the sources; record k >= 3 takes record k - 1 (and 1 for the first
        // effect).
        std::vector<int32_t> inputs;
        if (i == 2) inputs = {2, 1};
        if (i > 2) inputs = {static_cast<int32_t>(i)};
        const MachineTypeInfo& info = machine_type_info(chain[i]);
        const uint16_t tracks = info.track_bytes == 0                ? 0
                                : chain[i] == MachineType::fungus    ? 8
                                : chain[i] == MachineType::samplegen ? 4
                                                                     : 3;
        ImageMachine m = machine_record(chain[i], inputs, tracks);
        m.global = ImageBlock::shortest(random_block(rng, info.global_bytes));
        m.track = ImageBlock::shortest(random_block(rng, size_t{info.track_bytes} * tracks));
        for (int p = 0; p < 2; ++p) {
            ImagePattern pattern;
            for (int r = 0; r < 16; ++r) {
                ImageRow row;
                row.gains.assign(inputs.size(), r % 4 == 0 ? static_cast<int16_t>(8192 + r) : -1);
                row.global = ImageBlock::shortest(random_block(rng, info.global_bytes));
                row.track =
                    ImageBlock::shortest(random_block(rng, size_t{info.track_bytes} * tracks));
                pattern.rows.push_back(row);
            }
            m.patterns.push_back(pattern);
        }
        if (chain[i] == MachineType::fungus) {
            FungusInitData init;
            init.envelopes.fill(plain_envelope());
            m.init_data = init.encode();
        }
        if (chain[i] == MachineType::sdist) m.init_data = SdistSetup{plain_envelope()}.encode();
        if (chain[i] == MachineType::samplegen) {
            GenerateCommand noise;
            noise.start_frequency = noise.end_frequency = 440;
            noise.length = 8000;
            noise.mode = kNoise;
            noise.frequency_envelope = plain_envelope();
            SampleProgram program;
            program.commands.push_back(noise);
            m.init_data = encode_sample_program(program);
        }
        s.machines.push_back(m);
        std::vector<ImageEvent> events;
        for (int t = 0; t < 240; t += 16) events.push_back({t, event_play((t / 16) % 2)});
        events.push_back({120, kEventMute});
        s.tracks.push_back({static_cast<uint16_t>(i + 1), events});
    }
    ImageRow tempo;
    tempo.tempo = tempo_block(130, 0xFF);
    s.machines[0].patterns = {{0, {tempo}}};
    s.tracks.push_back({0, {{100, event_play(0)}}});
    s.end_tick = 240;  // about 20 s, many laps of the ring
    return s;
}

TEST(NoAllocation, RenderingManyBlocksAllocatesNothing) {
    auto song = parse_song(encode_image(every_machine_song()));
    create_machines(*song);

    StillDevice device;
    WavDump wav;
    std::string error;
    const auto path = std::filesystem::temp_directory_path() / "halvenmoor_noalloc.wav";
    ASSERT_TRUE(wav.create(path.string(), error));
    OutputRing ring(*song, device, &wav);
    // The first block opens the file's buffer; count from the second on.
    ring.render_block();
    counting = true;
    int p = 0;
    for (int step = 0; step < 100000 && !song->song_ended; ++step) {
        while (ring.keep_ahead(p) == KeepAhead::more) {
        }
        p = (p + 1) % kRingBlocks;
    }
    counting = false;
    EXPECT_TRUE(song->song_ended);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_GT(wav.data_bytes(), 0u);
    wav.complete();
    std::filesystem::remove(path);
    // Every machine ran.
    for (size_t i = 1; i < song->slots.size(); ++i) EXPECT_GT(song->slots[i].samples, 0.0) << i;
}

}  // namespace
}  // namespace halvenmoor
