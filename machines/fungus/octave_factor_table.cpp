/*
 * Raises the single-precision base to the index's signed distance from the centre in double,
 * rounding only the result.
 */
#include "octave_factor_table.h"

#include <cmath>

namespace halvenmoor {

const OctaveFactorTable& OctaveFactorTable::shared() {
    static const OctaveFactorTable table;
    return table;
}

float OctaveFactorTable::operator[](int i) const {
    return static_cast<float>(std::pow(static_cast<double>(kBase), i - kCentre));
}

}  // namespace halvenmoor
