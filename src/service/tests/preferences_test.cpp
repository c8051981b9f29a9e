/*
 * Tests KCPreferences, which keeps the service settings in a YAML file under a
 * KeltoLoopPreferences map and reads them when it is constructed. They cover defaults on a
 * missing, empty or unreadable file, values that are rejected or clamped while the rest are still
 * taken, and copies of an unreadable file kept aside as .damaged and then .damaged.1. They also
 * cover setters that write the whole file only when a value changes, the device history, file and
 * folder permissions, the default path under HOME, and getters read from another thread. Each test
 * gets its own temporary folder and a capture of the service log, so messages can be checked.
 */
#include "KCPreferences.h"

#include "ServiceLog.h"
#include "log_capture.h"
#include "testsupport.h"

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelto::test::EnvScope;
using kelto::test::TempDir;

// Reads the whole file byte for byte; an unopenable path yields an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line opens the file.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class PreferencesTest : public ::testing::Test {
 protected:
  // Always inside this test's own temporary folder, so no test sees another's file.
  std::string file() const { return m_Dir.path() + "/KeltoLoop.Preferences"; }
  TempDir m_Dir;
  // Installed through SetServiceLogSink, so tests can look for the messages that reading and
  // writing log.
  kelto::test::LogCapture<&kelto::service::SetServiceLogSink> m_Log;
};

// Every key holds a value that differs from its default. The booleans are spelled true, yes, on
// and false, all of which yaml-cpp reads as bool.
const char kFullFile[] =
    "KeltoLoopPreferences:\n"
    "  Device: A\n"
    "  SampleRate: 48000\n"
    "  BufferSize: 256\n"
    "  Mute: true\n"
    "  RecordToFile: yes\n"
    "  BypassAPOProcessing: false\n"
    "  AlwaysSetVirtaulDeviceAsDefault: on\n"
    "  DeviceHistory:\n"
    "    - B\n"
    "    - A\n";

// The constructor already tries to read, which logs the open error. Nothing is written until the
// first setter runs.
TEST_F(PreferencesTest, FirstStartHasDefaultsAndTheFirstChangeWritesAWholeFile) {
  {
    KCPreferences prefs(file().c_str());
    EXPECT_TRUE(m_Log.contains("KELTOLOOP:ReadPreferences: ifstream initialization Error = ")) << m_Log.joined();
    // A second read finds the file still missing and returns -1 again.
    EXPECT_EQ(prefs.ReadPreferences(), -1);
    EXPECT_EQ(prefs.m_Device, "");
    EXPECT_EQ(prefs.m_ActiveDevice, "");
    EXPECT_EQ(prefs.m_SampleRate, 44100);
    EXPECT_EQ(prefs.m_BufferSize, 512);
    EXPECT_FALSE(prefs.m_Mute);
    EXPECT_FALSE(prefs.m_RecordToFile);
    EXPECT_TRUE(prefs.m_BypassAPOProcessing);
    EXPECT_FALSE(prefs.m_AlwaysSetVirtaulDeviceAsDefault);
    EXPECT_TRUE(prefs.m_DeviceHistory.empty());
    EXPECT_FALSE(fs::exists(file()));

    // A single changed field writes the file with all eight keys, not only the changed one.
    EXPECT_EQ(prefs.SetMute(true), 0);
    ASSERT_TRUE(fs::exists(file()));
  }
  // yaml-cpp keeps a map's keys in file order, so this checks both which keys are written and
  // their order.
  const auto node = YAML::LoadFile(file())["KeltoLoopPreferences"];
  const std::vector<std::string> keys{"Device", "SampleRate", "BufferSize", "Mute", "RecordToFile",
                                      "BypassAPOProcessing", "AlwaysSetVirtaulDeviceAsDefault", "DeviceHistory"};
  std::vector<std::string> written;
  for (const auto& kv : node) written.push_back(kv.first.as<std::string>());
  EXPECT_EQ(written, keys);
  EXPECT_TRUE(node["Mute"].as<bool>());
}

