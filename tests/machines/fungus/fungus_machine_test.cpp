#include "machines/fungus/fungus_machine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fungus_test_rig.h"
#include "dsp/waveform_bank.h"

namespace halvenmoor {
namespace {

using fungus_test::envelope;
using fungus_test::flat_envelope;
using fungus_test::init_bytes;
using fungus_test::point;
using fungus_test::Rig;
using fungus_test::sustain_envelope;

constexpr uint8_t kA3 = 0x4A;  // note number 57, 220 Hz
constexpr uint8_t kA4 = 0x5A;  // note number 69, 440 Hz

double note_hz(int k) {
    return 8.1758 * std::pow(2.0, k / 12.0);
}

TEST(FungusMachine, TrackBytesWithoutANoteSetVelocityAndPan) {
    Rig r;
    r.note(0, 0, 100, 0xFF, 0xFF, 0);
    r.tick();
    EXPECT_FLOAT_EQ(r.voice().velocity, 100.0f / 128.0f);
    EXPECT_FLOAT_EQ(r.voice().pan, -1.0f);
    EXPECT_EQ(r.voice().current_note, 0);
    EXPECT_FALSE(r.voice().active);
    EXPECT_FALSE(r.machine->any_voice_active());
    EXPECT_FALSE(r.process(64));
}

TEST(FungusMachine, NoteBytesGiveTheirFrequencies) {
    struct Case {
        uint8_t note;
        int number;
    };
    // High nibble octave, low nibble semitone 1..12: 0x45 is note number 52, 164.8 Hz.
    for (const Case c : {Case{0x45, 52}, Case{0x01, 0}, Case{kA4, 69}, Case{0x9C, 119}}) {
        Rig r;
        r.note(0, c.note);
        r.tick();
        EXPECT_NEAR(r.voice().target_frequency, note_hz(c.number), note_hz(c.number) * 1e-6)
            << int(c.note);
        EXPECT_EQ(r.voice().current_frequency, r.voice().target_frequency);
    }
    Rig r;
    r.note(0, 0x45);
    r.tick();
    EXPECT_NEAR(r.voice().target_frequency, 164.8, 0.05);
}

TEST(FungusMachine, RenderedPitchMatchesTheNote) {
    // A sine through no filter, measured from the output's rising zero crossings.
    for (int number : {33, 52, 69, 93}) {
        Rig r;
        r.neutral();
        r.set("osc1_wave", 0);  // sine
        const int octave = (number + 1) / 12, semitone = (number + 1) % 12;
        const uint8_t note =
            static_cast<uint8_t>(semitone == 0 ? 16 * (octave - 1) + 12 : 16 * octave + semitone);
        r.note(0, note);
        r.tick();
        std::vector<float> left;
        for (int call = 0; call < 200; ++call) {
            ASSERT_TRUE(r.process(128));
            for (int j = 0; j < 128; ++j) left.push_back(r.out[2 * j]);
        }
        double first = -1, last = -1;
        int crossings = 0;
        for (std::size_t i = 2000; i + 1 < left.size(); ++i) {
            if (left[i] < 0 && left[i + 1] >= 0) {
                const double t = static_cast<double>(i) + left[i] / (left[i] - left[i + 1]);
                if (first < 0) first = t;
                last = t;
                ++crossings;
            }
        }
        // The phase step of 1 Hz, 48740.4453125, lies one 2^(1/756) step above
        // 2^32 / 88200, so every note sounds that much (1.6 cents) above its nominal pitch.
        const double hz = (crossings - 1) / (last - first) * 44100.0;
        const double expected = note_hz(number) * std::exp2(1.0 / 756.0);
        EXPECT_NEAR(hz, expected, expected * 2e-5) << number;
    }
}

TEST(FungusMachine, DelayedTriggerFiresInThe44thChunk) {
    // Delay 32 at 5512 samples per tick: (32 x 5512) >> 6 = 2756 oversampled frames; the
    // countdown drops below zero in the 44th chunk of 64 frames (44 x 64 = 2816 > 2756).
    Rig r;
    r.neutral();
    r.note(0, kA4, 0xFF, 32);
    r.tick();
    EXPECT_TRUE(r.voice().active);  // active at once, before the note sounds
    EXPECT_EQ(r.voice().pending_countdown, 2756);
    for (int chunk = 1; chunk <= 43; ++chunk) {
        r.process(32);  // one chunk per call
        ASSERT_EQ(r.voice().current_note, 0) << chunk;
    }
    EXPECT_TRUE(r.process(32));  // that chunk already renders the note
    EXPECT_EQ(r.voice().current_note, kA4);
    EXPECT_NE(r.out[2 * 31], 0.0f);

    // A note-off with a delay is delayed like a note.
    r.note(0, 0xFF, 0xFF, 32);
    r.tick();
    for (int chunk = 1; chunk <= 43; ++chunk) r.process(32);
    EXPECT_EQ(r.voice().current_note, kA4);
    r.process(32);
    EXPECT_EQ(r.voice().current_note, 0);
}

TEST(FungusMachine, GlideAndTheRetriggerRule) {
    // A filter-A envelope with one long segment shows whether a note-on retriggered: a
    // trigger puts it back before its first segment.
    const std::vector<uint8_t> init = init_bytes(sustain_envelope(), flat_envelope(),
                                                 envelope({point(0, 0), point(1000, 65535)}));
    auto retriggered = [](const FungusVoice& v) { return v.filter_a_env.segment == 0; };

    // A held A3, then A4 while it still sounds.
    struct Case {
        const char* what;
        uint8_t glide_time;
        uint8_t glide_retrigger;  // 0xFF: not given
        bool retriggers;          // the second note-on restarts the envelopes
        bool glides;              // and slides to its pitch instead of jumping
    };
    const Case cases[] = {
        {"no glide: every note-on retriggers and jumps to its pitch", 0, 0xFF, true, false},
        {"glide without retrigger: a held note keeps the envelopes", 10, 0, false, true},
        {"glide with retrigger: the envelopes restart and the pitch glides", 10, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(init);
        r.neutral();
        r.set("glide_time", c.glide_time);
        r.set("glide_retrigger", c.glide_retrigger);
        r.note(0, kA3);
        r.tick();
        r.process(128);
        r.note(0, kA4);
        r.tick();
        EXPECT_EQ(retriggered(r.voice()), c.retriggers);
        EXPECT_EQ(r.voice().glide_steps > 0, c.glides);
        if (!c.glides) {
            EXPECT_EQ(r.voice().current_frequency, r.voice().target_frequency);
        }
        // After a note-off the next note-on retriggers, whatever the rule.
        r.process(128);
        r.note(0, 0xFF);
        r.tick();
        r.process(128);
        r.note(0, kA3);
        r.tick();
        EXPECT_TRUE(retriggered(r.voice()));
    }
}

TEST(FungusMachine, GlideOfOneOctaveTakes440FramesPerStep) {
    // glide_time 1 = 440 oversampled frames per octave: 220 Hz to 440 Hz in 440 frames.
    Rig r;
    r.neutral();
    r.set("glide_time", 1);
    r.note(0, kA3);
    r.tick();
    r.process(32);
    r.note(0, kA4);
    r.tick();
    EXPECT_EQ(r.voice().glide_steps, 440);
    const double start = r.voice().current_frequency;
    for (int chunk = 1; chunk <= 6; ++chunk) {
        const uint32_t before = r.voice().oscillators.osc1[0];
        r.process(32);
        // The pitch of the chunk: start x 2^(frames so far / 440).
        const double hz = (r.voice().oscillators.osc1[0] - before) / 64.0 / 48740.4453125;
        EXPECT_NEAR(hz, start * std::pow(2.0, 64.0 * chunk / 440.0), 0.01) << chunk;
    }
    EXPECT_EQ(r.voice().current_frequency, static_cast<float>(start));
    r.process(32);  // frames 385..448 include the 440th
    EXPECT_EQ(r.voice().glide_steps, 0);
    EXPECT_EQ(r.voice().current_frequency, r.voice().target_frequency);
    EXPECT_NEAR(r.voice().current_frequency, 440.0, 1e-3);
}

TEST(FungusMachine, NoteLength) {
    Rig r;
    r.neutral();
    // Length 0: no automatic note-off.
    r.note(0, kA4, 0xFF, 0xFF, 0);
    r.tick();
    for (int call = 0; call < 100; ++call) r.process(128);
    EXPECT_EQ(r.voice().current_note, kA4);
    // Length 10: (10 x 5512) >> 6 = 861 oversampled frames, over after the 14th chunk.
    r.note(0, kA4, 0xFF, 0xFF, 10);
    r.tick();
    EXPECT_EQ(r.voice().length_countdown, 861);
    for (int chunk = 1; chunk <= 13; ++chunk) r.process(32);
    EXPECT_EQ(r.voice().current_note, kA4);
    r.process(32);
    EXPECT_EQ(r.voice().current_note, 0);
    EXPECT_EQ(r.voice().length_countdown, -1);
    // A note without a length byte keeps the countdown that is running.
    r.note(0, kA4, 0xFF, 0xFF, 10);
    r.tick();
    for (int chunk = 1; chunk <= 10; ++chunk) r.process(32);
    r.note(0, kA3);
    r.tick();
    EXPECT_EQ(r.voice().length_countdown, 861 - 640);
    for (int chunk = 1; chunk <= 4; ++chunk) r.process(32);
    EXPECT_EQ(r.voice().current_note, 0);
}

TEST(FungusMachine, WaveformChangesWaitForANoteOnButNoiseSwitchesAtOnce) {
    const WaveformBank& bank = WaveformBank::shared();
    Rig r;
    r.neutral();
    r.note(0, kA4);
    r.tick();
    r.process(128);
    EXPECT_EQ(r.voice().osc1_table, bank.shape(1));
    r.set("osc1_wave", 2);
    r.tick();
    r.process(128);
    EXPECT_EQ(r.voice().osc1_table, bank.shape(1));
    r.note(0, kA4);
    r.tick();
    EXPECT_EQ(r.voice().osc1_table, bank.shape(2));

    // Noise on oscillator 1: the very next call draws one value per frame.
    NoiseGenerator reference;
    r.set("osc1_wave", 4);
    r.tick();
    r.process(64);
    for (int i = 0; i < 128; ++i) reference.next();
    EXPECT_EQ(r.machine->noise().words, reference.words);
    EXPECT_EQ(r.voice().osc1_table, bank.shape(2));  // kept for when noise is switched off
}

TEST(FungusMachine, A440NoteStepsItsPhasesByTheNotesIncrement) {
    // 440 Hz exactly gives trunc(440 x 48740.4453125) = 21445795 (oscillator test); the
    // note byte's frequency is 440.0001220703125 in single precision, which gives 21445801.
    Rig r;
    r.neutral();
    r.set("osc_balance", 64);
    r.note(0, kA4);
    r.tick();
    r.process(32);
    EXPECT_EQ(r.voice().oscillators.osc1[0], 64u * 21445801u);
    EXPECT_EQ(r.voice().oscillators.osc2[0], 64u * 21445801u);
    EXPECT_EQ(r.voice().oscillators.sub[0], 64u * (21445801u >> 1));
}

TEST(FungusMachine, PhaseModesAtNoteOn) {
    for (int mode : {0, 1, 3}) {
        Rig r;
        r.neutral();
        r.set("osc2_transpose", 71);  // oscillator 2 a fifth up
        r.set("phase_mode", static_cast<uint8_t>(mode));
        r.note(0, kA4);
        r.tick();
        r.process(50);
        const FungusOscillators before = r.voice().oscillators;
        r.note(0, kA3);
        r.tick();
        const FungusOscillators& o = r.voice().oscillators;
        if (mode == 1) {
            EXPECT_EQ(o.osc2, before.osc1);
            EXPECT_EQ(o.osc1, before.osc1);
        } else if (mode == 3) {
            EXPECT_EQ(o.osc1[0], 0u);
            EXPECT_EQ(o.osc2[0], 0u);
            EXPECT_EQ(o.sub[0], 0u);
        } else {
            EXPECT_EQ(o.osc2, before.osc2);
            EXPECT_NE(o.osc1[0], 0u);
        }
    }
}

TEST(FungusMachine, UnisonTablesFollowTheirClosedForms) {
    // Copy j of U sits u = j - (U - 1)/2 from the centre: detune 2^(u x detune / (U/2) /
    // 756), pan offset u x spread / ((U + 1) / 8) with spread = (byte - 64) / 128.
    struct Case {
        uint8_t voices, detune, spread;
    };
    for (const Case c : {Case{1, 63, 127}, Case{2, 63, 0}, Case{4, 20, 127}, Case{16, 63, 96}}) {
        Rig r;
        r.set("unison_voices", c.voices);
        r.set("unison_detune", c.detune);
        r.set("unison_spread", c.spread);
        r.tick();
        const FungusSettings& s = r.machine->settings();
        const int u_count = c.voices;
        EXPECT_EQ(s.unison_count, u_count);
        EXPECT_FLOAT_EQ(s.unison_gain, static_cast<float>(1.0 / std::sqrt(u_count)));
        for (int j = 0; j < u_count; ++j) {
            const double u = j - (u_count - 1) / 2.0;
            EXPECT_NEAR(s.detune_factor[j], std::exp2(u * c.detune / (u_count / 2.0) / 756.0),
                        1e-6);
            EXPECT_NEAR(s.pan_offset[j], u * ((c.spread - 64) / 128.0) / ((u_count + 1) / 8.0),
                        1e-6);
        }
    }
    // Before any unison byte: one copy at the voice's pitch and place.
    Rig r;
    EXPECT_EQ(r.machine->settings().unison_count, 1);
    EXPECT_EQ(r.machine->settings().detune_factor[0], 1.0f);
    EXPECT_EQ(r.machine->settings().pan_offset[0], 0.0f);
}

TEST(FungusMachine, UnisonCopiesPlaceTheVoiceInStereo) {
    // Two copies spread apart around a voice panned left: the output's left/right balance
    // follows the placement law, (1 - G)/2 and (1 + G)/2 per copy with G limited to -1..1.
    Rig r;
    r.neutral();
    r.set("osc1_wave", 0);
    r.set("unison_voices", 2);
    r.set("unison_detune", 0);
    r.set("unison_spread", 127);           // spread 63/128: offsets -/+0.328125 for two copies
    r.note(0, kA4, 0xFF, 0xFF, 0xFF, 16);  // pan 16/64 - 1 = -0.75
    r.tick();
    double ll = 0, rr = 0;
    for (int call = 0; call < 40; ++call) {
        r.process(128);
        if (call < 10) continue;
        for (int j = 0; j < 128; ++j) {
            ll += r.out[2 * j] * r.out[2 * j];
            rr += r.out[2 * j + 1] * r.out[2 * j + 1];
        }
    }
    const double o = 63.0 / 128.0 / (3.0 / 8.0) / 2.0;
    const double g0 = std::max(-0.75 - o, -1.0), g1 = -0.75 + o;
    const double left = (1 - g0) / 2 + (1 - g1) / 2, right = (1 + g0) / 2 + (1 + g1) / 2;
    EXPECT_NEAR(std::sqrt(ll / rr), left / right, 1e-3);
}

TEST(FungusMachine, ChunksOf64OversampledFrames) {
    // A random-steps LFO with increment 2^32 - 1 at phase 1/2 wraps in every chunk, so it
    // draws one noise value per chunk: the draws count the chunks.
    struct Case {
        int frames, chunks;
    };
    for (const Case c : {Case{1, 1}, Case{128, 4}, Case{100, 4}, Case{32, 1}, Case{33, 2}}) {
        Rig r;
        r.machine->modulation().lfos[0].set_shape(FungusLfo::kRandomSteps, nullptr);
        r.machine->modulation().lfos[0].increment = 0xFFFFFFFFu;
        r.machine->modulation().lfos[0].phase = 0x80000000u;
        r.process(c.frames);
        NoiseGenerator reference;
        for (int i = 0; i < c.chunks; ++i) reference.next();
        EXPECT_EQ(r.machine->noise().words, reference.words) << c.frames;
    }
}

TEST(FungusMachine, TheCallInWhichTheLastVoiceRetiresReturnsFalse) {
    Rig r;
    r.neutral();
    r.note(0, kA4);
    r.tick();
    for (int call = 0; call < 10; ++call) EXPECT_TRUE(r.process(128));
    r.note(0, 0xFF);
    r.tick();
    int calls = 0;
    bool last = true;
    while (r.voice().active && calls < 100) {
        last = r.process(128);
        ++calls;
    }
    EXPECT_FALSE(r.voice().active);
    EXPECT_FALSE(last);
    EXPECT_FALSE(r.machine->any_voice_active());
    // From then on nothing is written.
    r.out.fill(7.0f);
    EXPECT_FALSE(r.process(128));
    EXPECT_EQ(r.out[0], 7.0f);
}

TEST(FungusMachine, ActiveButSilentVoicesAddNothingAndClearTheDecimator) {
    // An amplitude envelope that stays at 0 for a second: the voice is active but silent,
    // its filter tails are done, so nothing reaches the mix.
    Rig r(init_bytes(envelope({point(0, 0), point(1000, 0), point(1, 65535)})));
    r.neutral();
    r.machine->halfband()[0].previous_b = 0.5f;
    r.machine->halfband()[1].a0.s0 = 0.25f;
    r.note(0, kA4);
    r.tick();
    EXPECT_FALSE(r.process(128));
    EXPECT_TRUE(r.voice().active);
    EXPECT_EQ(r.machine->halfband()[0].previous_b, 0.0f);
    EXPECT_EQ(r.machine->halfband()[1].a0.s0, 0.0f);
}

TEST(FungusMachine, FilterTypeChangesWaitUntilTheVoiceSoundsAgain) {
    Rig r;
    r.neutral();
    r.set("filter_a_type", 1);
    r.set("filter_a_cutoff", 40);
    r.set("filter_a_resonance", 127);
    r.note(0, kA4);
    r.tick();
    r.process(128);
    EXPECT_EQ(r.voice().filters.filter_a.type, 1);
    r.note(0, 0xFF);
    r.tick();
    while (r.voice().active) r.process(128);
    r.set("filter_a_type", 2);
    r.tick();
    r.process(128);
    EXPECT_EQ(r.voice().filters.filter_a.type, 1);
    r.note(0, kA4);
    r.tick();
    r.process(128);
    EXPECT_EQ(r.voice().filters.filter_a.type, 2);
}

TEST(FungusMachine, VoicesRetireAndTheirTailsEnd) {
    // 16 tracks playing through a resonant low-pass. Voices 1..15 are released while voice
    // 0 holds: they retire, their filters ring out to the quiet test and then cost nothing.
    // When voice 0 retires too, the machine writes nothing.
    Rig r(init_bytes(sustain_envelope()), 16);
    r.neutral();
    r.set("filter_a_type", 1);
    r.set("filter_a_cutoff", 60);
    r.set("filter_a_resonance", 127);
    for (int t = 0; t < 16; ++t) r.note(t, static_cast<uint8_t>(0x31 + t % 12));
    r.tick();
    for (int call = 0; call < 20; ++call) EXPECT_TRUE(r.process(128));
    for (int t = 1; t < 16; ++t) r.note(t, 0xFF);
    r.tick();
    auto rest_done = [&] {
        for (int t = 1; t < 16; ++t) {
            const FungusVoice& v = r.voice(t);
            if (v.active || !v.filters.tail_done_a || !v.filters.tail_done_b) return false;
        }
        return true;
    };
    int calls = 0;
    while (!rest_done() && calls < 1000) {
        EXPECT_TRUE(r.process(128));
        ++calls;
    }
    EXPECT_LT(calls, 1000);
    EXPECT_TRUE(r.voice(0).active);

    r.note(0, 0xFF);
    r.tick();
    calls = 0;
    while (r.machine->any_voice_active() && calls < 1000) {
        r.process(128);
        ++calls;
    }
    EXPECT_LT(calls, 1000);
    EXPECT_FALSE(r.voice(0).active);
    EXPECT_FALSE(r.process(128));
}

TEST(FungusMachine, ADelayedNoteOnAnIdleVoiceStillSounds) {
    // The voice has never played, so its envelopes are run out; it must not retire while
    // its trigger waits.
    Rig r;
    r.neutral();
    r.note(0, kA4, 0xFF, 64);  // 5512 oversampled frames: the 87th chunk
    r.tick();
    for (int chunk = 1; chunk <= 86; ++chunk) {
        EXPECT_FALSE(r.process(32)) << chunk;
        ASSERT_TRUE(r.voice().active) << chunk;
    }
    EXPECT_TRUE(r.process(32));
    EXPECT_EQ(r.voice().current_note, kA4);
}

TEST(FungusMachine, BytesOutsideTheirRangesAreClampedOrIgnored) {
    const WaveformBank& bank = WaveformBank::shared();
    Rig r;
    r.set("osc1_wave", 5);      // osc1_wave above 4: ignored
    r.set("osc2_wave", 254);    // osc2_wave: ignored
    r.set("subosc_wave", 4);    // subosc_wave above 3: ignored
    r.set("filter_a_type", 6);  // filter types above 5: ignored
    r.set("filter_b_type", 200);
    r.set("unison_voices", 0);  // unison_voices 0: one copy
    r.tick();
    const FungusSettings& s = r.machine->settings();
    EXPECT_EQ(s.osc1_table, bank.shape(1));
    EXPECT_FALSE(s.osc1_noise);
    EXPECT_EQ(s.osc2_table, bank.shape(1));
    EXPECT_EQ(s.sub_table, bank.shape(1));
    EXPECT_EQ(s.filter_a_type, 0);
    EXPECT_EQ(s.filter_b_type, 0);
    EXPECT_EQ(s.unison_count, 1);
    EXPECT_EQ(s.unison_gain, 1.0f);
    r.set("unison_voices", 200);  // above 16: sixteen copies
    r.tick();
    EXPECT_EQ(s.unison_count, 16);
    EXPECT_FLOAT_EQ(s.unison_gain, 0.25f);

    // An LFO amount of 254 on a pitch target reaches past the octave table; it is held at
    // the table's ends.
    const OctaveFactorTable& t = OctaveFactorTable::shared();
    FungusModulation m;
    m.lfos[0].set_shape(FungusLfo::kRandomSteps, nullptr);
    m.lfos[1].set_shape(FungusLfo::kRandomSteps, nullptr);
    m.lfos[0].amount = 254;
    m.lfos[0].target = FungusModulation::kPitch1;
    m.lfos[0].value = -32768;
    m.lfos[1].amount = 254;
    m.lfos[1].target = FungusModulation::kPitch2;
    m.lfos[1].value = 32767;
    NoiseGenerator noise;
    m.chunk_start(64, s, noise);
    m.apply_targets(t);
    EXPECT_EQ(m.chunk().pitch_factor1, t[0]);
    EXPECT_EQ(m.chunk().pitch_factor2, t[65535]);
}

TEST(FungusMachine, AnyBytesAtAllStayWithinTheTables) {
    // Random parameter bytes, notes and frame counts: run under the sanitizers, this finds
    // any read outside a table and any undefined conversion. In every build, whatever the
    // bytes, what the machine puts out is a finite number, and the random notes do sound.
    std::mt19937 rng(12345);
    Rig r(init_bytes(sustain_envelope(), envelope({point(0, 0), point(20, 65535)}),
                     envelope({point(0, 65535), point(30, 0, 0.9)}),
                     envelope({point(0, 0), point(5, 65535, 1.5)}),
                     envelope({point(0, 65535), point(40, 20000)})),
          16);
    int sounding = 0;
    for (int round = 0; round < 300; ++round) {
        for (uint8_t& b : r.global) b = static_cast<uint8_t>(rng());
        for (uint8_t& b : r.tracks) b = static_cast<uint8_t>(rng());
        r.machine->tick();
        r.clear();
        for (int call = 0; call < 3; ++call) {
            const int frames = 1 + static_cast<int>(rng() % 128);
            if (!r.process(frames)) continue;
            ++sounding;
            for (int i = 0; i < 2 * frames; ++i)
                ASSERT_TRUE(std::isfinite(r.out[i])) << "round " << round << ", sample " << i;
        }
    }
    EXPECT_GT(sounding, 450);  // of 900 calls
}

TEST(FungusMachine, ParameterLayoutCoversEveryByteOnce) {
    const ParamLayout& layout = FungusMachine::param_layout();
    ASSERT_EQ(layout.global.size(), 48u);
    ASSERT_EQ(layout.track.size(), 5u);
    std::set<int> offsets;
    std::set<std::string> names;
    for (const ParamField& f : layout.global) {
        offsets.insert(f.offset);
        names.insert(std::string(f.name));
    }
    EXPECT_EQ(offsets.size(), 48u);
    EXPECT_EQ(*offsets.rbegin(), 47);
    EXPECT_EQ(names.size(), 48u);
    EXPECT_EQ(layout.track[0].name, "note");
    EXPECT_EQ(layout.track[0].no_value, 0);
    EXPECT_EQ(layout.track[0].kind, ParamKind::note);
    // The limits songtool enforces.
    auto field = [&](std::string_view name) {
        for (const ParamField& f : layout.global)
            if (f.name == name) return f;
        return ParamField{};
    };
    EXPECT_EQ(field("osc1_wave").max, 4);
    EXPECT_EQ(field("subosc_wave").max, 3);
    EXPECT_EQ(field("filter_b_type").max, 5);
    EXPECT_EQ(field("unison_voices").min, 1);
    EXPECT_EQ(field("unison_voices").max, 16);
    EXPECT_EQ(field("lfo2_amount").max, 128);
}

TEST(FungusMachine, SetupValidation) {
    const std::vector<uint8_t> good = init_bytes(sustain_envelope());
    Problems p;
    FungusMachine::validate_setup(good, 16, p);
    EXPECT_TRUE(p.empty());

    FungusMachine::validate_setup(good, 17, p);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0].message.find("17"), std::string::npos);

