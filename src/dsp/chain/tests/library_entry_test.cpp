// The DSP library's entry points in detail: the stored-parameter loader, the
// first-start registration tool, a missing shell library, the change
// callbacks, argument checks and the stream tables. Run under
// dbus-run-session (the shell library is loaded for real).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AlgFx.h"
#include "DefaultPresets.h"
#include "dispatch.h"
#include "MyFX.h"
#include "QAAPO.h"
#include "QAAPOInternal.h"
#include "library_test_support.h"
#include "log_capture.h"
#include "testsupport.h"

namespace {

using kelto::test::chain::FloatFormat;
using namespace std::chrono_literals;
namespace d = kelto::host::dispatch;
namespace fs = std::filesystem;

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    apotest::removeEverything();
#ifdef KELTO_SHELL_LIBRARY
    apotest::install(KELTO_SHELL_LIBRARY, "libQuorAudioShell.so");
#else
    GTEST_SKIP() << "the shell library is not built";
#endif
    kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &traces);
    ALGSYS_TraceSet(5, "");
    kelto::chain::setPlatformLogSink(&kelto::test::LogLines::sink, &log);
  }
  void TearDown() override {
    if (handle != nullptr) QAAPO_Uninitialize(handle);
    ALGSYS_TraceSet(-1, "");
    kelto::algsys::setTraceSink(nullptr, nullptr);
    kelto::chain::setPlatformLogSink(nullptr, nullptr);
    apotest::uninstall("EnlistPreset");
    apotest::removeEverything();
  }

  void* Initialize(const char* name = "APORenderC") {
    const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8);
    const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(8);
    handle = QAAPO_Initialize(name, &in, &out, 512, 0, 0, nullptr);
    return handle;
  }
  CMyFX& Effect() { return *static_cast<CMyFX*>(static_cast<QAAPOHandle*>(handle)->effect); }
  double Trim() {
    double dB = 0;
    return Effect().GetTrimOutput(&dB) ? dB : 1e9;
  }

  // A stand-in for the registration tool: it notes its arguments and stores
  // an output trim of -9 dB for the stream, as a registration would store values.
  static std::string InstallFakeRegistrationTool() {
    const std::string calls = kelto::host::homePath("enlist-calls");
    const std::string script = kelto::host::homePath("fake-enlist.sh");
    std::ofstream file(script);
    file << "#!/bin/sh\n"
         << "printf '%s|' \"$@\" >> '" << calls << "'\n"
         << "printf '\\n' >> '" << calls << "'\n"
         << "exec '" << KELTO_DEFAULTS_TOOL << "' write " << apotest::kSuite << " '" << apotest::kGeneralKey
         << "' Param27 -double -9\n";
    file.close();
    fs::permissions(script, fs::perms::owner_all);
    apotest::install(script.c_str(), "EnlistPreset");
    std::error_code ignored;
    fs::remove(calls, ignored);
    return calls;
  }

  // Stores `bytes` as the stream's registered default presets (as far as the
  // store goes: the shell is not asked to read them).
  static void RegisterDefaultPresets(const kelto::host::defaults::Data& bytes) {
    kelto::host::defaults::Suite suite(apotest::kSuite);
    ASSERT_TRUE(suite.setValueCreatingKey(apotest::kDefaultPresetsKey, "DefaultPreset", bytes));
  }

  // Trace lines and platform log lines of this process.
  kelto::test::LogLines traces;
  kelto::test::LogLines log;
  void* handle = nullptr;
};

