/*
 * Drives one Bluetooth LE head tracker through the BLE library for the controller. setActive
 * creates the library handle, registering static callbacks that receive this object as user data.
 * Scanning starts when the adapter reports powered on. While scanning, two repeating main-queue
 * timers poll for devices and remind the user, and the first listed tracker is connected. A ready
 * event starts streaming, and samples go to shared memory and the 3-D view. Delayed work and
 * timers hold a weak pointer to m_life, which the destructor resets first so that pending
 * callbacks find it expired and skip.
 */
#include "BLETrackerController.h"

#include <QDebug>
#include <QFileInfo>

#include <cstring>
#include <vector>

#include "GenericPopUp.h"
#include "JKControler.h"
#include "MeterIPCWrapper.h"
#include "paths.h"

namespace dispatch = kelto::host::dispatch;

namespace {

void logLine(const QString& line) { qInfo().noquote() << line; }

// The length stops at the first NUL or at 256 bytes, so an unterminated name field is never read
// past its end.
QString fixedText(const char (&field)[256]) { return QString::fromUtf8(field, static_cast<int>(strnlen(field, 256))); }

}  // namespace

CIMUController::CIMUController(IMUControllerDelegate* delegate, JkSharedMemoryData_t* sharedMemory,
                               IMUControllerEnvironment environment)
    : m_pSharedMemory(sharedMemory), delegate_(delegate), m_env(std::move(environment)) {
  // Without an injected hook, the tracking source is switched on the global controller's JK
  // controller.
  if (!m_env.setTrackingSource) {
    m_env.setTrackingSource = [](bool tracker) { CJKControllerAndRCF::controller().jkController().setIMU(tracker); };
  }
  if (m_env.desktopFolder.empty()) m_env.desktopFolder = kelto::host::homePath("Desktop");
  m_firmwareReader = FirmwareReader(m_env.firmwareFolder);
  // Debug switches for the update flow, looked at once.
  m_bForceOneStepUpdate = QFileInfo::exists(QString::fromStdString(m_env.desktopFolder + "/ForceOTAU.1"));
  m_bForceTwoStepsUpdate = QFileInfo::exists(QString::fromStdString(m_env.desktopFolder + "/ForceOTAU.2"));
}

CIMUController::~CIMUController() {
  // Resetting m_life comes before anything else, so any later() call or timer callback that runs
  // afterward sees an expired life and does nothing.
  m_life.reset();
  stopScanTimers();
  if (m_StopOTAUTimer) m_StopOTAUTimer->invalidate();
  if (m_hBLEHandle) BLEUninitialize(m_hBLEHandle);
  m_hBLEHandle = nullptr;
  // The update popup may outlive this object, so its delegate is cleared before the window is
  // deleted.
  if (FirmwareUpdatePopup* popup = m_otauView.data()) popup->setDelegate(nullptr);
  delete m_popupWindow.data();
}

void CIMUController::later(std::chrono::milliseconds delay, std::function<void(CIMUController&)> fn) {
  std::weak_ptr<char> life = m_life;
  dispatch::mainQueue().after(delay, [this, life, fn = std::move(fn)] {
    // this is captured raw; the lock on life is what keeps fn from running after destruction.
    if (life.lock()) fn(*this);
  });
}

void CIMUController::setNoTrackingMode() {
  if (m_scenekitView) m_scenekitView->setNoTrackingMode();
}

void CIMUController::setTrackingSource(bool tracker) {
  if (m_env.setTrackingSource) m_env.setTrackingSource(tracker);
}

// ---- switching ----------------------------------------------------------------------------

void CIMUController::setActive(bool active) {
  m_bIsActive = active;
  if (active) {
    if (!m_hBLEHandle) {
      // Scanning waits for the adapter's first state event.
      m_hBLEHandle = BLEInitialize(&CIMUController::BLENotificationCallback, &CIMUController::BLEGetFWAppImagePath, this);
      if (!m_hBLEHandle) logLine(QStringLiteral("BT Unable to initialize the Bluetooth LE interface"));
    } else if (m_bBTDeviceIsReady) {
      m_bIsConnected = false;
      startIMUProcessing();
    }
  } else {
    stopIMUProcessing();
  }
  // Runs for both activation and deactivation, so the view leaves tracking mode until a tracker
  // streams again.
  setNoTrackingMode();
}

void CIMUController::stopIMUProcessing() {
  logLine(QStringLiteral("BT Stopping IMU Processing"));
  // Clearing the device list means the next scan's poll will not pick a record from this session.
  if (m_hBLEHandle) BLEClearDevicesList(m_hBLEHandle);
  setTrackingSource(false);
  m_bScanning = false;
  stopScanTimers();
  m_bIsActive = false;
}

void CIMUController::stopScanTimers() {
  if (m_scanTimer) m_scanTimer->invalidate();
  if (m_scanTimeoutTimer) m_scanTimeoutTimer->invalidate();
  m_scanTimer.reset();
  m_scanTimeoutTimer.reset();
}

