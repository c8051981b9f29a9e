// The head-tracking source chooser of the settings panel: camera or the
// Bluetooth LE tracker, with the tracker's name and connection status.
// The choice is kept under the boolean setting "KeyIMUActiveKey" (YES: the
// tracker is the source) and reported to the delegate.
//
// Thread contract: created, used and destroyed on the main thread; the
// application queues its name/status updates onto the main thread.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>

class SwitchImageButton;
class PressButtonToastView;

// What the chooser asks of its delegate (a QObject implementing it, held weakly).
class TrackerDeviceViewDelegate {
 public:
  virtual ~TrackerDeviceViewDelegate() = default;
  virtual void enableIMU() = 0;
  virtual void enableCamera() = 0;
};

class TrackerDeviceView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kToastMs = 5000;

  explicit TrackerDeviceView(const QRect& frame, QWidget* parent = nullptr);

  void cameraButtonPressed();
  void imuButtonPressed();
  // A missing name shows "Jk Tracker".
  void setDeviceName(const std::optional<QString>& name);
  // A missing status changes nothing.
  void setStatus(const std::optional<QString>& status);
  // Shows the press-button toast; each call hides it again kToastMs later.
  void showToast();

  // A QObject that implements TrackerDeviceViewDelegate; held weakly.
  void setDelegate(QObject* delegate) { m_delegate = delegate; }
  QObject* delegate() const { return m_delegate; }

  bool isImuActive() const { return m_bIsImuActive; }
  SwitchImageButton* imuButton() const { return m_imuButton; }
  SwitchImageButton* cameraButton() const { return m_cameraButton; }
  QLabel* deviceLabel() const { return m_deviceLabel; }
  QLabel* statusLabel() const { return m_statusLabel; }
  PressButtonToastView* toast() const { return m_pressbuttonToast; }
  // Lets the tests shorten the toast's time on screen.
  void setToastDurationMs(int ms) { m_toastMs = ms; }

 private:
  QLabel* makeLabel(const QRect& frame);
  TrackerDeviceViewDelegate* target() const;
  void showSource();

  SwitchImageButton* m_imuButton = nullptr;
  SwitchImageButton* m_cameraButton = nullptr;
  QLabel* m_deviceLabel = nullptr;
  QLabel* m_statusLabel = nullptr;
  PressButtonToastView* m_pressbuttonToast = nullptr;
  bool m_bIsImuActive = false;
  QPointer<QObject> m_delegate;
  int m_toastMs = kToastMs;
};
