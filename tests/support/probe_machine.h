#pragma once

// A machine for the player's tests: it records every call the player makes, and produces a
// constant frame, passes its input through, or stays silent, as the test sets it up.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/image_writer.h"
#include "machine_api/machine.h"
#include "player/machine_factory.h"
#include "player/machine_types.h"
#include "player/song.h"
#include "player/song_image.h"

namespace halvenmoor::testing {

struct CallLog {
    std::vector<std::string> calls;
};

class ProbeMachine : public Machine {
  public:
    enum class Mode { source, pass_through, silent };

    ProbeMachine(int id, uint8_t type, CallLog* log) : id_(id), type_(type), log_(log) {
        log_->calls.push_back("create " + std::to_string(id_));
    }

    void init(std::span<const uint8_t> data) override {
        init_bytes.assign(data.begin(), data.end());
        log_->calls.push_back("init " + std::to_string(id_));
    }
    void set_track_count(int count) override {
        Machine::set_track_count(count);
        log_->calls.push_back("tracks " + std::to_string(id_) + " " + std::to_string(count));
    }
    void tick() override {
        const MachineTypeInfo& info = *machine_type_info(type_);
        ticks.push_back(global_params
                            ? std::vector<uint8_t>(global_params, global_params + info.global_bytes)
                            : std::vector<uint8_t>{});
        track_ticks.push_back(
            track_params
                ? std::vector<uint8_t>(track_params, track_params + info.track_bytes * track_count)
                : std::vector<uint8_t>{});
        global_was_null.push_back(global_params == nullptr);
        log_->calls.push_back("tick " + std::to_string(id_));
    }
    bool process(float* buffer, int frames, bool has_input) override {
        ++process_calls;
        frames_seen += frames;
        last_has_input = has_input;
        if (has_input) last_input_left = buffer[0], last_input_right = buffer[1];
        log_->calls.push_back("process " + std::to_string(id_));
        switch (mode) {
            case Mode::source:
                for (int i = 0; i < frames; ++i) buffer[2 * i] = left, buffer[2 * i + 1] = right;
                return true;
            case Mode::pass_through:
                return has_input;
            case Mode::silent:
                return false;
        }
        return false;
    }

    Mode mode = Mode::source;
    float left = 0.0f, right = 0.0f;
    std::vector<uint8_t> init_bytes;
    std::vector<std::vector<uint8_t>> ticks, track_ticks;
    std::vector<bool> global_was_null;
    int process_calls = 0;
    int64_t frames_seen = 0;
    bool last_has_input = false;
    float last_input_left = 0.0f, last_input_right = 0.0f;

  private:
    int id_;
    uint8_t type_;
    CallLog* log_;
};

// Parses `image` and creates a ProbeMachine for every record, whatever its type.
inline std::unique_ptr<Song> probe_song(const ImageSong& image, CallLog& log) {
    auto song = parse_song(encode_image(image));
    int next_id = 1;
    create_machines(*song, [&](uint8_t type, const SongTiming&) -> std::unique_ptr<Machine> {
        return std::make_unique<ProbeMachine>(next_id++, type, &log);
    });
    return song;
}

inline ProbeMachine& probe(Song& song, int slot) {
    return static_cast<ProbeMachine&>(*song.slots[slot].machine);
}

// A master at `bpm`/`tpb` mixing `inputs` at gain 1 on both sides.
inline ImageMachine master_record(uint16_t bpm, uint8_t tpb, std::vector<int32_t> inputs) {
    ImageMachine m;
    m.type = 0;
    m.master_params = tempo_block(bpm, tpb);
    m.left_gains.assign(inputs.size(), 1.0f);
    m.right_gains.assign(inputs.size(), 1.0f);
    m.inputs = std::move(inputs);
    return m;
}

// A machine record of `type` with `inputs` at gain 1 and no blocks given.
inline ImageMachine machine_record(MachineType type, std::vector<int32_t> inputs = {},
                                   uint16_t tracks = 0) {
    ImageMachine m;
    m.type = static_cast<uint8_t>(type);
    m.track_count = tracks;
    m.gains.assign(inputs.size(), 1.0f);
    m.inputs = std::move(inputs);
    return m;
}

// A pattern whose rows give global byte 0 the values in `bytes` (types with G > 0).
inline ImagePattern byte_pattern(std::vector<uint8_t> bytes) {
    ImagePattern p;
    for (uint8_t b : bytes) {
        ImageRow r;
        r.global = ImageBlock::sparse({{0, b}});
        p.rows.push_back(r);
    }
    return p;
}

}  // namespace halvenmoor::testing
