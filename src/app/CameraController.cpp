/*
 * Keeps the camera side of head tracking: a camera's name and unique id converted to and from a
 * dictionary and a QDataStream archive, and one record per attached camera holding its device,
 * input, output and reusable image description. The controller is a process-wide object whose
 * shared Core owns the capture session, the camera records and the weakly held delegate, all under
 * one lock. Core also receives every frame, finds the camera whose output produced it, fills that
 * camera's image record and hands it to the delegate while the pixels are locked. Cameras must be
 * attached with setCameraWithCaptureDevice before startCameraSession, which does nothing while the
 * list is empty. The panel shows the tracker image aspect-fit and forwards its reset and low-light
 * buttons to the head tracker handle.
 */
#include "CameraController.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>
#include <QPainter>
#include <QPushButton>

#include <atomic>
#include <thread>

#include "CustomImages.h"

namespace cam = kelto::host::camera;
namespace dispatch = kelto::host::dispatch;

// ------------------------------------------------------------ camera record

namespace {

// A present entry of any other type (a number, say) gives an empty text, the same as a missing
// key.
QString textEntry(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QLatin1String(key));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

}  // namespace

CameraProperties CameraProperties::initWithDictionary(const std::optional<QVariantMap>& dictionary) {
  if (!dictionary) return {};
  return {textEntry(*dictionary, kCameraNameKey), textEntry(*dictionary, kUniqueIDKey)};
}

QVariantMap CameraProperties::toDictionary() const {
  QVariantMap map;
  map.insert(QLatin1String(kCameraNameKey), m_camerName);
  map.insert(QLatin1String(kUniqueIDKey), m_uniqueID);
  return map;
}

QByteArray CameraProperties::encodeWithCoder() const {
  QByteArray archive;
  QDataStream out(&archive, QIODevice::WriteOnly);
  out << toDictionary();
  return archive;
}

// A truncated or foreign archive leaves the stream in a failed state, so it gives default, empty
// fields rather than a half-read map.
CameraProperties CameraProperties::initWithCoder(const QByteArray& archive) {
  QDataStream in(archive);
  QVariantMap map;
  in >> map;
  if (in.status() != QDataStream::Ok) return {};
  return initWithDictionary(map);
}

// ------------------------------------------------------------ camera object

CCameraObject::CCameraObject(cam::CaptureDevicePtr device, cam::DeviceInputPtr input, cam::VideoDataOutputPtr output)
    : m_CaptureDevice(std::move(device)),
      m_CaptureDeviceInput(std::move(input)),
      m_CaptureVideoDataOutput(std::move(output)),
      m_uniqueID(m_CaptureDevice ? QString::fromStdString(m_CaptureDevice->uniqueID()) : QString()),
      m_htImage(std::make_unique<HeadTrackerImage_t>()) {}

CCameraObject::~CCameraObject() { qInfo() << "Dealloc Camera Object"; }

// --------------------------------------------------------------- controller

namespace {
// Shared by every controller and every call: the count is reset only when an input opens.
std::atomic<int> s_retryCount{0};
std::atomic<std::int64_t> s_retryPauseMs{1000};
}  // namespace

// The part of the controller that frames and error reports reach; it outlives
// the controller while a frame is being handed over.
struct CCameraController::Core : cam::SampleBufferDelegate {
  // Recursive because disconnectFromDeviceByID holds it while calling disconnectFromDevice, which
  // takes it again.
  mutable std::recursive_mutex lock;
  cam::CaptureSessionPtr session = cam::CaptureSession::create();
  std::vector<std::shared_ptr<CCameraObject>> cameras;
  std::weak_ptr<SimpleCameraBufferDelegate> delegate;
  std::uint64_t observerToken = 0;

  Core() { cameras.reserve(2); }

  std::shared_ptr<SimpleCameraBufferDelegate> currentDelegate() {
    std::lock_guard guard(lock);
    return delegate.lock();
  }

