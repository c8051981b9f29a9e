// The compressor and limiter core: time constants, intensity, the static
// curves, the gain smoothing and the refusals that keep the gain finite.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "PolyCompSt.h"
#include "testsupport.h"

namespace {

// Reads the coefficient block that the setters write into, which is not necessarily the block a
// running kernel reads (see the hand-over test below).
const PolyCompCoefs& Coefs(const CPolyCompSt& c) { return *c.PrepareCoefs<PolyCompCoefs>(); }

// A core at fs with instant gain and envelope, so a kernel returns its target.
void InitInstant(CPolyCompSt& c, float fs = 48000.0f) {
  // The second argument is the limiter threshold in dB. The fourth sets the intensity, so 32 here
  // gives a ratio between the 0.25 and 0.5 ends.
  c.Init(fs, 0.0f, 1.0f, 32.0f, kInitFirst);
  c.SetTcAttackMs(0.0f);
  c.SetTcRelMs(0.0f);
}

// At 44.1 kHz the defaults trace as follows. Both envelope coefficients are exp(-1/220.5), a 5 ms
// constant. The gain attack is 1 - exp(-1/22.05), a 0.5 ms constant. The gain release spans 441
// samples, which is 10 ms. The -6 dB limiter gives 10^(-6/20) = 0.501187.
TEST(PolyComp, InitAt44100SetsTheDefaultTimeConstants) {
  CPolyCompSt c;
  c.Init(44100.0f, -6.0f, 1.0f, 32.0f, kInitFirst);
  const auto& k = Coefs(c);
  EXPECT_NEAR(k.EnvAtk, 0.995475f, 1e-6f);
  EXPECT_NEAR(k.GainAtk, 0.044338f, 1e-6f);
  EXPECT_NEAR(k.EnvRel, k.EnvAtk, 1e-7f);
  EXPECT_NEAR(k.GainRel, 1.0 - std::exp(-1.0 / 441.0), 1e-6);
  EXPECT_NEAR(k.LimThreshold, 0.501187f, 1e-6f);
  EXPECT_EQ(c.mReleaseMs, 10.0);
  EXPECT_EQ(c.mGain, 1.0f);
  EXPECT_EQ(c.mMakeUpGain, 1.0f);
  EXPECT_EQ(c.CurrentBypass(), 0);
}

// Ratio rises from 0.25 to 0.5 as intensity goes from 0 to 100, and is held at those ends for -50
// and 250. Threshold is 2^(-4/ratio), so T^ratio is 2^-4 = 0.0625 in every case, matching
// NormGain. For example, 50 gives ratio 0.375 and threshold 2^-10.67.
TEST(PolyComp, IntensitySetsRatioAndThreshold) {
  struct Case {
    float intensity;
    float ratio;
    float threshold;
  };
  const Case cases[] = {
      {-50.0f, 0.25f, std::exp2(-16.0f)}, {0.0f, 0.25f, std::exp2(-16.0f)},   {50.0f, 0.375f, std::exp2(-4.0f / 0.375f)},
      {100.0f, 0.5f, std::exp2(-8.0f)},   {250.0f, 0.5f, std::exp2(-8.0f)},
  };
  for (const Case& t : cases) {
    CPolyCompSt c;
    c.Init(48000.0f, 0.0f, 1.0f, 32.0f, kInitFirst);
    c.SetIntensity(t.intensity);
    const auto& k = Coefs(c);
    EXPECT_FLOAT_EQ(k.Ratio, t.ratio) << t.intensity;
    EXPECT_FLOAT_EQ(k.Threshold, t.threshold) << t.intensity;
    EXPECT_EQ(k.KneeOffset, k.Threshold);
    EXPECT_NEAR(k.NormGain, 0.0625f, 1e-6f) << t.intensity;
  }
}

// 20 ms at 48 kHz is 960 samples, so GainAtk = 1 - exp(-1/960). The envelope uses 22 ms for its
// attack, and for its release it uses 100 ms, half the 200 ms release.
TEST(PolyComp, TimeSettersFollowTheirFormulas) {
  CPolyCompSt c;
  c.Init(48000.0f, 0.0f, 1.0f, 32.0f, kInitFirst);
  c.SetTcAttackMs(20.0f);
  c.SetTcRelMs(200.0f);
  const auto& k = Coefs(c);
  EXPECT_NEAR(k.GainAtk, 1.0 - std::exp(-1.0 / (0.020 * 48000.0)), 1e-7);
  EXPECT_NEAR(k.EnvAtk, std::exp(-1.0 / (0.022 * 48000.0)), 1e-6);
  EXPECT_NEAR(k.GainRel, 1.0 - std::exp(-1.0 / (0.200 * 48000.0)), 1e-8);
  EXPECT_NEAR(k.EnvRel, std::exp(-1.0 / (0.100 * 48000.0)), 1e-6);
  EXPECT_EQ(c.mAttackMs, 20.0);
  EXPECT_EQ(c.mReleaseMs, 200.0);
}

// A negative or NaN time becomes instant. The gain attack coefficient becomes 1, so the gain jumps
// straight to its target. The envelope release becomes 0, so the envelope keeps no memory. All
// four coefficients stay inside [0, 1].
TEST(PolyComp, NegativeTimesAreClampedToInstant) {
  CPolyCompSt c;
  c.Init(48000.0f, 0.0f, 1.0f, 32.0f, kInitFirst);
  for (const float ms : {-5.0f, std::numeric_limits<float>::quiet_NaN()}) {
    c.SetTcAttackMs(ms);
    c.SetTcRelMs(ms);
    const auto& k = Coefs(c);
    for (const float v : {k.GainAtk, k.GainRel, k.EnvAtk, k.EnvRel}) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
    EXPECT_EQ(k.GainAtk, 1.0f);
    EXPECT_EQ(k.EnvRel, 0.0f);
  }
  EXPECT_EQ(c.ComputeTc(-2.0f, 48000.0f), 1.0f);
  // The one-argument form treats a negative rate the same way.
  EXPECT_EQ(ComputeTc(-48000.0f), 1.0f);
}

TEST(PolyComp, HelperFunctions) {
  // ComputeTc(fs) is the 5 ms coefficient, since 0.005 × 44100 = 220.5 samples. OffsetFromRatio(r)
  // equals 2^(-4/r): 0.5 gives 2^-8 and 1.0 gives 2^-4.
  EXPECT_NEAR(ComputeTc(44100.0f), 1.0 - std::exp(-1.0 / 220.5), 1e-6);
  EXPECT_EQ(OffsetFromRatio(0.5f), 0.00390625f);
  EXPECT_EQ(OffsetFromRatio(1.0f), 0.0625f);
  CPolyCompSt c;
  c.Init(48000.0f, 0.0f, 1.0f, 0.0f, kInitFirst);  // ratio 0.25
  EXPECT_EQ(c.OffsetFromRatio(), std::exp2(-16.0f));
  EXPECT_NEAR(c.ComputeTc(0.005f, 48000.0f), 1.0 - std::exp(-1.0 / 240.0), 1e-7);
}

// With the hard knee the offset is 0. A level at or below T gives 1, and above it the target is
// (T/level)^r. Worked: T = 0.1 at -20 dB and r = 0.5, so level 0.4 gives sqrt(0.25) = 0.5.
TEST(PolyComp, HardKneeIsUnityAtOrBelowThreshold) {
  CPolyCompSt c;
  InitInstant(c);
  c.mHardKnee = 1;
  c.SetRatio(0.5f);
  c.SetCompressorThreshold(-20.0f);
  const float t = Coefs(c).Threshold;
  EXPECT_EQ(Coefs(c).KneeOffset, 0.0f);
  for (const float level : {0.0f, 1e-4f, 0.05f, t}) {
    EXPECT_EQ(c.processClasicCompressor(level), 1.0f) << level;
  }
  // At full scale the target is T^r.
  EXPECT_FLOAT_EQ(c.processClasicCompressor(1.0f), std::pow(t, 0.5f));
  EXPECT_FLOAT_EQ(c.processClasicCompressor(0.4f), std::pow(t / 0.4f, 0.5f));
}

// The soft knee adds T to the level before the power law: v = min(1, level + T). Level 0 gives v =
// T and gain 1. Level 1.5 clamps v to 1, giving the full-scale T^r.
TEST(PolyComp, SoftKneeBendsFromUnityToThePowerLaw) {
  CPolyCompSt c;
  InitInstant(c);
  c.SetRatio(0.75f);
  c.SetCompressorThreshold(-30.0f);
  const float t = Coefs(c).Threshold;
  for (const float level : {0.0f, 0.001f, 0.03f, 0.3f, 0.9f, 1.5f}) {
    const float v = std::min(1.0f, level + t);
    const float expected = std::pow(t / v, 0.75f);
    EXPECT_NEAR(c.processClasicCompressor(level), expected, 1e-6f * expected) << level;
  }
}

// Ratio 0 turns compression off. An out-of-range ratio such as 1.5 is stored as 0, not clamped to
// 1.
TEST(PolyComp, RatioZeroAndBypassLeaveTheGainAtOne) {
  CPolyCompSt c;
  c.Init(48000.0f, 0.0f, 1.0f, 32.0f, kInitFirst);
  c.SetRatio(0.0f);
  c.SetCompressorThreshold(-40.0f);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.processClasicCompressor(i % 2 ? 1.0f : 0.3f), 1.0f);
  c.SetRatio(1.5f);
  EXPECT_EQ(Coefs(c).Ratio, 0.0f);
  c.SetRatio(0.5f);
  for (int i = 0; i < 200; ++i) c.processClasicCompressor(1.0f);
  const float g = c.mGain;
  EXPECT_LT(g, 0.5f);
  // processBypass returns 1 and leaves the smoothed mGain untouched.
  EXPECT_EQ(c.processBypass(1.0f), 1.0f);
  EXPECT_EQ(c.mGain, g);
  c.SetPrepareMode(1);
  // In prepare mode 1, ProcessLevel returns 1 whatever the level.
  EXPECT_EQ(c.ProcessLevel(0.7f), 1.0f);
}