void CIMUController::startIMUProcessing() {
  logLine(QStringLiteral("startIMUProcessing self.bWaitingForUser = %1 m_bBTDeviceIsReady = %2, m_bScanning = %3")
              .arg(int(bWaitingForUser))
              .arg(int(m_bBTDeviceIsReady))
              .arg(int(m_bScanning)));
  // A device waiting in its boot loader with an update requested blocks scanning. The failure
  // message is shown after heldUpdateCheck instead.
  if (bWaitingForUser && m_bOTAURequested) {
    later(m_env.timings.heldUpdateCheck, [](CIMUController& c) { c.DispalyOTAUFailed(); });
    return;
  }
  if (!m_bBTDeviceIsReady) {
    logLine(QStringLiteral("startIMUProcessing not ready"));
    stopScanTimers();
    return;
  }
  // Guards against a second scan and its duplicate timers, and against scanning while a
  // boot-loader device waits for the user.
  if (m_bScanning || bWaitingForUser) return;
  logLine(QStringLiteral("going to startIMUProcessing"));
  if (m_bIsConnected) {
    logLine(QStringLiteral("device is already connected!"));
    return;
  }
  m_bScanning = true;
  setNoTrackingMode();
  logLine(QStringLiteral("Statring BT Scan"));
  BLEScan(m_hBLEHandle, 0);
  // Old timers are dropped before new ones are made, so only one pair is ever scheduled.
  stopScanTimers();
  std::weak_ptr<char> life = m_life;
  // Both timers repeat: connectPoll runs checkForDevices until a connect succeeds, and
  // scanReminder shows the press-button toast each time it fires.
  m_scanTimer = dispatch::Timer::schedule(dispatch::mainQueue(), m_env.timings.connectPoll, true,
                                          [this, life](dispatch::Timer&) {
                                            if (life.lock()) checkForDevices();
                                          });
  m_scanTimeoutTimer = dispatch::Timer::schedule(dispatch::mainQueue(), m_env.timings.scanReminder, true,
                                                 [this, life](dispatch::Timer&) {
                                                   if (life.lock()) scanTimeout();
                                                 });
  if (delegate_) delegate_->IMUScanningInProgress();
}

void CIMUController::checkForDevices() {
  if (!m_hBLEHandle) return;
  const int n = BLEGetNumOfDevices(m_hBLEHandle);
  logLine(QStringLiteral("BT Found %1 IMU Devices").arg(n));
  if (n < 1) return;
  std::vector<CBLEDevice_t> records(static_cast<std::size_t>(n));
  // A zero result from the list call means no records were filled, so the poll tries again on the
  // next tick.
  if (BLEGetDevicesList(m_hBLEHandle, records.data(), n) == 0) return;
  // No choice by name, signal or identity: the first tracker listed.
  const CBLEDevice_t first = records[0];
  logLine(QStringLiteral("BT Connecting to device"));
  if (BLEConnectDevice(m_hBLEHandle, &first, nullptr, &CIMUController::BLEDataRecieved, this) == 0) {
    // Scanning and both timers keep running, so the next poll retries with whatever is first then.
    logLine(QStringLiteral("BT Unable to Connect, continuing to Scan."));
    return;
  }
  // Scanning ends once the connect call is accepted, before the ready event arrives.
  BLEStopScan(m_hBLEHandle);
  m_bScanning = false;
  stopScanTimers();
  if (first.m_eDeviceState != eBootStateApplication) {
    // A boot loader never reports ready: keep its record now for the update.
    m_connectedDevice = first;
    logLine(QStringLiteral("BT Found %1 IMU Device ---").arg(first.m_eDeviceState));
  } else {
    logLine(QStringLiteral("BT Fired BLEConnectDevice, waiting for ConnectedAndReady callback!"));
  }
}

void CIMUController::scanTimeout() {
  if (delegate_) delegate_->IMUShowPressButtonToast();
}

// ---- library events -----------------------------------------------------------------------

void CIMUController::BLENotificationCallback(int event, void* data, void* userData) {
  if (userData) static_cast<CIMUController*>(userData)->handleNotification(event, data);
}

const char* CIMUController::BLEGetFWAppImagePath(const char*, const char*, BLEOTAUStatusFunc_t*, void*) {
  // The application always names the image when it starts an update.
  return nullptr;
}

void CIMUController::BLEDataRecieved(const CBLEDevice_t*, float* sample, int size, void* userData) {
  if (userData) static_cast<CIMUController*>(userData)->handleSample(sample, size);
}

void CIMUController::adapterNotReady() {
  m_bBTDeviceIsReady = false;
  if (m_bScanning) {
    BLEStopScan(m_hBLEHandle);
    m_bScanning = false;
  }
  stopScanTimers();
}

