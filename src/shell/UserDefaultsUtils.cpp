/*
 * Implements the emulated registry over a user-defaults suite. Each key object is a
 * reference-counted UserDefaultsUtils bound to one suite key path. Its reads and writes go through
 * suite(), a per-process connection shared by all objects, under the object's recursive mutex, so
 * nested calls such as write then sync can lock again. The exported C functions cast the opaque
 * handle back to the object, and those addressed by key text use g_userDefaults, made once by
 * initIfNeeded.
 */
#include "UserDefaultsUtils.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace defaults = kelto::host::defaults;
using defaults::Error;

UserDefaultsUtils* g_userDefaults = nullptr;

namespace {

// Size answer for a missing value, a missing key or an object with no key.
constexpr std::uint32_t kMissingSize = 0xFFFFFFFFu;

// A null text becomes an empty view, so a null root or path adds nothing to a key text.
std::string_view viewOf(const char* text) { return text ? std::string_view(text) : std::string_view(); }

}  // namespace

// A new object has no key, so this sync only clears m_keyedDictionary without reading the suite.
UserDefaultsUtils::UserDefaultsUtils() { sync(); }

UserDefaultsUtils::~UserDefaultsUtils() = default;

void UserDefaultsUtils::retain() { m_references.fetch_add(1, std::memory_order_relaxed); }

