// Discovery and connection: adapter state, scanning, advertisement
// recognition, the scanned and known lists, connecting and the ready rule.
#include "IMUController.h"

#include "BLELog.h"

#include <algorithm>

using namespace blelink;
namespace dispatch = kelto::host::dispatch;

// ---- connection, update and device objects -----------------------------------------

CIMUObject::CIMUObject(std::shared_ptr<bt::Peripheral> device, BLEDataFunc_t callback, void* userData, void* analyzer)
    : m_device(std::move(device)),
      m_identifier(m_device->identifier()),
      m_pIMUAnalyzer(analyzer),
      m_pCallbackUserData(userData),
      m_pCallback(callback) {}

// Counts the slots that hold a characteristic. Slots fill across several characteristic-discovery
// callbacks, one per service, so the count includes slots filled by services discovered earlier.
// didDiscoverCharacteristics compares it with kReadySlots to decide readiness.
int CIMUObject::filledSlots() const {
  return static_cast<int>(std::count_if(m_aCharacteristic.begin(), m_aCharacteristic.end(),
                                        [](const auto& c) { return c != nullptr; }));
}

// The record is copied into a block owned by the update object. Later regenerations or overwrites
// of the device object's cBleDevice do not change the record the update keeps.
COTAUObject::COTAUObject(std::shared_ptr<bt::Peripheral> device, const CBLEDevice_t& record)
    : m_device(std::move(device)),
      m_identifier(m_device->identifier()),
      m_pBLEDevice(std::make_unique<CBLEDevice_t>(record)) {}

// A null user data pointer makes the object incomplete, just as a missing status callback or an
// empty image path does.
bool COTAUObject::isComplete() const {
  return m_hStatusCallback != nullptr && m_pUserData != nullptr && !m_strImagePath.empty();
}

// Sets the condition under the mutex before notifying, so a thread that tests the flag while
// holding that mutex cannot miss the wakeup. With no argument, the earlier failure flag is left
// unchanged.
void COTAUObject::raise(std::optional<bool> failed) {
  std::lock_guard lock(m_mutex);
  m_bConditionHappened = true;
  if (failed) m_bOTAUFailed = *failed;
  m_conditionA.notify_all();
}

// Locked because device() may read the peripheral from another thread. addKnownDevice calls this
// when the tracker reappears as a different peripheral.
void COTAUObject::repoint(const std::shared_ptr<bt::Peripheral>& device) {
  std::lock_guard lock(m_mutex);
  m_device = device;
  m_identifier = device->identifier();
}

// Returns a shared_ptr copy made under the lock, so the caller keeps the peripheral even if
// repoint replaces it afterwards.
std::shared_ptr<bt::Peripheral> COTAUObject::device() const {
  std::lock_guard lock(m_mutex);
  return m_device;
}

// The pointer field is the raw peripheral address, the same key that addDevice stores in
// m_peripherals and that peripheralForRecord looks up. Without a MAC, the text buffer keeps its
// earlier contents and only the flag is cleared. The connected flag is reset to 0 on every
// regeneration.
void BLEDeviceObject::generateBledeviceStruct() {
  cBleDevice.m_bleDevicePointer = peripheral.get();
  copyText(cBleDevice.m_szBLEName, name ? std::string_view(*name) : std::string_view("No Name"));
  copyText(cBleDevice.m_szUUID, peripheral->identifier().fullString());
  if (macAddress) {
    copyText(cBleDevice.m_szMacAddress, *macAddress);
    cBleDevice.m_bIsUsingMACAddress = 1;
  } else {
    cBleDevice.m_bIsUsingMACAddress = 0;
  }
  cBleDevice.m_eDeviceState = eBootState;
  cBleDevice.m_bIsCurrentlyConnected = 0;
}

