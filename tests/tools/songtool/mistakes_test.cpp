// Mistakes said well: each bad song below gets exactly one message, at the place of its
// mistake, and nothing that follows from it; a near name is offered for an unknown one.
#include <gtest/gtest.h>

#include <string>

#include "tools/songtool/song_reader.h"

namespace halvenmoor::songtool {
namespace {

// A clean song: a one-track fungus through a vardelay whose time is given in beats (which
// need the master's tempo).
const char* const kBase = R"(machines:
  - name: master
    type: master
    params: {bpm: 120, tpb: 4}
    inputs: {echo: 1.0}
  - name: lead
    type: fungus
    tracks: 1
    init: {amplitude: [{level0: 0}], pitch: [{level0: 0}], filter_a: [{level0: 0}],
           filter_b: [{level0: 0}], phase_modulation: [{level0: 0}]}
    params: {filter_a_cutoff: 40}
    patterns:
      riff:
        steps: {t0: "C-4 . E-4 ."}
        0: {t0: {velocity: 100}}
  - name: echo
    type: vardelay
    params: {delay_time: 3/16 beat}
    inputs: {lead: 0.5}
sequence:
  end: 16
  tracks:
    - machine: lead
      events:
        - {at: 0, play: riff}
)";

// This has to match the opening machine entry of kBase byte for byte, because the cases below cut
// it out by text search. The raw string starts directly with the two-space indent and ends after a
// newline, so removing or inserting it moves whole lines and leaves the YAML list well formed.
// Change the master in both places together.
const char* const kMaster = R"(  - name: master
    type: master
    params: {bpm: 120, tpb: 4}
    inputs: {echo: 1.0}
)";

// Edits the first occurrence only, on a copy, so kBase itself stays as it is. When `from` is
// missing the text comes back unchanged and the test is marked as failed; otherwise a case whose
// edit no longer applies would quietly test the clean song.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
    // that returns a string cannot do. The `if` below therefore has to guard the edit itself.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The line and column (1-based) of the first `marker` in `text`.
std::pair<int, int> place_of(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    // Real places count from 1, so {0, 0} cannot equal one by chance.
    if (at == std::string::npos) return {0, 0};
    const size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    return {1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n')),
            1 + static_cast<int>(at - line_start)};
}

// The cases below are edits of this song and allow exactly one message, so a message that the base
// gave by itself would upset their counts. Warnings fail here too, not just errors.
TEST(Mistakes, TheBaseSongIsClean) {
    Diagnostics d("song.yaml");
    EXPECT_FALSE(compile_song(kBase, d).empty());
    for (const Diagnostic& x : d.all()) ADD_FAILURE() << d.format(x);
}

