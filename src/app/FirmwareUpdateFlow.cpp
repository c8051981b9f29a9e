/*
 * Runs the tracker's firmware update on the desktop side. FirmwareReader reads and checks the two
 * image files once, at construction, and keeps their versions and usability. FirmwareUpdatePopup
 * moves between offer, running, between-steps, done, cancelled and failed states, and reports
 * button presses to its delegate. CIMUController is that delegate and also receives the BLE
 * library's version and status callbacks. It chooses which image to send, fires the update, arms a
 * watchdog, and drives the popup from each status. Popup and controller share the step count and
 * waiting flags through these calls, so their order matters: offer, then userStartsOtau, then
 * status answers, then updateFinished.
 */
#include "FirmwareUpdateFlow.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "BLETrackerController.h"
#include "CustomControls.h"
#include "CustomViews.h"
#include "GenericPopUp.h"
#include "Palette.h"
#include "dispatch.h"
#include "paths.h"

namespace dispatch = kelto::host::dispatch;

namespace {

// Writes the line to the info log unquoted, so a path appears exactly as given.
void logLine(const QString& line) { qInfo().noquote() << line; }

// Header layout of a tracker image: sizes at 4, 8 and 12 (u32), version at 16,
// extra-byte count at 22, payload after the extra bytes.
constexpr std::size_t kHeaderFieldBytes = 23;

// Little-endian: for bytes 01 02 03 04 at `at`, the result is 0x04030201.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// On every failure path this leaves *ok false and returns an empty vector, so callers can tell a
// missing file from an empty one.
std::vector<std::uint8_t> readSmallFile(const std::string& path, bool* ok) {
  *ok = false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // The size limit is checked before the buffer is allocated, so an oversized file never makes the
  // code reserve that much memory.
  if (ec || size > FirmwareReader::kMaxImageBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // An empty file skips the read and counts as read (ok true); imageBytesAreUsable then rejects it
  // because it is shorter than the header.
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return {};
  *ok = true;
  return bytes;
}

// Checks only that the header's numbers fit inside the buffer, never the payload's contents.
bool imageBytesAreUsable(const std::vector<std::uint8_t>& b) {
  if (b.size() < kHeaderFieldBytes) return false;
  // Byte 22 counts extra bytes after the fixed header. With b[22] = 5 the payload starts at 28,
  // and a 100-byte file leaves 72 bytes for it.
  const std::size_t payloadOffset = kHeaderFieldBytes + b[22];
  if (payloadOffset > b.size()) return false;
  // The three u32 sizes are summed in 64 bits, so three values near 4 GiB cannot wrap round to a
  // small number and pass.
  const std::uint64_t declared = std::uint64_t{le32(b, 4)} + le32(b, 8) + le32(b, 12);
  // This cannot underflow because payloadOffset <= b.size() was checked just above. In the
  // example, the declared sizes must add up to 72 or less.
  return declared <= b.size() - payloadOffset;
}

QFont arial(qreal points) { return customFont(QStringLiteral("Arial"), points); }

// Every label is wrapped, ignores the mouse, has no background and uses the blue-gray text color;
// callers that need another color override the palette afterwards.
QLabel* makeLabel(QWidget* parent, const QRect& frame, const QString& text, qreal points, Qt::Alignment align) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(frame);
  label->setFont(arial(points));
  label->setAlignment(align);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAttribute(Qt::WA_TranslucentBackground);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, additionalColors::blueGrayColor());
  label->setPalette(pal);
  return label;
}

}  // namespace

// ---- FirmwareReader -----------------------------------------------------------------------

bool firmwareImageIsNewer(unsigned trackerMajor, unsigned trackerMinor, unsigned imageMajor, unsigned imageMinor) {
  // A version of 0.0 is what an empty or unreadable file yields, so a missing image is never
  // offered. Example: tracker 1.9 and image 2.0 is newer; tracker 2.1 and image 2.1 is not.
  if (imageMajor == 0 && imageMinor == 0) return false;
  return trackerMajor < imageMajor || (trackerMajor == imageMajor && trackerMinor < imageMinor);
}

