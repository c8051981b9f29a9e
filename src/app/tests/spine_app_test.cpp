// The application's start-up, run and quit against a KeltoLoop stand-in in
// another process, the built shell library and the session bus. Run under
// dbus-run-session.
#include <gtest/gtest.h>

#include <QLabel>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AppDelegate.h"
#include "AppUserDefaults.h"
#include "DefaultPresets.h"
#include "GenericPopUp.h"
#include "JKControler.h"
#include "KeltoLoopAPI.h"
#include "MeterIPCWrapper.h"
#include "NoticePopup.h"
#include "ServiceLauncher.h"
#include "StatusItem.h"
#include "ViewTag.h"
#include "defaults.h"
#include "notify.h"
#include "paths.h"
#include "spine_fake_service.h"
#include "spine_qt_loop.h"
#include "spine_shell_fixture.h"
#include "stop_process.h"
#include "testsupport.h"

extern char** environ;

namespace {

using spinetest::pumpFor;
using spinetest::pumpUntil;
namespace notify = kelto::host::notify;

const QString kSurroundText = QStringLiteral(
    "The content being played has surround audio; Upmix has been disabled to preserve the original surround mix.");
const QString kDisabledText = QStringLiteral("Jack disconnected - Kelto Jk has been disabled.");
const QString kActivatedText = QStringLiteral("Jack connected - Kelto Jk has been activated.");

// A rule that leaves the effect alone shows that it ran only in the log.
std::atomic<int> g_leftAlone{0};
QtMessageHandler g_previousHandler = nullptr;
void countLeftAlone(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("leaves the effect as it is"))) ++g_leftAlone;
  if (g_previousHandler) g_previousHandler(type, context, message);
}

// Records what the delegate asks of the camera and tracker side.
class RecordingTracking final : public AppTrackingPort {
 public:
  explicit RecordingTracking(std::vector<std::string>& log) : log_(log) {}
  void startCameraStream(bool playing, bool tracker) override {
    log_.push_back(std::string("startCameraStream ") + (playing ? "1" : "0") + (tracker ? "1" : "0"));
  }
  void startCameraSession() override { log_.push_back("startCameraSession"); }
  void stopCameraSession() override { log_.push_back("stopCameraSession"); }
  void tearDownCamera() override { log_.push_back("tearDownCamera"); }
  void showCameraPreview(bool on) override { log_.push_back(std::string("showCameraPreview ") + (on ? "1" : "0")); }
  void trackerSetActive(bool on) override { log_.push_back(std::string("trackerSetActive ") + (on ? "1" : "0")); }
  void setHeadTrackerPointer(HEADTRACKER_HANDLE h) override { log_.push_back(h ? "headTracker" : "noHeadTracker"); }
  void trackerSetMeterIPC(MeterIPCWrapper* m) override { log_.push_back(m ? "meters" : "noMeters"); }
  void showTrackerImage(const QImage& image) override {
    log_.push_back("image " + std::to_string(image.width()) + "x" + std::to_string(image.height()));
  }
  void showHeadPose(const CHEadMeters&) override { log_.push_back("pose"); }

 private:
  std::vector<std::string>& log_;
};

