// Frequency responses of the renderer's filter records, evaluated in double.
#pragma once

#include "AmbisonicsV2.h"

#include <cmath>
#include <complex>

namespace kelto::test::renderer {

// Evaluates the biquad H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) on the unit
// circle at f Hz. The float coefficients are widened to double first, so the evaluation adds no
// float rounding of its own to what the coefficients carry.
inline std::complex<double> responseAt(const cBQCoefs<float>& c, double f, double fs) {
  // z1 is e^(-j 2 pi f / fs). At f = fs / 4 it is -j, and z2 is then -1.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  const std::complex<double> z2 = z1 * z1;
  return (static_cast<double>(c.b0) + static_cast<double>(c.b1) * z1 + static_cast<double>(c.b2) * z2) /
         (1.0 + static_cast<double>(c.a1) * z1 + static_cast<double>(c.a2) * z2);
}

inline std::complex<double> responseAt(const BIQUAD& c, double f, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  const std::complex<double> z2 = z1 * z1;
  return (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
}

// A zero of the response at f gives 20 log10(0), which is minus infinity and not an error.
inline double magnitudeDb(const cBQCoefs<float>& c, double f, double fs) {
  return 20.0 * std::log10(std::abs(responseAt(c, f, fs)));
}
inline double magnitudeDb(const BIQUAD& c, double f, double fs) {
  return 20.0 * std::log10(std::abs(responseAt(c, f, fs)));
}

// The comparisons are exact, so a filter that is only close to unity does not count as
// pass-through.
inline bool isPassThrough(const cBQCoefs<float>& c) {
  return c.b0 == 1.0f && c.b1 == 0.0f && c.b2 == 0.0f && c.a1 == 0.0f && c.a2 == 0.0f;
}

inline bool allFinite(const cBQCoefs<float>& c) {
  return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) && std::isfinite(c.a1) &&
         std::isfinite(c.a2);
}

}  // namespace kelto::test::renderer
