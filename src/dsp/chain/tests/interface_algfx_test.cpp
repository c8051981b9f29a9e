// The ALGFX_ interface: effect creation by stream name, the interleave layer
// between per-channel records and the effect, parameter forwarding and the
// re-initialisation checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "AlgFx.h"
#include "MyFXWrapper.h"
#include "host_test_support.h"
#include "myfx_fixture.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using kelto::test::chain::FloatFormat;
using hosttest::RemoveAllEffectObjects;

class AlgFx : public ::testing::Test {
 protected:
  void TearDown() override {
    if (effect != nullptr) ALGFX_Uninitialize(effect);
    RemoveAllEffectObjects();
  }

  bool Create(const char* name, unsigned inChannels, unsigned outChannels, unsigned frames = 512,
              unsigned outFrameBytes = 0) {
    in = FloatFormat(inChannels);
    out = FloatFormat(outChannels);
    if (outFrameBytes != 0) out.bytesPerFrame = outFrameBytes;
    return ALGFX_Initialize(&effect, 0, name, &in, &out, nullptr, frames, 0, nullptr, nullptr, 0);
  }
  CMyFXWrapper& Fx() { return *static_cast<CMyFXWrapper*>(static_cast<CMyFX*>(effect)); }

  void* effect = nullptr;
  ALGFX_AUDIO_FORMAT_tag in{};
  ALGFX_AUDIO_FORMAT_tag out{};
};

TEST_F(AlgFx, StreamNamesChooseTheEffect) {
  struct Case {
    const char* name;
    bool created;
    unsigned chainType;
    bool renderer;
  };
  const Case cases[] = {
      {nullptr, true, 0, false},
      {"APORenderA", true, 0, false},
      {"APORenderC", true, 3, true},
      {"aporenderc", false, 0, false},
      {"APORenderC;1", false, 0, false},
      {"Something", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    effect = nullptr;
    ASSERT_EQ(Create(c.name, 2, 2), c.created);
    if (!c.created) {
      EXPECT_EQ(effect, nullptr);
      continue;
    }
    EXPECT_EQ(Fx().m_ChainType.load(), c.chainType);
    EXPECT_EQ(Fx().IsJKActivated(), c.renderer);
    EXPECT_EQ(Fx().m_LockedForProcess, 1) << "the new effect claims the echo-cancel source role";
    EXPECT_TRUE(ALGFX_Uninitialize(effect));
    effect = nullptr;
    RemoveAllEffectObjects();
  }
}

TEST_F(AlgFx, CreationRefusesReservedArgumentsAndZeroFrames) {
  in = FloatFormat(2);
  out = FloatFormat(2);
  int dummy = 0;
  EXPECT_FALSE(ALGFX_Initialize(&effect, 0, "APORenderC", &in, &out, &dummy, 512, 0, nullptr, nullptr, 0));
  EXPECT_FALSE(ALGFX_Initialize(&effect, 0, "APORenderC", &in, &out, nullptr, 512, 1, nullptr, nullptr, 0));
  EXPECT_FALSE(ALGFX_Initialize(&effect, 0, "APORenderC", &in, &out, nullptr, 512, 0, &dummy, nullptr, 0));
  EXPECT_FALSE(ALGFX_Initialize(&effect, 0, "APORenderC", &in, &out, nullptr, 512, 0, nullptr, nullptr, 1));
  EXPECT_FALSE(ALGFX_Initialize(&effect, 0, "APORenderC", &in, &out, nullptr, 0, 0, nullptr, nullptr, 0));
  EXPECT_FALSE(ALGFX_Initialize(&effect, 1, "APORenderC", &in, &out, nullptr, 512, 0, nullptr, nullptr, 0));
  EXPECT_FALSE(ALGFX_Initialize(&effect, 0, "APORenderC", nullptr, &out, nullptr, 512, 0, nullptr, nullptr, 0));
  ALGFX_AUDIO_FORMAT_tag sixteen = FloatFormat(2);
  sixteen.bitsPerSample = 16;
  EXPECT_FALSE(ALGFX_Initialize(&effect, 0, "APORenderC", &sixteen, &out, nullptr, 512, 0, nullptr, nullptr, 0));
  EXPECT_EQ(effect, nullptr);
}

TEST_F(AlgFx, EightInputRecordsInTwoOutputRecordsOut) {
  // The caller's output buffer is 8 channels wide; only channels 0 and 1 are
  // the effect's, so the output format keeps the caller's frame size.
  ASSERT_TRUE(Create("APORenderC", 8, 2, 512, 32));
  ASSERT_TRUE(ALGFX_SetParameter(effect, 2, 0.0));  // unmuted
  const unsigned frames = 256;
  const auto s = kelto::test::sine(frames, 500, 48000, 0.3);
  std::vector<float> input(frames * 8, 0.0f);
  for (unsigned f = 0; f < frames; ++f)
    for (unsigned c = 0; c < 8; ++c) input[f * 8 + c] = c < 2 ? s[f] : 0.01f * static_cast<float>(c);
  std::vector<float> output(frames * 8, 7.0f);

  QAAPO_CHANNEL_INFO_tag inRecords[8] = {};
  QAAPO_CHANNEL_INFO_tag outRecords[2] = {};
  for (unsigned c = 0; c < 8; ++c) inRecords[c] = {1, 0, input.data() + c, frames, 0, 0};
  for (unsigned c = 0; c < 2; ++c) outRecords[c] = {1, 0, output.data() + c, frames, 0, 0};
  for (int b = 0; b < 4; ++b) ASSERT_TRUE(ALGFX_Process(effect, inRecords, outRecords));

  double energy = 0.0;
  for (unsigned f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < 2; ++c) {
      ASSERT_TRUE(std::isfinite(output[f * 8 + c]));
      energy += static_cast<double>(output[f * 8 + c]) * static_cast<double>(output[f * 8 + c]);
    }
    for (unsigned c = 2; c < 8; ++c) ASSERT_EQ(output[f * 8 + c], 7.0f) << "channel " << c << " is not the effect's";
  }
  EXPECT_GT(energy, 0.0);
}