// Diagnostic text: identifier, MAC or "(null)", whether an update object is attached, and whether
// the tracker is in application or any boot-loader state.
std::string BLEDeviceObject::description() const {
  return peripheral->identifier().fullString() + "\n" + macAddress.value_or("(null)") + "\n" +
         (otauObject ? "COTAUObject" : "(null)") + "\n eState = " +
         (eBootState != eBootStateApplication ? "BootLoader:Any" : "Application");
}

// ---- controller -----------------------------------------------------------------------

std::shared_ptr<IMUController> IMUController::initWithCallback(BLENotificationFunc_t notify, void* userData) {
  // make_shared comes first so that a weak_ptr to the controller can be handed to the central as
  // its delegate. The central does not keep the controller alive, and its callbacks run on the
  // main queue.
  auto controller = std::make_shared<IMUController>(notify, userData);
  bt::Central::Options options;
  options.showPowerAlert = true;
  controller->m_centralManager = std::make_unique<bt::Central>(
      std::weak_ptr<bt::CentralDelegate>(controller), dispatch::mainQueue(), options);
  return controller;
}

// Leaves m_centralManager null; until initWithCallback sets it, getState answers eBLEStateOther
// and scanning and connecting do nothing.
IMUController::IMUController(BLENotificationFunc_t notify, void* userData)
    : m_hNotification(notify), m_pUserData(userData) {}

// close is idempotent, so an explicit close followed by destruction does the work once.
IMUController::~IMUController() { close(); }

void IMUController::setImagePathCallback(BLEImagePathFunc_t callback) {
  std::lock_guard lock(m_monitor);
  m_hGetImagePathCall = callback;
}

void IMUController::setSleepFunction(SleepFunction sleep) {
  std::lock_guard lock(m_monitor);
  m_sleep = std::move(sleep);
}

void IMUController::close() {
  // The atomic exchange lets only the first caller continue.
  if (m_bClosed.exchange(true, std::memory_order_acq_rel)) return;
  {
    // Taking and releasing m_closeMutex before notifying ensures a thread that checks the closed
    // flag while holding that mutex is either already waiting or will see the flag.
    std::lock_guard lock(m_closeMutex);
  }
  m_closeCondition.notify_all();
  std::vector<std::weak_ptr<COTAUObject>> running;
  {
    std::lock_guard lock(m_monitor);
    // Cleared under m_monitor, so a sendEvent that copies the pointers afterwards finds null and
    // calls nothing.
    m_hNotification = nullptr;
    m_hStatusCallback = nullptr;
    m_hGetImagePathCall = nullptr;
    m_sleep = nullptr;
    // The weak list is copied so that the update objects are notified without m_monitor held.
    running = m_runningUpdates;
  }
  // Workers waiting for an answer see the close and end.
  for (auto& weak : running) {
    // Updates that have already ended have expired, so they are skipped.
    if (auto otau = weak.lock()) {
      std::lock_guard lock(otau->m_mutex);
      otau->m_conditionA.notify_all();
    }
  }
  // Invalidating the timers stops a pending scan timeout from firing after close.
  for (auto& timer : m_timers) timer->invalidate();
  m_timers.clear();
  // The scan is stopped before the central is destroyed; getState then answers eBLEStateOther.
  if (m_centralManager) {
    m_centralManager->stopScan();
    m_centralManager.reset();
  }
}

// Copies the callback and user data under m_monitor and calls the host without the lock held, so
// the host can call back into the controller from inside the notification.
void IMUController::sendEvent(int event, void* data) {
  BLENotificationFunc_t notify;
  void* userData;
  {
    std::lock_guard lock(m_monitor);
    notify = m_hNotification;
    userData = m_pUserData;
  }
  if (notify && !isClosed()) notify(event, data, userData);
}

bool IMUController::isServiceSupported(const bt::Uuid& uuid) {
  const auto& services = supportedServices();
  return std::find(services.begin(), services.end(), uuid) != services.end();
}

int IMUController::getState() const {
  // Example: after close resets the central, this answers eBLEStateOther rather than the last
  // known state.
  if (!m_centralManager) return eBLEStateOther;
  switch (m_centralManager->state()) {
    case bt::CentralState::poweredOn:
      return eBLEPoweredOn;
    case bt::CentralState::poweredOff:
      return eBLEPoweredOff;
    default:
      return eBLEStateOther;
  }
}

