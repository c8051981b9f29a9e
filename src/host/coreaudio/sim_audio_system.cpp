#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "audio_hal.h"

namespace kelto::host::hal {

bool addressMatches(const PropertyAddress& pattern, const PropertyAddress& changed) {
  return (pattern.selector == kSelectorWildcard || changed.selector == kSelectorWildcard ||
          pattern.selector == changed.selector) &&
         (pattern.scope == kScopeWildcard || changed.scope == kScopeWildcard || pattern.scope == changed.scope) &&
         (pattern.element == kElementWildcard || changed.element == kElementWildcard ||
          pattern.element == changed.element);
}

namespace {

struct Key {
  std::uint32_t selector, scope, element;
  explicit Key(const PropertyAddress& a) : selector(a.selector), scope(a.scope), element(a.element) {}
  auto operator<=>(const Key&) const = default;
};

struct Property {
  PropertyValue value;
  bool settable = false;
  int failSets = 0;
};

struct Listener {
  PropertyAddress address;
  PropertyListener proc;
  void* client;
};

struct Object {
  std::map<Key, Property> properties;
  std::vector<Listener> listeners;
};

struct Delivery {
  ObjectID object;
  std::vector<PropertyAddress> addresses;
};

template <typename To>
bool convert(const PropertyValue& v, To* out) {
  return std::visit(
      [out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          *out = static_cast<To>(x);
          return true;
        } else {
          return false;
        }
      },
      v);
}

}  // namespace

struct SimAudioSystem::Impl {
  std::mutex mutex;
  std::map<ObjectID, Object> objects;
  ObjectID nextId = 100;

  // Notification thread: started on first use.
  std::mutex qMutex;
  std::condition_variable qCv;
  std::deque<Delivery> queue;
  std::uint64_t queued = 0, delivered = 0;
  bool stop = false;
  std::thread thread;

  Impl() { objects[kSystemObject]; }

  ~Impl() {
    {
      std::lock_guard<std::mutex> l(qMutex);
      stop = true;
    }
    qCv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void notify(ObjectID object, std::vector<PropertyAddress> addresses) {
    std::lock_guard<std::mutex> l(qMutex);
    if (stop) return;
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    queue.push_back({object, std::move(addresses)});
    ++queued;
    qCv.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> l(qMutex);
    for (;;) {
      qCv.wait(l, [this] { return stop || !queue.empty(); });
      if (queue.empty()) return;  // stop requested and nothing left
      Delivery d = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      deliver(d);
      l.lock();
      ++delivered;
      qCv.notify_all();
    }
  }

  void deliver(const Delivery& d) {
    std::vector<Listener> hits;
    {
      std::lock_guard<std::mutex> l(mutex);
      auto it = objects.find(d.object);
      if (it == objects.end()) return;
      for (const Listener& ls : it->second.listeners)
        for (const PropertyAddress& a : d.addresses)
          if (addressMatches(ls.address, a)) {
            hits.push_back(ls);
            break;
          }
    }
    for (const Listener& ls : hits) {
      std::vector<PropertyAddress> mine;
      for (const PropertyAddress& a : d.addresses)
        if (addressMatches(ls.address, a)) mine.push_back(a);
      ls.proc(d.object, static_cast<std::uint32_t>(mine.size()), mine.data(), ls.client);
    }
  }

  Property* find(ObjectID object, const PropertyAddress& address) {
    auto it = objects.find(object);
    if (it == objects.end()) return nullptr;
    auto p = it->second.properties.find(Key(address));
    return p == it->second.properties.end() ? nullptr : &p->second;
  }
};

SimAudioSystem::SimAudioSystem() : impl_(std::make_unique<Impl>()) {}
SimAudioSystem::~SimAudioSystem() = default;

ObjectID SimAudioSystem::addDevice(const std::string& name) {
  ObjectID id;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    id = impl_->nextId++;
    impl_->objects[id].properties[Key({kPropDeviceName, kScopeGlobal, kElementMain})] = {name, false, 0};
    auto& list = impl_->objects[kSystemObject].properties[Key({kPropDevices, kScopeGlobal, kElementMain})];
    if (!std::holds_alternative<std::vector<std::uint32_t>>(list.value)) list.value = std::vector<std::uint32_t>{};
    std::get<std::vector<std::uint32_t>>(list.value).push_back(id);
  }
  impl_->notify(kSystemObject, {{kPropDevices, kScopeGlobal, kElementMain}});
  return id;
}

