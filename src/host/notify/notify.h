// Distributed notifications: named broadcasts between the processes of one
// user session, carried as signals on the D-Bus session bus.
//
// A notification has a name, an optional object string and a user-info
// dictionary whose values are booleans, numbers (32-bit signed and unsigned,
// 64-bit signed, double), strings, bytes and arrays of dictionaries. Every
// observer whose name and object filters match gets it, in whichever process
// of the session it lives, the posting process included; its handler runs on
// the main queue of its own process (dispatch.h), so a process whose main loop
// does not run receives nothing until it runs it. Notifications from one
// poster arrive in posting order.
//
// Bus names and the object path carry the IPC namespace (paths.h), so test
// runs sharing one bus never see each other's notifications.
//
// Bad input never crashes and is never half delivered: a signal with missing
// or wrongly typed fields or an unsupported value kind is dropped with a log
// line. Without a session bus, post() answers false and addObserver() 0, each
// with a log line, and later calls try the bus again; a receiver that loses
// the bus reconnects by itself (once per second) and keeps its observers.
//
// Thread contract: every member may be called from any thread. Handlers run on
// the main thread. After removeObserver() returns on the main thread, the
// handler is not called again; called on another thread, a delivery already
// running on the main thread may still complete.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelto::host::notify {

class UserInfo;
using Data = std::vector<std::uint8_t>;
using UserInfoArray = std::vector<UserInfo>;

class Value {
 public:
  enum class Kind { boolean, int32, uint32, int64, real, string, data, array };

  Value(bool v) : v_(v) {}
  Value(std::int32_t v) : v_(v) {}
  Value(std::uint32_t v) : v_(v) {}
  Value(std::int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Data v) : v_(std::move(v)) {}
  Value(UserInfoArray v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Numbers (booleans count as 0 and 1) read as any number kind: a double
  // reads as an integer by truncation toward zero, wrapped to the width (NaN
  // and magnitudes from 2^63 on read as 0). nullopt for the other kinds.
  std::optional<double> asDouble() const;
  std::optional<std::int32_t> asInt32() const;
  std::optional<std::uint32_t> asUInt32() const;
  std::optional<std::int64_t> asInt64() const;
  std::optional<bool> asBool() const;  // a number is true when not 0
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Data* asData() const { return std::get_if<Data>(&v_); }
  const UserInfoArray* asArray() const { return std::get_if<UserInfoArray>(&v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, double, std::string, Data, UserInfoArray> v_;
};

class UserInfo {
 public:
  using Map = std::map<std::string, Value, std::less<>>;

  UserInfo() = default;
  UserInfo(std::initializer_list<Map::value_type> entries) : entries_(entries) {}

  void set(std::string key, Value value) { entries_.insert_or_assign(std::move(key), std::move(value)); }
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Typed reads; nullopt / nullptr when the key is missing or of another kind.
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::int32_t> intValue(std::string_view key) const;
  std::optional<std::uint32_t> unsignedValue(std::string_view key) const;
  std::optional<bool> boolValue(std::string_view key) const;
  const std::string* stringValue(std::string_view key) const;
  const Data* dataValue(std::string_view key) const;
  const UserInfoArray* arrayValue(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const UserInfo&, const UserInfo&) = default;

 private:
  Map entries_;
};

inline Value::Value(UserInfoArray v) : v_(std::move(v)) {}

struct Notification {
  std::string name;
  std::optional<std::string> object;  // nullopt: posted without an object
  UserInfo userInfo;

  friend bool operator==(const Notification&, const Notification&) = default;
};

// Where the layer's log lines go (default: standard error). For tests and
// hosts with their own log; the handler may be called from any thread.
void setLogHandler(std::function<void(const std::string&)> handler);

class DistributedCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  using ObserverId = std::uint64_t;

  // The process's centre. A forked child gets its own.
  static DistributedCenter& defaultCenter();

  DistributedCenter();
  ~DistributedCenter();
  DistributedCenter(const DistributedCenter&) = delete;
  DistributedCenter& operator=(const DistributedCenter&) = delete;

  // Calls handler on the main queue for every notification named `name`
  // (nullopt: any name) whose object equals `object` (nullopt: any object, a
  // notification without object included). Once this returns, notifications
  // posted anywhere in the session reach the observer. 0 when the bus cannot be
  // reached. `owner` only groups observers for removeObserver(owner, ...).
  ObserverId addObserver(const void* owner, std::optional<std::string> name, std::optional<std::string> object,
                         Handler handler);
  void removeObserver(ObserverId id);
  // Removes the owner's observers of `name`, or all of them for nullopt.
  void removeObserver(const void* owner, std::optional<std::string_view> name = std::nullopt);

  // Broadcasts to the session and returns once the bus has taken the
  // notification (a process may exit right after). false, with a log line, when
  // the bus cannot be reached or the notification cannot be carried (empty
  // name, text that is not UTF-8, arrays nested deeper than kMaxArrayDepth).
  bool post(const Notification& notification);
  bool post(std::string name, std::optional<std::string> object, UserInfo userInfo = {});

  static constexpr int kMaxArrayDepth = 8;
  // Notifications waiting for the main loop beyond this many are dropped with a
  // log line, so a process that never runs its main loop cannot grow for ever.
  static constexpr std::size_t kMaxPendingDeliveries = 100'000;

  // The D-Bus interface and object path the signals use in this process's IPC
  // namespace (for diagnostics and tests).
  static std::string busInterface();
  static std::string busObjectPath();
  static constexpr const char* kSignalName = "Notification";

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelto::host::notify
