// The four-channel intelligent volume: its curves against their formulas, the
// headphone path's reduced limiter (unity pass-through, boost, ceiling with
// look-ahead), the stereo kernel's steady gain, the empty protection kernels,
// the thermal and calibration settings, and the module inside an effect chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "IVolSt4.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

using kelto::dsp::testing::EffectChainHarness;

double Db(double dB) { return std::pow(10.0, dB / 20.0); }
// The level the limiters hold: the trim ceiling, at most the margin below full scale.
double Held(double trimDb) { return std::fmin(Db(trimDb), CIVolSt4::kMaxOutputLevel); }
// Coefficient record on the prepare side, where the setters write.
const IVolCoefs& Rec(const CIVolSt4& v) { return *v.PrepareCoefs<IVolCoefs>(); }
// Writable record, used to set the protection and frame-mode flags directly.
IVolCoefs& RecMut(CIVolSt4& v) { return *v.PrepareCoefs<IVolCoefs>(); }

std::vector<float> Reduced(CIVolSt4& v, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  std::vector<float> work(in);
  // Runs the reduced frame path one stereo frame at a time on a copy, so the caller's vector is
  // left alone.
  for (std::size_t n = 0; n + 1 < in.size(); n += 2) v.processFrameReduced(&work[n], &out[n]);
  return out;
}

// Copies the mono signal to both channels, interleaved.
std::vector<float> Stereo(const std::vector<float>& mono) { return kelto::test::interleave({mono, mono}); }

TEST(IVol4, ReducedStagePassesAtUnityGainAndKeepsFullScaleBelowTheClamp) {
  CIVolSt4 v;
  v.Init(48000.0f, 2, kInitFirst);
  // At defaults the reduced path's makeup is unity and its threshold is the output margin itself.
  EXPECT_EQ(Rec(v).ReducedMakeUp, 1.0f);
  EXPECT_EQ(Rec(v).ReducedThreshold, static_cast<float>(CIVolSt4::kMaxOutputLevel));
  const std::size_t n = 2 * static_cast<std::size_t>(v.Geometry().N);
  {
    const std::vector<float> in = Stereo(kelto::test::sine(4800, 1000.0, 48000.0, 0.5));
    const std::vector<float> out = Reduced(v, in);
    // The first N frames (n floats) are zero; after that each sample equals the input N frames
    // earlier.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], 0.0f);
    for (std::size_t i = n; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - n], 1e-6f) << i;
    // For a signal well below the threshold, all three meters read unity.
    EXPECT_NEAR(v.m_fOutGainMeter, 1.0f, 1e-6f);
    EXPECT_EQ(v.m_fCompressorMeter, 1.0f);
    EXPECT_EQ(v.m_fLevelerMeter, 1.0f);
  }
  // With the ceiling at 0 dB a full-scale source comes out 1 dB below full scale.
  const std::vector<float> out = Reduced(v, Stereo(kelto::test::sine(9600, 1000.0, 48000.0, 1.0)));
  // The peak never passes the margin, and within the last 960 frames (20 ms) it reaches at least
  // 99 % of it.
  EXPECT_LE(kelto::test::peak(out), CIVolSt4::kMaxOutputLevel * (1.0 + 1e-5));
  EXPECT_GT(kelto::test::peak(std::vector<float>(out.end() - 960, out.end())), 0.99 * CIVolSt4::kMaxOutputLevel);
}

