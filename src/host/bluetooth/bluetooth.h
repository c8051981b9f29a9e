// A Bluetooth LE central: adapter state, scanning with advertisement data,
// connections, GATT service and characteristic discovery, reads, writes and
// notifications. It is shaped after what the tracker library needs of the
// platform; every delegate call is delivered on the queue given to the
// Central (the main queue in the tracker library), in the order in which the
// radio produced the events.
//
// Backends, chosen when a Central is made: BlueZ over the D-Bus system bus
// where it offers an adapter, else the simulated radio of sim_radio.h, which
// tests drive deterministically. KELTO_BLUETOOTH_BACKEND="sim" forces the
// simulation, "bluez" forces BlueZ (an absent BlueZ then reads as an
// unsupported adapter). Radio input that breaks the shapes above (malformed
// or oversized advertisement fields and values) is dropped, never passed on.
//
// Thread contract:
// - Central and Peripheral operations may be called from any thread (the
//   tracker library's firmware-update worker writes from its own thread).
// - Delegate methods run only on the Central's queue, never while a lock of
//   this layer is held, so a delegate may call straight back into the layer.
// - Delegates are held weakly: a delegate that has gone away is not called.
// - Once a Central is destroyed nothing more is delivered for it, its links
//   are dropped and its Peripheral objects turn inert (operations do nothing).
#pragma once

#include "dispatch.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::host::bluetooth {

// A 128-bit Bluetooth identifier. 16- and 32-bit short forms ("2A28") stand
// for the Bluetooth base 0000xxxx-0000-1000-8000-00805F9B34FB.
class Uuid {
 public:
  Uuid() = default;
  // Parses "2A28", "0000180A" or "0000A010-4B65-6C74-6F41-7564696F4C74"
  // (either case). Anything else gives nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  // For identifiers written in the code: an invalid text gives the zero Uuid.
  explicit Uuid(std::string_view text);
  static Uuid fromBytes(const std::array<std::uint8_t, 16>& bytes);

  // The short form for identifiers on the Bluetooth base with a 16-bit value
  // ("2A28"), else the full upper-case form.
  std::string str() const;
  // Always the 36-character upper-case form.
  std::string fullString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool isZero() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Adapter states, numbered as the platform numbers them (the tracker library
// logs the raw number).
enum class CentralState : int {
  unknown = 0,
  resetting = 1,
  unsupported = 2,
  unauthorized = 3,
  poweredOff = 4,
  poweredOn = 5,
};

struct AdvertisementData {
  std::optional<std::string> localName;
  std::optional<std::vector<std::uint8_t>> manufacturerData;
  std::vector<Uuid> serviceUuids;
  bool connectable = true;
};

enum class ErrorCode : int {
  notConnected = 1,
  connectionLost = 2,
  attributeError = 3,      // the peripheral refused a read, write or notify request
  notSupported = 4,        // the characteristic lacks the property the request needs
  discoveryFailed = 5,
  adapterOff = 6,
};

struct Error {
  ErrorCode code = ErrorCode::attributeError;
  std::uint8_t attError = 0;  // ATT error code where the peripheral gave one
  std::string description;
};

// Characteristic property bits as GATT defines them.
namespace property {
inline constexpr std::uint32_t read = 0x02;
inline constexpr std::uint32_t writeWithoutResponse = 0x04;
inline constexpr std::uint32_t write = 0x08;
inline constexpr std::uint32_t notify = 0x10;
inline constexpr std::uint32_t indicate = 0x20;
}  // namespace property

enum class WriteType { withResponse, withoutResponse };

class Peripheral;
class Service;
class Central;
class SimPeripheral;
class SimRadio;
namespace detail {
class CentralCore;
class Radio;
class BluezImpl;
}  // namespace detail

class Characteristic {
 public:
  Characteristic(std::shared_ptr<Service> service, Uuid uuid, std::uint32_t properties);
  const Uuid& uuid() const { return uuid_; }
  std::uint32_t properties() const { return properties_; }
  std::shared_ptr<Service> service() const { return service_.lock(); }
  // The last value read or notified.
  std::vector<std::uint8_t> value() const;
  bool isNotifying() const;

 private:
  friend class detail::CentralCore;
  friend class detail::Radio;
  friend class detail::BluezImpl;
  friend class Peripheral;
  friend class Central;
  friend class SimPeripheral;
  friend class SimRadio;
  std::weak_ptr<Service> service_;
  Uuid uuid_;
  std::uint32_t properties_;
  std::vector<std::uint8_t> value_;  // guarded by the radio lock
  bool notifying_ = false;           // guarded by the radio lock
};

class Service {
 public:
  Service(std::weak_ptr<Peripheral> peripheral, Uuid uuid);
  const Uuid& uuid() const { return uuid_; }
  std::shared_ptr<Peripheral> peripheral() const { return peripheral_.lock(); }
  // Empty until the characteristics of the service have been discovered.
  std::vector<std::shared_ptr<Characteristic>> characteristics() const;

 private:
  friend class detail::CentralCore;
  friend class detail::Radio;
  friend class detail::BluezImpl;
  friend class Peripheral;
  friend class Central;
  friend class SimPeripheral;
  friend class SimRadio;
  std::weak_ptr<Peripheral> peripheral_;
  Uuid uuid_;
  std::vector<std::shared_ptr<Characteristic>> characteristics_;  // guarded by the radio lock
};

class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void didDiscoverServices(const std::shared_ptr<Peripheral>& /*peripheral*/,
                                   const std::optional<Error>& /*error*/) {}
  virtual void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& /*peripheral*/,
                                          const std::shared_ptr<Service>& /*service*/,
                                          const std::optional<Error>& /*error*/) {}
  // A read answer or a notification; `value` is what arrived with it.
  virtual void didUpdateValue(const std::shared_ptr<Peripheral>& /*peripheral*/,
                              const std::shared_ptr<Characteristic>& /*characteristic*/,
                              const std::vector<std::uint8_t>& /*value*/, const std::optional<Error>& /*error*/) {}
  virtual void didWriteValue(const std::shared_ptr<Peripheral>& /*peripheral*/,
                             const std::shared_ptr<Characteristic>& /*characteristic*/,
                             const std::optional<Error>& /*error*/) {}
  virtual void didUpdateNotificationState(const std::shared_ptr<Peripheral>& /*peripheral*/,
                                          const std::shared_ptr<Characteristic>& /*characteristic*/,
                                          const std::optional<Error>& /*error*/) {}
  virtual void didUpdateName(const std::shared_ptr<Peripheral>& /*peripheral*/) {}
};

