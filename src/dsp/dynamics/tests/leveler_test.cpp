// The loudness leveller: weighting designs against their analytic anchors, the
// step-polynomial gain law (hold, bounds, release), setter limits and bypass.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "Leveler.h"
#include "testsupport.h"

namespace {

using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// Reads the prepare-side record, where Init and the setters write their coefficients.
const LevelerCoefs& Coefs(const CLevelerSt& l) { return *l.PrepareCoefs<LevelerCoefs>(); }

// Response of one halved stage {b2, b0, b1, a2, a1} / 2 at f.
cd StageResponse(const float* h, double f, double fs) {
  const cd z1 = std::polar(1.0, -2.0 * kPi * f / fs);
  // Stages are stored halved in the order {b2, b0, b1, a2, a1}, so the numerator and feedback
  // terms are doubled back. The leading denominator coefficient 1 is implied.
  const cd num = 2.0 * (double(h[1]) + double(h[2]) * z1 + double(h[0]) * z1 * z1);
  const cd den = 1.0 + 2.0 * (double(h[4]) * z1 + double(h[3]) * z1 * z1);
  return num / den;
}

double SetMagnitude(const float* set, double f, double fs) {
  // A weighting set is two such stages back to back, five floats each.
  return std::abs(StageResponse(set, f, fs) * StageResponse(set + 5, f, fs));
}

// 0.367879441 is e^-1, so the result is e^(-1/(ms·fs/1000)). For example, 1000 ms at 48 kHz gives
// e^(-1/48000) ≈ 0.9999792.
double Coef(double ms, double fs) { return std::pow(0.367879441, 1.0 / (ms * fs * 0.001)); }

TEST(Leveler, KWeightingAt48kIsThePublishedFilterHalved) {
  CLevelerSt4 l;
  l.Init(48000.0f, kInitFirst);
  // The table follows each stage's {b2, b0, b1, a2, a1} order: first the shelf stage, then the
  // stage with b = {1, -2, 1}. Halving is exact in float, so equality holds.
  const double published[10] = {1.19839281085285, 1.53512485958697, -2.69169618940638, 0.73248077421585,
                                -1.69065929318241, 1.0,              1.0,               -2.0,
                                0.99007225036621, -1.99004745483398};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Coefs(l).Weight2[i], static_cast<float>(published[i] * 0.5)) << i;
}

TEST(Leveler, KWeightingKeepsItsQuarterRatePointAtOtherRates) {
  CLevelerSt4 ref;
  ref.Init(48000.0f, kInitFirst);
  struct Case {
    float fs;
    double f;  // where the 48 kHz filter's 12 kHz response lands
  };
  // At 16 kHz, Nyquist is 8 kHz, so the matching response is sought at 7600 Hz rather than 12 kHz.
  const Case cases[] = {{44100.0f, 12000.0}, {96000.0f, 12000.0}, {32000.0f, 12000.0}, {16000.0f, 7600.0}};
  for (const Case& c : cases) {
    CLevelerSt4 l;
    l.Init(c.fs, kInitFirst);
    const double want = SetMagnitude(Coefs(ref).Weight2, 12000.0, 48000.0);
    EXPECT_NEAR(SetMagnitude(Coefs(l).Weight2, c.f, c.fs), want, 2e-5 * want) << c.fs;
    // Still a high-pass: nothing at DC, the shelf's boost near Nyquist.
    EXPECT_LT(SetMagnitude(Coefs(l).Weight2, 0.0, c.fs), 1e-4) << c.fs;
  }
}