TEST(IVol4, ReducedStageRaisesQuietAndHoldsTheCeiling) {
  struct Case {
    float gainDb, trimDb, sysDb;
  };
  const Case cases[] = {{6.0f, 0.0f, 0.0f}, {6.0f, -6.0f, 0.0f}, {12.0f, -3.0f, 0.0f}, {20.0f, 0.0f, -20.0f}};
  const int fs = 48000;
  for (const Case& c : cases) {
    // System volume counts at half weight: gain 20 dB with system -20 dB gives t = 20 - 10 = 10
    // dB, and a negative sum gives t = 0.
    const double t = std::fmax(0.0, double(c.gainDb) + 0.5 * double(c.sysDb));
    const double tm = Held(c.trimDb);
    auto make = [&](CIVolSt4& v) {
      v.Init(static_cast<float>(fs), 2, kInitFirst);
      v.SetGainVolume(c.gainDb);
      v.SetCeiling(c.trimDb);
      v.SetSystemVolume(c.sysDb);
    };
    {  // -20 dBFS comes out t dB louder.
      CIVolSt4 v;
      make(v);
      // The makeup is Db(t) and the threshold is tm divided by it, so a level held at the
      // threshold comes out at tm after the makeup.
      EXPECT_NEAR(Rec(v).ReducedMakeUp, Db(t), 1e-5 * Db(t));
      EXPECT_NEAR(Rec(v).ReducedThreshold, tm / Db(t), 1e-6);
      const std::vector<float> in = Stereo(kelto::test::sine(9600, 1000.0, fs, 0.1));
      const std::vector<float> out = Reduced(v, in);
      const std::size_t n = 2 * static_cast<std::size_t>(v.Geometry().N);
      // Only the second half is checked, well past the N-frame delay, and there each sample must
      // be the delayed input times Db(t).
      for (std::size_t i = in.size() / 2; i < in.size(); ++i) ASSERT_NEAR(out[i], double(in[i - n]) * Db(t), 1e-5) << i;
    }
    {  // A full-scale sine sits at the ceiling.
      CIVolSt4 v;
      make(v);
      const std::vector<float> out = Reduced(v, Stereo(kelto::test::sine(9600, 1000.0, fs, 1.0)));
      // The peak may exceed tm by at most 1e-5 of it, and the last 960 frames must come within 1 %
      // of tm.
      EXPECT_LE(kelto::test::peak(out), tm * (1.0 + 1e-5)) << c.gainDb << " " << c.trimDb;
      const std::vector<float> tail(out.end() - 960, out.end());
      EXPECT_GT(kelto::test::peak(tail), 0.99 * tm) << c.gainDb << " " << c.trimDb;
    }
    {  // An impulse after silence: the gain has fallen before it leaves. Only
       // the average's newest tap (1 of A B) sees the frame after the minimum
       // has let the peak go, so the ceiling holds to Mk (1 - Tr) / (A B).
      CIVolSt4 v;
      make(v);
      std::vector<float> in(2 * 2000, 0.0f);
      in[2 * 1000] = 1.0f;
      in[2 * 1000 + 1] = -1.0f;
      const std::vector<float> out = Reduced(v, in);
      const IVolGeometry& g = v.Geometry();
      // Db(t)(1 - tm/Db(t)) is just Db(t) - tm, the excess the makeup would give a full-scale
      // sample, spread over A B taps; at 48 kHz A B = 1026.
      const double leak = Db(t) * (1.0 - tm / Db(t)) / (double(g.A) * double(g.B));
      EXPECT_LE(kelto::test::peak(out), tm + leak + 1e-6) << c.gainDb << " " << c.trimDb;
      // The impulse's own frame, N frames on, still reaches tm.
      EXPECT_GE(out[2 * (1000 + g.N)], tm * (1.0 - 1e-5));
    }
  }
}

