// The shipped program's windows on a real (virtual) X display: the app starts
// against a running service stand-in, shows its main window with every
// element at its place, switches the effect and the listening mode, and
// lists the service's devices in the settings panel; without a service it
// tells the user so. With KELTO_SCREENSHOT_DIR set it leaves pictures of the
// main window, the settings panel and the head view there
// (scripts/app-screenshots). Run under dbus-run-session.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <thread>

#include "AppDelegate.h"
#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "DropDown.h"
#include "HelpDocuments.h"
#include "JKControler.h"
#include "KeltoLoopAPI.h"
#include "KeltoLoopRemoteClient.h"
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

using xvfbtest::pumpUntil;

void pumpFor(std::chrono::milliseconds d) { pumpUntil([] { return false; }, d); }

void saveShot(QWidget* widget, const char* file) {
  const QByteArray dir = qgetenv("KELTO_SCREENSHOT_DIR");
  if (dir.isEmpty() || !widget) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  const QString path = QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(file);
  EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// What the X server shows of a widget's window area, read from the root
// window: the composed screen, OpenGL views included, unlike grab().
QImage screenOf(QWidget* widget) {
  pumpFor(std::chrono::milliseconds(250));  // let pending paints reach the server
  const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
  QScreen* screen = widget->screen();
  return screen->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height()).toImage();
}

// Saves a screen capture of the widget when pictures are asked for; returns
// the capture either way.
QImage saveScreen(QWidget* widget, const char* file) {
  const QImage shot = screenOf(widget);
  const QByteArray dir = qgetenv("KELTO_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    QDir().mkpath(QString::fromLocal8Bit(dir));
    const QString path = QString::fromLocal8Bit(dir) + QStringLiteral("/screen-") + QLatin1String(file);
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
  }
  return shot;
}

// Share of a region's pixels brighter than `threshold` (sum of R, G and B):
// by default, those that are not (nearly) black.
double litShare(const QImage& image, const QRect& area, int threshold = 60) {
  long lit = 0, all = 0;
  for (int y = area.top(); y <= area.bottom(); y += 2)
    for (int x = area.left(); x <= area.right(); x += 2) {
      const QColor c = image.pixelColor(x, y);
      ++all;
      if (c.red() + c.green() + c.blue() > threshold) ++lit;
    }
  return all ? static_cast<double>(lit) / static_cast<double>(all) : 0.0;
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
  p.data[3] = std::sin(half);  // about the tracker's y axis: the view's vertical
  return p;
}

HeadTrackingData_t pitchPose(float degrees) {
  HeadTrackingData_t p{};
  const float half = degrees * 0.5f * 0.017453292f;
  p.data[1] = std::cos(half);
  p.data[2] = std::sin(half);  // about the tracker's x axis: nodding
  return p;
}

