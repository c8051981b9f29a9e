// Value checks shared by the parameter dispatch and the typed setters of CMyFX.
// Parameter values arrive from other processes, so every conversion here is
// defined for any double: nothing is cast to an integer unless it is in range.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "algsys.h"

#define MYFX_TRACE(level, ...) ALGSYS_DoTrace(__FILE__, __LINE__, (level), nullptr, __VA_ARGS__)

namespace kelto::chain {

inline bool IsFinite(double v) { return std::isfinite(v); }

// Truncation toward zero to a signed 32-bit integer; values beyond the range
// (and NaN) saturate instead of being undefined (NaN gives 0).
inline int32_t ToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The float nearest to v, saturating at the float range (NaN stays NaN).
inline float ToFloat(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

inline bool InRange(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN
inline bool IsZeroOrOne(double v) { return v == 0.0 || v == 1.0; }
// max(min(v, hi), lo) as the chain has always clamped: min first, then max.
inline double Clamp(double v, double lo, double hi) { return std::fmax(std::fmin(v, hi), lo); }

// The conversions of the active ids: an active value of 0 is a bypass of 1.
inline double BypassOf(double v) { return v == 0.0 ? 1.0 : 0.0; }
inline bool On(double v) { return v != 0.0; }
inline bool Off(double v) { return v == 0.0; }

}  // namespace kelto::chain
