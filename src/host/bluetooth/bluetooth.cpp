/*
 * Implements the Bluetooth central API, including UUID parsing and printing, over either a BlueZ
 * backend or an in-process simulated radio. Each Central chooses its backend when it is
 * constructed. When BlueZ starts, every Central and Peripheral operation is forwarded to it.
 * Otherwise the central registers with a process-wide Radio, where SimPeripheral objects register,
 * advertise, link, answer GATT requests through their handler, and send notifications. All radio,
 * central, peripheral and characteristic state is guarded by one recursive mutex, and sim handlers
 * are called while it is held. Delegate callbacks are posted to the central's dispatch queue and
 * are dropped once the central is no longer alive or its delegate has gone.
 */
#include "bluetooth.h"
#include "bluez.h"
#include "sim_radio.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

namespace kelto::host::bluetooth {

// ---- Uuid ------------------------------------------------------------------

namespace {

// 0000xxxx-0000-1000-8000-00805F9B34FB: the tail every short form shares.
constexpr std::array<std::uint8_t, 12> kBaseTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                     0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Accepts both lower-case and upper-case digits, and returns -1 for anything else, so callers can
// detect a bad character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses an even number of hex digits into bytes; false on any other character.
bool parseHexBytes(std::string_view text, std::uint8_t* out) {
  // An odd length is rejected before the loop can read text[i + 1] past the end. Otherwise out
  // must have room for size / 2 bytes.
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit of a pair is the high nibble, so "3F" becomes 0x3F.
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

// Writes two upper-case digits per byte, high nibble first. For example, {0x0A, 0xB1} becomes
// "0AB1".
std::string hexString(const std::uint8_t* bytes, std::size_t count) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 0x0F]);
  }
  return s;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  Uuid u;
  // A 4- or 8-digit short form is right-aligned in the first four bytes and followed by the shared
  // tail. For example, "180D" gives 00 00 18 0D and then the tail.
  if (text.size() == 4 || text.size() == 8) {
    std::uint8_t head[4] = {0, 0, 0, 0};
    // The offset is 4 - size / 2: four digits fill bytes 2 and 3, and eight digits fill bytes 0 to
    // 3.
    if (!parseHexBytes(text, head + (4 - text.size() / 2))) return std::nullopt;
    std::copy(head, head + 4, u.bytes_.begin());
    std::copy(kBaseTail.begin(), kBaseTail.end(), u.bytes_.begin() + 4);
    return u;
  }
  if (text.size() != 36) return std::nullopt;
  // Once the four dashes are found in place, any other dash is also removed below. That leaves
  // fewer than 32 digits, so the digit count rejects the text.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32 || !parseHexBytes(digits, u.bytes_.data())) return std::nullopt;
  return u;
}

Uuid::Uuid(std::string_view text) {
  // When the text does not parse, the bytes keep their default-constructed value and no error is
  // reported.
  if (auto parsed = parse(text)) bytes_ = parsed->bytes_;
}

Uuid Uuid::fromBytes(const std::array<std::uint8_t, 16>& bytes) {
  Uuid u;
  u.bytes_ = bytes;
  return u;
}

std::string Uuid::str() const {
  // The short form is printed only when bytes 0 and 1 are zero and the tail matches. Parsing
  // "0000180D" prints "180D", while "1234180D" prints the full form.
  if (bytes_[0] == 0 && bytes_[1] == 0 && std::equal(kBaseTail.begin(), kBaseTail.end(), bytes_.begin() + 4)) {
    return hexString(bytes_.data() + 2, 2);
  }
  return fullString();
}

