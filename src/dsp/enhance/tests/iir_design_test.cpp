// The exciter's own section designs: the crossover low-pass, the all-pass
// prototypes of the wet high-pass and the section writers.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "Exciter.h"

namespace {

// kInvSqrt2 is the magnitude of a -3 dB point. kPi is used in double precision, so the responses
// below are checked to 1e-9 or tighter.
constexpr double kPi = 3.141592653589793;
constexpr double kInvSqrt2 = 0.7071067811865476;

// Opens the protected design routines.
class DesignProbe : public CQuorExciter {
 public:
  // Init with kInitFirst runs before any design call, so each test designs on a probe already set
  // up at its own rate. The using-declarations only make the protected members public; they change
  // nothing else.
  explicit DesignProbe(float fs) { Init(fs, kInitFirst); }
  using CQuorExciter::BIQUAD;
  using CQuorExciter::ComputeSplitFilter;
  using CQuorExciter::High_Pass_Design;
  using CQuorExciter::ord1ap;
  using CQuorExciter::ord2ap;
  using CQuorExciter::WriteBypassFilter;
  using CQuorExciter::WriteDirectAllpass;
  using CQuorExciter::WriteFirstAllpass;
  using CQuorExciter::WriteFirstBQ;
  using CQuorExciter::WriteLoopedAllpass;
  using CQuorExciter::WriteLoopedBQ;
};

// Returns z^-1 on the unit circle for a frequency w that is normalised to the rate, e^(-j 2 pi w).
// For example, w = 0.25 gives -j and w = 0.5 gives -1.
std::complex<double> Z1(double w) { return std::polar(1.0, -2.0 * kPi * w); }

// H at normalised frequency w of a designed section.
std::complex<double> Response(const CQuorExciter::BIQUAD& s, double w) {
  const std::complex<double> z = Z1(w);
  // The denominator is taken as 1 + a1 z^-1 + a2 z^-2, the same sign convention Ap1 and Ap2 use,
  // so a1 and a2 enter with plus signs.
  return (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
}

// First-order all-pass (q + z^-1) / (1 + q z^-1).
std::complex<double> Ap1(double q, double w) {
  const std::complex<double> z = Z1(w);
  return (q + z) / (1.0 + q * z);
}

// Second-order all-pass (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2).
std::complex<double> Ap2(double a1, double a2, double w) {
  const std::complex<double> z = Z1(w);
  return (a2 + a1 * z + z * z) / (1.0 + a1 * z + a2 * z * z);
}

struct SplitCase {
  double fs;
  double f;
  double q;
};

class SplitFilter : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitFilter, MinusThreeDecibelsAtCornerAndUnityAtDc) {
  const SplitCase p = GetParam();
  DesignProbe probe(static_cast<float>(p.fs));
  DesignProbe::BIQUAD lp{};
  probe.ComputeSplitFilter(p.f, p.q, &lp);
  EXPECT_NEAR(std::abs(Response(lp, p.f / p.fs)), kInvSqrt2, 1e-6);
  EXPECT_NEAR(std::abs(Response(lp, 0.0)), 1.0, 1e-12);
  // At w = 0.5, z^-1 = -1, so the magnitude is |b0 - b1 + b2| divided by the denominator. It is
  // zero only when that numerator vanishes.
  EXPECT_NEAR(std::abs(Response(lp, 0.5)), 0.0, 1e-9);  // two zeros at fs / 2
  // Stable poles.
  EXPECT_LT(std::fabs(lp.a2), 1.0);
  // Together with the check above, this is the stability triangle for 1 + a1 z^-1 + a2 z^-2: both
  // poles lie inside the unit circle exactly when |a2| < 1 and |a1| < 1 + a2.
  EXPECT_LT(std::fabs(lp.a1), 1.0 + lp.a2);
}

// Each case is a rate, a corner in hertz and a quality. The normalised corners run from about
// 0.0044 (193 Hz at 44.1 kHz) to about 0.34 (3751 Hz at 11.025 kHz).
INSTANTIATE_TEST_SUITE_P(Corners, SplitFilter,
                         ::testing::Values(SplitCase{44100.0, 206.0 * 0.9375, 0.61},
                                           SplitCase{44100.0, 788.0 * 0.9375, 0.568},
                                           SplitCase{48000.0, 2200.0 * 0.9375, 1.013},
                                           SplitCase{48000.0, 4305.0 * 0.9375, 0.283},
                                           SplitCase{96000.0, 6038.0 * 0.9375, 0.625},
                                           SplitCase{11025.0, 4001.0 * 0.9375, 0.435}));

TEST(SplitFilterDesign, ButterworthQualityMatchesTheSharedButterworth) {
  DesignProbe probe(48000.0f);
  DesignProbe::BIQUAD split{};
  DesignProbe::BIQUAD butter{};
  probe.ComputeSplitFilter(3000.0, kInvSqrt2, &split);
  // With a quality of 1/sqrt(2), the split design must match the shared Butterworth design at the
  // same corner and rate to within 1e-7 in every coefficient.
  CFiltersSt::O2Butterworth(0, 3000.0, &butter, 48000, CFiltersSt::kTwoPiFloat);
  EXPECT_NEAR(split.b0, butter.b0, 1e-7);
  EXPECT_NEAR(split.b1, butter.b1, 1e-7);
  EXPECT_NEAR(split.b2, butter.b2, 1e-7);
  EXPECT_NEAR(split.a1, butter.a1, 1e-7);
  EXPECT_NEAR(split.a2, butter.a2, 1e-7);
}

TEST(SplitFilterDesign, CornerAtOrAboveHalfTheRateIsDesignedJustBelowIt) {
  DesignProbe probe(8000.0f);
  DesignProbe::BIQUAD atLimit{};
  DesignProbe::BIQUAD above{};
  // The reference design puts the corner exactly at kMaxNormFreq times the rate.
  probe.ComputeSplitFilter(8000.0 * CFiltersSt::kMaxNormFreq, 0.625, &atLimit);
  // About 5660 Hz at 8 kHz is above half the rate (4000 Hz). The test expects finite coefficients
  // equal to the design at the limit, so a corner this high is designed at kMaxNormFreq.
  probe.ComputeSplitFilter(6038.0 * 0.9375, 0.625, &above);
  for (double v : {above.b0, above.b1, above.b2, above.a1, above.a2}) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(above.b0, atLimit.b0);
  EXPECT_EQ(above.a1, atLimit.a1);
  EXPECT_EQ(above.a2, atLimit.a2);
}

TEST(AllpassPrototypes, FirstOrderEdgeValues) {
  // At frequency 0 the coefficient is -1, which turns (q + z^-1)/(1 + q z^-1) into a constant -1.
  EXPECT_DOUBLE_EQ(DesignProbe::ord1ap(0.0), -1.0);
  // At a quarter of the rate, z^-1 = -j already has -90 degrees of phase. The coefficient is
  // therefore exactly 0 and the all-pass reduces to a plain delay.
  EXPECT_EQ(DesignProbe::ord1ap(0.25), 0.0);
}

TEST(AllpassPrototypes, FirstOrderHasMinusNinetyDegreesAtItsFrequency) {
  for (double w : {0.005, 0.0886, 0.2, 0.3, 0.45}) {
    SCOPED_TRACE(w);
    const double q = DesignProbe::ord1ap(w);
    // Each q must put the all-pass at exactly -90 degrees at w. It must also agree with
    // O1_Allp_90deg, which takes the angle 2 pi w in radians rather than the normalised frequency.
    EXPECT_NEAR(std::arg(Ap1(q, w)), -kPi / 2.0, 1e-9);
    EXPECT_NEAR(q, CFiltersSt::O1_Allp_90deg(2.0 * kPi * w), 1e-12);
  }
}

struct SecondOrderCase {
  double w;
  double r;
};

TEST(AllpassPrototypes, SecondOrderIsMinusOneAtItsCentre) {
  for (const SecondOrderCase c : {SecondOrderCase{0.0886, 1.101}, SecondOrderCase{0.0886, 0.472},
                                  SecondOrderCase{0.05, 2.304}, SecondOrderCase{0.2, 1.198}}) {
    SCOPED_TRACE(c.w);
    double a0 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    DesignProbe::ord2ap(c.w, c.r, &a0, &a1, &a2);
    // t = tan(pi w / r), so r widens or narrows the band. For w = 0.0886 and r = 1.101, t is about
    // 0.258 and a2 = (1 - t)/(1 + t) is about 0.589.
    const double t = std::tan(kPi * c.w / c.r);
    EXPECT_EQ(a0, 1.0);
    EXPECT_NEAR(a2, (1.0 - t) / (1.0 + t), 1e-15);
    const std::complex<double> h = Ap2(a1, a2, c.w);
    // At its centre, the second-order all-pass must give exactly -1, a phase of -180 degrees,
    // whatever r is.
    EXPECT_NEAR(h.real(), -1.0, 1e-9);
    EXPECT_NEAR(h.imag(), 0.0, 1e-9);
    EXPECT_LT(std::fabs(a2), 1.0);
  }
}

TEST(HighPassDesign, SectionsHoldOnlyTheDenominators) {
  DesignProbe probe(44100.0f);
  DesignProbe::BIQUAD out[2];
  // The two slots hold the denominators of a second-order all-pass (out[0]) and a first-order
  // all-pass (out[1]). Both are at w = 3908.41 / 44100, about 0.0886.
  probe.High_Pass_Design(3908.41, 1.101, out);
  const double w = 3908.41 / 44100.0;
  double a0 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
  DesignProbe::ord2ap(w, 1.101, &a0, &a1, &a2);
  EXPECT_EQ(out[0].a1, a1);
  EXPECT_EQ(out[0].a2, a2);
  EXPECT_EQ(out[1].a1, DesignProbe::ord1ap(w));
  for (const auto& s : out) {
    // The numerators stay zero. The all-pass writers tested below rebuild their numerators from a1
    // and a2 alone.
    EXPECT_EQ(s.b0, 0.0);
    EXPECT_EQ(s.b1, 0.0);
    EXPECT_EQ(s.b2, 0.0);
  }
  EXPECT_EQ(out[1].a2, 0.0);
}

TEST(HighPassDesign, HalfDifferenceOfTheAllpassesIsAThirdOrderHighPass) {
  DesignProbe probe(44100.0f);
  DesignProbe::BIQUAD out[2];
  const double f = 3908.41;
  probe.High_Pass_Design(f, 1.101, out);
  // The high-pass is half the difference of the two all-pass responses, built only from the stored
  // a1 and a2.
  auto hp = [&](double w) { return std::abs((Ap2(out[0].a1, out[0].a2, w) - Ap1(out[1].a1, w)) / 2.0); };
  // At DC both all-passes give 1, so their difference is 0.
  EXPECT_NEAR(hp(0.0), 0.0, 1e-12);
  // At w = 0.5, the second-order all-pass gives (a2 - a1 + 1)/(1 - a1 + a2) = 1 and the
  // first-order one gives (q - 1)/(1 - q) = -1. Half their difference is therefore 1.
  EXPECT_NEAR(hp(0.5), 1.0, 1e-12);
  EXPECT_NEAR(hp(f / 44100.0), kInvSqrt2, 1e-9);
  // Steep: two octaves below the corner it is more than 35 dB down, an octave
  // above it within 0.05 dB of unity.
  EXPECT_LT(20.0 * std::log10(hp(f / 4.0 / 44100.0)), -35.0);
  EXPECT_GT(20.0 * std::log10(hp(2.0 * f / 44100.0)), -0.05);
}

TEST(SectionWriters, StoreTheKernelLayout) {
  // Every coefficient has a distinct value, so a swapped field shows up. The trailing members are
  // zeroed.
  const DesignProbe::BIQUAD s{0.1, 0.2, 0.3, -0.4, 0.5, {0.0, 0.0}, 0.0};
  using W = void (*)(const DesignProbe::BIQUAD*, CQuorExciter::cSingleBiquadCoefs*);
  struct Case {
    W writer;
    CQuorExciter::cSingleBiquadCoefs expected;  // b2, b1, b0, a2, a1
  };
  // The all-pass writers ignore the source's b0, b1 and b2 and mirror its denominator into the
  // numerator: b2 = 1, b1 = a1, b0 = a2. The bypass writer stores the unit section whatever the
  // source holds.
  const Case cases[] = {
      {&DesignProbe::WriteFirstBQ, {0.3f, 0.2f, 0.1f, 0.5f, -0.4f}},
      {&DesignProbe::WriteLoopedBQ, {0.3f, 0.2f, 0.1f, 0.5f, -0.4f}},
      {&DesignProbe::WriteFirstAllpass, {1.0f, -0.4f, 0.5f, 0.5f, -0.4f}},
      {&DesignProbe::WriteLoopedAllpass, {1.0f, -0.4f, 0.5f, 0.5f, -0.4f}},
      {&DesignProbe::WriteBypassFilter, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    // Every field starts at 9, so a writer that leaves any of the five untouched fails the
    // comparison.
    CQuorExciter::cSingleBiquadCoefs d{9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
    c.writer(&s, &d);
    EXPECT_EQ(d.b2, c.expected.b2);
    EXPECT_EQ(d.b1, c.expected.b1);
    EXPECT_EQ(d.b0, c.expected.b0);
    EXPECT_EQ(d.a2, c.expected.a2);
    EXPECT_EQ(d.a1, c.expected.a1);
  }
}

TEST(SectionWriters, DirectAllpassesGoToThePrepareBlockInCornerOrder) {
  DesignProbe probe(48000.0f);
  DesignProbe::BIQUAD lp[4];
  const double corners[4] = {300.0, 900.0, 2500.0, 7000.0};
  for (int k = 0; k < 4; ++k) probe.ComputeSplitFilter(corners[k], 0.6, &lp[k]);
  probe.WriteDirectAllpass(lp);
  const auto* c = probe.PrepareCoefs<CQuorExciter::Coefs>();
  ASSERT_NE(c, nullptr);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(c->directAp[k].b2, 1.0f);
    // Each direct all-pass k takes its denominator from split low-pass k, keeping the corner order
    // from 300 Hz to 7000 Hz. Its b2 is fixed at 1 and its b0 equals a2.
    EXPECT_EQ(c->directAp[k].b0, static_cast<float>(lp[k].a2));
    EXPECT_EQ(c->directAp[k].a1, static_cast<float>(lp[k].a1));
  }
}

}  // namespace
