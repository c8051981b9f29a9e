// The intelligent volume's look-ahead machinery and gain curves: sizes, delay,
// relaxation tables, gate, steady-state gain against the analytic curve, the
// leveller/compressor coupling, system volume, bypass and kernel selection.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "IVolSt.h"
#include "testsupport.h"

namespace {

// Per-sample coefficient for a time constant of ms milliseconds: raised to the power ms*fs/1000 it
// gives 1/e. For example, 10 ms at 48 kHz spans 480 samples and gives about 0.99792.
double Coef(double ms, double fs) { return std::pow(0.367879441, 1.0 / (ms * fs * 0.001)); }
// Decibels to amplitude, so 6 dB gives about 1.995 and -24 dB about 0.0631.
double Db(double dB) { return std::pow(10.0, dB / 20.0); }

// Reads the coefficient record through PrepareCoefs, the side the setters write, so a setter's
// result shows here without a switch.
const IVolCoefs& Rec(const CIVolSt& v) { return *v.PrepareCoefs<IVolCoefs>(); }
// Writable form of Rec, used to set flags in the record directly before UpdateProcessFlag reads
// them.
IVolCoefs& RecMut(CIVolSt& v) { return *v.PrepareCoefs<IVolCoefs>(); }

// Runs the current kernel over interleaved stereo frames.
std::vector<float> RunFrames(CIVolSt& v, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  // Each call takes one interleaved stereo frame. Stepping by two while n + 1 < size drops a
  // trailing odd sample, and the const_cast is needed because ProcessKernel takes a non-const
  // input pointer.
  for (std::size_t n = 0; n + 1 < in.size(); n += 2) v.ProcessKernel(const_cast<float*>(&in[n]), &out[n]);
  return out;
}

// Each row gives the expected sizes at one rate. Offset2 is checked as N - 2A + 1, so 48 kHz gives
// 64 - 54 + 1 = 11. The average scale is checked as 2^Shift / (A B), so 48 kHz gives 2048 / 1026,
// about 1.996.
TEST(IntelligentVolume, LookAheadSizesFollowTheRate) {
  struct Case {
    float fs;
    int n, a, b, shift, r;
  };
  const Case cases[] = {
      {44100.0f, 64, 27, 38, 11, 385},   {48000.0f, 64, 27, 38, 11, 385},     {96000.0f, 128, 54, 75, 12, 769},
      {192000.0f, 256, 108, 149, 14, 1537}, {384000.0f, 512, 216, 297, 16, 3073}, {8000.0f, 8, 3, 6, 5, 49},
      {1000.0f, 2, 1, 2, 1, 13},
  };
  for (const Case& c : cases) {
    CIVolSt v;
    v.Init(c.fs, 2, kInitFirst);
    const IVolGeometry& g = v.Geometry();
    EXPECT_EQ(g.N, c.n) << c.fs;
    EXPECT_EQ(g.A, c.a) << c.fs;
    EXPECT_EQ(g.B, c.b) << c.fs;
    EXPECT_EQ(g.Offset2, c.n - 2 * c.a + 1) << c.fs;
    EXPECT_EQ(g.Shift, c.shift) << c.fs;
    EXPECT_EQ(g.R, c.r) << c.fs;
    const double ab = double(c.a) * double(c.b);
    EXPECT_FLOAT_EQ(v.GetAverageScale(), static_cast<float>(std::ldexp(1.0, c.shift) / ab)) << c.fs;
    // The integrator starts at the value of a steady 1.0.
    const double i0 = std::fmin(std::floor(ab / std::ldexp(1.0, c.shift) * 2147483648.0 + 0.5), 2147483647.0);
    // Worked value: at 48 kHz A B = 1026 and 2^11 = 2048, giving 1026 / 2048 × 2^31 = 1075838976.
    // At 1000 Hz A B = 2 and 2^1 = 2, so the product is 2^31 and the fmin clamps it to the int32
    // maximum.
    EXPECT_EQ(v.State().AvgY1, static_cast<int32_t>(i0)) << c.fs;
    // Both integrators start from the same value.
    EXPECT_EQ(v.State().AvgY2, v.State().AvgY1);
  }
}

// At each of three rates, a one-frame impulse must appear exactly N frames later and nowhere else.
TEST(IntelligentVolume, ImpulseComesOutAfterTheLookAhead) {
  for (const float fs : {44100.0f, 48000.0f, 96000.0f}) {
    CIVolSt v;
    v.Init(fs, 2, kInitFirst);
    const int n = v.Geometry().N;
    std::vector<float> in(2 * 4 * n, 0.0f);
    in[0] = 0.5f;
    // The right sample is -0.5 times the left, so finding the same ratio at frame n shows both
    // channels got one common gain.
    in[1] = -0.25f;
    const std::vector<float> out = RunFrames(v, in);
    for (int f = 0; f < 4 * n; ++f) {
      if (f == n) {
        EXPECT_GT(out[2 * f], 0.0f) << fs;
        EXPECT_NEAR(out[2 * f + 1], -0.5f * out[2 * f], 1e-7f) << fs;
      } else {
        EXPECT_EQ(out[2 * f], 0.0f) << fs << " frame " << f;
        EXPECT_EQ(out[2 * f + 1], 0.0f) << fs << " frame " << f;
      }
    }
  }
}

TEST(IntelligentVolume, RelaxationTablesFollowTheirAnchors) {
  const double fs = 48000.0;
  CIVolSt v;
  v.Init(static_cast<float>(fs), 2, kInitFirst);
  const float* t1 = v.RelaxationTable1();
  const float* t2 = v.RelaxationTable2();
  for (const int j : {0, 100, 256, 400, 511}) {
    // Table 2 entry j uses 434.2945 ms scaled by (1 - j/512)^4, floored at ln 10 / fs. At j = 511
    // the power is about 1.5e-11, so the floor, about 4.8e-5, is taken.
    const double tau = 434.2945 * std::fmax(std::pow(1.0 - j / 512.0, 4.0), 2.3025850929940455 / fs);
    EXPECT_NEAR(t2[j], Coef(tau, fs), 1e-7) << j;
  }
  // Each anchor is the ratio of a target coefficient to table 2 at some index. Table 1 must hold
  // c3 at 255, c2 at 360 and c1 at 511, with its first 128 entries exactly 1.
  const double c1 = Coef(0.21714724600315094, fs) / double(t2[361]);
  const double c2 = Coef(13.028834342956543, fs) / double(t2[256]);
  const double c3 = Coef(65.14417266845703, fs) / double(t2[128]);
  for (int j = 0; j <= 127; ++j) EXPECT_EQ(t1[j], 1.0f) << j;
  EXPECT_NEAR(t1[255], c3, 1e-6);
  EXPECT_NEAR(t1[360], c2, 1e-6);
  EXPECT_NEAR(t1[511], c1, 1e-6);
  // Between anchors 255 and 360, table 1 is geometric in j: index 300 is 45 of the 105 steps, so
  // it holds c3 × (c2/c3)^(45/105).
  EXPECT_NEAR(t1[300], c3 * std::pow(c2 / c3, 45.0 / 105.0), 1e-6);
  // Table 1 never rises from one entry to the next.
  for (int j = 1; j < 512; ++j) EXPECT_LE(t1[j], t1[j - 1]) << j;
}

TEST(IntelligentVolume, GateFollowsItsEnvelope) {
  struct Case {
    float x, g, floor;
    int hard;
    float want;
  };
  const float fl = 0.06309573352336884f;
  const Case cases[] = {
      {1e-7f, 1e7f, fl, 1, 1.0f},          {0.3f, 1e7f, fl, 1, 1.0f},
      {0.0f, 1e7f, fl, 1, fl},             {5e-8f, 1e7f, fl, 1, 0.25f + fl},
      {5e-8f, 1e7f, fl, 0, 0.5f + fl},     {0.0f, -1.0f, 0.0f, 1, 1.0f},
      {1e-3f, 100.0f, 0.0f, 1, 0.01f},
  };
  for (const Case& c : cases) {
    float state = 0.0f;
    // With the third argument 0.5 and the last 0, the state ends equal to the input. An x g of 1
    // or more gives 1, and x = 0 gives the floor. An x g of 0.5 gives 0.25 plus the floor with
    // hard set and 0.5 plus the floor without. A negative g gives 1, and 1e-3 × 100 = 0.1 squared
    // gives 0.01.
    EXPECT_NEAR(CIVolSt::Gate(c.x, c.g, 0.5f, &state, c.floor, c.hard, 0.0f), c.want, 1e-6f) << c.x << " " << c.g;
    EXPECT_EQ(state, c.x);
  }
  // A slow attack lets the envelope climb; the release lets it fall.
  float state = 0.0f;
  // A rising input uses the last argument: 0.75 × 0 + 0.25 × 1 = 0.25.
  CIVolSt::Gate(1.0f, 1.0f, 0.9f, &state, 0.0f, 1, 0.75f);
  EXPECT_FLOAT_EQ(state, 0.25f);
  // A falling input uses the third argument: 0.9 × 0.25 = 0.225.
  CIVolSt::Gate(0.0f, 1.0f, 0.9f, &state, 0.0f, 1, 0.75f);
  EXPECT_FLOAT_EQ(state, 0.225f);
}

// The leveller and compressor out of the way: g = min(curve(p) * Tm, U).
TEST(IntelligentVolume, SteadyGainMatchesTheStaticCurve) {
  struct Case {
    float gainDb, trimDb, level;
  };
  const Case cases[] = {{20.0f, 0.0f, 0.1f}, {20.0f, 0.0f, 0.001f}, {0.0f, -6.0f, 0.5f}, {10.0f, -3.0f, 0.3f}};
  // k is 26 dB as an amplitude less one, about 18.95; f is -50 dB divided by k, about 1.67e-4.
  const double k = Db(26.0) - 1.0;
  const double f = Db(-50.0 - 20.0 * std::log10(k));
  for (const Case& c : cases) {
    CIVolSt v;
    v.Init(48000.0f, 2, kInitFirst);
    v.SetLevelerByPassValue(1);
    v.SetCompressorByPassValue(1);
    v.SetGainVolume(c.gainDb);
    v.SetCeiling(c.trimDb);
    const double t = std::fmax(0.0, c.gainDb);
    const double ceil = Db(-t);
    const double u = Db(t);
    const double p = c.level;
    // For gain 20 dB and level 0.1, ceil = 0.1 and u = 10. The first term is then 1 / 0.19, about
    // 5.263, and the second about 0.0316, giving about 5.295, under u. At level 0.001 the sum is
    // about 12.6, and the fmin in want clamps it to 10.
    const double curve = u * ceil / std::fmax(ceil, ceil + (1.0 - ceil) * p) + k * f / (f + (1.0 - f) * p);
    const double want = std::fmin(curve * Db(c.trimDb), u);
    const std::vector<float> in(2 * 4000, c.level);
    const std::vector<float> out = RunFrames(v, in);
    // The average's input is the curve times 1e-4 in 1.31 fixed point shifted
    // right by 11 bits: its last step is 1 / (1e-4 curve 2^20) of the value.
    const double step = curve * Db(c.trimDb) > u ? 0.0 : 1.0 / (1e-4 * curve * std::ldexp(1.0, 20));
    EXPECT_NEAR(out.back() / c.level, want, (step + 1e-4) * want) << c.gainDb << " " << c.trimDb << " " << c.level;
    // The output gain meter equals the Ceiling field times the measured gain.
    EXPECT_NEAR(v.m_fOutGainMeter, Rec(v).Ceiling * out.back() / c.level, 1e-4);
  }
}

TEST(IntelligentVolume, LevelerAndCompressorShareTheUpperCurve) {
  struct Case {
    unsigned char levBypass, compBypass;
  };
  for (const Case c : {Case{0, 0}, Case{0, 1}, Case{1, 0}, Case{1, 1}}) {
    CIVolSt v;
    v.Init(48000.0f, 2, kInitFirst);
    v.m_Leveler.SetMakeupGainDb(20.0f);
    v.m_PolyComp.SetMakeUpGain(6.0f);
    v.m_PolyComp.SetCompressorDesiredThreshold(-12.0f);
    v.SetLevelerByPassValue(c.levBypass);
    v.SetCompressorByPassValue(c.compBypass);
    v.SetGainVolume(6.0f);  // t = 6 dB
    // With 20 dB of leveller makeup, lt = 0.1 × 10 = 1, so only the compressor's 6 dB makeup
    // changes u beyond the 6 dB gain.
    const double lt = 0.1 * Db(20.0);
    const double m = Db(6.0);
    double u = Db(6.0);
    if (c.levBypass == 0) u *= lt;
    if (c.compBypass == 0) u *= m;
    // With both stages active, u = 1.995 × 1 × 1.995, about 3.98. Its Ceiling is then about 0.251,
    // the leveller threshold about -32 dB and the compressor threshold Db(-18), about 0.126.
    EXPECT_NEAR(Rec(v).UpperWeight, u, 1e-5 * u);
    EXPECT_NEAR(Rec(v).Ceiling, (c.levBypass == 0 || c.compBypass == 0) ? 1.0 / u : Db(-6.0), 1e-5 / u);
    EXPECT_FLOAT_EQ(v.GetCoupling(), c.levBypass == 0 ? static_cast<float>(lt) : 1.0f);
    if (c.levBypass == 0) {
      EXPECT_NEAR(v.m_Leveler.GetLimThrshDb(), 20.0 * std::log10(0.1 / u), 1e-4);
    }
    if (c.compBypass == 0) {
      const double want = Db(-12.0 - 20.0 * std::log10(u / m));
      EXPECT_NEAR(v.m_PolyComp.PrepareCoefs<PolyCompCoefs>()->Threshold, want, 1e-5 * want);
    }
  }
}

TEST(IntelligentVolume, SystemVolumeFollowsTheEnable) {
  CIVolSt reference;
  reference.Init(48000.0f, 2, kInitFirst);
  CIVolSt atMinus20;
  atMinus20.Init(48000.0f, 2, kInitFirst);
  atMinus20.SetSystemVolume(-20.0f);
  // The reference record must differ from one at -20 dB, so the later memcmp checks can tell the
  // two apart.
  ASSERT_NE(std::memcmp(&Rec(reference), &Rec(atMinus20), sizeof(IVolCoefs)), 0);

  CIVolSt v;
  v.Init(48000.0f, 2, kInitFirst);
  v.SetSystemVolumeEnable(0);
  v.SetSystemVolume(-20.0f);
  // While disabled, the getter reports 0 dB, the raw value keeps -20, and the record matches the
  // reference byte for byte.
  EXPECT_EQ(v.GetSystemVolume(), 0.0f);
  EXPECT_EQ(v.GetRawSystemVolume(), -20.0f);
  EXPECT_EQ(std::memcmp(&Rec(reference), &Rec(v), sizeof(IVolCoefs)), 0);
  // An enable value other than 0 or 1 is not taken, and the record stays at the reference.
  v.SetSystemVolumeEnable(2);
  EXPECT_EQ(v.GetSystemVolumeEnable(), 0);
  EXPECT_EQ(std::memcmp(&Rec(reference), &Rec(v), sizeof(IVolCoefs)), 0);
  v.SetSystemVolumeEnable(1);
  // Enabling applies the stored -20 dB without it being set again.
  EXPECT_EQ(v.GetSystemVolume(), -20.0f);
  EXPECT_EQ(std::memcmp(&Rec(atMinus20), &Rec(v), sizeof(IVolCoefs)), 0);
}

TEST(IntelligentVolume, GateSettersFollowTheirRules) {
  const double fs = 48000.0;
  CIVolSt v;
  v.Init(static_cast<float>(fs), 2, kInitFirst);
  // The default factor of 1e7 is 140 dB, matching the default threshold of -140 dB.
  EXPECT_EQ(Rec(v).GateFactor, 10000000.0f);
  EXPECT_EQ(v.GetGateThreshold(), -140.0f);
  EXPECT_NEAR(v.GetGateRelease(), Coef(120.0, fs), 1e-7);
  // A floor of -100 dB is stored as 0, while -24 dB becomes about 0.0631.
  v.SetGateFloor(-100.0f);
  EXPECT_EQ(v.GetGateFloor(), 0.0f);
  v.SetGateFloor(-24.0f);
  EXPECT_NEAR(v.GetGateFloor(), 0.0630957f, 1e-6f);
  // Attack times of zero or below give a coefficient of 0.
  v.SetGateAttack(0.0f);
  EXPECT_EQ(v.GetGateAttack(), 0.0f);
  v.SetGateAttack(-3.0f);
  EXPECT_EQ(v.GetGateAttack(), 0.0f);
  v.SetGateAttack(10.0f);
  EXPECT_NEAR(v.GetGateAttack(), Coef(10.0, fs), 1e-7);
  v.SetGateMicAlignDB(6.0f);
  v.SetGate(-60.0f);
  // With 6 dB of mic alignment, a -60 dB gate yields Db(60 - 6) = Db(54).
  EXPECT_NEAR(Rec(v).GateFactor, Db(54.0), 1e-6 * Db(54.0));
  // Deactivating stores -1 as the factor; reactivating rebuilds Db(54) from the stored settings.
  v.SetGateActive(0);
  EXPECT_EQ(Rec(v).GateFactor, -1.0f);
  v.SetGateActive(1);
  EXPECT_NEAR(Rec(v).GateFactor, Db(54.0), 1e-6 * Db(54.0));
  v.SetByPassValue(1);
  // A gate set during bypass keeps the factor at -1 and appears as Db(44) once bypass ends.
  v.SetGate(-50.0f);
  EXPECT_EQ(Rec(v).GateFactor, -1.0f);
  v.SetByPassValue(0);
  EXPECT_NEAR(Rec(v).GateFactor, Db(44.0), 1e-6 * Db(44.0));
}

TEST(IntelligentVolume, BypassHoldsNeutralCurvesAndKeepsTheUserValues) {
  CIVolSt v;
  v.Init(48000.0f, 2, kInitFirst);
  v.SetGainVolume(6.0f);
  v.SetLowFloor(0, 0, static_cast<float>(Db(-40.0)));
  v.SetLowLevelGain(20.0f);
  v.SetCeiling(-3.0f);
  v.SetSystemVolume(-10.0f);
  // Copy of the record with the user's settings, compared after bypass ends.
  const IVolCoefs user = Rec(v);

  v.SetByPassValue(1);
  const IVolCoefs& c = Rec(v);
  EXPECT_EQ(c.GateFactor, -1.0f);
  EXPECT_EQ(c.LowWeight, 1.0f);
  EXPECT_FLOAT_EQ(c.LowFloor, 1e-4f);
  EXPECT_EQ(c.Ceiling, 1.0f);
  EXPECT_EQ(c.UpperWeight, 1.0f);
  EXPECT_EQ(c.Knee, 0.0f);
  // In bypass, OutScale is the average scale times 1e4.
  EXPECT_FLOAT_EQ(c.OutScale, v.GetAverageScale() * 10000.0f);
  // Bypass selects kernel 0 here and puts the leveller and compressor in mode 1.
  EXPECT_EQ(v.PrepareMode(), 0u);
  EXPECT_EQ(v.m_Leveler.PrepareMode(), 1u);
  EXPECT_EQ(v.m_PolyComp.PrepareMode(), 1u);
  EXPECT_FLOAT_EQ(v.GetGainVolume(), 6.0f);
  EXPECT_FLOAT_EQ(v.GetLowFloor(), -40.0f);
  EXPECT_FLOAT_EQ(v.GetLowLevelGain(), 20.0f);
  EXPECT_FLOAT_EQ(v.GetCeiling(), -3.0f);
  EXPECT_FLOAT_EQ(v.GetSystemVolume(), -10.0f);
  EXPECT_EQ(v.GetHardknee(), 0);

  // Curve changes while bypassed are stored and applied on leaving bypass.
  v.SetLowLevelGain(18.0f);
  // The 18 dB change is kept out of the record while bypassed; setting 20 dB again before leaving
  // makes the restored record comparable with the copy.
  EXPECT_EQ(Rec(v).LowWeight, 1.0f);
  v.SetLowLevelGain(20.0f);
  v.SetByPassValue(0);
  // Only the first nine floats of the record are compared with the pre-bypass copy.
  EXPECT_EQ(std::memcmp(&user, &Rec(v), 9 * sizeof(float)), 0);
  EXPECT_EQ(v.m_Leveler.PrepareMode(), 0u);
  EXPECT_EQ(v.m_PolyComp.PrepareMode(), 0u);
}

TEST(IntelligentVolume, ProcessFlagPicksTheKernel) {
  struct Case {
    int bypass, thermal, excursion, frameMode;
    uint32_t mode;
  };
  // Precedence runs as follows. Bypass gives 0 whatever the flags; next the thermal flag gives 5,
  // then the excursion flag gives 4. After that, frame mode 1 gives 3, frame modes 2 and -1 give
  // 1, and frame mode 0 gives 0.
  const Case cases[] = {{1, 1, 1, 1, 0}, {0, 1, 1, 1, 5}, {0, 0, 1, 1, 4}, {0, 0, 0, 1, 3},
                        {0, 0, 0, 2, 1}, {0, 0, 0, -1, 1}, {0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    CIVolSt v;
    v.Init(48000.0f, 2, kInitFirst);
    RecMut(v).ThermalFlag = c.thermal;
    RecMut(v).ExcursionFlag = c.excursion;
    RecMut(v).FrameMode = c.frameMode;
    v.SetPrepareBypass(c.bypass);
    v.UpdateProcessFlag();
    EXPECT_EQ(v.PrepareMode(), c.mode) << c.bypass << c.thermal << c.excursion << c.frameMode;
  }
  // More than two channels: leaving bypass always selects the four-channel kernel.
  CIVolSt wide;
  wide.Init(48000.0f, 4, kInitFirst);
  // With four channels, Init already selects kernel 2.
  EXPECT_EQ(wide.PrepareMode(), 2u);
  RecMut(wide).FrameMode = 1;
  wide.SetByPassValue(1);
  wide.SetByPassValue(0);
  // Frame mode 1 is ignored on leaving bypass.
  EXPECT_EQ(wide.PrepareMode(), 2u);
}

TEST(IntelligentVolume, FourChannelKernelDelaysEveryChannel) {
  CIVolSt v;
  v.Init(48000.0f, 4, kInitFirst);
  constexpr int n = 64;
  ASSERT_EQ(v.Geometry().N, n);
  // Six-channel frames processed in place; channels 0, 1, 4, 5 are the volume's.
  std::array<float, 6 * 3 * n> buf{};
  // Frame 0, channel 4 carries +0.5, and frame 5, channel 1 carries -0.5.
  buf[4] = 0.5f;
  buf[6 * 5 + 1] = -0.5f;
  for (int f = 0; f < 3 * n; ++f) v.ProcessKernel(&buf[6 * f], &buf[6 * f]);
  for (int f = 0; f < 3 * n; ++f) {
    for (int ch = 0; ch < 6; ++ch) {
      const float x = buf[6 * f + ch];
      // Each impulse must come out N frames after it went in, in its own channel; channels 2 and 3
      // are not checked.
      if ((f == n && ch == 4) || (f == n + 5 && ch == 1)) {
        EXPECT_NE(x, 0.0f) << f << " " << ch;
      } else if (ch != 2 && ch != 3) {
        EXPECT_EQ(x, 0.0f) << f << " " << ch;
      }
    }
  }
  EXPECT_GT(v.State().PeakR, 0.0f);
  // Channel 4's impulse leaves PeakL at zero, while channel 1's raises PeakR.
  EXPECT_EQ(v.State().PeakL, 0.0f);
}

TEST(IntelligentVolume, BlockFormIsBlockSizeInvariant) {
  // The noise is made once so every run sees the same samples, and each run works on its own copy.
  const std::vector<float> in = kelto::test::whiteNoise(2 * 1024, 11, 0.8);
  auto runBlocks = [&](std::initializer_list<int> sizes) {
    CIVolSt v;
    v.Init(48000.0f, 2, kInitFirst);
    std::vector<float> out(in.size());
    std::vector<float> work(in);
    int at = 0;
    for (const int s : sizes) {
      v.process(&work[2 * at], s, &out[2 * at], 0);
      at += s;
    }
    return out;
  };
  const std::vector<float> whole = runBlocks({1024});
  // Splits of 100, 37, 375 and 512 frames sum to 1024 and must match the single-block output
  // exactly, with tolerance 0.
  EXPECT_TRUE(kelto::test::buffersNear(runBlocks({100, 37, 375, 512}), whole, 0.0));
  EXPECT_GT(kelto::test::peak(whole), 0.0);
}

TEST(IntelligentVolume, KernelsAllocateNothingAndRecoverFromNonFiniteInput) {
  CIVolSt v;
  v.Init(48000.0f, 2, kInitFirst);
  const std::vector<float> noise = kelto::test::whiteNoise(2 * 8192, 5, 1.0);
  std::vector<float> in(noise);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN, infinity and 1e30 go into frames 4000 to 4002.
  in[2 * 4000] = nan;
  in[2 * 4001 + 1] = std::numeric_limits<float>::infinity();
  in[2 * 4002] = 1e30f;
  std::vector<float> out(in.size());
  // The first 1024 frames run outside the guard, so only later frames count toward the allocation
  // total.
  for (std::size_t n = 0; n < 2 * 1024; n += 2) v.ProcessKernel(&in[n], &out[n]);
  {
    kelto::test::AllocationGuard guard;
    for (std::size_t n = 2 * 1024; n < in.size(); n += 2) v.ProcessKernel(&in[n], &out[n]);
    EXPECT_EQ(guard.count(), 0u);
  }
  const int n = v.Geometry().N;
  for (std::size_t f = 0; f < in.size() / 2; ++f) {
    // Frames 4000 + N to 4002 + N, where the bad samples come out after the delay, are skipped.
    // Every other frame, before and after, must be finite.
    if (f >= 4000 + static_cast<std::size_t>(n) && f <= 4002 + static_cast<std::size_t>(n)) continue;
    ASSERT_TRUE(std::isfinite(out[2 * f]) && std::isfinite(out[2 * f + 1])) << f;
  }
  // The leveller's gain must also stay finite after the bad input.
  EXPECT_TRUE(std::isfinite(v.m_Leveler.m_fGain));
}

TEST(IntelligentVolume, FixedPointAndGainStageHelpers) {
  // 0.5 maps to 2^30, 1.0 saturates at the int32 maximum and -2.0 at the minimum. Three quarters
  // of one step rounds up to 1, and NaN gives the minimum.
  EXPECT_EQ(CIVolSt::DoubleToFix(0.5), 1073741824);
  EXPECT_EQ(CIVolSt::DoubleToFix(1.0), 2147483647);
  EXPECT_EQ(CIVolSt::DoubleToFix(-2.0), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(CIVolSt::DoubleToFix(0.75 / 2147483648.0), 1);  // half up
  EXPECT_EQ(CIVolSt::DoubleToFix(std::nan("")), std::numeric_limits<int32_t>::min());
  struct Case {
    float in, out;
    int n;
  };
  for (const Case c : {Case{3.0f, 0.75f, 2}, Case{0.8f, 0.4f, 1}, Case{1.0f, 0.5f, 1}, Case{0.0f, 0.0f, 1}}) {
    float g = c.in;
    int n = 0;
    // GainStage halves g and counts the halvings in n, at least once and again while g stays above
    // 1. So 3 goes to 1.5 then 0.75 with n = 2, 1.0 goes to 0.5 with n = 1, and 0 stays 0 with n =
    // 1.
    CIVolSt::GainStage(&g, &n);
    EXPECT_EQ(g, c.out) << c.in;
    EXPECT_EQ(n, c.n) << c.in;
  }
  float g = std::numeric_limits<float>::infinity();
  int n = 0;
  CIVolSt::GainStage(&g, &n);
  // For infinity, only a result of at most 1 is required.
  EXPECT_LE(g, 1.0f);
}

}  // namespace
