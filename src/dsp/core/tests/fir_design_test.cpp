/*
 * Tests the filter-design helpers and the four-float vector FIFO. The Bessel approximation is
 * judged against a power series. Windows and low-pass taps are judged in the frequency domain by
 * magnitudeDb, which sums the taps' response directly in double. Chebyshev windows are also probed
 * for refused inputs and for the height of their highest side lobe. The FIFO tests read its fields
 * directly after Init, Allocate and Deallocate.
 */
#include "fir_design.h"
#include "vector_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

namespace {

// I0 by its power series, summed until the terms vanish.
double besselSeries(double x) {
  // Adds terms (x²/4)^k / (k!)², each made from the last by multiplying by q / k². For x = 2, q =
  // 1 and the terms run 1, 1, 1/4, 1/36. It stops once a term falls below 1e-18 of the sum, or
  // after 499 terms.
  double term = 1.0, sum = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 500 && term > sum * 1e-18; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
  }
  return sum;
}

template <typename T>
double magnitudeDb(const std::vector<T>& taps, double f) {
  // f is in cycles per sample, with 0.5 being Nyquist.
  std::complex<double> sum = 0.0;
  for (std::size_t n = 0; n < taps.size(); ++n) {
    const double angle = -2.0 * std::numbers::pi * f * static_cast<double>(n);
    sum += static_cast<double>(taps[n]) * std::complex<double>(std::cos(angle), std::sin(angle));
  }
  // The floor of 1e-300 keeps log10 finite at an exact null, giving about -6000 dB.
  return 20.0 * std::log10(std::max(std::abs(sum), 1e-300));
}

template <typename T>
void expectSymmetric(const std::vector<T>& v, double tolerance) {
  // Pairs each index with its mirror; the middle of an odd length has no partner and is not
  // checked.
  for (std::size_t i = 0; i < v.size() / 2; ++i) {
    EXPECT_NEAR(static_cast<double>(v[i]), static_cast<double>(v[v.size() - 1 - i]), tolerance) << "index " << i;
  }
}

TEST(WindowMath, InverseCoshInvertsCosh) {
  // At 1 the result must be exactly 0; elsewhere the tolerance scales with x.
  EXPECT_EQ(WAcosh(1.0), 0.0);
  for (const double x : {0.25, 1.0, 3.0, 10.0}) EXPECT_NEAR(WAcosh(std::cosh(x)), x, 1e-9 * x) << x;
}

TEST(WindowMath, Bessel0FollowsSeriesOnBothBranches) {
  EXPECT_EQ(Bessel0(0.0), 1.0);
  // Both approximations are good to about 2e-7 relative.
  for (const double x : {0.5, 2.0, 3.7499, 3.75, 3.7501, 5.0, 8.0, 13.5, 20.0, -2.0, -8.0}) {
    const double expected = besselSeries(std::fabs(x));
    EXPECT_NEAR(Bessel0(x), expected, 3e-7 * expected) << x;
  }
  // The low-pass design takes this value for I0(13.5).
  EXPECT_NEAR(Bessel0(13.5), 79965.36563628404, 1e-9);
}

TEST(KaiserWindow, BetaZeroGivesOnes) {
  std::vector<double> w(5, -1.0);
  // With beta 0 every point is I0(0)/I0(0) = 1, which overwrites the -1 fill.
  Kaiser(w.data(), 5, 0.0);
  for (const double v : w) EXPECT_DOUBLE_EQ(v, 1.0);
}

TEST(KaiserWindow, SymmetricWithUnitCentreAndTaperedEnds) {
  constexpr double beta = 8.0;
  for (const int N : {1, 2, 33, 32}) {
    SCOPED_TRACE(N);
    std::vector<double> w(static_cast<std::size_t>(N));
    Kaiser(w.data(), N, beta);
    expectSymmetric(w, 1e-15);
    if (N == 1) {
      EXPECT_EQ(w[0], 1.0);
      continue;
    }
    // The end points are expected at 1 / I0(beta), the window's value at its edge.
    EXPECT_NEAR(w.front(), 1.0 / Bessel0(beta), 1e-15);
    const double peak = *std::max_element(w.begin(), w.end());
    // An odd length has a centre sample equal to exactly 1. An even length straddles the centre,
    // so its largest value, at N/2 and mirrored at N/2 - 1, stays below 1.
    if (N % 2 == 1) {
      EXPECT_DOUBLE_EQ(w[static_cast<std::size_t>(N / 2)], 1.0);
    } else {
      EXPECT_LT(peak, 1.0);
      EXPECT_EQ(peak, w[static_cast<std::size_t>(N / 2)]);
    }
  }
}

