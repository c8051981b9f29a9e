// The application delegate of "Kelto Jk": the spine of the control
// application.
//
// At launch it loads the service's launch agent, decides whether to start with
// or without the window, attaches the head-pose block, creates the Bluetooth LE
// tracker controller and polls once a second until the KeltoLoop process runs;
// then it has the main view built. When the main view reports that it is
// loaded, the delegate wires together the objects everything shares (the
// status-bar item, the meter reader, the camera tracker, the service client
// and the engine control) and has the service switch its DSP bypass off. After that it listens to what the service
// broadcasts, watches the meter block for multichannel material whenever the
// effect runs, and raises notifications for the user. Whenever the service
// comes back (answering again after a hang, or restarted by anyone) it is
// sent the switch and the bypass the window shows again, since a request it
// never took, or a restart, may have left it playing something else. Quitting lets go of the
// camera tracker and the head-pose block, then has the service bypass the DSP;
// a quit before the service was taken into use ends the KeltoLoop the launch
// started instead, so that a start given up leaves nothing running.
//
// The windows and views, the camera capture and preview, the 3D head and the
// Bluetooth LE tracker controller are reached through AppDelegateParts and the
// two interfaces AppMainView and AppTrackingPort; the defaults are plain
// stand-ins (PlainWindows.h) and a tracking port that does nothing.
//
// Thread contract: every member runs on the main thread, except the surround
// poll (global background queue), gotCameraFrame() (a camera's queue, under the
// delegate's lock) and the tracker output step it queues (global high-priority
// queue). Flags read on other queues are atomics; a reader may act on the
// previous value for one round. Every call that waits on the service (the
// client's first contact, the bypass at launch, the playback, jack and device
// questions) runs on a background queue and its answer is taken up on the main
// queue, so the window answers input while the service is slow or gone; only
// the quit sequence's short bypass try runs on the main thread.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "I_KeltoLoop.h"
#include "JkSharedMemory.h"
#include "algsys.h"
#include "dispatch.h"
#include "gazetrack.h"
#include "notify.h"

class AppDelegate;
class JKControler;
class JackSensingPrefs;
class KeltoLoopAPI;
class MeterIPCWrapper;
class StatusBarItem;
struct CHEadMeters;

// What the delegate needs of the main view. Called on the main thread, but for
// upMixLock(), which the surround poll takes on its queue.
class AppMainView {
 public:
  virtual ~AppMainView() = default;
  virtual QWidget* view() = 0;
  // Switches the effect and the dependent controls; the work is queued on the
  // main queue and ends in the delegate's jkChangedState().
  virtual void setState(bool on) = 0;
  // Clicks the effect switch as the user would.
  virtual void toggleJk() = 0;
  // Held by the surround poll around switching upmixing off.
  virtual std::shared_ptr<std::mutex> upMixLock() = 0;
  // The application is quitting: drop observers.
  virtual void prepareToDealloc() = 0;
};

// The camera capture, its preview, the 3D head and the Bluetooth LE tracker
// controller as the delegate drives them. Every member has a do-nothing
// default, so a port may serve only part of it.
class AppTrackingPort {
 public:
  virtual ~AppTrackingPort() = default;
  // The main view exists (its preview panel and 3D head can be reached).
  virtual void mainViewReady(AppMainView& /*mainView*/) {}
  // The camera tracker's handle for the preview panel's buttons.
  virtual void setHeadTrackerPointer(HEADTRACKER_HANDLE /*handle*/) {}
  // Chooses and attaches the camera; starts capture when sound plays and the
  // camera is the source.
  virtual void startCameraStream(bool /*soundPlaying*/, bool /*trackerIsSource*/) {}
  virtual void startCameraSession() {}
  virtual void stopCameraSession() {}
  virtual void tearDownCamera() {}
  // Shows (YES) or hides the live preview layer in the preview panel, with the
  // panel's camera and no-camera looks.
  virtual void showCameraPreview(bool /*on*/) {}
  virtual void toggleNoCamera(bool /*cameraShown*/) {}
  // The 3D head's look while nothing tracks.
  virtual void setNoTrackingMode() {}
  virtual QString currentCameraName() const { return {}; }
  virtual void setActiveCameraName(const QString& /*name*/) {}
  // The camera tracker's output: its image (a copy, 4-byte R, G, B, A pixels)
  // while the preview is wanted, and the renderer's pose from the meters.
  virtual void showTrackerImage(const QImage& /*image*/) {}
  virtual void showHeadPose(const CHEadMeters& /*meters*/) {}
  // The Bluetooth LE tracker controller.
  virtual void trackerSetActive(bool /*active*/) {}
  virtual void trackerSetMeterIPC(MeterIPCWrapper* /*meters*/) {}
  virtual void trackerSetSceneKitView() {}
};

