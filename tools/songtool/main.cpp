// songtool: checks, compiles, decompiles, renders and describes songs.
#include <iostream>
#include <string>
#include <vector>

#include "song_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return halvenmoor::songtool::run_songtool(args, std::cout, std::cerr);
}
