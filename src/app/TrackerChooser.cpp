/*
 * Builds the settings panel's source chooser: a camera button and a tracker button side by side
 * over two labels, plus a toast that stays hidden until showToast. The saved boolean decides which
 * button is lit. Each press handler updates the flag and the setting, redraws, tells the delegate
 * through target() and then flushes the setting. showSource is the one place that turns the flag
 * into button states and the device label's text.
 */
#include "TrackerChooser.h"

#include <QApplication>
#include <QPalette>
#include <QTimer>

#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "NoticePopup.h"
#include "Palette.h"

namespace {
const QString kIMUActiveKey = QStringLiteral("KeyIMUActiveKey");
const QString kTrackerName = QStringLiteral("Jk Tracker");
const QString kCameraActive = QStringLiteral("Camera is Active");
}  // namespace

TrackerDeviceView::TrackerDeviceView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  // Read before the widgets exist so that showSource below lights the remembered source.
  m_bIsImuActive = AppUserDefaults::standard().boolForKey(kIMUActiveKey);

  m_cameraButton = new SwitchImageButton(QRect(0, 0, 112, 28), QStringLiteral("settings_camera_btn_idle"),
                                         QStringLiteral("settings_camera_btn_selected"),
                                         QStringLiteral("settings_camera_btn_pushed"), this);
  m_cameraButton->setAction(this, &TrackerDeviceView::cameraButtonPressed);
  m_imuButton = new SwitchImageButton(QRect(112, 0, 112, 28), QStringLiteral("settings_jktracker_btn_idle"),
                                      QStringLiteral("settings_jktracker_btn_selected"),
                                      QStringLiteral("settings_jktracker_btn_pushed"), this);
  m_imuButton->setAction(this, &TrackerDeviceView::imuButtonPressed);

  m_deviceLabel = makeLabel(QRect(15, 32, 112, 15));
  m_statusLabel = makeLabel(QRect(112, 32, 97, 15));
  m_statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Needs both buttons and the device label, so it must follow their creation.
  showSource();

  // Covers everything under the 28-pixel button row; a frame 100 high gives a toast 72 high at y
  // 28.
  m_pressbuttonToast = new PressButtonToastView(QRect(0, 28, width(), height() - 28), this);
  m_pressbuttonToast->hide();
}

QLabel* TrackerDeviceView::makeLabel(const QRect& frame) {
  auto* label = new QLabel(this);
  label->setGeometry(frame);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  QFont font = QApplication::font();
  font.setPointSizeF(10);
  label->setFont(font);
  label->setAutoFillBackground(false);
  label->setFrameShape(QFrame::NoFrame);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, additionalColors::blueGrayColor());
  label->setPalette(pal);
  return label;
}

TrackerDeviceViewDelegate* TrackerDeviceView::target() const {
  // Null when the delegate object is gone (the QPointer cleared) or does not implement the
  // interface; callers then skip the notification.
  return dynamic_cast<TrackerDeviceViewDelegate*>(m_delegate.data());
}

// The buttons flip themselves on a click; the flag decides what they show.
void TrackerDeviceView::showSource() {
  m_imuButton->setState(m_bIsImuActive ? 1 : 0);
  m_cameraButton->setState(m_bIsImuActive ? 0 : 1);
  m_deviceLabel->setText(m_bIsImuActive ? kTrackerName : kCameraActive);
}

void TrackerDeviceView::cameraButtonPressed() {
  // Pressing the source that is already active only redraws, undoing the button's own flip, and
  // touches neither the setting nor the delegate.
  if (!m_bIsImuActive) {
    showSource();
    return;
  }
  m_bIsImuActive = false;
  // Cleared only on the switch to the camera; switching back to the tracker leaves it empty until
  // setStatus gives a value.
  m_statusLabel->clear();
  AppUserDefaults& defaults = AppUserDefaults::standard();
  defaults.setBool(kIMUActiveKey, false);
  showSource();
  if (auto* d = target()) d->enableCamera();
  defaults.synchronize();
}

void TrackerDeviceView::imuButtonPressed() {
  if (m_bIsImuActive) {
    showSource();
    return;
  }
  m_bIsImuActive = true;
  AppUserDefaults& defaults = AppUserDefaults::standard();
  defaults.setBool(kIMUActiveKey, true);
  showSource();
  if (auto* d = target()) d->enableIMU();
  defaults.synchronize();
}

void TrackerDeviceView::setDeviceName(const std::optional<QString>& name) {
  m_deviceLabel->setText(name ? *name : kTrackerName);
}

void TrackerDeviceView::setStatus(const std::optional<QString>& status) {
  if (status) m_statusLabel->setText(*status);
}

void TrackerDeviceView::showToast() {
  m_pressbuttonToast->show();
  m_pressbuttonToast->raise();
  // The timer's context object already cancels it if the toast is deleted, and the QPointer is a
  // second check. m_toastMs is read now, so changing the duration later leaves a pending hide
  // alone.
  QPointer<PressButtonToastView> toast = m_pressbuttonToast;
  QTimer::singleShot(m_toastMs, m_pressbuttonToast, [toast] {
    if (toast) toast->hide();
  });
}