  // The shared_ptr taken under the lock keeps the camera record alive for the whole frame even if
  // the camera is disconnected meanwhile. If several records share this output, the last one in
  // the list wins.
  void captureOutputDidOutput(cam::VideoDataOutput& output, cam::PixelBuffer& buffer,
                              const cam::Connection&) override {
    std::shared_ptr<CCameraObject> camera;
    {
      std::lock_guard guard(lock);
      for (auto& c : cameras)
        if (c->m_CaptureVideoDataOutput.get() == &output) camera = c;
    }
    if (!camera) return;
    buffer.lockBaseAddress();
    HeadTrackerImage_t& image = *camera->m_htImage;
    image.m_nHeight = buffer.height();
    image.m_nWidth = buffer.width();
    image.m_nFormat = HEADTRACKER_FORMAT_BGRA;
    image.m_nOrientation = 0;
    image.m_pImage = buffer.baseAddress();
    // With no delegate left the frame is skipped, but the pointer is still cleared and the buffer
    // still unlocked.
    if (auto d = currentDelegate()) d->gotImageBuffer(buffer, camera->m_CaptureDevice, &image);
    // The pixels go back to the capture layer: nothing may keep pointing at them.
    image.m_pImage = nullptr;
    buffer.unlockBaseAddress();
  }

  void captureOutputDidDrop(cam::VideoDataOutput&, const cam::Connection&) override {
    qInfo() << "Frame was dropped";
  }
};

// Allocated on first call and never deleted, so its destructor does not run at process exit;
// tearDown has to be called explicitly.
CCameraController& CCameraController::cameraComtroller() {
  static CCameraController* controller = new CCameraController;
  return *controller;
}

CCameraController::CCameraController() : m_core(std::make_shared<Core>()) {
  std::weak_ptr<Core> weak = m_core;
  // The observer captures Core weakly, so an error reported after the controller is gone is
  // dropped instead of reaching freed state.
  m_core->observerToken = cam::addRuntimeErrorObserver([weak](const cam::RuntimeError& error) {
    auto core = weak.lock();
    if (!core) return;
    // Errors of any session are reported, as the platform does.
    if (auto d = core->currentDelegate()) d->captureSessionRuntimeErrorOccured(error);
  });
}

CCameraController::~CCameraController() { tearDown(); }

void CCameraController::setRetryPause(std::chrono::milliseconds pause) { s_retryPauseMs = pause.count(); }

std::vector<CCameraController::Device> CCameraController::getCameraList() const { return cam::videoDevices(); }

cam::CaptureSessionPtr CCameraController::session() const {
  std::lock_guard guard(m_core->lock);
  return m_core->session;
}

// With kMaxRetries 4 and a count starting at 0, five failed attempts each sleep one pause and
// raise the count to 1..5; the fifth exceeds 4 and returns false, about 5 s at the default pause.
bool CCameraController::setCameraWithCaptureDevice(const Device& device) {
  if (!device) return false;
  cam::DeviceInputPtr input;
  for (;;) {
    std::string error;
    input = cam::DeviceInput::make(device, &error);
    if (input) {
      s_retryCount = 0;
      break;
    }
    qWarning().noquote() << "Error:" << QString::fromStdString(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(s_retryPauseMs.load()));
    if (++s_retryCount > kMaxRetries) return false;
  }

  // After tearDown the session is null, so attaching fails here instead of touching a stopped
  // session.
  auto session = this->session();
  if (!session) return false;
  // Every input already in the session is removed before the new one is added.
  for (auto& old : session->inputs()) session->removeInput(old);

  // Falls back to the high preset when the current one is not supported; the 640 x 480 preset is
  // tried again once the output is in.
  if (!device->supportsSessionPreset(session->sessionPreset())) session->setSessionPreset(cam::kPresetHigh);

  session->addInputWithNoConnections(input);
  auto output = std::make_shared<cam::VideoDataOutput>();
  if (session->canAddOutput(output)) {
    session->addOutputWithNoConnections(output);
    output->setVideoSettings({cam::kPixelFormat32BGRA, 640, 480});
    output->setAlwaysDiscardsLateVideoFrames(true);
  }
  if (session->canSetSessionPreset(cam::kPreset640x480)) session->setSessionPreset(cam::kPreset640x480);

  const auto& ports = input->ports();
  // Only the first video port gets a connection: the loop breaks after it whether or not the
  // connection could be added.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].mediaType != cam::kMediaTypeVideo) continue;
    const cam::Connection connection{input, i, output};
    if (session->canAddConnection(connection)) {
      std::lock_guard guard(m_core->lock);
      session->beginConfiguration();
      session->addConnection(connection);
      session->commitConfiguration();
    } else {
      qWarning() << "cant add a connection";
    }
    break;
  }

  // One serial queue per camera, so frames of one camera never overlap while different cameras can
  // run in parallel.
  auto queue = dispatch::makeSerialQueue("com.kelto.camera.queue_" + device->uniqueID());
  // The output holds Core weakly, so frames arriving after the controller is destroyed find no
  // delegate.
  output->setSampleBufferDelegate(std::weak_ptr<Core>(m_core), std::move(queue));

  std::lock_guard guard(m_core->lock);
  m_core->cameras.push_back(std::make_shared<CCameraObject>(device, input, output));
  return true;
}

