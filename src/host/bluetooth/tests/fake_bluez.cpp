// A stand-in for bluetoothd in tests: it owns "org.bluez" on the system bus
// named by DBUS_SYSTEM_BUS_ADDRESS (a private one) and shows one simulated
// head tracker the way BlueZ shows a device: ObjectManager on "/", an adapter
// at /org/bluez/hci0, Device1 objects for what advertises while discovery
// runs, and GattService1/GattCharacteristic1 objects published on connect.
// The tracker's behaviour is SimTracker's; this program only translates
// between the D-Bus shape and a simulated central on the simulated radio.
//
// Tests steer it through "com.kelto.test.FakeBluez1" on "/" (advertise,
// notify, drop the link, fail writes, emit raw property changes) and read
// back what the tracker was told.
//
// Runs on one thread: the bus and the main queue are served by one poll loop.
#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bluetooth.h"
#include "dispatch.h"
#include "sim_radio.h"
#include "sim_tracker.h"

namespace {

namespace bt = kelto::host::bluetooth;
namespace dispatch = kelto::host::dispatch;

using Bytes = std::vector<std::uint8_t>;
using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kControl = "com.kelto.test.FakeBluez1";

// Lower-cases byte by byte through an unsigned char cast, because std::tolower is undefined for
// negative char values; UUID strings go out in lower case, as BlueZ publishes them.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Masks to the low byte, so the result is always two upper-case hex digits: 0x1A5 gives "A5".
std::string hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

// The two faces of one SimTracker share their MAC bytes; the first identifier
// byte tells them apart, as two addresses would on air.
std::string addressOf(const bt::Uuid& id) {
  // Example: identifier bytes starting C1 with bytes 11 to 15 being 22 33 44 55 66 give
  // "C1:22:33:44:55:66"; bytes 1 to 10 take no part in the address.
  const auto& b = id.bytes();
  std::string a = hex2(b[0]);
  for (int i = 11; i < 16; ++i) a += ":" + hex2(b[static_cast<std::size_t>(i)]);
  return a;
}

std::string devicePathOf(const std::string& address) {
  // Example: "C1:22:33:44:55:66" becomes "/org/bluez/hci0/dev_C1_22_33_44_55_66", because colons
  // are not allowed in object paths.
  std::string p = std::string(kAdapterPath) + "/dev_" + address;
  std::replace(p.begin(), p.end(), ':', '_');
  return p;
}

std::vector<std::string> flagsOf(std::uint32_t properties) {
  // Flag names come out in this fixed order whatever the bit order, so read plus notify gives
  // {"read", "notify"}; bits not tested here are dropped.
  std::vector<std::string> f;
  if (properties & bt::property::read) f.push_back("read");
  if (properties & bt::property::writeWithoutResponse) f.push_back("write-without-response");
  if (properties & bt::property::write) f.push_back("write");
  if (properties & bt::property::notify) f.push_back("notify");
  if (properties & bt::property::indicate) f.push_back("indicate");
  return f;
}

sdbus::Error notConnected() { return sdbus::Error("org.bluez.Error.Failed", "Not connected"); }

// Only notConnected and notSupported get their own BlueZ error names; every other code becomes
// org.bluez.Error.Failed with the ATT code in the text, e.g. attError 0x03 gives "…ATT error:
// 0x03".
sdbus::Error attError(const bt::Error& e) {
  if (e.code == bt::ErrorCode::notConnected) return notConnected();
  if (e.code == bt::ErrorCode::notSupported) return sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
  char text[64];
  std::snprintf(text, sizeof text, "Operation failed with ATT error: 0x%02x", e.attError);
  return sdbus::Error("org.bluez.Error.Failed", text);
}

// Serves as delegate for both the simulated central and each connected peripheral, and hands
// itself to them through weak_from_this, so it must be owned by a shared_ptr before start() runs
// (main uses make_shared); otherwise those weak pointers are empty.
class FakeBluez final : public bt::CentralDelegate,
                        public bt::PeripheralDelegate,
                        public std::enable_shared_from_this<FakeBluez> {
 public:
  explicit FakeBluez(sdbus::IConnection& connection) : bus_(connection) {}

  // Order matters: each object's property values go into objects_ before registerProperties reads
  // their types, and the Central is created last so nothing can be discovered before the adapter
  // exists. Scanning starts at once, but didDiscoverPeripheral drops everything until
  // StartDiscovery sets discovering_.
  void start() {
    auto root = sdbus::createObject(bus_, "/");
    root->addObjectManager();
    registerControl(*root);
    root->finishRegistration();
    root_ = std::move(root);

    // The variant types given here fix the D-Bus types these adapter properties are served with
    // for the life of the object.
    objects_[kAdapterPath].interfaces[kAdapter] = Properties{
        {"Address", sdbus::Variant(std::string("00:AA:01:00:00:01"))},
        {"Name", sdbus::Variant(std::string("fake"))},
        {"Powered", sdbus::Variant(true)},
        {"Discovering", sdbus::Variant(false)},
    };
    auto adapter = sdbus::createObject(bus_, kAdapterPath);
    registerProperties(*adapter, kAdapterPath);
    adapter->registerMethod("StartDiscovery").onInterface(kAdapter).implementedAs([this] { setDiscovering(true); });
    adapter->registerMethod("StopDiscovery").onInterface(kAdapter).implementedAs([this] { setDiscovering(false); });
    // Accepted so clients that set a filter do not fail; the filter has no effect on what is
    // reported.
    adapter->registerMethod("SetDiscoveryFilter").onInterface(kAdapter).implementedAs([](const Properties&) {});
    adapter->finishRegistration();
    objects_[kAdapterPath].object = std::move(adapter);

    central_ = std::make_unique<bt::Central>(weak_from_this(), dispatch::mainQueue());
    central_->scanForPeripherals(std::nullopt, true);
  }

  // ---- the simulated central's side

  void centralDidUpdateState(bt::CentralState) override {}

  void didDiscoverPeripheral(const std::shared_ptr<bt::Peripheral>& p, const bt::AdvertisementData& ad,
                             int rssi) override {
    // Advertisements heard outside discovery are dropped entirely, so they never enter sims_ and a
    // later Connect on that address has no peripheral to connect.
    if (!discovering_) return;
    const std::string address = addressOf(p->identifier());
    const std::string path = devicePathOf(address);
    // A newer Peripheral for the same address replaces the older one; pathOf then no longer finds
    // the old object.
    sims_[path] = p;
    Properties props{{"RSSI", sdbus::Variant(static_cast<std::int16_t>(rssi))}};
    if (ad.localName) props["Name"] = sdbus::Variant(*ad.localName);
    // The first two bytes are the company identifier, little-endian, and the rest is the payload:
    // {0x34, 0x12, 0xAA} becomes {0x1234: [0xAA]}. Data shorter than two bytes publishes no
    // ManufacturerData.
    if (ad.manufacturerData && ad.manufacturerData->size() >= 2) {
      const Bytes& m = *ad.manufacturerData;
      const auto company = static_cast<std::uint16_t>(m[0] | (m[1] << 8));
      props["ManufacturerData"] =
          sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{company, sdbus::Variant(Bytes(m.begin() + 2, m.end()))}});
    }
    std::vector<std::string> uuids;
    for (const bt::Uuid& u : ad.serviceUuids) uuids.push_back(lower(u.fullString()));
    props["UUIDs"] = sdbus::Variant(uuids);
    // Either creates the Device1 object with InterfacesAdded or, for a known address, emits only
    // PropertiesChanged with these keys.
    upsertDevice(address, props);
  }

  void didConnectPeripheral(const std::shared_ptr<bt::Peripheral>& p) override {
    // Peripherals that never went through didDiscoverPeripheral have no device path and are
    // ignored.
    const std::string path = pathOf(p);
    if (path.empty()) return;
    changeProperties(path, kDevice, {{"Connected", sdbus::Variant(true)}});
    // Every Connect call waiting on this device is answered here, after Connected has been set, so
    // a caller that reads properties after its reply already sees true.
    for (auto& r : pendingConnects_[path]) r.returnResults();
    pendingConnects_.erase(path);
    // Becoming the peripheral's delegate before asking for services routes the service and
    // characteristic reports back to this object, which then publishes the GATT tree.
    p->setDelegate(weak_from_this());
    p->discoverServices();
  }

  void didDisconnectPeripheral(const std::shared_ptr<bt::Peripheral>& p, const std::optional<bt::Error>&) override {
    const std::string path = pathOf(p);
    if (path.empty()) return;
    // Requests in flight fail as BlueZ fails them when the link drops.
    for (auto& [charPath, info] : characteristics_) {
      if (info.device != path) continue;
      for (auto& r : info.reads) r.returnError(notConnected());
      for (auto& r : info.writes) r.returnError(notConnected());
      for (auto& n : info.notifies) n.result.returnError(notConnected());
      info.reads.clear();
      info.writes.clear();
      info.notifies.clear();
    }
    // ServicesResolved drops before Connected, and the GATT objects are removed only after both
    // changes.
    changeProperties(path, kDevice, {{"ServicesResolved", sdbus::Variant(false)}});
    changeProperties(path, kDevice, {{"Connected", sdbus::Variant(false)}});
    unpublishGatt(path);
  }

  void didDiscoverServices(const std::shared_ptr<bt::Peripheral>& p, const std::optional<bt::Error>&) override {
    auto services = p->services();
    // One discoverCharacteristics report is expected per service; didDiscoverCharacteristics
    // counts this down and publishes only when the last one arrives.
    pendingDiscoveries_[pathOf(p)] = services.size();
    for (auto& s : services) p->discoverCharacteristics(std::nullopt, s);
  }

  void didDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& p, const std::shared_ptr<bt::Service>&,
                                  const std::optional<bt::Error>&) override {
    const std::string path = pathOf(p);
    auto it = pendingDiscoveries_.find(path);
    // Example: with 3 services the count goes 3→2→1→0, and only the third report falls through to
    // publish. Reports for an unknown path, or after the count has reached zero, are ignored.
    if (it == pendingDiscoveries_.end() || it->second == 0 || --it->second > 0) return;
    pendingDiscoveries_.erase(it);
    publishGatt(path, p);
    changeProperties(path, kDevice, {{"ServicesResolved", sdbus::Variant(true)}});
  }

  void didUpdateValue(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Characteristic>& c,
                      const Bytes& value, const std::optional<bt::Error>& error) override {
    // Reports for characteristics no longer published (e.g. after unpublishGatt) are ignored.
    Char* info = charOf(c);
    if (!info) return;
    // A value report is paired with the oldest outstanding ReadValue, first in first out; only
    // when no read is waiting is it treated as a notification.
    if (!info->reads.empty()) {
      auto r = std::move(info->reads.front());
      info->reads.pop_front();
      if (error) r.returnError(attError(*error));
      else r.returnResults(value);
      return;
    }
    // Stores the new Value in objects_ before emitting, so a later Get returns the notified bytes.
    changeProperties(info->path, kGattCharacteristic, {{"Value", sdbus::Variant(value)}});
  }

  void didWriteValue(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Characteristic>& c,
                     const std::optional<bt::Error>& error) override {
    Char* info = charOf(c);
    // A completion with no queued request is dropped; command writes are answered when sent and
    // never queue one.
    if (!info || info->writes.empty()) return;
    auto r = std::move(info->writes.front());
    info->writes.pop_front();
    if (error) r.returnError(attError(*error));
    else r.returnResults();
  }

  void didUpdateNotificationState(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Characteristic>& c,
                                  const std::optional<bt::Error>& error) override {
    Char* info = charOf(c);
    if (!info || info->notifies.empty()) return;
    auto n = std::move(info->notifies.front());
    info->notifies.pop_front();
    // On failure Notifying is left as it was and only this request gets the error.
    if (error) return n.result.returnError(attError(*error));
    // Notifying is set to the value the request asked for, so StopNotify turns it false.
    changeProperties(info->path, kGattCharacteristic, {{"Notifying", sdbus::Variant(n.enable)}});
    n.result.returnResults();
  }

 private:
  // Pairs a registered bus object with the property values its getters read; the same interface
  // map is what InterfacesAdded and InterfacesRemoved report.
  struct Object {
    std::unique_ptr<sdbus::IObject> object;
    Interfaces interfaces;
  };
  // A StartNotify or StopNotify call waiting for its completion; enable records which of the two
  // it was.
  struct Notify {
    sdbus::Result<> result;
    bool enable;
  };
  // One published characteristic: device is the owning device path, used to fail its requests when
  // that link drops. The three deques hold unanswered calls in the order they were made.
  struct Char {
    std::string path;
    std::string device;
    std::shared_ptr<bt::Characteristic> sim;
    std::deque<sdbus::Result<Bytes>> reads;
    std::deque<sdbus::Result<>> writes;
    std::deque<Notify> notifies;
  };

  // GetManagedObjects is the bus library's, built from these properties; each
  // is served with the type it was first given, so a test can give any shape.
  template <typename T>
  void addProperty(sdbus::IObject& o, const std::string& path, const std::string& interface, const std::string& key) {
    // The getter looks the value up in objects_ on every call, so changes made by changeProperties
    // show up in Get and GetAll. A value later stored with another type is served as a
    // default-constructed T.
    o.registerProperty(key).onInterface(interface).withGetter([this, path, interface, key] {
      const sdbus::Variant& v = objects_[path].interfaces[interface][key];
      return v.containsValueOfType<T>() ? v.get<T>() : T{};
    });
  }

  // Must run after objects_[path] is filled and before finishRegistration. A value whose signature
  // is not one of these gets no property at all.
  void registerProperties(sdbus::IObject& o, const std::string& path) {
    for (const auto& [interface, props] : objects_[path].interfaces) {
      for (const auto& [key, value] : props) {
        // Example: Variant(true) peeks as "b" and is registered as bool, while the RSSI
        // Variant(int16) peeks as "n".
        const std::string type = value.peekValueType();
        if (type == "s") addProperty<std::string>(o, path, interface, key);
        else if (type == "b") addProperty<bool>(o, path, interface, key);
        else if (type == "n") addProperty<std::int16_t>(o, path, interface, key);
        else if (type == "i") addProperty<std::int32_t>(o, path, interface, key);
        else if (type == "u") addProperty<std::uint32_t>(o, path, interface, key);
        else if (type == "o") addProperty<sdbus::ObjectPath>(o, path, interface, key);
        else if (type == "as") addProperty<std::vector<std::string>>(o, path, interface, key);
        else if (type == "ay") addProperty<Bytes>(o, path, interface, key);
        else if (type == "a{qv}") addProperty<std::map<std::uint16_t, sdbus::Variant>>(o, path, interface, key);
        else if (type == "a{sv}") addProperty<Properties>(o, path, interface, key);
      }
    }
  }

  // Linear search by shared_ptr identity; an empty string means the peripheral is not known to
  // this fake.
  std::string pathOf(const std::shared_ptr<bt::Peripheral>& p) const {
    for (const auto& [path, sim] : sims_) {
      if (sim == p) return path;
    }
    return {};
  }

  Char* charOf(const std::shared_ptr<bt::Characteristic>& c) {
    for (auto& [path, info] : characteristics_) {
      if (info.sim == c) return &info;
    }
    return nullptr;
  }

  // Emits a signal of `interface` from `path`, whatever object serves it.
  template <typename... Args>
  void emit(const std::string& path, const char* interface, const char* member, const Args&... args) {
    // Prefers the root for "/", then the registered object. When the path has no object (e.g.
    // after it was unpublished), a temporary one is created just to send this signal and is
    // destroyed on return.
    sdbus::IObject* object = path == "/" ? root_.get() : nullptr;
    auto it = objects_.find(path);
    if (!object && it != objects_.end()) object = it->second.object.get();
    std::unique_ptr<sdbus::IObject> temporary;
    if (!object) {
      temporary = sdbus::createObject(bus_, path);
      temporary->finishRegistration();
      object = temporary.get();
    }
    auto signal = object->createSignal(interface, member);
    (signal << ... << args);
    object->emitSignal(signal);
  }

  // Stores the new values first, so getters agree with the signal. A path absent from objects_
  // only gets the signal. The invalidated list is always empty.
  void changeProperties(const std::string& path, const char* interface, const Properties& changed) {
    auto it = objects_.find(path);
    if (it != objects_.end()) {
      for (const auto& [k, v] : changed) it->second.interfaces[interface][k] = v;
    }
    emit(path, kProperties, "PropertiesChanged", std::string(interface), changed, std::vector<std::string>{});
  }

  void setDiscovering(bool on) {
    discovering_ = on;
    // discovering_ is set before the signal, so an advertisement processed right after already
    // counts.
    changeProperties(kAdapterPath, kAdapter, {{"Discovering", sdbus::Variant(on)}});
  }

  // A known address only gets PropertiesChanged. A new one starts from defaults overridden by
  // props, has its methods registered, and is announced with InterfacesAdded on "/" carrying the
  // merged properties.
  void upsertDevice(const std::string& address, const Properties& props) {
    const std::string path = devicePathOf(address);
    auto it = objects_.find(path);
    if (it != objects_.end()) {
      changeProperties(path, kDevice, props);
      return;
    }
    Properties all{{"Address", sdbus::Variant(address)},
                   {"AddressType", sdbus::Variant(std::string("random"))},
                   {"Adapter", sdbus::Variant(sdbus::ObjectPath(kAdapterPath))},
                   {"Connected", sdbus::Variant(false)},
                   {"ServicesResolved", sdbus::Variant(false)},
                   {"Paired", sdbus::Variant(false)}};
    // Entries in props replace defaults, so AdvertiseDevice can publish e.g. Connected=true or a
    // type of its own choosing.
    for (const auto& [k, v] : props) all[k] = v;
    objects_[path].interfaces = Interfaces{{kDevice, all}};
    auto object = sdbus::createObject(bus_, path);
    registerProperties(*object, path);
    // Connect is answered asynchronously: the Result waits in pendingConnects_ until
    // didConnectPeripheral. An address without a simulated peripheral fails, and an already
    // connected one is answered at once.
    object->registerMethod("Connect").onInterface(kDevice).implementedAs([this, path](sdbus::Result<>&& r) {
      auto sim = sims_.find(path);
      if (sim == sims_.end()) return r.returnError(sdbus::Error("org.bluez.Error.Failed", "le-connection-abort-by-local"));
      if (sim->second->isConnected()) return r.returnResults();
      pendingConnects_[path].push_back(std::move(r));
      central_->connect(sim->second);
    });
    // Returns immediately. Waiting Connect calls fail with "Cancelled" before the link is
    // cancelled; the Connected change comes later through didDisconnectPeripheral.
    object->registerMethod("Disconnect").onInterface(kDevice).implementedAs([this, path]() {
      for (auto& r : pendingConnects_[path]) r.returnError(sdbus::Error("org.bluez.Error.Failed", "Cancelled"));
      pendingConnects_.erase(path);
      auto sim = sims_.find(path);
      if (sim != sims_.end()) central_->cancelPeripheralConnection(sim->second);
    });
    object->finishRegistration();
    objects_[path].object = std::move(object);
    emit("/", kObjectManager, "InterfacesAdded", sdbus::ObjectPath(path), Interfaces{{kDevice, all}});
  }

  void publishGatt(const std::string& devicePath, const std::shared_ptr<bt::Peripheral>& p) {
    // Service paths step by 0x10: the first service is <device>/service0010, the second
    // <device>/service0020.
    unsigned handle = 0x10;
    for (const auto& service : p->services()) {
      char name[32];
      std::snprintf(name, sizeof name, "/service%04x", handle);
      const std::string servicePath = devicePath + name;
      handle += 0x10;
      Interfaces si{{kGattService, Properties{{"UUID", sdbus::Variant(lower(service->uuid().fullString()))},
                                              {"Device", sdbus::Variant(sdbus::ObjectPath(devicePath))},
                                              {"Primary", sdbus::Variant(true)}}}};
      // The object is fully registered before InterfacesAdded goes out, so a client that reacts to
      // the signal can already read its properties.
      objects_[servicePath].interfaces = si;
      auto so = sdbus::createObject(bus_, servicePath);
      registerProperties(*so, servicePath);
      so->finishRegistration();
      objects_[servicePath].object = std::move(so);
      emit("/", kObjectManager, "InterfacesAdded", sdbus::ObjectPath(servicePath), si);
      // Characteristic numbering restarts for each service: <service>/char0001,
      // <service>/char0002, and so on.
      unsigned ch = 1;
      for (const auto& c : service->characteristics()) {
        std::snprintf(name, sizeof name, "/char%04x", ch++);
        const std::string charPath = servicePath + name;
        Interfaces ci{{kGattCharacteristic,
                       Properties{{"UUID", sdbus::Variant(lower(c->uuid().fullString()))},
                                  {"Service", sdbus::Variant(sdbus::ObjectPath(servicePath))},
                                  {"Flags", sdbus::Variant(flagsOf(c->properties()))},
                                  {"Value", sdbus::Variant(Bytes{})},
                                  {"Notifying", sdbus::Variant(false)}}}};
        // A fresh record with empty queues replaces any earlier one at the same path.
        characteristics_[charPath] = Char{charPath, devicePath, c, {}, {}, {}};
        objects_[charPath].interfaces = ci;
        auto co = sdbus::createObject(bus_, charPath);
        registerProperties(*co, charPath);
        registerCharacteristic(*co, charPath, p);
        co->finishRegistration();
        objects_[charPath].object = std::move(co);
        emit("/", kObjectManager, "InterfacesAdded", sdbus::ObjectPath(charPath), ci);
      }
    }
  }

  void unpublishGatt(const std::string& devicePath) {
    std::vector<std::string> gone;
    for (auto& [path, o] : objects_) {
      // The trailing slash limits this to objects below the device; the Device1 object itself
      // stays published.
      if (path.rfind(devicePath + "/", 0) == 0) gone.push_back(path);
    }
    // Characteristics before their services, as BlueZ removes them.
    std::sort(gone.rbegin(), gone.rend());
    // Example: reverse sorting puts ".../service0010/char0002" and ".../service0010/char0001"
    // before ".../service0010", since a prefix sorts before its extensions.
    for (const std::string& path : gone) {
      std::vector<std::string> names;
      // The interface names are collected before the erase, because InterfacesRemoved must list
      // them.
      for (auto& [name, props] : objects_[path].interfaces) names.push_back(name);
      emit("/", kObjectManager, "InterfacesRemoved", sdbus::ObjectPath(path), names);
      objects_.erase(path);
      characteristics_.erase(path);
    }
  }

  void registerCharacteristic(sdbus::IObject& o, const std::string& path, const std::shared_ptr<bt::Peripheral>& p) {
    // A weak reference keeps these handlers from holding the peripheral alive; once it is gone,
    // every call answers "Not connected".
    std::weak_ptr<bt::Peripheral> weak = p;
    o.registerMethod("ReadValue").onInterface(kGattCharacteristic).implementedAs(
        [this, path, weak](sdbus::Result<Bytes>&& r, const Properties&) {
          auto peer = weak.lock();
          auto it = characteristics_.find(path);
          if (!peer || !peer->isConnected() || it == characteristics_.end()) return r.returnError(notConnected());
          // The read is queued before it is issued, so didUpdateValue finds it even if the answer
          // comes back at once.
          it->second.reads.push_back(std::move(r));
          peer->readValue(it->second.sim);
        });
    o.registerMethod("WriteValue").onInterface(kGattCharacteristic).implementedAs(
        [this, path, weak](sdbus::Result<>&& r, const Bytes& value, const Properties& options) {
          auto peer = weak.lock();
          auto it = characteristics_.find(path);
          if (!peer || !peer->isConnected() || it == characteristics_.end()) return r.returnError(notConnected());
          // A FailWrites entry fails this many writes to that UUID without reaching the tracker:
          // with count 2 the first two writes fail and the third goes through.
          auto fail = failWrites_.find(it->second.sim->uuid());
          if (fail != failWrites_.end() && fail->second.count > 0) {
            --fail->second.count;
            return r.returnError(sdbus::Error(fail->second.name, "Operation failed with ATT error: 0x0e"));
          }
          // Only the option type "command" sends without response, and it is answered at once; a
          // missing or non-string option, or any other value, is a request queued until
          // didWriteValue.
          std::string type = "request";
          if (auto t = options.find("type"); t != options.end() && t->second.containsValueOfType<std::string>())
            type = t->second.get<std::string>();
          if (type == "command") {
            peer->writeValue(value, it->second.sim, bt::WriteType::withoutResponse);
            return r.returnResults();
          }
          it->second.writes.push_back(std::move(r));
          peer->writeValue(value, it->second.sim, bt::WriteType::withResponse);
        });
    // Registers StartNotify and StopNotify from one body; the captured enable decides which state
    // is requested and is carried in the Notify record.
    for (const bool enable : {true, false}) {
      o.registerMethod(enable ? "StartNotify" : "StopNotify").onInterface(kGattCharacteristic).implementedAs(
          [this, path, weak, enable](sdbus::Result<>&& r) {
            auto peer = weak.lock();
            auto it = characteristics_.find(path);
            if (!peer || !peer->isConnected() || it == characteristics_.end()) return r.returnError(notConnected());
            it->second.notifies.push_back(Notify{std::move(r), enable});
            peer->setNotifyValue(enable, it->second.sim);
          });
    }
  }

  // The characteristic path of `uuid` on the tracker's current face.
  std::string charPathFor(const std::string& uuidText) {
    // Text that does not parse as a UUID yields an empty path; otherwise the first match in path
    // order is returned.
    auto uuid = bt::Uuid::parse(uuidText);
    if (!uuid) return {};
    for (auto& [path, info] : characteristics_) {
      if (info.sim->uuid() == *uuid) return path;
    }
    return {};
  }

  // Methods of the test control interface on "/". Most of them forward to tracker_; the rest emit
  // signals directly or report state this fake keeps.
  void registerControl(sdbus::IObject& o) {
    o.registerMethod("Advertise").onInterface(kControl).implementedAs([this] { tracker_.advertise(); });
    o.registerMethod("SendOrientation").onInterface(kControl).implementedAs(
        [this](std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t w, std::uint8_t status) {
          tracker_.sendOrientation(x, y, z, w, status);
        });
    o.registerMethod("NotifyRaw").onInterface(kControl).implementedAs([this](const std::string& uuid, const Bytes& b) {
      if (auto u = bt::Uuid::parse(uuid)) tracker_.notifyRaw(*u, b);
    });
    // A property change of any shape on a characteristic of the current face.
    o.registerMethod("EmitValue").onInterface(kControl).implementedAs([this](const std::string& uuid, const sdbus::Variant& v) {
      const std::string path = charPathFor(uuid);
      // An sdbus::Error thrown from a handler goes back to the caller as a D-Bus error reply.
      if (path.empty()) throw sdbus::Error("com.kelto.test.Error", "no such characteristic");
      emit(path, kProperties, "PropertiesChanged", std::string(kGattCharacteristic), Properties{{"Value", v}},
           std::vector<std::string>{});
    });
    // A property change whose arguments are not BlueZ's (a lone number).
    o.registerMethod("EmitBroken").onInterface(kControl).implementedAs([this](const std::string& uuid) {
      const std::string path = charPathFor(uuid);
      if (path.empty()) throw sdbus::Error("com.kelto.test.Error", "no such characteristic");
      emit(path, kProperties, "PropertiesChanged", std::int32_t{7});
    });
    o.registerMethod("CharacteristicPath").onInterface(kControl).implementedAs([this](const std::string& uuid) {
      return charPathFor(uuid);
    });
    // A device object whose properties the test writes itself.
    o.registerMethod("AdvertiseDevice").onInterface(kControl).implementedAs(
        [this](const std::string& address, const Properties& props) { upsertDevice(address, props); });
    o.registerMethod("DropLink").onInterface(kControl).implementedAs([this] { tracker_.dropLink(); });
    o.registerMethod("SetReaction").onInterface(kControl).implementedAs([this](std::uint32_t step, std::uint32_t reaction) {
      // The raw numbers are cast straight to SimTracker's enum types, so a test must send their
      // numeric values.
      tracker_.setReaction(static_cast<bt::SimTracker::OtauStep>(step), static_cast<bt::SimTracker::Reaction>(reaction));
    });
    o.registerMethod("DropLinkAfterChunks").onInterface(kControl).implementedAs([this](std::uint32_t n) {
      tracker_.dropLinkAfterChunks(n);
    });
    o.registerMethod("FailWrites").onInterface(kControl).implementedAs(
        [this](const std::string& uuid, const std::string& errorName, std::uint32_t count) {
          // A later call for the same UUID replaces the earlier name and count.
          if (auto u = bt::Uuid::parse(uuid)) failWrites_[*u] = Failure{errorName, count};
        });
    o.registerMethod("SetPowered").onInterface(kControl).implementedAs([this](bool on) {
      // Changes the adapter state for the whole simulated radio. Powering on restarts the
      // central's scan; powering off also stops discovery without emitting a Discovering change at
      // this point.
      bt::SimRadio::setAdapterState(on ? bt::CentralState::poweredOn : bt::CentralState::poweredOff);
      if (on) central_->scanForPeripherals(std::nullopt, true);
      if (!on) discovering_ = false;
      // The links drop (queued) before the adapter reports its new state.
      dispatch::mainQueue().async([this, on] {
        // Discovering is reported false for both on and off, so after power-on a client must call
        // StartDiscovery again.
        changeProperties(kAdapterPath, kAdapter, {{"Powered", sdbus::Variant(on)}, {"Discovering", sdbus::Variant(false)}});
      });
    });
    o.registerMethod("Writes").onInterface(kControl).implementedAs([this](const std::string& uuid) {
      auto u = bt::Uuid::parse(uuid);
      // An unparseable UUID returns an empty list instead of an error.
      return u ? tracker_.writesTo(*u) : std::vector<Bytes>{};
    });
    o.registerMethod("Transfer").onInterface(kControl).implementedAs([this] {
      const auto t = tracker_.transfer();
      // The chunk count is narrowed to uint32 to fit the (ubbb) reply.
      return sdbus::Struct<std::uint32_t, bool, bool, bool>(static_cast<std::uint32_t>(t.chunks), t.sizesReceived,
                                                            t.validated, t.activated);
    });
    o.registerMethod("IsDiscovering").onInterface(kControl).implementedAs([this] { return discovering_; });
    o.registerMethod("Mode").onInterface(kControl).implementedAs([this] {
      return std::string(tracker_.mode() == bt::SimTracker::Mode::application ? "application" : "bootLoader");
    });
  }

  // A FailWrites entry: the D-Bus error name to return and how many writes are left to fail.
  struct Failure {
    std::string name;
    std::uint32_t count = 0;
  };

  sdbus::IConnection& bus_;
  std::unique_ptr<sdbus::IObject> root_;
  // Keyed by object path; holds the adapter, devices, services and characteristics, but not the
  // root.
  std::map<std::string, Object> objects_;
  std::map<std::string, Char> characteristics_;
  // Device path to its simulated peripheral, filled only while discovering is on.
  std::map<std::string, std::shared_ptr<bt::Peripheral>> sims_;
  // Connect calls waiting per device path, answered on connect or failed by Disconnect.
  std::map<std::string, std::vector<sdbus::Result<>>> pendingConnects_;
  std::map<std::string, std::size_t> pendingDiscoveries_;
  std::map<bt::Uuid, Failure> failWrites_;
  bool discovering_ = false;
  // Declared before central_, so it is constructed first and destroyed after the central.
  bt::SimTracker tracker_;
  std::unique_ptr<bt::Central> central_;
};

}  // namespace

