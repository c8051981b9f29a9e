/*
 * Builds the splash screen, the main window and the main view, and wires the tracking ports into
 * them. MainView takes the process-wide engine, service client and preferences from
 * CJKControllerAndRCF. It asks the engine and the jack on a background queue, then builds most of
 * its widgets in finishSetUp on the main queue. Every block posted for the view holds m_self, a
 * shared box the destructor sets to null, so a block that arrives late does nothing. Effect
 * changes go through setState, which queues applyState, so they run in the order they were
 * requested. ShippedAppParts bundles these factories for the application delegate.
 */
#include "MainWindow.h"

#include <QAction>
#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>

#include "AppUserDefaults.h"
#include "BLETrackerController.h"
#include "CameraController.h"
#include "CustomControls.h"
#include "CustomImages.h"
#include "CustomViews.h"
#include "GenericPopUp.h"
#include "JKControler.h"
#include "KeltoLoopAPI.h"
#include "MeterIPCWrapper.h"
#include "PlainWindows.h"
#include "Palette.h"
#include "SceneKitView.h"
#include "TrackingSource.h"
#include "ViewTag.h"
#include "dispatch.h"

namespace dispatch = kelto::host::dispatch;

namespace {

// A stored flag saying whether the Bluetooth tracker is the pose source; it decides between the
// tracker icon and the preview button.
const QString kIMUActiveKey = QStringLiteral("KeyIMUActiveKey");

QRect screenArea() {
  // With no primary screen the windows are centred on a fixed 1280x800 area.
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
}

// Rounded outwards to whole points.
QRect integral(double x, double y, double w, double h) {
  // Example: x=10.4, y=2.6, w=5, h=3 gives left 10, top 2, width ceil(15.4)-10=6 and height
  // ceil(5.6)-2=4.
  const int left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
  return QRect(left, top, static_cast<int>(std::ceil(x + w)) - left, static_cast<int>(std::ceil(y + h)) - top);
}

QLabel* splashLabel(QWidget* parent, const QRect& frame, const QString& text) {
  // The label is owned by the parent. It is returned so the caller can tag it.
  auto* l = new QLabel(text, parent);
  l->setGeometry(frame);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  QFont f = l->font();
  f.setPixelSize(11);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, additionalColors::grayIdleColor());
  l->setPalette(pal);
  return l;
}

// The splash: the "splash_screen" picture and a 120-frame spinner looping
// every 3.6 s.
class SplashView : public QWidget {
 public:
  explicit SplashView(QWidget* parent) : QWidget(parent) {
    connect(&m_timer, &QTimer::timeout, this, [this] {
      // The frame wraps from 119 back to 0, and only the spinner's rectangle is repainted.
      m_frame = (m_frame + 1) % 120;
      update(QRect(434, 351, 21, 14));
    });
    m_timer.start(30);  // 3.6 s / 120 frames
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    CustomImages::draw(p, QStringLiteral("splash_screen"), QRectF(rect()));
    // The frame number is zero-padded to five digits: frame 7 draws "Splash00007".
    CustomImages::draw(p, QString::asprintf("Splash%05d", m_frame), QRectF(434, 351, 21, 14));
  }

 private:
  QTimer m_timer;
  int m_frame = 0;
};


}  // namespace

// ------------------------------------------------------------------ windows

QWidget* CreateSplashScreen(AppDelegate&, const QString& versionString) {
  auto* splash = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // Closing the splash also deletes it.
  splash->setAttribute(Qt::WA_DeleteOnClose);
  splash->setWindowTitle(QStringLiteral("Kelto Jk"));
  const QRect area = screenArea();
  // On a 1280x800 area at 0,0 this gives x = 640-303.5 = 336.5, truncated to 336, and y = 400-173
  // = 227.
  splash->setGeometry(static_cast<int>(area.x() + area.width() / 2 - 303.5),
                      static_cast<int>(area.y() + area.height() / 2 - 173), kMainViewWidth, kMainViewHeight);
  auto* content = new SplashView(splash);
  content->setGeometry(0, 0, kMainViewWidth, kMainViewHeight);
  splashLabel(content, QRect(460, 354, 100, 14), QStringLiteral("Please wait..."));
  splashLabel(content, QRect(63, 337, 100, 14), QStringLiteral("Version %1").arg(versionString));
  // Of the three labels, only the status line gets a view tag (1).
  setViewTag(splashLabel(content, QRect(63, 353, 300, 14), QStringLiteral("Initializing...")), 1);
  splash->show();
  splash->raise();
  return splash;
}

