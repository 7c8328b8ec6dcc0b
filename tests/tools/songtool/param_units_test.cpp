// Values written with units: every mapping reads back its own values, the nearest value and
// the warning follow the formulas that docs/song-format.md gives, and the docs list every
// mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "player/machine_types.h"
#include "machine_api/song_timing.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/param_units.h"
#include "tools/songtool/param_values.h"

namespace halvenmoor::songtool {
namespace {

// 120 bpm, 4 ticks per beat: 5512 frames a tick.
UnitConverter at_120() {
    return UnitConverter({static_cast<double>(samples_per_tick_for(120, 4)), 4.0}, true);
}

const ParamField* field_of(std::string_view type, std::string_view name) {
    for (const MachineTypeInfo& type_info : machine_types()) {
        const MachineTypeInfo* info = &type_info;
        if (info->name != type || info->params == nullptr) continue;
        for (const ParamField& f : info->params->global)
            if (f.name == name) return &f;
        for (const ParamField& f : info->params->track)
            if (f.name == name) return &f;
    }
    return nullptr;
}

std::string base_unit(ParamQuantity q) {
    switch (q) {
        case ParamQuantity::frequency: return "Hz";
        case ParamQuantity::level: return "dB";
        case ParamQuantity::time: return "ms";
        case ParamQuantity::pitch: return "semitones";
        case ParamQuantity::share: return "%";
    }
    return "";
}

TEST(ParamUnits, EveryMappedValueReadsBackAsItself) {
    UnitConverter units = at_120();
    int mapped = 0;
    for (const MachineTypeInfo& type_info : machine_types()) {
        const MachineTypeInfo* info = &type_info;
        if (info->params == nullptr) continue;
        for (const auto fields : {info->params->global, info->params->track}) {
            for (const ParamField& f : fields) {
                if (f.unit == nullptr) continue;
                ++mapped;
                const auto [first, last] = UnitConverter::covered(f);
                ASSERT_LT(first, last) << f.name;
                // Both ends and points between.
                for (int k = 0; k <= 16; ++k) {
                    const auto v = static_cast<uint16_t>(first + (last - first) * k / 16);
                    const auto u = units.value(f, v);
                    ASSERT_TRUE(u.has_value()) << f.name << " " << v;
                    char text[64];
                    std::snprintf(text, sizeof text, "%.17g %s", *u, base_unit(f.unit->quantity).c_str());
                    std::string error, warning;
                    const auto back = parse_value(f, text, error, &units, &warning);
                    ASSERT_TRUE(back.has_value()) << info->name << " " << f.name << " " << text << ": " << error;
                    // Where neighbouring values map to the same quantity (a filter step that
                    // two bytes select), the lowest of them is chosen.
                    EXPECT_EQ(*units.value(f, *back), *u) << info->name << " " << f.name << " " << v;
                    if (*back != v) {
                        EXPECT_LT(*back, v) << info->name << " " << f.name;
                    }
                    EXPECT_EQ(warning, "") << f.name << " " << text;
                }
            }
        }
    }
    EXPECT_GE(mapped, 40);
}

TEST(ParamUnits, NearestValueByTheDocumentedFormulas) {
    struct Case {
        const char* type;
        const char* field;
        const char* text;
        int expected;      // the raw value; -1 for an error
        bool warns;        // a warning that says what the value became
        const char* message = "";  // part of the error or the warning
    };
    const Case cases[] = {
        // vardelay delay_time: tenths of a millisecond; 3750 is 375 ms.
        {"vardelay", "delay_time", "375 ms", 3750, false},
        {"vardelay", "delay_time", "0.375s", 3750, false},
        // A beat at 120 bpm is 4 ticks of 5512 frames: 499.95 ms; 3/16 of it 93.74 ms.
        {"vardelay", "delay_time", "3/16 beat", 937, false},
        {"vardelay", "delay_time", "1/8beat", 625, false},
        // 0.53 ms: 5 (0.5 ms) is 5.7 % off, 6 (0.6 ms) further.
        {"vardelay", "delay_time", "0.53 ms", 5, true, "became 5 (0.5 ms)"},
        {"vardelay", "delay_time", "0.51 ms", 5, false},
        {"vardelay", "feedback", "50 %", 96, false},
        {"vardelay", "wet", "-100 %", 0, false},
        // vardelay lfo_rate: fiftieths of a hertz.
        {"vardelay", "lfo_rate", "1 Hz", 50, false},
        {"vardelay", "dry", "0 dB", 127, false},
        // parameq: 20 x 1000^(v/65534) Hz, (v - 360)/10 dB.
        {"parameq", "band_frequency", "20 kHz", 65534, false},
        {"parameq", "band_frequency", "20Hz", 0, false},
        {"parameq", "band_gain", "-6 dB", 300, false},
        {"parameq", "band_gain", "+20 dB", 560, false},
        {"parameq", "band_gain", "-36.2 dB", 0, false},  // beyond the end by less than 0.25 dB
        {"parameq", "band_gain", "-36.5 dB", -1, false, "out of range"},
        {"parameq", "band_gain", "3 kHz", -1, false, "is given in dB, not Hz or kHz"},
        // pfilter hp_cutoff: v/256 Hz.
        {"pfilter", "hp_cutoff", "100 Hz", 25600, false},
        {"pfilter", "hp_cutoff", "300 Hz", -1, false, "out of range"},
        // slimit: 0.375 dB a step with 0 dB at 128; release 10^((v - 48)/32) ms.
        {"slimit", "threshold", "-0.75 dB", 126, false},
        {"slimit", "release", "100 ms", 112, false},
        {"slimit", "release", "1 s", 144, false},
        // scomp: (v - 128)/2 dB; tenths of a millisecond; makeup v dB.
        {"scomp", "threshold", "-12 dB", 104, false},
        {"scomp", "attack", "10 ms", 100, false},
        {"scomp", "makeup", "2.2 dB", 2, false},
        {"scomp", "makeup", "2.3 dB", 2, true, "became 2 (2 dB)"},
        {"scomp", "makeup", "2.5 dB", 2, true},  // a tie: the lower value
        {"scomp", "ratio", "3 dB", -1, false, "ratio takes no unit"},
        // sdist: 2^((v - 64)/8) is 6.02 dB at 72; a clip level of 32768 is full scale.
        {"sdist", "output_gain", "+6 dB", 72, false},
        {"sdist", "clip_upper", "0 dB", 32768, false},
        // zdelay: 2^(v/3855.1) frames, 33866 about 10 ms; 10^((v x 0.02 - 2) x 1.5) Hz.
        {"zdelay", "delay_length", "10 ms", 33866, false},
        {"zdelay", "lfo_rate", "1 Hz", 100, false},
        {"zdelay", "lfo_rate", "0.5 Hz", 90, false},
        {"zdelay", "feedback", "50 %", 96, false},
        {"zdelay", "wet", "100 %", 128, false},
        // fungus: v - 64 semitones; 63 steps a semitone; 440 frames at 88,200 Hz per step.
        {"fungus", "osc2_transpose", "+12 semitones", 76, false},
        {"fungus", "osc2_transpose", "-5 st", 59, false},
        {"fungus", "osc2_transpose", "+7.04 st", 71, false},
        {"fungus", "osc2_transpose", "+7.1 st", 71, true, "became 71 (7 semitones)"},
        {"fungus", "osc2_fine", "100 cents", 127, false},
        {"fungus", "glide_time", "100 ms", 20, false},
        {"fungus", "glide_time", "7 ms", 1, true},
        {"fungus", "lfo1_rate", "5.5 Hz", 41, false},
        {"fungus", "lfo1_rate", "200 Hz", -1, false, "out of range"},
        {"fungus", "velocity", "100 %", 128, false},
        {"fungus", "delay", "1/2 tick", 64, false},
        {"fungus", "osc1_offset", "3 ms", -1, false, "takes no unit"},
        {"fungus", "velocity", "3 parsecs", -1, false, "unknown unit 'parsecs'"},
        // samplegen volume v/128 of full scale: 64 is -6.02 dB.
        {"samplegen", "volume", "0 dB", 128, false},
        {"samplegen", "volume", "-6 dB", 64, false},
        // sreverb: dry v/128 x 2, wet v/128 x 3.
        {"sreverb", "dry", "0 dB", 64, false},
        {"sreverb", "wet", "0 dB", 43, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.field + " " + c.text);
        const ParamField* f = field_of(c.type, c.field);
        ASSERT_NE(f, nullptr);
        UnitConverter units = at_120();
        std::string error, warning;
        const auto v = parse_value(*f, c.text, error, &units, &warning);
        if (c.expected < 0) {
            EXPECT_FALSE(v.has_value());
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(v.has_value()) << error;
        EXPECT_EQ(*v, c.expected);
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
        if (c.warns) {
            EXPECT_NE(warning.find(c.message), std::string::npos) << warning;
        }
    }
}

TEST(ParamUnits, TheDocsListEveryMapping) {
    const std::string doc = test::read_text(SONG_FORMAT_DOC);
    const std::string table = unit_table_markdown();
    EXPECT_NE(doc.find(table), std::string::npos) << "docs/song-format.md should hold:\n" << table;
}

}  // namespace
}  // namespace halvenmoor::songtool