TEST_F(Entry, StoredParamValuesReachTheEffectAndOtherKeysAreSkipped) {
  RegisterDefaultPresets({'B', 'P', 'A', 'M'});
  // Keys that only contain "Param" or carry no plain id are no parameters: read
  // as ids they would become id 0 (the system type) or a wrapped id.
  apotest::writeStore({{"Param27", -6.0},
                       {"Param335", 0.0},
                       {"Volume", 5.0},
                       {"Param2", "text"},
                       {"Param0", 0.0},
                       {"ParamX", 1.0},
                       {"xParam", 1.0},
                       {"ParamVersion", 1.0},
                       {"Param-5", 1.0},
                       {"Param 7", 1.0},
                       {"Param4294967296", 1.0}});
  ASSERT_NE(Initialize(), nullptr);
  EXPECT_NEAR(Trim(), -6.0, 1e-4);
  double systemType = -1.0;
  ASSERT_TRUE(Effect().GetSystemType(&systemType));
  EXPECT_EQ(systemType, 0.0);
  EXPECT_FALSE(Effect().GetFadeOnSilentEnable());
  EXPECT_TRUE(log.contains("Starting APO"));
  EXPECT_FALSE(log.contains("Registering Preset"));
  EXPECT_TRUE(traces.contains("Registered For Parameter Change --Swag--"));

  const auto entries = CUserDefaultsSuite::getParametersArrayFromWhatYouHearNowForAPOType("APORenderC");
  ASSERT_TRUE(entries);
  std::vector<std::string> indexes;
  for (const auto& e : *entries) indexes.push_back(e.index);
  EXPECT_EQ(indexes, (std::vector<std::string>{"0", "2", "27", "335"}));
  EXPECT_FALSE(CUserDefaultsSuite::getParametersArrayFromWhatYouHearNowForAPOType("APOUnknown"));
  EXPECT_FALSE(CUserDefaultsSuite::getAndSetParametersFromRegestryWithAlgfxObject(nullptr, "APORenderC"));
}

#if defined(KELTO_DEFAULTS_TOOL)
TEST_F(Entry, AnEmptyStoreRunsTheRegistrationToolOnceAndLoadsWhatItStored) {
  struct Case {
    const char* what;
    bool storeWithoutParams;
  };
  for (const Case c : {Case{"empty store", false}, Case{"store without Param values", true}}) {
    SCOPED_TRACE(c.what);
    const std::string calls = InstallFakeRegistrationTool();
    if (c.storeWithoutParams) apotest::writeStore({{"Version", 1.0}});
    ASSERT_NE(Initialize(), nullptr);
    EXPECT_EQ(apotest::slurp(calls),
              "APORenderC|" + kelto::host::systemPath(apotest::kPresetFile) + "|\n")
        << "started once with the stream name and the default preset";
    EXPECT_NEAR(Trim(), -9.0, 1e-4) << "the initialisation waited for the tool and loaded again";
    EXPECT_TRUE(log.contains("Registering Preset"));
    EXPECT_FALSE(traces.contains("Failed To Load Default Parameters To APO"));
    QAAPO_Uninitialize(handle);
    handle = nullptr;
    apotest::removeEverything();
  }
}
#endif

