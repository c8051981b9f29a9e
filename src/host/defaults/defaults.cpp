#include "defaults.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "paths.h"

namespace kelto::host::defaults {

// ---- values -------------------------------------------------------------

namespace {

// Truncation toward zero, then modulo 2^32, as the number conversion of the
// store's clients has always behaved; out-of-range magnitudes read as 0
// instead of being undefined.
std::uint32_t wrapToUInt32(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9223372036854775808.0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

}  // namespace

std::optional<double> Value::asDouble() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::uint32_t> Value::asUInt32() const {
  if (const double* d = std::get_if<double>(&v_)) return wrapToUInt32(*d);
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return static_cast<std::uint32_t>(*i);
  return std::nullopt;
}

std::optional<std::int32_t> Value::asInt32() const {
  const std::optional<std::uint32_t> u = asUInt32();
  if (!u) return std::nullopt;
  return static_cast<std::int32_t>(*u);
}

std::optional<std::int64_t> Value::asInteger() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::real: return "double";
    case ValueKind::integer: return "int";
    case ValueKind::data: return "data";
    case ValueKind::string: return "string";
  }
  return "?";
}

// ---- database -----------------------------------------------------------

namespace {

constexpr int kBusyTimeoutMs = 10'000;

// The write-ahead log starts over from its beginning once every frame is in
// the store and no reader needs one, but SQLite leaves the file at the largest
// size it ever reached; under steady use by several processes (and with
// processes killed before they closed the store) that is many times the
// store. A log that starts over is cut back to this size.
constexpr long long kWalKeepBytes = 1 << 20;

enum Stmt : std::size_t {
  kCreateKey,
  kKeyExists,
  kKeys,
  kDeleteKeyValues,
  kDeleteKey,
  kUpsertIfKey,
  kSelectValue,
  kSelectNames,
  kSelectDictionary,
  kDeleteValue,
  kDeleteAllValues,
  kDeleteAllKeys,
  kStmtCount
};

constexpr std::array<const char*, kStmtCount> kSql = {
    "INSERT OR IGNORE INTO keys(key) VALUES(?1)",
    "SELECT 1 FROM keys WHERE key = ?1",
    "SELECT key FROM keys ORDER BY key",
    "DELETE FROM vals WHERE key = ?1",
    "DELETE FROM keys WHERE key = ?1",
    // One statement, so the key check and the store are one atomic step.
    "INSERT INTO vals(key, name, kind, value) SELECT ?1, ?2, ?3, ?4 "
    "WHERE EXISTS (SELECT 1 FROM keys WHERE key = ?1) "
    "ON CONFLICT(key, name) DO UPDATE SET kind = excluded.kind, value = excluded.value",
    "SELECT (SELECT 1 FROM keys WHERE key = ?1), v.kind, v.value FROM (SELECT 1) "
    "LEFT JOIN vals AS v ON v.key = ?1 AND v.name = ?2",
    "SELECT name FROM vals WHERE key = ?1 ORDER BY name",
    "SELECT name, kind, value FROM vals WHERE key = ?1 ORDER BY name",
    "DELETE FROM vals WHERE key = ?1 AND name = ?2",
    "DELETE FROM vals",
    "DELETE FROM keys",
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(key TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS vals(key TEXT NOT NULL, name TEXT NOT NULL, kind INTEGER NOT NULL, value,"
    " PRIMARY KEY(key, name)) WITHOUT ROWID;";

void logLine(const std::string& line) { std::fprintf(stderr, "defaults: %s\n", line.c_str()); }

// What went wrong, taken at once: a later call on the connection (a reset, a
// rollback) replaces SQLite's message with its own.
std::string describeFailure(sqlite3* handle, int rc) {
  std::string text = handle ? sqlite3_errmsg(handle) : "";
  if (text.empty() || (handle && (sqlite3_errcode(handle) & 0xFF) != (rc & 0xFF))) text = sqlite3_errstr(rc);
  if (handle) {
    switch (rc & 0xFF) {
      case SQLITE_READONLY:
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
      case SQLITE_PERM:
        if (const int system = sqlite3_system_errno(handle); system != 0) text += std::string(": ") + std::strerror(system);
        break;
      default: break;
    }
  }
  return text;
}


Error classify(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Error::busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return Error::corrupt;
    default: return Error::unavailable;
  }
}

bool makeDirectories(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file of ours that others may read or write from an earlier run is
// closed to them; anything else at the path is left alone. Done by path, never
// through a descriptor of our own: closing one would drop every lock SQLite
// holds on that file in this process.
void closeToOthers(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

struct Suite::Db {
  sqlite3* handle = nullptr;
  pid_t pid = ::getpid();
  dev_t dev = 0;
  ino_t ino = 0;
  std::array<sqlite3_stmt*, kStmtCount> stmts{};

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    sqlite3_close_v2(handle);
  }

  std::string where() const { return handle ? sqlite3_errmsg(handle) : "out of memory"; }

  sqlite3_stmt* stmt(Stmt which, int& rc) {
    if (!stmts[which]) {
      rc = sqlite3_prepare_v3(handle, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmts[which], nullptr);
      if (rc != SQLITE_OK) return nullptr;
    }
    sqlite3_reset(stmts[which]);
    sqlite3_clear_bindings(stmts[which]);
    rc = SQLITE_OK;
    return stmts[which];
  }

  int exec(const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr); }
};

namespace {

void bindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bindValue(sqlite3_stmt* s, int kindIndex, int valueIndex, const Value& v) {
  sqlite3_bind_int(s, kindIndex, static_cast<int>(v.kind()));
  switch (v.kind()) {
    case ValueKind::real: sqlite3_bind_double(s, valueIndex, *v.asDouble()); break;
    case ValueKind::integer: sqlite3_bind_int64(s, valueIndex, *v.asInteger()); break;
    case ValueKind::data: {
      const Data& d = *v.asData();
      // An empty blob bound from a null pointer would store NULL.
      if (d.empty())
        sqlite3_bind_zeroblob(s, valueIndex, 0);
      else
        sqlite3_bind_blob(s, valueIndex, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
      break;
    }
    case ValueKind::string: bindText(s, valueIndex, *v.asString()); break;
  }
}

// Reads a stored (kind, value) pair; nullopt for a row no writer of this
// store produces (edited by hand, or a newer format).
std::optional<Value> columnValue(sqlite3_stmt* s, int kindIndex, int valueIndex) {
  if (sqlite3_column_type(s, kindIndex) != SQLITE_INTEGER) return std::nullopt;
  const int kind = sqlite3_column_int(s, kindIndex);
  const int type = sqlite3_column_type(s, valueIndex);
  switch (kind) {
    case static_cast<int>(ValueKind::real):
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
      return Value(sqlite3_column_double(s, valueIndex));
    case static_cast<int>(ValueKind::integer):
      if (type != SQLITE_INTEGER) return std::nullopt;
      return Value::integer(sqlite3_column_int64(s, valueIndex));
    case static_cast<int>(ValueKind::data): {
      if (type != SQLITE_BLOB && type != SQLITE_TEXT) return std::nullopt;
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, valueIndex));
      const int n = sqlite3_column_bytes(s, valueIndex);
      return Value(p ? Data(p, p + n) : Data());
    }
    case static_cast<int>(ValueKind::string): {
      if (type != SQLITE_TEXT) return std::nullopt;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, valueIndex));
      const int n = sqlite3_column_bytes(s, valueIndex);
      return Value(p ? std::string(p, static_cast<std::size_t>(n)) : std::string());
    }
    default: return std::nullopt;
  }
}

std::string text(sqlite3_stmt* s, int index) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, index))) : std::string();
}

}  // namespace

