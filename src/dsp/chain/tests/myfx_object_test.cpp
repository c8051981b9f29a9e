// The effect object around its paths: format negotiation, initialisation,
// the renderer switch, the echo-cancel claim and the copy into the reference
// ring, the preset bracket, the surround output settings, and the stereo and
// multichannel paths on real blocks.
#include <algorithm>
#include <cmath>
#include <vector>

#include "myfx_fixture.h"

namespace {

using namespace kelto::test::chain;

// Block length in frames for the tests below; a stereo block of float samples is kFrames * 8
// bytes, so 512 frames give 4096 bytes.
constexpr unsigned kFrames = 512;

// Interleaved white noise of frames × channels samples, widened to size_t before multiplying; e.g.
// 512 frames of 8 channels give 4096 samples, and a distinct seed gives a distinct but repeatable
// block.
std::vector<float> Noise(unsigned frames, unsigned channels, uint32_t seed) {
  return kelto::test::whiteNoise(static_cast<size_t>(frames) * channels, seed, 0.25);
}

// Probes the render-stream global object by creating it: if it did not exist before, the probe
// itself made it, so it is destroyed again and the call leaves the marker as it found it.
bool MarkerExists() {
  bool existed = false;
  ALGSYS_GlobalObject_Create(RENDER_STREAM_GLOBAL_OBJECT_NAME, &existed);
  if (!existed) ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME);
  return existed;
}

// ---- formats ----------------------------------------------------------------------------

TEST_F(EffectTest, FormatSupportByChannelsTypeAndWidth) {
  // The host is queried without being initialised, so format support cannot depend on any stored
  // format.
  TestHost fx;
  struct Case {
    ALGFX_AUDIO_FORMAT_tag format;
    bool supported;
  };
  // Even float channel counts from two to eight are accepted; odd counts, a zero rate and the two
  // literal integer layouts are refused.
  const Case cases[] = {
      {FloatFormat(2), true},
      {FloatFormat(4), true},
      {FloatFormat(6), true},
      {FloatFormat(8), true},
      {FloatFormat(1), false},
      {FloatFormat(3), false},
      {FloatFormat(5), false},
      {FloatFormat(7), false},
      {FloatFormat(2, 0), false},
      {{1, 0, 2, 48000, 16, 2, 4}, false},
      {{1, 1, 2, 48000, 32, 4, 8}, false},
  };
  // The cases are unnamed, so the failure message prints channels and rate to tell them apart.
  for (const Case& c : cases) {
    EXPECT_EQ(fx.IsFormatSupported(&c.format), c.supported) << c.format.channels << " " << c.format.sampleRate;
  }
  EXPECT_FALSE(fx.IsFormatSupported(nullptr));
}

TEST_F(EffectTest, SuggestedFormatsAndDownmix) {
  TestHost fx;
  ALGFX_AUDIO_FORMAT_tag out{};
  const ALGFX_AUDIO_FORMAT_tag int16{1, 1, 2, 44100, 16, 2, 4};
  // True means a closer format was written to out: a 16-bit source is answered with 32-bit, 4-byte
  // samples of sample type 0 at the same 44100 rate.
  EXPECT_TRUE(fx.SuggestCloserFormat(&int16, &out));
  EXPECT_EQ(out.sampleType, 0u);
  EXPECT_EQ(out.bitsPerSample, 32u);
  EXPECT_EQ(out.sampleRate, 44100u);
  EXPECT_EQ(out.bytesPerSample, 4u);
  const ALGFX_AUDIO_FORMAT_tag slow = FloatFormat(2, 22050);
  // A rate below the supported range is raised, here 22050 to 32000.
  EXPECT_TRUE(fx.SuggestCloserFormat(&slow, &out));
  EXPECT_EQ(out.sampleRate, 32000u);
  const ALGFX_AUDIO_FORMAT_tag good = FloatFormat(2);
  // A format that is already supported gets no suggestion and returns false.
  EXPECT_FALSE(fx.SuggestCloserFormat(&good, &out));

  const ALGFX_AUDIO_FORMAT_tag eight = FloatFormat(8);
  const ALGFX_AUDIO_FORMAT_tag six = FloatFormat(6);
  // Eight or six channels may be downmixed to stereo, but eight to six is refused.
  EXPECT_TRUE(fx.SupportDownmix(&eight, &good));
  EXPECT_TRUE(fx.SupportDownmix(&six, &good));
  EXPECT_FALSE(fx.SupportDownmix(&eight, &six));
}

