// EnlistPreset and UnenlistPreset as programs, with the built shell library
// placed where the system installs it. Run under dbus-run-session.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "defaults.h"
#include "paths.h"
#include "preset.h"
#include "preset_set.h"
#include "shell_test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
namespace defaults = kelto::host::defaults;
using toolstest::runTool;

// Suite the tools store registrations in. TearDown deletes it, so every test starts with nothing
// registered.
constexpr const char* kSuite = "group.Kelto.Quor.Defaults";
// Key whose "DefaultPreset" value registeredPreset reads. The tests compare that value byte for
// byte with the preset file.
constexpr const char* kDefaultPresetsKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default";
// Path inside the test's system root. SetUp maps it through systemPath, so the tools and the test
// see the same file.
const std::string kPresetPath = "/Library/Application Support/Kelto/Preset/JkPreset.mps";

class PresetTools : public ::testing::Test {
 protected:
  // Links the shell library and resolves presetFile, but writes no preset file; tests that need
  // one call installPreset first.
  void SetUp() override {
    installShellLibrary();
    presetFile = kelto::host::systemPath(kPresetPath);
  }
  // Clears the connection objects under both names and deletes the whole suite, so a registration
  // from one test cannot show up in the next.
  void TearDown() override {
    shelltest::removeConnectionObjects("KAQACAPO");
    shelltest::removeConnectionObjects("KAQAAPO");
    (void)defaults::Suite::deleteSuite(kSuite);
  }

  // An existing link is kept, so a second call in the same test, as in
  // EnlistPresetEndsQuietlyWithZero, does not make create_symlink throw.
  static void installShellLibrary() {
    const fs::path library =
        kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk/libQuorAudioShell.so");
    fs::create_directories(library.parent_path());
    if (!fs::is_symlink(library)) fs::create_symlink(KELTO_SHELL_LIBRARY, library);
  }
  // The seed file chosen decides the preset format. An earlier copy at presetFile is overwritten.
  void installPreset(const char* seed) {
    fs::create_directories(fs::path(presetFile).parent_path());
    fs::copy_file(std::string(KELTO_PRESETS_TESTDATA_DIR) + "/seeds/" + seed, presetFile,
                  fs::copy_options::overwrite_existing);
  }
  // Yields "" when the value is absent or is not data; the tests read "" as nothing registered.
  // Otherwise it yields the stored bytes unchanged.
  static std::string registeredPreset() {
    defaults::Suite suite{kSuite};
    const auto value = suite.value(kDefaultPresetsKey, "DefaultPreset");
    if (!value || !value->asData()) return {};
    return std::string(value->asData()->begin(), value->asData()->end());
  }

  std::string presetFile;
};

// Parameterised by seed file name, giving one run per preset format.
class EnlistPresetFormats : public PresetTools, public ::testing::WithParamInterface<const char*> {};

// A successful registration ends with exit status 1, and the stored data must equal the file's
// bytes exactly.
TEST_P(EnlistPresetFormats, RegistersTheFileAndEndsWithOne) {
  installPreset(GetParam());
  const auto run = runTool(KELTO_ENLIST_PRESET, {"APORenderC", presetFile});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("File: " + presetFile + " Registered Successfully"), std::string::npos) << run.err;
  EXPECT_EQ(registeredPreset(), toolstest::slurp(presetFile));
}

// The name generator maps "seed.dat" to Rtmx and every other seed to Bpam, giving readable test
// names.
INSTANTIATE_TEST_SUITE_P(Formats, EnlistPresetFormats, ::testing::Values("seed.dat", "seed.bpam"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param) == "seed.dat" ? "Rtmx" : "Bpam"; });

// presetFile is never written here, so the tool meets a missing file.
TEST_F(PresetTools, EnlistPresetWithAMissingFileLogsTheFailureAndEndsWithZero) {
  const auto run = runTool(KELTO_ENLIST_PRESET, {"APORenderC", presetFile});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Failed To Register File: " + presetFile), std::string::npos) << run.err;
  EXPECT_EQ(registeredPreset(), "");
}

TEST_F(PresetTools, EnlistPresetWithAFileOfNoPresetFormatRegistersNothing) {
  // Plain text in no preset format: the tool must fail in the same way as for a missing file.
  toolstest::writeFile(presetFile, "this is no preset file\n");
  const auto run = runTool(KELTO_ENLIST_PRESET, {"APORenderC", presetFile});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Failed To Register File: " + presetFile), std::string::npos) << run.err;
  EXPECT_EQ(registeredPreset(), "");
}

