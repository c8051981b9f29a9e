// Camera records, choosing and attaching cameras, and frames reaching the
// camera head tracker, which writes the pose into the head-pose block.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "AppUserDefaults.h"
#include "CameraController.h"
#include "TrackingSource.h"
#include "algsys.h"

// GLib and GStreamer keep some allocations of their set-up until the process
// ends, which the leak checker of sanitizer builds would otherwise report.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  // The sanitizer runtime reads this string at start-up; each newline-separated line drops leak
  // reports whose stack passes through the named library.
  return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\n";
}

// GLib's locks are futexes that ThreadSanitizer does not see, so every
// hand-over inside GStreamer would read as a race; ours are checked all the same.
extern "C" __attribute__((weak, used)) const char* __tsan_default_suppressions() {
  // Adjacent literals join into one newline-separated list of race rules, in the same form as the
  // leak list.
  return "race:libglib-2.0.so\nrace:libgstreamer-1.0.so\nrace:libgstbase-1.0.so\nrace:libgstapp-1.0.so\n"
         "race:libgstvideo-1.0.so\nrace:libgobject-2.0.so\n";
}

namespace cam = kelto::host::camera;
using namespace std::chrono_literals;

namespace {

// Builds the options for a synthetic camera from a display name and an id; the frame rate defaults
// to 60 per second.
cam::SyntheticCameraOptions opts(const char* name, const char* id, double fps = 60.0) {
  cam::SyntheticCameraOptions o;
  o.localizedName = name;
  o.uniqueID = id;
  o.framesPerSecond = fps;
  return o;
}

// Each test starts with no saved camera choice, no recorded active camera and no pause between
// capture retries. TearDown detaches the controller and removes every synthetic camera, so the
// next test starts with an empty device list.
class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static setting, so it also holds for the controllers that tests create locally.
    CCameraController::setRetryPause(0ms);
    defaults.removeObject(QLatin1String(kCameraKey));
    defaults.removeObject(QLatin1String(kCurrentActiveCameraKey));
  }
  void TearDown() override {
    controller.tearDown();
    cam::removeAllSyntheticCameras();
  }
  // A reference to the process-wide defaults, shared by the test and the code under test; that is
  // why SetUp clears the two keys.
  AppUserDefaults& defaults = AppUserDefaults::standard();
  CCameraController controller;
};

}  // namespace

TEST(CameraProperties, DictionaryAndArchiveUseTheNamedKeys) {
  const CameraProperties p(QStringLiteral("FaceTime HD"), QStringLiteral("0x1234"));
  const QVariantMap d = p.toDictionary();
  EXPECT_EQ(d.value(QStringLiteral("CameraNameKey")).toString(), QStringLiteral("FaceTime HD"));
  EXPECT_EQ(d.value(QStringLiteral("UniqueIDKey")).toString(), QStringLiteral("0x1234"));
  // Only the id is compared after the dictionary round trip; the byte-form round trip below checks
  // both fields.
  EXPECT_EQ(CameraProperties::initWithDictionary(d).m_uniqueID, p.m_uniqueID);
  const CameraProperties back = CameraProperties::initWithCoder(p.encodeWithCoder());
  EXPECT_EQ(back.m_camerName, p.m_camerName);
  EXPECT_EQ(back.m_uniqueID, p.m_uniqueID);
}

// An absent dictionary, an empty one, and one whose values have the wrong types (a number for the
// name, bytes for the id) all give empty fields rather than a partial record.
TEST(CameraProperties, MissingOrForeignInputGivesEmptyRecord) {
  const std::vector<std::optional<QVariantMap>> inputs = {
      std::nullopt,
      QVariantMap{},
      QVariantMap{{QStringLiteral("CameraNameKey"), 5.0}, {QStringLiteral("UniqueIDKey"), QByteArray("x")}},
  };
  for (const auto& in : inputs) {
    const CameraProperties p = CameraProperties::initWithDictionary(in);
    EXPECT_TRUE(p.m_camerName.isEmpty());
    EXPECT_TRUE(p.m_uniqueID.isEmpty());
  }
  // The explicit length 9 (two control bytes plus seven letters) passes the whole literal; bytes
  // that are not an encoded record give an empty id.
  EXPECT_TRUE(CameraProperties::initWithCoder(QByteArray("\x01\x02garbage", 9)).m_uniqueID.isEmpty());
}

