// The QV360 multichannel volume: every link mode, channel count and leveller
// link against a naive model (four stand-alone side chains fed the group
// detectors, a plain delay of D frames per channel); the look-ahead delay and the
// bypass kernel; how a loud LFE acts in modes 0 and 3; the linked leveller input;
// unusual weights, modes, channel counts and rates; group addressing of the
// setters; and the module inside an effect chain (block-size invariance,
// hand-over of a mode change, no allocation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "MultiChannelVolume.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

using kelto::dsp::testing::EffectChainHarness;

constexpr float kFs = 48000.0f;

// Eight channels of noise, each with its own level and a loud middle section.
std::vector<float> Program(std::size_t frames, int channels, std::uint32_t seed) {
  // Samples are interleaved frame by frame, so channel ch of frame k sits at k*channels+ch. Each
  // channel gets its own seed (seed+ch), so no two channels carry the same noise.
  std::vector<float> x(frames * static_cast<std::size_t>(channels));
  for (int ch = 0; ch < channels; ++ch) {
    const std::vector<float> n = kelto::test::whiteNoise(frames, seed + static_cast<std::uint32_t>(ch), 1.0);
    for (std::size_t k = 0; k < frames; ++k) {
      // The loud section runs from frames/3 to 2*frames/3, both ends excluded. The level shrinks
      // by 8 % per channel: channel 7 gets 0.44 of the base, so 0.352 when loud and 0.0088 when
      // quiet.
      const bool loud = k > frames / 3 && k < 2 * frames / 3;
      const float level = (loud ? 0.8f : 0.02f) * (1.0f - 0.08f * static_cast<float>(ch));
      x[k * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] = n[k] * level;
    }
  }
  return x;
}

std::vector<float> RunFrames(CQuorVolSurr& v, const std::vector<float>& in, int channels) {
  std::vector<float> out(in.size());
  // The loop stops before any partial trailing frame. Those samples stay zero in the output.
  // ProcessKernel is called once per whole frame.
  for (std::size_t k = 0; k + static_cast<std::size_t>(channels) <= in.size(); k += static_cast<std::size_t>(channels)) {
    v.ProcessKernel(&in[k], &out[k], channels);
  }
  return out;
}

struct Weights {
  // The default weights are all 0.5. Make uses them when no weights are passed.
  float front = 0.5f, center = 0.5f, lfe = 0.5f, rear = 0.5f;
};

// The multichannel volume written out plainly from its description.
class NaiveModel {
 public:
  // Every side chain is initialised with the full channel count. The delay length D comes from the
  // first side chain's Geometry().N. All eight delay lines start filled with D zeros, so the
  // output lags the input by exactly D frames.
  NaiveModel(int mode, bool link, Weights w, int channels) : mode_(mode), link_(link), w_(w), n_(channels) {
    for (auto& sc : sc_) {
      sc = std::make_unique<CQVSideChain>();
      sc->Init(kFs, channels, kInitFirst);
    }
    d_ = static_cast<std::size_t>(sc_[0]->Geometry().N);
    delay_.assign(8, std::deque<float>(d_, 0.0f));
  }