// No service at all: the user learns it within a few seconds.
TEST(WindowWithoutService, TellsTheUserWithinAFewSeconds) {
  if (!xvfbtest::app()) GTEST_SKIP() << "Xvfb is not installed";
  AppDelegateParts parts = ShippedAppParts();
  QStringList told;
  parts.showServiceProblem = [&](const QString& text) { told << text; };
  parts.launchedAsLoginItem = false;
  int quits = 0;
  parts.quitApplication = [&] { ++quits; };
  AppDelegate delegate(std::move(parts));
  delegate.applicationDidFinishLaunching();
  // The application polls once a second; a loaded machine stretches the
  // rounds, so the bound leaves them four times their time.
  ASSERT_TRUE(pumpUntil([&] { return !told.isEmpty(); }, std::chrono::seconds(4 * (AppDelegate::kServiceWaitRounds + 2))));
  EXPECT_TRUE(told.front().contains(QLatin1String("KeltoLoop"))) << told.front().toStdString();
  auto* status = qobject_cast<QLabel*>(viewWithTag(delegate.splashWindow(), 1));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QStringLiteral("KeltoLoop is not running"));
  saveShot(delegate.splashWindow(), "splash-no-service.png");
  EXPECT_EQ(told.size(), 1) << "said once, not every second";
  pumpFor(std::chrono::milliseconds(1200));
  EXPECT_EQ(told.size(), 1);
  // Closing the splash while waiting quits: nothing else could bring it back.
  EXPECT_EQ(quits, 0);
  delegate.splashWindow()->close();
  EXPECT_TRUE(pumpUntil([&] { return quits == 1; }));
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
  const QRect headArea = view->sceneKitView()->geometry();
  EXPECT_GT(litShare(saveScreen(window, "main-window.png"), headArea), 0.3) << "the head view on screen";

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
  // Right-aligned at x 210; 73 wide, or as wide as "Unknown" needs in the
  // rows' font (shown while the service does not answer).
  const int sizesWidth = std::max(
      73, PopUpButton::widthToShow(QStringList{QLatin1String(MenuView::kUnknown)} + MenuView::bufferSizes()));
  EXPECT_EQ(menu->bufferSizePopUpButton()->geometry(), QRect(210 - sizesWidth, 254, sizesWidth, 21));
  EXPECT_EQ(menu->trackerDeviceView()->geometry(), QRect(0, 56, 224, 56));
  saveShot(window, "settings-panel.png");
  // The part of the head view the panel leaves uncovered still shows the head.
  const QRect beside(MenuView::kWidth + 4, headArea.top(), headArea.right() - MenuView::kWidth - 4, headArea.height());
  EXPECT_GT(litShare(saveScreen(window, "settings-panel.png"), beside), 0.3) << "the head view beside the open panel";

  // A click right of the panel closes it; the effect switch turns it all off.
  click(view, QPointF(400, 300));
  ASSERT_TRUE(pumpUntil([&] { return menu->geometry() == QRect(-224, 0, 224, 446); }));
  EXPECT_FALSE(view->isMenuUp());
  EXPECT_GT(litShare(saveScreen(window, "settings-panel-closed.png"), headArea), 0.3)
      << "the head view after the panel closed";

  // The head at a few poses, as the screen shows it.
  struct Pose {
    const char* file;
    HeadTrackingData_t pose;
  };
  const Pose poses[] = {{"head-yaw-0.png", yawPose(0.0f)},
                        {"head-yaw-plus-45.png", yawPose(45.0f)},
                        {"head-yaw-minus-90.png", yawPose(-90.0f)},
                        {"head-pitched.png", pitchPose(25.0f)}};
  for (const Pose& p : poses) {
    SCOPED_TRACE(p.file);
    view->sceneKitView()->setDataHT(p.pose, true);
    EXPECT_GT(litShare(saveScreen(view->sceneKitView(), p.file), QRect(QPoint(0, 0), headArea.size())), 0.3);
  }

  // The head turned by 40 degrees.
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

