#include "MenuView.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>

#include "AppUserDefaults.h"
#include "Backdrop.h"
#include "CustomControls.h"
#include "HeadMeasurements.h"
#include "JKControler.h"
#include "KeltoLoopAPI.h"
#include "Palette.h"
#include "TrackingSource.h"
#include "dispatch.h"

namespace dispatch = kelto::host::dispatch;

namespace {

constexpr int kBlurRadius = 7;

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

QStringList MenuView::bufferSizes() {
  return {QStringLiteral("64"), QStringLiteral("128"), QStringLiteral("256"), QStringLiteral("512"),
          QStringLiteral("1024")};
}

MenuView::MenuView(const QRect& frame, QWidget* parent, KeltoLoopAPI* service, CCameraController* cameras)
    : QWidget(parent), m_self(std::make_shared<MenuView*>(this)) {
  setGeometry(frame);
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
  m_bufferSizePopUpButton = new PopUpButton(QRect(W - 87, y - 2, 73, 21), this);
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

  selectCamera();

  CJKControllerAndRCF* controller = nullptr;
  if (!service) controller = &CJKControllerAndRCF::controller();
  m_keltoLoopAPI = service ? service : &controller->keltoLoopAPI();
  m_jkController = controller ? &controller->jkController() : nullptr;
  m_keltoLoopAPI->getCurrentDriverParameters();
  const QStringList devices = m_keltoLoopAPI->getOutputDevicesList();
  const QString current = m_keltoLoopAPI->getCurrentOutputDevice().value_or(QString());
  const QString size = m_keltoLoopAPI->getCurrentBufferSize();
  dispatch::mainQueue().async([self = m_self, devices, current, size] {
    if (MenuView* v = *self) v->finishLayout(devices, current, size);
  });
}

MenuView::~MenuView() { *m_self = nullptr; }

void MenuView::finishLayout(const QStringList& devices, const QString& current, const QString& bufferSize) {
  m_outPutDevicesPopUpButton->setContentArray(devices);
  m_outPutDevicesPopUpButton->setCurrentContentByName(current);
  m_outPutDevicesPopUpButton->setDelegate(this);
  m_bufferSizePopUpButton->setContentArray(bufferSizes());
  m_bufferSizePopUpButton->setCurrentContentByName(bufferSize);
  m_bufferSizePopUpButton->setDelegate(this);
  connect(&m_autoUpdateTimer, &QTimer::timeout, this, &MenuView::autoReloadData);
  m_autoUpdateTimer.start(1000);
}

void MenuView::makeSeparatorLayerByHeight(int y) {
  m_separators.push_back(y);
  update();
}

QLabel* MenuView::makeTextLayerByHeight(int y, const QString& text) {
  return plainLabel(this, QRect(15, y, width() - 30, 25), text, additionalColors::blueGrayColor(), 14);
}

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

void MenuView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (m_blurOn && !m_backdrop.isNull()) p.drawImage(rect(), m_backdrop);
  p.fillRect(rect(), QColor(0, 0, 0, 153));
  p.setPen(additionalColors::grayColor());
  for (int y : m_separators) p.drawLine(15, y, width() - 15, y);
}

void MenuView::refreshDevices() {
  m_keltoLoopAPI->getCurrentDriverParameters();
  m_outPutDevicesPopUpButton->setContentArray(m_keltoLoopAPI->getOutputDevicesList());
  m_outPutDevicesPopUpButton->setCurrentContentByName(m_keltoLoopAPI->getCurrentOutputDevice().value_or(QString()));
}

void MenuView::reloadData() {
  std::lock_guard lock(m_refreshLock);
  refreshDevices();
  m_bufferSizePopUpButton->setContentArray(bufferSizes());
  m_bufferSizePopUpButton->setCurrentContentByName(m_keltoLoopAPI->getCurrentBufferSize());
  selectCamera();
}

void MenuView::autoReloadData() {
  std::lock_guard lock(m_refreshLock);
  refreshDevices();
  selectCamera();
}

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

void MenuView::cancelPopUpButtons() {
  for (PopUpButton* list : findChildren<PopUpButton*>(QString(), Qt::FindDirectChildrenOnly)) list->cancelSelection();
}

void MenuView::hideMenu() {
  if (m_delegate) m_delegate->menuViewShouldHide(true);
  cancelPopUpButtons();
}

void MenuView::popUpButton(PopUpButton* list, qint64 index, const QString& name) {
  if (list == m_outPutDevicesPopUpButton) {
    m_keltoLoopAPI->setRenderDevice(name);
  } else if (list == m_bufferSizePopUpButton) {
    m_keltoLoopAPI->setBufferSize(name);
  } else if (list == m_cameraPopUpButton) {
    setChoosenCameraDeviceByIndex(index, name);
  }
}

void MenuView::setChoosenCameraDeviceByIndex(qint64 index, const QString& name) {
  // The tag is a position in the array of the refresh that filled the list;
  // a later refresh may have changed the array (a camera unplugged).
  CCameraController::Device chosen;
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

void MenuView::enableIMU() {
  if (m_delegate) m_delegate->IMUChangedState(true);
}

void MenuView::enableCamera() {
  if (m_delegate) m_delegate->IMUChangedState(false);
}

void MenuView::mousePressEvent(QMouseEvent* event) {
  m_headMeasurementsView->endEditing();
  cancelPopUpButtons();
  event->accept();
}

void MenuView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
