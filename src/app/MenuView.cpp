/*
 * The sliding settings panel. It lays out its header, tracker choice, camera, output device and
 * buffer size lists and head measurements down a running y offset, then keeps them in step with
 * the KeltoLoop service through a KeltoLoopAPI client. State reads run on a serial refresh queue
 * and setting orders on a serial order queue. Each answer comes back on the main queue and finds
 * the panel through the shared m_self pointer, which the destructor clears so late answers are
 * dropped. A one-second timer polls the service and the camera list; an unanswering service is
 * restarted, or offered a restart when its process still runs.
 */
#include "MenuView.h"

#include <QDebug>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <utility>

#include "AppUserDefaults.h"
#include "Backdrop.h"
#include "CustomControls.h"
#include "HeadMeasurements.h"
#include "JKControler.h"
#include "Palette.h"
#include "TrackingSource.h"
#include "dispatch.h"

namespace dispatch = kelto::host::dispatch;

namespace {

// Radius handed to GaussianBlur when the backdrop under the panel is blurred.
constexpr int kBlurRadius = 7;

// Builds a text label that ignores the mouse and draws no background, in the given pixel size and
// colour. The final adjustSize() resizes it to its text, so only the position of the frame is
// kept.
QLabel* plainLabel(QWidget* parent, const QRect& frame, const QString& text, const QColor& colour, int pixels) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(frame);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAttribute(Qt::WA_TranslucentBackground);
  QFont f = label->font();
  f.setPixelSize(pixels);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  label->setPalette(pal);
  label->adjustSize();
  return label;
}

}  // namespace

// The buffer sizes offered, in frames, as text. applyServiceState shows the service's size only
// when it is one of these.
QStringList MenuView::bufferSizes() {
  return {QStringLiteral("64"), QStringLiteral("128"), QStringLiteral("256"), QStringLiteral("512"),
          QStringLiteral("1024")};
}