void CIMUController::handleNotification(int event, void* data) {
  logLine(QStringLiteral("Got Callback!"));
  switch (event) {
    case eBLEStateChanged: {
      // A missing payload counts as eBLEStateOther, which goes to the not-ready branch.
      const int32_t state = data ? *static_cast<const int32_t*>(data) : eBLEStateOther;
      if (state == eBLEPoweredOn) {
        m_bBTDeviceIsReady = true;
        if (m_bIsActive) {
          logLine(QStringLiteral("BT Device is Ready"));
          startIMUProcessing();
        }
      } else if (state == eBLEPoweredOff) {
        adapterNotReady();
        // The disconnect is given the last recorded device, which may be a zero-filled record if
        // none connected yet.
        BLEDisconnectDevice(m_hBLEHandle, &m_connectedDevice);
        m_bIsConnected = false;
        // The popup only appears while active, and it is delayed and re-checked in
        // turnBluetoothOnPopup.
        if (m_bIsActive) turnBluetoothOnPopup();
      } else {
        logLine(QStringLiteral("BT Device is not Ready Some Error Occured"));
        adapterNotReady();
      }
      break;
    }
    case eBLEDeviceReady: {
      const auto* ev = static_cast<const CBLEDeviceEvent_t*>(data);
      if (!ev || !ev->m_pDevice) break;
      logLine(QStringLiteral("BT IMU Connected and Ready"));
      m_bIsConnected = true;
      // The event's device is copied, so m_connectedDevice stays valid after the callback returns.
      m_connectedDevice = *ev->m_pDevice;
      setTrackingSource(true);
      BLEGetFirmwareVersion(m_hBLEHandle, &m_connectedDevice, &CIMUController::BLEFirmwarePreferencesRecieved, this);
      // Only a device in application state streams. Any other state sets bWaitingForUser, which
      // makes startIMUProcessing hold off scanning.
      if (m_connectedDevice.m_eDeviceState == eBootStateApplication) {
        BLEStartDevice(m_hBLEHandle, &m_connectedDevice, kTrackRate, 0, 0);
        if (delegate_) delegate_->IMUCConnectedDeviceWithName(fixedText(m_connectedDevice.m_szBLEName));
      } else {
        logLine(QStringLiteral("BT IMU Connected and Ready deviceState = %1").arg(m_connectedDevice.m_eDeviceState));
        bWaitingForUser = true;
      }
      break;
    }
    case eBLEDeviceDisconnected:
      logLine(QStringLiteral("BT IMU dissconnected"));
      m_bIsConnected = false;
      setNoTrackingMode();
      // Reconnection is automatic: a new scan starts whenever the tracker drops while active and
      // the adapter is up.
      if (m_bIsActive && m_bBTDeviceIsReady) startIMUProcessing();
      break;
    default:
      // Scan time-out and connect failure: a disconnection or a new
      // activation moves things on.
      break;
  }
}

void CIMUController::handleSample(const float* sample, int size) {
  if (!m_bIsActive || !sample) return;
  // Samples shorter than HeadTrackingData_t are dropped before the copy.
  if (size < static_cast<int>(sizeof(HeadTrackingData_t))) return;
  HeadTrackingData_t pose;
  std::memcpy(pose.data, sample, sizeof pose.data);
  // The tracker knows orientation only: the position stays at the origin.
  pose.data[5] = pose.data[6] = pose.data[7] = 0.0f;
  if (m_pSharedMemory) {
    // The first twelve pose values are written to the shared memory's live block, with indices 5
    // to 7 already zeroed.
    for (int i = 0; i < 12; ++i) m_pSharedMemory->live.data[i] = pose.data[i];
  }
  CHEadMeters meters{};
  // With no meter connection the meters stay zero-initialised. The view is then given the meters'
  // head data, not the tracker pose, with the same three values zeroed.
  if (m_meterIpc) meters = m_meterIpc->getData();
  meters.headData.data[5] = meters.headData.data[6] = meters.headData.data[7] = 0.0f;
  if (m_scenekitView) m_scenekitView->setDataHT(meters.headData, true);
}

void CIMUController::turnBluetoothOnPopup() {
  later(m_env.timings.bluetoothPopupDelay, [](CIMUController& c) {
    // Checked when the delay ends: if the adapter came back on or sleep mode is set in the
    // meantime, no popup appears.
    if (c.m_bBTDeviceIsReady || c.m_sleepMpode) return;
    // Any earlier popup is closed first, so at most one is tracked in m_popupWindow.
    c.closePopupWindow();
    GenericPopUpWindow* window = CreateGenericPopUpWindow();
    c.m_popupWindow = window;
    window->setWindowTitle(QStringLiteral("Jk Head Tracker"));
    auto* view = new IMUPopUpView(window->contentFrame());
    view->setText(QStringLiteral("Please turn Bluetooth on and try to connect your Jk Head Tracker again"));
    window->setContentView(view);
  });
}

void CIMUController::closePopupWindow() {
  GenericPopUpWindow* window = m_popupWindow.data();
  // The pointer is cleared before close(), so nothing reached through the close finds it still
  // set. deleteLater leaves the deletion to the event loop.
  m_popupWindow.clear();
  if (!window) return;
  window->close();
  window->deleteLater();
}
