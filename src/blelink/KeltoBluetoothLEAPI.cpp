// The exported BLE functions: thin forwarders to the handle's controller.
// Nothing thrown inside the library crosses this boundary.
#include "BLECommon.h"
#include "BLEHandles.h"
#include "BLELog.h"
#include "IMUController.h"

#include <map>
#include <mutex>

using blelink::BLELog;
using blelink::controllerForHandle;

namespace {

// Allocated once and never freed, so the lock is never destroyed, even at process exit; every read
// or write of the handle table takes it.
std::mutex& handlesMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Maps each handle given out to the caller (the controller's own address) to the shared_ptr that
// owns the controller; the entry keeps the controller alive until BLEUninitialize erases it.
std::map<void*, std::shared_ptr<IMUController>>& handles() {
  static auto* table = new std::map<void*, std::shared_ptr<IMUController>>;
  return *table;
}

// Runs the body and turns any exception into a log line plus the caller's failure value, so no
// exception reaches a C caller. Result is spelled out where the failure literal would deduce the
// wrong type, as with nullptr for a void* result.
template <typename Result, typename Body>
Result guarded(Result failure, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    BLELog("BLE call failed: %s", e.what());
  } catch (...) {
    BLELog("BLE call failed");
  }
  return failure;
}

// The peripheral of a record, when the handle is live and handed it out.
struct Target {
  std::shared_ptr<IMUController> controller;
  std::shared_ptr<bt::Peripheral> peripheral;
  // True only when both the controller and the record's peripheral were found.
  explicit operator bool() const { return controller && peripheral; }
};

// A null or unknown handle leaves both members empty, and the peripheral is looked up only once a
// controller exists, so the result can be tested with its bool operator alone.
Target targetOf(void* handle, const CBLEDevice_t* device) {
  Target t;
  t.controller = controllerForHandle(handle);
  if (t.controller) t.peripheral = t.controller->peripheralForRecord(device);
  return t;
}

// Commands need the record itself; a record without a known peripheral has no
// connection object.
int sendCommand(void* handle, const CBLEDevice_t* device, const std::vector<std::uint8_t>& command) {
  // A null record fails before the handle table is touched.
  if (!device) return 0;
  Target t = targetOf(handle, device);
  // Returns 1 only when the handle and record resolve and the controller reports that the write
  // succeeded.
  return t && t.controller->writeGenericValue(command, t.peripheral) ? 1 : 0;
}

}  // namespace

namespace blelink {

// Returns a copy of the shared_ptr taken under the lock, so the controller stays alive for the
// rest of the call even if BLEUninitialize erases its entry meanwhile.
std::shared_ptr<IMUController> controllerForHandle(void* handle) {
  if (!handle) return nullptr;
  std::lock_guard lock(handlesMutex());
  auto it = handles().find(handle);
  return it == handles().end() ? nullptr : it->second;
}

}  // namespace blelink

extern "C" {

BLE_EXPORT void* BLEInitialize(BLENotificationFunc_t notify, BLEImagePathFunc_t imagePath, void* userData) {
  return guarded<void*>(nullptr, [&]() -> void* {
    // If creation or callback setup throws, nothing is registered and guarded returns nullptr.
    auto controller = IMUController::initWithCallback(notify, userData);
    controller->setImagePathCallback(imagePath);
    void* handle = controller.get();
    std::lock_guard lock(handlesMutex());
    handles()[handle] = std::move(controller);
    return handle;
  });
}

// A handle that is unknown or already uninitialized returns 0, so a second call for the same
// handle does nothing.
BLE_EXPORT int BLEUninitialize(void* handle) {
  return guarded(0, [&] {
    std::shared_ptr<IMUController> controller;
    {
      std::lock_guard lock(handlesMutex());
      auto it = handles().find(handle);
      if (it == handles().end()) return 0;
      // The entry is moved out and erased under the lock, but close() runs after the lock is
      // released, so closing never holds the table mutex.
      controller = std::move(it->second);
      handles().erase(it);
    }
    controller->close();
    return 1;
  });
}

BLE_EXPORT int BLEScan(void* handle, unsigned int timeoutSeconds) {
  return guarded(0, [&] {
    auto controller = controllerForHandle(handle);
    if (!controller) return 0;
    // Receives the central's state when the scan is refused; it is used only for the log line.
    int state = 0;
    if (!controller->startScanDeviceScanningWithTimeout(timeoutSeconds, &state)) {
      BLELog("BLEScan: the Bluetooth central is not powered on, state %d", state);
      return 0;
    }
    return 1;
  });
}

BLE_EXPORT int BLEStopScan(void* handle) {
  return guarded(0, [&] {
    auto controller = controllerForHandle(handle);
    if (!controller) return 0;
    controller->stopScanning();
    return 1;
  });
}

BLE_EXPORT int BLEGetStatus(void* handle) {
  // An unknown handle and a thrown exception both report eBLEStateOther.
  return guarded<int>(eBLEStateOther, [&]() -> int {
    auto controller = controllerForHandle(handle);
    return controller ? controller->getState() : eBLEStateOther;
  });
}

BLE_EXPORT int BLEGetNumOfDevices(void* handle) {
  return guarded(0, [&] {
    auto controller = controllerForHandle(handle);
    return controller ? controller->numberOfScannedDevices() : 0;
  });
}

BLE_EXPORT int BLEGetDevicesList(void* handle, CBLEDevice_t* out, int count) {
  return guarded(0, [&] {
    auto controller = controllerForHandle(handle);
    return controller && controller->takeScannedDevices(out, count) ? 1 : 0;
  });
}

BLE_EXPORT void BLEClearDevicesList(void* handle) {
  // guarded needs a result type, so the body returns 0 and the value is dropped; both the scanned
  // and the known lists are cleared.
  guarded(0, [&] {
    if (auto controller = controllerForHandle(handle)) {
      controller->clearScannedList();
      controller->clearKnownList();
    }
    return 0;
  });
}

BLE_EXPORT int BLEConnectDevice(void* handle, const CBLEDevice_t* device, void* analyzer, BLEDataFunc_t dataCallback,
                                void* userData) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    if (!t) return 0;
    // The call returns 1 once the connect request is issued; the outcome does not show in this
    // result.
    t.controller->connectPeripheral(t.peripheral, dataCallback, analyzer, userData);
    return 1;
  });
}

