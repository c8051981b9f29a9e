// The tracking source as the application delegate drives it through the
// camera port: capture follows the effect, the playback state and the chosen
// source; an unplugged camera is replaced or recorded as gone.
#include <gtest/gtest.h>

#include <QPushButton>

#include "AppUserDefaults.h"
#include "CameraController.h"
#include "TrackingSource.h"
#include "algsys.h"
#include "controls_qapp.h"

namespace cam = kelto::host::camera;
namespace dispatch = kelto::host::dispatch;
namespace notify = kelto::host::notify;
using namespace std::chrono_literals;

namespace {

cam::SyntheticCameraOptions opts(const char* name, const char* id) {
  cam::SyntheticCameraOptions o;
  o.localizedName = name;
  o.uniqueID = id;
  o.framesPerSecond = 30.0;
  return o;
}

// Records what reaches the 3D head and the Bluetooth LE tracker controller.
struct OthersSpy : AppTrackingPort {
  int noTracking = 0;
  int trackerCalls = 0;
  void setNoTrackingMode() override { ++noTracking; }
  void trackerSetActive(bool) override { ++trackerCalls; }
};

class TrackingSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testqt::app();
    preview = std::make_unique<PreviewView>();
    CCameraController::setRetryPause(0ms);
    auto& d = AppUserDefaults::standard();
    d.removeObject(QLatin1String(kCameraKey));
    d.removeObject(QLatin1String(kCurrentActiveCameraKey));
    cam::addSyntheticCamera(opts("Front", "front"));
    cam::addSyntheticCamera(opts("Desk", "desk"));

    AppDelegateParts parts;
    parts.launchAgent = [] {};
    parts.isProcessRunning = [](const QString&) { return false; };  // the service never comes
    parts.arguments = {QStringLiteral("KeltoJk")};
    parts.deliverUserNotification = [](const QString&) {};
    parts.createTracking = [this](AppDelegate& owner, JkSharedMemoryData_t*) {
      auto others = std::make_unique<OthersSpy>();
      spy = others.get();
      auto p = std::make_unique<CameraTrackingPort>(owner, controller, std::move(others));
      port = p.get();
      return p;
    };
    delegate = std::make_unique<AppDelegate>(std::move(parts));
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(port, nullptr);
    port->setPreviewView(preview.get());
    port->setErrorRefreshDelay(0ms);
    port->setReloadSettingsLists([this] { ++reloads; });
    port->startCameraStream(false, false);  // silent at launch: attached, not capturing
  }
  void TearDown() override {
    delegate->applicationWillTerminate();
    delegate.reset();
    controller.tearDown();
    cam::removeAllSyntheticCameras();
    kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
  }

  static notify::Notification playback(std::optional<bool> started) {
    notify::Notification n;
    n.name = AppDelegate::kAudioStatus;
    if (started) n.userInfo.set("IsPlaybackStarted", *started);
    return n;
  }

  CCameraController controller;
  std::unique_ptr<PreviewView> preview;
  std::unique_ptr<AppDelegate> delegate;
  CameraTrackingPort* port = nullptr;
  OthersSpy* spy = nullptr;
  int reloads = 0;
};

}  // namespace

TEST_F(TrackingSourceTest, PlaybackBroadcastsSwitchTheCapture) {
  EXPECT_EQ(controller.getActiveCameras().size(), 1u);
  EXPECT_FALSE(controller.isSeesionRunning());

  delegate->turnOnCamera();
  EXPECT_TRUE(controller.isSeesionRunning());
  EXPECT_EQ(preview->backgroundImageName(), QStringLiteral("camera_monitor"));
  EXPECT_TRUE(delegate->isPreviewImageNeeded());

  const int before = spy->noTracking;
  delegate->cameraChanged(playback(false));
  EXPECT_FALSE(controller.isSeesionRunning());
  EXPECT_GT(spy->noTracking, before);  // the head shows no tracking
  EXPECT_EQ(preview->backgroundImageName(), QStringLiteral("camera_monitorNO"));
  EXPECT_FALSE(delegate->isPreviewImageNeeded());

  // Playback starts again while the effect is off: the capture stays off.
  delegate->cameraChanged(playback(true));
  delegate->cameraChanged(playback(std::nullopt));
  EXPECT_FALSE(controller.isSeesionRunning());
}

