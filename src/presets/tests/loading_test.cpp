// The loading front end (format recognition, files, memory) and the registry
// storage and shell moves, the latter over a stand-in of the shell library's
// services.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_builder.h"
#include "presets.h"
#include "testsupport.h"

namespace {

using kelto::presets::test::FileBuilder;

// ---- fixtures ---------------------------------------------------------------

std::vector<unsigned char> rtmxFile() {
  // Three records: two for output mode 0 and sound mode 1, and one for output mode 1. Loaders are
  // expected to group them into two presets, with ids 2408 and 2040 arriving unsorted.
  FileBuilder b;
  b.text("RTMX").u32(0);
  b.u8(0).u8(1).u16(2408).u32(0).f64(57.5);
  b.u8(0).u8(1).u16(2040).u32(0).f64(1.0);
  b.u8(1).u8(1).u16(2040).u32(0).f64(0.0);
  return b.withRestLength();
}

// Fills every header field so a save-and-reload round trip shows whether each survives. The two
// parameters are added out of id order.
CQuorAudioPresetSet bpamSet(const std::string& name) {
  CQuorAudioPresetSet set;
  set.m_strName = name;
  set.m_nProductType = 3;
  set.SetProductVersion(5, 1, 0);
  set.m_OutputModeIds = {0};
  set.m_OutputModeNames = {"Phones"};
  CQuorAudioPreset preset;
  preset.m_nOutputMode = 0;
  preset.m_nSoundMode = 1;
  preset.m_nTags = 0x4000;
  preset.m_strName = name;
  preset.AddParameter(9, 1);
  preset.AddParameter(3, 2);
  set.AddPreset(&preset);
  return set;
}

// Serialises bpamSet through GetBinaryFormatted2. A failed write is reported, but the vector is
// still returned.
std::vector<unsigned char> bpamFile(const std::string& name) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(bpamSet(name).GetBinaryFormatted2(bytes));
  return bytes;
}

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Uses the same hex layout as the INF tests under section 3, so loaded presets are expected to be
// named DvnInf:3.
std::string infText(const std::vector<unsigned char>& rtmx) {
  std::string text = "[CusEffectSettings3.AddReg]\r\nHKR,EffectSettings,RTKELTO20,1,";
  for (std::size_t i = 0; i < rtmx.size(); ++i) {
    char field[8];
    std::snprintf(field, sizeof field, "%s%02X", i ? "," : "", rtmx[i]);
    text += field;
  }
  return text + "\r\n";
}

// One INI line for preset Movie and id 2040, whose eight data bytes are 1.0 as a little-endian
// double.
const std::string kIniLine = "HKLM,SOFTWARE\\Polentra\\QUOR\\Movie,2040,0x1,00,00,00,00,00,00,F0,3F\r\n";

// ---- the shell library's services, stood in ---------------------------------

struct FakeShell {
  // Registry: key text "root\path" -> values in listed order.
  std::map<std::string, std::vector<std::pair<std::string, std::vector<unsigned char>>>> registry;
  std::vector<std::string> unreadable;  // value names whose read fails
  // The values fakeGetParameter answers; an id missing here makes that read fail.
  std::map<unsigned int, double> parameters;
  // Chunk 0's bytes, served only while hasChunk0 is set.
  std::vector<unsigned char> chunk0;
  bool hasChunk0 = false;
  // When set, fakeInitialize answers null as if no instance could be opened.
  bool refuseOpen = false;
  // Tests compare these counts to check that readers and writers close the instances they open
  // themselves.
  int opened = 0, closed = 0;
  std::vector<std::string> openedNames;
  // The last parameter batch sent; each fakeSetParametersArray call replaces it.
  std::vector<unsigned int> sentIds;
  std::vector<double> sentValues;
  // Every chunk sent, appended in call order.
  std::vector<std::pair<unsigned int, std::vector<unsigned char>>> sentChunks;
  std::vector<unsigned char> savedDefault;
  int token = 0;  // the handle the stand-in answers
};
FakeShell* g_shell = nullptr;