// Each name would need quoting or escaping in YAML. Every call with true makes the name the chosen
// one and moves the previous chosen name into the history; the first call has an empty previous
// name, which is not added. So 12 names leave the last one chosen and the first 11, in order, as
// the history.
TEST_F(PreferencesTest, EveryFieldAndAwkwardNamesSurviveAWriteAndARead) {
  const std::vector<std::string> names{"yes", "123", "~", "a: b", "#x", "- y", "'q'", "\"dq\"", "Kopfhörer 🎧",
                                       "null", " pad ", "line\nbreak"};
  {
    KCPreferences prefs(file().c_str());
    for (const auto& n : names) prefs.SetDeviceName(n, true);
    prefs.SetSampleRate(96000);
    prefs.SetBufferSize(1024);
    prefs.SetRecordToFile(true);
    prefs.SetBypassAPOProcessing(false);
  }
  KCPreferences again(file().c_str());
  EXPECT_EQ(again.ReadPreferences(), 0) << m_Log.joined();
  EXPECT_EQ(again.m_Device, names.back());
  EXPECT_EQ(again.m_ActiveDevice, names.back());
  EXPECT_EQ(again.m_DeviceHistory, std::vector<std::string>(names.begin(), names.end() - 1));
  EXPECT_EQ(again.m_SampleRate, 96000);
  EXPECT_EQ(again.m_BufferSize, 1024);
  EXPECT_TRUE(again.m_RecordToFile);
  EXPECT_FALSE(again.m_BypassAPOProcessing);
}

// Any spelling yaml-cpp accepts as a boolean is taken.
TEST_F(PreferencesTest, EveryBooleanFormOfTheLibraryIsTaken) {
  writeText(file(), kFullFile);
  KCPreferences prefs(file().c_str());
  EXPECT_EQ(prefs.ReadPreferences(), 0) << m_Log.joined();
  EXPECT_EQ(prefs.m_Device, "A");
  EXPECT_EQ(prefs.m_ActiveDevice, "A");
  EXPECT_EQ(prefs.m_SampleRate, 48000);
  EXPECT_EQ(prefs.m_BufferSize, 256);
  EXPECT_TRUE(prefs.m_Mute);
  EXPECT_TRUE(prefs.m_RecordToFile);
  EXPECT_FALSE(prefs.m_BypassAPOProcessing);
  EXPECT_TRUE(prefs.m_AlwaysSetVirtaulDeviceAsDefault);
  EXPECT_EQ(prefs.m_DeviceHistory, (std::vector<std::string>{"B", "A"}));
}

// Reading does not stop at the missing key: fields before it keep their file values (bypass
// false), the missing one keeps its default (false), and DeviceHistory after it is still read.
// ReadPreferences reports -1 all the same.
TEST_F(PreferencesTest, AMissingKeyCostsOnlyItsOwnValue) {
  std::string text = kFullFile;
  text.erase(text.find("  AlwaysSet"), std::string("  AlwaysSetVirtaulDeviceAsDefault: on\n").size());
  writeText(file(), text);
  KCPreferences prefs(file().c_str());
  EXPECT_TRUE(m_Log.contains("KELTOLOOP:ReadPreferences: KeyNotFound Error = ")) << m_Log.joined();
  EXPECT_EQ(prefs.ReadPreferences(), -1);
  EXPECT_EQ(prefs.m_Device, "A");
  EXPECT_FALSE(prefs.m_BypassAPOProcessing);
  EXPECT_FALSE(prefs.m_AlwaysSetVirtaulDeviceAsDefault);
  // The history after the missing key is still taken, so the next write keeps it.
  EXPECT_EQ(prefs.m_DeviceHistory, (std::vector<std::string>{"B", "A"}));
}

// One parameter of the bad-value test: a replacement line for one key and the field it breaks.
struct BadValueCase {
  const char* name;
  const char* line;       // replaces the file's line with the same key
  const char* field;      // which field the bad value aims at
};

class PreferencesBadValue : public PreferencesTest, public ::testing::WithParamInterface<BadValueCase> {};