void SimAudioSystem::removeDevice(ObjectID device) {
  bool wasDefault = false;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    impl_->objects.erase(device);
    auto& sys = impl_->objects[kSystemObject].properties;
    auto list = sys.find(Key({kPropDevices, kScopeGlobal, kElementMain}));
    if (list != sys.end()) {
      auto& v = std::get<std::vector<std::uint32_t>>(list->second.value);
      v.erase(std::remove(v.begin(), v.end(), device), v.end());
    }
    auto def = sys.find(Key({kPropDefaultOutputDevice, kScopeGlobal, kElementMain}));
    std::uint32_t current = 0;
    if (def != sys.end() && convert(def->second.value, &current) && current == device) {
      def->second.value = std::uint32_t{kUnknownObject};
      wasDefault = true;
    }
  }
  std::vector<PropertyAddress> changed{{kPropDevices, kScopeGlobal, kElementMain}};
  if (wasDefault) changed.push_back({kPropDefaultOutputDevice, kScopeGlobal, kElementMain});
  impl_->notify(kSystemObject, std::move(changed));
}

void SimAudioSystem::defineProperty(ObjectID object, const PropertyAddress& address, PropertyValue value,
                                    bool settable) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->objects[object].properties[Key(address)] = {std::move(value), settable, 0};
}

void SimAudioSystem::undefineProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  if (it != impl_->objects.end()) it->second.properties.erase(Key(address));
}

void SimAudioSystem::changeProperty(ObjectID object, const PropertyAddress& address, PropertyValue value) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    Property& p = impl_->objects[object].properties[Key(address)];
    p.value = std::move(value);
  }
  impl_->notify(object, {address});
}

void SimAudioSystem::failNextSets(ObjectID object, const PropertyAddress& address, int count) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (Property* p = impl_->find(object, address)) p->failSets = count;
}

ObjectID SimAudioSystem::addOutputDevice(const std::string& name, const DeviceOptions& o) {
  const ObjectID id = addDevice(name);
  if (o.virtualMainVolume) defineProperty(id, {kPropVirtualMasterVolume, kScopeOutput, kElementMain}, o.volume, o.settable);
  if (o.mainVolumeScalar) defineProperty(id, {kPropVolumeScalar, kScopeOutput, kElementMain}, o.volume, o.settable);
  if (o.channelVolumeScalars) {
    defineProperty(id, {kPropVolumeScalar, kScopeOutput, 1}, o.volume, o.settable);
    defineProperty(id, {kPropVolumeScalar, kScopeOutput, 2}, o.volume, o.settable);
  }
  if (o.mute) defineProperty(id, {kPropMute, kScopeOutput, kElementMain}, std::uint32_t{0}, o.settable);
  return id;
}

void SimAudioSystem::setDefaultOutputDevice(ObjectID device) {
  changeProperty(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, kElementMain}, std::uint32_t{device});
}

void SimAudioSystem::flushNotifications() {
  std::unique_lock<std::mutex> l(impl_->qMutex);
  const std::uint64_t target = impl_->queued;
  impl_->qCv.wait(l, [&] { return impl_->stop || impl_->delivered >= target; });
}

std::size_t SimAudioSystem::listenerCount(ObjectID object, const PropertyAddress& address) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  if (it == impl_->objects.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second.listeners.begin(), it->second.listeners.end(),
                                                [&](const Listener& ls) { return ls.address == address; }));
}

bool SimAudioSystem::hasProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->find(object, address) != nullptr;
}

Status SimAudioSystem::isSettable(ObjectID object, const PropertyAddress& address, bool* settable) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (!impl_->objects.count(object)) return Status::badObject;
  Property* p = impl_->find(object, address);
  if (!p) return Status::unknownProperty;
  if (settable) *settable = p->settable;
  return Status::ok;
}