// Factories and system hooks; empty members take the defaults.
struct AppDelegateParts {
  // The splash window; its status label carries view tag 1 (ViewTag.h).
  std::function<QWidget*(AppDelegate&, const QString& version)> createSplashScreen;
  std::function<QWidget*(AppDelegate&)> createMainWindow;
  // Builds the main view (into the window when there is one). The view
  // sends mainViewLoaded() once it is set up.
  std::function<std::shared_ptr<AppMainView>(QWidget* window, AppDelegate&)> createMainView;
  std::function<QWidget*()> createGenericPopUpWindow;
  // Puts the default-device question into a popup window / prepares a kept
  // one for another device.
  std::function<void(QWidget* window, const QString& device)> createDefaultDeviceChangePopup;
  std::function<void(QWidget* window, const QString& device)> prepareDefaultDeviceChangePopup;
  // Creates the tracking side (the tracker controller gets the head-pose block).
  std::function<std::unique_ptr<AppTrackingPort>(AppDelegate&, JkSharedMemoryData_t*)> createTracking;
  // Default: servicelauncher::isServiceRunning (this user's, this namespace's).
  std::function<bool(const QString& name)> isProcessRunning;
  std::function<void()> launchAgent;  // default KeltoLoopAPI::launchKeltoLoop
  // Ends the KeltoLoop the launch started itself; run when the application
  // ends before it took the service into use. Default
  // servicelauncher::stopStartedServices.
  std::function<void()> stopStartedService;
  // Tells the user that the service is not there (main thread); default: a
  // warning box that does not block the wait.
  std::function<void(const QString& text)> showServiceProblem;
  // Tells the user of a problem with the installation or the settings that
  // Kelto Jk works around (main thread); default: a warning box that does not
  // block.
  std::function<void(const QString& text)> showProblem;
  // Shows a user notification titled "Kelto Jk" (main thread).
  std::function<void(const QString& text)> deliverUserNotification;
  // Whether the status item shows in a system tray; default: its tray icon
  // is there and visible.
  std::function<bool()> hasTray;
  // Ends the event loop once the quit sequence ran; default QCoreApplication::quit.
  std::function<void()> quitApplication;
  QStringList arguments;            // empty: the application's arguments
  bool launchedAsLoginItem = false;  // started by the session's autostart
};

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kPlugWatch = "com.kelto.keltoloop.plugwatch";
  static constexpr const char* kDefaultDevice = "com.kelto.keltoloop.defaultdevice";
  static constexpr const char* kRenderDevice = "com.kelto.keltoloop.renderdevice";
  static constexpr const char* kAudioStatus = "com.kelto.keltoloop.audiostatus";
  static constexpr const char* kVirtualDeviceName = "Jk Headphones";
  static constexpr std::uint32_t kJackInternalSpeakers = 0x6973706B;  // 'ispk'
  static constexpr std::uint32_t kJackHeadphones = 0x6864706E;        // 'hdpn'
  static constexpr std::chrono::nanoseconds kSurroundPollInterval{100'000'001};

  explicit AppDelegate(AppDelegateParts parts = {}, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Application callbacks.
  void applicationDidFinishLaunching();
  void applicationWillTerminate();  // runs once (also on QCoreApplication::aboutToQuit)
  // The process ends through exit() without a quit (the toolkit does that
  // when the display connection breaks): the service is left as a quit
  // leaves it; windows and the camera are not touched. Nothing after
  // applicationWillTerminate().
  void processWillExit();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // Service wait (timer rounds).
  void startGUIIfKeltoLoopRunning();
  void startNoGuiIfKeltoLoopRunning();

  // From the main view.
  void mainViewLoaded();
  void jkChangedState(bool state);
  void setIMUActive(bool active);
  void setNeedsPreviewImage(bool needed);

  // Camera on and off with the effect, the source and the playback state.
  void turnOnCamera();
  void turnOffCamera();
  // One camera frame (format 1), on the camera's queue; pixels valid during the call.
  void gotCameraFrame(const HeadTrackerImage_t* frame);

  // Broadcast handlers.
  void processNotification(const kelto::host::notify::Notification& note);
  void defaultDeviceWasChanged(const kelto::host::notify::Notification& note);
  void renderDeviceWasChanged(const kelto::host::notify::Notification& note);
  void cameraChanged(const kelto::host::notify::Notification& note);

  bool needToDisplayDefaultDeviceChange() const;
  void displayDefaultDeviceChangesDlg(const QString& device);
  void showNotificationWithText(const QString& text);
  void reopenWindow();
  // Another launch asked for this instance: the main window (or, while the
  // service is awaited, the splash window) comes forward.
  void bringForward();
  // The quit sequence of the status menu, Ctrl+Q, closing the window where
  // there is no tray, and the quit signals.
  void quit();

  // Status menu and menu-bar actions.
  void menuJkSwitchPressed();
  void sweetSpot();
  void ShowHelpPDF(QObject* sender);
  void checkForUpdates(QObject* sender);
  void showMainWindow(QObject* sender);

  // Main window callbacks (wired by an event filter on the window).
  void windowDidMove(QWidget* window);
  void windowWillClose(QWidget* window);
  void windowDidChangeScreen(QWidget* window);
  Q_SIGNAL void didMoveToAnotherScreen();

  // State, for the views and for inspection.
  bool isGuiUp() const { return m_bGuiIsUp.load(); }
  bool jkState() const { return m_bJKState.load(); }
  bool isIMUActive() const { return m_bIsIMUActive.load(); }
  bool isPreviewImageNeeded() const { return m_bPreviewImageNeeded.load(); }
  bool isWindowless() const { return m_windowless; }
  bool isMainViewLoaded() const { return m_loaded; }
  QWidget* mainWindow() const { return m_mainWindow; }
  QWidget* splashWindow() const { return m_splashWindow; }
  QWidget* defaultDeviceChangedPopupWindow() const { return m_defaultDeviceChangedPopupWindow; }
  AppMainView* mainView() const { return m_mainView.get(); }
  StatusBarItem* statusBar() const { return m_StatusBar.get(); }
  JkSharedMemoryData_t* sharedMemory() const { return m_pSharedMemory; }
  HEADTRACKER_HANDLE headTracker() const;
  AppTrackingPort* tracking() const { return m_tracking.get(); }
  bool isWaitingForService() const { return m_startTimer.isActive() || m_connecting; }
  // The launch has the service's first answers and went on with them (the
  // status item, the observers and the rules are in place).
  bool isLaunchFinished() const { return m_launchFinished; }
  // A question to the service whether sound plays is still out.
  bool isAskingWhetherSoundPlays() const { return m_playbackQuestions > 0; }
  // What the user was told about a missing service (empty: nothing).
  const QString& serviceProblem() const { return m_serviceProblem; }
  // What the user was told through showProblem, in order.
  const QStringList& problemsTold() const { return m_problemsTold; }
  // Rounds of the service wait (one a second) before a service that does
  // not appear is reported.
  static constexpr int kServiceWaitRounds = 4;
  // The most the quit sequence waits for the service to take the bypass.
  static constexpr std::chrono::milliseconds kQuitBypassLimit{2000};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Poll;
  struct CameraTracker;
  void NoSiesta();
  void registerForPlugWatch();
  void registerObservers();
  void removeObservers();
  void scheduleServiceWait(void (AppDelegate::*round)());
  void watchMainWindow(QWidget* window);
  void startSurroundPoll(std::chrono::nanoseconds delay);
  // Asks the service whether sound plays off the main thread and continues
  // with the answer on it (not at all once the quit sequence ran, nor when a
  // playback broadcast came in meanwhile: that one is newer and was acted on).
  void whenPlaybackKnown(std::function<void(AppDelegate&, bool playing)> then);
  // Camera on (with the preview) while sound plays, off otherwise; the
  // effect is on.
  void followPlayback(bool playing);
  static void querryChannels(const std::shared_ptr<Poll>& poll, std::uint64_t generation);
  void switchEffectByRule(bool on, const char* text);
  // Counts a wait round; reports a missing service once.
  void serviceWaitRound();
  // Creates the engine control and the service client off the main thread,
  // then runs `then` on it (not once the quit sequence ran).
  void whenConnected(std::function<void(AppDelegate&)> then);
  // The rest of mainViewLoaded(), with the service's first answers.
  void finishLaunch(bool playing, std::optional<KeltoLoopJack> jack);
  // Has the service run the DSP (off the main thread); nothing once the quit
  // began. The service's answer, nullopt when none came.
  static std::optional<std::int32_t> stopBypassing(const Poll& poll, KeltoLoopAPI& service);
  // The service answers again: it is sent the state the window shows.
  void serviceCameBack();
  void tellProblem(const QString& text);
  // The quit's last step: a service the launch took into use bypasses the
  // DSP again; one it started and never used is ended.
  void leaveService();
  void showUntoldProblems();
  // Tells the user when the shipped default presets could not be registered.
  void checkDefaultPresets();

  AppDelegateParts m_parts;

  QPointer<QWidget> m_mainWindow;
  QPointer<QWidget> m_splashWindow;
  QPointer<QWidget> m_defaultDeviceChangedPopupWindow;
  std::shared_ptr<AppMainView> m_mainView;
  JKControler* m_jkController = nullptr;
  KeltoLoopAPI* m_keltoLoopAPI = nullptr;
  JackSensingPrefs* m_jackSensingPrefs = nullptr;
  std::unique_ptr<AppTrackingPort> m_tracking;  // camera controller, tracker controller, 3D head
  MeterIPCWrapper* m_meterIPC = nullptr;
  std::unique_ptr<StatusBarItem> m_StatusBar;
  QTimer m_startTimer;
  kelto::host::dispatch::Queue* m_headtrackerQueue = nullptr;
  ALGSYS_SHAREDMEM_HANDLE m_hShmHandle = nullptr;
  JkSharedMemoryData_t* m_pSharedMemory = nullptr;

  std::atomic<bool> m_bJKState{false};
  std::atomic<bool> m_bIsIMUActive{false};
  std::atomic<bool> m_bPreviewImageNeeded{false};
  std::atomic<bool> m_bGuiIsUp{false};
  bool m_windowless = false;
  bool m_loaded = false;
  bool m_terminated = false;
  bool m_connecting = false;
  bool m_launchFinished = false;
  // Playback broadcasts seen, and questions about playback still out.
  std::uint64_t m_playbackBroadcasts = 0;
  int m_playbackQuestions = 0;
  int m_waitRounds = 0;
  int m_serviceBackObserver = 0;
  QString m_serviceProblem;
  QStringList m_problemsTold;
  QStringList m_untoldProblems;  // told once the main window is up

  // The camera tracker's handle and the delegate's lock, which serialises its
  // release at quit with the frame hand-off; shared with the tracker's output
  // step, which may still be queued when the delegate goes.
  std::shared_ptr<CameraTracker> m_camera;
  // Shared with the surround poll and with work queued for the main thread,
  // which may outlive the delegate; reset to none in the destructor.
  std::shared_ptr<Poll> m_poll;
  std::shared_ptr<AppDelegate*> m_self;
};

// True when a process of the user with exactly that name runs.
bool PUIsProcessRunning(const QString& name);