// Answers the address of token as the handle. A null name is recorded as "<null>" so tests can
// check what was asked for.
void* fakeInitialize(const char* name, unsigned, const char*) {
  if (g_shell->refuseOpen) return nullptr;
  ++g_shell->opened;
  g_shell->openedNames.push_back(name ? name : "<null>");
  return &g_shell->token;
}
// Fails the test if any handle other than the one fakeInitialize gave is closed.
bool fakeUninitialize(void* shell) {
  EXPECT_EQ(shell, &g_shell->token);
  ++g_shell->closed;
  return true;
}
bool fakeGetParameter(void*, unsigned id, double* value) {
  const auto found = g_shell->parameters.find(id);
  if (found == g_shell->parameters.end()) return false;
  *value = found->second;
  return true;
}
bool fakeSetParametersArray(void*, const unsigned* ids, const double* values, unsigned count) {
  g_shell->sentIds.assign(ids, ids + count);
  g_shell->sentValues.assign(values, values + count);
  return true;
}
bool fakeSetChunk(void*, unsigned id, const void* data, unsigned long size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  g_shell->sentChunks.emplace_back(id, std::vector<unsigned char>(bytes, bytes + size));
  return true;
}
// Serves only chunk 0. *size is the caller's capacity on entry and the byte count on return. A
// chunk larger than the capacity fails without copying.
bool fakeGetChunk(void*, unsigned id, void* buffer, unsigned long* size) {
  if (id != 0 || !g_shell->hasChunk0 || g_shell->chunk0.size() > *size) return false;
  if (!g_shell->chunk0.empty()) std::memcpy(buffer, g_shell->chunk0.data(), g_shell->chunk0.size());
  *size = g_shell->chunk0.size();
  return true;
}
bool fakeSaveDefault2(void*, const void* data, unsigned size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  g_shell->savedDefault.assign(bytes, bytes + size);
  return true;
}
// Only stream types 0 and 15 have a key path. The copy also fails when the path and its terminator
// would not fit in outSize.
bool fakeDefaultPresetsPath(int streamType, unsigned, char* out, int outSize) {
  const char* path = streamType == 0    ? "SOFTWARE\\Kelto Audio\\QuorAudio\\Presets\\Default"
                     : streamType == 15 ? "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default"
                                        : nullptr;
  if (path == nullptr || static_cast<int>(std::strlen(path)) >= outSize) return false;
  std::strcpy(out, path);
  return true;
}
// A missing key answers success with no names, so it looks the same as an empty key. Names are
// appended to what the caller already holds.
bool fakeRegistryValues(char* root, const std::string& path, std::vector<std::string>& names) {
  const auto found = g_shell->registry.find(std::string(root) + "\\" + path);
  if (found == g_shell->registry.end()) return true;
  for (const auto& value : found->second) names.push_back(value.first);
  return true;
}
// Names listed in unreadable fail before any key is looked up. The copy gets one spare byte so an
// empty value still has a buffer of its own. The reported size leaves that byte out.
bool fakeRegistryBinary(const char* root, const char* path, const char* name, unsigned char** buffer,
                        std::uint32_t* size) {
  for (const std::string& bad : g_shell->unreadable) {
    if (bad == name) return false;
  }
  const auto found = g_shell->registry.find(std::string(root) + "\\" + path);
  if (found == g_shell->registry.end()) return false;
  for (const auto& [valueName, bytes] : found->second) {
    if (valueName != name) continue;
    *buffer = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(*buffer, bytes.data(), bytes.size());
    *size = static_cast<std::uint32_t>(bytes.size());
    return true;
  }
  return false;
}
// Fixed id lists per catalogue source; any other source adds nothing.
void fakeCatalogueIds(int source, std::vector<unsigned int>& ids) {
  if (source == 0) ids.insert(ids.end(), {2040, 2408, 2409});
  if (source == 1) ids.insert(ids.end(), {1003, 1005});
  if (source == 2) ids.insert(ids.end(), {3000});
}

// This is positional aggregate initialisation, so the order must match the fields of
// PresetShellServices.
const PresetShellServices kFakeServices = {
    &fakeInitialize,      &fakeUninitialize,       &fakeGetParameter,   &fakeSetParametersArray,
    &fakeSetChunk,        &fakeGetChunk,           &fakeSaveDefault2,   &fakeDefaultPresetsPath,
    &fakeRegistryValues,  &fakeRegistryBinary,     &fakeCatalogueIds,
};