// Each case plugs in cameras, may save a chosen id under kCameraKey, calls StartCameraStream with
// the sound and tracker flags, and then checks the recorded active camera, the single attached
// camera and whether the session runs.
TEST_F(CameraFixture, StartCameraStreamChoosesRecordsAndStarts) {
  struct Case {
    const char* name;
    std::vector<const char*> cameras;  // ids; names are "Cam <id>"
    const char* saved;                 // nullptr: no choice saved
    bool sound, tracker;
    const char* expectId;  // nullptr: "No Camera"
    bool expectRunning;
  };
  // With cameras a and c and saved b, the first plugged camera, a, is chosen. With no saved choice
  // and c, a plugged in that order, c wins. The silent and tracker cases still attach the camera
  // but leave the session stopped.
  const Case cases[] = {
      {"no camera", {}, "b", true, false, nullptr, false},
      {"saved present", {"a", "b"}, "b", true, false, "b", true},
      {"saved unplugged", {"a", "c"}, "b", true, false, "a", true},
      {"no saved choice", {"c", "a"}, nullptr, true, false, "c", true},
      {"silent", {"a"}, "a", false, false, "a", false},
      {"tracker is source", {"a"}, "a", true, true, "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller for each case, so attachments from one case cannot carry into the next.
    CCameraController local;
    for (const char* id : c.cameras) cam::addSyntheticCamera(opts((std::string("Cam ") + id).c_str(), id));
    if (c.saved)
      defaults.setDictionary(QLatin1String(kCameraKey),
                             CameraProperties(QStringLiteral("Saved"), QString::fromLatin1(c.saved)).toDictionary());
    StartCameraStream(local, c.sound, c.tracker, defaults);
    if (!c.expectId) {
      EXPECT_EQ(defaults.stringForKey(QLatin1String(kCurrentActiveCameraKey)).value_or(QString()),
                QStringLiteral("No Camera"));
      EXPECT_FALSE(getCurrentCameraName(defaults).has_value());
      EXPECT_TRUE(local.getActiveCameras().empty());
    } else {
      const auto current =
          CameraProperties::initWithDictionary(defaults.dictionaryForKey(QLatin1String(kCurrentActiveCameraKey)));
      EXPECT_EQ(current.m_uniqueID, QString::fromLatin1(c.expectId));
      // The saved record stays as the user wrote it; a new one takes the camera's name.
      const bool fromSaved = c.saved && std::string(c.saved) == c.expectId;
      // For "saved present" the record keeps the name Saved; for "saved unplugged" the new record
      // for a is named "Cam a".
      EXPECT_EQ(current.m_camerName, fromSaved ? QStringLiteral("Saved")
                                               : QStringLiteral("Cam ") + QString::fromLatin1(c.expectId));
      EXPECT_EQ(getCurrentCameraName(defaults).value_or(QString()), current.m_camerName);
      ASSERT_EQ(local.getActiveCameras().size(), 1u);
      EXPECT_EQ(local.getActiveCameras()[0]->m_uniqueID, QString::fromLatin1(c.expectId));
    }
    // In every case with a saved choice, that choice is left unchanged, even when another camera
    // was used instead.
    if (c.saved) {
      EXPECT_EQ(CameraProperties::initWithDictionary(defaults.dictionaryForKey(QLatin1String(kCameraKey))).m_uniqueID,
                QString::fromLatin1(c.saved));
    }
    EXPECT_EQ(local.isSeesionRunning(), c.expectRunning);
    // Per-case cleanup, since the fixture's TearDown runs only once, after all cases.
    local.tearDown();
    cam::removeAllSyntheticCameras();
    defaults.removeObject(QLatin1String(kCameraKey));
  }
}

// Each camera has 100 failures queued, and the counter falls by one per attempt, so 100 minus what
// remains is the number of attempts: 100 - 95 = 5 for the first camera, 1 for the second.
TEST_F(CameraFixture, FailingCameraGetsFiveAttemptsAndTheNextFailureOne) {
  auto first = cam::addSyntheticCamera(opts("A", "a"));
  auto second = cam::addSyntheticCamera(opts("B", "b"));
  first->setFailingInputAttempts(100);
  second->setFailingInputAttempts(100);
  EXPECT_FALSE(controller.setCameraWithCaptureDevice(first));
  EXPECT_EQ(100 - first->failingInputAttempts(), 5);
  EXPECT_FALSE(controller.setCameraWithCaptureDevice(second));
  EXPECT_EQ(100 - second->failingInputAttempts(), 1);
  EXPECT_TRUE(controller.getActiveCameras().empty());
  // A success resets the count: three failures, then the camera opens.
  second->setFailingInputAttempts(0);
  EXPECT_TRUE(controller.setCameraWithCaptureDevice(second));
  // Three queued failures are fewer than the five attempts allowed after a success, so the camera
  // opens on the fourth try and the counter reaches 0.
  first->setFailingInputAttempts(3);
  EXPECT_TRUE(controller.setCameraWithCaptureDevice(first));
  EXPECT_EQ(first->failingInputAttempts(), 0);
}

// Starting does nothing without an attached camera, after the last one is detached, and after
// tearDown, which leaves session() null.
TEST_F(CameraFixture, SessionStartsOnlyWithAnAttachedCamera) {
  controller.startCameraSession();
  EXPECT_FALSE(controller.isSeesionRunning());
  EXPECT_TRUE(controller.setCameraWithID(QStringLiteral("missing")) == false);
  ASSERT_TRUE(controller.setCameraWithCaptureDevice(cam::addSyntheticCamera(opts("A", "a"))));
  // Attaching a camera sets the 640x480 preset, the size the frame-record checks below expect.
  EXPECT_EQ(controller.session()->sessionPreset(), cam::kPreset640x480);
  controller.startCameraSession();
  EXPECT_TRUE(controller.isSeesionRunning());
  controller.stopCameraSession();
  EXPECT_FALSE(controller.isSeesionRunning());
  controller.disconnectFromDeviceByID(QStringLiteral("a"));
  EXPECT_TRUE(controller.getActiveCameras().empty());
  EXPECT_TRUE(controller.session()->inputs().empty());
  controller.startCameraSession();
  EXPECT_FALSE(controller.isSeesionRunning());
  controller.tearDown();
  EXPECT_FALSE(controller.session());
  controller.startCameraSession();  // after tear-down: nothing, no crash
  EXPECT_FALSE(controller.isSeesionRunning());
}

namespace {

// Does what the application's frame hand-off does: the tracker processes each
// frame under a lock.
struct TrackerSink : SimpleCameraBufferDelegate {
  // Guards the counters, lastDevice and tracker: frames arrive on the capture side while the test
  // thread waits and later releases the tracker.
  std::mutex m;
  std::condition_variable cv;
  // Frames delivered while this is null are counted but not posed.
  HEADTRACKER_HANDLE tracker = nullptr;
  // frames counts every delivery, posed counts frames the tracker accepted, and badRecords counts
  // frames whose record does not describe the delivered 640x480 buffer.
  int frames = 0, posed = 0, badRecords = 0;
  std::string lastDevice;
  void gotImageBuffer(cam::PixelBuffer& buffer, const cam::CaptureDevicePtr& device,
                      HeadTrackerImage_t* image) override {
    std::lock_guard l(m);
    ++frames;
    lastDevice = device->uniqueID();
    // The record must point at the very buffer delivered, and that pointer must not be null.
    if (!image || image->m_nWidth != 640 || image->m_nHeight != 480 || image->m_nFormat != 1 ||
        image->m_nOrientation != 0 || image->m_pImage != buffer.baseAddress() || !image->m_pImage)
      ++badRecords;
    // Frames with a non-positive size never reach the tracker, so a bad record only raises
    // badRecords.
    if (tracker && image && image->m_nWidth > 0 && image->m_nHeight > 0 && HeadTrackerProcessFrame(tracker, image))
      ++posed;
    cv.notify_all();
  }
  void captureSessionRuntimeErrorOccured(const cam::RuntimeError&) override {}
  // Waits up to 30 seconds for n posed frames and returns false on time-out, so a stalled pipeline
  // fails the test instead of hanging it.
  bool waitPosed(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return posed >= n; });
  }
};

}  // namespace

