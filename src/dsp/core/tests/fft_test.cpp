/*
 * Checks the FFT tables and the FFT object against a direct double-precision DFT. FftSetup sizes
 * and fills the twiddle, bit-reversal and work buffers that one FFT object points into. naiveDft
 * and packed turn a reference spectrum into the half-size layout the real transforms are expected
 * to produce. maxBinError and peakMagnitude then compare the two with a tolerance that grows with
 * the signal. Tests cover table contents, sizes that are not powers of two, known spectra, forward
 * and inverse transforms at seven sizes, zero-extended input and running without heap allocation.
 */
#include "fft.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using Spectrum = std::vector<std::complex<double>>;

// Bound tables and work area for one size; the object refers to them only.
struct FftSetup {
  // For n = 8 the twiddle table holds 5 entries, the reversal table 8 and the work area 12.
  // Members are built in declaration order, so the three vectors exist before fft receives their
  // data pointers.
  explicit FftSetup(int n)
      : N(n), twiddles(static_cast<std::size_t>(n / 2 + 1)), bitReverse(static_cast<std::size_t>(n)),
        work(static_cast<std::size_t>(n) + static_cast<std::size_t>(n) / 2),
        fft(n, twiddles.data(), bitReverse.data(), work.data()) {
    // The tables are filled only after fft is built. This works because fft holds just their
    // addresses, so no transform may run before this line.
    UpdateFFTTables(n, twiddles.data(), bitReverse.data());
  }
  int N;
  std::vector<cmplxFFT> twiddles;
  std::vector<int> bitReverse;
  std::vector<cmplxFFT> work;
  // Declared last so that it is constructed after the buffers it points into; moving it above them
  // would hand it pointers into vectors not yet built.
  FFT fft;
};

// Direct O(n²) DFT in double precision, the reference that every transform here is checked
// against; empty input gives an empty spectrum.
Spectrum naiveDft(const std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  Spectrum X(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Reducing k x i modulo n before scaling keeps every cosine and sine argument within one
      // turn, so large sizes lose no precision. At n = 4096, k x i reaches about 16.7 million, but
      // the reduced product stays below 4096.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * i) % n) / static_cast<double>(n);
      sum += x[i] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    X[k] = sum;
  }
  return X;
}

// Widens the real float samples to complex doubles with zero imaginary parts, then takes the
// direct DFT.
Spectrum naiveRealDft(const std::vector<float>& x) {
  std::vector<std::complex<double>> z(x.begin(), x.end());
  return naiveDft(z);
}

// Packed half spectrum expected from a full DFT: bin 0 carries DC and Nyquist.
std::vector<cmplxFFT> packed(const Spectrum& X, double scale) {
  // Keeps bins 0 to N/2 - 1, and bin 0's imaginary slot takes the Nyquist bin X[N/2], which is
  // real for real input. For N = 8, out[0] = {X[0].re, X[4].re} and out[1..3] hold X[1..3], each
  // times scale.
  const std::size_t half = X.size() / 2;
  std::vector<cmplxFFT> out;
  out.reserve(half);
  for (std::size_t k = 0; k < half; ++k) {
    const double im = k == 0 ? X[half].real() : X[k].imag();
    out.push_back({static_cast<float>(X[k].real() * scale), static_cast<float>(im * scale)});
  }
  return out;
}

// Largest complex distance over the expected bins; actual must hold at least as many bins as
// expected.
double maxBinError(const std::vector<cmplxFFT>& actual, const std::vector<cmplxFFT>& expected) {
  double worst = 0.0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const double dr = static_cast<double>(actual[k].re) - static_cast<double>(expected[k].re);
    const double di = static_cast<double>(actual[k].im) - static_cast<double>(expected[k].im);
    worst = std::max(worst, std::hypot(dr, di));
  }
  return worst;
}

// Largest bin magnitude, used to turn absolute errors into errors relative to the size of the
// spectrum.
double peakMagnitude(const std::vector<cmplxFFT>& bins) {
  double peak = 0.0;
  for (const cmplxFFT& b : bins) {
    peak = std::max(peak, std::hypot(static_cast<double>(b.re), static_cast<double>(b.im)));
  }
  return peak;
}