class WithShell : public testing::Test {
 protected:
  void SetUp() override {
    g_shell = &shell;
    SetPresetShellServices(&kFakeServices);
  }
  void TearDown() override {
    // Removes the services so tests outside this fixture run with none installed.
    SetPresetShellServices(nullptr);
    g_shell = nullptr;
  }
  void registerValue(const std::string& name, std::vector<unsigned char> bytes) {
    // The key is HKLM plus the path fakeDefaultPresetsPath gives for stream type 0. Entries keep
    // the order they are added in, which is the listed order the loaders see.
    shell.registry["HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio\\Presets\\Default"].emplace_back(name, std::move(bytes));
  }
  FakeShell shell;
};

// ---- format recognition ------------------------------------------------------

TEST(LoadFileFromBinary, RecognisesEachFormat) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int presets;
    std::string firstName;
  };
  // Names come from the path's stem for RTMX (Jk from C:\x\Jk.dat), from the section for INF, from
  // the key for INI and from the stored set for BPAM.
  const Case cases[] = {
      {"rtmx", rtmxFile(), 2, "Jk"},
      {"inf", bytesOf(infText(rtmxFile())), 2, "DvnInf:3"},
      {"ini", bytesOf(kIniLine), 1, "Movie"},
      {"bpam", bpamFile("B"), 1, "B"},
      // INF wins over INI lines in the same text.
      {"inf and ini", bytesOf(kIniLine + infText(rtmxFile())), 2, "DvnInf:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CQuorAudioPresetSet set;
    ASSERT_TRUE(set.LoadFileFromBinary(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()), "C:\\x\\Jk.dat"));
    ASSERT_EQ(set.GetPresetCount(), c.presets);
    EXPECT_EQ(set.GetPreset(0)->m_strName, c.firstName);
    // Every preset comes out sorted by id.
    for (int i = 0; i < set.GetPresetCount(); ++i) {
      const auto& ids = set.GetPreset(i)->m_ParamIds;
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }
  }
}

TEST(LoadFileFromBinary, UnrecognisedBytesLeaveAnEmptySetAndTheBpamMessage) {
  // Starting from a filled set shows that a failed recognition still clears the old presets and
  // name.
  CQuorAudioPresetSet set = bpamSet("old");
  const auto bytes = bytesOf("plain text without any preset\r\n");
  EXPECT_FALSE(set.LoadFileFromBinary(bytes.data(), static_cast<unsigned int>(bytes.size()), nullptr));
  EXPECT_EQ(set.GetPresetCount(), 0);
  EXPECT_EQ(set.m_strName, "");
  // Unrecognised text ends with the corruption message, not an INF or INI one.
  EXPECT_EQ(set.m_strError, "File is corrupted");
  EXPECT_FALSE(set.LoadFileFromBinary(nullptr, 0, nullptr));
}

// ---- files and memory --------------------------------------------------------

class LoadFile : public testing::Test {
 protected:
  // Writes the bytes under the fixture's temporary directory and answers the full path.
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  kelto::test::TempDir dir;
};

TEST_F(LoadFile, ReadsRtmxAndBpamFiles) {
  const std::string rtmxPath = write("Jk.dat", rtmxFile());
  CQuorAudioPresetSet set;
  ASSERT_TRUE(set.LoadFile(rtmxPath.c_str()));
  ASSERT_EQ(set.GetPresetCount(), 2);
  EXPECT_EQ(set.GetPreset(0)->m_strSourcePath, rtmxPath);
  EXPECT_EQ(set.GetPreset(0)->m_ParamIds, (std::vector<unsigned int>{2040, 2408}));

  const std::string bpamPath = write("b.mps", bpamFile("Bee"));
  // Loading a second file replaces the first file's two presets rather than adding to them.
  ASSERT_TRUE(set.LoadFile(bpamPath.c_str()));
  ASSERT_EQ(set.GetPresetCount(), 1);
  EXPECT_EQ(set.GetPreset(0)->m_strName, "Bee");
  // Ids 9 and 3 were added in that order and come back sorted.
  EXPECT_EQ(set.GetPreset(0)->m_ParamIds, (std::vector<unsigned int>{3, 9}));
}