// What the main window looks like beyond its controls' places: the listening
// mode's name lies on the background with no box of another shade round it,
// with the effect on and off; the head is drawn with several samples a pixel
// (a smooth outline), and its frame is still kept for the panels' blurred
// backdrops; F1 asks for the help document and says when it is missing.
TEST_F(Window, TheModeNameTheSmoothHeadAndTheHelpKey) {
  AppDelegateParts parts = ShippedAppParts();
  parts.launchAgent = [] {};
  AppDelegate delegate(std::move(parts));
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return delegate.isMainViewLoaded() && delegate.mainWindow() != nullptr; }));
  QWidget* window = delegate.mainWindow();
  auto* view = dynamic_cast<MainView*>(delegate.mainView());
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible() && view->isEffectOn(); }));

  // The name's box is the selector's top 16 points; its top row holds no
  // text. Compared with the background just beside the box on either side.
  const QRect name(483, 317, 99, 16);
  auto seam = [&](const QImage& screen) {
    int worst = 0;
    for (const auto& [inside, outside] : {std::pair{QPoint(name.left() + 1, name.top()), QPoint(name.left() - 3, name.top())},
                                          std::pair{QPoint(name.right() - 1, name.top()), QPoint(name.right() + 3, name.top())}}) {
      const QColor a = screen.pixelColor(inside), b = screen.pixelColor(outside);
      worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    }
    return worst;
  };
  const QImage on = saveScreen(window, "mode-name-effect-on.png");
  EXPECT_LE(seam(on), 1) << "effect on";
  const QRect head = view->sceneKitView()->geometry();
  EXPECT_GE(view->sceneKitView()->renderSamples(), 2) << "the head view draws multisampled";
  EXPECT_GT(litShare(view->sceneKitView()->lastFrame(), QRect(QPoint(0, 0), head.size())), 0.3)
      << "the kept frame shows the head";

  pumpFor(std::chrono::milliseconds(1100));  // the switch's click lock
  click(view->jkSwitchButton(), QPointF(20, 11));
  ASSERT_TRUE(pumpUntil([&] { return !view->isEffectOn(); }));
  EXPECT_LE(seam(saveScreen(window, "mode-name-effect-off.png")), 1) << "effect off";

  kelto::test::TempDir noDocuments;
  helpdocuments::setFoldersForTesting({QString::fromStdString(noDocuments.path())});
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window)) << "keys go to the active window";
  QTest::keyClick(window, Qt::Key_F1);
  QMessageBox* box = nullptr;
  EXPECT_TRUE(pumpUntil([&] {
    box = window->findChild<QMessageBox*>(QStringLiteral("helpDocumentMessage"));
    return box != nullptr && box->isVisible();
  })) << "F1 answers even without the document";
  if (box) {
    EXPECT_TRUE(box->text().contains(QStringLiteral("KeltoJkHelp.pdf"))) << box->text().toStdString();
  }
  helpdocuments::setFoldersForTesting({});
  delete box;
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
  // The blurred main view behind the message: the transparent controls
  // (settings button, effect switch) show no light boxes.
  HeadPhonesMessage* message = view->headPhonesMessage();
  const QImage page1 = saveScreen(delegate.mainWindow(), "first-run-page-1.png");
  for (QWidget* control : {static_cast<QWidget*>(view->menuButton()), static_cast<QWidget*>(view->jkSwitchButton())}) {
    EXPECT_LT(litShare(page1, control->geometry(), 450), 0.1) << control->metaObject()->className();
  }
  click(message->nextButton(), QPointF(60, 12));
  ASSERT_TRUE(pumpUntil([&] { return message->page() == 2; }));
  saveScreen(delegate.mainWindow(), "first-run-page-2.png");
  // Nothing lies over the check box or its label, and both are shown.
  const QRect body = message->bodyTextField()->geometry();
  for (QWidget* control : {static_cast<QWidget*>(message->checkBox()), static_cast<QWidget*>(message->label()),
                           static_cast<QWidget*>(message->gotItButton())}) {
    EXPECT_TRUE(control->isVisible());
    EXPECT_FALSE(body.intersects(control->geometry())) << control->metaObject()->className();
  }
  EXPECT_GE(body.height(), message->bodyTextField()->heightForWidth(body.width())) << "the whole text fits";
  click(message->checkBox(), QPointF(7, 5));
  EXPECT_EQ(message->checkBox()->state(), 1) << "the check box takes the click";
  click(message->gotItButton(), QPointF(60, 12));
  ASSERT_TRUE(pumpUntil([&] { return view->isEffectOn(); }));
  EXPECT_EQ(view->headPhonesMessage(), nullptr);
  EXPECT_EQ(AppUserDefaults::standard().stringForKey(QStringLiteral("KDontShowAgainKey4")).value_or(QString()),
            QStringLiteral("YES"));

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

