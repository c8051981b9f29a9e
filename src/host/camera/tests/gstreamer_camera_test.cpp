// GStreamer cameras: the capture pipeline runs as it would over v4l2src, with
// a file of raw frames or a test pattern as its source.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "camera.h"
#include "testsupport.h"

// GLib and GStreamer keep some allocations of their set-up until the process
// ends, which the leak checker of sanitizer builds would otherwise report.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\n";
}

// GLib's locks are futexes that ThreadSanitizer does not see, so every
// hand-over inside GStreamer would read as a race; ours are checked all the same.
extern "C" __attribute__((weak, used)) const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgstreamer-1.0.so\nrace:libgstbase-1.0.so\nrace:libgstapp-1.0.so\n"
         "race:libgstvideo-1.0.so\nrace:libgobject-2.0.so\n";
}

namespace cam = kelto::host::camera;
namespace dispatch = kelto::host::dispatch;
using namespace std::chrono_literals;

namespace {

// Fixture frames: dark, with a lit 16 x 16 square whose left edge moves 40
// pixels a frame. Written by the test, so the file is the test's own.
constexpr int kFixtureWidth = 320;
constexpr int kFixtureHeight = 240;
constexpr int kFixtureFrames = 6;

std::string writeFixture(const std::string& folder) {
  const std::string path = folder + "/square_320x240_bgra.raw";
  std::ofstream out(path, std::ios::binary);
  std::vector<unsigned char> frame(static_cast<std::size_t>(kFixtureWidth * kFixtureHeight * 4));
  for (int n = 0; n < kFixtureFrames; ++n) {
    for (int y = 0; y < kFixtureHeight; ++y) {
      for (int x = 0; x < kFixtureWidth; ++x) {
        const bool lit = x >= 20 + 40 * n && x < 36 + 40 * n && y >= 100 && y < 116;
        unsigned char* p = &frame[static_cast<std::size_t>((y * kFixtureWidth + x) * 4)];
        p[0] = lit ? 250 : 10;  // B
        p[1] = lit ? 250 : 10;  // G
        p[2] = lit ? 250 : 10;  // R
        p[3] = 255;
      }
    }
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  return path;
}

struct Recorder : cam::SampleBufferDelegate {
  void captureOutputDidOutput(cam::VideoDataOutput&, cam::PixelBuffer& buffer, const cam::Connection&) override {
    buffer.lockBaseAddress();
    const unsigned char* p = buffer.baseAddress();
    // Mean x of the lit pixels: where the square is in this frame.
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < buffer.height(); ++y) {
      for (int x = 0; x < buffer.width(); ++x) {
        if (p[static_cast<std::size_t>(y) * buffer.bytesPerRow() + static_cast<std::size_t>(x) * 4 + 2] > 128) {
          sum += x;
          ++count;
        }
      }
    }
    buffer.unlockBaseAddress();
    if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
    std::lock_guard lock(m);
    sizes.emplace_back(buffer.width(), buffer.height());
    strides.push_back(buffer.bytesPerRow());
    formats.push_back(buffer.pixelFormat());
    squareX.push_back(count ? sum / count : -1.0);
  }
  void captureOutputDidDrop(cam::VideoDataOutput&, const cam::Connection&) override {
    std::lock_guard lock(m);
    ++drops;
  }
  std::mutex m;
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::size_t> strides;
  std::vector<std::uint32_t> formats;
  std::vector<double> squareX;
  int drops = 0;
  int slowMs = 0;
};

class GStreamerCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token = cam::addRuntimeErrorObserver([this](const cam::RuntimeError& e) {
      std::lock_guard lock(m);
      errors.push_back(e);
      cv.notify_all();
    });
  }
  void TearDown() override {
    cam::removeRuntimeErrorObserver(token);
    if (session) session->stopRunning();
    session.reset();
    cam::removeAllSyntheticCameras();
  }

  // The controller's attach steps: input, output at 640 x 480 BGRA dropping
  // late frames, one connection, frames on a serial queue.
  void attach(const std::string& id, const std::string& source) {
    auto device = cam::addGStreamerCamera({id, id, source});
    std::string error;
    auto input = cam::DeviceInput::make(device, &error);
    ASSERT_NE(input, nullptr) << error;
    session = cam::CaptureSession::create();
    session->addInputWithNoConnections(input);
    auto output = std::make_shared<cam::VideoDataOutput>();
    session->addOutputWithNoConnections(output);
    output->setVideoSettings({cam::kPixelFormat32BGRA, 640, 480});
    output->setAlwaysDiscardsLateVideoFrames(true);
    ASSERT_TRUE(session->canSetSessionPreset(cam::kPreset640x480));
    session->setSessionPreset(cam::kPreset640x480);
    session->addConnection({input, 0, output});
    queue = dispatch::makeSerialQueue("com.kelto.camera.queue_" + id);
    output->setSampleBufferDelegate(recorder, queue);
  }

  // A frame handed to the delegate's queue before the session stopped may
  // still be on its way: let it land before counting.
  void drainDelegateQueue() {
    queue->sync([] {});
  }

  bool waitForError() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return !errors.empty(); });
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<dispatch::Queue> queue;
  cam::CaptureSessionPtr session;
  std::uint64_t token = 0;
  std::mutex m;
  std::condition_variable cv;
  std::vector<cam::RuntimeError> errors;
  kelto::test::TempDir dir;
};

}  // namespace