QWidget* CreateMainWindow(AppDelegate& delegate) {
  auto* window = new QWidget();
  window->setWindowTitle(QStringLiteral("Kelto Jk"));
  // The window has no menu bar: the help command is in its context menu
  // (a right click on any free place) and on F1.
  auto* help = new QAction(QStringLiteral("Kelto Jk Help"), window);
  help->setObjectName(QStringLiteral("helpAction"));
  help->setShortcut(QKeySequence(Qt::Key_F1));
  help->setShortcutContext(Qt::WindowShortcut);
  // The delegate is the connection's context, so the connection ends when the delegate is
  // destroyed.
  QObject::connect(help, &QAction::triggered, &delegate, [&delegate, window] { delegate.ShowHelpPDF(window); });
  window->addAction(help);
  window->setContextMenuPolicy(Qt::ActionsContextMenu);
  window->setFixedSize(kMainViewWidth, kMainViewHeight);
  QPoint origin;
  const QRect area = screenArea();
  // A stored origin wins; otherwise the window is centred with the same horizontal offset as the
  // splash.
  if (StoredMainWindowOrigin(origin))
    window->move(origin);
  else
    window->move(static_cast<int>(area.x() + area.width() / 2 - 303.5), area.y() + area.height() / 2 - 223);
  return window;
}

std::shared_ptr<AppMainView> CreateMainView(QWidget* window, AppDelegate& delegate) {
  if (window) {
    auto* view = new MainView(QRect(0, 0, window->width(), window->height()), &delegate, window);
    // The window owns the view; the delegate only refers to it.
    return std::shared_ptr<AppMainView>(std::shared_ptr<void>(), view);
  }
  // Without a window the pointer owns the view and deletes it as a MainView.
  return std::shared_ptr<AppMainView>(new MainView(QRect(0, 0, kMainViewWidth, kMainViewHeight), &delegate),
                                      [](AppMainView* v) { delete static_cast<MainView*>(v); });
}

// ------------------------------------------------------------------ main view

QStringList MainView::presetNames() {
  // A name's position in this list is the preset index passed to and read from the engine.
  return {QStringLiteral("Movie Theater"), QStringLiteral("Multimedia"), QStringLiteral("Voice")};
}

MainView::MainView(const QRect& frame, AppDelegate* delegate, QWidget* parent)
    : QWidget(parent), m_delegate(delegate), m_self(std::make_shared<MainView*>(this)) {
  setGeometry(frame);
  // Creates the process-wide engine, service client and preferences on first use.
  CJKControllerAndRCF& controller = CJKControllerAndRCF::controller();
  m_keltoLoopAPI = &controller.keltoLoopAPI();
  m_jkController = &controller.jkController();
  m_jackSensingPrefs = &controller.jackSensingPrefs();
  m_bMenuUp = false;

  // Without OpenGL the window shows its background where the head would be;
  // everything else works as before.
  if (SceneKitView::canDraw()) {
    m_sceneView = new SceneKitView(m_headFrame, this);
    m_sceneView->setSceneDelegate(this);
  } else {
    qWarning() << "Kelto Jk: this platform draws no OpenGL views; the 3D head is not shown";
  }

  m_menuButton = new PushButton(QStringLiteral("settings_idle"), QStringLiteral("settings_pushed"),
                                QStringLiteral("settings_disabled"), this);
  m_menuButton->setGeometry(0, 0, 63, 58);
  m_menuButton->setAction(this, &MainView::summonMenu);

  m_previewView = new PreviewView(QRect(333, 48, 260, 190), this);
  m_previewView->hide();

  // The engine and the service are asked off the main thread; the rest of
  // the set-up follows on the main queue.
  JKControler* engine = m_jkController;
  KeltoLoopAPI* service = m_keltoLoopAPI;
  // The background block captures the process-wide engine and client and the m_self box, not this.
  // The reply reaches the view only if the box still points to it.
  dispatch::globalQueue(dispatch::Priority::high).async([self = m_self, engine, service] {
    const bool on = engine->isJKEnabled();
    const qint64 preset = engine->getCurrnetPresetIndex();
    const std::optional<KeltoLoopJack> jack = service->askJack();
    dispatch::mainQueue().async([self, on, preset, jack] {
      if (MainView* v = *self) v->finishSetUp(on, preset, jack);
    });
  });
  // Runs at once. Every other control waits for finishSetUp, so they are null until then.
  closeBlurBounds();
}