// The bad line stands in for the key's original line. Only the field it aims at falls back to its
// default, and all others keep the file's values. Mute defaults to false, so it is true except
// when Mute is the broken field.
TEST_P(PreferencesBadValue, KeepsTheDefaultAndEveryOtherValue) {
  const BadValueCase& c = GetParam();
  std::string text = kFullFile;
  const std::string key = std::string("  ") + c.field + ":";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  // Replaces up to, but not including, the newline, so the lines after it stay intact.
  text.replace(at, text.find('\n', at) - at, c.line);
  writeText(file(), text);

  KCPreferences prefs(file().c_str());
  EXPECT_TRUE(m_Log.contains("KELTOLOOP:ReadPreferences: Yaml Error = ")) << m_Log.joined();
  const std::string field = c.field;
  EXPECT_EQ(prefs.m_Device, field == "Device" ? "" : "A");
  EXPECT_EQ(prefs.m_SampleRate, field == "SampleRate" ? 44100 : 48000);
  EXPECT_EQ(prefs.m_BufferSize, field == "BufferSize" ? 512 : 256);
  EXPECT_EQ(prefs.m_Mute, field != "Mute");
  EXPECT_TRUE(prefs.m_RecordToFile);
  EXPECT_FALSE(prefs.m_BypassAPOProcessing);
  EXPECT_TRUE(prefs.m_AlwaysSetVirtaulDeviceAsDefault);
  EXPECT_EQ(prefs.m_DeviceHistory.size(), field == "DeviceHistory" ? 0u : 2u);
}

// The case name becomes the test-name suffix. The values are of the wrong YAML kind (a map, a
// list, a scalar for a list) or do not convert: a word, a fraction for an integer, or a number no
// integer type holds.
INSTANTIATE_TEST_SUITE_P(
    Values, PreferencesBadValue,
    ::testing::Values(BadValueCase{"MuteMaybe", "  Mute: maybe", "Mute"},
                      BadValueCase{"MuteMap", "  Mute: {a: 1}", "Mute"},
                      BadValueCase{"RateWord", "  SampleRate: fast", "SampleRate"},
                      BadValueCase{"RateFraction", "  SampleRate: 44100.5", "SampleRate"},
                      BadValueCase{"BufferHuge", "  BufferSize: 99999999999999999999999", "BufferSize"},
                      BadValueCase{"DeviceList", "  Device: [x, y]", "Device"},
                      BadValueCase{"HistoryScalar", "  DeviceHistory: B", "DeviceHistory"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Numbers outside the allowed range are clamped instead of rejected. For example, -1 becomes
// kMinSampleRateHz, -5 frames becomes 0, and 70000 frames becomes 65535, the largest value of the
// uint16 field. 8000 and 0 pass unchanged.
TEST_F(PreferencesTest, OutOfRangeNumbersAreClamped) {
  struct Case {
    const char* rate;
    const char* frames;
    std::int32_t expectedRate;
    std::uint16_t expectedFrames;
  } cases[] = {
      {"-1", "-5", KCPreferences::kMinSampleRateHz, 0},
      {"10000000", "70000", KCPreferences::kMaxSampleRateHz, 65535},
      {"8000", "0", 8000, 0},
  };
  for (const auto& c : cases) {
    // Only two keys are written, so the other fields keep their defaults.
    writeText(file(), std::string("KeltoLoopPreferences:\n  SampleRate: ") + c.rate + "\n  BufferSize: " + c.frames +
                          "\n");
    KCPreferences prefs(file().c_str());
    EXPECT_EQ(prefs.m_SampleRate, c.expectedRate) << c.rate;
    EXPECT_EQ(prefs.m_BufferSize, c.expectedFrames) << c.frames;
  }
}

// An unclosed flow list (a parser error), a plain line of text, and a map without the
// KeltoLoopPreferences key. Each case leaves every field at its default, and the first write
// copies the original bytes to .damaged before replacing the file.
TEST_F(PreferencesTest, AnUnreadableFileGivesDefaultsAndIsKeptBeforeItIsReplaced) {
  const char* damaged[] = {
      "KeltoLoopPreferences:\n  Device: [unclosed\n  Mute: true\n",
      "just a line of text\n",
      "Other: {Device: A}\n",
  };
  for (const char* text : damaged) {
    // A fresh folder for each case, so no .damaged file from the previous case is present;
    // otherwise the copy would go to .damaged.1.
    fs::remove_all(m_Dir.path());
    fs::create_directories(m_Dir.path());
    writeText(file(), text);
    KCPreferences prefs(file().c_str());
    EXPECT_EQ(prefs.ReadPreferences(), -1) << text;
    EXPECT_EQ(prefs.m_Device, "");
    EXPECT_FALSE(prefs.m_Mute);
    EXPECT_EQ(prefs.SetMute(true), 0);
    EXPECT_EQ(readText(file() + ".damaged"), text);
    // A later write must not replace the copy.
    EXPECT_EQ(prefs.SetMute(false), 0);
    EXPECT_EQ(readText(file() + ".damaged"), text);
    KCPreferences again(file().c_str());
    // The replacement file written by the setters reads without error.
    EXPECT_EQ(again.ReadPreferences(), 0);
  }
  // At least one case, the unclosed list, logs a parser error.
  EXPECT_TRUE(m_Log.contains("KELTOLOOP:ReadPreferences: Parser Error = ")) << m_Log.joined();
}

// Files that are no preferences file: nothing blocks, nothing is read
// without end, the defaults stay, and a big regular file is kept aside.
struct OddFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  bool keptAside;
};

// A FIFO would block an open for reading, and /dev/zero never ends. The sparse file is 2u << 20 =
// 2,097,152 bytes, mostly zeros after a valid start. Only the regular file is copied aside. In
// every case the path afterwards holds a regular file with mute true.
TEST_F(PreferencesTest, OnlyABoundedRegularFileIsRead) {
  const OddFile cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"sparse 2 MiB file",
       [](const std::string& p) {
         writeText(p, "KeltoLoopPreferences:\n  Device: A\n");
         fs::resize_file(p, 2u << 20);
       },
       true},
  };
  for (const OddFile& c : cases) {
    fs::remove_all(m_Dir.path());
    fs::create_directories(m_Dir.path());
    c.make(file());
    const std::string path = file();
    // In a child: a preferences object stuck on the file must not stick the test.
    const int status = kelto::test::runInChild(
        [&] {
          KCPreferences prefs(path.c_str());
          if (prefs.ReadPreferences() != -1 || !prefs.m_Device.empty() || prefs.m_BufferSize != 512) return 1;
          return prefs.SetMute(true) == 0 ? 0 : 2;
        },
        10000);
    EXPECT_EQ(status, 0) << c.name;
    // symlink_status looks at the path itself, so a link left in place would fail this check even
    // if its target were a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file()))) << c.name;
    EXPECT_EQ(fs::exists(file() + ".damaged"), c.keptAside) << c.name;
    KCPreferences again(file().c_str());
    EXPECT_EQ(again.ReadPreferences(), 0) << c.name;
    EXPECT_TRUE(again.m_Mute) << c.name;
  }
}