class App : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    spinetest::qtApp();
    spinetest::removeShellObjects();
    shellReady = spinetest::installShellLibrary() && spinetest::registerListeningModePresets(folder().path());
    service = new spinetest::FakeService(folder().path());
    // The launch's update check must not leave the machine.
    AppUserDefaults::standard().setString(QStringLiteral("UpdateServiceURL"), QStringLiteral("http://127.0.0.1:1"));
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
    kelto::algsys::removeSharedMemory("Global\\Meter_QuorAudioTypeC");
    kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
    spinetest::removeShellObjects();
    spinetest::removeShellLibrary();
  }
  static kelto::test::TempDir& folder() {
    static kelto::test::TempDir dir;
    return dir;
  }

  void SetUp() override {
    service->setAnswers({{"jack", "1"}, {"playing", "1"}, {"default", "Jk Headphones"}});
    service->clearCalls();
    AppUserDefaults::standard().setString(QStringLiteral("firstTimeNoGUI"), QStringLiteral("NO"));
    AppUserDefaults::standard().removeObject(QStringLiteral("KDontShowPlaybackMsgAgainKey"));
    sentinel = notify::DistributedCenter::defaultCenter().addObserver(
        this, std::string("spine.sentinel"), std::nullopt, [this](const notify::Notification&) { ++sentinels; });
    ASSERT_NE(sentinel, 0u) << "no session bus: run under dbus-run-session";
  }
  void TearDown() override {
    if (delegate) {
      delegate->applicationWillTerminate();
      delegate.reset();
    }
    notify::DistributedCenter::defaultCenter().removeObserver(sentinel);
    pumpFor(std::chrono::milliseconds(50));
  }

  AppDelegateParts parts(QStringList arguments = {QStringLiteral("KeltoJk")}) {
    AppDelegateParts p;
    p.isProcessRunning = [this](const QString& name) { return name == QStringLiteral("KeltoLoop") && serviceSeen; };
    p.launchAgent = [this] { ++launches; };
    p.deliverUserNotification = [this](const QString& text) { notifications.push_back(text); };
    p.showProblem = [](const QString&) {};
    p.createTracking = [this](AppDelegate&, JkSharedMemoryData_t*) {
      return std::make_unique<RecordingTracking>(tracking);
    };
    p.arguments = std::move(arguments);
    return p;
  }

  void launch(QStringList arguments = {QStringLiteral("KeltoJk")}) {
    delegate = std::make_unique<AppDelegate>(parts(std::move(arguments)));
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(pumpUntil([&] { return delegate->isMainViewLoaded(); }));
    // The service's first answers come back after the window is up.
    ASSERT_TRUE(pumpUntil([&] { return delegate->isLaunchFinished(); }));
    // What the launch queued (the first effect state) has run.
    pumpFor(std::chrono::milliseconds(100));
  }

  // Posts from the service process, then waits until a later broadcast of the
  // same process has arrived, so everything before it has been handled.
  void broadcast(const std::string& name, const std::string& key, char kind, const std::string& value) {
    service->post(name, key, kind, value);
    const int wanted = sentinels + 1;
    service->post("spine.sentinel", "x", 's', "x");
    ASSERT_TRUE(pumpUntil([&] { return sentinels >= wanted; }));
    pumpFor(std::chrono::milliseconds(50));  // the effect switch runs on the main queue after the handler
  }

  bool called(const std::string& call) const {
    const auto calls = service->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  QString menuTitle() const { return menuItemWithTag(delegate->statusBar()->menu(), 0)->text(); }
  static JKControler& engine() { return CJKControllerAndRCF::controller().jkController(); }

  static inline spinetest::FakeService* service = nullptr;
  static inline bool shellReady = false;

  std::unique_ptr<AppDelegate> delegate;
  std::atomic<bool> serviceSeen{true};
  int launches = 0;
  std::vector<QString> notifications;
  std::vector<std::string> tracking;
  notify::DistributedCenter::ObserverId sentinel = 0;
  int sentinels = 0;
};

TEST_F(App, WaitsForTheServiceProcessThenStopsBypassingTheDsp) {
  serviceSeen = false;
  delegate = std::make_unique<AppDelegate>(parts());
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(launches, 1) << "the launch agent is loaded at once";
  ASSERT_NE(delegate->splashWindow(), nullptr);
  pumpFor(std::chrono::milliseconds(2300));
  auto* status = qobject_cast<QLabel*>(viewWithTag(delegate->splashWindow(), 1));
  ASSERT_NE(status, nullptr);
  // The splash says so at the first of the launch's polling rounds, which a
  // loaded machine may run late.
  EXPECT_TRUE(pumpUntil([&] { return status->text() == QStringLiteral("Waiting For KeltoLoop..."); }))
      << status->text().toStdString();
  EXPECT_FALSE(delegate->isMainViewLoaded());
  EXPECT_TRUE(service->calls().empty()) << "no remote call while the service is awaited";
  EXPECT_TRUE(delegate->isWaitingForService());

  serviceSeen = true;
  ASSERT_TRUE(pumpUntil([&] { return delegate->isMainViewLoaded(); }));
  ASSERT_TRUE(pumpUntil([&] { return delegate->isLaunchFinished(); }));
  EXPECT_FALSE(delegate->isWaitingForService());
  EXPECT_TRUE(pumpUntil([&] { return delegate->splashWindow() == nullptr; })) << "the splash closes";
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_TRUE(delegate->mainWindow()->isVisible());
  ASSERT_NE(delegate->statusBar(), nullptr);
  EXPECT_TRUE(delegate->isGuiUp());
  EXPECT_NE(delegate->headTracker(), nullptr);

  const auto calls = service->calls();
  const auto bypassOff = std::find(calls.begin(), calls.end(), "SetBypassAPOProcessing 0");
  const auto defaultDevice = std::find(calls.begin(), calls.end(), "GetDefaultDevice");
  ASSERT_NE(bypassOff, calls.end());
  EXPECT_LT(bypassOff, defaultDevice);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetBypassAPOProcessing 1"), 0);
  EXPECT_EQ(tracking.front(), "headTracker");
  EXPECT_NE(std::find(tracking.begin(), tracking.end(), "startCameraStream 10"), tracking.end());
  EXPECT_NE(std::find(tracking.begin(), tracking.end(), "meters"), tracking.end());
}

