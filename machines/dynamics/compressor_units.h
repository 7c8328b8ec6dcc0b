#pragma once

#include "machine_api/param_layout.h"

// The parameter mappings that the two compressors share.
namespace halvenmoor::compressor_units {

// (v - 128)/2 dB.
inline constexpr ParamUnit kThreshold{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return (v - 128.0) / 2.0; }, 0,
    254};
// Tenths of a millisecond.
inline constexpr ParamUnit kTenthsMs{
    ParamQuantity::time, [](uint16_t v, const UnitContext&) { return v / 10.0; }, 1, 65535};
// v dB.
inline constexpr ParamUnit kMakeup{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return static_cast<double>(v); }, 0, 254};
// Natural-log units of level (nepers) to dB: 20 / ln 10.
inline constexpr double kDbPerNeper = 8.685889638065035;

}  // namespace halvenmoor::compressor_units