// ---- initialisation --------------------------------------------------------------------

TEST_F(EffectTest, HeadphoneStreamInitialisesForEightInputsAndStereoOut) {
  auto fx = std::make_unique<TestHost>();
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(2);
  // Chain type 3 with eight inputs and a stereo output is the headphone stream configuration.
  ASSERT_TRUE(fx->Initialize(&in, &out, 512, kInitFirst, 15, 0, 3, -1));
  EXPECT_EQ(fx->m_ChainType.load(), 3u);
  EXPECT_EQ(fx->m_RateReduction, 1u);
  EXPECT_EQ(fx->m_QuorSurr.OutputChannels(), 6);
  EXPECT_EQ(fx->m_Ambisonics.m_nNumInChans, 8);
  EXPECT_EQ(fx->m_Ambisonics.m_nNumOutChans, 2);
  EXPECT_EQ(fx->m_MeterInitialized, 1);
  // The headphone work buffer holds 1920 frames for each of the eight input channels: 1920 × 8 =
  // 15360.
  EXPECT_EQ(fx->m_HeadphoneWorkSize, 1920u * 8u);
  // A second first initialisation keeps the meter block and the work buffer.
  float* meters = fx->MeterData();
  float* work = fx->m_pHeadphoneWork;
  ASSERT_TRUE(fx->Initialize(&in, &out, 512, kInitFirst, 15, 0, 3, -1));
  EXPECT_EQ(fx->MeterData(), meters);
  EXPECT_EQ(fx->m_pHeadphoneWork, work);
  // Bundle 0: the object itself first, 32 entries.
  EXPECT_EQ(fx->m_Bundles[0].BundleEntry(0), static_cast<CQuorBaseClass*>(fx.get()));
  EXPECT_NE(fx->m_Bundles[0].BundleEntry(31), nullptr);
  EXPECT_EQ(fx->m_Bundles[0].BundleEntry(32), nullptr);
}