TEST(Leveler, Set1StagesPlaceTheirPrototypeAngles) {
  // |p0 + p1 e^{-j theta}|^2: what each squared prototype gives at its corner.
  const auto proto = [](double p0, double p1, double cosT, double sinT) {
    // The norm gives the squared magnitude of the first-order prototype at angle θ.
    return std::norm(cd(p0, 0.0) + p1 * cd(cosT, -sinT));
  };
  const double lowWant = proto(0.6774066984653473, -0.3225933015346527, 0.4762180566939802, 0.8793272215043778);
  const double highWant = proto(0.8539728820323944, 0.1460271179676056, -0.17099737127491857, 0.9852714849304569);
  // The same targets are expected at three rates, so the low stage's response at 100 Hz and the
  // high stage's at 6500 Hz must not depend on the rate.
  for (const float fs : {44100.0f, 48000.0f, 96000.0f}) {
    CLevelerSt4 l;
    l.Init(fs, kInitFirst);
    const float* set = Coefs(l).Weight1;
    // Float coefficients of a double pole near z = 1 leave a few 1e-4 relative near DC.
    EXPECT_NEAR(std::abs(StageResponse(set, 100.0, fs)), lowWant, 5e-4 * lowWant) << fs;
    EXPECT_NEAR(std::abs(StageResponse(set + 5, 6500.0, fs)), highWant, 1e-5) << fs;
    // The low stage cuts DC by the prototype's DC gain squared; the high stage passes it.
    const double dc = std::pow(0.6774066984653473 - 0.3225933015346527, 2);
    EXPECT_NEAR(std::abs(StageResponse(set, 0.0, fs)), dc, 2e-3 * dc) << fs;
    EXPECT_NEAR(std::abs(StageResponse(set + 5, 0.0, fs)), 1.0, 1e-5) << fs;
  }
}

TEST(Leveler, WeightingFilterRunsTheDesignedResponse) {
  struct Case {
    int type;
    double f;
  };
  const double fs = 48000.0;
  for (const Case c : {Case{1, 100.0}, Case{1, 6500.0}, Case{2, 1000.0}, Case{2, 12000.0}, Case{2, 60.0}}) {
    CLevelerSt4 l;
    l.Init(static_cast<float>(fs), kInitFirst);
    l.SetWeightFilterType(c.type);
    // Two seconds of sine are run, and the first second is dropped so the start-up transient stays
    // out of the measurement.
    const std::vector<float> x = kelto::test::sine(96000, c.f, fs, 0.25);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = l.TwoBiquadsNS(x[i], Coefs(l));
    const std::vector<float> tail(y.begin() + 48000, y.end());
    const float* set = c.type == 1 ? Coefs(l).Weight1 : Coefs(l).Weight2;
    const double want = 0.25 * SetMagnitude(set, c.f, fs);
    EXPECT_NEAR(kelto::test::magnitudeAt(tail, c.f, fs), want, 1e-3 * want) << c.type << " " << c.f;
  }
}

TEST(Leveler, InitSetsTheDefaults) {
  const double fs = 48000.0;
  CLevelerSt4 l;
  l.Init(static_cast<float>(fs), kInitFirst);
  const auto& c = Coefs(l);
  // 0.0860994 is the -21.3 dB default threshold in linear form, 10^(-21.3/20).
  EXPECT_EQ(c.Threshold, 0.08609938621520996f);
  EXPECT_FLOAT_EQ(l.GetLimThrshDb(), -21.3f);
  EXPECT_EQ(l.GetMakeupGainDb(), 0.0f);
  EXPECT_EQ(l.GetMakeupGainLin(), 1.0f);
  EXPECT_FLOAT_EQ(l.GetlimTargetLin(), 0.1f);
  EXPECT_EQ(l.GetWeightFilterON(), 1);
  EXPECT_EQ(c.WeightType, 0);
  EXPECT_EQ(l.GetAtk(), 1000.0f);
  EXPECT_EQ(l.GetRel(), 1000.0f);
  // Envelope times are half the gain times, so the 1000 ms defaults give 500 ms envelope
  // coefficients. The gain release coefficient is the reciprocal, above 1, so the gain grows
  // during release.
  EXPECT_NEAR(c.EnvAtk, Coef(500.0, fs), 1e-7);
  EXPECT_NEAR(c.GainAtk, Coef(1000.0, fs), 1e-7);
  EXPECT_NEAR(c.EnvRel, Coef(500.0, fs), 1e-7);
  EXPECT_NEAR(c.GainRel, 1.0 / Coef(1000.0, fs), 1e-7);
  // Poly[0] and Poly[2] reuse the release and attack coefficients, and Poly[1] makes Poly[0] +
  // Poly[1] + Poly[2] equal Poly[3] + 2, here 4.
  EXPECT_EQ(c.Poly[0], c.GainRel);
  EXPECT_EQ(c.Poly[2], c.GainAtk);
  EXPECT_EQ(c.Poly[3], 2.0f);
  EXPECT_NEAR(c.Poly[1], 4.0 - double(c.Poly[2]) - double(c.Poly[0]), 1e-7);
  EXPECT_EQ(l.m_fGain, 1.0f);
  EXPECT_EQ(l.GetAtkDefault(), 1000.0f);
  EXPECT_EQ(l.GetRelDefault(), 1000.0f);

  // The target lands 6 dB below the given level: -20 dB gives 10^(-26/20) ≈ 0.0501.
  l.SetLimTarget(-20.0f);
  EXPECT_FLOAT_EQ(l.GetlimTargetLin(), std::pow(10.0f, -26.0f / 20.0f));
  l.SetMakeupGainDb(12.0f);
  // 12 dB becomes 10^(12/20) = 10^0.6 ≈ 3.98.
  EXPECT_FLOAT_EQ(l.GetMakeupGainLin(), std::pow(10.0f, 0.6f));
}

