// Firmware update over the air: the restart into the boot loader (main
// thread), the claim of the boot loader's characteristics, and the worker
// that streams the image and reports progress to the main queue.
#include "IMUController.h"

#include "BLELog.h"

#include <algorithm>

using namespace blelink;
namespace dispatch = kelto::host::dispatch;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const bt::Uuid& controlPointUuid() { return slotUuid(kSlotUpdateControlPoint); }
const bt::Uuid& packetUuid() { return slotUuid(kSlotUpdatePacket); }
const bt::Uuid& softwareRevisionUuid() { return slotUuid(kSlotSoftwareRevision); }
const bt::Uuid& firmwareRevisionUuid() { return slotUuid(kSlotFirmwareRevision); }

// These four characteristics make up an update. handleOTAUCharacteristicsForPeripheral starts a
// worker only once all four are stored.
bool isUpdateCharacteristic(const bt::Uuid& uuid) {
  return uuid == controlPointUuid() || uuid == packetUuid() || uuid == softwareRevisionUuid() ||
         uuid == firmwareRevisionUuid();
}

// The look-up is done under the update object's mutex. It returns null when the characteristic is
// not stored, which write then treats as a no-op.
std::shared_ptr<bt::Characteristic> characteristicOf(const std::shared_ptr<COTAUObject>& otau, const bt::Uuid& uuid) {
  std::lock_guard lock(otau->m_mutex);
  auto it = otau->m_characteristicDict.find(uuid);
  return it == otau->m_characteristicDict.end() ? nullptr : it->second;
}

}  // namespace

// ---- start (main thread) ----------------------------------------------------------------

bool IMUController::updatePeripheralFirmware(const std::shared_ptr<bt::Peripheral>& peripheral, const char* imagePath,
                                             BLEOTAUStatusFunc_t statusCallback, void* userData) {
  {
    std::lock_guard lock(m_monitor);
    // Clearing the flag keeps an earlier stopAllOtauDevices from ending this new update at its
    // first wait.
    m_bShouldStopAllOTAU = false;
  }
  // The whole image is checked before the tracker is sent into its boot
  // loader, so a bad file never leaves it there.
  std::string error;
  // This load only validates the file. doOTAU loads the image again from the path stored on the
  // update object.
  if (!loadFirmwareImage(imagePath, error)) {
    BLELog("Firmware update not started: %s", error.c_str());
    return false;
  }
  std::shared_ptr<CIMUObject> connection;
  {
    // The locks are taken in the order the header requires: the update-list lock first, then
    // m_lock.
    std::lock_guard updateLock(m_updateDevicesListLock);
    std::lock_guard lock(m_lock);
    auto device = findDevice(peripheral);
    if (!device) {
      BLELog("Firmware update not started: the tracker is no longer known");
      return false;
    }
    // A new update object replaces any earlier one on the device. It holds a copy of the device's
    // current record.
    auto otau = std::make_shared<COTAUObject>(peripheral, device->cBleDevice);
    otau->m_hStatusCallback = statusCallback;
    otau->m_pUserData = userData;
    otau->m_strImagePath = imagePath;
    device->otauObject = otau;
    std::erase(m_aKnownDevices, device);
    m_aKnownDevices.push_back(device);
    connection = device->imuObject;
  }
  {
    // These controller-wide copies are used by the worker when the boot loader's update object
    // lacks a callback, user data or path.
    std::lock_guard lock(m_monitor);
    m_strOtauFilePath = imagePath;
    m_hStatusCallback = statusCallback;
    m_pUserData = userData;
  }
  // When this returns false here or at the control-point check, the update object is already
  // attached to the device.
  if (!connection) return false;
  const auto& controlPoint = connection->slot(kSlotUpdateControlPoint);
  if (!controlPoint) {
    BLELog("Firmware update not started: the tracker has no update control point");
    return false;
  }
  // Notifications are enabled before the restart command is written, so the control point's
  // answers can arrive.
  peripheral->setNotifyValue(true, controlPoint);
  const std::uint8_t restart[] = {OTAU_OP_START, 0x00};
  write(peripheral, controlPoint, restart);
  // Blocks the calling thread for up to 5 seconds, or less if the controller closes meanwhile.
  sleepFor(seconds(5));
  // Unless a continuous scan is running, a 10-second scan is started so the tracker can be found
  // again when it advertises as a boot loader.
  if (!m_bContinousScan) {
    int state = 0;
    startScanDeviceScanningWithTimeout(10, &state);
  }
  return true;
}

// ---- claim of a boot loader's characteristics (main thread) -------------------------------