TEST(IVol4, CurvesFollowTheirFormulas) {
  struct Case {
    double lowLevelGain, lowFloor, gain, trim, sys;
    unsigned char hard, levelerBypass;
    double levelerMakeup;
  };
  const Case cases[] = {
      {26.0f, -50.0f, -10.0f, 0.0f, 0.0f, 0, 1, 0.0f},  {20.0f, -40.0f, 6.0f, -3.0f, -10.0f, 1, 1, 0.0f},
      {40.0f, -80.0f, 0.0f, 0.0f, -30.0f, 0, 1, 0.0f},  {12.0f, -30.0f, 3.0f, -6.0f, 0.0f, 1, 0, 9.0f},
      {0.0f, -60.0f, 0.0f, 0.0f, 0.0f, 1, 1, 0.0f},
  };
  for (const Case& c : cases) {
    CIVolSt4 v;
    v.Init(48000.0f, 2, kInitFirst);
    v.m_Leveler.SetMakeupGainDb(static_cast<float>(c.levelerMakeup));
    v.SetLevelerByPassValue(c.levelerBypass);
    v.SetCompressorByPassValue(1);
    v.SetLowLevelGain(static_cast<float>(c.lowLevelGain));
    v.SetLowFloor(0, 0, static_cast<float>(Db(c.lowFloor)));
    v.SetGainVolume(static_cast<float>(c.gain));
    v.SetCeiling(static_cast<float>(c.trim));
    v.SetSystemVolume(static_cast<float>(c.sys));
    v.SetHardknee(c.hard);
    // a is the higher of system volume and low floor, in dB; a2 keeps lowLevelGain - a2 at most 40
    // dB. For example, gain 40, floor -80 and system -30 give a = -30 and 70 dB, so a2 = 0 and u =
    // Db(40).
    const double a = std::fmax(c.sys, c.lowFloor);
    const double a2 = c.lowLevelGain - a > 40.0 ? c.lowLevelGain - 40.0 : a;
    const double u = Db(c.lowLevelGain - a2);
    const double d = 20.0 * std::log10(u);
    const double t = std::fmax(0.0, c.gain + 0.5 * c.sys);
    // The leveller's makeup adds to the upper weight only while the leveller is active.
    const double w = Db((c.levelerBypass == 0 ? c.levelerMakeup : 0.0) + t);
    const double tm = Held(c.trim);
    const double k = std::fmax(0.0, Db(d) - 1.0);
    // f is the low floor less d, capped so that k f stays under 0.99 tm. When k is 0, f is the
    // plain floor: lowLevelGain 0 dB gives u = 1 and d = 0, so f = Db(-60) = 1e-3.
    const double f = k > 0.0 ? std::fmin(Db(c.lowFloor - d), 0.99 * tm / k) : Db(c.lowFloor - d);
    // The ceiling leaves room for the low branch: tm less k f, divided by w.
    const double ceil = (tm - k * f) / w;
    const IVolCoefs& r = Rec(v);
    const double tol = 1e-5;
    EXPECT_NEAR(r.Ceiling, ceil, tol * ceil) << c.lowLevelGain;
    // The two weights sum to 1, and OutScale, k + w, restores the scale.
    EXPECT_NEAR(r.UpperWeight, w / (k + w), tol) << c.lowLevelGain;
    EXPECT_NEAR(r.LowWeight, k / (k + w), tol) << c.lowLevelGain;
    EXPECT_NEAR(r.LowFloor, f, tol * f) << c.lowLevelGain;
    EXPECT_NEAR(r.OutScale, k + w, tol * (k + w)) << c.lowLevelGain;
    // A hard knee sets Knee to 0; otherwise Knee equals Ceiling.
    EXPECT_EQ(r.Knee, c.hard != 0 ? 0.0f : r.Ceiling);
    // RelIndexScale is 511 u, never below 511.
    EXPECT_NEAR(r.RelIndexScale, std::fmax(511.0, 511.0 * u), tol * 511.0 * u);
    EXPECT_NEAR(r.ReducedThreshold, tm / Db(t), tol);
    EXPECT_NEAR(r.ReducedMakeUp, Db(t), tol * Db(t));
    EXPECT_EQ(r.TableTop, 511.0f);
    EXPECT_NEAR(r.SystemVolumeGain, Db(c.sys), tol);
    // The curve is 1 at silence, and with a hard knee the boosted curve reaches
    // the ceiling at full scale.
    EXPECT_NEAR(v.Limiter4(0.0f), 1.0f, 1e-6f);
    // Only hard-knee cases with a ceiling of at most 1 are checked at full scale.
    if (c.hard != 0 && ceil <= 1.0) {
      EXPECT_NEAR(v.Limiter4(1.0f) * r.OutScale, tm, 1e-3 * tm) << c.lowLevelGain;
    }
    // l1 is the curve at full scale, built from the record's fields; ExGain[0] must be that times
    // the system volume gain.
    const double l1 = (r.Ceiling / std::max(r.Ceiling, r.Knee + 1.0f) * r.UpperWeight +
                      r.LowFloor / (1.0f + r.LowFloor) * r.LowWeight) *
                     r.OutScale;
    EXPECT_NEAR(r.ExGain[0], Db(c.sys) * l1, 1e-4 * Db(c.sys) * l1);
  }
}

