// Noise-suppressor processing: the eight-lane and light pipelines against the
// cascade delayed by their latency, the pipelines' delays through bypassed
// slots, band limiting, the voice-activity timing and the entry's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KNS.h"
#include "testsupport.h"

namespace {

constexpr float kFs = 48000.0f;

struct Stereo {
  std::vector<float> l;
  std::vector<float> r;
};

// Noise with a tone that comes and goes, so gains move in every band.
Stereo TestSignal(std::size_t n, std::uint32_t seed) {
  Stereo s{kelto::test::whiteNoise(n, seed, 0.02), kelto::test::whiteNoise(n, seed + 1, 0.02)};
  const std::vector<float> tone = kelto::test::sine(n, 700.0, kFs, 0.3);
  for (std::size_t i = 0; i < n; ++i) {
    const float env = (i / 4800) % 2 == 0 ? 1.0f : 0.0f;
    s.l[i] += env * tone[i];
    s.r[i] += 0.5f * env * tone[i];
  }
  return s;
}

// Gains that move slowly against the pipeline latency: 50 ms attack and release.
void SlowGains(cKNS& k) {
  KnsCoefs& c = *k.PrepareKnsCoefs();
  c.mExpAtkScale = 0.0;
  c.mExpAtk1k = 50.0;
  c.mExpAtkMin = 0.1;
  c.mExpAtkMax = 1000.0;
  c.mExpRlsScale = 0.0;
  c.mExpRls1k = 50.0 / 6.0;
  c.mExpRlsMin = 0.1;
  c.mExpRlsMax = 1000.0;
  k.SetExpanderByScale();
}

std::unique_ptr<cKNS> MakeKns(int channels, bool light = false, bool limiters = true) {
  auto k = std::make_unique<cKNS>();
  k->Init(kFs, channels, kInitFirst);
  if (light) k->SetLightMode(1);
  if (!limiters) {
    k->SetParameter(cKNS::PARAM_HP, 0.0);
    k->SetParameter(cKNS::PARAM_LP, 0.0);
  }
  SlowGains(*k);
  return k;
}

double Peak(const std::vector<float>& v) {
  double p = 0.0;
  for (float x : v) p = std::max(p, static_cast<double>(std::fabs(x)));
  return p;
}

// Largest |a[n] - b[n - delay]| over n >= start.
double DelayedError(const std::vector<float>& a, const std::vector<float>& b, int delay, std::size_t start) {
  double e = 0.0;
  for (std::size_t n = start; n < a.size(); ++n) {
    e = std::max(e, static_cast<double>(std::fabs(a[n] - b[n - static_cast<std::size_t>(delay)])));
  }
  return e;
}

struct PipelineCase {
  const char* name;
  int channels;
  int latency;
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class KnsPipelineVsCascade : public ::testing::TestWithParam<PipelineCase> {};

// The pipeline estimates every band's gain from the same side chain as the
// cascade (so the gains agree frame by frame) and applies band i to what entered
// i frames earlier, so its output is the cascade's, delayed by the latency, as
// long as the gains move slowly against that latency.
TEST_P(KnsPipelineVsCascade, MatchesTheCascadeDelayedByTheLatency) {
  const PipelineCase pc = GetParam();
  const bool light = pc.latency == 4;
  auto pipe = MakeKns(pc.channels, light, !light);
  auto ref = MakeKns(pc.channels, light, !light);
  ASSERT_TRUE(pipe->IsParallelSelected());
  const std::size_t n = 48000 * 4;
  const Stereo x = TestSignal(n, 21u);
  Stereo yPipe{std::vector<float>(n), std::vector<float>(n)};
  Stereo yRef{std::vector<float>(n), std::vector<float>(n)};
  const int lanes = light ? 4 : 6;
  double minGain = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    float in[2] = {x.l[i], x.r[i]};
    float out[2] = {0.0f, 0.0f};
    pipe->Process(in, out);
    yPipe.l[i] = out[0];
    yPipe.r[i] = out[1];
    if (light) {
      // The per-band form of the light path: the bands' light kernels in turn.
      float refNoise = 0.0f;
      for (int b = 0; b < 4; ++b) refNoise = std::max(refNoise, ref->Band(b).NoiseFloor());
      float frame[2] = {x.l[i], x.r[i]};
      float side[2] = {x.l[i], x.r[i]};
      for (int b = 0; b < 4; ++b) {
        ref->Band(b).processBandStereo_LIGHT(frame, frame, side, refNoise, static_cast<int>(i % 2 == 0));
      }
      yRef.l[i] = frame[0];
      yRef.r[i] = frame[1];
    } else {
      float rin[2] = {x.l[i], x.r[i]};
      float rout[2];
      ref->processKNSCascade(rin, rout);
      yRef.l[i] = rout[0];
    }
    for (int b = 0; b < lanes; ++b) {
      const float g = light ? pipe->SimdStatesLight().G[b] : pipe->SimdStates().G[b];
      const float N = light ? pipe->SimdStatesLight().N[b] : pipe->SimdStates().N[b];
      ASSERT_EQ(g, ref->Band(b).Gain()) << "frame " << i << " band " << b;
      ASSERT_EQ(N, ref->Band(b).NoiseFloor()) << "frame " << i << " band " << b;
      minGain = std::min(minGain, static_cast<double>(g));
    }
  }
  // The gains did move, deeply.
  EXPECT_LT(minGain, 0.7);
  const double peak = Peak(yRef.l);
  ASSERT_GT(peak, 0.05);
  const std::size_t start = 4800;
  const double atLatency = DelayedError(yPipe.l, yRef.l, pc.latency, start);
  EXPECT_LT(atLatency, 2e-3 * peak) << pc.name;
  // One frame off either way is far worse: the latency is exact.
  EXPECT_GT(DelayedError(yPipe.l, yRef.l, pc.latency - 1, start), 10.0 * atLatency);
  EXPECT_GT(DelayedError(yPipe.l, yRef.l, pc.latency + 1, start), 10.0 * atLatency);
  if (light) {
    EXPECT_LT(DelayedError(yPipe.r, yRef.r, pc.latency, start), 2e-3 * peak);
  } else if (pc.channels == 1) {
    EXPECT_EQ(yPipe.l, yPipe.r);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, KnsPipelineVsCascade,
                         ::testing::Values(PipelineCase{"mono", 1, 8}, PipelineCase{"stereo", 2, 8},
                                           PipelineCase{"light", 2, 4}),
                         [](const auto& p) { return std::string(p.param.name); });

// Soloing an inactive slot bypasses every slot without a new implementation choice.
void BypassAllSlots(cKNS& k) { k.SetBandSolo(1, 7); }

TEST(KnsPipeline, EveryLaneBypassedDelaysTheLimitedInputByEightFrames) {
  struct Case {
    int channels;
    bool limiters;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{2, false}}) {
    auto pipe = MakeKns(c.channels, false, c.limiters);
    auto ref = MakeKns(c.channels, false, c.limiters);
    BypassAllSlots(*pipe);
    BypassAllSlots(*ref);
    ASSERT_TRUE(pipe->IsParallelSelected());
    const Stereo x = TestSignal(2000, 4u);
    std::vector<float> limited0, limited1, out0, out1;
    for (std::size_t i = 0; i < x.l.size(); ++i) {
      float in[2] = {x.l[i], x.r[i]};
      float out[2];
      pipe->Process(in, out);
      out0.push_back(out[0]);
      out1.push_back(out[1]);
      // The entry leaves the band-limited frame in its input.
      float rin[2] = {x.l[i], x.r[i]};
      float rout[2];
      ref->processKNSCascade(rin, rout);
      limited0.push_back(rin[0]);
      limited1.push_back(rin[1]);
      ASSERT_EQ(rin[0], in[0]);
      if (!c.limiters) {
        ASSERT_EQ(rin[0], x.l[i]);
      }
    }
    for (std::size_t i = 0; i < out0.size(); ++i) {
      ASSERT_EQ(out0[i], i < 8 ? 0.0f : limited0[i - 8]) << i;
      ASSERT_EQ(out1[i], i < 8 ? 0.0f : (c.channels == 2 ? limited1[i - 8] : limited0[i - 8])) << i;
    }
  }
}

TEST(KnsPipeline, LightPipelineDelaysByFourFramesAndStillFiltersBypassedSlots) {
  auto bypassed = MakeKns(2, true, false);
  auto normal = MakeKns(2, true, false);
  BypassAllSlots(*bypassed);
  const Stereo x = TestSignal(24000, 6u);
  double filtered = 0.0;
  for (std::size_t i = 0; i < x.l.size(); ++i) {
    float a[2] = {x.l[i], x.r[i]};
    float b[2] = {x.l[i], x.r[i]};
    float ya[2], yb[2];
    bypassed->Process(a, ya);
    normal->Process(b, yb);
    ASSERT_EQ(ya[0], yb[0]) << i;
    ASSERT_EQ(ya[1], yb[1]) << i;
    if (i < 4) {
      ASSERT_EQ(ya[0], 0.0f);
      ASSERT_EQ(ya[1], 0.0f);
    } else {
      filtered = std::max(filtered, static_cast<double>(std::fabs(ya[0] - x.l[i - 4])));
    }
  }
  EXPECT_GT(filtered, 1e-3);
}

TEST(KnsPipeline, MonoImpulseArrivesOnBothChannelsEightFramesLater) {
  auto k = MakeKns(1, false, false);
  for (int i = 0; i < 200; ++i) {
    float in[2] = {i == 0 ? 1.0f : 0.0f, 0.0f};
    float out[2];
    k->Process(in, out);
    ASSERT_EQ(out[1], out[0]) << i;
    if (i < 8) {
      ASSERT_EQ(out[0], 0.0f) << i;
    } else if (i == 8) {
      EXPECT_GT(std::fabs(out[0]), 0.01f);
    }
  }
}

TEST(KnsPipeline, LightEstimatorRunsOnEvenFramesOnly) {
  auto k = MakeKns(2, true);
  const Stereo x = TestSignal(400, 8u);
  for (std::size_t i = 0; i < x.l.size(); ++i) {
    const cQuorNRStates_LIGHT_AVX before = k->SimdStatesLight();
    float in[2] = {x.l[i] * 10.0f, x.r[i] * 10.0f};
    float out[2];
    k->Process(in, out);
    const cQuorNRStates_LIGHT_AVX& after = k->SimdStatesLight();
    bool same = true;
    for (int b = 0; b < 4; ++b) {
      same = same && before.E[b] == after.E[b] && before.N[b] == after.N[b] && before.L[b] == after.L[b] &&
             before.M[b] == after.M[b] && before.G[b] == after.G[b];
    }
    ASSERT_EQ(same, i % 2 == 1) << i;
    ASSERT_EQ(k->LightFrameCounter(), static_cast<int>(i + 1));
  }
}

TEST(KnsVad, FactorFollowsVoiceEvidenceAfterAttackAndHangover) {
  auto k = MakeKns(2);
  cQuorNRStates_AVX& s = *k->mSimdStates;
  auto frames = [&](float E, int count) {
    int turnedAt = -1;
    const float factor = k->VadThrFactor();
    for (int i = 1; i <= count; ++i) {
      for (int b = 0; b < 8; ++b) {
        s.E[b] = E;
        s.N[b] = 1e-4f;
      }
      k->VAD();
      if (turnedAt < 0 && k->VadThrFactor() != factor) turnedAt = i;
    }
    return turnedAt;
  };
  // 40 dB over the noise floor is voice evidence, 20 dB is not.
  EXPECT_EQ(frames(1e-2f, 100), 48);
  EXPECT_EQ(k->VadThrFactor(), 1.0f);
  EXPECT_EQ(k->VadActive(), 1);
  EXPECT_EQ(frames(1e-3f, 5000), 4080);
  EXPECT_EQ(k->VadThrFactor(), 1.4125376f);
  EXPECT_EQ(k->VadActive(), 0);
  // An interruption restarts the count.
  frames(1e-2f, 30);
  frames(1e-3f, 1);
  EXPECT_EQ(frames(1e-2f, 100), 48);
}

TEST(KnsProcess, UnsupportedChannelCountLeavesBothFramesAlone) {
  auto k = MakeKns(2);
  k->SetNumChannels(3);
  float in[2] = {0.5f, -0.5f};
  float out[2] = {7.0f, 8.0f};
  k->processKNSParallelEntry(in, out);
  EXPECT_EQ(in[0], 0.5f);
  EXPECT_EQ(in[1], -0.5f);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[1], 8.0f);
}

