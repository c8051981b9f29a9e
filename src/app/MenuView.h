// Settings, as a panel that moves in across the main window's left part:
// the tracking-source chooser, the camera, the output device, the buffer size
// and the head measurements. It reads the device list and the settings from
// the service and the camera list from the camera controller, and refreshes
// them once a second.
//
// The camera list's rows are tagged with positions in the camera array of the
// refresh that filled them. A refresh may change that array while the list is
// open, so a choice is checked against the array: a tag outside it, or one
// whose camera no longer carries the chosen name, is looked up by name, and
// ignored when the camera is gone.
//
// The service is never asked on the main thread: a refresh asks it on a
// serial background queue and hands the answers back to the main queue
// (a tick that finds the previous refresh still waiting is skipped), and the
// choices are sent, in order, on a second serial queue, so a service that is
// down, slow or restarting never holds the window. While the service does not
// answer the header says so: "KeltoLoop is not running" when its process is
// gone, and the panel starts it again the way the application does at launch,
// at most once every few seconds (a start that fails is told to the user once
// per outage); "KeltoLoop does not answer" when its process is there but
// stuck, and once that has lasted kStuckAfter the panel offers, once per
// outage, to end it and start it again. The offer is taken back as soon as
// the service answers, so that it never ends a service that is well.
//
// What the service does not tell, the lists do not pretend to know: until it
// answers, and while it does not, the output device and the buffer size read
// kUnknown; both are filled from the first answer after that. A device or
// buffer size chosen while the service did not take orders is sent again
// when it comes back, so that what plays is what the panel was told.
//
// Thread contract: everything on the main thread but the camera switch; that
// one works on a global queue and hops back to the main thread for the delegate; the
// camera array it reads is copied on the main thread first. The service
// queues hold only the service client and copies of the values they send,
// and answers that come back after the panel went are dropped.
#pragma once

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CameraController.h"
#include "DropDown.h"
#include "KeltoLoopAPI.h"
#include "ServiceLauncher.h"
#include "TrackerChooser.h"
#include "dispatch.h"

class HeadMeasurments;
class JKControler;
class PushButton;
class SimpleLabel;

// What the panel asks of the main view.
class MenuViewDelegate {
 public:
  virtual ~MenuViewDelegate() = default;
  virtual void menuViewShouldHide(bool hide) = 0;  // menuView:shouldHide:
  virtual void setCameraWithName(const QString& name) = 0;
  virtual void IMUChangedState(bool trackerActive) = 0;
};

class MenuView : public QWidget, public PopUpButtonDelegate, public TrackerDeviceViewDelegate {
  Q_OBJECT
 public:
  static constexpr int kWidth = 224;
  // What the output device and buffer size lists show while the service's
  // settings are not known.
  static constexpr const char* kUnknown = "Unknown";

  // The service client and camera controller may be given (tests); null
  // takes the application's own. A given client must outlive the work the
  // panel queued on it: the panel does not wait for that work when it goes.
  explicit MenuView(const QRect& frame, QWidget* parent = nullptr, KeltoLoopAPI* service = nullptr,
                    CCameraController* cameras = nullptr);
  ~MenuView() override;

  // The panel's setVisible: (blur and reload). Named apart from
  // QWidget::setVisible, which Qt calls for every show and hide.
  void setMenuVisible(bool visible);
  void reloadData();
  void autoReloadData();
  Q_INVOKABLE void cancelPopUpButtons();
  void hideMenu();
  void popUpButton(PopUpButton* list, qint64 index, const QString& name) override;
  void setChoosenCameraDeviceByIndex(qint64 index, const QString& name = {});
  void enableIMU() override;
  void enableCamera() override;
  void setBufferSizeButtonActive(bool) {}
  // How the service is started again when a refresh finds it gone (runs off
  // the main thread; default servicelauncher::launchService), how often, and
  // how a failed start is told (default: a message box).
  void setServiceRestart(std::function<servicelauncher::LaunchResult()> launch,
                         servicelauncher::RestartPacer pacer = servicelauncher::RestartPacer());
  void setRestartProblemHandler(std::function<void(const QString&)> show) { m_showRestartProblem = std::move(show); }
  // A service whose process runs but does not answer.
  struct StuckService {
    std::function<bool()> isRunning;                         // default: this namespace's KeltoLoop is there
    std::function<servicelauncher::LaunchResult()> restart;  // default: servicelauncher::restartService
    // Offers the restart to the user (default: a box with a restart button).
    std::function<void(const QString& text, std::function<void()> restart)> offer;
    // Takes the offer back: the service answers again (default: the box goes).
    std::function<void()> withdraw;
    servicelauncher::RestartPacer::Clock clock;  // default: the steady clock
  };
  static constexpr std::chrono::seconds kStuckAfter{10};
  void setStuckServiceHandling(StuckService handling);
  // False while the last refresh found the service not answering.
  bool isServiceReachable() const { return m_serviceReachable; }
  enum Setting { kOutputDevice, kBufferSize, kSettings };
  // A choice the service never answered, sent again when it comes back.
  std::optional<QString> unsentChoice(Setting setting) const { return m_choices[setting].owed; }
  QLabel* serviceStatusLabel() const { return m_serviceStatus; }
  // Says why a choice did not take (shown for kSettingNoticeMs, hidden by
  // the next choice that takes).
  QLabel* settingNotice() const { return m_settingNotice; }
  static constexpr int kSettingNoticeMs = 15000;
  // The notice for the service's answer to a setter ("" for a change it took).
  static QString noticeForAnswer(const QString& setting, const QString& value, std::int32_t answer);
  void setMenuDelegate(MenuViewDelegate* delegate) { m_delegate = delegate; }

