// The parallel multiband kernels against the cascade: the same bands, the same
// result, eight frames later; the pipeline's edge behaviour; the vector maths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "MultiBand.h"
#include "MultiBandSimd.h"
#include "testsupport.h"

namespace {

constexpr float kFs = 48000.0f;
constexpr int kLatency = CMultiBand::kParallelLatency;

struct BandSetup {
  int band;
  int type;  // 0 band, 1 low shelf, 2 high shelf
  double freqHz;
  double q;
  double makeupDb;
  int chanMode;  // 0 both, 1 left, 2 right
  int refMode;   // pass
  bool compressor;
  double slope;  // 1 - 1/ratio
  double thresholdDb;
};

// Bands not listed stay switched off.
void Configure(CMultiBand& mb, const std::vector<BandSetup>& bands, int light = 0, int soloBand = -1) {
  mb.Init(kFs, 2, kInitFirst);
  mb.SetLightChainMode(light);
  for (const BandSetup& s : bands) {
    mb.SetBandType(s.type, s.band);
    mb.SetBandFrequency(s.freqHz, s.band);
    mb.SetBandQ(s.q, s.band);
    mb.SetBandCompressorMakeup(s.makeupDb, s.band);
    mb.SetBandChannelMode(s.chanMode, s.band);
    mb.SetBandRefMode(s.refMode, s.band);
    mb.SetBandCompressorOnOff(s.compressor ? 1 : 0, s.band);
    mb.SetBandCompressorRatio(s.slope, s.band);
    mb.SetBandCompressorThreshold(s.thresholdDb, s.band);
    mb.SetBandCompressorAttack(2.0, s.band);
    mb.SetBandCompressorRelease(40.0, s.band);
    mb.SetBandByPassValue(0, s.band);
  }
  if (soloBand >= 0) mb.SetBandSolo(1, soloBand);
  mb.SetByPassValue(0);
}

struct Outputs {
  std::vector<float> pass0;  // after pass 0
  std::vector<float> out;    // after the volume stage stand-in and pass 1
  std::vector<float> meter0;  // band 0's attenuation meter per frame
};

// Runs a kernel the way the stereo path does: pass 0, a volume stage (a plain
// gain here), pass 1.
Outputs RunChain(CMultiBand& mb, CMultiBand::Kernel kernel, const std::vector<float>& in) {
  const std::size_t frames = in.size() / 2;
  Outputs o{std::vector<float>(in.size()), std::vector<float>(in.size()), std::vector<float>(frames)};
  for (std::size_t n = 0; n < frames; ++n) {
    float x[2] = {in[2 * n], in[2 * n + 1]};
    float y[2];
    (mb.*kernel)(x, y, 0);
    o.pass0[2 * n] = y[0];
    o.pass0[2 * n + 1] = y[1];
    o.meter0[n] = mb.Band(0).AttenMeter();
    y[0] *= 0.7f;
    y[1] *= 0.7f;
    (mb.*kernel)(y, x, 1);
    o.out[2 * n] = x[0];
    o.out[2 * n + 1] = x[1];
  }
  return o;
}

std::vector<float> TestSignal(std::size_t frames) {
  // Noise on the left, a sweep over the band frequencies on the right.
  std::vector<float> left = kelto::test::whiteNoise(frames, 7, 0.5);
  std::vector<float> right = kelto::test::logSweep(frames, 40.0, 16000.0, kFs, 0.8);
  return kelto::test::interleave({left, right});
}

std::vector<float> Drop(const std::vector<float>& v, std::size_t frames) {
  return {v.begin() + static_cast<std::ptrdiff_t>(2 * frames), v.end()};
}
std::vector<float> Trim(const std::vector<float>& v, std::size_t frames) {
  return {v.begin(), v.end() - static_cast<std::ptrdiff_t>(2 * frames)};
}

struct EquivalenceCase {
  const char* name;
  std::vector<BandSetup> bands;
  int light;
  int solo;
};

// Compressors that act are only ever on band 0 here: band k's detector runs k
// frames ahead of its audio in the pipeline, so a compressing band above 0 is
// compared by level further down.
std::vector<EquivalenceCase> EquivalenceCases() {
  const std::vector<BandSetup> eightStatic = {
      {0, 1, 120.0, 0.7, 6.0, 0, 0, false, 0.0, 0.0},   {1, 0, 300.0, 1.0, -9.0, 0, 0, false, 0.0, 0.0},
      {2, 0, 900.0, 2.5, 4.0, 1, 0, false, 0.0, 0.0},   {3, 0, 2000.0, 0.5, -40.0, 2, 1, false, 0.0, 0.0},
      {4, 2, 6000.0, 0.7, -6.0, 0, 1, false, 0.0, 0.0}, {5, 0, 4500.0, 8.0, 20.0, 0, 0, false, 0.0, 0.0},
      {6, 0, 11000.0, 1.2, -60.0, 1, 1, false, 0.0, 0.0}, {7, 2, 14000.0, 0.7, 3.0, 2, 0, false, 0.0, 0.0},
  };
  std::vector<BandSetup> eightWithCompressor = eightStatic;
  eightWithCompressor[0] = {0, 0, 700.0, 1.0, 3.0, 0, 0, true, 0.75, -30.0};
  const std::vector<BandSetup> fourBands = {
      {0, 0, 200.0, 1.0, 0.0, 0, 0, true, 0.5, -24.0},
      {1, 1, 500.0, 0.7, -5.0, 0, 0, false, 0.0, 0.0},
      {2, 0, 3000.0, 3.0, 8.0, 1, 1, false, 0.0, 0.0},
      {3, 2, 8000.0, 0.7, -3.0, 2, 0, false, 0.0, 0.0},
  };
  const std::vector<BandSetup> lightHighShelf = {
      {0, 2, 3000.0, 0.7, 0.0, 0, 0, true, 1.0, -20.0},
      {1, 0, 250.0, 1.0, 6.0, 0, 0, false, 0.0, 0.0},
      {2, 0, 1200.0, 1.0, -6.0, 0, 0, false, 0.0, 0.0},
  };
  const std::vector<BandSetup> leftRightCompressor = {
      {0, 0, 1000.0, 1.5, 2.0, 1, 0, true, 0.8, -26.0},
      {1, 0, 4000.0, 1.0, 6.0, 2, 0, false, 0.0, 0.0},
      {2, 1, 100.0, 0.7, 3.0, 0, 0, false, 0.0, 0.0},
      {5, 0, 8000.0, 2.0, -8.0, 0, 1, false, 0.0, 0.0},
  };
  return {
      {"EightStaticBandsBothPasses", eightStatic, 0, -1},
      {"EightBandsCompressorOnBandZero", eightWithCompressor, 0, -1},
      {"FourBandForm", fourBands, 0, -1},
      {"LightModeShelfCompressor", lightHighShelf, 1, -1},
      {"SingleChannelCompressor", leftRightCompressor, 0, -1},
      {"SoloBandZeroSilencesTheRest", eightWithCompressor, 0, 0},
  };
}

class ParallelEqualsCascade : public ::testing::TestWithParam<EquivalenceCase> {};

TEST_P(ParallelEqualsCascade, DelayedByEightFramesPerPass) {
  const EquivalenceCase& c = GetParam();
  CMultiBand cascade;
  CMultiBand parallel;
  Configure(cascade, c.bands, c.light, c.solo);
  Configure(parallel, c.bands, c.light, c.solo);
  bool upperIdle = true;
  for (const BandSetup& s : c.bands) upperIdle = upperIdle && s.band < 4;
  EXPECT_EQ(parallel.CurrentCoefs<CMultiBand::Coefs>()->mUpperGroupIdle, upperIdle ? 1 : 0);
  const std::vector<float> in = TestSignal(24000);
  const Outputs a = RunChain(cascade, &CMultiBand::processMultiBandCascade, in);
  const Outputs b = RunChain(parallel, &CMultiBand::processMultiBandParallel, in);

  // Each pass delays by the pipeline; the full chain by both. Static bands agree
  // bit for bit; a compressor's gain may differ by an ulp (the core smooths in
  // double precision), and the low all-pass sections of the bands after it turn
  // that into their own rounding noise, some 1e-5 of full scale.
  EXPECT_TRUE(kelto::test::buffersNear(Drop(b.pass0, kLatency), Trim(a.pass0, kLatency), 3e-5)) << c.name;
  EXPECT_TRUE(kelto::test::buffersNear(Drop(b.out, 2 * kLatency), Trim(a.out, 2 * kLatency), 3e-5)) << c.name;
  // Band 0 hears the frame it works on in both forms, so its meter agrees frame by frame.
  EXPECT_TRUE(kelto::test::buffersNear(b.meter0, a.meter0, 2e-6)) << c.name;
  // The comparison means something only if the bands changed the signal.
  EXPECT_GT(kelto::test::compareBuffers(a.pass0, in).maxError, 1e-2);
}

INSTANTIATE_TEST_SUITE_P(MultiBandParallel, ParallelEqualsCascade, ::testing::ValuesIn(EquivalenceCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// With compressors acting on every band the pipeline lets band k's detector run k
// frames ahead, which must not change the settled level.
TEST(MultiBandParallel, EveryBandCompressingSettlesToTheCascadeLevel) {
  std::vector<BandSetup> bands;
  const double freqs[8] = {100.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0};
  for (int b = 0; b < 8; ++b) bands.push_back({b, 0, freqs[b], 1.0, 0.0, 0, 0, true, 0.7, -30.0});
  CMultiBand cascade;
  CMultiBand parallel;
  Configure(cascade, bands);
  Configure(parallel, bands);
  ASSERT_EQ(parallel.CurrentMode(), 1u);
  std::vector<float> tone(48000);
  for (std::size_t n = 0; n < tone.size(); ++n) {
    const double t = static_cast<double>(n) / static_cast<double>(kFs);
    tone[n] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 1000.0 * t) + 0.3 * std::sin(2.0 * M_PI * 4000.0 * t));
  }
  const std::vector<float> in = kelto::test::interleave({tone, tone});
  const Outputs a = RunChain(cascade, &CMultiBand::processMultiBandCascade, in);
  const Outputs b = RunChain(parallel, &CMultiBand::processMultiBandParallel, in);
  const std::size_t tail = 4800;
  const std::vector<float> ta(a.out.end() - 2 * tail, a.out.end());
  const std::vector<float> tb(b.out.end() - 2 * tail, b.out.end());
  const double la = kelto::test::toDb(kelto::test::rms(ta));
  const double lb = kelto::test::toDb(kelto::test::rms(tb));
  EXPECT_NEAR(lb, la, 0.05);
  // The compressors did act.
  const std::vector<float> ti(in.end() - 2 * tail, in.end());
  EXPECT_LT(la, kelto::test::toDb(kelto::test::rms(ti)) + 20.0 * std::log10(0.7) - 1.0);
}

// ---- pipeline edges -------------------------------------------------------------------------

TEST(MultiBandParallel, AllBandsBypassedIsAnEightFrameDelayWithUnityMeters) {
  for (const auto kernel : {&CMultiBand::processMultiBandParallel, &CMultiBand::processMultiBandParallel_4Band}) {
    CMultiBand mb;
    mb.Init(kFs, 2, kInitFirst);
    for (int b = 0; b < 8; ++b) mb.Band(b).SetAttenMeter(0.25f);
    const std::vector<float> in = TestSignal(200);
    std::vector<float> out0(in.size());
    std::vector<float> out1(in.size());
    for (std::size_t n = 0; n < in.size() / 2; ++n) {
      (mb.*kernel)(const_cast<float*>(&in[2 * n]), &out0[2 * n], 0);
      (mb.*kernel)(const_cast<float*>(&in[2 * n]), &out1[2 * n], 1);
      for (int b = 0; b < 8; ++b) ASSERT_EQ(mb.Band(b).AttenMeter(), 1.0f) << "band " << b;
    }
    for (int i = 0; i < 2 * kLatency; ++i) {
      EXPECT_EQ(out0[static_cast<std::size_t>(i)], 0.0f);
      EXPECT_EQ(out1[static_cast<std::size_t>(i)], 0.0f);
    }
    EXPECT_TRUE(kelto::test::buffersNear(Drop(out0, kLatency), Trim(in, kLatency), 0.0));
    EXPECT_TRUE(kelto::test::buffersNear(Drop(out1, kLatency), Trim(in, kLatency), 0.0));
  }
}

TEST(MultiBandParallel, FirstEightPass0OutputsAreZero) {
  CMultiBand mb;
  Configure(mb, {{0, 0, 1000.0, 1.0, 6.0, 0, 0, true, 0.5, -20.0}, {4, 0, 3000.0, 1.0, 6.0, 0, 0, false, 0, 0},
                 {5, 1, 300.0, 1.0, 6.0, 0, 0, false, 0, 0}});
  ASSERT_EQ(mb.CurrentMode(), 1u);
  float x[2] = {0.9f, -0.9f};
  float y[2];
  for (int n = 0; n < kLatency; ++n) {
    mb.processMultiBandParallel(x, y, 0);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[1], 0.0f);
  }
  mb.processMultiBandParallel(x, y, 0);
  EXPECT_NE(y[0], 0.0f);
}

