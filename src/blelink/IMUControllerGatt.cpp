// The tracker's GATT protocol: the parameter packet that starts the
// orientation stream, commands, the name, the orientation decoder and the
// answers of the version, battery and SD-version reads. Main thread.
#include "IMUController.h"

#include "BLELog.h"

#include <cstring>

using namespace blelink;

namespace {

// Both boot-loader states count here. The answer handlers use this test to send version texts to
// the update object instead of to the host.
bool isBootLoaderState(int state) { return state == eBootStateBootLoader || state == eBootStateBootLoaderAv0; }

}  // namespace

// Copies the record, boot state and update object out while m_lock is held, so callers can use
// them after the lock is released and call host callbacks with no lock held. Returns null when the
// peripheral is unknown, and also when the device is known but has no connection object.
std::shared_ptr<CIMUObject> IMUController::connectionOf(const std::shared_ptr<bt::Peripheral>& peripheral,
                                                        CBLEDevice_t* record, int* state,
                                                        std::shared_ptr<COTAUObject>* otau) {
  std::lock_guard lock(m_lock);
  auto device = findDevice(peripheral);
  if (!device) return nullptr;
  if (record) *record = device->cBleDevice;
  if (state) *state = device->eBootState;
  if (otau) *otau = device->otauObject;
  return device->imuObject;
}

bool IMUController::hasConnectionObject(const std::shared_ptr<bt::Peripheral>& peripheral) {
  return connectionOf(peripheral) != nullptr;
}

// Does nothing when either pointer is null. Callers can therefore pass a characteristic that may
// not have been discovered, such as a missing update characteristic, without checking it first.
// Every write asks for a response.
void IMUController::write(const std::shared_ptr<bt::Peripheral>& peripheral,
                          const std::shared_ptr<bt::Characteristic>& characteristic,
                          std::span<const std::uint8_t> bytes) {
  if (peripheral && characteristic) peripheral->writeValue(bytes, characteristic, bt::WriteType::withResponse);
}

// The packet always carries all three stored bytes. Setters called with sendNow false accumulate,
// and the next send carries them together. True only means the write was issued, not that the
// tracker acknowledged it.
bool IMUController::sendIMUParams(const std::shared_ptr<bt::Peripheral>& peripheral) {
  auto connection = connectionOf(peripheral);
  if (!connection) return false;
  const auto& characteristic = connection->slot(kSlotParams);
  if (!characteristic) {
    BLELog("The tracker has no parameter characteristic; its stream cannot be configured");
    return false;
  }
  const auto packet = paramPacket(connection->m_nTrackRate, connection->m_nStandByTimeOut,
                                  connection->m_nIdentificationToggle);
  write(peripheral, characteristic, packet);
  return true;
}

bool IMUController::setTrackRate(std::uint8_t rate, bool sendNow, const std::shared_ptr<bt::Peripheral>& peripheral) {
  auto connection = connectionOf(peripheral);
  if (!connection) return false;
  connection->m_nTrackRate = rate;
  // True when nothing is sent. False only when sendNow is set and the parameter characteristic is
  // missing. For example, setTrackRate(100, false) followed by setStandByTimeOut(5, true) sends a
  // single packet holding rate 100 and time-out 5.
  return !sendNow || sendIMUParams(peripheral);
}

bool IMUController::setStandByTimeOut(std::uint8_t timeout, bool sendNow,
                                      const std::shared_ptr<bt::Peripheral>& peripheral) {
  auto connection = connectionOf(peripheral);
  if (!connection) return false;
  connection->m_nStandByTimeOut = timeout;
  return !sendNow || sendIMUParams(peripheral);
}

bool IMUController::toggleIdentification(std::uint8_t on, bool sendNow,
                                         const std::shared_ptr<bt::Peripheral>& peripheral) {
  auto connection = connectionOf(peripheral);
  if (!connection) return false;
  connection->m_nIdentificationToggle = on;
  return !sendNow || sendIMUParams(peripheral);
}