TEST_F(LoadFile, UnreadableFilesNameThePath) {
  const std::string empty = write("empty.dat", {});
  const std::string missing = dir.path() + "/missing.dat";
  struct Case {
    const char* path;
    std::string error;
  };
  // A null or empty path gives the message with nothing after the colon. An empty file and a
  // directory both count as files that cannot be opened.
  const Case cases[] = {
      {nullptr, "Failed to open file: "},
      {"", "Failed to open file: "},
      {missing.c_str(), "Failed to open file: " + missing},
      {empty.c_str(), "Failed to open file: " + empty},
      {dir.path().c_str(), "Failed to open file: " + dir.path()},
  };
  for (const Case& c : cases) {
    CQuorAudioPresetSet set = bpamSet("kept");
    EXPECT_FALSE(set.LoadFile(c.path));
    EXPECT_EQ(set.m_strError, c.error);
    // Unlike an unrecognised buffer, a file that cannot be read leaves the set's existing preset
    // in place.
    EXPECT_EQ(set.GetPresetCount(), 1);
  }
}

TEST_F(LoadFile, StaticFormsAppendOnlyLoadedSets) {
  std::vector<CQuorAudioPresetSet*> sets;
  // The static forms append a new set only when it loads, so two of the five calls add entries.
  // The caller owns those sets and deletes them below.
  EXPECT_TRUE(CQuorAudioPresetSet::LoadFile(write("a.dat", rtmxFile()).c_str(), sets));
  EXPECT_FALSE(CQuorAudioPresetSet::LoadFile((dir.path() + "/none").c_str(), sets));
  EXPECT_FALSE(CQuorAudioPresetSet::LoadFile(write("junk", bytesOf("junk")).c_str(), sets));
  const auto bpam = bpamFile("M");
  EXPECT_TRUE(CQuorAudioPresetSet::LoadData("mem", bpam.data(), static_cast<unsigned int>(bpam.size()), sets));
  const auto junk = bytesOf("junk");
  EXPECT_FALSE(CQuorAudioPresetSet::LoadData("mem", junk.data(), static_cast<unsigned int>(junk.size()), sets));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1]->GetPreset(0)->m_strName, "M");
  for (CQuorAudioPresetSet* set : sets) delete set;

  // The answered set belongs to the caller and carries the given tag. Junk and empty data give
  // null.
  std::unique_ptr<CQuorAudioPresetSet> tagged(CQuorAudioPresetSet::GetQuorAudioPresetSet(bpam, "Tag"));
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->m_strTag, "Tag");
  EXPECT_EQ(CQuorAudioPresetSet::GetQuorAudioPresetSet(junk, "Tag"), nullptr);
  EXPECT_EQ(CQuorAudioPresetSet::GetQuorAudioPresetSet({}, "Tag"), nullptr);
  // ParseRegistryData is expected to refuse BPAM bytes.
  EXPECT_FALSE(CQuorAudioPresetSet::ParseRegistryData(bpam.data(), static_cast<unsigned int>(bpam.size()), sets));
}

TEST(LoadFileFromBinary, StoredReaderInputsGiveASetOrAClearError) {
  int files = 0;
  // Walks every file under the test-data folder. Each must either load with at least one preset or
  // leave an error text. More than four files must exist, so an empty folder cannot pass.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KELTO_PRESETS_TESTDATA_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    CQuorAudioPresetSet set;
    if (set.LoadFile(entry.path().c_str())) {
      EXPECT_GT(set.GetPresetCount(), 0);
    } else {
      EXPECT_FALSE(set.m_strError.empty());
    }
  }
  EXPECT_GT(files, 4);
}

// ---- registry storage ----------------------------------------------------------

TEST_F(WithShell, RegisteredPresetsLoadInListedOrder) {
  registerValue("DefaultPreset", bpamFile("First"));
  registerValue("Other", bpamFile("Ignored"));
  registerValue("DefaultPresetABC", bpamFile("Second"));
  CQuorAudioPresetSet set = bpamSet("stale");
  // Only value names starting with DefaultPreset are read, so Other is skipped. The stale preset
  // is dropped and the two values are appended in listed order. The set's name and header come
  // from the last value parsed.
  ASSERT_TRUE(set.LoadRegisteredPreset(0));
  ASSERT_EQ(set.GetPresetCount(), 2);
  EXPECT_EQ(set.GetPreset(0)->m_strName, "First");
  EXPECT_EQ(set.GetPreset(1)->m_strName, "Second");
  EXPECT_EQ(set.m_strName, "Second");
  EXPECT_EQ(set.m_nProductType, 3u);
  EXPECT_EQ(set.m_OutputModeNames, std::vector<std::string>{"Phones"});
  EXPECT_EQ(set.m_strError, "");
}