// Compressor off, make-up 0 dB: the band structure passes its input (within the
// mapping's rounding), the shelf structure gives the first-order all-pass of it.
TEST(MultiBandParallel, UnityGainBandsPassOrAllPass) {
  struct Case {
    int type;
    bool allPass;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
    CMultiBand mb;
    Configure(mb, {{0, c.type, 2500.0, 1.0, 0.0, 0, 0, false, 0, 0}});
    const std::vector<float> in = TestSignal(3000);
    std::vector<float> out(in.size());
    for (std::size_t n = 0; n < in.size() / 2; ++n) {
      mb.processMultiBandParallel_4Band(const_cast<float*>(&in[2 * n]), &out[2 * n], 0);
    }
    std::vector<float> expected = in;
    if (c.allPass) {
      const float d = mb.Band(0).Filter().CurrentCoefs<DynamicsFilterCoefs>()->mApCoefs[2];
      for (int ch = 0; ch < 2; ++ch) {
        double x1 = 0.0;
        double y1 = 0.0;
        for (std::size_t n = 0; n < in.size() / 2; ++n) {
          const double x = in[2 * n + static_cast<std::size_t>(ch)];
          y1 = static_cast<double>(d) * (x - y1) + x1;
          x1 = x;
          expected[2 * n + static_cast<std::size_t>(ch)] = static_cast<float>(y1);
        }
      }
    }
    EXPECT_TRUE(kelto::test::buffersNear(Drop(out, kLatency), Trim(expected, kLatency), c.allPass ? 1e-5 : 1e-4))
        << "type " << c.type;
  }
}

