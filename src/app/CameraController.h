// Camera capture for head tracking: the persisted identity of a camera
// (CameraProperties), the record of one attached camera (CCameraObject), the
// capture controller (CCameraController) and the camera panel of the main
// window (PreviewView).
//
// The controller attaches cameras to its one capture session at 640 x 480
// B, G, R, A and hands every frame, on that camera's own serial queue
// ("com.kelto.camera.queue_<unique id>"), to its delegate together with a
// HeadTrackerImage_t describing the pixels (format 1, orientation 0). The
// pixels are valid only during the delegate call. An unplugged or failing
// camera reaches the delegate only as a run-time error of the session, on the
// thread that reports it.
//
// Thread contract: CCameraController's members may be called from any thread;
// its lock guards the list of camera objects and the session's configuration.
// setCameraWithCaptureDevice() may sleep (1 s between failed attempts to open
// a camera). The delegate's frame method runs on the camera's queue, never
// overlapping another frame of the same camera. CameraProperties is a value.
// PreviewView is a widget: main thread only.
#pragma once

#include <QImage>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "camera.h"
#include "gazetrack.h"

class QPushButton;

class CameraProperties {
 public:
  static constexpr const char* kCameraNameKey = "CameraNameKey";
  static constexpr const char* kUniqueIDKey = "UniqueIDKey";

  CameraProperties() = default;
  CameraProperties(QString name, QString uniqueID) : m_camerName(std::move(name)), m_uniqueID(std::move(uniqueID)) {}

  // A missing dictionary, or entries that are not texts, give empty fields.
  static CameraProperties initWithDictionary(const std::optional<QVariantMap>& dictionary);
  QVariantMap toDictionary() const;
  // The archived form; an archive that cannot be read gives empty fields.
  QByteArray encodeWithCoder() const;
  static CameraProperties initWithCoder(const QByteArray& archive);

  QString m_camerName;
  QString m_uniqueID;
};

class CCameraObject {
 public:
  CCameraObject(kelto::host::camera::CaptureDevicePtr device, kelto::host::camera::DeviceInputPtr input,
                kelto::host::camera::VideoDataOutputPtr output);
  ~CCameraObject();
  CCameraObject(const CCameraObject&) = delete;
  CCameraObject& operator=(const CCameraObject&) = delete;

  kelto::host::camera::CaptureDevicePtr m_CaptureDevice;
  kelto::host::camera::DeviceInputPtr m_CaptureDeviceInput;
  kelto::host::camera::VideoDataOutputPtr m_CaptureVideoDataOutput;
  QString m_uniqueID;
  // Refilled for every frame on the camera's queue.
  std::unique_ptr<HeadTrackerImage_t> m_htImage;
};

// What the controller's delegate answers (the application's tracking side).
class SimpleCameraBufferDelegate {
 public:
  virtual ~SimpleCameraBufferDelegate() = default;
  // On the camera's queue; `image` describes the locked pixels of `buffer`.
  virtual void gotImageBuffer(kelto::host::camera::PixelBuffer& buffer,
                              const kelto::host::camera::CaptureDevicePtr& device, HeadTrackerImage_t* image) = 0;
  // On the thread that reports the error.
  virtual void captureSessionRuntimeErrorOccured(const kelto::host::camera::RuntimeError& error) = 0;
};

class CCameraController {
 public:
  using Device = kelto::host::camera::CaptureDevicePtr;

  // The process's controller, created on first use.
  static CCameraController& cameraComtroller();

  CCameraController();
  ~CCameraController();
  CCameraController(const CCameraController&) = delete;
  CCameraController& operator=(const CCameraController&) = delete;

  // The system's video capture devices, in the system's order.
  std::vector<Device> getCameraList() const;
  // Attaches the camera; false when it could not be opened after the retries
  // or the controller was torn down.
  bool setCameraWithCaptureDevice(const Device& device);
  bool setCameraWithID(const QString& uniqueID);
  void disconnectFromDeviceByID(const QString& uniqueID);
  void disconnectFromDevice(const Device& device);
  // Starts only when at least one camera is attached.
  void startCameraSession();
  void stopCameraSession();
  bool isSeesionRunning() const;
  std::vector<std::shared_ptr<CCameraObject>> getActiveCameras() const;
  // Ends capture for good (application end).
  void tearDown();
  // Forwards a run-time error of the session to the delegate.
  void errorOccured(const kelto::host::camera::RuntimeError& error);

  // Held weakly.
  void setDelegate(std::weak_ptr<SimpleCameraBufferDelegate> delegate);

  kelto::host::camera::CaptureSessionPtr session() const;

  // Pause between failed attempts to open a camera (1 s).
  static void setRetryPause(std::chrono::milliseconds pause);
  static constexpr int kMaxRetries = 4;

 private:
  struct Core;
  std::shared_ptr<Core> m_core;
};

// The camera panel: the tracker's output image with a reset and a low-light
// button. Flipped coordinates (origin top left).
class PreviewView : public QWidget {
  Q_OBJECT
 public:
  explicit PreviewView(const QRect& frame = QRect(0, 0, 262, 190), QWidget* parent = nullptr);

  QWidget* previewLayer() const { return m_previewLayer; }
  void toggleNoCamera(bool cameraShown);
  void enableLowLighModeGUI(bool shown);
  void setHeadTrackerPointer(HEADTRACKER_HANDLE handle) { m_hHeadTracker = handle; }
  void setActiveCameraName(const QString& name);
  // Makes the image the preview layer's contents (drawn aspect-fit).
  void setPreviewImage(const QImage& image);

  void resetTrackerSelector();
  void lowLightModeSelector();

  // For the tests and the window's painting.
  QString backgroundImageName() const { return m_backgroundImage; }
  bool isLowLightActive() const { return m_bIsLowLightActive; }
  QPushButton* lowLightModeButton() const { return m_lowLightModeButton; }
  QPushButton* resetTrackerButton() const { return m_resetTrackerButton; }
  QWidget* buttonsHolder() const { return m_buttonsHolder; }
  QImage previewImage() const { return m_image; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* m_previewLayer = nullptr;
  QPushButton* m_lowLightModeButton = nullptr;
  QPushButton* m_resetTrackerButton = nullptr;
  HEADTRACKER_HANDLE m_hHeadTracker = nullptr;
  QWidget* m_buttonsHolder = nullptr;
  bool m_bIsLowLightActive = false;
  QString m_backgroundImage = QStringLiteral("camera_monitor");
  QImage m_image;
};
