/*
 * Runs the application's start, its life and its quit around the KeltoLoop service. A one-second
 * timer waits for the service process, with a splash or with no window. Once it runs, the engine
 * control is created on a background queue and the main window and view follow on the main queue.
 * The view's mainViewLoaded then starts the head tracker and asks the service to stop bypassing,
 * whether sound plays and where the jack is; finishLaunch goes on with those answers, the status
 * item, the surround poll and the broadcast observers. Work on other threads reaches the delegate
 * only through the shared cell m_self, which the destructor sets to null, and through the shared
 * Poll and CameraTracker records. Quitting (applicationWillTerminate or processWillExit, each at
 * most once) releases the camera and shared memory and asks the service to bypass within a time
 * limit.
 */
#include "AppDelegate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QEvent>
#include <QShortcut>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>
#include <QScreen>
#include <QWindow>

#include <cstring>
#include <fstream>
#include <utility>

#include "AppUserDefaults.h"
#include "AppVersion.h"
#include "CustomControls.h"
#include "DefaultPresets.h"
#include "GenericPopUp.h"
#include "HelpDocuments.h"
#include "JKControler.h"
#include "KeltoLoopAPI.h"
#include "MeterIPCWrapper.h"
#include "NoticePopup.h"
#include "PlainWindows.h"
#include "ServiceLauncher.h"
#include "StatusItem.h"
#include "UpdateUtils.h"
#include "ViewTag.h"
#include "paths.h"

namespace dispatch = kelto::host::dispatch;
namespace notify = kelto::host::notify;

namespace {

// Only the presence of this key is checked: its absence marks the first launch, which always shows
// the window and then writes the key.
const QString kFirstTimeNoGUI = QStringLiteral("firstTimeNoGUI");
// Read only on a windowed launch; true selects the IMU as tracking source instead of the camera.
const QString kIMUActiveKey = QStringLiteral("KeyIMUActiveKey");
// windowDidMove writes the main window's geometry here as text of the form "{{x, y}, {w, h}}".
const QString kMainWndFrame = QStringLiteral("MainWndFrame");
// When its string is exactly "YES", the default-device popup is no longer shown; an absent key
// reads as an empty string, so the popup shows.
const QString kDontShowPlaybackMsgAgain = QStringLiteral("KDontShowPlaybackMsgAgainKey");

// Notification texts that switchEffectByRule shows when a jack rule turns the effect off or on.
const char* const kJackDisconnected = "Jack disconnected - Kelto Jk has been disabled.";
const char* const kJackConnected = "Jack connected - Kelto Jk has been activated.";

// A null pointer, as for a notification value that is absent, gives an empty string instead of a
// dereference.
QString text(const std::string* s) { return s ? QString::fromStdString(*s) : QString(); }

// A warning that leaves the rest of the app usable and goes when dismissed.
void showWarning(const QString& message, const QString& objectName) {
  // The box has no parent, so it is a window of its own; WA_DeleteOnClose frees it when it is
  // dismissed, and the object name tells the two kinds apart.
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kelto Jk"), message, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(objectName);
  box->setModal(false);
  box->show();
}

}  // namespace

// What the surround poll and work queued for the main thread share with the
// delegate; it outlives the delegate when such work is still pending.
struct AppDelegate::Poll {
  std::atomic<bool> stop{true};  // the poll ends at its next round
  // Each startSurroundPoll increments this and hands the new value to its chain; a chain whose
  // value no longer matches ends at its next round. Quitting increments it too, to end any chain.
  std::atomic<std::uint64_t> generation{0};
  // Copied from the main view in finishLaunch; the poll holds it while it reads and turns off
  // upmix. When null, the poll takes no lock.
  std::shared_ptr<std::mutex> upMixLock;
  // The same cell as the delegate's m_self, so work the poll posts to the main queue finds null
  // once the delegate is gone.
  std::shared_ptr<AppDelegate*> self;
  // Set by the quit sequence before it asks for the bypass: a launch step
  // still talking to the service then leaves the bypass as the quit wants it.
  std::atomic<bool> quitting{false};
};

// The head-tracker handle and the mutex guarding it. It is held through a shared_ptr so frame work
// on the head-tracker queue can still lock it after the delegate is destroyed.
struct AppDelegate::CameraTracker {
  std::mutex m_lock;
  // Null before mainViewLoaded and after release; every use reads it under m_lock.
  HEADTRACKER_HANDLE hHeadTracker = nullptr;
};

// ------------------------------------------------------------------ processes