TEST(MultiBandParallel, FourBandFormWritesUnityMetersForTheUpperBands) {
  CMultiBand mb;
  Configure(mb, {{0, 0, 1000.0, 1.0, 0.0, 0, 0, true, 0.5, -30.0}});
  for (int b = 0; b < 8; ++b) mb.Band(b).SetAttenMeter(0.5f);
  float x[2] = {0.5f, 0.5f};
  float y[2];
  mb.processMultiBandParallel_4Band(x, y, 0);
  for (int b = 4; b < 8; ++b) EXPECT_EQ(mb.Band(b).AttenMeter(), 1.0f);
  for (int b = 1; b < 4; ++b) EXPECT_EQ(mb.Band(b).AttenMeter(), 1.0f) << "bypassed band " << b;
  // Pass 1 moves only its own line.
  mb.Band(0).SetAttenMeter(0.5f);
  mb.processMultiBandParallel_4Band(x, y, 1);
  EXPECT_EQ(mb.Band(0).AttenMeter(), 0.5f);
}

// Two modules, one light: the detector of the light one sees only every second
// pass-0 call, the first call after Init included.
TEST(MultiBandParallel, ReducedRateRunsTheDetectorOnEverySecondPass0Call) {
  const std::vector<BandSetup> band = {{0, 0, 1000.0, 1.0, 0.0, 0, 0, true, 0.9, -40.0}};
  CMultiBand light;
  Configure(light, band, 1);
  ASSERT_EQ(light.CurrentCoefs<CMultiBand::Coefs>()->mLightFlag, 1);
  std::vector<float> meters;
  for (int n = 0; n < 400; ++n) {
    float x[2] = {n % 3 == 0 ? 0.9f : -0.4f, 0.2f};
    float y[2];
    light.processMultiBandParallel(x, y, 0);
    meters.push_back(light.Band(0).AttenMeter());
    EXPECT_EQ(light.ParallelToggle(), n % 2 == 0 ? 0 : 1);
  }
  // Odd calls hold the gain the call before computed; even calls apply the mean
  // of the new gain and the held one (1.0 before the first).
  EXPECT_FLOAT_EQ(meters[0], (meters[1] + 1.0f) / 2.0f);
  for (std::size_t n = 2; n + 1 < meters.size(); n += 2) {
    EXPECT_FLOAT_EQ(meters[n], (meters[n + 1] + meters[n - 1]) / 2.0f) << n;
  }
  EXPECT_LT(meters.back(), 0.9f);
}

