// A first start of the system in either order: the control application's
// engine control writes its start-up values before any sound has run, or
// after the service's DSP has started (or some other program stored values
// first). Every way the shipped default presets get registered, the values
// stored before stay, and the switch and the listening mode change what the
// headphones play. The rigs (simulated
// devices, a private PipeWire session) supply the service with a client
// playing a tone into "Jk Headphones" and a way to listen to the headphones;
// the application's requests run in jk_engine, a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DefaultPresets.h"
#include "defaults.h"
#include "paths.h"
#include "service_fixture.h"
#include "testsupport.h"

extern char** environ;

namespace startorder {

namespace fs = std::filesystem;

inline constexpr double kRate = 48000.0;
inline constexpr double kToneHz = 1000.0;
inline constexpr double kToneDb = -12.0;
inline constexpr const char* kSuite = "group.Kelto.Quor.Defaults";
inline constexpr const char* kActiveKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
inline constexpr const char* kInstallFolder = "/Library/Application Support/Kelto/KeltoJk";

// The tone's level on each headphone channel, dBFS.
struct Levels {
  double left;
  double right;
};

// Median of the tone's amplitude over 10 ms windows of one channel of
// interleaved stereo, from `from` to `to` seconds: a glitch of a loaded
// machine does not decide it.
inline double MedianDb(const std::vector<float>& stereo, unsigned channel, double from, double to) {
  constexpr std::size_t kWindow = 480;
  std::vector<double> values;
  const std::size_t frames = stereo.size() / 2;
  for (auto start = static_cast<std::size_t>(from * kRate);
       start + kWindow <= frames && static_cast<double>(start + kWindow) <= to * kRate; start += kWindow) {
    std::vector<float> w(kWindow);
    for (std::size_t i = 0; i < kWindow; ++i) w[i] = stereo[(start + i) * 2 + channel];
    values.push_back(kelto::test::magnitudeAt(w, kToneHz, kRate));
  }
  if (values.empty()) return -200.0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return kelto::test::toDb(std::max(values[values.size() / 2], 1e-10));
}

// Interleaved float samples of a float WAV file, chunks before the data skipped.
inline std::vector<float> ReadWav(const std::string& path) {
  std::vector<float> out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  std::vector<char> b;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) b.insert(b.end(), buffer, buffer + n);
  std::fclose(file);
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, &b[at + 4], 4);
    if (std::memcmp(&b[at], "data", 4) == 0) {
      out.resize((b.size() - at - 8) / 4);
      std::memcpy(out.data(), &b[at + 8], out.size() * 4);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

inline std::string Slurp(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Starts a program with its output appended to `log`; its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a program (after `signal` when that is not 0) at most `limit`
// seconds, then kills it; its exit status, minus the signal that ended it, or
// -1000.
inline int Finish(pid_t pid, int signal = 0, double limit = 60.0) {
  if (pid <= 0) return -1000;
  if (signal != 0) ::kill(pid, signal);
  int status = 0;
  const bool ended = kelto::test::service::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// What a shell command prints.
inline std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// Every program a test started, so that what they left in IPC goes at its end.
inline std::vector<pid_t>& Started() {
  static std::vector<pid_t> pids;
  return pids;
}

inline void RemoveWhatTheProgramsLeft() {
  for (const pid_t pid : Started()) kelto::test::RemoveIpcObjectsOf(pid);
  kelto::test::RemoveIpcObjectsOf(::getpid());
  Started().clear();
}

// Places what the service loads and starts where the system installs it, under
// this test's own root: the DSP and shell libraries, the registration tool and
// the shipped presets. The store is empty: nothing was ever registered.
inline void InstallSystemFiles() {
  const fs::path folder = kelto::host::systemPath(kInstallFolder);
  fs::create_directories(folder);
  for (const char* file : {KELTO_APO_LIBRARY, KELTO_SHELL_LIBRARY, KELTO_ENLIST_PRESET})
    fs::create_symlink(file, folder / fs::path(file).filename());
  const fs::path preset = kelto::host::systemPath(kelto::shell::kDefaultPresetFile);
  fs::create_directories(preset.parent_path());
  fs::copy_file(KELTO_JKPRESET_FILE, preset);
}

// Runs the engine control in its own process; its exit status, and what it printed.
inline int Engine(const std::vector<std::string>& requests, std::string* printed = nullptr) {
  const std::string out = kelto::host::homePath("jk_engine.out");
  std::error_code ignored;
  fs::remove(out, ignored);
  std::vector<std::string> args = {KELTO_JK_ENGINE};
  args.insert(args.end(), requests.begin(), requests.end());
  const pid_t pid = Spawn(args, out);
  Started().push_back(pid);
  const int status = Finish(pid);
  const std::string text = Slurp(out);
  if (printed) {
    // Only the state lines; the engine control may log too.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      if (line.rfind("switch ", 0) == 0 || line.rfind("mode ", 0) == 0) *printed += line + "\n";
      at = end + 1;
    }
  }
  if (status != 0) std::printf("jk_engine said:\n%s\n", text.c_str());
  return status;
}

inline bool Registered() {
  return kelto::shell::DefaultPresetsOf("APORenderC") == kelto::shell::DefaultPresets::registered;
}

// The active value of a parameter, as the DSP loads it.
inline std::optional<double> Stored(unsigned id) {
  kelto::host::defaults::Suite suite(kSuite);
  auto v = suite.value(kActiveKey, "Param" + std::to_string(id));
  return v ? v->asDouble() : std::nullopt;
}

// What a rig gives the test.
class Rig {
 public:
  virtual ~Rig() = default;
  // Starts the service with a client playing the tone at kToneDb on the front
  // pair of "Jk Headphones"; returns once the headphones play.
  virtual void StartAudio() = 0;
  // The tone's levels over a fresh stretch of what the headphones play.
  virtual Levels Listen() = 0;
};

enum class Sound { dry, rendered };

// Listens until the headphones play the dry tone (within 0.5 dB on both
// sides) or a rendered one (1 dB or more away from it on a side); a change
// reaches the service's DSP within a few listens however loaded the machine.
inline bool Hears(Rig& rig, Sound sound, const char* what) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    const Levels l = rig.Listen();
    const double away = std::max(std::fabs(l.left - kToneDb), std::fabs(l.right - kToneDb));
    std::printf("%s: left %.1f dBFS, right %.1f dBFS\n", what, l.left, l.right);
    if (sound == Sound::dry ? away < 0.5 : away > 1.0) return true;
  }
  return false;
}