bool PUIsProcessRunning(const QString& name) {
  // The kernel keeps the first 15 bytes of a program's name.
  const QByteArray wanted = name.toUtf8().left(15);
  // An empty name would match nothing useful, so it is answered false without scanning.
  if (wanted.isEmpty()) return false;
  // Without /proc the process counts as not running.
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  const uid_t me = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    const char* pid = entry->d_name;
    // Only entries starting with a digit are taken as process ids; others such as "self" are
    // skipped.
    if (pid[0] < '0' || pid[0] > '9') continue;
    const std::string dir = std::string("/proc/") + pid;
    struct stat st {};
    // Only processes of the current user count; a process that ended between readdir and stat
    // fails stat and is skipped.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream comm(dir + "/comm");
    std::string line;
    // getline drops the trailing newline of comm, so "KeltoLoop\n" compares as "KeltoLoop".
    if (!std::getline(comm, line)) continue;
    // Exact byte comparison with the truncated name: a name of 20 bytes matches a comm holding its
    // first 15.
    if (QByteArray::fromStdString(line) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// --------------------------------------------------------------- construction

AppDelegate::AppDelegate(AppDelegateParts parts, QObject* parent)
    : QObject(parent),
      m_parts(std::move(parts)),
      m_camera(std::make_shared<CameraTracker>()),
      m_poll(std::make_shared<Poll>()) {
  // Work queued to other threads captures this heap cell, not this, and reads it before use; the
  // destructor writes null into it.
  m_self = std::make_shared<AppDelegate*>(this);
  m_poll->self = m_self;
  // Every part left empty gets a default here, so the rest of the delegate calls the parts without
  // checking them.
  if (!m_parts.createSplashScreen)
    m_parts.createSplashScreen = [](AppDelegate&, const QString& version) { return CreatePlainSplashScreen(version); };
  if (!m_parts.createMainWindow) m_parts.createMainWindow = [](AppDelegate&) { return CreatePlainMainWindow(); };
  if (!m_parts.createMainView)
    m_parts.createMainView = [](QWidget* window, AppDelegate& d) -> std::shared_ptr<AppMainView> {
      auto* view = new PlainMainView(window, d);
      // A view inside a window belongs to the window; the delegate only refers to it.
      if (window) return std::shared_ptr<AppMainView>(std::shared_ptr<void>(), view);
      // With no window the delegate owns the view; the deleter deletes it as the PlainMainView it
      // was made as.
      return std::shared_ptr<AppMainView>(view, [](AppMainView* v) { delete static_cast<PlainMainView*>(v); });
    };
  if (!m_parts.createGenericPopUpWindow) m_parts.createGenericPopUpWindow = [] { return CreateGenericPopUpWindow(); };
  if (!m_parts.createDefaultDeviceChangePopup)
    m_parts.createDefaultDeviceChangePopup = [](QWidget* window, const QString& device) {
      // A popup window of another kind gets no content here.
      auto* popup = qobject_cast<GenericPopUpWindow*>(window);
      if (!popup) return;
      popup->setStyleMask(GenericPopUpWindow::Titled | GenericPopUpWindow::Closable);
      popup->setContentView(new DefaultDeviceChangePopupView(popup->contentFrame(), device,
                                                             CJKControllerAndRCF::controller().keltoLoopAPI()));
    };
  if (!m_parts.prepareDefaultDeviceChangePopup)
    m_parts.prepareDefaultDeviceChangePopup = [](QWidget* window, const QString& device) {
      auto* popup = qobject_cast<GenericPopUpWindow*>(window);
      // Only a popup whose content is this dialog view is prepared again with the new device.
      if (auto* view = popup ? qobject_cast<DefaultDeviceChangePopupView*>(popup->contentView()) : nullptr)
        view->prepareDlg(device);
    };
  if (!m_parts.createTracking)
    m_parts.createTracking = [](AppDelegate&, JkSharedMemoryData_t*) { return std::make_unique<AppTrackingPort>(); };
  if (!m_parts.isProcessRunning) m_parts.isProcessRunning = &servicelauncher::isServiceRunning;
  if (!m_parts.showServiceProblem)
    m_parts.showServiceProblem = [](const QString& message) { showWarning(message, QStringLiteral("serviceProblem")); };
  if (!m_parts.showProblem)
    m_parts.showProblem = [](const QString& message) { showWarning(message, QStringLiteral("problem")); };
  if (!m_parts.launchAgent) m_parts.launchAgent = &KeltoLoopAPI::launchKeltoLoop;
  if (!m_parts.stopStartedService) m_parts.stopStartedService = [] { (void)servicelauncher::stopStartedServices(); };
  if (!m_parts.deliverUserNotification)
    m_parts.deliverUserNotification = [this](const QString& message) {
      QSystemTrayIcon* tray = m_StatusBar ? m_StatusBar->trayIcon() : nullptr;
      if (tray && QSystemTrayIcon::supportsMessages())
        tray->showMessage(QStringLiteral("Kelto Jk"), message);
      else
        qInfo().noquote() << "Kelto Jk:" << message;
    };
  if (!m_parts.hasTray)
    m_parts.hasTray = [this] {
      QSystemTrayIcon* tray = m_StatusBar ? m_StatusBar->trayIcon() : nullptr;
      return tray != nullptr && tray->isVisible();
    };
  if (!m_parts.quitApplication) m_parts.quitApplication = [] { QCoreApplication::quit(); };
  // Arguments given in the parts win; otherwise the running application's own are used.
  if (m_parts.arguments.isEmpty() && QCoreApplication::instance())
    m_parts.arguments = QCoreApplication::arguments();

  // One service-wait round per second; after kServiceWaitRounds rounds without the service the
  // problem is reported.
  m_startTimer.setInterval(1000);
  // applicationWillTerminate runs when the application is about to quit; without an application
  // object nothing is connected.
  if (QCoreApplication::instance())
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate() {
  // A poll chain still running stops rescheduling at its next round.
  m_poll->stop.store(true);
  *m_self = nullptr;
  if (m_keltoLoopAPI && m_serviceBackObserver) m_keltoLoopAPI->removeServiceBackObserver(m_serviceBackObserver);
  notify::DistributedCenter::defaultCenter().removeObserver(this);
  {
    // Taken so frame work on the head-tracker queue never uses the handle while it is released.
    std::lock_guard lock(m_camera->m_lock);
    // After applicationWillTerminate the handle is already null, so it is not released twice.
    if (m_camera->hHeadTracker) HeadTrackerRelease(m_camera->hHeadTracker);
    m_camera->hHeadTracker = nullptr;
  }
  // applicationWillTerminate nulls the handle after freeing it, so only a block still attached is
  // closed here.
  if (m_hShmHandle) CloseSharedmemory(m_hShmHandle);
  // A view the delegate owns goes first; a view inside the window goes with it.
  m_mainView.reset();
  // QPointer data() is null once the widget is gone, and deleting null does nothing.
  delete m_mainWindow.data();
  delete m_splashWindow.data();
  delete m_defaultDeviceChangedPopupWindow.data();
}

// --------------------------------------------------------------------- launch

void AppDelegate::NoSiesta() {
  // Nothing on this platform throttles a background application's timers the
  // way the service wait and the surround poll would need to be protected from.
}

void AppDelegate::applicationDidFinishLaunching() {
  NoSiesta();
  // The service is started before the wait rounds begin, so they can find it running.
  m_parts.launchAgent();

  // A popup from an earlier launch is forgotten; displayDefaultDeviceChangesDlg makes a new one.
  m_defaultDeviceChangedPopupWindow.clear();
  qInfo().noquote() << "args =" << m_parts.arguments.join(QLatin1Char(' '));
  AppUserDefaults& defaults = AppUserDefaults::standard();
  // A damaged settings file is set aside by the first read that meets it
  // (perhaps the one just below); the user hears of it once.
  defaults.setDamagedStoreHandler([self = m_self](const QString& keptAs) {
    dispatch::mainQueue().async([self, keptAs] {
      if (AppDelegate* d = *self)
        d->tellProblem(QStringLiteral("Kelto Jk's settings file was damaged and could not be read. It was kept as "
                                      "\"%1\", and Kelto Jk starts with new settings: choices made before (such as "
                                      "the first-start questions) are asked again.")
                           .arg(keptAs));
    });
  });
  defaults.synchronize();

  // Example: first launch, key absent, windowed whatever the arguments; a later launch with
  // "-NoGUI" or as login item is windowless.
  if (!defaults.hasObject(kFirstTimeNoGUI)) {
    // The first launch always shows the window.
    defaults.setString(kFirstTimeNoGUI, QStringLiteral("NO"));
    defaults.synchronize();
    m_windowless = false;
  } else {
    m_windowless = m_parts.launchedAsLoginItem || m_parts.arguments.contains(QStringLiteral("-NoGUI"));
  }

  // An empty application version falls back to the built-in short version.
  const QString version =
      QCoreApplication::applicationVersion().isEmpty() ? QString::fromLatin1(kKeltoJkShortVersion)
                                                       : QCoreApplication::applicationVersion();
  qInfo().noquote() << version;

  // A block that cannot be attached is only logged; the launch goes on without it.
  if (!OpenSharedmemory(&m_hShmHandle, &m_pSharedMemory))
    qWarning() << "head-pose block" << JK_SHARED_MEMORY_NAME << "cannot be attached";
  // Frame work in gotCameraFrame runs on this high-priority queue.
  m_headtrackerQueue = &dispatch::globalQueue(dispatch::Priority::high);
  m_tracking = m_parts.createTracking(*this, m_pSharedMemory);
  // A factory that returns nothing gets the default port, so m_tracking is set from here on.
  if (!m_tracking) m_tracking = std::make_unique<AppTrackingPort>();

  m_mainWindow.clear();
  m_splashWindow.clear();
  // The windowless path makes no splash and leaves the IMU choice unread.
  if (m_windowless) {
    scheduleServiceWait(&AppDelegate::startNoGuiIfKeltoLoopRunning);
  } else {
    m_splashWindow = m_parts.createSplashScreen(*this, version);
    // The filter lets eventFilter quit when the user closes the splash before the service answers.
    if (m_splashWindow) m_splashWindow->installEventFilter(this);
    m_bIsIMUActive = defaults.boolForKey(kIMUActiveKey);
    scheduleServiceWait(&AppDelegate::startGUIIfKeltoLoopRunning);
  }
}

void AppDelegate::scheduleServiceWait(void (AppDelegate::*round)()) {
  // Dropping every earlier timeout connection keeps one round function per tick.
  m_startTimer.disconnect();
  connect(&m_startTimer, &QTimer::timeout, this, round);
  m_startTimer.start();
}

void AppDelegate::serviceWaitRound() {
  // Rounds are counted even after a problem has been reported.
  ++m_waitRounds;
  // The problem is reported once; the timer goes on checking for the process all the same.
  if (!m_serviceProblem.isEmpty()) return;
  // A launch error is reported at once, before the round count runs out.
  const servicelauncher::LaunchResult launch = servicelauncher::lastLaunchResult();
  QString problem;
  if (!launch.error.isEmpty())
    problem = launch.error;
  else if (m_waitRounds >= kServiceWaitRounds)
    problem = QStringLiteral("KeltoLoop is not running and did not start. Kelto Jk keeps waiting for it; "
                             "start it with \"systemctl --user start %1\" or install Kelto Jk again.")
                  .arg(QLatin1String(servicelauncher::kUnitName));
  if (problem.isEmpty()) return;
  m_serviceProblem = problem;
  qWarning().noquote() << problem;
  // The splash's widget tagged 1 is its status label; it keeps the problem as tooltip.
  if (QWidget* status = viewWithTag(m_splashWindow, 1))
    if (auto* label = qobject_cast<QLabel*>(status)) {
      label->setText(QStringLiteral("KeltoLoop is not running"));
      label->setToolTip(problem);
    }
  // m_serviceProblem is already set, so tellProblem now shows problems at once; those queued
  // earlier are shown next.
  m_parts.showServiceProblem(problem);
  showUntoldProblems();
}

void AppDelegate::startGUIIfKeltoLoopRunning() {
  if (QWidget* status = viewWithTag(m_splashWindow, 1))
    if (auto* label = qobject_cast<QLabel*>(status); label && m_serviceProblem.isEmpty())
      label->setText(QStringLiteral("Waiting For KeltoLoop..."));
  if (!m_parts.isProcessRunning(QStringLiteral("KeltoLoop"))) {
    // Not running yet: one wait round, and the timer ticks again.
    serviceWaitRound();
    return;
  }
  // Stopped before connecting, so a later tick cannot start a second connection.
  m_startTimer.stop();
  // The window and the view are made on the main queue once the engine control exists.
  whenConnected([](AppDelegate& d) {
    QWidget* window = d.m_parts.createMainWindow(d);
    d.m_mainWindow = window;
    d.watchMainWindow(window);
    d.m_mainView = d.m_parts.createMainView(window, d);
  });
}

void AppDelegate::startNoGuiIfKeltoLoopRunning() {
  if (!m_parts.isProcessRunning(QStringLiteral("KeltoLoop"))) {
    serviceWaitRound();
    return;
  }
  m_startTimer.stop();
  // The view gets no window, so the delegate owns it.
  whenConnected([](AppDelegate& d) { d.m_mainView = d.m_parts.createMainView(nullptr, d); });
}

void AppDelegate::whenConnected(std::function<void(AppDelegate&)> then) {
  // The engine control and the service client are created on first use, and
  // the client's first contact waits for the service: that happens on a
  // background queue, the views (which use them) follow on the main queue.
  m_connecting = true;
  dispatch::globalQueue(dispatch::Priority::high).async([self = m_self, then = std::move(then)] {
    (void)CJKControllerAndRCF::controller();
    dispatch::mainQueue().async([self, then] {
      AppDelegate* d = *self;
      if (d == nullptr) return;
      d->m_connecting = false;
      // A quit that came meanwhile leaves the views unmade.
      if (!d->m_terminated) then(*d);
    });
  });
}

void AppDelegate::watchMainWindow(QWidget* window) {
  if (!window) return;
  // The filter follows moves, closes and shows of the main window.
  window->installEventFilter(this);
  // Parented to the window, the shortcut goes with it.
  auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window);
  quitKey->setObjectName(QStringLiteral("quitShortcut"));
  quitKey->setContext(Qt::ApplicationShortcut);  // also from the popups the window opens
  connect(quitKey, &QShortcut::activated, this, &AppDelegate::quit);
}

// ---------------------------------------------------------- main view loaded

void AppDelegate::mainViewLoaded() {
  // Later calls do nothing; the launch from here runs once.
  if (m_loaded) return;
  // Set before the splash closes, so eventFilter does not take that close for a quit.
  m_loaded = true;
  if (m_splashWindow) m_splashWindow->close();
  if (m_mainWindow) {
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
  }
  // Problems found while waiting appear now, above the main window just shown.
  showUntoldProblems();

  if (m_mainView) m_tracking->mainViewReady(*m_mainView);

  // Already created by whenConnected, so this does not wait.
  CJKControllerAndRCF& controller = CJKControllerAndRCF::controller();
  m_keltoLoopAPI = &controller.keltoLoopAPI();
  m_jkController = &controller.jkController();
  m_jackSensingPrefs = &controller.jackSensingPrefs();

  m_bPreviewImageNeeded = false;
  m_bGuiIsUp = true;

  HEADTRACKER_HANDLE tracker = nullptr;
  {
    std::lock_guard lock(m_camera->m_lock);
    // The output image is 640 by 480 RGBA, 4 bytes a pixel, as gotCameraFrame reads it.
    tracker = m_camera->hHeadTracker = HeadTrackerInit(m_pSharedMemory, 0);
    if (tracker) HeadTrackerSetOutputImageParams(tracker, 640, 480, HEADTRACKER_FORMAT_RGBA, 0);
  }
  // Passed on outside the lock.
  if (tracker) m_tracking->setHeadTrackerPointer(tracker);

  // The service stops bypassing first, then is asked whether sound plays and
  // whether the jack is in; all three wait on the service, so they run on a
  // background queue and the launch goes on with the answers on the main queue.
  KeltoLoopAPI* service = m_keltoLoopAPI;
  // A service that comes back (answering again, or restarted by anyone) may
  // have lost what it was sent, the launch's own request included: it gets
  // the state the window shows again.
  m_serviceBackObserver = service->addServiceBackObserver([self = m_self] {
    dispatch::mainQueue().async([self] {
      if (AppDelegate* d = *self) d->serviceCameBack();
    });
  });
  // The Poll is captured so its quitting flag can be read even if the delegate is gone.
  dispatch::globalQueue(dispatch::Priority::high).async([self = m_self, poll = m_poll, service] {
    const std::optional<std::int32_t> bypass = stopBypassing(*poll, *service);
    // A quit during the request skips the questions, and the launch is never finished.
    if (poll->quitting.load()) return;
    const bool playing = service->isSoundPlaying();
    const std::optional<KeltoLoopJack> jack = service->askJack();
    dispatch::mainQueue().async([self, playing, jack, bypass] {
      AppDelegate* d = *self;
      if (d == nullptr || d->m_terminated) return;
      // Only the two answers for settings that cannot be saved raise a problem; any other answer,
      // or none, says nothing.
      if (bypass && (*bypass == kKeltoLoopNotKept || *bypass == kKeltoLoopDiskFull))
        d->tellProblem(QStringLiteral("KeltoLoop cannot save its settings%1: changes made now last only until it "
                                      "stops. Make room on the disk, or make \"%2\" a folder you can write to.")
                           .arg(*bypass == kKeltoLoopDiskFull ? QStringLiteral(" (the disk is full)") : QString(),
                                QString::fromStdString(kelto::host::homePath("Library/Preferences/Kelto Preferences"))));
      d->finishLaunch(playing, jack);
    });
  });
}

std::optional<std::int32_t> AppDelegate::stopBypassing(const Poll& poll, KeltoLoopAPI& service) {
  // Once quitting, nothing is sent and the answer is empty.
  if (poll.quitting.load()) return std::nullopt;
  // The service's answer to the request, returned to the caller.
  const std::optional<std::int32_t> answer = service.setBypass(false);
  // A quit that came meanwhile asked for the bypass; it stays asked.
  if (poll.quitting.load()) service.setBypass(true, kQuitBypassLimit);
  return answer;
}

void AppDelegate::serviceCameBack() {
  // Before the view is loaded, or after the quit began, the launch itself sets the service up.
  if (m_terminated || !m_loaded || m_keltoLoopAPI == nullptr) return;
  qInfo() << "KeltoLoop answers again: it gets the state Kelto Jk shows";
  // The switch lives in the parameter store, which a restarted service's DSP
  // reads as it starts; it is written again all the same, here on the main
  // thread like every switch change, once the launch has set it.
  if (m_launchFinished && m_jkController) m_jkController->setJKEnabled(m_bJKState);
  KeltoLoopAPI* service = m_keltoLoopAPI;
  // The request is repeated off the main thread; its answer is not used.
  dispatch::globalQueue(dispatch::Priority::high).async([poll = m_poll, service] {
    (void)stopBypassing(*poll, *service);
  });
}

void AppDelegate::finishLaunch(bool playing, std::optional<KeltoLoopJack> jack) {
  // From here serviceCameBack sends the switch state again.
  m_launchFinished = true;
  m_tracking->startCameraStream(playing, m_bIsIMUActive);

  m_meterIPC = &MeterIPCWrapper::instance();

  // The switch is read from the engine control and applied through jkChangedState, which starts
  // the camera or IMU and a surround poll.
  m_bJKState = m_jkController->isJKEnabled();
  qInfo().noquote() << "Is Jack Inserted:" << KeltoLoopAPI::jackText(jack);
  jkChangedState(m_bJKState);

  // The status item is made after jkChangedState, which skipped its menu while m_StatusBar was
  // null; setJkOn sets it here.
  m_StatusBar = CreateStatusBarItem(this);
  setJkOn(m_bJKState, m_StatusBar->menu());

  // Set before the poll below starts, so its first round already holds the view's lock.
  if (m_mainView) m_poll->upMixLock = m_mainView->upMixLock();
  const bool on = m_jkController->isJKEnabled();
  m_poll->stop = !on;
  // Example: with the effect on, jkChangedState started chain n after kSurroundPollInterval; this
  // starts chain n+1 now, and chain n ends at its first round.
  if (on) startSurroundPoll(std::chrono::nanoseconds(0));

  // No sound playing: the camera started above is turned off again.
  if (!playing) turnOffCamera();

  // Broadcasts sent before this are not seen.
  registerObservers();

  m_tracking->setActiveCameraName(m_tracking->currentCameraName());
  m_tracking->trackerSetSceneKitView();
  m_tracking->trackerSetMeterIPC(m_meterIPC);

  if (m_bIsIMUActive && m_bJKState) m_tracking->trackerSetActive(true);

  // The system's default device is asked off the main thread (the query
  // waits through the service's retries); the question follows on it.
  KeltoLoopAPI* service = m_keltoLoopAPI;
  // Normal priority: the question may wait through the service's retries.
  dispatch::globalQueue(dispatch::Priority::normal).async([self = m_self, service] {
    const QString device = service->getDefaultDevice();
    dispatch::mainQueue().async([self, device] {
      AppDelegate* d = *self;
      if (d == nullptr || d->m_terminated) return;
      // The virtual device is never offered in the popup; the user's "YES" choice turns it off.
      if (device != QLatin1String(kVirtualDeviceName) && d->needToDisplayDefaultDeviceChange())
        d->displayDefaultDeviceChangesDlg(device);
    });
  });

  registerForPlugWatch();
  // Passing the delegate as sender makes this the automatic check.
  checkForUpdates(this);
  checkDefaultPresets();
}

void AppDelegate::tellProblem(const QString& text) {
  qWarning().noquote() << text;
  // Every problem is kept, shown or not.
  m_problemsTold << text;
  // Found while the service is awaited: shown once the main window is up,
  // which would otherwise cover it.
  if (m_loaded || !m_serviceProblem.isEmpty())
    m_parts.showProblem(text);
  else
    m_untoldProblems << text;
}

void AppDelegate::showUntoldProblems() {
  // The list is emptied before showing, so each queued problem is shown once.
  for (const QString& text : std::exchange(m_untoldProblems, {})) m_parts.showProblem(text);
}

void AppDelegate::checkDefaultPresets() {
  // The engine control registered them when the store had none; a file that
  // is missing or cannot be read leaves the store without them.
  if (kelto::shell::DefaultPresetsOf("APORenderC") != kelto::shell::DefaultPresets::missing) return;
  const QString file = QString::fromStdString(kelto::host::systemPath(kelto::shell::kDefaultPresetFile));
  const bool present = QFileInfo::exists(file);
  tellProblem(QStringLiteral("Kelto Jk's default presets are %1 (\"%2\"). Until they are registered, the effect "
                             "plays with basic settings while it is switched on, the sound passes unprocessed while "
                             "it is off, and the listening modes change nothing. Install Kelto Jk again, then quit "
                             "Kelto Jk and start it anew: it registers the presets as it starts.")
                  .arg(present ? QStringLiteral("damaged") : QStringLiteral("missing"), file));
}

// --------------------------------------------------------------- effect state

void AppDelegate::jkChangedState(bool state) {
  // Before finishLaunch there is no status item, and only the state is stored.
  if (m_StatusBar) setJkOn(state, m_StatusBar->menu());
  m_bJKState = state;
  // On clears the stop flag; off lets a running chain end after its current round.
  m_poll->stop = !state;
  if (state) {
    // With the IMU as source the tracker starts now; with the camera, the camera waits for the
    // playback answer.
    if (m_bIsIMUActive) {
      m_tracking->trackerSetActive(true);
    } else {
      // The camera starts once the service says sound plays (asked off the
      // main thread: a click on the switch never waits on the service).
      whenPlaybackKnown([](AppDelegate& d, bool playing) {
        // The answer may come late: the effect switched off, or the IMU chosen, meanwhile keeps
        // the camera off.
        if (!playing || !d.m_bJKState || d.m_bIsIMUActive) return;
        d.m_tracking->startCameraSession();
        d.m_tracking->toggleNoCamera(true);
      });
    }
    // A fresh chain, ending any earlier one, runs each kSurroundPollInterval.
    startSurroundPoll(kSurroundPollInterval);
  } else {
    // Off stops IMU and camera tracking alike.
    m_tracking->trackerSetActive(false);
    m_tracking->stopCameraSession();
    m_tracking->setNoTrackingMode();
  }
}

void AppDelegate::startSurroundPoll(std::chrono::nanoseconds delay) {
  // One poll at a time: a new chain ends every earlier one.
  const std::uint64_t generation = ++m_poll->generation;
  auto poll = m_poll;
  dispatch::globalQueue(dispatch::Priority::background).after(delay, [poll, generation] {
    querryChannels(poll, generation);
  });
}

void AppDelegate::querryChannels(const std::shared_ptr<Poll>& poll, std::uint64_t generation) {
  // A chain replaced by a newer one, or ended by quitting, stops here.
  if (poll->generation.load() != generation) return;
  MeterIPCWrapper& meters = MeterIPCWrapper::instance();
  // A positive surround sum means the content carries surround channels.
  if (meters.getSurroundChannelsSumm() > 0.0f) {
    std::unique_lock<std::mutex> lock;
    // The view's lock is held across reading and turning off upmix.
    if (poll->upMixLock) lock = std::unique_lock(*poll->upMixLock);
    JKControler& engine = CJKControllerAndRCF::controller().jkController();
    if (engine.isUpMixEnabled()) {
      engine.setUpMixEnabled(false);
      // The notice is posted to the main queue through the cell, and dropped once the delegate is
      // gone.
      dispatch::mainQueue().async([self = poll->self] {
        if (AppDelegate* d = *self)
          d->showNotificationWithText(
              QStringLiteral("The content being played has surround audio; Upmix has been disabled to preserve the "
                             "original surround mix."));
      });
    }
    // The meter is set up again after each positive reading.
    meters.initMeter();
  }
  // The stop flag is read after the round, so a round already under way completes before the chain
  // ends.
  if (poll->stop.load()) return;
  dispatch::globalQueue(dispatch::Priority::background).after(kSurroundPollInterval, [poll, generation] {
    querryChannels(poll, generation);
  });
}

// ---------------------------------------------------------- tracking source

void AppDelegate::setIMUActive(bool active) {
  // Tracking is reset before the source changes.
  m_tracking->setNoTrackingMode();
  bool trackerCase = active;
  // With the effect on, the tracker follows the new source at once, and the engine control is told
  // when the IMU is chosen; with it off only the choice is stored.
  if (m_bJKState) {
    m_tracking->trackerSetActive(active);
    if (active && m_jkController) m_jkController->setIMU(true);
    m_bIsIMUActive = active;
  } else {
    m_bIsIMUActive = active;
  }
  // Choosing the IMU stops the camera whether the effect is on or off.
  if (trackerCase) {
    m_tracking->stopCameraSession();
    m_bPreviewImageNeeded = false;
    return;
  }
  // Choosing the camera starts it only when the service says sound plays.
  whenPlaybackKnown([](AppDelegate& d, bool playing) {
    if (d.m_bIsIMUActive) return;  // the source changed again meanwhile
    if (playing) {
      d.m_tracking->startCameraSession();
      d.m_tracking->toggleNoCamera(true);
      d.m_bPreviewImageNeeded = true;
    } else {
      d.m_tracking->stopCameraSession();
      d.m_bPreviewImageNeeded = false;
    }
  });
}

void AppDelegate::whenPlaybackKnown(std::function<void(AppDelegate&, bool playing)> then) {
  KeltoLoopAPI* service = m_keltoLoopAPI;
  // Before mainViewLoaded there is no service: the answer is false, given at once and
  // synchronously.
  if (service == nullptr) {
    then(*this, false);
    return;
  }
  // Counts questions whose answers are still on their way.
  ++m_playbackQuestions;
  // A playback broadcast arriving before the answer makes it stale. Example: asked at count 3,
  // cameraChanged raises it to 4, and the answer is dropped because the broadcast already acted.
  const std::uint64_t asked = m_playbackBroadcasts;
  dispatch::globalQueue(dispatch::Priority::high).async([self = m_self, service, then = std::move(then), asked] {
    const bool playing = service->isSoundPlaying();
    dispatch::mainQueue().async([self, then, playing, asked] {
      AppDelegate* d = *self;
      if (d == nullptr) return;
      // Counted down even when the answer is dropped.
      --d->m_playbackQuestions;
      if (!d->m_terminated && d->m_playbackBroadcasts == asked) then(*d, playing);
    });
  });
}

HEADTRACKER_HANDLE AppDelegate::headTracker() const {
  // The handle is read under the lock that guards its release.
  std::lock_guard lock(m_camera->m_lock);
  return m_camera->hHeadTracker;
}

void AppDelegate::setNeedsPreviewImage(bool needed) { m_bPreviewImageNeeded = needed; }

void AppDelegate::turnOnCamera() {
  m_tracking->startCameraSession();
  m_tracking->showCameraPreview(true);
  m_bPreviewImageNeeded = true;
}

void AppDelegate::turnOffCamera() {
  m_tracking->stopCameraSession();
  m_tracking->setNoTrackingMode();
  m_tracking->showCameraPreview(false);
  m_bPreviewImageNeeded = false;
}

void AppDelegate::gotCameraFrame(const HeadTrackerImage_t* frame) {
  // Frames without size are ignored.
  if (!frame || frame->m_nHeight <= 0 || frame->m_nWidth <= 0) return;
  {
    std::lock_guard lock(m_camera->m_lock);
    // After release, frames are dropped.
    if (!m_camera->hHeadTracker) return;
    // Frame processing runs on the caller's thread, under the lock.
    HeadTrackerProcessFrame(m_camera->hHeadTracker, frame);
  }
  auto self = m_self;
  // Whether a preview is wanted is decided when the frame arrives.
  const bool preview = m_bPreviewImageNeeded && m_bGuiIsUp;
  // The CameraTracker is captured by value so its mutex outlives the delegate.
  m_headtrackerQueue->async([self, preview, camera = m_camera] {
    QImage image;
    if (preview) {
      // The lock only keeps the tracker from being released meanwhile; the
      // image may be drawn anew by the next frame while it is copied.
      std::lock_guard lock(camera->m_lock);
      const HeadTrackerImage_t* out =
          camera->hHeadTracker ? HeadTrackerGetImagePtr(camera->hHeadTracker) : nullptr;
      if (out && out->m_pImage && out->m_nWidth > 0 && out->m_nHeight > 0)
        image = QImage(out->m_pImage, out->m_nWidth, out->m_nHeight, out->m_nWidth * 4, QImage::Format_RGBA8888)
                    .copy();
    }
    // The head pose is read for every frame, with or without a preview.
    const CHEadMeters meters = MeterIPCWrapper::instance().getData();
    // Widgets live on the main thread.
    dispatch::mainQueue().async([self, image, meters] {
      AppDelegate* d = *self;
      // With the window closed nothing is drawn.
      if (!d || !d->m_bGuiIsUp) return;
      d->m_tracking->showHeadPose(meters);
      if (!image.isNull()) d->m_tracking->showTrackerImage(image);
    });
  });
}

// ------------------------------------------------------------------ broadcasts

void AppDelegate::registerObservers() {
  auto& center = notify::DistributedCenter::defaultCenter();
  // The handlers capture this; the destructor removes every observer of this delegate.
  center.addObserver(this, std::string(kAudioStatus), std::nullopt,
                     [this](const notify::Notification& n) { cameraChanged(n); });
  center.addObserver(this, std::string(kDefaultDevice), std::nullopt,
                     [this](const notify::Notification& n) { defaultDeviceWasChanged(n); });
  center.addObserver(this, std::string(kRenderDevice), std::nullopt,
                     [this](const notify::Notification& n) { renderDeviceWasChanged(n); });
}

void AppDelegate::registerForPlugWatch() {
  // Called last in finishLaunch, so jack broadcasts act only once the launch has finished.
  notify::DistributedCenter::defaultCenter().addObserver(this, std::string(kPlugWatch), std::nullopt,
                                                        [this](const notify::Notification& n) {
                                                          processNotification(n);
                                                        });
}

void AppDelegate::removeObservers() {
  auto& center = notify::DistributedCenter::defaultCenter();
  // Removed by name, one broadcast at a time.
  for (const char* name : {kPlugWatch, kAudioStatus, kDefaultDevice, kRenderDevice})
    center.removeObserver(this, std::string_view(name));
}

void AppDelegate::switchEffectByRule(bool on, const char* message) {
  // The effect switches through the view; without a view only the notice is shown.
  if (m_mainView) m_mainView->setState(on);
  showNotificationWithText(QString::fromLatin1(message));
}

void AppDelegate::processNotification(const notify::Notification& note) {
  // Before finishLaunch the engine control and preferences are unset, and broadcasts are ignored.
  if (note.name != kPlugWatch || !m_jkController || !m_jackSensingPrefs) return;
  const auto jack = note.userInfo.unsignedValue("JackId");
  // A broadcast without a jack id changes nothing.
  if (!jack) return;
  // Speakers with auto-off and the effect on switch it off; headphones with auto-on and the effect
  // off switch it on; any other jack id changes nothing.
  if (*jack == kJackInternalSpeakers) {
    qInfo() << "Internal Speakers";
    if (m_jackSensingPrefs->isAutoOff() && m_jkController->isJKEnabled()) switchEffectByRule(false, kJackDisconnected);
  } else if (*jack == kJackHeadphones) {
    qInfo() << "Jack Device";
    if (m_jackSensingPrefs->isAutoOn() && !m_jkController->isJKEnabled()) switchEffectByRule(true, kJackConnected);
  }
}

void AppDelegate::defaultDeviceWasChanged(const notify::Notification& note) {
  // An absent name gives an empty string, which is not the virtual device, so the popup can still
  // show.
  const QString device = text(note.userInfo.stringValue("NewDefaultDevice"));
  qInfo().noquote() << "New Default Device:" << device;
  if (device != QLatin1String(kVirtualDeviceName) && needToDisplayDefaultDeviceChange())
    displayDefaultDeviceChangesDlg(device);
}

void AppDelegate::renderDeviceWasChanged(const notify::Notification& note) {
  const QString device = text(note.userInfo.stringValue("NewRenderDevice"));
  // The notice is shown even before the launch has finished.
  showNotificationWithText(QStringLiteral("Output Device for Jk was changed to %1.").arg(device));
  if (!m_jkController || !m_jackSensingPrefs || !m_keltoLoopAPI) return;
  // The jack is asked off the main thread; the rules run back on it.
  KeltoLoopAPI* service = m_keltoLoopAPI;
  dispatch::globalQueue(dispatch::Priority::high).async([self = m_self, service] {
    const std::optional<KeltoLoopJack> jack = service->askJack();
    dispatch::mainQueue().async([self, jack] {
      AppDelegate* d = *self;
      // A jack that cannot be read, or no answer, says nothing about the
      // headphones: no rule applies.
      if (d == nullptr || d->m_terminated || !KeltoLoopAPI::jackIsKnown(jack, "output-device rule")) return;
      // The two rules need opposite jack answers, so at most one applies.
      const bool headphones = *jack == KeltoLoopJack::headphones;
      if (d->m_jackSensingPrefs->isAutoOff() && d->m_jkController->isJKEnabled() && !headphones)
        d->switchEffectByRule(false, kJackDisconnected);
      if (d->m_jackSensingPrefs->isAutoOn() && !d->m_jkController->isJKEnabled() && headphones)
        d->switchEffectByRule(true, kJackConnected);
    });
  });
}

void AppDelegate::cameraChanged(const notify::Notification& note) {
  // Counted for whenPlaybackKnown, which drops answers asked before this broadcast.
  ++m_playbackBroadcasts;
  const auto playing = note.userInfo.boolValue("IsPlaybackStarted");
  // Only an explicit false turns the camera off; true or an absent value may turn it on when the
  // effect is on and the camera is the source.
  if (playing && !*playing) {
    turnOffCamera();
    return;
  }
  if (m_jkController && m_jkController->isJKEnabled() && !m_bIsIMUActive) turnOnCamera();
}

bool AppDelegate::needToDisplayDefaultDeviceChange() const {
  // Any value other than "YES", or none, shows the popup.
  return AppUserDefaults::standard().stringForKey(kDontShowPlaybackMsgAgain).value_or(QString()) !=
         QLatin1String("YES");
}

void AppDelegate::displayDefaultDeviceChangesDlg(const QString& device) {
  // One popup is reused; if it was deleted, the QPointer is null and a new one is made.
  if (m_defaultDeviceChangedPopupWindow) {
    m_parts.prepareDefaultDeviceChangePopup(m_defaultDeviceChangedPopupWindow, device);
  } else {
    QWidget* window = m_parts.createGenericPopUpWindow();
    m_parts.createDefaultDeviceChangePopup(window, device);
    m_defaultDeviceChangedPopupWindow = window;
  }
  m_defaultDeviceChangedPopupWindow->show();
  m_defaultDeviceChangedPopupWindow->raise();
  m_defaultDeviceChangedPopupWindow->activateWindow();
}

void AppDelegate::showNotificationWithText(const QString& message) {
  // Callable from any thread: other threads post the call to the main queue through the cell.
  if (!dispatch::isMainThread()) {
    dispatch::mainQueue().async([self = m_self, message] {
      if (AppDelegate* d = *self) d->showNotificationWithText(message);
    });
    return;
  }
  m_parts.deliverUserNotification(message);
}

// --------------------------------------------------------------------- windows

void AppDelegate::bringForward() {
  // While the service is still awaited, the splash is brought forward instead.
  if (m_loaded || m_mainWindow) {
    reopenWindow();
  } else if (m_splashWindow) {
    m_splashWindow->show();
    m_splashWindow->raise();
    m_splashWindow->activateWindow();
  }
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
  // The argument is ignored; the window is always brought back.
  reopenWindow();
  return true;
}

void AppDelegate::reopenWindow() {
  // Set first so that previews resume.
  m_bGuiIsUp = true;
  if (m_mainWindow) {
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
    return;
  }
  // With no window left, a new one is made and an existing view is moved into it, filling it.
  QWidget* window = m_parts.createMainWindow(*this);
  m_mainWindow = window;
  watchMainWindow(window);
  if (m_mainView) {
    QWidget* view = m_mainView->view();
    view->setParent(window);
    view->setGeometry(0, 0, window->width(), window->height());
    view->show();
  }
  window->show();
  window->raise();
  window->activateWindow();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  auto* window = qobject_cast<QWidget*>(watched);
  // The splash closed by the user while the service is awaited: there is no
  // tray item yet to come back through, so that quits too.
  if (window && window == m_splashWindow && event->type() == QEvent::Close && !m_loaded && !m_terminated)
    QMetaObject::invokeMethod(this, &AppDelegate::quit, Qt::QueuedConnection);
  if (window && window == m_mainWindow) {
    switch (event->type()) {
      case QEvent::Move: windowDidMove(window); break;
      case QEvent::Close: windowWillClose(window); break;
      case QEvent::Show:
        // Show can come many times; the property marks a native window already connected, so
        // screenChanged is connected once per native window.
        if (QWindow* handle = window->windowHandle(); handle && !handle->property("keltoScreenWatch").toBool()) {
          handle->setProperty("keltoScreenWatch", true);
          connect(handle, &QWindow::screenChanged, this, [this, window] { windowDidChangeScreen(window); });
        }
        break;
      default: break;
    }
  }
  // Events are only watched, never consumed.
  return QObject::eventFilter(watched, event);
}

void AppDelegate::windowDidMove(QWidget* window) {
  if (window != m_mainWindow) return;
  const QRect f = window->geometry();
  // Example: at 100, 200 with size 800 by 600 the value is "{{100, 200}, {800, 600}}".
  AppUserDefaults::standard().setString(
      kMainWndFrame, QStringLiteral("{{%1, %2}, {%3, %4}}").arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height()));
}

void AppDelegate::windowWillClose(QWidget* window) {
  // Previews stop while the window is closed.
  if (window == m_mainWindow) m_bGuiIsUp = false;
  // Settings are written on each close.
  AppUserDefaults::standard().synchronize();
  // Without a tray nothing could bring the window back or quit: closing it
  // quits (after the close has finished).
  if (window == m_mainWindow && !m_terminated && !m_parts.hasTray()) {
    qInfo() << "Kelto Jk: no system tray; closing the window quits";
    QMetaObject::invokeMethod(this, &AppDelegate::quit, Qt::QueuedConnection);
  }
}

void AppDelegate::windowDidChangeScreen(QWidget*) { emit didMoveToAnotherScreen(); }

// ------------------------------------------------------------ menu actions

void AppDelegate::menuJkSwitchPressed() {
  if (m_mainView) m_mainView->toggleJk();
}

void AppDelegate::sweetSpot() {
  if (m_jkController) m_jkController->calibrate();
}

void AppDelegate::ShowHelpPDF(QObject*) { helpdocuments::show(QStringLiteral("KeltoJkHelp"), m_mainWindow); }

void AppDelegate::checkForUpdates(QObject* sender) {
  // True only when the delegate itself calls (finishLaunch); a menu sender gives false.
  UpdateUtils::updateUtils().checkForUpdateAutomatically(sender == this);
}

void AppDelegate::showMainWindow(QObject*) { reopenWindow(); }

// ------------------------------------------------------------------------ quit

void AppDelegate::quit() {
  // The camera stops before the application quits, which then runs applicationWillTerminate.
  m_tracking->stopCameraSession();
  m_parts.quitApplication();
}

void AppDelegate::applicationWillTerminate() {
  // Runs once; processWillExit sets the same flag.
  if (m_terminated) return;
  m_terminated = true;
  m_startTimer.stop();
  m_poll->stop = true;
  // Ends any surround poll chain.
  ++m_poll->generation;
  {
    // The camera, view and shared-memory teardown all run under the camera lock, so frame work on
    // the head-tracker queue finds a null handle.
    std::lock_guard lock(m_camera->m_lock);
    if (m_tracking) m_tracking->tearDownCamera();
    if (m_camera->hHeadTracker) {
      HeadTrackerRelease(m_camera->hHeadTracker);
      m_camera->hHeadTracker = nullptr;
    }
    if (m_mainView) m_mainView->prepareToDealloc();
    if (m_mainWindow) {
      m_mainWindow->removeEventFilter(this);
      m_mainWindow->hide();
    }
    if (m_hShmHandle) {
      ALGSYS_SharedMemoryFree(m_hShmHandle);
      // Nulled so the destructor does not close the block again.
      m_hShmHandle = nullptr;
      m_pSharedMemory = nullptr;
    }
  }
  AppUserDefaults::standard().synchronize();
  removeObservers();
  UpdateUtils::release();
  // Set before leaveService asks for the bypass, so a launch step still talking to the service
  // asks for it again.
  m_poll->quitting = true;
  if (m_keltoLoopAPI && m_serviceBackObserver) m_keltoLoopAPI->removeServiceBackObserver(m_serviceBackObserver);
  m_serviceBackObserver = 0;
  leaveService();
}

void AppDelegate::processWillExit() {
  // A shorter exit: only the poll stops and the service is left; the camera and views are not torn
  // down.
  if (m_terminated) return;
  m_terminated = true;
  m_poll->stop = true;
  ++m_poll->generation;
  m_poll->quitting = true;
  leaveService();
}

void AppDelegate::leaveService() {
  if (m_keltoLoopAPI) {
    // A service that is gone or stuck has nothing to bypass; a short try
    // does, bounded in wall time whatever the service does with the call.
    m_keltoLoopAPI->setBypass(true, kQuitBypassLimit);
  } else {
    // The launch ends before the main view took the service into use: a
    // KeltoLoop it started for that is not left running on its own.
    m_parts.stopStartedService();
  }
}
