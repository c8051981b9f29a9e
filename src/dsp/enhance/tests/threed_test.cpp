/*
 * Checks the 3D stage against worked values and against plain reference models. A Rig builds the
 * shared filters, the 4-band crossover and the module, and the setters are read back through the
 * crossover's split frequencies and the coefficient block. Selection tests follow the kernel
 * selector and the split flag through bypass, mode and span changes. Kernel tests feed 8-value
 * band frames (left bands 0 to 3, right bands 4 to 7) and compare each output frame with
 * ReferenceCanceller or ReferenceHeadphones. Chain tests run the module through the effect-chain
 * harness with double buffering, checking block-size independence, a midway switch, allocation and
 * finite output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "ThreeD.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

// Widens a float, so the reference sums below are formed in double.
inline double D(float x) { return static_cast<double>(x); }

// Exposes the centre extractor for its own test.
class Probe3D : public CQuor3DSt {
 public:
  using CQuor3DSt::CentreExtract;
};

// The module with the shared 4-band crossover, as the effect object builds it.
struct Rig {
  // SetSpan later changes xover through the module. Declaring the members filters, xover, m means
  // m is destroyed first and the crossover outlives it.
  explicit Rig(float fs) {
    filters.Init(fs, kInitFirst);
    filters.mUseTable = false;
    xover.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
    m = std::make_unique<Probe3D>();
    m->Init(fs, &xover, kInitFirst);
  }
  // Views the coefficient block the setters write, through PrepareBlockView.
  const Quor3DCoefs& Block() const { return *m->PrepareBlockView(); }
  CFiltersSt filters;
  C4BandXOverSt xover;
  std::unique_ptr<Probe3D> m;
};

// Copies a section's five prepared coefficients, b0 first, so kIdentity is the pass-through
// section.
std::vector<float> Coefs(const CBiquadSt& s) {
  const float* c = s.PrepareCoefs<float>();
  return {c, c + 5};
}

// Designs the expected section with ComputeMitraBiquad (first argument 1), given a corner, a
// quality, a gain in dB and the rate.
std::vector<float> Mitra(float f, float q, float gainDb, float fs) {
  std::vector<float> c(5);
  CBiquadSt::ComputeMitraBiquad(1, f, q, gainDb, fs, c.data());
  return c;
}

const std::vector<float> kIdentity = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// Evaluates a headphone section at f hertz, with the denominator 1 + a1 z^-1 + a2 z^-2.
std::complex<double> Response(const cfHeadPhonesBiquadCfs& c, double f, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  return (D(c.b0) + D(c.b1) * z1 + D(c.b2) * z1 * z1) / (1.0 + D(c.a1) * z1 + D(c.a2) * z1 * z1);
}

// ---- span computation ------------------------------------------------------------------------

struct SpanCase {
  unsigned char span;
  float tolerance;
  float lowMid;
};

// At zero tolerance, lowMid times span stays near 7491.6 Hz: 15 x 499.44, 10 x 749.15 and 20 x
// 374.58. The split therefore scales inversely with the span.
TEST(ThreeDSpan, SplitsFollowSpanAndTolerance) {
  const SpanCase cases[] = {
      {15, 0.0f, 499.44f}, {10, 0.0f, 749.15f}, {20, 0.0f, 374.58f}, {15, 10.0f, 157.31f},
      {15, -12.0f, 499.44f},  // o <= 0 falls back to the span's own k
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.span));
    SCOPED_TRACE(c.tolerance);
    Rig rig(48000.0f);
    rig.m->SetSpan(c.span);
    // A positive tolerance overrides the span's own factor: at span 15, a tolerance of 10 moves
    // the split from 499.44 Hz to 157.31 Hz.
    rig.m->SetDeltalFTolpoint(0, 0, c.tolerance);
    EXPECT_NEAR(rig.xover.mLowMidFreq, c.lowMid, 0.01);
  }
}

TEST(ThreeDSpan, WorkedNumbersAt48k) {
  Rig rig(48000.0f);
  const Quor3DCoefs& b = rig.Block();
  const double delta = std::sin(7.5 * 3.1415927 / 180.0) * 0.18;
  EXPECT_NEAR(delta, 0.02349, 1e-5);
  // m_fCancelG is stored negative, and m_fCancelG2 is its square: 0.98839^2 is about 0.97691.
  EXPECT_NEAR(-b.m_fCancelG, 0.98839, 1e-5);
  EXPECT_NEAR(b.m_fCancelG2, 0.97691, 1e-5);
  EXPECT_EQ(b.m_nCrossDelay, 3);
  // At this span and rate the comb delay is twice the cross delay.
  EXPECT_EQ(b.m_nCombDelay, 6);
  EXPECT_NEAR(rig.xover.mMidHighFreq, 4653.07, 0.01);
  const float* x = rig.xover.PrepareCoefs<float>();
  // The crossover's three mid-high words at 4653.07 Hz are compared exactly.
  EXPECT_EQ(std::vector<float>(x + kX4MidHigh, x + kX4MidHigh + 3),
            (std::vector<float>{-0.48790243f, -1.3174397f, 0.67149675f}));
  // Narrow span: the side path is boosted by the effect, no side gain, unity output.
  EXPECT_FLOAT_EQ(b.m_fCentreSideBoost, 0.67f);
  EXPECT_FLOAT_EQ(b.m_fSideGain, 0.0f);
  EXPECT_FLOAT_EQ(b.m_fOutGain, 1.0f);
  // Compensation: a 230 Hz shelf on the left, a dip at rate / D' on the right.
  EXPECT_EQ(Coefs(rig.m->LeftSection()), Mitra(230.0f, 1.0f, -18.0f * b.m_fCancelG2, 48000.0f));
  EXPECT_EQ(Coefs(rig.m->RightSection()), Mitra(16000.0f, 10.0f, -36.0f * b.m_fCancelG2, 48000.0f));
}

TEST(ThreeDSpan, LowRatesRaiseNarrowSpansTo15) {
  Rig a(32000.0f);
  Rig b(32000.0f);
  a.m->SetSpan(10);
  b.m->SetSpan(15);
  // At 32 kHz, span 10 is stored as index 2, and every derived value matches span 15.
  EXPECT_EQ(a.m->GetSpanIndex(), 2);
  EXPECT_FLOAT_EQ(a.xover.mMidHighFreq, b.xover.mMidHighFreq);
  EXPECT_FLOAT_EQ(a.xover.mLowMidFreq, b.xover.mLowMidFreq);
  EXPECT_EQ(a.Block().m_nCombDelay, b.Block().m_nCombDelay);
  EXPECT_FLOAT_EQ(a.Block().m_fCancelG, b.Block().m_fCancelG);
}

TEST(ThreeDSpan, SpansOutsideTheTableStayInsideIt) {
  Rig rig(48000.0f);
  rig.m->SetSpan(0);
  // Span 0 clamps to the first entry, a 1000 Hz mid-high split.
  EXPECT_FLOAT_EQ(rig.xover.mMidHighFreq, 1000.0f);
  rig.m->SetSpan(200);  // past the 20-24 degree entry
  EXPECT_NEAR(rig.xover.mMidHighFreq, 3408.48657, 1e-3);
  // Selector 1 is the wide kernel, the one ThreeDCanceller models with ReferenceCanceller::Wide.
  EXPECT_EQ(rig.m->PrepareMode(), 1u);
  EXPECT_FALSE(rig.m->IsNarrowSpan());
  // Wide span: both sections carry the same compensation, output gain 1 - effect / 4.
  EXPECT_EQ(Coefs(rig.m->LeftSection()), Coefs(rig.m->RightSection()));
  // 1 - 0.67 / 4 is 0.8325.
  EXPECT_FLOAT_EQ(rig.Block().m_fOutGain, 1.0f - 0.67f / 4.0f);
  EXPECT_FLOAT_EQ(rig.Block().m_fSideGain, 0.67f);
}

TEST(ThreeDSpan, NoEffectLeavesIdentitySections) {
  Rig rig(48000.0f);
  // Effect 0 zeroes m_fCancelG2, and both compensation gains scale with it, so each section
  // becomes the pass-through.
  rig.m->SetEffect(0, 0, 0.0f);
  EXPECT_FLOAT_EQ(rig.Block().m_fCancelG2, 0.0f);
  EXPECT_EQ(Coefs(rig.m->LeftSection()), kIdentity);
  EXPECT_EQ(Coefs(rig.m->RightSection()), kIdentity);
}

// ---- selection -------------------------------------------------------------------------------------

TEST(ThreeDSelection, ModeBypassAndSpanSelectKernelAndSplit) {
  Rig rig(48000.0f);
  // Each step applies one setter and lists the expected selector, two-band flag and stored mode.
  // The steps run in order on one rig, so each starts from the state the previous step left.
  struct Step {
    void (*apply)(CQuor3DSt&);
    uint32_t selector;
    uint8_t twoBand;
    unsigned char mode;
  };
  // Bypass gives selector 3 with the 2-band split. Mode 4, stored while bypassed, keeps selector 3
  // until bypass is lifted. A span change then picks selector 0 even though the mode stays 4.
  const Step steps[] = {
      {[](CQuor3DSt&) {}, 0, 0, 0},  // Init: active, Normal, 4-band split
      {[](CQuor3DSt& m) { m.SetByPass(1); }, 3, 1, 0},
      {[](CQuor3DSt& m) { m.SetProcess(4); }, 3, 1, 4},  // chosen while bypassed
      {[](CQuor3DSt& m) { m.SetByPass(0); }, 4, 1, 4},
      {[](CQuor3DSt& m) { m.SetSpan(15); }, 0, 1, 4},    // span picks the Normal kernel, split stays
      {[](CQuor3DSt& m) { m.SetProcess(0); }, 0, 0, 0},
      {[](CQuor3DSt& m) { m.SetProcess(2); }, 2, 1, 2},
      {[](CQuor3DSt& m) { m.SetProcess(7); }, 2, 1, 7},  // unknown mode: stored, nothing selected
      {[](CQuor3DSt& m) { m.SetByPass(0); }, 2, 1, 7},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    s.apply(*rig.m);
    EXPECT_EQ(rig.m->PrepareMode(), s.selector);
    EXPECT_EQ(rig.Block().m_bTwoBandSplit, s.twoBand);
    EXPECT_EQ(rig.m->GetMode(), s.mode);
  }
}

// ---- kernels -----------------------------------------------------------------------------------------

TEST(ThreeDKernels, BypassAddsTheUpperBandsOfTheSplitInForce) {
  Rig rig(48000.0f);
  float bands[8] = {0.5f, 0.1f, 0.2f, 0.3f, -0.5f, -0.01f, -0.02f, -0.03f};
  float out[2] = {0.5f, -0.5f};  // what the bass wrote
  // processByPass adds bands 1 to 3 of each side onto out, leaving band 0 (the bass already
  // written there) alone.
  rig.m->processByPass(bands, out);
  EXPECT_FLOAT_EQ(out[0], 0.5f + 0.1f + 0.2f + 0.3f);
  EXPECT_FLOAT_EQ(out[1], -0.5f - 0.01f - 0.02f - 0.03f);
  // With the 2-band split only band 1 of each side is added.
  rig.m->SetByPass(1);  // 2-band split
  out[0] = out[1] = 0.0f;
  rig.m->ProcessFrame(bands, out);
  EXPECT_FLOAT_EQ(out[0], 0.1f);
  EXPECT_FLOAT_EQ(out[1], -0.01f);
  rig.m->SetByPass(0);
  // Mode 2 selects kernel 2, which leaves out as it was.
  rig.m->SetProcess(2);
  out[0] = out[1] = 0.25f;
  rig.m->ProcessFrame(bands, out);  // ER adds nothing
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], 0.25f);
}

TEST(ThreeDKernels, CentreExtraction) {
  Quor3DCoefs c{};
  c.m_nCentreOn = 1;
  // Gains of 50 x 0.02 = 1 on both paths, so a ratio of 1 returns the input.
  c.m_fCentreGain = 50.0f * 0.02f;
  c.m_fSidesGain = 50.0f * 0.02f;
  float l = 0.7f;
  float r = -0.2f;
  Probe3D::CentreExtract(l, r, 1.0f, c);  // all sides: the input comes back
  EXPECT_FLOAT_EQ(l, 0.7f);
  EXPECT_FLOAT_EQ(r, -0.2f);
  c.m_fCentreGain = 0.5f;
  c.m_fSidesGain = 0.0f;
  Probe3D::CentreExtract(l, r, 0.0f, c);  // a dominant centre, sides muted: only the scaled centre
  // The mid of 0.7 and -0.2 is 0.25. With ratio 0 only the centre gain of 0.5 applies, so both
  // sides become 0.125.
  EXPECT_FLOAT_EQ(l, 0.25f * 0.5f);
  EXPECT_FLOAT_EQ(r, 0.25f * 0.5f);
  c.m_nCentreOn = 0;
  // With extraction off, the values pass unchanged whatever the ratio.
  Probe3D::CentreExtract(l, r, 0.3f, c);
  EXPECT_FLOAT_EQ(l, 0.125f);
}

// Kernels 0 and 1 written out from their definitions: explicit delays instead of
// rings. The recursion magnifies rounding differences, so the sums are formed in
// the module's order (the sections as CBiquadSt adds, mid and side in double).
struct ReferenceCanceller {
  std::vector<float> a, b;  // a[n], b[n] of the two combs
  float midEnv = 0.0f, sideEnv = 0.0f, w = 0.0f;
  float l[4] = {}, r[4] = {};  // x1, x2, y1, y2

  // Forms b1 x1 + b2 x2 first, then adds b0 x and subtracts a1 y1 and a2 y2. The state is shifted
  // only after the output is known.
  static float Biquad(float x, const float* c, float* s) {
    float t = c[1] * s[0] + c[2] * s[1];
    t = t + c[0] * x;
    t = t - c[3] * s[2];
    const float y = t - c[4] * s[3];
    s[1] = s[0];
    s[0] = x;
    s[3] = s[2];
    s[2] = y;
    return y;
  }
  // Returns the element back places behind the newest one, or 0 before the history starts, as
  // zeroed rings would give.
  float Past(const std::vector<float>& v, int back) const {
    const int i = static_cast<int>(v.size()) - 1 - back;
    return i >= 0 ? v[static_cast<std::size_t>(i)] : 0.0f;
  }
  // Pushes x + g2 * y[n - comb] and returns the new value.
  float Comb(std::vector<float>& v, float x, float g2, int comb) {
    // Past runs before the push, so comb - 1 back here is comb back once y is appended: y[n] = x +
    // g2 y[n - comb].
    const float y = Past(v, comb - 1) * g2 + x;
    v.push_back(y);
    return y;
  }
  float Detect(float mid, float side, const Quor3DCoefs& c) {
    // Each envelope follower uses the attack coefficient while the level rises and the release
    // while it falls.
    float k = std::fabs(mid) >= midEnv ? c.DetAttack : c.DetRelease;
    midEnv = midEnv * k + std::fabs(mid) * (1.0f - k);
    k = std::fabs(side) >= sideEnv ? c.DetAttack : c.DetRelease;
    sideEnv = sideEnv * k + std::fabs(side) * (1.0f - k);
    // DetFloor keeps the ratio defined at silence. Because the denominator uses the larger
    // envelope, q lies between 0 and 1.
    const float q = (c.DetFloor + sideEnv) / (c.DetFloor + std::max(midEnv, sideEnv));
    // w follows q squared, rising with RatioRise. Since RatioFall is 0 at 48 kHz, it falls to q
    // squared in one frame.
    k = q * q >= w ? c.RatioRise : c.RatioFall;
    w = w * k + q * q * (1.0f - k);
    return w;
  }
  void Centre(const float* bands, float* out, const Quor3DCoefs& c, const float* lc, const float* rc) {
    const float g = -c.m_fCancelG;
    // mid and side are formed in double and rounded once.
    const auto mid = static_cast<float>((D(bands[2]) + D(bands[6])) / 2.0);
    const auto side = static_cast<float>((D(bands[2]) - D(bands[6])) / 2.0);
    const float wv = Detect(mid, side, c);
    // The side passes through the left section and then the right section in series.
    const float s2 = Biquad(Biquad(side, lc, l), rc, r);
    const float an = Comb(a, mid, c.m_fCancelG2, c.m_nCombDelay);
    const float bn = Comb(b, s2 * (1.0f + 2.0f * c.m_fCentreSideBoost), c.m_fCancelG2, c.m_nCombDelay);
    // wv fades the mid between its dry and comb-cancelled forms. After the push, Past(a, cross) is
    // a[n - cross].
    const float midOut = mid * (1.0f - wv) + (an - g * Past(a, c.m_nCrossDelay)) * wv;
    const float sideOut = bn + g * Past(b, c.m_nCrossDelay);
    // Bands 1 and 3 of each side pass straight into the output around the processed band 2.
    float oL = bands[1] + bands[3] + midOut + sideOut;
    float oR = bands[5] + bands[7] + midOut - sideOut;
    Probe3D::CentreExtract(oL, oR, wv, c);
    out[0] += oL;
    out[1] += oR;
  }
  void Wide(const float* bands, float* out, const Quor3DCoefs& c, const float* lc, const float* rc) {
    const float g = -c.m_fCancelG;
    // The wide kernel sends bands 2 and 6 through one comb each. Bands 1 and 3 form mL and bands 5
    // and 7 form mR, and their scaled difference is the side.
    const float mL = bands[1] + bands[3];
    const float mR = bands[5] + bands[7];
    const float side = (mL - mR) * c.m_fSideGain;
    const float an = Comb(a, bands[2], c.m_fCancelG2, c.m_nCombDelay);
    const float bn = Comb(b, bands[6], c.m_fCancelG2, c.m_nCombDelay);
    // Each side adds m_fCancelG (negative) times the other comb's output cross frames back, then
    // runs its own compensation section.
    out[0] += c.m_fOutGain * Biquad(an - g * Past(b, c.m_nCrossDelay) + side + mL, lc, l);
    out[1] += c.m_fOutGain * Biquad(bn - g * Past(a, c.m_nCrossDelay) - side + mR, rc, r);
  }
};

struct CancellerCase {
  unsigned char span;
  bool centreOn;
};

class ThreeDCanceller : public ::testing::TestWithParam<CancellerCase> {};

TEST_P(ThreeDCanceller, MatchesThePlainModel) {
  const CancellerCase cc = GetParam();
  Rig rig(48000.0f);
  rig.m->SetSpan(cc.span);
  rig.m->SetEffect(80, 1, 0.0f);
  rig.m->SetCenterOnOff(cc.centreOn ? 1 : 0);
  rig.m->SetCenterCgain(30.0f);
  rig.m->SetCenterLRgain(70.0f);
  // Spans up to 20 select kernel 0 and wider spans kernel 1, and the reference model is chosen the
  // same way.
  ASSERT_EQ(rig.m->PrepareMode(), cc.span <= 20 ? 0u : 1u);
  const Quor3DCoefs& c = rig.Block();
  const float* lc = rig.m->LeftSection().CurrentCoefs<float>();
  const float* rc = rig.m->RightSection().CurrentCoefs<float>();
  ReferenceCanceller ref;
  const auto nl = kelto::test::whiteNoise(4000, 21, 0.5);
  const auto nr = kelto::test::whiteNoise(4000, 22, 0.5);
  const auto centre = kelto::test::sine(4000, 1000.0, 48000.0, 0.4);
  for (std::size_t i = 0; i < nl.size(); ++i) {
    // Wide material first, then a dominant centre.
    const float side = i < 2000 ? 1.0f : 0.1f;
    // Bands 2 and 6 carry a shared 1 kHz sine plus noise scaled by side. Dropping side to 0.1 at
    // frame 2000 makes the centre dominate.
    float bands[8] = {0.0f, 0.3f * nl[i], side * nl[i] + centre[i], -0.2f * nr[i],
                      0.0f, 0.3f * nr[i], side * nr[i] + centre[i], 0.1f * nl[i]};
    float out[2] = {0.0f, 0.0f};
    float expected[2] = {0.0f, 0.0f};
    rig.m->ProcessFrame(bands, out);
    if (cc.span <= 20) {
      ref.Centre(bands, expected, c, lc, rc);
    } else {
      ref.Wide(bands, expected, c, lc, rc);
    }
    // A tolerance of 1e-4 allows for single-precision drift through the combs, and ASSERT stops at
    // the first frame outside it.
    ASSERT_NEAR(out[0], expected[0], 1e-4) << "frame " << i;
    ASSERT_NEAR(out[1], expected[1], 1e-4) << "frame " << i;
  }
  if (cc.span <= 20) {
    EXPECT_LT(rig.m->DetectorRatio(), 0.2f);  // the centre was recognised
  }
}

INSTANTIATE_TEST_SUITE_P(Spans, ThreeDCanceller,
                         ::testing::Values(CancellerCase{15, false}, CancellerCase{10, true}, CancellerCase{30, false}));

TEST(ThreeDKernels, CentreKernelPassesTheDrySumWhileFadingToBypass) {
  Rig rig(48000.0f);
  rig.m->SetByPass(1);
  rig.m->SetPrepareMode(0);  // the chain keeps the old kernel while the fade runs
  float bands[8] = {0.0f, 0.1f, 0.2f, 0.3f, 0.0f, 0.4f, 0.5f, 0.6f};
  float out[2] = {0.0f, 0.0f};
  rig.m->ProcessFrame(bands, out);
  // The dry sums of bands 1 to 3: 0.1 + 0.2 + 0.3 on the left and 0.4 + 0.5 + 0.6 on the right.
  EXPECT_FLOAT_EQ(out[0], 0.6f);
  EXPECT_FLOAT_EQ(out[1], 1.5f);
}

// ---- headphone model ----------------------------------------------------------------------------------

TEST(ThreeDHeadphones, CrossFeedSettings) {
  struct Case {
    float delayMs;
    float gainDb;
    int delay;
    float gain;
  };
  // Delays are milliseconds times 48: 27 ms gives 1296 frames, and 100 ms clamps to 4094. A gain
  // of -8 dB is 10^-0.4, about 0.398. -80 dB, infinite and huge gains give 0, and a negative delay
  // with a NaN gain turns the cross-feed off.
  const Case cases[] = {
      {27.0f, -8.0f, 1296, 0.398107f},  // the constructor values
      {100.0f, -8.0f, 4094, 0.398107f},
      {27.0f, -80.0f, 1296, 0.0f},
      {-5.0f, NAN, 0, 0.0f},  // from outside: off rather than poisoned
      {27.0f, INFINITY, 1296, 0.0f},
      {27.0f, 2000.0f, 1296, 0.0f},
  };
  Rig rig(48000.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayMs);
    rig.m->m_fXTalkDelayMs = c.delayMs;
    rig.m->m_fXTalkGainDb = c.gainDb;
    // The setter reads the two fields and returns 1 for each of these inputs.
    EXPECT_EQ(rig.m->SetHeadPhonesXTalk(), 1);
    EXPECT_EQ(rig.Block().XTalkDelay, c.delay);
    EXPECT_NEAR(rig.Block().XTalkGain, c.gain, 1e-6);
  }
}

TEST(ThreeDHeadphones, EffectWords) {
  Rig rig(48000.0f);
  // Init leaves the headphone words at effect 0.
  EXPECT_FLOAT_EQ(rig.Block().Width, 0.0f);
  // At effect 100, MakeupB is 1 - 0.293.
  rig.m->SetEffect(100, 1, 0.0f);
  EXPECT_FLOAT_EQ(rig.Block().Width, 0.08f);
  EXPECT_FLOAT_EQ(rig.Block().MakeupA, 2.56f);
  EXPECT_FLOAT_EQ(rig.Block().MakeupB, 1.0f - 0.293f);
  EXPECT_FLOAT_EQ(rig.Block().ReflGain, 0.30f);
  for (const float effect : {0.0f, -0.5f, NAN}) {
    SCOPED_TRACE(effect);
    // Zero, negative and NaN effects all store 0 and leave the neutral words: no width, no
    // reflections, MakeupA 0 and MakeupB 1.
    rig.m->SetEffect(0, 0, effect);
    EXPECT_EQ(rig.m->GetEffect(), 0.0f);
    EXPECT_EQ(rig.Block().Width, 0.0f);
    EXPECT_EQ(rig.Block().ReflGain, 0.0f);
    EXPECT_EQ(rig.Block().MakeupA, 0.0f);
    EXPECT_EQ(rig.Block().MakeupB, 1.0f);
  }
}

TEST(ThreeDHeadphones, DesignedWords) {
  Rig rig(48000.0f);
  const Quor3DCoefs& b = rig.Block();
  EXPECT_EQ(b.XTalkMask, 8191);
  EXPECT_EQ(b.LookAhead, 1);
  EXPECT_EQ(b.DecimationRatio, 3);
  EXPECT_EQ(b.ReflDelayL, 576);
  EXPECT_EQ(b.ReflDelayR, 608);
  EXPECT_NEAR(b.DetFloor, 0.0158114, 1e-7);
  // DetAttack is a one-pole coefficient with a 0.6 ms time constant, exp(-1 / 28.8), about 0.966.
  // RatioRise uses 200 ms.
  EXPECT_FLOAT_EQ(b.DetAttack, static_cast<float>(std::exp(-1.0 / (0.0006 * 48000.0))));
  EXPECT_FLOAT_EQ(b.RatioRise, static_cast<float>(std::exp(-1.0 / (0.2 * 48000.0))));
  // With RatioFall at 0 the ratio drops at once, as ReferenceCanceller::Detect models it.
  EXPECT_EQ(b.RatioFall, 0.0f);
  // Butterworth low-passes: unity at DC, -3 dB at the corner.
  for (const auto& [section, corner] : {std::pair{b.Lp3006, 3006.0}, std::pair{b.ReflLp0, 6100.0},
                                        std::pair{b.ReflLp1, 6100.0}}) {
    SCOPED_TRACE(corner);
    // At 1 Hz the gain must be within 1e-5 of unity, and at the corner it must sit at -3.0103 dB,
    // half the power.
    EXPECT_NEAR(std::abs(Response(section, 1.0, 48000.0)), 1.0, 1e-5);
    EXPECT_NEAR(20.0 * std::log10(std::abs(Response(section, corner, 48000.0))), -3.0103, 0.01);
  }
}

TEST(ThreeDHeadphones, AllpassBranchesDifferBy90Degrees) {
  Rig rig(48000.0f);
  const Quor3DCoefs& b = rig.Block();
  // Frequencies step by 10% from 20 Hz to 6 kHz. Over that range each branch must stay all-pass,
  // with left leading right by 90 degrees, within 2.
  for (double f = 20.0; f <= 6000.0; f *= 1.1) {
    const auto left = Response(b.ApLeft1, f, 48000.0) * Response(b.ApLeft2, f, 48000.0);
    const auto right = Response(b.ApRight1, f, 48000.0) * Response(b.ApRight2, f, 48000.0);
    ASSERT_NEAR(std::abs(left), 1.0, 1e-5);
    ASSERT_NEAR(std::abs(right), 1.0, 1e-5);
    ASSERT_NEAR(std::arg(left / right) * 180.0 / M_PI, 90.0, 2.0) << f << " Hz";
  }
}

TEST(ThreeDHeadphones, HigherRatesTakeTheRootOfEachCoefficient) {
  Rig rig(96000.0f);
  // At 96 kHz the test takes the negative square root of each 48 kHz value. b0 is the product of
  // the two roots, a1 is their sum and b2 is 1.
  const double a = -std::sqrt(0.089648565486059);
  const double c = -std::sqrt(0.970383937764723);
  EXPECT_FLOAT_EQ(rig.Block().ApLeft1.b0, static_cast<float>(a * c));
  EXPECT_FLOAT_EQ(rig.Block().ApLeft1.a1, static_cast<float>(a + c));
  EXPECT_EQ(rig.Block().ApLeft1.b2, 1.0f);
  // 27 ms at 96 kHz is 2592 frames.
  EXPECT_EQ(rig.Block().XTalkDelay, 2592);
}

// Kernel 4 written out: two first-order all-pass pairs per side, then the
// other side's filtered signal, delayed and attenuated.
struct ReferenceHeadphones {
  std::vector<float> yl, yr;
  float st[4][4] = {};
  // Uses the struct's named fields with the denominator 1 + a1 z^-1 + a2 z^-2 and the state x1,
  // x2, y1, y2.
  static float Section(float x, const cfHeadPhonesBiquadCfs& c, float* s) {
    const float y = c.b0 * x + c.b1 * s[0] + c.b2 * s[1] - c.a1 * s[2] - c.a2 * s[3];
    s[1] = s[0];
    s[0] = x;
    s[3] = s[2];
    s[2] = y;
    return y;
  }
  void Frame(const float* bands, float* out, const Quor3DCoefs& c) {
    const float l = Section(Section(bands[1], c.ApLeft1, st[0]), c.ApLeft2, st[1]);
    const float r = Section(Section(bands[5], c.ApRight1, st[2]), c.ApRight2, st[3]);
    yl.push_back(l);
    yr.push_back(r);
    // All filtered outputs are kept, so the sample XTalkDelay frames back is read directly; before
    // that point it is 0.
    const int back = static_cast<int>(yl.size()) - 1 - c.XTalkDelay;
    const float dl = back >= 0 ? yl[static_cast<std::size_t>(back)] : 0.0f;
    const float dr = back >= 0 ? yr[static_cast<std::size_t>(back)] : 0.0f;
    // Each side adds the other side's delayed, filtered signal scaled by XTalkGain. At -80 dB the
    // gain is 0 and only the all-passes remain.
    out[0] += l + c.XTalkGain * dr;
    out[1] += r + c.XTalkGain * dl;
  }
};

TEST(ThreeDHeadphones, KernelMatchesAllpassAndCrossFeed) {
  for (const float gainDb : {-8.0f, -80.0f}) {
    SCOPED_TRACE(gainDb);
    Rig rig(48000.0f);
    rig.m->m_fXTalkDelayMs = 2.0f;  // 96 samples: the cross-feed shows within the run
    rig.m->m_fXTalkGainDb = gainDb;
    rig.m->SetHeadPhonesXTalk();
    // Selecting mode 4 while not bypassed gives selector 4, the headphone kernel.
    rig.m->SetProcess(4);
    ASSERT_EQ(rig.m->PrepareMode(), 4u);
    ReferenceHeadphones ref;
    const auto nl = kelto::test::whiteNoise(6000, 31, 0.5);
    const auto nr = kelto::test::whiteNoise(6000, 32, 0.5);
    for (std::size_t i = 0; i < nl.size(); ++i) {
      // The 2-band split: bands 2 and 3 are zero.
      float bands[8] = {0.0f, nl[i], 0.0f, 0.0f, 0.0f, nr[i], 0.0f, 0.0f};
      float out[2] = {0.0f, 0.0f};
      float expected[2] = {0.0f, 0.0f};
      rig.m->ProcessFrame(bands, out);
      ref.Frame(bands, expected, rig.Block());
      ASSERT_NEAR(out[0], expected[0], 1e-5) << "frame " << i;
      ASSERT_NEAR(out[1], expected[1], 1e-5) << "frame " << i;
    }
  }
}

TEST(ThreeDHeadphones, KernelPassesUnfilteredSumsWhileFadingToBypass) {
  Rig rig(48000.0f);
  rig.m->SetProcess(4);
  rig.m->SetByPass(1);
  rig.m->SetPrepareMode(4);
  float bands[8] = {0.0f, 0.1f, 0.0f, 0.0f, 0.0f, -0.3f, 0.0f, 0.0f};
  float out[2] = {0.0f, 0.0f};
  rig.m->ProcessFrame(bands, out);
  // Band 1 of each side passes unfiltered: 0.1 and -0.3.
  EXPECT_FLOAT_EQ(out[0], 0.1f);
  EXPECT_FLOAT_EQ(out[1], -0.3f);
}

TEST(ThreeDHeadphones, ExtendedKernelIsTransparentWithoutEffectAndWrapsItsRings) {
  Rig rig(48000.0f);
  const auto nl = kelto::test::whiteNoise(30000, 41, 0.5);
  const auto nr = kelto::test::whiteNoise(30000, 42, 0.5);
  // Init leaves the effect at 0, so the extended kernel must return band 1 of each side within
  // 1e-6.
  for (std::size_t i = 0; i < 2000; ++i) {
    float bands[8] = {0.0f, nl[i], 0.0f, 0.0f, 0.0f, nr[i], 0.0f, 0.0f};
    float out[2] = {0.0f, 0.0f};
    rig.m->processHeadPhones(bands, out);
    ASSERT_NEAR(out[0], nl[i], 1e-6);
    ASSERT_NEAR(out[1], nr[i], 1e-6);
  }
  // With the full effect, past both rings' wrap (the reflections ring is written
  // on every third frame).
  rig.m->SetEffect(100, 1, 0.0f);
  rig.m->SetCenterOnOff(1);
  double energy = 0.0;
  for (std::size_t i = 0; i < nl.size(); ++i) {
    float bands[8] = {0.0f, nl[i], 0.2f * nr[i], 0.0f, 0.0f, nr[i], 0.2f * nl[i], 0.0f};
    float out[2] = {0.0f, 0.0f};
    rig.m->processHeadPhones(bands, out);
    ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
    energy += D(out[0]) * D(out[0]);
  }
  // The energy of the left output over 30000 frames must exceed 1, so the effect path is not
  // silent.
  EXPECT_GT(energy, 1.0);
}

// ---- audio path in the chain ----------------------------------------------------------------------------

// The harness runs 8-channel frames that stand for the band record; the runner
// writes what the bass would (band 0 of each side) before the 3D adds its bands.
void RunKernel(CQuorBaseClass& module, uint32_t /*mode*/, float* in, float* out, uint32_t /*frames*/) {
  // Band 0 of each side plays the part of the bass output, and ProcessFrame then adds its bands on
  // top.
  out[0] = in[0];
  out[1] = in[4];
  static_cast<CQuor3DSt&>(module).ProcessFrame(in, out);
}

