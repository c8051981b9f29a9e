// libQuorAudioShell.so as the programs of the system load it: its exported
// names, its answers to a NULL handle, its stream names, and a change made in
// one process reaching another. This program exports its main-queue
// functions, so the loaded library delivers on the main loop run here. Run
// under dbus-run-session.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "KeltoFXInterface.h"
#include "defaults.h"
#include "dispatch.h"
#include "shell_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace d = kelto::host::dispatch;
namespace defaults = kelto::host::defaults;

// Cleared in both SetUp and TearDown, so each test starts with no stored values and leaves none
// behind.
constexpr const char* kSuite = "group.Kelto.Quor.Defaults";

// The test compares whole sets, so any extra or missing KeltoFX_ export fails, not only a missing
// one.
const std::set<std::string> kExports = {
    "KeltoFX_Initialize",
    "KeltoFX_Uninitialize",
    "KeltoFX_SetParameter",
    "KeltoFX_GetParameter",
    "KeltoFX_SetParametersArray",
    "KeltoFX_GetParametersArray",
    "KeltoFX_SetChunk",
    "KeltoFX_GetChunk",
    "KeltoFX_RegisterChangeNotification",
    "KeltoFX_RegisterChangeNotification_Array",
    "KeltoFX_IsConnectionActive",
    "KeltoFX_VendorSpecific",
    "KeltoFX_SetProperty",
    "KeltoFX_GetProperty",
    "KeltoFX_SetBypassMode",
    "KeltoFX_SetDoubleBufferingMode",
    "KeltoFX_Preset_SetActive",
    "KeltoFX_Preset_GetActive",
    "KeltoFX_Preset_SetParameter",
    "KeltoFX_Preset_GetParameter",
    "KeltoFX_Preset_GetDefaultParameter",
    "KeltoFX_Preset_RegisterFile",
    "KeltoFX_Preset_SaveDefault",
    "KeltoFX_Preset_RegisterMem",
    "KeltoFX_Preset_SaveDefault2",
    "KeltoFX_Preset_RevertToDefault",
    "KeltoFX_Preset_RegisterChangeNotification",
    "KeltoFX_Preset_SetType",
    "KeltoFX_Preset_GetType",
    "KeltoFX_Preset_GetDefaultType",
    "KeltoFX_Preset_GetName",
    "KeltoFX_Preset_SetProperty",
    "KeltoFX_Preset_GetProperty",
    "KeltoFX_Preset_GetCount",
    "KeltoFX_Preset_GetNameW",
    "KeltoFX_Preset_GetOutputName",
    "KeltoFX_Preset_GetSoundMode",
    "KeltoFX_Preset_SetSoundMode",
    "KeltoFX_SetRuntimeData_Value",
    "KeltoFX_GetRuntimeData_Value",
    "KeltoFX_SetRuntimeData_Text",
    "KeltoFX_GetRuntimeData_Text",
    "KeltoFX_Preset_SetTypeEx",
    "KeltoFX_Preset_GetFlags",
};

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults::Suite(kSuite).clear();
    // RTLD_NOW resolves every symbol while the library is opened, so an undefined reference fails
    // here rather than at a first call. RTLD_LOCAL keeps the library's symbols from resolving
    // later loads.
    handle = ::dlopen(KELTO_SHELL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
  }
  void TearDown() override {
    shelltest::removeConnectionObjects("KAQACAPO");
    shelltest::removeConnectionObjects("KAQAAPO");
    defaults::Suite(kSuite).clear();
  }

  // Only the declared type of an export is used: the program does not link
  // the library, it loads it.
  template <typename F>
  F* bind(const char* name) {
    void* symbol = ::dlsym(handle, name);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void. The failure message carries the missing name.
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F*>(symbol);
  }
// decltype takes the function type from the header and #name gives the same identifier as text.
// For example, BIND(KeltoFX_SetParameter) looks up "KeltoFX_SetParameter" and casts it to the
// header's declared type.
#define BIND(name) bind<decltype(name)>(#name)

  void* handle = nullptr;
};

TEST_F(Library, ExportsExactlyTheKeltoFXInterface) {
  // nm -D --defined-only lists only the dynamic symbols the library defines, one per line, ending
  // in the name. The path is single-quoted so spaces in it survive the shell.
  const std::string command = std::string("nm -D --defined-only '") + KELTO_SHELL_LIBRARY + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The name is whatever follows the last space. A line with no space gives npos + 1, which is
    // 0, so the whole line is taken.
    const std::string name = text.substr(text.find_last_of(' ') + 1);
    // rfind starting at position 0 can match only at the start, so this is a prefix test for
    // "KeltoFX_".
    if (name.rfind("KeltoFX_", 0) == 0) found.insert(name);
  }
  // pclose returns nm's exit status. Checking it keeps a failed nm from passing as an empty export
  // set.
  ASSERT_EQ(::pclose(pipe), 0) << "nm failed";
  EXPECT_EQ(found, kExports);
  EXPECT_EQ(found.size(), 44u);
}

