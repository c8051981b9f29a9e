/*
 * Picks and attaches a camera from the saved choice, records and reports the camera in use, and
 * copies tracker images into QImage. It also implements the tracking port, which sends camera
 * calls to the controller and the preview and passes the rest to a wrapped port. Frames from the
 * controller go through a shared Relay that keeps the delegate, controller, preview and reload
 * callback under one mutex, and the port's destructor nulls them under that lock. A capture error
 * makes the relay restart the stream on the thread that reported it, then refresh the panel later
 * on the main queue.
 */
#include "TrackingSource.h"

#include <QDebug>

#include <cstring>
#include <limits>

#include "AppUserDefaults.h"

namespace cam = kelto::host::camera;
namespace dispatch = kelto::host::dispatch;

// --------------------------------------------------------- choosing a camera

void StartCameraStream(CCameraController& cameraController, bool soundPlaying, bool trackerIsSource) {
  StartCameraStream(cameraController, soundPlaying, trackerIsSource, AppUserDefaults::standard());
}

void StartCameraStream(CCameraController& cameraController, bool soundPlaying, bool trackerIsSource,
                       AppUserDefaults& defaults) {
  CameraProperties record = CameraProperties::initWithDictionary(defaults.dictionaryForKey(QLatin1String(kCameraKey)));
  const auto cameras = cameraController.getCameraList();
  if (cameras.empty()) {
    defaults.setString(QLatin1String(kCurrentActiveCameraKey), QLatin1String(kNoCamera));
    defaults.synchronize();
    return;
  }
  // An empty saved ID never matches, so a first run falls through to the first listed camera.
  CCameraController::Device chosen;
  for (const auto& c : cameras)
    if (!record.m_uniqueID.isEmpty() && QString::fromStdString(c->uniqueID()) == record.m_uniqueID) {
      chosen = c;
      break;
    }
  // In the fallback the first camera becomes the camera in use, but only the current-camera key is
  // rewritten; the saved choice under kCameraKey stays as it was.
  if (!chosen) {
    chosen = cameras.front();
    record = CameraProperties(QString::fromStdString(chosen->localizedName()),
                              QString::fromStdString(chosen->uniqueID()));
  }
  defaults.setDictionary(QLatin1String(kCurrentActiveCameraKey), record.toDictionary());
  defaults.synchronize();
  cameraController.setCameraWithCaptureDevice(chosen);
  // Capture starts only when sound plays, the camera is the source and no session is running yet;
  // with trackerIsSource true the camera is attached but stays idle.
  if (soundPlaying && !trackerIsSource && !cameraController.isSeesionRunning()) cameraController.startCameraSession();
}

std::optional<QString> getCurrentCameraName() { return getCurrentCameraName(AppUserDefaults::standard()); }

std::optional<QString> getCurrentCameraName(AppUserDefaults& defaults) {
  const auto dictionary = defaults.dictionaryForKey(QLatin1String(kCurrentActiveCameraKey));
  if (!dictionary) return std::nullopt;
  return CameraProperties::initWithDictionary(dictionary).m_camerName;
}

QImage HTImageToCGImage(const HeadTrackerImage_t& record) {
  if (!record.m_pImage || record.m_nWidth <= 0 || record.m_nHeight <= 0) return {};
  // Sides from another library are trusted only as far as memory allows.
  const double bytes = static_cast<double>(record.m_nHeight) * static_cast<double>(record.m_nWidth) * 4.0;
  if (bytes > static_cast<double>(std::numeric_limits<int>::max())) return {};
  QImage image(record.m_nWidth, record.m_nHeight, QImage::Format_RGBA8888);
  if (image.isNull()) return {};
  // Source rows are packed at 4 bytes per pixel; each row is copied to the start that scanLine
  // gives for that row of the QImage.
  const std::size_t rowBytes = static_cast<std::size_t>(record.m_nWidth) * 4u;
  for (int y = 0; y < record.m_nHeight; ++y)
    std::memcpy(image.scanLine(y), record.m_pImage + static_cast<std::size_t>(y) * rowBytes, rowBytes);
  return image;
}

// ------------------------------------------------------------------ the port

// Frames and capture errors from the controller. Shared so that the
// controller's weak reference ends with the port.
struct CameraTrackingPort::Relay : SimpleCameraBufferDelegate, std::enable_shared_from_this<Relay> {
  // Guards every field below; it is taken by frames, by the port's setters and destructor, and by
  // the error path.
  std::mutex lock;
  AppDelegate* delegate = nullptr;
  CCameraController* controller = nullptr;
  QPointer<PreviewView> preview;
  std::function<void()> reloadLists;
  std::chrono::milliseconds refreshDelay{500};

  void gotImageBuffer(cam::PixelBuffer&, const cam::CaptureDevicePtr&, HeadTrackerImage_t* image) override {
    std::lock_guard guard(lock);
    // delegate is null once the port is destroyed, and frames are then dropped.
    if (delegate) delegate->gotCameraFrame(image);
  }

