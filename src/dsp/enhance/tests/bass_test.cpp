/*
 * Tests the stereo bass enhancer CQuorBassSt and its single-band variant: parameter laws and
 * clamps, filter corners, kernel selection, bypass and cross-fade, and audio output. Parameter
 * tests read the prepare block through PrepareBlockView, where the setters write. The kernel tests
 * compare the running module against a double-precision model built on the module's own current
 * block. Frames go in as an eight-float band array: left band 0 at index 0, right band 0 at index
 * 4, the rest zero. Filter pairs are compared by exact equality with pairs the same CFiltersSt
 * designs, so any change in the design path fails them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "Bass.h"
#include "testsupport.h"

namespace {

// The time-constant expectations below, such as 0.005 * kFs samples for 5 ms, are written against
// this rate.
constexpr float kFs = 48000.0f;

// Returns the design service by value; each test or fixture owns its own copy and passes its
// address to Init.
CFiltersSt DesignService(float fs = kFs) {
  CFiltersSt s;
  s.Init(fs, kInitFirst);
  s.mUseTable = false;  // the effect object designs directly
  return s;
}

// Designs the three coefficients the module stores for one corner, so a stored pair can be
// compared with a freshly designed one by vector equality.
std::vector<float> Pair(const CFiltersSt& f, float hz) {
  std::vector<float> p(3);
  f.SetApfsCoefs(p.data(), hz, 3, 1.0f);
  return p;
}

// Copies a stored three-float pair into a vector so it compares with the other overload.
std::vector<float> Pair(const float* p) { return {p[0], p[1], p[2]}; }

// Runs the module over interleaved stereo frames the way the stereo path does:
// the low band of each side in bands[0] / bands[4], PreProcess, kernel, PostProcess.
void RunFrames(CQuorBassSt& bass, const std::vector<float>& in, std::vector<float>& out) {
  // One output frame per stereo input frame; an odd trailing sample would be left unprocessed.
  out.resize(in.size());
  for (std::size_t f = 0; f < in.size() / 2; ++f) {
    // Only band 0 of each side is non-zero, so the module sees the plain stereo sample as its low
    // band.
    float bands[8] = {in[2 * f], 0.0f, 0.0f, 0.0f, in[2 * f + 1], 0.0f, 0.0f, 0.0f};
    float* o = &out[2 * f];
    bass.PreProcess(bands, o);
    bass.ProcessFrame(bands, o);
    bass.PostProcess(bands, o);
  }
}

// Duplicates a mono signal into both channels of an interleaved stereo buffer.
std::vector<float> StereoOf(const std::vector<float>& mono) { return kelto::test::interleave({mono, mono}); }

class BassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filters = DesignService();
    // Every fixture test starts from this Init; the default corners and the 5 ms and 10 ms time
    // constants checked below come from it.
    bass.Init(&filters, kFs, 80.0f, 32.0f, 2, 1, kInitFirst);
  }
  // Reads the prepare block, so a value a setter has just written is visible without a switch.
  const QbCoefBlock& Block() const { return *bass.PrepareBlockView(); }
  CFiltersSt filters;
  CQuorBassSt bass;
};

// ---- intensity law ---------------------------------------------------------------------------

struct IntensityCase {
  float percent;
  float exponent;
  float scale;
};

// Above 25 % the exponent rises linearly from 0.25 to 0.75 with scale 1; for example 32 % gives
// 0.25 + 0.5 * 7 / 75 = 0.2966667. Below 25 % the exponent stays 0.25 and the scale is percent /
// 25, so 20 % gives 0.8 and 0 % gives 0.
TEST_F(BassTest, IntensityLawSetsExponentScaleAndOffsetOfBothBands) {
  const IntensityCase cases[] = {
      {25.0f, 0.25f, 1.0f},  // the fade-in test is strictly below 25 %
      {20.0f, 0.25f, 0.8f},
      {0.0f, 0.25f, 0.0f},
      {100.0f, 0.75f, 1.0f},
      {32.0f, 0.2966667f, 1.0f},
  };
  for (const IntensityCase& c : cases) {
    SCOPED_TRACE(c.percent);
    bass.SetIntensity(c.percent);
    const QbStruct_Coefs& main = Block().m_MainBandCoefs;
    EXPECT_NEAR(main.Ratio, c.exponent, 1e-6);
    EXPECT_NEAR(main.OutScale, c.scale, 1e-6);
    // The offset is 2^(-4 / exponent); at exponent 0.25 that is 2^-16.
    EXPECT_NEAR(main.Offset, std::exp2(-4.0 / static_cast<double>(c.exponent)), 1e-7);
    // The limiter allows at most gain 8 in the main band and 16 in the low band.
    EXPECT_FLOAT_EQ(main.LimNumerator / main.LimOffset, 8.0f);
    const QbStruct_Coefs& low = Block().m_LowBandCoefs;
    EXPECT_FLOAT_EQ(low.LimNumerator / low.LimOffset, 16.0f);
    // Wide-low ratio 1.0: band 0 follows the same law.
    EXPECT_NEAR(low.Ratio, c.exponent, 1e-6);
    EXPECT_NEAR(low.OutScale, c.scale, 1e-6);
  }
  // Pins the number itself: at 100 % the offset is about 0.0248.
  EXPECT_NEAR(std::exp2(-4.0 / 0.75), 0.0248, 1e-4);
}

// At 80 % the main band follows the law: 0.25 + 0.55 / 1.5 = 0.6167. Ratio 2 would put band 0 at
// 160 %; it is capped at 1, so its exponent is the 100 % value of 0.75.
TEST_F(BassTest, WideLowBandFractionIsCappedAtOne) {
  bass.SetIntensity(80.0f);
  bass.SetIntensityWideLowBandRatio(2.0f);
  EXPECT_FLOAT_EQ(bass.BandState(0).IntensityFraction, 1.0f);
  EXPECT_FLOAT_EQ(Block().m_LowBandCoefs.Ratio, 0.75f);
  EXPECT_NEAR(Block().m_MainBandCoefs.Ratio, (0.8 - 0.25) / 1.5 + 0.25, 1e-6);
}

// A rejected value leaves the previous one in place. Amount accepts 0.6 but not 1.5 or -0.1.
// Neither 20 nor 60 ms is taken as attack, so it stays at 5 ms. Release ignores 100 and -1 and
// stays at 10 ms.
TEST_F(BassTest, OutOfRangeSettingsAreIgnoredOrDefaulted) {
  bass.SetAmount(0.6f);
  bass.SetAmount(1.5f);
  EXPECT_FLOAT_EQ(Block().m_fAmount, 0.6f);
  bass.SetAmount(-0.1f);
  EXPECT_FLOAT_EQ(Block().m_fAmount, 0.6f);

  bass.SetCompTc(20.0f);
  bass.SetCompTc(60.0f);
  EXPECT_FLOAT_EQ(bass.GetAttackMs(), 5.0f);
  EXPECT_FLOAT_EQ(Block().m_MainBandCoefs.AttackCoef, 1.0f - std::exp(-1.0f / (0.005f * kFs)));

  bass.SetCompTcRel(100.0f);
  bass.SetCompTcRel(-1.0f);
  EXPECT_FLOAT_EQ(bass.GetReleaseMs(), 10.0f);
  EXPECT_NEAR(Block().m_LowBandCoefs.ReleaseCoef, 1.0 - std::exp(-1.0 / (0.010000001 * 48000.0)), 1e-7);

  // 150 % is accepted: pre-compressor ratio 0.5 and offset 2^(-4 / 0.5) = 2^-8 = 0.00390625, the
  // same offset law as the main exponent.
  bass.SetIntensityPreComp(150.0f);
  EXPECT_FLOAT_EQ(bass.GetPreCompIntensity(), 150.0f);
  EXPECT_FLOAT_EQ(Block().m_MainBandCoefs.PreCompRatio, 0.5f);
  EXPECT_FLOAT_EQ(Block().m_LowBandCoefs.PreCompOffset, 0.00390625f);
  bass.SetIntensityPreComp(100.0f);
  EXPECT_FLOAT_EQ(Block().m_LowBandCoefs.PreCompRatio, 0.75f);

  // Flags accept only 0 and 1; a 2 keeps the earlier 1.
  bass.SetPreHpON(1);
  bass.SetPreHpON(2);
  EXPECT_EQ(bass.GetPreHpON(), 1);

  bass.SetOriginalBassOn(1);
  EXPECT_FLOAT_EQ(Block().m_MainBandCoefs.DryGain, 1.0f);
  bass.SetOriginalBassOn(2);
  EXPECT_EQ(bass.GetOriginalBass(), 1);
  EXPECT_FLOAT_EQ(Block().m_LowBandCoefs.DryGain, 1.0f);
}

// Coefficient = 1 - exp(-1 / (t * fs)); 2 ms at 48 kHz is 96 samples, giving about 0.01036.
TEST_F(BassTest, TimeConstantsFollowTheRate) {
  bass.SetCompTc(2.0f);
  bass.SetCompTcRel(40.0f);
  EXPECT_NEAR(bass.GetAttackCoef(), 1.0 - std::exp(-1.0 / (0.002 * 48000.0)), 1e-7);
  EXPECT_NEAR(bass.GetReleaseCoef(), 1.0 - std::exp(-1.0 / (0.040 * 48000.0)), 1e-7);
}

// ---- corners -----------------------------------------------------------------------------------

TEST_F(BassTest, DefaultCornersAt48k) {
  // With the fixture's Init: wide-low split at 40 Hz, output low-pass at 160 Hz, pre-high-pass at
  // 20 Hz. The low band's filter A sits at 10 Hz, a quarter of the split.
  EXPECT_FLOAT_EQ(bass.GetWideLowFc(), 40.0f);
  EXPECT_FLOAT_EQ(bass.BandState(1).OutLpCorner, 160.0f);
  EXPECT_FLOAT_EQ(bass.BandState(0).OutLpCorner, 160.0f);
  EXPECT_FLOAT_EQ(bass.GetPreHPFrequency(), 20.0f);
  const QbStruct_Coefs& low = Block().m_LowBandCoefs;
  const QbStruct_Coefs& main = Block().m_MainBandCoefs;
  EXPECT_EQ(Pair(low.InPair1), Pair(filters, 20.0f));
  EXPECT_EQ(Pair(low.InPair2), Pair(filters, 40.0f));
  EXPECT_EQ(Pair(low.FilterA), Pair(filters, 10.0f));
  EXPECT_EQ(Pair(low.FilterB), Pair(filters, 40.0f));  // extra-low cutoff is on from the constructor
  EXPECT_EQ(Pair(main.InPair1), Pair(filters, 40.0f));
  EXPECT_EQ(Pair(main.FilterA), Pair(filters, 40.0f));
  EXPECT_EQ(Pair(main.FilterB), Pair(filters, 80.0f));
  EXPECT_EQ(Pair(main.OutLowpass), Pair(filters, 160.0f));

  // The ratio setter moves only the main band's output low-pass; 1000 gives 13000 Hz here.
  bass.SetFrequencyWideLowpassRatioA(1000.0f);
  EXPECT_FLOAT_EQ(bass.BandState(1).OutLpCorner, 13000.0f);
  EXPECT_EQ(Pair(Block().m_MainBandCoefs.OutLowpass), Pair(filters, 13000.0f));

  bass.SetExtraLowCutoff(false);
  EXPECT_EQ(Pair(Block().m_LowBandCoefs.FilterB), Pair(filters, 80.0f));
}

// SetFrequency(10) clamps the wide-low split to 20 Hz, which puts the low band's filter A at 5 Hz
// and both output low-passes at 20 Hz.
TEST_F(BassTest, LowFrequencyCornersAreClamped) {
  bass.SetFrequency(10.0f);
  EXPECT_FLOAT_EQ(bass.GetWideLowFc(), 20.0f);
  EXPECT_EQ(Pair(Block().m_LowBandCoefs.FilterA), Pair(filters, 5.0f));
  EXPECT_EQ(Pair(Block().m_LowBandCoefs.FilterB), Pair(filters, 20.0f));
  EXPECT_FLOAT_EQ(bass.BandState(0).OutLpCorner, 20.0f);
  EXPECT_FLOAT_EQ(bass.BandState(1).OutLpCorner, 20.0f);
  EXPECT_EQ(Pair(Block().m_MainBandCoefs.FilterA), Pair(filters, 20.0f));

  // Ratio 0.5 gives 50 Hz at a 100 Hz setting, but 20 Hz after the clamped 10 Hz setting.
  bass.SetPreHPFrequencyRatio(0.5f);
  EXPECT_FLOAT_EQ(bass.GetPreHPFrequency(), 20.0f);
  bass.SetFrequency(100.0f);
  EXPECT_FLOAT_EQ(bass.GetPreHPFrequency(), 50.0f);
  EXPECT_EQ(Pair(Block().m_LowBandCoefs.InPair1), Pair(filters, 50.0f));

  // The direct wide-low setter has no clamp.
  bass.SetFrequencyWideLowFc(12.0f);
  EXPECT_FLOAT_EQ(bass.GetWideLowFc(), 12.0f);
  EXPECT_EQ(Pair(Block().m_MainBandCoefs.InPair1), Pair(filters, 12.0f));
  // Filter A keeps its 5 Hz design, so only the main band's InPair1 follows the direct setter.
  EXPECT_EQ(Pair(Block().m_LowBandCoefs.FilterA), Pair(filters, 5.0f));
}

// Light mode doubles filter A, filter B and the output low-pass, and halves attack to 2.5 ms and
// release to 5 ms. The same ratio of 1000 then gives 9600 Hz instead of 13000 Hz.
TEST_F(BassTest, LightModeDoublesGeneratorCornersAndHalvesTimeConstants) {
  bass.SetLightMode(1);
  EXPECT_FLOAT_EQ(Block().m_fLightFactor, 2.0f);
  const QbStruct_Coefs& main = Block().m_MainBandCoefs;
  EXPECT_EQ(Pair(main.FilterA), Pair(filters, 80.0f));
  EXPECT_EQ(Pair(main.FilterB), Pair(filters, 160.0f));
  EXPECT_EQ(Pair(main.OutLowpass), Pair(filters, 320.0f));
  EXPECT_EQ(Pair(main.InPair1), Pair(filters, 40.0f));  // the splits are not scaled
  EXPECT_NEAR(main.AttackCoef, 1.0 - std::exp(-1.0 / (0.0025 * 48000.0)), 1e-7);
  EXPECT_NEAR(main.ReleaseCoef, 1.0 - std::exp(-1.0 / (0.005 * 48000.0)), 1e-7);
  bass.SetFrequencyWideLowpassRatioA(1000.0f);
  EXPECT_FLOAT_EQ(bass.BandState(1).OutLpCorner, 9600.0f);
  bass.SetLightMode(0);
  EXPECT_FLOAT_EQ(Block().m_fLightFactor, 1.0f);
  EXPECT_EQ(Pair(Block().m_MainBandCoefs.FilterB), Pair(filters, 80.0f));
}

// The single-band Init differs from the stereo one: wideband off, amount 1, band-0 intensity 0,
// and output corners of 1600 Hz and 20 Hz.
TEST(BassSingleBand, InitSetsTheGroupDefaults) {
  CFiltersSt filters = DesignService();
  CQuorBassStSingleBand bass;
  bass.Init(&filters, kFs, 80.0f, 32.0f, 2, 1, kInitFirst);
  EXPECT_EQ(bass.GetWideband(), 0);
  EXPECT_FLOAT_EQ(bass.GetWideLowFc(), 20.0f);
  EXPECT_FLOAT_EQ(bass.PrepareBlockView()->m_fAmount, 1.0f);
  EXPECT_FLOAT_EQ(bass.BandState(0).IntensityFraction, 0.0f);
  EXPECT_FLOAT_EQ(bass.BandState(1).OutLpCorner, 1600.0f);
  EXPECT_FLOAT_EQ(bass.BandState(0).OutLpCorner, 20.0f);
  // Not wideband: filter A of the main band at half the frequency.
  EXPECT_EQ(Pair(bass.PrepareBlockView()->m_MainBandCoefs.FilterA), Pair(filters, 40.0f));
  // Prepare mode 0 while bypassed; the single-band module activates straight into mode 5.
  EXPECT_EQ(bass.PrepareMode(), 0u);
  bass.SetByPassValue(0);
  EXPECT_EQ(bass.PrepareMode(), 5u);
}

// ---- kernel selection ----------------------------------------------------------------------------

TEST_F(BassTest, KernelSelectionFollowsBypassAndFlags) {
  struct Step {
    void (*apply)(CQuorBassSt&);
    uint32_t mode;
    int bypass;
  };
  const Step steps[] = {
      {[](CQuorBassSt&) {}, 0, 1},  // Init leaves it bypassed
      {[](CQuorBassSt& b) { b.SetByPassValue(0); }, 4, 0},
      {[](CQuorBassSt& b) { b.SetWidebandMode(0); }, 5, 0},
      {[](CQuorBassSt& b) { b.SetSpeechMode(1); }, 3, 0},
      {[](CQuorBassSt& b) { b.SetByPassValue(1); }, 0, 1},
      {[](CQuorBassSt& b) { b.SetSpeechMode(0); }, 0, 1},
      {[](CQuorBassSt& b) { b.SetByPassValue(2); }, 5, 0},  // anything but 1 activates
      {[](CQuorBassSt& b) { b.SetWidebandMode(1); }, 4, 0},
  };
  // Numbers the steps in the trace so a failure names the step that broke.
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    s.apply(bass);
    EXPECT_EQ(bass.PrepareMode(), s.mode);
    EXPECT_EQ(static_cast<int>(bass.ByPass()), s.bypass);
    EXPECT_FLOAT_EQ(bass.XfadeMultiplier(), s.bypass == 1 ? bass.Step() : bass.InverseStep());
  }
}

// After Init the module is bypassed, and ProcessFrame copies band 0 of each side; the 9s in the
// other bands must not leak.
TEST_F(BassTest, BypassedOutputIsBandZeroOfEachSide) {
  float bands[8] = {0.25f, 9.0f, 9.0f, 9.0f, -0.75f, 9.0f, 9.0f, 9.0f};
  float out[2] = {5.0f, 5.0f};
  bass.ProcessFrame(bands, out);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -0.75f);
}

// A single PreProcess and PostProcess pair must replace the 5 and -5 with band 0 of each side.
TEST_F(BassTest, CrossFadeFadesTowardsBandZero) {
  float bands[8] = {0.3f, 1.0f, 1.0f, 1.0f, 0.7f, 1.0f, 1.0f, 1.0f};
  float out[2] = {5.0f, -5.0f};
  bass.SetXfade(1, false);  // bypassed: the gain snaps to its floor
  bass.StartXfade();
  bass.PreProcess(bands, out);
  bass.PostProcess(bands, out);
  EXPECT_NEAR(out[0], 0.3f, 1e-4);
  EXPECT_NEAR(out[1], 0.7f, 1e-4);
}

// ---- kernels against a plain model ------------------------------------------------------------------

// The harmonics generator and the two kernels written out plainly from their
// definitions, on the module's own coefficient block.
inline double D(float x) { return static_cast<double>(x); }

// Plain model of both kernels. Each band keeps float filter states, a pre-compressor gain, a
// level, a limiter gain starting at 16, and a feedback factor starting at 0.25. The held values
// and a phase starting at 1 drive light mode's alternation.
struct ReferenceBass {
  struct Band {
    float in1[3] = {}, in2[3] = {}, fa[3] = {}, fb[3] = {}, lp[3] = {};
    float pre = 0.0f, level = 0.0f, lim = 16.0f, k = 0.25f;
  };
  Band band[2];
  float held[2] = {0.0f, 0.0f};
  int phase = 1;
  bool wideband = true;

  static double Clamp(double v) { return std::max(-1.0, std::min(1.0, v)); }
  // c[0] drives a first-order all-pass on s[0], and c[1], c[2] a second-order one on s[1], s[2].
  // Half the sum of the two outputs is the low-pass; half the difference is the high-pass.
  static void Step(double x, const float* c, float* s, double* lp, double* hp) {
    const double w1 = x - D(c[0]) * D(s[0]);
    const double a1 = D(s[0]) + D(c[0]) * w1;
    const double w2 = x - D(c[1]) * D(s[1]) - D(c[2]) * D(s[2]);
    const double a2 = D(c[1]) * D(s[1]) + D(s[2]) + D(c[2]) * w2;
    s[0] = float(w1);
    s[2] = s[1];
    s[1] = float(w2);
    *lp = (a1 + a2) / 2;
    *hp = (a2 - a1) / 2;
  }
  static double Hp(double x, const float* c, float* s) {
    double lp, hp;
    Step(x, c, s, &lp, &hp);
    return hp;
  }
  static double Lp(double x, const float* c, float* s) {
    double lp, hp;
    Step(x, c, s, &lp, &hp);
    return lp;
  }
  // One generator step. A pre-compressor scales the input, and the clamped feedback adds k times
  // itself. Filters A and B high-pass the result, and a level follower tracks B. The output is -g
  // * B, where g is the lower of the level and the limiter gain, clamped to ±1. The new k is a
  // quarter of A times g.
  float Generate(float x, Band& s, const QbStruct_Coefs& c) const {
    const double atk = D(c.AttackCoef), rel = D(c.ReleaseCoef);
    // e is capped at 1, so the target gain pow(e, -ratio) is at least 1; in silence with ratio 0.5
    // and offset 2^-8 the target is 2^4 = 16.
    const float e = float(std::min(1.0, std::fabs(D(x)) + D(c.PreCompOffset)));
    const double d = D(std::pow(e, -c.PreCompRatio)) - D(s.pre);
    // A rising gain moves with the release coefficient and a falling one with the attack
    // coefficient.
    s.pre = float(D(s.pre) + d * (d > 0 ? rel : atk));
    double y = Clamp(D(x) * D(s.pre) * 0.5);
    y = Clamp(y + D(s.k) * y);
    const double a = Hp(y, c.FilterA, s.fa);
    const double b = Hp(a, c.FilterB, s.fb);
    const float e2 = float(std::min(1.0, std::fabs(b) + D(c.Offset)));
    const double d2 = D(std::pow(e2, -c.Ratio)) - D(s.level);
    s.level = float(D(s.level) + d2 * (d2 > 0 ? rel : atk));
    // With A at zero this gives LimNumerator / LimOffset, the gains of 16 and 8 the intensity test
    // checks. The limiter can drop at once but rises smoothly.
    const double lim = D(c.LimNumerator) / (std::fabs(0.25 * a) + D(c.LimOffset));
    s.lim = float(std::min(lim, D(s.lim) + (lim - D(s.lim)) * rel));
    const double g = std::min(D(s.level), D(s.lim));
    s.k = float(Clamp(0.25 * a * g));
    double out = Clamp(-g * b);
    if (wideband) out = Lp(out, c.OutLowpass, s.lp);
    return float(out);
  }
  // The mid signal is high-passed and then low-passed for the low band, and high-passed alone for
  // the main band. In light mode the two bands run on alternate frames and output the mean of the
  // new and held values. The dry gain from the low-band record applies to both sides.
  void Wideband(const float* bands, float* out, const QbCoefBlock& c) {
    const bool light = c.m_fLightFactor > 1.0f;
    const double m = (D(bands[0]) + D(bands[4])) / 2;
    const double lo = Lp(Hp(m, c.m_LowBandCoefs.InPair1, band[0].in1), c.m_LowBandCoefs.InPair2, band[0].in2);
    const double hi = Hp(m, c.m_MainBandCoefs.InPair1, band[1].in1);
    const bool runLow = phase != 0 || !light;
    const bool runMain = phase == 0 || !light;  // the main band runs on the frames the low band skips
    phase = 1 - phase;
    float v[2] = {held[0], held[1]};
    const double in[2] = {lo, hi};
    const QbStruct_Coefs* rec[2] = {&c.m_LowBandCoefs, &c.m_MainBandCoefs};
    for (int i = 0; i < 2; ++i) {
      if (!(i == 0 ? runLow : runMain)) continue;
      const float h = Generate(float(in[i]), band[i], *rec[i]);
      v[i] = light ? (h + held[i]) * 0.5f : h;
      held[i] = h;
    }
    const double wet0 = D(c.m_fAmount) * D(c.m_LowBandCoefs.OutScale) * D(v[0]);
    const double wet1 = D(c.m_fAmount) * D(c.m_MainBandCoefs.OutScale) * D(v[1]);
    out[0] = float(D(c.m_LowBandCoefs.DryGain) * D(bands[0]) + wet0 + wet1);
    out[1] = float(D(c.m_LowBandCoefs.DryGain) * D(bands[4]) + wet0 + wet1);
  }
  // The output uses the value held from the previous run, so the wet path is one frame late; in
  // light mode the generator runs on every other frame only.
  void Singleband(const float* bands, float* out, const QbCoefBlock& c, bool preHp) {
    double m = (D(bands[0]) + D(bands[4])) / 2;
    if (preHp) m = Hp(m, c.m_LowBandCoefs.InPair1, band[0].in1);
    const double v = D(held[1]);
    if (phase != 0 || c.m_fLightFactor == 1.0f) held[1] = Generate(float(m), band[1], c.m_MainBandCoefs);
    phase = 1 - phase;
    const double wet = D(c.m_fAmount) * D(c.m_MainBandCoefs.OutScale) * v;
    out[0] = float(D(c.m_LowBandCoefs.DryGain) * D(bands[0]) + wet);
    out[1] = float(D(c.m_LowBandCoefs.DryGain) * D(bands[4]) + wet);
  }
};

struct KernelCase {
  bool wideband;
  int light;
  bool preHp;
  bool originalBass;
};

class BassKernel : public ::testing::TestWithParam<KernelCase> {};

// Each frame must match the model within 1e-6 across the five flag combinations. The model reads
// the current block, which the kernel runs on.
TEST_P(BassKernel, MatchesThePlainModel) {
  const KernelCase kc = GetParam();
  CFiltersSt filters = DesignService();
  CQuorBassSt bass;
  bass.Init(&filters, kFs, 80.0f, 70.0f, 2, 1, kInitFirst);
  bass.SetWidebandMode(kc.wideband ? 1 : 0);
  bass.SetLightMode(kc.light);
  bass.SetPreHpON(kc.preHp ? 1 : 0);
  bass.SetPreHPFrequencyRatio(0.4f);
  bass.SetOriginalBassOn(kc.originalBass ? 1 : 0);
  bass.SetAmount(0.8f);
  bass.SetByPassValue(0);
  ASSERT_EQ(bass.PrepareMode(), kc.wideband ? 4u : 5u);

  ReferenceBass ref;
  ref.wideband = kc.wideband;
  const QbCoefBlock& c = *bass.CurrentBlockView();
  // A loud low tone with noise: drives the pre-compressor, the limiter and the feedback.
  const auto tone = kelto::test::sine(9600, 45.0, kFs, 0.9);
  const auto noise = kelto::test::whiteNoise(9600, 7, 0.2);
  double energy = 0.0;
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // The noise is added on the left and subtracted on the right, so it cancels in the mid signal
    // both kernels generate from.
    float bands[8] = {tone[i] + noise[i], 0, 0, 0, tone[i] - noise[i], 0, 0, 0};
    float out[2];
    float expected[2];
    bass.ProcessFrame(bands, out);
    if (kc.wideband) {
      ref.Wideband(bands, expected, c);
    } else {
      ref.Singleband(bands, expected, c, kc.preHp);
    }
    ASSERT_NEAR(out[0], expected[0], 1e-6) << "frame " << i;
    ASSERT_NEAR(out[1], expected[1], 1e-6) << "frame " << i;
    energy += D(out[0]) * D(out[0]);
  }
  // Guards against the model and the module agreeing only because both output nothing.
  EXPECT_GT(energy, 1.0);  // the generator did produce something
}

// Covers wideband with and without light mode, plain single-band, single-band light with
// pre-high-pass, and pre-high-pass with the original bass kept.
INSTANTIATE_TEST_SUITE_P(Kernels, BassKernel,
                         ::testing::Values(KernelCase{true, 0, false, false}, KernelCase{true, 1, false, true},
                                           KernelCase{false, 0, false, false}, KernelCase{false, 1, true, false},
                                           KernelCase{false, 0, true, true}));

// The wet value comes from the held value, which is still zero after Init; the zero also shows
// that the dry band is off by default.
TEST(BassSingleBand, FirstFrameAfterInitAddsNothing) {
  CFiltersSt filters = DesignService();
  CQuorBassStSingleBand bass;
  bass.Init(&filters, kFs, 80.0f, 100.0f, 2, 1, kInitFirst);
  bass.SetByPassValue(0);
  float bands[8] = {0.9f, 0, 0, 0, 0.9f, 0, 0, 0};
  float out[2] = {7.0f, 7.0f};
  bass.ProcessFrame(bands, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

// ---- sound --------------------------------------------------------------------------------------------

struct SoundCase {
  bool singleBand;
  bool originalBass;
};

class BassSound : public ::testing::TestWithParam<SoundCase> {};

// One second of a 20 Hz tone at 0.5. Only the second half is measured, which leaves the followers
// time to settle. Harmonics 2 to 6 are summed.
TEST_P(BassSound, LowToneGivesHarmonicsAndKeepsTheFundamentalOnlyOnRequest) {
  const SoundCase sc = GetParam();
  CFiltersSt filters = DesignService();
  std::unique_ptr<CQuorBassSt> bass =
      sc.singleBand ? std::make_unique<CQuorBassStSingleBand>() : std::make_unique<CQuorBassSt>();
  if (sc.singleBand) {
    static_cast<CQuorBassStSingleBand&>(*bass).Init(&filters, kFs, 80.0f, 60.0f, 2, 1, kInitFirst);
  } else {
    bass->Init(&filters, kFs, 80.0f, 60.0f, 2, 1, kInitFirst);
  }
  bass->SetOriginalBassOn(sc.originalBass ? 1 : 0);
  bass->SetByPassValue(0);
  // The tone lies below the generators' high-pass corners: only harmonics may come out,
  // unless the original bass is kept.
  const std::size_t n = 48000;
  constexpr double kTone = 20.0;
  const auto tone = kelto::test::sine(n, kTone, kFs, 0.5);
  std::vector<float> out;
  RunFrames(*bass, StereoOf(tone), out);
  const auto left = kelto::test::channelOf(out, 2, 0);
  const std::span<const float> tail(left.data() + n / 2, n / 2);
  const double fundamental = kelto::test::magnitudeAt(tail, kTone, kFs);
  double harmonics = 0.0;
  for (int h = 2; h <= 6; ++h) harmonics += kelto::test::magnitudeAt(tail, kTone * h, kFs);
  EXPECT_GT(harmonics, 0.02);
  if (sc.originalBass) {
    // With the original bass kept, the dry fundamental passes at about its input level.
    EXPECT_NEAR(fundamental, 0.5, 0.1);
  } else {
    // The fundamental is at least 14 dB below the input and well below the harmonics.
    EXPECT_LT(fundamental, 0.1);
    EXPECT_LT(fundamental, 0.25 * harmonics);
  }
  for (const float v : out) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Sound, BassSound,
                         ::testing::Values(SoundCase{false, false}, SoundCase{false, true}, SoundCase{true, false},
                                           SoundCase{true, true}));

// Zero intensity gives output scale 0, and dry gain 1 passes the input, so the output must equal
// it exactly.
TEST_F(BassTest, ZeroIntensityLeavesOnlyTheDryBand) {
  bass.SetIntensity(0.0f);
  bass.SetOriginalBassOn(1);
  bass.SetByPassValue(0);
  const auto in = StereoOf(kelto::test::sine(4800, 50.0, kFs, 0.8));
  std::vector<float> out;
  RunFrames(bass, in, out);
  EXPECT_TRUE(kelto::test::buffersNear(out, in, 0.0));
}

// Values of 1e30 and a denormal test the clamps. The warm-up run sits outside the guard, while the
// light-mode switch is inside it.
TEST_F(BassTest, AudioPathAllocatesNothingAndStaysFinite) {
  bass.SetOriginalBassOn(1);
  bass.SetByPassValue(0);
  std::vector<float> in = StereoOf(kelto::test::whiteNoise(4096, 3, 1.0));
  in[10] = 1e30f;
  in[11] = -1e30f;
  in[100] = 1e-42f;
  std::vector<float> out(in.size());
  RunFrames(bass, in, out);  // warm-up
  {
    kelto::test::AllocationGuard guard;
    RunFrames(bass, in, out);
    bass.SetLightMode(1);
    RunFrames(bass, in, out);
    EXPECT_EQ(guard.count(), 0u);
  }
  for (const float v : out) ASSERT_TRUE(std::isfinite(v));
}

// Two identical modules run with blocks of 64 and 37 frames, switching at each block start, and
// must agree exactly, so a switch with no new settings must leave the processing unchanged.
TEST_F(BassTest, OutputDoesNotDependOnTheBlockSize) {
  bass.SetByPassValue(0);
  bass.EnableDoubleBuffer();
  CQuorBassSt other;
  other.Init(&filters, kFs, 80.0f, 32.0f, 2, 1, kInitFirst);
  other.SetByPassValue(0);
  other.EnableDoubleBuffer();
  const auto in = StereoOf(kelto::test::whiteNoise(3000, 11, 0.7));
  auto runBlocks = [&in](CQuorBassSt& m, std::size_t block) {
    std::vector<float> out(in.size());
    for (std::size_t start = 0; start < in.size() / 2; start += block) {
      m.CallSwitchOperation();
      const std::size_t frames = std::min(block, in.size() / 2 - start);
      for (std::size_t f = start; f < start + frames; ++f) {
        float bands[8] = {in[2 * f], 0, 0, 0, in[2 * f + 1], 0, 0, 0};
        m.PreProcess(bands, &out[2 * f]);
        m.ProcessFrame(bands, &out[2 * f]);
        m.PostProcess(bands, &out[2 * f]);
      }
    }
    return out;
  };
  EXPECT_TRUE(kelto::test::buffersNear(runBlocks(bass, 64), runBlocks(other, 37), 0.0));
}

// ---- legacy kernels ------------------------------------------------------------------------------------

TEST_F(BassTest, SpeechKernelPassesNoDryBand) {
  bass.SetOriginalBassOn(1);
  bass.SetSpeechMode(1);
  bass.SetByPassValue(0);
  ASSERT_EQ(bass.PrepareMode(), 3u);
  bass.SetAmount(0.0f);
  std::vector<float> out;
  RunFrames(bass, StereoOf(kelto::test::whiteNoise(2000, 5, 0.9)), out);
  for (const float v : out) ASSERT_EQ(v, 0.0f);
}

// Decimation 2 halves the rate to 24 kHz. Both sides get the same value, the first frame is zero,
// and values stay within ±1.
TEST_F(BassTest, DecimatedKernelWritesTheNegatedHeldValueToBothSides) {
  bass.SetByPassValue(0);
  bass.SetDecimatedMode(1);
  ASSERT_EQ(bass.PrepareMode(), 2u);
  EXPECT_EQ(bass.GetDecimation(), 2);
  EXPECT_FLOAT_EQ(bass.GetRate(), kFs / 2.0f);
  std::vector<float> out;
  RunFrames(bass, StereoOf(kelto::test::sine(4800, 40.0, kFs, 0.9)), out);
  EXPECT_EQ(out[0], 0.0f);
  double energy = 0.0;
  for (std::size_t f = 0; f < out.size() / 2; ++f) {
    ASSERT_EQ(out[2 * f], out[2 * f + 1]);
    ASSERT_LE(std::fabs(out[2 * f]), 1.0f);
    energy += D(out[2 * f]) * D(out[2 * f]);
  }
  EXPECT_GT(energy, 0.0);
}

// After selector 1, params[0] holds the halved rate and params[3..5] a pair designed at 80 Hz.
// Selector 0 restores the full rate, and msToTcCoef(5) then reproduces the attack coefficient.
TEST_F(BassTest, MainProcessSelectorSetsTheDecimation) {
  bass.SetMainProcess(1);
  bass.SetMainProcess(1);
  EXPECT_EQ(bass.GetDecimation(), 2);
  EXPECT_EQ(bass.PrepareMode(), 1u);
  float params[6];
  bass.GetParams(params);
  EXPECT_FLOAT_EQ(params[0], kFs / 2.0f);
  EXPECT_EQ(Pair(params + 3), Pair(filters, 80.0f));
  bass.SetMainProcess(0);
  EXPECT_FLOAT_EQ(bass.GetRate(), kFs);
  EXPECT_NEAR(bass.msToTcCoef(5.0f), bass.GetAttackCoef(), 1e-6);
}

// With four interleaved channels, the bypassed block kernels copy every channel exactly. Active,
// they write only channels 0 and 1 and leave the sentinel 9 in channels 2 and 3.
TEST_F(BassTest, BlockKernelsCopyWhileBypassedAndWriteTwoChannelsWhileActive) {
  // Init with 4 interleaved channels.
  bass.Init(&filters, kFs, 80.0f, 32.0f, 4, 1, kInitFirst);
  const std::size_t frames = 256;
  std::vector<float> in(frames * 4);
  // The ramp repeats every 97 samples, within -0.05..0.046.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.001f * static_cast<float>(i % 97) - 0.05f;
  for (const bool decimated : {false, true}) {
    SCOPED_TRACE(decimated);
    bass.SetByPassValue(1);
    std::vector<float> out(in.size(), 9.0f);
    auto run = [&] {
      if (decimated) {
        bass.processWithDecimation2(in.data(), frames, out.data(), 0);
      } else {
        bass.process(in.data(), frames, out.data(), 0);
      }
    };
    run();
    EXPECT_EQ(out, in);
    bass.SetByPassValue(0);
    std::fill(out.begin(), out.end(), 9.0f);
    run();
    for (std::size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(out[4 * f + 2], 9.0f);
      ASSERT_EQ(out[4 * f + 3], 9.0f);
      ASSERT_LE(std::fabs(out[4 * f]), 1.0f);
      ASSERT_NE(out[4 * f], 9.0f);
    }
  }
}

}  // namespace