FirmwareReader::FirmwareReader(const std::string& folder)
    : m_folder(folder.empty() ? kelto::host::systemPath("/Library/Application Support/Kelto/Firmware") : folder) {
  // The version is read even from an unusable image so that it can be logged; the usable flags
  // alone decide whether an update is offered.
  const std::uint16_t app = readVersion(pathForApp(), &m_bAppImageUsable);
  const std::uint16_t boot = readVersion(pathForBL(), &m_bBootImageUsable);
  // The high byte (file byte 16) becomes the minor number and the low byte (file byte 17) the
  // major. Bytes 16 = 3 and 17 = 2 give 0x0302, which is shown as "2.3".
  m_nAppImageMinorVersion = static_cast<std::uint8_t>(app >> 8);
  m_nAppImageMajorVersion = static_cast<std::uint8_t>(app & 0xFF);
  m_nBootImageMinorVersion = static_cast<std::uint8_t>(boot >> 8);
  m_nBootImageMajorVersion = static_cast<std::uint8_t>(boot & 0xFF);
  m_applicationVersion = getVersionString(app);
  m_bootLoaderVersion = getVersionString(boot);
  logLine(QStringLiteral("OTAU: Application firmware version %1").arg(m_applicationVersion));
  logLine(QStringLiteral("OTAU: Boot firmware version %1").arg(m_bootLoaderVersion));
}

std::string FirmwareReader::pathForApp() const { return m_folder + "/" + kAppImageName; }
std::string FirmwareReader::pathForBL() const { return m_folder + "/" + kBootImageName; }

std::uint16_t FirmwareReader::readVersion(const std::string& path, bool* usable) {
  bool ok = false;
  const std::vector<std::uint8_t> bytes = readSmallFile(path, &ok);
  *usable = ok && imageBytesAreUsable(bytes);
  if (ok && !*usable) logLine(QStringLiteral("OTAU: ignoring the malformed image %1").arg(QString::fromStdString(path)));
  return getFirmwareVersionFromData(bytes);
}

std::uint16_t FirmwareReader::getFirmwareVersionFromData(std::span<const std::uint8_t> data) {
  // With 16 bytes or fewer, index 16 does not exist, so the result is 0 and shows as "0.0".
  if (data.size() <= 16) return 0;
  const std::uint16_t high = data[16];
  const std::uint16_t low = data.size() > 17 ? data[17] : 0;
  return static_cast<std::uint16_t>(high << 8 | low);
}

QString FirmwareReader::getVersionString(std::uint16_t version) {
  // Splits the value the same way as the constructor (low byte major, high byte minor), so the two
  // always agree.
  return QStringLiteral("%1.%2").arg(version & 0xFF).arg(version >> 8);
}

bool FirmwareReader::isUsableImage(const std::string& path) {
  bool ok = false;
  const std::vector<std::uint8_t> bytes = readSmallFile(path, &ok);
  return ok && imageBytesAreUsable(bytes);
}

// Both conditions are required: a newer version in an image whose header was rejected is still
// never offered.
bool FirmwareReader::shouldUpdateApplication(unsigned trackerMajor, unsigned trackerMinor) const {
  return m_bAppImageUsable &&
         firmwareImageIsNewer(trackerMajor, trackerMinor, m_nAppImageMajorVersion, m_nAppImageMinorVersion);
}

bool FirmwareReader::shouldUpdateBootloader(unsigned trackerMajor, unsigned trackerMinor) const {
  return m_bBootImageUsable &&
         firmwareImageIsNewer(trackerMajor, trackerMinor, m_nBootImageMajorVersion, m_nBootImageMinorVersion);
}

// ---- FirmwareUpdatePopup ------------------------------------------------------------------

