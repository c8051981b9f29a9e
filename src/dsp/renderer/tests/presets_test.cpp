// The seven internal presets against the tabulated values, and what a preset
// load does to the parameter vector.
#include "renderer_test_util.h"

#include <cmath>
#include <set>

namespace {

using namespace kelto::test::renderer;

struct IndexValue {
  int index;
  double value;
};
struct DifferingRow {
  int index;
  double values[7];
};

// Values every preset shares.
const IndexValue kShared[] = {
    {4, 32}, {8, 20000}, {9, 1}, {10, 55}, {11, 0.1}, {12, 180}, {14, 20}, {15, 100},
    {18, 1}, {19, 1}, {22, 0.83}, {24, 1}, {26, 1}, {27, 1}, {28, 1}, {30, 0.391345},
    {32, 45}, {33, 9.53022}, {34, 9.870008}, {35, 3.09}, {36, 5}, {37, 2.100813}, {38, 4.32}, {39, 0.514284},
    {40, 0.618}, {41, 0.618}, {42, 0.900934}, {44, 5.339512}, {45, 3.3}, {46, 2.039512}, {47, 1.260488}, {48, 4.32},
    {49, 0.696941}, {50, 0.8}, {51, 0.871177}, {52, 0.918298}, {55, 0.75}, {56, 0.75}, {57, 0.75}, {58, 0.75},
    {65, 1}, {66, -90}, {67, 1}, {68, 25}, {72, 3.3}, {73, 1585}, {75, -200}, {76, 0.7},
    {85, 1}, {86, 1}, {87, 3}, {89, 1}, {93, 1}, {94, 1}, {95, 1}, {96, 1},
    {97, 1}, {101, -170}, {102, 0.0005}, {119, 1}, {122, -2.5}, {124, 1}, {134, 1}, {140, -30},
    {146, 1}, {151, 1}, {153, 1}, {156, 0.2}, {164, 10000}, {165, 5}, {166, 20}, {167, 1},
    {168, 1}, {169, 5.89}, {170, 0.56}, {171, 1}, {174, 1}, {175, 8}, {176, 1}, {178, 20},
    {179, -1.2}, {180, 6000}, {181, 2.2}, {182, 1}, {183, 1}, {184, 2.3}, {185, 85}, {186, 0.75},
    {187, 20}, {190, 0.23}, {195, 1}, {198, 2}, {201, 1}, {202, 5}, {203, 255}, {204, 1},
    {205, 1}, {226, 21.65}, {227, 9.84}, {232, 100}, {233, 260}, {235, 160}, {239, 1}, {240, 0.5},
};
// The parameters that differ between presets, presets 0..6.
const DifferingRow kDiffering[] = {
    {2, {1, 1, 1, 1, 0, 0, 1}},
    {3, {3, 6, 0, -5, 3, 1, -2.5}},
    {5, {0, 0, -0.01, 0, 0, 0, 0}},
    {7, {4000, 5000, 10000, 4000, 5000, 4000, 4000}},
    {59, {0, -6, 0, 0, -6, 0, 0}},
    {60, {0, -6, 0, 0, -6, 0, 0}},
    {61, {0, -6, 0, 0, -6, 0, 0}},
    {62, {0, -7, 0, 0, -7, 0, 0}},
    {63, {0, -7, 0, 0, -7, 0, 0}},
    {64, {0, -12, 0, 0, -12, 0, 0}},
    {88, {0, 1, 1, 0, 0, 0, 0}},
    {91, {2, 1, 2, 1, 2, 1, 1}},
    {92, {29, 17, 1, 1, 17, 1, 1}},
    {99, {2.5, 1.5, 1.2, 1.2, 1.5, 1.2, 1.2}},
    {103, {-1, -0.22, -0.22, -0.22, -0.22, -0.22, -0.22}},
    {111, {3, 1.5, 0, 0, 2.5, 0, 0}},
    {112, {55, 55, 50, 60, 70, 60, 60}},
    {115, {24.2, 61.7, 3, 3, 61.7, 3, 3}},
    {121, {60, 150, 60, 60, 150, 60, 60}},
    {123, {-2, -5, -2, -2, -5, -2, -2}},
    {125, {75, 15, 8, 25, 20, 70, 25}},
    {135, {-4, -6, -1, 0, -3, 0, 0}},
    {136, {-3, -6, 0, 0, -3, 0, 0}},
    {137, {0, -6, 0, 0, -3, 0, 0}},
    {138, {-6, -8, 0, 0, -7, 0, 0}},
    {139, {75, 75, 90, 90, 75, 90, 90}},
    {152, {1, 1, 0, 0, 1, 0, 0}},
    {158, {0, 9, 0, 0, 9, 0, 0}},
    {177, {5200, 6030, 6000, 5200, 6030, 5200, 5200}},
    {191, {5, 60, 100, 100, 60, 100, 100}},
    {192, {0.708, 0.184, 0.708, 0.708, 0.184, 0.708, 0.708}},
    {217, {332.5, 332.208282, 335.000031, 330.000031, 324.665833, 330.000031, 330.000031}},
    {219, {27.500008, 27.79174, 24.999996, 29.999994, 35.334183, 29.999994, 29.999994}},
    {220, {217.500015, 217.843353, 225.000015, 225.000015, 217.843353, 225.000015, 225.000015}},
    {221, {142.5, 142.156662, 135, 135, 142.156662, 135, 135}},
    {245, {3, 6, 0, -5, 3, 1, -4}},
};

double expectedPreset(int preset, int index) {
  for (const auto& s : kShared) {
    if (s.index == index) return s.value;
  }
  for (const auto& d : kDiffering) {
    if (d.index == index) return d.values[preset];
  }
  return 0.0;
}

TEST(RendererPresets, TablesHoldTheTabulatedValues) {
  EXPECT_EQ(std::size(kShared), 104u);
  EXPECT_EQ(std::size(kDiffering), 36u);
  for (int preset = 0; preset < AMBISONICS_NUM_PRESETS; ++preset) {
    for (int index = 0; index < AMBISONICS_NUM_PARAMS; ++index) {
      const double expected = expectedPreset(preset, index);
      const double actual = AmbisonicsV2InternalPresets[preset][index];
      // p217..p221 are tabulated at float precision; all others exactly.
      if (index >= 217 && index <= 221) {
        EXPECT_EQ(static_cast<float>(actual), static_cast<float>(expected)) << "preset " << preset << " p" << index;
      } else {
        EXPECT_EQ(actual, expected) << "preset " << preset << " p" << index;
      }
    }
  }
}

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