TEST_F(TrackingSourceTest, ChoosingTheTrackerWithEffectOffStopsTheCameraOnly) {
  delegate->turnOnCamera();
  ASSERT_TRUE(controller.isSeesionRunning());
  delegate->setIMUActive(true);
  EXPECT_FALSE(controller.isSeesionRunning());
  EXPECT_TRUE(delegate->isIMUActive());
  EXPECT_FALSE(delegate->isPreviewImageNeeded());
  EXPECT_EQ(spy->trackerCalls, 0);  // the tracker controller is not told
  // Back to the camera while nothing plays: capture stays off.
  delegate->setIMUActive(false);
  EXPECT_FALSE(delegate->isIMUActive());
  EXPECT_FALSE(controller.isSeesionRunning());
}

TEST_F(TrackingSourceTest, UnpluggedCameraIsReplacedAndThePanelsRefreshed) {
  delegate->turnOnCamera();
  ASSERT_TRUE(controller.isSeesionRunning());
  cam::removeSyntheticCamera("front");
  // The error restarts capture on the remaining camera and records it.
  ASSERT_EQ(dispatch::runMainUntil([&] { return reloads > 0; }, 30s), dispatch::RunResult::done);
  EXPECT_TRUE(controller.isSeesionRunning());
  EXPECT_EQ(getCurrentCameraName().value_or(QString()), QStringLiteral("Desk"));
  EXPECT_EQ(port->currentCameraName(), QStringLiteral("Desk"));

  cam::removeSyntheticCamera("desk");
  ASSERT_EQ(dispatch::runMainUntil([&] { return reloads > 1; }, 30s), dispatch::RunResult::done);
  EXPECT_FALSE(controller.isSeesionRunning());
  EXPECT_EQ(AppUserDefaults::standard().stringForKey(QLatin1String(kCurrentActiveCameraKey)).value_or(QString()),
            QStringLiteral("No Camera"));
  EXPECT_FALSE(getCurrentCameraName().has_value());
}

TEST_F(TrackingSourceTest, FramesWithoutCameraTrackerAreDropped) {
  // The tracker is created only once the main view has loaded; until then the
  // frames that arrive go nowhere and nothing breaks.
  delegate->turnOnCamera();
  const auto session = controller.session();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return session->framesDelivered() >= 2; }, 30s) ==
              dispatch::RunResult::done);
  EXPECT_EQ(delegate->headTracker(), nullptr);
}

TEST(PreviewViewTest, LowLightFollowsTheLibraryAcrossCameraChanges) {
  testqt::app();
  HEADTRACKER_HANDLE tracker = HeadTrackerInit(nullptr, 0);
  ASSERT_NE(tracker, nullptr);
  PreviewView view;
  view.setActiveCameraName(QStringLiteral("No handle yet"));  // nothing sent without a handle
  view.setHeadTrackerPointer(tracker);
  view.lowLightModeButton()->click();
  EXPECT_TRUE(view.isLowLightActive());
  EXPECT_TRUE(view.lowLightModeButton()->isChecked());
  // A camera change sends off but leaves the panel's flag and the button.
  view.setActiveCameraName(QStringLiteral("Desk"));
  EXPECT_TRUE(view.isLowLightActive());
  view.lowLightModeButton()->click();
  EXPECT_FALSE(view.isLowLightActive());
  EXPECT_FALSE(view.lowLightModeButton()->isChecked());
  view.toggleNoCamera(false);
  EXPECT_FALSE(view.buttonsHolder()->isVisibleTo(&view));
  EXPECT_FALSE(view.previewLayer()->isVisibleTo(&view));
  view.toggleNoCamera(true);
  EXPECT_TRUE(view.previewLayer()->isVisibleTo(&view));
  view.resetTrackerButton()->click();
  HeadTrackerRelease(tracker);
}
