// The seven internal presets (their values are checked against the generator
// that writes them), and what a preset load does to the parameter vector.
#include "AmbisonicsV2ParamIds.h"
#include "renderer_test_util.h"
#include "testsupport.h"

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace kelto::test::renderer;

TEST(RendererPresets, ListenerOffsetsAreStoredAsNegativeZero) {
  for (int preset = 0; preset < AMBISONICS_NUM_PRESETS; ++preset) {
    for (int index : {79, 81}) {
      EXPECT_EQ(AmbisonicsV2InternalPresets[preset][index], 0.0);
      EXPECT_TRUE(std::signbit(AmbisonicsV2InternalPresets[preset][index])) << "preset " << preset << " p" << index;
    }
  }
}

// A preset load copies the row as floats. The kept user settings and the
// values the model writes back (calibration angles, limited distances and
// offsets, the shortest direct distance, the dispersion read-back) are
// exempt.
TEST(RendererPresets, LoadCopiesTheRowAsFloats) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  const std::set<int> exempt = {5, 9, 30, 33, 79, 81, 83, 104, 105, 106, 107, 108, 109, 110, 111, 141, 142, 144};
  for (int preset = 0; preset < AMBISONICS_NUM_PRESETS; ++preset) {
    r->SetPresetIndex(preset);
    EXPECT_EQ(r->m_nPresetIndex, preset);
    for (int index = 0; index < AMBISONICS_NUM_PARAMS; ++index) {
      if (exempt.count(index)) continue;
      EXPECT_EQ(r->GetParam(index), static_cast<float>(AmbisonicsV2InternalPresets[preset][index]))
          << "preset " << preset << " p" << index;
    }
  }
}

TEST(RendererPresets, InitLoadsStudio) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_nPresetIndex, 3);
  EXPECT_EQ(r->GetParam(3), -5.0f);
  EXPECT_EQ(r->GetParam(92), 1.0f);
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, -0.25)));
}

TEST(RendererPresets, LoadKeepsSensorTypeAndStereoMutesAsWholeNumbers) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  r->SetParam(9, 0.0f);
  r->InputChannelMute(0, 1);
  r->SetParam(144, 2.9f);
  r->SetPresetIndex(1);
  EXPECT_EQ(r->GetParam(9), 0.0f);
  EXPECT_EQ(r->GetParam(141), 1.0f);
  EXPECT_EQ(r->GetParam(142), 0.0f);
  EXPECT_EQ(r->GetParam(144), 2.0f);
  EXPECT_EQ(currentBank(*r).sensorType, 0);
  EXPECT_EQ(r->GetParam(3), 6.0f);  // the rest is preset 1

  r->SetParam(9, 0.7f);
  r->SetPresetIndex(2);
  EXPECT_EQ(r->GetParam(9), 0.0f);
}

// Renders `blocks` blocks of 256 frames of `in` (6 inputs) with a head turning
// a little per block; returns the output.
std::vector<float> renderTurning(CAmbisonicsV2& r, const std::vector<float>& in, int firstBlock, int blocks) {
  constexpr int kFrames = 256;
  std::vector<float> out(static_cast<std::size_t>(2 * kFrames * blocks));
  for (int b = 0; b < blocks; ++b) {
    HeadTrackingData_t head = yawRecord(0.05f * static_cast<float>(firstBlock + b));
    head.data[0] = 1000.0f * static_cast<float>(firstBlock + b);
    r.ProcessAudio(in.data(), &out[static_cast<std::size_t>(2 * kFrames * b)], kFrames, head.data);
  }
  return out;
}