// ---- Suite --------------------------------------------------------------

bool Suite::isValidName(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string Suite::pathFor(std::string_view name) {
  std::string rel = "Library/Preferences/";
  rel += name;
  rel += ".sqlite";
  return homePath(rel);
}

Suite::Suite(std::string name)
    : name_(std::move(name)), path_(pathFor(name_)), validName_(isValidName(name_)) {}

Suite::~Suite() {
  // A connection inherited through fork() belongs to the parent's SQLite
  // state; closing it here could release locks the parent still relies on.
  if (db_ && db_->pid != ::getpid()) (void)db_.release();
}

bool Suite::existsOnDisk() const {
  struct stat st {};
  return validName_ && ::stat(path_.c_str(), &st) == 0;
}

Status Suite::openIfNeeded(bool create, bool& absent) {
  absent = false;
  if (!validName_) return {Error::invalidName, "\"" + name_ + "\" cannot name a user-defaults suite"};
  if (db_ && db_->pid != ::getpid()) {
    (void)db_.release();  // see the destructor
    return {Error::unavailable, "suite \"" + name_ + "\" was opened before fork(); open it anew in this process"};
  }
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (db_) {
    // The file can be removed or replaced from outside; follow the path.
    if (exists && st.st_dev == db_->dev && st.st_ino == db_->ino) return {};
    db_.reset();
  }
  if (!exists) {
    if (!create) {
      absent = true;
      return {};
    }
    const std::string dir = path_.substr(0, path_.rfind('/'));
    if (!makeDirectories(dir))
      return {Error::unavailable, "cannot create " + dir + ": " + std::strerror(errno)};
  } else if (!S_ISREG(st.st_mode)) {
    return {Error::unavailable, path_ + " is not a regular file"};
  }


  auto db = std::make_unique<Db>();
  int rc = sqlite3_open_v2(path_.c_str(), &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  auto failure = [&](const char* step) {
    Status s{classify(rc), "suite \"" + name_ + "\" (" + path_ + "): " + step + ": " +
                               (db->handle ? describeFailure(db->handle, rc) : db->where())};
    logLine(s.message);
    return s;
  };
  if (rc != SQLITE_OK) return failure("open");
  sqlite3_extended_result_codes(db->handle, 1);
  sqlite3_busy_timeout(db->handle, kBusyTimeoutMs);
  // synchronous=NORMAL in WAL mode keeps the file consistent on a crash and
  // only risks the last moments before a power cut.
  if ((rc = db->exec("PRAGMA journal_mode=WAL")) != SQLITE_OK) return failure("journal mode");
  if ((rc = db->exec("PRAGMA synchronous=NORMAL")) != SQLITE_OK) return failure("synchronous");
  const std::string keep = "PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes);
  if ((rc = db->exec(keep.c_str())) != SQLITE_OK) return failure("log size limit");
  if ((rc = db->exec(kSchema)) != SQLITE_OK) return failure("schema");
  // The store and its -wal and -shm files are the user's alone (SQLite makes
  // them with the umask's mode; the folders made for them are closed already).
  for (const char* suffix : {"", "-wal", "-shm"}) closeToOthers(path_ + suffix);
  if (::stat(path_.c_str(), &st) != 0) return {Error::unavailable, path_ + " vanished while opening"};
  db->dev = st.st_dev;
  db->ino = st.st_ino;
  db_ = std::move(db);
  return {};
}

namespace {

struct Failure {
  int rc;
  const char* step;
  std::string what;  // SQLite's account, taken when it happened
};

}  // namespace

// Runs fn(Db&) on an open database. fn reports SQLite failures by throwing
// Failure (caught here, never escaping); an absent file is handed to fn as a
// null handle when create is false.
template <typename Fn>
auto Suite::withDb(bool create, Fn&& fn) -> decltype(fn(std::declval<Db&>())) {
  std::lock_guard lock(mutex_);
  bool absent = false;
  if (Status s = openIfNeeded(create, absent); !s) return s;
  static Db none;  // stands for an absent file; never opened
  try {
    return fn(absent ? none : *db_);
  } catch (const Failure& f) {
    Status s{classify(f.rc), "suite \"" + name_ + "\" (" + path_ + "): " + f.step + ": " + f.what};
    logLine(s.message);
    if (db_) {
      if (sqlite3_get_autocommit(db_->handle) == 0) db_->exec("ROLLBACK");
      // Reopen next time: the file may have been replaced or repaired.
      if (s.error == Error::corrupt || s.error == Error::unavailable) db_.reset();
    }
    return s;
  }
}

namespace {


class Statement {
 public:
  template <typename DbT>
  Statement(DbT& db, Stmt which, const char* step) : step_(step) {
    int rc = SQLITE_OK;
    s_ = db.stmt(which, rc);
    if (!s_) throw Failure{rc, step, describeFailure(db.handle, rc)};
  }
  ~Statement() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }
  // true: a row is ready; false: done.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Failure{rc, step_, describeFailure(sqlite3_db_handle(s_), rc)};
  }
  void run() {
    while (step()) {
    }
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  const char* step_;
};

template <typename DbT>
class Transaction {
 public:
  Transaction(DbT& db, bool write) : db_(db) {
    const int rc = db_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (rc != SQLITE_OK) throw Failure{rc, "begin", describeFailure(db_.handle, rc)};
  }
  void commit() {
    const int rc = db_.exec("COMMIT");
    if (rc != SQLITE_OK) throw Failure{rc, "commit", describeFailure(db_.handle, rc)};
    done_ = true;
  }
  ~Transaction() {
    if (!done_) db_.exec("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  DbT& db_;
  bool done_ = false;
};

Status keyMissing(std::string_view key) { return {Error::keyMissing, "no key \"" + std::string(key) + "\""}; }

}  // namespace

Status Suite::createKey(std::string_view key) {
  return withDb(true, [&](Db& db) -> Status {
    Statement s(db, kCreateKey, "create key");
    bindText(s.get(), 1, key);
    s.run();
    return {};
  });
}

Result<bool> Suite::keyExists(std::string_view key) {
  return withDb(false, [&](Db& db) -> Result<bool> {
    if (!db.handle) return false;
    Statement s(db, kKeyExists, "look up key");
    bindText(s.get(), 1, key);
    return s.step();
  });
}

Result<std::vector<std::string>> Suite::keys() {
  return withDb(false, [&](Db& db) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    if (!db.handle) return out;
    Statement s(db, kKeys, "list keys");
    while (s.step()) out.push_back(text(s.get(), 0));
    return out;
  });
}

Status Suite::clearKey(std::string_view key) {
  return withDb(true, [&](Db& db) -> Status {
    Transaction t(db, true);
    {
      Statement s(db, kCreateKey, "create key");
      bindText(s.get(), 1, key);
      s.run();
    }
    {
      Statement s(db, kDeleteKeyValues, "clear key");
      bindText(s.get(), 1, key);
      s.run();
    }
    t.commit();
    return {};
  });
}

Status Suite::removeKey(std::string_view key) {
  return withDb(false, [&](Db& db) -> Status {
    if (!db.handle) return keyMissing(key);
    Transaction t(db, true);
    {
      Statement s(db, kDeleteKeyValues, "remove key");
      bindText(s.get(), 1, key);
      s.run();
    }
    Statement s(db, kDeleteKey, "remove key");
    bindText(s.get(), 1, key);
    s.run();
    const bool removed = sqlite3_changes(db.handle) > 0;
    t.commit();
    return removed ? Status{} : keyMissing(key);
  });
}

Status Suite::setValue(std::string_view key, std::string_view name, const Value& value) {
  return withDb(false, [&](Db& db) -> Status {
    if (!db.handle) return keyMissing(key);
    Statement s(db, kUpsertIfKey, "write value");
    bindText(s.get(), 1, key);
    bindText(s.get(), 2, name);
    bindValue(s.get(), 3, 4, value);
    s.run();
    return sqlite3_changes(db.handle) > 0 ? Status{} : keyMissing(key);
  });
}

Status Suite::setValueCreatingKey(std::string_view key, std::string_view name, const Value& value) {
  return withDb(true, [&](Db& db) -> Status {
    Transaction t(db, true);
    {
      Statement s(db, kCreateKey, "create key");
      bindText(s.get(), 1, key);
      s.run();
    }
    Statement s(db, kUpsertIfKey, "write value");
    bindText(s.get(), 1, key);
    bindText(s.get(), 2, name);
    bindValue(s.get(), 3, 4, value);
    s.run();
    t.commit();
    return {};
  });
}

Result<Value> Suite::value(std::string_view key, std::string_view name) {
  return withDb(false, [&](Db& db) -> Result<Value> {
    if (!db.handle) return keyMissing(key);
    Statement s(db, kSelectValue, "read value");
    bindText(s.get(), 1, key);
    bindText(s.get(), 2, name);
    if (!s.step() || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return keyMissing(key);
    const Status missing{Error::valueMissing, "key \"" + std::string(key) + "\" holds no \"" + std::string(name) + "\""};
    if (sqlite3_column_type(s.get(), 1) == SQLITE_NULL) return missing;
    std::optional<Value> v = columnValue(s.get(), 1, 2);
    if (!v) {
      logLine("suite \"" + name_ + "\": ignoring malformed value \"" + std::string(name) + "\" of key \"" +
              std::string(key) + "\"");
      return missing;
    }
    return *std::move(v);
  });
}

Result<std::vector<std::string>> Suite::valueNames(std::string_view key) {
  return withDb(false, [&](Db& db) -> Result<std::vector<std::string>> {
    if (!db.handle) return keyMissing(key);
    Transaction t(db, false);  // one snapshot for the key check and the names
    {
      Statement s(db, kKeyExists, "look up key");
      bindText(s.get(), 1, key);
      if (!s.step()) return keyMissing(key);
    }
    std::vector<std::string> out;
    Statement s(db, kSelectNames, "list values");
    bindText(s.get(), 1, key);
    while (s.step()) out.push_back(text(s.get(), 0));
    return out;
  });
}

Result<Dictionary> Suite::dictionary(std::string_view key) {
  return withDb(false, [&](Db& db) -> Result<Dictionary> {
    if (!db.handle) return keyMissing(key);
    Transaction t(db, false);
    {
      Statement s(db, kKeyExists, "look up key");
      bindText(s.get(), 1, key);
      if (!s.step()) return keyMissing(key);
    }
    Dictionary out;
    Statement s(db, kSelectDictionary, "read key");
    bindText(s.get(), 1, key);
    while (s.step()) {
      std::string n = text(s.get(), 0);
      if (std::optional<Value> v = columnValue(s.get(), 1, 2))
        out.emplace(std::move(n), *std::move(v));
      else
        logLine("suite \"" + name_ + "\": ignoring malformed value \"" + n + "\" of key \"" + std::string(key) + "\"");
    }
    return out;
  });
}

Result<bool> Suite::removeValue(std::string_view key, std::string_view name) {
  return withDb(false, [&](Db& db) -> Result<bool> {
    if (!db.handle) return false;
    Statement s(db, kDeleteValue, "remove value");
    bindText(s.get(), 1, key);
    bindText(s.get(), 2, name);
    s.run();
    return sqlite3_changes(db.handle) > 0;
  });
}

Status Suite::clear() {
  return withDb(false, [&](Db& db) -> Status {
    if (!db.handle) return {};
    Transaction t(db, true);
    Statement(db, kDeleteAllValues, "clear suite").run();
    Statement(db, kDeleteAllKeys, "clear suite").run();
    t.commit();
    return {};
  });
}

Result<std::string> Suite::setAside() {
  std::lock_guard lock(mutex_);
  if (!validName_) return Status{Error::invalidName, "\"" + name_ + "\" cannot name a user-defaults suite"};
  db_.reset();
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return Status{Error::keyMissing, "no suite \"" + name_ + "\""};
  std::string kept;
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = path_ + ".damaged" + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      kept = candidate;
      break;
    }
  }
  if (kept.empty()) return Status{Error::unavailable, "no free name to keep " + path_ + " under"};
  // The log goes along (a new store must never replay it); the shared-memory
  // index is rebuilt from it and is not worth keeping.
  if (::rename((path_ + "-wal").c_str(), (kept + "-wal").c_str()) != 0 && errno != ENOENT)
    return Status{Error::unavailable, "cannot move " + path_ + "-wal aside: " + std::strerror(errno)};
  if (::rename(path_.c_str(), kept.c_str()) != 0)
    return Status{Error::unavailable, "cannot move " + path_ + " aside: " + std::strerror(errno)};
  ::unlink((path_ + "-shm").c_str());
  logLine("suite \"" + name_ + "\": the damaged file was kept as " + kept);
  return kept;
}

Status Suite::deleteSuite(std::string_view name) {
  Suite suite{std::string(name)};
  if (!isValidName(name)) return {Error::invalidName, "\"" + std::string(name) + "\" cannot name a user-defaults suite"};
  if (!suite.existsOnDisk()) return {Error::keyMissing, "no suite \"" + std::string(name) + "\""};
  Status s = suite.clear();
  if (s.error != Error::corrupt) return s;
  // Not a store any more: nothing in it can be read, so removing it loses
  // nothing, and the next writer starts a fresh one.
  suite.db_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = suite.path() + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return {Error::unavailable, "cannot remove " + p + ": " + std::strerror(errno)};
  }
  logLine("removed corrupt suite file " + suite.path());
  return {};
}

}  // namespace kelto::host::defaults