MainView::~MainView() { *m_self = nullptr; }

void MainView::closeBlurBounds() {
  // The settings panel's backdrop samples beyond the edges; these strips
  // give it the background colour there.
  const int w = width(), h = height();
  for (const QRect& r : {QRect(0, -20, w + 40, 20), QRect(0, kMainViewHeight, w + 40, 20), QRect(-20, 0, 20, h),
                         QRect(w, 0, 20, h)}) {
    auto* strip = new QWidget(this);
    strip->setGeometry(r);
    strip->setAutoFillBackground(true);
    QPalette pal = strip->palette();
    pal.setColor(QPalette::Window, additionalColors::backgroundColor());
    strip->setPalette(pal);
  }
}

void MainView::finishSetUp(bool engineOn, qint64 presetIndex, std::optional<KeltoLoopJack> jack) {
  const int W = width(), H = height();
  m_jkSwitchButton = new SwitchButton(0, this, &MainView::stateButtonPressed, this);
  m_jkSwitchButton->setGeometry(integral(W - 67, 17, 47, 23));
  // The switch first shows the engine's stored state; the jack rule below may change it.
  m_jkSwitchButton->setStateNoTimer(engineOn ? 1 : 0);
  m_jkSwitchButton->show();

  // Up-mixing is switched off at every start; the answer is not used.
  m_jkController->setUpMixEnabled(false);

  m_presetPopUpButton = new PresetButton(QRect(W - 124, H - 129, 99, 113), this);
  m_presetPopUpButton->setPresets(presetNames());
  // A negative index is clamped to the first preset.
  m_presetPopUpButton->setCurrentPreset(static_cast<quint64>(std::max<qint64>(0, presetIndex)));
  m_presetPopUpButton->setAction(&MainView::presetButtonClicked, this);
  m_presetPopUpButton->show();

  m_previewButton = new CPButton(QRect(419, 15, 33, 33), this);
  m_previewButton->setSelector(&MainView::previewButtonPressed, this);
  m_previewButton->setState(false);
  m_previewButton->setEnabled(engineOn);
  m_presetPopUpButton->setOn(engineOn);

  m_imuImagePlaceHolder = new CustomImageView(QRect(409, 5, 45, 45), this);
  m_imuImagePlaceHolder->setImage(QStringLiteral("imu_icon_not_connected"));
  const bool tracker = AppUserDefaults::standard().boolForKey(kIMUActiveKey);
  m_imuImagePlaceHolder->setVisible(tracker);
  m_previewButton->setVisible(!tracker);

  setBackground(engineOn);

  const double headBottom = m_headFrame.y() + m_headFrame.height();
  m_sweetSpotButton = new PushButton(QStringLiteral("sweetspot_idle"), QStringLiteral("sweetspot_pushed"),
                                     QStringLiteral("sweetspot_disabled"), this);
  m_sweetSpotButton->setOffImage(QStringLiteral("sweetspot_off"));
  // Centred horizontally, with its top halfway between the head's bottom edge and the view's
  // bottom edge.
  m_sweetSpotButton->setGeometry(integral(W / 2.0 - 55, (H + headBottom) / 2.0, 111, 23));
  m_sweetSpotButton->setOff(!engineOn);
  m_sweetSpotButton->setAction(this, &MainView::sweetSpotButtonPressed);
  m_sweetSpotButton->show();

  // The menu starts fully off-screen to the left; summonMenu slides it in to x=0.
  m_menuView = new MenuView(QRect(-MenuView::kWidth, 0, MenuView::kWidth, kMainViewHeight), this);
  m_menuView->setMenuDelegate(this);
  m_menuView->show();

  // Only a jack that was read and names another output than headphones
  // switches the effect off; an unknown one (unreadable, or no answer) leaves
  // the stored state.
  if (KeltoLoopAPI::jackIsKnown(jack, "start-up rule") && jack == KeltoLoopJack::other &&
      m_jackSensingPrefs->isAutoOff()) {
    // setState only queues the change, so it takes effect after finishSetUp returns. When the
    // engine is off and the rule does not act, nothing is queued.
    setState(false);
    m_jkSwitchButton->setStateNoTimer(0);
  } else if (engineOn) {
    setState(true);
    m_jkSwitchButton->setStateNoTimer(1);
  }

  m_logoImageView = new CustomImageView(integral(W / 2.0 - 37.5, 15, 75, 29), this);
  m_logoImageView->setImage(QStringLiteral("logo"));
  m_logoImageView->show();

  // Shown only when the view sits inside a window and the don't-show-again key is absent. Its
  // setState(false) is queued after any from the jack rule, so it wins until "got it" turns the
  // effect on.
  if (window() != this && !AppUserDefaults::standard().hasObject(QLatin1String(kDontShowAgainKey4))) {
    setState(false);
    m_jkSwitchButton->setStateNoTimer(0);
    auto* message = new HeadPhonesMessage(rect(), this);
    message->setDelegate(this);
    message->show();
    message->raise();
    m_headPhinesView = message;
  }
  // The delegate hears only after every control exists; it is skipped if the delegate is gone.
  if (AppDelegate* d = m_delegate.data()) d->mainViewLoaded();
}