TEST_F(EffectTest, ChainTypeAndRateReductionByFormat) {
  struct Case {
    unsigned channels;
    unsigned rate;
    int chainType;
    unsigned expectedChain;
    unsigned expectedReduction;
  };
  // Stereo chain type 2 reduces the rate to 48000: 96000 / 2 and 192000 / 4; at 48000 the
  // reduction is 1. Six channels with type 2 fall back to type 0, and types 0 and 3 keep a
  // reduction of 1 even at 96000.
  const Case cases[] = {
      {2, 96000, 2, 2, 2}, {2, 192000, 2, 2, 4}, {2, 48000, 2, 2, 1},
      {6, 48000, 2, 0, 1}, {2, 96000, 0, 0, 1},  {8, 96000, 3, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto fx = std::make_unique<TestHost>();
    const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(c.channels, c.rate);
    const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(2, c.rate);
    ASSERT_TRUE(fx->Initialize(&in, &out, 512, kInitFirst, 0, 0, c.chainType, -1));
    EXPECT_EQ(fx->m_ChainType.load(), c.expectedChain);
    EXPECT_EQ(fx->m_RateReduction, c.expectedReduction);
    // The bypass-all fade spans 50 ms of the stereo chain's rate.
    EXPECT_FLOAT_EQ(fx->m_ByPassAllFadeLength, 0.05f * static_cast<float>(c.rate / c.expectedReduction));
    // The preset fade steps at the same rate as the bypass-all fade-in.
    EXPECT_FLOAT_EQ(fx->m_PresetFadeStep, fx->m_ByPassAllUp);
  }
}

TEST_F(EffectTest, UnsupportedOrMissingFormatsAreRefused) {
  TestHost fx;
  const ALGFX_AUDIO_FORMAT_tag int16{1, 1, 2, 48000, 16, 2, 4};
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(2);
  // A refused initialisation leaves the input format empty (zero channels).
  EXPECT_FALSE(fx.Initialize(&int16, &out, 512, kInitFirst, 15, 0, 3, -1));
  EXPECT_EQ(fx.m_InputFormat.channels, 0u);
  // Without any stored format there is nothing to design for.
  EXPECT_FALSE(fx.Initialize(nullptr, nullptr, 512, kInitFirst, 15, 0, 3, -1));
}

TEST_F(EffectTest, RendererRendersOnlyWhenSwitchedOnAndActivated) {
  auto fx = MakeHeadphoneEffect(8);
  ASSERT_NE(fx, nullptr);
  struct Case {
    double onValue;
    bool activate;
    int bypass;
  };
  // Only the on value 1.0 together with activation takes the renderer out of bypass; every other
  // combination leaves bypass at 1.
  for (const Case c : {Case{0.0, true, 1}, Case{1.0, true, 0}, Case{1.0, false, 1}, Case{0.0, false, 1}}) {
    fx->m_AmbisonicsOnValue = c.onValue;
    fx->ActivateJK(c.activate);
    EXPECT_EQ(fx->IsJKActivated(), c.activate);
    EXPECT_EQ(fx->m_Ambisonics.CurrentBypass(), c.bypass) << c.onValue << " " << c.activate;
  }
}

// ---- echo cancel ------------------------------------------------------------------------

TEST_F(EffectTest, FirstLockedStreamIsTheEchoCancelSource) {
  // The first stream to be set up claims the echo-cancel source role; the second sees that a
  // source is present and does not claim it.
  auto first = MakeHeadphoneEffect(2);
  auto second = MakeHeadphoneEffect(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->IsThisStreamWorksAsECSource());
  EXPECT_FALSE(second->IsThisStreamWorksAsECSource());
  EXPECT_EQ(second->m_ECSourcePresent.load(), 1);
  // The second one's release removes the marker although the first still runs.
  second->UnlockForProcess();
  EXPECT_FALSE(MarkerExists());
  EXPECT_TRUE(first->IsThisStreamWorksAsECSource());
}

TEST_F(EffectTest, ModeZeroCreatesNoMarkerButMarksTheRingInactive) {
  auto fx = std::make_unique<TestHost>();
  const ALGFX_AUDIO_FORMAT_tag f = FloatFormat(2);
  // Chain type 0 on a stereo format; the echo-cancel mode is left at its initial value of 1 until
  // it is changed below.
  ASSERT_TRUE(fx->Initialize(&f, &f, 512, kInitFirst, 0, 0, 0, -1));
  CSharedAudioBuffer reader;
  ASSERT_EQ(reader.Init(&f, 10, 1920, kInitFirst, 0, 512), 1);
  fx->LockForProcess();
  unsigned bytes = 0;
  EXPECT_NE(reader.PeekExistingBuffer(bytes), nullptr);  // mode 1: active
  fx->UnlockForProcess();
  // The mode is stored between unlock and lock so that the following LockForProcess runs with mode
  // 0.
  fx->m_ECMode.store(0);
  fx->LockForProcess();
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(reader.PeekExistingBuffer(bytes), nullptr);
  EXPECT_FALSE(fx->IsThisStreamWorksAsECSource());
  fx->UnlockForProcess();
  reader.Clean();
}

// The stereo path copies its output into the reference ring, scaled by the two
// echo-cancel gains unless the ignore flag is set; a non-source stream does not.
TEST_F(EffectTest, StereoOutputIsCopiedIntoTheReferenceRing) {
  struct Case {
    float gainA;
    float gainB;
    bool ignore;
  };
  // Unit gains, unequal gains, and unequal gains with the ignore flag, which must behave as unit
  // gains.
  for (const Case c : {Case{1.0f, 1.0f, false}, Case{0.5f, 0.25f, false}, Case{0.5f, 0.25f, true}}) {
    SCOPED_TRACE(c.ignore);
    auto fx = std::make_unique<TestHost>();
    const ALGFX_AUDIO_FORMAT_tag f = FloatFormat(2);
    ASSERT_TRUE(fx->Initialize(&f, &f, kFrames, kInitFirst, 0, 0, 0, -1));
    fx->LockForProcess();
    CSharedAudioBuffer reader;
    ASSERT_EQ(reader.Init(&f, 10, 1920, kInitFirst, 0, kFrames), 1);
    fx->m_SystemVolumeGainA.store(c.gainA);
    fx->m_SystemVolumeGainB.store(c.gainB);
    fx->m_IgnoreSystemGainForEC.store(c.ignore ? 1 : 0);
    const std::vector<float> in = Noise(kFrames, 2, 11);
    std::vector<float> out(2 * kFrames);
    unsigned int bytes = kFrames * 8;
    fx->DoProcessStereo_Block(out.data(), in.data(), &bytes);
    unsigned slotBytes = 0;
    const float* slot = reader.PeekExistingBuffer(slotBytes);  // the first slot
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slotBytes, kFrames * 8);
    // Expected ring-to-output ratio: 1 when ignoring, otherwise A / B, e.g. 0.5 / 0.25 = 2.
    const float a = c.ignore ? 1.0f : c.gainA;
    const float b = c.ignore ? 1.0f : c.gainB;
    // The ring holds the output before the half-duplex speaker fade, which
    // scales both channels of a frame alike: per frame the ring's left/right
    // ratio over the output's is A / B.
    unsigned compared = 0;
    for (unsigned i = 0; i < kFrames; ++i) {
      const double l = static_cast<double>(out[2 * i]);
      const double r = static_cast<double>(out[2 * i + 1]);
      // Frames with a near-zero output channel are skipped so the ratio does not divide by tiny
      // values.
      if (std::fabs(l) < 1e-3 || std::fabs(r) < 1e-3) continue;
      const double ratio = (static_cast<double>(slot[2 * i]) / l) / (static_cast<double>(slot[2 * i + 1]) / r);
      ASSERT_NEAR(ratio, static_cast<double>(a / b), 1e-3) << i;
      ++compared;
    }
    // More than a quarter of the frames (over 128) must have been compared, so the check cannot
    // pass on an almost empty set.
    EXPECT_GT(compared, kFrames / 4);
    fx->UnlockForProcess();
    reader.Clean();
    fx.reset();
    // Effect objects are removed before the next case, so each new object starts with none left
    // over from the previous one.
    RemoveEffectObjects();
  }
}

