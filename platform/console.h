#pragma once

namespace halvenmoor {

// The player's keyboard.
//
// On a terminal that the player owns (its controlling terminal, with the player's process
// group in the foreground) the terminal is put into non-canonical, no-echo mode, signals
// kept, while the console exists. The settings are restored on every way out: the normal
// end, exit(), a second stop signal, an uncaught exception, and a stop (SIGTSTP, Ctrl-Z);
// they are put back on continue (SIGCONT) when the player is in the foreground again. A key
// is pending when stdin is readable; the key is never read. Keys count only while the
// player is in the foreground.
//
// When stdin is not a terminal, waiting data counts as a key. End of file, a hang-up or a
// closed stdin make the console stop watching stdin for good, so that the player plays to
// the end. Closed descriptors 0 to 2 are opened on /dev/null first, so that no file opened
// later takes their place.
class Console {
  public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool key_pending();

  private:
    bool terminal_ = false;     // stdin is a terminal
    bool controlling_ = false;  // ... and the player's controlling terminal
    bool watching_ = true;
};

// Puts back the terminal settings a Console changed; safe to call from a signal handler.
void restore_terminal();

}  // namespace halvenmoor
