#include "dsp/waveform_bank.h"

namespace halvenmoor {

// Wraps the prebuilt samples in one bank, constructed on the first call.
const WaveformBank& WaveformBank::shared() {
    static const WaveformBank bank(kBuiltWaveformBank, kLevels);
    return bank;
}

}  // namespace halvenmoor
