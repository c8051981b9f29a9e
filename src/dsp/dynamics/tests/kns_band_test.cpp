// One noise-suppressor band: its time constants and threshold offset, the
// estimator against a literal reference, the detector and equaliser responses,
// and the kernels' pass-through and light behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "KNSBand.h"
#include "KNSKernels.h"
#include "testsupport.h"

namespace {

constexpr float kFs = 48000.0f;
constexpr double kFsD = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// Reads the prepare-side coefficient block, the one that setters such as SetDecimation write into,
// so setter results can be checked without copying to the current buffer.
const KnsBandCoefs& Coefs(const cKNSBand& b) { return *b.PrepareCoefs<KnsBandCoefs>(); }

// A band as the suppressor sets one up: 1 kHz, staggered sections, processing.
void SetUpBand(cKNSBand& b, int channels = 1) {
  b.Init(kFs, channels, kInitFirst);
  b.SetBand(1000.0f, 0.9f, 0, 1.3f);
  b.SetAdaptThrPosition(0.2f);
  b.SetMinAdaptReduction(-6.0f);
  b.SetSmoothing(50.0f);
  b.SetByPassValue(0);
}

TEST(KnsBand, TimeConstantsAt48kHz) {
  cKNSBand b;
  b.Init(kFs, 1, kInitFirst);
  // The expected pole equals exp(-1/2400), because 50 ms at 48 kHz is 2400 samples.
  EXPECT_NEAR(b.TimeCoef(50.0f), 0.999583423f, 2e-9f);
  EXPECT_NEAR(Coefs(b).mNoiseFall, 0.999583423f, 2e-9f);
  // The noise rise factor sits just above 1, at 2 - TimeCoef(1000 ms), so the noise floor grows by
  // a fixed ratio per sample instead of being smoothed toward a target.
  EXPECT_NEAR(Coefs(b).mNoiseRise, 1.00002086f, 2e-9f);
  EXPECT_NEAR(Coefs(b).mGainRise, 0.991357028f, 2e-9f);
  // These amplitudes are -130 dB, -110 dB and +35 dB.
  EXPECT_FLOAT_EQ(Coefs(b).mLevelFloor, 3.1622776e-07f);
  EXPECT_FLOAT_EQ(Coefs(b).mGateLevel, 3.1622776e-06f);
  EXPECT_FLOAT_EQ(Coefs(b).mThrCeiling, 56.23413f);

  b.SetDecimation(2);
  EXPECT_EQ(b.Decimation(), 2);
  // At decimation 2 each step covers two samples, so 50 ms becomes 1200 steps and the pole becomes
  // exp(-1/1200).
  EXPECT_NEAR(Coefs(b).mNoiseFall, 0.999167025f, 2e-9f);
  // Anything but 2 means full rate.
  b.SetDecimation(3);
  EXPECT_EQ(b.Decimation(), 1);
  EXPECT_NEAR(Coefs(b).mNoiseFall, 0.999583423f, 2e-9f);
}

TEST(KnsBand, DecimationReplacesScaledCoefficientsByDefaults) {
  cKNSBand b;
  b.Init(kFs, 1, kInitFirst);
  b.SetSmoothing(57.0f);
  auto* c = b.PrepareCoefs<KnsBandCoefs>();
  c->mNoiseRise = 1.5f;
  c->mGainRise = 0.5f;
  // Even the full-rate call overwrites the hand-edited coefficients with the defaults: noise rise
  // from 1000 ms, gain rise from 2.4 ms and gain fall from six times the smoothing.
  b.SetDecimation(1);
  EXPECT_FLOAT_EQ(c->mNoiseRise, 2.0f - b.TimeCoef(1000.0f));
  EXPECT_FLOAT_EQ(c->mGainRise, b.TimeCoef(2.4f));
  EXPECT_FLOAT_EQ(c->mGainFall, b.TimeCoef(6.0f * 57.0f));
}

TEST(KnsBand, TimeThatIsNotPositiveGivesAnInstantSmoother) {
  cKNSBand b;
  b.Init(kFs, 1, kInitFirst);
  // A zero or negative time gives a pole of 0, so the smoother jumps straight to its target.
  EXPECT_EQ(b.TimeCoef(0.0f), 0.0f);
  EXPECT_EQ(b.TimeCoef(-5.0f), 0.0f);
  // A negative smoothing would otherwise give a gain pole above 1.
  b.SetSmoothing(-10.0f);
  EXPECT_EQ(Coefs(b).mGainFall, 0.0f);
}

TEST(KnsBand, ThresholdOffsetFollowsPositionAndOffset) {
  struct Case {
    float position;
    float offsetDb;
    float expectedDb;
  };
  // The offset in dB is position times offset, capped at 25 dB. A product of exactly zero gives
  // -40 dB rather than 0 dB.
  const Case cases[] = {
      {0.2f, 6.0f, 1.2f},    // the defaults
      {0.0f, 6.0f, -40.0f},  // position 0: far under the noise floor
      {0.5f, 0.0f, -40.0f},  // an exactly zero product as well
      {1.0f, 30.0f, 25.0f},  // limited to 25 dB
      {0.5f, -10.0f, -5.0f},
  };
  for (const Case& c : cases) {
    cKNSBand b;
    b.Init(kFs, 1, kInitFirst);
    b.SetOffsetThrAboveNoise(c.offsetDb);
    b.SetAdaptThrPosition(c.position);
    // The check is made on linear gain, so 1.2 dB must come out as 10^(1.2/20) ≈ 1.148.
    EXPECT_NEAR(Coefs(b).mThrOffsetGain, std::pow(10.0f, c.expectedDb / 20.0f), 1e-6f)
        << c.position << " " << c.offsetDb;
  }
}

TEST(KnsBand, ExpanderDepthIsScaled) {
  // A depth of zero stays zero, and -24 dB maps to -13.95 dB, the same depth whose gain Init
  // leaves in the coefficients.
  EXPECT_EQ(cKNSBand::ScaleMaxAtten(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(cKNSBand::ScaleMaxAtten(-24.0f), -13.95f);
  EXPECT_FLOAT_EQ(cKNSBand::ScaleMaxAtten(6.0f), 2.3f);
  cKNSBand b;
  b.Init(kFs, 1, kInitFirst);
  EXPECT_NEAR(Coefs(b).mExpanderGain, std::pow(10.0f, -13.95f / 20.0f), 1e-7f);
  // Writing mExpanderDb directly changes nothing until SetExpander recomputes the gain, which is
  // exactly 1 at 0 dB.
  b.mExpanderDb = 0.0f;
  b.SetExpander();
  EXPECT_EQ(Coefs(b).mExpanderGain, 1.0f);
}

// The estimator written out step by step, as a reviewer would check it.
struct ReferenceEstimator {
  // Every tracker starts at the -110 dB gate level, and the floor and the gain start at unity.
  float E = 3.1622776e-06f, N = 3.1622776e-06f, L = 3.1622776e-06f, M = 1.0f, G = 1.0f;

  void Step(const KnsBandCoefs& c, float x, float refNoise, float thrFactor, float lr, float ilr) {
    // The level floor keeps a above zero even for silent input, so E can never fall below it.
    const float a = std::fabs(x) + c.mLevelFloor;
    // The attack is instant: a rising input makes k zero and E jumps to a, while a falling input
    // decays with the pole 2 - mPeakRise.
    const float k = a <= E ? 2.0f - c.mPeakRise : 0.0f;
    E = k * E + (1.0f - k) * a;
    float fN = 1.0f, fL = 1.0f, kM0 = 1.0f;
    // Below the gate all factors stay at 1, so N and L hold and M can only move upward through
    // mFloorRise.
    if (E >= c.mGateLevel) {
      fN = E > N ? c.mNoiseRise : c.mNoiseFall;
      fL = E > L ? c.mPeakRise : c.mPeakFall;
      kM0 = c.mFloorFall;
    }
    N = N * fN;
    // Ta uses L before this frame's update while N has already been updated. Tb lowers the ceiling
    // from 56.23·N to about 12.1·N once lr reaches 400, where lr² hits the 160000 clamp.
    const float Ta = ilr * L * c.mAdaptThrPosition * lr;
    const float Tb = (c.mThrCeiling - 0.000275786f * std::min(lr * lr, 160000.0f)) * N;
    L = L * fL;
    // However small Ta or Tb become, the threshold never drops below mThrOffsetGain·N.
    const float T = std::max(c.mThrOffsetGain * N, std::min(Ta, Tb) + c.mThrFloor) * thrFactor;
    const float m = std::min(c.mExpanderGain * refNoise / N, c.mMinAdaptReductionGain);
    // This is a fourth-order knee: g is 0.5 when a equals T, near 1 when a is far below T, and
    // near 0 when a is far above it.
    const float g = std::pow(T, 4.0f) / (std::pow(a, 4.0f) + std::pow(T, 4.0f));
    const float kM = M < m ? c.mFloorRise : kM0;
    M = kM * M + (1.0f - kM) * m;
    // The target gain 1 - g²(1 - M) stays at 1 for loud samples and sinks toward the floor M for
    // quiet ones.
    const float t = 1.0f - g * g + M * g * g;
    // The gain rises with mGainRise and falls with mGainFall.
    const float kG = t > G ? c.mGainRise : c.mGainFall;
    G = kG * G + (1.0f - kG) * t;
  }
};

TEST(KnsBand, EstimatorMatchesTheStepByStepReference) {
  cKNSBand b;
  SetUpBand(b);
  const KnsBandCoefs& c = *b.CurrentCoefs<KnsBandCoefs>();
  ReferenceEstimator ref;
  // Silence, a loud burst, a quiet stretch and silence again.
  std::vector<float> x = kelto::test::whiteNoise(40000, 7u, 0.2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i < 2000 || i >= 36000) x[i] = 0.0f;
    if (i >= 12000 && i < 36000) x[i] *= 0.01f;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float refNoise = 2e-4f;
    // The threshold factor alternates every 5000 samples between 1 and 1.4125376, which is +3 dB.
    const float thr = (i / 5000) % 2 == 0 ? 1.0f : 1.4125376f;
    // lr cycles from 1 to 700, so lr² passes the 160000 clamp whenever lr is above 400.
    const float lr = 1.0f + static_cast<float>(i % 700);
    float xi = x[i];
    b.EstimateBandNR(xi, refNoise, thr, lr, 1.0f / lr);
    ref.Step(c, x[i], refNoise, thr, lr, 1.0f / lr);
    // EstimateBandNR takes the sample by reference, yet it must leave the sample unchanged.
    ASSERT_EQ(xi, x[i]);
    const float tol = 2e-5f;
    // The trackers span many decades and are compared with a relative tolerance, while M and G
    // stay near unity and use an absolute one.
    ASSERT_NEAR(b.Envelope(), ref.E, tol * ref.E) << i;
    ASSERT_NEAR(b.NoiseFloor(), ref.N, tol * ref.N) << i;
    ASSERT_NEAR(b.PeakLevel(), ref.L, tol * ref.L) << i;
    ASSERT_NEAR(b.AdaptFloor(), ref.M, 1e-5f) << i;
    ASSERT_NEAR(b.Gain(), ref.G, 1e-5f) << i;
  }
}

TEST(KnsBand, SilentSideChainHoldsTheTrackersAndOnlyRaisesTheFloor) {
  cKNSBand b;
  SetUpBand(b);
  // A loud stretch first so that N and L sit well above the gate.
  for (float v : kelto::test::whiteNoise(4800, 3u, 0.5)) {
    float x = v;
    b.EstimateBandNR(x, 1e-3f, 1.0f, 10.0f, 0.1f);
  }
  float lastM = b.AdaptFloor();
  float N = 0.0f, L = 0.0f;
  bool gated = false;
  // 96000 silent samples is two seconds.
  for (int i = 0; i < 96000; ++i) {
    float x = 0.0f;
    b.EstimateBandNR(x, 1e-3f, 1.0f, 10.0f, 0.1f);
    ASSERT_GE(b.Envelope(), 3.1622776e-07f);
    if (b.Envelope() < 3.1622776e-06f) {
      // From the second gated frame on, N and L must be bit-identical to the previous frame and M
      // must not decrease.
      if (gated) {
        ASSERT_EQ(b.NoiseFloor(), N);
        ASSERT_EQ(b.PeakLevel(), L);
        ASSERT_GE(b.AdaptFloor(), lastM);
      }
      gated = true;
      N = b.NoiseFloor();
      L = b.PeakLevel();
    }
    lastM = b.AdaptFloor();
  }
  EXPECT_TRUE(gated);
  // With zero input, a equals the level floor, so E settles exactly onto it.
  EXPECT_NEAR(b.Envelope(), 3.1622776e-07f, 1e-9f);
}

TEST(KnsBand, PositionZeroKeepsTheBandNearUnity) {
  cKNSBand b;
  SetUpBand(b);
  // Position 0 gives a threshold offset of -40 dB and makes Ta zero, so the threshold sits far
  // under the noise and the gain stays near 1.
  b.SetAdaptThrPosition(0.0f);
  b.CopyCoefsFromPrepareToCurrentBuffer();
  float minGain = 1.0f;
  for (float v : kelto::test::whiteNoise(48000, 11u, 0.3)) {
    float in[2] = {v, 0.0f};
    float out[2] = {0.0f, 0.0f};
    b.processBandMono(in, out, in, &in[1], 1e-3f, 1.0f, 1.0f, 1.0f);
    minGain = std::min(minGain, b.mAttenMeter);
  }
  // Over one second of noise the attenuation meter must never fall below 0.97.
  EXPECT_GT(minGain, 0.97f);
}

TEST(KnsBand, DetectorIsTheBandPassOfTheFilter) {
  cKNSBand b;
  SetUpBand(b);
  const auto& f = *b.Filter().CurrentCoefs<DynamicsFilterCoefs>();
  for (double hz : {250.0, 1000.0, 4000.0}) {
    // The twelve floats are three 4-float states, passed as three separate pointers.
    float s[12] = {};
    const std::vector<float> x = kelto::test::sine(48000, hz, kFs);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = kns::BandDetector(0.5f * x[i], f.mDetCoefs, s, s + 4, s + 8);
    // Only the second half second is measured, after the filter has settled.
    const std::span<const float> tail(y.data() + 24000, 24000);
    const double measuredDb = kelto::test::toDb(kelto::test::magnitudeAt(tail, hz, kFs));
    // The kernel's level must match the analytic band-pass magnitude at ω = 2π·hz/fs within 0.05
    // dB.
    EXPECT_NEAR(measuredDb, b.Filter().GetBandPassStructureResponseMagnitude(2.0 * kPi * hz / kFsD), 0.05)
        << hz;
  }
}

TEST(KnsBand, EqualiserAppliesTheGainAroundTheBandFrequency) {
  cKNSBand b;
  SetUpBand(b);
  const auto& f = *b.Filter().CurrentCoefs<DynamicsFilterCoefs>();
  for (float g : {1.0f, 0.5f, 0.1f}) {
    for (double hz : {300.0, 1000.0, 3000.0}) {
      float s[12] = {};
      const std::vector<float> x = kelto::test::sine(48000, hz, kFs);
      std::vector<float> y(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) y[i] = kns::BandEqualiser(0.5f * x[i], g, f.mApCoefs, s);
      const std::span<const float> tail(y.data() + 24000, 24000);
      // The measured linear magnitude must match GetGainAtFc within 2e-4.
      EXPECT_NEAR(kelto::test::magnitudeAt(tail, hz, kFs), b.Filter().GetGainAtFc(g, hz), 2e-4) << g << " " << hz;
    }
  }
}

TEST(KnsBand, BypassKernelCopiesBothChannelsAndReportsUnity) {
  cKNSBand b;
  SetUpBand(b, 2);
  b.SetByPassValue(1);
  b.CopyCoefsFromPrepareToCurrentBuffer();
  // Bypass value 1 selects kernel mode 0 once the coefficients have been copied to the current
  // buffer.
  EXPECT_EQ(b.CurrentMode(), 0u);
  float in[2] = {0.25f, -0.75f};
  float out[2] = {0.0f, 0.0f};
  // The meter is preset to 0.3 so that the bypass kernel's reset to 1 can be seen.
  b.mAttenMeter = 0.3f;
  b.Process(in, out, in, &in[1], 1e-3f, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -0.75f);
  EXPECT_EQ(b.mAttenMeter, 1.0f);
}

TEST(KnsBand, KernelFollowsTheChannelCount) {
  cKNSBand b;
  SetUpBand(b, 1);
  b.CopyCoefsFromPrepareToCurrentBuffer();
  EXPECT_EQ(b.KernelFor(1), &cKNSBand::processBandMono);
  b.SetNumChannels(2);
  // KernelFor follows the band's channel count, not its argument.
  EXPECT_EQ(b.KernelFor(1), &cKNSBand::processBandStereo);
  // The mono kernel leaves channel 1 alone; the stereo one filters it.
  float in[2] = {0.5f, 0.5f};
  // The outputs are preset to 9 so that an untouched channel can be detected.
  float out[2] = {9.0f, 9.0f};
  b.processBandMono(in, out, in, &in[1], 1e-3f, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(out[1], 9.0f);
  b.processBandStereo(in, out, in, &in[1], 1e-3f, 1.0f, 1.0f, 1.0f);
  EXPECT_NE(out[1], 9.0f);
}

TEST(KnsBand, LightKernelEstimatesOnlyOnUpdateFrames) {
  cKNSBand b;
  SetUpBand(b, 2);
  b.SetDecimation(2);
  b.CopyCoefsFromPrepareToCurrentBuffer();
  const std::vector<float> noise = kelto::test::whiteNoise(4000, 5u, 0.3);
  for (std::size_t i = 0; i < noise.size(); ++i) {
    float in[2] = {noise[i], -noise[i] * 0.5f};
    float out[2];
    const float E = b.Envelope(), N = b.NoiseFloor(), L = b.PeakLevel(), M = b.AdaptFloor(), G = b.Gain();
    // With decimation 2 the estimator is asked to update on even frames only.
    const int update = static_cast<int>(i % 2 == 0);
    b.processBandStereo_LIGHT(in, out, in, 1e-3f, update);
    if (update == 0) {
      ASSERT_EQ(b.Envelope(), E);
      ASSERT_EQ(b.NoiseFloor(), N);
      ASSERT_EQ(b.PeakLevel(), L);
      ASSERT_EQ(b.AdaptFloor(), M);
      ASSERT_EQ(b.Gain(), G);
      // Between updates the meter reports the held gain, and on an update it reports the mean of
      // the gains before and after.
      ASSERT_EQ(b.mAttenMeter, G);
    } else {
      // For example, gains of 0.8 and then 0.6 give a meter reading of 0.7.
      ASSERT_EQ(b.mAttenMeter, (G + b.Gain()) * 0.5f);
    }
  }
}

}  // namespace