// Stops on a SIGTERM from the test. The backend variable is set before start() creates the
// Central.
int main() {
  // This program is the radio's far side: its own central is the simulated one.
  ::setenv("KELTO_BLUETOOTH_BACKEND", "sim", 1);
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    // Without a bus the program exits with status 1.
    bus = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "fake_bluez: no system bus: %s\n", e.what());
    return 1;
  }
  auto fake = std::make_shared<FakeBluez>(*bus);
  fake->start();
  // The name is requested only after the root and adapter are registered, so a client that sees
  // org.bluez appear already finds the objects.
  bus->requestName("org.bluez");
  // Runs until the test stops it (SIGTERM).
  for (;;) {
    // Without its bus the fake has nothing left to serve.
    try {
      // Drains every queued bus message first; main-queue work below can queue replies and
      // signals, so the bus is drained again before sleeping.
      while (bus->processPendingRequest()) {
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake_bluez: %s\n", e.what());
      return 1;
    }
    // next is the delay until the next timed item on the main queue, if there is one.
    const auto next = dispatch::performMainWork();
    try {
      while (bus->processPendingRequest()) {
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake_bluez: %s\n", e.what());
      return 1;
    }
    const auto pd = bus->getEventLoopPollData();
    int timeout = pd.getPollTimeout();
    if (next) {
      // The delay is rounded up, e.g. 2.3 ms waits 3 ms, so poll does not wake before the work is
      // due. A bus timeout of -1 (none) is replaced by this delay.
      const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next).count());
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    // The main queue's wake descriptor lets work posted to it (e.g. by SetPowered) end the poll
    // early.
    pollfd fds[2] = {{pd.fd, pd.events, 0}, {dispatch::mainWakeFd(), POLLIN, 0}};
    ::poll(fds, 2, timeout);
    // A hang-up or error on the bus descriptor means the bus is gone, so the program exits with
    // status 1.
    if (fds[0].revents & (POLLHUP | POLLERR)) return 1;
  }
}