// Flattens bins into re, im pairs so that buffersNear can compare them. It also reads in-place
// inverse output, where samples fill the bin storage.
std::vector<float> floatsOf(const std::vector<cmplxFFT>& bins) {
  std::vector<float> out;
  for (const cmplxFFT& b : bins) {
    out.push_back(b.re);
    out.push_back(b.im);
  }
  return out;
}

TEST(FftTables, SizeEightHasReversedIndicesAndUnitTwiddles) {
  FftSetup s(8);
  // For N = 8 each index has its three bits reversed: 1 = 001 becomes 100 = 4, and 3 = 011 becomes
  // 110 = 6.
  EXPECT_EQ(s.bitReverse, (std::vector<int>{0, 4, 2, 6, 1, 5, 3, 7}));
  // Twiddle k is expected as e^(-2πik/8): k = 0 gives 1, k = 1 gives (√0.5, -√0.5), and k = 2
  // gives (0, -1). The real part at k = 2 is only near zero because the float cosine is rounded.
  EXPECT_NEAR(s.twiddles[2].re, 0.0f, 1e-7f);
  EXPECT_FLOAT_EQ(s.twiddles[2].im, -1.0f);
  EXPECT_FLOAT_EQ(s.twiddles[0].re, 1.0f);
  EXPECT_FLOAT_EQ(s.twiddles[1].re, static_cast<float>(std::sqrt(0.5)));
  EXPECT_FLOAT_EQ(s.twiddles[1].im, static_cast<float>(-std::sqrt(0.5)));
}

TEST(FftTables, SizeOneHasOnlyIdentityReversal) {
  // Sentinel values show what size 1 writes: the reversal entry is expected to become 0 while the
  // twiddle's real part stays 7.
  cmplxFFT twiddle{7.0f, 7.0f};
  int bitReverse = 9;
  UpdateFFTTables(1, &twiddle, &bitReverse);
  EXPECT_EQ(bitReverse, 0);
  EXPECT_EQ(twiddle.re, 7.0f);
}

TEST(FftObject, DerivesLog2OfSize) {
  // Sizes 2 to 16384; log2Size must match the exponent used to build each size.
  for (int m = 1; m <= 14; ++m) {
    FftSetup s(1 << m);
    EXPECT_EQ(s.fft.log2Size(), static_cast<std::uint32_t>(m));
    EXPECT_EQ(s.fft.size(), static_cast<std::uint32_t>(1 << m));
  }
}

TEST(FftObject, SizesOtherThanPowersOfTwoTransformNothing) {
  // 12 is not a power of two, and 0 and -8 are not positive. For each, size() is expected to be 0
  // and both transforms to leave their sentinel outputs, 3 in X and 5 in y, untouched.
  for (const int n : {12, 0, -8}) {
    SCOPED_TRACE(n);
    // Tables and work area as large as a rounded-up size would reach.
    std::vector<cmplxFFT> twiddles(16), work(32), X(16, cmplxFFT{3.0f, 3.0f});
    std::vector<int> bitReverse(16);
    std::vector<float> x(32, 1.0f), y(32, 5.0f);
    FFT fft(n, twiddles.data(), bitReverse.data(), work.data());
    EXPECT_EQ(fft.size(), 0u);
    fft.rcfft(x.data(), X.data());
    fft.crifft(X.data(), y.data());
    EXPECT_EQ(X[0].re, 3.0f);
    EXPECT_EQ(y[0], 5.0f);
  }
}

struct KnownSpectrum {
  const char* name;
  int N;
  std::vector<float> (*signal)(int);
  cmplxFFT bin0;
  cmplxFFT otherBins;
};

// Each entry gives bin 0 as {DC, Nyquist} and one value that every other bin shares. An impulse
// has every bin equal to 1, and sixteen ones have DC 16. Alternating ±1 puts all its energy, 16,
// at Nyquist. Captureless lambdas convert to the plain function pointer in signal.
const KnownSpectrum kKnownSpectra[] = {
    {"impulse", 8, [](int n) { return kelto::test::impulse(static_cast<std::size_t>(n)); }, {1, 1}, {1, 0}},
    {"constant", 16, [](int n) { return std::vector<float>(static_cast<std::size_t>(n), 1.0f); }, {16, 0}, {0, 0}},
    {"alternating", 16,
     [](int n) {
       std::vector<float> x(static_cast<std::size_t>(n));
       for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 == 0 ? 1.0f : -1.0f;
       return x;
     },
     {0, 16},
     {0, 0}},
};