  void captureSessionRuntimeErrorOccured(const cam::RuntimeError& error) override {
    qWarning().noquote() << "capture session error:" << QString::fromStdString(error.description);
    bool trackerIsSource = false;
    CCameraController* c = nullptr;
    std::chrono::milliseconds delay;
    {
      std::lock_guard guard(lock);
      if (!delegate || !controller) return;
      trackerIsSource = delegate->isIMUActive();
      c = controller;
      delay = refreshDelay;
    }
    c->stopCameraSession();
    // soundPlaying is passed as true, and the session was just stopped, so capture restarts
    // whenever the camera is the source.
    StartCameraStream(*c, true, trackerIsSource);
    // Held weakly: if the port and its relay are gone before the delay ends, the refresh is
    // skipped; a cleared delegate skips it too.
    std::weak_ptr<Relay> weak = weak_from_this();
    dispatch::mainQueue().after(delay, [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> reload;
      QPointer<PreviewView> view;
      {
        std::lock_guard guard(self->lock);
        if (!self->delegate) return;
        reload = self->reloadLists;
        view = self->preview;
      }
      if (reload) reload();
      // Reads the recorded name again after the restart; when no camera is recorded the preview
      // shows an empty name.
      if (PreviewView* v = view.data()) v->setActiveCameraName(getCurrentCameraName().value_or(QString()));
    });
  }
};

CameraTrackingPort::CameraTrackingPort(AppDelegate& delegate, CCameraController& controller,
                                       std::unique_ptr<AppTrackingPort> others)
    : m_controller(controller), m_others(std::move(others)), m_relay(std::make_shared<Relay>()) {
  // A default port stands in when none is given, so the forwarding members never dereference null.
  if (!m_others) m_others = std::make_unique<AppTrackingPort>();
  m_relay->delegate = &delegate;
  m_relay->controller = &controller;
  // Set after the relay is filled in, so the very first frame already finds its delegate.
  m_controller.setDelegate(m_relay);
}

CameraTrackingPort::~CameraTrackingPort() {
  // Waits for any frame or error path that holds the lock, then cuts the relay off from the
  // delegate and the controller.
  std::lock_guard guard(m_relay->lock);
  m_relay->delegate = nullptr;
  m_relay->controller = nullptr;
}

void CameraTrackingPort::setPreviewView(PreviewView* view) {
  // Kept twice: m_preview serves the main-thread calls here, and the relay's copy serves the
  // delayed refresh after a capture error.
  m_preview = view;
  std::lock_guard guard(m_relay->lock);
  m_relay->preview = view;
}

void CameraTrackingPort::setReloadSettingsLists(std::function<void()> reload) {
  std::lock_guard guard(m_relay->lock);
  m_relay->reloadLists = std::move(reload);
}

void CameraTrackingPort::setErrorRefreshDelay(std::chrono::milliseconds delay) {
  std::lock_guard guard(m_relay->lock);
  m_relay->refreshDelay = delay;
}

void CameraTrackingPort::mainViewReady(AppMainView& mainView) { m_others->mainViewReady(mainView); }

void CameraTrackingPort::setHeadTrackerPointer(HEADTRACKER_HANDLE handle) {
  if (PreviewView* v = m_preview.data()) v->setHeadTrackerPointer(handle);
  m_others->setHeadTrackerPointer(handle);
}

void CameraTrackingPort::startCameraStream(bool soundPlaying, bool trackerIsSource) {
  StartCameraStream(m_controller, soundPlaying, trackerIsSource);
}

void CameraTrackingPort::startCameraSession() { m_controller.startCameraSession(); }
void CameraTrackingPort::stopCameraSession() { m_controller.stopCameraSession(); }
void CameraTrackingPort::tearDownCamera() { m_controller.tearDown(); }

void CameraTrackingPort::showCameraPreview(bool on) {
  if (PreviewView* v = m_preview.data()) v->toggleNoCamera(on);
  m_others->showCameraPreview(on);
}

void CameraTrackingPort::toggleNoCamera(bool cameraShown) {
  if (PreviewView* v = m_preview.data()) v->toggleNoCamera(cameraShown);
  m_others->toggleNoCamera(cameraShown);
}

void CameraTrackingPort::setNoTrackingMode() { m_others->setNoTrackingMode(); }

QString CameraTrackingPort::currentCameraName() const { return getCurrentCameraName().value_or(QString()); }

void CameraTrackingPort::setActiveCameraName(const QString& name) {
  if (PreviewView* v = m_preview.data()) v->setActiveCameraName(name);
  m_others->setActiveCameraName(name);
}

void CameraTrackingPort::showTrackerImage(const QImage& image) {
  if (PreviewView* v = m_preview.data()) v->setPreviewImage(image);
  m_others->showTrackerImage(image);
}

void CameraTrackingPort::showHeadPose(const CHEadMeters& meters) { m_others->showHeadPose(meters); }
void CameraTrackingPort::trackerSetActive(bool active) { m_others->trackerSetActive(active); }
void CameraTrackingPort::trackerSetMeterIPC(MeterIPCWrapper* meters) { m_others->trackerSetMeterIPC(meters); }
void CameraTrackingPort::trackerSetSceneKitView() { m_others->trackerSetSceneKitView(); }
