// The simulated radio behind Central: one per process, shared by every
// Central and every simulated peripheral in it (a library that links this
// layer shares it with the program that loads the library).
//
// Nothing happens on its own: tests power the adapter, make peripherals
// advertise, notify and drop links, and every resulting event reaches the
// centrals' queues in a fixed order. A peripheral's GATT server is a
// SimGattHandler that answers reads and writes synchronously.
//
// Thread contract: every function may be called from any thread. Handlers are
// called with the radio lock held (it is recursive), so a handler may call its
// own SimPeripheral (notify, disconnect) but must not wait for another thread
// that uses the radio.
#pragma once

#include "bluetooth.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelto::host::bluetooth {

class SimRadio {
 public:
  // Every Central hears the new state. Leaving poweredOn drops every link
  // (with a connectionLost error), stops the scans and forgets pending
  // connects.
  static void setAdapterState(CentralState state);
  static CentralState adapterState();
};

class SimPeripheral;

// ATT error codes a handler answers with.
namespace att {
inline constexpr std::uint8_t success = 0x00;
inline constexpr std::uint8_t readNotPermitted = 0x02;
inline constexpr std::uint8_t writeNotPermitted = 0x03;
inline constexpr std::uint8_t invalidLength = 0x0D;
inline constexpr std::uint8_t unlikely = 0x0E;
}  // namespace att

class SimGattHandler {
 public:
  virtual ~SimGattHandler() = default;
  virtual std::uint8_t onRead(SimPeripheral& peripheral, const Uuid& characteristic,
                              std::vector<std::uint8_t>& value) = 0;
  virtual std::uint8_t onWrite(SimPeripheral& peripheral, const Uuid& characteristic,
                               std::span<const std::uint8_t> value, bool withResponse) = 0;
  virtual void onSubscriptionChanged(SimPeripheral& /*peripheral*/, const Uuid& /*characteristic*/,
                                     bool /*subscribed*/) {}
  virtual void onConnectionChanged(SimPeripheral& /*peripheral*/, bool /*connected*/) {}
};

struct SimCharacteristicEntry {
  Uuid uuid;
  std::uint32_t properties = 0;
};

struct SimServiceEntry {
  Uuid uuid;
  std::vector<SimCharacteristicEntry> characteristics;
};

class SimPeripheral {
 public:
  // Joins the air, out of range of nothing. `handler` must outlive this object.
  SimPeripheral(Uuid identifier, std::optional<std::string> gapName, std::vector<SimServiceEntry> services,
                SimGattHandler* handler);
  // Leaves the air: every link drops.
  ~SimPeripheral();
  SimPeripheral(const SimPeripheral&) = delete;
  SimPeripheral& operator=(const SimPeripheral&) = delete;

  const Uuid& identifier() const { return identifier_; }
  void setGapName(std::optional<std::string> name);

  // One advertising event: every scanning central hears it, and pending
  // connects to this peripheral complete.
  void advertise(const AdvertisementData& advertisement, int rssi = -50);
  // A notification to every connected central that subscribed to it.
  void notify(const Uuid& characteristic, std::span<const std::uint8_t> value);
  // Link loss on the peripheral's side (every central sees connectionLost).
  void disconnect();
  bool isConnected() const;
  // Out of range (false): links drop and connects stay pending; back in range
  // (true): pending connects complete.
  void setReachable(bool reachable);

  // The next characteristic discoveries answer with an error.
  void setFailCharacteristicDiscovery(bool fail);
  // Changes the GATT database seen by later discoveries.
  void setServices(std::vector<SimServiceEntry> services);

 private:
  friend class detail::Radio;
  friend class detail::CentralCore;
  friend class Peripheral;
  friend class Central;
  friend class SimRadio;
  Uuid identifier_;
  // Guarded by the radio lock.
  std::optional<std::string> gapName_;
  std::vector<SimServiceEntry> services_;
  SimGattHandler* handler_;
  bool failCharacteristicDiscovery_ = false;
};

}  // namespace kelto::host::bluetooth