// What the application writes at a first windowed start: upmixing off, the
// effect off while the first-run message shows, and the head measurements.
inline const std::vector<std::string> kApplicationStart = {"upmix",         "off", "switch",     "off",
                                                          "circumference", "58",  "interaural", "27"};

enum class Order {
  applicationFirst,  // the engine control's start-up requests, then the first sound
  audioFirst,        // the first sound, then the engine control's requests
  valuesFirst,       // another program stored the head sizes, then the first sound
};

inline std::string OrderName(Order order) {
  switch (order) {
    case Order::applicationFirst: return "ApplicationFirst";
    case Order::audioFirst: return "AudioFirst";
    case Order::valuesFirst: return "ValuesFirst";
  }
  return "";
}

inline void FirstStart(Rig& rig, Order order) {
  if (order == Order::applicationFirst) {
    ASSERT_EQ(Engine(kApplicationStart), 0) << "the engine control's requests are accepted before any sound ran";
    rig.StartAudio();
    if (::testing::Test::HasFatalFailure()) return;
  } else {
    if (order == Order::valuesFirst) {
      // Written straight into the active values, as a program that never
      // registers presets would: the store is not empty any more.
      kelto::host::defaults::Suite suite(kSuite);
      ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param2408", 61.0));
      ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param2409", 29.0));
    }
    rig.StartAudio();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(Hears(rig, Sound::rendered, "first sound")) << "the shipped presets switch the renderer on";
    ASSERT_TRUE(Registered());
    if (order == Order::valuesFirst) {
      EXPECT_EQ(Stored(2408), 61.0) << "kept through the registration";
      EXPECT_EQ(Stored(2409), 29.0) << "kept through the registration";
    }
    ASSERT_EQ(Engine(kApplicationStart), 0);
  }
  EXPECT_TRUE(Registered()) << "the shipped presets are registered";
  EXPECT_EQ(Stored(2408), 58.0) << "the head circumference the application stored";
  EXPECT_EQ(Stored(2409), 27.0) << "the interaural arc the application stored";
  EXPECT_EQ(Stored(2040), 0.0);
  EXPECT_TRUE(Hears(rig, Sound::dry, "switch off")) << "the effect is off during the first-run message";

  ASSERT_EQ(Engine({"switch", "on", "mode", "2"}), 0);
  EXPECT_TRUE(Hears(rig, Sound::rendered, "switch on, listening mode 2"));
  EXPECT_EQ(Stored(2041), 2.0) << "the listening mode's room preset";
  std::string state;
  ASSERT_EQ(Engine({"state"}, &state), 0);
  EXPECT_EQ(state, "switch on\nmode 2\n") << "what the application reads back";
  ASSERT_EQ(Engine({"switch", "off"}), 0);
  EXPECT_TRUE(Hears(rig, Sound::dry, "switch off, listening mode 2"));
}

}  // namespace startorder
