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
  double Db(double f, double fs) const { return 20.0 * std::log10(std::abs(Section(b0, b1, b2, a0, a1, a2, f, fs))); }
  bool Finite() const {
    return std::isfinite(b0) && std::isfinite(b1) && std::isfinite(b2) && std::isfinite(a0) && std::isfinite(a1) &&
           std::isfinite(a2);
  }
  bool PassThrough() const { return b0 == 1.0 && b1 == 0.0 && b2 == 0.0 && a0 == 1.0 && a1 == 0.0 && a2 == 0.0; }
};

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
  const double den[3] = {1.0, std::sqrt(2.0) / w, 1.0 / (w * w)};
  const Digital warped = Wrap(num, den, fs, f);
  EXPECT_NEAR(warped.Db(f, fs), -3.0103, 1e-4);
  EXPECT_NEAR(warped.a0, 1.0, 1e-15);
  const Digital plain = Wrap(num, den, fs, -1.0);
  EXPECT_LT(plain.Db(f, fs), -3.0103 - 1e-3);  // the plain transform's corner lies below f
}

TEST(AnalogPrototype, DigitalGainAtDcIsTheAnalogOne) {
  const double num[3] = {0.5, 1e-3, 2e-8};
  const double den[3] = {2.0, 3e-4, 1e-8};
  const Digital d = Wrap(num, den, 44100.0, 3000.0);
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
  EXPECT_NEAR(d.Db(0.0, fs), 0.0, 1e-9);
  EXPECT_NEAR(d.Db(pc.f0, fs), 20.0 * std::log10(pc.gain), 1e-6);
  // The analog prototype's gain at fs/2.
  const double nyq = fs / 2.0;
  const double delta = pc.bw * pc.f0 / std::sqrt(pc.gain);
  const double dn = nyq * nyq - pc.f0 * pc.f0;
  const double g1 =
      std::sqrt((pc.gain * delta * pc.gain * delta * nyq * nyq + dn * dn) / (dn * dn + delta * delta * nyq * nyq));
  EXPECT_NEAR(d.Db(nyq, fs), 20.0 * std::log10(g1), 1e-9);
}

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
  d = Wrap(num, zero, 48000.0, 1000.0);
  EXPECT_TRUE(d.PassThrough());
  d = Wrap(num, den, 48000.0, 0.0);  // warping frequency 0
  EXPECT_TRUE(d.PassThrough());
  GQF2biq_digital(1.0, 0.5, 1000.0, 48000.0, 0.0, d.b0, d.b1, d.b2, d.a0, d.a1, d.a2);  // G = 1
  EXPECT_TRUE(d.Finite());
  EXPECT_TRUE(d.PassThrough());
  for (const double fc : {500.0, 300.0, 0.0}) {
    lowpass_to_shelve(48000.0, fc, d.b0, d.b1, d.b2, d.a0, d.a1, d.a2);
    EXPECT_TRUE(d.PassThrough()) << fc;
  }
}

}  // namespace