// The real client on the service's socket, noting every call made on the
// main (GUI) thread.
class MainThreadWatch final : public I_KeltoLoop {
 public:
  explicit MainThreadWatch(std::atomic<int>& onMain) : m_onMain(onMain) {}
  std::vector<std::string> GetListOfRenderDevices() override { return note().GetListOfRenderDevices(); }
  std::int32_t SetRenderDevice(std::string name) override { return note().SetRenderDevice(std::move(name)); }
  KeltoVirtualDriverSettings GetCurrentSettings() override { return note().GetCurrentSettings(); }
  std::int32_t SetBufferSize(std::uint16_t frames) override { return note().SetBufferSize(frames); }
  std::int32_t SetMute(bool mute) override { return note().SetMute(mute); }
  std::int32_t SetRecordToFile(bool record) override { return note().SetRecordToFile(record); }
  bool IsJackInserted() override { return note().IsJackInserted(); }
  bool IsPlaybackStarted() override { return note().IsPlaybackStarted(); }
  std::int32_t SetBypassAPOProcessing(bool bypass) override { return note().SetBypassAPOProcessing(bypass); }
  std::string GetDefaultDevice() override { return note().GetDefaultDevice(); }
  std::string SetKeltoDefaultDevice() override { return note().SetKeltoDefaultDevice(); }
  std::int32_t GetAudioCycleCPUUsage() override { return note().GetAudioCycleCPUUsage(); }

 private:
  KeltoLoopRemoteClient& note() {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++m_onMain;
    return m_client;
  }
  std::atomic<int>& m_onMain;
  KeltoLoopRemoteClient m_client;
};

class HideWatch : public MenuViewDelegate {
 public:
  void menuViewShouldHide(bool) override { ++hides; }
  void setCameraWithName(const QString&) override {}
  void IMUChangedState(bool) override {}
  int hides = 0;
};

// Posts a click to the event loop (as the X server's input arrives), not
// straight to the widget.
void postClick(QWidget* w, QPointF at) {
  QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                                                 Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                                                 Qt::NoButton, Qt::NoModifier));
}