#if defined(KELTO_DEFAULTS_TOOL)
// The first start is told by the registered default presets, not by stored
// values: another program (the control application) may store values before
// any sound runs, and those stay.
TEST_F(Entry, TheRegistrationToolRunsWhileNoDefaultPresetsAreRegistered) {
  using Data = kelto::host::defaults::Data;
  struct Case {
    const char* what;
    std::optional<Data> registered;
    bool storeValues;
    bool registers;
  };
  const Case cases[] = {
      {"presets registered, values stored", Data{'B', 'P', 'A', 'M'}, true, false},
      {"values stored before any registration", std::nullopt, true, true},
      {"a registered value no shell can read", Data{'X', 'Y', 'Z', 'W'}, true, true},
      {"presets registered, nothing stored", Data{'R', 'T', 'M', 'X'}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string calls = InstallFakeRegistrationTool();
    if (c.registered) RegisterDefaultPresets(*c.registered);
    // A value the tool does not write (off where the effect's default is on)
    // and one it overwrites.
    if (c.storeValues) apotest::writeStore({{"Param335", 0.0}, {"Param27", -6.0}});
    ASSERT_NE(Initialize(), nullptr);
    EXPECT_EQ(!apotest::slurp(calls).empty(), c.registers);
    EXPECT_NEAR(Trim(), c.registers ? -9.0 : -6.0, 1e-4);
    EXPECT_EQ(Effect().GetFadeOnSilentEnable(), !c.storeValues) << "a stored value the registration does not touch";
    QAAPO_Uninitialize(handle);
    handle = nullptr;
    apotest::removeEverything();
  }
}
#endif

// A registration tool that never ends: the initialisation (which holds the
// library lock) waits a few seconds, stops the tool and goes on.
TEST_F(Entry, AHungRegistrationToolIsStoppedAndTheInitialisationGoesOn) {
  const std::string script = kelto::host::homePath("hung-enlist.sh");
  {
    std::ofstream file(script);
    file << "#!/bin/sh\nexec sleep 600\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  apotest::install(script.c_str(), "EnlistPreset");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NE(Initialize(), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_TRUE(traces.contains("Failed To Load Default Parameters To APO"));
  EXPECT_TRUE(traces.contains("Registered For Parameter Change --Swag--"));
  // The tool was reaped: no child of this process is left.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Entry, WithoutARegistrationToolTheEffectKeepsItsDefaults) {
  ASSERT_NE(Initialize(), nullptr);
  EXPECT_TRUE(log.contains("Registering Preset"));
  EXPECT_TRUE(traces.contains("Failed To Load Default Parameters To APO"));
  EXPECT_NEAR(Trim(), 0.0, 1e-4);
}

#if defined(KELTO_ENLIST_PRESET)
TEST_F(Entry, TheRealRegistrationToolRegistersTheDefaultPreset) {
  apotest::install(KELTO_ENLIST_PRESET, "EnlistPreset");
  const std::string preset = kelto::host::systemPath(apotest::kPresetFile);
  fs::create_directories(fs::path(preset).parent_path());
  fs::copy_file(std::string(KELTO_PRESETS_TESTDATA_DIR) + "/seeds/seed.dat", preset,
                fs::copy_options::overwrite_existing);
  ASSERT_NE(Initialize(), nullptr);
  kelto::host::defaults::Suite suite(apotest::kSuite);
  const auto registered = suite.value(apotest::kDefaultPresetsKey, "DefaultPreset");
  ASSERT_TRUE(registered) << "EnlistPreset ran before the initialisation went on";
  const kelto::host::defaults::Data* bytes = registered->asData();
  ASSERT_NE(bytes, nullptr);
  const std::string file = apotest::slurp(preset);
  EXPECT_EQ(bytes->size(), file.size());
  EXPECT_TRUE(!file.empty() && std::memcmp(bytes->data(), file.data(), std::min(bytes->size(), file.size())) == 0);
}
#endif

#if defined(KELTO_ENLIST_PRESET)
// The shipped presets cannot be registered (the file is gone or cut short):
// the stream still plays, with the catalogue's values under whatever the store
// holds (the switch of the control application, here), never silenced.
TEST_F(Entry, WithoutRegistrablePresetsTheToneStillReachesTheHeadphones) {
  struct Case {
    const char* what;
    std::size_t presetBytes;  // 0: no file at all
    bool effectOn;            // the control application stored its switch
  };
  const Case cases[] = {
      {"no preset file, nothing stored", 0, false},
      {"no preset file, effect switched on", 0, true},
      {"truncated preset file, nothing stored", 40, false},
      {"truncated preset file, effect switched on", 40, true},
  };
  const std::string seed = apotest::slurp(std::string(KELTO_PRESETS_TESTDATA_DIR) + "/seeds/seed.dat");
  ASSERT_GT(seed.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    apotest::install(KELTO_ENLIST_PRESET, "EnlistPreset");
    const std::string preset = kelto::host::systemPath(apotest::kPresetFile);
    std::error_code ignored;
    fs::remove(preset, ignored);
    if (c.presetBytes > 0) {
      fs::create_directories(fs::path(preset).parent_path());
      std::ofstream(preset, std::ios::binary).write(seed.data(), static_cast<std::streamsize>(c.presetBytes));
    }
    if (c.effectOn) apotest::writeStore({{"Param2040", 1.0}});
    ASSERT_NE(Initialize(), nullptr);
    ASSERT_EQ(kelto::shell::DefaultPresetsOf("APORenderC"), kelto::shell::DefaultPresets::missing);
    double muted = -1.0;
    ASSERT_TRUE(Effect().GetMute(&muted));
    EXPECT_EQ(muted, 0.0);
    apotest::ServiceBuffers buffers(256);
    for (int b = 0; b < 40; ++b)
      ASSERT_EQ(QAAPO_Process(handle, 1, buffers.inRecords, buffers.outRecords, nullptr, nullptr), 1);
    const double in = kelto::test::rms(kelto::test::channelOf(buffers.input, 8, 0));
    for (unsigned channel : {0u, 1u}) {
      const double out = kelto::test::rms(kelto::test::channelOf(buffers.output, 8, channel));
      EXPECT_GT(out, in * 0.25) << "channel " << channel << " is not silenced";
    }
    QAAPO_Uninitialize(handle);
    handle = nullptr;
    apotest::removeEverything();
  }
}
#endif

TEST_F(Entry, AMissingShellLibraryGivesNoHandleAndReleasesTheEffect) {
  kelto::test::TempDir otherRoot;
  kelto::test::EnvScope root("KELTO_ROOT", otherRoot.path().c_str());
  EXPECT_EQ(Initialize(), nullptr);
  bool existed = true;
  ASSERT_TRUE(ALGSYS_GlobalObject_Create(RENDER_STREAM_GLOBAL_OBJECT_NAME, &existed));
  EXPECT_FALSE(existed) << "the effect's echo-cancel claim is gone with it";
  ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME);
}

TEST_F(Entry, ANullNameIsLoggedAndTakenAsTheHeadphoneStream) {
  apotest::writeStore({{"Param27", -4.0}});
  ASSERT_NE(Initialize(nullptr), nullptr);
  EXPECT_TRUE(log.contains("The string that passed to Initialize function IS : (null)"));
  EXPECT_EQ(Effect().m_ChainType.load(), 3u);
  EXPECT_NEAR(Trim(), -4.0, 1e-4);
}

TEST_F(Entry, OutputFormatIsTwoChannelsInTheCallersFrames) {
  apotest::writeStore({{"Param27", -1.0}});
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8);
  ALGFX_AUDIO_FORMAT_tag out = FloatFormat(8);
  out.bitsPerSample = 24;  // an 8-channel output is taken as 32 bits
  handle = QAAPO_Initialize("APORenderC", &in, &out, 512, 0, 0, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Effect().m_OutputFormat.channels, 2u);
  EXPECT_EQ(Effect().m_OutputFormat.bitsPerSample, 32u);
  EXPECT_EQ(Effect().m_OutputFormat.bytesPerFrame, 32u);
  QAAPO_Uninitialize(handle);
  handle = nullptr;

  ALGFX_AUDIO_FORMAT_tag stereo = FloatFormat(2);
  stereo.bitsPerSample = 24;  // a stereo output keeps its bits, and 24 is not supported
  EXPECT_EQ(QAAPO_Initialize("APORenderC", &in, &stereo, 512, 0, 0, nullptr), nullptr);
  EXPECT_EQ(QAAPO_Initialize("APORenderC", nullptr, &stereo, 512, 0, 0, nullptr), nullptr);
  EXPECT_EQ(QAAPO_Initialize("APORenderC", &in, nullptr, 512, 0, 0, nullptr), nullptr);
  EXPECT_EQ(QAAPO_Initialize("NoSuchStream", &in, &out, 512, 0, 0, nullptr), nullptr);
  EXPECT_TRUE(QAAPO_Uninitialize(nullptr));
}