bool CCameraController::setCameraWithID(const QString& uniqueID) {
  return setCameraWithCaptureDevice(cam::deviceWithUniqueID(uniqueID.toStdString()));
}

// Matches by the id stored in the record because an unplugged camera can no longer be looked up by
// id.
void CCameraController::disconnectFromDeviceByID(const QString& uniqueID) {
  std::lock_guard guard(m_core->lock);
  // An unplugged camera has left the device list; its objects still go.
  for (auto& c : m_core->cameras)
    if (c->m_uniqueID == uniqueID) {
      disconnectFromDevice(c->m_CaptureDevice);
      return;
    }
}

void CCameraController::disconnectFromDevice(const Device& device) {
  if (!device) return;
  std::vector<std::shared_ptr<CCameraObject>> gone;
  {
    std::lock_guard guard(m_core->lock);
    // Inputs are matched by unique id rather than by pointer, so any input of that device is
    // removed.
    if (auto session = m_core->session)
      for (auto& in : session->inputs())
        if (in->device()->uniqueID() == device->uniqueID()) session->removeInput(in);
    const QString id = QString::fromStdString(device->uniqueID());
    auto& list = m_core->cameras;
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->m_uniqueID == id) {
        // Moving into gone, declared outside the guard's scope, keeps each record alive until the
        // lock is released.
        gone.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Objects go outside the lock; a frame in hand keeps its own reference.
}

// Does nothing before any camera is attached or after tearDown has cleared the session.
void CCameraController::startCameraSession() {
  std::lock_guard guard(m_core->lock);
  if (m_core->cameras.empty() || !m_core->session) return;
  m_core->session->startRunning();
}

void CCameraController::stopCameraSession() {
  auto session = this->session();
  if (session && session->isRunning()) session->stopRunning();
}

bool CCameraController::isSeesionRunning() const {
  auto session = this->session();
  return session && session->isRunning();
}

std::vector<std::shared_ptr<CCameraObject>> CCameraController::getActiveCameras() const {
  std::lock_guard guard(m_core->lock);
  return m_core->cameras;
}

// The session is moved out under the lock, so later session() calls return null; stopping happens
// after the lock is released. A second call finds a null session and a zero token and does
// nothing.
void CCameraController::tearDown() {
  cam::CaptureSessionPtr session;
  {
    std::lock_guard guard(m_core->lock);
    session = std::move(m_core->session);
    if (m_core->observerToken) cam::removeRuntimeErrorObserver(m_core->observerToken);
    m_core->observerToken = 0;
  }
  if (session) session->stopRunning();
}

// Goes through the same weak delegate as frames; nothing happens when the delegate is gone.
void CCameraController::errorOccured(const cam::RuntimeError& error) {
  if (auto d = m_core->currentDelegate()) d->captureSessionRuntimeErrorOccured(error);
}

void CCameraController::setDelegate(std::weak_ptr<SimpleCameraBufferDelegate> delegate) {
  std::lock_guard guard(m_core->lock);
  m_core->delegate = std::move(delegate);
}

// ------------------------------------------------------------ camera panel

namespace {

class PreviewLayer : public QWidget {
 public:
  using QWidget::QWidget;
  QImage image;

 protected:
  // Aspect-fit and centred: a 640 x 480 image in the 256 x 166 layer scales to 221 x 166 and is
  // drawn at x 17, y 0.
  void paintEvent(QPaintEvent*) override {
    if (image.isNull()) return;
    QPainter painter(this);
    QSize size = image.size().scaled(this->size(), Qt::KeepAspectRatio);
    const QRect target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter.drawImage(target, image);
  }
};

}  // namespace

PreviewView::PreviewView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  m_previewLayer = new PreviewLayer(this);
  m_previewLayer->setGeometry(3, 14, 256, 166);
  m_buttonsHolder = new QWidget(this);
  m_buttonsHolder->setGeometry(10, 135, 241, 47);
  m_resetTrackerButton = new QPushButton(m_buttonsHolder);
  m_resetTrackerButton->setGeometry(0, 0, 93, 47);
  m_resetTrackerButton->setObjectName(QStringLiteral("camera_monitor_buttons_reset_idle"));
  m_lowLightModeButton = new QPushButton(m_buttonsHolder);
  m_lowLightModeButton->setGeometry(155, 0, 93, 47);
  m_lowLightModeButton->setCheckable(true);
  m_lowLightModeButton->setObjectName(QStringLiteral("camera_monitor_buttons_lowlight_idle"));
  connect(m_resetTrackerButton, &QPushButton::clicked, this, [this] { resetTrackerSelector(); });
  connect(m_lowLightModeButton, &QPushButton::clicked, this, [this] { lowLightModeSelector(); });
}