void IMUController::centralDidUpdateState(bt::CentralState state) {
  std::int32_t mapped = eBLEStateOther;
  if (state == bt::CentralState::poweredOn) mapped = eBLEPoweredOn;
  if (state == bt::CentralState::poweredOff) mapped = eBLEPoweredOff;
  // mapped lives on this stack frame, so the pointer handed to the host is valid only during the
  // call.
  sendEvent(eBLEStateChanged, &mapped);
}

bool IMUController::startScanDeviceScanningWithTimeout(unsigned timeoutSeconds, int* error) {
  // With no central, the answer is false and *error is left untouched.
  if (!m_centralManager) return false;
  const bt::CentralState state = m_centralManager->state();
  if (state != bt::CentralState::poweredOn) {
    // error receives the raw bt::CentralState value, not a CBLECentralState_e.
    if (error) *error = static_cast<int>(state);
    return false;
  }
  m_centralManager->scanForPeripherals(std::nullopt, true);
  if (timeoutSeconds > 0) {
    // Drops timers that have fired or been invalidated, so repeated scans do not grow the list.
    std::erase_if(m_timers, [](const auto& t) { return !t->isValid(); });
    // The timer holds only a weak reference; if the controller is gone when the timer fires,
    // nothing happens.
    std::weak_ptr<IMUController> weak = weak_from_this();
    m_timers.push_back(dispatch::Timer::schedule(dispatch::mainQueue(), std::chrono::seconds(timeoutSeconds), false,
                                                 [weak](dispatch::Timer&) {
                                                   if (auto self = weak.lock()) self->scanTimedOut();
                                                 }));
  } else {
    // A zero timeout schedules no timer, so the scan runs until stopScanning or close.
    m_bContinousScan = true;
  }
  return true;
}

void IMUController::scanTimedOut() {
  // A timer that fires after close or without a central neither stops the scan nor sends the
  // event.
  if (isClosed() || !m_centralManager) return;
  m_centralManager->stopScan();
  sendEvent(eBLEScanTimeout, nullptr);
}

void IMUController::stopScanning() {
  if (m_centralManager) m_centralManager->stopScan();
}

// ---- advertisements and the lists -------------------------------------------------------

void IMUController::didDiscoverPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                                          const bt::AdvertisementData& advertisement, int /*rssi*/) {
  std::optional<std::string> name = peripheral->name();
  // The peripheral's own name is preferred; the advertised local name is used only when it has
  // none.
  if (!name) name = advertisement.localName;
  std::span<const std::uint8_t> data;
  // Without manufacturer data, the span stays empty and is still passed to recognition.
  if (advertisement.manufacturerData) data = *advertisement.manufacturerData;
  const std::optional<Recognition> recognized = recognizeAdvertisement(name, data);
  // Advertisements that are not recognized are ignored; they never reach either list.
  if (!recognized) return;
  auto device = std::make_shared<BLEDeviceObject>();
  device->peripheral = peripheral;
  device->name = name;
  device->macAddress = recognized->mac;
  device->eBootState = recognized->state;
  // The record must exist before addDevice, because the update object created there copies
  // cBleDevice.
  device->generateBledeviceStruct();
  // Only trackers in a boot-loader state are offered an update object.
  addDevice(device, recognized->state != eBootStateApplication);
}

