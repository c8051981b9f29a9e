/*
 * Builds the window functions and the windowed-sinc low-pass. The Kaiser window uses a polynomial
 * approximation of I0, and a shared helper writes it symmetrically from the centre. Kaiser
 * computes I0(beta) at run time, while DesignFIRLpf passes a fixed constant. The Dolph-Chebyshev
 * window samples the Chebyshev polynomial and turns it into window taps with the real FFT. It sets
 * up its own tables and work area on every call.
 */
#include "fir_design.h"

#include "fft.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

namespace {

// I0(13.5) as Bessel0 evaluates it; the low-pass design uses the constant so
// its taps do not depend on the approximation's rounding at run time.
constexpr double kLowPassBeta = 13.5;
constexpr double kLowPassI0OfBeta = 79965.36563628404;

// Each sample is I0(beta * sqrt(1 - (2 o / (N - 1))^2)) / i0OfBeta at offset o from the centre,
// and each value is written to both mirrored indices. For N = 4 the offsets are 0.5 and 1.5, and 2
// * 1.5 / 3 = 1 gives the edges I0(0) / i0OfBeta.
void kaiserWindow(double* w, int N, double beta, double i0OfBeta) {
  if (N <= 0) return;
  if (N == 1) {
    w[0] = 1.0;
    return;
  }
  const double span = static_cast<double>(N - 1);
  auto value = [&](double offset) {
    const double ratio = 2.0 * offset / span;
    // Clamping at 0 stops rounding at the edges from putting a small negative number into sqrt.
    const double x = beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio));
    return std::fabs(Bessel0(x) / i0OfBeta);
  };
  if (N % 2 == 1) {
    const int c = (N - 1) / 2;
    for (int i = 0; i <= c; ++i) w[c + i] = w[c - i] = value(static_cast<double>(i));
  } else {
    const int c = N / 2;
    for (int i = 0; i < c; ++i) w[c + i] = w[c - 1 - i] = value(static_cast<double>(i) + 0.5);
  }
}

bool isPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

double WAcosh(double x) { return std::log(x + std::sqrt(x * x - 1.0)); }

double Bessel0(double x) {
  const double ax = std::fabs(x);
  // Below 3.75 the series in (x / 3.75)^2 is used. From 3.75 up, the result is exp(|x|) /
  // sqrt(|x|) times a polynomial in 3.75 / |x|.
  if (ax < 3.75) {
    const double t = (x / 3.75) * (x / 3.75);
    return 1.0 +
           t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
  }
  const double u = 3.75 / ax;
  const double poly =
      0.39894228 +
      u * (0.01328592 +
           u * (0.00225319 +
                u * (-0.00157565 +
                     u * (0.00916281 + u * (-0.02057706 + u * (0.02635537 + u * (-0.01647633 + u * 0.00392377)))))));
  return std::exp(ax) / std::sqrt(ax) * poly;
}

void Kaiser(double* w, int N, double beta) { kaiserWindow(w, N, beta, std::fabs(Bessel0(beta))); }

bool ChebWindow(int N, double attenuation, double* w) {
  const int M = N - 1;
  // The FFT below transforms only power-of-two sizes, so M = N - 1 must be one. Every check runs
  // before w is written.
  if (w == nullptr || M < 2 || !isPowerOfTwo(M) || !std::isfinite(attenuation)) return false;
  // r = 10^(-attenuation / 20), so -100 dB gives r = 1e5. The test !(r >= 1) also rejects a NaN r.
  const double r = std::pow(10.0, -0.05 * attenuation);
  // The polynomial samples reach r and are stored as float.
  if (!(r >= 1.0) || r > static_cast<double>(std::numeric_limits<float>::max())) return false;

  const double dM = static_cast<double>(M);
  const double x0 = std::cosh(WAcosh(r) / dM);
  std::vector<float> p(static_cast<std::size_t>(M));
  for (int k = 0; k < M; ++k) {
    const double x = std::fabs(x0 * std::cos(std::numbers::pi * k / dM));
    // T_M(x) uses cosh(M acosh x) above 1 and cos(M acos x) otherwise. The alternating sign shifts
    // the transform by M / 2 points, so the window peaks at index half.
    const double T = x > 1.0 ? std::cosh(dM * WAcosh(x)) : std::cos(dM * std::acos(x));
    p[static_cast<std::size_t>(k)] = static_cast<float>(k % 2 == 0 ? T : -T);
  }

  std::vector<cmplxFFT> twiddles(static_cast<std::size_t>(M / 2));
  std::vector<int> bitReverse(static_cast<std::size_t>(M));
  // 12 M bytes of work area: M bins plus M floats.
  std::vector<cmplxFFT> work(static_cast<std::size_t>(M) + static_cast<std::size_t>(M) / 2);
  std::vector<cmplxFFT> X(static_cast<std::size_t>(M / 2));
  UpdateFFTTables(M, twiddles.data(), bitReverse.data());
  FFT fft(M, twiddles.data(), bitReverse.data(), work.data());
  // X receives M / 2 packed bins, with the real Nyquist value in X[0].im.
  fft.rcfft(p.data(), X.data());

  const int half = M / 2;
  // For M = 4 and N = 5: w[0] = w[4] = X[0].re / 2, w[2] = X[0].im, and w[1] = w[3] = X[1].re.
  w[0] = w[N - 1] = static_cast<double>(X[0].re) / 2.0;
  w[half] = static_cast<double>(X[0].im);
  for (int k = 1; k < half; ++k) w[k] = w[N - 1 - k] = static_cast<double>(X[static_cast<std::size_t>(k)].re);

  // The taps are symmetric, so the first half + 1 of them contain the maximum. A peak that is not
  // positive leaves w unscaled.
  const double peak = *std::max_element(w, w + half + 1);
  if (peak > 0.0) {
    for (int n = 0; n < N; ++n) w[n] /= peak;
  }
  return true;
}

void DesignFIRLpf(int N, double cutoff, float* h) {
  if (N <= 0) return;
  std::vector<double> w(static_cast<std::size_t>(N));
  kaiserWindow(w.data(), N, kLowPassBeta, kLowPassI0OfBeta);
  // For even N the centre falls between two taps, so m is never 0 and each tap uses the sin(x) / x
  // form.
  const double centre = static_cast<double>(N - 1) / 2.0;
  double sum = 0.0;
  for (int n = 0; n < N; ++n) {
    const double m = static_cast<double>(n) - centre;
    const double x = 2.0 * std::numbers::pi * cutoff * m;
    const float wn = static_cast<float>(w[static_cast<std::size_t>(n)]);
    // The window value is rounded to float before it multiplies the sinc.
    h[n] = x == 0.0 ? wn : static_cast<float>(static_cast<double>(wn) * std::sin(x) / x);
    sum += static_cast<double>(h[n]);
  }
  // A cut-off that makes the taps cancel leaves them unnormalised rather than infinite.
  if (sum == 0.0 || !std::isfinite(sum)) return;
  // Scaling by 1 / sum gives the filter a DC gain of 1.
  const double norm = 1.0 / sum;
  for (int n = 0; n < N; ++n) h[n] = static_cast<float>(static_cast<double>(h[n]) * norm);
}
