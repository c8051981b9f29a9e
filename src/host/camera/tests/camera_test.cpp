/*
 * Tests the capture layer against synthetic cameras: listing order and duplicate ids, frame
 * delivery at a requested size, counted input failures, unplug reporting, and preset checks. Sink
 * is the delegate that records each frame under its mutex and signals a condition variable. Rig
 * wires a session with one input, one 640 x 480 BGRA output and one connection. The fixture
 * removes all synthetic cameras after each test.
 */
#include "camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cam = kelto::host::camera;
namespace dispatch = kelto::host::dispatch;
using namespace std::chrono_literals;

namespace {

struct Sink : cam::SampleBufferDelegate {
  std::mutex m;
  std::condition_variable cv;
  int frames = 0;
  int width = 0, height = 0;
  // Starts true and turns false if any call finds no base address after locking.
  bool lockedDuringCall = true;
  unsigned char centre[4] = {};
  void captureOutputDidOutput(cam::VideoDataOutput&, cam::PixelBuffer& b, const cam::Connection&) override {
    b.lockBaseAddress();
    std::lock_guard l(m);
    if (!b.baseAddress()) lockedDuringCall = false;
    ++frames;
    width = b.width();
    height = b.height();
    if (b.baseAddress()) {
      // Centre pixel: row height / 2 times bytesPerRow plus column width / 2 times 4 bytes; at 640
      // x 480 that is 240 * bytesPerRow + 1280.
      const unsigned char* p = b.baseAddress() + b.bytesPerRow() * static_cast<std::size_t>(b.height() / 2) +
                               static_cast<std::size_t>(b.width() / 2) * 4u;
      std::copy(p, p + 4, centre);
    }
    b.unlockBaseAddress();
    cv.notify_all();
  }
  bool waitFrames(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return frames >= n; });
  }
};

struct Rig {
  cam::CaptureSessionPtr session = cam::CaptureSession::create();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  cam::DeviceInputPtr input;
  cam::VideoDataOutputPtr output = std::make_shared<cam::VideoDataOutput>();

  // If DeviceInput::make fails, nothing is attached and input stays null; tests assert on it.
  explicit Rig(const cam::CaptureDevicePtr& device) {
    std::string error;
    input = cam::DeviceInput::make(device, &error);
    if (!input) return;
    session->addInputWithNoConnections(input);
    session->addOutputWithNoConnections(output);
    output->setVideoSettings({cam::kPixelFormat32BGRA, 640, 480});
    output->setSampleBufferDelegate(sink, dispatch::makeSerialQueue("test.camera"));
    // The connection is added last, after both ends are in the session and the output has its
    // settings and delegate.
    session->addConnection({input, 0, output});
  }
};

cam::SyntheticCameraOptions opts(const char* name, const char* id, double fps = 30.0) {
  cam::SyntheticCameraOptions o;
  o.localizedName = name;
  o.uniqueID = id;
  o.framesPerSecond = fps;
  return o;
}

class SyntheticCamera : public ::testing::Test {
 protected:
  void TearDown() override { cam::removeAllSyntheticCameras(); }
};

}  // namespace

TEST_F(SyntheticCamera, ListKeepsOrderOfAddingAndRefusesDuplicateIds) {
  auto a = cam::addSyntheticCamera(opts("Cam A", "id-a"));
  auto b = cam::addSyntheticCamera(opts("Cam B", "id-b"));
  // A duplicate id returns the existing object and ignores the new name, so list[0] still reads
  // "Cam A".
  EXPECT_EQ(cam::addSyntheticCamera(opts("Other", "id-a")), a);
  const auto list = cam::videoDevices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->localizedName(), "Cam A");
  EXPECT_EQ(list[1], b);
  EXPECT_TRUE(cam::removeSyntheticCamera("id-a"));
  // Removal reports true once, then false for the same id.
  EXPECT_FALSE(cam::removeSyntheticCamera("id-a"));
  EXPECT_EQ(cam::videoDevices().size(), 1u);
}

TEST_F(SyntheticCamera, RunningSessionDeliversRequestedSizeWithLitCentre) {
  Rig rig(cam::addSyntheticCamera(opts("Cam", "id-1", 60.0)));
  ASSERT_TRUE(rig.input);
  rig.session->startRunning();
  ASSERT_TRUE(rig.sink->waitFrames(3));
  rig.session->stopRunning();
  // Taken because the delegate's queue may still write these fields.
  std::lock_guard l(rig.sink->m);
  EXPECT_EQ(rig.sink->width, 640);
  EXPECT_EQ(rig.sink->height, 480);
  EXPECT_TRUE(rig.sink->lockedDuringCall);
  EXPECT_GT(rig.sink->centre[0], 128);  // the face sits near the centre
  EXPECT_EQ(rig.sink->centre[3], 255);
}

TEST_F(SyntheticCamera, FailingInputsFailTheGivenNumberOfTimes) {
  auto d = cam::addSyntheticCamera(opts("Cam", "id-1"));
  // With a count of 2, the first two makes fail with an error text and the third succeeds.
  d->setFailingInputAttempts(2);
  std::string error;
  EXPECT_FALSE(cam::DeviceInput::make(d, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(cam::DeviceInput::make(d, &error));
  EXPECT_TRUE(cam::DeviceInput::make(d, &error));
}

TEST_F(SyntheticCamera, UnpluggingStopsTheSessionAndReportsRuntimeError) {
  std::mutex m;
  std::condition_variable cv;
  std::string lostId;
  const auto token = cam::addRuntimeErrorObserver([&](const cam::RuntimeError& e) {
    std::lock_guard l(m);
    lostId = e.deviceUniqueID;
    cv.notify_all();
  });
  Rig rig(cam::addSyntheticCamera(opts("Cam", "id-gone", 60.0)));
  rig.session->startRunning();
  ASSERT_TRUE(rig.sink->waitFrames(1));
  cam::removeSyntheticCamera("id-gone");
  // Unplugging stops a running session at once and posts a runtime error carrying the camera's id.
  EXPECT_FALSE(rig.session->isRunning());
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return !lostId.empty(); }));
    EXPECT_EQ(lostId, "id-gone");
    lostId.clear();
  }
  // Starting again over the unplugged camera fails the same way.
  rig.session->startRunning();
  EXPECT_FALSE(rig.session->isRunning());
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return !lostId.empty(); }));
  }
  cam::removeRuntimeErrorObserver(token);
  // A null error pointer is accepted, and make still fails for the removed device.
  EXPECT_FALSE(cam::DeviceInput::make(rig.input->device(), nullptr));
}

TEST_F(SyntheticCamera, PresetsFollowTheDevices) {
  auto o = opts("Cam", "id-1");
  o.unsupportedPresets = {cam::kPreset640x480};
  auto d = cam::addSyntheticCamera(o);
  auto s = cam::CaptureSession::create();
  // With no inputs, the preset is allowed. After an input whose device refuses it, setting it
  // fails and the session keeps kPresetHigh; unknown names are refused.
  EXPECT_TRUE(s->canSetSessionPreset(cam::kPreset640x480));
  s->addInputWithNoConnections(cam::DeviceInput::make(d, nullptr));
  EXPECT_FALSE(s->setSessionPreset(cam::kPreset640x480));
  EXPECT_EQ(s->sessionPreset(), cam::kPresetHigh);
  EXPECT_FALSE(s->canSetSessionPreset("Bogus"));
}