void IMUController::addDevice(const std::shared_ptr<BLEDeviceObject>& device, bool offerUpdateObject) {
  // Lock order is m_updateDevicesListLock, then m_lock.
  std::lock_guard updateLock(m_updateDevicesListLock);
  std::lock_guard lock(m_lock);
  const auto& peripheral = device->peripheral;
  // Registers the peripheral so records carrying its address resolve later. Nothing in this file
  // removes entries from m_peripherals.
  m_peripherals[peripheral.get()] = peripheral;
  if (offerUpdateObject) {
    // Creates no new update object when a known boot-loader entry already has this identifier.
    // addKnownDevice below may still replace device->otauObject with the known entry's object.
    const bool updating = std::any_of(m_aKnownDevices.begin(), m_aKnownDevices.end(), [&](const auto& known) {
      return known->eBootState != eBootStateApplication &&
             known->peripheral->identifier() == peripheral->identifier();
    });
    if (!updating) device->otauObject = std::make_shared<COTAUObject>(peripheral, device->cBleDevice);
  }
  if (!m_aBLEScannedDevices.empty()) {
    // Takes the known entry's record, including its MAC text, name and connected flag, but keeps
    // the newly recognized boot state.
    if (auto known = findDevice(peripheral)) {
      const int state = device->eBootState;
      device->cBleDevice = known->cBleDevice;
      device->cBleDevice.m_eDeviceState = state;
    }
  }
  // addKnownDevice runs first because it can fill macAddress from a known entry, and the scanned
  // list then gets the filled value.
  addKnownDevice(device);
  addToScannedDeviceList(device);
}

void IMUController::addToScannedDeviceList(const std::shared_ptr<BLEDeviceObject>& device) {
  // Keeps at most one entry per identifier, and the newest goes last. Example: the list [A, B] and
  // a new A' become [B, A']. A' inherits A's MAC if it has none of its own.
  const bt::Uuid id = device->peripheral->identifier();
  for (auto it = m_aBLEScannedDevices.begin(); it != m_aBLEScannedDevices.end();) {
    if ((*it)->peripheral->identifier() == id) {
      if (!device->macAddress) device->macAddress = (*it)->macAddress;
      it = m_aBLEScannedDevices.erase(it);
    } else {
      ++it;
    }
  }
  m_aBLEScannedDevices.push_back(device);
}

// The MAC text ties a tracker's application-mode appearance to its boot
// loader's, which the radio reports as another peripheral: this is how an
// update asked for in application mode continues in the boot loader.
void IMUController::addKnownDevice(const std::shared_ptr<BLEDeviceObject>& device) {
  // Every known entry with the same identifier or the same MAC is removed and merged into the new
  // one, which is appended.
  const bt::Uuid id = device->peripheral->identifier();
  for (auto it = m_aKnownDevices.begin(); it != m_aKnownDevices.end();) {
    const std::shared_ptr<BLEDeviceObject> known = *it;
    const bool sameMac = device->macAddress && known->macAddress && *device->macAddress == *known->macAddress;
    const bool samePeripheral = known->peripheral->identifier() == id;
    if (!sameMac && !samePeripheral) {
      ++it;
      continue;
    }
    // A MAC is borrowed only from an entry matched by identifier.
    if (!sameMac && !device->macAddress && known->macAddress) device->macAddress = known->macAddress;
    if (known->otauObject) {
      // Example: an application-mode entry with MAC M holds an update object. The boot loader then
      // appears as peripheral P2 with MAC M; the update object is repointed to P2 and the old
      // entry is erased.
      device->otauObject = known->otauObject;
      device->otauObject->repoint(device->peripheral);
    }
    if (!device->imuObject) device->imuObject = known->imuObject;
    it = m_aKnownDevices.erase(it);
  }
  m_aKnownDevices.push_back(device);
}

std::shared_ptr<BLEDeviceObject> IMUController::findDevice(const std::shared_ptr<bt::Peripheral>& peripheral) const {
  // Reads m_aKnownDevices without locking; the callers in this file hold m_lock. If several
  // entries match, the last one wins.
  std::shared_ptr<BLEDeviceObject> found;
  if (!peripheral) return found;
  const bt::Uuid id = peripheral->identifier();
  for (const auto& known : m_aKnownDevices) {
    if (known->peripheral->identifier() == id) found = known;
  }
  return found;
}

