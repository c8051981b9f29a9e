// The system's sound as a test hears it: a client plays a 1 kHz tone at
// kToneDb into "Jk Headphones", KeltoLoop plays it on the headphones, and the
// test measures what the headphones play. The rig on the simulated devices
// (SimRig) has the feeder play into the virtual device's ring and the
// headphones write a WAV file; helpers start and end the built programs and
// place what the service loads where the system installs it.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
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
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DefaultPresets.h"
#include "defaults.h"
#include "paths.h"
#include "service_fixture.h"
#include "testsupport.h"
#include "vdriver.h"

extern char** environ;

namespace startorder {

namespace fs = std::filesystem;

inline constexpr double kRate = 48000.0;
inline constexpr double kToneHz = 1000.0;
inline constexpr double kToneDb = -12.0;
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


// Processes of this user whose program is `exe`.
inline std::vector<pid_t> ProcessesOf(const std::string& exe) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || program.string() != exe) continue;
    found.push_back(pid);
  }
  ::closedir(proc);
  return found;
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
  // Called over and over while Listen() waits for the sound (a test that runs
  // the application in its own process keeps its event loop going there).
  std::function<void()> whileListening;
};

enum class Sound { dry, rendered };

// The dry tone is within 0.5 dB of kToneDb on both sides, a rendered one 1 dB
// or more away from it on a side, and still there (nothing played measures
// -200 dBFS).
inline bool IsHeard(const Levels& l, Sound sound) {
  const double away = std::max(std::fabs(l.left - kToneDb), std::fabs(l.right - kToneDb));
  if (sound == Sound::dry) return away < 0.5;
  return away > 1.0 && std::min(l.left, l.right) > kToneDb - 40.0;
}

// Listens until the headphones play the sound; a change reaches the service's
// DSP within a few listens however loaded the machine.
inline bool Hears(Rig& rig, Sound sound, const char* what) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    const Levels l = rig.Listen();
    std::printf("%s: left %.1f dBFS, right %.1f dBFS\n", what, l.left, l.right);
    if (IsHeard(l, sound)) return true;
  }
  return false;
}

// The simulated devices: the feeder plays the tone into the virtual device's
// ring, KeltoLoop renders it for "Built-in Output" (headphones plugged in),
// whose sound lands in a WAV file.
class SimRig : public Rig {
 public:
  // `bypassed`: the service's preferences leave the DSP out, as the
  // application's quit leaves them; otherwise the sound goes through it.
  // `builtInJack`: what the jack of "Built-in Output" reads ("none": it has
  // none); `otherOutputs`: lines of further output devices.
  explicit SimRig(bool bypassed = false, std::string builtInJack = "hdpn", std::string otherOutputs = {})
      : bypassed_(bypassed), builtInJack_(std::move(builtInJack)), otherOutputs_(std::move(otherOutputs)) {}
  ~SimRig() override {
    Finish(service_, SIGTERM);
    Finish(feeder_, SIGTERM);
    RemoveWhatTheProgramsLeft();
    if (::testing::Test::HasFailure()) {
      const std::string log = Slurp(log_);
      std::printf("---- service log (end) ----\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
  }

  void StartAudio() override {
    const std::string devices = root_ + "/devices.txt";
    {
      FILE* file = std::fopen(devices.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fprintf(file,
                   "output \"Built-in Output\" transport=bltn jack=%s rate=48000 default alert sink=wav:%s\n%s"
                   "output \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n",
                   builtInJack_.c_str(), out_.c_str(), otherOutputs_.c_str());
      std::fclose(file);
    }
    kelto::test::service::WritePreferences("", {}, bypassed_);
    ::setenv("KELTO_SIM_AUDIO_DEVICES", devices.c_str(), 1);
    ::setenv("KELTO_AUDIO_BACKEND", "sim", 1);
    ::setenv("KELTO_LOG_STDERR", "1", 1);
    feeder_ = Spawn({KELTO_FEEDER, "--tone", "1000", "--level", "-12", "--rate", "48000"}, root_ + "/feeder.log");
    ASSERT_GT(feeder_, 0);
    Started().push_back(feeder_);
    ASSERT_TRUE(kelto::test::service::WaitFor([] {
      return kelto::host::vdriver::matchService(kelto::host::vdriver::kServiceClassName) ==
             kelto::host::vdriver::kVdSuccess;
    }));
    StartService();
  }

  // The service ends and another one starts, with its preferences written
  // anew (`bypassed` as above): a restart by someone else than the test's
  // subject, with settings that were reset meanwhile.
  void RestartService(bool bypassed) {
    Finish(service_, SIGTERM);
    bypassed_ = bypassed;
    kelto::test::service::WritePreferences("", {}, bypassed_);
    StartService();
  }

  Levels Listen() override {
    std::size_t start = Frames();
    const auto stretch = static_cast<std::size_t>(1.5 * kRate);
    const bool played = kelto::test::service::WaitFor(
        [&] {
          if (whileListening) whileListening();
          // A service started anew writes the file anew: the stretch starts there.
          const std::size_t now = Frames();
          if (now < start) start = now;
          return now >= start + stretch;
        },
        30.0);
    const std::size_t wanted = start + stretch;
    if (!played) return {-200.0, -200.0};
    const std::vector<float> all = ReadWav(out_);
    // The first half of the stretch lets a change that is still on its way settle.
    const double from = static_cast<double>(start) / kRate + 0.75;
    const double to = static_cast<double>(wanted) / kRate;
    return {MedianDb(all, 0, from, to), MedianDb(all, 1, from, to)};
  }

  pid_t ServicePid() const { return service_; }

 private:
  void StartService() {
    // A new file: what the earlier service played is not heard again.
    const std::size_t before = Frames();
    service_ = Spawn({KELTO_SERVICE_PROGRAM}, log_);
    ASSERT_GT(service_, 0);
    Started().push_back(service_);
    ASSERT_TRUE(kelto::test::service::WaitFor(
        [&] { return Frames() >= static_cast<std::size_t>(kRate) && Frames() != before; }, 30.0))
        << "nothing played";
  }

  // Stereo frames in the headphones' file so far (its header is small).
  std::size_t Frames() const {
    std::error_code ec;
    const auto bytes = fs::file_size(out_, ec);
    return ec || bytes < 64 ? 0 : static_cast<std::size_t>((bytes - 64) / 8);
  }

  const std::string root_ = kelto::host::systemRoot();
  const std::string out_ = root_ + "/headphones.wav";
  const std::string log_ = root_ + "/service.log";
  bool bypassed_ = false;
  const std::string builtInJack_;
  const std::string otherOutputs_;
  pid_t feeder_ = -1;
  pid_t service_ = -1;
};

}  // namespace startorder