// The central's view of one remote device. The Central keeps one object per
// remote identifier for its whole life, so the pointer is a stable key.
class Peripheral : public std::enable_shared_from_this<Peripheral> {
 public:
  enum class State { disconnected, connecting, connected };

  const Uuid& identifier() const { return identifier_; }
  // The device's GAP name, when it has one.
  std::optional<std::string> name() const;
  State state() const;
  bool isConnected() const { return state() == State::connected; }

  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate);

  // Requests are ignored while not connected (reads, writes and notify
  // changes then report notConnected to the delegate).
  void discoverServices(const std::optional<std::vector<Uuid>>& filter = std::nullopt);
  void discoverCharacteristics(const std::optional<std::vector<Uuid>>& filter,
                               const std::shared_ptr<Service>& service);
  std::vector<std::shared_ptr<Service>> services() const;
  void readValue(const std::shared_ptr<Characteristic>& characteristic);
  void writeValue(std::span<const std::uint8_t> data, const std::shared_ptr<Characteristic>& characteristic,
                  WriteType type);
  void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic);

  Peripheral(std::weak_ptr<detail::CentralCore> core, Uuid identifier);

 private:
  friend class detail::CentralCore;
  friend class detail::Radio;
  friend class detail::BluezImpl;
  friend class Central;
  friend class SimPeripheral;
  friend class SimRadio;
  std::weak_ptr<detail::CentralCore> core_;
  Uuid identifier_;
  // Guarded by the radio lock.
  std::optional<std::string> name_;
  State state_ = State::disconnected;
  std::weak_ptr<PeripheralDelegate> delegate_;
  std::vector<std::shared_ptr<Service>> services_;
};

class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void centralDidUpdateState(CentralState state) = 0;
  virtual void didDiscoverPeripheral(const std::shared_ptr<Peripheral>& /*peripheral*/,
                                     const AdvertisementData& /*advertisement*/, int /*rssi*/) {}
  virtual void didConnectPeripheral(const std::shared_ptr<Peripheral>& /*peripheral*/) {}
  virtual void didDisconnectPeripheral(const std::shared_ptr<Peripheral>& /*peripheral*/,
                                       const std::optional<Error>& /*error*/) {}
};

class Central {
 public:
  struct Options {
    // The platform would ask the user to switch the radio on; kept for the
    // caller's record only.
    bool showPowerAlert = false;
  };

  // The first state report follows on `queue` after construction.
  Central(std::weak_ptr<CentralDelegate> delegate, dispatch::Queue& queue);
  Central(std::weak_ptr<CentralDelegate> delegate, dispatch::Queue& queue, Options options);
  ~Central();
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  // The state last reported to the delegate (unknown before the first report).
  CentralState state() const;

  // Ignored unless the adapter is powered on. No filter: every advertiser.
  // allowDuplicates: every advertisement is reported, else one per peripheral
  // and scan.
  void scanForPeripherals(const std::optional<std::vector<Uuid>>& services, bool allowDuplicates);
  void stopScan();
  bool isScanning() const;

  // Pending until the peripheral is in range (its next advertisement); never
  // times out, as on the platform. A connected peripheral is reported
  // connected again.
  void connect(const std::shared_ptr<Peripheral>& peripheral, bool notifyOnDisconnection = true);
  // Drops the link (or the pending connect); didDisconnectPeripheral follows.
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral);

 private:
  std::shared_ptr<detail::CentralCore> core_;
};

}  // namespace kelto::host::bluetooth