TEST_F(App, TheFirstLaunchShowsTheWindowAndLaterOnesHonourNoGui) {
  AppUserDefaults::standard().removeObject(QStringLiteral("firstTimeNoGUI"));
  launch({QStringLiteral("KeltoJk"), QStringLiteral("-NoGUI")});
  EXPECT_FALSE(delegate->isWindowless());
  EXPECT_NE(delegate->mainWindow(), nullptr);
  EXPECT_EQ(AppUserDefaults::standard().stringForKey(QStringLiteral("firstTimeNoGUI")), QStringLiteral("NO"));
  delegate->applicationWillTerminate();
  delegate.reset();

  launch({QStringLiteral("KeltoJk"), QStringLiteral("-NoGUI")});
  EXPECT_TRUE(delegate->isWindowless());
  EXPECT_EQ(delegate->mainWindow(), nullptr);
  EXPECT_EQ(delegate->splashWindow(), nullptr);
  ASSERT_NE(delegate->mainView(), nullptr);
  EXPECT_NE(delegate->statusBar(), nullptr) << "the status item comes once the service runs";

  // "Show Kelto Jk" builds the window around the running main view.
  QAction* show = delegate->statusBar()->menu()->actions().at(3);
  ASSERT_EQ(show->text(), QStringLiteral("Show Kelto Jk"));
  show->trigger();
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_TRUE(delegate->mainWindow()->isVisible());
  EXPECT_EQ(delegate->mainView()->view()->parentWidget(), delegate->mainWindow());
  delegate->mainWindow()->close();
  EXPECT_FALSE(delegate->isGuiUp());
  EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
  show->trigger();
  EXPECT_TRUE(delegate->isGuiUp());
  EXPECT_TRUE(delegate->mainWindow()->isVisible());
}

TEST_F(App, TheStatusMenuFollowsAndSwitchesTheEffect) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  ASSERT_TRUE(engine().setJKEnabled(true));
  ASSERT_TRUE(engine().isJKEnabled());
  launch();
  ASSERT_TRUE(engine().isJKEnabled());
  const QList<QAction*> items = delegate->statusBar()->menu()->actions();
  ASSERT_EQ(items.size(), 6);
  const char* titles[] = {"Turn Jk Off", "Sweetspot", "", "Show Kelto Jk", "", "Quit Kelto Jk"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(items[i]->text(), QString::fromLatin1(titles[i])) << i;
  EXPECT_TRUE(items[2]->isSeparator());
  EXPECT_EQ(delegate->statusBar()->imageName(), QStringLiteral("Jk_22px_white"));

  items[0]->trigger();
  ASSERT_TRUE(pumpUntil([&] { return menuTitle() == QStringLiteral("Turn Jk On"); }));
  EXPECT_FALSE(engine().isJKEnabled());
  EXPECT_FALSE(delegate->jkState());
  items[0]->trigger();
  ASSERT_TRUE(pumpUntil([&] { return menuTitle() == QStringLiteral("Turn Jk Off"); }));
  EXPECT_TRUE(engine().isJKEnabled());
}

TEST(StatusItemLook, TheDarkInterfaceStyleTakesTheBlackImage) {
  spinetest::qtApp();
  AppDelegate delegate{AppDelegateParts{}};
  struct Case {
    const char* style;
    const char* image;
  } cases[] = {{"Dark", "Jk_22px_black"}, {"Light", "Jk_22px_white"}, {nullptr, "Jk_22px_white"}};
  for (const Case& c : cases) {
    if (c.style)
      AppUserDefaults::standard().setString(QStringLiteral("AppleInterfaceStyle"), QString::fromLatin1(c.style));
    else
      AppUserDefaults::standard().removeObject(QStringLiteral("AppleInterfaceStyle"));
    EXPECT_EQ(CreateStatusBarItem(&delegate)->imageName(), QString::fromLatin1(c.image));
  }
}

