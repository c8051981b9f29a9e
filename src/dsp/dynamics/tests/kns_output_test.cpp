// The noise-suppressor output stage: kernel selection, the table rows it loads
// into its two suppressors, the mid/side path, and the stage running in the
// effect-chain harness (block-size invariance, no allocation, hand-over while
// the audio thread runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "KNSOutput.h"
#include "platform.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

using kelto::dsp::testing::EffectChainHarness;

constexpr float kFs = 48000.0f;

// Each test builds its own stage at 48 kHz. As later tests show, it starts bypassed with table row
// 0 loaded into both suppressors.
std::unique_ptr<cKNSOutput> MakeStage() {
  auto s = std::make_unique<cKNSOutput>();
  s->Init(kFs, kInitFirst);
  return s;
}

// This is the harness callback. It casts the registered module back to the stage and runs the
// kernel for the harness's mode once per interleaved frame, moving both pointers two floats per
// frame.
void RunStage(CQuorBaseClass& m, uint32_t mode, float* in, float* out, uint32_t frames) {
  auto& stage = static_cast<cKNSOutput&>(m);
  for (uint32_t f = 0; f < frames; ++f) (stage.*stage.KernelFor(mode))(in + 2 * f, out + 2 * f);
}

// The two channels get independent noise plus a 440 Hz tone that is present in alternate
// 4800-frame stretches. The tone is added on the left and subtracted at half level on the right,
// so the channels always differ.
std::vector<float> StereoNoise(std::size_t frames, std::uint32_t seed, double amplitude) {
  std::vector<float> l = kelto::test::whiteNoise(frames, seed, amplitude);
  std::vector<float> r = kelto::test::whiteNoise(frames, seed + 1, amplitude);
  const std::vector<float> tone = kelto::test::sine(frames, 440.0, kFs, 0.2);
  for (std::size_t i = 0; i < frames; ++i) {
    if ((i / 4800) % 2 == 0) {
      l[i] += tone[i];
      r[i] -= 0.5f * tone[i];
    }
  }
  return kelto::test::interleave({l, r});
}

TEST(KnsOutput, PassesAudioUnchangedUntilActivated) {
  auto s = MakeStage();
  EXPECT_EQ(s->CurrentMode(), static_cast<uint32_t>(cKNSOutput::kModeByPass));
  double v = -1.0;
  s->GetParameter(cKNSOutput::PARAM_ACTIVE, v);
  EXPECT_EQ(v, 0.0);
  const std::vector<float> x = StereoNoise(1000, 3u, 0.3);
  for (std::size_t i = 0; i < x.size(); i += 2) {
    float in[2] = {x[i], x[i + 1]};
    float out[2];
    s->Process(in, out);
    ASSERT_EQ(out[0], x[i]);
    ASSERT_EQ(out[1], x[i + 1]);
  }
  // Setting the mode or the intensity alone selects nothing while bypassed.
  s->SetParameter(cKNSOutput::PARAM_MODE, 1.0);
  s->SetParameter(cKNSOutput::PARAM_INTENSITY, 1.0);
  EXPECT_EQ(s->CurrentMode(), static_cast<uint32_t>(cKNSOutput::kModeByPass));
}

TEST(KnsOutput, KernelSelection) {
  struct Case {
    const char* name;
    double mode;
    int light;
    double active;
    uint32_t kernel;
    int channels;
  };
  // Light forces the voice kernel whatever the mode, and media runs the first suppressor on one
  // channel. Active is read as an integer, so -3 counts as on and 0.9 as off.
  const Case cases[] = {
      {"voice", 0.0, 0, 1.0, cKNSOutput::kModeVoice, 2},
      {"media", 1.0, 0, 1.0, cKNSOutput::kModeMedia, 1},
      {"light forces voice", 1.0, 1, 1.0, cKNSOutput::kModeVoice, 2},
      {"light while voice", 0.0, 1, 1.0, cKNSOutput::kModeVoice, 2},
      {"inactive", 1.0, 0, 0.0, cKNSOutput::kModeByPass, 1},
      {"active as any non-zero int", 0.0, 0, -3.0, cKNSOutput::kModeVoice, 2},
      {"active below one is off", 0.0, 0, 0.9, cKNSOutput::kModeByPass, 1},
  };
  for (const Case& c : cases) {
    auto s = MakeStage();
    s->SetParameter(cKNSOutput::PARAM_MODE, c.mode);
    s->SetLightMode(c.light);
    // SwitchCoefs publishes the mode and light settings before the stage is activated.
    s->SwitchCoefs();
    s->SetParameter(cKNSOutput::PARAM_ACTIVE, c.active);
    EXPECT_EQ(s->CurrentMode(), c.kernel) << c.name;
    EXPECT_EQ(s->NumChannels(), c.channels) << c.name;
    EXPECT_EQ(s->Instance(0).CurrentKnsCoefs()->mNumChannels, c.channels) << c.name;
    // The second suppressor stays mono and non-light in every case.
    EXPECT_EQ(s->Instance(1).CurrentKnsCoefs()->mNumChannels, 1) << c.name;
    EXPECT_EQ(s->Instance(0).CurrentKnsCoefs()->mLightMode, c.light) << c.name;
    EXPECT_EQ(s->Instance(1).CurrentKnsCoefs()->mLightMode, 0) << c.name;
    double v = -1.0;
    s->GetParameter(cKNSOutput::PARAM_ACTIVE, v);
    // PARAM_ACTIVE reads back as 0 or 1 according to the selected kernel, not the value that was
    // written.
    EXPECT_EQ(v, c.kernel == cKNSOutput::kModeByPass ? 0.0 : 1.0) << c.name;
  }
}

