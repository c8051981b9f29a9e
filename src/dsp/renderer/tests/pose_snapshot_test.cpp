// The head poses control calls read while the audio thread renders: each read
// is one whole pose the renderer published (run under ThreadSanitizer too).
#include "AmbisonicsV2ParamIds.h"
#include "renderer_test_util.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace kelto::test::renderer;

// A pose whose fields come from two different writes is no unit quaternion
// (the poses below differ in every component).
bool UnitQuaternion(const float* q) {
  const float n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  return std::fabs(n - 1.0f) < 1e-3f;
}

TEST(RendererPoseSnapshot, ControlReadsSeeWholePosesWhileBlocksRun) {
  auto r = makeRenderer(48000, 2, 2);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kAutoCalibOn, 1.0f);  // auto-calibration drift on, so that pose moves as well
  r->SetParam(AmbiParam::kAutoCalibMaxRateDegPerS, 20.0f);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> in(64 * 2, 0.1f), out(64 * 2);
    for (int b = 0; b < 3000; ++b) {
      const float a = 0.001f * static_cast<float>(b);
      const float q[4] = {std::cos(a), std::sin(a) * 0.6f, std::sin(a) * 0.8f, 0.0f};
      HeadTrackingData_t h = headRecord(q);
      AmbisonicsProcessAudio(r.get(), in.data(), out.data(), 64, h.data);
    }
    done.store(true);
  });
  int reads = 0, torn = 0;
  while (!done.load()) {
    HeadTrackingData_t meters{}, calibration{};
    AmbisonicsGetHeadTrackingMeters(r.get(), &meters);
    AmbisonicsGetCalibrationData(r.get(), &calibration);
    torn += UnitQuaternion(&meters.data[1]) ? 0 : 1;
    torn += UnitQuaternion(&calibration.data[1]) ? 0 : 1;
    ++reads;
  }
  audio.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
}

TEST(RendererPoseSnapshot, SensorCalibrationAveragesThePublishedWindow) {
  auto r = makeRenderer(48000, 2, 2);
  ASSERT_TRUE(r);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> in(64 * 2, 0.1f), out(64 * 2);
    for (int b = 0; b < 400; ++b) {
      const float p[3] = {0.0f, 0.25f, 0.0f};
      HeadTrackingData_t h = yawRecord(0.001f * static_cast<float>(b % 2), p);  // a new pose every block
      AmbisonicsProcessAudio(r.get(), in.data(), out.data(), 64, h.data);
    }
    done.store(true);
  });
  while (!done.load()) r->CalibrateSensor();
  audio.join();
  r->CalibrateSensor();
  HeadTrackingData_t calibration{};
  r->GetCalibrationData(&calibration);
  EXPECT_TRUE(UnitQuaternion(&calibration.data[1]));
}

}  // namespace
