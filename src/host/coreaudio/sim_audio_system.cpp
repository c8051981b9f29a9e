/*
 * Keeps the platform's audio object model in memory: a map of objects (the system, devices,
 * streams, volume and mute controls), each holding properties keyed by selector, scope and
 * element, plus its own listener list. A read resolves an address by exact match, then wildcards,
 * then the global scope; it follows a control's view to the device property it mirrors, or
 * computes lists and formats from who owns what. A write is validated, keeps the stored kind, and
 * notifies the property and each of its mirrors. Notifications go through a FIFO drained by one
 * lazily started thread that calls listeners without the object lock; where both locks are needed,
 * the object lock is taken before the queue lock. The free functions at the end send every call to
 * an installed Backend or, when none is set, to a process-wide simulation.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "audio_hal.h"

namespace kelto::host::hal {

// A wildcard on either side matches, field by field, so a listener on the wildcard selector hears
// every change and a change notified with a wildcard scope reaches listeners of every scope.
bool addressMatches(const PropertyAddress& pattern, const PropertyAddress& changed) {
  return (pattern.selector == kSelectorWildcard || changed.selector == kSelectorWildcard ||
          pattern.selector == changed.selector) &&
         (pattern.scope == kScopeWildcard || changed.scope == kScopeWildcard || pattern.scope == changed.scope) &&
         (pattern.element == kElementWildcard || changed.element == kElementWildcard ||
          pattern.element == changed.element);
}

// Builds packed 32-bit float PCM with one frame per packet, so both byte counts are 4 per channel:
// 2 channels give 8 bytes per frame and per packet.
StreamFormat floatStreamFormat(double sampleRate, std::uint32_t channels) {
  StreamFormat f;
  f.sampleRate = sampleRate;
  f.formatID = kFormatLinearPCM;
  f.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
  f.bytesPerPacket = 4 * channels;
  f.framesPerPacket = 1;
  f.bytesPerFrame = 4 * channels;
  f.channelsPerFrame = channels;
  f.bitsPerChannel = 32;
  return f;
}

// The byte size the platform would report for a value of each kind; getPropertyDataSize answers
// from it without a buffer of that size.
std::uint32_t valueDataSize(const PropertyValue& value) {
  return std::visit(
      [](const auto& x) -> std::uint32_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, float>) {
          return 4;
        } else if constexpr (std::is_same_v<T, double>) {
          return 8;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return 8;  // a reference to the platform's string object
        } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
          // Worked numbers: a list of 3 object ids is 12 bytes; a configuration of 2 buffers is 4
          // + 32 = 36; a layout of 2 channels is 12 + 40 = 52.
          return static_cast<std::uint32_t>(4 * x.size());
        } else if constexpr (std::is_same_v<T, StreamConfiguration>) {
          return static_cast<std::uint32_t>(4 + 16 * x.channelsPerBuffer.size());
        } else if constexpr (std::is_same_v<T, ChannelLayout>) {
          return static_cast<std::uint32_t>(12 + 20 * x.descriptions.size());
        } else if constexpr (std::is_same_v<T, StreamFormat>) {
          return 40;
        } else if constexpr (std::is_same_v<T, ValueRange>) {
          return 16;
        } else {
          // The kinds left are lists of 8-byte elements, so three sample rates give 24.
          return static_cast<std::uint32_t>(8 * x.size());
        }
      },
      value);
}

// Nanoseconds on the steady clock, so the value never goes back when the wall clock is changed.
std::uint64_t hostTimeNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// Map key of a stored property; the defaulted comparison orders by selector, then scope, then
// element, which is also the order findOwn scans in when a wildcard is asked for.
struct Key {
  std::uint32_t selector, scope, element;
  explicit Key(const PropertyAddress& a) : selector(a.selector), scope(a.scope), element(a.element) {}
  PropertyAddress address() const { return {selector, scope, element}; }
  auto operator<=>(const Key&) const = default;
};

struct Link {
  ObjectID object;
  PropertyAddress address;
};

// One stored value. failSets and failGets count how many of the next writes or reads fail with
// badValue. A property with a target holds no value of its own: reads and writes land on the
// target, and the target lists this view among its mirrors so both are notified together.
struct Property {
  Property() = default;
  Property(PropertyValue v, bool s) : value(std::move(v)), settable(s) {}
  PropertyValue value;
  bool settable = false;
  int failSets = 0;
  int failGets = 0;
  std::optional<Link> target;  // a view of another object's property
  std::vector<Link> mirrors;   // views of this property
};

struct Listener {
  PropertyAddress address;
  PropertyListener proc;
  void* client;
};

struct Object {
  std::uint32_t classId = 0;
  ObjectID owner = kUnknownObject;
  // Between removeDevice and the queued erase, the object can still be read, but owned() and the
  // device list skip it.
  bool removed = false;  // dropped from the device list; erased after its last notification
  std::map<Key, Property> properties;
  std::vector<Listener> listeners;
};

struct Delivery {
  ObjectID object = kUnknownObject;
  std::vector<PropertyAddress> addresses;
  // removeDevice uses the action to erase a device in queue order, after every notification queued
  // before it.
  std::function<void()> action;  // run instead of a delivery when set
};

// Only numeric alternatives convert, with static_cast, so 48000.0 read as uint32 gives 48000 and
// 0.7 gives 0; strings, lists and structs return false and leave *out untouched.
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

// Selectors whose values validate clamps into 0..1.
bool isLevelSelector(std::uint32_t s) {
  return s == kPropVolumeScalar || s == kPropVirtualMasterVolume || s == kPropLevelScalarValue;
}

// Each SimAudioSystem takes the next number at construction, the first one taking 1, so an
// instance made by resetSim can be told from the one it replaced.
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

// mutex guards objects and nextId; qMutex guards the queue, its counters, stop and the in-flight
// record. The one place that holds both takes mutex first.
struct SimAudioSystem::Impl {
  std::mutex mutex;
  std::map<ObjectID, Object> objects;
  // Ids are handed out upward from 100 and never reused, so a removed device's id cannot come back
  // as a new object.
  ObjectID nextId = 100;

  // Notification thread: started on first use.
  std::mutex qMutex;
  std::condition_variable qCv;
  std::deque<Delivery> queue;
  std::uint64_t queued = 0, delivered = 0;
  bool stop = false;
  std::thread thread;
  std::thread::id threadId;
  // The listener call in progress, so that a removal can wait for it.
  bool inFlight = false;
  PropertyListener inFlightProc = nullptr;
  void* inFlightClient = nullptr;

  // The system object exists from the start, its default-device ids 0 and settable, before any
  // device is added.
  Impl() {
    Object& sys = objects[kSystemObject];
    sys.classId = kClassSystem;
    sys.properties[Key({kPropClass, kScopeGlobal, kElementMain})] = {std::uint32_t{kClassSystem}, false};
    sys.properties[Key({kPropDefaultOutputDevice, kScopeGlobal, kElementMain})] = {std::uint32_t{0}, true};
    sys.properties[Key({kPropDefaultSystemOutputDevice, kScopeGlobal, kElementMain})] = {std::uint32_t{0}, true};
    sys.properties[Key({kPropRunLoop, kScopeGlobal, kElementMain})] = {std::uint32_t{0}, true};
  }

  // stop is set under qMutex so the thread cannot miss it between its check and its wait; run
  // drains what is queued before it returns, so the join waits for those deliveries and actions.
  ~Impl() {
    {
      std::lock_guard<std::mutex> l(qMutex);
      stop = true;
    }
    qCv.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Starting the thread under qMutex means two first calls cannot both start one. After stop,
  // deliveries are dropped and queued no longer grows.
  void enqueue(Delivery d) {
    std::lock_guard<std::mutex> l(qMutex);
    if (stop) return;
    if (!thread.joinable()) {
      thread = std::thread([this] { run(); });
      threadId = thread.get_id();
    }
    queue.push_back(std::move(d));
    ++queued;
    qCv.notify_all();
  }

  void notify(ObjectID object, std::vector<PropertyAddress> addresses) {
    Delivery d;
    d.object = object;
    d.addresses = std::move(addresses);
    enqueue(std::move(d));
  }

  void notifyAll(const std::vector<Link>& links) {
    for (const Link& k : links) notify(k.object, {k.address});
  }

  // qMutex is let go during each delivery so listeners and actions can queue more and call back
  // into the system; delivered rises only afterwards, which is what flushNotifications waits on.
  void run() {
    std::unique_lock<std::mutex> l(qMutex);
    for (;;) {
      qCv.wait(l, [this] { return stop || !queue.empty(); });
      if (queue.empty()) return;  // stop requested and nothing left
      Delivery d = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      if (d.action)
        d.action();
      else
        deliver(d);
      l.lock();
      ++delivered;
      qCv.notify_all();
    }
  }

  // Matching listeners are collected under the object lock and called without it, so a listener
  // can read or set properties without deadlocking. Each gets only the addresses its own pattern
  // matches: a delivery of {Devices, DefaultOutput} gives a listener on DefaultOutput just that
  // one address.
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
      {
        // A listener removed after the hits were collected is not called; one
        // still registered is marked in flight before the lock is let go, so a
        // removal that follows waits for this call to end.
        std::lock_guard<std::mutex> l(mutex);
        auto it = objects.find(d.object);
        // The object may have been erased by a queued action while the lock was let go; the
        // remaining listeners of that delivery are then skipped.
        if (it == objects.end()) return;
        const auto& v = it->second.listeners;
        if (std::none_of(v.begin(), v.end(), [&](const Listener& x) {
              return x.address == ls.address && x.proc == ls.proc && x.client == ls.client;
            }))
          continue;
        std::lock_guard<std::mutex> q(qMutex);
        inFlight = true;
        inFlightProc = ls.proc;
        inFlightClient = ls.client;
      }
      ls.proc(d.object, static_cast<std::uint32_t>(mine.size()), mine.data(), ls.client);
      {
        std::lock_guard<std::mutex> q(qMutex);
        inFlight = false;
      }
      // Wakes a removeListener waiting in waitNotInFlight, and flushNotifications.
      qCv.notify_all();
    }
  }

  // Returns once the given listener is not the one being called. On the notification thread it
  // returns at once, since that call may be the one in flight and waiting would wait for itself.
  void waitNotInFlight(PropertyListener proc, void* client) {
    std::unique_lock<std::mutex> q(qMutex);
    if (std::this_thread::get_id() == threadId) return;  // a listener removing itself or another
    qCv.wait(q, [&] { return !inFlight || inFlightProc != proc || inFlightClient != client; });
  }

  // ---- lookup (mutex held) ----

  Object* object(ObjectID id) {
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : &it->second;
  }

  // The stored property a (possibly wildcard) address reaches on one object,
  // without following views. `concrete` receives its exact address.
  Property* findOwn(Object& o, const PropertyAddress& a, PropertyAddress* concrete) {
    // Lookup order: exact key, then the first stored key in key order that a wildcard address
    // matches, then the same address in the global scope. Example: {VolumeScalar, Output, e} not
    // stored but {VolumeScalar, Global, e} stored finds the global one; the retry has global
    // scope, so it recurses once at most.
    auto exact = o.properties.find(Key(a));
    if (exact != o.properties.end()) {
      if (concrete) *concrete = a;
      return &exact->second;
    }
    const bool wild = a.selector == kSelectorWildcard || a.scope == kScopeWildcard || a.element == kElementWildcard;
    if (wild)
      for (auto& [k, p] : o.properties)
        if (addressMatches(a, k.address())) {
          if (concrete) *concrete = k.address();
          return &p;
        }
    // Device-wide properties live in the global scope and answer in every scope.
    if (a.scope != kScopeGlobal && a.scope != kScopeWildcard) {
      PropertyAddress g = a;
      g.scope = kScopeGlobal;
      return findOwn(o, g, concrete);
    }
    return nullptr;
  }

  struct Found {
    Property* property = nullptr;  // the canonical (stored) property
    ObjectID object = kUnknownObject;
    PropertyAddress address;  // its address
  };

  // Follows one view step: the target is looked up by its exact key, not through findOwn, and the
  // result names the object and address that really hold the value, which set validates against
  // and audience notifies from.
  Found find(ObjectID id, const PropertyAddress& a) {
    Found f;
    Object* o = object(id);
    if (!o) return f;
    PropertyAddress concrete;
    Property* p = findOwn(*o, a, &concrete);
    if (!p) return f;
    if (p->target) {
      Object* t = object(p->target->object);
      if (!t) return f;
      auto tp = t->properties.find(Key(p->target->address));
      if (tp == t->properties.end()) return f;
      return {&tp->second, p->target->object, p->target->address};
    }
    return {p, id, concrete};
  }

  // Everyone who hears a change of a canonical property.
  std::vector<Link> audience(const Found& f) {
    std::vector<Link> out{{f.object, f.address}};
    for (const Link& m : f.property->mirrors) out.push_back(m);
    return out;
  }

  // An empty class list accepts every class. For input or output scope, streams are kept by
  // direction (1 is input), and other objects by their control scope, where a missing or global
  // one counts for both directions.
  std::vector<ObjectID> owned(ObjectID owner, const std::vector<std::uint32_t>& classes, std::uint32_t scope) {
    std::vector<ObjectID> out;
    for (auto& [id, o] : objects) {
      if (o.owner != owner || o.removed) continue;
      if (!classes.empty() && std::find(classes.begin(), classes.end(), o.classId) == classes.end()) continue;
      if (scope == kScopeInput || scope == kScopeOutput) {
        if (o.classId == kClassStream) {
          std::uint32_t dir = 0;
          Property* d = findOwn(o, {kPropStreamDirection, kScopeGlobal, kElementMain}, nullptr);
          if (d) convert(d->value, &dir);
          if ((dir == 1) != (scope == kScopeInput)) continue;
        } else {
          std::uint32_t cs = kScopeGlobal;
          Property* c = findOwn(o, {kPropControlScope, kScopeGlobal, kElementMain}, nullptr);
          if (c) convert(c->value, &cs);
          if (cs != kScopeGlobal && cs != scope) continue;
        }
      }
      out.push_back(id);
    }
    return out;
  }

  // Zero when the stream is gone or has no float format, so outputChannels counts such a stream as
  // silent.
  std::uint32_t streamChannels(ObjectID stream) {
    Object* s = object(stream);
    if (!s) return 0;
    Property* f = findOwn(*s, {kPropStreamVirtualFormat, kScopeGlobal, kElementMain}, nullptr);
    if (!f || !std::holds_alternative<StreamFormat>(f->value)) return 0;
    return std::get<StreamFormat>(f->value).channelsPerFrame;
  }

  // Any scope other than input, global and wildcard included, picks output streams.
  static std::uint32_t streamScope(std::uint32_t scope) {
    return scope == kScopeInput ? kScopeInput : kScopeOutput;
  }

  // Properties computed from the objects. True when `a` names one; then the
  // status is in *status and the value in *out.
  bool derived(ObjectID id, Object& o, const PropertyAddress& a, const std::vector<std::uint32_t>& qualifier,
               PropertyValue* out, Status* status) {
    auto is = [&](std::uint32_t sel) { return a.selector == sel; };
    if (is(kPropOwnedObjects)) {
      std::vector<ObjectID> list = owned(id, qualifier, a.scope);
      if (out) *out = std::vector<std::uint32_t>(list.begin(), list.end());
      *status = Status::ok;
      return true;
    }
    if (id == kSystemObject && is(kPropDevices)) {
      std::vector<std::uint32_t> list;
      for (auto& [oid, obj] : objects)
        if (obj.classId == kClassDevice && !obj.removed) list.push_back(oid);
      if (out) *out = std::move(list);
      *status = Status::ok;
      return true;
    }
    if (o.classId == kClassDevice && (is(kPropStreams) || is(kPropStreamConfiguration))) {
      std::vector<ObjectID> streams = owned(id, {kClassStream}, streamScope(a.scope));
      if (is(kPropStreams)) {
        if (out) *out = std::vector<std::uint32_t>(streams.begin(), streams.end());
      } else {
        StreamConfiguration c;
        for (ObjectID s : streams) c.channelsPerBuffer.push_back(streamChannels(s));
        if (out) *out = std::move(c);
      }
      *status = Status::ok;
      return true;
    }
    // newStream stores rate 0, so a stream reports its device's current nominal rate: with the
    // device at 48000 the format reads 48000 with its own channel count.
    if (o.classId == kClassStream && is(kPropStreamVirtualFormat)) {
      Property* f = findOwn(o, {kPropStreamVirtualFormat, kScopeGlobal, kElementMain}, nullptr);
      if (!f) return false;
      StreamFormat fmt = std::get<StreamFormat>(f->value);
      if (Object* dev = object(o.owner)) {
        Property* r = findOwn(*dev, {kPropNominalSampleRate, kScopeGlobal, kElementMain}, nullptr);
        if (r) convert(r->value, &fmt.sampleRate);
      }
      if (out) *out = fmt;
      *status = Status::ok;
      return true;
    }
    return false;
  }

  // Same selectors as derived's first three cases, used to make them read-only in hasProperty,
  // isSettable and set; the stream format is left out since a stored property stands behind it.
  bool isDerivedSelector(const Object& o, ObjectID id, std::uint32_t sel) {
    return sel == kPropOwnedObjects || (id == kSystemObject && sel == kPropDevices) ||
           (o.classId == kClassDevice && (sel == kPropStreams || sel == kPropStreamConfiguration));
  }

  std::uint32_t outputChannels(ObjectID device) {
    std::uint32_t n = 0;
    for (ObjectID s : owned(device, {kClassStream}, kScopeOutput)) n += streamChannels(s);
    return n;
  }

  // Checks a value the platform would refuse. Status::ok when acceptable.
  Status validate(ObjectID id, Object& o, const PropertyAddress& at, PropertyValue& value) {
    if (id == kSystemObject && (at.selector == kPropDefaultOutputDevice ||
                                at.selector == kPropDefaultSystemOutputDevice)) {
      std::uint32_t dev = 0;
      if (!convert(value, &dev)) return Status::badValue;
      Object* d = object(dev);
      // A default output must be a live device with at least one output channel, so an input-only
      // device gives badDevice.
      if (!d || d->removed || d->classId != kClassDevice || outputChannels(dev) == 0) return Status::badDevice;
      return Status::ok;
    }
    if (isLevelSelector(at.selector)) {
      double v = 0.0;
      if (!convert(value, &v) || std::isnan(v)) return Status::badValue;
      // Clamped as a double: 1.7 becomes 1.0 and -0.2 becomes 0.0; the caller converts it back to
      // the stored kind.
      value = std::clamp(v, 0.0, 1.0);
      return Status::ok;
    }
    if (o.classId == kClassDevice && at.selector == kPropNominalSampleRate) {
      double rate = 0.0;
      // Written as !(rate > 0.0) so NaN fails as well. When the device lists rates, only a listed
      // rate passes: 44100 against {48000, 96000} gives badValue.
      if (!convert(value, &rate) || !(rate > 0.0)) return Status::badValue;
      Property* list = findOwn(o, {kPropAvailableNominalSampleRates, kScopeGlobal, kElementMain}, nullptr);
      if (list && std::holds_alternative<std::vector<double>>(list->value)) {
        const auto& rates = std::get<std::vector<double>>(list->value);
        if (std::find(rates.begin(), rates.end(), rate) == rates.end()) return Status::badValue;
      }
      return Status::ok;
    }
    if (o.classId == kClassDevice && at.selector == kPropBufferFrameSize) {
      double frames = 0.0;
      if (!convert(value, &frames)) return Status::badValue;
      // Output devices made by addOutputDevice carry a 15..4096 range, so 8 frames fail; without a
      // range any value of at least 1 passes.
      Property* range = findOwn(o, {kPropBufferFrameSizeRange, kScopeGlobal, kElementMain}, nullptr);
      if (range && std::holds_alternative<ValueRange>(range->value)) {
        const ValueRange r = std::get<ValueRange>(range->value);
        if (frames < r.minimum || frames > r.maximum) return Status::badValue;
      } else if (frames < 1.0) {
        return Status::badValue;
      }
      return Status::ok;
    }
    return Status::ok;
  }

  // Every object gets read-only Class and Owner properties matching its fields.
  ObjectID newObject(std::uint32_t classId, ObjectID owner) {
    const ObjectID id = nextId++;
    Object& o = objects[id];
    o.classId = classId;
    o.owner = owner;
    o.properties[Key({kPropClass, kScopeGlobal, kElementMain})] = {std::uint32_t{classId}, false};
    o.properties[Key({kPropOwner, kScopeGlobal, kElementMain})] = {std::uint32_t{owner}, false};
    return id;
  }

  ObjectID newDevice(const std::string& name) {
    const ObjectID id = newObject(kClassDevice, kSystemObject);
    Object& o = objects[id];
    o.properties[Key({kPropDeviceName, kScopeGlobal, kElementMain})] = {name, false};
    // The default uid carries the id, so each device's uid differs; addOutputDevice may replace
    // it.
    o.properties[Key({kPropDeviceUID, kScopeGlobal, kElementMain})] = {"sim-" + std::to_string(id), false};
    o.properties[Key({kPropDeviceIsAlive, kScopeGlobal, kElementMain})] = {std::uint32_t{1}, false};
    o.properties[Key({kPropDeviceIsRunning, kScopeGlobal, kElementMain})] = {std::uint32_t{0}, false};
    o.properties[Key({kPropDeviceIsRunningSomewhere, kScopeGlobal, kElementMain})] = {std::uint32_t{0}, false};
    return id;
  }

  ObjectID newStream(ObjectID device, std::uint32_t direction, std::uint32_t channels) {
    const ObjectID id = newObject(kClassStream, device);
    Object& o = objects[id];
    o.properties[Key({kPropStreamDirection, kScopeGlobal, kElementMain})] = {std::uint32_t{direction}, false};
    o.properties[Key({kPropStreamVirtualFormat, kScopeGlobal, kElementMain})] = {floatStreamFormat(0.0, channels),
                                                                                 false};
    return id;
  }

  // A control viewing the device's property at `target` (created if missing).
  ObjectID newControl(ObjectID device, std::uint32_t controlClass, std::uint32_t scope,
                      std::optional<std::uint32_t> element) {
    const std::uint32_t deviceSelector = controlClass == kClassMuteControl ? kPropMute : kPropVolumeScalar;
    const std::uint32_t valueSelector = controlClass == kClassMuteControl ? kPropBooleanValue : kPropLevelScalarValue;
    const PropertyAddress target{deviceSelector, scope, element.value_or(0x7FFFFFFFu)};
    Object& dev = objects[device];
    auto tp = dev.properties.find(Key(target));
    if (tp == dev.properties.end())
      tp = dev.properties
               .emplace(Key(target), Property{controlClass == kClassMuteControl ? PropertyValue{std::uint32_t{0}}
                                                                                 : PropertyValue{0.5f},
                                              true})
               .first;
    const ObjectID id = newObject(controlClass, device);
    Object& o = objects[id];
    o.properties[Key({kPropControlScope, kScopeGlobal, kElementMain})] = {std::uint32_t{scope}, false};
    if (element) o.properties[Key({kPropControlElement, kScopeGlobal, kElementMain})] = {*element, false};
    Property view;
    view.target = Link{device, target};
    o.properties[Key({valueSelector, kScopeGlobal, kElementMain})] = std::move(view);
    objects[device].properties[Key(target)].mirrors.push_back({id, {valueSelector, kScopeGlobal, kElementMain}});
    return id;
  }

  // Children are erased first, depth first, so a device's streams and controls go with it.
  void erase(ObjectID id) {
    std::vector<ObjectID> children;
    for (auto& [oid, o] : objects)
      if (o.owner == id) children.push_back(oid);
    for (ObjectID c : children) erase(c);
    objects.erase(id);
  }
};

SimAudioSystem::SimAudioSystem() : impl_(std::make_unique<Impl>()), generation_(++g_generation) {}
SimAudioSystem::~SimAudioSystem() = default;

// The device is created under the object lock and the list change is queued after it is released.
ObjectID SimAudioSystem::addDevice(const std::string& name) {
  ObjectID id;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    id = impl_->newDevice(name);
  }
  impl_->notify(kSystemObject, {{kPropDevices, kScopeGlobal, kElementMain}});
  return id;
}

void SimAudioSystem::removeDevice(ObjectID device) {
  std::vector<PropertyAddress> systemChanges{{kPropDevices, kScopeGlobal, kElementMain}};
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    Object* o = impl_->object(device);
    // Repeated removal, unknown ids and the system object are ignored, so a device is erased at
    // most once.
    if (!o || o->removed || device == kSystemObject) return;
    o->removed = true;
    // Set directly rather than through changeProperty so the change and the cleared defaults
    // happen under one lock; the notifications follow.
    o->properties[Key({kPropDeviceIsAlive, kScopeGlobal, kElementMain})].value = std::uint32_t{0};
    auto& sys = impl_->objects[kSystemObject].properties;
    for (std::uint32_t sel : {kPropDefaultOutputDevice, kPropDefaultSystemOutputDevice}) {
      auto def = sys.find(Key({sel, kScopeGlobal, kElementMain}));
      std::uint32_t current = 0;
      // A default pointing at this device becomes kUnknownObject and is added to the system
      // notification, so default listeners hear it.
      if (def != sys.end() && convert(def->second.value, &current) && current == device) {
        def->second.value = std::uint32_t{kUnknownObject};
        systemChanges.push_back({sel, kScopeGlobal, kElementMain});
      }
    }
  }
  // The device's own listeners hear that it died while it can still be read;
  // it is erased once everything queued before has been delivered.
  impl_->notify(device, {{kPropDeviceIsAlive, kScopeGlobal, kElementMain}});
  impl_->notify(kSystemObject, std::move(systemChanges));
  Delivery d;
  // The notification thread runs the action and Impl joins that thread before
  // it goes, so the raw pointer outlives the call.
  Impl* impl = impl_.get();
  d.action = [impl, device] {
    std::lock_guard<std::mutex> l(impl->mutex);
    impl->erase(device);
  };
  impl_->enqueue(std::move(d));
}

// Creates the object entry if the id is unknown and overwrites any stored value, resetting both
// failure counters; nothing is notified.
void SimAudioSystem::defineProperty(ObjectID object, const PropertyAddress& address, PropertyValue value,
                                    bool settable) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Property& p = impl_->objects[object].properties[Key(address)];
  p.value = std::move(value);
  p.settable = settable;
  p.failSets = 0;
  p.failGets = 0;
}

// Silent; an unknown object or address is ignored.
void SimAudioSystem::undefineProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  if (it != impl_->objects.end()) it->second.properties.erase(Key(address));
}

// Bypasses settable and validate. A missing property is created at the exact address,
// non-settable, and only that address is notified; an existing one is written at its canonical
// place and heard by every view.
void SimAudioSystem::changeProperty(ObjectID object, const PropertyAddress& address, PropertyValue value) {
  std::vector<Link> who;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    Impl::Found f = impl_->find(object, address);
    if (!f.property) {
      Property& p = impl_->objects[object].properties[Key(address)];
      p.value = std::move(value);
      who.push_back({object, address});
    } else {
      f.property->value = std::move(value);
      who = impl_->audience(f);
    }
  }
  impl_->notifyAll(who);
}

// Queues a notification without changing anything.
void SimAudioSystem::notifyChanged(ObjectID object, std::vector<PropertyAddress> addresses) {
  impl_->notify(object, std::move(addresses));
}

// Counts on the canonical property, so failing a control's view fails writes to the device
// property too; count 2 makes the next two sets return badValue and the third proceed. An unknown
// address is ignored.
void SimAudioSystem::failNextSets(ObjectID object, const PropertyAddress& address, int count) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (Property* p = impl_->find(object, address).property) p->failSets = count;
}

void SimAudioSystem::failNextGets(ObjectID object, const PropertyAddress& address, int count) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (Property* p = impl_->find(object, address).property) p->failGets = count;
}

ObjectID SimAudioSystem::addOutputDevice(const std::string& name, const DeviceOptions& o) {
  ObjectID id;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    id = impl_->newDevice(name);
    // Overwrites what newDevice stored, so an options uid replaces the generated one.
    auto def = [&](const PropertyAddress& a, PropertyValue v, bool settable) {
      Property& p = impl_->objects[id].properties[Key(a)];
      p.value = std::move(v);
      p.settable = settable;
    };
    if (!o.uid.empty()) def({kPropDeviceUID, kScopeGlobal, kElementMain}, o.uid, false);
    def({kPropTransportType, kScopeGlobal, kElementMain}, std::uint32_t{o.transport}, false);
    def({kPropNominalSampleRate, kScopeGlobal, kElementMain}, o.sampleRate, true);
    def({kPropAvailableNominalSampleRates, kScopeGlobal, kElementMain}, o.sampleRates, false);
    def({kPropBufferFrameSize, kScopeGlobal, kElementMain}, std::uint32_t{o.bufferFrames}, true);
    def({kPropBufferFrameSizeRange, kScopeGlobal, kElementMain}, ValueRange{15.0, 4096.0}, false);
    // Data sources exist only when a source is given, so a device made with 0 has none.
    if (o.dataSource != 0) {
      def({kPropDataSource, kScopeOutput, kElementMain}, std::uint32_t{o.dataSource}, true);
      def({kPropDataSources, kScopeOutput, kElementMain},
          std::vector<std::uint32_t>{kDataSourceInternalSpeakers, kDataSourceHeadphones}, false);
    }
    if (o.channelLayout && o.outputChannels > 0) {
      ChannelLayout layout;
      layout.descriptions.resize(o.outputChannels);
      // Only the first two channels get labels; a mono layout has one unlabelled description.
      if (o.outputChannels >= 2) {
        layout.descriptions[0].label = kChannelLabelLeft;
        layout.descriptions[1].label = kChannelLabelRight;
      }
      def({kPropPreferredChannelLayout, kScopeOutput, kElementMain}, std::move(layout), true);
    }
    // Each volume form is defined only when asked for, all starting at the same level and settable
    // as the options say.
    if (o.virtualMainVolume) def({kPropVirtualMasterVolume, kScopeOutput, kElementMain}, o.volume, o.settable);
    if (o.mainVolumeScalar) def({kPropVolumeScalar, kScopeOutput, kElementMain}, o.volume, o.settable);
    if (o.channelVolumeScalars) {
      def({kPropVolumeScalar, kScopeOutput, 1}, o.volume, o.settable);
      def({kPropVolumeScalar, kScopeOutput, 2}, o.volume, o.settable);
    }
    if (o.mute) def({kPropMute, kScopeOutput, kElementMain}, std::uint32_t{0}, o.settable);
    if (o.outputChannels > 0) impl_->newStream(id, 0, o.outputChannels);
    if (o.inputChannels > 0) impl_->newStream(id, 1, o.inputChannels);
    // The controls view the device volume at elements 0, 1 and 2; newControl creates the device
    // property when these options did not.
    if (o.volumeControls) {
      if (o.mainVolumeScalar) impl_->newControl(id, kClassVolumeControl, kScopeOutput, 0u);
      if (o.channelVolumeScalars) {
        impl_->newControl(id, kClassVolumeControl, kScopeOutput, 1u);
        impl_->newControl(id, kClassVolumeControl, kScopeOutput, 2u);
      }
    }
    if (o.muteControl && o.mute) impl_->newControl(id, kClassMuteControl, kScopeOutput, 0u);
  }
  impl_->notify(kSystemObject, {{kPropDevices, kScopeGlobal, kElementMain}});
  return id;
}

// A fixed shape: USB transport, 48000 Hz settable with no list of rates, one input stream.
ObjectID SimAudioSystem::addInputDevice(const std::string& name, std::uint32_t channels) {
  ObjectID id;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    id = impl_->newDevice(name);
    impl_->objects[id].properties[Key({kPropTransportType, kScopeGlobal, kElementMain})] = {
        std::uint32_t{kTransportUSB}, false};
    impl_->objects[id].properties[Key({kPropNominalSampleRate, kScopeGlobal, kElementMain})] = {48000.0, true};
    impl_->newStream(id, 1, channels);
  }
  impl_->notify(kSystemObject, {{kPropDevices, kScopeGlobal, kElementMain}});
  return id;
}

// Direction 1 is input, anything else output; the device hears its stream list and configuration
// change in that scope.
ObjectID SimAudioSystem::addStream(ObjectID device, std::uint32_t direction, std::uint32_t channels) {
  ObjectID id;
  const std::uint32_t scope = direction == 1 ? kScopeInput : kScopeOutput;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    Object* d = impl_->object(device);
    if (!d || d->classId != kClassDevice) return kUnknownObject;
    id = impl_->newStream(device, direction, channels);
  }
  impl_->notify(device, {{kPropStreams, scope, kElementMain}, {kPropStreamConfiguration, scope, kElementMain}});
  return id;
}

// Unlike addStream, queues no notification.
ObjectID SimAudioSystem::addControl(ObjectID device, std::uint32_t controlClass, std::uint32_t scope,
                                    std::uint32_t element) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Object* d = impl_->object(device);
  if (!d || d->classId != kClassDevice) return kUnknownObject;
  return impl_->newControl(device, controlClass, scope, element);
}

ObjectID SimAudioSystem::addControlWithoutElement(ObjectID device, std::uint32_t controlClass, std::uint32_t scope) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Object* d = impl_->object(device);
  if (!d || d->classId != kClassDevice) return kUnknownObject;
  return impl_->newControl(device, controlClass, scope, std::nullopt);
}

// Goes through changeProperty, so validate is not applied and any id is stored.
void SimAudioSystem::setDefaultOutputDevice(ObjectID device) {
  changeProperty(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, kElementMain}, std::uint32_t{device});
}

void SimAudioSystem::setDefaultSystemOutputDevice(ObjectID device) {
  changeProperty(kSystemObject, {kPropDefaultSystemOutputDevice, kScopeGlobal, kElementMain},
                 std::uint32_t{device});
}

void SimAudioSystem::setDeviceAlive(ObjectID device, bool alive) {
  changeProperty(device, {kPropDeviceIsAlive, kScopeGlobal, kElementMain}, std::uint32_t{alive ? 1u : 0u});
}

// Objects other than devices count as alive while present and not removed; a device also needs a
// nonzero IsAlive value.
bool SimAudioSystem::isAlive(ObjectID object) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Object* o = impl_->object(object);
  if (!o || o->removed) return false;
  if (o->classId != kClassDevice) return true;
  std::uint32_t alive = 0;
  Property* p = impl_->findOwn(*o, {kPropDeviceIsAlive, kScopeGlobal, kElementMain}, nullptr);
  return p && convert(p->value, &alive) && alive != 0;
}

// Waits only for what was queued when called; later notifications are not awaited. Returns early
// once stop is set.
void SimAudioSystem::flushNotifications() {
  std::unique_lock<std::mutex> l(impl_->qMutex);
  const std::uint64_t target = impl_->queued;
  impl_->qCv.wait(l, [&] { return impl_->stop || impl_->delivered >= target; });
}

// Compares whole addresses, so a wildcard listener is not counted under a concrete address.
std::size_t SimAudioSystem::listenerCount(ObjectID object, const PropertyAddress& address) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  if (it == impl_->objects.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second.listeners.begin(), it->second.listeners.end(),
                                                [&](const Listener& ls) { return ls.address == address; }));
}

std::size_t SimAudioSystem::totalListenerCount(ObjectID object) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  return it == impl_->objects.end() ? 0 : it->second.listeners.size();
}

// Derived selectors exist for any scope and element of an object that has them.
bool SimAudioSystem::hasProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Object* o = impl_->object(object);
  if (!o) return false;
  if (impl_->isDerivedSelector(*o, object, address.selector)) return true;
  return impl_->find(object, address).property != nullptr;
}

Status SimAudioSystem::isSettable(ObjectID object, const PropertyAddress& address, bool* settable) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Object* o = impl_->object(object);
  if (!o) return Status::badObject;
  if (impl_->isDerivedSelector(*o, object, address.selector)) {
    if (settable) *settable = false;
    return Status::ok;
  }
  Property* p = impl_->find(object, address).property;
  if (!p) return Status::unknownProperty;
  if (settable) *settable = p->settable;
  return Status::ok;
}

Status SimAudioSystem::get(ObjectID object, const PropertyAddress& address, PropertyValue* out) {
  return getQualified(object, address, {}, out);
}

// Derived properties answer first; for stored ones a pending failGets is spent before the value is
// copied.
Status SimAudioSystem::getQualified(ObjectID object, const PropertyAddress& address,
                                    const std::vector<std::uint32_t>& qualifier, PropertyValue* out) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Object* o = impl_->object(object);
  if (!o) return Status::badObject;
  Status s = Status::ok;
  if (impl_->derived(object, *o, address, qualifier, out, &s)) return s;
  Property* p = impl_->find(object, address).property;
  if (!p) return Status::unknownProperty;
  if (p->failGets > 0) {
    --p->failGets;
    return Status::badValue;
  }
  if (out) *out = p->value;
  return Status::ok;
}

// Order: derived selectors refuse, the property is looked up through any view, settable is
// checked, then a pending failSets is spent before validation, so an injected failure fires even
// for a value that would be rejected.
Status SimAudioSystem::set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) {
  std::vector<Link> who;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    Object* o = impl_->object(object);
    if (!o) return Status::badObject;
    if (impl_->isDerivedSelector(*o, object, address.selector)) return Status::notSettable;
    Impl::Found f = impl_->find(object, address);
    Property* p = f.property;
    if (!p) return Status::unknownProperty;
    if (!p->settable) return Status::notSettable;
    if (p->failSets > 0) {
      --p->failSets;
      return Status::badValue;
    }
    PropertyValue checked = value;
    Object* owner = impl_->object(f.object);
    // Validated against the canonical owner and address, so a control's level written through its
    // view is clamped as the device volume is.
    if (const Status v = impl_->validate(f.object, *owner, f.address, checked); v != Status::ok) return v;
    // Keep the property's kind: numbers convert, other kinds must match.
    PropertyValue stored = p->value;
    bool ok = std::visit(
        [&](auto& dst) -> bool {
          using T = std::decay_t<decltype(dst)>;
          if constexpr (std::is_arithmetic_v<T>) {
            return convert(checked, &dst);
          } else {
            if (!std::holds_alternative<T>(checked)) return false;
            dst = std::get<T>(checked);
            return true;
          }
        },
        stored);
    if (!ok) return Status::badValue;
    // Equal after conversion means no notification, so writing the same volume twice notifies
    // once.
    if (stored == p->value) return Status::ok;  // no change, no notification
    p->value = std::move(stored);
    who = impl_->audience(f);
  }
  impl_->notifyAll(who);
  return Status::ok;
}

// A null listener is refused. A second add of the same address, listener and client is a no-op, so
// one removal undoes any number of adds.
Status SimAudioSystem::addListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                                   void* client) {
  if (!listener) return Status::badValue;
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->objects.find(object);
  if (it == impl_->objects.end()) return Status::badObject;
  auto& v = it->second.listeners;
  const bool known = std::any_of(v.begin(), v.end(), [&](const Listener& ls) {
    return ls.address == address && ls.proc == listener && ls.client == client;
  });
  if (!known) v.push_back({address, listener, client});
  return Status::ok;
}

// Erases one registration, unknownProperty when none matches. The wait happens after the object
// lock is released, so a listener in flight that reads properties can finish.
Status SimAudioSystem::removeListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                                      void* client) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->objects.find(object);
    if (it == impl_->objects.end()) return Status::badObject;
    auto& v = it->second.listeners;
    auto pos = std::find_if(v.begin(), v.end(), [&](const Listener& ls) {
      return ls.address == address && ls.proc == listener && ls.client == client;
    });
    if (pos == v.end()) return Status::unknownProperty;
    v.erase(pos);
  }
  impl_->waitNotInFlight(listener, client);
  return Status::ok;
}

// ---- process-wide access -------------------------------------------------------

namespace {
// A Backend installed by setBackend takes every call; with none, calls go to the simulation.
std::mutex g_backendMutex;
std::shared_ptr<Backend> g_backend;

// A reference to the pointer, so resetSim can swap the instance that sim() returns.
SimAudioSystem*& simSlot() {
  static SimAudioSystem* s = new SimAudioSystem();  // lives for the process
  return s;
}
}  // namespace

SimAudioSystem& sim() { return *simSlot(); }

// The replacement is made before the old one is deleted, so the slot never points at a deleted
// system, and it takes a new generation number.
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
Status getProperty(ObjectID o, const PropertyAddress& a, const std::vector<std::uint32_t>& q, PropertyValue* out) {
  return backend().getQualified(o, a, q, out);
}
Status getPropertyDataSize(ObjectID o, const PropertyAddress& a, std::uint32_t* size) {
  return getPropertyDataSize(o, a, {}, size);
}
// Reads the whole value and sizes it with valueDataSize; a failed read leaves *size unchanged.
Status getPropertyDataSize(ObjectID o, const PropertyAddress& a, const std::vector<std::uint32_t>& q,
                           std::uint32_t* size) {
  PropertyValue v;
  const Status s = backend().getQualified(o, a, q, &v);
  if (s == Status::ok && size) *size = valueDataSize(v);
  return s;
}
Status setProperty(ObjectID o, const PropertyAddress& a, const PropertyValue& v) { return backend().set(o, a, v); }
// Any number converts to float; strings, lists and structs give badValue. getDouble and getUInt32
// follow the same rule.
Status getFloat(ObjectID o, const PropertyAddress& a, float* out) {
  PropertyValue v;
  Status s = backend().get(o, a, &v);
  if (s != Status::ok) return s;
  return convert(v, out) ? Status::ok : Status::badValue;
}
Status getDouble(ObjectID o, const PropertyAddress& a, double* out) {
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
// Only a stored string passes; a number is not turned into text.
Status getString(ObjectID o, const PropertyAddress& a, std::string* out) {
  PropertyValue v;
  Status s = backend().get(o, a, &v);
  if (s != Status::ok) return s;
  const std::string* str = std::get_if<std::string>(&v);
  if (!str) return Status::badValue;
  if (out) *out = *str;
  return Status::ok;
}
// Only a list of 32-bit ids passes, such as Devices or OwnedObjects; a single id gives badValue.
Status getObjectList(ObjectID o, const PropertyAddress& a, std::vector<ObjectID>* out) {
  PropertyValue v;
  Status s = backend().get(o, a, &v);
  if (s != Status::ok) return s;
  auto* list = std::get_if<std::vector<std::uint32_t>>(&v);
  if (!list) return Status::badValue;
  if (out) *out = *list;
  return Status::ok;
}
Status addPropertyListener(ObjectID o, const PropertyAddress& a, PropertyListener l, void* c) {
  return backend().addListener(o, a, l, c);
}
Status removePropertyListener(ObjectID o, const PropertyAddress& a, PropertyListener l, void* c) {
  return backend().removeListener(o, a, l, c);
}

}  // namespace kelto::host::hal
