#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/envelope_definition.h"
#include "machine_api/song_timing.h"
#include "machines/fungus/fungus_init_data.h"
#include "machines/fungus/fungus_machine.h"
#include "tests/support/param_block.h"

namespace halvenmoor::fungus_test {

// One breakpoint: `ms` after the previous point, at `level` (0..65535), the same at both
// morph ends.
inline EnvelopePoint point(uint16_t ms, uint16_t level, double curve = 0.99, int8_t flag = 0) {
    EnvelopePoint p;
    p.time0 = ms;
    p.level0 = level;
    p.level1 = level;
    p.curve = curve;
    p.flag = flag;
    return p;
}

inline EnvelopeDefinition envelope(std::initializer_list<EnvelopePoint> points) {
    EnvelopeDefinition d;
    d.reset();
    for (const EnvelopePoint& p : points) d.points[static_cast<std::size_t>(d.count++)] = p;
    return d;
}

// Attack of 1 ms to full level, sustain until released, release of 5 ms.
inline EnvelopeDefinition sustain_envelope() {
    return envelope({point(0, 0), point(1, 65535, 0.99, kEnvelopeLoopEndFlag), point(5, 0)});
}

// A one-point envelope: runs out on its first advance, value 0.
inline EnvelopeDefinition flat_envelope() {
    return envelope({point(0, 0)});
}

inline std::vector<uint8_t> init_bytes(const EnvelopeDefinition& amp,
                                       const EnvelopeDefinition& pitch = flat_envelope(),
                                       const EnvelopeDefinition& filter_a = flat_envelope(),
                                       const EnvelopeDefinition& filter_b = flat_envelope(),
                                       const EnvelopeDefinition& pm = flat_envelope()) {
    FungusInitData d;
    d.envelopes = {amp, pitch, filter_a, filter_b, pm};
    return d.encode();
}

// A synthesizer with its parameter blocks, ticked and processed like the player does.
// Every tick starts from blocks of "no value" bytes (0xFF; note bytes 0).
struct Rig {
    SongTiming timing{5512};
    std::vector<uint8_t> init;
    std::unique_ptr<FungusMachine> machine;
    std::array<uint8_t, 48> global{};
    std::vector<uint8_t> tracks;
    std::array<float, 2 * 128> out{};

    explicit Rig(std::vector<uint8_t> init_data = init_bytes(sustain_envelope()),
                 int track_count = 1)
        : init(std::move(init_data)), machine(std::make_unique<FungusMachine>(timing)) {
        machine->init(init);
        machine->set_track_count(track_count);
        tracks.resize(static_cast<std::size_t>(5 * track_count));
        clear();
        machine->global_params = global.data();
        machine->track_params = tracks.data();
    }

    void clear() {
        global.fill(0xFF);
        std::fill(tracks.begin(), tracks.end(), 0xFF);
        for (std::size_t i = 0; i < tracks.size(); i += 5) tracks[i] = 0;
    }

    // A neutral sound: one saw at full level through no filter, osc 2 at the same pitch but
    // silent (balance 0), no sub, no envelopes besides the amplitude, no glide.
    void neutral() {
        set("osc1_wave", 1);          // osc1 saw
        set("osc2_wave", 1);          // osc2 saw
        set("osc2_transpose", 64);    // no transpose
        set("osc2_fine", 64);         // no fine tune
        set("osc_spread", 64);        // no spread
        set("osc_balance", 0);        // oscillator 1 only
        set("subosc_level", 0);       // no sub
        set("pitch_env_amount", 64);  // no pitch envelope
        set("glide_time", 0);         // no glide
        set("filter_a_type", 0);      // filters off
        set("filter_b_type", 0);
        set("filter_routing", 0);  // series
        set("unison_voices", 1);   // one unison copy
        set("unison_detune", 0);
        set("unison_spread", 64);
    }

    // Sets a global field by its name in the layout.
    void set(std::string_view name, uint16_t v) {
        test::set_param(global, FungusMachine::kParamLayout.global, name, v);
    }

    uint8_t* track(int i) { return tracks.data() + 5 * i; }

    void note(int t, uint8_t n, uint8_t velocity = 0xFF, uint8_t delay = 0xFF,
              uint8_t length = 0xFF, uint8_t pan = 0xFF) {
        const std::span<uint8_t> group(track(t), FungusMachine::kTrackBytes);
        const auto fields = FungusMachine::kParamLayout.track;
        test::set_param(group, fields, "note", n);
        test::set_param(group, fields, "velocity", velocity);
        test::set_param(group, fields, "delay", delay);
        test::set_param(group, fields, "length", length);
        test::set_param(group, fields, "pan", pan);
    }

    void tick() {
        machine->tick();
        clear();
    }

    bool process(int frames) { return machine->process(out.data(), frames, false); }

    FungusVoice& voice(int i = 0) { return machine->voice(i); }
};

}  // namespace halvenmoor::fungus_test