// Frames from both kinds of camera pass through the controller to a tracker bound to the shared
// block. After three posed frames, the live pose must be finite and its components 1 to 4 must
// have unit length.
TEST_F(CameraFixture, FramesReachTheTrackerWhichWritesTheHeadPoseBlock) {
  void* address = nullptr;
  ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
  // Maps the named shared region at its fixed size; the test frees the handle and removes the name
  // at the end.
  ASSERT_TRUE(ALGSYS_SharedMemoryGet(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, 0, &address, nullptr, &handle));
  auto* block = static_cast<JkSharedMemoryData_t*>(address);

  // A synthetic camera, and the GStreamer pipeline that runs over v4l2src on
  // a real machine, here over a test pattern.
  const std::pair<const char*, std::function<cam::CaptureDevicePtr()>> cameras[] = {
      {"cam-a", [] { return cam::addSyntheticCamera(opts("A", "cam-a")); }},
      {"cam-g", [] { return cam::addGStreamerCamera({"G", "cam-g", "videotestsrc pattern=ball is-live=true"}); }},
  };
  for (const auto& [id, make] : cameras) {
    SCOPED_TRACE(id);
    // Cleared for each camera, so a pose left by the previous camera cannot pass the checks.
    std::memset(block, 0, sizeof *block);
    CCameraController capture;
    auto sink = std::make_shared<TrackerSink>();
    sink->tracker = HeadTrackerInit(block, 0);
    ASSERT_NE(sink->tracker, nullptr);
    capture.setDelegate(sink);
    ASSERT_TRUE(capture.setCameraWithCaptureDevice(make()));
    capture.startCameraSession();
    EXPECT_TRUE(sink->waitPosed(3));
    capture.tearDown();
    {
      // Locked because a late frame may still change the counters.
      std::lock_guard l(sink->m);
      EXPECT_EQ(sink->badRecords, 0);
      EXPECT_EQ(sink->lastDevice, id);
    }

    const HeadTrackingData_t& live = block->live;
    double norm = 0.0;
    // Sum of squares of data[1] to data[4]: for example 0.5 in each gives 4 × 0.25 = 1, within
    // 0.001.
    for (int i = 1; i <= 4; ++i) norm += double(live.data[i]) * double(live.data[i]);
    EXPECT_NEAR(norm, 1.0, 1e-3);
    for (float v : live.data) EXPECT_TRUE(std::isfinite(v));
    // A frame already on the delegate queue may still arrive after the tear-down;
    // the tracker goes under the sink's lock, as the application releases it.
    std::lock_guard l(sink->m);
    HeadTrackerRelease(sink->tracker);
    sink->tracker = nullptr;
  }

  ALGSYS_SharedMemoryFree(handle);
  kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
}

TEST(HTImageToCGImage, CopiesRgbaRowsAndRefusesEmptyRecords) {
  unsigned char pixels[2 * 3 * 4];
  for (unsigned i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<unsigned char>(i);
  HeadTrackerImage_t record{2, 3, 3, 0, pixels};
  const QImage image = HTImageToCGImage(record);
  ASSERT_EQ(image.size(), QSize(3, 2));
  // Pixel (1, 1) starts at byte 1 × 12 (one row of three 4-byte pixels) + 1 × 4 = 16.
  EXPECT_EQ(image.pixelColor(1, 1), QColor(16, 17, 18, 19));  // R, G, B, A, not premultiplied
  pixels[16] = 200;
  EXPECT_EQ(image.pixelColor(1, 1).red(), 16);  // a copy
  // A zero dimension, a negative dimension and a null pixel pointer each give a null image.
  const HeadTrackerImage_t bad[] = {{0, 3, 3, 0, pixels}, {2, -1, 3, 0, pixels}, {2, 3, 3, 0, nullptr}};
  for (const auto& r : bad) EXPECT_TRUE(HTImageToCGImage(r).isNull());
}