void UserDefaultsUtils::release() {
  // fetch_sub returns the count before the decrement, so only the call that takes it from 1 to 0
  // deletes; acq_rel orders other threads' last uses before the delete.
  if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {

// Every key object of a process shares one connection to the suite: a preset
// set opens a key per output/sound mode pair, and a connection (with its
// descriptors and caches) per key does not scale. A suite connection cannot
// cross fork(), and a new key object follows HOME as it is when the object is
// first used: either change opens a new one.
// Never destroyed: a key object made on a background thread may ask for it
// while the exit handlers run.
std::shared_ptr<defaults::Suite> sharedSuite() {
  // The mutex guards the connection and its owner pid together, since objects on several threads
  // may ask at once.
  struct State {
    std::mutex mutex;
    std::shared_ptr<defaults::Suite> shared;
    int owner = 0;
  };
  static State* state = new State;
  const int pid = static_cast<int>(::getpid());
  // Computed on every call, so a changed HOME gives a different path and a new connection below.
  const std::string path = defaults::Suite::pathFor(kKeltoDefaultsSuite);
  std::lock_guard lock(state->mutex);
  // Reconnects when there is no connection yet, after fork (the pid differs from the opener's) or
  // when the suite's file has moved; objects holding the old connection keep it alive through
  // their shared_ptr.
  if (!state->shared || state->owner != pid || state->shared->path() != path) {
    state->shared = std::make_shared<defaults::Suite>(kKeltoDefaultsSuite);
    state->owner = pid;
  }
  return state->shared;
}

}  // namespace

defaults::Suite& UserDefaultsUtils::suite() {
  const int pid = static_cast<int>(::getpid());
  // Only the pid is checked here: once an object holds a connection it keeps it even if the shared
  // one is replaced for a new path, while after fork the child's first call fetches the child's
  // own.
  if (!m_defaults || m_suitePid != pid) {
    m_defaults = sharedSuite();
    m_suitePid = pid;
  }
  return *m_defaults;
}

bool UserDefaultsUtils::sync() {
  std::lock_guard lock(m_monitor);
  // With no key there is nothing to look up, and the answer is true.
  if (!m_hasKey) {
    m_keyedDictionary = false;
    return true;
  }
  // keyExists gives no answer when the suite cannot be read; m_keyedDictionary then keeps its last
  // value and sync answers false.
  const auto exists = suite().keyExists(m_keyPath);
  if (!exists) return false;
  m_keyedDictionary = *exists;
  return true;
}

bool UserDefaultsUtils::setRegestryKey(std::string_view suiteKey) {
  std::lock_guard lock(m_monitor);
  m_keyPath.assign(suiteKey);
  m_hasKey = true;
  // The key is created before sync, so m_keyedDictionary shows whether it exists now.
  suite().createKey(m_keyPath);
  sync();
  return true;
}

void UserDefaultsUtils::setKeyedToDefaults() { sync(); }

// Forgets the binding only; the suite key and its values stay in the suite.
void UserDefaultsUtils::clearMembers() {
  std::lock_guard lock(m_monitor);
  m_keyPath.clear();
  m_hasKey = false;
  m_keyedDictionary = false;
}

bool UserDefaultsUtils::write(std::string_view name, const Value& value) {
  std::lock_guard lock(m_monitor);
  if (!m_hasKey) return false;
  // setValue refuses a key that has vanished from the suite, so a removed key
  // is not brought back by a stray write.
  const bool stored = suite().setValue(m_keyPath, name, value).ok();
  // Runs after every write, refused ones too, so m_keyedDictionary shows whether the key still
  // exists; the recursive mutex lets sync lock again here.
  sync();
  return stored;
}

std::optional<UserDefaultsUtils::Value> UserDefaultsUtils::read(std::string_view name) {
  std::lock_guard lock(m_monitor);
  if (!m_hasKey) return std::nullopt;
  auto result = suite().value(m_keyPath, name);
  // A value missing from a present key still counts as the key being present; any other error
  // marks it absent.
  m_keyedDictionary = result.ok() || result.error() == Error::valueMissing;
  if (!result) return std::nullopt;
  return std::move(result.value());
}

bool UserDefaultsUtils::writeDouble(double value, std::string_view name) { return write(name, Value(value)); }

bool UserDefaultsUtils::writeDWORD(std::uint32_t value, std::string_view name) { return write(name, Value(value)); }

bool UserDefaultsUtils::writeData(const void* bytes, std::uint32_t size, std::string_view name) {
  // A null pointer is accepted only with size 0, which stores an empty byte value.
  if (bytes == nullptr && size != 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  return write(name, Value(defaults::Data(p, p + size)));
}

bool UserDefaultsUtils::writeString(const char* text, std::string_view name) {
  if (text == nullptr) return false;
  return write(name, Value(std::string(text)));
}

bool UserDefaultsUtils::readDouble(double* out, std::string_view name) {
  const auto v = read(name);
  if (!v) return false;
  const auto d = v->asDouble();
  if (!d) return false;
  // A null out only checks that a number is stored; the exported ReadRegDouble refuses a null out
  // before this.
  if (out) *out = *d;
  return true;
}

bool UserDefaultsUtils::readDWORD(std::uint32_t* out, std::string_view name) {
  const auto v = read(name);
  if (!v) return false;
  const auto u = v->asUInt32();
  if (!u) return false;
  if (out) *out = *u;
  return true;
}

bool UserDefaultsUtils::readData(void* buffer, std::uint32_t* size, std::string_view name) {
  if (buffer == nullptr || size == nullptr) return false;
  const auto v = read(name);
  if (!v) return false;
  const defaults::Data* data = v->asData();
  // Only byte values count, so a string under the name fails; 10 stored bytes with *size 8 fail
  // and leave buffer and *size untouched.
  if (data == nullptr || data->size() > *size) return false;
  if (!data->empty()) std::memcpy(buffer, data->data(), data->size());
  *size = static_cast<std::uint32_t>(data->size());
  return true;
}

bool UserDefaultsUtils::readString(char* out, std::uint32_t capacity, std::string_view name) {
  if (out == nullptr) return false;
  const auto v = read(name);
  if (!v) return false;
  const std::string* text = v->asString();
  // capacity counts the terminator: a 4-character string needs capacity 5.
  if (text == nullptr || text->size() >= capacity) return false;
  std::memcpy(out, text->c_str(), text->size() + 1);
  return true;
}

std::uint32_t UserDefaultsUtils::getDataSizeAtkey(std::string_view name) {
  const auto v = read(name);
  if (!v) return kMissingSize;
  // Strings report their length without the terminator, so reading one back needs one byte more
  // than this answer.
  switch (v->kind()) {
    case defaults::ValueKind::data:
      return static_cast<std::uint32_t>(v->asData()->size());
    case defaults::ValueKind::string:
      return static_cast<std::uint32_t>(v->asString()->size());
    case defaults::ValueKind::real:
      return sizeof(double);
    case defaults::ValueKind::integer:
      return sizeof(std::uint32_t);
  }
  // Reached only for a kind outside the four cases.
  return kMissingSize;
}

std::optional<std::vector<std::string>> UserDefaultsUtils::getKeysPerKey(std::string_view suiteKey) {
  std::lock_guard lock(m_monitor);
  // Lists any suite key, not the bound one, so it works on an object with no key.
  auto names = suite().valueNames(suiteKey);
  if (!names) return std::nullopt;
  return std::move(names.value());
}

std::optional<std::string> UserDefaultsUtils::getRegestryStringForKey(std::string_view name,
                                                                      std::string_view suiteKey) {
  std::lock_guard lock(m_monitor);
  const auto v = suite().value(suiteKey, name);
  if (!v || v->asString() == nullptr) return std::nullopt;
  return *v->asString();
}

std::optional<std::vector<std::uint8_t>> UserDefaultsUtils::getRegestryBinary(std::string_view suiteKey,
                                                                              std::string_view name) {
  std::lock_guard lock(m_monitor);
  const auto v = suite().value(suiteKey, name);
  if (!v || v->asData() == nullptr) return std::nullopt;
  return *v->asData();
}

bool UserDefaultsUtils::setData(const void* bytes, std::uint32_t size, std::string_view suiteKey,
                                std::string_view name) {
  if (bytes == nullptr && size != 0) return false;
  std::lock_guard lock(m_monitor);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // setValueCreatingKey brings a missing key into being, unlike write, which refuses a key that
  // has vanished.
  return suite().setValueCreatingKey(suiteKey, name, Value(defaults::Data(p, p + size))).ok();
}

bool UserDefaultsUtils::setString(const char* text, std::string_view suiteKey, std::string_view name) {
  if (text == nullptr) return false;
  std::lock_guard lock(m_monitor);
  return suite().setValueCreatingKey(suiteKey, name, Value(std::string(text))).ok();
}

bool UserDefaultsUtils::DeleteValue(std::string_view name, std::string_view suiteKey) {
  std::lock_guard lock(m_monitor);
  const auto removed = suite().removeValue(suiteKey, name);
  // True only when a value was actually removed; a missing name answers false.
  return removed.ok() && *removed;
}

bool UserDefaultsUtils::deleteRegForKey(std::string_view name) {
  std::lock_guard lock(m_monitor);
  if (!m_hasKey) return false;
  const auto removed = suite().removeValue(m_keyPath, name);
  // True whenever the suite call succeeds, whether or not the value existed, unlike DeleteValue.
  return removed.ok();
}

bool UserDefaultsUtils::deleteAllParametersPerKeyPath(std::string_view suiteKey) {
  std::lock_guard lock(m_monitor);
  // clearKey leaves the suite key in place with no values; sync then refreshes this object's
  // state.
  const bool cleared = suite().clearKey(suiteKey).ok();
  sync();
  return cleared;
}

// ---- exported functions -------------------------------------------------------

namespace {

UserDefaultsUtils* keyObject(void* handle) { return static_cast<UserDefaultsUtils*>(handle); }

std::once_flag g_sharedOnce;

}  // namespace

extern "C" void initIfNeeded(void) {
  // call_once makes g_userDefaults exactly once even when several threads reach the path-addressed
  // functions first, each of which calls this.
  std::call_once(g_sharedOnce, [] { g_userDefaults = new UserDefaultsUtils(); });
}

extern "C" void* SetRegistryKey(const char* suiteKey) {
  if (suiteKey == nullptr) return nullptr;
  // The new object starts with one reference, which clearMembers releases; setRegestryKey creates
  // the suite key when missing.
  auto* object = new UserDefaultsUtils();
  object->setRegestryKey(suiteKey);
  return object;
}

extern "C" void clearMembers(void* handle) {
  // Releases one reference rather than forgetting the key; with the last reference the object is
  // deleted.
  if (handle) keyObject(handle)->release();
}

extern "C" bool WriteRegDouble(void* handle, const char* name, double value) {
  return handle && name && keyObject(handle)->writeDouble(value, name);
}

extern "C" bool WriteRegDWORD(void* handle, const char* name, std::uint32_t value) {
  return handle && name && keyObject(handle)->writeDWORD(value, name);
}

extern "C" bool WriteRegData(void* handle, const char* name, const void* bytes, std::uint32_t size) {
  return handle && name && keyObject(handle)->writeData(bytes, size, name);
}

extern "C" bool WriteRegString(void* handle, const char* name, const char* text) {
  return handle && name && keyObject(handle)->writeString(text, name);
}

extern "C" bool ReadRegDouble(void* handle, const char* name, double* value) {
  return handle && name && value && keyObject(handle)->readDouble(value, name);
}

extern "C" bool ReadRegDWORD(void* handle, const char* name, std::uint32_t* value) {
  return handle && name && value && keyObject(handle)->readDWORD(value, name);
}

extern "C" bool ReadRegData(void* handle, const char* name, void* buffer, std::uint32_t* size) {
  // Null buffer and size are refused inside readData.
  return handle && name && keyObject(handle)->readData(buffer, size, name);
}

extern "C" bool ReadRegString(void* handle, const char* name, char* out, std::uint32_t capacity) {
  return handle && name && keyObject(handle)->readString(out, capacity, name);
}

extern "C" std::uint32_t GetRegDataSize(void* handle, const char* name) {
  // A null handle gives 0 and a null name 0xFFFFFFFF, so a caller can tell them apart.
  if (handle == nullptr) return 0;
  if (name == nullptr) return kMissingSize;
  return keyObject(handle)->getDataSizeAtkey(name);
}

extern "C" char** getKeysForDictionaryAtKey(void* handle, const char* suiteKey, std::uint32_t* count) {
  if (count) *count = 0;
  if (handle == nullptr || suiteKey == nullptr) return nullptr;
  const auto names = keyObject(handle)->getKeysPerKey(suiteKey);
  if (!names) return nullptr;
  // The extra slot stays null from calloc and ends the array as well as count does.
  auto** array = static_cast<char**>(std::calloc(names->size() + 1, sizeof(char*)));
  if (array == nullptr) return nullptr;
  std::uint32_t n = 0;
  for (const std::string& name : *names) {
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    // On an allocation failure the copies made so far come back and *count says how many, so the
    // list can be short.
    if (copy == nullptr) break;
    std::memcpy(copy, name.c_str(), name.size() + 1);
    array[n++] = copy;
  }
  if (count) *count = n;
  return array;
}

extern "C" bool DeleteRegValueByKey(void* handle, const char* name) {
  return handle && name && keyObject(handle)->deleteRegForKey(name);
}

extern "C" bool DeleteAllParameters(const char* suiteKey) {
  initIfNeeded();
  // suiteKey is checked only after initIfNeeded, so a null key still creates the shared object.
  return suiteKey && g_userDefaults->deleteAllParametersPerKeyPath(suiteKey);
}

extern "C" bool SetRegestryString(const char* suiteKey, const char* name, const char* text,
                                  std::uint32_t /*length*/) {
  initIfNeeded();
  return suiteKey && name && g_userDefaults->setString(text, suiteKey, name);
}

extern "C" bool GetRegestryString(const char* suiteKey, const char* name, char* out, std::uint32_t capacity) {
  initIfNeeded();
  if (suiteKey == nullptr || name == nullptr || out == nullptr) return false;
  const auto text = g_userDefaults->getRegestryStringForKey(name, suiteKey);
  // Same bound as readString: the text and its terminator must fit in capacity.
  if (!text || text->size() >= capacity) return false;
  std::memcpy(out, text->c_str(), text->size() + 1);
  return true;
}

extern "C" bool GetRegistryBinary(const char* root, const char* path, const char* name, unsigned char** buffer,
                                  std::uint32_t* size) {
  initIfNeeded();
  if (name == nullptr || buffer == nullptr || size == nullptr) return false;
  std::string suiteKey(viewOf(root));
  // The backslash is always added, so a null path leaves the key text ending in it.
  suiteKey += '\\';
  suiteKey += viewOf(path);
  const auto bytes = g_userDefaults->getRegestryBinary(suiteKey, name);
  if (!bytes) return false;
  // An empty value still gets a one-byte block, so *buffer points to memory the caller can free,
  // with *size 0.
  auto* copy = static_cast<unsigned char*>(std::malloc(bytes->empty() ? 1 : bytes->size()));
  if (copy == nullptr) return false;
  if (!bytes->empty()) std::memcpy(copy, bytes->data(), bytes->size());
  *buffer = copy;
  *size = static_cast<std::uint32_t>(bytes->size());
  return true;
}

extern "C" bool DeleteRegValueByKeyAndEntry(const char* suiteKey, const char* name) {
  initIfNeeded();
  // True only when the value existed and was removed.
  return suiteKey && name && g_userDefaults->DeleteValue(name, suiteKey);
}
