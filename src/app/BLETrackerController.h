// Driving the "Jk Head Tracker" (Bluetooth LE) from the application: CIMUController owns the handle of libblelink's BLE interface,
// scans while the tracker is the chosen source and the effect is on, connects
// the first tracker the library lists, starts its orientation stream and copies
// every sample into the live record of the head-pose block. It also runs the
// tracker's firmware update (the update half lives in FirmwareUpdateFlow.cpp).
//
// What the controller needs of the rest of the application comes through
// small interfaces: IMUControllerDelegate (the application delegate),
// IMUSceneKitView (the 3D head) and IMUControllerEnvironment (switching the
// renderer's tracking source, folders, delays), so it can run against the
// simulated tracker in tests.
//
// Thread contract: main thread only. The library delivers its callbacks on
// the main queue (kelto::host::dispatch), and every timer and delayed block of
// the controller runs there too, so the main queue must be pumped (the
// application's MainQueuePump, or runMain* in tests). The live head record is
// written with plain stores and no lock; the renderer validates what it reads.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "BLECommon.h"
#include "FirmwareUpdateFlow.h"
#include "JkSharedMemory.h"
#include "dispatch.h"

class MeterIPCWrapper;
class GenericPopUpWindow;

// Answered by the application delegate (tracker chooser and tracker icon).
class IMUControllerDelegate {
 public:
  virtual ~IMUControllerDelegate() = default;
  virtual void IMUScanningInProgress() {}
  virtual void IMUCConnectedDeviceWithName(const QString& /*name*/) {}
  virtual void IMUShowPressButtonToast() {}
  // Part of the protocol; the controller never sends it.
  virtual void IMUCDeviceSuddenlyDisconnected() {}
};

// What the controller asks of the 3D head view.
class IMUSceneKitView {
 public:
  virtual ~IMUSceneKitView() = default;
  virtual void setNoTrackingMode() {}
  virtual void setDataHT(const HeadTrackingData_t& /*pose*/, bool /*success*/) {}
};

// Delays of the controller and its popups. The defaults are the product's;
// tests shorten them.
struct IMUTimings {
  std::chrono::milliseconds connectPoll{500};
  std::chrono::milliseconds scanReminder{60000};
  std::chrono::milliseconds bluetoothPopupDelay{2000};
  std::chrono::milliseconds heldUpdateCheck{12000};
  std::chrono::milliseconds otauWatchdog{25000};
  FirmwareUpdatePopup::Timings popup{};
};

struct IMUControllerEnvironment {
  // Switches the renderer's tracking source (tracker: YES); default: the
  // engine control's setIMU.
  std::function<void(bool trackerIsSource)> setTrackingSource;
  // Empty: "/Library/Application Support/Kelto/Firmware" under the system root.
  std::string firmwareFolder;
  // Empty: the user's desktop folder ("$HOME/Desktop").
  std::string desktopFolder;
  IMUTimings timings;
};

class CIMUController : public QObject, public FirmwareUpdatePopupDelegate {
  Q_OBJECT
 public:
  static constexpr int kTrackRate = 50;  // in the tracker firmware's own unit

  // The shared memory may be null (the block could not be attached): samples
  // are then not stored.
  CIMUController(IMUControllerDelegate* delegate, JkSharedMemoryData_t* sharedMemory,
                 IMUControllerEnvironment environment = {});
  ~CIMUController() override;
  CIMUController(const CIMUController&) = delete;
  CIMUController& operator=(const CIMUController&) = delete;

  void setActive(bool active);
  void setSceneKitView(IMUSceneKitView* view) { m_scenekitView = view; }
  void setMeterIPC(MeterIPCWrapper* meters) { m_meterIpc = meters; }
  // The delegate must outlive the controller or be cleared first.
  void setDelegate(IMUControllerDelegate* delegate) { delegate_ = delegate; }

  // The computer is going to sleep / has woken (hooked to the session's
  // sleep signals by the application).
  void receiveSleepNote() { m_sleepMpode = true; }
  void receiveWakeNote() { m_sleepMpode = false; }