// m_self is made in the initialiser list, before any lambda below captures it.
MenuView::MenuView(const QRect& frame, QWidget* parent, KeltoLoopAPI* service, CCameraController* cameras)
    : QWidget(parent), m_self(std::make_shared<MenuView*>(this)) {
  setGeometry(frame);
  // With no controller given, the application's shared camera controller is used.
  m_cameraController = cameras ? cameras : &CCameraController::cameraComtroller();
  const int W = width();

  m_headerView = new QWidget(this);
  m_headerView->setGeometry(0, 0, W, 47);
  plainLabel(m_headerView, QRect(47, 20, 100, 22), QStringLiteral("Settings"), additionalColors::grayIdleColor(), 15);
  m_closeButton = new PushButton(QStringLiteral("settings_idle"), QStringLiteral("settings_pushed"),
                                 QStringLiteral("settings_disabled"), m_headerView);
  m_closeButton->setGeometry(0, 0, 63, 58);
  m_closeButton->setAction(this, &MenuView::hideMenu);

  m_trackingDeviceView = new TrackerDeviceView(QRect(0, 56, 224, 56), this);
  m_trackingDeviceView->setDelegate(this);

  // Each section is placed below the previous one by moving y. Moving a section means moving every
  // later y, including the notice's fixed 276.
  int y = 115;
  makeSeparatorLayerByHeight(y - 5);
  makeTextLayerByHeight(y, QStringLiteral("Camera"));
  m_cameraPopUpButton = new PopUpButton(QRect(15, y + 25, W - 30, 21), this);
  m_cameraPopUpButton->setDelegate(this);
  y += 55;
  makeSeparatorLayerByHeight(y);
  y += 13;
  makeTextLayerByHeight(y, QStringLiteral("Output Devices"));
  m_outPutDevicesPopUpButton = new PopUpButton(QRect(15, y + 25, W - 30, 21), this);
  y += 55;
  makeSeparatorLayerByHeight(y);
  y += 18;
  makeTextLayerByHeight(y, QStringLiteral("Buffer Size"));
  // 73 points wide for the sizes; wider, to the left, as far as a longer
  // text it shows ("Unknown" while the service does not answer) needs.
  const int bufferWidth = std::max(73, PopUpButton::widthToShow(QStringList{QLatin1String(kUnknown)} + bufferSizes()));
  m_bufferSizePopUpButton = new PopUpButton(QRect(W - 14 - bufferWidth, y - 2, bufferWidth, 21), this);
  y += 32;
  makeSeparatorLayerByHeight(y);
  y += 18;
  m_headMeasurementsView = new HeadMeasurments(QRect(0, y, W, 170), this);
  m_headMeasurementsView->setDelegate(this);
  y += 171;
  makeSeparatorLayerByHeight(y);
  // Opened lists lie above everything below them.
  m_bufferSizePopUpButton->raise();
  m_outPutDevicesPopUpButton->raise();
  m_cameraPopUpButton->raise();

  // Until the first answer arrives, both service lists show only the unknown row.
  showSettingsUnknown();

  m_serviceStatus = plainLabel(m_headerView, QRect(66, 4, W - 70, 14), QStringLiteral("KeltoLoop is not running"),
                               QColor(255, 170, 60), 11);
  m_serviceStatus->hide();

  // What became of a choice the service could not keep, over the gap under
  // the buffer size.
  m_settingNotice = new QLabel(this);
  m_settingNotice->setObjectName(QStringLiteral("settingNotice"));
  m_settingNotice->setGeometry(10, 276, W - 20, 42);
  m_settingNotice->setWordWrap(true);
  m_settingNotice->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_settingNotice->setAutoFillBackground(true);
  {
    QFont f = m_settingNotice->font();
    f.setPixelSize(10);
    m_settingNotice->setFont(f);
    QPalette pal = m_settingNotice->palette();
    pal.setColor(QPalette::Window, QColor(40, 28, 10));
    pal.setColor(QPalette::WindowText, QColor(255, 170, 60));
    m_settingNotice->setPalette(pal);
  }
  m_settingNotice->setContentsMargins(4, 0, 4, 0);
  m_settingNotice->hide();
  m_settingNoticeTimer.setSingleShot(true);
  connect(&m_settingNoticeTimer, &QTimer::timeout, m_settingNotice, &QWidget::hide);

  // Fills the camera list at once; it does not wait for the service.
  selectCamera();

  // With no client given, both the client and the JK controller come from the application's
  // controller. With a client given, m_jkController stays null.
  CJKControllerAndRCF* controller = nullptr;
  if (!service) controller = &CJKControllerAndRCF::controller();
  m_keltoLoopAPI = service ? service : &controller->keltoLoopAPI();
  m_jkController = controller ? &controller->jkController() : nullptr;
  m_refreshQueue = dispatch::makeSerialQueue("com.kelto.settings.refresh");
  m_orderQueue = dispatch::makeSerialQueue("com.kelto.settings.orders");
  // Default hooks. setServiceRestart and setStuckServiceHandling can replace them.
  m_launchService = [] { return servicelauncher::launchService(); };
  m_showRestartProblem = [](const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kelto Jk"), text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
  };
  m_stuck.isRunning = [] { return servicelauncher::isServiceRunning(QLatin1String(servicelauncher::kServiceProgram)); };
  m_stuck.restart = [] { return servicelauncher::restartService(); };
  // The box is stored in m_offerBox so withdraw can close it. It is looked up through self because
  // the panel may be gone by the time it is shown.
  m_stuck.offer = [self = m_self](const QString& text, std::function<void()> restart) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kelto Jk"), text, QMessageBox::NoButton);
    box->setObjectName(QStringLiteral("stuckService"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    QPushButton* again = box->addButton(QStringLiteral("Restart KeltoLoop"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [again, restart](QAbstractButton* clicked) {
      if (clicked == again) restart();
    });
    box->show();
    if (MenuView* v = *self) v->m_offerBox = box;
  };
  m_stuck.withdraw = [self = m_self] {
    if (MenuView* v = *self; v && v->m_offerBox) v->m_offerBox->close();
  };
  m_stuck.clock = [] { return std::chrono::steady_clock::now(); };
  // The observer's callback only posts to the main queue. There the panel is looked up again and
  // ignored once destroyed.
  m_serviceBackObserver = m_keltoLoopAPI->addServiceBackObserver([self = m_self] {
    dispatch::mainQueue().async([self] {
      if (MenuView* v = *self) v->serviceCameBack();
    });
  });
  // The lists are filled from the first answer; the timer runs from now on.
  connect(&m_autoUpdateTimer, &QTimer::timeout, this, &MenuView::autoReloadData);
  m_autoUpdateTimer.start(1000);
  startServiceRefresh(true);
}

MenuView::~MenuView() {
  // A refresh or a choice still under way keeps its queue and the client
  // (the application's lives as long as the process); its answer finds no
  // panel and is dropped. Nothing here waits on the service.
  *m_self = nullptr;
  // Stops comebacks from queueing any more work for this panel.
  m_keltoLoopAPI->removeServiceBackObserver(m_serviceBackObserver);
}

// A null launch function makes restartService do nothing. The pacer decides how often a restart
// may be tried.
void MenuView::setServiceRestart(std::function<servicelauncher::LaunchResult()> launch,
                                 servicelauncher::RestartPacer pacer) {
  m_launchService = std::move(launch);
  m_restartPacer = std::move(pacer);
}

// Only the hooks that are set replace the defaults, so a caller can swap just the clock, for
// example.
void MenuView::setStuckServiceHandling(StuckService handling) {
  if (handling.isRunning) m_stuck.isRunning = std::move(handling.isRunning);
  if (handling.restart) m_stuck.restart = std::move(handling.restart);
  if (handling.offer) m_stuck.offer = std::move(handling.offer);
  if (handling.withdraw) m_stuck.withdraw = std::move(handling.withdraw);
  if (handling.clock) m_stuck.clock = std::move(handling.clock);
}

// Runs once, on the first applied answer. Before it, picks in the output device and buffer size
// lists are not passed on to popUpButton, so nothing is sent to the service.
void MenuView::finishLayout() {
  m_laidOut = true;
  m_outPutDevicesPopUpButton->setDelegate(this);
  m_bufferSizePopUpButton->setDelegate(this);
}

// Clearing m_bufferSizeKnown lets the next reachable answer refill the size list, even on a poll
// that did not ask for it.
void MenuView::showSettingsUnknown() {
  const QString unknown = QLatin1String(kUnknown);
  m_outPutDevicesPopUpButton->setContentArray({unknown});
  // The sizes stay choosable: a choice is sent once the service takes orders.
  m_bufferSizePopUpButton->setContentArray(QStringList{unknown} + bufferSizes());
  m_bufferSizeKnown = false;
}

// At most one refresh is under way at a time; requests made meanwhile are merged. For example, a
// poll (false) starts a refresh, then the panel opens (true) while it runs: the flag is set and
// the call returns. When the first answer lands it is applied without the size, and the set flag
// starts a second refresh with it.
void MenuView::startServiceRefresh(bool withBufferSize) {
  m_refreshWantsBufferSize = m_refreshWantsBufferSize || withBufferSize;
  if (m_refreshPending) return;  // the answer of the one under way serves
  m_refreshPending = true;
  const bool wantsSize = m_refreshWantsBufferSize;
  // The flag is cleared before sending, so it only collects requests made while this refresh is
  // under way.
  m_refreshWantsBufferSize = false;
  KeltoLoopAPI* service = m_keltoLoopAPI;
  m_refreshQueue->async([self = m_self, service, wantsSize] {
    const KeltoLoopAPI::ServiceState state = service->readStateOnce();
    dispatch::mainQueue().async([self, state, wantsSize] {
      MenuView* v = *self;
      if (v == nullptr) return;
      v->m_refreshPending = false;
      v->applyServiceState(state, wantsSize);
      if (v->m_refreshWantsBufferSize) v->startServiceRefresh(true);
    });
  });
}

// Applies one state read on the main thread. An unreachable service makes the lists unknown and
// leads to a restart or the stuck handling; a reachable one refreshes the lists and withdraws any
// stuck offer.
void MenuView::applyServiceState(const KeltoLoopAPI::ServiceState& state, bool withBufferSize) {
  if (!m_laidOut) finishLayout();
  m_serviceReachable = state.reachable;
  m_serviceStatus->setVisible(!state.reachable);
  if (!state.reachable) {
    showSettingsUnknown();
    // Starting a service whose process is there changes nothing: it is stuck.
    if (m_stuck.isRunning && m_stuck.isRunning()) {
      serviceStuck();
    } else {
      // Resets the stuck clock so a later stuck spell is timed from its own start.
      m_stuckSince.reset();
      m_serviceStatus->setText(QStringLiteral("KeltoLoop is not running"));
      m_serviceStatus->adjustSize();
      restartService();
    }
    return;
  }
  // Once the service answers, a later restart failure may show its message box again, and a new
  // stuck spell may make a new offer.
  m_restartProblemShown = false;
  m_stuckSince.reset();
  if (m_stuckOffered && m_stuck.withdraw) m_stuck.withdraw();
  m_stuckOffered = false;
  m_serviceStatus->setToolTip(QString());
  m_outPutDevicesPopUpButton->setContentArray(state.devices);
  m_outPutDevicesPopUpButton->setCurrentContentByName(state.device.value_or(QString()));
  // A size outside the choices leaves the list as it was.
  if ((withBufferSize || !m_bufferSizeKnown) && bufferSizes().contains(state.bufferSize)) {
    m_bufferSizePopUpButton->setContentArray(bufferSizes());
    m_bufferSizePopUpButton->setCurrentContentByName(state.bufferSize);
    m_bufferSizeKnown = true;
  }
}

// m_comebacks counts returns, so a send that got no answer can tell whether the service came back
// after it was sent.
void MenuView::serviceCameBack() {
  ++m_comebacks;
  startServiceRefresh(true);
  for (int s = 0; s < kSettings; ++s)
    if (const std::optional<QString> owed = std::exchange(m_choices[s].owed, std::nullopt))
      sendSetting(static_cast<Setting>(s), *owed);
}

// Launches run on the order queue, behind any setting orders already queued. The pacer can refuse,
// and then nothing is tried.
void MenuView::restartService() {
  if (!m_launchService || !m_restartPacer.allow()) return;
  qWarning().noquote() << "KeltoLoop does not answer; starting it again";
  auto launch = m_launchService;
  m_orderQueue->async([self = m_self, launch] {
    const servicelauncher::LaunchResult result = launch();
    dispatch::mainQueue().async([self, result] {
      MenuView* v = *self;
      // Stays silent when the launch started the service or gave no error text.
      if (v == nullptr || result.started || result.error.isEmpty()) return;
      const QString text = QStringLiteral("KeltoLoop stopped and could not be started again: %1").arg(result.error);
      qWarning().noquote() << text;
      v->m_serviceStatus->setToolTip(text);
      // The message box appears once per spell of unreachability; the tooltip is updated on every
      // failure.
      if (!v->m_restartProblemShown && v->m_showRestartProblem) {
        v->m_restartProblemShown = true;
        v->m_showRestartProblem(text);
      }
    });
  });
}

// Called on each unreachable answer while the service process runs. The spell is timed from its
// first call, and the offer is made once, when kStuckAfter has passed, until the service answers
// again.
void MenuView::serviceStuck() {
  const QString help = QStringLiteral(
      "KeltoLoop is running but has not answered for a while, so Kelto Jk cannot change its settings. Restarting it "
      "ends the stuck program and starts it again; the sound stops for a moment.");
  m_serviceStatus->setText(QStringLiteral("KeltoLoop does not answer"));
  m_serviceStatus->adjustSize();
  m_serviceStatus->setToolTip(help);
  const auto now = m_stuck.clock();
  if (!m_stuckSince) m_stuckSince = now;
  if (m_stuckOffered || now - *m_stuckSince < kStuckAfter || !m_stuck.offer) return;
  m_stuckOffered = true;
  qWarning().noquote() << "KeltoLoop runs but does not answer";
  auto restart = m_stuck.restart;
  // The restart runs on the order queue. A failure here updates the tooltip and shows the problem
  // on each attempt, without checking m_restartProblemShown.
  m_stuck.offer(help, [self = m_self, queue = m_orderQueue, restart] {
    // Taken up after the service answered again: it is well, and stays.
    if (MenuView* v = *self; v && v->m_serviceReachable) return;
    queue->async([self, restart] {
      const servicelauncher::LaunchResult result = restart();
      dispatch::mainQueue().async([self, result] {
        MenuView* v = *self;
        if (v == nullptr || result.started || result.error.isEmpty()) return;
        const QString text = QStringLiteral("KeltoLoop could not be started again: %1").arg(result.error);
        v->m_serviceStatus->setToolTip(text);
        if (v->m_showRestartProblem) v->m_showRestartProblem(text);
      });
    });
  });
}

void MenuView::makeSeparatorLayerByHeight(int y) {
  m_separators.push_back(y);
  update();
}

// Section title at x 15, as wide as the panel less 30 points, in blue-gray at 14 pixels.
QLabel* MenuView::makeTextLayerByHeight(int y, const QString& text) {
  return plainLabel(this, QRect(15, y, width() - 30, 25), text, additionalColors::blueGrayColor(), 14);
}

// Showing the panel asks for a full refresh, camera list included, and captures a blurred
// backdrop. Hiding drops the image and stops it being drawn.
void MenuView::setMenuVisible(bool visible) {
  if (visible) {
    reloadData();
    grabBackdrop();
  } else {
    m_backdrop = QImage();
  }
  m_blurOn = visible;
  update();
}

void MenuView::grabBackdrop() {
  // What lies under the panel once it is in (its left edge at 0), blurred.
  m_backdrop = RenderUnderneath(this, QRect(0, 0, width(), height()));
  GaussianBlur(m_backdrop, kBlurRadius);
}

// Blurred backdrop first, then black at alpha 153 (60%) over the whole panel, then the separators
// on top.
void MenuView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (m_blurOn && !m_backdrop.isNull()) p.drawImage(rect(), m_backdrop);
  p.fillRect(rect(), QColor(0, 0, 0, 153));
  p.setPen(additionalColors::grayColor());
  for (int y : m_separators) p.drawLine(15, y, width() - 15, y);
}

// Used when the panel is shown: asks for the buffer size as well.
void MenuView::reloadData() {
  startServiceRefresh(true);
  selectCamera();
}

// The one-second poll: the buffer size list is refilled only while it is unknown.
void MenuView::autoReloadData() {
  startServiceRefresh(false);
  selectCamera();
}

// The current camera key may hold a string or a dictionary. A kNoCamera string with cameras
// present selects the first camera and stores it as a dictionary, so later polls take the
// dictionary branch. A stored dictionary shows its name whether or not that camera is listed.
void MenuView::selectCamera() {
  m_camerasArray = m_cameraController->getCameraList();
  QStringList names;
  for (const auto& c : m_camerasArray) names << QString::fromStdString(c->localizedName());
  m_cameraPopUpButton->setContentArray(names);
  AppUserDefaults& defaults = AppUserDefaults::standard();
  const QString key = QLatin1String(kCurrentActiveCameraKey);
  if (const auto text = defaults.stringForKey(key)) {
    if (m_camerasArray.empty()) {
      m_cameraPopUpButton->setCurrentContentByName(QLatin1String(kNoCamera));
    } else if (*text == QLatin1String(kNoCamera)) {
      const auto& first = m_camerasArray.front();
      m_cameraController->setCameraWithCaptureDevice(first);
      const CameraProperties record(QString::fromStdString(first->localizedName()),
                                    QString::fromStdString(first->uniqueID()));
      defaults.setDictionary(key, record.toDictionary());
      m_cameraPopUpButton->setCurrentContentByName(record.m_camerName);
    } else {
      m_cameraPopUpButton->setCurrentContentByName(QLatin1String(kNoCamera));
    }
  } else if (const auto dictionary = defaults.dictionaryForKey(key)) {
    const CameraProperties record = CameraProperties::initWithDictionary(dictionary);
    m_cameraPopUpButton->setCurrentContentByName(record.m_camerName.isEmpty() ? QLatin1String(kNoCamera)
                                                                             : record.m_camerName);
  } else {
    m_cameraPopUpButton->setCurrentContentByName(QLatin1String(kNoCamera));
  }
}

// Reaches only lists that are direct children of the panel; lists inside the tracker or head
// measurement views are not cancelled.
void MenuView::cancelPopUpButtons() {
  for (PopUpButton* list : findChildren<PopUpButton*>(QString(), Qt::FindDirectChildrenOnly)) list->cancelSelection();
}

void MenuView::hideMenu() {
  if (m_delegate) m_delegate->menuViewShouldHide(true);
  cancelPopUpButtons();
}

// Any other answer code gives empty text, which showSettingNotice takes as success and uses to
// hide the notice. For example, ("buffer size", "of 256 frames", kKeltoLoopRefused) gives
// "KeltoLoop did not take the buffer size of 256 frames; it stays as it was."
QString MenuView::noticeForAnswer(const QString& setting, const QString& value, std::int32_t answer) {
  switch (answer) {
    case kKeltoLoopRefused:
      return QStringLiteral("KeltoLoop did not take the %1 %2; it stays as it was.").arg(setting, value);
    case kKeltoLoopDiskFull:
      return QStringLiteral("Not changed: the disk is full, so KeltoLoop cannot save the %1.").arg(setting);
    case kKeltoLoopNotKept:
      return QStringLiteral("Not changed: KeltoLoop cannot save the %1 (its preferences folder cannot be written).")
          .arg(setting);
    default: return {};
  }
}

// Each new notice restarts the single-shot timer, so it stays up for the full kSettingNoticeMs.
void MenuView::showSettingNotice(const QString& text) {
  if (text.isEmpty()) {
    m_settingNotice->hide();
    return;
  }
  qWarning().noquote() << text;
  m_settingNotice->setText(text);
  m_settingNotice->setToolTip(text);
  m_settingNotice->show();
  m_settingNotice->raise();
  m_settingNoticeTimer.start(kSettingNoticeMs);
}

void MenuView::popUpButton(PopUpButton* list, qint64 index, const QString& name) {
  // The row that says the setting is not known is no setting to send.
  if (name == QLatin1String(kUnknown) && list != m_cameraPopUpButton) return;
  if (list == m_outPutDevicesPopUpButton) {
    sendSetting(kOutputDevice, name);
  } else if (list == m_bufferSizePopUpButton) {
    sendSetting(kBufferSize, name);
  } else if (list == m_cameraPopUpButton) {
    setChoosenCameraDeviceByIndex(index, name);
  }
}

// choices.made numbers each pick of a setting so stale replies can be told apart. For example,
// with no answer, a pick of 256 (choice 1) then 512 (choice 2) are sent. Choice 1's empty reply is
// dropped because made is 2, and choice 2's empty reply leaves "512" owed. A newer pick clears
// anything owed.
void MenuView::sendSetting(Setting setting, const QString& value) {
  KeltoLoopAPI* service = m_keltoLoopAPI;
  Choices& choices = m_choices[setting];
  choices.owed.reset();
  const std::uint64_t choice = ++choices.made;
  const std::uint64_t comebacks = m_comebacks;
  m_orderQueue->async([self = m_self, service, setting, value, choice, comebacks] {
    const std::optional<std::int32_t> answer =
        setting == kOutputDevice ? service->setRenderDevice(value) : service->setBufferSize(value);
    dispatch::mainQueue().async([self, setting, value, choice, comebacks, answer] {
      MenuView* v = *self;
      if (v == nullptr) return;
      if (!answer) {
        // Never answered (the service status tells that): owed until the
        // service comes back, or sent again at once when it already did.
        if (choice != v->m_choices[setting].made) return;
        // If the service came back after this send, its owed values have already been flushed, so
        // the value is sent again at once.
        if (v->m_comebacks != comebacks)
          v->sendSetting(setting, value);
        else
          v->m_choices[setting].owed = value;
        return;
      }
      // The answer says whether the service took the choice and can keep it;
      // the lists then show what it holds.
      const QString text =
          setting == kOutputDevice
              ? noticeForAnswer(QStringLiteral("output device"), QStringLiteral("\"%1\"").arg(value), *answer)
              : noticeForAnswer(QStringLiteral("buffer size"), QStringLiteral("of %1 frames").arg(value), *answer);
      v->showSettingNotice(text);
      // After a refusal, a full refresh puts back what the service actually holds. After a
      // success, nothing is refreshed here.
      if (!text.isEmpty()) v->startServiceRefresh(true);
    });
  });
}

void MenuView::setChoosenCameraDeviceByIndex(qint64 index, const QString& name) {
  // The tag is a position in the array of the refresh that filled the list;
  // a later refresh may have changed the array (a camera unplugged).
  CCameraController::Device chosen;
  // For example, with the list filled as [A, B], the user picks index 1 named "B". If the array is
  // now [B, A], index 1 is A and the names differ, so the name search finds B. If it is now [A],
  // the index is out of range and the search finds nothing, so the pick is ignored. An empty name
  // trusts the index alone.
  const bool inRange = index >= 0 && static_cast<std::size_t>(index) < m_camerasArray.size();
  if (inRange && (name.isEmpty() ||
                  QString::fromStdString(m_camerasArray[static_cast<std::size_t>(index)]->localizedName()) == name))
    chosen = m_camerasArray[static_cast<std::size_t>(index)];
  if (!chosen && !name.isEmpty())
    for (const auto& c : m_camerasArray)
      if (QString::fromStdString(c->localizedName()) == name) {
        chosen = c;
        break;
      }
  if (!chosen) {
    qWarning().noquote() << "camera choice" << index << name << "is no longer listed; ignored";
    return;
  }
  CCameraController* controller = m_cameraController;
  // Switching runs off the main thread. Choosing the stored camera again does nothing. Otherwise
  // the old camera is disconnected, the new one connected, and both keys rewritten and saved
  // before the delegate hears of it on the main queue.
  dispatch::globalQueue(dispatch::Priority::normal).async([self = m_self, controller, chosen] {
    AppUserDefaults& defaults = AppUserDefaults::standard();
    const CameraProperties current =
        CameraProperties::initWithDictionary(defaults.dictionaryForKey(QLatin1String(kCurrentActiveCameraKey)));
    const QString chosenID = QString::fromStdString(chosen->uniqueID());
    if (current.m_uniqueID == chosenID) return;
    controller->disconnectFromDeviceByID(current.m_uniqueID);
    controller->setCameraWithCaptureDevice(chosen);
    const CameraProperties record(QString::fromStdString(chosen->localizedName()), chosenID);
    defaults.setDictionary(QLatin1String(kCurrentActiveCameraKey), record.toDictionary());
    defaults.setDictionary(QLatin1String(kCameraKey), record.toDictionary());
    defaults.synchronize();
    dispatch::mainQueue().async([self, name = record.m_camerName] {
      if (MenuView* v = *self; v && v->m_delegate) v->m_delegate->setCameraWithName(name);
    });
  });
}

// Tracker view callback: true reports the tracker as the head source.
void MenuView::enableIMU() {
  if (m_delegate) m_delegate->IMUChangedState(true);
}

// Tracker view callback: false reports the camera as the head source.
void MenuView::enableCamera() {
  if (m_delegate) m_delegate->IMUChangedState(false);
}

// A click on the panel background ends head measurement editing and closes open lists. Accepting
// it keeps the press from reaching the parent widget beneath.
void MenuView::mousePressEvent(QMouseEvent* event) {
  m_headMeasurementsView->endEditing();
  cancelPopUpButtons();
  event->accept();
}

// The release is accepted for the same reason as the press.
void MenuView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
