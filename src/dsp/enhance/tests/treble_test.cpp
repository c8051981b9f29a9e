// Treble enhancer: cutoff design, boost law and its timing, bypass, and a
// sample-by-sample comparison with a plain reference of the algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "Treble.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

// Every rate-dependent expectation below is worked at this rate. For example, 48 frames make 1 ms,
// 24 frames make 0.5 ms, and 9600 frames make 200 ms.
constexpr float kFs = 48000.0f;
constexpr double kPi = 3.141592653589793;

// Each test starts from a design object with table lookup off and a treble module at a 4500 Hz
// cutoff with -10 as its level argument. SilenceRisesToTheFullBoostAtTheRecoveryRate calls SetUp
// again to return to this state.
class TrebleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hf_ is handed design_'s address, so design_ is initialised first.
    design_.Init(kFs, kInitFirst);
    // Coefficients come from the direct design rather than the table. OutOfRangeCutoffsStayStable
    // switches the table back on for half of its cases.
    design_.mUseTable = false;
    hf_.Init(&design_, 4500.0f, kFs, -10.0f, kInitFirst);
  }

  // The first-order all-pass coefficient that splits the signal into low and high halves, read
  // from the module's current coefficient record.
  float Coefficient() const { return hf_.CurrentCoefs<CQuorHfSt::Coefs>()->c; }
  // The boost that the limiter applies to the high half; with no treble present it climbs towards
  // 1/threshold.
  float Gain() const { return hf_.Limiter().mGain; }

  // Zero frames give the level detector nothing, so the gain can only move towards its silent
  // target.
  void RunSilence(int frames) {
    for (int i = 0; i < frames; ++i) {
      float f[2] = {0.0f, 0.0f};
      hf_.ProcessFrame(f, f);
    }
  }

  CFiltersSt design_;
  CQuorHfSt hf_;
};

TEST_F(TrebleTest, InitialState) {
  EXPECT_EQ(hf_.CutoffHz(), 4500.0f);
  EXPECT_EQ(hf_.GetTcRelMs(), 10.0f);
  EXPECT_EQ(hf_.PrepareMode(), 0u);
  EXPECT_EQ(static_cast<int>(hf_.ByPass()), 0);
  EXPECT_EQ(hf_.XfadeMultiplier(), hf_.InverseStep());
  // 0.31622777 is 10^(-10/20), the linear form of the -10 dB level given to Init.
  EXPECT_NEAR(hf_.Limiter().CurrentCoefs<PolyCompCoefs>()->LimThreshold, 0.31622777f, 1e-6f);
}

TEST_F(TrebleTest, FrequencySettings) {
  struct Case {
    unsigned char index;
    unsigned char flag;
    float freq;
    float expectedHz;
  };
  // With flag 1 the index selects the cutoff and freq is ignored: index 0 gives 4000 Hz and 255
  // gives 19782 Hz. With flag 0, freq is used whatever the index.
  const Case cases[] = {
      {0, 1, 12345.0f, 4000.0f},
      {255, 1, 0.0f, 19782.0f},
      {200, 0, 8000.0f, 8000.0f},
      {0, 0, 2000.0f, 2000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedHz);
    hf_.SetFrequency(c.index, c.flag, c.freq);
    // The tolerance is relative, e.g. 0.2 Hz at 4000 Hz.
    EXPECT_NEAR(hf_.CutoffHz(), c.expectedHz, c.expectedHz * 5e-5f);
    float expected = 0.0f;
    // The module's coefficient must match, bit for bit, what design_ produces for the cutoff it
    // settled on.
    design_.SetApfsCoefs(&expected, hf_.CutoffHz(), 1, 1.0f);
    EXPECT_EQ(Coefficient(), expected);
    // Both halves of the split are 3 dB down at the cutoff.
    const double w = 2.0 * kPi * static_cast<double>(hf_.CutoffHz()) / static_cast<double>(kFs);
    const std::complex<double> z = std::polar(1.0, -w);
    const double c1 = static_cast<double>(Coefficient());
    const std::complex<double> ap = (c1 + z) / (1.0 + c1 * z);
    EXPECT_NEAR(std::abs((1.0 - ap) / 2.0), 0.7071068, 1e-4);
    EXPECT_NEAR(std::abs((1.0 + ap) / 2.0), 0.7071068, 1e-4);
  }
}

