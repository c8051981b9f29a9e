/*
 * Compares sample buffers and reduces signals to single measurements: diff finds the worst sample
 * of two spans, near turns that into a gtest verdict, and the public overloads for float and
 * double forward to these templates.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

#include "testsupport.h"

namespace kelto::test {
namespace {

template <typename T>
BufferDiff diff(std::span<const T> a, std::span<const T> b) {
  BufferDiff d;
  d.sizeMismatch = a.size() != b.size();
  const std::size_t n = std::min(a.size(), b.size());
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    // Once a NaN is stored nothing replaces it, so the first NaN wins: a NaN at a[1] reports index
    // 1.
    if (std::isnan(d.maxError)) break;  // a NaN is the worst error there is
    // The first pair is always recorded, so index and values are set whenever the common prefix is
    // nonempty.
    if (first || std::isnan(e) || e > d.maxError) {
      first = false;
      d.maxError = e;
      d.index = i;
      d.actual = static_cast<double>(a[i]);
      d.expected = static_cast<double>(b[i]);
    }
  }
  return d;
}

template <typename T>
::testing::AssertionResult near(std::span<const T> a, std::span<const T> b, double tol) {
  const BufferDiff d = diff(a, b);
  // A size mismatch fails before any tolerance check, even when the common prefix matches.
  if (d.sizeMismatch)
    return ::testing::AssertionFailure() << "sizes differ: actual " << a.size() << ", expected " << b.size();
  // Negated so that a NaN maxError, which compares false with anything, also fails.
  if (!(d.maxError <= tol)) {
    std::ostringstream s;
    s.precision(9);
    s << "largest error " << d.maxError << " at index " << d.index << " (actual " << d.actual << ", expected "
      << d.expected << "), tolerance " << tol;
    return ::testing::AssertionFailure() << s.str();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

BufferDiff compareBuffers(std::span<const float> actual, std::span<const float> expected) {
  return diff(actual, expected);
}
BufferDiff compareBuffers(std::span<const double> actual, std::span<const double> expected) {
  return diff(actual, expected);
}
::testing::AssertionResult buffersNear(std::span<const float> actual, std::span<const float> expected,
                                       double tolerance) {
  return near(actual, expected, tolerance);
}
::testing::AssertionResult buffersNear(std::span<const double> actual, std::span<const double> expected,
                                       double tolerance) {
  return near(actual, expected, tolerance);
}

double magnitudeAt(std::span<const float> signal, double freqHz, double fs) {
  if (signal.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * freqHz / fs;
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double x = static_cast<double>(signal[i]);
    re += x * std::cos(w * static_cast<double>(i));
    im -= x * std::sin(w * static_cast<double>(i));
  }
  // A sine of amplitude A over whole periods sums to A·N/2 in magnitude, so doubling and dividing
  // by N gives A: 1 kHz at 48 kHz over 48000 samples of amplitude 0.25 gives 0.25. DC and Nyquist
  // take no doubling.
  const double scale = (freqHz == 0.0 || 2.0 * freqHz == fs) ? 1.0 : 2.0;
  return scale * std::hypot(re, im) / static_cast<double>(signal.size());
}

double rms(std::span<const float> signal) {
  if (signal.empty()) return 0.0;
  double s = 0.0;
  for (float x : signal) s += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(s / static_cast<double>(signal.size()));
}

double peak(std::span<const float> signal) {
  double p = 0.0;
  for (float x : signal) p = std::max(p, std::abs(static_cast<double>(x)));
  return p;
}

double firstSoundSeconds(std::span<const float> interleaved, unsigned channels, double rate) {
  for (std::size_t i = 0; i < interleaved.size(); ++i)
    if (std::abs(interleaved[i]) > 0.001f) return static_cast<double>(i / channels) / rate;
  return -1.0;
}

}  // namespace kelto::test