// The service slow, then killed in the middle of the settings panel's
// refresh, then started again: clicks are handled while it holds a call, the
// panel says it is not running, the panel starts it again at a paced rate and
// tells once that the start failed, and no service call ever runs on the main
// thread.
TEST_F(Window, TheSettingsPanelNeverWaitsOnTheService) {
  static std::atomic<int> onMain{0};
  KeltoLoopAPI::Options options;
  options.makeClient = [] { return std::make_unique<MainThreadWatch>(onMain); };
  options.launchAgent = [] {};
  // The panel's queued calls may outlive this test's scope; the client stays.
  static KeltoLoopAPI* api = new KeltoLoopAPI(options);
  onMain = 0;  // the client's own first contact at creation is not the panel's

  std::atomic<int> launches{0};
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);  // injected clock, seconds
  QStringList problems;
  QWidget window;
  window.resize(607, 446);
  auto* menu = new MenuView(QRect(0, 0, MenuView::kWidth, 446), &window, api);
  HideWatch delegate;
  menu->setMenuDelegate(&delegate);
  menu->setServiceRestart(
      [&launches] {
        ++launches;
        servicelauncher::LaunchResult failed;
        failed.error = QStringLiteral("no way to start KeltoLoop here");
        return failed;
      },
      servicelauncher::RestartPacer(std::chrono::seconds(5), [now] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
      }));
  menu->setRestartProblemHandler([&](const QString& text) { problems << text; });
  window.show();
  PopUpButton* outputs = menu->outputDevicesPopUpButton();
  ASSERT_TRUE(pumpUntil([&] { return outputs->listNames().contains("USB Headset"); }));
  EXPECT_TRUE(menu->isServiceReachable());
  EXPECT_FALSE(menu->serviceStatusLabel()->isVisible());

  // The service holds its answer to the next refresh.
  const std::string hold = folder().path() + "/hold";
  std::ofstream(hold).put('1');
  service->clearCalls();
  ASSERT_TRUE(pumpUntil([&] {
    for (const std::string& c : service->calls())
      if (c == "GetCurrentSettings") return true;
    return false;
  }));
  QElapsedTimer latency;
  latency.start();
  postClick(menu->closeButton(), QPointF(30, 30));
  ASSERT_TRUE(pumpUntil([&] { return delegate.hides == 1; }, std::chrono::seconds(15)));
  RecordProperty("click_ms_while_service_holds", static_cast<int>(latency.elapsed()));
  for (const std::string& c : service->calls())
    EXPECT_NE(c, "GetListOfRenderDevices") << "the click waited for the service's answer";

  // Killed while it holds the call: the panel says so and starts it again,
  // at once and then not before the pacing interval.
  service->kill();
  std::filesystem::remove(hold);
  ASSERT_TRUE(pumpUntil([&] { return !menu->isServiceReachable(); }));
  EXPECT_TRUE(menu->serviceStatusLabel()->isVisible());
  EXPECT_EQ(menu->serviceStatusLabel()->text(), QStringLiteral("KeltoLoop is not running"));
  saveScreen(&window, "settings-panel-service-down.png");
  ASSERT_TRUE(pumpUntil([&] { return launches == 1 && problems.size() == 1; }));
  EXPECT_TRUE(problems.front().contains(QLatin1String("no way to start KeltoLoop here")))
      << problems.front().toStdString();
  postClick(menu->closeButton(), QPointF(30, 30));
  ASSERT_TRUE(pumpUntil([&] { return delegate.hides == 2; }, std::chrono::seconds(15))) << "input while it is down";
  pumpFor(std::chrono::milliseconds(2500));  // two more refreshes find it down
  EXPECT_EQ(launches, 1) << "not again within the interval";
  *now += 6;
  ASSERT_TRUE(pumpUntil([&] { return launches == 2; }));
  pumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(problems.size(), 1) << "told once per outage";

  // Back: the lists fill again and the notice goes.
  delete service;
  service = new spinetest::FakeService(folder().path());
  service->setAnswers({{"devices", "Built-in Output|USB Headset|HDMI"},
                       {"device", "USB Headset"},
                       {"buffer", "512"},
                       {"jack", "1"}});
  ASSERT_TRUE(pumpUntil([&] { return menu->isServiceReachable() && outputs->listNames().contains("HDMI"); }));
  EXPECT_FALSE(menu->serviceStatusLabel()->isVisible());
  EXPECT_EQ(outputs->currentName(), QStringLiteral("USB Headset"));

  // A choice reaches the service, off the main thread too.
  service->clearCalls();
  menu->popUpButton(outputs, 2, QStringLiteral("HDMI"));
  ASSERT_TRUE(pumpUntil([&] {
    for (const std::string& c : service->calls())
      if (c == "SetRenderDevice HDMI") return true;
    return false;
  }));
  EXPECT_EQ(onMain.load(), 0) << "no service call on the main thread";
  service->setAnswers({{"devices", "Built-in Output|USB Headset"},
                       {"device", "Built-in Output"},
                       {"buffer", "512"},
                       {"jack", "1"}});
}