// The stream starts when the parameter packet is written. Repeating this call resends the current
// settings.
bool IMUController::startReceivingIMUDataFromDevice(const std::shared_ptr<bt::Peripheral>& peripheral) {
  return sendIMUParams(peripheral);
}

bool IMUController::setDeviceName(const std::shared_ptr<bt::Peripheral>& peripheral, const char* name) {
  auto connection = connectionOf(peripheral);
  // Returns false for a null name as well as for an unknown tracker.
  if (!connection || !name) return false;
  const auto& characteristic = connection->slot(kSlotName);
  if (!characteristic) return false;
  // Writes the raw bytes of the name without its terminating zero.
  write(peripheral, characteristic,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name)));
  return true;
}

bool IMUController::writeGenericValue(const std::vector<std::uint8_t>& value,
                                      const std::shared_ptr<bt::Peripheral>& peripheral) {
  auto connection = connectionOf(peripheral);
  if (!connection) return false;
  const auto& characteristic = connection->slot(kSlotCommand);
  if (!characteristic) {
    BLELog("The tracker has no command characteristic; the command is not sent");
    return false;
  }
  write(peripheral, characteristic, value);
  return true;
}

void IMUController::getFirmwareVersion(const std::shared_ptr<bt::Peripheral>& peripheral,
                                       BLEFirmwareVersionFunc_t callback, void* userData) {
  auto connection = connectionOf(peripheral);
  if (!connection) return;
  // The callback is stored before the read is issued because the answer arrives later through
  // didUpdateValue and softwareRevisionAnswer. If the slot was not discovered, no read is issued
  // and this request gets no answer.
  connection->m_hFirmwareVersionCallback = callback;
  connection->m_pFirmwareVersionUserData = userData;
  if (const auto& c = connection->slot(kSlotSoftwareRevision)) peripheral->readValue(c);
}

void IMUController::getBatteryLevel(const std::shared_ptr<bt::Peripheral>& peripheral,
                                    BLEBatteryLevelFunc_t callback, void* userData) {
  auto connection = connectionOf(peripheral);
  if (!connection) return;
  connection->m_hBatteryLevelCallback = callback;
  connection->m_pbatteryLevelUserData = userData;
  if (const auto& c = connection->slot(kSlotBatteryLevel)) peripheral->readValue(c);
}

void IMUController::getSDFWVersion(const std::shared_ptr<bt::Peripheral>& peripheral, BLESDVersionFunc_t callback,
                                   void* userData) {
  auto connection = connectionOf(peripheral);
  if (!connection) return;
  connection->m_hSDVersionCallBack = callback;
  connection->m_pSDUserData = userData;
  // The SD version is read through the firmware-revision slot. Its answer is handled by
  // firmwareRevisionAnswer.
  if (const auto& c = connection->slot(kSlotFirmwareRevision)) peripheral->readValue(c);
}

// ---- value updates ---------------------------------------------------------------------

void IMUController::didUpdateValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                   const std::shared_ptr<bt::Characteristic>& characteristic,
                                   const std::vector<std::uint8_t>& value, const std::optional<bt::Error>& /*error*/) {
  // Every value is offered to the update handler first, which ignores all but the control point.
  // It is then sent to at most one of the handlers below, chosen by the characteristic's UUID.
  const bt::Uuid& uuid = characteristic->uuid();
  handleOTAUAnswer(peripheral, uuid, value);
  if (uuid == slotUuid(kSlotOrientation)) {
    decodeOrientation(peripheral, value);
  } else if (uuid == slotUuid(kSlotSoftwareRevision)) {
    softwareRevisionAnswer(peripheral, value);
  } else if (uuid == slotUuid(kSlotBatteryLevel)) {
    batteryAnswer(peripheral, value);
  } else if (uuid == slotUuid(kSlotFirmwareRevision)) {
    firmwareRevisionAnswer(peripheral, value);
  }
}