std::shared_ptr<BLEDeviceObject> IMUController::findOTAUDevice(
    const std::shared_ptr<bt::Peripheral>& peripheral) const {
  auto device = findDevice(peripheral);
  // A known tracker in application mode counts as not found.
  if (device && device->eBootState != eBootStateApplication) return device;
  return nullptr;
}

std::vector<std::shared_ptr<BLEDeviceObject>> IMUController::OTAUDevices() const {
  std::vector<std::shared_ptr<BLEDeviceObject>> out;
  for (const auto& known : m_aKnownDevices) {
    if (known->eBootState != eBootStateApplication) out.push_back(known);
  }
  return out;
}

std::vector<std::shared_ptr<BLEDeviceObject>> IMUController::knownDevices() {
  std::lock_guard lock(m_lock);
  return m_aKnownDevices;
}

std::vector<std::shared_ptr<BLEDeviceObject>> IMUController::scannedDevices() {
  std::lock_guard lock(m_lock);
  return m_aBLEScannedDevices;
}

int IMUController::numberOfScannedDevices() {
  std::lock_guard lock(m_lock);
  return static_cast<int>(m_aBLEScannedDevices.size());
}

bool IMUController::takeScannedDevices(CBLEDevice_t* out, int count) {
  std::lock_guard lock(m_lock);
  // count may be smaller than the list, but the whole list is cleared. Example: with three scanned
  // and count 2, two are copied and the third is dropped. A count of 0 with a null out only clears
  // the list.
  if (count < 0 || static_cast<std::size_t>(count) > m_aBLEScannedDevices.size()) return false;
  if (count > 0 && !out) return false;
  for (int i = 0; i < count; ++i) {
    auto& device = m_aBLEScannedDevices[static_cast<std::size_t>(i)];
    // Regeneration resets the connected flag to 0 in the copies handed out.
    device->generateBledeviceStruct();
    out[i] = device->cBleDevice;
  }
  m_aBLEScannedDevices.clear();
  return true;
}

void IMUController::clearScannedList() {
  std::lock_guard lock(m_lock);
  m_aBLEScannedDevices.clear();
}

void IMUController::clearKnownList() {
  // Peripherals are collected under the lock and cancelled after it is released. The scanned list
  // and m_peripherals are left unchanged.
  std::vector<std::shared_ptr<bt::Peripheral>> peripherals;
  {
    std::lock_guard lock(m_lock);
    for (const auto& known : m_aKnownDevices) peripherals.push_back(known->peripheral);
    m_aKnownDevices.clear();
  }
  if (!m_centralManager) return;
  for (const auto& p : peripherals) m_centralManager->cancelPeripheralConnection(p);
}

std::shared_ptr<bt::Peripheral> IMUController::peripheralForRecord(const CBLEDevice_t* record) {
  // The stored pointer is only used as a map key and never dereferenced, so an unknown pointer
  // gives null.
  if (!record || !record->m_bleDevicePointer) return nullptr;
  std::lock_guard lock(m_lock);
  auto it = m_peripherals.find(static_cast<const bt::Peripheral*>(record->m_bleDevicePointer));
  return it == m_peripherals.end() ? nullptr : it->second;
}

// ---- connection ---------------------------------------------------------------------------

void IMUController::connectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral, BLEDataFunc_t callback,
                                      void* analyzer, void* userData) {
  if (!m_centralManager) return;
  m_centralManager->connect(peripheral, true);
  // If the peripheral is not a known tracker, the connection object is not kept, and
  // characteristic discovery later reports connect failure with status 1.
  auto connection = std::make_shared<CIMUObject>(peripheral, callback, userData, analyzer);
  {
    std::lock_guard lock(m_lock);
    if (auto device = findDevice(peripheral)) device->imuObject = connection;
  }
  peripheral->setDelegate(std::weak_ptr<bt::PeripheralDelegate>(weak_from_this()));
}

bool IMUController::disconnectPeripheralDevice(const std::shared_ptr<bt::Peripheral>& peripheral) {
  // Answers false when not connected. The disconnect event arrives later through
  // didDisconnectPeripheral.
  if (!m_centralManager || !peripheral->isConnected()) return false;
  m_centralManager->cancelPeripheralConnection(peripheral);
  return true;
}