TEST(Leveler, TimeAndQSettersAreLimited) {
  const double fs = 48000.0;
  struct Case {
    float atk, rel, q;
    double atkMs, relMs, c3;
  };
  // Times are held to 1..10000 ms, so 0.2 becomes 1 and 50000 becomes 10000. Poly[3] follows 1/q
  // within bounds: q 1 gives 1, q 5 gives 0.5, and q 0 gives 100.
  const Case cases[] = {
      {0.2f, 0.5f, 5.0f, 1.0, 1.0, 0.5},
      {50000.0f, 20000.0f, 0.0f, 10000.0, 10000.0, 100.0},
      {20.0f, 300.0f, 1.0f, 20.0, 300.0, 1.0},
  };
  for (const Case& t : cases) {
    CLevelerSt4 l;
    l.Init(static_cast<float>(fs), kInitFirst);
    l.SetAtk(t.atk);
    l.SetRel(t.rel);
    l.SetQ(t.q);
    const auto& c = Coefs(l);
    EXPECT_EQ(l.GetAtk(), static_cast<float>(t.atkMs));
    EXPECT_EQ(l.GetRel(), static_cast<float>(t.relMs));
    EXPECT_NEAR(c.EnvAtk, Coef(0.5 * t.atkMs, fs), 1e-6);
    EXPECT_NEAR(c.GainAtk, Coef(t.atkMs, fs), 1e-6);
    EXPECT_NEAR(c.EnvRel, Coef(0.5 * t.relMs, fs), 1e-6);
    EXPECT_NEAR(c.GainRel, 1.0 / Coef(t.relMs, fs), 1e-6);
    EXPECT_FLOAT_EQ(c.Poly[3], static_cast<float>(t.c3));
    EXPECT_NEAR(c.Poly[1], t.c3 + 2.0 - double(c.Poly[2]) - double(c.Poly[0]), 1e-5);
  }
  // NaN changes nothing.
  CLevelerSt4 l;
  l.Init(static_cast<float>(fs), kInitFirst);
  // A whole-record copy lets one memcmp show that none of the NaN calls wrote anything.
  const LevelerCoefs before = Coefs(l);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  l.SetAtk(nan);
  l.SetRel(nan);
  l.SetQ(nan);
  EXPECT_EQ(std::memcmp(&before, &Coefs(l), sizeof before), 0);
}

TEST(Leveler, GainHoldsWhereWeightedLevelTimesGainIsTheThreshold) {
  CLevelerSt4 l;
  l.Init(48000.0f, kInitFirst);
  l.SetLimThrsh(-20.0f);
  const float t = Coefs(l).Threshold;
  const float g0 = 0.5f;
  // With the envelope primed at T / 0.5 and the gain at 0.5, level times gain is exactly the
  // threshold.
  const float level = t / g0;
  l.m_fEnv = level;
  l.m_fGain = g0;
  // Alternating ±level at the default type 0, which feeds the raw input, keeps the input magnitude
  // fixed at level.
  for (int i = 0; i < 48000; ++i) l.process(i % 2 == 0 ? level : -level, 0.0f);
  EXPECT_NEAR(l.m_fGain, g0, 1e-4f);
}

TEST(Leveler, GainStaysBetweenThresholdAndUnity) {
  const std::vector<float> noise = kelto::test::whiteNoise(96000, 7, 1.0);
  for (const float thresholdDb : {-40.0f, -21.3f, -3.0f}) {
    for (const float amp : {1e-4f, 0.05f, 1.0f, 8.0f}) {
      CLevelerSt4 l;
      l.Init(48000.0f, kInitFirst);
      l.SetAtk(5.0f);
      l.SetRel(50.0f);
      l.SetLimThrsh(thresholdDb);
      l.SetWeightFilterType(2);
      const float t = Coefs(l).Threshold;
      for (std::size_t i = 0; i < noise.size(); ++i) {
        // Bursts and silence in turn.
        const float x = (i / 12000) % 2 == 0 ? noise[i] * amp : 0.0f;
        const float g = l.process(x, 0.0f);
        // The gain must stay within [T, 1] for each threshold and amplitude, including 8.0, far
        // above full scale, and 1e-4, far below the threshold.
        ASSERT_GE(g, t) << thresholdDb << " " << amp << " " << i;
        ASSERT_LE(g, 1.0f) << thresholdDb << " " << amp << " " << i;
      }
    }
  }
}

