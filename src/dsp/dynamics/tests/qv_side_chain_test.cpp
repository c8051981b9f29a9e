// The side chain of the multichannel volume: its gain against the intelligent
// volume's own frame kernel fed the same detector signals (same leveller,
// compressor, gate, curve and look-ahead machinery, so output = delayed input x
// gain), the unreduced case, bad levels, and the audio-thread allocation rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "QVSideChain.h"
#include "testsupport.h"

namespace {

// One parameter set, applied in the same way to the reference volume and to the side chain.
struct Settings {
  const char* name;
  float fs;
  float compressorRatio;  // < 0: compressor bypassed
  float compressorThresholdDb;
  int weighting;
  float gainDb;
  float systemVolumeDb;
  float trimDb;
};

// The side chain is passed here as a CIVolSt4, so both receive the same weighting, 6 dB leveller
// makeup, compressor, gain, system volume and ceiling.
void Apply(CIVolSt4& v, const Settings& s) {
  v.m_Leveler.SetWeightFilterType(s.weighting);
  v.m_Leveler.SetMakeupGainDb(6.0f);
  if (s.compressorRatio < 0.0f) {
    v.SetCompressorByPassValue(1);
  } else {
    v.m_PolyComp.SetRatio(s.compressorRatio);
    v.m_PolyComp.SetCompressorDesiredThreshold(s.compressorThresholdDb);
  }
  v.SetGainVolume(s.gainDb);
  v.SetSystemVolume(s.systemVolumeDb);
  v.SetCeiling(s.trimDb);
}

// Noise in three sections: quiet, loud, quiet again.
std::vector<float> Bursts(std::size_t frames, std::uint32_t seed) {
  std::vector<float> x = kelto::test::whiteNoise(frames, seed, 1.0);
  for (std::size_t i = 0; i < frames; ++i) {
    // part is 0, 1 or 2 by thirds. At 48000 frames, samples 16000 to 31999 are scaled by 0.9 and
    // the rest by 0.01.
    const std::size_t part = 3 * i / frames;
    x[i] *= part == 1 ? 0.9f : 0.01f;
  }
  return x;
}

// The side chain is fed the louder channel's magnitude and the channel mean. Its gain must
// reproduce the reference output as the input delayed by N frames times that gain.
TEST(QVSideChain, GainMatchesTheVolumeKernelOnTheSameDetector) {
  const Settings table[] = {
      {"defaults", 48000.0f, 0.0f, 0.0f, 0, -10.0f, 0.0f, 0.0f},
      {"compressing", 48000.0f, 0.5f, -20.0f, 2, 0.0f, 0.0f, -3.0f},
      {"boosted at 44.1k", 44100.0f, -1.0f, 0.0f, 1, 12.0f, -20.0f, 0.0f},
      {"96k look-ahead 128", 96000.0f, 0.3f, -10.0f, 2, 6.0f, 0.0f, -1.0f},
  };
  for (const Settings& s : table) {
    SCOPED_TRACE(s.name);
    auto ref = std::make_unique<CIVolSt4>();
    auto sc = std::make_unique<CQVSideChain>();
    ref->Init(s.fs, 2, kInitFirst);
    sc->Init(s.fs, 2, kInitFirst);
    Apply(*ref, s);
    Apply(*sc, s);
    // The comparison relies on the reference running kernel mode 0.
    ASSERT_EQ(ref->CurrentMode(), 0u);
    const std::size_t frames = static_cast<std::size_t>(s.fs);
    const std::vector<float> l = Bursts(frames, 7);
    const std::vector<float> r = Bursts(frames, 8);
    const std::size_t n = static_cast<std::size_t>(sc->Geometry().N);
    const float outScale = sc->CurrentCoefs<IVolCoefs>()->OutScale;
    double smallest = 1e9;
    for (std::size_t k = 0; k < frames; ++k) {
      float in[2] = {l[k], r[k]};
      float out[2];
      ref->ProcessKernel(in, out);
      float gain = -1.0f;
      sc->processFrame(std::max(std::fabs(l[k]), std::fabs(r[k])), (l[k] + r[k]) * 0.5f, &gain, 2);
      // The gain must not exceed the smallest of the compressor, leveller and limiter meters,
      // scaled by OutScale.
      const float bound =
          std::min({sc->m_fCompressorMeter, sc->m_fLevelerMeter, sc->m_fLimiterMeter}) * outScale;
      ASSERT_LE(gain, bound * (1.0f + 1e-6f)) << k;
      // Before N frames there is no delayed input to compare. The absolute 1e-9 term covers
      // outputs near zero.
      if (k >= n) {
        ASSERT_NEAR(out[0], l[k - n] * gain, 1e-6f * std::fabs(out[0]) + 1e-9f) << k;
        ASSERT_NEAR(out[1], r[k - n] * gain, 1e-6f * std::fabs(out[1]) + 1e-9f) << k;
      }
      // Dividing by OutScale makes the 0.5 check measure reduction alone.
      smallest = std::min(smallest, static_cast<double>(gain / outScale));
    }
    // The loud section was actually reduced.
    EXPECT_LT(smallest, 0.5);
  }
}

// With the compressor bypassed, the gate off and silent input, the meters stay at 1 for 4800
// frames (100 ms) and the gain equals OutScale.
TEST(QVSideChain, ReturnsTheOutputScaleWhenNothingReduces) {
  CQVSideChain sc;
  sc.Init(48000.0f, 2, kInitFirst);
  sc.SetCompressorByPassValue(1);
  sc.SetGateActive(0);
  const float outScale = sc.CurrentCoefs<IVolCoefs>()->OutScale;
  float gain = 0.0f;
  for (int k = 0; k < 4800; ++k) sc.processFrame(0.0f, 0.0f, &gain, 2);
  EXPECT_EQ(sc.m_fCompressorMeter, 1.0f);
  EXPECT_EQ(sc.m_fLevelerMeter, 1.0f);
  EXPECT_EQ(sc.m_fGateMeter, 1.0f);
  EXPECT_NEAR(gain, outScale, 1e-5f * outScale);
}

TEST(QVSideChain, BadLevelsLeaveTheGainFiniteAndBounded) {
  CQVSideChain sc;
  sc.Init(48000.0f, 2, kInitFirst);
  const float outScale = sc.CurrentCoefs<IVolCoefs>()->OutScale;
  // NaN, infinity and ±1e30, used as both level and signal, must still give a finite gain in [0,
  // OutScale].
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f,
                       1e30f};
  float gain = 0.0f;
  for (const float b : bad) {
    for (int k = 0; k < 10; ++k) {
      sc.processFrame(b, b, &gain, 2);
      ASSERT_TRUE(std::isfinite(gain));
      ASSERT_GE(gain, 0.0f);
      ASSERT_LE(gain, outScale * (1.0f + 1e-6f));
    }
  }
  // Once the input is sane again the volume ends where a fresh one does.
  CQVSideChain fresh;
  fresh.Init(48000.0f, 2, kInitFirst);
  float expected = 0.0f;
  // Five seconds of a steady 0.01 level must bring the disturbed side chain within 2 % of a fresh
  // one, so no bad value stays in its state.
  for (int k = 0; k < 5 * 48000; ++k) {
    sc.processFrame(0.01f, 0.01f, &gain, 2);
    fresh.processFrame(0.01f, 0.01f, &expected, 2);
  }
  EXPECT_NEAR(gain, expected, 0.02f * expected);
}

TEST(QVSideChain, FramesDoNotAllocate) {
  auto sc = std::make_unique<CQVSideChain>();
  sc->Init(48000.0f, 2, kInitFirst);
  sc->m_Leveler.SetWeightFilterType(2);
  const std::vector<float> x = Bursts(4800, 3);
  float gain = 0.0f;
  // This first pass runs before the guard exists, so only repeat frames with weighting filter 2
  // active are counted.
  for (const float v : x) sc->processFrame(std::fabs(v), v, &gain, 2);
  kelto::test::AllocationGuard guard;
  for (const float v : x) sc->processFrame(std::fabs(v), v, &gain, 2);
  EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