bool IMUController::handleOTAUCharacteristicsForPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                                                           const std::shared_ptr<bt::Service>& service,
                                                           const std::optional<bt::Error>& error) {
  // Returns false on an error, or when this peripheral holds no update object. True means the
  // service was claimed, even if no worker was started.
  if (error) return false;
  std::shared_ptr<COTAUObject> otau;
  {
    std::lock_guard updateLock(m_updateDevicesListLock);
    std::lock_guard lock(m_lock);
    if (OTAUDevices().empty()) return false;
    auto device = findOTAUDevice(peripheral);
    if (!device || !device->otauObject) return false;
    otau = device->otauObject;
  }
  for (const auto& characteristic : service->characteristics()) {
    // Other characteristics of the service are skipped. The map is keyed by UUID, so a repeated
    // discovery overwrites an entry instead of adding one.
    if (!isUpdateCharacteristic(characteristic->uuid())) continue;
    {
      std::lock_guard lock(otau->m_mutex);
      otau->m_characteristicDict[characteristic->uuid()] = characteristic;
    }
    if (characteristic->uuid() == controlPointUuid()) peripheral->setNotifyValue(true, characteristic);
  }
  bool start = false;
  {
    std::lock_guard lock(otau->m_mutex);
    // The in-progress flag is set under the mutex, so repeated discovery callbacks start at most
    // one worker for this update object.
    if (otau->m_characteristicDict.size() >= 4 && !otau->m_bOTAUinProgress) {
      otau->m_bOTAUinProgress = true;
      start = true;
    }
  }
  // When the controller is closed, the flag stays set and no worker starts.
  if (start && !isClosed()) {
    {
      std::lock_guard lock(m_monitor);
      // Expired entries are pruned first. Registering here lets stopAllOtauDevices and close wake
      // this worker's waits.
      std::erase_if(m_runningUpdates, [](const auto& w) { return w.expired(); });
      m_runningUpdates.push_back(otau);
    }
    // The worker's closure keeps the controller alive for as long as the worker runs.
    auto self = shared_from_this();
    dispatch::globalQueue(dispatch::Priority::background).async([self, peripheral, otau] {
      self->runUpdateWorker(peripheral, otau);
    });
  }
  return true;
}

// ---- answers (main thread) -------------------------------------------------------------

void IMUController::handleOTAUAnswer(const std::shared_ptr<bt::Peripheral>& peripheral, const bt::Uuid& uuid,
                                     const std::vector<std::uint8_t>& value) {
  if (uuid != controlPointUuid()) return;
  std::shared_ptr<COTAUObject> otau;
  {
    std::lock_guard updateLock(m_updateDevicesListLock);
    std::lock_guard lock(m_lock);
    if (OTAUDevices().empty()) return;
    auto device = findOTAUDevice(peripheral);
    if (!device || !device->otauObject) return;
    otau = device->otauObject;
  }
  // Only response packets count. For example, {response, op, 0x01} is success, {response, op,
  // 0x06} is failure, and a two-byte answer is a failure.
  if (value.empty() || value[0] != OTAU_OP_RESPONSE) return;
  std::lock_guard lock(otau->m_mutex);
  // An answer from a peripheral whose identifier differs from the update's own identifier is
  // ignored.
  if (otau->m_identifier != peripheral->identifier()) return;
  otau->m_bConditionHappened = true;
  // A truncated answer counts as a failure rather than leaving the worker waiting.
  otau->m_bOTAUFailed = value.size() < 3 || value[2] != 0x01;
  otau->m_conditionA.notify_all();
}

void IMUController::didUpdateNotificationState(const std::shared_ptr<bt::Peripheral>& peripheral,
                                               const std::shared_ptr<bt::Characteristic>& characteristic,
                                               const std::optional<bt::Error>& error) {
  // Only a failed notification change on the control point matters here. raise(true) then makes
  // the worker's wait return failed.
  if (!error || characteristic->uuid() != controlPointUuid()) return;
  std::shared_ptr<COTAUObject> otau;
  {
    std::lock_guard lock(m_lock);
    if (auto device = findDevice(peripheral)) otau = device->otauObject;
  }
  if (otau) otau->raise(true);
}

// ---- the worker -------------------------------------------------------------------------

bool IMUController::sleepFor(milliseconds duration) {
  // The sleep function is copied under m_monitor and called without it. The closed check
  // afterwards makes a test function report a close as well.
  SleepFunction sleep;
  {
    std::lock_guard lock(m_monitor);
    sleep = m_sleep;
  }
  if (sleep) return sleep(duration) && !isClosed();
  std::unique_lock lock(m_closeMutex);
  // Returns false when the controller closes during the wait, and true when the full duration
  // passes.
  return !m_closeCondition.wait_for(lock, duration, [this] { return isClosed(); });
}

