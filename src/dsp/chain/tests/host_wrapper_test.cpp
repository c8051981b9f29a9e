// The effect host CMyFXWrapper: path choice, the processing-time budget and
// its overload reactions (the load guard), fades, reduced-rate stereo,
// pieces of long blocks, the load-control parameters and the denormal guard.
//
// Budgets are driven to their extremes instead of timing anything: parameter
// 323 = 0 makes every block over budget (a block always takes at least a
// microsecond), 323 = 1e6 makes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "MyFXWrapper.h"
#include "host_test_support.h"
#include "myfx_fixture.h"
#include "testsupport.h"

namespace {

using kelto::test::chain::FloatFormat;
using hosttest::RemoveAllEffectObjects;

// Both budgets are only ever written to parameter 323, so tests can start the overload path and
// later stop it without measuring real processing times.
constexpr double kEveryBlockOver = 0.0;
constexpr double kNoBlockOver = 1e6;

// Each test builds its wrapper through Make or by hand. TearDown releases the wrapper held in fx
// before removing the named objects, so the next test starts without this one's meter blocks.
class Host : public ::testing::Test {
 protected:
  void TearDown() override {
    fx.reset();
    RemoveAllEffectObjects();
  }

  // Stream type 0 for the stereo chains, 15 for the headphone chain (as the
  // ALGFX_ layer passes them).
  void Make(unsigned inChannels, unsigned rate, int chainType, unsigned maxFrames = 1024) {
    // Calling Make again, as some tests do, replaces the wrapper held in fx, and the earlier one
    // is destroyed when the new pointer is assigned.
    fx = std::make_unique<CMyFXWrapper>();
    const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(inChannels, rate);
    // The output is two float channels at the input rate, which is why Run sizes its output buffer
    // as frames times 2.
    const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(2, rate);
    // Chain type 3 is the headphone chain and gets stream type 15; every other chain type gets
    // stream type 0.
    const int streamType = chainType == 3 ? 15 : 0;
    ASSERT_TRUE(fx->Initialize(&in, &out, maxFrames, kInitFirst, streamType, 0, chainType, -1));
    // Every wrapper in this file is locked after Initialize and before its first DoProcessEntry.
    fx->LockForProcess();
  }

  // One block through the host's entry; out gets 2 channels.
  std::vector<float> Run(const std::vector<float>& in) {
    const unsigned inCh = fx->GetNumInputChannels();
    // The frame count comes from the sample count divided by the input channels, so 2048 stereo
    // floats give 1024 frames. A trailing partial frame is dropped by the integer division.
    const unsigned frames = static_cast<unsigned>(in.size()) / inCh;
    std::vector<float> out(static_cast<std::size_t>(frames) * 2u, 0.0f);
    // Both counts are in bytes at 4 per float sample: 1024 stereo frames give 8192 bytes each way.
    unsigned inBytes = frames * inCh * 4u;
    unsigned outBytes = frames * 2u * 4u;
    // The byte counts are passed by pointer, but their values after the call are not read here.
    fx->DoProcessEntry(out.data(), in.data(), &inBytes, &outBytes);
    return out;
  }

  float Meter(unsigned word) const {
    const float* m = fx->MeterData();
    // When there is no meter block this returns -999, a value none of the EXPECT_EQs accept, so
    // the check fails instead of reading through a null pointer.
    return m != nullptr ? m[word] : -999.0f;
  }

  static std::vector<float> StereoSine(unsigned frames, double hz, double rate, double amplitude = 0.25) {
    const auto s = kelto::test::sine(frames, hz, rate, amplitude);
    // The same sine goes on both channels, interleaved left then right, so 1024 frames become 2048
    // floats.
    return kelto::test::interleave({s, s});
  }