TEST_F(App, JackAndOutputDeviceBroadcastsApplyTheAutomaticRules) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  launch();
  struct Case {
    const char* what;
    bool autoOff, autoOn, effectOn;
    const char* jack;  // the service's answer: "1" headphones, "0" another output, "unreadable"
    const char* broadcast;
    std::uint32_t jackId;  // plugwatch only
    bool effectAfter;
    std::vector<QString> notified;
  } cases[] = {
      {"speakers switch off", true, true, true, "1", AppDelegate::kPlugWatch, 0x6973706B, false, {kDisabledText}},
      {"speakers without auto off", false, true, true, "1", AppDelegate::kPlugWatch, 0x6973706B, true, {}},
      {"headphones switch on", true, true, false, "1", AppDelegate::kPlugWatch, 0x6864706E, true, {kActivatedText}},
      {"headphones while on", true, true, true, "1", AppDelegate::kPlugWatch, 0x6864706E, true, {}},
      {"headphones without auto on", true, false, false, "1", AppDelegate::kPlugWatch, 0x6864706E, false, {}},
      {"another jack", true, true, true, "1", AppDelegate::kPlugWatch, 0x6C696E65, true, {}},
      {"new device without jack", true, true, true, "0", AppDelegate::kRenderDevice, 0, false,
       {QStringLiteral("Output Device for Jk was changed to USB DAC."), kDisabledText}},
      {"new device with jack", true, true, false, "1", AppDelegate::kRenderDevice, 0, true,
       {QStringLiteral("Output Device for Jk was changed to USB DAC."), kActivatedText}},
      {"new device, rules off", false, false, true, "0", AppDelegate::kRenderDevice, 0, true,
       {QStringLiteral("Output Device for Jk was changed to USB DAC.")}},
      // A jack the service cannot read says nothing about the headphones.
      {"new device, jack unreadable, on", true, true, true, "unreadable", AppDelegate::kRenderDevice, 0, true,
       {QStringLiteral("Output Device for Jk was changed to USB DAC.")}},
      {"new device, jack unreadable, off", true, true, false, "unreadable", AppDelegate::kRenderDevice, 0, false,
       {QStringLiteral("Output Device for Jk was changed to USB DAC.")}},
  };
  JackSensingPrefs& prefs = CJKControllerAndRCF::controller().jackSensingPrefs();
  g_previousHandler = qInstallMessageHandler(countLeftAlone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int leftAlone = g_leftAlone;
    prefs.setAutoOff(c.autoOff);
    prefs.setAutoOn(c.autoOn);
    service->setAnswers({{"jack", c.jack}, {"playing", "1"}});
    delegate->mainView()->setState(c.effectOn);
    ASSERT_TRUE(pumpUntil([&] { return delegate->jkState() == c.effectOn; }));
    notifications.clear();
    if (std::string(c.broadcast) == AppDelegate::kPlugWatch)
      broadcast(c.broadcast, "JackId", 'u', std::to_string(c.jackId));
    else
      broadcast(c.broadcast, "NewRenderDevice", 's', "USB DAC");
    // A new device's rules run once the service has answered whether a jack
    // is in, a round trip of its own after the broadcast.
    pumpUntil([&] {
      return notifications.size() >= c.notified.size() && engine().isJKEnabled() == c.effectAfter &&
             delegate->jkState() == c.effectAfter;
    });
    if (std::string(c.jack) == "unreadable") {
      EXPECT_TRUE(pumpUntil([&] { return g_leftAlone > leftAlone; })) << "the rule has run";
    }
    EXPECT_EQ(engine().isJKEnabled(), c.effectAfter);
    EXPECT_EQ(delegate->jkState(), c.effectAfter);
    EXPECT_EQ(notifications, c.notified);
  }
  qInstallMessageHandler(g_previousHandler);
  prefs.setAutoOff(true);
  prefs.setAutoOn(true);
}

TEST_F(App, AtLaunchADefaultDeviceOtherThanJkHeadphonesAsksToTakeItBack) {
  service->setAnswers({{"jack", "1"}, {"playing", "1"}, {"default", "USB DAC"}});
  launch();
  ASSERT_TRUE(pumpUntil([&] { return delegate->defaultDeviceChangedPopupWindow() != nullptr; }));
  auto* window = qobject_cast<GenericPopUpWindow*>(delegate->defaultDeviceChangedPopupWindow());
  ASSERT_NE(window, nullptr);
  auto* view = qobject_cast<DefaultDeviceChangePopupView*>(window->contentView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->deviceName(), QStringLiteral("USB DAC"));
}