std::string Uuid::fullString() const {
  const std::string h = hexString(bytes_.data(), bytes_.size());
  // Groups the 32 digits as 8-4-4-4-12 with dashes between them.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

bool Uuid::isZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

// ---- the radio -------------------------------------------------------------

namespace detail {

// Holds the shared state of one Central. It lives behind a shared_ptr so that queued tasks and
// Peripheral objects holding weak references can outlive the Central itself.
class CentralCore : public std::enable_shared_from_this<CentralCore> {
 public:
  CentralCore(std::weak_ptr<CentralDelegate> d, dispatch::Queue& q) : delegate(std::move(d)), queue(q) {}

  using CentralCall = std::function<void(CentralDelegate&)>;
  using PeripheralCall = std::function<void(PeripheralDelegate&)>;

  void post(std::function<void()> fn) {
    // Capturing self keeps the core alive until the task runs. The acquire load pairs with the
    // release store in ~Central, so tasks still queued at destruction do nothing.
    queue.async([self = shared_from_this(), fn = std::move(fn)] {
      if (self->alive.load(std::memory_order_acquire)) fn();
    });
  }
  void postCentral(CentralCall call) {
    post([self = shared_from_this(), call = std::move(call)] {
      // The delegate is locked when the task runs, not when it is posted, so a delegate released
      // in between receives nothing.
      if (auto d = self->delegate.lock()) call(*d);
    });
  }
  void postPeripheral(const std::shared_ptr<Peripheral>& peripheral, PeripheralCall call);

  // Radio lock held. The central's object for a simulated peripheral, made on
  // first sight; its name follows the device's GAP name.
  std::shared_ptr<Peripheral> peripheralFor(const SimPeripheral& sim);

  // Held weakly, so the central never keeps its delegate alive.
  const std::weak_ptr<CentralDelegate> delegate;
  dispatch::Queue& queue;
  std::atomic<bool> alive{true};
  // Set when this Central runs over BlueZ; every operation goes there.
  std::shared_ptr<Bluez> bluez;

  // Guarded by the radio lock.
  CentralState reported = CentralState::unknown;
  bool scanning = false;
  // Makes advertise report a peripheral on every advertisement instead of once per scan.
  bool allowDuplicates = false;
  // nullopt means no filter. An empty vector means no advertisement can match.
  std::optional<std::vector<Uuid>> filter;
  // Identifiers already reported in the current scan. Each scanForPeripherals call clears it.
  std::vector<Uuid> seenInScan;
  // Keyed by sim identifier, so repeated sightings and connections return the same Peripheral
  // object.
  std::map<Uuid, std::shared_ptr<Peripheral>> peripherals;
  // Identifiers waiting for their sim to advertise or become reachable, and completed by
  // completePendingConnects.
  std::vector<Uuid> pendingConnects;
};

class Radio {
 public:
  static Radio& get() {
    // Never destroyed: centrals and peripherals in static objects may outlive
    // any order of static destruction.
    static Radio* radio = new Radio;
    return *radio;
  }

  // Raw pointers are used here. The SimPeripheral destructor and ~Central drop their links under
  // the lock, so no link outlives either object.
  struct Link {
    CentralCore* central;
    SimPeripheral* sim;
    // UUIDs of the characteristics that the central subscribed to on this link, which notify
    // matches against.
    std::vector<Uuid> subscriptions;
  };

  // Linear search. Returns null when no live sim has that identifier.
  SimPeripheral* findSim(const Uuid& id) {
    for (SimPeripheral* s : peripherals) {
      if (s->identifier_ == id) return s;
    }
    return nullptr;
  }

  Link* findLink(const CentralCore* central, const Uuid& simId) {
    for (Link& l : links) {
      if (l.central == central && l.sim->identifier_ == simId) return &l;
    }
    return nullptr;
  }

  // A sim counts as reachable unless setReachable(false) has put it on the unreachable list.
  bool reachable(const SimPeripheral* sim) const {
    return std::find(unreachable.begin(), unreachable.end(), sim) == unreachable.end();
  }

  // Removes link i, tells its central (unless it is going away) and the
  // peripheral's handler.
  void dropLink(std::size_t i, const std::optional<Error>& error) {
    // The link is copied before it is erased because the vector entry would not survive the erase.
    Link link = links[i];
    links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
    auto it = link.central->peripherals.find(link.sim->identifier_);
    if (it != link.central->peripherals.end()) {
      std::shared_ptr<Peripheral> p = it->second;
      // The peripheral is marked disconnected, and every characteristic stops notifying, before
      // either side is told.
      p->state_ = Peripheral::State::disconnected;
      for (auto& service : p->services_) {
        for (auto& c : service->characteristics_) c->notifying_ = false;
      }
      link.central->postCentral([p, error](CentralDelegate& d) { d.didDisconnectPeripheral(p, error); });
    }
    // The handler runs synchronously with the radio lock held, whereas the delegate is told later
    // through the queue.
    if (link.sim->handler_) link.sim->handler_->onConnectionChanged(*link.sim, false);
  }

  // Drops every link that matches.
  template <typename Pred>
  void dropLinks(Pred pred, const std::optional<Error>& error) {
    for (std::size_t i = 0; i < links.size();) {
      if (pred(links[i])) {
        dropLink(i, error);
        i = 0;  // a handler may have changed the list
      } else {
        ++i;
      }
    }
  }

  void makeLink(CentralCore& central, SimPeripheral& sim) {
    // The peripheral object is made or refreshed, and the identifier leaves pendingConnects, even
    // when a link already exists. In that case nothing is reported again.
    std::shared_ptr<Peripheral> p = central.peripheralFor(sim);
    central.pendingConnects.erase(
        std::remove(central.pendingConnects.begin(), central.pendingConnects.end(), sim.identifier_),
        central.pendingConnects.end());
    if (findLink(&central, sim.identifier_)) return;
    links.push_back(Link{&central, &sim, {}});
    p->state_ = Peripheral::State::connected;
    central.postCentral([p](CentralDelegate& d) { d.didConnectPeripheral(p); });
    if (sim.handler_) sim.handler_->onConnectionChanged(sim, true);
  }

  void completePendingConnects(SimPeripheral& sim) {
    // Does nothing while the adapter is off or the sim is unreachable, so pending connects wait.
    if (state != CentralState::poweredOn || !reachable(&sim)) return;
    // Works on a copy so the loop keeps a fixed list while the handlers called from makeLink run.
    const std::vector<CentralCore*> snapshot = centrals;
    for (CentralCore* c : snapshot) {
      if (std::find(c->pendingConnects.begin(), c->pendingConnects.end(), sim.identifier_) !=
          c->pendingConnects.end()) {
        makeLink(*c, sim);
      }
    }
  }

  // Recursive, so a handler called with the lock held can call back into methods here that take it
  // again.
  std::recursive_mutex mutex;
  // The simulated adapter starts powered on, and setAdapterState changes it.
  CentralState state = CentralState::poweredOn;
  std::vector<CentralCore*> centrals;
  std::vector<SimPeripheral*> peripherals;
  // Sims listed here are out of range. They can neither advertise nor complete connects.
  std::vector<SimPeripheral*> unreachable;
  std::vector<Link> links;
};

// The peripheral's delegate is read under the lock when the task runs, and the call is made after
// the lock is released.
void CentralCore::postPeripheral(const std::shared_ptr<Peripheral>& peripheral, PeripheralCall call) {
  post([peripheral, call = std::move(call)] {
    std::shared_ptr<PeripheralDelegate> d;
    {
      std::lock_guard lock(Radio::get().mutex);
      d = peripheral->delegate_.lock();
    }
    if (d) call(*d);
  });
}

std::shared_ptr<Peripheral> CentralCore::peripheralFor(const SimPeripheral& sim) {
  auto it = peripherals.find(sim.identifier_);
  if (it == peripherals.end()) {
    // Holds the core weakly, so a peripheral kept by the application does not keep its central
    // alive.
    auto p = std::make_shared<Peripheral>(weak_from_this(), sim.identifier_);
    it = peripherals.emplace(sim.identifier_, std::move(p)).first;
  }
  // The name is refreshed from the sim's GAP name on every sighting and every connect.
  it->second->name_ = sim.gapName_;
  return it->second;
}

// Gives other code the same radio lock that guards all of this state.
std::recursive_mutex& layerMutex() { return Radio::get().mutex; }

void reportCentralState(const std::shared_ptr<CentralCore>& core, CentralState state) {
  core->post([core, state] {
    {
      std::lock_guard l(Radio::get().mutex);
      // reported changes only when the task runs, so state() returns the last state delivered, not
      // one still queued.
      core->reported = state;
    }
    if (auto d = core->delegate.lock()) d->centralDidUpdateState(state);
  });
}

void postCentralCall(const std::shared_ptr<CentralCore>& core, std::function<void(CentralDelegate&)> call) {
  core->postCentral(std::move(call));
}

void postPeripheralCall(const std::shared_ptr<CentralCore>& core, const std::shared_ptr<Peripheral>& peripheral,
                        std::function<void(PeripheralDelegate&)> call) {
  core->postPeripheral(peripheral, std::move(call));
}

}  // namespace detail

using detail::Radio;

namespace {

// attError stays 0 unless the error came from an ATT status.
Error makeError(ErrorCode code, std::string text, std::uint8_t attError = 0) {
  return Error{code, attError, std::move(text)};
}

}  // namespace

// ---- Characteristic, Service -----------------------------------------------

Characteristic::Characteristic(std::shared_ptr<Service> service, Uuid uuid, std::uint32_t properties)
    : service_(std::move(service)), uuid_(uuid), properties_(properties) {}

std::vector<std::uint8_t> Characteristic::value() const {
  // Returns a copy taken under the lock, because notify and readValue replace the value.
  std::lock_guard lock(Radio::get().mutex);
  return value_;
}

bool Characteristic::isNotifying() const {
  std::lock_guard lock(Radio::get().mutex);
  return notifying_;
}

Service::Service(std::weak_ptr<Peripheral> peripheral, Uuid uuid) : peripheral_(std::move(peripheral)), uuid_(uuid) {}

std::vector<std::shared_ptr<Characteristic>> Service::characteristics() const {
  std::lock_guard lock(Radio::get().mutex);
  return characteristics_;
}

// ---- Peripheral --------------------------------------------------------------

Peripheral::Peripheral(std::weak_ptr<detail::CentralCore> core, Uuid identifier)
    : core_(std::move(core)), identifier_(identifier) {}

std::optional<std::string> Peripheral::name() const {
  std::lock_guard lock(Radio::get().mutex);
  return name_;
}

Peripheral::State Peripheral::state() const {
  std::lock_guard lock(Radio::get().mutex);
  return state_;
}

void Peripheral::setDelegate(std::weak_ptr<PeripheralDelegate> delegate) {
  std::lock_guard lock(Radio::get().mutex);
  delegate_ = std::move(delegate);
}

std::vector<std::shared_ptr<Service>> Peripheral::services() const {
  std::lock_guard lock(Radio::get().mutex);
  return services_;
}

namespace {

// The live central of a peripheral object, or null once it has gone.
std::shared_ptr<detail::CentralCore> liveCore(const std::weak_ptr<detail::CentralCore>& weak) {
  auto core = weak.lock();
  // A core can still exist after ~Central because queued tasks hold it. The alive flag makes it
  // count as gone.
  if (!core || !core->alive.load(std::memory_order_acquire)) return nullptr;
  return core;
}

bool belongsTo(const std::shared_ptr<Characteristic>& c, const Peripheral* p) {
  // Refuses a null characteristic or one whose service belongs to another peripheral.
  if (!c) return false;
  auto service = c->service();
  return service && service->peripheral().get() == p;
}

std::shared_ptr<detail::Bluez> bluezOf(const std::weak_ptr<detail::CentralCore>& weak) {
  auto core = liveCore(weak);
  // Null both when the central is gone and when it runs on the simulated radio.
  return core ? core->bluez : nullptr;
}

// KELTO_BLUETOOTH_BACKEND: "sim", "bluez", or unset/anything else for the
// real stack where it answers.
std::string backendChoice() {
  const char* v = std::getenv("KELTO_BLUETOOTH_BACKEND");
  // An unset variable gives an empty choice, which the Central constructor treats as automatic.
  return v ? std::string(v) : std::string();
}

}  // namespace

void Peripheral::discoverServices(const std::optional<std::vector<Uuid>>& filter) {
  // Sends this peripheral's service discovery to BlueZ when that backend is active.
  if (auto b = bluezOf(core_)) return b->discoverServices(shared_from_this(), filter);
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  auto core = liveCore(core_);
  // When the central is gone, no callback is posted at all.
  if (!core) return;
  auto self = shared_from_this();
  Radio::Link* link = radio.findLink(core.get(), identifier_);
  if (!link) {
    core->postPeripheral(self, [self](PeripheralDelegate& d) {
      d.didDiscoverServices(self, makeError(ErrorCode::notConnected, "not connected"));
    });
    return;
  }
  std::vector<std::shared_ptr<Service>> found;
  // Builds fresh Service objects for the sim's entries that pass the filter. nullopt keeps every
  // entry.
  for (const SimServiceEntry& entry : link->sim->services_) {
    if (filter && std::find(filter->begin(), filter->end(), entry.uuid) == filter->end()) continue;
    found.push_back(std::make_shared<Service>(self, entry.uuid));
  }
  // Replaces the list wholesale, so previously discovered services and their characteristics are
  // dropped.
  services_ = std::move(found);
  core->postPeripheral(self, [self](PeripheralDelegate& d) { d.didDiscoverServices(self, std::nullopt); });
}

void Peripheral::discoverCharacteristics(const std::optional<std::vector<Uuid>>& filter,
                                         const std::shared_ptr<Service>& service) {
  if (auto b = bluezOf(core_)) {
    if (service && service->peripheral().get() == this) b->discoverCharacteristics(shared_from_this(), filter, service);
    return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  auto core = liveCore(core_);
  // A null service or one from another peripheral is ignored silently, without a callback.
  if (!core || !service || service->peripheral().get() != this) return;
  auto self = shared_from_this();
  Radio::Link* link = radio.findLink(core.get(), identifier_);
  std::optional<Error> error;
  if (!link) {
    error = makeError(ErrorCode::notConnected, "not connected");
  } else if (link->sim->failCharacteristicDiscovery_) {
    error = makeError(ErrorCode::discoveryFailed, "characteristic discovery failed");
  } else {
    std::vector<std::shared_ptr<Characteristic>> found;
    for (const SimServiceEntry& entry : link->sim->services_) {
      // Only the first sim entry with the service's UUID is used, because of the break below.
      if (entry.uuid != service->uuid()) continue;
      for (const SimCharacteristicEntry& c : entry.characteristics) {
        if (filter && std::find(filter->begin(), filter->end(), c.uuid) == filter->end()) continue;
        found.push_back(std::make_shared<Characteristic>(service, c.uuid, c.properties));
      }
      break;
    }
    // Assigned even when no sim entry matches, which leaves the service with an empty list and no
    // error.
    service->characteristics_ = std::move(found);
  }
  core->postPeripheral(self, [self, service, error](PeripheralDelegate& d) {
    d.didDiscoverCharacteristics(self, service, error);
  });
}

void Peripheral::readValue(const std::shared_ptr<Characteristic>& characteristic) {
  if (auto b = bluezOf(core_)) {
    if (belongsTo(characteristic, this)) b->read(shared_from_this(), characteristic);
    return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  auto core = liveCore(core_);
  if (!core || !belongsTo(characteristic, this)) return;
  auto self = shared_from_this();
  Radio::Link* link = radio.findLink(core.get(), identifier_);
  std::vector<std::uint8_t> value;
  std::optional<Error> error;
  if (!link) {
    error = makeError(ErrorCode::notConnected, "not connected");
  } else if (!(characteristic->properties_ & property::read)) {
    error = makeError(ErrorCode::notSupported, "characteristic is not readable");
  } else {
    SimPeripheral* sim = link->sim;
    // The handler fills value and returns an ATT status. Without a handler, the read is refused
    // with readNotPermitted.
    const std::uint8_t att = sim->handler_ ? sim->handler_->onRead(*sim, characteristic->uuid_, value)
                                           : att::readNotPermitted;
    if (att != att::success) {
      error = makeError(ErrorCode::attributeError, "read refused", att);
      // On refusal the delegate gets empty bytes, and the cached value_ keeps its previous
      // contents.
      value.clear();
    } else {
      characteristic->value_ = value;
    }
  }
  core->postPeripheral(self, [self, characteristic, value, error](PeripheralDelegate& d) {
    d.didUpdateValue(self, characteristic, value, error);
  });
}

void Peripheral::writeValue(std::span<const std::uint8_t> data, const std::shared_ptr<Characteristic>& characteristic,
                            WriteType type) {
  if (auto b = bluezOf(core_)) {
    if (belongsTo(characteristic, this))
      b->write(shared_from_this(), characteristic, std::vector<std::uint8_t>(data.begin(), data.end()), type);
    return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  auto core = liveCore(core_);
  if (!core || !belongsTo(characteristic, this)) return;
  auto self = shared_from_this();
  const bool withResponse = type == WriteType::withResponse;
  // A write with response needs the write property, and one without response needs
  // writeWithoutResponse.
  const std::uint32_t needed = withResponse ? property::write : property::writeWithoutResponse;
  Radio::Link* link = radio.findLink(core.get(), identifier_);
  std::optional<Error> error;
  if (!link) {
    error = makeError(ErrorCode::notConnected, "not connected");
  } else if (!(characteristic->properties_ & needed)) {
    error = makeError(ErrorCode::notSupported, "characteristic does not take this kind of write");
  } else {
    SimPeripheral* sim = link->sim;  // `link` may not survive the handler
    const std::uint8_t att =
        sim->handler_ ? sim->handler_->onWrite(*sim, characteristic->uuid_, data, withResponse) : att::writeNotPermitted;
    if (att != att::success) error = makeError(ErrorCode::attributeError, "write refused", att);
  }
  // Writes without response get no callback, even when they fail.
  if (withResponse) {
    core->postPeripheral(self, [self, characteristic, error](PeripheralDelegate& d) {
      d.didWriteValue(self, characteristic, error);
    });
  }
}

void Peripheral::setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) {
  if (auto b = bluezOf(core_)) {
    if (belongsTo(characteristic, this)) b->setNotify(shared_from_this(), characteristic, enabled);
    return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  auto core = liveCore(core_);
  if (!core || !belongsTo(characteristic, this)) return;
  auto self = shared_from_this();
  Radio::Link* link = radio.findLink(core.get(), identifier_);
  std::optional<Error> error;
  if (!link) {
    error = makeError(ErrorCode::notConnected, "not connected");
  } else if (!(characteristic->properties_ & (property::notify | property::indicate))) {
    error = makeError(ErrorCode::notSupported, "characteristic does not notify");
  } else {
    // The link's subscription list changes only on a real change, so duplicates never build up.
    auto& subs = link->subscriptions;
    const bool had = std::find(subs.begin(), subs.end(), characteristic->uuid_) != subs.end();
    if (enabled && !had) subs.push_back(characteristic->uuid_);
    if (!enabled && had) subs.erase(std::find(subs.begin(), subs.end(), characteristic->uuid_));
    // notifying_ is set even when nothing changed. notify only delivers to characteristics with
    // this flag set.
    characteristic->notifying_ = enabled;
    SimPeripheral* sim = link->sim;
    // The handler hears only about real changes, but the delegate below is told on every call.
    if (had != enabled && sim->handler_) sim->handler_->onSubscriptionChanged(*sim, characteristic->uuid_, enabled);
  }
  core->postPeripheral(self, [self, characteristic, error](PeripheralDelegate& d) {
    d.didUpdateNotificationState(self, characteristic, error);
  });
}

// ---- Central ---------------------------------------------------------------

Central::Central(std::weak_ptr<CentralDelegate> delegate, dispatch::Queue& queue)
    : Central(std::move(delegate), queue, Options{}) {}

// Options are ignored. "sim" skips BlueZ, "bluez" starts it in required mode, and anything else
// starts it in automatic mode.
Central::Central(std::weak_ptr<CentralDelegate> delegate, dispatch::Queue& queue, Options /*options*/)
    : core_(std::make_shared<detail::CentralCore>(std::move(delegate), queue)) {
  const std::string choice = backendChoice();
  if (choice != "sim") {
    core_->bluez = detail::Bluez::start(
        core_, choice == "bluez" ? detail::Bluez::Mode::required : detail::Bluez::Mode::automatic);
    // If Bluez::start returns null, the central falls back to the simulated radio.
    if (core_->bluez) return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // Registered by raw pointer. The destructor removes the pointer under the same lock.
  radio.centrals.push_back(core_.get());
  const CentralState state = radio.state;
  // The first state report goes through the queue, like every later one.
  core_->post([core = core_, state] {
    {
      std::lock_guard l(Radio::get().mutex);
      core->reported = state;
    }
    if (auto d = core->delegate.lock()) d->centralDidUpdateState(state);
  });
}

Central::~Central() {
  // The BlueZ path shuts that backend down without taking the radio lock.
  if (core_->bluez) {
    core_->alive.store(false, std::memory_order_release);
    core_->bluez->shutdown();
    return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // alive is cleared before the links drop, so the disconnect callbacks that dropLink posts are
  // skipped. The sim handlers are still told.
  core_->alive.store(false, std::memory_order_release);
  detail::CentralCore* me = core_.get();
  radio.dropLinks([me](const Radio::Link& l) { return l.central == me; }, std::nullopt);
  radio.centrals.erase(std::remove(radio.centrals.begin(), radio.centrals.end(), me), radio.centrals.end());
  // Peripheral objects the application still holds show disconnected, and their weak core no
  // longer passes liveCore.
  for (auto& [id, p] : core_->peripherals) p->state_ = Peripheral::State::disconnected;
  core_->peripherals.clear();
  core_->pendingConnects.clear();
  core_->scanning = false;
}

CentralState Central::state() const {
  std::lock_guard lock(Radio::get().mutex);
  return core_->reported;
}

void Central::scanForPeripherals(const std::optional<std::vector<Uuid>>& services, bool allowDuplicates) {
  if (core_->bluez) return core_->bluez->scan(services, allowDuplicates);
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // Ignored while the adapter is off, and no error is reported.
  if (radio.state != CentralState::poweredOn) return;
  core_->scanning = true;
  core_->allowDuplicates = allowDuplicates;
  core_->filter = services;
  // Restarting a scan clears the seen list, so every peripheral is reported again once.
  core_->seenInScan.clear();
}

void Central::stopScan() {
  if (core_->bluez) return core_->bluez->stopScan();
  std::lock_guard lock(Radio::get().mutex);
  core_->scanning = false;
}

bool Central::isScanning() const {
  if (core_->bluez) return core_->bluez->isScanning();
  std::lock_guard lock(Radio::get().mutex);
  return core_->scanning;
}

void Central::connect(const std::shared_ptr<Peripheral>& peripheral, bool /*notifyOnDisconnection*/) {
  if (core_->bluez) {
    if (peripheral && peripheral->core_.lock() == core_) core_->bluez->connect(peripheral);
    return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // A peripheral from another central, a null one, or an adapter that is off is ignored silently.
  if (!peripheral || peripheral->core_.lock() != core_ || radio.state != CentralState::poweredOn) return;
  if (peripheral->state_ == Peripheral::State::connected) {
    // As on the platform: connecting a connected peripheral reports it again.
    core_->postCentral([peripheral](CentralDelegate& d) { d.didConnectPeripheral(peripheral); });
    return;
  }
  // A second connect while one is pending is ignored.
  if (peripheral->state_ == Peripheral::State::connecting) return;
  SimPeripheral* sim = radio.findSim(peripheral->identifier_);
  if (sim && radio.reachable(sim)) {
    radio.makeLink(*core_, *sim);
    return;
  }
  // When no reachable sim has this identifier, the connect waits. It completes when such a sim
  // advertises or becomes reachable.
  peripheral->state_ = Peripheral::State::connecting;
  core_->pendingConnects.push_back(peripheral->identifier_);
}

void Central::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  if (core_->bluez) {
    if (peripheral && peripheral->core_.lock() == core_) core_->bluez->cancel(peripheral);
    return;
  }
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  if (!peripheral || peripheral->core_.lock() != core_) return;
  detail::CentralCore* me = core_.get();
  const Uuid id = peripheral->identifier_;
  // Dropping a live link reports a disconnect with no error through dropLink.
  if (radio.findLink(me, id)) {
    radio.dropLinks([me, id](const Radio::Link& l) { return l.central == me && l.sim->identifier_ == id; },
                    std::nullopt);
    return;
  }
  auto& pending = core_->pendingConnects;
  auto it = std::find(pending.begin(), pending.end(), id);
  if (it == pending.end()) return;
  pending.erase(it);
  // A pending connect is abandoned and reported as a disconnect with no error. With neither a link
  // nor a pending connect, nothing is reported.
  peripheral->state_ = Peripheral::State::disconnected;
  core_->postCentral([peripheral](CentralDelegate& d) { d.didDisconnectPeripheral(peripheral, std::nullopt); });
}

// ---- SimRadio, SimPeripheral -----------------------------------------------

void SimRadio::setAdapterState(CentralState state) {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  radio.state = state;
  // Each central is told the new state through its queue, ahead of any disconnect callbacks posted
  // below.
  for (detail::CentralCore* c : radio.centrals) {
    auto core = c->shared_from_this();
    core->post([core, state] {
      {
        std::lock_guard l(Radio::get().mutex);
        core->reported = state;
      }
      if (auto d = core->delegate.lock()) d->centralDidUpdateState(state);
    });
  }
  if (state == CentralState::poweredOn) return;
  // Any state other than poweredOn drops every link with an adapterOff error.
  radio.dropLinks([](const Radio::Link&) { return true; }, makeError(ErrorCode::adapterOff, "adapter off"));
  for (detail::CentralCore* c : radio.centrals) {
    c->scanning = false;
    // Abandoned pending connects are marked disconnected without any callback.
    for (const Uuid& id : c->pendingConnects) {
      auto it = c->peripherals.find(id);
      if (it != c->peripherals.end()) it->second->state_ = Peripheral::State::disconnected;
    }
    c->pendingConnects.clear();
  }
}

CentralState SimRadio::adapterState() {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  return radio.state;
}

SimPeripheral::SimPeripheral(Uuid identifier, std::optional<std::string> gapName, std::vector<SimServiceEntry> services,
                             SimGattHandler* handler)
    : identifier_(identifier), gapName_(std::move(gapName)), services_(std::move(services)), handler_(handler) {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // Registered by raw pointer. The handler is not owned and must outlive this sim.
  radio.peripherals.push_back(this);
}

SimPeripheral::~SimPeripheral() {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // Links are dropped with connectionLost before removal, so no Link is left pointing at this sim.
  radio.dropLinks([this](const Radio::Link& l) { return l.sim == this; },
                  makeError(ErrorCode::connectionLost, "peripheral went away"));
  radio.peripherals.erase(std::remove(radio.peripherals.begin(), radio.peripherals.end(), this),
                          radio.peripherals.end());
  radio.unreachable.erase(std::remove(radio.unreachable.begin(), radio.unreachable.end(), this),
                          radio.unreachable.end());
}

void SimPeripheral::setGapName(std::optional<std::string> name) {
  std::lock_guard lock(Radio::get().mutex);
  // Central-side Peripheral names pick up the change only on the next advertise or connect.
  gapName_ = std::move(name);
}

void SimPeripheral::advertise(const AdvertisementData& advertisement, int rssi) {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // Does nothing while the adapter is off or this sim is unreachable.
  if (radio.state != CentralState::poweredOn || !radio.reachable(this)) return;
  // Pending connects to this sim complete before any scanning central hears of it.
  radio.completePendingConnects(*this);
  for (detail::CentralCore* c : radio.centrals) {
    if (!c->scanning) continue;
    if (c->filter) {
      // The filter matches when any advertised UUID is in it. For example, filter {180D} skips an
      // advertisement offering only {180F}.
      const bool offered = std::any_of(advertisement.serviceUuids.begin(), advertisement.serviceUuids.end(),
                                       [c](const Uuid& u) {
                                         return std::find(c->filter->begin(), c->filter->end(), u) != c->filter->end();
                                       });
      if (!offered) continue;
    }
    const bool seen = std::find(c->seenInScan.begin(), c->seenInScan.end(), identifier_) != c->seenInScan.end();
    if (seen && !c->allowDuplicates) continue;
    if (!seen) c->seenInScan.push_back(identifier_);
    std::shared_ptr<Peripheral> p = c->peripheralFor(*this);
    c->postCentral([p, advertisement, rssi](CentralDelegate& d) { d.didDiscoverPeripheral(p, advertisement, rssi); });
  }
}

void SimPeripheral::notify(const Uuid& characteristic, std::span<const std::uint8_t> value) {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  const std::vector<std::uint8_t> bytes(value.begin(), value.end());
  for (Radio::Link& link : radio.links) {
    if (link.sim != this) continue;
    if (std::find(link.subscriptions.begin(), link.subscriptions.end(), characteristic) == link.subscriptions.end())
      continue;
    auto it = link.central->peripherals.find(identifier_);
    if (it == link.central->peripherals.end()) continue;
    std::shared_ptr<Peripheral> p = it->second;
    std::shared_ptr<Characteristic> target;
    // The target is the first discovered characteristic with this UUID that has notifying set, so
    // the central must have discovered it first.
    for (auto& service : p->services_) {
      for (auto& c : service->characteristics_) {
        if (!target && c->uuid_ == characteristic && c->notifying_) target = c;
      }
    }
    if (!target) continue;
    // The value is cached on the characteristic before the delegate is told.
    target->value_ = bytes;
    link.central->postPeripheral(
        p, [p, target, bytes](PeripheralDelegate& d) { d.didUpdateValue(p, target, bytes, std::nullopt); });
  }
}

void SimPeripheral::disconnect() {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  // Unlike setReachable, this leaves the sim reachable, so a central may connect again at once.
  radio.dropLinks([this](const Radio::Link& l) { return l.sim == this; },
                  makeError(ErrorCode::connectionLost, "link lost"));
}

bool SimPeripheral::isConnected() const {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  return std::any_of(radio.links.begin(), radio.links.end(), [this](const Radio::Link& l) { return l.sim == this; });
}

void SimPeripheral::setReachable(bool reachable) {
  Radio& radio = Radio::get();
  std::lock_guard lock(radio.mutex);
  auto& list = radio.unreachable;
  const bool wasReachable = std::find(list.begin(), list.end(), this) == list.end();
  // Nothing happens when the reachability does not change.
  if (reachable == wasReachable) return;
  if (!reachable) {
    list.push_back(this);
    // Becoming unreachable drops every link to this sim with connectionLost.
    radio.dropLinks([this](const Radio::Link& l) { return l.sim == this; },
                    makeError(ErrorCode::connectionLost, "out of range"));
  } else {
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Becoming reachable again completes connects that were waiting for this sim.
    radio.completePendingConnects(*this);
  }
}

void SimPeripheral::setFailCharacteristicDiscovery(bool fail) {
  std::lock_guard lock(Radio::get().mutex);
  failCharacteristicDiscovery_ = fail;
}

void SimPeripheral::setServices(std::vector<SimServiceEntry> services) {
  std::lock_guard lock(Radio::get().mutex);
  // Service objects already discovered by centrals stay as they are until they are discovered
  // again.
  services_ = std::move(services);
}

}  // namespace kelto::host::bluetooth