FirmwareUpdatePopup::FirmwareUpdatePopup(const QRect& frame, int numOfUpdates, Timings timings, QWidget* parent)
    : QWidget(parent), m_nNumOfUpdates(numOfUpdates), m_timings(timings) {
  setGeometry(frame);
  const int width = frame.width();
  // Buttons sit at one of three spots, left, center or right (width - 125). Several buttons share
  // a spot; showButtons shows only one of them at a time.
  m_ptLeftBtnPosition = QPoint(15, 150);
  m_ptCenterBtnPosition = QPoint(width / 2 - 55, 150);
  logLine(QStringLiteral("Number of Updates = %1").arg(numOfUpdates));

  auto* background = new CustomImageView(QRect(0, 0, width, frame.height()), this);
  background->setImage(QStringLiteral("popup_background"));

  m_titleLabel = makeLabel(this, QRect(10, 5, 60, 20), QStringLiteral("Update"), 15, Qt::AlignLeft | Qt::AlignVCenter);
  m_textLabel = makeLabel(this, QRect(0, 40, width, 60), QString(), 12, Qt::AlignCenter);
  m_percentsLabel = makeLabel(this, QRect(width / 2 - 40, 110, 80, 20), QStringLiteral("0%"), 20, Qt::AlignCenter);

  m_progressBGLayer = new QWidget(this);
  m_progressBGLayer->setGeometry(27, 88, width - 54, 8);
  m_progressBGLayer->setStyleSheet(QStringLiteral("background-color: black; border: 1px solid #AAAAAA;"));
  m_progressLayer = new QWidget(m_progressBGLayer);
  // The bar starts zero pixels wide inside its bordered frame; setPercentage sets its width.
  m_progressLayer->setGeometry(0, 0, 0, 8);
  m_progressLayer->setStyleSheet(
      QStringLiteral("background-color: %1; border: none;").arg(additionalColors::blueSelectedColor().name()));

  // Each button is 110 x 30 and calls the given member function of this popup when pushed.
  auto button = [this](const QPoint& at, const char* idle, const char* pushed, void (FirmwareUpdatePopup::*action)()) {
    auto* b = new PushButton(QString::fromLatin1(idle), QString::fromLatin1(pushed), QString(), this);
    b->setGeometry(at.x(), at.y(), 110, 30);
    b->setAction(this, action);
    return b;
  };
  const QPoint right(width - 125, 150);
  m_updateNowButton = button(m_ptLeftBtnPosition, "ota_update_idle", "ota_update_pushed", &FirmwareUpdatePopup::doOtauPressed);
  m_noUpdateButton = button(right, "ota_cancel_idle", "ota_cancel_pushed", &FirmwareUpdatePopup::noOtauPressed);
  m_helpButton = button(right, "ota_help_idle", "ota_help_pushed", &FirmwareUpdatePopup::helpPressed);
  m_doneButton = button(m_ptCenterBtnPosition, "ota_done_idle", "ota_done_pushed", &FirmwareUpdatePopup::doneButtonPressed);
  m_okButton = button(m_ptCenterBtnPosition, "ok_idle", "ok_pushed_pushed", &FirmwareUpdatePopup::closeWindow);
  m_cancelButton = button(m_ptCenterBtnPosition, "ota_cancel_idle", "ota_cancel_pushed", &FirmwareUpdatePopup::cancelbuttonPressed);

  // Starts in the offer state: progress hidden, and only Update and No Update visible.
  showProgress(false);
  setTextState(State::offer, QString::fromUtf8(kOfferText));
  showButtons({m_updateNowButton, m_noUpdateButton});
}

FirmwareUpdatePopup::~FirmwareUpdatePopup() = default;

void FirmwareUpdatePopup::setTextState(State state, const QString& text) {
  m_state = state;
  m_textLabel->setText(text);
}