// ---- preset bracket ----------------------------------------------------------------------

TEST_F(EffectTest, PresetBracketHoldsAndFadesOnlyWhenOpened) {
  auto fx = MakeHeadphoneEffect(2);
  ASSERT_NE(fx, nullptr);
  // Closing a bracket that was never opened still returns true and leaves the fade gains at 1 and
  // 1e-6.
  EXPECT_TRUE(fx->SetBeforeAndAfterPreset(false));  // no bracket open: nothing
  EXPECT_EQ(fx->m_PresetFadeInGain.load(), 1.0f);
  EXPECT_EQ(fx->m_PresetFadeOutGain.load(), 1e-6f);

  // Opening sets the hold and turns the renderer's crossfade switch off; opening again keeps the
  // hold at 1.
  EXPECT_TRUE(fx->SetBeforeAndAfterPreset(true));
  EXPECT_EQ(fx->m_Hold.load(), 1);
  EXPECT_EQ(fx->m_Ambisonics.XfadeSwitch(), 0);
  EXPECT_TRUE(fx->SetBeforeAndAfterPreset(true));
  EXPECT_EQ(fx->m_Hold.load(), 1);

  // While held a setter only prepares: the input factor is not handed over.
  fx->PrepareOwnCoefs()->inputFactor = 0.25;
  fx->SwitchCoefs();
  EXPECT_EQ(fx->CurrentOwnCoefs()->inputFactor, 0.5);

  // Closing releases the hold, hands over the prepared input factor (0.25) and turns the crossfade
  // switch back on.
  EXPECT_TRUE(fx->SetBeforeAndAfterPreset(false));
  EXPECT_EQ(fx->m_Hold.load(), 0);
  EXPECT_EQ(fx->CurrentOwnCoefs()->inputFactor, 0.25);
  EXPECT_EQ(fx->m_Ambisonics.XfadeSwitch(), 1);

  // No block ran during the hold: the next one fades the output in from
  // silence to the plain output.
  const std::vector<float> in = Noise(kFrames, 2, 4);
  std::vector<float> out(2 * kFrames);
  // The first block after the bracket starts from silence, so its first sample stays below 1e-4,
  // and the fade-in gain is still below 1.
  RunBlock(*fx, in.data(), out.data(), kFrames);
  EXPECT_LT(std::fabs(out[0]), 1e-4f);
  EXPECT_LT(fx->m_PresetFadeInGain.load(), 1.0f);
  // Ten more blocks are enough for the fade-in gain to reach exactly 1.
  for (int b = 0; b < 10; ++b) RunBlock(*fx, in.data(), out.data(), kFrames);
  EXPECT_EQ(fx->m_PresetFadeInGain.load(), 1.0f);
}