std::vector<float> BandFrames(std::size_t frames, uint32_t seed) {
  // 8 noise values per frame, one band record per frame.
  const auto n = kelto::test::whiteNoise(frames * 8, seed, 0.4);
  return n;
}

std::vector<float> RunChain(Rig& rig, const std::vector<float>& in, uint32_t block, bool changeMidway) {
  // Each run builds its own harness, so two runs share only the input.
  kelto::dsp::testing::EffectChainHarness chain(8);
  chain.Register(*rig.m, &RunKernel);
  chain.Prepare(block);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  std::vector<float> out(in.size());
  const auto frames = static_cast<uint32_t>(in.size() / 8);
  for (uint32_t start = 0; start < frames; start += block) {
    const uint32_t n = std::min(block, frames - start);
    // The switch happens at the block boundary at or below the midpoint: with 2048 frames and
    // blocks of 64, at frame 1024.
    if (changeMidway && start == frames / 2 / block * block) {
      rig.m->SetSpan(10);
      rig.m->SetProcess(4);
      // Both setters come before SwitchCoefs, and the test using this run expects the current mode
      // and the current sections to reflect both.
      rig.m->SwitchCoefs();
    }
    // With blocks of 37, 3000 frames leave a last block of 3, and n takes that remainder.
    chain.ProcessBlock(&in[start * 8], &out[start * 8], n);
  }
  return out;
}