QString FirmwareUpdatePopup::text() const { return m_textLabel->text(); }
QString FirmwareUpdatePopup::percentText() const { return m_percentsLabel->text(); }
int FirmwareUpdatePopup::progressWidth() const { return m_progressLayer->width(); }
bool FirmwareUpdatePopup::progressShown() const { return !m_progressBGLayer->isHidden(); }
int FirmwareUpdatePopup::okButtonX() const { return m_okButton->x(); }

// The names match the order used by showButtons and are the strings listed in the header.
QStringList FirmwareUpdatePopup::visibleButtons() const {
  QStringList out;
  const std::pair<PushButton*, const char*> all[] = {{m_updateNowButton, "update"}, {m_noUpdateButton, "noupdate"},
                                                     {m_cancelButton, "cancel"},    {m_doneButton, "done"},
                                                     {m_okButton, "ok"},            {m_helpButton, "help"}};
  for (const auto& [b, name] : all) {
    if (!b->isHidden()) out << QString::fromLatin1(name);
  }
  return out;
}

void FirmwareUpdatePopup::showProgress(bool on) {
  m_progressBGLayer->setHidden(!on);
  m_percentsLabel->setHidden(!on);
}

void FirmwareUpdatePopup::showButtons(std::initializer_list<PushButton*> visible) {
  // Hides every button not in the list, so each call fully replaces the visible set rather than
  // adding to it.
  for (PushButton* b : {m_updateNowButton, m_noUpdateButton, m_cancelButton, m_doneButton, m_okButton, m_helpButton}) {
    bool shown = false;
    for (PushButton* v : visible) shown = shown || v == b;
    b->setHidden(!shown);
  }
}

void FirmwareUpdatePopup::setPercentage(double percent) {
  // The value comes from the update worker's report: keep the bar inside its frame.
  if (!std::isfinite(percent)) percent = 0.0;
  percent = std::clamp(percent, 0.0, 100.0);
  m_fPercentage = percent;
  // Rounds to whole percent, so 49.6 shows as "50%".
  m_percentsLabel->setText(QString::asprintf("%.0lf%%", percent));
  // The bar's width scales with its frame. At 50% of a 246-pixel frame it is lround(123.0) = 123
  // pixels wide.
  const int width = static_cast<int>(std::lround(percent / 100.0 * m_progressBGLayer->width()));
  m_progressLayer->setGeometry(0, 0, width, 8);
}

void FirmwareUpdatePopup::doOtauPressed() {
  logLine(QStringLiteral("OTAU: User choose Update Now on OTAU update required message"));
  // For a two-step update the text counts steps from m_nCurrentStep + 1; "1/2" on the first press.
  const QString text = m_nNumOfUpdates == 2
                           ? QStringLiteral("Over the air update %1/2 in progress...").arg(m_nCurrentStep + 1)
                           : QStringLiteral("Over the air update in progress...");
  setTextState(State::running, text);
  showButtons({m_cancelButton});
  showProgress(true);
  // The guarded pointer makes the delayed call do nothing if the popup is destroyed during
  // startDelay.
  QPointer<FirmwareUpdatePopup> self(this);
  dispatch::mainQueue().after(m_timings.startDelay, [self] {
    FirmwareUpdatePopup* popup = self.data();
    if (popup == nullptr) return;
    if (FirmwareUpdatePopupDelegate* delegate = popup->delegate_) delegate->userStartsOtau();
  });
}

void FirmwareUpdatePopup::noOtauPressed() {
  logLine(QStringLiteral("OTAU: User choose Cancel on OTAU update required message"));
  // Declining still ends the flow on the controller side right away (updateFinished). The window
  // stays open with OK until the user closes it.
  setTextState(State::declined, QString::fromUtf8(kDeclinedText));
  showButtons({m_okButton});
  m_okButton->move(m_ptCenterBtnPosition);
  if (delegate_) delegate_->updateFinished();
}