  void Frame(const float* in, float* out) {
    double x[8] = {};
    for (int c = 0; c < n_; ++c) x[c] = in[c];
    const double w0 = w_.front, w1 = w_.center, w2 = w_.lfe, w3 = w_.rear;
    // For four or more channels, the front pair (0,1) and rear pair (4,5) are averaged and
    // weighted. Channel 3 is weighted by the lfe weight and channel 2 by the centre weight, and
    // the sum is divided by all four weights. With every channel at x and every weight 0.5 this
    // gives (x + x)/2 = x. Below four channels, channels 2 and 3 form the rear pair and only the
    // front and rear weights count. Channels beyond n_ read 0 from x.
    const double m = n_ >= 4 ? (((x[4] + x[5]) * w3 + (x[0] + x[1]) * w0) * 0.5 + x[3] * w2 + x[2] * w1) /
                                   (w2 + w3 + w0 + w1)
                             : (((x[2] + x[3]) * w3 + (x[0] + x[1]) * w0) * 0.5) / (w3 + w0);
    // With link_ set, every group's leveller input is the common mix m. Otherwise each group gets
    // its own level.
    auto lev = [&](double own) { return static_cast<float>(link_ ? m : own); };
    // Returns the largest absolute sample among the listed channels. Channels at or beyond n_
    // contribute 0.
    auto peak = [&](std::initializer_list<int> chans) {
      double p = 0.0;
      for (const int c : chans) p = std::max(p, std::fabs(x[c]));
      return static_cast<float>(p);
    };
    // Each channel's group index selects which side chain's gain it gets. All channels start in
    // group 0, the layout of mode 0.
    float g[4] = {1, 1, 1, 1};
    int group[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    switch (mode_) {
      // Mode 1 puts channel 3 in its own group. The main group's peak includes channels 6 and 7
      // only for eight channels, and its level mix leaves out channel 3 and the lfe weight.
      case 1:
        sc_[0]->processFrame(n_ == 8 ? peak({0, 1, 2, 4, 5, 6, 7}) : peak({0, 1, 2, 4, 5}),
                             lev((((x[4] + x[5]) * w3 + (x[0] + x[1]) * w0) * 0.5 + x[2] * w1) / (w1 + w3 + w0)), &g[0],
                             n_);
        sc_[1]->processFrame(peak({3}), lev(x[3]), &g[1], n_);
        group[3] = 1;
        break;
      case 2:
        // Mode 2 splits channels 0–2, channel 3 and channels 4–7 into three groups. The rear level
        // averages only channels 4 and 5.
        sc_[0]->processFrame(peak({0, 1, 2}), lev(((x[0] + x[1]) * 0.5 * w0 + x[2] * w1) / (w0 + w1)), &g[0], n_);
        sc_[1]->processFrame(peak({3}), lev(x[3]), &g[1], n_);
        sc_[2]->processFrame(peak({4, 5, 6, 7}), lev((x[4] + x[5]) * 0.5), &g[2], n_);
        group[3] = 1;
        group[4] = group[5] = group[6] = group[7] = 2;
        break;
      case 3:
        // Mode 3 has four groups: front pair, channel 2, channel 3, and channels 4–7.
        sc_[0]->processFrame(peak({0, 1}), lev((x[0] + x[1]) * 0.5), &g[0], n_);
        sc_[1]->processFrame(peak({2}), lev(x[2]), &g[1], n_);
        sc_[2]->processFrame(peak({3}), lev(x[3]), &g[2], n_);
        sc_[3]->processFrame(peak({4, 5, 6, 7}), lev((x[4] + x[5]) * 0.5), &g[3], n_);
        group[2] = 1;
        group[3] = 2;
        group[4] = group[5] = group[6] = group[7] = 3;
        break;
      default:
        // Mode 0 and every other mode value use one side chain over all eight channels. Its level
        // is always the mix m, whatever link_ is.
        sc_[0]->processFrame(peak({0, 1, 2, 3, 4, 5, 6, 7}), static_cast<float>(m), &g[0], n_);
        break;
    }
    for (int c = 0; c < n_; ++c) {
      // The sample is pushed before front() is read and popped afterwards, so each deque stays at
      // D entries. A gain computed from the current frame therefore scales the input from D frames
      // earlier.
      delay_[c].push_back(in[c]);
      out[c] = g[group[c]] * delay_[c].front();
      delay_[c].pop_front();
    }
  }

 private:
  int mode_;
  bool link_;
  Weights w_;
  int n_;
  std::size_t d_ = 0;
  std::unique_ptr<CQVSideChain> sc_[4];
  std::vector<std::deque<float>> delay_;
};

std::unique_ptr<CQuorVolSurr> Make(int mode, bool link, Weights w = {}) {
  auto v = std::make_unique<CQuorVolSurr>();
  // The module is always initialised for eight channels, even when a test then feeds it fewer.
  v->Init(kFs, 8, kInitFirst);
  v->SetLinkMode(mode);
  v->SetLevelerLinkMode(link);
  v->SetQV360LevelerWeight_Front(w.front);
  v->SetQV360LevelerWeight_Center(w.center);
  v->SetQV360LevelerWeight_LFE(w.lfe);
  v->SetQV360LevelerWeight_RearSide(w.rear);
  return v;
}

// Covers 4 modes × 6 channel counts × 2 link settings, 48 runs, each compared sample by sample
// against the naive model within 1e-6.
TEST(QuorVolSurr, MatchesTheNaiveModelForEveryModeAndChannelCount) {
  const Weights uneven{0.9f, 0.2f, 0.7f, 0.4f};
  for (const int mode : {0, 1, 2, 3}) {
    for (const int channels : {8, 7, 6, 4, 3, 2}) {
      for (const bool link : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << " channels " << channels << " link " << link);
        auto v = Make(mode, link, uneven);
        NaiveModel model(mode, link, uneven, channels);
        const std::vector<float> in = Program(9600, channels, 11);
        const std::vector<float> out = RunFrames(*v, in, channels);
        std::vector<float> expected(in.size());
        for (std::size_t k = 0; k < in.size(); k += static_cast<std::size_t>(channels)) {
          model.Frame(&in[k], &expected[k]);
        }
        ASSERT_TRUE(kelto::test::buffersNear(out, expected, 1e-6));
      }
    }
  }
}

