#pragma once

#include <string>
#include <string_view>

#include "diagnostics.h"
#include "song_tool.h"

namespace halvenmoor::songtool {

// `songtool COMMAND --help`: what the command does, then its lines of `usage` (the whole
// command line's usage text, one "songtool COMMAND ..." line per command, continued on
// indented lines, then notes that hold for every command). Empty for a command that `usage`
// does not name.
std::string command_usage(std::string_view usage, std::string_view command);

// The line that `check` prints for a song without errors: "FILE: no errors; 3 machines,
// 2 patterns, 1 sequence track, 4 events, 0:02 (25 ticks)", and how many warnings it had.
std::string check_summary(const std::string& file, const LoadedSong& song,
                          const Diagnostics& diagnostics);

}  // namespace halvenmoor::songtool
