// The seven internal presets (their values are checked against the generator
// that writes them), and what a preset load does to the parameter vector.
#include "renderer_test_util.h"

#include <cmath>
#include <set>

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