// A value no device name can be is not taken; the values around it are.
TEST_F(PreferencesTest, NamesNoDeviceCanHaveAreNotTaken) {
  // One byte over the limit. In a YAML double-quoted scalar, \0 is a NUL character, which the file
  // test also puts in the history.
  const std::string tooLong(KCPreferences::kMaxDeviceNameBytes + 1, 'n');
  const std::string values[] = {"\"Spea\\0kers\"", tooLong};
  for (const std::string& value : values) {
    writeText(file(), "KeltoLoopPreferences:\n  Device: " + value +
                          "\n  SampleRate: 48000\n  BufferSize: 256\n  Mute: true\n  RecordToFile: false\n"
                          "  BypassAPOProcessing: false\n  AlwaysSetVirtaulDeviceAsDefault: true\n"
                          "  DeviceHistory:\n    - B\n    - " +
                          value + "\n");
    // One start and stop of the service.
    { KCPreferences prefs(file().c_str()); }
    // This object reads what the first one wrote back when it was destroyed. A result of 0 shows
    // the rejected name was dropped from the file as well as from memory, while its neighbours
    // were kept. The file holding it was kept as .damaged.
    KCPreferences prefs(file().c_str());
    EXPECT_EQ(prefs.ReadPreferences(), 0) << m_Log.joined();
    EXPECT_EQ(prefs.m_Device, "");
    EXPECT_EQ(prefs.m_SampleRate, 48000);
    EXPECT_EQ(prefs.m_BufferSize, 256);
    EXPECT_TRUE(prefs.m_Mute);
    EXPECT_FALSE(prefs.m_BypassAPOProcessing);
    EXPECT_TRUE(prefs.m_AlwaysSetVirtaulDeviceAsDefault);
    EXPECT_EQ(prefs.m_DeviceHistory, std::vector<std::string>{"B"});
    EXPECT_TRUE(fs::exists(file() + ".damaged"));
    // Removed so the next value's case starts without a copy.
    fs::remove(file() + ".damaged");
  }
  KCPreferences prefs(file().c_str());
  // The length argument keeps the embedded NUL, which a plain C-string constructor would stop at.
  // Both names are refused with -1 and leave the chosen device empty, while a name of exactly the
  // maximum length is accepted.
  EXPECT_EQ(prefs.SetDeviceName(std::string("Spea\0kers", 9), true), -1);
  EXPECT_EQ(prefs.SetDeviceName(tooLong, true), -1);
  EXPECT_EQ(prefs.m_Device, "");
  EXPECT_EQ(prefs.SetDeviceName(std::string(KCPreferences::kMaxDeviceNameBytes, 'n'), true), 0);
}