  TrackerDeviceView* trackerDeviceView() const { return m_trackingDeviceView; }
  PopUpButton* outputDevicesPopUpButton() const { return m_outPutDevicesPopUpButton; }
  PopUpButton* cameraPopUpButton() const { return m_cameraPopUpButton; }
  PopUpButton* bufferSizePopUpButton() const { return m_bufferSizePopUpButton; }
  HeadMeasurments* headMeasurementsView() const { return m_headMeasurementsView; }
  QWidget* headerView() const { return m_headerView; }
  PushButton* closeButton() const { return m_closeButton; }
  bool isBlurOn() const { return m_blurOn; }
  const std::vector<CCameraController::Device>& cameras() const { return m_camerasArray; }
  static QStringList bufferSizes();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void finishLayout();
  // Asks the service off the main thread; `withBufferSize` also refreshes
  // the buffer list from the answer.
  void startServiceRefresh(bool withBufferSize);
  void applyServiceState(const KeltoLoopAPI::ServiceState& state, bool withBufferSize);
  void restartService();
  // The service's process runs but it does not answer.
  void serviceStuck();
  // The lists say that the service's settings are not known.
  void showSettingsUnknown();
  // Sends a device or buffer size choice; one the service never answered is
  // owed and goes again when the service comes back.
  void sendSetting(Setting setting, const QString& value);
  void serviceCameBack();
  void showSettingNotice(const QString& text);
  void selectCamera();
  void makeSeparatorLayerByHeight(int y);
  QLabel* makeTextLayerByHeight(int y, const QString& text);
  void grabBackdrop();

  KeltoLoopAPI* m_keltoLoopAPI = nullptr;
  JKControler* m_jkController = nullptr;
  CCameraController* m_cameraController = nullptr;
  QWidget* m_headerView = nullptr;
  PushButton* m_closeButton = nullptr;
  TrackerDeviceView* m_trackingDeviceView = nullptr;
  PopUpButton* m_outPutDevicesPopUpButton = nullptr;
  PopUpButton* m_cameraPopUpButton = nullptr;
  PopUpButton* m_bufferSizePopUpButton = nullptr;
  HeadMeasurments* m_headMeasurementsView = nullptr;
  std::vector<CCameraController::Device> m_camerasArray;
  std::vector<int> m_separators;
  QTimer m_autoUpdateTimer;
  std::shared_ptr<kelto::host::dispatch::Queue> m_refreshQueue;
  std::shared_ptr<kelto::host::dispatch::Queue> m_orderQueue;
  bool m_refreshPending = false;
  bool m_refreshWantsBufferSize = false;
  bool m_laidOut = false;
  bool m_serviceReachable = true;
  bool m_restartProblemShown = false;
  StuckService m_stuck;
  std::optional<std::chrono::steady_clock::time_point> m_stuckSince;
  bool m_stuckOffered = false;
  QPointer<QWidget> m_offerBox;  // the default offer's box while it is up
  bool m_bufferSizeKnown = false;
  struct Choices {
    std::uint64_t made = 0;        // an answer to an older choice settles nothing
    std::optional<QString> owed;  // the latest choice, when the service never answered it
  };
  Choices m_choices[kSettings];
  std::uint64_t m_comebacks = 0;  // times the service came back
  int m_serviceBackObserver = 0;
  QLabel* m_serviceStatus = nullptr;
  QLabel* m_settingNotice = nullptr;
  QTimer m_settingNoticeTimer;
  std::function<servicelauncher::LaunchResult()> m_launchService;
  servicelauncher::RestartPacer m_restartPacer;
  std::function<void(const QString&)> m_showRestartProblem;
  bool m_blurOn = false;
  QImage m_backdrop;
  MenuViewDelegate* m_delegate = nullptr;
  std::shared_ptr<MenuView*> m_self;
};
