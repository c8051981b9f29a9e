/*
 * Tests the design routines of CFiltersSt: the all-pass coefficient service SetApfsCoefs in table
 * and direct mode, then stateless Butterworth, bilinear, rate-change and gain-conversion helpers.
 * Each service comes from Service, which runs Init at a sample rate and then forces mUseTable, so
 * one test can hold a table instance and a direct instance side by side. Expected values come from
 * the other mode, from stored mApfTable rows, from closed-form relations, or from the response
 * that filters_test::Section evaluates. GridFrequency rebuilds the table's frequency grid so
 * lookups can be checked row by row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <string>

#include "FiltersSt.h"
#include "bilinear.h"
#include "response.h"

namespace {

using filters_test::kPi;

// The table grid as the service builds it: 1/24-octave steps multiplied in single precision.
float GridFrequency(int k) {
  float f = 5.146511077880859f;
  // Repeated multiplication, not pow, so each step rounds in float as the grid comment describes;
  // k = 0 returns the start value unchanged.
  for (int i = 0; i < k; ++i) f *= 1.0293022394180298f;
  return f;
}

// mUseTable is set after Init, so whatever Init leaves in it is overridden and only the mode under
// test differs between instances.
CFiltersSt Service(float fs, bool table) {
  CFiltersSt s;
  s.Init(fs, kInitFirst);
  s.mUseTable = table;
  return s;
}

// ---- SetApfsCoefs ---------------------------------------------------------------------

TEST(FilterDesign, TableAndDirectModeAgreeAtEveryGridPointAt44k1) {
  // At each exact grid frequency, order 3 with factor 1 must give bit-identical results in both
  // modes, and the three values must be the stored row itself.
  const CFiltersSt table = Service(44100.0f, true);
  const CFiltersSt direct = Service(44100.0f, false);
  for (int k = 0; k < CFiltersSt::kTableSize; ++k) {
    float t[3];
    float d[3];
    table.SetApfsCoefs(t, GridFrequency(k), 3, 1.0f);
    direct.SetApfsCoefs(d, GridFrequency(k), 3, 1.0f);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t[i], d[i]) << "entry " << k << " coefficient " << i;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t[i], table.mApfTable[k][i]);
  }
}

// The nominal frequency for i is held against row i - 1. Only the first and third values must
// match the row exactly; direct design is held to 2e-4 because the nominal frequency and the
// float-built grid value differ slightly.
TEST(FilterDesign, NominalGridFrequencySelectsItsEntry) {
  const CFiltersSt table = Service(44100.0f, true);
  const CFiltersSt direct = Service(44100.0f, false);
  for (int i = 1; i <= CFiltersSt::kTableSize; ++i) {
    const auto f = static_cast<float>(5.0 * std::pow(2.0, i / 24.0));
    float t[3];
    float d[3];
    table.SetApfsCoefs(t, f, 3, 1.0f);
    direct.SetApfsCoefs(d, f, 3, 1.0f);
    ASSERT_EQ(t[0], table.mApfTable[i - 1][0]) << i;
    ASSERT_EQ(t[2], table.mApfTable[i - 1][2]) << i;
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(t[c], d[c], 2e-4) << i << " " << c;
  }
}

// Scaling by 48000/44100 keeps f/fs equal to grid entry k's, so the table still answers; agreement
// is 1e-5, not exact, because the scaled float is rounded. k runs 10, 17, … and stays ten entries
// away from both ends.
TEST(FilterDesign, At48kTableAnswersForTheSameNormalisedFrequency) {
  const CFiltersSt table = Service(48000.0f, true);
  const CFiltersSt direct = Service(48000.0f, false);
  for (int k = 10; k < CFiltersSt::kTableSize - 10; k += 7) {
    // The 48 kHz frequency with the same normalised frequency as grid entry k.
    const float f = GridFrequency(k) * (48000.0f / 44100.0f);
    float t[3];
    float d[3];
    table.SetApfsCoefs(t, f, 3, 1.0f);
    direct.SetApfsCoefs(d, f, 3, 1.0f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(t[c], d[c], 1e-5) << k << " " << c;
  }
}

// Order 1 writes a single coefficient, so one float suffices. Zero, negative and sub-grid
// frequencies all give row 0; frequencies at or past the top, including infinity, give the last
// row.
TEST(FilterDesign, TableClampsBelowAndAboveTheGrid) {
  const CFiltersSt table = Service(44100.0f, true);
  for (const float f : {0.0f, -3.0f, 1.0f, 5.1f}) {
    float d;
    table.SetApfsCoefs(&d, f, 1, 1.0f);
    EXPECT_EQ(d, table.mApfTable[0][0]) << f;
  }
  for (const float f : {20600.0f, 22050.0f, 1e9f, INFINITY}) {
    float d;
    table.SetApfsCoefs(&d, f, 1, 1.0f);
    EXPECT_EQ(d, table.mApfTable[CFiltersSt::kTableSize - 1][0]) << f;
  }
}

TEST(FilterDesign, DirectModeRaisesLowFrequenciesToFiveHertzAt44k1) {
  const CFiltersSt direct = Service(44100.0f, false);
  double low;
  double five;
  // The double overload, fed 1 Hz, must equal Ord1ApCoef at the normalised frequency given below.
  direct.SetApfsCoefs(&low, 1.0f, 1, 1.0);
  five = CFiltersSt::Ord1ApCoef(0.00011337869);
  EXPECT_EQ(low, five);
}

// Factors 0.5 and 1.0 give the same plain pair, and any factor just above 1 switches to the Q
// form. Table mode ignores the factor, since factors 1 and 3 give equal pairs.
TEST(FilterDesign, FactorAboveOneSelectsTheQFormOnlyInDirectMode) {
  const CFiltersSt direct = Service(48000.0f, false);
  const CFiltersSt table = Service(48000.0f, true);
  float plain[2];
  float one[2];
  float q[2];
  direct.SetApfsCoefs(plain, 1000.0f, 2, 0.5f);
  direct.SetApfsCoefs(one, 1000.0f, 2, 1.0f);
  direct.SetApfsCoefs(q, 1000.0f, 2, 1.0001f);
  EXPECT_EQ(plain[0], one[0]);
  EXPECT_EQ(plain[1], one[1]);
  EXPECT_NE(q[1], one[1]);
  // Factor 1 of the Q form is the third-order Butterworth pole pair: k = 1/3 at fs/4.
  float quarter[2];
  CFiltersSt::Ord2ApCoefs(0.25f, quarter, 1.0001f);
  EXPECT_NEAR(quarter[1], 1.0 / 3.0, 1e-4);
  float t1[2];
  float t2[2];
  table.SetApfsCoefs(t1, 1000.0f, 2, 1.0f);
  table.SetApfsCoefs(t2, 1000.0f, 2, 3.0f);
  EXPECT_EQ(t1[0], t2[0]);
  EXPECT_EQ(t1[1], t2[1]);
}

// Order 3 lays out [first-order coefficient, a1, a2], each equal to the order 1 and order 2
// results in both modes.
TEST(FilterDesign, OrderThreeIsTheFirstOrderCoefficientThenThePair) {
  for (const bool useTable : {true, false}) {
    const CFiltersSt s = Service(48000.0f, useTable);
    float o1;
    float o2[2];
    float o3[3];
    s.SetApfsCoefs(&o1, 700.0f, 1, 1.0f);
    s.SetApfsCoefs(o2, 700.0f, 2, 1.0f);
    s.SetApfsCoefs(o3, 700.0f, 3, 1.0f);
    EXPECT_EQ(o3[0], o1);
    EXPECT_EQ(o3[1], o2[0]);
    EXPECT_EQ(o3[2], o2[1]);
  }
}

// a1 = -cos(w) (1 + a2): the pair has -180 degrees at w.
TEST(FilterDesign, EveryPairSatisfiesTheCentreRelation) {
  const CFiltersSt table = Service(44100.0f, true);
  for (int k = 0; k < CFiltersSt::kTableSize; ++k) {
    const double w = 2.0 * kPi * static_cast<double>(GridFrequency(k)) / 44100.0;
    const double a1 = static_cast<double>(table.mApfTable[k][1]);
    const double a2 = static_cast<double>(table.mApfTable[k][2]);
    ASSERT_NEAR(a1, -std::cos(w) * (1.0 + a2), 2e-6) << k;
  }
  // x grows by 1.37 per step from 0.0002 up to just below 0.5. Factor 1 uses the two-argument
  // overload because any factor above 1 selects the Q form. The double result is held to 1e-12 and
  // the float result to 2e-6.
  for (double x = 0.0002; x < 0.5; x *= 1.37) {
    for (const double factor : {1.0, 1.5, 4.0}) {
      double d[2];
      float f[2];
      if (factor > 1.0) {
        CFiltersSt::Ord2ApCoefs(x, d, factor);
        CFiltersSt::Ord2ApCoefs(static_cast<float>(x), f, static_cast<float>(factor));
      } else {
        CFiltersSt::Ord2ApCoefs(x, d);
        CFiltersSt::Ord2ApCoefs(static_cast<float>(x), f);
      }
      const double w = 2.0 * kPi * x;
      EXPECT_NEAR(d[0], -std::cos(w) * (1.0 + d[1]), 1e-12) << x << " " << factor;
      EXPECT_NEAR(static_cast<double>(f[0]), -std::cos(w) * (1.0 + static_cast<double>(f[1])), 2e-6)
          << x << " " << factor;
    }
  }
}

TEST(FilterDesign, FirstOrderAllPassHasMinusNinetyDegreesAtTheSplit) {
  for (const double x : {0.001, 0.01, 0.1, 0.2, 0.3, 0.45}) {
    const double d = CFiltersSt::Ord1ApCoef(x);
    // Section with b = (d, 1, 0) and a = (1, d, 0) at rate 1 is the first-order all-pass (d +
    // z^-1)/(1 + d z^-1) evaluated at normalised frequency x.
    const auto h = filters_test::Section(d, 1.0, 0.0, 1.0, d, 0.0, x, 1.0);
    EXPECT_NEAR(std::arg(h), -kPi / 2.0, 1e-9) << x;
  }
}

// Direct-mode design at and above fs/2 is capped just below it, and every pole
// stays strictly inside the unit circle, also once the coefficients are rounded
// to single precision (in which the filters run).
bool FirstOrderInside(double d) { return std::isfinite(d) && std::fabs(d) < 1.0; }
// The stability triangle for 1 + a1 z^-1 + a2 z^-2: |a2| < 1 and |a1| < 1 + a2; NaN or infinity
// fails.
bool PairInside(double a1, double a2) {
  return std::isfinite(a1) && std::isfinite(a2) && std::fabs(a2) < 1.0 && std::fabs(a1) < 1.0 + a2;
}

// Frequencies straddle Nyquist (24000 Hz) up to 1e9, with factors on both sides of 1, through the
// float and double overloads. The double results are also checked again after rounding to float,
// via r.
TEST(FilterDesign, DirectModeKeepsPolesInsideTheUnitCircleUpToAndBeyondNyquist) {
  const CFiltersSt direct = Service(48000.0f, false);
  for (const float f : {23000.0f, 23990.0f, 23999.0f, 24000.0f, 24001.0f, 30000.0f, 48000.0f, 1e9f}) {
    for (const double factor : {1.0, 1.0001, 2.0, 8.0}) {
      float fc[3];
      double dc[3];
      direct.SetApfsCoefs(fc, f, 3, static_cast<float>(factor));
      direct.SetApfsCoefs(dc, f, 3, factor);
      const auto d = [](float v) { return static_cast<double>(v); };
      EXPECT_TRUE(FirstOrderInside(d(fc[0]))) << f << " factor " << factor;
      EXPECT_TRUE(PairInside(d(fc[1]), d(fc[2]))) << f << " factor " << factor;
      EXPECT_TRUE(FirstOrderInside(dc[0])) << f << " factor " << factor;
      EXPECT_TRUE(PairInside(dc[1], dc[2])) << f << " factor " << factor;
      const auto r = [](double v) { return static_cast<double>(static_cast<float>(v)); };
      EXPECT_TRUE(FirstOrderInside(r(dc[0]))) << f << " factor " << factor;
      EXPECT_TRUE(PairInside(r(dc[1]), r(dc[2]))) << f << " factor " << factor;
    }
  }
}

// Exact equality with the plain routines, so x is formed here in float as f / 48000, just as the
// service must form it.
TEST(FilterDesign, DesignsBelowTheCapAreUntouchedByTheGuard) {
  const CFiltersSt direct = Service(48000.0f, false);
  for (const float f : {50.0f, 1000.0f, 15000.0f, 22000.0f}) {
    float c[3];
    direct.SetApfsCoefs(c, f, 3, 1.0f);
    const float x = f / 48000.0f;
    EXPECT_EQ(c[0], CFiltersSt::Ord1ApCoef(x));
    float pair[2];
    CFiltersSt::Ord2ApCoefs(x, pair);
    EXPECT_EQ(c[1], pair[0]);
    EXPECT_EQ(c[2], pair[1]);
  }
}

// ---- stateless design routines --------------------------------------------------------

TEST(FilterDesign, O2ButterworthAtAQuarterOfTheRateIsTheHalfBandPrototype) {
  // K = tan(pi·12000/48000) = 1, so with the usual bilinear Butterworth form b0 = 1/(2 + sqrt 2) =
  // 0.292893, a1 = 2(K² − 1)/… = 0 and a2 = (2 − sqrt 2)/(2 + sqrt 2) = 0.171573.
  FiltersStDoubleBiQuadCoefs c{};
  CFiltersSt::O2Butterworth(0, 12000.0, &c, 48000);
  EXPECT_NEAR(c.b0, 0.292893, 1e-6);
  EXPECT_NEAR(c.b1, 0.585786, 1e-6);
  EXPECT_NEAR(c.b2, 0.292893, 1e-6);
  EXPECT_NEAR(c.a1, 0.0, 1e-6);
  EXPECT_NEAR(c.a2, 0.171573, 1e-6);
}

TEST(FilterDesign, O2ButterworthAtAnEighthOfTheRate) {
  FiltersStDoubleBiQuadCoefs c{};
  // K = tan(pi/8) = 0.414214, K² = 0.171573, denominator 1 + sqrt2·K + K² = 1.757359; so b0 =
  // 0.097631, a1 = 2(K² − 1)/1.757359 = −0.942809, a2 = 0.585786/1.757359 = 1/3.
  CFiltersSt::O2Butterworth(0, 6000.0, &c, 48000);
  EXPECT_NEAR(c.b0, 0.097631, 1e-6);
  EXPECT_NEAR(c.b1, 0.195262, 1e-6);
  EXPECT_NEAR(c.b2, 0.097631, 1e-6);
  EXPECT_NEAR(c.a1, -0.942809, 1e-6);
  EXPECT_NEAR(c.a2, 0.333333, 1e-6);
}

struct ButterworthCase {
  const char* name;
  int type;
  double freq;
  double dcDb;       // expected gain at DC (below -100 stands for a zero)
  double nyquistDb;  // expected gain at fs/2 (below -100 stands for a zero)
};

class O2ButterworthShape : public ::testing::TestWithParam<ButterworthCase> {};

// Each case must be half power (−3.0103 dB) at its corner. DC is sampled at 1e-3 Hz. A case that
// expects a zero only needs to fall below −100 dB, and the Nyquist zero is sampled just short of
// 24000 Hz.
TEST_P(O2ButterworthShape, IsMinusThreeDecibelsAtItsCorner) {
  const ButterworthCase& bc = GetParam();
  FiltersStDoubleBiQuadCoefs c{};
  CFiltersSt::O2Butterworth(bc.type, bc.freq, &c, 48000);
  auto db = [&](double f) {
    return 20.0 * std::log10(std::abs(filters_test::Section(c.b0, c.b1, c.b2, 1.0, c.a1, c.a2, f, 48000.0)));
  };
  EXPECT_NEAR(db(bc.freq), -3.0103, 1e-3);
  if (bc.dcDb < -100.0) {
    EXPECT_LT(db(1e-3), -100.0);
  } else {
    EXPECT_NEAR(db(1e-3), bc.dcDb, 1e-3);
  }
  if (bc.nyquistDb < -100.0) {
    EXPECT_LT(db(23999.999), -100.0);
  } else {
    EXPECT_NEAR(db(24000.0), bc.nyquistDb, 1e-3);
  }
}

// The name generator turns each case's name field into the test name.
INSTANTIATE_TEST_SUITE_P(FilterDesign, O2ButterworthShape,
                         ::testing::Values(ButterworthCase{"LowPass100", 0, 100.0, 0.0, -200.0},
                                           ButterworthCase{"LowPass5k", 0, 5000.0, 0.0, -200.0},
                                           ButterworthCase{"HighPass100", 1, 100.0, -200.0, 0.0},
                                           ButterworthCase{"HighPass15k", 1, 15000.0, -200.0, 0.0}),
                         [](const ::testing::TestParamInfo<ButterworthCase>& p) { return std::string(p.param.name); });

// Requests at or above fs/2 must give the same design as 0.49999999·fs, and the result must stay
// finite.
TEST(FilterDesign, O2ButterworthAtOrAboveNyquistDesignsJustBelowIt) {
  FiltersStDoubleBiQuadCoefs at{};
  FiltersStDoubleBiQuadCoefs above{};
  FiltersStDoubleBiQuadCoefs cap{};
  CFiltersSt::O2Butterworth(0, 24000.0, &at, 48000);
  CFiltersSt::O2Butterworth(0, 90000.0, &above, 48000);
  CFiltersSt::O2Butterworth(0, 0.49999999 * 48000.0, &cap, 48000);
  EXPECT_EQ(at.a2, cap.a2);
  EXPECT_EQ(above.b0, cap.b0);
  EXPECT_TRUE(std::isfinite(at.b0) && std::isfinite(at.a1));
}

// w must equal the given 2π constant times f/fs, where 6000/48000 = 0.125. The exciter's aux
// entries must keep their value. BiquadBilinear must move the fs/4 prototype to the same 6000 Hz
// low-pass that O2Butterworth gives.
TEST(FilterDesign, RecordTemplatesStoreTheDesignedAngularFrequency) {
  GeneralBIQUAD g{};
  ExciterBIQUAD e{};
  e.aux[0] = 7.0;
  CFiltersSt::O2Butterworth(0, 6000.0, &e, 48000, CFiltersSt::kTwoPiFloat);
  EXPECT_DOUBLE_EQ(e.w, CFiltersSt::kTwoPiFloat * 0.125);
  EXPECT_EQ(e.aux[0], 7.0);
  EXPECT_NEAR(e.a1, -0.942809, 1e-6);
  const GeneralBIQUAD proto{0.292893218813452, 0.585786437626904, 0.292893218813452, 0.0, 0.17157287525381, 0.0};
  CFiltersSt::BiquadBilinear(proto, &g, 6000.0, 48000, CFiltersSt::kTwoPi9);
  EXPECT_DOUBLE_EQ(g.w, 6.283185307 * 0.125);
  EXPECT_NEAR(g.b0, 0.097631, 1e-6);
  // Stored just after a2 in the 3D record, after two owner doubles in the exciter's.
  EXPECT_EQ(reinterpret_cast<const double*>(&g)[5], g.w);
  EXPECT_EQ(reinterpret_cast<const double*>(&e)[7], e.w);
}

// The pointer overload must agree to 1e-15 with O2Butterworth at an off-grid 1234 Hz and 44.1 kHz.
TEST(FilterDesign, BiquadBilinearMovesTheHalfBandCornerToTheTarget) {
  const FiltersStDoubleBiQuadCoefs proto{0.292893218813452, 0.585786437626904, 0.292893218813452, 0.0,
                                         0.17157287525381};
  FiltersStDoubleBiQuadCoefs viaBilinear{};
  FiltersStDoubleBiQuadCoefs viaButterworth{};
  CFiltersSt::BiquadBilinear(&proto, &viaBilinear, 1234.0, 44100);
  CFiltersSt::O2Butterworth(0, 1234.0, &viaButterworth, 44100);
  EXPECT_NEAR(viaBilinear.b0, viaButterworth.b0, 1e-15);
  EXPECT_NEAR(viaBilinear.a1, viaButterworth.a1, 1e-15);
  EXPECT_NEAR(viaBilinear.a2, viaButterworth.a2, 1e-15);
}

TEST(FilterDesign, O1Allp90degAndTranslateFrequency) {
  // At pi/2 the coefficient is exactly 0; at pi/4 it is 1 − sqrt 2 = −0.414214.
  EXPECT_EQ(CFiltersSt::O1_Allp_90deg(kPi / 2.0), 0.0);
  EXPECT_NEAR(CFiltersSt::O1_Allp_90deg(kPi / 4.0), -0.414214, 1e-6);
  // Stable root: beyond a quarter of the rate the coefficient stays inside (-1, 1).
  EXPECT_LT(std::fabs(CFiltersSt::O1_Allp_90deg(3.0)), 1.0);
  // 12000 Hz at 48 kHz gives a quarter of the constant; 30000 Hz is above Nyquist and is capped to
  // 0.49999999 of it.
  EXPECT_DOUBLE_EQ(CFiltersSt::Translate_Frequency(12000.0, 48000, CFiltersSt::kTwoPiDouble),
                   6.283185307179586 * 0.25);
  EXPECT_DOUBLE_EQ(CFiltersSt::Translate_Frequency(30000.0, 48000, CFiltersSt::kTwoPi9), 6.283185307 * 0.49999999);
}

TEST(FilterDesign, FindLowHighRatio) {
  // An argument of 0.5 gives sqrt(1 + sqrt 2) ≈ 1.5538, and 0.7071 gives a ratio of about 1.
  EXPECT_NEAR(CFiltersSt::FindLowHighRatio(0.5), std::sqrt(1.0 + std::sqrt(2.0)), 1e-12);
  EXPECT_NEAR(CFiltersSt::FindLowHighRatio(0.5), 1.5538, 1e-4);
  EXPECT_NEAR(CFiltersSt::FindLowHighRatio(0.7071), 1.0, 1e-4);
}

// Order 5 writes two biquads into out[0] and out[1]; the sentinel 9.0 in out[2] must survive. DC
// gain is (b0 + b1 + b2)/(1 + a1 + a2).
TEST(FilterDesign, ButterworthOfOddOrderWritesOnlyTheBiquads) {
  FiltersStDoubleBiQuadCoefs out[3];
  out[2] = {9.0, 9.0, 9.0, 9.0, 9.0};
  CFiltersSt::Butterworth(0, 5, 1000.0, out, 48000);
  EXPECT_EQ(out[2].b0, 9.0);
  // Unit gain at DC for every low-pass section; the first has the highest Q (largest a2).
  for (int j = 0; j < 2; ++j) {
    EXPECT_NEAR((out[j].b0 + out[j].b1 + out[j].b2) / (1.0 + out[j].a1 + out[j].a2), 1.0, 1e-12);
  }
  EXPECT_GT(out[0].a2, out[1].a2);
  FiltersStDoubleBiQuadCoefs hp[1];
  CFiltersSt::Butterworth(1, 2, 1000.0, hp, 48000);
  // At z = −1 the gain is (b0 − b1 + b2)/(1 − a1 + a2); a numerator sum of zero puts a zero at DC.
  EXPECT_NEAR(hp[0].b0 - hp[0].b1 + hp[0].b2, 1.0 - hp[0].a1 + hp[0].a2, 1e-12);  // unit gain at fs/2
  EXPECT_NEAR(hp[0].b0 + hp[0].b1 + hp[0].b2, 0.0, 1e-12);                      // zero at DC
}

TEST(FilterDesign, BilinearScalesTheCallersArraysInPlace) {
  const double fs = 48000.0;
  const double w0 = 2.0 * kPi * 1000.0;
  double num[3];
  double den[3];
  // GetSFilter fills descending powers of s: num[0] = 0.5/w0² is the s² term and den[1] =
  // 1/(w0·0.7) is the s term.
  GetSFilter(w0, 0.7, 1.0, 2.0, 0.5, num, den);
  EXPECT_DOUBLE_EQ(num[0], 0.5 / (w0 * w0));
  EXPECT_DOUBLE_EQ(den[1], 1.0 / (w0 * 0.7));
  const double num0 = num[0];
  const double den1 = den[1];
  FiltersStDoubleBiQuadCoefs c{};
  // Bilinear scales the caller's arrays in place, s² terms by (2fs)² and s terms by 2fs, so they
  // no longer hold the prototype afterwards.
  CFiltersSt::Bilinear(num, den, fs, &c);
  EXPECT_DOUBLE_EQ(num[0], num0 * (2 * fs) * (2 * fs));
  EXPECT_DOUBLE_EQ(den[1], den1 * 2 * fs);
  // The same section as the plain (unwarped) analog-prototype transform, whose
  // arrays run the other way round.
  double numAsc[3];
  double denAsc[3];
  GetSFilter(w0, 0.7, 1.0, 2.0, 0.5, numAsc, denAsc);
  // Swapping the first and last entries puts the arrays in the ascending order that biq_wrraped
  // takes.
  std::swap(numAsc[0], numAsc[2]);
  std::swap(denAsc[0], denAsc[2]);
  double b0, b1, b2, a0, a1, a2;
  biq_wrraped(numAsc, denAsc, fs, b0, b1, b2, a0, a1, a2, -1.0);
  EXPECT_NEAR(c.b0, b0, 1e-12);
  EXPECT_NEAR(c.b1, b1, 1e-12);
  EXPECT_NEAR(c.a1, a1, 1e-12);
  EXPECT_NEAR(c.a2, a2, 1e-12);
}

TEST(FilterDesign, ChangeBiquadFsKeepsTheResponseAtTheFrequency) {
  double peak[5];
  {
    // A peaking section at 2 kHz designed at 44.1 kHz.
    double b0, b1, b2, a0, a1, a2;
    const double w0 = 2.0 * kPi * 2000.0;
    // At s = jw0 the s² terms cancel 1, so the gain is the ratio of the middle terms, 4/1 = 4
    // (about 12 dB).
    const double num[3] = {1.0, 4.0 / (w0 * 1.4), 1.0 / (w0 * w0)};
    const double den[3] = {1.0, 1.0 / (w0 * 1.4), 1.0 / (w0 * w0)};
    biq_wrraped(num, den, 44100.0, b0, b1, b2, a0, a1, a2, 2000.0);
    // Packed as b0, b1, b2, a1, a2; a0 is dropped, and the response below passes 1.0 in its place.
    const double c[5] = {b0, b1, b2, a1, a2};
    std::copy(c, c + 5, peak);
  }
  double same[5];
  // An unchanged rate must copy the five coefficients bit for bit; moving to 48 kHz must keep the
  // gain at 2000 Hz within 1e-5.
  CFiltersSt::ChangeBiquadFs(peak, 44100.0f, 2000.0f, same, 44100.0f);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(same[i], peak[i]);
  double moved[5];
  CFiltersSt::ChangeBiquadFs(peak, 44100.0f, 2000.0f, moved, 48000.0f);
  const auto before = std::abs(filters_test::Section(peak[0], peak[1], peak[2], 1.0, peak[3], peak[4], 2000.0, 44100.0));
  const auto after = std::abs(filters_test::Section(moved[0], moved[1], moved[2], 1.0, moved[3], moved[4], 2000.0, 48000.0));
  EXPECT_NEAR(after, before, 1e-5);
  EXPECT_NEAR(after, 4.0, 1e-4);
}

TEST(FilterDesign, FirstOrderHighPassStructureMagnitude) {
  // The structure behaves as a high-pass: zero at DC, unity at Nyquist, and half power at the
  // all-pass split x = 0.05.
  const float d = CFiltersSt::Ord1ApCoef(0.05f);
  EXPECT_NEAR(CFiltersSt::GetAP1HPFStructureResponseMagnitude(0.0, d), 0.0, 1e-7);
  EXPECT_NEAR(CFiltersSt::GetAP1HPFStructureResponseMagnitude(kPi, d), 1.0, 1e-7);
  EXPECT_NEAR(CFiltersSt::GetAP1HPFStructureResponseMagnitude(2.0 * kPi * 0.05, d), std::sqrt(0.5), 1e-6);
}

TEST(FilterDesign, DoubleOrd1AndDecibels) {
  const GeneralBIQUAD p{0.5, 0.25, 0.0, -0.5, 0.0, 0.0};
  const GeneralBIQUAD q{2.0, -1.0, 0.0, 0.25, 0.0, 0.0};
  GeneralBIQUAD out{};
  out.w = 3.0;
  // Multiplying (0.5 + 0.25z⁻¹)(2 − z⁻¹) gives 1 + 0·z⁻¹ − 0.25z⁻², and (1 − 0.5z⁻¹)(1 + 0.25z⁻¹)
  // gives 1 − 0.25z⁻¹ − 0.125z⁻²; w must not be touched.
  CFiltersSt::DoubleOrd1(p, q, &out);
  EXPECT_DOUBLE_EQ(out.b0, 1.0);
  EXPECT_DOUBLE_EQ(out.b1, 0.5 * -1.0 + 0.25 * 2.0);
  EXPECT_DOUBLE_EQ(out.b2, -0.25);
  EXPECT_DOUBLE_EQ(out.a1, -0.25);
  EXPECT_DOUBLE_EQ(out.a2, -0.125);
  EXPECT_EQ(out.w, 3.0);
  EXPECT_DOUBLE_EQ(dbToGain(20.0), 10.0);
  EXPECT_DOUBLE_EQ(dbToGain(-6.0), std::pow(10.0, -0.3));
  EXPECT_DOUBLE_EQ(CFiltersSt::GainTodb(10.0), 20.0);
  // 20·log10(6.3e-8) is just under −144, so it and zero both give the −144 floor.
  EXPECT_EQ(CFiltersSt::GainTodb(6.3e-8), -144.0);
  EXPECT_EQ(CFiltersSt::GainTodb(0.0), -144.0);
}

}  // namespace
