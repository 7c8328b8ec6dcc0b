#pragma once

#include "platform/sound_device.h"

namespace halvenmoor::testing {

// A device that opens and never moves: the test drives the ring by calling keep_ahead with
// the play positions it wants.
class StillDevice final : public SoundDevice {
  public:
    bool open() override { return true; }
    void start(const LoopBuffer&) override {}
    uint64_t position() override { return 0; }
    void reset() override {}
    void close() override {}
};

}  // namespace halvenmoor::testing
