// Step strings, patterns built from patterns (`from`) and transposed plays: each form
// compiles to the image of the same song written row by row, and each mistake is reported
// at its own line and column.
#include <gtest/gtest.h>

#include <string>

#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

// A song with a two-track fungus (`lead`) and a span (`pan`, which has an input); PATTERNS
// holds lead's patterns, SPAN its patterns, EVENTS lead's sequence events.
std::string song(const std::string& patterns, const std::string& events = "{at: 0, play: p}",
                 const std::string& span = "s: {0: {pan: 30}}") {
    return R"(machines:
  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: {pan: 0.3}}
  - name: lead
    type: fungus
    tracks: 2
    init: {amplitude: [{level0: 0}], pitch: [{level0: 0}], filter_a: [{level0: 0}],
           filter_b: [{level0: 0}], phase_modulation: [{level0: 0}]}
    patterns:
)" + patterns + R"(
  - name: pan
    type: span
    inputs: {lead: 1.0}
    patterns:
      )" + span + R"(
sequence:
  end: 64
  tracks:
    - machine: lead
      events: [)" + events + R"(]
    - machine: pan
      events: [{at: 0, play: s}]
)";
}

// Warnings pass. An error fails the running test with its text and the song, but does not stop it,
// so the caller still gets whatever image came back.
std::vector<uint8_t> compile_clean(const std::string& text) {
    Diagnostics d("song.yaml");
    std::vector<uint8_t> image = compile_song(text, d);
    for (const Diagnostic& x : d.all())
        if (!x.warning) ADD_FAILURE() << d.format(x) << "\n" << text;
    return image;
}

// One comparison: both texts must compile to equal bytes, so they need the same patterns in the
// same order.
struct Same {
    const char* what;
    std::string written;  // with the form under test
    std::string rows;     // the same song, row by row
};

void expect_same(const Same& c) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> a = compile_clean(c.written);
    const std::vector<uint8_t> b = compile_clean(c.rows);
    // Two empty images would compare equal, so equality alone would not show that anything
    // compiled.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

// `line` and `column` count from 1 in the whole text that song() builds, not in the fragment
// passed to it.
struct Mistake {
    const char* what;
    std::string text;
    int line, column;
    const char* message;  // part of the message expected there
};

// Passes when no image comes out and one error has the expected place and contains the expected
// text. Other errors may stand beside it, so one faulty song can serve several cases, each looking
// for a different message.
void expect_mistake(const Mistake& c) {
    SCOPED_TRACE(c.what);
    Diagnostics d("song.yaml");
    EXPECT_TRUE(compile_song(c.text, d).empty());
    bool found = false;
    for (const Diagnostic& x : d.all())
        found = found || (!x.warning && x.line == c.line && x.column == c.column &&
                          x.message.find(c.message) != std::string::npos);
    // Collected up front so that a failed match shows what was reported instead.
    std::string all;
    for (const Diagnostic& x : d.all()) all += d.format(x) + "\n";
    // No follow-up: a pattern whose steps were refused is not also said to have no rows.
    for (const Diagnostic& x : d.all())
        EXPECT_EQ(x.message.find("has no rows"), std::string::npos) << d.format(x);
    EXPECT_TRUE(found) << "expected at " << c.line << ":" << c.column << ": " << c.message
                       << "\ngot:\n"
                       << all;
}

// The first line of the patterns in song(); a pattern's lines follow from there.
constexpr int kFirst = 9;

