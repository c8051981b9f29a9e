// The BlueZ backend of Central: org.bluez over the D-Bus system bus.
// Internal to this layer; bluetooth.cpp forwards a Central's operations here
// when the Central was made over BlueZ.
//
// Thread contract: the operations may be called from any thread; each one
// is queued to the backend's own thread, which alone talks to the bus, so
// requests and the events they cause keep their order. Results reach the
// Central's delegates through its queue. Fields of the public objects are
// changed under the layer lock (layerMutex), which is never held across a
// bus call.
#pragma once

#include "bluetooth.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelto::host::bluetooth::detail {

// The lock that guards the fields of Peripheral, Service and Characteristic.
std::recursive_mutex& layerMutex();

// Posts one state report to the Central (records it as the reported state).
void reportCentralState(const std::shared_ptr<CentralCore>& core, CentralState state);
// Posts one call of the Central's delegate / a peripheral's delegate.
void postCentralCall(const std::shared_ptr<CentralCore>& core, std::function<void(CentralDelegate&)> call);
void postPeripheralCall(const std::shared_ptr<CentralCore>& core, const std::shared_ptr<Peripheral>& peripheral,
                        std::function<void(PeripheralDelegate&)> call);

class Bluez {
 public:
  enum class Mode { automatic, required };
  // Connects to the system bus and reads org.bluez's objects. Automatic: null
  // unless BlueZ answers with an adapter. Required: never null; without a bus
  // or BlueZ the adapter reads as unsupported (BlueZ appearing later is
  // picked up while the bus is there).
  static std::shared_ptr<Bluez> start(const std::shared_ptr<CentralCore>& core, Mode mode);
  // Disconnects what this Central connected and ends the backend's thread;
  // nothing is delivered afterwards. Not from a delegate call.
  virtual void shutdown() = 0;
  virtual ~Bluez() = default;

  virtual void scan(std::optional<std::vector<Uuid>> services, bool allowDuplicates) = 0;
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;
  virtual void connect(std::shared_ptr<Peripheral> peripheral) = 0;
  virtual void cancel(std::shared_ptr<Peripheral> peripheral) = 0;
  virtual void discoverServices(std::shared_ptr<Peripheral> peripheral, std::optional<std::vector<Uuid>> filter) = 0;
  virtual void discoverCharacteristics(std::shared_ptr<Peripheral> peripheral, std::optional<std::vector<Uuid>> filter,
                                       std::shared_ptr<Service> service) = 0;
  virtual void read(std::shared_ptr<Peripheral> peripheral, std::shared_ptr<Characteristic> characteristic) = 0;
  virtual void write(std::shared_ptr<Peripheral> peripheral, std::shared_ptr<Characteristic> characteristic,
                     std::vector<std::uint8_t> data, WriteType type) = 0;
  virtual void setNotify(std::shared_ptr<Peripheral> peripheral, std::shared_ptr<Characteristic> characteristic,
                         bool enabled) = 0;
};

// Limits on what the radio may hand over; longer fields are dropped.
inline constexpr std::size_t kMaxAttributeValueBytes = 512;  // ATT's longest attribute value
inline constexpr std::size_t kMaxManufacturerBytes = 254;    // one AD structure, company id included
inline constexpr std::size_t kMaxNameBytes = 248;            // GAP device name
inline constexpr std::size_t kMaxServiceUuids = 64;

}  // namespace kelto::host::bluetooth::detail
