// The controller behind one BLE handle: the Bluetooth LE central of the
// tracker library. It follows the adapter, scans, recognises trackers and
// their boot loaders by their advertisements, keeps their device objects,
// connects and discovers them, speaks the tracker's GATT protocol and runs
// firmware updates.
//
// Thread contract:
// - Everything runs on the main queue (central and peripheral delegates, the
//   scan timers, the host's calls), except the firmware-update worker, which
//   runs on a background queue and reaches shared state only under the locks
//   named below.
// - m_lock guards the scanned and known lists, the device objects in them and
//   the peripheral registry; m_updateDevicesListLock is taken first (never the
//   other way round) around the update-object look-ups and hand-overs and
//   around the removal of a tracker after an update.
// - m_monitor guards the update request fields, the stop flag and the
//   notification callback with its user data.
// - Each update object guards its own fields with its mutex (its condition).
// - Host callbacks are called with no lock held, so the host may call any
//   export from inside them.
#pragma once

#include "BLECommon.h"
#include "TrackerProtocol.h"
#include "bluetooth.h"
#include "dispatch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bt = kelto::host::bluetooth;

// The connection of one BLEConnectDevice: the characteristic slots, the
// orientation stream's callback and the answers' callbacks. Main thread only.
class CIMUObject {
 public:
  CIMUObject(std::shared_ptr<bt::Peripheral> device, BLEDataFunc_t callback, void* userData, void* analyzer);

  // How many slots hold a discovered characteristic.
  int filledSlots() const;
  const std::shared_ptr<bt::Characteristic>& slot(int index) const {
    return m_aCharacteristic[static_cast<std::size_t>(index)];
  }

  std::shared_ptr<bt::Peripheral> m_device;
  std::array<std::shared_ptr<bt::Characteristic>, blelink::kSlotCount> m_aCharacteristic{};  // null: not discovered
  bt::Uuid m_identifier;
  std::optional<std::string> m_macAddress;
  std::uint8_t m_nTrackRate = 50;
  std::uint8_t m_nStandByTimeOut = 0;
  std::uint8_t m_nIdentificationToggle = 0;
  bool m_bIsCharacteristicsSet = false;
  void* m_pIMUAnalyzer = nullptr;
  void* m_pCallbackUserData = nullptr;
  BLEDataFunc_t m_pCallback = nullptr;
  BLEFirmwareVersionFunc_t m_hFirmwareVersionCallback = nullptr;
  void* m_pFirmwareVersionUserData = nullptr;
  BLEBatteryLevelFunc_t m_hBatteryLevelCallback = nullptr;
  void* m_pbatteryLevelUserData = nullptr;
  BLESDVersionFunc_t m_hSDVersionCallBack = nullptr;
  void* m_pSDUserData = nullptr;
};

// One firmware update (or a boot loader waiting for one). Every field is
// guarded by m_mutex; m_conditionA is signalled by the tracker's answers.
class COTAUObject {
 public:
  COTAUObject(std::shared_ptr<bt::Peripheral> device, const CBLEDevice_t& record);

  // Lock held. Status callback, user data and image path all set.
  bool isComplete() const;
  // Raises the condition; `failed` also sets the verdict.
  void raise(std::optional<bool> failed);
  void repoint(const std::shared_ptr<bt::Peripheral>& device);
  std::shared_ptr<bt::Peripheral> device() const;

  mutable std::mutex m_mutex;
  std::condition_variable m_conditionA;
  std::shared_ptr<bt::Peripheral> m_device;
  bt::Uuid m_identifier;
  std::string m_strImagePath;
  std::optional<std::string> m_bootLoaderVersion;
  std::optional<std::string> m_sdVersion;
  std::map<bt::Uuid, std::shared_ptr<bt::Characteristic>> m_characteristicDict;
  BLEOTAUStatusFunc_t m_hStatusCallback = nullptr;
  void* m_pUserData = nullptr;
  std::unique_ptr<CBLEDevice_t> m_pBLEDevice;
  bool m_bConditionHappened = false;
  bool m_bOTAUFailed = false;
  bool m_bOTAUinProgress = false;
};

// One advertising tracker. Fields are changed on the main thread under the
// controller's m_lock and read by the update worker under it.
class BLEDeviceObject {
 public:
  // Fills cBleDevice from the current fields (connected flag 0).
  void generateBledeviceStruct();
  std::string description() const;

  std::shared_ptr<bt::Peripheral> peripheral;
  std::optional<std::string> name;
  std::optional<std::string> macAddress;
  int eBootState = eBootStateApplication;
  CBLEDevice_t cBleDevice{};
  std::shared_ptr<COTAUObject> otauObject;
  std::shared_ptr<CIMUObject> imuObject;
};

