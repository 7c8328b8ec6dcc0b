/*
 * Turns parameter bytes into synthesizer settings and note events, and renders up to kVoices
 * voices into one stereo mix at twice the output rate, which is then halved by decimation. init
 * must come first, since it supplies the shared tables. Each tick applies global bytes and then
 * schedules notes per track; process renders the block in chunks, updating modulation before the
 * voices of each chunk. any_voice_active_ links the two: tick sets it, and process recomputes it
 * at the end of a block. Two rendering paths exist, one voice at a time or with the filters of
 * several voices grouped.
 */
#include "fungus_machine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/biquad_table.h"
#include "octave_factor_table.h"
#include "dsp/waveform_bank.h"

namespace halvenmoor {
namespace {

using Offset = FungusMachine::Offset;
using TrackOffset = FungusMachine::TrackOffset;

constexpr ParamValueName kWaveNames[] = {
    {0, "sine"}, {1, "saw"}, {2, "square"}, {3, "triangle"}, {4, "noise"}};
constexpr ParamValueName kSubWaveNames[] = {
    {0, "sine"}, {1, "saw"}, {2, "square"}, {3, "triangle"}};
constexpr ParamValueName kOscModeNames[] = {{0, "single"}, {1, "difference"}, {2, "product"}};
constexpr ParamValueName kPhaseModeNames[] = {{0, "free"}, {1, "copy"}, {2, "sync"}, {3, "reset"}};
constexpr ParamValueName kCombineNames[] = {{0, "add"}, {1, "subtract"}, {2, "ring"}};
constexpr ParamValueName kPitchTargetNames[] = {{0, "all"}, {1, "osc2"}};
constexpr ParamValueName kFilterTypeNames[] = {{0, "off"},      {1, "lowpass"},
                                               {2, "highpass"}, {3, "bandpass"},
                                               {4, "notch"},    {5, "lowpass_24db"}};
// Only 0 has a name because every other value is a parallel mix weight: 64 gives both filters an
// equal share.
constexpr ParamValueName kRoutingNames[] = {{0, "series"}};
constexpr ParamValueName kLfoShapeNames[] = {{0, "sine"},         {1, "saw"},
                                             {2, "square"},       {3, "triangle"},
                                             {4, "random_steps"}, {5, "random_slopes"}};
constexpr ParamValueName kLfoTargetNames[] = {
    {0, "none"},          {1, "pitch1"},       {2, "pitch2"},    {3, "offset1"},
    {4, "offset2"},       {5, "pm_depth"},     {6, "balance"},   {7, "cutoff_a"},
    {8, "resonance_a"},   {9, "env_amount_a"}, {10, "cutoff_b"}, {11, "resonance_b"},
    {12, "env_amount_b"}, {13, "volume"}};

// The byte that means "no change": apply_global skips it, so the setting keeps its last value.
constexpr uint16_t kNo = 0xFF;
constexpr uint16_t kAny = 0xFE;  // every byte but the no-value marker is valid
constexpr ParamWidth k8 = ParamWidth::u8;
constexpr ParamKind kPlain = ParamKind::plain;

// 1/127 in single precision, as the cutoff bytes are read.
constexpr double kOneOver127 = 0.007874015718698502;

// What the parameters mean in units. v - 64 semitones (oscillator 2, the pitch envelope).
constexpr ParamUnit kCentredSemitones{
    ParamQuantity::pitch, [](uint16_t v, const UnitContext&) { return v - 64.0; }, 0, 254};
// v - 64 steps of 1/63 semitone.
constexpr ParamUnit kFineTune{
    ParamQuantity::pitch, [](uint16_t v, const UnitContext&) { return (v - 64.0) / 63.0; }, 0, 254};
// v/128 (levels and shares).
constexpr ParamUnit kShare128{ParamQuantity::share,
                              [](uint16_t v, const UnitContext&) { return v / 1.28; }, 0, 254};
// In percent, so 64 is 50 and 128 is 100. The range ends at 128, as the field's does, while
// kShare128 goes on to 254.
constexpr ParamUnit kBalance{ParamQuantity::share,
                             [](uint16_t v, const UnitContext&) { return v / 1.28; }, 0, 128};
// Glide: v x 440 oversampled frames (88,200 a second) per octave.
constexpr ParamUnit kGlide{ParamQuantity::time,
                           [](uint16_t v, const UnitContext&) { return v * 440.0 / 88.2; }, 0, 254};
// The cutoff of the table step that byte v selects (v/127 in single precision, truncated to
// a step); from 127 on every byte selects the top step.
constexpr ParamUnit kCutoff{
    ParamQuantity::frequency,
    [](uint16_t v, const UnitContext&) {
        // The same constant and the same narrowing to float as over_127, so the step shown is
        // worked out from the value the filter cutoff receives.
        return biquad_step_hz(biquad_step(static_cast<float>(v * kOneOver127)));
    },
    0, 127};
// Free-running LFO rates: 20 x ((2v + 2)/129)^3 Hz for 0..120 (above, rates in ticks).
constexpr ParamUnit kLfoRate{ParamQuantity::frequency,
                             [](uint16_t v, const UnitContext&) {
                                 // Display only, so it divides in double; the oscillator itself
                                 // multiplies by a single-precision 1/129. Byte 64 gives 20 x
                                 // (130/129)^3, about 20.5 Hz.
                                 const double x = (2.0 * v + 2.0) / 129.0;
                                 return 20.0 * x * x * x;
                             },
                             0, 120};
// v/128 of a tick (a note's delay and length).
constexpr ParamUnit kTickShare{ParamQuantity::time, tick_128ths_ms, 0, 254};
// 64 is half a tick and 128 a whole one. The unit starts at 1, so a length of 0 is shown without a
// time.
constexpr ParamUnit kNoteLength{ParamQuantity::time, tick_128ths_ms, 1, 254};
// The voice's place v/64 - 1, from -100 % (left) to 100 % (right).
constexpr ParamUnit kPan{ParamQuantity::share,
                         [](uint16_t v, const UnitContext&) { return (v / 64.0 - 1.0) * 100.0; }, 0,
                         128};

// After the name, offset and width come the no-value marker and the smallest and largest valid
// value. A field can accept more values than it has names for: osc1_mode takes 0..254 but names
// three.
constexpr ParamField kGlobalFields[] = {
    {"osc1_wave", Offset::osc1_wave, k8, kNo, 0, 4, kWaveNames},
    {"osc1_offset", Offset::osc1_offset, k8, kNo, 0, kAny},
    {"osc1_mode", Offset::osc1_mode, k8, kNo, 0, kAny, kOscModeNames},
    {"osc2_wave", Offset::osc2_wave, k8, kNo, 0, 4, kWaveNames},
    {"osc2_offset", Offset::osc2_offset, k8, kNo, 0, kAny},
    {"osc2_mode", Offset::osc2_mode, k8, kNo, 0, kAny, kOscModeNames},
    {"osc2_transpose", Offset::osc2_transpose, k8, kNo, 0, kAny, {}, kPlain, &kCentredSemitones},
    {"osc2_fine", Offset::osc2_fine, k8, kNo, 0, kAny, {}, kPlain, &kFineTune},
    {"phase_mode", Offset::phase_mode, k8, kNo, 0, kAny, kPhaseModeNames},
    {"pm_invert", Offset::pm_invert, k8, kNo, 0, kAny},
    {"pm_depth", Offset::pm_depth, k8, kNo, 0, kAny},
    {"pm_env_morph", Offset::pm_env_morph, k8, kNo, 0, kAny},
    {"pm_env_amount", Offset::pm_env_amount, k8, kNo, 0, kAny},
    {"osc_spread", Offset::osc_spread, k8, kNo, 0, kAny},
    {"osc_balance", Offset::osc_balance, k8, kNo, 0, 128, {}, kPlain, &kBalance},
    {"combine_mode", Offset::combine_mode, k8, kNo, 0, kAny, kCombineNames},
    {"subosc_wave", Offset::subosc_wave, k8, kNo, 0, 3, kSubWaveNames},
    {"subosc_level", Offset::subosc_level, k8, kNo, 0, kAny, {}, kPlain, &kShare128},
    {"pitch_env_morph", Offset::pitch_env_morph, k8, kNo, 0, kAny},
    {"pitch_env_amount", Offset::pitch_env_amount, k8, kNo, 0, kAny, {}, kPlain,
     &kCentredSemitones},
    {"pitch_env_target", Offset::pitch_env_target, k8, kNo, 0, kAny, kPitchTargetNames},
    {"glide_time", Offset::glide_time, k8, kNo, 0, kAny, {}, kPlain, &kGlide},
    {"glide_retrigger", Offset::glide_retrigger, k8, kNo, 0, kAny},
    {"filter_a_type", Offset::filter_a_type, k8, kNo, 0, 5, kFilterTypeNames},
    {"filter_a_cutoff", Offset::filter_a_cutoff, k8, kNo, 0, kAny, {}, kPlain, &kCutoff},
    {"filter_a_resonance", Offset::filter_a_resonance, k8, kNo, 0, kAny},
    {"filter_a_env_morph", Offset::filter_a_env_morph, k8, kNo, 0, kAny},
    {"filter_a_env_amount", Offset::filter_a_env_amount, k8, kNo, 0, kAny},
    {"filter_b_type", Offset::filter_b_type, k8, kNo, 0, 5, kFilterTypeNames},
    {"filter_b_cutoff", Offset::filter_b_cutoff, k8, kNo, 0, kAny, {}, kPlain, &kCutoff},
    {"filter_b_resonance", Offset::filter_b_resonance, k8, kNo, 0, kAny},
    {"filter_b_env_morph", Offset::filter_b_env_morph, k8, kNo, 0, kAny},
    {"filter_b_env_amount", Offset::filter_b_env_amount, k8, kNo, 0, kAny},
    {"filter_routing", Offset::filter_routing, k8, kNo, 0, kAny, kRoutingNames},
    {"amp_env_morph", Offset::amp_env_morph, k8, kNo, 0, kAny},
    {"lfo1_wave", Offset::lfo1_wave, k8, kNo, 0, kAny, kLfoShapeNames},
    {"lfo1_rate", Offset::lfo1_rate, k8, kNo, 0, kAny, {}, kPlain, &kLfoRate},
    {"lfo1_phase", Offset::lfo1_phase, k8, kNo, 0, kAny},
    {"lfo1_amount", Offset::lfo1_amount, k8, kNo, 0, 128},
    {"lfo1_target", Offset::lfo1_target, k8, kNo, 0, 13, kLfoTargetNames},
    {"lfo2_wave", Offset::lfo2_wave, k8, kNo, 0, kAny, kLfoShapeNames},
    {"lfo2_rate", Offset::lfo2_rate, k8, kNo, 0, kAny, {}, kPlain, &kLfoRate},
    {"lfo2_phase", Offset::lfo2_phase, k8, kNo, 0, kAny},
    {"lfo2_amount", Offset::lfo2_amount, k8, kNo, 0, 128},
    {"lfo2_target", Offset::lfo2_target, k8, kNo, 0, 13, kLfoTargetNames},
    {"unison_voices", Offset::unison_voices, k8, kNo, 1, 16},
    {"unison_detune", Offset::unison_detune, k8, kNo, 0, kAny},
    {"unison_spread", Offset::unison_spread, k8, kNo, 0, kAny},
};

// The note is the one field whose no-value marker is 0, because 255 is taken by the note-off.
constexpr ParamField kTrackFields[] = {
    // 0 is no note; 255 a note-off; otherwise octave in the high nibble, semitone 1..12.
    {"note", TrackOffset::note, k8, 0, 1, 255, {}, ParamKind::note},
    {"velocity", TrackOffset::velocity, k8, kNo, 0, kAny, {}, kPlain, &kShare128},
    {"delay", TrackOffset::delay, k8, kNo, 0, kAny, {}, kPlain, &kTickShare},
    {"length", TrackOffset::length, k8, kNo, 0, kAny, {}, kPlain, &kNoteLength},
    {"pan", TrackOffset::pan, k8, kNo, 0, kAny, {}, kPlain, &kPan},
};

constexpr ParamLayout kLayout{kGlobalFields, kTrackFields};
// apply_global reads kGlobalBytes bytes and tick steps kTrackBytes from track to track, so a field
// beyond either size would be missed or read from the next track.
static_assert(block_bytes(kLayout.global) <= FungusMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= FungusMachine::kTrackBytes);

// 2^(1/12) and 2^(1/756) in single precision.
constexpr double kSemitone = 1.0594631433486938;
// 756 is 12 x 63, so 63 fine steps make one semitone, in agreement with kFineTune.
constexpr double kFineStep = 1.0009173154830933;
constexpr double kTwelfth = 0.0833333358;

// Dividing by a power of two is exact in float: 64 gives 0.5, 128 gives 1 and 254 gives 1.984375.
// Results above 1 are possible.
float over_128(uint8_t v) {
    return static_cast<float>(v / 128.0);
}
// For 127 the product falls just short of 1 in double and rounds to exactly 1 as float. Bytes
// above 127 go past 1, up to 2 for 254.
float over_127(uint8_t v) {
    return static_cast<float>(v * kOneOver127);
}
// 0 gives -1, 64 gives 0 and 128 gives 1; the highest byte, 254, gives 2.96875.
float centred_over_64(uint8_t v) {
    return static_cast<float>((v - 64) / 64.0);
}

}  // namespace

const ParamLayout FungusMachine::kParamLayout = kLayout;

// Nearly every byte is the no-change marker, so applying the defaults leaves what init set. The
// two tuning bytes are 64, an exponent of 0 and so a factor of 1. The returned span points at
// static storage and stays valid.
std::span<const uint8_t> FungusMachine::creation_defaults() {
    static constexpr std::array<uint8_t, kGlobalBytes> kDefaults = [] {
        std::array<uint8_t, kGlobalBytes> b{};
        b.fill(0xFF);
        b[Offset::osc2_transpose] = 64;
        b[Offset::osc2_fine] = 64;
        return b;
    }();
    return kDefaults;
}

// Only reports: the init data is still checked after a track-count problem, and rendering limits
// the count by itself in voices_in_use.
void FungusMachine::validate_setup(std::span<const uint8_t> init_data, uint16_t track_count,
                                   Problems& problems) {
    if (track_count > kVoices) {
        problems.push_back({false, "fungus has " + std::to_string(track_count) +
                                       " tracks; at most 16 (one per voice)"});
    }
    FungusInitData::validate(init_data, problems);
}

FungusMachine::FungusMachine(const SongTiming& timing) : timing_(timing) {
    for (FungusVoice& v : voices_) v.bind(*this);
}

// bank_ is set in init, so this must not be called earlier.
const int16_t* FungusMachine::shape_table(int shape) const {
    return bank_->shape(shape);
}

void FungusMachine::init(std::span<const uint8_t> init_data) {
    init_data_ = FungusInitData::decode(init_data);
    octave_factors_ = &OctaveFactorTable::shared();
    // Has to precede the shape_table calls below, which read through bank_.
    bank_ = &WaveformBank::shared();

    // Replacing the settings also drops their table pointers, so all three are set again, to shape
    // 1 (saw), before the voices copy them.
    settings_ = FungusSettings{};
    settings_.osc1_table = shape_table(1);
    settings_.osc2_table = shape_table(1);
    settings_.sub_table = shape_table(1);
    noise_.seed();
    modulation_ = FungusModulation{};
    for (FungusLfo& lfo : modulation_.lfos) lfo.set_shape(0, shape_table(0));
    any_voice_active_ = false;
    for (HalfbandDecimator& h : halfband_) h.reset();
    for (FungusVoice& v : voices_) {
        v.osc1_table = settings_.osc1_table;
        v.osc2_table = settings_.osc2_table;
        v.sub_table = settings_.sub_table;
    }
}

// Keeps every index into voices_ in range, whatever the track count: more tracks than voices means
// the surplus tracks are not read.
int FungusMachine::voices_in_use() const {
    return std::clamp<int>(track_count, 0, kVoices);
}

void FungusMachine::apply_global(const uint8_t* g) {
    FungusSettings& s = settings_;
    bool unison_changed = false;
    // i is the byte's offset in the global block, so bytes take effect in offset order.
    for (int i = 0; i < kGlobalBytes; ++i) {
        const uint8_t v = g[i];
        if (v == 0xFF) continue;
        switch (i) {
            // Waveforms: 0..3 bank shapes, 4 noise (which keeps the shape for later);
            // larger values are ignored.
            case Offset::osc1_wave:
                // Noise only sets a flag and leaves the table pointer as it was; choosing a bank
                // shape clears the flag again.
                if (v == 4) {
                    s.osc1_noise = true;
                } else if (v <= 3) {
                    s.osc1_noise = false;
                    s.osc1_table = shape_table(v);
                }
                break;
            case Offset::osc1_offset:
                // The phase is 32 bits wide, so 64 gives 2^31, half a cycle. From 128 on the top
                // bit is shifted out and the offset repeats: 128 is 0 again.
                s.osc1_offset = static_cast<uint32_t>(v) << 25;
                break;
            case Offset::osc1_mode:
                s.osc1_mode = v;
                break;
            case Offset::osc2_wave:
                if (v == 4) {
                    s.osc2_noise = true;
                } else if (v <= 3) {
                    s.osc2_noise = false;
                    s.osc2_table = shape_table(v);
                }
                break;
            case Offset::osc2_offset:
                s.osc2_offset = static_cast<uint32_t>(v) << 25;
                break;
            case Offset::osc2_mode:
                s.osc2_mode = v;
                break;
            case Offset::osc2_transpose:
                // The int subtraction can go below zero: 76 gives a factor of about 2, an octave
                // up, and 52 about 0.5.
                s.osc2_transpose = static_cast<float>(std::pow(kSemitone, v - 64));
                break;
            case Offset::osc2_fine:
                // 127 is 63 steps up, about 1.0595 or one semitone.
                s.osc2_fine = static_cast<float>(std::pow(kFineStep, v - 64));
                break;
            case Offset::phase_mode:
                s.phase_mode = v;
                break;
            case Offset::pm_invert:
                s.pm_invert = v;
                break;
            case Offset::pm_depth:
                s.pm_depth = v << 12;
                break;
            case Offset::pm_env_morph:
                s.pm_env_morph = over_128(v);
                break;
            case Offset::pm_env_amount:
                // 64 means no modulation; 0 gives -131072 and 128 gives 131072, so bytes below 64
                // reverse the direction.
                s.pm_env_amount = (v - 64) * 2048;  // (v - 64) << 11
                break;
            case Offset::osc_spread:
                s.osc_spread = centred_over_64(v);
                break;
            case Offset::osc_balance:
                s.osc_balance = v;
                break;
            case Offset::combine_mode:
                s.combine_mode = v;
                break;
            case Offset::subosc_wave:
                if (v <= 3) s.sub_table = shape_table(v);
                break;
            case Offset::subosc_level:
                s.subosc_level = over_128(v);
                break;
            case Offset::pitch_env_morph:
                s.pitch_env_morph = over_128(v);
                break;
            case Offset::pitch_env_amount:
                // Stored as the frequency factor minus 1, so no amount is 0: 76 gives about 1 (an
                // octave up) and 52 about -0.5 (an octave down).
                s.pitch_env_amount = static_cast<float>(std::pow(2.0, (v - 64) * kTwelfth) - 1.0);
                break;
            case Offset::pitch_env_target:
                s.pitch_env_target = v;
                break;
            case Offset::glide_time:
                // 200 gives 88,000 oversampled frames, close to a second per octave.
                s.glide_time = v * 440;
                break;
            case Offset::glide_retrigger:
                s.glide_retrigger = v;
                break;
            // Filter types above 5 are ignored.
            case Offset::filter_a_type:
                if (v <= 5) s.filter_a_type = v;
                break;
            case Offset::filter_a_cutoff:
                // The cutoffs go to modulation_ and not to the settings, along with the tick's
                // length for the slide; 0 selects filter A and 1 filter B.
                modulation_.start_slide(0, over_127(v), timing_.samples_per_tick);
                break;
            case Offset::filter_a_resonance:
                s.filter_a_resonance = over_127(v);
                break;
            case Offset::filter_a_env_morph:
                s.filter_a_env_morph = over_128(v);
                break;
            case Offset::filter_a_env_amount:
                s.filter_a_env_amount = centred_over_64(v);
                break;
            case Offset::filter_b_type:
                if (v <= 5) s.filter_b_type = v;
                break;
            case Offset::filter_b_cutoff:
                modulation_.start_slide(1, over_127(v), timing_.samples_per_tick);
                break;
            case Offset::filter_b_resonance:
                s.filter_b_resonance = over_127(v);
                break;
            case Offset::filter_b_env_morph:
                s.filter_b_env_morph = over_128(v);
                break;
            case Offset::filter_b_env_amount:
                s.filter_b_env_amount = centred_over_64(v);
                break;
            case Offset::filter_routing:
                // The raw byte chooses series (0) or parallel, and the weight is filter B's share
                // in the parallel mix, so the two must be set together.
                s.filter_routing = v;
                s.routing_weight = over_128(v);
                break;
            case Offset::amp_env_morph:
                s.amp_env_morph = over_128(v);
                break;
            case Offset::lfo1_wave:
            case Offset::lfo2_wave: {
                // Both LFOs share these cases, and the offset tells them apart: 35 to 39 are the
                // first LFO's bytes. Moving its fields in the block means changing these numbers
                // too.
                FungusLfo& lfo = modulation_.lfos[i == 35 ? 0 : 1];
                // Shapes above 3 read no table, and set_shape then leaves the old pointer in
                // place.
                lfo.set_shape(v, v <= 3 ? shape_table(v) : nullptr);
                break;
            }
            case Offset::lfo1_rate:
            case Offset::lfo2_rate:
                // Bytes above 120 depend on the tick length: 122 is a cycle of two ticks, so with
                // 5000 samples per tick the increment is 2^32 / 20000, truncated to 214748.
                modulation_.lfos[i == 36 ? 0 : 1].increment =
                    FungusLfo::rate_increment(v, timing_.samples_per_tick);
                break;
            case Offset::lfo1_phase:
            case Offset::lfo2_phase:
                // Sets the running phase at once: 32 puts it a quarter of the way through the
                // cycle.
                modulation_.lfos[i == 37 ? 0 : 1].phase = static_cast<uint32_t>(v) << 25;
                break;
            case Offset::lfo1_amount:
            case Offset::lfo2_amount:
                modulation_.lfos[i == 38 ? 0 : 1].amount = v;
                break;
            case Offset::lfo1_target:
            case Offset::lfo2_target:
                modulation_.lfos[i == 39 ? 0 : 1].target = v;
                break;
            case Offset::unison_voices:
                // 1..16 copies; 0 is taken as 1 and values above 16 as 16.
                s.unison_count = std::clamp<int>(v, 1, FungusSettings::kMaxUnison);
                // Keeps the summed power of uncorrelated copies level: 4 copies get a gain of 0.5
                // and 16 copies 0.25.
                s.unison_gain = static_cast<float>(std::sqrt(1.0 / s.unison_count));
                unison_changed = true;
                break;
            case Offset::unison_detune:
                s.unison_detune = v;
                unison_changed = true;
                break;
            case Offset::unison_spread:
                // Half the scale of centred_over_64: 0 gives -0.5 and 128 gives 0.5.
                s.unison_spread = static_cast<float>((v - 64) / 128.0);
                unison_changed = true;
                break;
            default:
                break;
        }
    }
    // Done once after the loop, so that count, detune and spread bytes arriving in the same tick
    // are all in place before the update.
    if (unison_changed) s.update_unison();
}

void FungusMachine::tick() {
    // Globals come before the notes, so a note scheduled in this tick finds the settings sent
    // along with it.
    if (global_params != nullptr) apply_global(global_params);
    if (track_params == nullptr) return;
    const int tracks = voices_in_use();
    for (int i = 0; i < tracks; ++i) {
        const uint8_t* t = track_params + kTrackBytes * i;
        const uint8_t note = t[TrackOffset::note];
        // A missing delay means none, while a missing length becomes -1 to keep it apart from a
        // real length of 0.
        const int delay = t[TrackOffset::delay] == 0xFF ? 0 : t[TrackOffset::delay];
        const int length = t[TrackOffset::length] == 0xFF ? -1 : t[TrackOffset::length];
        FungusVoice& v = voices_[static_cast<std::size_t>(i)];
        // Called even without a note, so velocity and pan can arrive on their own; both are passed
        // on raw, with 0xFF still meaning no value.
        v.schedule(note, t[TrackOffset::velocity], delay, length, t[TrackOffset::pan]);
        // A note or a note-off makes the voice active at once, even when delayed.
        if (note != 0) {
            v.active = true;
            any_voice_active_ = true;
        }
    }
}

bool FungusMachine::process(float* buffer, int frames, bool /*has_input*/) {
    return process_impl<true>(buffer, frames);
}

// Renders each voice completely, filters included, before the next one, in place of the grouped
// path that process uses.
bool FungusMachine::process_voice_by_voice(float* buffer, int frames) {
    return process_impl<false>(buffer, frames);
}

template <bool kPaired>
bool FungusMachine::process_impl(float* buffer, int frames) {
    // Each output frame takes two oversampled frames of two channels, hence 4 floats. Without an
    // active voice the mix is neither written nor read, so clearing it can be skipped.
    if (any_voice_active_) std::fill(mix_.begin(), mix_.begin() + 4 * frames, 0.0f);
    const int tracks = voices_in_use();
    // The voices that may do something in this block, in voice order: an idle voice does
    // nothing in a chunk, and only a tick wakes it. (Without an active voice the chunks visit
    // none.)
    std::array<FungusVoice*, kVoices> busy;
    // Only the first busy_count entries of busy are filled; the rest stay uninitialized and must
    // not be read.
    int busy_count = 0;
    for (int i = 0; any_voice_active_ && i < tracks; ++i) {
        FungusVoice& v = voices_[static_cast<std::size_t>(i)];
        if (!v.idle()) busy[static_cast<std::size_t>(busy_count++)] = &v;
    }
    bool added = false;
    // remaining and position count oversampled frames, whereas frames and decimated count output
    // frames.
    int remaining = 2 * frames;
    int position = 0;
    // Once a voice has added into the mix, the block's finished chunks are decimated while
    // the next chunk's filters run (into decimated_, as the block may yet turn out silent;
    // the decimators' state from before the block is kept in halfband_before_ to be put back
    // then).
    int decimated = 0;  // output frames decimated so far
    while (remaining > 0) {
        const int n = std::min(kChunkFrames, remaining);
        // Runs even when no voice sounds, so modulation keeps moving through silence. It also
        // takes the noise generator before the voices do, and that order fixes which random values
        // each one gets.
        modulation_.chunk_start(n, settings_, noise_);
        if (any_voice_active_) {
            modulation_.apply_targets(*octave_factors_);
            float* m = mix_.data() + 2 * position;
            // Voices in groups: each renders in turn, then their filters step through the
            // chunk together (their dependency chains overlap), then each adds into the mix in
            // turn. A voice joins its group while the group's jobs leave room for its three
            // filters at most, so voices with one filter each share one loop four at a time,
            // and idle voices (no filters) join freely. Voices share nothing but the noise
            // generator and the mix, which they use in voice order as before. The decimation
            // of the chunks finished so far runs alongside the filters of the first group
            // with fewer than four (the loop then has room to spare), else of the last group.
            if (!kPaired) {
                for (int i = 0; i < busy_count; ++i)
                    added |= busy[static_cast<std::size_t>(i)]->process_chunk(m, n);
            }
            // A voice joining at count = kRoom can add three jobs and just fill the array; a
            // higher limit could write past its end.
            constexpr std::size_t kRoom =
                TableFilter::kMaxJobs - FungusFilterStage::kMaxJobsPerVoice;
            const int finished = position / 2;  // output frames whose mix is complete
            for (int i = 0; kPaired && i < busy_count;) {
                FungusFilterStage::Jobs jobs;
                std::size_t count = 0;
                const int first = i;
                std::array<bool, kVoices> adds{};
                // count starts at 0, so at least one voice joins each group and the outer loop
                // moves on.
                for (; i < busy_count && count <= kRoom; ++i) {
                    adds[static_cast<std::size_t>(i)] =
                        busy[static_cast<std::size_t>(i)]->begin_chunk(n, jobs, count);
                }
                const bool roomy = count < 4 || i == busy_count;
                // Waits for a voice to have added something, since a block without sound needs no
                // decimation. After it has run, decimated equals finished, so it happens at most
                // once per chunk.
                if (count > 0 && added && decimated < finished && roomy) {
                    // The copy must be taken before the first early decimation changes the
                    // filters' state, and only then.
                    if (decimated == 0) halfband_before_ = halfband_;
                    // Reads only chunks that every voice has finished with. With 64 output frames
                    // done, input starts at float 256 of the mix and output at float 128.
                    HalfbandDecimator::run_stereo_with_filters(
                        halfband_[0], halfband_[1], mix_.data() + 4 * decimated,
                        decimated_.data() + 2 * decimated, finished - decimated,
                        {jobs.data(), count}, n);
                    decimated = finished;
                } else if (count > 0) {
                    TableFilter::run_together({jobs.data(), count}, n);
                }
                // Adding in voice order keeps the float sums in the same order as the
                // voice-by-voice path; a different order could round differently.
                for (int j = first; j < i; ++j) {
                    if (adds[static_cast<std::size_t>(j)])
                        added |= busy[static_cast<std::size_t>(j)]->finish_chunk(m, n);
                }
            }
        }
        remaining -= n;
        position += n;
    }

    // Voices can end during the block, so the flag is rebuilt from the voices themselves. While it
    // is false, later blocks skip voice work until a tick brings a note or note-off.
    any_voice_active_ = false;
    for (int i = 0; i < tracks; ++i)
        any_voice_active_ |= voices_[static_cast<std::size_t>(i)].active;
    if (!any_voice_active_) {
        // The whole block counts as silent, even if a voice added to the mix before it ended, so
        // decimation already done is undone and buffer stays unwritten.
        if (decimated > 0) halfband_ = halfband_before_;
        return false;
    }
    // Voices are active but gave no sound, for instance while a note is delayed. Early decimation
    // needs added, so there is nothing to put back, and the decimators start clean for the next
    // sound.
    if (!added) {
        for (HalfbandDecimator& h : halfband_) h.reset();
        return false;
    }
    std::copy(decimated_.begin(), decimated_.begin() + 2 * decimated, buffer);
    // Continues from where early decimation stopped, with the same filter state. With 100 frames
    // and 96 done, it makes the last 4 from float 384 of the mix and writes them from float 192 of
    // buffer.
    HalfbandDecimator::run_stereo(halfband_[0], halfband_[1], mix_.data() + 4 * decimated,
                                  buffer + 2 * decimated, frames - decimated);
    return true;
}

}  // namespace halvenmoor