TEST_F(Library, EveryExportAnswersZeroForANullHandle) {
  // Every out-value starts at 7, so any write through a pointer by a null-handle call shows up in
  // the checks at the end.
  double value = 7;
  int mode = 7;
  unsigned u = 7;
  unsigned long ul = 7;
  char text[8] = {};
  wchar_t wide[8] = {};
  const unsigned ids[1] = {2};
  // KeltoFX_Initialize is left out because it takes no handle, which leaves the 43 handle-taking
  // exports.
  const bool results[] = {
      BIND(KeltoFX_Uninitialize)(nullptr),
      BIND(KeltoFX_SetParameter)(nullptr, 2, 1.0),
      BIND(KeltoFX_GetParameter)(nullptr, 2, &value),
      BIND(KeltoFX_SetParametersArray)(nullptr, ids, &value, 1),
      BIND(KeltoFX_GetParametersArray)(nullptr, ids, &value, 1),
      BIND(KeltoFX_SetChunk)(nullptr, 0, text, 1),
      BIND(KeltoFX_GetChunk)(nullptr, 0, text, &ul),
      BIND(KeltoFX_RegisterChangeNotification)(nullptr, 0, nullptr, nullptr),
      BIND(KeltoFX_RegisterChangeNotification_Array)(nullptr, nullptr, nullptr),
      BIND(KeltoFX_IsConnectionActive)(nullptr),
      BIND(KeltoFX_VendorSpecific)(nullptr, 0, 0, nullptr, 0),
      BIND(KeltoFX_SetProperty)(nullptr, 0, text, 1),
      BIND(KeltoFX_GetProperty)(nullptr, 0, text, 1, &ul),
      BIND(KeltoFX_SetBypassMode)(nullptr, true),
      BIND(KeltoFX_SetDoubleBufferingMode)(nullptr, 0, 0),
      BIND(KeltoFX_Preset_SetActive)(nullptr, 0, 0),
      BIND(KeltoFX_Preset_GetActive)(nullptr, &mode, &mode),
      BIND(KeltoFX_Preset_SetParameter)(nullptr, 2, 1.0, 0, 0),
      BIND(KeltoFX_Preset_GetParameter)(nullptr, 2, &value, 0, 0),
      BIND(KeltoFX_Preset_GetDefaultParameter)(nullptr, 2, &value, 0, 0),
      BIND(KeltoFX_Preset_RegisterFile)(nullptr, "/x", "", 0),
      BIND(KeltoFX_Preset_SaveDefault)(nullptr, "/x"),
      BIND(KeltoFX_Preset_RegisterMem)(nullptr, text, 1, "", 0),
      BIND(KeltoFX_Preset_SaveDefault2)(nullptr, text, 1),
      BIND(KeltoFX_Preset_RevertToDefault)(nullptr, 0, 0),
      BIND(KeltoFX_Preset_RegisterChangeNotification)(nullptr, nullptr, nullptr),
      BIND(KeltoFX_Preset_SetType)(nullptr, 0, 0, 0),
      BIND(KeltoFX_Preset_GetType)(nullptr, 0, 0, &u),
      BIND(KeltoFX_Preset_GetDefaultType)(nullptr, 0, 0, &u),
      BIND(KeltoFX_Preset_GetName)(nullptr, text, 8, 0, 0, 0),
      BIND(KeltoFX_Preset_SetProperty)(nullptr, 0, text, 1, 0, 0),
      BIND(KeltoFX_Preset_GetProperty)(nullptr, 0, text, 1, &ul, 0, 0),
      BIND(KeltoFX_Preset_GetCount)(nullptr, &mode, &mode),
      BIND(KeltoFX_Preset_GetNameW)(nullptr, wide, 8, 0, 0, 0),
      BIND(KeltoFX_Preset_GetOutputName)(nullptr, text, 8, 0),
      BIND(KeltoFX_Preset_GetSoundMode)(nullptr, &mode, 0),
      BIND(KeltoFX_Preset_SetSoundMode)(nullptr, 0, 0),
      BIND(KeltoFX_SetRuntimeData_Value)(nullptr, 3, 1),
      BIND(KeltoFX_GetRuntimeData_Value)(nullptr, 3, &mode),
      BIND(KeltoFX_SetRuntimeData_Text)(nullptr, 13, "x"),
      BIND(KeltoFX_GetRuntimeData_Text)(nullptr, 13, text, 8),
      BIND(KeltoFX_Preset_SetTypeEx)(nullptr, 0, 0, 0, 0),
      BIND(KeltoFX_Preset_GetFlags)(nullptr, 0, 0, &u),
  };
  EXPECT_EQ(std::size(results), 43u);
  for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_FALSE(results[i]) << "export #" << i;
  EXPECT_EQ(value, 7.0);
  EXPECT_EQ(mode, 7);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(ul, 7u) << "nothing is written through the out-pointers";
}