  std::unique_ptr<CMyFXWrapper> fx;
};

// Parameter 322 keeps its default of 0 here, so the six over-budget blocks are only counted: meter
// word 54 follows m_BrokenRTEvents, and neither the countdown nor bypass-all starts.
TEST_F(Host, OverrunsAreOnlyCountedWhileMeasurementIsOff) {
  Make(2, 48000, 0);
  ASSERT_TRUE(fx->SetParameter(323, kEveryBlockOver));
  const auto in = StereoSine(1024, 1000, 48000);
  for (int b = 0; b < 6; ++b) Run(in);
  EXPECT_EQ(fx->m_BrokenRTEvents.load(), 6u);
  EXPECT_EQ(Meter(54), 6.0f);
  EXPECT_EQ(fx->m_BypassCountdown.load(), -1);
  EXPECT_EQ(fx->m_ByPassAll.load(), 0);
  EXPECT_EQ(Meter(34), 0.0f);

  // Writing 2305 clears the count at once, and the next over-budget block brings it to 1.
  ASSERT_TRUE(fx->SetParameter(2305, 0.0));
  EXPECT_EQ(fx->m_BrokenRTEvents.load(), 0u);
  Run(in);
  EXPECT_EQ(Meter(54), 1.0f);
}

TEST_F(Host, OverloadBypassStartsOnTheFifthOverBudgetBlockAndRunsOut) {
  Make(2, 48000, 0);
  ASSERT_TRUE(fx->SetParameter(2, 0.0));  // unmuted
  ASSERT_TRUE(fx->SetParameter(324, 1.0));  // one second of bypass
  // Parameter 322 = 1 is what lets an overrun lead to a reaction; the first test leaves it at 0
  // and only counts.
  ASSERT_TRUE(fx->SetParameter(322, 1.0));
  // Action type 0 selects bypass-all. The exciter test uses 1, which switches a section off
  // instead.
  ASSERT_TRUE(fx->SetParameter(325, 0.0));
  ASSERT_TRUE(fx->SetParameter(323, kEveryBlockOver));
  const auto in = StereoSine(1024, 1000, 48000);

  // The hold-off is four blocks (m_HoldoffBlocks reads 4 after a reset), so blocks 0 to 3 leave
  // the countdown at -1.
  for (int b = 0; b < 4; ++b) {
    // The budget check stops the chain early in these blocks; a half-processed
    // block never reaches the output.
    EXPECT_EQ(Run(in), in);
    EXPECT_EQ(fx->m_BypassCountdown.load(), -1) << "block " << b << " is still in the hold-off";
  }
  const auto fifth = Run(in);
  EXPECT_GE(fx->m_BypassCountdown.load(), 0);
  EXPECT_EQ(fx->m_ByPassAll.load(), 1);
  EXPECT_EQ(Meter(34), 1.0f);
  EXPECT_EQ(fifth, in) << "the overloaded block passes the input unchanged";

  // A user's un-bypass is absorbed while the overload bypass runs.
  EXPECT_TRUE(fx->SetParameter(1, 0.0));
  EXPECT_EQ(fx->m_ByPassAllTarget.load(), 1.0f) << "the effect was not told";
  EXPECT_EQ(fx->m_ByPassAll.load(), 1);

  // Once no block is over budget, nothing restarts the bypass and the countdown can run down.
  ASSERT_TRUE(fx->SetParameter(323, kNoBlockOver));
  const int countdown = fx->m_BypassCountdown.load();
  // 48000 / 1024 = 46.875 blocks per second. With one second set in 324 this gives about 46, and
  // the tolerance of 1 covers rounding either way.
  EXPECT_NEAR(countdown, 46, 1) << "48000 / 1024 blocks per second";
  int blocks = 0;
  // The 200-block cap ends the loop even if the countdown never goes below zero.
  while (fx->m_BypassCountdown.load() >= 0 && blocks < 200) {
    EXPECT_EQ(Run(in), in);
    ++blocks;
  }
  // The loop stops once the countdown reads -1, so a countdown of 46 takes 47 blocks.
  EXPECT_EQ(blocks, countdown + 1);
  EXPECT_LT(fx->m_ByPassAllTarget.load(), 1.0f) << "the end of the bypass fades the chain back in";
}

TEST_F(Host, AnEndlessOverloadBypassLastsUntilTheOverloadStateIsReset) {
  // Writing either 325 or 140 must clear an endless bypass. Each pass tears down its own wrapper,
  // because TearDown only covers the last one.
  for (const unsigned resetId : {325u, 140u}) {
    SCOPED_TRACE(resetId);
    Make(2, 48000, 0);
    // With 60 seconds in 324, the countdown stays fixed for the 100 blocks below instead of
    // running down.
    ASSERT_TRUE(fx->SetParameter(324, 60.0));
    ASSERT_TRUE(fx->SetParameter(322, 1.0));
    ASSERT_TRUE(fx->SetParameter(323, kEveryBlockOver));
    const auto in = StereoSine(1024, 1000, 48000);
    for (int b = 0; b < 5; ++b) Run(in);
    ASSERT_EQ(fx->m_ByPassAll.load(), 1);
    ASSERT_TRUE(fx->SetParameter(323, kNoBlockOver));
    const int countdown = fx->m_BypassCountdown.load();
    for (int b = 0; b < 100; ++b) Run(in);
    EXPECT_EQ(fx->m_BypassCountdown.load(), countdown) << "no count-down";
    EXPECT_EQ(fx->m_ByPassAll.load(), 1);

    EXPECT_TRUE(fx->SetParameter(resetId, 0.0));
    EXPECT_EQ(fx->m_BypassCountdown.load(), -1);
    EXPECT_EQ(fx->m_ByPassAll.load(), 0);
    // The reset also restores the four-block hold-off.
    EXPECT_EQ(fx->m_HoldoffBlocks.load(), 4);
    fx.reset();
    RemoveAllEffectObjects();
  }
}

TEST_F(Host, OverrunSwitchesTheExciterOffFirstAndNeverADisabledSection) {
  Make(2, 48000, 0);
  ASSERT_TRUE(fx->SetParameter(301, 1.0));  // exciter on
  ASSERT_TRUE(fx->SetParameter(6, 1.0));    // bass on
  // Parameter 330 = 0 marks the bass section as one the overload reaction may not switch off, even
  // though the bass itself is on.
  ASSERT_TRUE(fx->SetParameter(330, 0.0));  // ... but its section may not be switched off
  ASSERT_EQ(fx->m_QuorExciter.CurrentBypass(), 0);
  ASSERT_EQ(fx->m_QuorBass.CurrentBypass(), 0);
  ASSERT_TRUE(fx->SetParameter(322, 1.0));
  // Action type 1 switches a section off instead of bypassing the whole chain.
  ASSERT_TRUE(fx->SetParameter(325, 1.0));
  ASSERT_TRUE(fx->SetParameter(323, kEveryBlockOver));
  const auto in = StereoSine(1024, 1000, 48000);

  for (int b = 0; b < 4; ++b) Run(in);
  EXPECT_FALSE(fx->m_QuorExciter.IsForcedBypass()) << "hold-off";
  Run(in);
  EXPECT_TRUE(fx->m_QuorExciter.IsForcedBypass());
  EXPECT_FALSE(fx->m_QuorBass.IsForcedBypass());
  EXPECT_EQ(Meter(34), 1.0f);
  // Meter word 35 reads -1 for the switched-off exciter, while word 38 keeps a time for the bass
  // that still runs.
  EXPECT_EQ(Meter(35), -1.0f) << "a switched-off section reports -1";
  EXPECT_GE(Meter(38), 0.0f) << "the bass section still runs and is timed";

  // The same action type again changes nothing; going back to 0 switches back on.
  ASSERT_TRUE(fx->SetParameter(325, 1.0));
  EXPECT_TRUE(fx->m_QuorExciter.IsForcedBypass());
  ASSERT_TRUE(fx->SetParameter(325, 0.0));
  EXPECT_FALSE(fx->m_QuorExciter.IsForcedBypass());
  const auto after = Run(in);
  // After the release, the re-enabled exciter must still give finite output.
  for (float v : after) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(Host, HeadphoneBlocksNeverTouchTheBudgetSectionsOrConverters) {
  // The headphone chain takes 8 input channels, of which only channels 0 and 1 carry the tone.
  Make(8, 48000, 3, 512);
  ASSERT_TRUE(fx->SetParameter(322, 1.0));
  ASSERT_TRUE(fx->SetParameter(323, kEveryBlockOver));
  const auto s = kelto::test::sine(512, 440, 48000, 0.25);
  std::vector<float> in(512 * 8, 0.0f);
  for (unsigned f = 0; f < 512; ++f) in[f * 8] = in[f * 8 + 1] = s[f];
  // Ten blocks at a zero budget with 322 on would trigger the reaction on a stereo chain; here the
  // count stays 0 and the hold-off stays untouched.
  for (int b = 0; b < 10; ++b) {
    const auto out = Run(in);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_EQ(fx->m_BrokenRTEvents.load(), 0u);
  EXPECT_EQ(fx->m_BypassCountdown.load(), -1);
  EXPECT_EQ(fx->m_HoldoffBlocks.load(), 4);
  EXPECT_EQ(fx->m_FifoFrames, 4);
  EXPECT_GT(Meter(32), 0.0f) << "the block's processing time";
  EXPECT_EQ(Meter(33), 0.0f) << "no stereo block duration";
}

// outSamples is the length of the fade to mute and inSamples the length of the fade back in, both
// counted in interleaved samples, since the checks index out directly.
struct FadeCase {
  unsigned rate;
  int outSamples;
  int inSamples;
};

class HostFades : public Host, public ::testing::WithParamInterface<FadeCase> {};

TEST_P(HostFades, FadeToMuteAndBackFollowsTheSampleSteps) {
  const FadeCase c = GetParam();
  Make(2, c.rate, 0);
  // Bypassed as a whole from the start, the chain passes its input unchanged,
  // so the output shows the fade alone.
  ASSERT_TRUE(fx->SetParameter(1, 1.0));
  // 2048 floats are 1024 stereo frames of a constant 0.5, so each output sample shows the fade
  // gain times 0.5.
  const std::vector<float> in(2048, 0.5f);
  ASSERT_EQ(Run(in), in);

  fx->SetFadeFromProcessToMute();
  auto out = Run(in);
  // The fade out is a linear ramp: sample i is 0.5·(1 − i/outSamples). With 64 samples, sample 32
  // is 0.25.
  for (int i = 0; i < c.outSamples; ++i)
    ASSERT_NEAR(out[static_cast<std::size_t>(i)], 0.5 * (1.0 - static_cast<double>(i) / c.outSamples), 1e-5) << i;
  for (std::size_t i = static_cast<std::size_t>(c.outSamples); i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  out = Run(in);
  for (float v : out) ASSERT_EQ(v, 0.0f) << "muted until a fade back in";

  fx->SetFadeFromMuteToProcess();
  out = Run(in);
  EXPECT_EQ(out[0], 0.0f);
  // The fade in starts from 0 at sample 0, and sample i is 0.5·i/inSamples: at 48 kHz, sample 240
  // of 480 is 0.25. Sample inSamples itself is not checked, and the full 0.5 is required from
  // inSamples + 1 on.
  for (int i = 1; i < c.inSamples; ++i) {
    ASSERT_NEAR(out[static_cast<std::size_t>(i)], 0.5 * static_cast<double>(i) / c.inSamples, 1e-4) << i;
    ASSERT_GE(out[static_cast<std::size_t>(i)], out[static_cast<std::size_t>(i - 1)]);
  }
  for (std::size_t i = static_cast<std::size_t>(c.inSamples) + 1; i < out.size(); ++i) ASSERT_EQ(out[i], 0.5f) << i;
  EXPECT_EQ(fx->m_FadeRunning.load(), 0);
  EXPECT_EQ(Run(in), in);
}

INSTANTIATE_TEST_SUITE_P(Rates, HostFades,
                         ::testing::Values(FadeCase{44100, 64, 441}, FadeCase{48000, 64, 480},
                                           FadeCase{96000, 128, 960}),
                         [](const ::testing::TestParamInfo<FadeCase>& p) { return std::to_string(p.param.rate); });

TEST_F(Host, FadesDoNotStartWhileFadeOnSilentIsOff) {
  Make(2, 48000, 0);
  ASSERT_TRUE(fx->SetParameter(1, 1.0));
  // With 335 = 0 the requested fade to mute has no effect, and the block comes out unchanged.
  ASSERT_TRUE(fx->SetParameter(335, 0.0));
  EXPECT_FALSE(fx->GetFadeOnSilentEnable());
  const std::vector<float> in(1024, 0.5f);
  fx->SetFadeFromProcessToMute();
  EXPECT_EQ(Run(in), in);
  ASSERT_TRUE(fx->SetParameter(335, 2.0));
  EXPECT_FALSE(fx->GetFadeOnSilentEnable()) << "only exactly 1 switches it on";
}

// The light stereo chain at 96 and 192 kHz runs at 48 kHz behind the
// converters: a tone comes out at the level the same chain gives at 48 kHz.
TEST_F(Host, LightStereoChainRunsAtTheReducedRate) {
  struct RateCase {
    unsigned rate;
    unsigned reduction;
  };
  double reference = 0.0;
  // The 48 kHz case must come first, because it sets the reference the reduced rates are compared
  // with.
  for (const RateCase c : {RateCase{48000, 1}, RateCase{96000, 2}, RateCase{192000, 4}}) {
    SCOPED_TRACE(c.rate);
    Make(2, c.rate, 2, 512);
    // The reduction is the rate divided by 48 kHz: 1, 2 or 4.
    EXPECT_EQ(fx->m_RateReduction, c.reduction);
    ASSERT_TRUE(fx->SetParameter(2, 0.0));
    const unsigned frames = 512;
    std::vector<float> left;
    for (int b = 0; b < 40; ++b) {
      // The phase continues the tone from frame b·512, so block boundaries add no jump that would
      // spread energy away from 1 kHz.
      const double phase = 2.0 * M_PI * 1000.0 * b * frames / c.rate;
      const auto s = kelto::test::sine(frames, 1000, c.rate, 0.25, phase);
      const auto out = Run(kelto::test::interleave({s, s}));
      for (float v : out) ASSERT_TRUE(std::isfinite(v));
      // The first 20 blocks are skipped so the converters and chain can settle; the last 20 blocks
      // (10240 frames) are measured.
      if (b >= 20) {
        const auto l = kelto::test::channelOf(out, 2, 0);
        left.insert(left.end(), l.begin(), l.end());
      }
    }
    const double level = kelto::test::magnitudeAt(left, 1000, c.rate);
    EXPECT_GT(level, 0.0);
    if (c.reduction == 1) {
      reference = level;
    } else {
      // The level at each reduced rate must lie within 1 dB of the 48 kHz level.
      EXPECT_NEAR(kelto::test::toDb(level / reference), 0.0, 1.0);
    }
    EXPECT_LE(fx->m_FifoFrames, 8);
    fx.reset();
    RemoveAllEffectObjects();
  }
}

TEST_F(Host, BlocksLongerThanTheMaximumAreProcessedInPieces) {
  // A maximum of 256 frames against a 1000-frame block needs at least four pieces.
  Make(2, 48000, 0, 256);
  ASSERT_TRUE(fx->SetParameter(1, 1.0));
  const auto in = StereoSine(1000, 300, 48000);
  // The chain is bypassed as a whole, so exact equality shows that every piece lands in its own
  // place.
  EXPECT_EQ(Run(in), in) << "every piece reaches the output";

  Make(8, 48000, 3, 256);
  ASSERT_TRUE(fx->SetParameter(2, 0.0));
  const auto s = kelto::test::sine(1000, 440, 48000, 0.25);
  std::vector<float> wide(1000 * 8, 0.0f);
  for (unsigned f = 0; f < 1000; ++f) wide[f * 8] = wide[f * 8 + 1] = s[f];
  const auto out = Run(wide);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  // The tail is frames 800 to 999, beyond 3 × 256 = 768, so it lies past any first three pieces of
  // 256 frames.
  const std::vector<float> tail(out.begin() + 2 * 800, out.end());
  EXPECT_GT(kelto::test::peak(tail), 0.0) << "the last piece is rendered too";
}

// A headphone stream whose chain type the store turns to the surround chain:
// the renderer writes interleaved stereo at the start of the block, and that is
// what the caller must get, frame for frame. A 1 kHz sine on the front pair
// stays a 1 kHz sine in every quarter of the block, and the output is the
// rendered one, not the front pair before the renderer.
class HostSurroundChain : public Host, public ::testing::WithParamInterface<double> {
 protected:
  // The last of eight blocks of a 1 kHz sine on channels 0 and 1 of 8.
  std::vector<float> LastBlock(double chainType, double rendererOn) {
    Make(8, 48000, 3, 512);
    EXPECT_TRUE(fx->SetParameter(2, 0.0));
    EXPECT_TRUE(fx->SetParameter(2040, rendererOn));
    // The activation and the renderer switch come before the chain type in 140, in the same order
    // on every call.
    fx->ActivateJK(true);
    EXPECT_TRUE(fx->SetParameter(140, chainType));
    // One continuous 4096-sample sine is cut into blocks, with block b taking samples b·512 to
    // b·512+511, so block joins add no phase jump.
    const auto s = kelto::test::sine(512 * 8, 1000.0, 48000.0, 0.25);
    std::vector<float> out;
    for (unsigned b = 0; b < 8; ++b) {
      std::vector<float> wide(512 * 8, 0.0f);
      for (unsigned f = 0; f < 512; ++f) wide[f * 8] = wide[f * 8 + 1] = s[b * 512 + f];
      out = Run(wide);
      EXPECT_EQ(out.size(), 512u * 2u);  // two channels per frame, no more
    }
    // LastBlock tears down its own wrapper, because each test calls it twice.
    fx.reset();
    RemoveAllEffectObjects();
    return out;
  }
};

TEST_P(HostSurroundChain, HeadphoneStreamGetsTheRenderedStereoOfEveryFrame) {
  const auto rendered = LastBlock(GetParam(), 1.0);
  const auto unrendered = LastBlock(GetParam(), 0.0);
  const auto left = kelto::test::channelOf(rendered, 2, 0);
  const auto dry = kelto::test::channelOf(unrendered, 2, 0);
  double diff = 0.0, ref = 0.0;
  for (unsigned q = 0; q < 4; ++q) {
    int crossings = 0;
    // Each 128-frame quarter gives 127 neighbour comparisons. A 1 kHz tone at 48 kHz has 24
    // samples per half period, so about 5.3 sign changes; 4 to 7 allows for phase and for the
    // renderer's shaping.
    for (unsigned f = q * 128 + 1; f < (q + 1) * 128; ++f) crossings += (left[f - 1] < 0.0f) != (left[f] < 0.0f);
    // 128 frames of 1 kHz at 48 kHz: 5.3 half periods.
    EXPECT_GE(crossings, 4) << "quarter " << q;
    EXPECT_LE(crossings, 7) << "quarter " << q;
  }
  // The first quarter is left out of the energy check.
  for (unsigned f = 128; f < 512; ++f) {
    const double d = static_cast<double>(left[f]) - static_cast<double>(dry[f]);
    diff += d * d;
    ref += static_cast<double>(dry[f]) * static_cast<double>(dry[f]);
  }
  EXPECT_GT(ref, 0.0);
  // A difference energy above 1 % of the dry energy shows the output is not just the front pair
  // before the renderer.
  EXPECT_GT(diff, 0.01 * ref) << "the later frames are the front pair before the renderer";
}

INSTANTIATE_TEST_SUITE_P(ChainTypes, HostSurroundChain, ::testing::Values(0.0, 1.0, 2.0));

// The headphone stream with another chain type (parameter 140) runs the surround
// path, the renderer inside it. Releasing bypass-all fades from what the
// bypassed blocks played (the eight channels as they came) to the rendered
// pair: what the service then plays, folded to stereo, never exceeds the
// louder of the two, whatever the renderer's gain.
struct ReleaseCase {
  double chainType;
  double rendererGainDb;
};

class HostSurroundBypassRelease : public Host, public ::testing::WithParamInterface<ReleaseCase> {
 protected:
  // The service's fold of an 8-channel output block: its loudest sample.
  static float FoldedPeak(const std::vector<float>& block) {
    float peak = 0.0f;
    // Each 8-channel frame is folded to a left and a right sum, with channel 2 added to both at
    // 1/√2, and the largest absolute sum is kept. A trailing partial frame is skipped by the loop
    // condition.
    for (std::size_t f = 0; f + 8 <= block.size(); f += 8) {
      const float* s = &block[f];
      const auto k = static_cast<float>(static_cast<double>(s[2]) * 0.7071067811865476);
      peak = std::max({peak, std::fabs(((s[0] + k) + s[4]) + s[6]), std::fabs(((k + s[1]) + s[5]) + s[7])});
    }
    return peak;
  }
};

TEST_P(HostSurroundBypassRelease, NeverExceedsTheLouderEnd) {
  const auto [chainType, gainDb] = GetParam();
  fx = std::make_unique<CMyFXWrapper>();
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8, 48000);
  // Unlike Make, the output here is 8 channels wide, so the whole result block can be folded.
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(8, 48000);
  ASSERT_TRUE(fx->Initialize(&in, &out, 512, kInitFirst, 15, 0, 3, -1));
  fx->LockForProcess();
  fx->ActivateJK(true);
  ASSERT_TRUE(fx->SetParameter(2, 0.0));
  ASSERT_TRUE(fx->SetParameter(2040, 1.0));
  ASSERT_TRUE(fx->SetParameter(2046, gainDb));
  ASSERT_TRUE(fx->SetParameter(140, chainType));
  // A steady tone of its own on every channel: each end has a fixed peak.
  unsigned frame = 0;
  auto block = [&] {
    std::vector<float> wide(512 * 8), result(512 * 8, 0.0f);
    for (unsigned f = 0; f < 512; ++f, ++frame) {
      for (unsigned c = 0; c < 8; ++c)
        wide[f * 8 + c] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * (250.0 + 125.0 * c) * frame / 48000.0));
    }
    unsigned inBytes = 512 * 8 * 4, outBytes = 512 * 8 * 4;
    fx->DoProcessEntry(result.data(), wide.data(), &inBytes, &outBytes);
    return FoldedPeak(result);
  };
  float rendered = 0.0f, bypassed = 0.0f, release = 0.0f;
  // The first 30 blocks are settling time; the rendered peak is taken over blocks 30 to 59, and
  // the bypassed peak the same way over its last 15 blocks.
  for (int b = 0; b < 60; ++b) rendered = b < 30 ? 0.0f : std::max(rendered, block());
  ASSERT_TRUE(fx->SetParameter(1, 1.0));
  for (int b = 0; b < 30; ++b) bypassed = b < 15 ? 0.0f : std::max(bypassed, block());
  ASSERT_TRUE(fx->SetParameter(1, 0.0));
  // All 15 blocks right after the release count, since the fade happens there.
  for (int b = 0; b < 15; ++b) release = std::max(release, block());
  EXPECT_GT(rendered, 0.0f);
  EXPECT_GT(bypassed, 0.0f);
  // The 5 % margin allows for the fold of two tones whose peaks do not line up exactly.
  EXPECT_LE(release, 1.05f * std::max(rendered, bypassed)) << "rendered " << rendered << ", bypassed " << bypassed;
}

INSTANTIATE_TEST_SUITE_P(ChainTypesAndGains, HostSurroundBypassRelease,
                         ::testing::Values(ReleaseCase{0.0, 0.0}, ReleaseCase{1.0, 0.0}, ReleaseCase{2.0, 0.0},
                                           ReleaseCase{0.0, 20.0}, ReleaseCase{1.0, 20.0}, ReleaseCase{2.0, 20.0}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& param) {
                           // This gives test names such as chain1_gain20dB.
                           return "chain" + std::to_string(static_cast<int>(param.param.chainType)) + "_gain" +
                                  std::to_string(static_cast<int>(param.param.rendererGainDb)) + "dB";
                         });

TEST_F(Host, AudioPathDoesNotAllocate) {
  struct Config {
    unsigned channels;
    unsigned rate;
    int chainType;
  };
  for (const Config& c : {Config{2, 48000, 0}, Config{2, 96000, 2}, Config{8, 48000, 3}, Config{6, 48000, 1}}) {
    SCOPED_TRACE(c.chainType);
    Make(c.channels, c.rate, c.chainType, 512);
    ASSERT_TRUE(fx->SetParameter(2, 0.0));
    ASSERT_TRUE(fx->SetParameter(322, 1.0));
    const auto noise = kelto::test::whiteNoise(512 * c.channels, 7, 0.3);
    // The three warm-up blocks keep any first-use work outside the guarded loop.
    for (int b = 0; b < 3; ++b) Run(noise);
    std::vector<float> out(512 * 2);
    unsigned inBytes = 512 * c.channels * 4;
    unsigned outBytes = 512 * 2 * 4;
    kelto::test::AllocationGuard guard;
    for (int b = 0; b < 10; ++b) {
      // The counts are copied on every call, because the entry receives them through pointers.
      unsigned ib = inBytes;
      unsigned ob = outBytes;
      fx->DoProcessEntry(out.data(), noise.data(), &ib, &ob);
    }
    // AllocationGuard counts allocations made while it exists, so any allocation in the ten blocks
    // fails here.
    EXPECT_EQ(guard.count(), 0u);
    fx.reset();
    RemoveAllEffectObjects();
  }
}

TEST_F(Host, LoadControlIdsHaveTheirDefaultsAndOthersComeFromTheEffect) {
  // The defaults are read from a wrapper that was never initialised.
  fx = std::make_unique<CMyFXWrapper>();
  const struct {
    unsigned id;
    double value;
  } defaults[] = {{322, 0}, {323, 100}, {324, 3}, {325, 0}, {326, 0}, {327, 1},
                  {330, 1}, {332, 1},   {335, 1}, {2305, 0}};
  for (const auto& d : defaults) {
    double v = -1;
    EXPECT_TRUE(fx->GetDefaultParameter(d.id, v)) << d.id;
    EXPECT_EQ(v, d.value) << d.id;
  }
  double mine = -1;
  double effect = -2;
  // The wrapper answers id 2 exactly as the CMyFX base does, both in its return value and in its
  // value.
  EXPECT_EQ(fx->GetDefaultParameter(2, mine), fx->CMyFX::GetDefaultParameter(2, effect));
  EXPECT_EQ(mine, effect);
  EXPECT_EQ(fx->m_ChainType.load(), 2u) << "the host starts in the stereo configuration";
}

TEST_F(Host, LoadControlValuesFromOutsideAreCheckedOrClamped) {
  Make(2, 48000, 0);
  // NaN and infinity are refused with false, and the refused bypass write leaves m_UserBypassAll
  // at 0.
  EXPECT_FALSE(fx->SetParameter(322, std::nan("")));
  EXPECT_FALSE(fx->SetParameter(1, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(fx->m_UserBypassAll.load(), 0);
  // Negative seconds and a negative budget are accepted but clamped to 0.
  EXPECT_TRUE(fx->SetParameter(324, -5.0));
  EXPECT_EQ(fx->m_BypassSeconds.load(), 0u);
  EXPECT_TRUE(fx->SetParameter(323, -50.0));
  EXPECT_EQ(fx->m_ThresholdPercent.load(), 0.0);
  EXPECT_TRUE(fx->SetParameter(325, 7.0)) << "an unknown action type is ignored";
  EXPECT_EQ(fx->m_MeasureActionType.load(), 0u);
  // Writing 329 = 0 disables section 2.
  EXPECT_TRUE(fx->SetParameter(329, 0.0));
  EXPECT_EQ(fx->m_Sections[2].m_Enabled.load(), 0u);
}

TEST(KeltoDenormalizer, SetsBothBitsAndRestoresTheCallersOwn) {
#if defined(__x86_64__) || defined(__i386__)
  const unsigned saved = _mm_getcsr();
  const unsigned bits = CKeltoDenormalizer::kFlushToZero | CKeltoDenormalizer::kDenormalsAreZero;
  // The three starting states are none of the bits, flush-to-zero alone, and both. The guard must
  // set both and then restore exactly the state it found.
  for (const unsigned before : {0u, CKeltoDenormalizer::kFlushToZero, bits}) {
    // Only the two bits are changed, so the rest of the caller's control word is kept.
    _mm_setcsr((saved & ~bits) | before);
    {
      CKeltoDenormalizer guard;
      EXPECT_EQ(_mm_getcsr() & bits, bits);
      // 1e-39 lies below the smallest normal float (about 1.18e-38), so it is a denormal. volatile
      // keeps the multiply at run time, where denormals-are-zero turns the product into 0.
      volatile float tiny = 1e-39f;
      EXPECT_EQ(tiny * 1.0f, 0.0f) << "denormals read as zero";
    }
    EXPECT_EQ(_mm_getcsr() & bits, before);
  }
  // The test's own control word is put back for the tests that follow.
  _mm_setcsr(saved);
#else
  GTEST_SKIP() << "no SSE control register";
#endif
}

TEST(HostHelpers, DbToGainAndTheFactory) {
  // dBToGain is 10^(dB/20): -20 dB gives 0.1, and 6 dB gives 1.9952623.
  EXPECT_NEAR(CMyFXWrapper::dBToGain(-20.0f), 0.1f, 1e-7f);
  EXPECT_NEAR(CMyFXWrapper::dBToGain(6.0f), 1.9952623f, 1e-6f);
  CMyFXBase* fx = CreateFXLib();
  ASSERT_NE(fx, nullptr);
  // The factory returns a CMyFXWrapper behind a CMyFXBase pointer. It is deleted through that base
  // pointer, and then its named objects are removed.
  EXPECT_NE(dynamic_cast<CMyFXWrapper*>(fx), nullptr);
  delete fx;
  RemoveAllEffectObjects();
}

}  // namespace