TEST_F(TrebleTest, OutOfRangeCutoffsStayStable) {
  for (const bool table : {false, true}) {
    design_.mUseTable = table;
    for (const float f : {-100.0f, 0.0f, 30000.0f, 1e9f, std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
      SCOPED_TRACE(testing::Message() << "table " << table << " f " << f);
      hf_.SetFrequency(0, 0, f);
      // |c| below 1 keeps the all-pass pole inside the unit circle. This must hold for negative,
      // zero, above-Nyquist, infinite and NaN cutoffs, with and without the table.
      EXPECT_LT(std::fabs(Coefficient()), 1.0f);
    }
  }
}

TEST_F(TrebleTest, NoBoostLeavesTheSignalUnchanged) {
  // 0 dB in the dB form (flag 1) gives threshold t = 1. The gain target 1/(t + (1-t)·level) is
  // then 1 at every level, so low plus high half rebuilds the input.
  hf_.SetThreshold(0.0f, 1, 0.0f);
  const auto in = kelto::test::whiteNoise(2 * 4800, 4, 0.9);
  auto io = in;
  // The buffer is interleaved stereo, so it advances two samples per frame and is processed in
  // place.
  for (std::size_t i = 0; i < io.size(); i += 2) hf_.ProcessFrame(&io[i], &io[i]);
  EXPECT_TRUE(kelto::test::buffersNear(io, in, 2e-7));
}

TEST_F(TrebleTest, SilenceRisesToTheFullBoostAtTheRecoveryRate) {
  for (const float tcMs : {10.0f, 50.0f}) {
    SCOPED_TRACE(tcMs);
    SetUp();
    hf_.SetTcRelMs(tcMs);
    EXPECT_EQ(hf_.GetTcRelMs(), tcMs);
    hf_.SetThreshold(10.0f, 1, 0.0f);
    // A 10 dB threshold gives t = 10^(-0.5), and in silence the target 1/t is 10^(0.5) ≈ 3.1623.
    const double target = std::pow(10.0, 0.5);
    const double k = 1.0 - std::exp(-1.0 / (static_cast<double>(tcMs) * 0.001 * static_cast<double>(kFs)));
    // One time constant of frames at 48 kHz (480 or 2400). The expected gain is then target -
    // 2.1623·e^-1 ≈ 2.367.
    const int n = static_cast<int>(tcMs * 48.0f);
    RunSilence(n);
    const double expected = target - (target - 1.0) * std::pow(1.0 - k, n);
    EXPECT_NEAR(Gain(), expected, 1e-4);
    RunSilence(20 * n);
    // The limiter's single-precision gain stops short of its target by the step
    // that no longer changes it (larger for slower recovery).
    EXPECT_NEAR(Gain(), 3.1623, tcMs > 10.0f ? 5e-4 : 1e-4);
  }
}

TEST_F(TrebleTest, FullScaleTrebleFallsBackToUnityGainQuickly) {
  hf_.SetThreshold(10.0f, 1, 0.0f);
  // 200 ms of silence lifts the gain to its full boost first.
  RunSilence(9600);
  ASSERT_GT(Gain(), 3.16f);
  float sign = 1.0f;
  // Frames alternating +1 and -1 are pure Nyquist treble. There the all-pass gives -1, so the high
  // half equals the input, the level is 1, and the target gain is 1.
  const auto nyquist = [&](int frames) {
    for (int i = 0; i < frames; ++i, sign = -sign) {
      float f[2] = {sign, sign};
      hf_.ProcessFrame(f, f);
    }
  };
  nyquist(24);  // 0.5 ms: most of the way down
  // After one 0.5 ms fall time the 2.17 excess should be about e^-1 of itself, so it is checked to
  // be under 45 %.
  EXPECT_LT(Gain(), 1.0f + 2.17f * 0.45f);
  nyquist(960);
  EXPECT_NEAR(Gain(), 1.0f, 1e-4f);
}

TEST_F(TrebleTest, DirectThresholdIsLinear) {
  // Flag 0 takes the third argument as a linear threshold and ignores the first. With t = 0.5, the
  // silent target is 1/0.5 = 2.
  hf_.SetThreshold(99.0f, 0, 0.5f);
  EXPECT_FLOAT_EQ(hf_.Limiter().CurrentCoefs<PolyCompCoefs>()->LimThreshold, 0.5f);
  RunSilence(48000);
  EXPECT_NEAR(Gain(), 2.0f, 1e-4f);
}

// The algorithm written out plainly, on its own all-pass and gain states.
struct ReferenceTreble {
  // c is kept in double like the module's arithmetic. t is the linear threshold, and rise and fall
  // are per-frame smoothing fractions. s holds each channel's all-pass state, and g is the one
  // gain shared by both channels.
  double c;
  float t;
  float rise;
  float fall;
  float s[2] = {0.0f, 0.0f};
  float g = 1.0f;

  void Run(const float* in, float* out) {
    float ap[2];
    float hp[2];
    for (int ch = 0; ch < 2; ++ch) {
      // Direct-form all-pass: w = x - c·s, out = s + c·w, giving (c + z^-1)/(1 + c z^-1).
      const double w = static_cast<double>(in[ch]) - c * static_cast<double>(s[ch]);
      ap[ch] = static_cast<float>(static_cast<double>(s[ch]) + c * w);
      s[ch] = static_cast<float>(w);
      hp[ch] = (in[ch] - ap[ch]) * 0.5f;
    }
    // The larger channel decides the gain for both, so loud left treble also lowers the right
    // side's boost.
    const float level = std::max(std::fabs(hp[0]), std::fabs(hp[1]));
    // Example: t ≈ 0.251 (-12 dB) and level 0.5 give 1/(0.251 + 0.374) ≈ 1.6. Silence gives 1/t ≈
    // 3.98.
    const float target = 1.0f / (t + (1.0f - t) * level);
    // The slow rise fraction is used when the target lies above g; the fast fall fraction is used
    // otherwise.
    g += (target - g) * (target > g ? rise : fall);
    for (int ch = 0; ch < 2; ++ch) out[ch] = (in[ch] + ap[ch]) * 0.5f + hp[ch] * g;
  }
};

TEST_F(TrebleTest, MatchesThePlainReferenceWithOneGainForBothSides) {
  hf_.SetFrequency(0, 0, 6000.0f);
  hf_.SetThreshold(12.0f, 1, 0.0f);
  // The rise fraction comes from a 10 ms time constant and the fall fraction from 0.5 ms, both at
  // 48 kHz.
  ReferenceTreble ref{static_cast<double>(Coefficient()), std::pow(10.0f, -12.0f / 20.0f),
                      static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * static_cast<double>(kFs)))),
                      static_cast<float>(1.0 - std::exp(-1.0 / (0.0005 * static_cast<double>(kFs))))};
  // Loud treble bursts on the left, quiet treble on the right.
  const auto hiss = kelto::test::whiteNoise(96000, 21, 1.0);
  const auto tone = kelto::test::sine(96000, 300.0, kFs, 0.3);
  std::vector<float> in(2 * hiss.size());
  for (std::size_t i = 0; i < hiss.size(); ++i) {
    // The left hiss switches every 4800 frames (100 ms) between 0.6 and 0.02, so the shared gain
    // keeps falling and recovering. The 300 Hz tone lies well below the cutoff.
    const float burst = (i / 4800) % 2 == 0 ? 0.6f : 0.02f;
    in[2 * i] = hiss[i] * burst + tone[i];
    // The right channel reads the same noise at a scrambled index (i·7 mod size), quiet and
    // uncorrelated with the left.
    in[2 * i + 1] = hiss[(i * 7) % hiss.size()] * 0.01f + tone[i];
  }
  std::vector<float> out(in.size());
  std::vector<float> expected(in.size());
  for (std::size_t i = 0; i < in.size(); i += 2) {
    hf_.ProcessFrame(&in[i], &out[i]);
    ref.Run(&in[i], &expected[i]);
  }
  EXPECT_TRUE(kelto::test::buffersNear(out, expected, 1e-5));
}