BLE_EXPORT int BLEDisconnectDevice(void* handle, const CBLEDevice_t* device) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    return t && t.controller->disconnectPeripheralDevice(t.peripheral) ? 1 : 0;
  });
}

BLE_EXPORT int BLEStartDevice(void* handle, const CBLEDevice_t* device, int trackRate, int standbyTimeout,
                              int identification) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    if (!t) return 0;
    // When the record's peripheral has no connection object, nothing is sent and the call still
    // returns 1.
    if (!t.controller->hasConnectionObject(t.peripheral)) return 1;
    // Each int keeps only its low byte, so a trackRate of 300 sends 44. Rate, standby timeout and
    // identification are set in that order before data reception starts.
    t.controller->setTrackRate(static_cast<std::uint8_t>(trackRate & 0xFF), false, t.peripheral);
    t.controller->setStandByTimeOut(static_cast<std::uint8_t>(standbyTimeout & 0xFF), false, t.peripheral);
    t.controller->toggleIdentification(static_cast<std::uint8_t>(identification & 0xFF), false, t.peripheral);
    return t.controller->startReceivingIMUDataFromDevice(t.peripheral) ? 1 : 0;
  });
}

BLE_EXPORT int BLESetIdentify(void* handle, const CBLEDevice_t* device, bool on) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    if (!t) return 0;
    // The same no-connection case as in BLEStartDevice returns 1 without sending anything.
    if (!t.controller->hasConnectionObject(t.peripheral)) return 1;
    return t.controller->toggleIdentification(on ? 1 : 0, true, t.peripheral) ? 1 : 0;
  });
}

BLE_EXPORT int BLESetIMUName(void* handle, const CBLEDevice_t* device, const char* name) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    return t && t.controller->setDeviceName(t.peripheral, name) ? 1 : 0;
  });
}

BLE_EXPORT int BLESetAutoCalibration(void* handle, const CBLEDevice_t* device, bool on) {
  return guarded(0, [&] { return sendCommand(handle, device, blelink::autoCalibrationCommand(on)); });
}

BLE_EXPORT int BLESaveCurrentCalibration(void* handle, const CBLEDevice_t* device) {
  return guarded(0, [&] { return sendCommand(handle, device, blelink::saveCalibrationCommand()); });
}

BLE_EXPORT int BLESetStabilizerParams(void* handle, const CBLEDevice_t* device, const float params[4]) {
  return guarded(0, [&] {
    // A null parameter array is rejected before any command is built.
    if (!params) return 0;
    return sendCommand(handle, device, blelink::stabilizerCommand(params));
  });
}

BLE_EXPORT int BLESetMagnetometer(...) { return 0; }

BLE_EXPORT int BLEGetFirmwareVersion(void* handle, const CBLEDevice_t* device, BLEFirmwareVersionFunc_t callback,
                                     void* userData) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    if (!t) return 0;
    // The version arrives through the callback; a result of 1 only means the request was issued.
    t.controller->getFirmwareVersion(t.peripheral, callback, userData);
    return 1;
  });
}

BLE_EXPORT int BLEGetBatteryLevel(void* handle, const CBLEDevice_t* device, BLEBatteryLevelFunc_t callback,
                                  void* userData) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    if (!t) return 0;
    t.controller->getBatteryLevel(t.peripheral, callback, userData);
    return 1;
  });
}

BLE_EXPORT int BLEGetSDVersion(void* handle, const CBLEDevice_t* device, BLESDVersionFunc_t callback,
                               void* userData) {
  return guarded(0, [&] {
    Target t = targetOf(handle, device);
    if (!t) return 0;
    t.controller->getSDFWVersion(t.peripheral, callback, userData);
    return 1;
  });
}

BLE_EXPORT int BLEUpdateFirmware(void* handle, const CBLEDevice_t* device, const char* imagePath,
                                 BLEOTAUStatusFunc_t statusCallback, void* userData) {
  return guarded(0, [&] {
    // A null path is logged as "(null)" and then fails in targetOf or in the controller.
    BLELog("\n********************************\nThe file Path is: %s\n*************************************\n",
           imagePath ? imagePath : "(null)");
    Target t = targetOf(handle, device);
    if (!t) return 0;
    return t.controller->updatePeripheralFirmware(t.peripheral, imagePath, statusCallback, userData) ? 1 : 0;
  });
}

BLE_EXPORT void BLEStopAllFirmwareUpdates(void* handle) {
  guarded(0, [&] {
    // An unknown handle is ignored without a log line.
    if (auto controller = controllerForHandle(handle)) controller->stopAllOtauDevices();
    return 0;
  });
}

}  // extern "C"
