/*
 * Carries named notifications between processes as signals on the D-Bus session bus, through
 * sdbus-c++. A typed Value and UserInfo layer answers lookups with widening or wrapping
 * conversions. toWire and fromWire turn a UserInfo into an a{sv} dictionary, with nested arrays as
 * aa{sv} up to a fixed depth. Posting uses one lazily opened connection under sendMutex. Receiving
 * starts on the first addObserver, in a thread that polls its own connection together with an
 * eventfd used to stop it, and that thread reconnects after bus errors. Matching signals are
 * queued to the dispatch main queue, up to a cap, and handed to a snapshot of the observers there.
 * An exit handler stops every receive thread of the current process.
 */
#include "notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "paths.h"

namespace kelto::host::notify {

// ---- logging ---------------------------------------------------------------

namespace {

std::mutex g_logMutex;
// Heap-allocated and never deleted, so logging keeps working while static objects are being
// destroyed at exit.
std::function<void(const std::string&)>& logHandler() {
  static auto* handler = new std::function<void(const std::string&)>();
  return *handler;
}

// The handler runs with g_logMutex held, so a handler must not call logLine or setLogHandler; the
// mutex is not recursive.
void logLine(const std::string& line) {
  std::lock_guard lock(g_logMutex);
  if (logHandler())
    logHandler()(line);
  else
    std::fprintf(stderr, "notify: %s\n", line.c_str());
}

}  // namespace

// Passing an empty function makes logLine write to stderr again.
void setLogHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(g_logMutex);
  logHandler() = std::move(handler);
}

// ---- values ----------------------------------------------------------------

namespace {

// Truncates toward zero, so 2.9 becomes 2 and -2.9 becomes -2. NaN, infinities and any value of
// magnitude 2^63 or more give 0, not nullopt, which keeps the cast defined.
std::optional<std::int64_t> truncated(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Compares the variants, so the kind must match too: int32 1 and int64 1 are not equal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Bool gives 0 or 1, the integer kinds widen, and real is truncated. String, data and array give
// nullopt.
std::optional<std::int64_t> Value::asInt64() const {
  switch (kind()) {
    case Kind::boolean: return std::get<bool>(v_) ? 1 : 0;
    case Kind::int32: return std::get<std::int32_t>(v_);
    case Kind::uint32: return std::get<std::uint32_t>(v_);
    case Kind::int64: return std::get<std::int64_t>(v_);
    case Kind::real: return truncated(std::get<double>(v_));
    default: return std::nullopt;
  }
}

// A real is returned unchanged rather than truncated; every other kind goes through asInt64.
std::optional<double> Value::asDouble() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const std::optional<std::int64_t> i = asInt64()) return static_cast<double>(*i);
  return std::nullopt;
}

// Wraps modulo 2^32, so int64 -1 gives 4294967295 and 2^32 + 5 gives 5.
std::optional<std::uint32_t> Value::asUInt32() const {
  if (const std::optional<std::int64_t> i = asInt64()) return static_cast<std::uint32_t>(*i);
  return std::nullopt;
}

// Goes through asUInt32 and wraps again, so uint32 4294967295 comes back as -1.
std::optional<std::int32_t> Value::asInt32() const {
  if (const std::optional<std::uint32_t> u = asUInt32()) return static_cast<std::int32_t>(*u);
  return std::nullopt;
}

// A real is tested directly, so 0.5 is true even though asInt64 would truncate it to 0.
std::optional<bool> Value::asBool() const {
  if (const double* d = std::get_if<double>(&v_)) return *d != 0.0;
  if (const std::optional<std::int64_t> i = asInt64()) return *i != 0;
  return std::nullopt;
}

