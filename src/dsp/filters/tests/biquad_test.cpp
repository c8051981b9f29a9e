/*
 * Tests the single-section filter CBiquadSt and its static designers. Running tests compare
 * process and processMultiChannel against a double-precision direct form written out here.
 * Coefficients are in {b0, b1, b2, a1, a2} order, with the feedback terms subtracted. Designer
 * tests read results through SectionDb at DC, at the design frequency and at 24 kHz. One test
 * makes a section the child of an owner module inside an effect-chain harness, to show that Set
 * only reaches the running section after the owner's SwitchCoefs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BiquadSt.h"
#include "effect_chain_harness.h"
#include "response.h"
#include "testsupport.h"

namespace {

using filters_test::SectionDb;

constexpr float kFs = 48000.0f;
// Half of kFs, in double so SectionDb gets the Nyquist frequency exactly.
constexpr double kNyquist = 24000.0;

TEST(Biquad, FirstSamplesOfTheImpulseResponse) {
  const float c[5] = {0.5f, 0.2f, 0.1f, -0.3f, 0.05f};
  CBiquadSt bq;
  bq.Init(c, kInitFirst, 1);
  EXPECT_FLOAT_EQ(bq.process(1.0f), 0.5f);
  // Second output is b1·x0 − a1·y0 = 0.2 − (−0.3)(0.5) = 0.35, since x is now 0.
  EXPECT_FLOAT_EQ(bq.process(0.0f), 0.2f - (-0.3f) * 0.5f);
}

TEST(Biquad, MatchesADoublePrecisionDirectFormOnNoise) {
  const float c[5] = {0.2f, -0.31f, 0.17f, -1.2f, 0.48f};
  CBiquadSt bq;
  bq.Init(c, kInitFirst, 1);
  const std::vector<float> x = kelto::test::whiteNoise(4096, 7);
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (const float s : x) {
    const double xs = static_cast<double>(s);
    // Reference: y = b0 x + b1 x1 + b2 x2 − a1 y1 − a2 y2 in double. The poles have radius
    // sqrt(0.48) ≈ 0.69, so float rounding stays inside 1e-5 over all 4096 samples.
    const double y = static_cast<double>(c[0]) * xs + static_cast<double>(c[1]) * x1 + static_cast<double>(c[2]) * x2 -
                     static_cast<double>(c[3]) * y1 - static_cast<double>(c[4]) * y2;
    x2 = x1;
    x1 = xs;
    y2 = y1;
    y1 = y;
    ASSERT_NEAR(static_cast<double>(bq.process(s)), y, 1e-5);
  }
}

TEST(Biquad, StereoFrameFiltersEachChannelLikeAMonoSection) {
  const float c[5] = {0.2f, -0.31f, 0.17f, -1.2f, 0.48f};
  CBiquadSt stereo;
  CBiquadSt left;
  CBiquadSt right;
  // The stereo section takes interleaved frames of two samples. The mono sections run each
  // channel's stream on its own for comparison.
  stereo.Init(c, kInitFirst, 2);
  left.Init(c, kInitFirst, 1);
  right.Init(c, kInitFirst, 1);
  // Different seeds per channel, so any mixing between the two channel states would show.
  const std::vector<float> l = kelto::test::whiteNoise(512, 1);
  const std::vector<float> r = kelto::test::whiteNoise(512, 2);
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float in[2] = {l[i], r[i]};
    float out[2];
    stereo.processMultiChannel(in, out);
    // The two kernels add their terms in different orders.
    ASSERT_NEAR(out[0], left.process(l[i]), 1e-5f);
    ASSERT_NEAR(out[1], right.process(r[i]), 1e-5f);
  }
}

TEST(Biquad, ChannelCountIsLimitedToTheTwoChannelState) {
  const float c[5] = {2.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  CBiquadSt bq;
  // Five channels are asked for; the count is limited to the two channels of state.
  bq.Init(c, kInitFirst, 5);
  EXPECT_EQ(bq.NumChannels(), 2u);
  const float in[5] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  // The -1 sentinel shows which outputs were written.
  float out[5] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
  bq.processMultiChannel(in, out);
  // A pure gain of 2 on b0 gives 2·1 and 2·2 on the two processed channels; out[2] must keep its
  // sentinel.
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], 4.0f);
  EXPECT_FLOAT_EQ(out[2], -1.0f);
}

TEST(Biquad, NullCoefficientsGiveTheIdentityAtFirstAndKeepTheSectionAtReinit) {
  CBiquadSt bq;
  // Null coefficients at the first init leave the identity section in place.
  bq.Init(nullptr, kInitFirst, 1);
  EXPECT_FLOAT_EQ(bq.process(0.7f), 0.7f);
  EXPECT_FLOAT_EQ(bq.process(-0.2f), -0.2f);
  const float c[5] = {0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
  bq.Set(c);
  // A reinit with null coefficients keeps what Set stored (gain 0.5) rather than going back to the
  // identity.
  bq.Init(nullptr, kInitReinit, 1);
  EXPECT_FLOAT_EQ(bq.process(1.0f), 0.5f);
}

TEST(Biquad, SetActsAfterTheOwnersHandOver) {
  // An owner module with a section as its child, run by the chain.
  class Owner : public CQuorBaseClass {
   public:
    Owner() {
      InitBaseClass(4, kFs, kInitFirst);
      SetPrepareBypass(0);
      const float half[5] = {0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
      section.Init(half, kInitFirst, 1);
      // Registered as a child, the section's coefficients are handed over by the owner's switch,
      // not by its own.
      RegisterChildToFatherDoubleBuffer(&section);
    }
    // Channel 0 runs through the section and channel 1 is copied. Only out[0], the first frame's
    // channel 0, is checked.
    static void Run(CQuorBaseClass& m, uint32_t, float* in, float* out, uint32_t) {
      auto& o = static_cast<Owner&>(m);
      out[0] = o.section.process(in[0]);
      out[1] = in[1];
    }
    CBiquadSt section;
  } owner;
  kelto::dsp::testing::EffectChainHarness chain;
  chain.Register(owner, &Owner::Run);
  // Double buffering is set up and enabled for every registered module before the first block.
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  std::vector<float> in(8, 1.0f);
  std::vector<float> out(8, 0.0f);
  // Four frames of two interleaved channels, hence eight floats.
  chain.ProcessBlock(in.data(), out.data(), 4);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  const float quarter[5] = {0.25f, 0.0f, 0.0f, 0.0f, 0.0f};
  owner.section.Set(quarter);
  chain.ProcessBlock(in.data(), out.data(), 4);
  EXPECT_FLOAT_EQ(out[0], 0.5f);  // not handed over yet
  // The owner's switch makes the child's prepared 0.25 current. With no delay or feedback terms
  // the very next sample shows it.
  owner.SwitchCoefs();
  chain.ProcessBlock(in.data(), out.data(), 4);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
}

// ---- designers ----------------------------------------------------------------------------

struct MitraCase {
  int type;
  float gainDb;
};

class Mitra : public ::testing::TestWithParam<MitraCase> {};

TEST_P(Mitra, ReachesTheGainAtTheCentreAndUnityAtTheEnds) {
  const MitraCase& mc = GetParam();
  for (const float f : {100.0f, 1000.0f, 8000.0f}) {
    float c[5];
    // The third argument is the Q that the edge-case test varies.
    CBiquadSt::ComputeMitraBiquad(mc.type, f, 1.5f, mc.gainDb, kFs, c);
    // The section must reach its dB gain at its own centre within a thousandth of a decibel, for
    // each of the three frequencies.
    EXPECT_NEAR(SectionDb(c, f, kFs), static_cast<double>(mc.gainDb), 1e-3) << f;
    // Exactly 1 in the design; single-precision coefficients of a narrow
    // low-frequency section leave a few thousandths of a decibel.
    EXPECT_NEAR(SectionDb(c, 0.0, kFs), 0.0, 1e-2) << f;
    EXPECT_NEAR(SectionDb(c, kNyquist, kFs), 0.0, 1e-2) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Biquad, Mitra,
                         ::testing::Values(MitraCase{0, -12.0f}, MitraCase{0, 6.0f}, MitraCase{0, 12.0f},
                                           MitraCase{1, -12.0f}, MitraCase{1, 6.0f}, MitraCase{1, 12.0f}),
                         [](const ::testing::TestParamInfo<MitraCase>& p) {
                           // The gain is offset by 100 so the name has no minus sign: type 0 at
                           // -12 dB is named Type0Gain88.
                           return "Type" + std::to_string(p.param.type) + "Gain" +
                                  std::to_string(static_cast<int>(p.param.gainDb + 100.0f));
                         });

TEST(Biquad, MitraEdgeCases) {
  for (const int type : {0, 1}) {
    float c[5];
    // A gain of 0 dB must give the exact identity for both types, not a near-identity.
    CBiquadSt::ComputeMitraBiquad(type, 1000.0f, 1.0f, 0.0f, kFs, c);
    EXPECT_EQ(c[0], 1.0f);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(c[i], 0.0f);
  }
  float above[5];
  float nyquist[5];
  CBiquadSt::ComputeMitraBiquad(0, 30000.0f, 1.0f, 6.0f, kFs, above);
  CBiquadSt::ComputeMitraBiquad(0, 24000.0f, 1.0f, 6.0f, kFs, nyquist);
  // A centre above Nyquist gives bit-identical coefficients to one at 24 kHz.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(above[i], nyquist[i]);
  float tinyQ[5];
  float zeroQ[5];
  float negativeQ[5];
  CBiquadSt::ComputeMitraBiquad(0, 1000.0f, 1e-6f, 6.0f, kFs, tinyQ);
  CBiquadSt::ComputeMitraBiquad(0, 1000.0f, 0.0f, 6.0f, kFs, zeroQ);
  CBiquadSt::ComputeMitraBiquad(0, 1000.0f, -2.0f, 6.0f, kFs, negativeQ);
  for (int i = 0; i < 5; ++i) {
    // A Q of 1e-6, 0 or -2 gives one and the same section, so tiny and nonpositive values share a
    // lower bound.
    EXPECT_EQ(tinyQ[i], zeroQ[i]);
    EXPECT_EQ(negativeQ[i], zeroQ[i]);
  }
  EXPECT_FLOAT_EQ(zeroQ[4], static_cast<float>((1.0 - std::tan(1.5)) / (1.0 + std::tan(1.5))));
}

struct ParamCase {
  const char* name;
  FilterParamSt p;
  double dcDb;
  double nyquistDb;
};

// |H(j w0)| of the analog section: sqrt(G1^2 + (G0 - G2)^2 Q^2); the pre-warped
// transform keeps it at the centre frequency.
double CentreDb(const FilterParamSt& p) {
  // Worked case LowShelfPlus6: g0 = 1.995, g1 = 1.413, g2 = 1, Q² = 0.5. Then 1.995 + 0.990·0.5 =
  // 2.49, so the centre lies at 3.96 dB, not at the 3 dB band gain. For PeakMinus12 it is exactly
  // -12 dB.
  const double g0 = std::pow(10.0, p.lowGain / 20.0);
  const double g1 = std::pow(10.0, p.bandGain / 20.0);
  const double g2 = std::pow(10.0, p.highGain / 20.0);
  return 10.0 * std::log10(g1 * g1 + (g0 - g2) * (g0 - g2) * p.Q * p.Q);
}

class Parametric : public ::testing::TestWithParam<ParamCase> {};

TEST_P(Parametric, ReachesItsGainsWhereTheTermsDominate) {
  const ParamCase& pc = GetParam();
  float c[5];
  // The designer reads the description through a pointer and writes five floats.
  CBiquadSt::ComputeParametricToBiquad(&pc.p, kFs, c);
  EXPECT_NEAR(SectionDb(c, 0.0, kFs), pc.dcDb, 1e-3);
  EXPECT_NEAR(SectionDb(c, pc.p.frequency, kFs), CentreDb(pc.p), 1e-3);
  EXPECT_NEAR(SectionDb(c, kNyquist, kFs), pc.nyquistDb, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Biquad, Parametric,
    // Peaking sections (g at the centre) and low and high shelves (g at DC or fs/2).
    ::testing::Values(ParamCase{"PeakMinus12", {1000.0, 2.0, 0.0, -12.0, 0.0}, 0.0, 0.0},
                      ParamCase{"PeakPlus6", {3000.0, 0.7, 0.0, 6.0, 0.0}, 0.0, 0.0},
                      ParamCase{"PeakPlus12", {200.0, 4.0, 0.0, 12.0, 0.0}, 0.0, 0.0},
                      ParamCase{"LowShelfMinus12", {500.0, 0.70710678, -12.0, -6.0, 0.0}, -12.0, 0.0},
                      ParamCase{"LowShelfPlus6", {500.0, 0.70710678, 6.0, 3.0, 0.0}, 6.0, 0.0},
                      ParamCase{"LowShelfPlus12", {300.0, 0.5, 12.0, 6.0, 0.0}, 12.0, 0.0},
                      ParamCase{"HighShelfMinus12", {4000.0, 0.70710678, 0.0, -6.0, -12.0}, 0.0, -12.0},
                      ParamCase{"HighShelfPlus6", {4000.0, 0.70710678, 0.0, 3.0, 6.0}, 0.0, 6.0},
                      ParamCase{"HighShelfPlus12", {6000.0, 1.0, 0.0, 6.0, 12.0}, 0.0, 12.0}),
    [](const ::testing::TestParamInfo<ParamCase>& p) { return std::string(p.param.name); });

TEST(Biquad, SingularParametricDescriptionsGiveThePassThroughSection) {
  for (const FilterParamSt p : {FilterParamSt{0.0, 1.0, 6.0, 6.0, 6.0}, FilterParamSt{1000.0, 0.0, 0.0, 6.0, 0.0}}) {
    float c[5];
    CBiquadSt::ComputeParametricToBiquad(&p, kFs, c);
    // Exact identity {1, 0, 0, 0, 0} for both singular descriptions.
    EXPECT_EQ(c[0], 1.0f);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(c[i], 0.0f);
  }
}

// A band at or above Nyquist (a 16 kHz band at a 22.05 kHz device rate) sits
// just below it: the section stays stable and keeps its DC gain.
TEST(Biquad, ParametricBandsAboveNyquistStayStable) {
  for (const double fs : {8000.0, 22050.0, 32000.0}) {
    for (const double f : {fs / 2.0, 16000.0, 30000.0}) {
      // The low gain of -6 dB is what the DC check below expects, whichever fs and band frequency
      // are used.
      const FilterParamSt p{f, 0.7, -6.0, 6.0, 3.0};
      float c[5];
      CBiquadSt::ComputeParametricToBiquad(&p, static_cast<float>(fs), c);
      SCOPED_TRACE("fs " + std::to_string(fs) + ", f " + std::to_string(f));
      EXPECT_LT(filters_test::MaxPoleRadius(c[3], c[4]), 0.9999);
      EXPECT_NEAR(SectionDb(c, 0.0, fs), -6.0, 1e-3);
    }
  }
}

TEST(Biquad, NormaliseEqSecScalesTheNumeratorByAPowerOfTwo) {
  struct Case {
    float in[5];
    float out[3];
    int shift;
  };
  // The shift is the smallest that brings the largest |b| to at most 2. For -9: 4.5, 2.25, then
  // 1.125 after three halvings. {2, 0, 0} needs none. a1 and a2 are never touched.
  const Case cases[] = {
      {{3.0f, 1.0f, 0.5f, 0.1f, 0.2f}, {1.5f, 0.5f, 0.25f}, 1},
      {{2.0f, 0.0f, 0.0f, 0.3f, 0.4f}, {2.0f, 0.0f, 0.0f}, 0},
      {{0.0f, -9.0f, 0.0f, 0.0f, 0.0f}, {0.0f, -1.125f, 0.0f}, 3},
      {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0},
  };
  for (const Case& c : cases) {
    float v[5];
    std::copy(c.in, c.in + 5, v);
    // The shift starts at -1, so cases expecting 0 prove it was written.
    int shift = -1;
    CBiquadSt::NormaliseEqSec(v, &shift);
    EXPECT_EQ(shift, c.shift);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.out[i]);
    EXPECT_EQ(v[3], c.in[3]);
    EXPECT_EQ(v[4], c.in[4]);
  }
  float inf[5] = {INFINITY, 0.0f, 0.0f, 0.0f, 0.0f};
  int shift = 0;
  // Halving never brings infinity to 2 or below; the call must still return, with a positive
  // shift.
  CBiquadSt::NormaliseEqSec(inf, &shift);  // terminates
  EXPECT_GT(shift, 0);
}

}  // namespace