TEST_F(WithShell, RegistryFailuresKeepTheLastParseResult) {
  registerValue("DefaultPresetBad", bytesOf("junk"));
  registerValue("DefaultPreset", bpamFile("Good"));
  registerValue("DefaultPresetGone", bpamFile("Gone"));
  shell.unreadable = {"DefaultPresetGone"};
  CQuorAudioPresetSet set;
  // The bad value comes first; the good one clears it away; the unreadable one
  // after a success changes nothing.
  EXPECT_TRUE(set.LoadRegisteredPreset(0));
  ASSERT_EQ(set.GetPresetCount(), 1);
  EXPECT_EQ(set.GetPreset(0)->m_strName, "Good");
  EXPECT_EQ(set.m_strError, "");

  // A corrupt value after the good one leaves the good presets and header as
  // they were, whatever its parse got as far as.
  auto cut = bpamFile("Cut");
  cut.resize(cut.size() - 3);
  // registerValue appends, so the second round lists both late values after the good one.
  for (const auto& late : {bytesOf("junk"), cut}) {
    registerValue("DefaultPresetLate", late);
    CQuorAudioPresetSet again;
    EXPECT_FALSE(again.LoadRegisteredPreset(0));
    ASSERT_EQ(again.GetPresetCount(), 1);
    EXPECT_EQ(again.GetPreset(0)->m_strName, "Good");
    EXPECT_EQ(again.m_nProductType, 3u);
    EXPECT_EQ(again.m_OutputModeNames, std::vector<std::string>{"Phones"});
    EXPECT_EQ(again.m_strError, "Failed to read from registry");
  }
}

TEST_F(WithShell, TypesWithoutAKeyOrStoreTouchNothing) {
  registerValue("DefaultPreset", bpamFile("First"));
  // Type 15 has a key path but nothing stored under it; 4, 11, -1 and 14 get no path at all. In
  // each case the set keeps its preset and name.
  for (int type : {15, 4, 11, -1, 14}) {
    CQuorAudioPresetSet set = bpamSet("kept");
    EXPECT_FALSE(set.LoadRegisteredPreset(type));
    EXPECT_EQ(set.GetPresetCount(), 1);
    EXPECT_EQ(set.m_strName, "kept");
  }
  CQuorAudioPresetSet set;
  EXPECT_FALSE(set.LoadRegisteredPresetByTag(0, "ABC"));
  EXPECT_FALSE(set.LoadFromRegistryByTag("HKLM", "x", "ABC"));
  EXPECT_FALSE(set.LoadFromRegistry("HKLM", "SOFTWARE\\Missing", "DefaultPreset"));
  // With no services installed, even type 0 fails.
  SetPresetShellServices(nullptr);
  EXPECT_FALSE(set.LoadRegisteredPreset(0));
}

TEST_F(WithShell, PresetTagsAreTheValueNamesAfterTheirPrefix) {
  registerValue("DefaultPreset", {});
  registerValue("DefaultPresetABC", {});
  registerValue("Short", {});
  std::vector<std::string> tags = {"kept"};
  // Tags are appended after what the vector holds. DefaultPreset gives "" and DefaultPresetABC
  // gives ABC. Short lacks the prefix and also gives "" rather than being skipped. Type 7 has no
  // key path.
  EXPECT_TRUE(CQuorAudioPresetSet::GetPresetTags(0, tags));
  EXPECT_EQ(tags, (std::vector<std::string>{"kept", "", "ABC", ""}));
  EXPECT_FALSE(CQuorAudioPresetSet::GetPresetTags(7, tags));
}

TEST_F(WithShell, SavingRegistersTheSetAsBpam) {
  CQuorAudioPresetSet set = bpamSet("Saved");
  // Saving opens one instance with a null name and closes it. savedDefault then holds BPAM bytes
  // that must read back into an equal set.
  EXPECT_TRUE(set.SaveRegisteredPreset(0));
  EXPECT_EQ(shell.openedNames, std::vector<std::string>{"<null>"});
  EXPECT_EQ(shell.closed, 1);
  CQuorAudioPresetSet back;
  ASSERT_TRUE(back.LoadBinaryFormat2File(shell.savedDefault.data(),
                                         static_cast<unsigned int>(shell.savedDefault.size()), 1));
  EXPECT_EQ(back, set);

  // Editions this shell does not serve are refused rather than written over type 0.
  EXPECT_FALSE(set.SaveRegisteredPreset(3));
  // The count is still 1, so the refusal comes before any instance is opened.
  EXPECT_EQ(shell.opened, 1);
  shell.refuseOpen = true;
  // A shell that will not open makes the save fail.
  EXPECT_FALSE(set.SaveRegisteredPreset(0));
}