TEST(Leveler, SilenceRaisesTheGainAtTheReleaseRate) {
  CLevelerSt4 l;
  l.Init(48000.0f, kInitFirst);
  l.SetRel(100.0f);
  const float t = Coefs(l).Threshold;
  const double c0 = Coefs(l).Poly[0];
  l.m_fGain = t;
  double expected = t;
  // At 100 ms, silence multiplies the gain by Poly[0] = e^(1/4800) ≈ 1.000208 each sample. From T
  // ≈ 0.0861, unity is reached after about ln(1/0.0861) × 4800 ≈ 11770 samples, so after 20000 the
  // gain is exactly 1.
  for (int n = 1; n <= 20000; ++n) {
    const float g = l.process(0.0f, 0.0f);
    expected = std::min(1.0, expected * c0);
    ASSERT_NEAR(g, expected, 1e-4 * expected) << n;
  }
  EXPECT_EQ(l.m_fGain, 1.0f);
}

TEST(Leveler, BypassReturnsUnityAndStillMovesTheStates) {
  CLevelerSt4 active;
  CLevelerSt4 bypassed;
  for (CLevelerSt4* l : {&active, &bypassed}) {
    l->Init(44100.0f, kInitFirst);
    l->SetAtk(10.0f);
    l->SetWeightFilterType(1);
  }
  bypassed.SetByPassValue(1);
  EXPECT_EQ(bypassed.PrepareMode(), 1u);
  EXPECT_EQ(bypassed.ByPass().value[bypassed.PrepareIndex()], 1);
  // Bypass sets the crossfade multiplier to Step, and re-enabling sets it to InverseStep.
  EXPECT_EQ(bypassed.XfadeMultiplier(), bypassed.Step());
  const std::vector<float> noise = kelto::test::whiteNoise(4096, 3, 0.9);
  for (const float x : noise) {
    active.Process(x, 0.0f);
    // The bypassed leveller outputs 1 on every sample, yet its envelope and gain track the active
    // one exactly.
    EXPECT_EQ(bypassed.Process(x, 0.0f), 1.0f);
  }
  EXPECT_EQ(active.m_fGain, bypassed.m_fGain);
  EXPECT_EQ(active.m_fEnv, bypassed.m_fEnv);
  EXPECT_LT(active.m_fGain, 1.0f);
  bypassed.SetByPassValue(0);
  EXPECT_EQ(bypassed.PrepareMode(), 0u);
  EXPECT_EQ(bypassed.XfadeMultiplier(), bypassed.InverseStep());
}

TEST(Leveler, UnknownWeightTypeFeedsTheRawInput) {
  const std::vector<float> x = kelto::test::sine(2048, 50.0, 48000.0, 0.5);
  auto run = [&](int type) {
    CLevelerSt4 l;
    l.Init(48000.0f, kInitFirst);
    l.SetWeightFilterType(type);
    for (const float v : x) l.process(v, 0.0f);
    return l.m_fEnv;
  };
  const float raw = run(0);
  // Types other than 1 and 2, such as 3 and -1, behave as type 0 and feed the unweighted input to
  // the envelope.
  EXPECT_EQ(run(3), raw);
  EXPECT_EQ(run(-1), raw);
  // Both weighting sets cut 50 Hz.
  EXPECT_LT(run(1), 0.8f * raw);
  EXPECT_LT(run(2), 0.8f * raw);
}

TEST(Leveler, SecondArgumentIsAnUnweightedDetector) {
  CLevelerSt4 a;
  CLevelerSt4 b;
  for (CLevelerSt4* l : {&a, &b}) {
    l->Init(48000.0f, kInitFirst);
    l->SetWeightFilterType(2);
  }
  for (int i = 0; i < 100; ++i) {
    // With a zero first input, only the second argument drives the envelope, and its sign makes no
    // difference.
    a.process(0.0f, 0.3f);
    b.process(0.0f, -0.3f);
  }
  EXPECT_EQ(a.m_fEnv, b.m_fEnv);
  EXPECT_GT(a.m_fEnv, 0.0f);
}