// The no-camera picture is chosen by name, and both the image and its buttons are hidden with it.
void PreviewView::toggleNoCamera(bool cameraShown) {
  m_backgroundImage = cameraShown ? QStringLiteral("camera_monitor") : QStringLiteral("camera_monitorNO");
  m_previewLayer->setVisible(cameraShown);
  m_buttonsHolder->setVisible(cameraShown);
  update();
}

void PreviewView::enableLowLighModeGUI(bool shown) { m_lowLightModeButton->setVisible(shown); }

// The tracker's low-light mode is switched off on every camera change; the low-light button's
// visibility is updated only for a non-empty name with a tracker handle set.
void PreviewView::setActiveCameraName(const QString& name) {
  if (m_hHeadTracker) HeadTrackerSetLowLightMode(m_hHeadTracker, 0);
  qInfo().noquote() << "Camera name -" << name;
  if (!name.isEmpty() && m_hHeadTracker)
    enableLowLighModeGUI(HeadTrackerIsLowLightModeSupported(m_hHeadTracker, name.toUtf8().constData()) != 0);
}

void PreviewView::setPreviewImage(const QImage& image) {
  m_image = image;
  // m_previewLayer is always created as a PreviewLayer in the constructor, which is what this cast
  // relies on.
  static_cast<PreviewLayer*>(m_previewLayer)->image = image;
  m_previewLayer->update();
}

void PreviewView::resetTrackerSelector() {
  if (m_hHeadTracker) HeadTrackerResetModel(m_hHeadTracker);
}

// The flag and the button's checked state are toggled separately; the object name follows the
// button's checked state, which a checkable button has already flipped by the time clicked is
// emitted.
void PreviewView::lowLightModeSelector() {
  m_bIsLowLightActive = !m_bIsLowLightActive;
  if (m_hHeadTracker) HeadTrackerSetLowLightMode(m_hHeadTracker, m_bIsLowLightActive ? 1 : 0);
  m_lowLightModeButton->setObjectName(m_lowLightModeButton->isChecked()
                                          ? QStringLiteral("camera_monitor_buttons_lowlight_active")
                                          : QStringLiteral("camera_monitor_buttons_lowlight_idle"));
}

// The button background is drawn on this widget behind the holder's rectangle, and only while the
// holder is shown.
void PreviewView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  CustomImages::draw(painter, m_backgroundImage, QRectF(rect()));
  if (m_buttonsHolder->isVisible())
    CustomImages::draw(painter, QStringLiteral("camera_monitor_buttons_bg"), QRectF(m_buttonsHolder->geometry()));
}