TEST(QuorVolSurr, ImpulseComesOutAfterTheLookAhead) {
  struct Case {
    float fs;
    int channels;
    int expectedDelay;
  };
  // The expected look-ahead is 64 frames at 44.1 and 48 kHz, 128 at 96 kHz, 512 at 384 kHz and
  // 1024 at 10 MHz. The ring then holds 8*D+1 samples, e.g. 513 for D = 64.
  const Case cases[] = {{48000.0f, 8, 64}, {48000.0f, 6, 64}, {44100.0f, 8, 64},
                        {96000.0f, 8, 128}, {384000.0f, 8, 512}, {10.0e6f, 8, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fs << " Hz, " << c.channels << " channels");
    auto v = std::make_unique<CQuorVolSurr>();
    v->Init(c.fs, c.channels, kInitFirst);
    ASSERT_EQ(v->LookAhead(), c.expectedDelay);
    ASSERT_EQ(v->RingLength(), 8 * c.expectedDelay + 1);
    const std::size_t frames = static_cast<std::size_t>(3 * c.expectedDelay);
    const std::size_t ch = static_cast<std::size_t>(c.channels);
    std::vector<float> in(frames * ch, 0.0f);
    // Index 5 is channel 5 of frame 0, so the impulse must reappear at frame D of the same
    // channel. For 8 channels at 48 kHz that is index 64*8+5 = 517, and every other output sample
    // must be exactly zero.
    in[5] = 0.01f;
    const std::vector<float> out = RunFrames(*v, in, c.channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i == static_cast<std::size_t>(c.expectedDelay) * ch + 5) {
        // At -40 dBFS the volume's low-level gain lifts it a few dB.
        EXPECT_GT(out[i], 0.005f);
        EXPECT_LT(out[i], 0.02f);
      } else {
        ASSERT_EQ(out[i], 0.0f) << i;
      }
    }
    // The bypass kernel passes the impulse at once and leaves the ring alone.
    const int32_t index = v->RingIndex();
    std::vector<float> bypassed(ch);
    v->processByPass(in.data(), bypassed.data(), c.channels);
    EXPECT_EQ(bypassed[5], 0.01f);
    EXPECT_EQ(v->RingIndex(), index);
  }
}

// Per-channel gain of the last frames: output over the input D frames earlier.
std::vector<double> ChannelGains(const std::vector<float>& in, const std::vector<float>& out, int channels, int d) {
  // The gain is the least-squares ratio sum(out*x)/sum(x²) over the last 480 frames, where x is
  // the input D frames earlier. The buffer needs at least 480 + D frames.
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t frames = in.size() / ch;
  std::vector<double> g(ch);
  for (std::size_t c = 0; c < ch; ++c) {
    double num = 0.0, den = 0.0;
    for (std::size_t k = frames - 480; k < frames; ++k) {
      const double x = in[(k - static_cast<std::size_t>(d)) * ch + c];
      num += static_cast<double>(out[k * ch + c]) * x;
      den += x * x;
    }
    g[c] = num / den;
  }
  return g;
}