TEST(RealFft, KnownSignalsGiveTheirPackedSpectra) {
  for (const KnownSpectrum& c : kKnownSpectra) {
    SCOPED_TRACE(c.name);
    FftSetup s(c.N);
    const std::vector<float> x = c.signal(c.N);
    // The real transform writes N/2 packed bins.
    std::vector<cmplxFFT> X(static_cast<std::size_t>(c.N / 2));
    s.fft.rcfft(x.data(), X.data());
    EXPECT_NEAR(X[0].re, c.bin0.re, 1e-6);
    EXPECT_NEAR(X[0].im, c.bin0.im, 1e-6);
    for (std::size_t k = 1; k < X.size(); ++k) {
      EXPECT_NEAR(X[k].re, c.otherBins.re, 1e-6) << "bin " << k;
      EXPECT_NEAR(X[k].im, c.otherBins.im, 1e-6) << "bin " << k;
    }
  }
}

class FftSizes : public ::testing::TestWithParam<int> {};

// Errors are taken relative to the spectrum's peak so one tolerance serves every size.
TEST_P(FftSizes, RealForwardMatchesNaiveDft) {
  const int N = GetParam();
  FftSetup s(N);
  // The seed depends on N, so each size gets its own noise.
  const std::vector<float> x = kelto::test::whiteNoise(static_cast<std::size_t>(N), 1234u + static_cast<unsigned>(N));
  const Spectrum reference = naiveRealDft(x);

  std::vector<cmplxFFT> X(static_cast<std::size_t>(N / 2));
  s.fft.rcfft(x.data(), X.data());
  const std::vector<cmplxFFT> expected = packed(reference, 1.0);
  EXPECT_LE(maxBinError(X, expected), 1e-5 * peakMagnitude(expected));

  // The scaled form through a caller's work buffer.
  std::vector<cmplxFFT> callerWork(static_cast<std::size_t>(N / 2));
  const double scale = 1.0 / N;
  s.fft.realfft(scale, x.data(), X.data(), callerWork.data());
  const std::vector<cmplxFFT> expectedScaled = packed(reference, scale);
  EXPECT_LE(maxBinError(X, expectedScaled), 1e-5 * peakMagnitude(expectedScaled));
}

TEST_P(FftSizes, ComplexForwardMatchesNaiveDftInBitReversedOrder) {
  const int N = GetParam();
  FftSetup s(N);
  // Runs the complex transform at the full size and at half the size, with m2 as the base-2
  // exponent of the point count.
  for (const int m2 : {static_cast<int>(s.fft.log2Size()), static_cast<int>(s.fft.log2Size()) - 1}) {
    const std::size_t n = std::size_t{1} << m2;
    const std::vector<float> noise = kelto::test::whiteNoise(2 * n, 99u);
    std::vector<cmplxFFT> in(n);
    std::vector<std::complex<double>> z(n);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = {noise[2 * i], noise[2 * i + 1]};
      z[i] = {static_cast<double>(noise[2 * i]), static_cast<double>(noise[2 * i + 1])};
    }
    const std::vector<cmplxFFT> inCopy = in;
    std::vector<cmplxFFT> out(n);
    s.fft.cmplxfft(in.data(), out.data(), m2);

    const Spectrum reference = naiveDft(z);
    std::vector<cmplxFFT> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
      // For the half size the N-point reversal halves to the n-point one.
      const std::size_t natural = static_cast<std::size_t>(s.bitReverse[i << (s.fft.log2Size() - static_cast<unsigned>(m2))]);
      expected[i] = {static_cast<float>(reference[natural].real()), static_cast<float>(reference[natural].imag())};
    }
    EXPECT_LE(maxBinError(out, expected), 1e-5 * peakMagnitude(expected)) << "m2 " << m2;
    // The input buffer must come back unchanged bit for bit.
    EXPECT_TRUE(kelto::test::buffersNear(floatsOf(in), floatsOf(inCopy), 0.0));
  }
}