TEST_F(AlgFx, InterleaveBuffersGrowOnceForALargerBlock) {
  ASSERT_TRUE(Create("APORenderA", 2, 2, 512));
  EXPECT_EQ(kelto::chain::interleaveInputCapacity(), 2u * 2048u * 4u);
  EXPECT_EQ(kelto::chain::interleaveOutputCapacity(), 2u * 2048u * 4u);
  const unsigned frames = 4096;
  std::vector<float> input(frames * 2, 0.1f);
  std::vector<float> output(frames * 2, 0.0f);
  QAAPO_CHANNEL_INFO_tag inRecords[2] = {{1, 0, input.data(), frames, 0, 0}, {1, 0, input.data() + 1, frames, 0, 0}};
  QAAPO_CHANNEL_INFO_tag outRecords[2] = {{1, 0, output.data(), frames, 0, 0},
                                          {1, 0, output.data() + 1, frames, 0, 0}};
  ASSERT_TRUE(ALGFX_Process(effect, inRecords, outRecords));
  EXPECT_EQ(kelto::chain::interleaveInputCapacity(), frames * 2u * 4u);
  EXPECT_EQ(kelto::chain::interleaveOutputCapacity(), frames * 2u * 4u);
  {
    kelto::test::AllocationGuard guard;
    ASSERT_TRUE(ALGFX_Process(effect, inRecords, outRecords));
    EXPECT_EQ(guard.count(), 0u);
  }
  for (float v : output) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(AlgFx, ProcessRefusesMissingArguments) {
  ASSERT_TRUE(Create("APORenderA", 2, 2));
  QAAPO_CHANNEL_INFO_tag records[2] = {};
  EXPECT_FALSE(ALGFX_Process(nullptr, records, records));
  EXPECT_FALSE(ALGFX_Process(effect, nullptr, records));
  EXPECT_FALSE(ALGFX_Process(effect, records, nullptr));
  EXPECT_TRUE(ALGFX_Process(effect, records, records)) << "zero frames and no buffers: nothing to do";
}

TEST_F(AlgFx, ParametersReachTheEffect) {
  ASSERT_TRUE(Create("APORenderA", 2, 2));
  EXPECT_TRUE(ALGFX_SetParameter(effect, 27, -6.0));
  double trim = 0;
  ASSERT_TRUE(Fx().GetTrimOutput(&trim));
  EXPECT_NEAR(trim, -6.0, 1e-5);

  const uint32_t ids[] = {335, 27, 99999};
  const double values[] = {0.0, -3.0, 1.0};
  EXPECT_FALSE(ALGFX_SetParametersArray(effect, ids, values, 0)) << "count 0 calls nothing";
  EXPECT_FALSE(ALGFX_SetParametersArray(nullptr, ids, values, 3));
  EXPECT_TRUE(ALGFX_SetParametersArray(effect, ids, values, 3)) << "the OR of the answers";
  EXPECT_FALSE(Fx().GetFadeOnSilentEnable());
  ASSERT_TRUE(Fx().GetTrimOutput(&trim));
  EXPECT_NEAR(trim, -3.0, 1e-5);
  EXPECT_FALSE(ALGFX_SetParametersArray(effect, ids + 2, values + 2, 1)) << "an unknown id alone";

  double value = -1;
  EXPECT_TRUE(ALGFX_GetParameterDefault(effect, 323, value));
  EXPECT_EQ(value, 100.0);
  EXPECT_FALSE(ALGFX_SetParameter(nullptr, 27, 0.0));
  EXPECT_FALSE(ALGFX_GetParameterDefault(nullptr, 323, value));

  EXPECT_TRUE(ALGFX_Smoothing_Begin(effect, 1));
  EXPECT_EQ(Fx().m_Hold.load(), 1);
  EXPECT_TRUE(ALGFX_Smoothing_Begin(effect, 0));
  EXPECT_EQ(Fx().m_Hold.load(), 0);
  EXPECT_FALSE(ALGFX_Smoothing_Begin(nullptr, 1));
}

TEST_F(AlgFx, ReinitialisationNeedsEqualFormatsAndNoReservedArguments) {
  ASSERT_TRUE(Create("APORenderA", 2, 2));
  ALGFX_AUDIO_FORMAT_tag a = FloatFormat(2, 44100);
  ALGFX_AUDIO_FORMAT_tag b = a;
  b.bytesPerFrame = 64;  // not compared
  int dummy = 0;
  EXPECT_TRUE(ALGFX_Reinitialize(effect, &a, &b, nullptr, 256, nullptr, 0, nullptr));
  EXPECT_EQ(Fx().m_InputFormat.sampleRate, 44100u);
  EXPECT_EQ(Fx().m_ChainType.load(), 0u);
  EXPECT_FALSE(ALGFX_Reinitialize(effect, &a, &b, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(ALGFX_Reinitialize(effect, &a, &b, &dummy, 256, nullptr, 0, nullptr));
  EXPECT_FALSE(ALGFX_Reinitialize(effect, &a, &b, nullptr, 256, nullptr, 1, nullptr));
  EXPECT_FALSE(ALGFX_Reinitialize(effect, &a, &b, nullptr, 256, nullptr, 0, &a));
  EXPECT_FALSE(ALGFX_Reinitialize(nullptr, &a, &b, nullptr, 256, nullptr, 0, nullptr));
  b.sampleRate = 48000;
  EXPECT_FALSE(ALGFX_Reinitialize(effect, &a, &b, nullptr, 256, nullptr, 0, nullptr));

  // Mode 3 re-runs a first initialisation of the same object.
  ALGFX_AUDIO_FORMAT_tag c = FloatFormat(2, 96000);
  EXPECT_TRUE(ALGFX_Initialize(effect, 3, nullptr, &c, &c, nullptr, 0, 512, nullptr, nullptr, 0));
  EXPECT_EQ(Fx().m_InputFormat.sampleRate, 96000u);
  EXPECT_FALSE(ALGFX_Initialize(effect, 3, nullptr, &c, &c, nullptr, 0, 0, nullptr, nullptr, 0));
  EXPECT_FALSE(ALGFX_Initialize(effect, 3, nullptr, &a, &c, nullptr, 0, 512, nullptr, nullptr, 0));
}

TEST_F(AlgFx, FormatsCompareWithoutTheirFrameSize) {
  ALGFX_AUDIO_FORMAT_tag a = FloatFormat(2);
  ALGFX_AUDIO_FORMAT_tag b = a;
  b.bytesPerFrame = 99;
  EXPECT_TRUE(kelto::chain::areFormatsEqual(&a, &b));
  EXPECT_FALSE(kelto::chain::areFormatsEqual(&a, nullptr));
  uint32_t ALGFX_AUDIO_FORMAT_tag::*fields[] = {
      &ALGFX_AUDIO_FORMAT_tag::formatTag,     &ALGFX_AUDIO_FORMAT_tag::sampleType,
      &ALGFX_AUDIO_FORMAT_tag::channels,      &ALGFX_AUDIO_FORMAT_tag::sampleRate,
      &ALGFX_AUDIO_FORMAT_tag::bitsPerSample, &ALGFX_AUDIO_FORMAT_tag::bytesPerSample};
  for (auto field : fields) {
    ALGFX_AUDIO_FORMAT_tag c = a;
    c.*field += 1;
    EXPECT_FALSE(kelto::chain::areFormatsEqual(&a, &c));
  }
}

TEST_F(AlgFx, UninitialiseAndTheUnsupportedFunctions) {
  ASSERT_TRUE(Create("APORenderC", 2, 2));
  EXPECT_TRUE(ALGFX_Uninitialize(effect));
  effect = nullptr;
  EXPECT_EQ(kelto::chain::interleaveInputCapacity(), 0u);
  EXPECT_FALSE(ALGFX_Uninitialize(nullptr));
  double v = 0;
  EXPECT_FALSE(ALGFX_Enable(nullptr, 1));
  EXPECT_FALSE(ALGFX_GetParameter(nullptr, 1, &v));
  EXPECT_FALSE(ALGFX_GetParametersArray(nullptr, nullptr, nullptr, 0));
  EXPECT_FALSE(ALGFX_GetFXInfo(nullptr, nullptr));
  EXPECT_FALSE(ALGFX_GetAPIInfo(nullptr));
  bool existed = false;
  ASSERT_TRUE(ALGSYS_GlobalObject_Create(RENDER_STREAM_GLOBAL_OBJECT_NAME, &existed));
  EXPECT_FALSE(existed) << "the echo-cancel claim was released";
  ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME);
}

// Plays a steady tone on the front pair of an eight-channel stream through an
// effect, block after block, and keeps both output channels.
class TonePlayer {
 public:
  static constexpr unsigned kRate = 48000;
  static constexpr unsigned kFrames = 512;
  static constexpr unsigned kChannels = 8;

  explicit TonePlayer(void* effect) : m_effect(effect), m_in(kFrames * kChannels, 0.0f), m_block(kFrames * 2, 0.0f) {
    for (unsigned c = 0; c < kChannels; ++c) m_inRecords[c] = {1, 0, m_in.data() + c, kFrames, 0, 0};
    for (unsigned c = 0; c < 2; ++c) m_outRecords[c] = {1, 0, m_block.data() + c, kFrames, 0, 0};
  }

  void PlayBlock() {
    for (unsigned f = 0; f < kFrames; ++f, ++m_frame) {
      const double t = static_cast<double>(m_frame) / kRate;
      const auto x = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
      m_in[f * kChannels] = x;
      m_in[f * kChannels + 1] = x;
    }
    ASSERT_TRUE(ALGFX_Process(m_effect, m_inRecords, m_outRecords));
    m_out.insert(m_out.end(), m_block.begin(), m_block.end());
  }
  // The blocks an audio device asks for in `ms`, carrying the part of a block
  // that is left over into the next call.
  void PlayFor(unsigned ms) {
    m_owedFrames += ms * (kRate / 1000);
    for (; m_owedFrames >= kFrames; m_owedFrames -= kFrames) PlayBlock();
  }

  std::size_t Frames() const { return m_out.size() / 2; }
  // The largest change between neighbouring samples of either output channel
  // from frame `from` (its step from the frame before) up to frame `to`.
  float LargestStep(std::size_t from, std::size_t to) const {
    float largest = 0.0f;
    for (std::size_t f = std::max<std::size_t>(from, 1); f < to; ++f)
      for (std::size_t c = 0; c < 2; ++c)
        largest = std::max(largest, std::fabs(m_out[2 * f + c] - m_out[2 * (f - 1) + c]));
    return largest;
  }

 private:
  void* m_effect;
  std::vector<float> m_in;
  std::vector<float> m_block;
  std::vector<float> m_out;
  QAAPO_CHANNEL_INFO_tag m_inRecords[kChannels] = {};
  QAAPO_CHANNEL_INFO_tag m_outRecords[2] = {};
  uint64_t m_frame = 0;
  unsigned m_owedFrames = 0;
};

// While a player is set here, the preset hold's wait does not sleep: the
// blocks an audio device would ask for in that time are played instead.
TonePlayer* g_playerDuringWaits = nullptr;
void PlayInsteadOfSleeping(unsigned ms) {
  if (g_playerDuringWaits != nullptr) g_playerDuringWaits->PlayFor(ms);
}

class AlgFxPlaying : public AlgFx {
 protected:
  void SetUp() override {
    kelto::dsp::PlatformHooks hooks;
    hooks.sleep = &PlayInsteadOfSleeping;
    kelto::dsp::InstallPlatform(hooks);
  }
  void TearDown() override {
    g_playerDuringWaits = nullptr;
    AlgFx::TearDown();
    kelto::algsys::installDspPlatform();
  }

  // The tone through the headphone chain in room 0, a second of it played.
  void StartTone() {
    ASSERT_TRUE(Create("APORenderC", TonePlayer::kChannels, 2, TonePlayer::kFrames));
    for (const auto& [id, value] : {std::pair{2u, 0.0}, {2040u, 1.0}, {2041u, 0.0}, {2046u, 0.0}})
      ASSERT_TRUE(ALGFX_SetParameter(effect, id, value)) << id;
    player.emplace(effect);
    g_playerDuringWaits = &*player;
    player->PlayFor(1000);
  }

  // Plays on for three quarters of a second: from `start` on no step between
  // samples may stand well above the tone's own, before or after.
  void ExpectNoClickSince(std::size_t start) {
    constexpr std::size_t kQuarterSecond = TonePlayer::kRate / 4;
    player->PlayFor(500);
    const std::size_t settled = player->Frames();
    player->PlayFor(250);
    const float steady =
        std::max(player->LargestStep(start - kQuarterSecond, start), player->LargestStep(settled, player->Frames()));
    ASSERT_GT(steady, 0.0f) << "the tone is heard";
    EXPECT_LE(player->LargestStep(start, settled), 3.0f * steady) << "steady step " << steady;
  }

  std::optional<TonePlayer> player;
};

// A listening mode is a room preset (2041), applied under the preset hold as
// a preset from the store is; the renderer's gain (2046) or the output trim
// (27) may come with it. The
// hold fades the output out, hands every module over and fades it in again, so
// the change itself must not be heard: no step between samples well above the
// tone's own, before the change or after it.
TEST_F(AlgFxPlaying, AListeningModeOrGainChangeUnderThePresetHoldMakesNoClick) {
  ASSERT_NO_FATAL_FAILURE(StartTone());
  struct Change {
    const char* what;
    std::vector<std::pair<uint32_t, double>> values;
  };
  const Change changes[] = {
      {"the hold alone", {}},
      {"room 0 to 1", {{2041, 1.0}}},
      {"room 1 to 2", {{2041, 2.0}}},
      {"room 2 to 0", {{2041, 0.0}}},
      {"gain 0 to +6 dB", {{2046, 6.0}}},
      {"output trim 0 to -6 dB", {{27, -6.0}}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const std::size_t start = player->Frames();
    ASSERT_TRUE(ALGFX_Smoothing_Begin(effect, 1));
    for (const auto& [id, value] : c.values) ASSERT_TRUE(ALGFX_SetParameter(effect, id, value)) << id;
    ASSERT_TRUE(ALGFX_Smoothing_Begin(effect, 0));
    ExpectNoClickSince(start);
  }
}

// A second hold that comes while the output is still fading in after the
// first, or a fade-out that is asked for again, carries on from the gain the
// output has at that moment: the room changes twice, and the only steps are
// the tone's own.
TEST_F(AlgFxPlaying, AHoldDuringTheLastOnesFadeInContinuesFromItsGain) {
  ASSERT_NO_FATAL_FAILURE(StartTone());
  double room = 0.0;
  for (const unsigned gapMs : {0u, 11u, 22u, 43u}) {
    SCOPED_TRACE("second hold " + std::to_string(gapMs) + " ms after the first");
    const std::size_t start = player->Frames();
    for (int hold = 0; hold < 2; ++hold) {
      room = room == 1.0 ? 2.0 : 1.0;
      ASSERT_TRUE(ALGFX_Smoothing_Begin(effect, 1));
      ASSERT_TRUE(ALGFX_SetParameter(effect, 2041, room));
      ASSERT_TRUE(ALGFX_Smoothing_Begin(effect, 0));
      if (hold == 0) player->PlayFor(gapMs);
    }
    ExpectNoClickSince(start);
  }
}

}  // namespace