TEST(KnsOutput, UnknownModeKeepsTheRunningKernel) {
  for (double mode : {0.0, 1.0}) {
    auto s = MakeStage();
    s->SetParameter(cKNSOutput::PARAM_MODE, mode);
    s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
    const uint32_t kernel = s->CurrentMode();
    // An unknown mode is accepted and stored for GetParameter, but the running kernel does not
    // change.
    EXPECT_TRUE(s->SetParameter(cKNSOutput::PARAM_MODE, 2.0));
    EXPECT_EQ(s->CurrentMode(), kernel);
    double v = 0.0;
    s->GetParameter(cKNSOutput::PARAM_MODE, v);
    EXPECT_EQ(v, 2.0);
  }
}

TEST(KnsOutput, InitLoadsRowZeroIntoBothSuppressors) {
  auto s = MakeStage();
  for (int i = 0; i < 2; ++i) {
    const cKNS& k = s->Instance(i);
    const KnsCoefs& c = *k.CurrentKnsCoefs();
    EXPECT_EQ(c.mAdaptThrRlsMax, 195.0);
    EXPECT_EQ(c.mExpAtk1k, static_cast<double>(1.31f));
    EXPECT_EQ(c.mExpRlsScale, static_cast<double>(0.03f));
    EXPECT_EQ(c.mHPEnable, 1);
    EXPECT_EQ(c.mLPEnable, 1);
    EXPECT_EQ(c.mNumActiveBands, 6);
    EXPECT_FLOAT_EQ(k.mMinFc, 83.0f);
    EXPECT_FLOAT_EQ(k.mMaxFc, 12452.0f);
    EXPECT_FLOAT_EQ(k.mAdaptThrPosition, 0.15f);
    EXPECT_FLOAT_EQ(k.mSmoothing, 57.0f);
    for (int b = 0; b < 6; ++b) {
      const cKNSBand& band = k.Band(b);
      const KnsBandCoefs& bc = *band.CurrentCoefs<KnsBandCoefs>();
      EXPECT_FLOAT_EQ(band.mExpanderDb, -12.7f);
      EXPECT_FLOAT_EQ(band.mOffsetThrAboveNoiseDb, 0.0f);
      // The minimum reduction of -0.2 dB is stored as a linear gain.
      EXPECT_FLOAT_EQ(bc.mMinAdaptReductionGain, std::pow(10.0f, -0.2f / 20.0f));
      // The scaled time constants, not the band defaults, are in force.
      const double x = 1000.0 / static_cast<double>(band.Filter().Frequency());
      // The release is 100·(1000/fc)^0.03 ms, clamped to 1–100 ms. Any band below 1 kHz hits the
      // 100 ms limit, a band at 10 kHz gets about 93.3 ms, and the gain fall uses six times that
      // value.
      const float rls = std::clamp(static_cast<float>(std::pow(x, static_cast<double>(0.03f)) * 100.0), 1.0f, 100.0f);
      EXPECT_FLOAT_EQ(bc.mGainRise, band.TimeCoef(1.31f)) << b;
      EXPECT_FLOAT_EQ(bc.mGainFall, band.TimeCoef(6.0f * rls)) << b;
      // An attack of 2000 ms lies inside 4–2000 ms and stays unchanged.
      const float atk = std::clamp(2000.0f, 4.0f, 2000.0f);
      EXPECT_FLOAT_EQ(bc.mNoiseRise, 2.0f - band.TimeCoef(atk)) << b;
      // And the vector block carries them.
      EXPECT_EQ(c.mSimdCoefs->raw[8 * kKnsRowGainFall + b], bc.mGainFall);
    }
  }
}