// ---- presets into and out of a shell instance -------------------------------

TEST_F(WithShell, WritingSendsValuesAndNonEmptyChunks) {
  CQuorAudioPreset preset;
  preset.AddParameter(2408, 57.5);
  preset.AddParameter(2040, 1);
  preset.AddChunk(0, {});
  preset.AddChunk(4, {1, 2, 3});
  ASSERT_TRUE(preset.WriteQuorAudio(nullptr));
  // Ids go out in the order they were added, not sorted.
  EXPECT_EQ(shell.sentIds, (std::vector<unsigned int>{2408, 2040}));
  EXPECT_EQ(shell.sentValues, (std::vector<double>{57.5, 1}));
  // The empty chunk 0 is skipped; only chunk 4 is sent.
  ASSERT_EQ(shell.sentChunks.size(), 1u);
  EXPECT_EQ(shell.sentChunks[0].first, 4u);
  EXPECT_EQ(shell.opened, 1);
  EXPECT_EQ(shell.closed, 1);

  // A caller's instance is used as it is and stays open.
  ASSERT_TRUE(preset.WriteQuorAudio(&shell.token));
  EXPECT_EQ(shell.opened, 1);
  EXPECT_EQ(shell.closed, 1);

  CQuorAudioPreset nothing;
  nothing.AddChunk(0, {});
  shell.sentChunks.clear();
  // A preset whose only chunk is empty has nothing to send and reports failure.
  EXPECT_FALSE(nothing.WriteQuorAudio(nullptr));
  EXPECT_TRUE(shell.sentChunks.empty());
}

TEST_F(WithShell, ReadingAsksTheAudioCatalogueChunkZeroAndTheVoiceCatalogue) {
  shell.parameters = {{2409, 25}, {2040, 1}, {1005, 0}, {3000, 9}, {7, 7}};
  shell.hasChunk0 = true;
  shell.chunk0 = {9, 8, 7};
  CQuorAudioPreset preset;
  preset.m_strName = "Live";
  preset.m_nOutputMode = 2;
  preset.AddParameter(1, 1);
  preset.AddChunk(5, {5});
  ASSERT_TRUE(preset.ReadQuorAudio(nullptr));
  // Catalogue 0 offers 2040, 2408 and 2409, and the shell knows 2040 and 2409. Catalogue 1 offers
  // 1003 and 1005, and only 1005 is known. 3000 from catalogue 2 and 7, in no catalogue, are not
  // kept. The old parameter 1 and chunk 5 are replaced, while name and output mode stay.
  EXPECT_EQ(preset.m_ParamIds, (std::vector<unsigned int>{2040, 2409, 1005}));
  EXPECT_EQ(preset.m_ParamValues, (std::vector<double>{1, 25, 0}));
  EXPECT_EQ(preset.m_ChunkIds, std::vector<unsigned int>{0});
  EXPECT_EQ(preset.m_Chunks[0], (std::vector<unsigned char>{9, 8, 7}));
  EXPECT_EQ(preset.m_strName, "Live");
  EXPECT_EQ(preset.m_nOutputMode, 2);
  EXPECT_EQ(shell.closed, 1);

  // A chunk 0 larger than the reader's buffer is not read.
  shell.chunk0.assign(4096, 1);
  ASSERT_TRUE(preset.ReadQuorAudio(&shell.token));
  EXPECT_TRUE(preset.m_Chunks.empty());

  shell.parameters.clear();
  shell.chunk0.clear();
  // With no parameter known, the read fails and leaves no parameters behind, even though an empty
  // chunk 0 is still served.
  EXPECT_FALSE(preset.ReadQuorAudio(nullptr));
  EXPECT_TRUE(preset.m_ParamIds.empty());

  shell.refuseOpen = true;
  EXPECT_FALSE(preset.ReadQuorAudio(nullptr));
  SetPresetShellServices(nullptr);
  // With services removed, writing fails even when given a handle.
  EXPECT_FALSE(preset.WriteQuorAudio(&shell.token));
}

}  // namespace