// ---- surround output settings ----------------------------------------------------------------

TEST_F(EffectTest, SurroundOutputSettingsCheckTheirRanges) {
  auto fx = MakeHeadphoneEffect(8);
  ASSERT_NE(fx, nullptr);
  // Volumes from -80 to 0 dB are accepted for ids 923 and 927; -80.1 dB and id 928 are refused.
  // Delays accept 17.9 at id 928 but refuse 100.5 at 929 and id 927. Mute accepts 1 at id 964 and
  // refuses 2 at 931 and 0 at 932.
  EXPECT_TRUE(fx->SetSurrOutputVolumes(-80.0f, 923));
  EXPECT_TRUE(fx->SetSurrOutputVolumes(0.0f, 927));
  EXPECT_FALSE(fx->SetSurrOutputVolumes(-80.1f, 923));
  EXPECT_FALSE(fx->SetSurrOutputVolumes(0.0f, 928));
  EXPECT_TRUE(fx->SetSurrOutputDelays(17.9f, 928));
  EXPECT_FALSE(fx->SetSurrOutputDelays(100.5f, 929));
  EXPECT_FALSE(fx->SetSurrOutputDelays(10.0f, 927));
  EXPECT_TRUE(fx->SetSurrChannelsMute(1, 964));
  EXPECT_FALSE(fx->SetSurrChannelsMute(2, 931));
  EXPECT_FALSE(fx->SetSurrChannelsMute(0, 932));

  // Index n selects 2 × (n + 1) channels: 0 gives 2 and 3 gives 8.
  for (int n = 0; n < 4; ++n) {
    EXPECT_TRUE(fx->SetNbChannelLFX(n));
    EXPECT_EQ(fx->m_LFXChannelCount.load(), 2u * static_cast<unsigned>(n + 1));
  }
  // Out-of-range indices are refused and leave the count from the last accepted call, 8.
  EXPECT_FALSE(fx->SetNbChannelLFX(4));
  EXPECT_FALSE(fx->SetNbChannelLFX(-1));
  EXPECT_EQ(fx->m_LFXChannelCount.load(), 8u);
  // Index 3 yields the LFE equaliser and index 6 no equaliser.
  EXPECT_EQ(fx->GetEQ(3), &fx->m_LfePeq);
  EXPECT_EQ(fx->GetEQ(6), nullptr);
}

// ---- stereo and multichannel paths -------------------------------------------------------------

TEST_F(EffectTest, StereoSectionsAreCutWhenTheBudgetRunsOut) {
  auto fx = std::make_unique<TestHost>();
  const ALGFX_AUDIO_FORMAT_tag f = FloatFormat(2);
  ASSERT_TRUE(fx->Initialize(&f, &f, kFrames, kInitFirst, 0, 0, 0, -1));
  float* m = fx->MeterData();
  ASSERT_NE(m, nullptr);
  // Meter word 31 gets -1 as a sentinel; a full block writes 1 there (see the path test), so an
  // unchanged -1 shows the block stopped early.
  m[31] = -1.0f;
  // A zero processing-time answer leaves no budget, so only section bit 1 starts.
  fx->m_ProcTimeAnswer = 0;
  const std::vector<float> in = Noise(kFrames, 2, 21);
  std::vector<float> out(2 * kFrames);
  unsigned int bytes = kFrames * 8;
  fx->DoProcessStereo_Block(out.data(), in.data(), &bytes);
  EXPECT_EQ(fx->m_SectionsStarted, 1u << 1);
  EXPECT_EQ(m[31], -1.0f);
  // Even a cut block must clear the running flag.
  EXPECT_EQ(fx->m_Running.load(), 0);
}

