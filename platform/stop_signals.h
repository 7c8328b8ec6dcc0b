#pragma once

namespace halvenmoor {

// SIGINT, SIGTERM and SIGHUP ask the player to stop as a key press would: the first one
// makes stop_signal_fd() readable. A second such signal restores the terminal and exits at
// once with 128 + the signal number, leaving every thread where it is.
//
// SIGPIPE and SIGXFSZ are ignored: a reader of stdout that went away (`| head`) or a dump
// that passes the file size limit makes a write fail, which the player reports, instead of
// ending the player before it has completed the dump.
void install_stop_signals();
bool stop_signal_received();
// Readable (by poll) from the first stop signal on; -1 before install_stop_signals.
int stop_signal_fd();

}  // namespace halvenmoor