// A token's position in its string is its row, and a key such as t0.velocity names the field it
// fills. The row-by-row twin states the rows, lengths and merged fields that must result.
TEST(StepStrings, GiveTheRowsOfTheSameSongWrittenRowByRow) {
    // In "A-2 . | . C#3 off" the bar line takes no row, so A-2 is row 0, C#3 row 3, off row 4 and
    // the length 5. A trailing dot does count: "C-4 . . D-4 ." also gives 5. The longest string
    // decides the length: six tokens for t1.velocity beat one for t0. A dot gives no value,
    // whereas `unset` is a value of its own. Since spaces part the tokens, units are written
    // without one: 1kHz for the row form's 1 kHz.
    const Same cases[] = {
        {"notes, no-value steps and bar lines",
         song("      p:\n        steps: {t0: \"A-2 . | . C#3 off\"}"),
         song("      p: {length: 5, 0: {t0: A-2}, 3: {t0: C#3}, 4: {t0: off}}")},
        {"a track field and a global parameter merge into rows",
         song("      p:\n        steps:\n          t0: \"C-4 . D-4\"\n"
              "          t0.velocity: \"100 . 80\"\n          filter_a_cutoff: \". 40 . 60\""),
         song("      p: {0: {t0: {note: C-4, velocity: 100}}, 1: {filter_a_cutoff: 40},\n"
              "          2: {t0: {note: D-4, velocity: 80}}, 3: {filter_a_cutoff: 60}}")},
        {"length defaults to the longest string; a shorter one leaves rows empty",
         song("      p:\n        steps: {t0: \"C-4\", t1.velocity: \". . . . . 9\"}"),
         song("      p: {length: 6, 0: {t0: C-4}, 5: {t1: {velocity: 9}}}")},
        {"a given length beyond the strings",
         song("      p:\n        length: 16\n        steps: {t1: \"E-5 . E-5\"}"),
         song("      p: {length: 16, 0: {t1: E-5}, 2: {t1: E-5}}")},
        {"sparse rows merge with steps, also in the same row and track",
         song("      p:\n        steps: {t0: \"C-4 . C-4 .\", filter_a_cutoff: \"10\"}\n"
              "        0: {t0: {velocity: 90}, osc1_wave: saw}\n        3: {t1: G-4}"),
         song("      p: {0: {t0: {note: C-4, velocity: 90}, osc1_wave: saw, "
              "filter_a_cutoff: 10},\n          2: {t0: C-4}, 3: {t1: G-4}}")},
        {"names, hex numbers and unset as tokens",
         song("      p:\n        steps: {osc1_wave: \"saw . square\", t0.length: \"0x10 unset 3\"}"),
         song("      p: {0: {osc1_wave: saw, t0: {length: 16}}, 1: {t0: {length: unset}},\n"
              "          2: {osc1_wave: square, t0: {length: 3}}}")},
        {"folded over lines and as a block scalar",
         song("      p:\n        steps:\n          t0: C-4 . .\n            D-4 .\n"
              "          t1: |\n            . E-4\n            F-4"),
         song("      p: {0: {t0: C-4}, 1: {t1: E-4}, 2: {t1: F-4}, 3: {t0: D-4}, length: 5}")},
        {"values in units as tokens",
         song("      p:\n        steps: {filter_a_cutoff: \"1kHz . 2.3kHz\", t0.delay: \"1/2tick\"}"),
         song("      p: {0: {filter_a_cutoff: 1 kHz, t0: {delay: 1/2 tick}}, "
              "2: {filter_a_cutoff: 2.3 kHz}}")},
        {"a global parameter of a machine without tracks",
         song("      p: {0: {t0: C-4}}", "{at: 0, play: p}",
              "s:\n        steps: {pan: \"30 . 98\"}"),
         song("      p: {0: {t0: C-4}}", "{at: 0, play: p}", "s: {0: {pan: 30}, 2: {pan: 98}}")},
    };
    for (const Same& c : cases) expect_same(c);
}