// The service holds its answers while the application starts: input is
// handled while the client's first contact is held (before the main window
// can be built) and while the bypass call is held (the main window shows, the
// rest of the launch waits). The launch then goes on in its order. The client
// is process-wide: this case creates it, as every case runs in a process of
// its own.
TEST_F(Window, TheLaunchNeverWaitsOnTheService) {
  const auto called = [](const std::string& what) {
    for (const std::string& c : service->calls())
      if (c == what) return true;
    return false;
  };
  const std::string hold = folder().path() + "/hold";
  const std::string holdBypass = folder().path() + "/holdBypass";
  std::ofstream(hold).put('1');
  std::ofstream(holdBypass).put('1');
  service->clearCalls();
  AppDelegateParts parts = ShippedAppParts();
  parts.launchAgent = [] {};
  AppDelegate delegate(std::move(parts));
  delegate.applicationDidFinishLaunching();

  QWidget probe;
  probe.resize(80, 40);
  probe.show();
  struct ClickWatch : QObject {
    int clicks = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseButtonRelease) ++clicks;
      return false;
    }
  } watch;
  probe.installEventFilter(&watch);

  ASSERT_TRUE(pumpUntil([&] { return called("GetCurrentSettings"); })) << "the client's first contact";
  postClick(&probe, QPointF(10, 10));
  ASSERT_TRUE(pumpUntil([&] { return watch.clicks == 1; }));
  EXPECT_FALSE(called("released hold")) << "the click waited for the service's first answer";
  EXPECT_EQ(delegate.mainWindow(), nullptr);
  EXPECT_TRUE(delegate.isWaitingForService());

  // The first answer comes; the bypass call is held in its turn.
  std::filesystem::remove(hold);
  ASSERT_TRUE(pumpUntil([&] { return delegate.mainWindow() != nullptr; }));
  ASSERT_TRUE(pumpUntil([&] { return called("SetBypassAPOProcessing 0"); }));
  auto* view = dynamic_cast<MainView*>(delegate.mainView());
  ASSERT_NE(view, nullptr);
  QWidget* window = delegate.mainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible() && view->menuButton()->isVisible(); }));
  postClick(view->menuButton(), QPointF(30, 30));
  ASSERT_TRUE(pumpUntil([&] { return view->isMenuUp(); }));
  EXPECT_FALSE(called("released holdBypass")) << "the click waited for the bypass call";
  EXPECT_FALSE(delegate.isLaunchFinished());
  EXPECT_EQ(delegate.statusBar(), nullptr);

  std::filesystem::remove(holdBypass);
  ASSERT_TRUE(pumpUntil([&] { return delegate.isLaunchFinished(); }));
  EXPECT_NE(delegate.statusBar(), nullptr);
  // Bypass off first, then the playback and jack questions.
  const std::vector<std::string> calls = service->calls();
  const auto at = [&](const std::string& what) {
    return std::find(calls.begin(), calls.end(), what) - calls.begin();
  };
  const auto bypass = at("SetBypassAPOProcessing 0");
  ASSERT_LT(bypass, static_cast<std::ptrdiff_t>(calls.size()));
  EXPECT_NE(std::find(calls.begin() + bypass, calls.end(), "IsPlaybackStarted"), calls.end());
  EXPECT_NE(std::find(calls.begin() + bypass, calls.end(), "IsJackInserted"), calls.end());
  delegate.applicationWillTerminate();
}

// Closing the window: with a tray the application stays (and comes back
// forward when asked); without one it runs its quit sequence. Ctrl+Q in the
// window quits too.
TEST_F(Window, ClosingTheWindowAndCtrlQ) {
  bool tray = true;
  int quits = 0;
  AppDelegateParts parts = ShippedAppParts();
  parts.launchAgent = [] {};
  parts.hasTray = [&] { return tray; };
  parts.quitApplication = [&] { ++quits; };
  AppDelegate delegate(std::move(parts));
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return delegate.isMainViewLoaded() && delegate.mainWindow() != nullptr; }));
  QWidget* window = delegate.mainWindow();
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));

  window->close();
  pumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(quits, 0) << "the tray brings it back";
  delegate.bringForward();
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));

  tray = false;
  window->close();
  ASSERT_TRUE(pumpUntil([&] { return quits == 1; })) << "no tray: closing quits";

  delegate.bringForward();
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window)) << "keys go to the active window";
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  ASSERT_TRUE(pumpUntil([&] { return quits == 2; })) << "Ctrl+Q quits";
  delegate.applicationWillTerminate();
}

}  // namespace
