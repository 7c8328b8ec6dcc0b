/*
 * Builds the help text of one command and the summary line of a song without errors. command_usage
 * sorts the lines of the whole usage text into the command's own lines and general notes, then
 * puts the command's wrapped purpose in front. check_summary decodes the stored image again and
 * counts what the decoded song holds. Both return strings and leave the printing to the caller.
 */
#include "command_help.h"

#include <algorithm>
#include <cstdio>

#include "player/song_image.h"
#include "song_length.h"

namespace halvenmoor::songtool {
namespace {

struct Purpose {
    std::string_view command;
    std::string_view text;
};

constexpr Purpose kPurposes[] = {
    {"check", "Reads a song and reports every problem with its line and column (a byte offset "
              "in an image); a song without errors gets a one-line summary."},
    {"compile", "Writes the stored image of a YAML song, the bytes that a player embeds; "
                "nothing on any error."},
    {"decompile", "Writes an image as a YAML song that compiles to the same bytes; raw values, "
                  "each line's values in units in a comment."},
    {"render", "Renders a song offline to a WAV file, as `halvenmoor -wav` writes it, and ends "
               "with a report of its loudness, peaks and each machine's level and cost."},
    {"play", "Plays a song, or a stretch of it, through the sound device; a key or a signal "
             "stops it."},
    {"plot", "Draws a song's arrangement, levels and loudness as an SVG picture."},
    {"info", "Lists a song's machines, patterns, length and memory; --params MACHINE lists "
             "that machine's initial parameters with their values in units."},
};

// Only 1 takes the singular, so a count of zero reads "0 patterns".
std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `text` broken at spaces into lines of at most 80 characters.
std::string wrapped(std::string_view text) {
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(at, end - at);
        // The 1 is the space before the word. A word longer than 80 characters is not cut but gets
        // a line of its own, since an empty line takes any word.
        if (!line.empty() && line.size() + 1 + word.size() > 80) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        at = end + 1;
    }
    // The last line is still held back when the loop ends, so it is added here.
    return out + line + "\n";
}

}  // namespace

std::string command_usage(std::string_view usage, std::string_view command) {
    std::string lines, notes;
    bool inside = false;
    size_t at = 0;
    while (at < usage.size()) {
        size_t end = usage.find('\n', at);
        if (end == std::string_view::npos) end = usage.size();
        std::string_view line = usage.substr(at, end - at);
        at = end + 1;
        std::string_view head = line;
        if (head.substr(0, 6) == "usage:") head.remove_prefix(6);
        // For a head that is empty or all spaces find_first_not_of gives npos; min turns that into
        // the whole length, because remove_prefix must not go past the end.
        head.remove_prefix(std::min(head.size(), head.find_first_not_of(' ')));
        const bool command_line = head.substr(0, 9) == "songtool ";
        if (command_line) {
            const std::string_view rest = head.substr(9);
            // The whole word has to match, so "pl" selects neither play nor plot. Without a space
            // after the name, find gives npos and substr takes all of the rest.
            inside = rest.substr(0, rest.find(' ')) == command;
            if (inside) lines += "usage: " + std::string(head) + "\n";
        } else if (!line.empty() && line[0] == ' ') {
            // A continued command line: kept at the same indent under "usage: ".
            if (inside) lines += std::string(line) + "\n";
        } else {
            // An unindented line that names no command ends the block, so indented lines after it
            // are dropped until the wanted command comes up again.
            inside = false;
            notes += std::string(line) + "\n";
        }
    }
    // Notes are gathered whatever the command is, so it is the command's own lines that tell
    // whether the usage names it.
    if (lines.empty()) return {};
    std::string text;
    for (const Purpose& p : kPurposes)
        if (p.command == command) text = wrapped(p.text);
    return text + lines + notes;
}

std::string check_summary(const std::string& file, const LoadedSong& loaded,
                          const Diagnostics& diagnostics) {
    const std::unique_ptr<Song> song = decode_song(loaded.stored);
    size_t patterns = 0, events = 0;
    for (const MachineSlot& slot : song->slots) patterns += slot.patterns.size();
    for (const SequenceTrack& track : song->sequence_tracks) events += track.events.size();
    const SongLength length = song_length(*song);
    // The division drops the part of a second: 125.9 seconds print as 2:05.
    const uint64_t seconds = length.frames / kSampleRate;
    char time[48];
    std::snprintf(time, sizeof time, "%llu:%02llu",
                  static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    // all() holds errors and warnings together, so the rest after the errors are the warnings.
    const size_t warnings = diagnostics.all().size() - diagnostics.error_count();
    return file + ": no errors" +
           (warnings ? ", " + plural(warnings, "warning", "warnings") : std::string()) + "; " +
           plural(song->slots.size(), "machine", "machines") + ", " +
           plural(patterns, "pattern", "patterns") + ", " +
           plural(song->sequence_tracks.size(), "sequence track", "sequence tracks") + ", " +
           plural(events, "event", "events") + ", " + time + " (" +
           plural(length.ticks, "tick", "ticks") + ")";
}

}  // namespace halvenmoor::songtool