// The reported place is the token's own, also inside folded and block text: in `steps: {t0: "C-4 .
// Q-4 off"}` the quote is at column 21, C-4 at 22, the dot at 26 and Q-4 at 28. Rows in the
// messages count from 0, so this third token is row 2.
TEST(StepStrings, EachMistakeAtItsLineAndColumn) {
    // A field given twice is reported at both places, hence two cases with the same text. The
    // messages call the sparse value the first and the step the second, although the steps stand
    // above it. Places quoted inside messages, such as 10:24 and 11:17, are literals: a change to
    // the lines song() puts before the patterns must alter them along with kFirst.
    const Mistake cases[] = {
        {"a bad token in a quoted string",
         song("      p:\n        steps: {t0: \"C-4 . Q-4 off\"}"), kFirst + 1, 28,
         "row 2, track 0: 'Q-4' is not a value of note"},
        {"a bad token on a folded string's second line",
         song("      p:\n        steps:\n          t0: C-4 .\n            . D-4 x"), kFirst + 3, 19,
         "row 4, track 0: 'x' is not a value of note"},
        {"a bad token in a block scalar",
         song("      p:\n        steps:\n          filter_a_cutoff: |\n            1 2 300"),
         kFirst + 3, 17, "row 2: filter_a_cutoff 300 is out of range 0..254"},
        {"a unit token out of range",
         song("      p:\n        steps: {filter_a_cutoff: \"1kHz 99kHz\"}"), kFirst + 1, 40,
         "row 1: filter_a_cutoff '99kHz' is out of range"},
        {"an unknown unit, on its own line and column",
         song("      p:\n        steps:\n          t0.delay: |\n            1/2tick\n            3parsecs"),
         kFirst + 4, 13, "row 1, track 0: '3parsecs': unknown unit 'parsecs'"},
        {"a row given sparsely and by steps: the sparse place",
         song("      p:\n        steps: {t0: \". C-4\"}\n        1: {t0: D-4}"), kFirst + 2, 17,
         "row 1 gives t0.note twice (again at 10:24)"},
        {"a row given sparsely and by steps: the step",
         song("      p:\n        steps: {t0: \". C-4\"}\n        1: {t0: D-4}"), kFirst + 1, 24,
         "row 1 gives t0.note twice (first at 11:17)"},
        {"t0 and t0.note give the same field",
         song("      p:\n        steps: {t0: \"C-4\", t0.note: \"D-4\"}"), kFirst + 1, 38,
         "row 0 gives t0.note twice (first at 10:22)"},
        {"a string longer than the length: its first step past the end",
         song("      p:\n        length: 2\n        steps: {t0: \"C-4 . D-4\"}"), kFirst + 2, 28,
         "the step string t0 has 3 steps; the pattern's length is 2"},
        {"an unknown parameter", song("      p:\n        steps: {cutof: \"1\"}"), kFirst + 1, 17,
         "unknown parameter 'cutof'"},
        {"a track that does not exist", song("      p:\n        steps: {t2: \"C-4\"}"), kFirst + 1,
         17, "track 2 does not exist; the machine has 2 tracks"},
        {"an unknown track field", song("      p:\n        steps: {t0.volume: \"1\"}"), kFirst + 1,
         17, "unknown track parameter 'volume'"},
        {"tN on a machine without tracks",
         song("      p: {0: {t0: C-4}}", "{at: 0, play: p}", "s:\n        steps: {t0: \"1\"}"),
         kFirst + 6, 17, "span has no track parameters"},
        {"steps that are no map", song("      p:\n        steps: \"C-4\""), kFirst + 1, 16,
         "steps must be a map"},
        {"a step string that is no string", song("      p:\n        steps: {t0: [C-4]}"),
         kFirst + 1, 21, "t0 must be a string of steps"},
    };
    for (const Mistake& c : cases) expect_mistake(c);
}

// A pattern with `from` takes over the base's length, reserved value and rows, then lays its own
// rows and steps over them field by field.
TEST(PatternsFromPatterns, GiveTheRowsOfTheSameSongWrittenRowByRow) {
    // Reserved is not zero and the length goes past the last filled row, so a copy that dropped
    // either would give a different image.
    const std::string base = "      a: {length: 4, reserved: 3, 0: {t0: {note: C-4, velocity: 90}}, "
                             "2: {t0: E-4, filter_a_cutoff: 40}}\n";
    const std::string a_rows = base;
    // A dot in the pattern's own steps leaves the base's value, while `unset` removes it: row 0
    // keeps C-4 but loses velocity 90. Six own steps stretch the length from 4 to 6. A given
    // length of 2 drops the base's row 2 without an error, and reserved: 0 replaces the inherited
    // 3. In the chain, q is a plus row 3 and p is q plus row 1, though p is written before both.
    const Same cases[] = {
        {"a plain copy", song(base + "      p: {from: a}"),
         song(a_rows + "      p: {length: 4, reserved: 3, 0: {t0: {note: C-4, velocity: 90}}, "
                       "2: {t0: E-4, filter_a_cutoff: 40}}")},
        {"its own rows change one field and keep the rest",
         song(base + "      p: {from: a, 0: {t0: D-4}, 1: {t1: G-4}, 2: {filter_a_cutoff: 50}}"),
         song(a_rows + "      p: {length: 4, reserved: 3, 0: {t0: {note: D-4, velocity: 90}},\n"
                       "          1: {t1: G-4}, 2: {t0: E-4, filter_a_cutoff: 50}}")},
        {"its own steps, and unset clears a value",
         song(base + "      p:\n        from: a\n        steps: {t0: \". . F-4\", "
                     "t0.velocity: \"unset\"}"),
         song(a_rows + "      p: {length: 4, reserved: 3, 0: {t0: {note: C-4}},\n"
                       "          2: {t0: F-4, filter_a_cutoff: 40}}")},
        {"own steps make it longer; a given length cuts rows off",
         song(base + "      p:\n        from: a\n        steps: {t1: \". . . . . C-5\"}\n"
                     "      q: {from: a, length: 2, reserved: 0}"),
         song(a_rows + "      p: {length: 6, reserved: 3, 0: {t0: {note: C-4, velocity: 90}},\n"
                       "          2: {t0: E-4, filter_a_cutoff: 40}, 5: {t1: C-5}}\n"
                       "      q: {length: 2, 0: {t0: {note: C-4, velocity: 90}}}")},
        {"a chain, named before its base",
         song("      p: {from: q, 1: {t1: A-4}}\n      q: {from: a, 3: {t0: off}}\n" + base),
         song("      p: {length: 4, reserved: 3, 0: {t0: {note: C-4, velocity: 90}}, "
              "1: {t1: A-4},\n          2: {t0: E-4, filter_a_cutoff: 40}, 3: {t0: off}}\n"
              "      q: {length: 4, reserved: 3, 0: {t0: {note: C-4, velocity: 90}},\n"
              "          2: {t0: E-4, filter_a_cutoff: 40}, 3: {t0: off}}\n" +
              a_rows)},
        {"gain rows merge by input",
         song("      p: {0: {t0: C-4}}", "{at: 0, play: p}",
              "s: {0: {pan: 30, gain: {lead: 0.5}}}\n      t: {from: s, 0: {gain: {lead: 0.25}}}"),
         song("      p: {0: {t0: C-4}}", "{at: 0, play: p}",
              "s: {0: {pan: 30, gain: {lead: 0.5}}}\n      t: {0: {pan: 30, gain: {lead: 0.25}}}")},
    };
    for (const Same& c : cases) expect_same(c);
}

