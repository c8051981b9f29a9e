// An install into a temporary prefix whose name holds characters that unit
// files, desktop entries and shells treat specially, started the ways a
// desktop starts it: the systemd user unit's command line and the desktop
// entry's Exec line, as written. There is no systemd user manager here:
// systemd-analyze checks the unit (its syntax, its program), and the test runs
// the unit's ExecStart with its Environment; gio launches the desktop entry as
// a desktop does. Each started program must come from the prefix, run with
// the prefix as KELTO_ROOT, and find the tree's own files there: the first
// start registers the tree's default presets. Run under dbus-run-session.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "start_order.h"
#include "vdriver.h"

namespace {

using namespace startorder;
using kelto::test::service::WaitFor;

// The value of `key` in the first line of a unit or desktop file that sets it.
std::string Setting(const std::string& file, const std::string& key) {
  std::istringstream in(Slurp(file));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// The words of a unit file's command line or assignment: double-quoted words
// with backslash escapes, "%%" for a percent sign and, in a command line,
// "$$" for a dollar sign. (The unit quotes every word it writes.)
std::vector<std::string> UnitWords(const std::string& value, bool commandLine) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        word += value[++i];
      } else if (c == '"') {
        quoted = false;
      } else if ((c == '%' || (c == '$' && commandLine)) && i + 1 < value.size() && value[i + 1] == c) {
        word += value[++i];
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// One variable of the environment a process was started with.
std::string EnvironmentOf(pid_t pid, const std::string& name) {
  const std::string all = Slurp("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    const std::string entry = all.substr(at, end - at);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

class InstallPrefix : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const pid_t pid : stop_) Finish(pid, SIGTERM, 20.0);
    // Programs the application started itself.
    for (const char* program : {"/bin/KeltoJk", "/bin/KeltoLoop"})
      for (const pid_t pid : ProcessesOf(prefix_ + program)) {
        ::kill(pid, SIGTERM);
        Started().push_back(pid);
        // A program that does not end on the request is killed: under
        // AddressSanitizer the leak check at exit can hang for good.
        if (!WaitFor([&] { return ::kill(pid, 0) != 0; }, 20.0)) {
          ::kill(pid, SIGKILL);
          WaitFor([&] { return ::kill(pid, 0) != 0; }, 20.0);
        }
      }
    RemoveWhatTheProgramsLeft();
    if (HasFailure()) std::printf("---- service log (end) ----\n%s\n", Slurp(log_).c_str());
  }

  bool Registered() const {
    return kelto::shell::DefaultPresetsOf("APORenderC") == kelto::shell::DefaultPresets::registered;
  }

  const std::string root_ = kelto::host::systemRoot();
  // Blank, dollar, percent, backquote and both quotes: each means something
  // to one of the formats or to a shell, and systemd takes no program path
  // with a quote. (Short: the service's socket lies in the tree.)
  const std::string prefix_ = root_ + "/opt/J $HOME %h `x` 'q\"";
  const std::string log_ = root_ + "/programs.log";
  std::vector<pid_t> stop_;
};

TEST_F(InstallPrefix, TheUnitAndTheDesktopEntryStartTheProgramsOfTheTree) {
  ASSERT_NE(root_, "/") << "tests run under a root of their own";
  ASSERT_EQ(Finish(Spawn({KELTO_CMAKE_COMMAND, "--install", KELTO_BUILD_DIR, "--prefix", prefix_}, log_), 0, 120.0), 0)
      << Slurp(log_);
  const std::string unit = prefix_ + "/lib/systemd/user/keltoloop.service";
  const std::string desktop = prefix_ + "/share/applications/kelto-jk.desktop";
  ASSERT_TRUE(fs::exists(unit));
  ASSERT_TRUE(fs::exists(desktop));
  // The camera tracker's library lies with the other libraries.
  EXPECT_TRUE(fs::exists(prefix_ + "/lib/libgazetrack.so"));
  EXPECT_FALSE(fs::exists(prefix_ + "/bin/libgazetrack.so"));

  // The simulated devices and a tone for the service (outside the prefix).
  const std::string devices = root_ + "/devices.txt";
  std::ofstream(devices) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:"
                         << root_ << "/headphones.wav\noutput \"Jk Headphones\" channels=8 transport=virt volume=1 "
                         << "rate=48000\n";
  kelto::test::service::WritePreferences("", {}, /*bypass=*/false);
  ::setenv("KELTO_SIM_AUDIO_DEVICES", devices.c_str(), 1);
  ::setenv("KELTO_AUDIO_BACKEND", "sim", 1);
  ::setenv("KELTO_LOG_STDERR", "1", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  // The unit, as systemd reads it and as this test runs it.
  ASSERT_EQ(Finish(Spawn({"systemd-analyze", "verify", unit}, log_), 0, 60.0), 0)
      << "systemd does not accept the unit: " << Slurp(log_);
  const std::vector<std::string> environment = UnitWords(Setting(unit, "Environment"), false);
  ASSERT_EQ(environment, std::vector<std::string>{"KELTO_ROOT=" + prefix_});
  const std::vector<std::string> command = UnitWords(Setting(unit, "ExecStart"), true);
  ASSERT_EQ(command, (std::vector<std::string>{"/usr/bin/env", prefix_ + "/bin/KeltoLoop"}));
  {
    // The driver meets the service under the unit's environment.
    ::setenv(environment[0].substr(0, environment[0].find('=')).c_str(),
             environment[0].substr(environment[0].find('=') + 1).c_str(), 1);
    const pid_t feeder = Spawn({KELTO_FEEDER, "--tone", "1000", "--level", "-12"}, root_ + "/feeder.log");
    Started().push_back(feeder);
    stop_.push_back(feeder);
    ASSERT_TRUE(WaitFor([] {
      return kelto::host::vdriver::matchService(kelto::host::vdriver::kServiceClassName) ==
             kelto::host::vdriver::kVdSuccess;
    }));
    const pid_t service = Spawn(command, log_);
    ::setenv("KELTO_ROOT", root_.c_str(), 1);
    Started().push_back(service);
    ASSERT_TRUE(WaitFor([&] { return Registered(); }, 60.0))
        << "the service's DSP registers the tree's presets with the tree's tool";
    const int ended = Finish(service, SIGTERM, 20.0);
    EXPECT_EQ(ended, 15);
    // The unit takes that end for a clean one, so a stop does not leave it
    // failed and Restart=on-failure does not start the service again.
    const std::vector<std::string> clean = UnitWords(Setting(unit, "SuccessExitStatus"), false);
    EXPECT_NE(std::find(clean.begin(), clean.end(), std::to_string(ended)), clean.end())
        << "SuccessExitStatus=" << Setting(unit, "SuccessExitStatus");
    Finish(feeder, SIGTERM, 20.0);
    stop_.clear();
  }

  // The desktop entry, launched as a desktop does, over a store that holds
  // nothing yet.
  ASSERT_TRUE(kelto::host::defaults::Suite::deleteSuite(kSuite));
  ASSERT_FALSE(Registered());
  ASSERT_EQ(Finish(Spawn({"gio", "launch", desktop}, log_), 0, 60.0), 0) << Slurp(log_);
  std::vector<pid_t> app;
  ASSERT_TRUE(WaitFor([&] { return !(app = ProcessesOf(prefix_ + "/bin/KeltoJk")).empty(); }, 30.0))
      << "the application from the prefix does not run";
  Started().push_back(app[0]);
  // /proc shows the new program a moment before its environment is in place.
  WaitFor([&] { return !Slurp("/proc/" + std::to_string(app[0]) + "/environ").empty(); }, 10.0);
  EXPECT_EQ(EnvironmentOf(app[0], "KELTO_ROOT"), prefix_);
  EXPECT_TRUE(WaitFor([&] { return Registered(); }, 60.0))
      << "the application's engine control registers the tree's presets";
  EXPECT_FALSE(ProcessesOf(prefix_ + "/bin/KeltoLoop").empty()) << "the application started the tree's service";
}

// A prefix under which the tree cannot be laid out, or that no launch file
// can name, is refused before anything is installed, with the reason.
TEST_F(InstallPrefix, APrefixTheTreeCannotTakeIsRefusedWithTheReason) {
  ASSERT_NE(root_, "/") << "tests run under a root of their own";
  const struct {
    const char* folder;
    const char* reason;
  } cases[] = {{"a=b", "holds \"=\""}, {"a\\b", "holds a backslash"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string refused = root_ + "/opt/" + c.folder;
    fs::remove(log_);
    EXPECT_NE(Finish(Spawn({KELTO_CMAKE_COMMAND, "--install", KELTO_BUILD_DIR, "--prefix", refused}, log_), 0, 120.0),
              0);
    EXPECT_NE(Slurp(log_).find(c.reason), std::string::npos) << Slurp(log_);
    EXPECT_FALSE(fs::exists(root_ + "/opt")) << "nothing installed";
  }
}

}  // namespace
