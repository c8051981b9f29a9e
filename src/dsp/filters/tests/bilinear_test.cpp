/*
 * Checks the analog-to-digital section designers. Each test builds a coefficient set, then reads
 * its magnitude through the shared Section response helper at DC, at a corner or centre frequency,
 * and at fs/2. Digital holds one result in b0..a2 order and gives dB, finiteness and exact
 * pass-through checks. Wrap fills a Digital from biq_wrraped and logs a failure for any nonzero
 * return. Analog prototypes are three coefficients of rising powers of s, so num[0]/den[0] is the
 * analog DC gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bilinear.h"
#include "response.h"

namespace {

using filters_test::kPi;
using filters_test::Section;

struct Digital {
  double b0, b1, b2, a0, a1, a2;
  // Magnitude in dB of the section at f for rate fs; an exactly zero response gives minus infinity
  // from log10.
  double Db(double f, double fs) const { return 20.0 * std::log10(std::abs(Section(b0, b1, b2, a0, a1, a2, f, fs))); }
  bool Finite() const {
    return std::isfinite(b0) && std::isfinite(b1) && std::isfinite(b2) && std::isfinite(a0) && std::isfinite(a1) &&
           std::isfinite(a2);
  }
  // Exact comparison: the singular-input paths must write exactly 1 and 0, not values close to
  // them.
  bool PassThrough() const { return b0 == 1.0 && b1 == 0.0 && b2 == 0.0 && a0 == 1.0 && a1 == 0.0 && a2 == 0.0; }
};

// EXPECT_EQ rather than ASSERT: a nonzero return is logged, but the caller still gets the
// coefficients, left at zero where the call wrote nothing.
Digital Wrap(const double* num, const double* den, double fs, double warp) {
  Digital d{};
  EXPECT_EQ(biq_wrraped(num, den, fs, d.b0, d.b1, d.b2, d.a0, d.a1, d.a2, warp), 0);
  return d;
}

TEST(AnalogPrototype, TemplateHoldsTheCoefficientsOfOnePlusZInverseSquared) {
  EXPECT_EQ(rm[0][0], 1.0);
  EXPECT_EQ(rm[1][0], 2.0);
  EXPECT_EQ(rm[2][0], 1.0);
}

TEST(AnalogPrototype, EqualNumeratorAndDenominatorGiveTheIdentity) {
  // Any prototype over itself is unity, so after a0 is normalised to 1 the numerator row must
  // equal the denominator row, whatever the warp.
  const double p[3] = {3.0, 0.002, 1e-7};
  const Digital d = Wrap(p, p, 48000.0, 1000.0);
  EXPECT_DOUBLE_EQ(d.b0, d.a0);
  EXPECT_DOUBLE_EQ(d.b1, d.a1);
  EXPECT_DOUBLE_EQ(d.b2, d.a2);
  EXPECT_DOUBLE_EQ(d.a0, 1.0);
}

TEST(AnalogPrototype, PrewarpedLowPassIsThreeDecibelsDownAtItsCorner) {
  const double fs = 48000.0;
  const double f = 1000.0;
  const double w = 2.0 * kPi * f;
  const double num[3] = {1.0, 0.0, 0.0};
  // Second-order Butterworth 1 + sqrt(2) s/w + s²/w²: its magnitude at w is 1/sqrt(2), -3.0103 dB,
  // which the pre-warp at f keeps exact.
  const double den[3] = {1.0, std::sqrt(2.0) / w, 1.0 / (w * w)};
  const Digital warped = Wrap(num, den, fs, f);
  EXPECT_NEAR(warped.Db(f, fs), -3.0103, 1e-4);
  EXPECT_NEAR(warped.a0, 1.0, 1e-15);
  // A warp of -1 selects the transform without pre-warping, so the same prototype must land
  // further down at f.
  const Digital plain = Wrap(num, den, fs, -1.0);
  EXPECT_LT(plain.Db(f, fs), -3.0103 - 1e-3);  // the plain transform's corner lies below f
}

TEST(AnalogPrototype, DigitalGainAtDcIsTheAnalogOne) {
  const double num[3] = {0.5, 1e-3, 2e-8};
  const double den[3] = {2.0, 3e-4, 1e-8};
  const Digital d = Wrap(num, den, 44100.0, 3000.0);
  // At z = 1 the digital gain is the sum of the numerator over the sum of the denominator; the
  // analog DC gain is 0.5 / 2.0 = 0.25.
  EXPECT_NEAR((d.b0 + d.b1 + d.b2) / (d.a0 + d.a1 + d.a2), 0.25, 1e-12);
  EXPECT_DOUBLE_EQ(d.a0, 1.0);
}

struct PeakCase {
  const char* name;
  double gain;
  double bw;
  double f0;
};

class Peaking : public ::testing::TestWithParam<PeakCase> {};

TEST_P(Peaking, UnityAtDcGainAtCentreAnalogGainAtNyquist) {
  const PeakCase& pc = GetParam();
  const double fs = 48000.0;
  Digital d{};
  ASSERT_EQ(GQF2biq_digital(pc.gain, pc.bw, pc.f0, fs, 123.0, d.b0, d.b1, d.b2, d.a0, d.a1, d.a2), 0);
  ASSERT_TRUE(d.Finite());
  // A peaking section leaves DC at 0 dB and reaches 20 log10(gain) at f0: +12.04 dB for Boost,
  // -12.04 dB for Cut.
  EXPECT_NEAR(d.Db(0.0, fs), 0.0, 1e-9);
  EXPECT_NEAR(d.Db(pc.f0, fs), 20.0 * std::log10(pc.gain), 1e-6);
  // The analog prototype's gain at fs/2.
  const double nyq = fs / 2.0;
  // The analog section evaluated at f = fs/2 in hertz. For Boost, delta = 0.5·1000/2 = 250 and dn
  // = 575e6, so g1 ≈ 1.0008, about +0.007 dB, which the digital section must meet at fs/2.
  const double delta = pc.bw * pc.f0 / std::sqrt(pc.gain);
  const double dn = nyq * nyq - pc.f0 * pc.f0;
  const double g1 =
      std::sqrt((pc.gain * delta * pc.gain * delta * nyq * nyq + dn * dn) / (dn * dn + delta * delta * nyq * nyq));
  EXPECT_NEAR(d.Db(nyq, fs), 20.0 * std::log10(g1), 1e-9);
}

// Test names come from the case's name field, e.g.
// AnalogPrototype/Peaking.UnityAtDcGainAtCentreAnalogGainAtNyquist/Boost.
INSTANTIATE_TEST_SUITE_P(AnalogPrototype, Peaking,
                         ::testing::Values(PeakCase{"Boost", 4.0, 0.5, 1000.0}, PeakCase{"Cut", 0.25, 0.3, 5000.0},
                                           PeakCase{"HighBoost", 2.0, 0.2, 15000.0}),
                         [](const ::testing::TestParamInfo<PeakCase>& p) { return std::string(p.param.name); });

TEST(AnalogPrototype, ShelfHasUnitDcGainAndTheLowPassNyquistGain) {
  const double fs = 48000.0;
  for (const double fc : {2000.0, 8000.0, 16000.0}) {
    Digital d{};
    ASSERT_EQ(lowpass_to_shelve(fs, fc, d.b0, d.b1, d.b2, d.a0, d.a1, d.a2), 0);
    const double nyq = fs / 2.0;
    // Magnitude of a second-order Butterworth low-pass with corner fc at fs/2. For fc = 16000 this
    // gives 2.56e8 / 6.30e8 ≈ 0.406, about -7.8 dB.
    const double g = fc * fc / std::sqrt((fc * fc - nyq * nyq) * (fc * fc - nyq * nyq) + 2.0 * nyq * nyq * fc * fc);
    EXPECT_NEAR(d.Db(0.0, fs), 0.0, 1e-9) << fc;
    EXPECT_NEAR(d.Db(nyq, fs), 20.0 * std::log10(g), 1e-9) << fc;
  }
}

// Singular prototypes give the pass-through section, never an infinity or a NaN.
TEST(AnalogPrototype, SingularInputsGiveThePassThroughSection) {
  const double num[3] = {1.0, 0.0, 0.0};
  const double zero[3] = {0.0, 0.0, 0.0};
  const double den[3] = {1.0, 1e-4, 1e-8};
  Digital d{};
  // An all-zero denominator has no finite response and must give the pass-through section.
  d = Wrap(num, zero, 48000.0, 1000.0);
  EXPECT_TRUE(d.PassThrough());
  d = Wrap(num, den, 48000.0, 0.0);  // warping frequency 0
  EXPECT_TRUE(d.PassThrough());
  // Unit gain leaves no peak; the return value is not read here, only the written coefficients.
  GQF2biq_digital(1.0, 0.5, 1000.0, 48000.0, 0.0, d.b0, d.b1, d.b2, d.a0, d.a1, d.a2);  // G = 1
  EXPECT_TRUE(d.Finite());
  EXPECT_TRUE(d.PassThrough());
  // Each of these cutoffs, down to 0 Hz, must give the exact pass-through section.
  for (const double fc : {500.0, 300.0, 0.0}) {
    lowpass_to_shelve(48000.0, fc, d.b0, d.b1, d.b2, d.a0, d.a1, d.a2);
    EXPECT_TRUE(d.PassThrough()) << fc;
  }
}

// A section designed for 44.1 kHz (the renderer's 16 kHz compensation section)
// used at lower rates, and a 16 kHz low-pass: whatever the warp point, a stable
// analog section must come out stable, including at and above fs/2.
TEST(AnalogPrototype, WarpAtOrAboveNyquistKeepsTheSectionStable) {
  const double w = 2.0 * kPi * 15999.538086;
  const double q = 0.167571;
  const double a = std::sqrt(0.237835), b = std::sqrt(7.136561), c = std::sqrt(8.320392);
  // The DC gain of this shelf is a / (1/a) = a² = 0.237835, the value checked below for every fs
  // and warp point.
  const double shelfNum[3] = {a, b / (q * w), c / (w * w)};
  const double shelfDen[3] = {1.0 / a, 1.0 / (q * w * b), 1.0 / (w * w * c)};
  const double lowNum[3] = {1.0, 0.0, 0.0};
  const double lowDen[3] = {1.0, std::sqrt(2.0) / w, 1.0 / (w * w)};
  for (double fs : {8000.0, 11025.0, 22050.0, 32000.0, 44100.0}) {
    // For fs 8000 all three warp points are at or above fs/2 = 4000 Hz. For 32000, 15999.538086
    // sits just below fs/2 = 16000.
    for (double warp : {fs / 2.0, 15999.538086, 40000.0}) {
      const Digital shelf = Wrap(shelfNum, shelfDen, fs, warp);
      const Digital low = Wrap(lowNum, lowDen, fs, warp);
      SCOPED_TRACE("fs " + std::to_string(fs) + ", warp " + std::to_string(warp));
      // A radius under 0.9999 keeps both poles strictly inside the unit circle with a margin.
      EXPECT_LT(filters_test::MaxPoleRadius(shelf.a1, shelf.a2), 0.9999);
      EXPECT_LT(filters_test::MaxPoleRadius(low.a1, low.a2), 0.9999);
      // The pre-warp moves frequencies, never the DC gain.
      EXPECT_NEAR(shelf.Db(0.0, fs), 20.0 * std::log10(0.237835), 1e-6);
      EXPECT_NEAR(low.Db(0.0, fs), 0.0, 1e-6);
    }
  }
}

}  // namespace