TEST(QuorVolSurr, ALoudLfeLowersEveryChannelInModeZeroAndOnlyItselfInModeThree) {
  const int channels = 8;
  const std::size_t frames = 24000;
  // Every channel carries the same 220 Hz tone at 0.05. The loud copy replaces channel 3 with a
  // full-scale 50 Hz sine.
  std::vector<float> quiet(frames * channels);
  const std::vector<float> tone = kelto::test::sine(frames, 220.0, kFs, 0.05);
  const std::vector<float> lfe = kelto::test::sine(frames, 50.0, kFs, 1.0);
  for (std::size_t k = 0; k < frames; ++k) {
    for (int c = 0; c < channels; ++c) quiet[k * channels + static_cast<std::size_t>(c)] = tone[k];
  }
  std::vector<float> loud = quiet;
  for (std::size_t k = 0; k < frames; ++k) loud[k * channels + 3] = lfe[k];

  for (const int mode : {0, 3}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    // Separate instances keep the quiet run's side-chain state out of the loud run.
    auto a = Make(mode, false);
    auto b = Make(mode, false);
    const int d = a->LookAhead();
    const std::vector<double> gq = ChannelGains(quiet, RunFrames(*a, quiet, channels), channels, d);
    const std::vector<double> gl = ChannelGains(loud, RunFrames(*b, loud, channels), channels, d);
    EXPECT_LT(gl[3], 0.7 * gq[3]);
    for (int c = 0; c < channels; ++c) {
      if (c == 3) continue;
      if (mode == 0) {
        EXPECT_LT(gl[c], 0.7 * gq[c]) << c;
        // In mode 0 all channels share one gain, so each must drop as much as channel 3, within 2
        // %. In mode 3 channel 3 is its own group and every other channel's gain must be exactly
        // the quiet one.
        EXPECT_NEAR(gl[c], gl[3], 0.02 * gl[3]) << c;
      } else {
        EXPECT_DOUBLE_EQ(gl[c], gq[c]) << c;
      }
    }
  }
}

TEST(QuorVolSurr, LinkedLevellersAllSeeTheWeightedMix) {
  // Six equal channels with every weight 0.5: the mix is the channel itself.
  const int channels = 6;
  const std::vector<float> s = kelto::test::sine(48000, 1000.0, kFs, 0.5);
  std::vector<float> in(s.size() * channels);
  for (std::size_t k = 0; k < s.size(); ++k) {
    for (int c = 0; c < channels; ++c) in[k * channels + static_cast<std::size_t>(c)] = s[k];
  }
  // Mode 3 with the leveller link gives four side chains. Each meter must equal a stand-alone
  // leveller fed the mix, exactly and on every frame.
  auto v = Make(3, true);
  CLevelerSt4 alone;
  alone.Init(kFs, kInitFirst);
  std::vector<float> out(static_cast<std::size_t>(channels));
  for (std::size_t k = 0; k < s.size(); ++k) {
    v->ProcessKernel(&in[k * channels], out.data(), channels);
    const float expected = alone.Process(s[k], 0.0f);
    for (int g = 0; g < 4; ++g) ASSERT_EQ(v->SideChain(g).m_fLevelerMeter, expected) << k << " group " << g;
  }
  EXPECT_LT(alone.m_fGain, 0.95f);  // the leveller did act
}

TEST(QuorVolSurr, ZeroWeightsMixToSilenceInsteadOfNaN) {
  // Modes 0–2 with the leveller link and all four weights zero must still give finite output. The
  // first side chain's leveller meter must read 1.0.
  for (const int mode : {0, 1, 2}) {
    auto v = Make(mode, true, Weights{0.0f, 0.0f, 0.0f, 0.0f});
    const std::vector<float> in = Program(4800, 8, 5);
    const std::vector<float> out = RunFrames(*v, in, 8);
    for (const float y : out) ASSERT_TRUE(std::isfinite(y)) << mode;
    EXPECT_EQ(v->SideChain(0).m_fLevelerMeter, 1.0f);  // a silent leveller input
  }
  // Two channels: the rear pair of the mix is channels 2 and 3, weight 0 with the front.
  auto v = Make(0, false, Weights{0.0f, 0.5f, 0.5f, 0.0f});
  const std::vector<float> out = RunFrames(*v, Program(4800, 2, 6), 2);
  for (const float y : out) ASSERT_TRUE(std::isfinite(y));
}