// A cleared flag passes its crossover's input on, yet the crossover keeps
// running: switching the flag back on gives at once what a module that had it
// on all along gives. (The low-pass runs on the high-pass output while that is
// on, so each case holds the other flag the same in both modules.)
TEST(KnsProcess, ClearedLimitersPassTheInputWhileTheCrossoversKeepRunning) {
  struct Case {
    unsigned toggled;
    unsigned other;
    double otherValue;
  };
  for (const Case c : {Case{cKNS::PARAM_HP, cKNS::PARAM_LP, 0.0}, Case{cKNS::PARAM_LP, cKNS::PARAM_HP, 1.0}}) {
    auto off = MakeKns(2);
    auto on = MakeKns(2);
    for (cKNS* k : {off.get(), on.get()}) {
      BypassAllSlots(*k);
      k->SetParameter(c.other, c.otherValue);
    }
    off->SetParameter(c.toggled, 0.0);
    const Stereo x = TestSignal(3000, 13u);
    const std::size_t switchAt = 1000;
    for (std::size_t i = 0; i < x.l.size(); ++i) {
      if (i == switchAt) off->SetParameter(c.toggled, 1.0);
      float a[2] = {x.l[i], x.r[i]};
      float b[2] = {x.l[i], x.r[i]};
      float ya[2], yb[2];
      off->Process(a, ya);
      on->Process(b, yb);
      if (i < switchAt && c.toggled == cKNS::PARAM_HP) {
        // Both flags clear: the frame passes untouched.
        ASSERT_EQ(a[0], x.l[i]);
        ASSERT_EQ(a[1], x.r[i]);
      }
      if (i >= switchAt) {
        ASSERT_EQ(a[0], b[0]) << i;
        ASSERT_EQ(a[1], b[1]) << i;
      }
      if (i >= switchAt + 8) {
        ASSERT_EQ(ya[0], yb[0]) << i;
        ASSERT_EQ(ya[1], yb[1]) << i;
      }
    }
  }
}