TEST(IVol4, StereoKernelSteadyGainFollowsLimiter4) {
  // For each constant level, the stereo kernel's settled gain must equal Limiter4 times OutScale.
  for (const float level : {1e-3f, 0.02f, 0.1f, 0.7f, 1.0f}) {
    CIVolSt4 v;
    v.Init(48000.0f, 2, kInitFirst);
    v.SetLevelerByPassValue(1);
    v.SetCompressorByPassValue(1);
    // With both stages bypassed, kernel 0 is selected.
    ASSERT_EQ(v.PrepareMode(), 0u);
    const float want = v.Limiter4(level) * Rec(v).OutScale;
    const std::vector<float> in(2 * 6000, level);
    std::vector<float> out(in.size());
    std::vector<float> work(in);
    for (std::size_t n = 0; n < in.size(); n += 2) v.ProcessKernel(&work[n], &out[n]);
    EXPECT_NEAR(out.back() / level, want, 1e-4f * want) << level;
    // Both the leveller and gate meters stay at unity.
    EXPECT_EQ(v.m_fLevelerMeter, 1.0f);
    EXPECT_EQ(v.m_fGateMeter, 1.0f);
    // With both stages at unity the limiter meter is the averaged curve itself.
    EXPECT_NEAR(v.m_fLimiterMeter, v.Limiter4(level), 1e-4f * v.Limiter4(level));
  }
  // Below the gate threshold the gain falls towards the gate floor.
  CIVolSt4 v;
  v.Init(48000.0f, 2, kInitFirst);
  // A -60 dB threshold with a 1e-5 input, -100 dBFS, held for one second. The gate meter settles
  // at the default floor of about 0.0631 plus 1e-4.
  v.SetGate(-60.0f);
  const std::vector<float> in(2 * 48000, 1e-5f);
  std::vector<float> out(in.size());
  std::vector<float> work(in);
  for (std::size_t n = 0; n < in.size(); n += 2) v.ProcessKernel(&work[n], &out[n]);
  EXPECT_NEAR(v.m_fGateMeter, 0.06309573f + 1e-4f, 1e-6f);
}

TEST(IVol4, ProtectionKernelsLeaveTheFrameAlone) {
  for (const bool thermal : {false, true}) {
    CIVolSt4 v;
    v.Init(48000.0f, 2, kInitFirst);
    (thermal ? RecMut(v).ThermalFlag : RecMut(v).ExcursionFlag) = 1;
    v.UpdateProcessFlag();
    // The thermal flag selects kernel 5 and the excursion flag kernel 4.
    ASSERT_EQ(v.PrepareMode(), thermal ? 5u : 4u);
    float in[2] = {0.5f, -0.5f};
    float out[2] = {7.0f, 9.0f};
    v.ProcessKernel(in, out);
    // These kernels write nothing: out keeps its 7 and 9, and the input is unchanged.
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(out[1], 9.0f);
    EXPECT_EQ(in[0], 0.5f);
  }
}

TEST(IVol4, ThermalSettingsAndCalibration) {
  const double fs = 48000.0;
  CIVolSt4 v;
  v.Init(static_cast<float>(fs), 4, kInitFirst);
  const IVolCoefs& r = Rec(v);
  EXPECT_EQ(r.Tmax, 70.0);
  EXPECT_EQ(r.I2R, 4.45);
  // Tc1 and Tc3 are held in samples: 2 s and 200 s at 48 kHz.
  EXPECT_EQ(r.Tc1[1], 2.0 * fs);
  EXPECT_EQ(r.Tc3[0], 200.0 * fs);
  for (unsigned ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(r.Slope[ch], 1.0f);
    EXPECT_EQ(r.Offset[ch], 0.0f);
    EXPECT_EQ(r.Thermal[ch].Tlimit, 70.0);
    EXPECT_FLOAT_EQ(v.GetRoomT(ch), 0.25f);
    EXPECT_EQ(v.GetVc1(ch), 0.0f);
  }
  v.SetTc1(0, 2.0f);
  // rr = 0.32 / 0.68, about 0.4706. C1 = 2 rr 96000 / rr^2 = 192000 / rr, about 408000, and k = 2
  // / 1.4706, about 1.36.
  const double rr = (1.0 - 0.68) / 0.68;
  // SetTc1 takes seconds: 2 s becomes 96000 samples.
  EXPECT_EQ(r.Tc1[0], 96000.0);
  EXPECT_NEAR(r.Thermal[0].C1, 2.0 * rr * 96000.0 / (rr * rr), 1e-6);
  EXPECT_NEAR(r.Thermal[0].k, 2.0 / (rr + 1.0), 1e-6);
  v.SetRat2(1, 0.5f);
  // A ratio of 0.5 gives r2 = 1.
  EXPECT_NEAR(r.Thermal[1].r2, 1.0, 1e-12);
  v.SetTc1(7, 1.0f);  // no such channel
  // SetTmax sets Tlimit on both channels.
  v.SetTmax(80.0f);
  EXPECT_EQ(r.Thermal[0].Tlimit, 80.0);
  EXPECT_EQ(r.Thermal[1].Tlimit, 80.0);

  // The two points per channel, (20, 6) and (120, 8), give a slope of 100 / 2 = 50 and an offset
  // of 20 - 50 × 6 = -280, so T = 50 Re - 280.
  v.SetTempartureCurveT(20.0f, 1, 0);
  v.SetTempartureCurveT(120.0f, 1, 1);
  v.SetTempartureCurveRe(6.0f, 1, 0);
  v.SetTempartureCurveRe(8.0f, 1, 1);
  EXPECT_FLOAT_EQ(r.Slope[1], 50.0f);
  EXPECT_FLOAT_EQ(r.Offset[1], -280.0f);
  // Tlimit moves into the same scale: (80 + 280) / 50 = 7.2.
  EXPECT_NEAR(r.Thermal[1].Tlimit, (80.0 + 280.0) / 50.0, 1e-5);
  // Scaling then unscaling returns the input.
  EXPECT_FLOAT_EQ(v.TempartureUnScale(v.TempartureScale(7.0f, 1), 1), 7.0f);
  v.SetTempartureCurveRe(6.0f, 0, 1);
  v.SetTempartureCurveRe(6.0f, 0, 0);
  // Two equal Re values on channel 0 make the slope infinite.
  EXPECT_TRUE(std::isinf(r.Slope[0]));
  v.SetTempartureCurveRe(1.0f, 3, 0);  // ignored
  v.SetTempartureCurveT(1.0f, 0, 2);   // ignored
}