// Files that no product ships: the tool ends with 0 at once, reads no huge
// file whole, and the earlier registration stays.
TEST_F(PresetTools, EnlistPresetRefusesWhatIsNoRealPresetFileAndKeepsTheRegistration) {
  // A good preset is registered first, so every later case can check that it survives.
  installPreset("seed.dat");
  ASSERT_EQ(runTool(KELTO_ENLIST_PRESET, {"APORenderC", presetFile}).status, 1);
  const std::string good = registeredPreset();
  ASSERT_FALSE(good.empty());
  // Each case builds its file here, beside the registered preset, under the system root.
  const std::string hostile = kelto::host::systemPath("/Library/Application Support/Kelto/Preset/Hostile.mps");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // The sparse case is 1 << 30 = 1073741824 bytes behind a four-byte "BPAM" start, yet it occupies
  // almost no disk.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(hostile.c_str(), 0600), 0); }},
      {"sparse 1 GiB file",
       [&] {
         toolstest::writeFile(hostile, "BPAM");
         fs::resize_file(hostile, std::uintmax_t{1} << 30);
       }},
      {"BPAM without presets", [&] { toolstest::writeFile(hostile, "BPAM"); }},
      {"more pairs than any product",
       [&] {
         // 40 × 40 = 1600 presets, one for each output and sound mode pair, each with one
         // parameter.
         CQuorAudioPresetSet set;
         for (int output = 0; output < 40; ++output)
           for (int sound = 0; sound < 40; ++sound) {
             CQuorAudioPreset preset;
             preset.m_nOutputMode = output;
             preset.m_nSoundMode = sound;
             preset.AddParameter(9, 1);
             set.AddPreset(&preset);
           }
         std::vector<unsigned char> bytes;
         // A fatal assertion here returns only from the lambda. The loop then still runs the tool
         // on whatever was written.
         ASSERT_TRUE(set.GetBinaryFormatted2(bytes));
         toolstest::writeFile(hostile, std::string(bytes.begin(), bytes.end()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mkfifo fails on an existing path, so the previous case's file is removed first.
    fs::remove(hostile);
    c.make();
    toolstest::Options options;
    // A tool blocked opening the fifo, or busy reading the gigabyte, is killed after 20 s. runTool
    // then reports -1, which fails the status check.
    options.timeoutMs = 20'000;
    const auto run = runTool(KELTO_ENLIST_PRESET, {"APORenderC", hostile}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Failed To Register File: " + hostile), std::string::npos) << run.err;
    EXPECT_TRUE(registeredPreset() == good) << "the earlier registration was replaced";
  }
  fs::remove(hostile);
  // RUSAGE_CHILDREN reports the largest resident set of any child this process has waited for,
  // including earlier runs. On Linux it is in kilobytes: 256 * 1024 = 262144 KB = 256 MiB, a
  // quarter of the sparse file.
  rusage children {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 256 * 1024) << "kilobytes; a tool read a file whole";
}

TEST_F(PresetTools, EnlistPresetEndsQuietlyWithZero) {
  installPreset("seed.dat");
  // Both cases must end with status 0, print nothing on standard error and register nothing.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool withLibrary;
  };
  const Case cases[] = {
      {"unknown stream type", {"APONoSuchStream", presetFile}, true},
      {"no shell library", {"APORenderC", presetFile}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path library =
        kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk/libQuorAudioShell.so");
    // Cases run in order: the first relinks the library, the second removes it. The next test's
    // SetUp links it again.
    if (c.withLibrary)
      installShellLibrary();
    else
      fs::remove(library);
    const auto run = runTool(KELTO_ENLIST_PRESET, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(registeredPreset(), "");
  }
}

// Passing only the stream type, with no path, gives the usage text and still ends with 0.
TEST_F(PresetTools, EnlistPresetWithOneArgumentShowsTheUsage) {
  const auto run = runTool(KELTO_ENLIST_PRESET, {"APORenderC"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Must Specify RenderType and Preset Path\nAPORenderC Full-Path"), std::string::npos)
      << run.err;
}

TEST_F(PresetTools, UnenlistPresetDeletesTheStoreOnceAndThenReportsNothingToDelete) {
  installPreset("seed.dat");
  ASSERT_EQ(runTool(KELTO_ENLIST_PRESET, {"APORenderC", presetFile}).status, 1);
  {
    defaults::Suite suite{kSuite};
    // A key in another branch of the suite. The later empty-keys check then shows that the whole
    // suite went, not only the presets key.
    ASSERT_TRUE(suite.setValueCreatingKey("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", "Param2408", 57.0));
  }

  const auto first = runTool(KELTO_UNENLIST_PRESET, {"APORenderC"});
  EXPECT_EQ(first.status, 0);
  EXPECT_NE(first.err.find("UnenlistPreset: Deleted preset successfully!"), std::string::npos) << first.err;
  defaults::Suite suite{kSuite};
  // keys must yield a value that holds no entries; a missing value fails the assertion instead.
  const auto keys = suite.keys();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());

  // The argument is not the stream type, and the second message is still expected.
  const auto second = runTool(KELTO_UNENLIST_PRESET, {"anything"});
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find("UnenlistPreset: Could not delete preset!"), std::string::npos) << second.err;
}

TEST_F(PresetTools, UnenlistPresetWithoutArgumentDeletesNothing) {
  installPreset("seed.dat");
  ASSERT_EQ(runTool(KELTO_ENLIST_PRESET, {"APORenderC", presetFile}).status, 1);
  // Without any argument, the registration made above must remain exactly as the file's bytes.
  const auto run = runTool(KELTO_UNENLIST_PRESET, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Must Specify RenderType e.g. APORenderC"), std::string::npos) << run.err;
  EXPECT_EQ(registeredPreset(), toolstest::slurp(presetFile));
}

}  // namespace