TEST_F(Entry, ChangeCallbacksReachTheEffectAndAPresetChangeReloadsTheStore) {
  apotest::writeStore({{"Param27", -6.0}, {"Param335", 1.0}});
  ASSERT_NE(Initialize(), nullptr);

  onParameterChangedCAllBack(27, -2.0, handle);
  EXPECT_NEAR(Trim(), -2.0, 1e-4);
  unsigned ids[] = {27, 335};
  double values[] = {-5.0, 0.0};
  onParametersArrayChanged(ids, values, 2, handle);
  EXPECT_NEAR(Trim(), -5.0, 1e-4);
  EXPECT_FALSE(Effect().GetFadeOnSilentEnable());
  onParameterChangedCAllBack(27, -1.0, nullptr);
  EXPECT_NEAR(Trim(), -5.0, 1e-4) << "no handle, no effect";

  // Another process applied a preset: the store holds its values.
  apotest::writeStore({{"Param27", -7.5}, {"Param335", 1.0}});
  onPresetChanged(3, 4, handle);
  EXPECT_NEAR(Trim(), -7.5, 1e-4);
  EXPECT_TRUE(Effect().GetFadeOnSilentEnable());
}

// The store's values arrive while the effect's preset hold is up, so the
// modules take them together when it ends, once the main queue has been quiet
// for a moment. A hold someone else opened stays up until its owner ends it.
TEST_F(Entry, APresetChangeAppliesTheStoreInsideThePresetHold) {
  apotest::writeStore({{"Param27", -6.0}});
  ASSERT_NE(Initialize(), nullptr);
  const auto position = [this](const std::string& text) {
    const std::vector<std::string> l = traces.lines();
    for (std::size_t i = l.size(); i-- > 0;)
      if (l[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  void* effect = static_cast<QAAPOHandle*>(handle)->effect;
  for (const bool outerHold : {false, true}) {
    SCOPED_TRACE(outerHold ? "inside another hold" : "no hold before");
    traces.clear();
    if (outerHold) {
      ASSERT_TRUE(ALGFX_Smoothing_Begin(effect, 1));
    }
    const double value = outerHold ? -4.5 : -7.5;
    apotest::writeStore({{"Param27", value}});
    onPresetChanged(3, 4, handle);
    const long start = position("preset configuration start");
    const long set = position(outerHold ? "SetParameter(27, -4.5)" : "SetParameter(27, -7.5)");
    ASSERT_GE(start, 0);
    ASSERT_GT(set, start);
    EXPECT_EQ(position("preset configuration end"), -1) << "the hold waits for the main queue";
    d::runMainFor(300ms);
    if (outerHold) {
      EXPECT_EQ(Effect().m_Hold.load(), 1) << "the outer hold is still up";
      EXPECT_EQ(position("preset configuration end"), -1);
      ASSERT_TRUE(ALGFX_Smoothing_Begin(effect, 0));
    }
    EXPECT_GT(position("preset configuration end"), set);
    EXPECT_EQ(Effect().m_Hold.load(), 0);
    EXPECT_NEAR(Trim(), value, 1e-4);
  }
}

// One preset change comes as its values and one or two preset-change calls,
// in whatever order and as often as the bus delivers them: all of them go in
// under a single hold, which ends once with every value in force.
TEST_F(Entry, TheCallbacksOfOneChangeInAnyOrderMakeOneHold) {
  enum Call { values, preset };
  const std::vector<std::vector<Call>> orders = {
      {values, preset},         {values, preset, preset}, {preset, values, preset},
      {preset, preset, values}, {values, values, preset, preset},
  };
  apotest::writeStore({{"Param27", -6.0}, {"Param335", 0.0}});
  ASSERT_NE(Initialize(), nullptr);
  const auto count = [this](const std::string& text) {
    const std::vector<std::string> l = traces.lines();
    return std::count_if(l.begin(), l.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  double trim = -6.0;
  for (const std::vector<Call>& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    trim -= 1.0;
    apotest::writeStore({{"Param27", trim}, {"Param335", 1.0}});
    unsigned ids[] = {27, 335};
    double changed[] = {trim, 1.0};
    traces.clear();
    for (Call call : order) {
      if (call == values) onParametersArrayChanged(ids, changed, 2, handle);
      if (call == preset) onPresetChanged(0, 0, handle);
    }
    ASSERT_EQ(d::runMainUntil([&] { return Effect().m_Hold.load() == 0; }, 20s), d::RunResult::done);
    EXPECT_EQ(count("preset configuration start"), 1);
    EXPECT_EQ(count("preset configuration end"), 1);
    EXPECT_NEAR(Trim(), trim, 1e-4);
    EXPECT_TRUE(Effect().GetFadeOnSilentEnable());
    apotest::writeStore({{"Param335", 0.0}});
    onPresetChanged(0, 0, handle);
    ASSERT_EQ(d::runMainUntil([&] { return Effect().m_Hold.load() == 0; }, 20s), d::RunResult::done);
  }
}

// An uninitialisation while a change's hold waits for quiet takes the hold
// with the effect; the pending end then finds nothing to do.
TEST_F(Entry, AnUninitialisationDuringAChangeLeavesNothingPending) {
  apotest::writeStore({{"Param27", -6.0}});
  ASSERT_NE(Initialize(), nullptr);
  onPresetChanged(0, 0, handle);
  EXPECT_EQ(Effect().m_Hold.load(), 1);
  EXPECT_TRUE(QAAPO_Uninitialize(handle));
  handle = nullptr;
  d::runMainFor(200ms);
  ASSERT_NE(Initialize(), nullptr);
  EXPECT_EQ(Effect().m_Hold.load(), 0);
  onPresetChanged(0, 0, handle);
  ASSERT_EQ(d::runMainUntil([&] { return Effect().m_Hold.load() == 0; }, 20s), d::RunResult::done);
}

TEST_F(Entry, ProcessWritesOnlyTheFrontPairOfTheCallersFrames) {
  apotest::writeStore({{"Param2", 0.0}});
  ASSERT_NE(Initialize(), nullptr);
  apotest::ServiceBuffers buffers(256);
  for (int b = 0; b < 4; ++b) ASSERT_EQ(QAAPO_Process(handle, 1, buffers.inRecords, buffers.outRecords, nullptr, nullptr), 1)
      << "the frame argument is only tested for 0";
  for (unsigned f = 0; f < 256; ++f)
    for (unsigned c = 2; c < 8; ++c) ASSERT_EQ(buffers.output[f * 8 + c], 7.0f);
  EXPECT_GT(kelto::test::peak(kelto::test::channelOf(buffers.output, 8, 0)), 0.0);
  EXPECT_EQ(QAAPO_Process(nullptr, 256, buffers.inRecords, buffers.outRecords, nullptr, nullptr), 0);
  EXPECT_EQ(QAAPO_Process(handle, 256, buffers.inRecords, nullptr, nullptr, nullptr), 0);
}

TEST(EntryTables, StreamTypesAndRegistryPaths) {
  EXPECT_EQ(getApoTypeByAPOName("APORenderC"), 15);
  EXPECT_EQ(getApoTypeByAPOName("aporenderc;{1234}"), 15);
  EXPECT_EQ(getApoTypeByAPOName("APORenderC2"), 0);
  EXPECT_EQ(getApoTypeByAPOName(nullptr), 0);
  EXPECT_EQ(getApoTypeByAPOName("Unknown"), 0);

  char path[256];
  EXPECT_TRUE(GetRegistryPath_Active(15, 0, path, sizeof path));
  EXPECT_STREQ(path, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\General");
  EXPECT_TRUE(GetRegistryPath_Active(15, 3, path, sizeof path));
  EXPECT_STREQ(path, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Stream3");
  for (const int none : {1, 3, 10, 17, 40}) {
    EXPECT_FALSE(GetRegistryPath_Active(none, 0, path, sizeof path)) << none;
    EXPECT_STREQ(path, "");
  }
  char tiny[8];
  EXPECT_FALSE(GetRegistryPath_Active(15, 0, tiny, sizeof tiny)) << "a cut path is no path";
  EXPECT_EQ(tiny[sizeof tiny - 1], '\0');
}

TEST(EntryTables, ParameterIndexesReadAsIntegers) {
  const struct {
    const char* text;
    int value;
  } cases[] = {{"27", 27},      {"  42abc", 42}, {"-3", -3},          {"+8", 8},
               {"abc", 0},      {"", 0},         {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(kelto::chain::IntValueOfText(c.text), c.value) << c.text;
}

}  // namespace