// An existing .damaged file is left alone, and the new copy of the unreadable file goes to
// .damaged.1.
TEST_F(PreferencesTest, AnEarlierCopyOfAnUnreadableFileIsNeverOverwritten) {
  writeText(file() + ".damaged", "first");
  writeText(file(), "{{{");
  KCPreferences prefs(file().c_str());
  EXPECT_EQ(prefs.SetBufferSize(64), 0);
  EXPECT_EQ(readText(file() + ".damaged"), "first");
  EXPECT_EQ(readText(file() + ".damaged.1"), "{{{");
}

// The file is removed before each call, so its existence afterwards shows whether that call wrote.
// The state carries over between cases: the calls that repeat the current value come first and
// write nothing, and each later one changes a value. Setting the device in use to the current
// empty name is also a no-op.
TEST_F(PreferencesTest, SettersWriteOnlyWhenTheValueChanges) {
  KCPreferences prefs(file().c_str());
  struct Case {
    const char* name;
    std::function<int()> set;
    bool writes;
  } cases[] = {
      {"buffer 512", [&] { return prefs.SetBufferSize(512); }, false},
      {"rate 0", [&] { return prefs.SetSampleRate(0); }, false},
      {"rate 44100", [&] { return prefs.SetSampleRate(44100); }, false},
      {"mute false", [&] { return prefs.SetMute(false); }, false},
      {"record false", [&] { return prefs.SetRecordToFile(false); }, false},
      {"bypass true", [&] { return prefs.SetBypassAPOProcessing(true); }, false},
      {"device in use", [&] { return prefs.SetDeviceName("", true); }, false},
      {"buffer 256", [&] { return prefs.SetBufferSize(256); }, true},
      {"rate 48000", [&] { return prefs.SetSampleRate(48000); }, true},
      {"mute true", [&] { return prefs.SetMute(true); }, true},
      {"record true", [&] { return prefs.SetRecordToFile(true); }, true},
      {"bypass false", [&] { return prefs.SetBypassAPOProcessing(false); }, true},
      {"device X", [&] { return prefs.SetDeviceName("X", false); }, true},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    EXPECT_EQ(c.set(), 0) << c.name;
    EXPECT_EQ(fs::exists(file()), c.writes) << c.name;
  }
  EXPECT_EQ(prefs.m_SampleRate, 48000);
  EXPECT_EQ(prefs.m_BufferSize, 256);
}