Status SimAudioSystem::get(ObjectID object, const PropertyAddress& address, PropertyValue* out) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (!impl_->objects.count(object)) return Status::badObject;
  Property* p = impl_->find(object, address);
  if (!p) return Status::unknownProperty;
  if (out) *out = p->value;
  return Status::ok;
}

Status SimAudioSystem::set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (!impl_->objects.count(object)) return Status::badObject;
    Property* p = impl_->find(object, address);
    if (!p) return Status::unknownProperty;
    if (!p->settable) return Status::notSettable;
    if (p->failSets > 0) {
      --p->failSets;
      return Status::badValue;
    }
    // Keep the property's kind: numbers convert, other kinds must match.
    PropertyValue stored = p->value;
    bool ok = std::visit(
        [&](auto& dst) -> bool {
          using T = std::decay_t<decltype(dst)>;
          if constexpr (std::is_arithmetic_v<T>) {
            return convert(value, &dst);
          } else {
            if (!std::holds_alternative<T>(value)) return false;
            dst = std::get<T>(value);
            return true;
          }
        },
        stored);
    if (!ok) return Status::badValue;
    if (stored == p->value) return Status::ok;  // no change, no notification
    p->value = std::move(stored);
  }
  impl_->notify(object, {address});
  return Status::ok;
}

Status SimAudioSystem::addListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                                   void* client) {
  if (!listener) return Status::badValue;
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  if (it == impl_->objects.end()) return Status::badObject;
  it->second.listeners.push_back({address, listener, client});
  return Status::ok;
}

Status SimAudioSystem::removeListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                                      void* client) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  if (it == impl_->objects.end()) return Status::badObject;
  auto& v = it->second.listeners;
  auto pos = std::find_if(v.begin(), v.end(), [&](const Listener& ls) {
    return ls.address == address && ls.proc == listener && ls.client == client;
  });
  if (pos == v.end()) return Status::unknownProperty;
  v.erase(pos);
  return Status::ok;
}

// ---- process-wide access -------------------------------------------------------

namespace {
std::mutex g_backendMutex;
std::shared_ptr<Backend> g_backend;

SimAudioSystem*& simSlot() {
  static SimAudioSystem* s = new SimAudioSystem();  // lives for the process
  return s;
}
}  // namespace

SimAudioSystem& sim() { return *simSlot(); }

void resetSim() {
  // Listeners may still hold the old object's address through in-flight
  // notifications, so the old system is flushed before it is replaced.
  SimAudioSystem*& s = simSlot();
  s->flushNotifications();
  SimAudioSystem* old = s;
  s = new SimAudioSystem();
  delete old;
}

Backend& backend() {
  std::lock_guard<std::mutex> l(g_backendMutex);
  if (g_backend) return *g_backend;
  return sim();
}

void setBackend(std::shared_ptr<Backend> b) {
  std::lock_guard<std::mutex> l(g_backendMutex);
  g_backend = std::move(b);
}

bool hasProperty(ObjectID o, const PropertyAddress& a) { return backend().hasProperty(o, a); }
Status isSettable(ObjectID o, const PropertyAddress& a, bool* s) { return backend().isSettable(o, a, s); }
Status getProperty(ObjectID o, const PropertyAddress& a, PropertyValue* out) { return backend().get(o, a, out); }
Status setProperty(ObjectID o, const PropertyAddress& a, const PropertyValue& v) { return backend().set(o, a, v); }
Status getFloat(ObjectID o, const PropertyAddress& a, float* out) {
  PropertyValue v;
  Status s = backend().get(o, a, &v);
  if (s != Status::ok) return s;
  return convert(v, out) ? Status::ok : Status::badValue;
}
Status getUInt32(ObjectID o, const PropertyAddress& a, std::uint32_t* out) {
  PropertyValue v;
  Status s = backend().get(o, a, &v);
  if (s != Status::ok) return s;
  return convert(v, out) ? Status::ok : Status::badValue;
}
Status addPropertyListener(ObjectID o, const PropertyAddress& a, PropertyListener l, void* c) {
  return backend().addListener(o, a, l, c);
}
Status removePropertyListener(ObjectID o, const PropertyAddress& a, PropertyListener l, void* c) {
  return backend().removeListener(o, a, l, c);
}

}  // namespace kelto::host::hal