  void* BleHandle() const { return m_hBLEHandle; }
  const CBLEDevice_t* pConnectedDevice() const { return &m_connectedDevice; }
  JkSharedMemoryData_t* pSharedmemory() const { return m_pSharedMemory; }
  bool isActive() const { return m_bIsActive; }
  bool isScanning() const { return m_bScanning; }
  bool isConnected() const { return m_bIsConnected; }
  bool isBTDeviceReady() const { return m_bBTDeviceIsReady; }
  MeterIPCWrapper* meterIPC() const { return m_meterIpc; }
  IMUSceneKitView* sceneKitView() const { return m_scenekitView; }
  const FirmwareReader& fwReader() const { return m_firmwareReader; }
  FirmwareUpdatePopup* otauView() const { return m_otauView; }
  GenericPopUpWindow* popupWindow() const { return m_popupWindow; }
  const QString& versionString() const { return m_versionString; }

  // Update-flow state (read by the popups and tests).
  bool bShouldUpdateBL = false;
  bool bShouldUpdateApp = false;
  bool bWaitingForUser = false;
  int nNumOfUpdates = 0;
  int nCurrentStep = 0;
  bool otauRequested() const { return m_bOTAURequested; }
  bool otauResultDisplayed() const { return m_bOTAUResultDisplayed; }

  // FirmwareUpdatePopupDelegate
  void userStartsOtau() override;
  void stopOtau() override;
  void userNoOtau() override;
  void updateFinished() override;

  // Library callbacks (user data: the controller).
  static void BLENotificationCallback(int event, void* data, void* userData);
  static const char* BLEGetFWAppImagePath(const char* sdVersion, const char* blVersion,
                                          BLEOTAUStatusFunc_t* statusCallbackOut, void* userData);
  static void BLEDataRecieved(const CBLEDevice_t* device, float* sample, int size, void* userData);
  static void BLEFirmwarePreferencesRecieved(const CBLEDevice_t* device, uint32_t version, void* userData);
  static void BLEOTAUStatus(const CBLEDevice_t* device, CBLEOTAUStatus_t status, void* userData);

  // The steps of the scan and update flow, public for the application's
  // menu actions and for tests.
  void startIMUProcessing();
  void stopIMUProcessing();
  void showFirmwareUpdatePopupWithNumUpdatesAvailable(int updates);
  void DispalyOTAUFailed();

 private:
  void handleNotification(int event, void* data);
  void handleSample(const float* sample, int size);
  void handleFirmwareVersion(uint32_t version);
  void handleOTAUStatus(CBLEOTAUStatus_t status);
  void checkForDevices();
  void scanTimeout();
  void stopScanTimers();
  void adapterNotReady();
  void turnBluetoothOnPopup();
  void otauFailedAsProgressNotStarted();
  void startOtauWatchdog();
  void setNoTrackingMode();
  void setTrackingSource(bool tracker);
  void closePopupWindow();
  // Runs fn on the main queue after delay, unless the controller is gone.
  void later(std::chrono::milliseconds delay, std::function<void(CIMUController&)> fn);

  FirmwareReader m_firmwareReader;
  QPointer<FirmwareUpdatePopup> m_otauView;
  JkSharedMemoryData_t* m_pSharedMemory = nullptr;
  void* m_hBLEHandle = nullptr;
  IMUSceneKitView* m_scenekitView = nullptr;
  MeterIPCWrapper* m_meterIpc = nullptr;
  CBLEDevice_t m_connectedDevice{};
  QString m_versionString;
  std::shared_ptr<kelto::host::dispatch::Timer> m_scanTimer, m_scanTimeoutTimer;
  QPointer<GenericPopUpWindow> m_popupWindow;
  bool m_bIsActive = false;
  bool m_bScanning = false;
  bool m_bIsConnected = false;
  bool m_bBTDeviceIsReady = false;
  bool m_sleepMpode = false;
  bool m_bForceOneStepUpdate = false;
  bool m_bForceTwoStepsUpdate = false;
  bool m_bOTAUResultDisplayed = false;
  bool m_bOTAURequested = false;
  std::shared_ptr<kelto::host::dispatch::Timer> m_StopOTAUTimer;
  IMUControllerDelegate* delegate_ = nullptr;
  IMUControllerEnvironment m_env;
  // Delayed blocks hold this weakly, so none runs after destruction.
  std::shared_ptr<char> m_life = std::make_shared<char>(0);
};
