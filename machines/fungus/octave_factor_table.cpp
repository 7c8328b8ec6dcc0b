#include "octave_factor_table.h"

#include <cmath>

namespace halvenmoor {

const OctaveFactorTable& OctaveFactorTable::shared() {
    static const OctaveFactorTable table;
    return table;
}

OctaveFactorTable::OctaveFactorTable() {
    const double b = kBase;
    for (int i = 0; i < kSize; ++i) {
        factors_[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(b, i - kCentre));
    }
}

}  // namespace halvenmoor
