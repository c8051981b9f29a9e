// The shipped program's windows on a real (virtual) X display: the app starts
// against a running service stand-in, shows its main window with every
// element at its place, switches the effect and the listening mode, and
// lists the service's devices in the settings panel; without a service it
// tells the user so. With KELTO_SCREENSHOT_DIR set it leaves pictures of the
// main window, the settings panel and the head view there
// (scripts/app-screenshots). Run under dbus-run-session.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <thread>

#include "AppDelegate.h"
#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "DropDown.h"
#include "JKControler.h"
#include "MainWindow.h"
#include "MenuView.h"
#include "NoticePopup.h"
#include "PlainWindows.h"
#include "SceneKitView.h"
#include "ViewTag.h"
#include "algsys.h"
#include "spine_fake_service.h"
#include "spine_shell_fixture.h"
#include "testsupport.h"
#include "xvfb_display.h"

// Fontconfig and the X/OpenGL client libraries keep caches for the life of
// the process; the leak checker of sanitizer builds would report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libGLX\nleak:libGL.so\nleak:swrast_dri.so\nleak:libgallium\nleak:libLLVM\n"
         "leak:libxcb\nleak:libX11.so\nleak:libdbus-1.so\n";
}

namespace {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pumpFor(std::chrono::milliseconds d) { pumpUntil([] { return false; }, d); }

void saveShot(QWidget* widget, const char* file) {
  const QByteArray dir = qgetenv("KELTO_SCREENSHOT_DIR");
  if (dir.isEmpty() || !widget) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  const QString path = QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(file);
  EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

void click(QWidget* w, QPointF at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

HeadTrackingData_t yawPose(float degrees) {
  HeadTrackingData_t p{};
  const float half = degrees * 0.5f * 0.017453292f;
  p.data[1] = std::cos(half);
  p.data[4] = std::sin(half);  // about the tracker's z axis
  return p;
}

// No service at all: the user learns it within a few seconds.
TEST(WindowWithoutService, TellsTheUserWithinAFewSeconds) {
  if (!xvfbtest::app()) GTEST_SKIP() << "Xvfb is not installed";
  AppDelegateParts parts = ShippedAppParts();
  QStringList told;
  parts.showServiceProblem = [&](const QString& text) { told << text; };
  parts.launchedAsLoginItem = false;
  AppDelegate delegate(std::move(parts));
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return !told.isEmpty(); }, std::chrono::seconds(AppDelegate::kServiceWaitRounds + 2)));
  EXPECT_TRUE(told.front().contains(QLatin1String("KeltoLoop"))) << told.front().toStdString();
  auto* status = qobject_cast<QLabel*>(viewWithTag(delegate.splashWindow(), 1));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QStringLiteral("KeltoLoop is not running"));
  saveShot(delegate.splashWindow(), "splash-no-service.png");
  EXPECT_EQ(told.size(), 1) << "said once, not every second";
  pumpFor(std::chrono::milliseconds(1200));
  EXPECT_EQ(told.size(), 1);
  delegate.applicationWillTerminate();
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!xvfbtest::app()) return;
    spinetest::removeShellObjects();
    ASSERT_TRUE(spinetest::installShellLibrary());
    auto shell = CQuorAudioShellWapper::create();
    ASSERT_TRUE(shell);
    void* handle = shell->initialize("APORenderC", 0, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(shell->enlistPresetFile(handle, KELTO_JKPRESET_FILE, "", 0)) << "the shipped presets register";
    shell->uninitialize(handle);
    service = new spinetest::FakeService(folder().path());
    service->setAnswers({{"devices", "Built-in Output|USB Headset"},
                         {"device", "Built-in Output"},
                         {"buffer", "512"},
                         {"jack", "1"}});
    AppUserDefaults& defaults = AppUserDefaults::standard();
    defaults.setString(QStringLiteral("UpdateServiceURL"), QStringLiteral("http://127.0.0.1:1"));
    defaults.setString(QStringLiteral("KDontShowAgainKey4"), QStringLiteral("YES"));
    defaults.synchronize();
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
    if (!xvfbtest::app()) GTEST_SKIP() << "Xvfb is not installed";
  }
  static inline spinetest::FakeService* service = nullptr;
};

