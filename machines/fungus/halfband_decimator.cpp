#include "halfband_decimator.h"

namespace halvenmoor {

void HalfbandDecimator::run(const float* in, float* out, int frames, int channel) {
    for (int j = 0; j < frames; ++j) {
        out[2 * j + channel] = decimate(in[4 * j + channel], in[4 * j + 2 + channel]);
    }
}

}  // namespace halvenmoor
