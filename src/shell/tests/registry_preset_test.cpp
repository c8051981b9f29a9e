/*
 * Checks CQuorAudioRegistryPreset, which stores one preset's parameters and chunks as named values
 * under an open store key and can fall back to an attached default preset for values the key
 * lacks. The fixture empties the defaults suite, opens a user preset key, and fills a
 * CQuorAudioPreset with parameters 40 and 41 and chunk 0 to serve as the fallback, which each test
 * attaches through m_pDefaultPreset when it needs it. Tests cover fallback reads, the
 * close-then-open behaviour of SetRegistryKey, trace output, descriptor use across many keys,
 * refusal while closed, named values, enumeration and DeleteAllParameters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "QuorAudioRegistryPreset.h"
#include "RegistryWrapper.h"
#include "UserDefaultsUtils.h"
#include "algsys.h"
#include "log_capture.h"
#include "defaults.h"
#include "preset.h"
#include "testsupport.h"

namespace {

constexpr const char* kUserPath = "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\User\\Mode 0,1,0";

class RegistryPreset : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptying the suite first keeps values from earlier tests in the same process out of
    // storedNames.
    kelto::host::defaults::Suite(kKeltoDefaultsSuite).clear();
    ASSERT_TRUE(key.SetRegistryKey(root, kUserPath, 1, 0x100));
    fallback.AddParameter(40, -3.0);
    fallback.AddParameter(41, 1000.0);
    fallback.AddChunk(0, std::vector<unsigned char>{1, 2, 3});
  }

  // Passes the open handle text as the root with an empty path, so the names listed are exactly
  // those under this key.
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    GetRegistryValues(key.m_hKey, "", names);
    return names;
  }

  // A writable array, checked afterwards to be unchanged, so opening a key must not alter the root
  // it is given.
  char root[5] = "HKLM";
  CQuorAudioRegistryPreset key;
  CQuorAudioPreset fallback;
};

// Without a fallback a missing parameter fails, also with a null output. With one attached, the
// fallback answers without writing to the key, a value set on the key then wins, and an id neither
// holds fails and leaves the output as it was.
TEST_F(RegistryPreset, MissingParameterComesFromTheDefaultPreset) {
  double value = 0;
  EXPECT_FALSE(key.GetParameter(40, &value));
  EXPECT_FALSE(key.GetParameter(40, nullptr));

  key.m_pDefaultPreset = &fallback;
  ASSERT_TRUE(key.GetParameter(40, &value));
  EXPECT_EQ(value, -3.0);
  EXPECT_TRUE(storedNames().empty()) << "a fallback read must not write the key";

  ASSERT_TRUE(key.SetParameter(40, 2.5));
  ASSERT_TRUE(key.GetParameter(40, &value));
  EXPECT_EQ(value, 2.5);
  // Each parameter is stored as a value named Param followed by its id.
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Param40"});

  value = 77;
  EXPECT_FALSE(key.GetParameter(42, &value));
  EXPECT_EQ(value, 77);
}

// The size goes in as buffer room and comes back as the stored length: the fallback's 3-byte chunk
// 0 answers while the key has none, a failed read leaves the size as passed, and a 5-byte chunk
// written to the key wins. A null buffer or null size fails.
TEST_F(RegistryPreset, ChunksFromTheKeyOrTheDefaultPreset) {
  unsigned char buffer[16] = {};
  unsigned long size = sizeof buffer;
  EXPECT_FALSE(key.GetChunk(0, buffer, &size));

  key.m_pDefaultPreset = &fallback;
  size = sizeof buffer;
  ASSERT_TRUE(key.GetChunk(0, buffer, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[2], 3);

  size = sizeof buffer;
  EXPECT_FALSE(key.GetChunk(1, buffer, &size)) << "the default preset has no chunk at position 1";
  EXPECT_EQ(size, sizeof buffer);

  const unsigned char stored[5] = {9, 9, 9, 9, 9};
  ASSERT_TRUE(key.SetChunk(0, stored, sizeof stored));
  size = sizeof buffer;
  ASSERT_TRUE(key.GetChunk(0, buffer, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(buffer, stored, 5), 0);
  EXPECT_FALSE(key.GetChunk(0, nullptr, &size));
  EXPECT_FALSE(key.GetChunk(0, buffer, nullptr));
}

// SetRegistryKey on an open object closes it instead: it returns false, clears the handle and
// detaches the fallback, so writes fail. The next call opens again, with the handle holding root
// and path joined by a backslash; a null path gives the root plus a trailing backslash.
TEST_F(RegistryPreset, SecondOpenClosesAndThirdOpens) {
  key.m_pDefaultPreset = &fallback;
  EXPECT_FALSE(key.SetRegistryKey(root, "SOFTWARE\\Other", 1, 0));
  EXPECT_EQ(key.m_hKey, nullptr);
  EXPECT_EQ(key.m_pDefaultPreset, nullptr);
  EXPECT_FALSE(key.SetParameter(1, 1.0));

  ASSERT_TRUE(key.SetRegistryKey(root, "SOFTWARE\\Other", 1, 0));
  EXPECT_STREQ(key.m_hKey, "HKLM\\SOFTWARE\\Other");
  EXPECT_TRUE(key.SetParameter(1, 1.0));

  CQuorAudioRegistryPreset bare;
  ASSERT_TRUE(bare.SetRegistryKey(root, nullptr, 0, 0));
  EXPECT_STREQ(bare.m_hKey, "HKLM\\");
  EXPECT_STREQ(root, "HKLM");
}

// Trace level and sink are reset before the asserts, so a failure cannot leave them set for later
// tests.
TEST_F(RegistryPreset, OpeningAKeyLeavesTheHostsStdoutAlone) {
  kelto::test::LogLines lines;
  kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &lines);
  ALGSYS_TraceSet(7, "test");
  CQuorAudioRegistryPreset other;
  ::testing::internal::CaptureStdout();
  const bool opened = other.SetRegistryKey(root, "SOFTWARE\\Other", 1, 0);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ALGSYS_TraceSet(-1, nullptr);
  kelto::algsys::setTraceSink(nullptr, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(lines.contains("m_hKey = HKLM\\SOFTWARE\\Other"));
}

// A preset set opens one key per output/sound mode pair; the keys share the
// process's connection to the store instead of holding one each.
TEST_F(RegistryPreset, ManyOpenKeysShareOneStoreConnection) {
  // Counts the process's open descriptors by listing /proc/self/fd.
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = openDescriptors();
  std::vector<std::unique_ptr<CQuorAudioRegistryPreset>> keys;
  for (int pair = 0; pair < 200; ++pair) {
    keys.push_back(std::make_unique<CQuorAudioRegistryPreset>());
    const std::string path = std::string(kUserPath) + "," + std::to_string(pair);
    ASSERT_TRUE(keys.back()->SetRegistryKey(root, path.c_str(), 1, 0x100));
    ASSERT_TRUE(keys.back()->SetParameter(40, pair));
  }
  // 200 open keys may add fewer than 20 descriptors.
  EXPECT_LT(openDescriptors() - before, 20);
  double value = 0;
  // Key 123 stored its own index as parameter 40, so the keys stay distinct while sharing the
  // connection.
  ASSERT_TRUE(keys[123]->GetParameter(40, &value));
  EXPECT_EQ(value, 123.0);
}

// A never-opened object refuses every read, write, enumeration and delete.
TEST_F(RegistryPreset, ClosedObjectRefusesEverything) {
  CQuorAudioRegistryPreset closed;
  double d = 0;
  unsigned int u = 0;
  unsigned int size = 4;
  char text[8];
  unsigned char data[4];
  unsigned long chunkSize = sizeof data;
  EXPECT_FALSE(closed.SetParameter(1, 1.0));
  EXPECT_FALSE(closed.GetParameter(1, &d));
  EXPECT_FALSE(closed.SetChunk(0, data, sizeof data));
  EXPECT_FALSE(closed.GetChunk(0, data, &chunkSize));
  EXPECT_FALSE(closed.WriteReg("Type", 1u));
  EXPECT_FALSE(closed.ReadReg("Type", u));
  EXPECT_FALSE(closed.ReadReg("x", d));
  EXPECT_FALSE(closed.ReadReg("x", data, size));
  EXPECT_FALSE(closed.ReadReg("x", text, sizeof text));
  EXPECT_FALSE(closed.DeleteAllParameters());
  // nameLength goes in as the room in name, one less than the buffer, leaving space for the
  // terminator.
  unsigned int nameLength = 255;
  unsigned int dataSize = 0;
  char name[256];
  EXPECT_FALSE(closed.ReadRegEnum(0, name, &nameLength, nullptr, dataSize, nullptr));
}

// Round-trips one value of each kind by name; the bytes read takes the buffer room in size and
// returns the stored length, 3.
TEST_F(RegistryPreset, NamedValuesOfEveryKind) {
  ASSERT_TRUE(key.WriteReg("ActiveOutputMode", 2u));
  ASSERT_TRUE(key.WriteReg("Gain", -1.25));
  const unsigned char bytes[3] = {7, 8, 9};
  ASSERT_TRUE(key.WriteReg("Property3", bytes, sizeof bytes));
  ASSERT_TRUE(key.WriteReg("Name", "Movie"));

  unsigned int u = 0;
  double d = 0;
  unsigned char data[8] = {};
  unsigned int size = sizeof data;
  char text[16] = {};
  ASSERT_TRUE(key.ReadReg("ActiveOutputMode", u));
  EXPECT_EQ(u, 2u);
  ASSERT_TRUE(key.ReadReg("Gain", d));
  EXPECT_EQ(d, -1.25);
  ASSERT_TRUE(key.ReadReg("Property3", data, size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[1], 8);
  ASSERT_TRUE(key.ReadReg("Name", text, sizeof text));
  EXPECT_STREQ(text, "Movie");
}

// Stops when ReadRegEnum fails or reports zero data. Each call returns a name, its length without
// terminator and its data size; past the last value (index 2) it fails and leaves dataSize as
// passed.
TEST_F(RegistryPreset, EnumerationGivesNamesAndSizes) {
  const unsigned char blob[300] = {};
  ASSERT_TRUE(key.WriteReg("DefaultPresetA", blob, sizeof blob));
  ASSERT_TRUE(key.WriteReg("DefaultPresetB", blob, 12));

  std::vector<std::pair<std::string, unsigned int>> seen;
  for (unsigned int index = 0;; ++index) {
    char name[256] = {};
    unsigned int nameLength = 255;
    unsigned int dataSize = 0;
    if (!key.ReadRegEnum(index, name, &nameLength, nullptr, dataSize, nullptr) || dataSize == 0) break;
    EXPECT_EQ(nameLength, std::strlen(name));
    seen.emplace_back(name, dataSize);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, unsigned int>>{{"DefaultPresetA", 300}, {"DefaultPresetB", 12}}));

  unsigned int dataSize = 1234;
  unsigned int nameLength = 255;
  char name[256];
  EXPECT_FALSE(key.ReadRegEnum(2, name, &nameLength, nullptr, dataSize, nullptr));
  EXPECT_EQ(dataSize, 1234u);
}

// DeleteAllParameters empties the key without closing it, so the next SetParameter still lands
// there.
TEST_F(RegistryPreset, DeleteAllKeepsTheKeyUsable) {
  ASSERT_TRUE(key.SetParameter(1, 1.0));
  ASSERT_TRUE(key.SetParameter(2, 2.0));
  ASSERT_TRUE(key.DeleteAllParameters());
  EXPECT_TRUE(storedNames().empty());
  ASSERT_TRUE(key.SetParameter(3, 3.0));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Param3"});
}

}  // namespace