struct PathCase {
  unsigned channels;
  int chainType;
  bool renderer;
};

// Lets gtest print a case readably in failure messages.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.channels << " channels, chain type " << c.chainType << (c.renderer ? ", renderer" : "");
}

class PathBlocksTest : public EffectTest, public ::testing::WithParamInterface<PathCase> {};

// Every path on real blocks: finite output, nothing allocated after warm-up.
TEST_P(PathBlocksTest, RunsFiniteAndAllocationFree) {
  const PathCase c = GetParam();
  auto fx = std::make_unique<TestHost>();
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(c.channels);
  // Only the multichannel chain (type 1) writes as many channels as it reads; the others write
  // stereo.
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(c.chainType == 1 ? c.channels : 2);
  ASSERT_TRUE(fx->Initialize(&in, &out, kFrames, kInitFirst, 0, 0, c.chainType, -1));
  fx->m_AmbisonicsOnValue = c.renderer ? 1.0 : 0.0;
  fx->ActivateJK(c.renderer);
  fx->LockForProcess();
  fx->m_Unmuted.store(1);
  fx->PublishHeadphoneLevel();
  // A tracker's pose in the head-pose block: the update rate (word 108) then
  // shows that the renderer ran and took it.
  if (JkSharedMemoryData_t* block = fx->m_Ambisonics.SharedData()) {
    block->live = HeadTrackingData_t{};
    block->live.data[1] = std::cos(0.1f);
    block->live.data[4] = std::sin(0.1f);
  }
  std::vector<float> buffer(static_cast<size_t>(kFrames) * c.channels);
  // Chain type 1 runs the multichannel entry and every other type the stereo block entry, both
  // into the same buffer.
  auto run = [&](const std::vector<float>& x) {
    unsigned int bytes = kFrames * c.channels * 4u;
    if (c.chainType == 1) {
      fx->DoProcessMultiChannel(buffer.data(), x.data(), &bytes);
    } else {
      fx->DoProcessStereo_Block(buffer.data(), x.data(), &bytes);
    }
  };
  // All twenty input blocks are generated before the guard, so building them is not counted as an
  // allocation.
  std::vector<std::vector<float>> inputs;
  for (uint32_t b = 0; b < 20; ++b) inputs.push_back(Noise(kFrames, c.channels, b + 1));
  // Four warm-up blocks run outside the guard, leaving any first-use allocation out of the count.
  for (uint32_t b = 0; b < 4; ++b) run(inputs[b]);
  size_t allocations = 0;
  bool finite = true;
  {
    // The guard counts allocations only within this scope.
    kelto::test::AllocationGuard guard;
    for (uint32_t b = 4; b < 20; ++b) {
      run(inputs[b]);
      for (float v : buffer) finite = finite && std::isfinite(v);
    }
    allocations = guard.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(finite);
  EXPECT_EQ(fx->m_Running.load(), 0);
  const float* m = fx->MeterData();
  ASSERT_NE(m, nullptr);
  if (c.chainType == 1) {
    EXPECT_GT(m[1], 0.0f);  // the sections body writes no input meters
  }
  // Multichannel with more than two channels: the renderer path shows in meter word 108, otherwise
  // a level meter (word 20 for four channels, 19 for six or eight) must be positive; every other
  // path must write 1 into word 31.
  if (c.chainType == 1 && c.channels > 2) {
    if (c.renderer) {
      EXPECT_NE(m[108], 0.0f);
    } else {
      EXPECT_GT(m[c.channels == 4 ? 20u : 19u], 0.0f);
    }
  } else {
    EXPECT_EQ(m[31], 1.0f);
  }
  fx->UnlockForProcess();
}

// Stereo through chain types 0, 2 and 1, then four, six and eight channels through the
// multichannel chain with and without the renderer.
INSTANTIATE_TEST_SUITE_P(Paths, PathBlocksTest,
                         ::testing::Values(PathCase{2, 0, false}, PathCase{2, 2, false}, PathCase{2, 1, false},
                                           PathCase{4, 1, false}, PathCase{6, 1, false}, PathCase{8, 1, false},
                                           PathCase{4, 1, true}, PathCase{6, 1, true}, PathCase{8, 1, true}));

}  // namespace
