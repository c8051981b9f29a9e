// The settings panel that slides in over the left side of the main window:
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
// Thread contract: main thread only, except the camera switch, which runs on
// a global queue and returns to the main thread to tell the delegate; the
// camera array it reads is copied on the main thread first.
#pragma once

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

#include "CameraController.h"
#include "DropDown.h"
#include "TrackerChooser.h"

class HeadMeasurments;
class JKControler;
class KeltoLoopAPI;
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

  // The service client and camera controller may be given (tests); null
  // takes the application's own.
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
  void finishLayout(const QStringList& devices, const QString& current, const QString& bufferSize);
  void refreshDevices();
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
  std::recursive_mutex m_refreshLock;
  bool m_blurOn = false;
  QImage m_backdrop;
  MenuViewDelegate* m_delegate = nullptr;
  std::shared_ptr<MenuView*> m_self;
};