TEST(LowPassDesign, TapsAreSymmetricPeakedAndSumToOne) {
  std::vector<float> h(129);
  DesignFIRLpf(129, 0.245, h.data());
  expectSymmetric(h, 1e-8);
  // The peak must sit at the centre tap, index 64 of 129, and the taps must sum to 1 for unit gain
  // at DC.
  EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), 64);
  EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-6);
}

struct LowPassCase {
  int taps;
  double cutoff;
  double passbandEdge;  // flat to 0.001 dB below this
  double stopbandEdge;  // at least 120 dB down above this
};

TEST(LowPassDesign, ResponseIsFlatThenDeep) {
  const LowPassCase cases[] = {
      {129, 0.245, 0.205, 0.285},  // decimator by 2
      {129, 0.1175, 0.078, 0.158}, // decimator by 4
      {129, 0.47, 0.43, 1.0},      // a factor of 1: the stop band lies beyond Nyquist
      {128, 0.245, 0.205, 0.285},  // even length keeps the same shape
  };
  for (const LowPassCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.taps << " taps, cut-off " << c.cutoff);
    std::vector<float> h(static_cast<std::size_t>(c.taps));
    DesignFIRLpf(c.taps, c.cutoff, h.data());
    expectSymmetric(h, 1e-8);
    // The pass band is stepped every 0.005 and must stay within 0.001 dB of 0.
    for (double f = 0.0; f <= c.passbandEdge; f += 0.005) EXPECT_NEAR(magnitudeDb(h, f), 0.0, 1e-3) << f;
    // At the cut-off the gain is expected near half amplitude, 20 log10(0.5) = -6.02 dB.
    EXPECT_NEAR(magnitudeDb(h, c.cutoff), -6.02, 0.1);
    // When stopbandEdge is above 0.5, this loop runs no steps.
    for (double f = c.stopbandEdge; f <= 0.5; f += 0.0025) EXPECT_LT(magnitudeDb(h, f), -120.0) << f;
  }
}

TEST(ChebyshevWindow, RefusesBrokenPreconditions) {
  struct Case {
    const char* why;
    int N;
    double attenuation;
  };
  const Case cases[] = {
      {"N - 1 not a power of two", 8, -60.0},
      {"N - 1 below 2", 2, -60.0},
      {"no points", 0, -60.0},
      {"negative length", -5, -60.0},
      {"positive attenuation", 17, 20.0},
      {"not a number", 17, std::numeric_limits<double>::quiet_NaN()},
      {"infinite", 17, -std::numeric_limits<double>::infinity()},
      {"ripple ratio beyond float", 17, -800.0},
  };
  for (const Case& c : cases) {
    // A fill of 5.0 over 32 points shows that a refused call writes nothing.
    std::vector<double> w(32, 5.0);
    EXPECT_FALSE(ChebWindow(c.N, c.attenuation, w.data())) << c.why;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](double v) { return v == 5.0; })) << c.why;
  }
  // A null output pointer is refused even when the other arguments are valid.
  EXPECT_FALSE(ChebWindow(17, -60.0, nullptr));
}

// Highest side lobe relative to the main lobe, found on a dense grid after the
// first null of the window's spectrum.
double highestSideLobeDb(const std::vector<double>& w) {
  const int grid = 8192;
  std::vector<double> db(grid + 1);
  for (int i = 0; i <= grid; ++i) db[static_cast<std::size_t>(i)] = magnitudeDb(w, 0.5 * i / grid);
  // Samples the response at 8193 points from 0 to 0.5, then scans for the first local minimum,
  // taken as the first null. If none is found, the scan stops at the last point. The result is the
  // highest level from there on minus the level at DC.
  std::size_t i = 1;
  while (i < db.size() - 1 && !(db[i] < db[i - 1] && db[i] <= db[i + 1])) ++i;
  return *std::max_element(db.begin() + static_cast<std::ptrdiff_t>(i), db.end()) - db[0];
}