TEST_F(Window, MainWindowSettingsPanelAndHeadView) {
  AppDelegateParts parts = ShippedAppParts();
  parts.launchAgent = [] {};  // the service runs already
  AppDelegate delegate(std::move(parts));
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] {
    const QWidget* w = delegate.mainWindow();
    return delegate.isMainViewLoaded() && w != nullptr && w->isVisible();
  }))
      << "the main window appears once the service runs";
  auto* view = dynamic_cast<MainView*>(delegate.mainView());
  ASSERT_NE(view, nullptr) << "the shipped main view, not a stand-in";
  QWidget* window = delegate.mainWindow();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Kelto Jk"));
  EXPECT_EQ(window->size(), QSize(607, 446));
  EXPECT_EQ(view->geometry(), QRect(0, 0, 607, 446));
  ASSERT_TRUE(pumpUntil([&] { return view->isEffectOn(); })) << "the shipped presets switch the renderer on";

  struct Frame {
    const char* what;
    QWidget* widget;
    QRect frame;
  };
  const Frame frames[] = {
      {"head view", view->sceneKitView(), QRect(170, 100, 267, 275)},
      {"settings button", view->menuButton(), QRect(0, 0, 63, 58)},
      {"effect switch", view->jkSwitchButton(), QRect(540, 17, 47, 23)},
      {"listening modes", view->presetPopUpButton(), QRect(483, 317, 99, 113)},
      {"preview toggle", view->previewButton(), QRect(419, 15, 33, 33)},
      {"tracker icon", view->imuImage(), QRect(409, 5, 45, 45)},
      {"sweet spot", view->sweetSpotButton(), QRect(248, 410, 112, 24)},
      {"logo", view->logoImageView(), QRect(266, 15, 75, 29)},
      {"settings panel", view->menuView(), QRect(-224, 0, 224, 446)},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    ASSERT_NE(f.widget, nullptr);
    EXPECT_EQ(f.widget->geometry(), f.frame);
  }
  EXPECT_TRUE(view->previewButton()->isVisible()) << "the camera is the source: the toggle, not the tracker icon";
  EXPECT_FALSE(view->imuImage()->isVisible());
  EXPECT_FALSE(view->previewView()->isVisible());
  EXPECT_TRUE(view->sceneKitView()->isLoaded());
  EXPECT_TRUE(view->sceneKitView()->model().dots.found);
  EXPECT_TRUE(view->sceneKitView()->model().faceTextures.found);

  // Listening modes: the shipped default, then a click steps to the next.
  PresetButton* presets = view->presetPopUpButton();
  EXPECT_EQ(presets->shownName(), QStringLiteral("Movie Theater"));
  JKControler& engine = CJKControllerAndRCF::controller().jkController();
  EXPECT_EQ(engine.getCurrnetPresetIndex(), 0);
  presets->innerButtonPressed();
  ASSERT_TRUE(pumpUntil([&] { return engine.getCurrnetPresetIndex() == 1; }));
  EXPECT_EQ(presets->selectedIndex(), 1u);
  pumpFor(std::chrono::milliseconds(700));  // the button's frame animation
  saveShot(window, "main-window.png");

  // The settings panel lists the devices the service reports.
  click(view->menuButton(), QPointF(30, 30));
  MenuView* menu = view->menuView();
  ASSERT_TRUE(pumpUntil([&] { return menu->geometry() == QRect(0, 0, 224, 446); }));
  EXPECT_TRUE(view->isMenuUp());
  EXPECT_TRUE(menu->isBlurOn());
  PopUpButton* outputs = menu->outputDevicesPopUpButton();
  ASSERT_TRUE(pumpUntil([&] { return outputs->isArranged() && outputs->listNames().contains("USB Headset"); }))
      << outputs->listNames().join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(outputs->currentName(), QStringLiteral("Built-in Output"));
  EXPECT_EQ(menu->bufferSizePopUpButton()->currentName(), QStringLiteral("512"));
  EXPECT_EQ(menu->bufferSizePopUpButton()->geometry(), QRect(137, 254, 73, 21));
  EXPECT_EQ(menu->trackerDeviceView()->geometry(), QRect(0, 56, 224, 56));
  saveShot(window, "settings-panel.png");

  // A click right of the panel closes it; the effect switch turns it all off.
  click(view, QPointF(400, 300));
  ASSERT_TRUE(pumpUntil([&] { return menu->geometry() == QRect(-224, 0, 224, 446); }));
  EXPECT_FALSE(view->isMenuUp());

  // The head turned to the left (40 degrees about the tracker's z axis).
  view->sceneKitView()->setDataHT(yawPose(40.0f), true);
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(view->sceneKitView()->currentColor(), QColor(73, 146, 255));
  saveShot(view->sceneKitView(), "head-view-turned.png");
  saveShot(window, "main-window-head-turned.png");

  pumpFor(std::chrono::milliseconds(1100));  // the switch's click lock
  click(view->jkSwitchButton(), QPointF(20, 11));
  ASSERT_TRUE(pumpUntil([&] { return !view->isEffectOn(); }));
  EXPECT_EQ(view->backgroundImage(), QStringLiteral("background_disabled"));
  EXPECT_EQ(view->sweetSpotButton()->shownImage(), QStringLiteral("sweetspot_off"));
  ASSERT_TRUE(pumpUntil([&] { return !engine.isJKEnabled(); }));
  saveShot(window, "main-window-off.png");

  delegate.applicationWillTerminate();
}