// With history B, A, choosing B makes B chosen and in use, drops it from the history and adds the
// previous choice A, which is already there, so the history is A. Passing false changes only the
// device in use. Choosing A later moves B into the history and drops A, so the history is B.
TEST_F(PreferencesTest, DeviceChoicesKeepTheHistory) {
  writeText(file(), kFullFile);  // chosen and in use: A; history B, A
  KCPreferences prefs(file().c_str());

  EXPECT_EQ(prefs.SetDeviceName("B", true), 0);
  EXPECT_EQ(prefs.m_Device, "B");
  EXPECT_EQ(prefs.m_ActiveDevice, "B");
  EXPECT_EQ(prefs.m_DeviceHistory, (std::vector<std::string>{"A"}));

  EXPECT_EQ(prefs.SetDeviceName("C", false), 0);
  EXPECT_EQ(prefs.m_Device, "B");
  EXPECT_EQ(prefs.m_ActiveDevice, "C");
  EXPECT_EQ(prefs.m_DeviceHistory, (std::vector<std::string>{"A"}));

  // Equal to the device in use: nothing, even though it is not the chosen one.
  fs::remove(file());
  EXPECT_EQ(prefs.SetDeviceName("C", true), 0);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(prefs.m_Device, "B");

  EXPECT_EQ(prefs.SetDeviceName("A", true), 0);
  EXPECT_EQ(prefs.m_DeviceHistory, (std::vector<std::string>{"B"}));
  EXPECT_EQ(prefs.GetDevice(), "A");
  EXPECT_EQ(prefs.GetActiveDevice(), "A");
  EXPECT_EQ(prefs.GetDeviceHistory(), (std::vector<std::string>{"B"}));
}

// 3000 choices: the last, Device 2999, is the chosen one, and the history keeps only the
// kMaxDeviceHistory names before it, oldest first. With a cap of N that is Device 2999-N through
// Device 2998. The file read back holds the same list.
TEST_F(PreferencesTest, TheHistoryKeepsOnlyTheNewestChoices) {
  KCPreferences prefs(file().c_str());
  for (int i = 0; i < 3000; ++i) prefs.SetDeviceName("Device " + std::to_string(i), true);
  std::vector<std::string> newest;
  for (int i = 3000 - 1 - static_cast<int>(KCPreferences::kMaxDeviceHistory); i < 2999; ++i)
    newest.push_back("Device " + std::to_string(i));
  EXPECT_EQ(prefs.GetDeviceHistory(), newest);
  KCPreferences again(file().c_str());
  EXPECT_EQ(again.m_DeviceHistory, newest);
}

// In a stream of several YAML documents, every field takes its value from the last one.
TEST_F(PreferencesTest, ALaterDocumentOverridesAnEarlierOne) {
  writeText(file(), std::string(kFullFile) +
                        "---\nKeltoLoopPreferences:\n  Device: Z\n  SampleRate: 32000\n  BufferSize: 128\n"
                        "  Mute: false\n  RecordToFile: false\n  BypassAPOProcessing: true\n"
                        "  AlwaysSetVirtaulDeviceAsDefault: false\n  DeviceHistory:\n    - Y\n");
  KCPreferences prefs(file().c_str());
  EXPECT_EQ(prefs.ReadPreferences(), 0) << m_Log.joined();
  EXPECT_EQ(prefs.m_Device, "Z");
  EXPECT_EQ(prefs.m_SampleRate, 32000);
  EXPECT_FALSE(prefs.m_Mute);
  EXPECT_EQ(prefs.m_DeviceHistory, (std::vector<std::string>{"Y"}));
}

// Holding no document is not a read error, and every field keeps its default.
TEST_F(PreferencesTest, AnEmptyFileHoldsNoDocument) {
  writeText(file(), "");
  KCPreferences prefs(file().c_str());
  EXPECT_EQ(prefs.ReadPreferences(), 0);
  EXPECT_EQ(prefs.m_BufferSize, 512);
  EXPECT_TRUE(prefs.m_BypassAPOProcessing);
}

// A failed write still keeps the new value in memory, returns -1 and logs the open error.
TEST_F(PreferencesTest, AFailedWriteKeepsTheValueAndTheOldFile) {
  const std::string missing = m_Dir.path() + "/no/such/folder/KeltoLoop.Preferences";
  {
    KCPreferences prefs(missing.c_str());
    EXPECT_EQ(prefs.SetBufferSize(100), -1);
    EXPECT_EQ(prefs.m_BufferSize, 100);
    EXPECT_TRUE(m_Log.contains("KELTOLOOP:WritePreferences: ofstream initialization Error = ")) << m_Log.joined();
  }
  // The existing comment's case: as root the unwritable folder would not make the write fail.
  if (::geteuid() == 0) return;  // root writes into read-only folders
  writeText(file(), kFullFile);
  KCPreferences prefs(file().c_str());
  ::chmod(m_Dir.path().c_str(), 0500);
  EXPECT_EQ(prefs.SetBufferSize(100), -1);
  ::chmod(m_Dir.path().c_str(), 0700);
  EXPECT_EQ(readText(file()), kFullFile);
}