// The place is the value of `from`, or the pattern's own row. Bases are looked up in the same
// machine only: `s` exists, but belongs to pan. Rows count from 0, so length 2 has room for rows 0
// and 1; an own row 2 is refused, unlike an inherited row, which is cut off.
TEST(PatternsFromPatterns, Mistakes) {
    const Mistake cases[] = {
        {"an unknown pattern", song("      p: {from: nothing}"), kFirst, 17,
         "from: machine 'lead' has no pattern 'nothing'"},
        {"a pattern of another machine", song("      p: {from: s}"), kFirst, 17,
         "machine 'lead' has no pattern 's'"},
        {"a circle", song("      p: {from: q}\n      q: {from: p}"), kFirst + 1, 17,
         "leads back to this pattern"},
        {"itself", song("      p: {from: p}"), kFirst, 17, "leads back to this pattern"},
        {"its own row past its length",
         song("      a: {0: {t0: C-4}}\n      p: {from: a, length: 2, 2: {t0: C-4}}"), kFirst + 1,
         34, "row 2 lies past the pattern's length 2"},
    };
    for (const Mistake& c : cases) expect_mistake(c);
}

// Both p and q build on the faulty a, so repeating its error in each copy would give three. The
// count takes in warnings too.
TEST(PatternsFromPatterns, ABaseMistakeIsReportedOnce) {
    Diagnostics d("song.yaml");
    compile_song(song("      a: {0: {t0: Q-4}}\n      p: {from: a}\n      q: {from: a}"), d);
    ASSERT_EQ(d.all().size(), 1u) << d.format(d.all().back());
    EXPECT_NE(d.all()[0].message.find("pattern 'a', row 0"), std::string::npos);
}

// Each transposition becomes a further pattern in the image, so the expected song writes that
// pattern out and plays it.
TEST(Transpose, PlaysACopyWithEveryNoteMoved) {
    const std::string p = "      p: {length: 8, 0: {t0: {note: C-4, velocity: 9}, t1: B-3}, "
                          "2: {t0: off}, 4: {t1: {velocity: 5}}}\n";
    // Copies follow the song's own patterns, in the order first played: 12 gives `a`, -1 gives
    // `b`, and the second 12 plays `a` again. p stays in the image even where only its copies are
    // played, and transpose 0 plays p itself. Only notes move: by -13, C-4 becomes B-2 and B-3
    // becomes A#2, while off and the velocities stay as they are.
    const Same cases[] = {
        {"up a fifth: across the octave, off and rows without a note stay",
         song(p, "{at: 0, play: p}, {at: 8, play: p, transpose: 7}"),
         song(p + "      up: {length: 8, 0: {t0: {note: G-4, velocity: 9}, t1: F#4}, "
                  "2: {t0: off}, 4: {t1: {velocity: 5}}}",
              "{at: 0, play: p}, {at: 8, play: up}")},
        {"down, written once for every play of the same transposition",
         song(p, "{every: 8, from: 0, until: 32, play: p, transpose: -13}, "
                 "{at: 40, play: p, transpose: -13}, {at: 48, play: p, transpose: 0}"),
         song(p + "      down: {length: 8, 0: {t0: {note: B-2, velocity: 9}, t1: A#2}, "
                  "2: {t0: off}, 4: {t1: {velocity: 5}}}",
              "{every: 8, from: 0, until: 32, play: down}, {at: 40, play: down}, "
              "{at: 48, play: p}")},
        {"two transpositions, in the order first played",
         song(p, "{at: 0, play: p, transpose: 12}, {at: 8, play: p, transpose: -1}, "
                 "{at: 16, play: p, transpose: 12}"),
         song(p + "      a: {length: 8, 0: {t0: {note: C-5, velocity: 9}, t1: B-4}, "
                  "2: {t0: off}, 4: {t1: {velocity: 5}}}\n"
                  "      b: {length: 8, 0: {t0: {note: B-3, velocity: 9}, t1: A#3}, "
                  "2: {t0: off}, 4: {t1: {velocity: 5}}}",
              "{at: 0, play: a}, {at: 8, play: b}, {at: 16, play: a}")},
    };
    for (const Same& c : cases) expect_same(c);
}