TEST(KnsOutput, IntensityInLightModeLoadsRowThree) {
  auto s = MakeStage();
  s->SetLightMode(1);
  // Light mode with intensity 1 loads row 3 into both suppressors, yet only the first one drops to
  // four active bands.
  s->SwitchCoefs();
  s->SetParameter(cKNSOutput::PARAM_INTENSITY, 1.0);
  for (int i = 0; i < 2; ++i) {
    const cKNS& k = s->Instance(i);
    double minFc = 0.0, maxFc = 0.0;
    k.GetParameter(cKNS::PARAM_MIN_FC, minFc);
    k.GetParameter(cKNS::PARAM_MAX_FC, maxFc);
    EXPECT_EQ(minFc, 90.0);
    EXPECT_EQ(maxFc, 9218.0);
    EXPECT_FLOAT_EQ(k.mAdaptThrPosition, 0.285f);
    EXPECT_EQ(k.CurrentKnsCoefs()->mExpAtkScale, static_cast<double>(0.83f));
    EXPECT_FLOAT_EQ(k.Band(0).mExpanderDb, -17.9f);
  }
  EXPECT_EQ(s->Instance(0).CurrentKnsCoefs()->mNumActiveBands, 4);
  EXPECT_EQ(s->Instance(1).CurrentKnsCoefs()->mNumActiveBands, 6);
  double v = 0.0;
  s->GetParameter(cKNSOutput::PARAM_INTENSITY, v);
  EXPECT_EQ(v, 1.0);
}

TEST(KnsOutput, OutOfRangeRowSelectorsAreClamped) {
  auto s = MakeStage();
  // Intensity 7 is clamped to 1 and loads row 1. Light 5 is then clamped to 1 and, with intensity
  // still 1, loads row 3.
  s->SetParameter(cKNSOutput::PARAM_INTENSITY, 7.0);
  EXPECT_EQ(s->PrepareRecord()->intensity, 1);
  EXPECT_FLOAT_EQ(s->Instance(0).mMaxFc, 11542.0f);  // row 1
  s->SetLightMode(5);
  EXPECT_EQ(s->PrepareRecord()->light, 1);
  EXPECT_FLOAT_EQ(s->Instance(0).mMaxFc, 9218.0f);  // row 3
  s->SetLightMode(-2);
  // Negative values clamp to 0, even a magnitude far beyond the int range, and with both selectors
  // at 0 row 0 is back.
  s->SetParameter(cKNSOutput::PARAM_INTENSITY, -1e12);
  EXPECT_EQ(s->PrepareRecord()->light, 0);
  EXPECT_EQ(s->PrepareRecord()->intensity, 0);
  EXPECT_FLOAT_EQ(s->Instance(0).mMaxFc, 12452.0f);  // row 0
  EXPECT_EQ(s->Instance(0).CurrentKnsCoefs()->mLightMode, 0);
}

TEST(KnsOutput, DefaultParameters) {
  double v = 5.0;
  // Id 17 has a default of 0. Id 5 returns true without writing v, so the 5.0 placed there
  // survives.
  EXPECT_TRUE(cKNSOutput::GetDefaultParameter(17, v));
  EXPECT_EQ(v, 0.0);
  v = 5.0;
  EXPECT_TRUE(cKNSOutput::GetDefaultParameter(5, v));
  EXPECT_EQ(v, 5.0);
  auto s = MakeStage();
  // Unknown id 99 is accepted by both set and get, and get leaves v as it was.
  EXPECT_TRUE(s->SetParameter(99, 1.0));
  EXPECT_TRUE(s->GetParameter(99, v));
  EXPECT_EQ(v, 5.0);
}