TEST(QuorVolSurr, WeightSetterRefusesNonFiniteAndClampsNegative) {
  CQuorVolSurr v;
  v.Init(kFs, 8, kInitFirst);
  // r is read again after the setters, so the setters must write into the same coefficient set
  // that PrepareCoefs returns. The defaults are front weight 0.5, link mode 0 and leveller link 0.
  const auto& r = *v.PrepareCoefs<QuorVolSurrCoefs>();
  EXPECT_EQ(r.WeightFront, 0.5f);
  EXPECT_EQ(r.LinkMode, 0);
  EXPECT_EQ(r.LevelerLink, 0);
  v.SetQV360LevelerWeight_Front(std::numeric_limits<float>::quiet_NaN());
  v.SetQV360LevelerWeight_Center(std::numeric_limits<float>::infinity());
  v.SetQV360LevelerWeight_LFE(-0.3f);
  v.SetQV360LevelerWeight_RearSide(0.25f);
  // NaN and infinity leave the old 0.5. A negative weight is stored as 0, and 0.25 is stored as
  // given.
  EXPECT_EQ(r.WeightFront, 0.5f);
  EXPECT_EQ(r.WeightCenter, 0.5f);
  EXPECT_EQ(r.WeightLFE, 0.0f);
  EXPECT_EQ(r.WeightRearSide, 0.25f);
}

TEST(QuorVolSurr, UnknownLinkModesBehaveAsModeZero) {
  const std::vector<float> in = Program(4800, 8, 9);
  auto a = Make(0, false);
  const std::vector<float> expected = RunFrames(*a, in, 8);
  // Each out-of-range mode must match mode 0 exactly, with a tolerance of 0.0.
  for (const int mode : {-1, 4, 1000}) {
    auto b = Make(mode, false);
    EXPECT_TRUE(kelto::test::buffersNear(RunFrames(*b, in, 8), expected, 0.0)) << mode;
  }
}

TEST(QuorVolSurr, ChannelsBeyondEightPassAndNoChannelsDoNothing) {
  auto v = Make(0, false);
  auto ref = Make(0, false);
  const std::vector<float> eight = Program(960, 8, 21);
  std::vector<float> ten(960 * 10);
  for (std::size_t k = 0; k < 960; ++k) {
    // Channels 8 and 9 carry the constants 0.8 and 0.9. The first eight channels copy the
    // eight-channel program so they can be compared with an eight-channel run.
    for (std::size_t c = 0; c < 10; ++c) ten[k * 10 + c] = c < 8 ? eight[k * 8 + c] : 0.1f * static_cast<float>(c);
  }
  const std::vector<float> out10 = RunFrames(*v, ten, 10);
  const std::vector<float> out8 = RunFrames(*ref, eight, 8);
  for (std::size_t k = 0; k < 960; ++k) {
    for (std::size_t c = 0; c < 10; ++c) {
      // The first eight channels must match the eight-channel run bit for bit. Channels 8 and 9
      // must come out equal to their input in the same frame, with no delay.
      ASSERT_EQ(out10[k * 10 + c], c < 8 ? out8[k * 8 + c] : ten[k * 10 + c]) << k << " " << c;
    }
  }
  const int32_t index = v->RingIndex();
  float dummy = 3.0f;
  // A zero channel count must leave the ring index and the buffer untouched.
  v->processFrame(&dummy, &dummy, 0);
  EXPECT_EQ(v->RingIndex(), index);
  EXPECT_EQ(dummy, 3.0f);
}

TEST(QuorVolSurr, GroupSettersAddressOneGroupOrAll) {
  CQuorVolSurr v;
  v.Init(kFs, 8, kInitFirst);
  // Group 2 alone moves to 6. The other groups keep the default of -10.
  v.SetSurrGainVolume(6.0f, 2);
  for (int g = 0; g < 4; ++g) EXPECT_EQ(v.SideChain(g).GetGainVolume(), g == 2 ? 6.0f : -10.0f) << g;
  // Index 100 addresses all four groups; so do -1 for the makeup gain and 4 for the hard knee.
  // Indexes 1, 3 and 0 reach only that one group.
  v.SetSurrCeiling(-3.0f, 100);
  for (int g = 0; g < 4; ++g) EXPECT_EQ(v.SideChain(g).GetCeiling(), -3.0f) << g;
  v.SetSurrLevelerLimTarget(-12.0f, 1);
  v.SetSurrLevelerMakeupGain(9.0f, -1);
  v.SetSurrLevelerByPassValue(true, 3);
  v.SetSurrCompressorByPassValue(static_cast<unsigned char>(1), 0);
  v.SetSurrHardknee(1, 4);
  for (int g = 0; g < 4; ++g) {
    const CQVSideChain& sc = v.SideChain(g);
    EXPECT_EQ(sc.m_Leveler.GetlimTargetDb(), g == 1 ? -12.0f : -20.0f) << g;
    EXPECT_EQ(sc.m_Leveler.GetMakeupGainDb(), 9.0f) << g;
    EXPECT_EQ(sc.GetLevelerByPassValue(), g == 3 ? 1 : 0) << g;
    EXPECT_EQ(sc.GetCompressorByPassValue(), g == 0 ? 1 : 0) << g;
    EXPECT_EQ(sc.GetHardknee(), 1) << g;
  }
  v.SetSurrByPassValue(1, 2);
  // The bypass value is read at the side chain's prepare index. Only group 2 holds 1 there.
  EXPECT_EQ(v.SideChain(2).ByPass().value[v.SideChain(2).PrepareIndex()], 1);
  EXPECT_EQ(v.SideChain(1).ByPass().value[v.SideChain(1).PrepareIndex()], 0);
}