void MainView::setBackground(bool on) {
  // One of the two background image names is chosen by on.
  m_backgroundName = on ? m_backgroundImage : m_backgroundOffImage;
  if (m_sceneView) m_sceneView->setBackdrop(m_backgroundName, m_sceneView->geometry());
  update();
}

void MainView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), additionalColors::backgroundColor());
  CustomImages::draw(p, m_backgroundName, QRectF(rect()));
}

void MainView::setState(bool on) {
  // Queued, not applied at once, so every state change runs on the main queue in order and is
  // skipped once the view is gone.
  dispatch::mainQueue().async([self = m_self, on] {
    if (MainView* v = *self) v->applyState(on);
  });
}

// Controls built in finishSetUp are null-checked because a state can arrive before it ran. The
// engine call runs on the main thread.
void MainView::applyState(bool on) {
  m_effectOn = on;
  if (m_jkSwitchButton) m_jkSwitchButton->setStateNoTimer(on ? 1 : 0);
  if (m_presetPopUpButton) m_presetPopUpButton->setOn(on);
  m_jkController->setJKEnabled(on);
  if (m_sweetSpotButton) m_sweetSpotButton->setOff(!on);
  if (m_previewButton) m_previewButton->setEnabled(on);
  setBackground(on);
  if (!on) m_previewView->hide();
  if (AppDelegate* d = m_delegate.data()) d->jkChangedState(on);
}

void MainView::toggleJk() {
  if (m_jkSwitchButton) m_jkSwitchButton->click();
}

void MainView::prepareToDealloc() {
  if (m_sceneView) m_sceneView->prepareToDealloc();
}

void MainView::stateButtonPressed(SwitchButton* sender) {
  // With no sender (a direct call), the view's own switch is used.
  SwitchButton* button = sender ? sender : m_jkSwitchButton;
  const int state = button->state();
  button->setState(state);
  // The shown state is kept. After 50 ms the menu closes and the effect follows the switch.
  dispatch::mainQueue().after(std::chrono::milliseconds(50), [self = m_self, state] {
    if (MainView* v = *self) {
      v->hideMenu();
      v->setState(state == 1);
    }
  });
}

void MainView::presetButtonClicked(PresetButton* sender) {
  hideMenu();
  PresetButton* button = sender ? sender : m_presetPopUpButton;
  // The engine's answer is not used; the button keeps its selection either way.
  m_jkController->setPresetIndex(static_cast<std::int64_t>(button->selectedIndex()));
}

void MainView::sweetSpotButtonPressed() { m_jkController->calibrate(); }

void MainView::previewButtonPressed() {
  const bool on = m_previewButton->state();
  if (on) {
    m_previewView->show();
    m_previewView->raise();
    // The menu is raised again so the preview panel stays below it.
    if (m_menuView) m_menuView->raise();
  } else {
    m_previewView->hide();
  }
  if (AppDelegate* d = m_delegate.data()) d->setNeedsPreviewImage(on);
}