bool IMUController::stopRequested() {
  std::lock_guard lock(m_monitor);
  return m_bShouldStopAllOTAU;
}

// The flag is set first. Then each live update is notified under its own mutex, so a waiter either
// sees the flag before it waits or is woken after it. Expired entries are skipped.
void IMUController::stopAllOtauDevices() {
  std::vector<std::weak_ptr<COTAUObject>> running;
  {
    std::lock_guard lock(m_monitor);
    m_bShouldStopAllOTAU = true;
    running = m_runningUpdates;
  }
  for (auto& weak : running) {
    if (auto otau = weak.lock()) {
      std::lock_guard lock(otau->m_mutex);
      otau->m_conditionA.notify_all();
    }
  }
}

void IMUController::runUpdateWorker(const std::shared_ptr<bt::Peripheral>& peripheral,
                                    const std::shared_ptr<COTAUObject>& otau) {
  // The state stays -1 when the device is no longer known, and the version-reading branch below
  // runs.
  int state = -1;
  {
    std::lock_guard lock(m_lock);
    if (auto device = findDevice(peripheral)) state = device->eBootState;
  }
  bool askImagePath = false;
  // In the boot-loader state, missing fields are filled from the controller's copies. The host is
  // asked for a path only if the object is still incomplete. Every other state reads both versions
  // and then asks.
  if (state == eBootStateBootLoader) {
    std::lock_guard lock(otau->m_mutex);
    if (!otau->isComplete()) {
      std::lock_guard monitor(m_monitor);
      otau->m_hStatusCallback = m_hStatusCallback;
      otau->m_pUserData = m_pUserData;
      otau->m_strImagePath = m_strOtauFilePath;
    }
    askImagePath = !otau->isComplete();
  } else {
    if (!characteristicOf(otau, softwareRevisionUuid()) || !characteristicOf(otau, firmwareRevisionUuid())) {
      BLELog("Firmware update: the boot loader offers no version characteristics");
      return;  // stays marked in progress, so no later report starts another worker
    }
    if (!readVersionForUpdate(peripheral, otau, softwareRevisionUuid())) return;
    if (!readVersionForUpdate(peripheral, otau, firmwareRevisionUuid())) return;
    askImagePath = true;
  }
  if (askImagePath) {
    BLEImagePathFunc_t imagePathCall;
    void* userData;
    {
      std::lock_guard monitor(m_monitor);
      imagePathCall = m_hGetImagePathCall;
      userData = m_pUserData;
    }
    std::optional<std::string> sd;
    std::optional<std::string> bl;
    {
      std::lock_guard lock(otau->m_mutex);
      sd = otau->m_sdVersion;
      bl = otau->m_bootLoaderVersion;
    }
    // Missing versions are passed as null pointers. A null path becomes an empty string, so
    // loading it in doOTAU fails and ends the update with a log entry.
    if (imagePathCall && !isClosed()) {
      BLEOTAUStatusFunc_t statusCallback = nullptr;
      const char* path = imagePathCall(sd ? sd->c_str() : nullptr, bl ? bl->c_str() : nullptr, &statusCallback,
                                       userData);
      std::lock_guard lock(otau->m_mutex);
      otau->m_strImagePath = path ? path : "";
      otau->m_hStatusCallback = statusCallback;
      otau->m_pUserData = userData;
    } else {
      BLELog("Firmware update: a boot loader is connected but no image path is known");
    }
  }
  // doOTAU runs even when no path is known. Afterwards this update and any expired entries are
  // unregistered.
  doOTAU(peripheral, otau);
  std::lock_guard lock(m_monitor);
  std::erase_if(m_runningUpdates, [&](const auto& w) { return w.expired() || w.lock() == otau; });
}

bool IMUController::readVersionForUpdate(const std::shared_ptr<bt::Peripheral>& peripheral,
                                         const std::shared_ptr<COTAUObject>& otau, const bt::Uuid& uuid) {
  auto characteristic = characteristicOf(otau, uuid);
  {
    std::lock_guard lock(otau->m_mutex);
    // The flag is cleared before the read, so an earlier answer cannot satisfy this wait. The
    // read's answer raises the condition through softwareRevisionAnswer or firmwareRevisionAnswer.
    otau->m_bConditionHappened = false;
  }
  peripheral->readValue(characteristic);
  switch (waitForAnswer(otau)) {
    case WaitResult::answered:
    case WaitResult::failed:  // a lost link: the transfer's first check reports it
      return true;
    case WaitResult::stopped:
      sendOTAUStateSuccess(otau, eOTAUStopped);
      resetOTAUObject(peripheral, otau);
      return false;
    case WaitResult::closed:
      return false;
  }
  return false;
}