TEST_F(App, ADefaultDeviceOtherThanJkHeadphonesAsksToTakeItBack) {
  launch();
  EXPECT_EQ(delegate->defaultDeviceChangedPopupWindow(), nullptr) << "the service's default is Jk Headphones";
  broadcast(AppDelegate::kDefaultDevice, "NewDefaultDevice", 's', "Jk Headphones");
  EXPECT_EQ(delegate->defaultDeviceChangedPopupWindow(), nullptr);

  broadcast(AppDelegate::kDefaultDevice, "NewDefaultDevice", 's', "USB DAC");
  auto* window = qobject_cast<GenericPopUpWindow*>(delegate->defaultDeviceChangedPopupWindow());
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  auto* view = qobject_cast<DefaultDeviceChangePopupView*>(window->contentView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->deviceName(), QStringLiteral("USB DAC"));

  window->close();
  broadcast(AppDelegate::kDefaultDevice, "NewDefaultDevice", 's', "Headset");
  EXPECT_EQ(delegate->defaultDeviceChangedPopupWindow(), window) << "the window is kept for the next change";
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(view->deviceName(), QStringLiteral("Headset"));

  window->close();
  AppUserDefaults::standard().setString(QStringLiteral("KDontShowPlaybackMsgAgainKey"), QStringLiteral("YES"));
  broadcast(AppDelegate::kDefaultDevice, "NewDefaultDevice", 's', "Speakers");
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(view->deviceName(), QStringLiteral("Headset"));
}

TEST_F(App, SurroundContentSwitchesUpmixingOffOnceAndTheLatchIsCleared) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  engine().setJKEnabled(true);
  launch();
  ASSERT_TRUE(delegate->jkState());
  ASSERT_FALSE(engine().isUpMixEnabled()) << "building the main view switched upmixing off";
  // The user (or a preset) switched upmixing on again.
  {
    auto shell = CQuorAudioShellWapper::create();
    void* h = shell->initialize("APORenderC", 0, nullptr);
    ASSERT_TRUE(shell->presetSetParameter(h, QAAP_SURROUND_UPMIX_ACTIVE, 1.0, -1, -1));
    shell->uninitialize(h);
  }
  ASSERT_TRUE(engine().isUpMixEnabled());

  CMeterIPC dsp;  // the DSP's side of the meter block
  ASSERT_TRUE(dsp.Initialize(kMeterCount, kMeterBlockName, 0, 1, -1, 0));
  float* latch = &dsp.GetData()[117];
  std::atomic_ref<float>(*latch).store(1.0f);
  ASSERT_TRUE(pumpUntil([&] { return std::atomic_ref<float>(*latch).load() == 0.0f && !notifications.empty(); }));
  EXPECT_FALSE(engine().isUpMixEnabled());
  EXPECT_EQ(notifications, std::vector<QString>{kSurroundText});

  std::atomic_ref<float>(*latch).store(1.0f);
  ASSERT_TRUE(pumpUntil([&] { return std::atomic_ref<float>(*latch).load() == 0.0f; }));
  pumpFor(std::chrono::milliseconds(250));
  EXPECT_EQ(notifications.size(), 1u) << "upmixing was already off";

  // Effect off: the poll ends and the latch stays.
  delegate->mainView()->setState(false);
  ASSERT_TRUE(pumpUntil([&] { return !delegate->jkState(); }));
  pumpFor(std::chrono::milliseconds(250));
  std::atomic_ref<float>(*latch).store(1.0f);
  pumpFor(std::chrono::milliseconds(350));
  EXPECT_EQ(std::atomic_ref<float>(*latch).load(), 1.0f);
  std::atomic_ref<float>(*latch).store(0.0f);
}

TEST_F(App, PlaybackBroadcastsTurnTheCameraOnAndOff) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  engine().setJKEnabled(true);
  launch();
  // The launch's own questions whether sound plays start the camera; a loaded
  // machine may answer them after launch() returns.
  ASSERT_TRUE(pumpUntil([&] { return !delegate->isAskingWhetherSoundPlays(); }));
  tracking.clear();
  broadcast(AppDelegate::kAudioStatus, "IsPlaybackStarted", 'b', "0");
  EXPECT_EQ(tracking, (std::vector<std::string>{"stopCameraSession", "showCameraPreview 0"}));
  EXPECT_FALSE(delegate->isPreviewImageNeeded());
  tracking.clear();
  broadcast(AppDelegate::kAudioStatus, "IsPlaybackStarted", 'b', "1");
  EXPECT_EQ(tracking, (std::vector<std::string>{"startCameraSession", "showCameraPreview 1"}));
  EXPECT_TRUE(delegate->isPreviewImageNeeded());
}