TEST(ChebyshevWindow, PeaksAtCentreWithSideLobesAtTheAttenuation) {
  struct Case {
    int N;
    double attenuation;
  };
  // Each N - 1 is a power of two: 64, 32, 128 and 16.
  for (const Case c : {Case{65, -100.0}, Case{33, -60.0}, Case{129, -120.0}, Case{17, -30.0}}) {
    SCOPED_TRACE(::testing::Message() << c.N << " points, " << c.attenuation << " dB");
    std::vector<double> w(static_cast<std::size_t>(c.N));
    ASSERT_TRUE(ChebWindow(c.N, c.attenuation, w.data()));
    expectSymmetric(w, 1e-6);
    // The centre is normalised to exactly 1 and no point may exceed it. The highest side lobe must
    // land within 0.5 dB of the requested attenuation.
    EXPECT_DOUBLE_EQ(w[static_cast<std::size_t>(c.N / 2)], 1.0);
    EXPECT_LE(*std::max_element(w.begin(), w.end()), 1.0);
    EXPECT_NEAR(highestSideLobeDb(w), c.attenuation, 0.5);
  }
  // The smallest window: three points.
  std::vector<double> w3(3);
  // N = 3 is the smallest length whose N - 1 is a power of two of at least 2.
  ASSERT_TRUE(ChebWindow(3, -40.0, w3.data()));
  EXPECT_DOUBLE_EQ(w3[1], 1.0);
  EXPECT_NEAR(w3[0], w3[2], 1e-12);
}

TEST(VectorFifo, InitSetsMasksAndStartPositions) {
  CFVec4Fifo fifo;
  // With 64 four-float vectors per channel, each channel holds 256 samples, so the sample mask is
  // 255 and the vector mask 63. With window 129, writing starts 128 samples ahead of reading,
  // which Occupancy reports. Nothing is allocated yet.
  fifo.Init(2, 64, 129);
  EXPECT_EQ(fifo.mChannels, 2);
  EXPECT_EQ(fifo.mSampleMask, 255u);
  EXPECT_EQ(fifo.mVectorMask, 63);
  EXPECT_EQ(fifo.mWritePos, 128u);
  EXPECT_EQ(fifo.mReadPos, 0u);
  EXPECT_EQ(fifo.mWindowLength, 129);
  EXPECT_EQ(fifo.Occupancy(), 128u);
  EXPECT_EQ(fifo.mpStorage, nullptr);
}

TEST(VectorFifo, AllocatesAlignedZeroedRingsPerChannel) {
  CFVec4Fifo fifo;
  fifo.Init(2, 64, 129);
  ASSERT_TRUE(fifo.Allocate());
  ASSERT_NE(fifo.mpStorage, nullptr);
  EXPECT_EQ(fifo.mpVectors, fifo.mpStorage);
  // Storage must be 16-byte aligned and zeroed, and the two channels lie 256 floats apart.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fifo.mpStorage) % 16u, 0u);
  // 2 x 64 x 16 bytes = 512 floats.
  EXPECT_TRUE(std::all_of(fifo.mpStorage, fifo.mpStorage + 512, [](float v) { return v == 0.0f; }));
  EXPECT_EQ(fifo.Channel(1) - fifo.Channel(0), 256);

  fifo.Channel(1)[255] = 3.0f;
  ASSERT_TRUE(fifo.Allocate());  // a second allocation starts from zeros again
  EXPECT_EQ(fifo.Channel(1)[255], 0.0f);

  // Deallocate clears both pointers.
  fifo.Deallocate();
  EXPECT_EQ(fifo.mpStorage, nullptr);
  EXPECT_EQ(fifo.mpVectors, nullptr);
}

TEST(VectorFifo, EmptyGeometryAllocatesNothing) {
  CFVec4Fifo fifo;
  fifo.Init(0, 64, 129);
  // With no channels, Allocate reports failure and leaves the storage null.
  EXPECT_FALSE(fifo.Allocate());
  EXPECT_EQ(fifo.mpStorage, nullptr);
}

}  // namespace
