/*
 * Tests the chained shell CKeltoFX against three fake shell libraries that the build produces. The
 * fakes are copied under the test's root where the system path resolves: a full one exporting
 * everything, a partial one exporting three functions, and one that cannot load because of an
 * unresolved reference. Each export of a fake records its name and arguments as text. The tests
 * compare that record with the expected text to check that the object binds every export it finds
 * and forwards each call with its arguments. They also check that missing exports answer false
 * without reaching anything, that failed loads and reloads leave nothing bound, and that
 * notifications reach listeners.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChainedShell.h"
#include "paths.h"

#if !defined(KELTO_FAKE_SHELL_FULL) || !defined(KELTO_FAKE_SHELL_PARTIAL) || !defined(KELTO_FAKE_SHELL_UNRESOLVED)

// Built only when any of the three library macros is missing, so an unbuilt fake shows as a
// failing test rather than as silently skipped tests.
TEST(ChainedShell, FakeShellLibrariesAreBuilt) {
  FAIL() << "the stand-in shell libraries are not built: src/shell/CMakeLists.txt needs "
            "add_subdirectory(tests/fake_shell) after its test programs";
}

#else

namespace {

namespace fs = std::filesystem;

// Module paths as the system names them; the loader finds the files under the
// test's root with the host's library suffix.
constexpr const char* kFullModule = "/Library/Application Support/Kelto/KeltoJk/libQuorAudioShell.dylib";
constexpr const char* kPartialModule = "/opt/partial/libPartialShell.so";
constexpr const char* kUnresolvedModule = "/opt/unresolved/libUnresolvedShell.so";
// Nothing is ever installed here, so loading this path always fails.
constexpr const char* kMissingModule = "/opt/nowhere/libNoShell.dylib";

// systemPath puts systemFile under the test's root. std::filesystem::copy_file throws if the copy
// fails, which ends the test.
void install(const char* builtFile, const std::string& systemFile) {
  const fs::path target = kelto::host::systemPath(systemFile);
  // Never overwrite a file that may be mapped into this process already.
  if (fs::exists(target)) return;
  // Because an existing file is kept, a library left by an earlier run is reused as it is.
  fs::create_directories(target.parent_path());
  fs::copy_file(builtFile, target);
}

// One stand-in library, installed under the test's root and held open by the
// test so that what it recorded survives the loader closing it.
class FakeLibrary {
 public:
  // If dlopen fails, every pointer stays null and open() answers false; SetUp asserts open()
  // before any test uses the others.
  FakeLibrary(const char* builtFile, const std::string& systemFile) {
    install(builtFile, systemFile);
    handle_ = ::dlopen(kelto::host::systemPath(systemFile).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    lastCall_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "FakeShell_LastCall"));
    liveShells_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "FakeShell_LiveShells"));
    fireParameter_ = reinterpret_cast<void (*)(unsigned, double)>(::dlsym(handle_, "FakeShell_FireParameterChange"));
    firePreset_ = reinterpret_cast<void (*)(int, int)>(::dlsym(handle_, "FakeShell_FirePresetChange"));
    // Clears what this library recorded, so the checks of each test see only its own calls.
    reinterpret_cast<void (*)()>(::dlsym(handle_, "FakeShell_Reset"))();
  }
  // Drops only the test's own reference; the object under test holds its own.
  ~FakeLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  bool open() const { return handle_ != nullptr; }
  std::string lastCall() const { return lastCall_(); }
  int liveShells() const { return liveShells_(); }
  void fireParameter(unsigned id, double value) const { fireParameter_(id, value); }
  void firePreset(int outputMode, int soundMode) const { firePreset_(outputMode, soundMode); }

 private:
  void* handle_ = nullptr;
  const char* (*lastCall_)() = nullptr;
  int (*liveShells_)() = nullptr;
  void (*fireParameter_)(unsigned, double) = nullptr;
  void (*firePreset_)(int, int) = nullptr;
};

// Formats an address with %p. The expected records embed pointer arguments this way, so a match
// shows the very same buffer reached the export.
std::string ptr(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Turns each notification into text. std::to_string gives a double six decimals, so 57.0 arrives
// as "parameter 2408 57.000000".
struct Listener : CKeltoFXEvent {
  std::vector<std::string> seen;
  void ParameterChanged(unsigned id, double value) override {
    seen.push_back("parameter " + std::to_string(id) + " " + std::to_string(value));
  }
  void PresetChanged(int outputMode, int soundMode) override {
    seen.push_back("preset " + std::to_string(outputMode) + " " + std::to_string(soundMode));
  }
};

// Only the registration of this callback is checked; the record shows the userData address, never
// the callback's own.
void* noCallback(unsigned, double, void*) { return nullptr; }
void* noPresetCallback(int, int, void*) { return nullptr; }

// Every forwarder with the export it must reach and the record that export
// makes of the arguments it received.
struct ForwardCase {
  CKeltoFX::Function function;
  std::function<bool(CKeltoFX&)> call;
  std::string expected;
};

// Its addresses are baked into the expected texts and the lambdas capture it by reference, so it
// must outlive every call made on the cases.
struct Arguments {
  unsigned ids[2] = {2408, 2409};
  double values[2] = {};
  unsigned char blob[4] = {1, 2, 3, 4};
  char text[8] = {};
  wchar_t wide[8] = {};
  unsigned long size = 0;
  int first = 0;
  int second = 0;
  unsigned tags = 0;
  Listener listener;
};

// Builds the expected text from the addresses in a, so the cases must be run against this same
// Arguments object. Type masks appear in hex in the records, so 4 is expected as "0x4". Both
// notification exports appear twice, once with a plain callback and once with a listener; for the
// listener, the expected address is taken after converting to CKeltoFXEvent*, the type the call
// receives.
std::vector<ForwardCase> forwardCases(Arguments& a) {
  using F = CKeltoFX;
  const std::string ids = ptr(a.ids), values = ptr(a.values), blob = ptr(a.blob);
  return {
      {F::kIsConnectionActive, [](F& f) { return f.IsConnectionActive(); }, "IsConnectionActive"},
      {F::kSetParameter, [](F& f) { return f.SetParameter(2408, 57.0); }, "SetParameter 2408 57"},
      {F::kGetParameter, [&a](F& f) { return f.GetParameter(7, a.values); }, "GetParameter 7 " + values},
      {F::kGetParametersArray, [&a](F& f) { return f.GetParametersArray(a.ids, a.values, 2); },
       "GetParametersArray " + ids + " " + values + " 2"},
      {F::kSetParametersArray, [&a](F& f) { return f.SetParametersArray(a.ids, a.values, 2); },
       "SetParametersArray " + ids + " " + values + " 2"},
      {F::kSetChunk, [&a](F& f) { return f.SetChunk(3, a.blob, 4); }, "SetChunk 3 " + blob + " 4"},
      {F::kGetChunk, [&a](F& f) { return f.GetChunk(3, a.blob, &a.size); },
       "GetChunk 3 " + blob + " " + ptr(&a.size)},
      {F::kSetBypassMode, [](F& f) { return f.SetBypassMode(true); }, "SetBypassMode 1"},
      {F::kSetDoubleBufferingMode, [](F& f) { return f.SetDoubleBufferingMode(2, -5); },
       "SetDoubleBufferingMode 2 -5"},
      {F::kSetProperty, [&a](F& f) { return f.SetProperty(9, a.blob, 4); }, "SetProperty 9 " + blob + " 4"},
      {F::kGetProperty, [&a](F& f) { return f.GetProperty(9, a.blob, 4, &a.size); },
       "GetProperty 9 " + blob + " 4 " + ptr(&a.size)},
      {F::kRegisterChangeNotification, [&a](F& f) { return f.RegisterChangeNotification(6, noCallback, &a); },
       "RegisterChangeNotification 6 " + ptr(&a)},
      {F::kRegisterChangeNotification, [&a](F& f) { return f.RegisterChangeNotification(&a.listener, 8); },
       "RegisterChangeNotification 8 " + ptr(static_cast<CKeltoFXEvent*>(&a.listener))},
      {F::kVendorSpecific, [&a](F& f) { return f.VendorSpecific(1, 2, a.blob, 4); },
       "VendorSpecific 1 2 " + blob + " 4"},
      {F::kPreset_SaveDefault, [](F& f) { return f.Preset_SaveDefault("/p.mps"); }, "Preset_SaveDefault /p.mps"},
      {F::kPreset_SaveDefault2, [&a](F& f) { return f.Preset_SaveDefault2(a.blob, 4); },
       "Preset_SaveDefault2 " + blob + " 4"},
      {F::kPreset_RegisterFile, [](F& f) { return f.Preset_RegisterFile("/p.mps", "Tag", 5); },
       "Preset_RegisterFile /p.mps Tag 5"},
      {F::kPreset_RegisterMem, [&a](F& f) { return f.Preset_RegisterMem(a.blob, 4, "Tag", 5); },
       "Preset_RegisterMem " + blob + " 4 Tag 5"},
      {F::kPreset_SetActive, [](F& f) { return f.Preset_SetActive(2, -1); }, "Preset_SetActive 2 -1"},
      {F::kPreset_GetActive, [&a](F& f) { return f.Preset_GetActive(&a.first, &a.second); },
       "Preset_GetActive " + ptr(&a.first) + " " + ptr(&a.second)},
      {F::kPreset_SetParameter, [](F& f) { return f.Preset_SetParameter(2408, 1.5, 2, -1); },
       "Preset_SetParameter 2408 1.5 2 -1"},
      {F::kPreset_GetParameter, [&a](F& f) { return f.Preset_GetParameter(2408, a.values, 2, -1); },
       "Preset_GetParameter 2408 " + values + " 2 -1"},
      {F::kPreset_GetDefaultParameter, [&a](F& f) { return f.Preset_GetDefaultParameter(2409, a.values, -3, 1); },
       "Preset_GetDefaultParameter 2409 " + values + " -3 1"},
      {F::kPreset_RevertToDefault, [](F& f) { return f.Preset_RevertToDefault(-1, 0); },
       "Preset_RevertToDefault -1 0"},
      {F::kPreset_SetType, [](F& f) { return f.Preset_SetType(2, 0, 0x8000); }, "Preset_SetType 2 0 0x8000"},
      {F::kPreset_GetType, [&a](F& f) { return f.Preset_GetType(2, 1, &a.tags); },
       "Preset_GetType 2 1 " + ptr(&a.tags)},
      {F::kPreset_GetDefaultType, [&a](F& f) { return f.Preset_GetDefaultType(3, 0, &a.tags); },
       "Preset_GetDefaultType 3 0 " + ptr(&a.tags)},
      {F::kPreset_GetName, [&a](F& f) { return f.Preset_GetName(a.text, 8, 2, 0, 0x4000); },
       "Preset_GetName " + ptr(a.text) + " 8 2 0 0x4000"},
      {F::kPreset_GetCount, [&a](F& f) { return f.Preset_GetCount(&a.first, &a.second); },
       "Preset_GetCount " + ptr(&a.first) + " " + ptr(&a.second)},
      {F::kPreset_GetNameW, [&a](F& f) { return f.Preset_GetNameW(a.wide, 8, 1, 2, 0x10000); },
       "Preset_GetNameW " + ptr(a.wide) + " 8 1 2 0x10000"},
      {F::kPreset_SetNameW, [&a](F& f) { return f.Preset_SetNameW(a.wide, 1, 2, 0x10000); },
       "Preset_SetNameW " + ptr(a.wide) + " 1 2 0x10000"},
      {F::kPreset_GetParametersArray, [&a](F& f) { return f.Preset_GetParametersArray(a.ids, a.values, 2, 2, 0, 4); },
       "Preset_GetParametersArray " + ids + " " + values + " 2 2 0 0x4"},
      {F::kPreset_SetParametersArray, [&a](F& f) { return f.Preset_SetParametersArray(a.ids, a.values, 2, 1, 3, 8); },
       "Preset_SetParametersArray " + ids + " " + values + " 2 1 3 0x8"},
      {F::kPreset_Add, [](F& f) { return f.Preset_Add(2, 1, 0x8000); }, "Preset_Add 2 1 0x8000"},
      {F::kPreset_Delete, [](F& f) { return f.Preset_Delete(2, 1, 0x4000); }, "Preset_Delete 2 1 0x4000"},
      {F::kPreset_GetOutputName, [&a](F& f) { return f.Preset_GetOutputName(a.text, 8, 2); },
       "Preset_GetOutputName " + ptr(a.text) + " 8 2"},
      {F::kPreset_RegisterChangeNotification,
       [&a](F& f) { return f.Preset_RegisterChangeNotification(noPresetCallback, &a); },
       "Preset_RegisterChangeNotification " + ptr(&a)},
      {F::kPreset_RegisterChangeNotification, [&a](F& f) { return f.Preset_RegisterChangeNotification(&a.listener); },
       "Preset_RegisterChangeNotification " + ptr(static_cast<CKeltoFXEvent*>(&a.listener))},
      {F::kCreatePluginWindow, [&a](F& f) { return f.CreatePluginWindow(77, 3, 4, noCallback, &a); },
       "CreatePluginWindow 77 3 4 " + ptr(&a)},
      {F::kDetachPluginWindow, [](F& f) { return f.DetachPluginWindow(77, 4); }, "DetachPluginWindow 77 4"},
  };
}

// Walks every index from 0 to kFunctionCount in order, so comparing with allFunctions or with a
// listed vector checks both which slots are bound and their order.
std::vector<CKeltoFX::Function> boundFunctions(const CKeltoFX& fx) {
  std::vector<CKeltoFX::Function> bound;
  for (unsigned i = 0; i < CKeltoFX::kFunctionCount; ++i)
    if (fx.IsBound(static_cast<CKeltoFX::Function>(i))) bound.push_back(static_cast<CKeltoFX::Function>(i));
  return bound;
}

std::vector<CKeltoFX::Function> allFunctions() {
  std::vector<CKeltoFX::Function> all;
  for (unsigned i = 0; i < CKeltoFX::kFunctionCount; ++i) all.push_back(static_cast<CKeltoFX::Function>(i));
  return all;
}

// The full and partial members are built when the fixture is constructed, so both are already
// installed and open when SetUp runs. The unresolved library is only installed, since opening it
// with immediate binding would fail.
class ChainedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    install(KELTO_FAKE_SHELL_UNRESOLVED, kUnresolvedModule);
    ASSERT_TRUE(full.open());
    ASSERT_TRUE(partial.open());
  }

  // Every forwarder answers 0 and reaches nothing.
  void expectNothingForwarded(CKeltoFX& fx) {
    // Only the full library's record is compared; the partial library is not checked here.
    const std::string before = full.lastCall();
    for (const ForwardCase& c : forwardCases(args)) EXPECT_FALSE(c.call(fx)) << c.expected;
    EXPECT_EQ(full.lastCall(), before);
  }

  FakeLibrary full{KELTO_FAKE_SHELL_FULL, "/Library/Application Support/Kelto/KeltoJk/libQuorAudioShell.so"};
  FakeLibrary partial{KELTO_FAKE_SHELL_PARTIAL, kPartialModule};
  Arguments args;
};

TEST_F(ChainedShell, LoadsLibraryWithEveryFunctionAndOpensShell) {
  {
    // The whole stream name, ";x" included, and the flags 7 reach the shell's initialize
    // unchanged, as the record on the next lines shows.
    CKeltoFX fx("APORenderC;x", 7, kFullModule);
    EXPECT_NE(fx.ModuleHandle(), nullptr);
    EXPECT_NE(fx.ShellHandle(), nullptr);
    EXPECT_EQ(boundFunctions(fx), allFunctions());
    // The chained shell is told the module path as the system names it.
    EXPECT_EQ(full.lastCall(), std::string("Initialize APORenderC;x 7 ") + kFullModule);
    EXPECT_EQ(full.liveShells(), 1);
  }
  // fx is out of scope here, so its destructor has run; the probe afterwards must load the library
  // and check it without opening a shell.
  EXPECT_EQ(full.liveShells(), 0) << "the destructor ends the chained shell";
  EXPECT_TRUE(CKeltoFX::ProbeShellLibrary(kFullModule));
  EXPECT_EQ(full.liveShells(), 0) << "the probe opens no shell";
}

TEST_F(ChainedShell, EveryForwarderReachesItsOwnExportWithItsArguments) {
  CKeltoFX fx("APORenderC", 0, kFullModule);
  // lastCall shows only the latest call, so checking it after each call ties each forwarder to its
  // own export, rather than merely to some export.
  for (const ForwardCase& c : forwardCases(args)) {
    EXPECT_TRUE(c.call(fx)) << c.expected;
    EXPECT_EQ(full.lastCall(), c.expected);
  }
}

TEST_F(ChainedShell, LibraryLackingFunctionsLeavesThemUnbound) {
  CKeltoFX fx("APORenderC", 0, kPartialModule);
  ASSERT_NE(fx.ShellHandle(), nullptr);
  const std::vector<CKeltoFX::Function> expected = {CKeltoFX::kInitialize, CKeltoFX::kUninitialize,
                                                     CKeltoFX::kGetParameter};
  EXPECT_EQ(boundFunctions(fx), expected);

  // The record is sampled before each call, so an unbound forwarder is shown to reach nothing at
  // all, while a bound one must leave exactly its expected text.
  for (const ForwardCase& c : forwardCases(args)) {
    const std::string before = partial.lastCall();
    if (fx.IsBound(c.function)) {
      EXPECT_TRUE(c.call(fx)) << c.expected;
      EXPECT_EQ(partial.lastCall(), c.expected);
    } else {
      EXPECT_FALSE(c.call(fx)) << c.expected;
      EXPECT_EQ(partial.lastCall(), before) << c.expected;
    }
  }
  // Without KeltoFX_SetParameter the library does not pass for a shell.
  EXPECT_FALSE(CKeltoFX::ProbeShellLibrary(kPartialModule));
}

TEST_F(ChainedShell, LibraryThatCannotBeLoadedBindsNothing) {
  // A path whose first 254 characters name a loadable library: what is loaded
  // must be the file named, not whatever the cut path happens to name.
  const std::string file = "/libcut.so";
  // "/opt/" (5 characters) plus 239 'd' plus "/libcut.so" (10 characters) make 254 characters. A
  // full library is installed at that path, so a loader that cut the path and opened what remained
  // would succeed, and this case would then fail.
  const std::string cutAt = "/opt/" + std::string(CKeltoFX::kMaxModulePathLength - 5 - file.size(), 'd') + file;
  ASSERT_EQ(cutAt.size(), CKeltoFX::kMaxModulePathLength);
  install(KELTO_FAKE_SHELL_FULL, cutAt);
  // 254 + 1 + 45 = 300 characters; the object is expected to store only the first 254 and still
  // load nothing.
  const std::string overlong = cutAt + "/" + std::string(45, 'e');
  ASSERT_EQ(overlong.size(), 300u);

  struct Case {
    const char* what;
    const char* path;
    std::string stored;
  };
  const Case cases[] = {
      {"missing file", kMissingModule, kMissingModule},
      {"no path", nullptr, ""},
      {"empty path", "", ""},
      {"unresolved reference", kUnresolvedModule, kUnresolvedModule},
      {"path over 254 characters", overlong.c_str(), cutAt},
  };
  // For every bad path, a second Initialize with the same path must also fail, Uninitialize has
  // nothing to end, and the probe rejects the path as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CKeltoFX fx("APORenderC", 0, c.path);
    EXPECT_EQ(fx.ModuleHandle(), nullptr);
    EXPECT_EQ(fx.ShellHandle(), nullptr);
    EXPECT_EQ(fx.ModulePath(), c.stored);
    EXPECT_TRUE(boundFunctions(fx).empty());
    expectNothingForwarded(fx);
    EXPECT_FALSE(fx.Initialize("APORenderC", 0, c.path));
    EXPECT_FALSE(fx.Uninitialize());
    EXPECT_FALSE(CKeltoFX::ProbeShellLibrary(c.path));
  }
  EXPECT_EQ(full.liveShells(), 0);
  // Shows the unresolved library really was installed, so its case failed on the unresolved
  // reference and not because the file was missing.
  EXPECT_TRUE(fs::exists(kelto::host::systemPath(kUnresolvedModule)));
}

TEST_F(ChainedShell, FailedReloadClearsEveryFunction) {
  CKeltoFX fx("APORenderC", 0, kFullModule);
  ASSERT_EQ(boundFunctions(fx), allFunctions());
  ASSERT_EQ(full.liveShells(), 1);

  // A failed load first closes the earlier library, so the shell opened there must be ended and
  // every pointer cleared, while the new path is still stored.
  EXPECT_FALSE(fx.LoadKeltoFXShell(kMissingModule));
  EXPECT_EQ(fx.ModuleHandle(), nullptr);
  EXPECT_TRUE(boundFunctions(fx).empty());
  EXPECT_STREQ(fx.ModulePath(), kMissingModule);
  // The shell opened in the closed library was ended there, not left dangling.
  EXPECT_EQ(fx.ShellHandle(), nullptr);
  EXPECT_EQ(full.liveShells(), 0);
  expectNothingForwarded(fx);

  // A successful reload binds afresh: nothing of the earlier library remains.
  EXPECT_TRUE(fx.LoadKeltoFXShell(kFullModule));
  // Loading partial over full must leave exactly partial's three bindings; any pointer kept from
  // full would show up in the list.
  EXPECT_TRUE(fx.LoadKeltoFXShell(kPartialModule));
  const std::vector<CKeltoFX::Function> expected = {CKeltoFX::kInitialize, CKeltoFX::kUninitialize,
                                                     CKeltoFX::kGetParameter};
  EXPECT_EQ(boundFunctions(fx), expected);
}

TEST_F(ChainedShell, InitializeLoadsOnDemandAndUninitializeEndsEverything) {
  // Null stream name and null path: nothing is loaded, and no shell is opened.
  CKeltoFX fx(nullptr, 0, nullptr);
  EXPECT_EQ(fx.ModuleHandle(), nullptr);
  EXPECT_FALSE(fx.Uninitialize()) << "nothing was ever loaded";

  ASSERT_TRUE(fx.Initialize("APORenderC", 3, kFullModule));
  EXPECT_STREQ(fx.ModulePath(), kFullModule);
  EXPECT_EQ(full.liveShells(), 1);
  // A null path reuses the library already loaded, and the record still names its stored path;
  // liveShells staying at 1 shows the earlier shell was ended before the new one opened.
  ASSERT_TRUE(fx.Initialize("APORenderC", 4, nullptr)) << "the loaded library serves again";
  EXPECT_EQ(full.lastCall(), std::string("Initialize APORenderC 4 ") + kFullModule);
  EXPECT_EQ(full.liveShells(), 1) << "the earlier chained shell is ended, not lost";

  EXPECT_TRUE(fx.Uninitialize());
  EXPECT_EQ(full.liveShells(), 0);
  EXPECT_EQ(fx.ModuleHandle(), nullptr);
  EXPECT_TRUE(boundFunctions(fx).empty());
  EXPECT_FALSE(fx.Uninitialize());

  // Loaded without a stream name: the library is open but no shell is.
  CKeltoFX loadedOnly(nullptr, 0, kFullModule);
  EXPECT_NE(loadedOnly.ModuleHandle(), nullptr);
  EXPECT_EQ(loadedOnly.ShellHandle(), nullptr);
  expectNothingForwarded(loadedOnly);
}

TEST_F(ChainedShell, ListenersHearTheChainedShellsNotifications) {
  CKeltoFX fx("APORenderC", 0, kFullModule);
  Listener listener;
  ASSERT_TRUE(fx.RegisterChangeNotification(&listener, 0));
  ASSERT_TRUE(fx.Preset_RegisterChangeNotification(&listener));
  // The expectations right after each fire call assume the fake delivers the notification before
  // that call returns.
  full.fireParameter(2408, 57.0);
  full.firePreset(2, 1);
  EXPECT_EQ(listener.seen, (std::vector<std::string>{"parameter 2408 57.000000", "preset 2 1"}));

  // Without a listener the notifications go nowhere.
  ASSERT_TRUE(fx.RegisterChangeNotification(static_cast<CKeltoFXEvent*>(nullptr), 0));
  ASSERT_TRUE(fx.Preset_RegisterChangeNotification(static_cast<CKeltoFXEvent*>(nullptr)));
  full.fireParameter(1, 1.0);
  full.firePreset(0, 0);
  EXPECT_EQ(listener.seen.size(), 2u);
}

}  // namespace

#endif
