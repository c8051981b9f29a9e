// The tracker's firmware update as the user sees it: the versions of the two
// images on disk (FirmwareReader), the update popup with its offer, progress
// and result states (FirmwareUpdatePopup) and the tracker's plain message
// popup (IMUPopUpView). The controller's half of the flow (plan, firing,
// watchdog, status answers) is in CIMUController (BLETrackerController.h).
//
// Image files are outside input: the reader only trusts an image whose header
// and declared sizes fit the file; any other file is never offered.
//
// Thread contract: main thread only; delayed steps run on the main queue.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

class PushButton;

class FirmwareReader {
 public:
  static constexpr const char* kAppImageName = "Imu_App_Firmware";
  static constexpr const char* kBootImageName = "Imu_Boot_Firmware";
  // Larger files are not images of this tracker.
  static constexpr std::uintmax_t kMaxImageBytes = 16u * 1024u * 1024u;

  FirmwareReader() = default;
  // Reads both images of the folder (empty: the installed firmware folder).
  explicit FirmwareReader(const std::string& folder);

  std::string pathForApp() const;
  std::string pathForBL() const;
  const QString& getApplicationVersion() const { return m_applicationVersion; }
  const QString& getBootLoaderVersion() const { return m_bootLoaderVersion; }
  // YES when the image on disk is newer than the tracker's version and usable.
  bool shouldUpdateApplication(unsigned trackerMajor, unsigned trackerMinor) const;
  bool shouldUpdateBootloader(unsigned trackerMajor, unsigned trackerMinor) const;

  // Byte 16 high, byte 17 low; 0 when the data holds 16 bytes or fewer, and
  // byte 16 alone (high) when it holds exactly 17.
  static std::uint16_t getFirmwareVersionFromData(std::span<const std::uint8_t> data);
  // "major.minor" of a value from getFirmwareVersionFromData.
  static QString getVersionString(std::uint16_t version);
  // The header is whole, its extra bytes and declared payload lie inside the
  // file, and the file is a regular file of sane size.
  static bool isUsableImage(const std::string& path);

  std::uint8_t m_nAppImageMinorVersion = 0;
  std::uint8_t m_nAppImageMajorVersion = 0;
  std::uint8_t m_nBootImageMinorVersion = 0;
  std::uint8_t m_nBootImageMajorVersion = 0;

 private:
  static std::uint16_t readVersion(const std::string& path, bool* usable);
  std::string m_folder;
  QString m_applicationVersion = QStringLiteral("0.0");
  QString m_bootLoaderVersion = QStringLiteral("0.0");
  bool m_bAppImageUsable = false;
  bool m_bBootImageUsable = false;
};

// The update rule: the image is newer when its major number is above the
// tracker's, or equal with a higher minor. A missing image (0.0) is never newer.
bool firmwareImageIsNewer(unsigned trackerMajor, unsigned trackerMinor, unsigned imageMajor, unsigned imageMinor);

class FirmwareUpdatePopupDelegate {
 public:
  virtual ~FirmwareUpdatePopupDelegate() = default;
  virtual void userStartsOtau() = 0;
  virtual void stopOtau() = 0;
  virtual void userNoOtau() = 0;
  virtual void updateFinished() = 0;
};

struct FirmwareUpdatePopupTimings {
  std::chrono::milliseconds startDelay{500};     // update now -> userStartsOtau
  std::chrono::milliseconds restartWait{45000};  // between steps -> CheckAndFailOTAU
};

class FirmwareUpdatePopup : public QWidget {
  Q_OBJECT
 public:
  using Timings = FirmwareUpdatePopupTimings;
  enum class State { offer, declined, running, betweenSteps, secondStep, done, cancelled, failed };

  static constexpr const char* kOfferText =
      "Jk Head Tracker firmware update available.\nFor best performance, it is recommended that you update now.";
  static constexpr const char* kDeclinedText = "Jk Head Tracker firmware update cancelled.";
  static constexpr const char* kBetweenStepsText =
      "Over the air update 1/2 complete.\nTo proceed, please activate the Jk Head Tracker by pressing its button.";
  static constexpr const char* kDoneText = "Update successful!";
  static constexpr const char* kCancelledText =
      "Jk Head Tracker firmware update cancelled.\nPlease reconnect your Jk Head Tracker device\nand then press OK.";
  static constexpr const char* kFailedText = "Update failed!\nPlease reconnect the Jk Head Tracker and try again.";
  static constexpr const char* kSupportPage = "https://www.kelto.com/support";

  FirmwareUpdatePopup(const QRect& frame, int numOfUpdates, Timings timings = {}, QWidget* parent = nullptr);
  ~FirmwareUpdatePopup() override;

  void setDelegate(FirmwareUpdatePopupDelegate* delegate) { delegate_ = delegate; }
  void setPercentage(double percent);
  void OTAUSecondStepStarted();
  void updateComplete();
  void OTAUFailed();
  bool isWaitingToResetIMU() const { return m_waitingToResetIMU; }

  // Button actions.
  void doOtauPressed();
  void noOtauPressed();
  void cancelbuttonPressed();
  void doneButtonPressed();
  void closeWindow();
  void helpPressed();

  State state() const { return m_state; }
  QString text() const;
  QString percentText() const;
  double percentage() const { return m_fPercentage; }
  int progressWidth() const;
  bool progressShown() const;
  // The buttons visible now, by name: "update", "noupdate", "cancel", "done", "ok", "help".
  QStringList visibleButtons() const;
  int okButtonX() const;

 private:
  void setTextState(State state, const QString& text);
  void showProgress(bool on);
  void showButtons(std::initializer_list<PushButton*> visible);
  void stopped();
  void CheckAndFailOTAU();

  QLabel* m_titleLabel = nullptr;
  QLabel* m_textLabel = nullptr;
  QLabel* m_percentsLabel = nullptr;
  QWidget* m_progressBGLayer = nullptr;
  QWidget* m_progressLayer = nullptr;
  PushButton* m_doneButton = nullptr;
  PushButton* m_cancelButton = nullptr;
  PushButton* m_updateNowButton = nullptr;
  PushButton* m_noUpdateButton = nullptr;
  PushButton* m_okButton = nullptr;
  PushButton* m_helpButton = nullptr;
  double m_fPercentage = 0.0;
  int m_nNumOfUpdates = 0;
  int m_nCurrentStep = 0;
  QPoint m_ptLeftBtnPosition;
  QPoint m_ptCenterBtnPosition;
  bool m_waitingToResetIMU = false;
  FirmwareUpdatePopupDelegate* delegate_ = nullptr;
  Timings m_timings;
  State m_state = State::offer;
};

// The tracker's plain message popup: a text and an OK button that closes the
// window.
class IMUPopUpView : public QWidget {
  Q_OBJECT
 public:
  explicit IMUPopUpView(const QRect& frame, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const;

 private:
  QLabel* m_text = nullptr;
};