class IMUController final : public bt::CentralDelegate,
                            public bt::PeripheralDelegate,
                            public std::enable_shared_from_this<IMUController> {
 public:
  // Sleeps of the update procedure; answers false when the controller closed
  // meanwhile. Tests put a recording function without delay in its place.
  using SleepFunction = std::function<bool(std::chrono::milliseconds)>;

  static std::shared_ptr<IMUController> initWithCallback(BLENotificationFunc_t notify, void* userData);
  IMUController(BLENotificationFunc_t notify, void* userData);
  ~IMUController() override;

  void setImagePathCallback(BLEImagePathFunc_t callback);
  // BLEUninitialize: no callback reaches the host after this returns; the
  // scan stops, connections are dropped and update workers end.
  void close();
  bool isClosed() const { return m_bClosed.load(std::memory_order_acquire); }
  void setSleepFunction(SleepFunction sleep);

  // ---- discovery and connection
  int getState() const;
  bool startScanDeviceScanningWithTimeout(unsigned timeoutSeconds, int* error);
  void stopScanning();
  int numberOfScannedDevices();
  // BLEGetDevicesList: false when count exceeds the list (or is negative).
  bool takeScannedDevices(CBLEDevice_t* out, int count);
  void clearScannedList();
  void clearKnownList();
  void connectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral, BLEDataFunc_t callback, void* analyzer,
                         void* userData);
  bool disconnectPeripheralDevice(const std::shared_ptr<bt::Peripheral>& peripheral);
  // The peripheral a record names, when this controller handed it out; never
  // dereferences the record's pointer.
  std::shared_ptr<bt::Peripheral> peripheralForRecord(const CBLEDevice_t* record);

  // ---- tracker protocol (none of these does anything without a connection object)
  bool hasConnectionObject(const std::shared_ptr<bt::Peripheral>& peripheral);
  // The setters keep the byte; with sendNow they write the parameter packet and
  // answer whether it could be written.
  bool setTrackRate(std::uint8_t rate, bool sendNow, const std::shared_ptr<bt::Peripheral>& peripheral);
  bool setStandByTimeOut(std::uint8_t timeout, bool sendNow, const std::shared_ptr<bt::Peripheral>& peripheral);
  bool toggleIdentification(std::uint8_t on, bool sendNow, const std::shared_ptr<bt::Peripheral>& peripheral);
  // False when the parameter characteristic was not discovered.
  bool startReceivingIMUDataFromDevice(const std::shared_ptr<bt::Peripheral>& peripheral);
  bool setDeviceName(const std::shared_ptr<bt::Peripheral>& peripheral, const char* name);
  bool writeGenericValue(const std::vector<std::uint8_t>& value, const std::shared_ptr<bt::Peripheral>& peripheral);
  void getFirmwareVersion(const std::shared_ptr<bt::Peripheral>& peripheral, BLEFirmwareVersionFunc_t callback,
                          void* userData);
  void getBatteryLevel(const std::shared_ptr<bt::Peripheral>& peripheral, BLEBatteryLevelFunc_t callback,
                       void* userData);
  void getSDFWVersion(const std::shared_ptr<bt::Peripheral>& peripheral, BLESDVersionFunc_t callback, void* userData);

  // ---- firmware update
  bool updatePeripheralFirmware(const std::shared_ptr<bt::Peripheral>& peripheral, const char* imagePath,
                                BLEOTAUStatusFunc_t statusCallback, void* userData);
  void stopAllOtauDevices();

  // ---- platform delegates (main queue)
  void centralDidUpdateState(bt::CentralState state) override;
  void didDiscoverPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                             const bt::AdvertisementData& advertisement, int rssi) override;
  void didConnectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral) override;
  void didDisconnectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                               const std::optional<bt::Error>& error) override;
  void didDiscoverServices(const std::shared_ptr<bt::Peripheral>& peripheral,
                           const std::optional<bt::Error>& error) override;
  void didDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& peripheral,
                                  const std::shared_ptr<bt::Service>& service,
                                  const std::optional<bt::Error>& error) override;
  void didUpdateValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                      const std::shared_ptr<bt::Characteristic>& characteristic, const std::vector<std::uint8_t>& value,
                      const std::optional<bt::Error>& error) override;
  void didUpdateNotificationState(const std::shared_ptr<bt::Peripheral>& peripheral,
                                  const std::shared_ptr<bt::Characteristic>& characteristic,
                                  const std::optional<bt::Error>& error) override;

  // Look-ups (m_lock held by the caller).
  std::shared_ptr<BLEDeviceObject> findDevice(const std::shared_ptr<bt::Peripheral>& peripheral) const;
  std::shared_ptr<BLEDeviceObject> findOTAUDevice(const std::shared_ptr<bt::Peripheral>& peripheral) const;
  std::vector<std::shared_ptr<BLEDeviceObject>> OTAUDevices() const;

  // For tests: copies of the lists.
  std::vector<std::shared_ptr<BLEDeviceObject>> knownDevices();
  std::vector<std::shared_ptr<BLEDeviceObject>> scannedDevices();

 private:
  static bool isServiceSupported(const bt::Uuid& uuid);
  void sendEvent(int event, void* data);
  void scanTimedOut();
  void addDevice(const std::shared_ptr<BLEDeviceObject>& device, bool offerUpdateObject);
  void addKnownDevice(const std::shared_ptr<BLEDeviceObject>& device);        // m_lock held
  void addToScannedDeviceList(const std::shared_ptr<BLEDeviceObject>& device);  // m_lock held
  std::shared_ptr<CIMUObject> connectionOf(const std::shared_ptr<bt::Peripheral>& peripheral,
                                           CBLEDevice_t* record = nullptr, int* state = nullptr,
                                           std::shared_ptr<COTAUObject>* otau = nullptr);
  void write(const std::shared_ptr<bt::Peripheral>& peripheral, const std::shared_ptr<bt::Characteristic>& c,
             std::span<const std::uint8_t> bytes);
  bool sendIMUParams(const std::shared_ptr<bt::Peripheral>& peripheral);

  // Value handlers (main thread).
  void handleOTAUAnswer(const std::shared_ptr<bt::Peripheral>& peripheral, const bt::Uuid& uuid,
                        const std::vector<std::uint8_t>& value);
  void decodeOrientation(const std::shared_ptr<bt::Peripheral>& peripheral, const std::vector<std::uint8_t>& value);
  void softwareRevisionAnswer(const std::shared_ptr<bt::Peripheral>& peripheral, const std::vector<std::uint8_t>& value);
  void batteryAnswer(const std::shared_ptr<bt::Peripheral>& peripheral, const std::vector<std::uint8_t>& value);
  void firmwareRevisionAnswer(const std::shared_ptr<bt::Peripheral>& peripheral,
                              const std::vector<std::uint8_t>& value);

  // Update procedure.
  bool handleOTAUCharacteristicsForPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                                              const std::shared_ptr<bt::Service>& service,
                                              const std::optional<bt::Error>& error);
  void runUpdateWorker(const std::shared_ptr<bt::Peripheral>& peripheral, const std::shared_ptr<COTAUObject>& otau);
  bool readVersionForUpdate(const std::shared_ptr<bt::Peripheral>& peripheral,
                            const std::shared_ptr<COTAUObject>& otau, const bt::Uuid& uuid);
  void doOTAU(const std::shared_ptr<bt::Peripheral>& peripheral, const std::shared_ptr<COTAUObject>& otau);
  enum class WaitResult { answered, failed, stopped, closed };
  WaitResult waitForAnswer(const std::shared_ptr<COTAUObject>& otau);
  bool waitUntillDone(const std::shared_ptr<bt::Peripheral>& peripheral, const std::shared_ptr<COTAUObject>& otau);
  void resetOTAUObject(const std::shared_ptr<bt::Peripheral>& peripheral, const std::shared_ptr<COTAUObject>& otau);
  void postStatus(const std::shared_ptr<COTAUObject>& otau, int state, float percentage);
  void callStatusCallbackWithPercentageComplete(const std::shared_ptr<COTAUObject>& otau, float percentage);
  void sendOTAUStateSuccess(const std::shared_ptr<COTAUObject>& otau, int state);
  // Drops the updated tracker's device object from the known list: the object
  // of the boot loader that still holds this update (the tracker restarting
  // in application mode, or a newer update, are left alone).
  void removeUpdatedDevice(const std::shared_ptr<bt::Peripheral>& peripheral,
                           const std::shared_ptr<COTAUObject>& otau);
  bool sleepFor(std::chrono::milliseconds duration);
  bool stopRequested();

  std::unique_ptr<bt::Central> m_centralManager;
  std::vector<std::shared_ptr<BLEDeviceObject>> m_aBLEScannedDevices;
  std::vector<std::shared_ptr<BLEDeviceObject>> m_aKnownDevices;
  std::map<const bt::Peripheral*, std::shared_ptr<bt::Peripheral>> m_peripherals;
  BLENotificationFunc_t m_hNotification;
  void* m_pUserData;
  BLEImagePathFunc_t m_hGetImagePathCall = nullptr;
  std::vector<std::shared_ptr<kelto::host::dispatch::Timer>> m_timers;  // m_timer and its predecessors
  mutable std::mutex m_lock;
  std::mutex m_updateDevicesListLock;
  mutable std::mutex m_monitor;
  bool m_bContinousScan = false;
  bool m_bShouldStopAllOTAU = false;
  std::string m_strOtauFilePath;
  BLEOTAUStatusFunc_t m_hStatusCallback = nullptr;
  std::vector<std::weak_ptr<COTAUObject>> m_runningUpdates;  // m_monitor; woken by stop and close
  SleepFunction m_sleep;                                     // m_monitor
  std::atomic<bool> m_bClosed{false};
  std::mutex m_closeMutex;
  std::condition_variable m_closeCondition;
};