TEST(KnsOutput, MediaKeepsMidAndSideApart) {
  auto s = MakeStage();
  s->SetParameter(cKNSOutput::PARAM_MODE, 1.0);
  s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  ASSERT_EQ(s->CurrentMode(), static_cast<uint32_t>(cKNSOutput::kModeMedia));
  const std::vector<float> x = kelto::test::whiteNoise(20000, 12u, 0.2);
  double processed = 0.0;
  for (float sign : {1.0f, -1.0f}) {
    auto m = MakeStage();
    m->SetParameter(cKNSOutput::PARAM_MODE, 1.0);
    m->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // In place, as the stereo path runs it.
      float frame[2] = {x[i], sign * x[i]};
      m->Process(frame, frame);
      // The mid/side relation must survive processing exactly.
      ASSERT_EQ(frame[1], sign * frame[0]) << i;
      // The output is compared with the input eight frames earlier and must differ somewhere by
      // more than 1e-3.
      if (i >= 8) processed = std::max(processed, static_cast<double>(std::fabs(frame[0] - x[i - 8])));
    }
  }
  EXPECT_GT(processed, 1e-3);
}

TEST(KnsOutput, VoiceRunsTheFirstSuppressorOnTheStereoFrame) {
  auto s = MakeStage();
  s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  // A lone suppressor with the same settings as the stage's first one.
  auto twin = MakeStage();
  twin->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  const std::vector<float> x = StereoNoise(6000, 4u, 0.1);
  for (std::size_t i = 0; i < x.size(); i += 2) {
    float a[2] = {x[i], x[i + 1]};
    s->Process(a, a);
    float b[2] = {x[i], x[i + 1]};
    float yb[2];
    // On every frame, the stage's voice output must equal the lone first suppressor's output bit
    // for bit.
    twin->Instance(0).Process(b, yb);
    ASSERT_EQ(a[0], yb[0]);
    ASSERT_EQ(a[1], yb[1]);
  }
}

// Runs the stage in the harness on blocks of `block` frames.
std::vector<float> RunInHarness(const std::vector<float>& x, uint32_t block, int light, double mode) {
  auto s = MakeStage();
  EffectChainHarness h(2);
  h.Register(*s, &RunStage);
  // Blocks of up to 512 frames are prepared, which covers both block sizes used.
  h.Prepare(512);
  h.InitDoubleBufferForAllModules();
  h.EnableDoubleBufferForAllModules();
  // The settings are made after double buffering is enabled, so they reach the kernel only through
  // SwitchCoefs and SetParameter.
  s->SetParameter(cKNSOutput::PARAM_MODE, mode);
  s->SetLightMode(light);
  s->SwitchCoefs();
  s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  std::vector<float> y(x.size());
  const std::size_t frames = x.size() / 2;
  for (std::size_t f = 0; f < frames; f += block) {
    // When block does not divide the frame count, the last block is shorter.
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(block, frames - f));
    EXPECT_TRUE(h.ProcessBlock(x.data() + 2 * f, y.data() + 2 * f, n));
  }
  return y;
}

TEST(KnsOutput, OutputDoesNotDependOnTheBlockSize) {
  const std::vector<float> x = StereoNoise(20000, 9u, 0.1);
  struct Case {
    int light;
    double mode;
  };
  for (const Case c : {Case{0, 0.0}, Case{0, 1.0}, Case{1, 0.0}}) {
    const std::vector<float> a = RunInHarness(x, 512, c.light, c.mode);
    // 37 divides neither 512 nor 20000, so the block edges fall on different frames, and the
    // outputs must still match exactly.
    const std::vector<float> b = RunInHarness(x, 37, c.light, c.mode);
    EXPECT_EQ(a, b) << c.light << " " << c.mode;
  }
}

TEST(KnsOutput, AudioPathDoesNotAllocateAndStaysFinite) {
  for (double mode : {0.0, 1.0}) {
    auto s = MakeStage();
    EffectChainHarness h(2);
    h.Register(*s, &RunStage);
    h.Prepare(512);
    h.InitDoubleBufferForAllModules();
    h.EnableDoubleBufferForAllModules();
    s->SetParameter(cKNSOutput::PARAM_MODE, mode);
    s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
    // Full-scale noise, silence and a DC step: every value stays finite.
    std::vector<float> x = StereoNoise(512 * 40, 2u, 1.0);
    // The thirds are counted in interleaved samples, not frames.
    for (std::size_t i = x.size() / 3; i < 2 * x.size() / 3; ++i) x[i] = 0.0f;
    for (std::size_t i = 2 * x.size() / 3; i < x.size(); ++i) x[i] = 0.9f;
    std::vector<float> y(x.size());
    // The first block runs outside the guard.
    h.ProcessBlock(x.data(), y.data(), 512);  // warm-up
    {
      kelto::test::AllocationGuard guard;
      for (std::size_t f = 512; f < x.size() / 2; f += 512) h.ProcessBlock(x.data() + 2 * f, y.data() + 2 * f, 512);
      // The remaining 39 blocks must not allocate at all.
      EXPECT_EQ(guard.count(), 0u);
    }
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
  }
}