// The camera source changes while sound plays, so the application asks the
// service; playback stops before the answer comes. The stop is newer than the
// answer, and the camera stays off.
TEST_F(App, AnAnswerAboutPlaybackOlderThanABroadcastChangesNothing) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  engine().setJKEnabled(true);
  launch();
  ASSERT_TRUE(pumpUntil([&] { return !delegate->isAskingWhetherSoundPlays(); }));
  const auto questions = [&] {
    const auto calls = service->calls();
    return std::count(calls.begin(), calls.end(), std::string("IsPlaybackStarted"));
  };
  const std::string hold = folder().path() + "/holdPlaying";
  std::ofstream(hold).put('1');
  const auto before = questions();
  delegate->setIMUActive(false);
  ASSERT_TRUE(pumpUntil([&] { return questions() > before; }));
  tracking.clear();
  broadcast(AppDelegate::kAudioStatus, "IsPlaybackStarted", 'b', "0");
  std::filesystem::remove(hold);
  ASSERT_TRUE(pumpUntil([&] { return !delegate->isAskingWhetherSoundPlays(); }));
  EXPECT_EQ(std::count(tracking.begin(), tracking.end(), std::string("startCameraSession")), 0);
  EXPECT_FALSE(delegate->isPreviewImageNeeded());
}

TEST_F(App, QuitReleasesTheTrackerAndLeavesTheDspBypassed) {
  launch();
  ASSERT_NE(delegate->sharedMemory(), nullptr);
  tracking.clear();
  delegate->applicationWillTerminate();
  EXPECT_EQ(delegate->headTracker(), nullptr);
  EXPECT_EQ(delegate->sharedMemory(), nullptr);
  EXPECT_EQ(tracking.front(), "tearDownCamera");
  const auto calls = service->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "SetBypassAPOProcessing 1");

  // Observers are gone: a jack broadcast changes nothing any more.
  const std::size_t before = service->calls().size();
  notifications.clear();
  broadcast(AppDelegate::kRenderDevice, "NewRenderDevice", 's', "USB DAC");
  EXPECT_TRUE(notifications.empty());
  EXPECT_EQ(service->calls().size(), before);
  delegate->applicationWillTerminate();
  EXPECT_EQ(service->calls().size(), before) << "the quit sequence runs once";
}

TEST_F(App, CameraFramesReachTheTrackerAndItsOutputReachesTheViews) {
  launch();
  JkSharedMemoryData_t* block = delegate->sharedMemory();
  ASSERT_NE(block, nullptr);
  block->live.data[8] = 0.0f;
  // A 640 x 480 B, G, R, A frame with a lit head right of centre.
  std::vector<unsigned char> pixels(640 * 480 * 4, 10);
  for (int y = 200; y < 280; ++y)
    for (int x = 440; x < 520; ++x) std::fill_n(&pixels[(std::size_t(y) * 640 + x) * 4], 3, 230);
  const HeadTrackerImage_t frame{480, 640, HEADTRACKER_FORMAT_BGRA, 0, pixels.data()};
  delegate->setNeedsPreviewImage(true);
  tracking.clear();
  std::thread cameraQueue([&] { delegate->gotCameraFrame(&frame); });
  cameraQueue.join();
  EXPECT_EQ(block->live.data[8], 1.0f) << "the camera tracker wrote the live pose";
  EXPECT_GT(block->live.data[9], 10.0f) << "yaw toward the head";
  ASSERT_TRUE(pumpUntil([&] { return tracking.size() >= 2; }));
  EXPECT_EQ(tracking, (std::vector<std::string>{"pose", "image 640x480"}));

  delegate->applicationWillTerminate();
  tracking.clear();
  delegate->gotCameraFrame(&frame);  // a late frame after quit is dropped
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(tracking.empty());
}

// A settings file that is not a store any more: moved aside and kept, told
// once, and what is set from then on stays.
TEST_F(App, ADamagedSettingsFileIsKeptAsideToldOnceAndNewSettingsStay) {
  const std::string path = kelto::host::defaults::Suite::pathFor(AppUserDefaults::kSuiteName);
  const std::string garbage(8192, 'g');
  std::ofstream(path + ".new", std::ios::binary) << garbage;
  std::filesystem::rename(path + ".new", path);
  for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(path + side);

  launch();
  ASSERT_EQ(delegate->problemsTold().size(), 1);
  EXPECT_TRUE(delegate->problemsTold().front().contains(QString::fromStdString(path + ".damaged")))
      << delegate->problemsTold().front().toStdString();
  std::string kept(garbage.size() + 1, '\0');
  std::ifstream(path + ".damaged", std::ios::binary).read(kept.data(), static_cast<std::streamsize>(kept.size()));
  EXPECT_EQ(kept, garbage + '\0') << "kept whole";
  EXPECT_FALSE(delegate->isWindowless()) << "a first start again";
  AppUserDefaults::standard().setString(QStringLiteral("KDontShowPlaybackMsgAgainKey"), QStringLiteral("YES"));
  delegate->applicationWillTerminate();
  delegate.reset();

  launch();
  EXPECT_TRUE(delegate->problemsTold().isEmpty());
  EXPECT_EQ(AppUserDefaults::standard().stringForKey(QStringLiteral("KDontShowPlaybackMsgAgainKey")),
            QStringLiteral("YES"));
  EXPECT_EQ(AppUserDefaults::standard().stringForKey(QStringLiteral("firstTimeNoGUI")), QStringLiteral("NO"));
}