// Stops the update through stopped() before showing OK, so the controller is told even if the
// window is about to close.
void FirmwareUpdatePopup::cancelbuttonPressed() {
  logLine(QStringLiteral("OTAU: User cancelled the running OTAU!"));
  setTextState(State::cancelled, QString::fromUtf8(kCancelledText));
  m_okButton->move(m_ptCenterBtnPosition);
  stopped();
  showButtons({m_okButton});
}

void FirmwareUpdatePopup::OTAUFailed() {
  logLine(QStringLiteral("OTAU: OTAU is failed!"));
  // Clears the between-steps wait so that a pending CheckAndFailOTAU does not fail the popup a
  // second time.
  m_waitingToResetIMU = false;
  setTextState(State::failed, QString::fromUtf8(kFailedText));
  // OK moves to the left spot because Help takes the right one in the failed state.
  m_okButton->move(m_ptLeftBtnPosition);
  stopped();
  showButtons({m_okButton, m_helpButton});
}

// Hides the progress and asks the delegate to stop the transfer; the controller's stopOtau does
// nothing once the window is hidden.
void FirmwareUpdatePopup::stopped() {
  showProgress(false);
  if (delegate_) delegate_->stopOtau();
}

void FirmwareUpdatePopup::updateComplete() {
  logLine(QStringLiteral("OTAU: OTAU last update succeeded!"));
  // More steps remain: reset the bar, count the step, and wait for the tracker to come back.
  // Example: with 2 updates after step 0, 0 + 1 < 2 and the step becomes 1.
  if (m_nCurrentStep + 1 < m_nNumOfUpdates) {
    setPercentage(0.0);
    ++m_nCurrentStep;
    showProgress(false);
    m_waitingToResetIMU = true;
    setTextState(State::betweenSteps, QString::fromUtf8(kBetweenStepsText));
    showButtons({m_cancelButton});
    QPointer<FirmwareUpdatePopup> self(this);
    // If OTAUSecondStepStarted has not cleared the wait by the end of restartWait,
    // CheckAndFailOTAU turns the wait into a failure.
    dispatch::mainQueue().after(m_timings.restartWait, [self] {
      if (FirmwareUpdatePopup* popup = self.data()) popup->CheckAndFailOTAU();
    });
    return;
  }
  setTextState(State::done, QString::fromUtf8(kDoneText));
  showButtons({m_doneButton});
}

void FirmwareUpdatePopup::CheckAndFailOTAU() {
  if (!m_waitingToResetIMU) return;
  logLine(QStringLiteral("KeltoJk: Failing from CheckAndFailOTAU"));
  OTAUFailed();
}

void FirmwareUpdatePopup::OTAUSecondStepStarted() {
  // The controller calls this on every progress report of the second step; comparing the text
  // makes repeat calls do nothing.
  const QString text = QStringLiteral("Over the air update %1/2 in progress...").arg(m_nCurrentStep + 1);
  if (text == m_textLabel->text()) return;
  logLine(QStringLiteral("OTAU: OTAU second update started!"));
  setTextState(State::secondStep, text);
  showProgress(true);
  showButtons({m_cancelButton});
  m_waitingToResetIMU = false;
}

void FirmwareUpdatePopup::doneButtonPressed() { closeWindow(); }

// The delegate is copied first because userNoOtau detaches this popup's delegate, and
// updateFinished must still reach it.
void FirmwareUpdatePopup::closeWindow() {
  FirmwareUpdatePopupDelegate* delegate = delegate_;
  if (!delegate) return;
  delegate->userNoOtau();
  delegate->updateFinished();
}

void FirmwareUpdatePopup::helpPressed() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kSupportPage))); }

// ---- IMUPopUpView -------------------------------------------------------------------------

IMUPopUpView::IMUPopUpView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  auto* background = new CustomImageView(QRect(0, 0, frame.width(), frame.height()), this);
  background->setImage(QStringLiteral("popup_background"));
  auto* ok = new PushButton(QStringLiteral("ok_idle"), QStringLiteral("ok_pushed"), QStringLiteral("ok_disabled"), this);
  ok->setGeometry(frame.width() / 2 - 55, 140, 110, 30);
  ok->setAction(this, [this] {
    if (QWidget* w = window()) w->close();
  });
}