TEST(IVol4, ExcursionModelAndThresholds) {
  CIVolSt4 v;
  v.Init(48000.0f, 2, kInitFirst);
  const float* p = v.ExcursionParams();
  // The model's defaults are 200 and 1.4.
  EXPECT_EQ(p[0], 200.0f);
  EXPECT_EQ(p[1], 1.399999976158142f);
  float lpf[5];
  // Coefficients for 200 and 1.4, with 1 and 1.5, at 48 kHz.
  CIVolSt4::RecalcExcursionLpf(200.0f, 1.4f, 1.0f, 1.5f, 48000.0f, lpf);
  EXPECT_EQ(lpf[0], lpf[1]);
  EXPECT_EQ(lpf[2], 0.0f);
  // DC gain fs d / (q a w) with d = b - a = 0.5.
  const double dc = 48000.0 * 0.5 / (1.4 * 2.0 * 3.14159265358979 * 200.0);
  // The first two coefficients over 1 plus the last two give the response at DC.
  EXPECT_NEAR((lpf[0] + lpf[1]) / (1.0f + lpf[3] + lpf[4]), dc, 1e-3 * dc);
  EXPECT_LT(lpf[4], 1.0f);  // stable poles
  float neutral[5];
  CIVolSt4::RecalcExcursionLpf(200.0f, 0.0f, 1.0f, 1.5f, 48000.0f, neutral);  // degenerate: neutral
  EXPECT_EQ(neutral[0], 1.0f);
  EXPECT_EQ(neutral[3], 0.0f);
  const float* cur = v.m_ExcursionFilter.PrepareCoefs<float>();
  // The filter's current coefficients equal those computed above, from 200, 1.4, 1 and 1.5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cur[i], lpf[i]);

  const float before = Rec(v).ExGain[0];
  // A -6 dB threshold stores Db(-6), about 0.501, and divides channel 0's ExGain by it, roughly
  // doubling it; channel 1 is untouched.
  v.SetExTh(0, -6.0f);
  EXPECT_NEAR(Rec(v).ExThreshold[0], Db(-6.0), 1e-6);
  EXPECT_NEAR(Rec(v).ExGain[0], double(before) / Db(-6.0), 1e-4 * double(before) / Db(-6.0));
  EXPECT_EQ(Rec(v).ExGain[1], before);
  const IVolCoefs snapshot = Rec(v);
  // None of these three calls changes either stored threshold.
  v.SetExTh(0, std::numeric_limits<float>::quiet_NaN());
  v.SetExTh(1, -1000.0f);
  v.SetExTh(2, -3.0f);
  EXPECT_EQ(Rec(v).ExThreshold[0], snapshot.ExThreshold[0]);
  EXPECT_EQ(Rec(v).ExThreshold[1], snapshot.ExThreshold[1]);
}

