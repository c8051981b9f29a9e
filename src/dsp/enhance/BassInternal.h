// Arithmetic shared by the bass kernels (Bass.cpp, BassLegacy.cpp).
#pragma once

#include <algorithm>

namespace kelto::dsp::bass {

// min(1, v) first, then max(-1, .): a NaN comes out as 1, never as NaN.
inline double Clamp(double v) { return std::max(-1.0, std::min(1.0, v)); }
inline float Clamp(float v) { return std::max(-1.0f, std::min(1.0f, v)); }

// One step of an all-pass pair {c0, c1, c2} with states {s0, s1, s2}: the
// third-order low-pass is half the sum of the two all-pass outputs, the
// complementary high-pass half of (second-order minus first-order).
struct PairResult {
  double lp;
  double hp;
};

// Products and sums in double, states kept as floats.
inline PairResult PairStep(double x, const float* c, float* s) {
  const double c0 = c[0];
  const double c1 = c[1];
  const double c2 = c[2];
  const double s0 = s[0];
  const double s1 = s[1];
  const double s2 = s[2];
  const double w1 = x - c0 * s0;
  const double a1 = s0 + c0 * w1;
  s[0] = static_cast<float>(w1);
  const double w2 = x - c1 * s1 - c2 * s2;
  const double a2 = c1 * s1 + s2 + c2 * w2;
  s[2] = s[1];
  s[1] = static_cast<float>(w2);
  return {(a1 + a2) * 0.5, (a2 - a1) * 0.5};
}

struct PairResultF {
  float lp;
  float hp;
};

// The same step in single precision (legacy kernels).
inline PairResultF PairStepF(float x, const float* c, float* s) {
  const float w1 = x - c[0] * s[0];
  const float a1 = s[0] + c[0] * w1;
  s[0] = w1;
  const float w2 = x - c[1] * s[1] - c[2] * s[2];
  const float a2 = c[1] * s[1] + s[2] + c[2] * w2;
  s[2] = s[1];
  s[1] = w2;
  return {(a1 + a2) * 0.5f, (a2 - a1) * 0.5f};
}

}  // namespace kelto::dsp::bass