// The label is created on first use, with a lighter gray than makeLabel's default.
void IMUPopUpView::setText(const QString& text) {
  if (!m_text) {
    m_text = makeLabel(this, QRect(10, 40, width() - 20, 60), QString(), 12, Qt::AlignCenter);
    QPalette pal = m_text->palette();
    pal.setColor(QPalette::WindowText, QColor(186, 186, 186));
    m_text->setPalette(pal);
  }
  m_text->setText(text);
}

QString IMUPopUpView::text() const { return m_text ? m_text->text() : QString(); }

// ---- the controller's half of the update flow ---------------------------------------------

void CIMUController::BLEFirmwarePreferencesRecieved(const CBLEDevice_t*, uint32_t version, void* userData) {
  // These static callbacks for the BLE library get the controller back from userData; without one
  // they do nothing.
  if (userData) static_cast<CIMUController*>(userData)->handleFirmwareVersion(version);
}

void CIMUController::BLEOTAUStatus(const CBLEDevice_t*, CBLEOTAUStatus_t status, void* userData) {
  if (userData) static_cast<CIMUController*>(userData)->handleOTAUStatus(status);
}

void CIMUController::handleFirmwareVersion(uint32_t version) {
  // The version packs four bytes, lowest first: app major, app minor, boot major, boot minor.
  // 0x04030201 becomes "A:1.2 B:3.4".
  const unsigned appMajor = version & 0xFF, appMinor = version >> 8 & 0xFF;
  const unsigned blMajor = version >> 16 & 0xFF, blMinor = version >> 24 & 0xFF;
  m_versionString = QStringLiteral("A:%1.%2 B:%3.%4").arg(appMajor).arg(appMinor).arg(blMajor).arg(blMinor);
  logLine(QStringLiteral("OTAU: IMU device version: %1").arg(m_versionString));
  // While an update request is pending, a reconnecting tracker's version does not replace the
  // plan.
  if (m_bOTAURequested) return;
  if (m_bForceTwoStepsUpdate) {
    bShouldUpdateBL = bShouldUpdateApp = true;
  } else if (m_bForceOneStepUpdate) {
    bShouldUpdateBL = false;
    bShouldUpdateApp = true;
  } else {
    bShouldUpdateBL = m_firmwareReader.shouldUpdateBootloader(blMajor, blMinor);
    bShouldUpdateApp = m_firmwareReader.shouldUpdateApplication(appMajor, appMinor);
  }
  // Counts the images to send, 0 to 2. Zero shows no popup at all.
  nNumOfUpdates = int(bShouldUpdateBL) + int(bShouldUpdateApp);
  if (nNumOfUpdates > 0) showFirmwareUpdatePopupWithNumUpdatesAvailable(nNumOfUpdates);
}

void CIMUController::showFirmwareUpdatePopupWithNumUpdatesAvailable(int updates) {
  GenericPopUpWindow* window = m_popupWindow.data();
  // A visible popup means an update is already under way, so this is the tracker returning between
  // steps, not a new offer.
  if (window && window->isVisible() && m_otauView) {
    // The tracker came back for the second step of a running update.
    if (bWaitingForUser) {
      logLine(QStringLiteral("OTAU: Could not fire UpdateFirmware as wating for user's input!"));
      return;
    }
    userStartsOtau();
    return;
  }
  closePopupWindow();
  window = CreateGenericPopUpWindow();
  m_popupWindow = window;
  window->setWindowTitle(QStringLiteral("Jk Head Tracker"));
  auto* popup = new FirmwareUpdatePopup(window->contentFrame(), updates, m_env.timings.popup);
  popup->setDelegate(this);
  window->setContentView(popup);
  m_otauView = popup;
  // Set until the user presses Update; while it is set, a returning tracker is not sent an image.
  bWaitingForUser = true;
}

