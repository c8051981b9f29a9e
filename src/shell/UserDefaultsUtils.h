// The emulated registry: registry keys ("HKLM\\SOFTWARE\\...") and their named
// values kept in the user-defaults suite "group.Kelto.Quor.Defaults", one
// store for all of the user's processes.
//
// One suite key per registry key (root, a backslash, the path); its dictionary
// maps value names to doubles, unsigned 32-bit numbers, bytes or strings. A
// number reads back as either number kind. Nothing is cached: every read sees
// what any process has stored up to that moment and every write is stored at
// once. Each write stores only its own value, so two processes writing
// different values of one key never lose each other's writes.
//
// A key object (UserDefaultsUtils with a key set) stays bound to its suite key.
// When the key is removed from the suite behind its back (the whole suite
// deleted, say), its reads and writes fail until the key is opened anew.
//
// Text and byte copies into caller buffers are bounded by the capacity the
// caller gives; a buffer too small for the whole value makes the call answer
// false and leaves the buffer and size arguments as they were.
//
// Thread contract: a key object may be used from several threads; its suite
// calls are serialised on the object. Key objects survive fork(): a child
// that keeps using one reopens the suite on its own. Not for the audio thread
// (every call touches the database).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.h"

// The suite every process of the system keeps its parameters and presets in.
inline constexpr const char* kKeltoDefaultsSuite = "group.Kelto.Quor.Defaults";

class UserDefaultsUtils {
 public:
  using Value = kelto::host::defaults::Value;

  UserDefaultsUtils();  // init: opens the suite, no key set
  ~UserDefaultsUtils();
  UserDefaultsUtils(const UserDefaultsUtils&) = delete;
  UserDefaultsUtils& operator=(const UserDefaultsUtils&) = delete;

  // Reference counting of the handles the exported functions hand out: a new
  // object holds one reference; release() deletes it with the last one.
  void retain();
  void release();

  // Re-reads the suite; true when it can be read. The key (when set) counts
  // as present afterwards only when the suite still holds it.
  bool sync();
  // Binds the object to a suite key, creating the key (empty) when missing.
  bool setRegestryKey(std::string_view suiteKey);
  // Stores are immediate; kept for callers that flush explicitly.
  void setKeyedToDefaults();
  void clearMembers();  // forgets the key

  bool writeDouble(double value, std::string_view name);
  bool writeDWORD(std::uint32_t value, std::string_view name);
  bool writeData(const void* bytes, std::uint32_t size, std::string_view name);
  bool writeString(const char* text, std::string_view name);

  bool readDouble(double* out, std::string_view name);
  bool readDWORD(std::uint32_t* out, std::string_view name);
  // *size: capacity on entry, the value's length on success.
  bool readData(void* buffer, std::uint32_t* size, std::string_view name);
  // Copies the text with its terminator; false when it needs more than capacity bytes.
  bool readString(char* out, std::uint32_t capacity, std::string_view name);
  // Length of a binary value or the UTF-8 byte length of a string; 8 for a
  // double, 4 for an integer; 0xFFFFFFFF when the value or the key is missing.
  std::uint32_t getDataSizeAtkey(std::string_view name);

  // Names of the values of any suite key (no key object needed), sorted.
  std::optional<std::vector<std::string>> getKeysPerKey(std::string_view suiteKey);
  std::optional<std::string> getRegestryStringForKey(std::string_view name, std::string_view suiteKey);
  std::optional<std::vector<std::uint8_t>> getRegestryBinary(std::string_view suiteKey, std::string_view name);
  bool setData(const void* bytes, std::uint32_t size, std::string_view suiteKey, std::string_view name);
  bool setString(const char* text, std::string_view suiteKey, std::string_view name);
  bool DeleteValue(std::string_view name, std::string_view suiteKey);
  // Removes one value of the bound key from the suite.
  bool deleteRegForKey(std::string_view name);
  // The key stays (or is created) with no values.
  bool deleteAllParametersPerKeyPath(std::string_view suiteKey);

  const std::string& keyPath() const { return m_keyPath; }
  bool hasKey() const { return m_hasKey; }

 private:
  kelto::host::defaults::Suite& suite();  // the process's shared connection, reopened after fork()
  bool write(std::string_view name, const Value& value);
  std::optional<Value> read(std::string_view name);

  std::recursive_mutex m_monitor;
  std::shared_ptr<kelto::host::defaults::Suite> m_defaults;
  int m_suitePid = 0;
  std::string m_keyPath;
  bool m_hasKey = false;            // a key is set
  bool m_keyedDictionary = false;   // the set key was present at the last sync
  std::atomic<int> m_references{1};
};

// The exported C interface of the store. A key object is an opaque pointer
// from SetRegistryKey, released with clearMembers. Every function that takes
// one answers false (0) for a missing handle.
extern "C" {
void initIfNeeded(void);
void* SetRegistryKey(const char* suiteKey);
void clearMembers(void* keyObject);
bool WriteRegDouble(void* keyObject, const char* name, double value);
bool WriteRegDWORD(void* keyObject, const char* name, std::uint32_t value);
bool WriteRegData(void* keyObject, const char* name, const void* bytes, std::uint32_t size);
bool WriteRegString(void* keyObject, const char* name, const char* text);
bool ReadRegDouble(void* keyObject, const char* name, double* value);
bool ReadRegDWORD(void* keyObject, const char* name, std::uint32_t* value);
// *size: capacity on entry; the length on success, unchanged on failure.
bool ReadRegData(void* keyObject, const char* name, void* buffer, std::uint32_t* size);
// capacity: bytes of out, terminator included.
bool ReadRegString(void* keyObject, const char* name, char* out, std::uint32_t capacity);
std::uint32_t GetRegDataSize(void* keyObject, const char* name);  // 0 for a missing handle
// A malloc'ed array of malloc'ed names (the caller frees each and the array);
// null and *count 0 when the suite has no such key.
char** getKeysForDictionaryAtKey(void* keyObject, const char* suiteKey, std::uint32_t* count);
bool DeleteRegValueByKey(void* keyObject, const char* name);
bool DeleteAllParameters(const char* suiteKey);
bool SetRegestryString(const char* suiteKey, const char* name, const char* text, std::uint32_t length);
bool GetRegestryString(const char* suiteKey, const char* name, char* out, std::uint32_t capacity);
// *buffer: a malloc'ed copy of the bytes that the caller frees.
bool GetRegistryBinary(const char* root, const char* path, const char* name, unsigned char** buffer,
                       std::uint32_t* size);
bool DeleteRegValueByKeyAndEntry(const char* suiteKey, const char* name);
}

// The process's shared object for the path-addressed functions (created by
// initIfNeeded, kept for the life of the process).
extern UserDefaultsUtils* g_userDefaults;