TEST(ThreeDChain, OutputDoesNotDependOnTheBlockSize) {
  const auto in = BandFrames(3000, 5);
  Rig a(48000.0f);
  Rig b(48000.0f);
  const auto outA = RunChain(a, in, 64, false);
  const auto outB = RunChain(b, in, 37, false);
  // With tolerance 0, blocks of 64 and of 37 must give identical output.
  EXPECT_TRUE(kelto::test::buffersNear(outA, outB, 0.0));
}

TEST(ThreeDChain, SectionsSwitchTogetherWithTheModule) {
  const auto in = BandFrames(2048, 6);
  Rig rig(48000.0f);
  RunChain(rig, in, 64, true);
  EXPECT_EQ(rig.m->CurrentMode(), 4u);
  const float* left = rig.m->LeftSection().CurrentCoefs<float>();
  EXPECT_EQ(std::vector<float>(left, left + 5),
            Mitra(230.0f, 1.0f, -18.0f * rig.m->CurrentBlockView()->m_fCancelG2, 48000.0f));
  // Span 10 at 48 kHz gives a comb delay of 4, against 6 at span 15.
  EXPECT_EQ(rig.m->CurrentBlockView()->m_nCombDelay, 4);  // span 10 at 48 kHz
}

TEST(ThreeDChain, AudioPathAllocatesNothingAndStaysFinite) {
  Rig rig(48000.0f);
  rig.m->SetCenterOnOff(1);
  std::vector<float> in = BandFrames(1024, 9);
  // Huge values of both signs and a subnormal go into the bands, and every output must still be
  // finite.
  in[17] = 1e30f;
  in[50] = -1e30f;
  in[90] = 1e-41f;
  float out[2];
  for (const unsigned char mode : {CQuor3DSt::kModeNormal, CQuor3DSt::kModeHeadphones}) {
    rig.m->SetProcess(mode);
    for (std::size_t f = 0; f < 1024; ++f) rig.m->ProcessFrame(&in[8 * f], out);  // warm-up
    // Counts heap allocations only in the second pass of each mode, after the warm-up.
    kelto::test::AllocationGuard guard;
    for (std::size_t f = 0; f < 1024; ++f) {
      out[0] = out[1] = 0.0f;
      rig.m->ProcessFrame(&in[8 * f], out);
      ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1])) << static_cast<int>(mode) << " " << f;
    }
    EXPECT_EQ(guard.count(), 0u);
  }
}

}  // namespace