TEST(KnsProcess, CascadeOutputsChannelZeroOnBothChannels) {
  for (int channels : {1, 2}) {
    auto k = MakeKns(channels);
    for (int i = 1; i < 8; ++i) k->SetBandByPassValue(1, i);
    ASSERT_FALSE(k->IsParallelSelected());
    const Stereo x = TestSignal(3000, 17u);
    double energy = 0.0;
    for (std::size_t i = 0; i < x.l.size(); ++i) {
      float in[2] = {x.l[i], x.r[i]};
      float out[2];
      k->Process(in, out);
      ASSERT_EQ(out[1], out[0]) << i;
      energy += static_cast<double>(out[0] * out[0]);
    }
    EXPECT_GT(energy, 1.0);
  }
}

TEST(KnsProcess, CascadeInPlaceMatchesSeparateBuffers) {
  auto a = MakeKns(2);
  auto b = MakeKns(2);
  const Stereo x = TestSignal(6000, 19u);
  for (std::size_t i = 0; i < x.l.size(); ++i) {
    float inA[2] = {x.l[i], x.r[i]};
    float outA[2];
    a->processKNSCascade(inA, outA);
    float frame[2] = {x.l[i], x.r[i]};
    b->processKNSCascade(frame, frame);
    ASSERT_EQ(frame[0], outA[0]) << i;
    ASSERT_EQ(frame[1], outA[1]) << i;
  }
}