void CIMUController::userStartsOtau() {
  // A request that is still pending is not fired twice.
  if (m_bOTAURequested) {
    logLine(QStringLiteral("userStartsOtau - could not start update, as waiting for user."));
    return;
  }
  m_bOTAUResultDisplayed = false;
  bWaitingForUser = false;
  enum class Image { none, bootLoader, application } image = Image::none;
  if (nNumOfUpdates == 2) {
    logLine(QStringLiteral("userStartsOtau - came for 2 step update"));
    // In a two-step update the boot loader goes first (step 0) and the application second (step
    // 1); any later step sends nothing.
    image = nCurrentStep == 0 ? Image::bootLoader : nCurrentStep == 1 ? Image::application : Image::none;
  } else {
    logLine(QStringLiteral("userStartsOtau - came for 1 step update"));
    image = bShouldUpdateBL ? Image::bootLoader : bShouldUpdateApp ? Image::application : Image::none;
  }
  // With nothing to send the request is still marked pending, so the watchdog ends it as a
  // failure.
  if (image == Image::none) {
    m_bOTAURequested = true;
    startOtauWatchdog();
    return;
  }
  const bool boot = image == Image::bootLoader;
  const std::string path = boot ? m_firmwareReader.pathForBL() : m_firmwareReader.pathForApp();
  // The file may have changed since it was read at launch: check it again
  // right before the tracker is asked to take it.
  const bool fired = FirmwareReader::isUsableImage(path) &&
                     BLEUpdateFirmware(m_hBLEHandle, &m_connectedDevice, path.c_str(), &CIMUController::BLEOTAUStatus,
                                       this) != 0;
  if (fired) {
    // The step is counted only after a successful fire. After the second step it reaches 2, which
    // handleOTAUStatus checks.
    ++nCurrentStep;
    m_bOTAURequested = true;
    startOtauWatchdog();
    return;
  }
  logLine(boot ? QStringLiteral("userStartsOtau - fail to fire OTAU update for BootLoader!")
               : QStringLiteral("userStartsOtau - fail to fire OTAU update for Application!"));
  if (FirmwareUpdatePopup* popup = m_otauView.data()) popup->OTAUFailed();
}

void CIMUController::startOtauWatchdog() {
  // Only one watchdog runs at a time; a new request replaces the previous timer.
  if (m_StopOTAUTimer) m_StopOTAUTimer->invalidate();
  // The timer holds only a weak reference to m_life, so if the controller is destroyed first the
  // callback does nothing instead of touching it.
  std::weak_ptr<char> life = m_life;
  m_StopOTAUTimer = dispatch::Timer::schedule(dispatch::mainQueue(), m_env.timings.otauWatchdog, false,
                                              [this, life](dispatch::Timer&) {
                                                if (life.lock()) otauFailedAsProgressNotStarted();
                                              });
}

void CIMUController::otauFailedAsProgressNotStarted() {
  // Any progress report sets bWaitingForUser, and any result sets m_bOTAUResultDisplayed, so the
  // watchdog fails only a request that never started.
  if (!m_bOTAURequested || bWaitingForUser || m_bOTAUResultDisplayed) return;
  logLine(QStringLiteral("otauFailedAsProgressNotStarted m_bOTAURequested = %1 bWaitingForUser=%2")
              .arg(int(m_bOTAURequested))
              .arg(int(bWaitingForUser)));
  if (m_hBLEHandle) BLEStopAllFirmwareUpdates(m_hBLEHandle);
  if (FirmwareUpdatePopup* popup = m_otauView.data()) popup->OTAUFailed();
}

