// Frequency responses for the filter tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <span>

namespace filters_test {

constexpr double kPi = 3.141592653589793;

// H(e^jw) of (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2).
inline std::complex<double> Section(double b0, double b1, double b2, double a0, double a1, double a2, double f,
                                    double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / fs);
  const std::complex<double> z2 = z1 * z1;
  return (b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2);
}

// Five floats {b0, b1, b2, a1, a2}.
inline double SectionDb(const float* c, double f, double fs) {
  const auto h = Section(static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]), 1.0,
                         static_cast<double>(c[3]), static_cast<double>(c[4]), f, fs);
  return 20.0 * std::log10(std::abs(h));
}

// Spectrum of an impulse response at f (a direct DFT bin).
inline std::complex<double> Dft(std::span<const float> h, double f, double fs) {
  std::complex<double> sum = 0.0;
  const double w = -2.0 * kPi * f / fs;
  for (std::size_t n = 0; n < h.size(); ++n) sum += static_cast<double>(h[n]) * std::polar(1.0, w * static_cast<double>(n));
  return sum;
}

inline double DftDb(std::span<const float> h, double f, double fs) { return 20.0 * std::log10(std::abs(Dft(h, f, fs))); }

// Largest pole radius of 1 + a1 z^-1 + a2 z^-2 (a0 normalised to 1).
inline double MaxPoleRadius(double a1, double a2) {
  const std::complex<double> disc = std::sqrt(std::complex<double>(a1 * a1 - 4.0 * a2, 0.0));
  return std::max(std::abs((-a1 + disc) / 2.0), std::abs((-a1 - disc) / 2.0));
}

}  // namespace filters_test