// The shipped presets could not be registered: each launch tells the user
// once whether the file is missing or damaged, and what plays meanwhile. The
// effect switch still works: what the user sets is what the next launch
// shows, and a switch stored by another program is read as it plays.
TEST_F(App, DefaultPresetsThatCannotBeRegisteredAreToldAndTheSwitchIsKept) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  kelto::host::defaults::Suite store("group.Kelto.Quor.Defaults");
  ASSERT_TRUE(store.removeKey("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default"));
  const std::string file = kelto::host::systemPath(kelto::shell::kDefaultPresetFile);
  std::filesystem::remove(file);
  const struct {
    const char* file;  // nullptr: missing
    const char* told;
  } cases[] = {{nullptr, "missing"}, {"BPAM\x01", "damaged"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    if (c.file) {
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream(file, std::ios::binary) << c.file;
    }
    for (const bool on : {true, false}) {
      launch();
      ASSERT_EQ(delegate->problemsTold().size(), 1);
      const QString told = delegate->problemsTold().front();
      EXPECT_TRUE(told.contains(QLatin1String(c.told))) << told.toStdString();
      EXPECT_TRUE(told.contains(QString::fromStdString(file))) << told.toStdString();
      EXPECT_TRUE(told.contains(QLatin1String("basic settings while it is switched on"))) << told.toStdString();
      EXPECT_TRUE(told.contains(QLatin1String("unprocessed while it is off"))) << told.toStdString();
      delegate->mainView()->setState(on);
      ASSERT_TRUE(pumpUntil([&] { return delegate->jkState() == on; }));
      delegate->applicationWillTerminate();
      delegate.reset();

      launch();
      EXPECT_EQ(engine().isJKEnabled(), on) << "the user's switch is kept";
      EXPECT_EQ(delegate->jkState(), on);
      EXPECT_EQ(store.value("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", "Param2040")->asDouble(),
                on ? 1.0 : 0.0)
          << "where the DSP loads it from";
      delegate->applicationWillTerminate();
      delegate.reset();
    }
  }
  // Stored in the active values by another program: the switch shows it.
  ASSERT_TRUE(store.setValueCreatingKey("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", "Param2040", 1.0));
  launch();
  EXPECT_TRUE(delegate->jkState());
}

// The start-up rule switches the stored effect off (AutoOff) only for a jack
// the service read as another output than headphones.
TEST_F(App, AtLaunchOnlyAJackReadAsAnotherOutputSwitchesTheStoredEffectOff) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  ASSERT_TRUE(CJKControllerAndRCF::controller().jackSensingPrefs().isAutoOff());
  const struct {
    const char* jack;
    bool effectAfter;
  } cases[] = {{"0", false}, {"unreadable", true}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jack);
    ASSERT_TRUE(engine().setJKEnabled(true));
    service->setAnswers({{"jack", c.jack}, {"playing", "1"}, {"default", "Jk Headphones"}});
    launch();
    EXPECT_EQ(engine().isJKEnabled(), c.effectAfter);
    EXPECT_EQ(delegate->jkState(), c.effectAfter);
    delegate->applicationWillTerminate();
    delegate.reset();
  }
}

// A service that is stopped (it takes calls but answers none) while the
// application starts: the question whether headphones are in goes
// unanswered, and that must not switch the stored effect off.
TEST_F(App, AStuckServiceAtLaunchLeavesTheStoredEffectStateAlone) {
  if (!shellReady) GTEST_SKIP() << "libQuorAudioShell.so is not built";
  ASSERT_TRUE(engine().setJKEnabled(true));
  CJKControllerAndRCF::controller().keltoLoopAPI().setCallTimeout(std::chrono::milliseconds(300));
  ASSERT_TRUE(CJKControllerAndRCF::controller().jackSensingPrefs().isAutoOff());
  ASSERT_TRUE(kelto::test::stopProcess(service->pid()));
  delegate = std::make_unique<AppDelegate>(parts());
  delegate->applicationDidFinishLaunching();
  // The start-up rule has run once the main view reports itself loaded.
  const bool loaded = pumpUntil([&] { return delegate->isMainViewLoaded(); });
  pumpFor(std::chrono::milliseconds(200));
  const bool onWhileStuck = engine().isJKEnabled();
  ::kill(service->pid(), SIGCONT);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(onWhileStuck) << "an unanswered question switched the effect off";
  ASSERT_TRUE(pumpUntil([&] { return delegate->isLaunchFinished(); }));
  EXPECT_TRUE(engine().isJKEnabled());
}