void CIMUController::handleOTAUStatus(CBLEOTAUStatus_t status) {
  FirmwareUpdatePopup* popup = m_otauView.data();
  switch (status.m_eState) {
    case eOTAUProgress:
      // The second step's first progress; a plan decided anew between the
      // steps may count one update only, so the popup's wait also tells.
      if (popup && ((nCurrentStep == 2 && nNumOfUpdates == 2) || popup->isWaitingToResetIMU())) {
        popup->OTAUSecondStepStarted();
      }
      if (popup) popup->setPercentage(static_cast<double>(status.m_fPercentage));
      // Setting the wait here both disarms the watchdog and makes a returning tracker be turned
      // away while the transfer runs.
      bWaitingForUser = true;
      break;
    case eOTAUSucceeded:
      m_bOTAUResultDisplayed = true;
      m_bOTAURequested = false;
      logLine(QStringLiteral("eOTAUSucceeded this.nNumOfUpdates = %1 this.nCurrentStep=%2")
                  .arg(nNumOfUpdates)
                  .arg(nCurrentStep));
      if (popup) popup->updateComplete();
      if (m_hBLEHandle) BLEStopScan(m_hBLEHandle);
      // After the first of two steps, the wait is cleared so that the tracker's return reaches
      // userStartsOtau for the second step.
      if (nNumOfUpdates == 2 && nCurrentStep == 1) {
        bWaitingForUser = false;
        startIMUProcessing();
      }
      break;
    case eOTAUFailed:
      m_bOTAUResultDisplayed = true;
      logLine(QStringLiteral("eOTAUFailed"));
      if (popup) popup->OTAUFailed();
      m_bOTAURequested = false;
      break;
    // A stop follows a cancel or failure that has already updated the popup, so only the flags
    // change here.
    case eOTAUStopped:
      logLine(QStringLiteral("eOTAUStopped"));
      m_bOTAUResultDisplayed = true;
      m_bOTAURequested = false;
      break;
    default:
      m_bOTAUResultDisplayed = true;
      m_bOTAURequested = false;
      logLine(QStringLiteral("OTAU not Succeeded."));
      if (popup) popup->OTAUFailed();
      break;
  }
}

void CIMUController::DispalyOTAUFailed() {
  logLine(QStringLiteral("DispalyOTAUFailed m_bOTAUResultDisplayed=%1").arg(int(m_bOTAUResultDisplayed)));
  FirmwareUpdatePopup* popup = m_otauView.data();
  // Nothing is shown while the popup waits between steps; the tracker is expected to drop away
  // then.
  if (!popup || popup->isWaitingToResetIMU()) return;
  if (!m_bOTAUResultDisplayed) {
    if (m_hBLEHandle) BLEStopAllFirmwareUpdates(m_hBLEHandle);
    popup->OTAUFailed();
  } else {
    // The result was already shown, so this call only clears the flag for the next update.
    m_bOTAUResultDisplayed = false;
  }
}

void CIMUController::updateFinished() {
  logLine(QStringLiteral("updateFinished"));
  // Resets the whole plan, so the next version report starts again from step 0.
  m_bOTAUResultDisplayed = true;
  bWaitingForUser = false;
  nNumOfUpdates = 0;
  nCurrentStep = 0;
  m_bOTAURequested = false;
  startIMUProcessing();
}

void CIMUController::userNoOtau() {
  GenericPopUpWindow* window = m_popupWindow.data();
  if (!window || !window->isVisible()) return;
  logLine(QStringLiteral("userNoOtau"));
  if (FirmwareUpdatePopup* popup = m_otauView.data()) {
    // Detaching the delegate first stops the hidden popup from calling back into the controller
    // while the window closes.
    popup->setDelegate(nullptr);
    popup->hide();
  }
  window->setContentView(nullptr);
  m_otauView.clear();
  window->close();
}

void CIMUController::stopOtau() {
  GenericPopUpWindow* window = m_popupWindow.data();
  // Acts only while the update window is open; after userNoOtau closed it, nothing is stopped.
  if (!window || !window->isVisible()) return;
  logLine(QStringLiteral("stopOtau"));
  m_bOTAUResultDisplayed = true;
  if (m_hBLEHandle) BLEStopAllFirmwareUpdates(m_hBLEHandle);
}