// ---- allocation and vector maths -----------------------------------------------------------------

TEST(MultiBandParallel, KernelsDoNotAllocate) {
  CMultiBand mb;
  Configure(mb, EquivalenceCases()[1].bands);
  const std::vector<float> in = TestSignal(512);
  std::vector<float> out(in.size());
  kelto::test::AllocationGuard guard;
  for (const auto kernel : {&CMultiBand::processMultiBandParallel, &CMultiBand::processMultiBandParallel_4Band,
                            &CMultiBand::processMultiBandCascade}) {
    for (std::size_t n = 0; n < in.size() / 2; ++n) {
      (mb.*kernel)(const_cast<float*>(&in[2 * n]), &out[2 * n], 0);
      (mb.*kernel)(&out[2 * n], &out[2 * n], 1);
    }
  }
  EXPECT_EQ(guard.count(), 0u);
}

TEST(MultiBandSimd, LogAndExpMatchTheLibraryWithinAFewUlp) {
  using kelto::dsp::mbsimd::Exp;
  using kelto::dsp::mbsimd::Log;
  using kelto::dsp::mbsimd::Splat;
  using kelto::dsp::mbsimd::V4;
  for (float x = 1.2e-38f; x < 3e4f; x *= 1.37f) {
    const V4 l = Log(Splat(x));
    const double ref = std::log(static_cast<double>(x));
    EXPECT_NEAR(static_cast<double>(l[0]), ref, 2e-7 * std::fabs(ref) + 1e-7) << x;
  }
  for (float x = -86.0f; x < 87.0f; x += 0.173f) {
    const V4 e = Exp(Splat(x));
    const double ref = std::exp(static_cast<double>(x));
    EXPECT_NEAR(static_cast<double>(e[0]) / ref, 1.0, 4e-7) << x;
  }
}

}  // namespace