// With second argument 0 the threshold is linear, so 1.0 passes every level up to 1 at unity. With
// second argument 1 it is read in dB, and the gain is 1/(L + (1 - L)·level). For -12 dB, L ≈
// 0.251, so silence gets about 3.98 and level 0.5 about 1.6.
TEST(PolyComp, LimiterCurve) {
  CPolyCompSt c;
  InitInstant(c);
  c.SetLimThreshold(1.0f, 0);
  for (const float level : {0.0f, 0.5f, 1.0f}) EXPECT_EQ(c.processLimiter(level), 1.0f);
  c.SetLimThreshold(-12.0f, 1);
  const float l = Coefs(c).LimThreshold;
  EXPECT_FLOAT_EQ(c.processLimiter(0.0f), 1.0f / l);
  EXPECT_FLOAT_EQ(c.processLimiter(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(c.processLimiter(0.5f), 1.0f / (l + (1.0f - l) * 0.5f));
}

// These inputs all leave the previous threshold in place: linear values of 0, negative, subnormal,
// infinite or NaN, and dB values of -inf or -1000 (which is below FLT_MIN once linear).
TEST(PolyComp, ThresholdsThatWouldGiveInfiniteGainAreRefused) {
  CPolyCompSt c;
  InitInstant(c);
  c.SetRatio(1.0f);
  c.SetCompressorThreshold(-20.0f);
  const float kept = Coefs(c).Threshold;
  for (const float lin : {0.0f, -0.1f, FLT_MIN / 4.0f, std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
    c.SetCompressorThresholdLin(lin);
    EXPECT_EQ(Coefs(c).Threshold, kept) << lin;
  }
  c.SetCompressorThreshold(-std::numeric_limits<float>::infinity());
  c.SetCompressorThreshold(-1000.0f);
  EXPECT_EQ(Coefs(c).Threshold, kept);
  // The smallest accepted threshold keeps every gain finite.
  c.SetCompressorThresholdLin(FLT_MIN);
  for (const float level : {0.0f, FLT_MIN, 1e-30f, 1.0f}) EXPECT_TRUE(std::isfinite(c.processClasicCompressor(level)));
  const float keptLim = Coefs(c).LimThreshold;
  c.SetLimThreshold(0.0f, 0);
  c.SetLimThreshold(-std::numeric_limits<float>::infinity(), 1);
  EXPECT_EQ(Coefs(c).LimThreshold, keptLim);
  // A limiter threshold of -inf dB at Init still yields a finite gain at silence.
  CPolyCompSt silent;
  silent.Init(48000.0f, -std::numeric_limits<float>::infinity(), 1.0f, 32.0f, kInitFirst);
  EXPECT_TRUE(std::isfinite(silent.processLimiter(0.0f)));
}

TEST(PolyComp, TinyCoefficientsStillMoveTheGain) {
  // 1 s release at 192 kHz: near the end of the release each step is far below
  // the float resolution of the gain, yet the gain keeps following the curve
  // computed in double precision.
  CPolyCompSt c;
  c.Init(192000.0f, 0.0f, 1.0f, 32.0f, kInitFirst);
  c.mHardKnee = 1;
  c.SetTcAttackMs(0.0f);
  c.SetTcRelMs(1000.0f);
  c.SetRatio(0.5f);
  c.SetCompressorThreshold(-6.0f);
  // One full-scale sample with instant attack pulls the gain to T^r = sqrt(0.501) ≈ 0.71, below
  // the 0.75 the next line requires.
  c.processClasicCompressor(1.0f);
  ASSERT_LT(c.mGain, 0.75f);
  const PolyCompCoefs k = Coefs(c);
  float env = c.mEnv;
  double reference = static_cast<double>(c.mGain);
  // The reference repeats the kernel's steps in double with zero input. The envelope decays by
  // EnvRel and the target follows the hard-knee curve. The gain moves by GainRel when rising and
  // by GainAtk when falling.
  for (int n = 0; n < 2000000; ++n) {
    c.processClasicCompressor(0.0f);
    env = k.EnvRel * env;
    const float v = std::max(std::min(1.0f, env + k.KneeOffset), k.Threshold);
    const float target = v > k.Threshold ? std::pow(v, -k.Ratio) * k.NormGain : 1.0f;
    const double d = static_cast<double>(target) - reference;
    reference += d * static_cast<double>(d > 0.0 ? k.GainRel : k.GainAtk);
  }
  ASSERT_LT(1.0 - reference, 1e-3);  // deep in the range where plain float steps stall
  EXPECT_NEAR(static_cast<double>(c.mGain), reference, 2e-7);
}

// The setter changes only the prepared set, and GetEnvAtk keeps the old value until SwitchCoefs
// hands the new set over.
TEST(PolyComp, CoefficientsReachKernelsOnlyAfterTheHandOver) {
  CPolyCompSt c;
  c.Init(48000.0f, 0.0f, 1.0f, 32.0f, kInitFirst);
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  c.SetDoubleBufferFlags(&running, &hold);
  c.EnableDoubleBuffer();
  const float before = c.GetEnvAtk();
  c.SetTcAttackMs(50.0f);
  EXPECT_EQ(c.GetEnvAtk(), before);
  c.SwitchCoefs();
  EXPECT_NE(c.GetEnvAtk(), before);
  EXPECT_EQ(c.GetEnvAtk(), Coefs(c).EnvAtk);
}

// Both the level kernel and the limiter kernel run 4096 noise samples inside the guard, and the
// sum must stay finite.
TEST(PolyComp, KernelsAllocateNothing) {
  CPolyCompSt c;
  c.Init(48000.0f, -3.0f, 1.0f, 60.0f, kInitFirst);
  const auto noise = kelto::test::whiteNoise(4096, 2, 1.0);
  kelto::test::AllocationGuard guard;
  float sum = 0.0f;
  for (const float x : noise) {
    sum += c.ProcessLevel(std::fabs(x));
    sum += c.processLimiter(std::fabs(x));
  }
  EXPECT_EQ(guard.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
