// One dynamic equaliser band: kernel choice, the two filter structures against
// references, the side chain and its write-back, compressor, light mode, solo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "DynamicBand.h"
#include "testsupport.h"

namespace {

constexpr float kFs = 48000.0f;

// A band designed at kFs. Before double buffering is enabled the prepare and
// current records are the same, so setters act on the next kernel call.
struct BandFixture {
  CDynamicBand band;
  explicit BandFixture(int type = 0, float freqHz = 1000.0f, float q = 1.0f, float makeupDb = 0.0f,
                       bool compressor = false) {
    band.Init(kFs, 2, kInitFirst);
    band.Filter().SetBandType(type);
    band.Filter().SetBandFrequency(freqHz);
    band.Filter().SetBandQ(q);
    band.SetMakeup(makeupDb);
    band.SetCompressorByPassValue(compressor ? 0 : 1);
    band.SetByPassValue(0);
  }
  DynamicBandCoefs& Record() { return *band.PrepareCoefs<DynamicBandCoefs>(); }
  const DynamicsFilterCoefs& Filter() const { return *band.Filter().CurrentCoefs<DynamicsFilterCoefs>(); }
  // Runs the current kernel over an interleaved stereo buffer, the side chain
  // fed with the input.
  std::vector<float> Run(const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (std::size_t n = 0; n < in.size() / 2; ++n) {
      float sc[2] = {in[2 * n], in[2 * n + 1]};
      band.Process(const_cast<float*>(&in[2 * n]), &out[2 * n], sc);
    }
    return out;
  }
};

std::vector<float> Stereo(const std::vector<float>& mono) { return kelto::test::interleave({mono, mono}); }

// Double-precision all-pass sections for the references.
struct Ap2Ref {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double operator()(float a2f, float a1f, double x) {
    const double a2 = a2f;
    const double a1 = a1f;
    const double y = a2 * x + a1 * x1 + x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};
struct Ap1Ref {
  double x1 = 0, y1 = 0;
  double operator()(float df, double x) {
    const double d = df;
    const double y = d * x + x1 - d * y1;
    x1 = x;
    y1 = y;
    return y;
  }
};

// The detector the band runs on its side chain: s = sc / 2, then the band-pass
// C(B(s)) - A(s) or the shelf's half split A(s) + sign F(s).
std::vector<double> DetectorReference(const DynamicsFilterCoefs& f, const std::vector<float>& x) {
  Ap2Ref a, b, c;
  Ap1Ref p;
  std::vector<double> d(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double s = 0.5 * static_cast<double>(x[n]);
    if (f.mType == 0) {
      const double av = a(f.mDetCoefs[0], f.mDetCoefs[1], s);
      d[n] = c(f.mDetCoefs[4], f.mDetCoefs[5], b(f.mDetCoefs[2], f.mDetCoefs[3], s)) - av;
    } else {
      d[n] = a(f.mDetCoefs[0], f.mDetCoefs[1], s) + static_cast<double>(f.mShelfSign) * p(f.mDetCoefs[2], s);
    }
  }
  return d;
}

// ---- settings --------------------------------------------------------------------------------

TEST(DynamicBand, InitGivesAnUncompressingBandInPassThrough) {
  CDynamicBand band;
  band.Init(kFs, 2, kInitFirst);
  const auto& r = *band.CurrentCoefs<DynamicBandCoefs>();
  EXPECT_EQ(r.mCompressorBypass, 0);
  EXPECT_EQ(r.mSolo, 0);
  EXPECT_EQ(r.mMakeup, 1.0f);
  EXPECT_EQ(r.mLightMode, 0);
  EXPECT_EQ(band.CurrentMode(), 0u);
  EXPECT_EQ(band.GainState(), 1.0f);
  EXPECT_EQ(band.FrameToggle(), 1);
  const auto& c = *band.Compressor().CurrentCoefs<PolyCompCoefs>();
  EXPECT_EQ(c.Ratio, 0.0f);
  EXPECT_EQ(c.Threshold, 1.0f);
  EXPECT_EQ(band.Compressor().CurrentMode(), 0u);
}

TEST(DynamicBand, BypassAndChannelModeSelectTheKernel) {
  struct Case {
    int channelMode;
    int bypass;
    uint32_t mode;
    int bypassValue;
  };
  const Case cases[] = {
      {0, 0, 1, 0}, {0, -1, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0},
      {0, 1, 0, 1}, {2, 5, 0, 1},
      {7, 0, 3, 0},   // any other channel mode works on the right channel
      {-3, 0, 3, 0},
  };
  for (const Case& c : cases) {
    CDynamicBand band;
    band.Init(kFs, 2, kInitFirst);
    band.SetChannelMode(c.channelMode);
    band.SetByPassValue(c.bypass);
    EXPECT_EQ(band.PrepareMode(), c.mode) << c.channelMode << " " << c.bypass;
    EXPECT_EQ(band.CurrentBypass(), c.bypassValue) << c.channelMode << " " << c.bypass;
  }
  // A channel-mode change leaves a bypassed band bypassed, and moves an active one.
  CDynamicBand band;
  band.Init(kFs, 2, kInitFirst);
  band.SetByPassValue(1);
  band.SetChannelMode(2);
  EXPECT_EQ(band.PrepareMode(), 0u);
  band.SetByPassValue(0);
  EXPECT_EQ(band.PrepareMode(), 3u);
  band.SetChannelMode(1);
  EXPECT_EQ(band.PrepareMode(), 2u);
}

TEST(DynamicBand, MakeupThatIsNotFiniteIsRefused) {
  BandFixture f;
  f.band.SetMakeup(6.0f);
  const float before = f.Record().mMakeup;
  EXPECT_NEAR(before, 1.9952623f, 1e-6f);
  f.band.SetMakeup(std::numeric_limits<float>::quiet_NaN());
  f.band.SetMakeup(1e30f);
  EXPECT_EQ(f.Record().mMakeup, before);
  EXPECT_EQ(CDynamicBand::GainToDB(0.0f), -200.0f);
  EXPECT_NEAR(CDynamicBand::GainToDB(CDynamicBand::dBToGain(-7.5f)), -7.5f, 1e-5f);
}

// ---- filter structures ----------------------------------------------------------------------

// Compressor off and make-up 0 dB: a mapped section gain of 1 leaves every
// section at its input, whatever the all-pass coefficients.
TEST(DynamicBand, UnityBandStructurePassesTheInput) {
  const float settings[][2] = {{60.0f, 0.5f}, {1000.0f, 1.0f}, {5000.0f, 4.0f}, {15000.0f, 12.0f}};
  const std::vector<float> in = Stereo(kelto::test::whiteNoise(4000, 3, 0.7));
  for (const auto& s : settings) {
    BandFixture f(0, s[0], s[1]);
    EXPECT_TRUE(kelto::test::buffersNear(f.Run(in), in, 1e-4)) << s[0] << " Hz";
  }
}

TEST(DynamicBand, UnityShelfIsItsFirstOrderAllPass) {
  const std::vector<float> noise = kelto::test::whiteNoise(4000, 5, 0.7);
  for (const int type : {1, 2}) {
    BandFixture f(type, 800.0f, 0.7f);
    const std::vector<float> out = f.Run(Stereo(noise));
    Ap1Ref ap;
    std::vector<float> expected(noise.size());
    for (std::size_t n = 0; n < noise.size(); ++n) expected[n] = static_cast<float>(ap(f.Filter().mApCoefs[2], noise[n]));
    EXPECT_TRUE(kelto::test::buffersNear(kelto::test::channelOf(out, 2, 0), expected, 2e-6)) << "type " << type;
    EXPECT_TRUE(kelto::test::buffersNear(kelto::test::channelOf(out, 2, 1), expected, 2e-6)) << "type " << type;
  }
}

TEST(DynamicBand, MakeupSetsTheGainWhereTheBandActs) {
  struct Case {
    int type;
    float freqHz;
    float makeupDb;
    double probeHz;
    double expectedDb;
    double toleranceDb;
  };
  // The band structure reaches its gain through the ten-point map, which
  // interpolates between breakpoints several dB apart; the shelves apply it directly.
  const Case cases[] = {
      {0, 1000.0f, -12.0f, 1000.0, -12.0, 1.0}, {0, 1000.0f, 9.0f, 1000.0, 9.0, 1.0},
      {0, 1000.0f, 9.0f, 12000.0, 0.0, 0.2},    {0, 250.0f, -30.0f, 250.0, -30.0, 1.0},
      {1, 200.0f, 6.0f, 20.0, 6.0, 0.1},        {1, 200.0f, 6.0f, 12000.0, 0.0, 0.1},
      {2, 4000.0f, -6.0f, 18000.0, -6.0, 0.1},  {2, 4000.0f, -6.0f, 100.0, 0.0, 0.1},
  };
  for (const Case& c : cases) {
    BandFixture f(c.type, c.freqHz, 1.0f, c.makeupDb);
    const std::size_t settle = 24000;
    const std::size_t window = 4800;  // whole periods of every probe
    const std::vector<float> out = f.Run(Stereo(kelto::test::sine(settle + window, c.probeHz, kFs, 0.25)));
    const std::vector<float> left = kelto::test::channelOf(out, 2, 0);
    const std::span<const float> tail(left.data() + settle, window);
    const double dB = kelto::test::toDb(kelto::test::magnitudeAt(tail, c.probeHz, kFs) / 0.25);
    EXPECT_NEAR(dB, c.expectedDb, c.toleranceDb) << "type " << c.type << " makeup " << c.makeupDb << " at " << c.probeHz;
  }
}

// ---- side chain ---------------------------------------------------------------------------------

TEST(DynamicBand, KernelsHandTheDetectorSignalOnAsTheirChannelModeSays) {
  struct Case {
    int type;
    int channelMode;
    bool writesLeft;
    bool writesRight;
  };
  const Case cases[] = {{0, 0, true, true}, {0, 1, true, false}, {0, 2, false, false},
                        {1, 0, true, true}, {2, 1, true, false}};
  const std::vector<float> left = kelto::test::whiteNoise(600, 11, 0.8);
  const std::vector<float> right = kelto::test::whiteNoise(600, 12, 0.8);
  for (const Case& c : cases) {
    BandFixture f(c.type, 1500.0f, 2.0f);
    f.band.SetChannelMode(c.channelMode);
    const std::vector<double> dl = DetectorReference(f.Filter(), left);
    const std::vector<double> dr = DetectorReference(f.Filter(), right);
    for (std::size_t n = 0; n < left.size(); ++n) {
      float in[2] = {left[n], right[n]};
      float out[2];
      float sc[2] = {left[n], right[n]};
      f.band.Process(in, out, sc);
      ASSERT_NEAR(sc[0], c.writesLeft ? dl[n] : static_cast<double>(left[n]), 2e-6) << "case " << c.type << "/" << c.channelMode;
      ASSERT_NEAR(sc[1], c.writesRight ? dr[n] : static_cast<double>(right[n]), 2e-6) << "case " << c.type << "/" << c.channelMode;
    }
  }
}

TEST(DynamicBand, CompressorGainIsAppliedAndMetered) {
  BandFixture f(0, 1000.0f, 1.0f, 0.0f, true);
  CPolyCompSt& comp = f.band.Compressor();
  comp.SetRatio(0.5f);
  comp.SetCompressorThreshold(-30.0f);
  comp.SetTcAttackMs(1.0f);
  comp.SetTcRelMs(20.0f);
  const std::size_t settle = 24000;
  const std::size_t window = 4800;
  const std::vector<float> out = f.Run(Stereo(kelto::test::sine(settle + window, 1000.0, kFs, 0.5)));
  const float meter = f.band.AttenMeter();
  EXPECT_LT(meter, 0.5f);
  EXPECT_EQ(meter, comp.mGain);
  EXPECT_EQ(meter, f.band.GainState());
  // The band filter turns the gain into the same level change at the band frequency.
  const std::vector<float> left = kelto::test::channelOf(out, 2, 0);
  const double dB = kelto::test::toDb(kelto::test::magnitudeAt({left.data() + settle, window}, 1000.0, kFs) / 0.5);
  EXPECT_NEAR(dB, kelto::test::toDb(meter), 0.7);

  // Compressor switched off: gain 1, nothing changes.
  f.band.SetCompressorByPassValue(1);
  float in[2] = {0.5f, 0.5f};
  float o[2];
  float sc[2] = {0.5f, 0.5f};
  f.band.Process(in, o, sc);
  EXPECT_EQ(f.band.AttenMeter(), 1.0f);
}

// In light mode the side chain runs on frames 0, 2, 4 ... after Init; those
// frames apply the mean of the new and the previous compressor output, the
// frames between the previous output unchanged.
TEST(DynamicBand, LightModeRunsTheSideChainOnEveryOtherFrame) {
  BandFixture f(0, 1000.0f, 1.0f, 0.0f, true);
  f.band.SetLightMode(1);
  EXPECT_EQ(f.Record().mLightMode, 1);
  EXPECT_EQ(f.band.Filter().RateFactor(), 2.0f);
  CPolyCompSt& comp = f.band.Compressor();
  comp.SetRatio(0.8f);
  comp.SetCompressorThreshold(-40.0f);
  comp.SetTcAttackMs(0.5f);
  const std::vector<float> x = kelto::test::sine(200, 1000.0, kFs, 0.9);
  float previous = 1.0f;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const float env = comp.mEnv;
    float in[2] = {x[n], x[n]};
    float out[2];
    float sc[2] = {x[n], x[n]};
    f.band.Process(in, out, sc);
    if (n % 2 == 0) {
      const float fresh = comp.mGain;
      EXPECT_FLOAT_EQ(f.band.AttenMeter(), (fresh + previous) / 2.0f) << n;
      previous = fresh;
    } else {
      EXPECT_EQ(comp.mEnv, env) << n;
      EXPECT_EQ(f.band.AttenMeter(), previous) << n;
      // The detector is skipped: the side chain is handed on as received.
      EXPECT_EQ(sc[0], x[n]);
    }
  }
  EXPECT_LT(previous, 0.9f);
}

TEST(DynamicBand, SoloPlaysTheDetectorSignalOnTheBandsChannelOnly) {
  for (const int mode : {1, 2}) {
    BandFixture f(0, 2000.0f, 1.0f);
    f.band.SetChannelMode(mode);
    f.Record().mSolo = 1;
    const int ch = mode == 1 ? 0 : 1;
    const std::vector<float> noise = kelto::test::whiteNoise(1000, 21, 0.8);
    const std::vector<double> d = DetectorReference(f.Filter(), noise);
    for (std::size_t n = 0; n < noise.size(); ++n) {
      float in[2] = {noise[n], noise[n]};
      float out[2];
      float sc[2] = {noise[n], noise[n]};
      f.band.Process(in, out, sc);
      ASSERT_EQ(out[1 - ch], 0.0f) << "mode " << mode;
      // A unity band filter: the output is the detector signal itself.
      ASSERT_NEAR(out[ch], d[n], 1e-4) << "mode " << mode;
    }
  }
}

TEST(DynamicBand, BypassKernelCopiesAndReportsUnityMeter) {
  BandFixture f;
  f.band.SetByPassValue(1);
  f.band.SetAttenMeter(0.3f);
  float in[2] = {0.25f, -0.5f};
  float out[2];
  float sc[2] = {0.1f, 0.2f};
  f.band.Process(in, out, sc);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -0.5f);
  EXPECT_EQ(sc[0], 0.1f);
  EXPECT_EQ(sc[1], 0.2f);
  EXPECT_EQ(f.band.AttenMeter(), 1.0f);
}

}  // namespace