// Band slots coming back from light mode are active in the lane block even when
// the settings were written while a block was running (the band's current
// bypass value still said bypassed then).
TEST(KnsOutput, LeavingLightModeWhileABlockRunsReactivatesTheUpperBands) {
  auto s = MakeStage();
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  // The stage polls these two flags. Setting running to 1 below makes the stage see a block in
  // progress while the setting is written.
  s->SetDoubleBufferFlags(&running, &hold);
  s->EnableDoubleBuffer();
  s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  s->SetLightMode(1);
  s->SwitchCoefs();
  // In light mode, band 4 lies outside the four active bands and is bypassed.
  ASSERT_EQ(s->Instance(0).Band(4).CurrentBypass(), 1);
  running.store(1);
  s->SetLightMode(0);
  running.store(0);
  s->SwitchCoefs();
  const KnsCoefs& c = *s->Instance(0).CurrentKnsCoefs();
  for (int lane = 0; lane < 8; ++lane) {
    // Lanes 0 to 5 must be active (0.0), and the two spare lanes 6 and 7 must stay bypassed (1.0).
    EXPECT_EQ(c.mSimdCoefs->raw[8 * kKnsRowBypass + lane], lane < 6 ? 0.0f : 1.0f) << lane;
  }
}

void FillNoise(void* /*context*/, float* interleaved, uint32_t frames, uint64_t block) {
  // The seed comes from the block index, so each block's noise is different and repeatable.
  std::uint32_t state = static_cast<std::uint32_t>(block) * 2654435761u + 1u;
  for (uint32_t i = 0; i < 2 * frames; ++i) {
    state = state * 1664525u + 1013904223u;
    // state >> 8 leaves 24 bits, and dividing by 2^23 gives a value from 0 up to 2. This is
    // shifted to [-1, 1) and scaled to ±0.2.
    interleaved[i] = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 0.2f;
  }
}

TEST(KnsOutput, SettingsChangeWhileTheAudioThreadRuns) {
  auto s = MakeStage();
  EffectChainHarness h(2);
  h.Register(*s, &RunStage);
  h.Prepare(64);
  h.InitDoubleBufferForAllModules();
  h.EnableDoubleBufferForAllModules();
  kelto::dsp::testing::AudioThreadOptions options;
  options.framesPerBlock = 64;
  options.fill = &FillNoise;
  ASSERT_TRUE(h.StartAudioThread(options));
  s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  for (int round = 0; round < 6; ++round) {
    // The settings change on the control thread while audio blocks are running: the mode
    // alternates each round, intensity each second round, and light is on only in round 3.
    s->SetParameter(cKNSOutput::PARAM_MODE, round % 2);
    s->SetParameter(cKNSOutput::PARAM_INTENSITY, (round / 2) % 2);
    s->SetLightMode(round == 3 ? 1 : 0);
    s->SwitchCoefs();
  }
  s->SetParameter(cKNSOutput::PARAM_ACTIVE, 0.0);
  // Turning active off and then on again reselects the kernel from the final settings.
  s->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  // Four more blocks must run so that the last hand-over has reached the audio thread.
  const uint64_t before = h.BlocksProcessed();
  while (h.BlocksProcessed() < before + 4) DSP_Sleep(1);
  h.StopAudioThread();
  // Round 5 leaves mode 1, intensity (5/2)%2 = 0 and light 0, so the stage ends in media with a
  // mono first suppressor.
  EXPECT_EQ(s->CurrentMode(), static_cast<uint32_t>(cKNSOutput::kModeMedia));
  const KnsCoefs& c = *s->Instance(0).CurrentKnsCoefs();
  EXPECT_EQ(c.mLightMode, 0);
  EXPECT_EQ(c.mNumChannels, 1);
  for (int lane = 0; lane < 8; ++lane) {
    EXPECT_EQ(c.mSimdCoefs->raw[8 * kKnsRowBypass + lane], lane < 6 ? 0.0f : 1.0f) << lane;
  }
  const cQuorNRStates_AVX& st = s->Instance(0).SimdStates();
  for (int lane = 0; lane < 8; ++lane) {
    // After all the switching, the G and DL states of every lane must still be finite.
    EXPECT_TRUE(std::isfinite(st.G[lane]) && std::isfinite(st.DL[lane])) << lane;
  }
}

}  // namespace