// Every row is compiled separately and must give a single message with the expected severity,
// line, column and wording.
TEST(Mistakes, EachIsSaidOnceAtItsPlace) {
    const std::string no_master = replace(kBase, kMaster, "");
    // The master is first cut out and then put back in front of echo, which gives the order lead,
    // master, echo with still just one master in the song.
    const std::string master_second =
        replace(replace(kBase, kMaster, ""), "  - name: echo\n", std::string(kMaster) + "  - name: echo\n");
    struct Case {
        const char* what;
        std::string text;
        // Choose it long enough that its first occurrence is the mistake itself: "rif}" passes
        // over the pattern key "riff:", and "master\n    params" passes over the master's name to
        // reach the value of its type.
        const char* marker;   // where the message points: the first place of this text
        bool warning;
        const char* message;  // part of the message
    };
    // The edits run while this table is built, before any case is traced, so a failed edit is
    // reported with its search text and not with the case's name. In the tempo case, 60000 x 200
    // is 12,000,000 ticks a minute, or 200,000 a second, far more than the roughly 44,100 frames a
    // second.
    const Case cases[] = {
        // Unknown names, and the nearest known ones.
        {"a misspelt parameter",
         replace(kBase, "{filter_a_cutoff: 40}", "{filter_a_cutof: 40}"), "filter_a_cutof:", false,
         "params: unknown parameter 'filter_a_cutof' (did you mean filter_a_cutoff or "
         "filter_b_cutoff?)"},
        {"a part of a parameter's name", replace(kBase, "{filter_a_cutoff: 40}", "{cutoff: 40}"),
         "cutoff:", false, "unknown parameter 'cutoff' (did you mean filter_a_cutoff or filter_b_cutoff?)"},
        {"a misspelt track field", replace(kBase, "{velocity: 100}", "{velocty: 100}"),
         "velocty", false,
         "pattern 'riff', row 0, track 0: unknown parameter 'velocty' (did you mean velocity?)"},
        {"a misspelt machine type", replace(kBase, "type: vardelay", "type: vardlay"), "vardlay",
         false, "machine 'echo': unknown machine type 'vardlay' (did you mean vardelay?)"},
        {"a misspelt pattern", replace(kBase, "play: riff", "play: rif"), "rif}", false,
         "machine 'lead' has no pattern 'rif' (did you mean riff?)"},
        {"a misspelt machine in the sequence", replace(kBase, "machine: lead", "machine: leed"),
         "leed", false, "sequence track 0: 'leed' is not a machine of the song (did you mean lead?)"},
        {"a misspelt input", replace(kBase, "{lead: 0.5}", "{laed: 0.5}"), "laed", false,
         "input 'laed' is not a machine of the song"},
        // A parameter in the wrong place.
        {"a track field among the initial global parameters",
         replace(kBase, "{filter_a_cutoff: 40}", "{velocity: 100}"), "velocity: 100}", false,
         "machine 'lead': params: velocity is a track parameter; it belongs under tN, such as "
         "t0: {velocity: ...}"},
        {"a track field among a row's global parameters",
         replace(kBase, "0: {t0: {velocity: 100}}", "0: {velocity: 100}"), "velocity: 100", false,
         "pattern 'riff', row 0: velocity is a track parameter; it belongs under tN"},
        {"a global parameter under a track",
         replace(kBase, "{t0: {velocity: 100}}", "{t0: {filter_a_cutoff: 9}}"), "filter_a_cutoff: 9",
         false, "row 0, track 0: filter_a_cutoff is a global parameter; it belongs in the row itself"},
        {"a track field as a step string's key",
         replace(kBase, "{t0: \"C-4 . E-4 .\"}", "{t0: \"C-4 . E-4 .\", velocity: \"9\"}"),
         "velocity: \"9", false, "steps: velocity is a track parameter; give it as tN.velocity"},
        {"a global parameter as a track's step string",
         replace(kBase, "{t0: \"C-4 . E-4 .\"}", "{t0: \"C-4 . E-4 .\", t0.filter_a_cutoff: \"9\"}"),
         "t0.filter_a_cutoff", false,
         "steps: filter_a_cutoff is a global parameter; give it as filter_a_cutoff"},
        // One error, no follow-ups: not for the machines after the master, nor for values in
        // beats, which need the master's tempo, nor for the events.
        {"no master", no_master, "fungus", false,
         "machine 'lead': the song has no master (this first machine is a fungus); the first "
         "machine must be the master"},
        {"the master second", master_second, "master\n    params", false,
         "machine 'master': the master must be the first machine"},
        {"a misspelt master", replace(kBase, "type: master", "type: mastr"), "mastr", false,
         "unknown machine type 'mastr' (did you mean master?)"},
        {"a bpm of 0", replace(kBase, "{bpm: 120, tpb: 4}", "{bpm: 0, tpb: 4}"), "0, tpb", false,
         "machine 'master': params: bpm 0 is out of range 1..65534"},
        {"a tpb of 0", replace(kBase, "{bpm: 120, tpb: 4}", "{bpm: 120, tpb: 0}"), "0}", false,
         "params: tpb 0 is out of range"},
        {"a tempo faster than a tick a frame",
         replace(kBase, "{bpm: 120, tpb: 4}", "{bpm: 60000, tpb: 200}"), "{bpm: 60000", false,
         "60000 bpm x 200 tpb is faster than one tick per frame"},
        {"no bpm", replace(kBase, "{bpm: 120, tpb: 4}", "{tpb: 4}"), "{tpb: 4}", false,
         "machine 'master': params must give bpm and tpb"},
        {"no end", replace(kBase, "  end: 16\n", ""), "tracks:\n    - machine", false,
         "sequence gives no end tick (end)"},
        {"an end below 0", replace(kBase, "end: 16", "end: -1"), "-1", false,
         "sequence: end: -1 is out of range"},
        // Warnings of a song that compiles.
        {"a gain above 4", replace(kBase, "{lead: 0.5}", "{lead: 5}"), "5}", true,
         "machine 'echo', input 'lead': a gain of 5 is above 4 in magnitude"},
        {"a master's gain below -4", replace(kBase, "{echo: 1.0}", "{echo: [-4.5, 1.0]}"), "-4.5",
         true, "machine 'master', input 'echo' left: a gain of -4.5 is above 4 in magnitude"},
        {"a machine whose output reaches nothing", replace(kBase, "{lead: 0.5}", "{}"),
         "lead\n    type", true,
         "machine 'lead': its output reaches nothing; no machine on the way to the master takes "
         "it as an input"},
        {"a pattern never played",
         replace(kBase, "      riff:\n", "      idle: {0: {t0: C-4}}\n      riff:\n"), "idle", true,
         "machine 'lead': pattern 'idle' is never played"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Diagnostics d("song.yaml");
        const bool compiled = !compile_song(c.text, d).empty();
        // Errors leave the compiled result empty, while a song with just a warning must still
        // compile.
        EXPECT_EQ(compiled, c.warning);
        const auto [line, column] = place_of(c.text, c.marker);
        // Gathered before the count is checked, so that a failure shows the unwanted follow-up
        // messages as well.
        std::string all;
        for (const Diagnostic& x : d.all()) all += d.format(x) + "\n";
        // Fatal, since the next line reads the first element, which an empty list does not have.
        // It leaves the whole test, so later cases do not run after a wrong count.
        ASSERT_EQ(d.all().size(), 1u) << all;
        const Diagnostic& x = d.all()[0];
        EXPECT_EQ(x.warning, c.warning) << all;
        EXPECT_EQ(x.line, line) << all;
        EXPECT_EQ(x.column, column) << all;
        // A substring match, which lets rows leave out the leading "machine 'lead':" part of the
        // wording.
        EXPECT_NE(x.message.find(c.message), std::string::npos) << "expected: " << c.message
                                                                << "\ngot: " << all;
    }
}

// A pattern that only serves as the start of others is not said to be unused; one that
// nothing plays is, also when it starts from a played one.
TEST(Mistakes, APatternThatOthersStartFromIsUsed) {
    // Builds the chain spare from riff from base, where the sequence plays riff alone. Base counts
    // as used through riff, but use does not pass the other way, from riff to spare.
    const std::string text = replace(
        replace(kBase, "      riff:\n", "      base: {0: {t0: C-4}}\n      riff:\n        from: base\n"),
        "        0: {t0: {velocity: 100}}\n", "        0: {t0: {velocity: 100}}\n      spare: {from: riff}\n");
    Diagnostics d("song.yaml");
    EXPECT_FALSE(compile_song(text, d).empty());
    // Exactly one message also proves that base was not reported.
    ASSERT_EQ(d.all().size(), 1u);
    EXPECT_EQ(d.all()[0].line, place_of(text, "spare").first);
    EXPECT_NE(d.all()[0].message.find("pattern 'spare' is never played"), std::string::npos);
}

}  // namespace
}  // namespace halvenmoor::songtool
