// The headphone path of the effect object on real blocks: binaural stereo from
// stereo, 5.1 and 7.1 input, head pose from the head-pose block, the input gain
// structure against the renderer's dry fold-down, mute, bypass-all and its fade,
// the meter words, and no allocation once warmed up.
#include <algorithm>
#include <cmath>
#include <vector>

#include "myfx_fixture.h"

namespace {

using namespace kelto::test::chain;

constexpr unsigned kFrames = 512;
constexpr double kFs = 48000.0;

std::vector<float> Noise(unsigned frames, unsigned channels, uint32_t seed, double amplitude = 0.25) {
  return kelto::test::whiteNoise(static_cast<size_t>(frames) * channels, seed, amplitude);
}

HeadTrackingData_t YawRecord(float yawRad, float stamp) {
  HeadTrackingData_t r{};
  r.data[0] = stamp;
  r.data[1] = std::cos(0.5f * yawRad);
  r.data[4] = std::sin(0.5f * yawRad);
  return r;
}

// Bypasses the modules around the renderer so that a block shows the gain
// structure alone: upmixer, equaliser and volume out, renderer on or off.
void BypassAroundRenderer(TestHost& fx, bool rendererOn) {
  fx.m_QuorSurr.SetByPassValue(1);
  fx.m_QuorSurr.SwitchCoefs();
  static_cast<CIVolSt&>(fx.m_IVolume).SetByPassValue(1);
  static_cast<CIVolSt&>(fx.m_IVolume).SwitchCoefs();
  fx.m_Peq[0].SetPrepareBypass(1);
  fx.m_Peq[0].SetPrepareMode(0);
  fx.m_Peq[0].SwitchCoefs();
  fx.ActivateJK(rendererOn);
}

class HeadphonePathTest : public EffectTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HeadphonePathTest, RendersFiniteBinauralStereoWithoutAllocating) {
  const unsigned channels = GetParam();
  auto fx = MakeHeadphoneEffect(channels);
  ASSERT_NE(fx, nullptr);
  std::vector<float> out(2 * kFrames);
  // Warm-up, then twenty blocks under the allocation guard.
  for (uint32_t b = 0; b < 4; ++b) {
    const std::vector<float> in = Noise(kFrames, channels, b + 1);
    RunBlock(*fx, in.data(), out.data(), kFrames);
  }
  std::vector<std::vector<float>> inputs;
  for (uint32_t b = 0; b < 20; ++b) inputs.push_back(Noise(kFrames, channels, 100 + b));
  double energy = 0.0;
  bool finite = true;
  size_t allocations = 0;
  {
    kelto::test::AllocationGuard guard;
    for (const auto& in : inputs) {
      RunBlock(*fx, in.data(), out.data(), kFrames);
      for (float v : out) {
        finite = finite && std::isfinite(v);
        energy += static_cast<double>(v) * static_cast<double>(v);
      }
    }
    allocations = guard.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(finite);
  EXPECT_GT(energy, 1e-3);
  // The renderer ran: the output is not the dry fold-down.
  const std::vector<float>& last = inputs.back();
  double diff = 0.0;
  for (unsigned f = 0; f < kFrames; ++f) {
    const float* x = last.data() + static_cast<size_t>(f) * channels;
    float dryL = x[0];
    if (channels >= 6) dryL = x[0] + x[4] + static_cast<float>(0.7071067811865476 * static_cast<double>(x[2]));
    if (channels == 8) dryL += x[6];
    diff += static_cast<double>(std::fabs(out[2 * f] - dryL));
  }
  EXPECT_GT(diff / kFrames, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HeadphonePathTest, ::testing::Values(2u, 6u, 8u));

// Quad input: the rear pair is rendered as the rear pair, with the headphone
// upmixer flag off or on and the surround upmixer (177) off or on. Sound on the
// left rear channel alone reaches the left ear more than the right one
// (rendered as the centre it would be even, and an upmix built from the silent
// front pair would be silent), and at the same level whether the upmixer runs
// or not: building the other channels must not write over the rear pair.
TEST_F(EffectTest, QuadRearPairIsRenderedFromTheRear) {
  for (const double upmixFlag : {0.0, 1.0}) {
    double leftWithout = 0.0;
    for (const double surroundUpmix : {0.0, 1.0}) {
      SCOPED_TRACE(::testing::Message() << "2450 = " << upmixFlag << ", 177 = " << surroundUpmix);
      auto fx = MakeHeadphoneEffect(4);
      ASSERT_NE(fx, nullptr);
      ASSERT_TRUE(fx->SetParameter(2450, upmixFlag));
      ASSERT_TRUE(fx->SetParameter(177, surroundUpmix));
      std::vector<float> out(2 * kFrames);
      double left = 0.0, right = 0.0;
      for (uint32_t b = 0; b < 24; ++b) {
        std::vector<float> in(4 * kFrames, 0.0f);
        const std::vector<float> n = kelto::test::whiteNoise(kFrames, b + 1, 0.25);
        for (unsigned f = 0; f < kFrames; ++f) in[4 * f + 2] = n[f];
        RunBlock(*fx, in.data(), out.data(), kFrames);
        if (b < 12) continue;  // past the upmixer's cross-fade
        for (unsigned f = 0; f < kFrames; ++f) {
          left += static_cast<double>(out[2 * f]) * static_cast<double>(out[2 * f]);
          right += static_cast<double>(out[2 * f + 1]) * static_cast<double>(out[2 * f + 1]);
        }
      }
      EXPECT_GT(left, 1e-3);
      EXPECT_GT(left, 2.0 * right);
      if (surroundUpmix == 0.0) {
        leftWithout = left;
      } else {
        EXPECT_NEAR(10.0 * std::log10(left / leftWithout), 0.0, 1.0) << "rear level with the upmixer against without";
      }
      fx.reset();
      RemoveEffectObjects();
    }
  }
}

// Input factor 0.5 before the renderer and x 2 after the equaliser: with the
// renderer, upmixer, equaliser and volume bypassed, the output is the dry
// fold-down of the input itself.
TEST_F(EffectTest, ZeroDbTrimLeavesTheFoldDownLevelUnchanged) {
  struct Case {
    unsigned channels;
  };
  for (const Case c : {Case{2}, Case{6}, Case{8}}) {
    SCOPED_TRACE(c.channels);
    auto fx = MakeHeadphoneEffect(c.channels);
    ASSERT_NE(fx, nullptr);
    BypassAroundRenderer(*fx, false);
    std::vector<float> out(2 * kFrames);
    std::vector<float> in;
    // The renderer's own bypass fade (5 ms) and the upmixer's are long over
    // after 20 blocks.
    for (uint32_t b = 0; b < 20; ++b) {
      in = Noise(kFrames, c.channels, 7 + b);
      RunBlock(*fx, in.data(), out.data(), kFrames);
    }
    double worst = 0.0;
    for (unsigned f = 0; f < kFrames; ++f) {
      const float* x = in.data() + static_cast<size_t>(f) * c.channels;
      auto d = [x](unsigned k) { return static_cast<double>(x[k]); };
      double l = d(0);
      double r = d(1);
      if (c.channels >= 6) {
        const double centre = 0.7071067811865476 * d(2);
        l += d(4) + centre;
        r += d(5) + centre;
      }
      if (c.channels == 8) {
        l += d(6);
        r += d(7);
      }
      worst = std::max({worst, std::fabs(static_cast<double>(out[2 * f]) - l),
                        std::fabs(static_cast<double>(out[2 * f + 1]) - r)});
    }
    EXPECT_LT(worst, 1e-5);
    fx.reset();
    RemoveEffectObjects();
  }
}

// The head pose comes from the head-pose block: a turned head changes the
// binaural image and is published in meter words 109-112.
TEST_F(EffectTest, HeadPoseFromTheSharedBlockTurnsTheImageAndIsMetered) {
  auto fx = MakeHeadphoneEffect(6);
  ASSERT_NE(fx, nullptr);
  ASSERT_TRUE(fx->m_Ambisonics.IsSharedMemoryOpen());
  float* meters = fx->MeterData();
  ASSERT_NE(meters, nullptr);

  // A source on the left front only.
  auto leftFrontOnly = [](uint32_t seed) {
    std::vector<float> in = Noise(kFrames, 6, seed);
    for (unsigned f = 0; f < kFrames; ++f)
      for (unsigned c = 1; c < 6; ++c) in[f * 6 + c] = 0.0f;
    return in;
  };
  auto levelDifferenceDb = [&](float yawRad) {
    std::vector<float> out(2 * kFrames);
    double l = 0.0;
    double r = 0.0;
    for (uint32_t b = 0; b < 40; ++b) {
      fx->m_Ambisonics.SharedData()->live = YawRecord(yawRad, static_cast<float>(1000 * (b + 1)));
      const std::vector<float> in = leftFrontOnly(b + 1);
      RunBlock(*fx, in.data(), out.data(), kFrames);
      if (b < 30) continue;  // let the pose settle
      for (unsigned f = 0; f < kFrames; ++f) {
        const double ol = static_cast<double>(out[2 * f]);
        const double orr = static_cast<double>(out[2 * f + 1]);
        l += ol * ol;
        r += orr * orr;
      }
    }
    return 10.0 * std::log10(l / r);
  };
  const double ahead = levelDifferenceDb(0.0f);
  // q and -q are the same rotation.
  EXPECT_NEAR(std::fabs(meters[109]), 1.0f, 1e-3);
  const double turned = levelDifferenceDb(1.5707964f);
  EXPECT_GT(std::fabs(turned - ahead), 3.0);

  HeadTrackingData_t used{};
  fx->m_Ambisonics.GetHeadTrackingMeters(&used);
  for (unsigned k = 0; k < 7; ++k) EXPECT_EQ(meters[109 + k], used.data[1 + k]) << k;
  EXPECT_NEAR(std::fabs(static_cast<double>(meters[109])), std::cos(0.25 * M_PI), 0.05);
  EXPECT_NEAR(std::fabs(static_cast<double>(meters[112])), std::sin(0.25 * M_PI), 0.05);
  EXPECT_EQ(meters[108], fx->m_Ambisonics.GetUpdateRate());
}

// Meter words of one processed block, by input layout.
TEST_F(EffectTest, InputMetersAndSurroundLatchFollowTheLayout) {
  struct Case {
    unsigned channels;
    bool latch;
    std::vector<unsigned> inputWords;  // words 24-29 that must move
  };
  const Case cases[] = {
      {2, false, {24, 25, 26, 27}},  // filled from the upmixed frame
      {6, true, {24, 25, 26, 27}},
      {8, true, {24, 25, 26, 27, 28, 29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    auto fx = MakeHeadphoneEffect(c.channels);
    ASSERT_NE(fx, nullptr);
    float* m = fx->MeterData();
    ASSERT_NE(m, nullptr);
    // The upmixer runs for stereo input.
    fx->m_QuorSurr.SetByPassValue(0);
    fx->m_QuorSurr.SwitchCoefs();
    std::vector<float> in(static_cast<size_t>(kFrames) * c.channels);
    // A 1 kHz sine in every channel, 0.5 peak.
    const std::vector<float> tone = kelto::test::sine(kFrames, 1000.0, kFs, 0.5);
    for (unsigned f = 0; f < kFrames; ++f)
      for (unsigned ch = 0; ch < c.channels; ++ch) in[f * c.channels + ch] = tone[f];
    std::vector<float> out(2 * kFrames);
    for (int b = 0; b < 4; ++b) RunBlock(*fx, in.data(), out.data(), kFrames);

    // Input gain g = 2 x 0.5: word 1 is the input peak.
    EXPECT_NEAR(m[1], 0.5f, 1e-3);
    EXPECT_NEAR(m[2], 0.5f, 1e-3);
    EXPECT_EQ(m[117], c.latch ? 1.0f : 0.0f);
    for (unsigned w : c.inputWords) EXPECT_GT(m[w], 0.0f) << w;
    if (c.channels < 8) {
      EXPECT_EQ(m[28], 0.0f);
      EXPECT_EQ(m[29], 0.0f);
    }
    // Output peak, system gain, holds that start at 0 stay there.
    double outPeak = 0.0;
    for (float v : out) outPeak = std::max(outPeak, static_cast<double>(std::fabs(v)));
    EXPECT_GE(m[3], 0.0f);
    EXPECT_LE(outPeak, static_cast<double>(std::max(m[3], m[4])) + 1e-6);
    EXPECT_EQ(m[31], 1.0f);
    for (unsigned w = 5; w <= 8; ++w) EXPECT_EQ(m[w], 0.0f) << w;
    for (unsigned w = 18; w <= 23; ++w) EXPECT_EQ(m[w], 0.0f) << w;
    fx.reset();
    RemoveEffectObjects();
  }
}

TEST_F(EffectTest, SilentUntilUnmutedWhileMetersMove) {
  auto fx = MakeHeadphoneEffect(2);
  ASSERT_NE(fx, nullptr);
  fx->m_Unmuted.store(0);
  fx->PublishHeadphoneLevel();
  const std::vector<float> in = Noise(kFrames, 2, 3);
  std::vector<float> out(2 * kFrames, 1.0f);
  RunBlock(*fx, in.data(), out.data(), kFrames);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
  const float* m = fx->MeterData();
  ASSERT_NE(m, nullptr);
  EXPECT_GT(m[1], 0.0f);
}

// The service's fold of a frame to stereo, in its order of sums: each side its
// front, rear and side channel plus the centre at -3 dB, the LFE dropped; a
// quad frame's rear pair joins its sides.
void ServiceFold(const float* x, unsigned channels, float& l, float& r) {
  if (channels == 4) {
    l = x[0] + x[2];
    r = x[1] + x[3];
    return;
  }
  float s[8] = {};
  for (unsigned c = 0; c < channels; ++c) s[c] = x[c];
  const auto k = static_cast<float>(static_cast<double>(s[2]) * 0.7071067811865476);
  l = ((s[0] + k) + s[4]) + s[6];
  r = ((k + s[1]) + s[5]) + s[7];
}

// A bypassed block plays every input channel folded to stereo, as the service
// plays what it does not process (a film's dialogue and surrounds stay), with
// no trim or mute; below the ceiling the fold passes exactly.
TEST_F(EffectTest, BypassedBlockFoldsEveryChannelEvenWhenMuted) {
  for (const unsigned channels : {2u, 4u, 6u, 8u}) {
    SCOPED_TRACE(channels);
    auto fx = MakeHeadphoneEffect(channels);
    ASSERT_NE(fx, nullptr);
    fx->m_Unmuted.store(0);
    fx->PublishHeadphoneLevel();
    fx->m_ByPassAll.store(1);
    const std::vector<float> in = Noise(kFrames, channels, 5, 0.1);
    std::vector<float> out(2 * kFrames);
    RunBlock(*fx, in.data(), out.data(), kFrames);
    for (unsigned f = 0; f < kFrames; ++f) {
      float l = 0.0f, r = 0.0f;
      ServiceFold(in.data() + static_cast<size_t>(f) * channels, channels, l, r);
      ASSERT_EQ(out[2 * f], l) << f;
      ASSERT_EQ(out[2 * f + 1], r) << f;
    }
    const float* m = fx->MeterData();
    ASSERT_NE(m, nullptr);
    if (channels == 8) {
      EXPECT_GT(m[28], 0.0f);  // present surround channels raise their words
    }
    EXPECT_EQ(m[108], 0.0f);  // no pose meters in a bypassed block
    EXPECT_EQ(m[117], 0.0f);
    fx.reset();
    RemoveEffectObjects();
  }
}

// Loud 7.1 folded adds up past full scale. The bypass holds it at the level
// the volume stage holds the processed sound to, by one gain for both sides of
// a frame (the waveform keeps its shape: no sample is clipped), and lets go
// again once the material is quiet.
TEST_F(EffectTest, BypassedLoudSurroundHoldsTheCeilingWithoutClipping) {
  auto fx = MakeHeadphoneEffect(8);
  ASSERT_NE(fx, nullptr);
  fx->m_ByPassAll.store(1);
  const auto ceiling = static_cast<float>(CIVolSt4::kMaxOutputLevel);
  std::vector<float> out(2 * kFrames);
  float foldPeak = 0.0f;
  float outPeak = 0.0f;
  for (uint32_t b = 0; b < 8; ++b) {
    const std::vector<float> in = Noise(kFrames, 8, 20 + b, 0.5);
    RunBlock(*fx, in.data(), out.data(), kFrames);
    for (unsigned f = 0; f < kFrames; ++f) {
      float l = 0.0f, r = 0.0f;
      ServiceFold(in.data() + static_cast<size_t>(f) * 8, 8, l, r);
      foldPeak = std::max({foldPeak, std::fabs(l), std::fabs(r)});
      outPeak = std::max({outPeak, std::fabs(out[2 * f]), std::fabs(out[2 * f + 1])});
      ASSERT_LE(std::fabs(out[2 * f]), ceiling * (1.0f + 1e-6f)) << b << " " << f;
      ASSERT_LE(std::fabs(out[2 * f + 1]), ceiling * (1.0f + 1e-6f)) << b << " " << f;
      if (std::fabs(l) < 1e-3f || std::fabs(r) < 1e-3f) continue;
      const float gl = out[2 * f] / l;
      const float gr = out[2 * f + 1] / r;
      ASSERT_GT(gl, 0.0f);
      ASSERT_LE(gl, 1.0f);
      ASSERT_NEAR(gl, gr, 1e-5f) << b << " " << f;
    }
  }
  EXPECT_GT(foldPeak, 1.5f);
  EXPECT_GT(outPeak, 0.99f * ceiling);
  // Quiet material two seconds later passes unchanged.
  for (uint32_t b = 0; b < 200; ++b) {
    const std::vector<float> in = Noise(kFrames, 8, 40 + b, 0.05);
    RunBlock(*fx, in.data(), out.data(), kFrames);
    if (b < 199) continue;
    float l = 0.0f, r = 0.0f;
    ServiceFold(in.data() + (kFrames - 1) * 8, 8, l, r);
    EXPECT_EQ(out[2 * kFrames - 2], l);
    EXPECT_EQ(out[2 * kFrames - 1], r);
  }
}

// The bypass-all fade of 5.1 and 7.1 content ends on the fold the bypassed
// blocks then play, so the change of branch makes no step.
TEST_F(EffectTest, BypassAllFadeOfSurroundEndsOnTheFold) {
  for (const unsigned channels : {6u, 8u}) {
    SCOPED_TRACE(channels);
    auto fx = MakeHeadphoneEffect(channels);
    ASSERT_NE(fx, nullptr);
    std::vector<float> out(2 * kFrames);
    std::vector<float> in = Noise(kFrames, channels, 1, 0.1);
    RunBlock(*fx, in.data(), out.data(), kFrames);
    fx->m_ByPassAllGain.store(1.0f);
    fx->m_ByPassAllTarget.store(1.0f);
    for (int b = 0; b < 10 && fx->m_ByPassAll.load() == 0; ++b) {
      in = Noise(kFrames, channels, 50 + static_cast<uint32_t>(b), 0.1);
      RunBlock(*fx, in.data(), out.data(), kFrames);
    }
    ASSERT_NE(fx->m_ByPassAll.load(), 0);
    float l = 0.0f, r = 0.0f;
    ServiceFold(in.data() + static_cast<size_t>(kFrames - 1) * channels, channels, l, r);
    EXPECT_NEAR(out[2 * kFrames - 2], l, 1e-5);
    EXPECT_NEAR(out[2 * kFrames - 1], r, 1e-5);
    fx.reset();
    RemoveEffectObjects();
  }
}

// SetByPassAll(1) after the first block: the processed output fades to the dry
// pair (5 ms time constant, from 1.0 to 1e-6 in ln(1e6) x 240 frames at 48 kHz),
// the flag is set where the gain reaches the floor, and the bypass branch takes
// over without a step. SetByPassAll(0) fades back in.
TEST_F(EffectTest, BypassAllFadesToDryInAbout69msAndBack) {
  auto fx = MakeHeadphoneEffect(2);
  ASSERT_NE(fx, nullptr);
  std::vector<float> out(2 * kFrames);
  const std::vector<float> warm = Noise(kFrames, 2, 1);
  RunBlock(*fx, warm.data(), out.data(), kFrames);

  fx->m_ByPassAllGain.store(1.0f);
  fx->m_ByPassAllTarget.store(1.0f);
  const double expectedFrames = std::log(1e6) * 240.0;
  unsigned processed = 0;
  unsigned setAt = 0;
  std::vector<float> in;
  for (int b = 0; b < 10 && setAt == 0; ++b) {
    in = Noise(kFrames, 2, 50 + static_cast<uint32_t>(b));
    RunBlock(*fx, in.data(), out.data(), kFrames);
    processed += kFrames;
    if (fx->m_ByPassAll.load() != 0) setAt = processed;
  }
  ASSERT_NE(setAt, 0u);
  EXPECT_GE(static_cast<double>(setAt), expectedFrames);
  EXPECT_LE(static_cast<double>(setAt), expectedFrames + kFrames);
  EXPECT_NEAR(static_cast<double>(setAt) / kFs, 0.069, 0.012);
  // The last frame of that block is the dry pair within the floor.
  EXPECT_NEAR(out[2 * kFrames - 2], in[2 * kFrames - 2], 1e-5);

  // Next block: the bypass branch, exactly the input.
  in = Noise(kFrames, 2, 99);
  RunBlock(*fx, in.data(), out.data(), kFrames);
  EXPECT_EQ(out[0], in[0]);

  // Un-bypass: gain and target 1e-6; the bypassed block clears the flag, then
  // the target rises back to 1.0.
  fx->m_ByPassAllGain.store(1e-6f);
  fx->m_ByPassAllTarget.store(1e-6f);
  RunBlock(*fx, in.data(), out.data(), kFrames);
  EXPECT_EQ(fx->m_ByPassAll.load(), 0);
  for (int b = 0; b < 10; ++b) RunBlock(*fx, in.data(), out.data(), kFrames);
  EXPECT_EQ(fx->m_ByPassAllTarget.load(), 1.0f);
}

TEST_F(EffectTest, EmptyBlockChangesOnlyTheSystemVolumeWord) {
  auto fx = MakeHeadphoneEffect(8);
  ASSERT_NE(fx, nullptr);
  float* m = fx->MeterData();
  ASSERT_NE(m, nullptr);
  std::vector<float> before(m, m + 118);
  before[31] = -1.0f;
  m[31] = -1.0f;
  std::vector<float> out(2, 0.0f);
  float in[8] = {};
  unsigned int bytes = 0;
  fx->DoProcessJk_SFX_Block(out.data(), in, &bytes);
  for (unsigned k = 0; k < 118; ++k) {
    if (k == 31) continue;
    EXPECT_EQ(m[k], before[k]) << k;
  }
  EXPECT_EQ(m[31], 1.0f);
}

// A block longer than the scratch frames is cut, not overrun.
TEST_F(EffectTest, OversizedBlockIsCutToTheScratchFrames) {
  auto fx = MakeHeadphoneEffect(8, 256);
  ASSERT_NE(fx, nullptr);
  const unsigned frames = 4000;  // more than max(256, 1920)
  const std::vector<float> in = Noise(frames, 8, 9);
  std::vector<float> out(2 * frames, 7.0f);
  RunBlock(*fx, in.data(), out.data(), frames);
  for (unsigned f = 0; f < 1920; ++f) ASSERT_TRUE(std::isfinite(out[2 * f]));
  EXPECT_EQ(out[2 * 1920], 7.0f);
}

}  // namespace

namespace {

using namespace kelto::test::chain;

// With the renderer bypassed the path is frame by frame: the upmixer, volume
// and fade states give the same output whatever the block size.
TEST_F(EffectTest, OutputDoesNotDependOnTheBlockSizeWithTheRendererBypassed) {
  constexpr unsigned kTotal = 4096;
  const std::vector<float> in = kelto::test::whiteNoise(2 * kTotal, 77, 0.25);
  auto render = [&](unsigned blockFrames) {
    auto fx = std::make_unique<TestHost>();
    const ALGFX_AUDIO_FORMAT_tag f2 = FloatFormat(2);
    EXPECT_TRUE(fx->Initialize(&f2, &f2, 512, kInitFirst, 15, 0, 3, -1));
    fx->ActivateJK(false);  // renderer bypassed from the start
    fx->LockForProcess();
    fx->m_Unmuted.store(1);
    fx->PublishHeadphoneLevel();
    fx->m_QuorSurr.SetByPassValue(0);
    fx->m_QuorSurr.SwitchCoefs();
    std::vector<float> out(2 * kTotal);
    for (unsigned start = 0; start < kTotal; start += blockFrames) {
      if (start == 2048) {  // a bypass-all fade from a block boundary of both runs
        fx->m_ByPassAllGain.store(1.0f);
        fx->m_ByPassAllTarget.store(1.0f);
      }
      RunBlock(*fx, in.data() + 2 * start, out.data() + 2 * start, blockFrames);
    }
    fx->UnlockForProcess();
    fx.reset();
    RemoveEffectObjects();
    return out;
  };
  const std::vector<float> big = render(512);
  const std::vector<float> small = render(128);
  const kelto::test::BufferDiff diff = kelto::test::compareBuffers(small, big);
  EXPECT_EQ(diff.maxError, 0.0) << "largest difference at " << diff.index;
}

}  // namespace