TEST_F(GStreamerCameraTest, FixtureFramesArriveAt640x480BgraInOrderThenEndOfStreamIsAnError) {
  const std::string fixture = writeFixture(dir.path());
  // Paced at the frame rate as a camera would be: read at full speed, the end
  // of the stream could stop the session before the first frame reaches the
  // delegate on a loaded machine.
  attach("fixture", "filesrc location=" + fixture +
                        " ! rawvideoparse width=320 height=240 format=bgra framerate=30/1 ! identity sync=true");
  session->startRunning();
  ASSERT_TRUE(waitForError());
  EXPECT_FALSE(session->isRunning());
  EXPECT_EQ(errors[0].deviceUniqueID, "fixture");
  EXPECT_NE(errors[0].description.find("end of stream"), std::string::npos) << errors[0].description;

  drainDelegateQueue();
  std::lock_guard lock(recorder->m);
  ASSERT_FALSE(recorder->sizes.empty());
  EXPECT_LE(recorder->sizes.size(), static_cast<std::size_t>(kFixtureFrames));
  EXPECT_EQ(session->framesDelivered(), recorder->sizes.size());
  for (std::size_t i = 0; i < recorder->sizes.size(); ++i) {
    EXPECT_EQ(recorder->sizes[i], std::make_pair(640, 480));
    EXPECT_EQ(recorder->strides[i], 640u * 4u);
    EXPECT_EQ(recorder->formats[i], cam::kPixelFormat32BGRA);
    // Scaled by two: the square's centre sits at 2 * (28 + 40 n), n a whole frame number.
    const double n = (recorder->squareX[i] / 2.0 - 28.0) / 40.0;
    EXPECT_NEAR(n, std::round(n), 0.05) << recorder->squareX[i];
    if (i > 0) {
      EXPECT_GT(recorder->squareX[i], recorder->squareX[i - 1]);
    }
  }
}

TEST_F(GStreamerCameraTest, AMissingDeviceStopsTheSessionWithARuntimeError) {
  attach("gone", "v4l2src device=/dev/kelto-no-such-camera");
  session->startRunning();
  ASSERT_TRUE(waitForError());
  EXPECT_FALSE(session->isRunning());
  EXPECT_EQ(errors[0].deviceUniqueID, "gone");
  EXPECT_FALSE(errors[0].description.empty());
  std::lock_guard lock(recorder->m);
  EXPECT_TRUE(recorder->sizes.empty());
}

TEST_F(GStreamerCameraTest, FramesTheConsumerIsTooSlowForAreDropped) {
  recorder->slowMs = 20;
  attach("pattern", "videotestsrc pattern=ball num-buffers=40");
  session->startRunning();
  ASSERT_TRUE(waitForError());  // the pattern ends
  std::lock_guard lock(recorder->m);
  EXPECT_GT(recorder->drops, 0);
  EXPECT_GT(recorder->sizes.size(), 0u);
  EXPECT_LT(recorder->sizes.size(), 40u);
}

TEST_F(GStreamerCameraTest, StoppingAndStartingAgainRestartsTheSource) {
  attach("again", "videotestsrc is-live=true");
  session->startRunning();
  auto frames = [&] {
    std::lock_guard lock(recorder->m);
    return recorder->sizes.size();
  };
  for (int i = 0; i < 500 && frames() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(frames(), 2u);
  session->stopRunning();
  const std::size_t stoppedAt = frames();
  session->startRunning();
  for (int i = 0; i < 500 && frames() < stoppedAt + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(frames(), stoppedAt + 2);
  session->stopRunning();
  std::lock_guard lock(m);
  EXPECT_TRUE(errors.empty());
}