void IMUController::decodeOrientation(const std::shared_ptr<bt::Peripheral>& peripheral,
                                      const std::vector<std::uint8_t>& value) {
  // The timestamp is taken when the value arrives. A value that does not decode is dropped.
  std::optional<Sample> sample = blelink::decodeOrientation(value, sampleTimestampUs());
  if (!sample) return;  // short, or not a finite pose
  {
    // While the notification callback is null, orientation samples are dropped. The check takes
    // m_monitor, which guards that callback.
    std::lock_guard lock(m_monitor);
    if (!m_hNotification) return;
  }
  CBLEDevice_t record{};
  auto connection = connectionOf(peripheral, &record);
  if (!connection || !connection->m_pCallback || isClosed()) return;
  // The length is given in bytes. For example, a sample of 4 floats is passed as 16.
  connection->m_pCallback(&record, sample->data(), static_cast<int>(sizeof(float) * sample->size()),
                          connection->m_pCallbackUserData);
}

void IMUController::softwareRevisionAnswer(const std::shared_ptr<bt::Peripheral>& peripheral,
                                           const std::vector<std::uint8_t>& value) {
  const std::string text = textOfValue(value);
  CBLEDevice_t record{};
  // The state stays -1 when the peripheral is unknown, so neither the boot-loader branch nor the
  // host branch runs.
  int state = -1;
  std::shared_ptr<COTAUObject> otau;
  auto connection = connectionOf(peripheral, &record, &state, &otau);
  // For a tracker in a boot-loader state, the text goes to its update object. Raising the
  // condition then wakes the worker waiting in readVersionForUpdate. Only an application-state
  // tracker with a connection object reports to the host.
  if (!connection || state != eBootStateApplication) {
    if (isBootLoaderState(state) && otau) {
      {
        std::lock_guard lock(otau->m_mutex);
        otau->m_bootLoaderVersion = text;
      }
      otau->raise(std::nullopt);
    }
    return;
  }
  // Text that does not parse into a version is dropped without calling the host.
  const std::optional<std::uint32_t> version = parseSoftwareRevision(text);
  if (!version || !connection->m_hFirmwareVersionCallback || isClosed()) return;
  // The record copied from the device object has its connected flag at 0. The host is told the
  // tracker is connected, since the answer came over a live link.
  record.m_bIsCurrentlyConnected = 1;
  connection->m_hFirmwareVersionCallback(&record, *version, connection->m_pFirmwareVersionUserData);
}

void IMUController::batteryAnswer(const std::shared_ptr<bt::Peripheral>& peripheral,
                                  const std::vector<std::uint8_t>& value) {
  CBLEDevice_t record{};
  auto connection = connectionOf(peripheral, &record);
  // An empty value is ignored. Only the first byte is passed on as the level.
  if (!connection || !connection->m_hBatteryLevelCallback || value.empty() || isClosed()) return;
  record.m_bIsCurrentlyConnected = 1;
  connection->m_hBatteryLevelCallback(&record, value[0], connection->m_pbatteryLevelUserData);
}

void IMUController::firmwareRevisionAnswer(const std::shared_ptr<bt::Peripheral>& peripheral,
                                           const std::vector<std::uint8_t>& value) {
  const std::string text = textOfValue(value);
  CBLEDevice_t record{};
  int state = -1;
  std::shared_ptr<COTAUObject> otau;
  auto connection = connectionOf(peripheral, &record, &state, &otau);
  // Unlike the software-revision answer, a boot-loader text is stored for the update and can still
  // reach the host callback below when a connection object holds one.
  if (isBootLoaderState(state) && otau) {
    {
      std::lock_guard lock(otau->m_mutex);
      otau->m_sdVersion = text;
    }
    otau->raise(std::nullopt);
  }
  if (!connection || !connection->m_hSDVersionCallBack || isClosed()) return;
  record.m_bIsCurrentlyConnected = 1;
  CBLESDVersion_t info{};
  // The info points at the local record, so it is valid only during the callback.
  info.m_pDevice = &record;
  copyText(info.m_szVersion, text);
  connection->m_hSDVersionCallBack(connection->m_pSDUserData, info);
}