TEST(Leveler, UnusableThresholdsAreRefused) {
  CLevelerSt4 l;
  l.Init(48000.0f, kInitFirst);
  l.SetLimThrsh(-12.0f);
  const float t = Coefs(l).Threshold;
  // Zero, negative and NaN linear thresholds are refused, as are NaN and -1000 dB, leaving the -12
  // dB threshold in place.
  l.SetLimThrshLin(0.0f);
  l.SetLimThrshLin(-0.5f);
  l.SetLimThrshLin(std::numeric_limits<float>::quiet_NaN());
  l.SetLimThrsh(std::numeric_limits<float>::quiet_NaN());
  l.SetLimThrsh(-1000.0f);
  EXPECT_EQ(Coefs(l).Threshold, t);
  EXPECT_FLOAT_EQ(l.GetLimThrshDb(), -12.0f);
  l.SetLimThrshLin(0.25f);
  EXPECT_EQ(Coefs(l).Threshold, 0.25f);
  // 0.25 reads back as 20 log10(0.25) ≈ -12.04 dB.
  EXPECT_NEAR(l.GetLimThrshDb(), 20.0 * std::log10(0.25), 1e-5);
}

TEST(Leveler, NonFiniteInputLeavesTheStatesFinite) {
  CLevelerSt4 l;
  l.Init(48000.0f, kInitFirst);
  l.SetWeightFilterType(2);
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f}) {
    // One bad sample goes into both inputs. A second of small signal must then leave both states
    // finite and the envelope below 1.
    l.process(bad, bad);
    for (int i = 0; i < 48000; ++i) l.process(0.01f, 0.0f);
    EXPECT_TRUE(std::isfinite(l.m_fEnv)) << bad;
    EXPECT_TRUE(std::isfinite(l.m_fGain)) << bad;
    EXPECT_LT(l.m_fEnv, 1.0f) << bad;
  }
}

TEST(Leveler, PlainLevelerFollowsThresholdOverEnvelope) {
  const double fs = 48000.0;
  CLevelerSt l;
  l.Init(static_cast<float>(fs), kInitFirst);
  const auto& c = Coefs(l);
  // The plain leveller has its own times, and its gain release is the e^-1 form itself rather than
  // the reciprocal used by CLevelerSt4.
  EXPECT_NEAR(c.EnvAtk, Coef(76.0, fs), 1e-7);
  EXPECT_NEAR(c.EnvRel, Coef(875.0, fs), 1e-7);
  EXPECT_NEAR(c.GainAtk, Coef(12.0, fs), 1e-7);
  EXPECT_NEAR(c.GainRel, Coef(2580.0, fs), 1e-7);
  EXPECT_EQ(l.GetAtkDefault(), 70.0f);
  EXPECT_EQ(l.GetRelDefault(), 875.0f);
  l.SetAtk(1.0f);
  // Here a 1 ms attack setting maps to a 2 ms gain attack coefficient.
  EXPECT_NEAR(Coefs(l).GainAtk, Coef(2.0, fs), 1e-7);
  // From unity the gain falls at the (fast) attack rate.
  l.m_fGain = 1.0f;
  float g = 0.0f;
  for (int i = 0; i < 96000; ++i) g = l.Process(0.5f, 0.0f);
  // From unity, a constant 0.5 settles the gain at threshold over envelope, T / 0.5.
  EXPECT_NEAR(g, c.Threshold / 0.5f, 1e-4);
  l.SetByPassValue(1);
  // When bypassed, this leveller returns 10000, not the 1 returned by CLevelerSt4.
  EXPECT_EQ(l.Process(0.5f, 0.0f), 10000.0f);

  // LevelerR runs the same law as a free function with its memory in state, starting at {0, 1}. A
  // negative input settles at the same T / 0.5.
  float state[2] = {0.0f, 1.0f};
  float r = 0.0f;
  for (int i = 0; i < 96000; ++i) r = LevelerR(-0.5f, c.EnvAtk, c.EnvRel, c.Threshold, c.GainAtk, c.GainRel, state);
  EXPECT_NEAR(r, c.Threshold / 0.5f, 1e-4);
}

}  // namespace