TEST_F(Window, FirstStartKeepsTheEffectOffUntilTheHeadphonesMessageIsConfirmed) {
  AppUserDefaults::standard().removeObject(QStringLiteral("KDontShowAgainKey4"));
  AppDelegateParts parts = ShippedAppParts();
  parts.launchAgent = [] {};
  AppDelegate delegate(std::move(parts));
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return delegate.isMainViewLoaded(); }));
  auto* view = dynamic_cast<MainView*>(delegate.mainView());
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->headPhonesMessage(), nullptr);
  EXPECT_EQ(view->headPhonesMessage()->geometry(), QRect(0, 0, 607, 446));
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(view->isEffectOn());
  view->gotItButtonPressed();
  ASSERT_TRUE(pumpUntil([&] { return view->isEffectOn(); }));
  EXPECT_EQ(view->headPhonesMessage(), nullptr);

  // The tracker as the source puts its icon where the preview toggle was, and back.
  view->IMUChangedState(true);
  EXPECT_TRUE(view->imuImage()->isVisible());
  EXPECT_FALSE(view->previewButton()->isVisible());
  EXPECT_TRUE(delegate.isIMUActive());
  view->IMUChangedState(false);
  EXPECT_FALSE(view->imuImage()->isVisible());
  EXPECT_TRUE(view->previewButton()->isVisible());
  EXPECT_FALSE(delegate.isIMUActive());

  // A click inside the open panel leaves it open.
  view->summonMenu();
  MenuView* menu = view->menuView();
  ASSERT_TRUE(pumpUntil([&] { return menu->geometry().x() == 0; }));
  click(menu, QPointF(100, 300));
  pumpFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(view->isMenuUp());
  view->hideMenu();
  ASSERT_TRUE(pumpUntil([&] { return menu->geometry().x() == -224; }));

  AppUserDefaults::standard().setString(QStringLiteral("KDontShowAgainKey4"), QStringLiteral("YES"));
  delegate.applicationWillTerminate();
}

}  // namespace
