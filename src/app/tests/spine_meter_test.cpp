// The meter reader and the head-pose block against blocks that another
// process writes, as the service's DSP and renderer do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "MeterIPCWrapper.h"
#include "testsupport.h"

namespace {

constexpr const char* kMeterSegment = "Global\\Meter_QuorAudioTypeC";

// Writes meter words from another process, as the DSP does.
int writeMeters(const std::function<void(float*)>& write) {
  // The child attaches to the meter block with its own CMeterIPC and runs the writer there. Its
  // result is 1 when Initialize fails and 0 once the writer has run, so callers compare it with 0
  // before they read what the writer left in the shared words.
  return kelto::test::runInChild([&] {
    CMeterIPC dsp;
    if (!dsp.Initialize(kMeterCount, kMeterBlockName, 0, 1, -1, 0)) return 1;
    write(dsp.GetData());
    return 0;
  });
}

class Meters : public ::testing::Test {
 protected:
  // Both blocks are removed after every test. Each test's reader then attaches to a block without
  // the words an earlier test wrote, which the all-zero expectations of the first test rely on.
  void TearDown() override {
    kelto::algsys::removeSharedMemory(kMeterSegment);
    kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
  }
};

// The reader attaches as soon as it is constructed, with no writer involved. Every pose word, the
// update rate and the surround sum then read 0, and a rate of 0 counts as untracked.
TEST_F(Meters, ABlockTheApplicationCreatesReadsZero) {
  MeterIPCWrapper reader;
  ASSERT_TRUE(reader.isAttached());
  const CHEadMeters m = reader.getData();
  for (float v : m.headData.data) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(m.updateRate, 0.0f);
  EXPECT_FALSE(MeterIPCWrapper::isTracked(m));
  EXPECT_EQ(reader.getSurroundChannelsSumm(), 0.0f);
}

// As traced by the expectations, words 109 to 115 land in headData.data[1] to data[7], while
// data[0] and data[8] to data[11] stay 0. Word 108 becomes updateRate. The 5.0 in word 0 shows
// that the other meters never reach the pose.
TEST_F(Meters, DecodesThePoseAndUpdateRateTheDspPublishes) {
  MeterIPCWrapper reader;
  ASSERT_EQ(writeMeters([](float* w) {
              const float pose[] = {0.7071f, 0.0f, 0.7071f, 0.0f, 0.1f, -0.2f, 0.5f};
              std::memcpy(&w[109], pose, sizeof pose);
              w[108] = 30.0f;
              w[0] = 5.0f;  // another meter, not part of the pose
            }),
            0);
  const CHEadMeters m = reader.getData();
  const float expected[12] = {0, 0.7071f, 0.0f, 0.7071f, 0.0f, 0.1f, -0.2f, 0.5f, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m.headData.data[i], expected[i]) << i;
  EXPECT_EQ(m.updateRate, 30.0f);
}

// A rate of exactly 20.0 is untracked and 20.01 is tracked, so the bound is strict. Zero,
// negative, NaN and infinite rates are all untracked. Each case rewrites word 108 from a new child
// before reading.
TEST_F(Meters, TheHeadCountsAsTrackedOnlyAboveTwentyPosesASecond) {
  MeterIPCWrapper reader;
  struct Case {
    float rate;
    bool tracked;
  } cases[] = {{20.0f, false}, {20.01f, true}, {0.0f, false}, {-5.0f, false}, {NAN, false}, {INFINITY, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(writeMeters([&](float* w) { w[108] = c.rate; }), 0);
    EXPECT_EQ(MeterIPCWrapper::isTracked(reader.getData()), c.tracked) << c.rate;
  }
}

// NaN and both infinities in pose words 109, 110 and 113 come out finite. A NaN in surround word
// 117 makes getSurroundChannelsSumm return 0.
TEST_F(Meters, WordsThatAreNoNumbersReadAsZero) {
  MeterIPCWrapper reader;
  ASSERT_EQ(writeMeters([](float* w) {
              w[109] = NAN;
              w[110] = INFINITY;
              w[113] = -INFINITY;
              w[117] = NAN;
            }),
            0);
  const CHEadMeters m = reader.getData();
  for (float v : m.headData.data) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(reader.getSurroundChannelsSumm(), 0.0f);
}

// Word 117 keeps its value over repeated reads. initMeter clears it in the shared block itself,
// not just in the reader, which a freshly attached child confirms by reading 0.
TEST_F(Meters, SurroundLatchReadsUntilTheApplicationClearsIt) {
  MeterIPCWrapper reader;
  ASSERT_EQ(writeMeters([](float* w) { w[117] = 1.0f; }), 0);
  EXPECT_EQ(reader.getSurroundChannelsSumm(), 1.0f);
  EXPECT_EQ(reader.getSurroundChannelsSumm(), 1.0f);
  reader.initMeter();
  EXPECT_EQ(reader.getSurroundChannelsSumm(), 0.0f);
  // The DSP sees the cleared word.
  EXPECT_EQ(kelto::test::runInChild([] {
              CMeterIPC dsp;
              return dsp.Initialize(kMeterCount, kMeterBlockName, 0, 1, -1, 0) && dsp.GetData()[117] == 0.0f ? 0 : 1;
            }),
            0);
}

// Writes the child makes are visible through this process's mapping at once. Closing a handle
// keeps the contents, so a reopen finds both calibration and live words as the child left them. A
// null handle makes CloseSharedmemory return false.
TEST_F(Meters, HeadPoseBlockKeepsTheRenderersCalibrationAcrossApplicationRuns) {
  ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
  JkSharedMemoryData_t* block = nullptr;
  ASSERT_TRUE(OpenSharedmemory(&handle, &block));
  ASSERT_NE(block, nullptr);
  // The renderer stores its calibration from its own process.
  ASSERT_EQ(kelto::test::runInChild([] {
              ALGSYS_SHAREDMEM_HANDLE h = nullptr;
              JkSharedMemoryData_t* b = nullptr;
              if (!OpenSharedmemory(&h, &b)) return 1;
              b->calibration.data[1] = 0.9f;
              b->calibration.data[8] = 1.0f;
              b->live.data[1] = 0.5f;
              return CloseSharedmemory(h) ? 0 : 2;
            }),
            0);
  EXPECT_EQ(block->calibration.data[1], 0.9f);
  EXPECT_TRUE(CloseSharedmemory(handle));
  EXPECT_FALSE(CloseSharedmemory(nullptr));

  // The next application run attaches the block as it was.
  ASSERT_TRUE(OpenSharedmemory(&handle, &block));
  EXPECT_EQ(block->calibration.data[1], 0.9f);
  EXPECT_EQ(block->calibration.data[8], 1.0f);
  EXPECT_EQ(block->live.data[1], 0.5f);
  EXPECT_TRUE(CloseSharedmemory(handle));
}

}  // namespace