    // A curve whose thousandth power overflows, a segment too long for 32 bits at
    // 88,200 Hz, data that ends inside the fourth envelope.
    p.clear();
    std::vector<uint8_t> bad =
        init_bytes(sustain_envelope(), envelope({point(0, 0), point(10, 65535, 3.0)}),
                   envelope({point(0, 0), point(30000, 65535)}));
    bad.resize(bad.size() - 10);
    FungusMachine::validate_setup(bad, 1, p);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_NE(p[0].message.find("pitch"), std::string::npos);
    EXPECT_NE(p[1].message.find("filter_a"), std::string::npos);
    EXPECT_NE(p[2].message.find("phase_modulation"), std::string::npos);
}

TEST(FungusMachine, InitDataRoundTrips) {
    FungusInitData d;
    d.envelopes = {sustain_envelope(), envelope({point(0, 100), point(7, 200, 1.2, 1)}),
                   flat_envelope(), envelope({}), sustain_envelope()};
    const std::vector<uint8_t> bytes = d.encode();
    EXPECT_EQ(bytes.size(), 5u * 2 + (3 + 2 + 1 + 0 + 3) * 17u);
    const FungusInitData back = FungusInitData::decode(bytes);
    EXPECT_EQ(back.encode(), bytes);
    EXPECT_EQ(back.envelopes[1].points[1].curve, 1.2);
    EXPECT_EQ(back.envelopes[1].points[1].flag, 1);
}

// process steps the filters of two voices through each chunk together; the voice-by-voice
// form does each voice whole. Random sounds, notes and block sizes on odd and even track
// counts, series and parallel routing, every filter type: the same bits.
TEST(FungusMachine, PairedVoicesEqualVoiceByVoice) {
    std::mt19937 rng(16);
    std::uniform_int_distribution<int> byte(0, 255), frames(1, 128), pick(0, 9);
    for (int tracks : {1, 2, 3, 5, 16}) {
        fungus_test::Rig paired(fungus_test::init_bytes(fungus_test::sustain_envelope()), tracks);
        fungus_test::Rig plain(fungus_test::init_bytes(fungus_test::sustain_envelope()), tracks);
        for (int block = 0; block < 300; ++block) {
            if (block % 25 == 0) {
                for (auto* r : {&paired, &plain}) r->neutral();
                const uint8_t a = static_cast<uint8_t>(byte(rng) % 6),
                              b = static_cast<uint8_t>(byte(rng) % 6);
                const uint8_t routing = static_cast<uint8_t>(pick(rng) < 5 ? 0 : byte(rng) % 129);
                const uint8_t cut = static_cast<uint8_t>(byte(rng) % 128),
                              res = static_cast<uint8_t>(byte(rng) % 128);
                std::vector<uint8_t> notes(static_cast<std::size_t>(tracks));
                for (uint8_t& n : notes)
                    n = static_cast<uint8_t>(pick(rng) < 6 ? 0x31 + byte(rng) % 40 : 255);
                for (auto* r : {&paired, &plain}) {
                    r->set("filter_a_type", a);
                    r->set("filter_b_type", b);
                    r->set("filter_routing", routing);
                    r->set("filter_a_cutoff", cut);
                    r->set("filter_b_cutoff", cut);
                    r->set("filter_a_resonance", res);
                    r->set("filter_b_resonance", res);
                    for (int t = 0; t < tracks; ++t) r->note(t, notes[static_cast<std::size_t>(t)]);
                    r->tick();
                }
            }
            const int n = frames(rng);
            const bool p = paired.process(n);
            const bool q = plain.machine->process_voice_by_voice(plain.out.data(), n);
            ASSERT_EQ(p, q) << tracks << " " << block;
            // The decimators too: a block that turns out silent leaves them as it found them.
            for (int c = 0; c < 2; ++c) {
                const HalfbandDecimator& a = paired.machine->halfband()[c];
                const HalfbandDecimator& b = plain.machine->halfband()[c];
                ASSERT_EQ(std::bit_cast<uint32_t>(a.previous_b),
                          std::bit_cast<uint32_t>(b.previous_b))
                    << tracks << " " << block;
                for (const auto& [s, t] : {std::pair{&a.a0, &b.a0}, std::pair{&a.a1, &b.a1},
                                           std::pair{&a.b0, &b.b0}, std::pair{&a.b1, &b.b1}}) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(s->s0), std::bit_cast<uint32_t>(t->s0));
                    ASSERT_EQ(std::bit_cast<uint32_t>(s->s1), std::bit_cast<uint32_t>(t->s1));
                }
            }
            for (int k = 0; k < 2 * n; ++k) {
                ASSERT_EQ(std::bit_cast<uint32_t>(paired.out[static_cast<std::size_t>(k)]),
                          std::bit_cast<uint32_t>(plain.out[static_cast<std::size_t>(k)]))
                    << tracks << " " << block << " " << k;
            }
        }
    }
}

}  // namespace
}  // namespace halvenmoor
