// Nothing is allocated while rendering: this executable counts every operator new.
// The replacements below pair malloc with free, which GCC cannot see through when it
// inlines them into code of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "player/machine_factory.h"
#include "player/output_ring.h"
#include "tests/support/probe_machine.h"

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

namespace halvenmoor {
namespace {

using namespace halvenmoor::testing;

class StillDevice final : public SoundDevice {
  public:
    bool open() override { return true; }
    void start(const LoopBuffer&) override {}
    uint64_t position() override { return 0; }
    void reset() override {}
    void close() override {}
};

TEST(NoAllocation, RenderingManyBlocksAllocatesNothing) {
    // Every machine type this build has, with patterns, gain rows and a tempo change.
    ImageSong s;
    s.machines = {master_record(125, 6, {1, 2}), machine_record(MachineType::span, {2}),
                  machine_record(MachineType::span)};
    s.machines[1].patterns = {byte_pattern({10, 64, 107})};
    ImageRow gain;
    gain.gains = {4096};
    gain.global = ImageBlock::sparse({});
    s.machines[1].patterns.push_back({0, {gain}});
    ImageRow tempo;
    tempo.tempo = tempo_block(130, 0xFF);
    s.machines[0].patterns = {{0, {tempo}}};
    s.tracks = {{1, {{0, 16}, {5, 17}, {9, 0}, {12, 16}}}, {0, {{3, 16}}}};
    s.end_tick = 400;  // about 20 s, long enough for many laps of the ring
    auto song = parse_song(encode_image(s));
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
    for (int step = 0; step < 20000 && !song->song_ended; ++step) {
        while (ring.keep_ahead(p) == 1) {
        }
        p = (p + 1) % kRingBlocks;
    }
    counting = false;
    EXPECT_TRUE(song->song_ended);
    EXPECT_EQ(allocations.load(), 0);
    wav.complete();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace halvenmoor