TEST_F(TrebleTest, BypassSelectsTheCopyKernel) {
  hf_.SetByPassValue(1);
  // Bypass value 1 selects prepare mode 1, whose kernel copies the frame exactly. Not bypassed,
  // the cross-fade multiplier is InverseStep; bypassed, it is Step.
  EXPECT_EQ(hf_.PrepareMode(), 1u);
  EXPECT_EQ(static_cast<int>(hf_.ByPass()), 1);
  EXPECT_EQ(hf_.XfadeMultiplier(), hf_.Step());
  float f[2] = {0.25f, -0.75f};
  float o[2] = {0.0f, 0.0f};
  hf_.ProcessFrame(f, o);
  EXPECT_EQ(o[0], 0.25f);
  EXPECT_EQ(o[1], -0.75f);
  hf_.SetByPassValue(2);  // only 1 bypasses
  EXPECT_EQ(hf_.PrepareMode(), 0u);
  EXPECT_EQ(static_cast<int>(hf_.ByPass()), 0);
  EXPECT_EQ(hf_.XfadeMultiplier(), hf_.InverseStep());
}

TEST(TrebleDesign, WithoutADesignObjectTheCutoffIsDesignedDirectly) {
  CQuorHfSt hf;
  // With a null design object, Init designs the cutoff itself.
  hf.Init(nullptr, 4500.0f, kFs, -10.0f, kInitFirst);
  const double theta = 2.0 * kPi * 4500.0 / static_cast<double>(kFs);
  // θ = 2π·4500/48000 ≈ 0.589 rad, so c ≈ (0.556 - 1)/0.832 ≈ -0.534.
  EXPECT_NEAR(hf.CurrentCoefs<CQuorHfSt::Coefs>()->c, (std::sin(theta) - 1.0) / std::cos(theta), 1e-6);
}

