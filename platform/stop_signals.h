#pragma once

namespace halvenmoor {

// SIGINT, SIGTERM and SIGHUP ask the player to stop as a key press would. A second such
// signal restores the terminal and exits at once with 128 + the signal number.
void install_stop_signals();
bool stop_signal_received();

}  // namespace halvenmoor