TEST(KnsProcess, BypassKernelCopiesTheFrame) {
  auto k = MakeKns(2);
  k->SetParameter(cKNS::PARAM_ENABLE, 0.0);
  k->CopyCoefsFromPrepareToCurrentBuffer();
  float in[2] = {0.1f, 0.2f};
  float out[2] = {0.0f, 0.0f};
  k->Process(in, out);
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_EQ(out[1], 0.2f);
}

TEST(KnsProcess, SuppressesStationaryNoiseAndKeepsATone) {
  // The same module with every band transparent (adaptive threshold off) is
  // the reference for what band limiting alone leaves.
  auto k = MakeKns(2);
  auto transparent = MakeKns(2);
  transparent->SetParameter(cKNS::PARAM_ADAPT_THR_ENABLE, 0.0);
  const std::size_t n = 48000 * 5;
  const std::vector<float> noise = kelto::test::whiteNoise(n, 31u, 0.01);
  const std::vector<float> tone = kelto::test::sine(n, 1000.0, kFs, 0.2);
  std::vector<float> outNoise, refNoise, outTone;
  for (std::size_t i = 0; i < n; ++i) {
    const bool burst = i >= n - 24000;
    const float v = noise[i] + (burst ? tone[i] : 0.0f);
    float in[2] = {v, v};
    float out[2];
    k->Process(in, out);
    float rin[2] = {v, v};
    float rout[2];
    transparent->Process(rin, rout);
    ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
    if (i >= n - 48000 && i < n - 24000) {
      outNoise.push_back(out[0]);
      refNoise.push_back(rout[0]);
    }
    if (i >= n - 12000) outTone.push_back(out[0]);
  }
  const double noiseGain = kelto::test::rms(outNoise) / kelto::test::rms(refNoise);
  const double toneGain = kelto::test::magnitudeAt(outTone, 1000.0, kFs) / 0.2;
  // About -14 dB on the noise while the tone loses under 3 dB.
  EXPECT_LT(noiseGain, 0.35);
  EXPECT_GT(toneGain, 0.6);
}

}  // namespace
