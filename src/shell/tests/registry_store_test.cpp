/*
 * Checks the registry wrapper functions, which keep keys and named values in the defaults suite
 * and hand out key handles from SetRegistryKey that clearMembers releases. Values are read and
 * written through a handle or by full key text, and key text is root, backslash, then path. The
 * fixture clears the suite before each test, and Key releases its handle on scope exit. Tests
 * cover number conversion between kinds, binary reads, null handles, listing, connection strings,
 * per-stream paths, deletion, keys removed from outside, writes from two processes, and keys
 * opened inside an exit handler.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RegistryWrapper.h"
#include "UserDefaultsUtils.h"
#include "defaults.h"
#include "shell_test_support.h"
#include "testsupport.h"

namespace {

// The General key of stream 0 under stream type 15, as RegistryPaths shows.
constexpr const char* kActiveKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";

// A key object that releases itself.
class Key {
 public:
  // Takes the handle from SetRegistryKey and releases it with clearMembers in the destructor;
  // copying is deleted so no handle is released twice.
  explicit Key(const char* suiteKey) : handle_(SetRegistryKey(suiteKey)) {}
  ~Key() { clearMembers(handle_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// True only if the query succeeds and reports the key present; a failed query counts as absent.
bool suiteHasKey(const std::string& key) {
  kelto::host::defaults::Suite suite(kKeltoDefaultsSuite);
  const auto exists = suite.keyExists(key);
  return exists.ok() && *exists;
}

// GetRegistryValues needs a writable root, so the key text is copied into a 256-byte buffer and
// must be shorter than that; with an empty path the whole key text serves as the root.
std::vector<std::string> valuesOf(const char* suiteKey) {
  std::vector<std::string> names;
  char root[256];
  std::strcpy(root, suiteKey);
  GetRegistryValues(root, "", names);
  return names;
}

// Every test starts from an empty suite, also when the tests share a process.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override { kelto::host::defaults::Suite(kKeltoDefaultsSuite).clear(); }
};

// Numbers convert between kinds on read: a DWORD reads as a double, 7.9 read as a DWORD gives 7,
// and 3.0e9 still fits 32 unsigned bits as 3000000000, while the double itself reads back
// unchanged.
TEST_F(RegistryStore, NumberKindsReadBackAcrossTypes) {
  Key key(kActiveKey);
  ASSERT_TRUE(WriteRegDWORD(key.get(), "dword", 42u));
  ASSERT_TRUE(WriteRegDouble(key.get(), "double", 7.9));
  ASSERT_TRUE(WriteRegDouble(key.get(), "big", 3.0e9));

  double d = 0;
  ASSERT_TRUE(ReadRegDouble(key.get(), "dword", &d));
  EXPECT_EQ(d, 42.0);
  std::uint32_t u = 0;
  ASSERT_TRUE(ReadRegDWORD(key.get(), "double", &u));
  EXPECT_EQ(u, 7u);
  ASSERT_TRUE(ReadRegDWORD(key.get(), "big", &u));
  EXPECT_EQ(u, 3000000000u);
  ASSERT_TRUE(ReadRegDouble(key.get(), "double", &d));
  EXPECT_EQ(d, 7.9);

  // Neither bytes nor text read as a number.
  ASSERT_TRUE(WriteRegString(key.get(), "text", "12"));
  EXPECT_FALSE(ReadRegDouble(key.get(), "text", &d));
  // A name never written also fails.
  EXPECT_FALSE(ReadRegDWORD(key.get(), "missing", &u));
}

// With room for 9 of the 10 stored bytes the read fails and leaves size and buffer alone; with
// room for 10 or more it copies all 10 and sets size to 10. GetRegDataSize gives the stored
// length, 0xFFFFFFFF for an absent name and 0 for a null handle.
TEST_F(RegistryStore, BinaryReadNeedsTheWholeLength) {
  Key key(kActiveKey);
  const unsigned char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(WriteRegData(key.get(), "Chunk0", bytes, sizeof bytes));

  unsigned char buffer[64] = {};
  std::uint32_t size = 9;
  EXPECT_FALSE(ReadRegData(key.get(), "Chunk0", buffer, &size));
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buffer[0], 0);

  size = 10;
  ASSERT_TRUE(ReadRegData(key.get(), "Chunk0", buffer, &size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::memcmp(buffer, bytes, sizeof bytes), 0);

  size = sizeof buffer;
  ASSERT_TRUE(ReadRegData(key.get(), "Chunk0", buffer, &size));
  EXPECT_EQ(size, 10u);

  EXPECT_EQ(GetRegDataSize(key.get(), "Chunk0"), 10u);
  EXPECT_EQ(GetRegDataSize(key.get(), "absent"), 0xFFFFFFFFu);
  EXPECT_EQ(GetRegDataSize(nullptr, "Chunk0"), 0u);
}

// Every call with a null handle fails; getKeysForDictionaryAtKey also sets the count to 0, and
// clearMembers accepts null.
TEST_F(RegistryStore, MissingHandleAnswersFalse) {
  double d = 0;
  std::uint32_t u = 0;
  char text[16];
  unsigned char data[16];
  std::uint32_t size = sizeof data;
  std::uint32_t count = 5;
  EXPECT_FALSE(WriteRegDouble(nullptr, "a", 1.0));
  EXPECT_FALSE(WriteRegDWORD(nullptr, "a", 1));
  EXPECT_FALSE(WriteRegData(nullptr, "a", data, 1));
  EXPECT_FALSE(WriteRegString(nullptr, "a", "x"));
  EXPECT_FALSE(ReadRegDouble(nullptr, "a", &d));
  EXPECT_FALSE(ReadRegDWORD(nullptr, "a", &u));
  EXPECT_FALSE(ReadRegData(nullptr, "a", data, &size));
  EXPECT_FALSE(ReadRegString(nullptr, "a", text, sizeof text));
  EXPECT_FALSE(DeleteRegValueByKey(nullptr, "a"));
  EXPECT_EQ(getKeysForDictionaryAtKey(nullptr, kActiveKey, &count), nullptr);
  EXPECT_EQ(count, 0u);
  clearMembers(nullptr);
}

// Listing a key that does not exist succeeds with no names, creates the key and leaves the root
// buffer as given. A key never listed gives null and count 0 from getKeysForDictionaryAtKey.
TEST_F(RegistryStore, ListingAMissingKeyCreatesItEmpty) {
  const std::string missing = "HKLM\\SOFTWARE\\Kelto Audio\\Nowhere";
  ASSERT_FALSE(suiteHasKey(missing));

  char root[] = "HKLM";
  std::vector<std::string> names;
  ASSERT_TRUE(GetRegistryValues(root, "SOFTWARE\\Kelto Audio\\Nowhere", names));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(suiteHasKey(missing));
  EXPECT_STREQ(root, "HKLM");

  std::uint32_t count = 7;
  Key any(kActiveKey);
  EXPECT_EQ(getKeysForDictionaryAtKey(any.get(), "HKLM\\Never\\Listed", &count), nullptr);
  EXPECT_EQ(count, 0u);
}

// Full key text with an empty path and root plus path reach the same key. Names are appended, so
// an entry already in the vector stays in front.
TEST_F(RegistryStore, ListingByRootAndPathOrByFullKey) {
  Key key(kActiveKey);
  ASSERT_TRUE(WriteRegDouble(key.get(), "Param1", 1.0));
  ASSERT_TRUE(WriteRegDouble(key.get(), "Param2", 2.0));

  EXPECT_EQ(valuesOf(kActiveKey), (std::vector<std::string>{"Param1", "Param2"}));

  char root[] = "HKLM";
  std::vector<std::string> names{"kept"};
  ASSERT_TRUE(GetRegistryValues(root, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", names));
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "Param1", "Param2"}));
  EXPECT_STREQ(root, "HKLM");
}

// Input name, the text GetIPCConnectionString should write, and the stream number it should
// report.
struct ConnectionCase {
  const char* name;
  const char* expected;
  unsigned stream;
};

class ConnectionString : public ::testing::TestWithParam<ConnectionCase> {};

// The buffer is prefilled with 'z' so a missing terminator shows in the comparison, and stream
// starts at 99 so each case proves it was written.
TEST_P(ConnectionString, FormsNameAndStreamNumber) {
  const ConnectionCase& c = GetParam();
  char out[255];
  std::memset(out, 'z', sizeof out);
  unsigned stream = 99;
  ASSERT_TRUE(GetIPCConnectionString(15, c.name, out, sizeof out, &stream));
  EXPECT_STREQ(out, c.expected);
  EXPECT_EQ(stream, c.stream);
}

// After ';' only a part starting with digits is kept: "12abc" gives ";12" and 12, while a trailing
// ';', "x" or "x;2" drops the suffix and reports 0. The braced form gives ";1" and stream 1.
INSTANTIATE_TEST_SUITE_P(Registry, ConnectionString,
                         ::testing::Values(ConnectionCase{"KAQACAPO", "KAQACAPO", 0},
                                           ConnectionCase{"KAQACAPO;", "KAQACAPO", 0},
                                           ConnectionCase{"KAQACAPO;3", "KAQACAPO;3", 3},
                                           ConnectionCase{"KAQACAPO;12abc", "KAQACAPO;12", 12},
                                           ConnectionCase{"KAQACAPO;{5A-01}", "KAQACAPO;1", 1},
                                           ConnectionCase{"KAQACAPO;x", "KAQACAPO", 0},
                                           ConnectionCase{"KAQACAPO;x;2", "KAQACAPO", 0}));

// The helper is one of three path builders sharing the signature (stream type, stream, buffer,
// size).
struct PathCase {
  bool (*helper)(int, unsigned, char*, int);
  int streamType;
  unsigned stream;
  const char* expected;  // null: the buffer stays as it was
};

class RegistryPaths : public ::testing::TestWithParam<PathCase> {};

// The helper returns true exactly when a path is expected and on failure leaves the buffer as it
// was.
TEST_P(RegistryPaths, WritesThePathOfTheStream) {
  const PathCase& c = GetParam();
  char out[255];
  std::strcpy(out, "untouched");
  EXPECT_EQ(c.helper(c.streamType, c.stream, out, sizeof out), c.expected != nullptr);
  EXPECT_STREQ(out, c.expected ? c.expected : "untouched");
}

// Under type 15 stream 0 uses the base path and stream N inserts StreamN; types 0 and 11 use the
// path without _C; types 10, 1, 3, 17 and -1 are refused.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryPaths,
    ::testing::Values(
        PathCase{GetRegistryPath_Active, 15, 0, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\General"},
        PathCase{GetRegistryPath_Active, 15, 2, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Stream2"},
        PathCase{GetRegistryPath_UserPresets, 15, 0, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\User"},
        PathCase{GetRegistryPath_UserPresets, 15, 2, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Stream2\\Presets\\User"},
        PathCase{GetRegistryPath_DefaultPresets, 15, 0, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default"},
        PathCase{GetRegistryPath_DefaultPresets, 15, 7,
                 "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Stream7\\Presets\\Default"},
        PathCase{GetRegistryPath_Active, 0, 0, "SOFTWARE\\Kelto Audio\\QuorAudio\\General"},
        PathCase{GetRegistryPath_DefaultPresets, 11, 0, "SOFTWARE\\Kelto Audio\\QuorAudio\\Presets\\Default"},
        PathCase{GetRegistryPath_Active, 10, 0, nullptr}, PathCase{GetRegistryPath_UserPresets, 1, 0, nullptr},
        PathCase{GetRegistryPath_DefaultPresets, 3, 0, nullptr}, PathCase{GetRegistryPath_Active, 17, 0, nullptr},
        PathCase{GetRegistryPath_Active, -1, 0, nullptr}));

// Deleting by key text removes every value but keeps the key, and the open handle takes the next
// write.
TEST_F(RegistryStore, EmptiedKeyStaysAndTakesTheNextWrite) {
  const char* defaultsKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default";
  Key key(defaultsKey);
  const unsigned char blob[3] = {1, 2, 3};
  ASSERT_TRUE(WriteRegData(key.get(), "DefaultPreset", blob, sizeof blob));
  ASSERT_TRUE(WriteRegData(key.get(), "DefaultPresetB", blob, sizeof blob));

  ASSERT_TRUE(DeleteAllParameters(defaultsKey));
  EXPECT_TRUE(suiteHasKey(defaultsKey));
  EXPECT_TRUE(valuesOf(defaultsKey).empty());

  ASSERT_TRUE(WriteRegData(key.get(), "DefaultPresetC", blob, sizeof blob));
  EXPECT_EQ(valuesOf(defaultsKey), std::vector<std::string>{"DefaultPresetC"});
}

// After the key is removed from outside, the old handle refuses reads and writes, and the refused
// write does not recreate the key. Opening it again creates the key anew, and then the old handle
// writes again too.
TEST_F(RegistryStore, KeyRemovedFromOutsideRefusesUntilReopened) {
  Key key(kActiveKey);
  ASSERT_TRUE(WriteRegDouble(key.get(), "Param5", 5.0));
  {
    kelto::host::defaults::Suite suite(kKeltoDefaultsSuite);
    ASSERT_TRUE(suite.removeKey(kActiveKey).ok());
  }
  double d = 0;
  EXPECT_FALSE(WriteRegDouble(key.get(), "Param5", 6.0));
  EXPECT_FALSE(ReadRegDouble(key.get(), "Param5", &d));
  EXPECT_FALSE(suiteHasKey(kActiveKey)) << "a refused write must not bring the key back";

  Key reopened(kActiveKey);
  EXPECT_TRUE(WriteRegDouble(key.get(), "Param5", 6.0));
  EXPECT_TRUE(ReadRegDouble(reopened.get(), "Param5", &d));
  EXPECT_EQ(d, 6.0);
}

// Helpers addressed by key text instead of a handle; SetRegestryString gets the length with the
// terminator, 14 for a 13-character text.
TEST_F(RegistryStore, PathAddressedValues) {
  const char* key = "HKLM\\SOFTWARE\\Kelto Audio\\Strings";
  ASSERT_TRUE(SetRegestryString(key, "Name", "Jk Headphones", 14));
  char out[64] = {};
  ASSERT_TRUE(GetRegestryString(key, "Name", out, sizeof out));
  EXPECT_STREQ(out, "Jk Headphones");
  EXPECT_FALSE(GetRegestryString(key, "Other", out, sizeof out));

  char keyText[64];
  std::strcpy(keyText, key);
  // GetRegistryString gives an empty string for an absent name; a delete succeeds once and fails
  // for a name already gone.
  EXPECT_EQ(GetRegistryString(keyText, "Name"), "Jk Headphones");
  ASSERT_TRUE(WriteRegistryString(keyText, "Second", "two"));
  EXPECT_EQ(GetRegistryString(keyText, "Second"), "two");
  EXPECT_TRUE(DeleteRegistryEntry(keyText, "Second"));
  EXPECT_FALSE(DeleteRegistryEntry(keyText, "Second"));
  EXPECT_EQ(GetRegistryString(keyText, "Second"), "");

  Key data("HKLM\\SOFTWARE\\Kelto Audio\\Blobs");
  const unsigned char blob[4] = {9, 8, 7, 6};
  ASSERT_TRUE(WriteRegData(data.get(), "DefaultPreset", blob, sizeof blob));
  unsigned char* copy = nullptr;
  std::uint32_t size = 0;
  // GetRegistryBinary allocates the copy, which the caller frees with free; an absent name or key
  // fails.
  ASSERT_TRUE(GetRegistryBinary("HKLM", "SOFTWARE\\Kelto Audio\\Blobs", "DefaultPreset", &copy, &size));
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(copy, blob, 4), 0);
  std::free(copy);
  EXPECT_FALSE(GetRegistryBinary("HKLM", "SOFTWARE\\Kelto Audio\\Blobs", "Absent", &copy, &size));
  EXPECT_FALSE(GetRegistryBinary("HKLM", "SOFTWARE\\Kelto Audio\\NoKey", "DefaultPreset", &copy, &size));
}

// The child waits on the pipe until the parent has closed its read end and sent a byte, so both
// processes write their 60 values to the key at the same time. Every write must succeed and all
// 120 values must remain.
TEST_F(RegistryStore, WritesOfTwoProcessesToOneKeyAllSurvive) {
  Key key(kActiveKey);
  shelltest::Pipe go;
  const pid_t child = ::fork();
  if (child == 0) {
    go.closeWrite();
    go.readByte();
    Key mine(kActiveKey);
    // _exit skips exit handlers and test teardown in the child; its status is 0 only if every
    // write succeeded.
    int failures = 0;
    for (unsigned id = 0; id < 60; ++id)
      if (!WriteRegDouble(mine.get(), ("Param" + std::to_string(id)).c_str(), id + 0.5)) ++failures;
    ::_exit(failures == 0 ? 0 : 1);
  }
  go.closeRead();
  go.write("g");
  int failures = 0;
  for (unsigned id = 100; id < 160; ++id)
    if (!WriteRegDouble(key.get(), ("Param" + std::to_string(id)).c_str(), id + 0.5)) ++failures;
  // waitChild returns the child's exit status, so 0 means all its writes succeeded.
  ASSERT_EQ(shelltest::waitChild(child), 0);
  EXPECT_EQ(failures, 0);

  // The parent's key object, opened before the child wrote, sees every value.
  for (unsigned id : {0u, 59u, 100u, 159u}) {
    double d = 0;
    ASSERT_TRUE(ReadRegDouble(key.get(), ("Param" + std::to_string(id)).c_str(), &d)) << id;
    EXPECT_EQ(d, id + 0.5);
  }
  // 60 values from each process.
  EXPECT_EQ(valuesOf(kActiveKey).size(), 120u);
}

// A key object made while the process ends (the app makes its engine control
// on a background queue, and a quick quit runs the exit handlers meanwhile):
// an exit handler registered before any key object existed runs after
// everything made later is gone, and keys still read and write there.
TEST(RegistryAtExit, KeysStillReadAndWrite) {
  // The threadsafe style reruns the test binary for the death test instead of forking the running
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler is registered before any key exists and a key is opened and released before exit,
  // so the handler runs after everything made later is gone. It exits 0 only if its new key wrote
  // and read back 2.5; status 1 would mean it never ran, and _Exit stops any later exit handlers.
  EXPECT_EXIT(
      {
        std::atexit([] {
          Key late(kActiveKey);
          double d = 0;
          const bool ok = WriteRegDouble(late.get(), "AtExit", 2.5) && ReadRegDouble(late.get(), "AtExit", &d);
          std::_Exit(ok && d == 2.5 ? 0 : 3);
        });
        { Key first(kActiveKey); }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
