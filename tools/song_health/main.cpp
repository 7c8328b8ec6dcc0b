// song_health: renders a song offline and checks its health (loudness, peaks, every machine
// heard or changing what it receives, the tails, the player's dump).
#include <iostream>
#include <string>
#include <vector>

#include "health_check.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return halvenmoor::health::run_song_health(args, std::cout, std::cerr);
}