TEST(IVol4, UnusualRatesKeepTheRingInBounds) {
  // Zero, negative, NaN and extreme rates must still give N in [2, kMaxLookAhead] and R within
  // kRingWords.
  const float rates[] = {0.0f, -48000.0f, std::numeric_limits<float>::quiet_NaN(), 1500.0f, 384000.0f, 1.0e7f};
  const std::vector<float> in = kelto::test::whiteNoise(2 * 4096, 9, 1.0);
  for (const float fs : rates) {
    CIVolSt4 v;
    v.Init(fs, 2, kInitFirst);
    const IVolGeometry& g = v.Geometry();
    EXPECT_GE(g.N, 2) << fs;
    EXPECT_LE(g.N, CIVolSt::kMaxLookAhead) << fs;
    EXPECT_LE(g.R, CIVolSt::kRingWords) << fs;
    std::vector<float> out(in.size());
    std::vector<float> work(in);
    for (std::size_t n = 0; n < in.size(); n += 2) {
      v.processFrameReduced(&work[n], &out[n]);
      // Both frame paths run on every frame of noise at each of these rates.
      v.processFrame(&work[n], &out[n]);
    }
  }
}

// ---- inside an effect chain --------------------------------------------------------------

void RunVolume(CQuorBaseClass& m, uint32_t /*mode*/, float* in, float* out, uint32_t /*frames*/) {
  // The harness calls this for the registered module; it casts back to CIVolSt and runs the
  // current kernel once on the given pointers, ignoring mode and frame count.
  static_cast<CIVolSt&>(m).ProcessKernel(in, out);
}

struct ChainedVolume {
  CIVolSt4 vol;
  EffectChainHarness chain{2};
  // The frame mode is written and UpdateProcessFlag runs before registration, so the chain starts
  // on the chosen kernel.
  explicit ChainedVolume(int frameMode) {
    vol.Init(48000.0f, 2, kInitFirst);
    vol.PrepareCoefs<IVolCoefs>()->FrameMode = frameMode;
    vol.UpdateProcessFlag();
    vol.m_Leveler.SetMakeupGainDb(0.0f);
    vol.SetGainVolume(6.0f);
    vol.SetXfade(1, false);
    chain.Register(vol, &RunVolume);
    // The double buffers are set up and enabled only after the module is registered.
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
  }
  void Process(const std::vector<float>& in, std::vector<float>& out, const std::vector<uint32_t>& blocks) {
    std::size_t at = 0;
    std::size_t b = 0;
    while (at < in.size() / 2) {
      // Block sizes repeat in turn, and each block is cut to the frames left, so 24000 frames in
      // blocks of 37, 100, 1 and 512 end on a shorter block.
      const uint32_t n = std::min<uint32_t>(blocks[b++ % blocks.size()], static_cast<uint32_t>(in.size() / 2 - at));
      chain.ProcessBlock(&in[2 * at], &out[2 * at], n);
      at += n;
    }
  }
  std::vector<float> Process(const std::vector<float>& in, const std::vector<uint32_t>& blocks) {
    std::vector<float> out(in.size());
    Process(in, out, blocks);
    return out;
  }
};

TEST(IVol4, ChainedOutputIsBlockSizeInvariantAndAllocationFree) {
  const std::vector<float> in = kelto::test::interleave(
      {kelto::test::whiteNoise(24000, 1, 0.9), kelto::test::whiteNoise(24000, 2, 0.2)});
  const std::vector<uint32_t> even{64};
  const std::vector<uint32_t> uneven{37, 100, 1, 512};
  for (const int frameMode : {0, 1}) {
    ChainedVolume a(frameMode);
    ChainedVolume b(frameMode);
    std::vector<float> outA(in.size());
    {
      kelto::test::AllocationGuard guard;
      // Only a's run, with even 64-frame blocks, is inside the guard.
      a.Process(in, outA, even);
      EXPECT_EQ(guard.count(), 0u);
    }
    const std::vector<float> outB = b.Process(in, uneven);
    // For both frame modes, the uneven split must match exactly and the output must not be silent.
    EXPECT_TRUE(kelto::test::buffersNear(outB, outA, 0.0)) << frameMode;
    EXPECT_GT(kelto::test::peak(outA), 0.1) << frameMode;
  }
}