void MainView::IMUChangedState(bool trackerActive) {
  if (AppDelegate* d = m_delegate.data()) d->setIMUActive(trackerActive);
  m_previewButton->setState();
  // Enabled from the engine's own answer, asked synchronously on this thread.
  m_previewButton->setEnabled(m_jkController->isJKEnabled());
  if (trackerActive) {
    m_previewView->hide();
    m_previewButton->hide();
    m_imuImagePlaceHolder->show();
  } else {
    m_imuImagePlaceHolder->hide();
    m_previewButton->show();
    // When the camera source comes back, the preview panel returns if its button was still on.
    if (m_previewButton->state()) m_previewView->show();
    if (AppDelegate* d = m_delegate.data()) d->setNeedsPreviewImage(m_previewButton->state());
  }
  if (m_menuView) m_menuView->raise();
  update();
}

void MainView::setCameraWithName(const QString& name) { m_previewView->setActiveCameraName(name); }

void MainView::menuViewShouldHide(bool hide) {
  if (hide) hideMenu();
}

void MainView::summonMenu() {
  // Also does nothing before finishSetUp has built the menu.
  if (m_bMenuUp || !m_menuView) return;
  m_bMenuUp = true;
  m_menuView->raise();  // on top first: the panel's backdrop is what lies below it
  m_menuView->setMenuVisible(true);
  auto* slide = new QPropertyAnimation(m_menuView, "geometry", m_menuView);
  slide->setEndValue(QRect(0, 0, MenuView::kWidth, height()));
  slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void MainView::hideMenu() {
  if (!m_bMenuUp || !m_menuView) return;
  m_bMenuUp = false;
  m_menuView->cancelPopUpButtons();
  auto* slide = new QPropertyAnimation(m_menuView, "geometry", m_menuView);
  slide->setEndValue(QRect(-MenuView::kWidth, 0, MenuView::kWidth, height()));
  slide->start(QAbstractAnimation::DeleteWhenStopped);
  // The menu is marked hidden at once while the slide keeps running.
  m_menuView->setMenuVisible(false);
}

void MainView::hideMenuIfOutside(const QPointF& windowPos) {
  // windowPos is in window coordinates; a press or wheel right of the panel's width closes an open
  // menu.
  if (m_bMenuUp && windowPos.x() > MenuView::kWidth) hideMenu();
}

void MainView::mousePressEvent(QMouseEvent* event) {
  // The event still goes on to the base class after the check.
  hideMenuIfOutside(mapTo(window(), event->position().toPoint()));
  QWidget::mousePressEvent(event);
}

void MainView::wheelEvent(QWheelEvent* event) {
  hideMenuIfOutside(mapTo(window(), event->position().toPoint()));
  QWidget::wheelEvent(event);
}

void MainView::gotItButtonPressed() {
  // Deleted later, since this runs from inside the message's own handler; the guarded pointer is
  // cleared now.
  if (m_headPhinesView) m_headPhinesView->deleteLater();
  m_headPhinesView.clear();
  setState(true);
}

void MainView::dontShowThisAgainPressed(SwitchImageButton* sender) {
  AppUserDefaults& defaults = AppUserDefaults::standard();
  // Only the key's presence matters, because finishSetUp tests hasObject, so the off state removes
  // the key.
  if (sender && sender->state() == 1)
    defaults.setString(QLatin1String(kDontShowAgainKey4), QStringLiteral("YES"));
  else if (defaults.hasObject(QLatin1String(kDontShowAgainKey4)))
    defaults.removeObject(QLatin1String(kDontShowAgainKey4));
  defaults.synchronize();
}

// ------------------------------------------------------------------ tracking

namespace {

// The shipped tracking side: the camera source (CameraTrackingPort) wraps
// this port, which owns the Bluetooth LE tracker controller and shows both
// sources' poses on the 3D head.
class HeadTrackingPort : public AppTrackingPort, public IMUControllerDelegate {
 public:
  // The port is the controller's delegate. The destructor clears that before the controller is
  // destroyed, so no callback reaches a half-destroyed port.
  explicit HeadTrackingPort(JkSharedMemoryData_t* sharedMemory)
      : m_imuController(std::make_unique<CIMUController>(this, sharedMemory)) {}
  ~HeadTrackingPort() override { m_imuController->setDelegate(nullptr); }

  // When the view is not a MainView, the guard stays null and every callback below does nothing.
  void mainViewReady(AppMainView& mainView) override { m_mainView = dynamic_cast<MainView*>(mainView.view()); }
  void setNoTrackingMode() override {
    if (SceneKitView* v = scene()) v->setNoTrackingMode();
  }
  void showHeadPose(const CHEadMeters& meters) override {
    // The pose counts as tracked only above the meter's rate threshold.
    if (SceneKitView* v = scene()) v->setDataHT(meters.headData, meters.updateRate > MeterIPCWrapper::kTrackedAboveRate);
  }
  void trackerSetActive(bool active) override { m_imuController->setActive(active); }
  void trackerSetMeterIPC(MeterIPCWrapper* meters) override { m_imuController->setMeterIPC(meters); }
  void trackerSetSceneKitView() override { m_imuController->setSceneKitView(scene()); }

  void IMUScanningInProgress() override {
    if (TrackerDeviceView* chooser = this->chooser()) chooser->setStatus(QStringLiteral("Scanning"));
    setIcon(false);
  }
  void IMUCConnectedDeviceWithName(const QString& name) override {
    if (TrackerDeviceView* chooser = this->chooser()) {
      chooser->setDeviceName(name);
      chooser->setStatus(QStringLiteral("Connected"));
    }
    setIcon(true);
  }
  void IMUShowPressButtonToast() override {
    if (TrackerDeviceView* chooser = this->chooser()) chooser->showToast();
  }
  void IMUCDeviceSuddenlyDisconnected() override { setIcon(false); }

  CIMUController& imuController() { return *m_imuController; }

 private:
  // These helpers return null when the view is gone or its panels are not built yet.
  SceneKitView* scene() const {
    const MainView* view = m_mainView.data();
    return view != nullptr ? view->sceneKitView() : nullptr;
  }
  TrackerDeviceView* chooser() const {
    const MainView* view = m_mainView.data();
    const MenuView* menu = view != nullptr ? view->menuView() : nullptr;
    return menu != nullptr ? menu->trackerDeviceView() : nullptr;
  }
  void setIcon(bool connected) {
    const MainView* view = m_mainView.data();
    if (CustomImageView* icon = view != nullptr ? view->imuImage() : nullptr)
      icon->setImage(connected ? QStringLiteral("imu_icon_connected") : QStringLiteral("imu_icon_not_connected"));
  }

  QPointer<MainView> m_mainView;
  std::unique_ptr<CIMUController> m_imuController;
};

// Gives the camera port the main view's preview panel and settings lists.
class ShippedTrackingPort : public CameraTrackingPort {
 public:
  // The camera port wraps the head port as its inner port.
  ShippedTrackingPort(AppDelegate& delegate, JkSharedMemoryData_t* sharedMemory)
      : CameraTrackingPort(delegate, CCameraController::cameraComtroller(),
                           std::make_unique<HeadTrackingPort>(sharedMemory)) {}
  void mainViewReady(AppMainView& mainView) override {
    // The preview panel and the list-reload action are set before the call is passed on to
    // CameraTrackingPort.
    if (auto* view = dynamic_cast<MainView*>(mainView.view())) {
      setPreviewView(view->previewView());
      QPointer<MainView> guard(view);
      // The reload holds a guarded pointer, so it does nothing once the view is destroyed.
      setReloadSettingsLists([guard] {
        MainView* v = guard.data();
        if (MenuView* menu = v != nullptr ? v->menuView() : nullptr) menu->reloadData();
      });
    }
    CameraTrackingPort::mainViewReady(mainView);
  }
};

}  // namespace

// Each factory forwards to the creation functions above.
AppDelegateParts ShippedAppParts() {
  AppDelegateParts parts;
  parts.createSplashScreen = [](AppDelegate& d, const QString& version) { return CreateSplashScreen(d, version); };
  parts.createMainWindow = [](AppDelegate& d) { return CreateMainWindow(d); };
  parts.createMainView = [](QWidget* window, AppDelegate& d) { return CreateMainView(window, d); };
  parts.createTracking = [](AppDelegate& d, JkSharedMemoryData_t* shm) -> std::unique_ptr<AppTrackingPort> {
    return std::make_unique<ShippedTrackingPort>(d, shm);
  };
  return parts;
}
