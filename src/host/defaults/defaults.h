// User-defaults suites: named stores every process of the user shares.
//
// A suite maps a key (any text) to a dictionary of named values; a value is a
// double, a 32-bit integer, bytes or a string. A key exists once its
// dictionary exists, even when the dictionary is empty. Keys do not nest.
//
// Each suite is one SQLite database (WAL mode) at
// $HOME/Library/Preferences/<suite>.sqlite; its log is cut back to a small
// size whenever it starts over. Nothing is cached: every read
// sees every write any process has made up to that moment, and every write is
// stored at once. Each value is stored on its own, so processes writing
// different values of one key never overwrite each other's; writes of the
// same value are last-writer-wins.
//
// Numbers read as either number kind: an integer reads as a double, a double
// reads as a 32-bit integer by truncation toward zero, wrapped modulo 2^32 (NaN
// and magnitudes from 2^63 on read as 0).
//
// Failures never throw: each call answers a Status or a Result that says what
// went wrong (a missing key or value, a corrupt or unreadable database file, a
// store held busy beyond the timeout); its message gives SQLite's account of
// the failure as it happened (a read-only file, a full disk). A corrupt file is reported, never
// repaired or replaced behind the caller's back; only deleteSuite() removes it,
// and setAside() moves it out of the way.
//
// Thread contract: one Suite object may be used from several threads (calls
// are serialised on the object). Several Suite objects, in one process or in
// many, may work on the same suite at once. A Suite object must not be used in
// a child after fork(): it answers Error::unavailable there; create a new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelto::host::defaults {

using Data = std::vector<std::uint8_t>;

enum class ValueKind { real, integer, data, string };

class Value {
 public:
  Value(double v) : v_(v) {}
  Value(std::int32_t v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::uint32_t v) : v_(static_cast<std::int64_t>(v)) {}
  Value(Data v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}

  // An integer as stored (the file may hold any 64-bit integer).
  static Value integer(std::int64_t v) {
    Value r(0.0);
    r.v_ = v;
    return r;
  }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }

  // Number reads; nullopt for bytes and strings.
  std::optional<double> asDouble() const;
  std::optional<std::uint32_t> asUInt32() const;
  std::optional<std::int32_t> asInt32() const;
  std::optional<std::int64_t> asInteger() const;  // only an integer value
  const Data* asData() const { return std::get_if<Data>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<double, std::int64_t, Data, std::string> v_;
};

const char* kindName(ValueKind kind);  // "double", "int", "data", "string"

using Dictionary = std::map<std::string, Value>;

enum class Error {
  none,
  keyMissing,    // the key has no dictionary
  valueMissing,  // the key exists but holds no value of that name
  invalidName,   // the suite name cannot name a file
  corrupt,       // the database file is not a valid store
  unavailable,   // the file cannot be opened, read or written
  busy,          // another process held the store beyond the timeout
};

struct Status {
  Error error = Error::none;
  std::string message;
  bool ok() const { return error == Error::none; }
  explicit operator bool() const { return ok(); }
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status status) : status_(std::move(status)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // value(), * and -> only when ok().
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  const Status& status() const { return status_; }
  Error error() const { return status_.error; }

 private:
  std::optional<T> value_;
  Status status_;
};

class Suite {
 public:
  // Names the suite; touches nothing on disk until the first call.
  explicit Suite(std::string name);
  ~Suite();
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  // A suite name is a file name: not empty, no '/', no NUL, not starting with
  // '.', at most 200 bytes.
  static bool isValidName(std::string_view name);
  // "$HOME/Library/Preferences/<name>.sqlite" as of now.
  static std::string pathFor(std::string_view name);

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool existsOnDisk() const;

  // Keys.
  Status createKey(std::string_view key);  // an empty dictionary unless one exists
  Result<bool> keyExists(std::string_view key);
  Result<std::vector<std::string>> keys();  // sorted
  Status clearKey(std::string_view key);    // key stays (or is created) with no values
  Status removeKey(std::string_view key);   // keyMissing when it did not exist

  // Values of a key that must exist (keyMissing otherwise, nothing stored).
  Status setValue(std::string_view key, std::string_view name, const Value& value);
  // The same, creating the key when it is missing.
  Status setValueCreatingKey(std::string_view key, std::string_view name, const Value& value);
  Result<Value> value(std::string_view key, std::string_view name);
  Result<std::vector<std::string>> valueNames(std::string_view key);  // sorted
  Result<Dictionary> dictionary(std::string_view key);
  // true when a value was removed, false when the key held none of that name.
  Result<bool> removeValue(std::string_view key, std::string_view name);

  // Removes every key: the suite is empty for every process at once.
  Status clear();

  // Deletes a whole suite: empties it as clear() does; a file that is not a
  // valid store is removed instead. keyMissing when there is no such suite.
  static Status deleteSuite(std::string_view name);

  // Moves the suite's file out of the way, kept as "<path>.damaged" (or
  // "<path>.damaged-<n>" when that is taken) with its log beside it, so the
  // next write starts a new suite. For a file the caller found corrupt; the
  // path it was kept under, keyMissing when there is no file.
  Result<std::string> setAside();

 private:
  struct Db;
  template <typename Fn>
  auto withDb(bool create, Fn&& fn) -> decltype(fn(std::declval<Db&>()));
  Status openIfNeeded(bool create, bool& absent);

  const std::string name_;
  const std::string path_;
  const bool validName_;
  std::mutex mutex_;
  std::unique_ptr<Db> db_;
};

}  // namespace kelto::host::defaults