TEST_P(FftSizes, InverseOfForwardRestoresSignal) {
  const int N = GetParam();
  FftSetup s(N);
  const std::size_t n = static_cast<std::size_t>(N);
  const std::vector<float> x = kelto::test::whiteNoise(n, 7u);
  std::vector<cmplxFFT> X(n / 2);
  s.fft.rcfft(x.data(), X.data());
  const std::vector<cmplxFFT> kept = X;

  std::vector<float> y(n);
  // The out-of-place inverse is expected to restore x directly, with its 1/N already applied, and
  // to leave X as it was.
  s.fft.crifft(X.data(), y.data());
  EXPECT_TRUE(kelto::test::buffersNear(y, x, 1e-5));
  EXPECT_TRUE(kelto::test::buffersNear(floatsOf(X), floatsOf(kept), 0.0));

  // In place: the N/2 bins become N samples.
  s.fft.crifft(X.data());
  EXPECT_TRUE(kelto::test::buffersNear(floatsOf(X), x, 1e-5));

  // Full-spectrum inverse with a scale.
  const Spectrum full = naiveRealDft(x);
  // realifft takes all N complex bins rather than the packed half. A scale of 2 is expected to
  // give twice the signal, so the tolerance doubles as well.
  std::vector<cmplxFFT> W(n);
  for (std::size_t k = 0; k < n; ++k) {
    W[k] = {static_cast<float>(full[k].real()), static_cast<float>(full[k].imag())};
  }
  s.fft.realifft(2.0, W.data(), y.data());
  std::vector<float> doubled(x);
  for (float& v : doubled) v *= 2.0f;
  EXPECT_TRUE(kelto::test::buffersNear(y, doubled, 2e-5));
}

// Sizes 64 to 4096, seven powers of two.
INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSizes, ::testing::Values(64, 128, 256, 512, 1024, 2048, 4096));

TEST(RealFft, ZeroExtendedTransform) {
  constexpr int N = 256;
  FftSetup s(N);
  const std::vector<float> x = kelto::test::whiteNoise(N, 5u);
  std::vector<cmplxFFT> X(N / 2, cmplxFFT{9.0f, 9.0f});

  // A length of 0 treats the whole input as zeros, so every bin, including the 9.0 sentinels, must
  // become 0.
  s.fft.rcfftZX(x.data(), X.data(), 0);
  EXPECT_EQ(peakMagnitude(X), 0.0);

  std::vector<cmplxFFT> direct(N / 2);
  s.fft.rcfft(x.data(), direct.data());
  // A length of N uses every sample and must match rcfft exactly.
  s.fft.rcfftZX(x.data(), X.data(), N);
  EXPECT_TRUE(kelto::test::buffersNear(floatsOf(X), floatsOf(direct), 0.0));

  // Part of a double-precision signal, zero-padded; over-long lengths clamp to N.
  std::vector<double> xd(x.begin(), x.end());
  std::vector<float> padded(x.begin(), x.begin() + 100);
  padded.resize(N, 0.0f);
  // The double overload with length 100 must equal the DFT of the first 100 samples followed by
  // 156 zeros.
  s.fft.rcfftZX(xd.data(), X.data(), 100);
  const std::vector<cmplxFFT> expected = packed(naiveRealDft(padded), 1.0);
  EXPECT_LE(maxBinError(X, expected), 1e-5 * peakMagnitude(expected));
  s.fft.rcfftZX(xd.data(), X.data(), N + 50);
  EXPECT_LE(maxBinError(X, direct), 1e-5 * peakMagnitude(direct));
}

TEST(RealFft, RunsWithoutAllocating) {
  FftSetup s(1024);
  const std::vector<float> x = kelto::test::whiteNoise(1024, 3u);
  std::vector<cmplxFFT> X(512);
  std::vector<float> y(1024);
  s.fft.rcfft(x.data(), X.data());
  // The first rcfft runs before the guard so that only repeated calls are counted; the guard
  // counts allocations made while it lives.
  kelto::test::AllocationGuard guard;
  s.fft.rcfft(x.data(), X.data());
  s.fft.crifft(X.data(), y.data());
  s.fft.rcfftZX(x.data(), X.data(), 300);
  EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