IMUController::WaitResult IMUController::waitForAnswer(const std::shared_ptr<COTAUObject>& otau) {
  std::unique_lock lock(otau->m_mutex);
  // m_monitor is taken inside the update mutex here, the same order runUpdateWorker uses.
  otau->m_conditionA.wait(lock, [&] { return otau->m_bConditionHappened || isClosed() || stopRequested(); });
  // A close wins over an answer. An answer consumes the flag, so the next wait needs a new answer.
  // Stopped is returned only when the stop flag is set and no answer has come.
  if (isClosed()) return WaitResult::closed;
  if (otau->m_bConditionHappened) {
    otau->m_bConditionHappened = false;
    return otau->m_bOTAUFailed ? WaitResult::failed : WaitResult::answered;
  }
  return WaitResult::stopped;
}

bool IMUController::waitUntillDone(const std::shared_ptr<bt::Peripheral>& peripheral,
                                   const std::shared_ptr<COTAUObject>& otau) {
  switch (waitForAnswer(otau)) {
    case WaitResult::answered:
      return true;
    // On failure, the tracker is reset, failure is reported, and its device object is dropped. On
    // a stop, the tracker is reported and then reset. A close reports nothing.
    case WaitResult::failed:
      resetOTAUObject(peripheral, otau);
      sendOTAUStateSuccess(otau, eOTAUFailed);
      removeUpdatedDevice(peripheral, otau);
      return false;
    case WaitResult::stopped:
      sendOTAUStateSuccess(otau, eOTAUStopped);
      resetOTAUObject(peripheral, otau);
      return false;
    case WaitResult::closed:
      return false;
  }
  return false;
}

void IMUController::resetOTAUObject(const std::shared_ptr<bt::Peripheral>& peripheral,
                                    const std::shared_ptr<COTAUObject>& otau) {
  const std::uint8_t activateAndReset[] = {OTAU_OP_ACTIVATE_AND_RESET};
  // Writes the activate-and-reset opcode to the control point. The 5-second pause follows whether
  // or not the controller closes.
  write(peripheral, characteristicOf(otau, controlPointUuid()), activateAndReset);
  sleepFor(seconds(5));
}

