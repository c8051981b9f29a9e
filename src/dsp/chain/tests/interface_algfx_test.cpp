// The ALGFX_ interface: effect creation by stream name, the interleave layer
// between per-channel records and the effect, parameter forwarding and the
// re-initialisation checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "AlgFx.h"
#include "MyFXWrapper.h"
#include "host_test_support.h"
#include "myfx_fixture.h"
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

}  // namespace