TEST_F(Library, StreamNamesChooseTheKeys) {
  auto initialize = BIND(KeltoFX_Initialize);
  auto setParameter = BIND(KeltoFX_SetParameter);
  auto uninitialize = BIND(KeltoFX_Uninitialize);
  // An unknown stream name gets no handle at all.
  EXPECT_EQ(initialize("NoSuchStream", 0, nullptr), nullptr);

  // Lower-case "aporenderc" still gives a handle, and its value lands under QuorAudio_C below, so
  // the name comparison ignores case. A null name selects the plain QuorAudio key.
  KELTOFX render = initialize("aporenderc", 0, nullptr);
  ASSERT_NE(render, nullptr);
  ASSERT_TRUE(setParameter(render, 2408, 55.5));
  KELTOFX plain = initialize(nullptr, 0, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(setParameter(plain, 2408, 11.0));

  defaults::Suite suite(kSuite);
  // A parameter id is stored as a value named "Param" followed by the id, for example Param2408.
  auto headphone = suite.value("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", "Param2408");
  ASSERT_TRUE(headphone);
  EXPECT_EQ(headphone->asDouble(), 55.5) << "type 15 keeps its values under QuorAudio_C";
  auto typeZero = suite.value("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio\\General", "Param2408");
  ASSERT_TRUE(typeZero);
  EXPECT_EQ(typeZero->asDouble(), 11.0);
  uninitialize(plain);
  uninitialize(render);
}

struct Received {
  int calls = 0;
  unsigned id = 0;
  double value = 0;
  // Set by the callback so the report can show that delivery came on the main loop rather than
  // some other thread.
  bool onMain = false;
};

void* onParameter(unsigned id, double value, void* user) {
  auto* r = static_cast<Received*>(user);
  r->calls++;
  r->id = id;
  r->value = value;
  r->onMain = d::isMainThread();
  // The callback type returns a pointer, and nothing here uses the returned value.
  return nullptr;
}

TEST_F(Library, ParameterChangeReachesAnotherProcess) {
  auto initialize = BIND(KeltoFX_Initialize);
  auto uninitialize = BIND(KeltoFX_Uninitialize);
  auto setParameter = BIND(KeltoFX_SetParameter);
  auto getParameter = BIND(KeltoFX_GetParameter);
  auto registerChange = BIND(KeltoFX_RegisterChangeNotification);

  // ready tells the parent that the child is listening, and result carries the child's report
  // back.
  shelltest::Pipe ready;
  shelltest::Pipe result;
  const pid_t child = ::fork();
  if (child == 0) {
    // Each side closes the pipe ends it does not use. The parent's closeWrite calls are what let a
    // read reach end of file once the child exits.
    ready.closeRead();
    result.closeRead();
    Received received;
    KELTOFX h = initialize("APORenderC", 0, nullptr);
    // The child leaves with _exit so it does not run the forked copy's exit handlers. The codes 2,
    // 3 and 4 tell which step failed when waitChild reports them.
    if (h == nullptr || !registerChange(h, 0, onParameter, &received)) ::_exit(2);
    bool registered = false;
    // The child signals ready only after the main loop has run at least once since registering,
    // and waits up to 30 seconds for that.
    d::mainQueue().async([&] { registered = true; });
    if (d::runMainUntil([&] { return registered; }, 30s) != d::RunResult::done) ::_exit(3);
    ready.write("r");
    if (d::runMainUntil([&] { return received.calls > 0; }, 30s) != d::RunResult::done) ::_exit(4);
    // If a duplicate delivery arrives in this window, calls becomes 2 and the report no longer
    // matches.
    d::runMainFor(300ms);  // a second delivery would arrive by now
    double value = 0;
    // Reads through the child's own handle, showing that the child also sees the value the parent
    // set.
    const bool read = getParameter(h, 2408, &value);
    char report[128];
    // With one delivery of 57 for id 2408 on the main thread, and a read that succeeds, this gives
    // "1 2408 57 1 1 57".
    std::snprintf(report, sizeof report, "%d %u %g %d %d %g", received.calls, received.id, received.value,
                  received.onMain ? 1 : 0, read ? 1 : 0, value);
    result.write(report);
    uninitialize(h);
    ::_exit(0);
  }
  ready.closeWrite();
  result.closeWrite();
  // The parent sets the parameter only after this byte arrives, so the change cannot come before
  // the child has registered.
  ASSERT_EQ(ready.readByte(), 'r') << "the listening process did not start";

  KELTOFX h = initialize("APORenderC", 0, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(setParameter(h, 2408, 57.0));
  const std::string report = result.readAll();
  EXPECT_EQ(shelltest::waitChild(child), 0);
  EXPECT_EQ(report, "1 2408 57 1 1 57") << "calls id value on-main read value";
  uninitialize(h);
}

}  // namespace