void IMUController::doOTAU(const std::shared_ptr<bt::Peripheral>& peripheral,
                           const std::shared_ptr<COTAUObject>& otau) {
  std::string path;
  {
    std::lock_guard lock(otau->m_mutex);
    path = otau->m_strImagePath;
  }
  std::string error;
  // The image is loaded from the path chosen for this update. That path can differ from the file
  // checked in updatePeripheralFirmware.
  const std::optional<FirmwareImage> image = loadFirmwareImage(path.c_str(), error);
  if (!image) {
    BLELog("Firmware update ends: %s", error.c_str());
    return;
  }
  const auto controlPoint = characteristicOf(otau, controlPointUuid());
  const auto packet = characteristicOf(otau, packetUuid());
  auto send = [&](const std::shared_ptr<bt::Characteristic>& c, std::span<const std::uint8_t> bytes) {
    write(peripheral, c, bytes);
  };

  // Each sleep that returns false means the controller closed, and the worker then ends without a
  // status.
  if (!sleepFor(seconds(1))) return;
  const std::uint8_t start[] = {OTAU_OP_START, image->imageType()};
  send(controlPoint, start);
  if (!sleepFor(seconds(1))) return;
  {
    std::unique_lock lock(otau->m_mutex);
    // After the start command, the failure flag can have been set by an error answer or by a
    // failed notification change.
    if (otau->m_bOTAUFailed) {
      lock.unlock();
      sendOTAUStateSuccess(otau, eOTAUFailed);
      return;
    }
  }

  // The size packet is followed by a wait for the tracker's answer, and init packet and image do
  // the same.
  send(packet, image->sizePacket());
  if (!waitUntillDone(peripheral, otau)) return;

  const std::uint8_t initBegin[] = {OTAU_OP_INIT_PARAMS, 0x00};
  const std::uint8_t initEnd[] = {OTAU_OP_INIT_PARAMS, 0x01};
  send(controlPoint, initBegin);
  if (!sleepFor(seconds(1))) return;
  send(packet, image->initPacket());
  if (!sleepFor(seconds(1))) return;
  send(controlPoint, initEnd);
  if (!waitUntillDone(peripheral, otau)) return;

  const std::uint8_t receive[] = {OTAU_OP_RECEIVE_IMAGE};
  send(controlPoint, receive);
  if (!sleepFor(seconds(1))) return;

  const std::uint32_t total = image->totalSize;
  constexpr std::uint32_t kChunk = kOTAUChunkBytes;
  // This is a ceiling division. For example, a total of 1001 bytes in 20-byte chunks gives 50 + 1
  // = 51 chunks.
  const std::uint32_t chunks = total / kChunk + (total % kChunk != 0 ? 1u : 0u);
  const std::span<const std::uint8_t> payload = image->payload();
  for (std::uint32_t i = 0; i < chunks; ++i) {
    if (stopRequested()) {
      sendOTAUStateSuccess(otau, eOTAUStopped);
      resetOTAUObject(peripheral, otau);
      return;
    }
    // Each progress value is reported before its chunk is sent. With 4 chunks, progress runs 0,
    // 25, 50, 75, and the final status carries 100.
    callStatusCallbackWithPercentageComplete(otau, static_cast<float>(i) * 100.0f / static_cast<float>(chunks));
    const std::size_t offset = std::size_t{i} * kOTAUChunkBytes;
    // The last chunk is shorter. For 1001 bytes in 20-byte chunks, the last offset is 1000 and it
    // sends 1 byte.
    send(packet, payload.subspan(offset, std::min<std::size_t>(kOTAUChunkBytes, total - offset)));
    // Chunks are paced 80 ms apart. The failure flag is checked after each one, and a stop request
    // before each one.
    if (!sleepFor(milliseconds(80))) return;
    bool failed;
    {
      std::lock_guard lock(otau->m_mutex);
      failed = otau->m_bOTAUFailed;
    }
    if (failed) {
      sendOTAUStateSuccess(otau, eOTAUFailed);
      return;
    }
  }

  if (!waitUntillDone(peripheral, otau)) return;
  const std::uint8_t validate[] = {OTAU_OP_VALIDATE};
  send(controlPoint, validate);
  if (!waitUntillDone(peripheral, otau)) return;

  const std::uint8_t activate[] = {OTAU_OP_ACTIVATE_AND_RESET};
  send(controlPoint, activate);
  // Waits 10 seconds for the tracker to restart, then reports success and drops the boot loader's
  // device object.
  if (!sleepFor(seconds(10))) return;
  sendOTAUStateSuccess(otau, eOTAUSucceeded);
  removeUpdatedDevice(peripheral, otau);
}

// ---- statuses ------------------------------------------------------------------------------

void IMUController::postStatus(const std::shared_ptr<COTAUObject>& otau, int state, float percentage) {
  BLEOTAUStatusFunc_t callback;
  void* userData;
  CBLEDevice_t record;
  {
    // Callback, user data and record are copied under the mutex, so the queued closure uses no
    // shared fields.
    std::lock_guard lock(otau->m_mutex);
    callback = otau->m_hStatusCallback;
    userData = otau->m_pUserData;
    record = *otau->m_pBLEDevice;
  }
  if (!callback) return;
  std::weak_ptr<IMUController> weak = weak_from_this();
  // Holds only a weak reference, so a pending status does not keep the controller alive. A status
  // is dropped if the controller is gone or closed when it runs.
  dispatch::mainQueue().async([weak, callback, userData, record, state, percentage] {
    auto self = weak.lock();
    if (!self || self->isClosed()) return;
    CBLEOTAUStatus_t status{state, percentage};
    callback(&record, status, userData);
  });
}

void IMUController::callStatusCallbackWithPercentageComplete(const std::shared_ptr<COTAUObject>& otau,
                                                             float percentage) {
  postStatus(otau, eOTAUProgress, percentage);
}

void IMUController::sendOTAUStateSuccess(const std::shared_ptr<COTAUObject>& otau, int state) {
  // Every final status, whether success, failure or stop, carries 100 percent.
  postStatus(otau, state, 100.0f);
}

void IMUController::removeUpdatedDevice(const std::shared_ptr<bt::Peripheral>& peripheral,
                                        const std::shared_ptr<COTAUObject>& otau) {
  std::lock_guard updateLock(m_updateDevicesListLock);
  std::lock_guard lock(m_lock);
  const bt::Uuid id = peripheral->identifier();
  // Matches on both the given peripheral's identifier and this exact update object.
  std::erase_if(m_aKnownDevices, [&](const auto& device) {
    return device->peripheral->identifier() == id && device->otauObject == otau;
  });
}