void IMUController::didConnectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral) {
  // Starts the chain that continues in didDiscoverServices and then didDiscoverCharacteristics.
  peripheral->discoverServices();
}

void IMUController::didDisconnectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                                            const std::optional<bt::Error>& /*error*/) {
  // The record is copied under the lock; the event points at this stack copy. Unknown peripherals
  // produce no event.
  CBLEDevice_t record{};
  bool known = false;
  std::shared_ptr<COTAUObject> otau;
  {
    std::lock_guard lock(m_lock);
    if (auto device = findDevice(peripheral)) {
      device->cBleDevice.m_bIsCurrentlyConnected = 0;
      record = device->cBleDevice;
      otau = device->otauObject;
      known = true;
    }
  }
  // A worker waiting on this tracker would otherwise wait for ever.
  if (otau) {
    std::lock_guard lock(otau->m_mutex);
    // The update fails only when the worker is bound to this same peripheral. Example: after
    // repoint to the boot-loader peripheral, a disconnect of the old application-mode peripheral
    // leaves the update alone.
    if (otau->m_bOTAUinProgress && otau->m_device == peripheral) {
      otau->m_bConditionHappened = true;
      otau->m_bOTAUFailed = true;
      otau->m_conditionA.notify_all();
    }
  }
  if (known) {
    CBLEDeviceEvent_t event{&record, 0};
    sendEvent(eBLEDeviceDisconnected, &event);
  }
}

void IMUController::didDiscoverServices(const std::shared_ptr<bt::Peripheral>& peripheral,
                                        const std::optional<bt::Error>& error) {
  // A discovery error ends the chain silently, with no connect-failed event.
  if (error) return;
  for (const auto& service : peripheral->services()) {
    // Characteristics are discovered only for services that isServiceSupported accepts.
    if (isServiceSupported(service->uuid())) peripheral->discoverCharacteristics(std::nullopt, service);
  }
}

void IMUController::didDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& peripheral,
                                               const std::shared_ptr<bt::Service>& service,
                                               const std::optional<bt::Error>& error) {
  // The update handler runs first; when it takes the callback, connection handling is skipped.
  if (handleOTAUCharacteristicsForPeripheral(peripheral, service, error)) return;
  CBLEDevice_t record{};
  std::shared_ptr<CIMUObject> connection;
  {
    std::lock_guard lock(m_lock);
    if (auto device = findDevice(peripheral)) {
      record = device->cBleDevice;
      connection = device->imuObject;
    }
  }
  // Events 3 and 5 carry the connected flag as 1, even for the zeroed record of an unknown
  // peripheral.
  record.m_bIsCurrentlyConnected = 1;
  if (error) {
    CBLEDeviceEvent_t event{&record, 2};
    sendEvent(eBLEConnectFailed, &event);
    return;
  }
  if (!connection) {
    CBLEDeviceEvent_t event{&record, 1};
    sendEvent(eBLEConnectFailed, &event);
    return;
  }
  for (const auto& characteristic : service->characteristics()) {
    const std::optional<int> slot = slotForCharacteristic(characteristic->uuid());
    if (!slot) continue;
    connection->m_aCharacteristic[static_cast<std::size_t>(*slot)] = characteristic;
    if (slotNotifiesAtDiscovery(*slot)) peripheral->setNotifyValue(true, characteristic);
    // Readiness is reached once the filled-slot count, across all services so far, reaches
    // kReadySlots.
    if (connection->filledSlots() >= kReadySlots) connection->m_bIsCharacteristicsSet = true;
  }
  // Once the flag is set, every later characteristics callback for this connection sends the ready
  // event again.
  if (connection->m_bIsCharacteristicsSet) {
    CBLEDeviceEvent_t event{&record, 0};
    sendEvent(eBLEDeviceReady, &event);
  }
}