// No setter is called; the file exists only because the destructor wrote it.
TEST_F(PreferencesTest, TheDestructorWritesTheFile) {
  { KCPreferences prefs(file().c_str()); }
  KCPreferences again(file().c_str());
  EXPECT_EQ(again.ReadPreferences(), 0);
}

TEST_F(PreferencesTest, TheDefaultFileLivesUnderHomeAndItsFolderIsMadeWithoutAShell) {
  // Quotes, spaces and a command substitution in the home path stay text.
  const std::string home = m_Dir.path() + "/we ird \"$(touch pwned)\" `touch pwned2`";
  fs::create_directories(home);
  EnvScope h("HOME", home.c_str());
  // The default path is HOME followed by a fixed suffix, taken verbatim however odd HOME is.
  EXPECT_EQ(KCPreferences::DefaultFileName(), home + "/Library/Preferences/Kelto Preferences/KeltoLoop.Preferences");
  {
    // Default construction creates the whole folder chain.
    KCPreferences prefs;
    EXPECT_EQ(prefs.m_FileName, KCPreferences::DefaultFileName());
    EXPECT_TRUE(fs::is_directory(home + "/Library/Preferences/Kelto Preferences"));
    EXPECT_EQ(prefs.SetMute(true), 0);
  }
  EXPECT_TRUE(fs::exists(KCPreferences::DefaultFileName()));
  // Neither the working folder nor the temporary folder gains a file that a shell would have
  // created from the HOME text.
  for (const char* stray : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_FALSE(fs::exists(m_Dir.path() + "/" + stray));
  }
  // With HOME unset, the default is either empty or still ends in the same suffix.
  EnvScope noHome("HOME", nullptr);
  const std::string fallback = KCPreferences::DefaultFileName();
  EXPECT_TRUE(fallback.empty() || fallback.ends_with("/Library/Preferences/Kelto Preferences/KeltoLoop.Preferences"))
      << fallback;
}

// Whatever lay at the path before, a write leaves a regular file there with mode 0600. A link is
// replaced rather than followed.
TEST_F(PreferencesTest, TheFileIsTheUsersAloneWhateverLayAtThePath) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> place;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a file open to everyone", [](const std::string& p) {
         writeText(p, kFullFile);
         ::chmod(p.c_str(), 0666);
       }},
      {"a link to /dev/null", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
      {"a link to a folder", [this](const std::string& p) {
         fs::create_directories(m_Dir.path() + "/elsewhere");
         ASSERT_EQ(::symlink((m_Dir.path() + "/elsewhere").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file());
    c.place(file());
    {
      KCPreferences prefs(file().c_str());
      ASSERT_EQ(prefs.SetBufferSize(200), 0);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The 07777 mask includes the setuid, setgid and sticky bits, so those must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The folders made for it are closed to others.
  const std::string home = m_Dir.path() + "/home";
  fs::create_directories(home);
  EnvScope h("HOME", home.c_str());
  { KCPreferences prefs; }
  struct stat st {};
  ASSERT_EQ(::stat((home + "/Library/Preferences/Kelto Preferences").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A reader thread calls the getters while the main thread changes the device. The device in use
// must always be empty or one whole name with the full prefix.
TEST_F(PreferencesTest, OtherThreadsCopyTheTextsSafelyWhileTheyChange) {
  KCPreferences prefs(file().c_str());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string active = prefs.GetActiveDevice();
      EXPECT_TRUE(active.empty() || active.starts_with("Device number ")) << active;
      (void)prefs.GetDeviceHistory();
      (void)prefs.m_Mute.load();
    }
  });
  // i % 7 gives only seven distinct names, so the history can never exceed seven. Every third call
  // (i % 3 == 0) passes false and changes only the device in use.
  for (int i = 0; i < 60; ++i) prefs.SetDeviceName("Device number " + std::to_string(i % 7), (i % 3) != 0);
  // Set only after all writes, so the reader runs for the whole sequence; join waits for its last
  // pass.
  done = true;
  reader.join();
  EXPECT_LE(prefs.GetDeviceHistory().size(), 7u);
}

}  // namespace