// A service that cannot save its settings answers the launch's bypass call
// so; the user hears of it once, with the cause.
TEST_F(App, ASettingTheServiceCannotKeepAtLaunchIsTold) {
  service->setAnswers({{"jack", "1"}, {"playing", "1"}, {"default", "Jk Headphones"}, {"bypassAnswer", "-3"}});
  launch();
  const QStringList told = delegate->problemsTold();
  EXPECT_EQ(told.filter(QLatin1String("KeltoLoop cannot save its settings (the disk is full)")).size(), 1)
      << told.join(QLatin1Char('\n')).toStdString();
}

// A quit soon after launch ends the process while the engine control is
// still being made on a background queue, which reads the settings. An exit
// handler registered before the settings are first used runs after every
// object made later is gone: the settings must still answer there.
TEST(AppSettings, StayUsableWhileTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          AppUserDefaults::standard().setString(QStringLiteral("atExit"), QStringLiteral("YES"));
          std::_Exit(AppUserDefaults::standard().stringForKey(QStringLiteral("atExit")) == QStringLiteral("YES") ? 0
                                                                                                               : 3);
        });
        (void)AppUserDefaults::standard().hasObject(QStringLiteral("keysReady"));
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(App, TheServiceProcessIsSeenByItsName) {
  EXPECT_TRUE(PUIsProcessRunning(QStringLiteral("KeltoLoop")));
  EXPECT_FALSE(PUIsProcessRunning(QStringLiteral("NoSuchProcessHere")));
  EXPECT_FALSE(PUIsProcessRunning(QString()));
}


// A stand-in KeltoLoop program in `dir`: it runs until asked to end. A
// SIGTERM can reach its sleep between fork and exec, where the shell's
// handler still swallows it; so each sleep is short and holds none of the
// test's pipes, and one that outlives the script goes away on its own.
std::string writeServiceProgram(const std::string& dir) {
  const std::string program = dir + "/KeltoLoop";
  std::ofstream(program) << "#!/bin/sh\ntrap 'kill $! 2>/dev/null; exit 0' TERM\n"
                            "while :; do sleep 1 </dev/null >/dev/null 2>&1 & wait $!; done\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// The application ends before it took the service into use (quit while it
// waits for the service, or the process ends through exit(), as Qt does when
// the display goes away): a KeltoLoop that its launch started ends with it,
// while one that ran before is left running.
TEST(EarlyEnd, TheKeltoLoopTheLaunchStartedDoesNotOutliveTheApplication) {
  spinetest::qtApp();
  AppUserDefaults::standard().setString(QStringLiteral("firstTimeNoGUI"), QStringLiteral("NO"));
  const QString service = QLatin1String(servicelauncher::kServiceProgram);
  const struct {
    const char* what;
    bool ranBefore;
    bool processExit;
  } cases[] = {
      {"quit while the service is awaited", false, false},
      {"exit() while the service is awaited", false, true},
      {"quit, the service ran before the launch", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelto::test::TempDir dir;
    const std::string program = writeServiceProgram(dir.path());
    pid_t before = -1;
    if (c.ranBefore) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ASSERT_EQ(::posix_spawn(&before, program.c_str(), nullptr, nullptr, argv, environ), 0);
      ASSERT_TRUE(pumpUntil([&] { return servicelauncher::isServiceRunning(service); }));
    }
    AppDelegateParts parts;
    parts.arguments = {QStringLiteral("KeltoJk"), QStringLiteral("-NoGUI")};
    parts.launchAgent = [folder = QString::fromStdString(dir.path())] { servicelauncher::launchService(folder); };
    parts.isProcessRunning = [](const QString&) { return false; };  // the launch keeps waiting
    parts.showServiceProblem = [](const QString&) {};
    parts.quitApplication = [] {};
    AppDelegate delegate(std::move(parts));
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(pumpUntil([&] { return servicelauncher::isServiceRunning(service); }));
    if (c.processExit) {
      delegate.processWillExit();
    } else {
      delegate.quit();
      delegate.applicationWillTerminate();
    }
    EXPECT_EQ(servicelauncher::isServiceRunning(service), c.ranBefore);
    if (before > 0) {
      ::kill(before, SIGTERM);
      ::waitpid(before, nullptr, 0);
    }
    servicelauncher::stopService();
  }
  kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
}

}  // namespace