// The pointer refers into entries_ and stays valid only while that entry is not replaced or
// removed.
const Value* UserInfo::find(std::string_view key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Each typed getter answers nullopt or nullptr both for a missing key and for a kind that cannot
// convert; callers cannot tell the two apart.
std::optional<double> UserInfo::doubleValue(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asDouble() : std::nullopt;
}
std::optional<std::int32_t> UserInfo::intValue(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asInt32() : std::nullopt;
}
std::optional<std::uint32_t> UserInfo::unsignedValue(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asUInt32() : std::nullopt;
}
std::optional<bool> UserInfo::boolValue(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asBool() : std::nullopt;
}
const std::string* UserInfo::stringValue(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asString() : nullptr;
}
const Data* UserInfo::dataValue(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asData() : nullptr;
}
const UserInfoArray* UserInfo::arrayValue(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asArray() : nullptr;
}

// ---- wire format -------------------------------------------------------------
//
// One signal per notification: (s name, b hasObject, s object, a{sv} userInfo);
// an array of dictionaries travels as aa{sv}.

namespace {

using WireDict = std::map<std::string, sdbus::Variant>;
using WireArray = std::vector<WireDict>;

// Each case dereferences the as* result of the kind it has just matched. depth counts the array
// levels above this dictionary; arrays are refused at depth kMaxArrayDepth or more, so at most
// kMaxArrayDepth levels of arrays get through. Any refusal fails the whole conversion.
bool toWire(const UserInfo& info, WireDict& out, int depth, std::string& why) {
  for (const auto& [key, value] : info) {
    switch (value.kind()) {
      case Value::Kind::boolean: out.emplace(key, sdbus::Variant(*value.asBool())); break;
      case Value::Kind::int32: out.emplace(key, sdbus::Variant(*value.asInt32())); break;
      case Value::Kind::uint32: out.emplace(key, sdbus::Variant(*value.asUInt32())); break;
      case Value::Kind::int64: out.emplace(key, sdbus::Variant(*value.asInt64())); break;
      case Value::Kind::real: out.emplace(key, sdbus::Variant(*value.asDouble())); break;
      case Value::Kind::string: out.emplace(key, sdbus::Variant(*value.asString())); break;
      case Value::Kind::data: out.emplace(key, sdbus::Variant(*value.asData())); break;
      case Value::Kind::array: {
        // why is filled in only for the depth limit; the caller logs it.
        if (depth >= DistributedCenter::kMaxArrayDepth) {
          why = "arrays nested deeper than " + std::to_string(DistributedCenter::kMaxArrayDepth);
          return false;
        }
        const UserInfoArray* entries = value.asArray();
        if (!entries) return false;  // cannot happen: the kind says array
        WireArray array;
        array.reserve(entries->size());
        for (const UserInfo& entry : *entries) {
          WireDict d;
          if (!toWire(entry, d, depth + 1, why)) return false;
          array.push_back(std::move(d));
        }
        out.emplace(key, sdbus::Variant(array));
        break;
      }
    }
  }
  return true;
}

// Dispatches on the variant's D-Bus signature. Any other signature, such as int16 ("n"), or an
// array beyond the depth limit, fails the whole dictionary, and the receiver then drops the
// notification. out may be partly filled on failure.
bool fromWire(const WireDict& in, UserInfo& out, int depth, std::string& why) {
  for (const auto& [key, variant] : in) {
    const std::string type = variant.peekValueType();
    if (type == "b") {
      out.set(key, Value(variant.get<bool>()));
    } else if (type == "i") {
      out.set(key, Value(variant.get<std::int32_t>()));
    } else if (type == "u") {
      out.set(key, Value(variant.get<std::uint32_t>()));
    } else if (type == "x") {
      out.set(key, Value(variant.get<std::int64_t>()));
    } else if (type == "d") {
      out.set(key, Value(variant.get<double>()));
    } else if (type == "s") {
      out.set(key, Value(variant.get<std::string>()));
    } else if (type == "ay") {
      out.set(key, Value(variant.get<Data>()));
    } else if (type == "aa{sv}" && depth < DistributedCenter::kMaxArrayDepth) {
      const auto wire = variant.get<WireArray>();
      UserInfoArray array;
      array.reserve(wire.size());
      for (const WireDict& d : wire) {
        UserInfo entry;
        if (!fromWire(d, entry, depth + 1, why)) return false;
        array.push_back(std::move(entry));
      }
      out.set(key, Value(std::move(array)));
    } else {
      why = "user-info entry \"" + key + "\" has unsupported type '" + type + "'";
      return false;
    }
  }
  return true;
}

// A D-Bus name element: [A-Za-z0-9_], not starting with a digit.
std::string busElement(std::string_view raw) {
  std::string e;
  for (const char c : raw) e += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
  if (e.empty() || std::isdigit(static_cast<unsigned char>(e.front()))) e.insert(e.begin(), '_');
  return e;
}

// Splits on every dot and cleans each part, so "a..b" gives a, _, b. With npos as its length,
// substr takes the remainder for the last part.
std::vector<std::string> busElements() {
  const std::string full = ipcName("com.kelto.DistributedNotifications");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = full.find('.', start);
    out.push_back(busElement(std::string_view(full).substr(start, dot == std::string::npos ? dot : dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

// Both the interface and the object path come from the same elements: a, b, c give "a.b.c" and
// "/a/b/c".
std::string DistributedCenter::busInterface() {
  std::string s;
  for (const std::string& e : busElements()) s += (s.empty() ? "" : ".") + e;
  return s;
}

std::string DistributedCenter::busObjectPath() {
  std::string s;
  for (const std::string& e : busElements()) s += "/" + e;
  return s;
}

// ---- the centre ------------------------------------------------------------

namespace {

// An unset name or object matches any notification. A set object matches only notifications that
// carry an equal object. removed is atomic because it is set under observerMutex but read on the
// main queue without the lock.
struct Observer {
  DistributedCenter::ObserverId id;
  const void* owner;
  std::optional<std::string> name;
  std::optional<std::string> object;
  DistributedCenter::Handler handler;
  std::atomic<bool> removed{false};

  bool matches(const Notification& n) const {
    return (!name || *name == n.name) && (!object || (n.object && *object == *n.object));
  }
};

}  // namespace

// Shared ownership lets the receive thread keep the Impl alive while queued deliveries hold only
// weak references. Members initialise in declaration order, so matchRule must stay after iface and
// path.
struct DistributedCenter::Impl : std::enable_shared_from_this<Impl> {
  const std::string iface = busInterface();
  const std::string path = busObjectPath();
  const std::string matchRule =
      "type='signal',interface='" + iface + "',member='" + kSignalName + "',path='" + path + "'";

  // Posting: a connection of its own, used only under sendMutex.
  std::mutex sendMutex;
  std::unique_ptr<sdbus::IConnection> sendConn;
  std::unique_ptr<sdbus::IObject> sendObject;
  std::unique_ptr<sdbus::IProxy> busProxy;

  std::mutex observerMutex;
  std::map<ObserverId, std::shared_ptr<Observer>> observers;
  ObserverId nextId = 1;

  // Receiving: a connection that only the receive thread touches once started.
  std::mutex receiveMutex;
  std::thread receiver;
  // If eventfd fails, wakeFd is -1 and wake, close and the reads skip or fail quietly. poll
  // ignores a negative descriptor, so waits then run to their timeout.
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> pending{0};
  std::atomic<bool> overflowLogged{false};

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Adds 1 to the eventfd counter; the descriptor is non-blocking, so this never stalls the
  // caller.
  void wake() {
    const std::uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }

  // Sleeps until woken or timed out, then drains the counter. The non-blocking read just fails
  // when nothing was written.
  void waitForWake(int timeoutMs) {
    pollfd pfd{wakeFd, POLLIN, 0};
    (void)::poll(&pfd, 1, timeoutMs);
    std::uint64_t v = 0;
    (void)!::read(wakeFd, &v, sizeof v);
  }

  // ---- sending ----

  bool post(const Notification& n) {
    // Validation and conversion happen before sendMutex is taken, so a bad notification never
    // touches the connection.
    if (n.name.empty()) {
      logLine("not posting a notification without a name");
      return false;
    }
    WireDict info;
    std::string why;
    try {
      if (!toWire(n.userInfo, info, 0, why)) {
        logLine("cannot post \"" + n.name + "\": " + why);
        return false;
      }
    } catch (const sdbus::Error& e) {  // text that is not UTF-8
      logLine("cannot post \"" + n.name + "\": " + e.getMessage());
      return false;
    }
    std::lock_guard lock(sendMutex);
    try {
      // The connection, object and proxy are created together on first use and again after any
      // failure reset them.
      if (!sendConn) {
        sendConn = sdbus::createSessionBusConnection();
        sendObject = sdbus::createObject(*sendConn, path);
        busProxy = sdbus::createProxy(*sendConn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      }
      auto signal = sendObject->createSignal(iface, kSignalName);
      // The order name, hasObject, object (an empty string when there is none), info must match
      // the extraction in onSignal.
      signal << n.name << n.object.has_value() << n.object.value_or(std::string()) << info;
      sendObject->emitSignal(signal);
      // A round trip to the bus: our signal is ahead of this call on the socket,
      // so when the reply is here the bus has taken the signal, however large.
      std::string busId;
      busProxy->callMethod("GetId").onInterface("org.freedesktop.DBus").withTimeout(std::chrono::seconds(10)).storeResultsTo(busId);
      return true;
    } catch (const sdbus::Error& e) {
      logLine("cannot post \"" + n.name + "\": " + e.getName() + ": " + e.getMessage());
      // The bus may be gone or the message was refused; start clean next time.
      busProxy.reset();
      sendObject.reset();
      sendConn.reset();
      return false;
    }
  }

  // ---- receiving ----

  // The match slot refers to its connection: it must go first.
  struct Link {
    std::unique_ptr<sdbus::IConnection> conn;
    sdbus::Slot match;
    // Same order as in post: the match slot first, then the connection.
    void reset() {
      match.reset();
      conn.reset();
    }
  };

  // Each call opens a new connection. The callback holds only a weak reference, so a signal
  // arriving after the Impl is gone does nothing. sdbus::Error from either step reaches the
  // caller.
  Link connectReceiver() {
    Link link;
    link.conn = sdbus::createSessionBusConnection();
    std::weak_ptr<Impl> weak = weak_from_this();
    link.match = link.conn->addMatch(matchRule, [weak](sdbus::Message& msg) {
      if (auto self = weak.lock()) self->onSignal(msg);
    });
    return link;
  }

  // Starts receiving; answers false when the bus cannot be reached.
  bool ensureReceiving() {
    std::lock_guard lock(receiveMutex);
    if (receiver.joinable()) return true;
    Link link;
    try {
      link = connectReceiver();
    } catch (const sdbus::Error& e) {
      logLine("cannot observe notifications: " + e.getName() + ": " + e.getMessage());
      return false;
    }
    stopAtExit(weak_from_this());
    receiver = std::thread([self = shared_from_this(), l = std::move(link)]() mutable { self->receiveLoop(std::move(l)); });
    return true;
  }

  // The receive threads are stopped before the process's static objects go,
  // the bus library's own among them: a signal handled during exit would
  // otherwise use them after their destruction.
  struct ExitList {
    std::mutex mutex;
    std::vector<std::pair<pid_t, std::weak_ptr<Impl>>> receivers;
  };
  static ExitList& exitList() {
    static auto* list = new ExitList;  // never destroyed: used by the exit handler
    return *list;
  }
  // Collects live receivers under the list lock but stops them after releasing it, so joins never
  // hold the list mutex. Entries are never removed; expired ones are skipped.
  static void stopAllReceivers() {
    std::vector<std::shared_ptr<Impl>> live;
    {
      ExitList& list = exitList();
      std::lock_guard lock(list.mutex);
      // A forked child inherits the list but none of the threads in it.
      for (const auto& [pid, weak] : list.receivers)
        if (pid == ::getpid())
          if (auto impl = weak.lock()) live.push_back(std::move(impl));
    }
    for (const auto& impl : live) impl->stopReceiving();
  }
  // The exit handler is registered once per process; every started receiver is appended with the
  // pid it was started in.
  static void stopAtExit(std::weak_ptr<Impl> impl) {
    static std::once_flag once;
    std::call_once(once, [] {
      // The bus library builds its message factory on first use (a variant
      // needs one); building it before the exit handler is registered makes it
      // outlive the handler.
      { const sdbus::Variant warmUp; (void)warmUp; }
      std::atexit(&Impl::stopAllReceivers);
    });
    ExitList& list = exitList();
    std::lock_guard lock(list.mutex);
    list.receivers.emplace_back(::getpid(), std::move(impl));
  }

  // Sets stopping and wakes the poll so the loop sees the flag promptly. A thread joining itself
  // would throw std::system_error, so on the receive thread it detaches instead.
  void stopReceiving() {
    std::lock_guard lock(receiveMutex);
    if (!receiver.joinable()) return;
    stopping = true;
    wake();
    if (receiver.get_id() == std::this_thread::get_id())
      receiver.detach();
    else
      receiver.join();
  }

  // Drains every request the connection has ready, then polls the bus descriptor and wakeFd with
  // the library's timeout, reading wakeFd to clear it. After an sdbus::Error it drops the link and
  // retries connecting about once a second, or sooner when woken, until stopping is set. The link
  // is reset before the thread ends, so its match slot goes before its connection.
  void receiveLoop(Link link) {
    while (!stopping) {
      try {
        while (!stopping) {
          while (!stopping && link.conn->processPendingRequest()) {
          }
          const auto poll = link.conn->getEventLoopPollData();
          pollfd fds[2] = {{poll.fd, poll.events, 0}, {wakeFd, POLLIN, 0}};
          (void)::poll(fds, 2, poll.getPollTimeout());
          if (fds[1].revents & POLLIN) {
            std::uint64_t v = 0;
            (void)!::read(wakeFd, &v, sizeof v);
          }
        }
      } catch (const sdbus::Error& e) {
        logLine("lost the session bus: " + e.getName() + ": " + e.getMessage() + "; reconnecting");
      }
      link.reset();
      while (!stopping) {
        try {
          link = connectReceiver();
          logLine("observing notifications again");
          break;
        } catch (const sdbus::Error&) {
          waitForWake(1000);
        }
      }
    }
    link.reset();
  }

  // Runs on the receive thread. The !msg check catches a message with too few fields. A user-info
  // that fromWire refuses drops the whole notification. object is kept only when hasObject is set,
  // so "no object" stays distinct from an empty one.
  void onSignal(sdbus::Message& msg) {
    Notification n;
    try {
      bool hasObject = false;
      std::string object;
      WireDict info;
      msg >> n.name >> hasObject >> object >> info;
      if (!msg) {
        logLine("dropped a notification with missing fields from " + msg.getSender());
        return;
      }
      std::string why;
      if (!fromWire(info, n.userInfo, 0, why)) {
        logLine("dropped notification \"" + n.name + "\" from " + msg.getSender() + ": " + why);
        return;
      }
      if (hasObject) n.object = std::move(object);
    } catch (const sdbus::Error& e) {
      logLine("dropped a malformed notification: " + e.getMessage());
      return;
    }
    deliver(std::move(n));
  }

  // The first pass skips queueing when no current observer matches. pending counts queued
  // deliveries not yet run; fetch_add returns the earlier count, so a delivery is dropped once
  // kMaxPendingDeliveries are already waiting. The overflow is logged once until a queued delivery
  // runs and clears overflowLogged.
  void deliver(Notification n) {
    {
      std::lock_guard lock(observerMutex);
      bool wanted = false;
      for (const auto& [id, o] : observers) wanted = wanted || o->matches(n);
      if (!wanted) return;
    }
    if (pending.fetch_add(1) >= DistributedCenter::kMaxPendingDeliveries) {
      pending.fetch_sub(1);
      if (!overflowLogged.exchange(true))
        logLine("main loop not running: dropping notifications beyond " +
                std::to_string(DistributedCenter::kMaxPendingDeliveries) + " waiting ones");
      return;
    }
    auto shared = std::make_shared<const Notification>(std::move(n));
    // If the centre is gone by the time the main queue runs this, the delivery is dropped.
    dispatch::mainQueue().async([weak = weak_from_this(), shared] {
      auto self = weak.lock();
      if (!self) return;
      self->pending.fetch_sub(1);
      self->overflowLogged = false;
      // Handlers are called on a snapshot taken under the lock and run without it, so they may add
      // or remove observers. An observer added during a delivery is not called for it, and one
      // handler's exception does not stop the rest.
      std::vector<std::shared_ptr<Observer>> targets;
      {
        std::lock_guard lock(self->observerMutex);
        for (const auto& [id, o] : self->observers)
          if (o->matches(*shared)) targets.push_back(o);
      }
      for (const auto& o : targets) {
        if (o->removed) continue;  // removed by an earlier handler of this delivery
        try {
          o->handler(*shared);
        } catch (const std::exception& e) {
          logLine("observer of \"" + shared->name + "\" threw: " + e.what());
        } catch (...) {
          logLine("observer of \"" + shared->name + "\" threw");
        }
      }
    });
  }
};

DistributedCenter::DistributedCenter() : impl_(std::make_shared<Impl>()) {}

// Stops and joins the receive thread. Deliveries still queued hold only weak references and drop
// themselves once the Impl is released.
DistributedCenter::~DistributedCenter() { impl_->stopReceiving(); }

DistributedCenter& DistributedCenter::defaultCenter() {
  // One per process, never destroyed (handlers may run until exit). A forked
  // child must not share the parent's bus connections, so it gets its own.
  struct Slot {
    pid_t pid;
    DistributedCenter* center;
  };
  static std::atomic<Slot*> slot{nullptr};
  const pid_t pid = ::getpid();
  Slot* s = slot.load(std::memory_order_acquire);
  if (s && s->pid == pid) return *s->center;
  // A new centre only creates its Impl, since receiving starts with the first observer. A thread
  // that loses the race can therefore delete its own centre. After a fork the pid differs, so the
  // child installs a new slot and the parent's is left in memory.
  auto* fresh = new Slot{pid, new DistributedCenter()};
  if (slot.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh->center;
  delete fresh->center;
  delete fresh;
  return *s->center;
}

// Returns 0 for an empty handler or an unreachable bus; ids start at 1 and are never reused, so 0
// always means failure. Receiving is started before observerMutex is taken.
DistributedCenter::ObserverId DistributedCenter::addObserver(const void* owner, std::optional<std::string> name,
                                                             std::optional<std::string> object, Handler handler) {
  if (!handler) return 0;
  if (!impl_->ensureReceiving()) return 0;
  auto o = std::make_shared<Observer>();
  o->owner = owner;
  o->name = std::move(name);
  o->object = std::move(object);
  o->handler = std::move(handler);
  std::lock_guard lock(impl_->observerMutex);
  o->id = impl_->nextId++;
  impl_->observers.emplace(o->id, o);
  return o->id;
}

// An unknown id is ignored. removed is set before erasing so a delivery that already holds this
// observer in its snapshot skips it.
void DistributedCenter::removeObserver(ObserverId id) {
  std::lock_guard lock(impl_->observerMutex);
  const auto it = impl_->observers.find(id);
  if (it == impl_->observers.end()) return;
  it->second->removed = true;
  impl_->observers.erase(it);
}

// With a name, only observers registered with exactly that name are removed, and observers with no
// name filter stay. Without one, all observers of owner go.
void DistributedCenter::removeObserver(const void* owner, std::optional<std::string_view> name) {
  std::lock_guard lock(impl_->observerMutex);
  for (auto it = impl_->observers.begin(); it != impl_->observers.end();) {
    Observer& o = *it->second;
    if (o.owner == owner && (!name || (o.name && *o.name == *name))) {
      o.removed = true;
      it = impl_->observers.erase(it);
    } else {
      ++it;
    }
  }
}

// Both overloads return whatever Impl::post reports: false when there is no name, the user-info
// cannot be sent, or the bus fails.
bool DistributedCenter::post(const Notification& notification) { return impl_->post(notification); }

bool DistributedCenter::post(std::string name, std::optional<std::string> object, UserInfo userInfo) {
  return impl_->post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace kelto::host::notify