void RunVolSurr(CQuorBaseClass& m, uint32_t mode, float* in, float* out, uint32_t frames) {
  // This is the chain callback. Mode 0 runs processFrame and any other mode runs processByPass,
  // each frame taken as eight interleaved channels.
  auto& v = static_cast<CQuorVolSurr&>(m);
  for (uint32_t f = 0; f < frames; ++f) {
    if (mode == 0) {
      v.processFrame(in + 8 * f, out + 8 * f, 8);
    } else {
      v.processByPass(in + 8 * f, out + 8 * f, 8);
    }
  }
}

std::vector<float> InChain(const std::vector<float>& in, uint32_t block, std::size_t modeChangeAt) {
  auto v = Make(0, false);
  EffectChainHarness chain(8);
  chain.Register(*v, RunVolSurr);
  chain.Prepare(512);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  std::vector<float> out(in.size());
  const std::size_t frames = in.size() / 8;
  for (std::size_t k = 0; k < frames;) {
    // The change is checked only at block starts, so it happens exactly at modeChangeAt only when
    // that frame is a multiple of the block size. Passing (size_t)-1 never matches, which gives a
    // run without the change.
    if (k == modeChangeAt) {
      v->SetLinkMode(3);
      v->SetSurrGainVolume(6.0f, 2);
      // SwitchCoefs publishes the link mode and group 2 gain set just before it.
      v->SwitchCoefs();
    }
    const std::size_t n = std::min<std::size_t>(block, frames - k);
    EXPECT_TRUE(chain.ProcessBlock(&in[k * 8], &out[k * 8], static_cast<uint32_t>(n)));
    k += n;
  }
  return out;
}

TEST(QuorVolSurr, InAnEffectChainTheResultDoesNotDependOnTheBlockSize) {
  const std::vector<float> in = Program(9600, 8, 31);
  // The change lands at frame 4800, a boundary of both block sizes.
  const std::vector<float> a = InChain(in, 64, 4800);
  const std::vector<float> b = InChain(in, 480, 4800);
  EXPECT_TRUE(kelto::test::buffersNear(a, b, 0.0));
  // The new link mode took effect: it differs from a run without the change.
  const std::vector<float> c = InChain(in, 64, static_cast<std::size_t>(-1));
  EXPECT_FALSE(kelto::test::buffersNear(a, c, 1e-7));
  // Before frame 4800 the changed and unchanged runs must be identical, so the change does not
  // reach earlier output.
  EXPECT_TRUE(kelto::test::buffersNear(std::vector<float>(a.begin(), a.begin() + 4800 * 8),
                                       std::vector<float>(c.begin(), c.begin() + 4800 * 8), 0.0));
}

TEST(QuorVolSurr, FramesDoNotAllocate) {
  for (const int mode : {0, 1, 2, 3}) {
    auto v = Make(mode, true);
    const std::vector<float> in = Program(2048, 8, 41);
    std::vector<float> out(in.size());
    // A full warm-up pass runs before the guard, so only the steady per-frame path is counted.
    RunFrames(*v, in, 8);
    kelto::test::AllocationGuard guard;
    for (std::size_t k = 0; k < in.size(); k += 8) v->ProcessKernel(&in[k], &out[k], 8);
    EXPECT_EQ(guard.count(), 0u) << mode;
  }
}

}  // namespace