TEST(Transpose, Mistakes) {
    const int events = kFirst + 10;
    // Errors stand at the value of `transpose`, not at the note, because the pattern is valid when
    // played as written. A-9 up 3 would pass A#9 and B-9; C#0 down 2 would pass C-0.
    const Mistake cases[] = {
        {"a note above B-9", song("      p: {0: {t1: A-9}}", "{at: 0, play: p, transpose: 3}"),
         events, 44, "transpose 3: row 0 of pattern 'p' (t1.note) holds A-9, which moves above B-9"},
        {"a note below C-0", song("      p: {0: {t0: C#0}}", "{at: 0, play: p, transpose: -2}"),
         events, 44, "holds C#0, which moves below C-0"},
        {"a note byte that names no note",
         song("      p: {0: {t0: 13}}", "{at: 0, play: p, transpose: 1}"), events, 44,
         "holds the note byte 13, which names no note"},
        {"out of range", song("      p: {0: {t0: C-4}}", "{at: 0, play: p, transpose: 49}"),
         events, 44, "transpose (semitones)"},
        {"without play", song("      p: {0: {t0: C-4}}", "{at: 0, mute: true, transpose: 1}"),
         events, 47, "transpose goes with play"},
    };
    for (const Mistake& c : cases) expect_mistake(c);
    // A machine without notes.
    std::string text = song("      p: {0: {t0: C-4}}");
    // song() has no argument for pan's events, so the finished text is edited. 26 is the length of
    // the text searched for, and the two must change together.
    text.replace(text.find("events: [{at: 0, play: s}]"), 26,
                 "events: [{at: 0, play: s, transpose: 2}]");
    expect_mistake({"span has no notes", text, kFirst + 12, 44, "has no note parameters"});
}

TEST(Transpose, DecompiledImageIsPlainAndRoundTrips) {
    const std::vector<uint8_t> image = compile_clean(
        song("      p: {0: {t0: C-4}, 1: {t1: G-2}}", "{at: 0, play: p, transpose: 5}"));
    Diagnostics d("song.img");
    const std::string text = decompile_image(image, d);
    EXPECT_EQ(text.find(" transpose: 5"), std::string::npos);
    EXPECT_NE(text.find("play: p1"), std::string::npos);
    EXPECT_NE(text.find("F-4"), std::string::npos);
    EXPECT_NE(text.find("C-3"), std::string::npos);
    EXPECT_EQ(compile_clean(text), image);
}

// The 30-second sketch written row by row, and again with step strings, from, transposed
// plays and units: the two render to the same bytes.
TEST(PatternForms, TheSketchRendersAsItsRowByRowForm) {
    std::vector<uint8_t> wavs[2];
    const char* const files[2] = {"sketch-30s-rows.yaml", "sketch-30s.yaml"};
    for (int i = 0; i < 2; ++i) {
        const std::string text = test::read_text(std::string(EXAMPLES_DIR) + "/" + files[i]);
        const auto song = decode_song(compile_clean(text));
        // Stops the test here, since the next lines dereference the song.
        ASSERT_NE(song, nullptr) << files[i];
        create_machines(*song);
        wavs[i] = render_wav(*song);
    }
    // More than 29 seconds of 4-byte frames after the 44-byte header; without this, two empty or
    // cut-short renders would count as equal.
    EXPECT_GT(wavs[0].size(), 44u + 4u * 44100u * 29u);
    EXPECT_TRUE(wavs[0] == wavs[1]);
}

}  // namespace
}  // namespace halvenmoor::songtool