// A preset load that keeps the user settings in one call ends where reading
// them, loading the preset and setting each again ends: the same parameter
// vector, the same bank for the audio thread and the same output afterwards.
// Covers every preset (and one outside the table) with several sets of user
// settings, a calibration of its own and audio rendered before the change.
TEST(RendererPresets, KeepingLoadEndsWhereSettingTheKeptValuesOneByOneEnds) {
  using namespace AmbiParam;
  struct Setting {
    int index;
    float value;
  };
  const std::vector<std::vector<Setting>> userSettings = {
      {},
      {{kGain, -7.0f}, {kMuteSurroundC, 1.0f}, {kAllReflectionsGain, -3.0f}, {kRoomYawOffset, 20.0f},
       {kHeadCircumferenceCm, 61.0f}, {kSensorType, 0.0f}},
      {{kMuteLeft, 1.0f}, {kStereoDistanceOffset, 0.4f}, {kDownmixBypass, 1.0f}, {kInterauralArcCm, 25.0f},
       {kCenterReflectionTrim, -4.0f}, {kSensorType, 2.0f}, {kRouteRightToThird, 1.0f}, {kMuteSurroundRs, 1.0f}},
      {{kGain, 4.5f}, {kSensorType, 1.7f}, {kMuteRight, 1.0f}, {kMuteSurroundLfe, 1.0f}, {kHeadTrackingOn, 0.0f}},
  };
  const std::vector<float> in = kelto::test::whiteNoise(256 * 6, 21, 0.3);
  const int kCount = static_cast<int>(std::size(m_nOverWrittenInternalParams));
  HeadTrackingData_t calibration = yawRecord(0.3f);
  calibration.data[8] = 1.0f;
  for (int preset = 0; preset <= AMBISONICS_NUM_PRESETS; ++preset) {
    for (std::size_t set = 0; set < userSettings.size(); ++set) {
      SCOPED_TRACE(::testing::Message() << "preset " << preset << ", settings " << set);
      auto oneByOne = makeRenderer(48000, 6, 2);
      auto keeping = makeRenderer(48000, 6, 2);
      ASSERT_TRUE(oneByOne && keeping);
      for (CAmbisonicsV2* r : {oneByOne.get(), keeping.get()}) {
        r->SetCalibrationData(&calibration);
        for (const Setting& s : userSettings[set]) r->SetParam(s.index, s.value);
        renderTurning(*r, in, 0, 3);
      }

      float kept[std::size(m_nOverWrittenInternalParams)];
      for (int i = 0; i < kCount; ++i) kept[i] = oneByOne->GetParam(m_nOverWrittenInternalParams[i]);
      oneByOne->SetPresetIndex(preset);
      for (int i = 0; i < kCount; ++i) oneByOne->SetParam(m_nOverWrittenInternalParams[i], kept[i]);
      AmbisonicsSetPresetIndexKeeping(keeping.get(), preset, m_nOverWrittenInternalParams, kCount);

      EXPECT_EQ(std::memcmp(oneByOne->m_fParams, keeping->m_fParams, sizeof oneByOne->m_fParams), 0);
      // The banks differ only in when each renderer was made.
      cCoefs<float> bankA = currentBank(*oneByOne), bankB = currentBank(*keeping);
      bankA.timeOrigin = bankB.timeOrigin = 0.0f;
      EXPECT_EQ(std::memcmp(&bankA, &bankB, sizeof bankA), 0);
      EXPECT_EQ(oneByOne->m_bCalibrationValid, keeping->m_bCalibrationValid);
      const std::vector<float> a = renderTurning(*oneByOne, in, 3, 12);
      const std::vector<float> b = renderTurning(*keeping, in, 3, 12);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    }
  }
}

TEST(RendererPresets, KeptIndicesOutsideTheVectorAreSkipped) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kGain, -9.0f);
  const int kept[] = {-1, AmbiParam::kGain, AMBISONICS_NUM_PARAMS};
  AmbisonicsSetPresetIndexKeeping(r.get(), 1, kept, 3);
  EXPECT_EQ(r->m_nPresetIndex, 1);
  EXPECT_EQ(r->GetParam(AmbiParam::kGain), -9.0f);
  AmbisonicsSetPresetIndexKeeping(r.get(), 2, nullptr, 5);  // no list: a plain load
  EXPECT_EQ(r->GetParam(AmbiParam::kGain), 0.0f);
}

TEST(RendererPresets, IndicesOutsideTheTableAreIgnored) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  r->SetParam(3, 1.5f);
  for (int preset : {-1, 7, 1000}) {
    AmbisonicsSetPresetIndex(r.get(), preset);
    EXPECT_EQ(r->m_nPresetIndex, 3);
    EXPECT_EQ(r->GetParam(3), 1.5f);
  }
}

}  // namespace