// The harness callback ignores the mode and frame count and processes one stereo frame per call.
void RunTrebleFrame(CQuorBaseClass& module, uint32_t /*mode*/, float* in, float* out, uint32_t /*frames*/) {
  static_cast<CQuorHfSt&>(module).ProcessFrame(in, out);
}

TEST(TrebleChain, BypassCrossFadeEndsOnTheInputWithoutAllocating) {
  CFiltersSt design;
  design.Init(kFs, kInitFirst);
  CQuorHfSt hf;
  hf.Init(&design, 4500.0f, kFs, -10.0f, kInitFirst);
  kelto::dsp::testing::EffectChainHarness chain;
  chain.Register(hf, &RunTrebleFrame);
  chain.Prepare(256);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  // The cross-fade is switched on before bypassing, so the bypass fades instead of switching at
  // once.
  hf.SetXfade(1, false);

  const auto in = kelto::test::whiteNoise(512, 8, 0.5);
  std::vector<float> out(in.size());
  ASSERT_TRUE(chain.ProcessBlock(in.data(), out.data(), 256));
  // Before bypass the treble boost must change the noise.
  EXPECT_FALSE(kelto::test::buffersNear(out, in, 1e-3));

  hf.SetByPassValue(1);
  // SwitchCoefs publishes the bypass, which starts the fade towards the dry input.
  hf.SwitchCoefs();
  {
    kelto::test::AllocationGuard guard;
    // Twenty 256-frame blocks must finish the fade with no heap allocation on the audio path.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(chain.ProcessBlock(in.data(), out.data(), 256));
    EXPECT_EQ(guard.count(), 0u);
  }
  EXPECT_FALSE(hf.IsXfadeActive());
  // A tolerance of 0 means the final block must equal the input exactly.
  EXPECT_TRUE(kelto::test::buffersNear(out, in, 0.0));
}

}  // namespace
