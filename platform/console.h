#pragma once

namespace halvenmoor {

// The player's keyboard. On a terminal that the player owns, the terminal is put into
// non-canonical, no-echo mode (signals kept) while the console exists, and restored on
// every way out. A key is pending when stdin is readable; the key is never read. When
// stdin is not a terminal, waiting data counts as a key and end of file never does.
class Console {
public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool key_pending();

private:
    bool terminal_ = false;
    bool watching_ = true;
};

// Puts back the terminal settings a Console changed; safe to call from a signal handler.
void restore_terminal();

}  // namespace halvenmoor
