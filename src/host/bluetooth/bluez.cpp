/*
 * Runs the BlueZ backend of the central over the D-Bus system bus. One backend thread owns a cache
 * of BlueZ's objects, filled by GetManagedObjects at start and kept current by InterfacesAdded,
 * InterfacesRemoved and PropertiesChanged signals, and turns changes in that cache into state,
 * advertisement, connection, service and notification reports. Public operations only post
 * closures onto a task queue, woken through an eventfd, which the thread drains before pumping the
 * sdbus connection; only Peripheral, Service and Characteristic fields are written under
 * layerMutex(). Bluez::start calls open() and then begin(), and shutdown() queues the stop and
 * joins the thread before proxies are released. Asynchronous replies carry a per-device link
 * counter, so answers that belong to a dropped link are discarded.
 */
#include "bluez.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kelto::host::bluetooth::detail {

namespace {

// Bus name and interface names that the backend matches. The object cache is keyed by these
// interface strings.
constexpr const char* kService = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// A connect stays pending like the platform's; BlueZ gives up on its own
// after a while, and the next advertisement of the device tries again.
constexpr auto kConnectTimeout = std::chrono::seconds(60);
// Bound for each GATT call, each Disconnect and the GetManagedObjects that follows a BlueZ
// restart. When it passes, sdbus hands the callback an error, which errorFrom maps.
constexpr auto kCallTimeout = std::chrono::seconds(30);
// Used only by the blocking calls in open(), which hold up the thread that makes the Central.
constexpr auto kStartTimeout = std::chrono::seconds(3);

// Reads one typed property. It gives nullopt when the key is absent or the variant holds another
// type, so a malformed property reads as missing instead of throwing out of a signal handler.
template <typename T>
std::optional<T> get(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  try {
    if (!it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// BlueZ addresses "AA:BB:CC:DD:EE:FF"; nullopt for anything else.
std::optional<std::array<std::uint8_t, 6>> parseAddress(const std::string& text) {
  // 17 characters are six two-digit hex pairs plus five colons.
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Pair i starts at i*3, and its separator sits just before that. For i=1 the code checks
    // text[2] and then reads text[3] and text[4].
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = text[i * 3 + k];
      // Each digit shifts in four bits, so "BC" gives 0xB and then 0xBC.
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

// The platform names a peripheral by a UUID; here it is made from the device
// address, so one device keeps one identifier across runs.
Uuid identifierFor(const std::array<std::uint8_t, 6>& address) {
  // The first ten bytes are a fixed prefix, and bytes 10 to 15 take the six address bytes in text
  // order. Equal addresses therefore always give equal identifiers.
  std::array<std::uint8_t, 16> b{0x42, 0x6C, 0x75, 0x5A, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00};
  std::copy(address.begin(), address.end(), b.begin() + 10);
  return Uuid::fromBytes(b);
}

// Maps BlueZ flag strings onto the GATT property bits and skips any other flag. For example,
// {"read", "notify"} gives 0x12.
std::uint32_t propertiesFromFlags(const std::vector<std::string>& flags) {
  std::uint32_t p = 0;
  for (const std::string& f : flags) {
    if (f == "read") p |= property::read;
    else if (f == "write-without-response") p |= property::writeWithoutResponse;
    else if (f == "write") p |= property::write;
    else if (f == "notify") p |= property::notify;
    else if (f == "indicate") p |= property::indicate;
  }
  return p;
}

// The manufacturer data as the platform hands it over: the company id
// (little-endian) followed by the data. BlueZ keys it by company id; the
// lowest id wins when a device sends several.
std::optional<std::vector<std::uint8_t>> manufacturerData(const Properties& props) {
  // begin() of a std::map holds the smallest key, which is how the lowest company id wins.
  auto dict = get<std::map<std::uint16_t, sdbus::Variant>>(props, "ManufacturerData");
  if (!dict || dict->empty()) return std::nullopt;
  const auto& [company, value] = *dict->begin();
  std::vector<std::uint8_t> data;
  try {
    if (!value.containsValueOfType<std::vector<std::uint8_t>>()) return std::nullopt;
    data = value.get<std::vector<std::uint8_t>>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
  // The two id bytes count against kMaxManufacturerBytes, so a field that is too long is dropped
  // whole, never truncated.
  if (data.size() + 2 > kMaxManufacturerBytes) return std::nullopt;
  // Little-endian id first: company 0x1234 with data {0xAA} gives {0x34, 0x12, 0xAA}.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<std::string> gapName(const Properties& props) {
  auto name = get<std::string>(props, "Name");
  // A name longer than kMaxNameBytes is treated as no name at all.
  if (!name || name->size() > kMaxNameBytes) return std::nullopt;
  return name;
}

// Built from the device's whole cached property set, not only the keys that changed, so each
// report carries the latest known values. connectable keeps its default of true.
AdvertisementData advertisementFrom(const Properties& props) {
  AdvertisementData ad;
  ad.localName = gapName(props);
  ad.manufacturerData = manufacturerData(props);
  if (auto uuids = get<std::vector<std::string>>(props, "UUIDs")) {
    for (const std::string& text : *uuids) {
      // At most kMaxServiceUuids are kept. Texts that do not parse are skipped and take no slot.
      if (ad.serviceUuids.size() >= kMaxServiceUuids) break;
      if (auto u = Uuid::parse(text)) ad.serviceUuids.push_back(*u);
    }
  }
  return ad;
}

// What the central reports for a failed request.
Error errorFrom(const sdbus::Error& e, bool reading) {
  // Checks run in order: BlueZ error-name suffixes first, then any standard D-Bus error (timeouts,
  // missing replies and the like) as a lost connection, then an ATT code quoted in the message,
  // and last the fallback 0x0E. `reading` only picks the code used for NotPermitted.
  const std::string& name = e.getName();
  const std::string& text = e.getMessage();
  // Matches a suffix of the error name, so the prefix in front of the suffix does not matter.
  auto ends = [&](const char* tail) {
    const std::string t(tail);
    return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  if (ends(".NotConnected") || text == "Not connected") return Error{ErrorCode::notConnected, 0, text};
  if (ends(".NotSupported")) return Error{ErrorCode::notSupported, 0, text};
  if (ends(".InvalidValueLength")) return Error{ErrorCode::attributeError, 0x0D, text};
  // The same BlueZ error gets one ATT code for reads and another for writes.
  if (ends(".NotPermitted")) return Error{ErrorCode::attributeError, static_cast<std::uint8_t>(reading ? 0x02 : 0x03), text};
  if (ends(".NotAuthorized")) return Error{ErrorCode::attributeError, 0x08, text};
  if (name.rfind("org.freedesktop.DBus.Error.", 0) == 0) return Error{ErrorCode::connectionLost, 0, text};
  // "Operation failed with ATT error: 0x0e"
  const auto at = text.find("ATT error: 0x");
  if (at != std::string::npos) {
    // at + 13 skips the 13 characters of "ATT error: 0x", so in the example text strtoul parses
    // "0e" as 14. A zero or out-of-range code falls through to the fallback.
    const unsigned long code = std::strtoul(text.c_str() + at + 13, nullptr, 16);
    if (code > 0 && code <= 0xFF) return Error{ErrorCode::attributeError, static_cast<std::uint8_t>(code), text};
  }
  return Error{ErrorCode::attributeError, 0x0E, text.empty() ? name : text};
}

}  // namespace

// Owned through shared_ptr, so the lambda started in begin() keeps the object alive until run()
// returns, even after Bluez::start's caller lets go.
class BluezImpl final : public Bluez, public std::enable_shared_from_this<BluezImpl> {
 public:
  BluezImpl(std::weak_ptr<CentralCore> core, std::unique_ptr<sdbus::IConnection> connection)
      : core_(std::move(core)), connection_(std::move(connection)) {}

  ~BluezImpl() override {
    // Closed only here: post() may write to the eventfd for as long as anyone holds the object.
    if (wake_ >= 0) ::close(wake_);
  }

  // Runs on the starting thread, before the backend's thread exists.
  bool open(Mode mode) {
    // Non-blocking, so the read in run() never stalls. One counter absorbs any number of wake-ups
    // between two polls.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    // Bluez::start returns earlier without a connection in automatic mode, so this path only runs
    // when BlueZ was forced. The result is a backend that just reports unsupported.
    if (!connection_) {
      // No system bus at all: an adapter that is not there.
      state_ = CentralState::unsupported;
      return true;
    }
    try {
      // The matches are added before the snapshot below, so a change made between the snapshot and
      // the subscription is not missed. A floating slot ties each match to the connection's
      // lifetime.
      connection_->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                            "member='NameOwnerChanged',arg0='org.bluez'",
                            [this](sdbus::Message& m) { onNameOwnerChanged(m); }, sdbus::floating_slot);
      connection_->addMatch(std::string("type='signal',sender='org.bluez',interface='") + kObjectManager + "'",
                            [this](sdbus::Message& m) { onObjectManagerSignal(m); }, sdbus::floating_slot);
      connection_->addMatch(std::string("type='signal',sender='org.bluez',interface='") + kProperties +
                                "',member='PropertiesChanged'",
                            [this](sdbus::Message& m) { onPropertiesChanged(m); }, sdbus::floating_slot);
      // A proxy of the bus daemon itself, needed to ask who currently owns the BlueZ name.
      busProxy_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      busProxy_->finishRegistration();
    } catch (const sdbus::Error&) {
      return false;
    }
    try {
      // owner_ receives BlueZ's unique name. fromBluez compares the sender of every later signal
      // with it.
      busProxy_->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withTimeout(kStartTimeout)
          .withArguments(std::string(kService))
          .storeResultsTo(owner_);
      ManagedObjects objects;
      rootProxy()->callMethod("GetManagedObjects")
          .onInterface(kObjectManager)
          .withTimeout(kStartTimeout)
          .storeResultsTo(objects);
      // live=false only fills the cache. Nothing is reported before begin() has posted the first
      // state report.
      for (auto& [path, interfaces] : objects) addInterfaces(path, interfaces, false);
    } catch (const sdbus::Error&) {
      // In forced mode a failed start still yields a backend, because an empty owner makes
      // currentState() report unsupported. Automatic mode gives up so that the caller can choose
      // the simulation instead.
      owner_.clear();
      objects_.clear();
      if (mode == Mode::automatic) return false;
    }
    chooseAdapter();
    // Automatic mode also gives up when BlueZ runs but offers no adapter.
    if (mode == Mode::automatic && adapter_.empty()) return false;
    state_ = currentState();
    // powered_ mirrors state_ for scan(), which reads it on the caller's thread.
    powered_.store(state_ == CentralState::poweredOn);
    return true;
  }

  void begin() {
    // Posted before the thread exists, so the first state report comes before every event the
    // thread produces.
    if (auto core = core_.lock()) reportCentralState(core, state_);
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void shutdown() override {
    post([this] {
      // Runs as a queued task behind all earlier requests. Scanning is stopped and both live and
      // pending links are disconnected before quit_ ends the loop.
      if (!adapter_.empty() && scanning_.exchange(false)) callIgnoringReply(adapter_, kAdapter, "StopDiscovery");
      for (auto& [path, dev] : devices_) {
        if (dev.connected || dev.wantConnect) callIgnoringReply(path, kDevice, "Disconnect");
      }
      quit_ = true;
    });
    if (thread_.joinable()) {
      // When shutdown runs on the backend thread itself, joining it would deadlock, so the thread
      // is detached instead.
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
    // Proxies hold slots of the connection: they go first, on this thread,
    // now that the backend's thread has ended.
    proxies_.clear();
    busProxy_.reset();
  }

  // The powered_ check and the scanning_ store happen on the caller's thread, so isScanning() is
  // true as soon as scan returns, before the task has run.
  void scan(std::optional<std::vector<Uuid>> services, bool allowDuplicates) override {
    if (!powered_.load() || !connection_) return;
    scanning_.store(true);
    post([this, services = std::move(services), allowDuplicates] {
      if (adapter_.empty()) return;
      // A new scan replaces the filter and the duplicate policy and forgets which devices were
      // reported, so each device is reported once more per scan.
      filter_ = services;
      allowDuplicates_ = allowDuplicates;
      seenInScan_.clear();
      // BlueZ's discovery filter: LE transport, DuplicateData following allowDuplicates, and
      // full-form UUIDs when a filter is given. reportAdvertisement filters again on the cached
      // UUIDs.
      Properties filter{{"Transport", sdbus::Variant(std::string("le"))},
                        {"DuplicateData", sdbus::Variant(allowDuplicates)}};
      if (services) {
        std::vector<std::string> uuids;
        for (const Uuid& u : *services) uuids.push_back(u.fullString());
        filter.emplace("UUIDs", sdbus::Variant(uuids));
      }
      try {
        // The filter's reply is ignored. StartDiscovery goes out after it on the same connection,
        // so BlueZ receives the two in that order.
        proxy(adapter_)->callMethodAsync("SetDiscoveryFilter")
            .onInterface(kAdapter)
            .withArguments(filter)
            .uponReplyInvoke([](const sdbus::Error*) {});
        callIgnoringReply(adapter_, kAdapter, "StartDiscovery");
      } catch (const sdbus::Error&) {
      }
    });
  }

  void stopScan() override {
    // exchange makes a repeated stopScan a no-op, so at most one StopDiscovery is queued per scan.
    if (!scanning_.exchange(false)) return;
    post([this] {
      if (!adapter_.empty()) callIgnoringReply(adapter_, kAdapter, "StopDiscovery");
    });
  }

  bool isScanning() const override { return scanning_.load(); }

  void connect(std::shared_ptr<Peripheral> p) override {
    post([this, p] {
      Device* dev = deviceOf(*p);
      // Devices never seen with a usable address, and any adapter state other than poweredOn, make
      // connect do nothing and report nothing.
      if (!dev || state_ != CentralState::poweredOn) return;
      if (dev->connected) {
        postCentral([p](CentralDelegate& d) { d.didConnectPeripheral(p); });
        return;
      }
      // A second connect while one is pending is absorbed here.
      if (dev->wantConnect) return;
      dev->wantConnect = true;
      {
        std::lock_guard lock(layerMutex());
        p->state_ = Peripheral::State::connecting;
      }
      // If this Connect fails or times out, wantConnect stays set and deviceChanged tries again on
      // the device's next advertisement.
      issueConnect(pathOf(*p));
    });
  }

  void cancel(std::shared_ptr<Peripheral> p) override {
    post([this, p] {
      const std::string path = pathOf(*p);
      Device* dev = deviceOf(*p);
      if (!dev) return;
      // A live link is torn down through Disconnect and reported when the reply or the
      // Connected=false property arrives, whichever comes first.
      if (dev->connected) {
        dev->wantConnect = false;
        // cancelled makes the Connected=false path report the drop without an error.
        dev->cancelled = true;
        // The captured link count makes a reply for a link that has already dropped, and perhaps
        // come back, do nothing. linkDown also returns early when the device is not connected, so
        // the reply and the property change cannot both report.
        const std::uint64_t link = dev->link;
        try {
          proxy(path)->callMethodAsync("Disconnect").onInterface(kDevice).withTimeout(kCallTimeout).uponReplyInvoke(
              [this, path, link](const sdbus::Error* e) {
                Device* d = findDevice(path);
                if (!e && d && d->link == link) linkDown(path, std::nullopt);
              });
        } catch (const sdbus::Error&) {
          // If the call cannot even be sent, the link is reported down at once.
          linkDown(path, std::nullopt);
        }
        return;
      }
      // Neither connected nor pending: nothing is reported.
      if (!dev->wantConnect) return;
      dev->wantConnect = false;
      callIgnoringReply(path, kDevice, "Disconnect");
      {
        std::lock_guard lock(layerMutex());
        p->state_ = Peripheral::State::disconnected;
      }
      // A pending connect is dropped and reported at once. No link existed, so there is no error.
      postCentral([p](CentralDelegate& d) { d.didDisconnectPeripheral(p, std::nullopt); });
    });
  }

  void discoverServices(std::shared_ptr<Peripheral> p, std::optional<std::vector<Uuid>> filter) override {
    post([this, p, filter = std::move(filter)] {
      Device* dev = deviceOf(*p);
      if (!dev || !dev->connected) {
        postPeripheral(p, [p](PeripheralDelegate& d) {
          d.didDiscoverServices(p, Error{ErrorCode::notConnected, 0, "not connected"});
        });
        return;
      }
      const std::string path = pathOf(*p);
      // Once BlueZ has resolved services, the answer comes straight from the cache. Otherwise each
      // filter waits in pendingServiceDiscoveries until deviceChanged sees ServicesResolved become
      // true.
      if (get<bool>(devicePropsOf(path), "ServicesResolved").value_or(false)) {
        answerServices(path, filter);
      } else {
        dev->pendingServiceDiscoveries.push_back(filter);
      }
    });
  }

  void discoverCharacteristics(std::shared_ptr<Peripheral> p, std::optional<std::vector<Uuid>> filter,
                               std::shared_ptr<Service> service) override {
    post([this, p, filter = std::move(filter), service] {
      Device* dev = deviceOf(*p);
      // The service's object path comes from answerServices. A Service replaced by a later
      // discovery is no longer in the table and gets discoveryFailed.
      auto sp = servicePaths_.find(service.get());
      std::optional<Error> error;
      if (!dev || !dev->connected) {
        error = Error{ErrorCode::notConnected, 0, "not connected"};
      } else if (sp == servicePaths_.end()) {
        error = Error{ErrorCode::discoveryFailed, 0, "service is gone"};
      } else {
        std::vector<std::shared_ptr<Characteristic>> found;
        // Every cached GattCharacteristic1 object whose Service property equals the service's path
        // counts, so this reads BlueZ's cache and never the device. Each call makes new
        // Characteristic objects that replace the service's list.
        for (auto& [path, interfaces] : objects_) {
          auto it = interfaces.find(kGattCharacteristic);
          if (it == interfaces.end()) continue;
          const Properties& props = it->second;
          if (get<sdbus::ObjectPath>(props, "Service").value_or(sdbus::ObjectPath()) != sp->second) continue;
          auto uuidText = get<std::string>(props, "UUID");
          auto uuid = uuidText ? Uuid::parse(*uuidText) : std::nullopt;
          if (!uuid) continue;
          if (filter && std::find(filter->begin(), filter->end(), *uuid) == filter->end()) continue;
          const std::uint32_t properties =
              propertiesFromFlags(get<std::vector<std::string>>(props, "Flags").value_or(std::vector<std::string>{}));
          auto c = std::make_shared<Characteristic>(service, *uuid, properties);
          // characteristicPaths_ maps an object to its path for requests. characteristicsAt_ maps
          // a path back, held weakly, for notifications; the latest discovery owns a path.
          characteristicPaths_[c.get()] = path;
          characteristicsAt_[path] = c;
          found.push_back(std::move(c));
        }
        std::lock_guard lock(layerMutex());
        service->characteristics_ = std::move(found);
      }
      // Both success and failure are answered, each with the service that was asked about.
      postPeripheral(p, [p, service, error](PeripheralDelegate& d) { d.didDiscoverCharacteristics(p, service, error); });
    });
  }

  void read(std::shared_ptr<Peripheral> p, std::shared_ptr<Characteristic> c) override {
    post([this, p, c] {
      auto answer = [this, p, c](std::vector<std::uint8_t> value, std::optional<Error> error) {
        postPeripheral(p, [p, c, value = std::move(value), error](PeripheralDelegate& d) {
          d.didUpdateValue(p, c, value, error);
        });
      };
      Device* dev = deviceOf(*p);
      auto cp = characteristicPaths_.find(c.get());
      // A characteristic this backend did not discover is also answered with notConnected.
      if (!dev || !dev->connected || cp == characteristicPaths_.end())
        return answer({}, Error{ErrorCode::notConnected, 0, "not connected"});
      if (!(c->properties_ & property::read))
        return answer({}, Error{ErrorCode::notSupported, 0, "characteristic is not readable"});
      const std::string devicePath = pathOf(*p);
      const std::uint64_t link = dev->link;
      try {
        proxy(cp->second)->callMethodAsync("ReadValue")
            .onInterface(kGattCharacteristic)
            .withTimeout(kCallTimeout)
            .withArguments(Properties{})
            .uponReplyInvoke([this, devicePath, link, c, answer](const sdbus::Error* e, std::vector<std::uint8_t> v) {
              // A reply that belongs to a dropped link produces no didUpdateValue at all.
              if (!linkStillUp(devicePath, link)) return;
              if (e) return answer({}, errorFrom(*e, true));
              // Values longer than kMaxAttributeValueBytes are refused with 0x0D, the same code
              // that InvalidValueLength maps to.
              if (v.size() > kMaxAttributeValueBytes)
                return answer({}, Error{ErrorCode::attributeError, 0x0D, "value longer than an attribute"});
              {
                std::lock_guard lock(layerMutex());
                // The value is stored before the answer is posted, so value() already returns it
                // when the delegate runs.
                c->value_ = v;
              }
              answer(std::move(v), std::nullopt);
            });
      } catch (const sdbus::Error& e) {
        answer({}, errorFrom(e, true));
      }
    });
  }

  void write(std::shared_ptr<Peripheral> p, std::shared_ptr<Characteristic> c, std::vector<std::uint8_t> data,
             WriteType type) override {
    post([this, p, c, data = std::move(data), type] {
      const bool withResponse = type == WriteType::withResponse;
      auto answer = [this, p, c, withResponse](std::optional<Error> error) {
        // Writes without response never reach the delegate, not even when they fail.
        if (!withResponse) return;
        postPeripheral(p, [p, c, error](PeripheralDelegate& d) { d.didWriteValue(p, c, error); });
      };
      Device* dev = deviceOf(*p);
      auto cp = characteristicPaths_.find(c.get());
      if (!dev || !dev->connected || cp == characteristicPaths_.end())
        return answer(Error{ErrorCode::notConnected, 0, "not connected"});
      // Each write type needs its own property bit. A characteristic with only write refuses
      // writeWithoutResponse, and the reverse.
      const std::uint32_t needed = withResponse ? property::write : property::writeWithoutResponse;
      if (!(c->properties_ & needed))
        return answer(Error{ErrorCode::notSupported, 0, "characteristic does not take this kind of write"});
      // The length is checked before anything is sent.
      if (data.size() > kMaxAttributeValueBytes)
        return answer(Error{ErrorCode::attributeError, 0x0D, "value longer than an attribute"});
      const std::string devicePath = pathOf(*p);
      const std::uint64_t link = dev->link;
      // BlueZ's "request" type asks for an acknowledged ATT write, and "command" for an
      // unacknowledged one.
      const Properties options{{"type", sdbus::Variant(std::string(withResponse ? "request" : "command"))}};
      try {
        proxy(cp->second)->callMethodAsync("WriteValue")
            .onInterface(kGattCharacteristic)
            .withTimeout(kCallTimeout)
            .withArguments(data, options)
            .uponReplyInvoke([this, devicePath, link, answer](const sdbus::Error* e) {
              if (!linkStillUp(devicePath, link)) return;
              answer(e ? std::optional<Error>(errorFrom(*e, false)) : std::nullopt);
            });
      } catch (const sdbus::Error& e) {
        answer(errorFrom(e, false));
      }
    });
  }

  void setNotify(std::shared_ptr<Peripheral> p, std::shared_ptr<Characteristic> c, bool enabled) override {
    post([this, p, c, enabled] {
      auto answer = [this, p, c](std::optional<Error> error) {
        postPeripheral(p, [p, c, error](PeripheralDelegate& d) { d.didUpdateNotificationState(p, c, error); });
      };
      Device* dev = deviceOf(*p);
      auto cp = characteristicPaths_.find(c.get());
      if (!dev || !dev->connected || cp == characteristicPaths_.end())
        return answer(Error{ErrorCode::notConnected, 0, "not connected"});
      // Either notify or indicate is enough, since StartNotify covers both.
      if (!(c->properties_ & (property::notify | property::indicate)))
        return answer(Error{ErrorCode::notSupported, 0, "characteristic does not notify"});
      const std::string devicePath = pathOf(*p);
      const std::uint64_t link = dev->link;
      try {
        proxy(cp->second)->callMethodAsync(enabled ? "StartNotify" : "StopNotify")
            .onInterface(kGattCharacteristic)
            .withTimeout(kCallTimeout)
            .uponReplyInvoke([this, devicePath, link, c, enabled, answer](const sdbus::Error* e) {
              if (!linkStillUp(devicePath, link)) return;
              if (e) return answer(errorFrom(*e, false));
              {
                std::lock_guard lock(layerMutex());
                // notifying_ changes only on success. notification() relies on it to tell
                // notifications apart from read answers.
                c->notifying_ = enabled;
              }
              answer(std::nullopt);
            });
      } catch (const sdbus::Error& e) {
        answer(errorFrom(e, false));
      }
    });
  }

 private:
  // Per-path connection bookkeeping, touched only on the backend thread. connectInFlight keeps
  // each advertisement from sending another Connect while one awaits its reply. cancelled marks a
  // drop that was asked for.
  struct Device {
    std::shared_ptr<Peripheral> peripheral;
    bool wantConnect = false;
    bool connectInFlight = false;
    bool connected = false;
    bool cancelled = false;
    std::uint64_t link = 0;  // counts link drops: replies of an older link are stale
    std::vector<std::optional<std::vector<Uuid>>> pendingServiceDiscoveries;
  };

  // ---- the backend's thread

  void post(std::function<void()> task) {
    {
      // Only the queue is locked. The eventfd write follows outside the lock and wakes a poll in
      // run().
      std::lock_guard lock(tasksMutex_);
      tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  // Each turn swaps the queued tasks out and runs them without the lock, so tasks may post more.
  // It then drains sdbus's ready messages, which is where signal handlers and reply callbacks run,
  // and finally polls the eventfd and the bus descriptor.
  void run() {
    while (!quit_) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(tasksMutex_);
        batch.swap(tasks_);
      }
      for (auto& task : batch) {
        // One failing task does not stop the rest of the batch or the thread.
        try {
          task();
        } catch (const std::exception&) {
          // A bus call that could not even be sent: the request is lost like
          // one the radio dropped.
        }
      }
      if (quit_) break;
      int timeout = -1;
      pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
      if (connection_) {
        try {
          // processPendingRequest returns true while it handled something, so the loop runs until
          // the connection has nothing ready.
          while (connection_->processPendingRequest()) {
          }
          const auto pd = connection_->getEventLoopPollData();
          fds[1] = pollfd{pd.fd, pd.events, 0};
          timeout = pd.getPollTimeout();
        } catch (const std::exception&) {
          // When poll data cannot be had, the loop retries after 100 ms instead of blocking
          // without end.
          timeout = 100;
        }
      }
      {
        std::lock_guard lock(tasksMutex_);
        // Tasks posted during this turn, for example by handlers, make the poll return
        // immediately.
        if (!tasks_.empty()) timeout = 0;
      }
      ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
      // The read resets the eventfd counter to zero, so the next poll blocks again.
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
      }
    }
  }

  // One proxy per object path, made on first use. The cache entry goes when the object's last
  // interface is removed or BlueZ's owner changes.
  sdbus::IProxy* proxy(const std::string& path) {
    auto it = proxies_.find(path);
    if (it == proxies_.end()) {
      auto p = sdbus::createProxy(*connection_, kService, path);
      p->finishRegistration();
      it = proxies_.emplace(path, std::move(p)).first;
    }
    return it->second.get();
  }
  sdbus::IProxy* rootProxy() { return proxy("/"); }

  // Fire and forget: both a send failure and the reply are ignored.
  void callIgnoringReply(const std::string& path, const char* interface, const char* method) {
    try {
      proxy(path)->callMethodAsync(method).onInterface(interface).withTimeout(kCallTimeout).uponReplyInvoke(
          [](const sdbus::Error*) {});
    } catch (const sdbus::Error&) {
    }
  }

  void postCentral(std::function<void(CentralDelegate&)> call) {
    // core_ is weak, so once the Central is gone nothing more is posted.
    if (auto core = core_.lock()) postCentralCall(core, std::move(call));
  }
  void postPeripheral(const std::shared_ptr<Peripheral>& p, std::function<void(PeripheralDelegate&)> call) {
    if (auto core = core_.lock()) postPeripheralCall(core, p, std::move(call));
  }

  // ---- the object cache

  const Properties& devicePropsOf(const std::string& path) {
    // Shared empty map, so an unknown path reads as a device with no properties.
    static const Properties none;
    auto it = objects_.find(path);
    if (it == objects_.end()) return none;
    auto d = it->second.find(kDevice);
    return d == it->second.end() ? none : d->second;
  }

  Device* findDevice(const std::string& path) {
    auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : &it->second;
  }

  Device* deviceOf(const Peripheral& p) { return findDevice(pathOf(p)); }

  std::string pathOf(const Peripheral& p) {
    auto it = pathById_.find(p.identifier());
    // Unknown identifiers give an empty path, which matches no device and makes findDevice return
    // null.
    return it == pathById_.end() ? std::string() : it->second;
  }

  bool linkStillUp(const std::string& devicePath, std::uint64_t link) {
    Device* d = findDevice(devicePath);
    // True only for the same link that was up when the request was sent. For example, a reply with
    // link 3 after a drop has raised the count to 4 is stale.
    return d && d->connected && d->link == link;
  }

  // The central's object for a device, made on first sight. Devices without
  // a usable address are not offered.
  Device* deviceFor(const std::string& path) {
    // peripherals_ outlives devices_. When BlueZ removes and re-adds a device, or restarts, the
    // same Peripheral object comes back, which keeps the header's stable-key rule. pathById_
    // follows the newest path.
    if (Device* d = findDevice(path)) return d;
    auto address = parseAddress(get<std::string>(devicePropsOf(path), "Address").value_or(""));
    if (!address) return nullptr;
    const Uuid id = identifierFor(*address);
    std::shared_ptr<Peripheral>& p = peripherals_[id];
    if (!p) p = std::make_shared<Peripheral>(core_, id);
    pathById_[id] = path;
    Device& d = devices_[path];
    d.peripheral = p;
    return &d;
  }

  void chooseAdapter() {
    // The current adapter is kept while its Adapter1 interface is still cached. Otherwise the
    // first path in map order that has one is chosen.
    if (!adapter_.empty() && objects_.count(adapter_) && objects_[adapter_].count(kAdapter)) return;
    adapter_.clear();
    for (auto& [path, interfaces] : objects_) {
      if (interfaces.count(kAdapter)) {
        adapter_ = path;
        return;
      }
    }
  }

  CentralState currentState() {
    // BlueZ absent or no adapter both read as unsupported. Otherwise the adapter's Powered
    // property decides.
    if (owner_.empty() || adapter_.empty()) return CentralState::unsupported;
    const bool powered = get<bool>(objects_[adapter_][kAdapter], "Powered").value_or(false);
    return powered ? CentralState::poweredOn : CentralState::poweredOff;
  }

  void updateState() {
    chooseAdapter();
    const CentralState state = currentState();
    // Only changes are reported. The state report is posted before any link drops it causes.
    if (state == state_) return;
    state_ = state;
    powered_.store(state == CentralState::poweredOn);
    if (auto core = core_.lock()) reportCentralState(core, state);
    // Leaving poweredOn drops every live link with adapterOff and clears pending connects.
    // scanning_ is only cleared; no StopDiscovery is sent.
    if (state != CentralState::poweredOn) {
      scanning_.store(false);
      for (auto& [path, dev] : devices_) {
        if (dev.connected) linkDown(path, Error{ErrorCode::adapterOff, 0, "adapter off"});
        if (dev.wantConnect) {
          dev.wantConnect = false;
          std::lock_guard lock(layerMutex());
          dev.peripheral->state_ = Peripheral::State::disconnected;
        }
      }
    }
  }

  void addInterfaces(const std::string& path, const Interfaces& interfaces, bool live) {
    Interfaces& mine = objects_[path];
    for (const auto& [name, props] : interfaces) {
      Properties& target = mine[name];
      // Properties are merged key by key, so a partial update keeps the values it does not name.
      for (const auto& [key, value] : props) target[key] = value;
    }
    if (!live) return;
    if (interfaces.count(kAdapter)) updateState();
    // A device that has just appeared counts as advertising (added=true).
    if (auto it = interfaces.find(kDevice); it != interfaces.end()) deviceChanged(path, it->second, true);
  }

  void removeInterfaces(const std::string& path, const std::vector<std::string>& names) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    for (const std::string& n : names) {
      if (n == kDevice) {
        if (Device* d = findDevice(path); d && d->connected)
          linkDown(path, Error{ErrorCode::connectionLost, 0, "device went away"});
        // The Device record goes, but peripherals_ keeps the Peripheral, so a re-added device gets
        // a fresh record with the same object.
        devices_.erase(path);
      }
      if (n == kGattCharacteristic) characteristicsAt_.erase(path);
      it->second.erase(n);
    }
    if (it->second.empty()) {
      objects_.erase(it);
      // When the last interface of a path is gone, its cached proxy goes too.
      proxies_.erase(path);
    }
    if (std::find(names.begin(), names.end(), kAdapter) != names.end()) updateState();
  }

  // ---- events

  bool fromBluez(const sdbus::Message& m) const { return !owner_.empty() && m.getSender() == owner_; }

  void onNameOwnerChanged(sdbus::Message& m) {
    std::string name, before, after;
    try {
      m >> name >> before >> after;
    } catch (const sdbus::Error&) {
      return;
    }
    // Only the bus daemon's own signal about BlueZ's name counts. Any other sender is ignored.
    if (name != kService || m.getSender() != "org.freedesktop.DBus") return;
    // BlueZ left (or was replaced): every link and object of the old one is gone.
    for (auto& [path, dev] : devices_) {
      if (dev.connected) linkDown(path, Error{ErrorCode::connectionLost, 0, "Bluetooth service went away"});
    }
    devices_.clear();
    objects_.clear();
    characteristicsAt_.clear();
    proxies_.clear();
    owner_ = after;
    // With the cache empty, this reports unsupported. When a new owner appeared, the snapshot
    // below brings the state back.
    updateState();
    if (owner_.empty()) return;
    try {
      rootProxy()->callMethodAsync("GetManagedObjects").onInterface(kObjectManager).withTimeout(kCallTimeout).uponReplyInvoke(
          [this, owner = owner_](const sdbus::Error* e, ManagedObjects objects) {
            if (e || owner != owner_) return;
            for (auto& [path, interfaces] : objects) addInterfaces(path, interfaces, true);
            updateState();
          });
    } catch (const sdbus::Error&) {
    }
  }

  void onObjectManagerSignal(sdbus::Message& m) {
    // Only signals from BlueZ's current unique name are handled. sdbus throws when the payload
    // does not have the expected shape.
    if (!fromBluez(m)) return;
    try {
      const std::string member = m.getMemberName();
      sdbus::ObjectPath path;
      if (member == "InterfacesAdded") {
        Interfaces interfaces;
        m >> path >> interfaces;
        addInterfaces(path, interfaces, true);
      } else if (member == "InterfacesRemoved") {
        std::vector<std::string> names;
        m >> path >> names;
        removeInterfaces(path, names);
      }
    } catch (const sdbus::Error&) {
      // A signal of another shape than BlueZ's: dropped.
    }
  }

  void onPropertiesChanged(sdbus::Message& m) {
    if (!fromBluez(m)) return;
    std::string interface;
    Properties changed;
    try {
      m >> interface >> changed;
    } catch (const sdbus::Error&) {
      return;
    }
    const std::string path = m.getPath();
    auto object = objects_.find(path);
    // Only interfaces already cached are updated. An unknown object arrives whole through
    // InterfacesAdded instead.
    if (object == objects_.end() || !object->second.count(interface)) return;
    Properties& props = object->second[interface];
    for (const auto& [key, value] : changed) props[key] = value;
    // Adapter changes count only for the chosen adapter.
    if (interface == kAdapter && path == adapter_) {
      updateState();
    } else if (interface == kDevice) {
      deviceChanged(path, changed, false);
    } else if (interface == kGattCharacteristic && changed.count("Value")) {
      notification(path, changed);
    }
  }

  void deviceChanged(const std::string& path, const Properties& changed, bool added) {
    // Called with the whole property set for an added device, or with only the changed keys
    // otherwise. The name is refreshed from the cache each time.
    Device* dev = deviceFor(path);
    if (!dev) return;
    const Properties& props = devicePropsOf(path);
    {
      std::lock_guard lock(layerMutex());
      dev->peripheral->name_ = gapName(props);
    }
    if (auto connected = get<bool>(changed, "Connected")) {
      // Connected=true completes only a connect this backend wants. A link made by another program
      // stays unreported.
      if (*connected && dev->wantConnect) linkUp(path);
      if (!*connected && dev->connected)
        linkDown(path, dev->cancelled ? std::nullopt
                                      : std::optional<Error>(Error{ErrorCode::connectionLost, 0, "link lost"}));
    }
    if (get<bool>(changed, "ServicesResolved").value_or(false) && dev->connected) {
      auto pending = std::move(dev->pendingServiceDiscoveries);
      // A moved-from vector is only valid in an unspecified state, so it is cleared before
      // answerServices runs.
      dev->pendingServiceDiscoveries.clear();
      for (auto& filter : pending) answerServices(path, filter);
    }
    // Only these keys count as a fresh advertisement. A change of only Name or Connected does not.
    const bool advertised = added || changed.count("RSSI") || changed.count("ManufacturerData") ||
                            changed.count("ServiceData") || changed.count("UUIDs");
    if (!advertised) return;
    // A pending connect completes on the device's next advertisement.
    if (dev->wantConnect && !dev->connected && !dev->connectInFlight) issueConnect(path);
    // Advertisements are reported only while scanning.
    if (scanning_.load()) reportAdvertisement(path, *dev, props);
  }

  void reportAdvertisement(const std::string& path, Device& dev, const Properties& props) {
    AdvertisementData ad = advertisementFrom(props);
    if (filter_) {
      // The filter is matched against the parsed, capped UUID list. Filter {180A} passes an
      // advertisement with {180F, 180A} and drops one with no UUIDs.
      const bool offered = std::any_of(ad.serviceUuids.begin(), ad.serviceUuids.end(), [&](const Uuid& u) {
        return std::find(filter_->begin(), filter_->end(), u) != filter_->end();
      });
      if (!offered) return;
    }
    const bool seen = seenInScan_.count(path) > 0;
    // Without allowDuplicates, a path is reported once per scan. seenInScan_ is reset by scan().
    if (seen && !allowDuplicates_) return;
    seenInScan_.insert(path);
    // RSSI is a signed 16-bit property; 127 is the platform's "not known".
    int rssi = 127;
    // Clamped to the platform's range, so -130 becomes -127.
    if (auto r = get<std::int16_t>(props, "RSSI")) rssi = std::clamp<int>(*r, -127, 127);
    auto p = dev.peripheral;
    postCentral([p, ad = std::move(ad), rssi](CentralDelegate& d) { d.didDiscoverPeripheral(p, ad, rssi); });
  }

  void issueConnect(const std::string& path) {
    Device* dev = findDevice(path);
    if (!dev) return;
    // Set before sending, and cleared by the reply or by a send failure.
    dev->connectInFlight = true;
    try {
      proxy(path)->callMethodAsync("Connect").onInterface(kDevice).withTimeout(kConnectTimeout).uponReplyInvoke(
          [this, path](const sdbus::Error* e) {
            Device* d = findDevice(path);
            if (!d) return;
            d->connectInFlight = false;
            // The link counts as up only if it is still wanted. A cancel made while Connect was in
            // flight keeps it down.
            if (!e && d->wantConnect) linkUp(path);
          });
    } catch (const sdbus::Error&) {
      dev->connectInFlight = false;
    }
  }

  void linkUp(const std::string& path) {
    Device* dev = findDevice(path);
    // Both the Connected property and the Connect reply can announce the same link. The first one
    // reports and the second returns here.
    if (!dev || dev->connected) return;
    dev->connected = true;
    dev->wantConnect = false;
    dev->cancelled = false;
    auto p = dev->peripheral;
    {
      std::lock_guard lock(layerMutex());
      p->state_ = Peripheral::State::connected;
    }
    postCentral([p](CentralDelegate& d) { d.didConnectPeripheral(p); });
  }

  void linkDown(const std::string& path, std::optional<Error> error) {
    Device* dev = findDevice(path);
    if (!dev || !dev->connected) return;
    dev->connected = false;
    dev->cancelled = false;
    // Bumping link makes every reply still pending for this link stale.
    ++dev->link;
    dev->pendingServiceDiscoveries.clear();
    auto p = dev->peripheral;
    {
      std::lock_guard lock(layerMutex());
      p->state_ = Peripheral::State::disconnected;
      for (auto& service : p->services_) {
        // Notifying flags are reset, so after a reconnection nothing is delivered until notify is
        // enabled again.
        for (auto& c : service->characteristics_) c->notifying_ = false;
      }
    }
    postCentral([p, error](CentralDelegate& d) { d.didDisconnectPeripheral(p, error); });
  }

  void answerServices(const std::string& devicePath, const std::optional<std::vector<Uuid>>& filter) {
    Device* dev = findDevice(devicePath);
    if (!dev) return;
    auto p = dev->peripheral;
    std::vector<std::shared_ptr<Service>> found;
    // Every cached GattService1 whose Device property is this device's path counts. Each call
    // makes new Service objects, which carry no characteristics until discoverCharacteristics.
    for (auto& [path, interfaces] : objects_) {
      auto it = interfaces.find(kGattService);
      if (it == interfaces.end()) continue;
      if (get<sdbus::ObjectPath>(it->second, "Device").value_or(sdbus::ObjectPath()) != devicePath) continue;
      auto uuidText = get<std::string>(it->second, "UUID");
      auto uuid = uuidText ? Uuid::parse(*uuidText) : std::nullopt;
      if (!uuid) continue;
      if (filter && std::find(filter->begin(), filter->end(), *uuid) == filter->end()) continue;
      auto service = std::make_shared<Service>(p, *uuid);
      servicePaths_[service.get()] = path;
      found.push_back(std::move(service));
    }
    {
      std::lock_guard lock(layerMutex());
      // Old Service objects are no longer reachable through the peripheral;
      // forget their paths so the table does not grow with reconnections.
      for (auto& old : p->services_) servicePaths_.erase(old.get());
      p->services_ = found;
    }
    postPeripheral(p, [p](PeripheralDelegate& d) { d.didDiscoverServices(p, std::nullopt); });
  }

  void notification(const std::string& path, const Properties& changed) {
    auto it = characteristicsAt_.find(path);
    if (it == characteristicsAt_.end()) return;
    // Held weakly, so a characteristic that no one holds any more, or that a newer discovery
    // replaced, yields nothing.
    auto c = it->second.lock();
    if (!c) return;
    auto service = c->service();
    auto p = service ? service->peripheral() : nullptr;
    if (!p) return;
    Device* dev = deviceOf(*p);
    // Values arriving for a device that is not connected here are ignored.
    if (!dev || !dev->connected) return;
    {
      std::lock_guard lock(layerMutex());
      if (!c->notifying_) return;  // a read's answer, or not ours
    }
    auto value = get<std::vector<std::uint8_t>>(changed, "Value");
    // Oversized values are dropped without a report.
    if (!value || value->size() > kMaxAttributeValueBytes) return;
    {
      std::lock_guard lock(layerMutex());
      c->value_ = *value;
    }
    postPeripheral(p, [p, c, v = std::move(*value)](PeripheralDelegate& d) { d.didUpdateValue(p, c, v, std::nullopt); });
  }

  // Weak, so the backend never keeps the central's core alive.
  std::weak_ptr<CentralCore> core_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> busProxy_;
  std::thread thread_;
  // eventfd that post() bumps to wake the poll in run(). It is -1 until open() makes it.
  int wake_ = -1;
  // Guards tasks_ only. Everything below the next comment belongs to the backend thread.
  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  // Atomic, since scan(), stopScan() and isScanning() use it from caller threads.
  std::atomic<bool> scanning_{false};
  std::atomic<bool> powered_{false};

  // The backend's thread only (and open() before it starts).
  bool quit_ = false;
  std::string owner_;  // BlueZ's unique bus name: signals from anyone else are ignored
  // Mirror of BlueZ's object tree: path, then interface, then property.
  std::map<std::string, Interfaces> objects_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::string adapter_;
  CentralState state_ = CentralState::unknown;
  std::optional<std::vector<Uuid>> filter_;
  bool allowDuplicates_ = false;
  // Paths already reported in the current scan.
  std::set<std::string> seenInScan_;
  std::map<std::string, Device> devices_;
  std::map<Uuid, std::string> pathById_;
  // Never erased, so each identifier keeps one Peripheral for the backend's lifetime.
  std::map<Uuid, std::shared_ptr<Peripheral>> peripherals_;
  // Raw pointers serve only as keys. answerServices erases the entries of the services it
  // replaces.
  std::map<const Service*, std::string> servicePaths_;
  std::map<const Characteristic*, std::string> characteristicPaths_;
  // Path to characteristic, held weakly, for routing Value changes.
  std::map<std::string, std::weak_ptr<Characteristic>> characteristicsAt_;
};

std::shared_ptr<Bluez> Bluez::start(const std::shared_ptr<CentralCore>& core, Mode mode) {
  // In automatic mode any failure gives nullptr so the caller can fall back. In forced mode a
  // missing bus still yields a backend that reports unsupported.
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error&) {
    if (mode == Mode::automatic) return nullptr;
  }
  auto impl = std::make_shared<BluezImpl>(core, std::move(connection));
  // open() runs on this thread before begin() starts the backend thread, so the cache needs no
  // lock while it is filled.
  if (!impl->open(mode)) return nullptr;
  impl->begin();
  return impl;
}

}  // namespace kelto::host::bluetooth::detail