TEST(IVol4, BypassFadesToTheDryInput) {
  ChainedVolume c(1);
  const std::vector<float> in = Stereo(kelto::test::sine(48000, 440.0, 48000.0, 0.3));
  // 4800 frames, 0.1 s, of warm-up in 256-frame blocks.
  const std::vector<float> warm(in.begin(), in.begin() + 2 * 4800);
  c.Process(warm, {256});
  c.vol.SetByPassValue(1);
  // SwitchCoefs hands the bypass over, and the crossfade must be running afterwards.
  c.vol.SwitchCoefs();
  EXPECT_TRUE(c.vol.IsXfadeActive());
  const std::vector<float> out = c.Process(in, {256});
  // 5 ms fade from 1 to 1e-5 takes under 60 ms; after it the frame is copied.
  for (std::size_t i = 2 * 4800; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
  // Every sample through the fade stays finite.
  for (const float x : out) ASSERT_TRUE(std::isfinite(x));
  // Once bypassed, the output gain meter reads unity.
  EXPECT_EQ(c.vol.m_fOutGainMeter, 1.0f);

  // Back on: the user's boost returns.
  c.vol.SetByPassValue(0);
  c.vol.SwitchCoefs();
  const std::vector<float> back = c.Process(in, {256});
  const std::vector<float> tail(back.end() - 4800, back.end());
  // With bypass off, the 6 dB boost gives a peak near 0.3 × 1.995, about 0.6, in the last 4800
  // frames.
  EXPECT_NEAR(kelto::test::peak(tail), 0.3 * Db(6.0), 0.01);
}

TEST(IVol4, SettersHandOverWhileTheAudioThreadRuns) {
  CIVolSt4 vol;
  vol.Init(48000.0f, 2, kInitFirst);
  vol.PrepareCoefs<IVolCoefs>()->FrameMode = 1;
  vol.UpdateProcessFlag();
  vol.SetXfade(1, false);
  EffectChainHarness chain(2);
  chain.Register(vol, &RunVolume);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  kelto::dsp::testing::AudioThreadOptions options;
  options.framesPerBlock = 64;
  // Blocks run as fast as possible rather than at real-time pace.
  options.realTimePace = false;
  ASSERT_TRUE(chain.StartAudioThread(options));
  while (chain.BlocksProcessed() < 4) std::this_thread::yield();
  // Each setter is followed by SwitchCoefs while the audio thread reads the current set. The last
  // bypass change is at i = 90, with (90/10) % 2 = 1. The last gain, at i = 99, is 99 % 12 = 3 dB,
  // and the last attack is 10 + 99 = 109.
  for (int i = 0; i < 100; ++i) {
    vol.SetGainVolume(static_cast<float>(i % 12));
    vol.SwitchCoefs();
    vol.SetLevelerByPassValue(static_cast<unsigned char>(i % 2));
    vol.SwitchCoefs();
    vol.m_Leveler.SetAtk(static_cast<float>(10 + i));
    vol.SwitchCoefs();
    if (i % 10 == 0) {
      vol.SetByPassValue(static_cast<unsigned char>((i / 10) % 2));
      vol.SwitchCoefs();
    }
  }
  // The last bypass change left the stage bypassed with neutral curves; leaving
  // bypass brings back the last gain set (3 dB).
  EXPECT_EQ(vol.CurrentCoefs<IVolCoefs>()->ReducedMakeUp, 1.0f);
  vol.SetByPassValue(0);
  vol.SwitchCoefs();
  // Waiting four more blocks gives the audio thread time to take the pending set.
  const uint64_t blocks = chain.BlocksProcessed();
  while (chain.BlocksProcessed() < blocks + 4) std::this_thread::yield();
  chain.StopAudioThread();
  // The handover is complete: current and pending indices match and the audio side sees bypass
  // off.
  EXPECT_EQ(vol.CurrentIndex(), vol.PendingIndex());
  EXPECT_EQ(vol.CurrentBypass(), 0);
  EXPECT_NEAR(vol.CurrentCoefs<IVolCoefs>()->ReducedMakeUp, Db(3.0), 1e-5);
  // The leveller's attack keeps the last value set.
  EXPECT_EQ(vol.m_Leveler.GetAtk(), 109.0f);
}

}  // namespace
