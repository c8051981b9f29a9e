/*
 * Exercises the libgazetrack C interface end to end with synthetic camera frames. Each test builds
 * a dark BGRA buffer holding one lit square, passes it to HeadTrackerProcessFrame and reads the
 * pose back from the live record of a zeroed shared-memory block. The fixture binds a fresh handle
 * to that block and asks for a 640x480 RGBA output image before each test, then releases the
 * handle after it. The checks read slots 1 to 4 of the live record as a quaternion, 5 to 7 as
 * position, 8 as status, 9 as yaw and 11 as pitch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gazetrack.h"

namespace {

// A dark BGRA frame with a lit square centred at (cx, cy).
struct Frame {
  // Every byte starts at 10, alpha included, so only the lit square gets alpha 255. With w=640,
  // cx=480 and half=60, the lit pixels are columns 420 to 540 and rows 180 to 300, a 121-pixel
  // square.
  Frame(int w, int h, int cx, int cy, int half, unsigned char level = 230) : pixels(std::size_t(w) * h * 4, 10) {
    for (int y = cy - half; y <= cy + half; ++y)
      for (int x = cx - half; x <= cx + half; ++x) {
        // Squares that run past an edge are clipped here instead of being written outside the
        // buffer, so a partly visible head can still be drawn.
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        unsigned char* p = &pixels[(std::size_t(y) * w + x) * 4];
        p[0] = p[1] = p[2] = level;
        p[3] = 255;
      }
    // The record points into pixels, so it stays valid only while this Frame lives and its vector
    // is not resized.
    record = {h, w, HEADTRACKER_FORMAT_BGRA, 0, pixels.data()};
  }
  std::vector<unsigned char> pixels;
  HeadTrackerImage_t record{};
};

class GazeTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The block is cleared first so that any nonzero value seen afterwards was written by the
    // tracker.
    std::memset(&block, 0, sizeof block);
    handle = HeadTrackerInit(&block, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HeadTrackerSetOutputImageParams(handle, 640, 480, HEADTRACKER_FORMAT_RGBA, 0), 1);
  }
  void TearDown() override { HeadTrackerRelease(handle); }

  // Slots 9 and 11 are the yaw and pitch that the thresholds below (15, 10, 0.5) are measured
  // against.
  float yaw() const { return block.live.data[9]; }
  float pitch() const { return block.live.data[11]; }

  JkSharedMemoryData_t block{};
  HEADTRACKER_HANDLE handle = nullptr;
};

TEST_F(GazeTrack, ALitHeadWritesAValidLivePoseAndLeavesTheCalibrationAlone) {
  // Nonzero calibration values that the tracker must leave alone; the last two checks read them
  // back.
  block.calibration.data[8] = 1.0f;
  block.calibration.data[1] = 0.5f;
  Frame frame(640, 480, 480, 240, 60);
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &frame.record), 1);
  const float* p = block.live.data;
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(std::isfinite(p[i])) << i;
  // The four values in slots 1 to 4 must form a unit quaternion.
  EXPECT_NEAR(p[1] * p[1] + p[2] * p[2] + p[3] * p[3] + p[4] * p[4], 1.0, 1e-5);
  EXPECT_GE(p[1], -1.0f);
  EXPECT_LE(p[1], 1.0f);
  // Status 1.0 marks the live pose as valid.
  EXPECT_EQ(p[8], 1.0f);
  EXPECT_GT(yaw(), 15.0f) << "a head right of centre turns the yaw";
  // The square is centred on row 240 of 480, so pitch must stay within 0.5 of zero.
  EXPECT_NEAR(pitch(), 0.0f, 0.5f);
  EXPECT_EQ(block.calibration.data[1], 0.5f);
  EXPECT_EQ(block.calibration.data[8], 1.0f);
}

TEST_F(GazeTrack, PoseFollowsWhereTheHeadIs) {
  struct Case {
    int cx, cy;
    int yawSign, pitchSign;
  } cases[] = {{100, 240, -1, 0}, {540, 240, 1, 0}, {320, 80, 0, 1}, {320, 400, 0, -1}};
  for (const Case& c : cases) {
    Frame frame(640, 480, c.cx, c.cy, 40);
    ASSERT_EQ(HeadTrackerProcessFrame(handle, &frame.record), 1);
    // Angles under 0.5 in size count as zero, so a head centred on one axis must show no turn
    // about that axis.
    auto sign = [](float v) { return std::fabs(v) < 0.5f ? 0 : (v > 0 ? 1 : -1); };
    EXPECT_EQ(sign(yaw()), c.yawSign) << c.cx << "," << c.cy;
    EXPECT_EQ(sign(pitch()), c.pitchSign) << c.cx << "," << c.cy;
  }
}

// The live record is in the listener's frame (x right, y front, z up): the
// camera in front of the listener sees a head of the usual size 0.7 m behind
// it, which is the renderer's resting place for a camera user; turns are about
// the vertical, nods about the ear axis.
TEST_F(GazeTrack, PoseIsInTheListenersFrame) {
  const float* p = block.live.data;
  Frame centred(640, 480, 320, 240, 69);  // a face a third of the frame high
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &centred.record), 1);
  // A centred head has no sideways or vertical offset and no rotation, so the quaternion is the
  // identity with its scalar in slot 1.
  EXPECT_NEAR(p[5], 0.0f, 0.01f);
  EXPECT_NEAR(p[6], -0.7f, 0.03f);
  EXPECT_NEAR(p[7], 0.0f, 0.01f);
  EXPECT_NEAR(p[1], 1.0f, 1e-6f);

  // This square is 71 pixels high against the 139 of the centred one, so the head must be placed
  // well beyond 0.7 m.
  Frame far(640, 480, 320, 240, 35);
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &far.record), 1);
  EXPECT_LT(p[6], -1.2f) << "a smaller face is farther from the camera";

  Frame right(640, 480, 540, 240, 69);
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &right.record), 1);
  EXPECT_LT(p[5], -0.1f) << "the right of the frame is the listener's left";
  EXPECT_NEAR(p[7], 0.0f, 0.01f);
  EXPECT_GT(p[4], 0.1f) << "turned to the left: about +z";
  // A pure turn about z must leave the x and y parts of the quaternion exactly zero.
  EXPECT_EQ(p[2], 0.0f);
  EXPECT_EQ(p[3], 0.0f);

  Frame high(640, 480, 320, 80, 69);
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &high.record), 1);
  EXPECT_GT(p[7], 0.05f) << "higher in the frame is up";
  EXPECT_NEAR(p[5], 0.0f, 0.01f);
  EXPECT_GT(p[2], 0.1f) << "looking up: about +x, the ear axis";
  EXPECT_EQ(p[3], 0.0f);
  EXPECT_EQ(p[4], 0.0f);
}

TEST_F(GazeTrack, ResetModelMakesTheCurrentPoseTheCentre) {
  Frame right(640, 480, 500, 240, 40);
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &right.record), 1);
  ASSERT_GT(yaw(), 10.0f);
  // After the reset the same frame must read as centred, with yaw near zero and an identity
  // quaternion.
  ASSERT_EQ(HeadTrackerResetModel(handle), 1);
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &right.record), 1);
  EXPECT_NEAR(yaw(), 0.0f, 1e-3);
  EXPECT_NEAR(block.live.data[1], 1.0f, 1e-6);
}

TEST_F(GazeTrack, ADarkFrameKeepsTheLastPoseAndLowLightFindsADimHead) {
  Frame bright(640, 480, 500, 240, 40);
  ASSERT_EQ(HeadTrackerProcessFrame(handle, &bright.record), 1);
  // A full copy of the block, so the memcmp below shows the refused frame wrote nothing at all.
  const JkSharedMemoryData_t before = block;
  // Level 90 instead of 230 is too dim for normal mode and is found only once low-light mode is
  // on. It sits at column 140, left of centre, hence the negative yaw.
  Frame dim(640, 480, 140, 240, 40, 90);
  EXPECT_EQ(HeadTrackerProcessFrame(handle, &dim.record), 0);
  EXPECT_EQ(std::memcmp(&before, &block, sizeof block), 0);
  ASSERT_EQ(HeadTrackerSetLowLightMode(handle, 1), 1);
  EXPECT_EQ(HeadTrackerProcessFrame(handle, &dim.record), 1);
  EXPECT_LT(yaw(), -10.0f);
}

TEST_F(GazeTrack, OutputImageIsRgbaOfTheAskedSize) {
  // The fixture has set the output parameters but no frame has been processed yet.
  EXPECT_EQ(HeadTrackerGetImagePtr(handle), nullptr) << "nothing drawn before the first frame";
  // Halves each side of the 640x480 input.
  ASSERT_EQ(HeadTrackerSetOutputImageParams(handle, 320, 240, HEADTRACKER_FORMAT_RGBA, 0), 1);
  Frame frame(640, 480, 320, 240, 20);
  frame.pixels[0] = 1;  // B, G, R of the top-left pixel
  frame.pixels[1] = 2;
  frame.pixels[2] = 3;
  HeadTrackerProcessFrame(handle, &frame.record);
  const HeadTrackerImage_t* out = HeadTrackerGetImagePtr(handle);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->m_nWidth, 320);
  EXPECT_EQ(out->m_nHeight, 240);
  EXPECT_EQ(out->m_nFormat, HEADTRACKER_FORMAT_RGBA);
  // The top-left input pixel B,G,R = 1,2,3 must come out as R,G,B = 3,2,1. Its input alpha byte is
  // still 10, yet the output alpha is 255.
  EXPECT_EQ(out->m_pImage[0], 3);
  EXPECT_EQ(out->m_pImage[1], 2);
  EXPECT_EQ(out->m_pImage[2], 1);
  EXPECT_EQ(out->m_pImage[3], 255);
  // The image handed out stays readable while the next frame is drawn.
  const unsigned char* first = out->m_pImage;
  // A second frame must be drawn into another buffer while the first one stays intact.
  HeadTrackerProcessFrame(handle, &frame.record);
  EXPECT_NE(HeadTrackerGetImagePtr(handle)->m_pImage, first);
  EXPECT_EQ(first[0], 3);
}

TEST_F(GazeTrack, UnusableInputIsRefusedWithoutTouchingTheBlock) {
  Frame frame(64, 48, 32, 24, 10);
  HeadTrackerImage_t bad[] = {
      {48, 64, 2, 0, frame.pixels.data()},          // another pixel format
      {0, 64, 1, 0, frame.pixels.data()},           // no rows
      {48, -1, 1, 0, frame.pixels.data()},          // negative width
      {48, 64, 1, 0, nullptr},                      // no pixels
      {100000, 100000, 1, 0, frame.pixels.data()},  // beyond any camera
  };
  for (const auto& b : bad) EXPECT_EQ(HeadTrackerProcessFrame(handle, &b), 0);
  EXPECT_EQ(HeadTrackerProcessFrame(handle, nullptr), 0);
  // The status slot stays zero, so none of the refused calls wrote a pose.
  EXPECT_EQ(block.live.data[8], 0.0f);
  // Only format 3 with a nonzero size is accepted for the output image.
  EXPECT_EQ(HeadTrackerSetOutputImageParams(handle, 640, 480, HEADTRACKER_FORMAT_BGRA, 0), 0);
  EXPECT_EQ(HeadTrackerSetOutputImageParams(handle, 0, 480, HEADTRACKER_FORMAT_RGBA, 0), 0);
}

TEST(GazeTrackHandles, NullHandlesAndNamesAreRefused) {
  EXPECT_EQ(HeadTrackerProcessFrame(nullptr, nullptr), 0);
  EXPECT_EQ(HeadTrackerGetImagePtr(nullptr), nullptr);
  EXPECT_EQ(HeadTrackerResetModel(nullptr), 0);
  EXPECT_EQ(HeadTrackerSetLowLightMode(nullptr, 1), 0);
  EXPECT_EQ(HeadTrackerIsLowLightModeSupported(nullptr, "Cam"), 0);
  EXPECT_EQ(HeadTrackerSetOutputImageParams(nullptr, 640, 480, 3, 0), 0);
  HeadTrackerRelease(nullptr);

  // Without a block the handle still works; poses are simply written nowhere.
  HEADTRACKER_HANDLE h = HeadTrackerInit(nullptr, 0);
  ASSERT_NE(h, nullptr);
  // Empty and null camera names are refused, while a named camera is reported as supported.
  EXPECT_EQ(HeadTrackerIsLowLightModeSupported(h, ""), 0);
  EXPECT_EQ(HeadTrackerIsLowLightModeSupported(h, nullptr), 0);
  EXPECT_EQ(HeadTrackerIsLowLightModeSupported(h, "FaceTime HD Camera"), 1);
  Frame frame(64, 48, 32, 24, 10);
  EXPECT_EQ(HeadTrackerProcessFrame(h, &frame.record), 1) << "no block: the pose is found and written nowhere";
  HeadTrackerRelease(h);
}

}  // namespace
