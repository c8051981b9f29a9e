// KeltoLoop on a real PipeWire: each test starts a private headless session
// (scripts/pw-session: bus, pipewire, wireplumber, pipewire-pulse, a null sink
// "CI Headphones" and a fresh state folder), runs the service in it, plays
// into "Jk Headphones" with ordinary clients and records what reaches the
// headphones (the null sink's monitor). Levels are medians of single-bin DFT
// amplitudes over 10 ms windows, so glitches of a loaded machine do not
// decide a result. The graph runs at a quantum of 1024 frames, which a
// loaded machine keeps up with.
#pragma once

#include "I_KeltoLoop.h"
#include "JkSharedMemory.h"
#include "KeltoLoopRemoteClient.h"
#include "SharedMemoryFX.h"
#include "testsupport.h"
#include "../service_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::test::pipewire {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRate = 48000.0;
// scripts/pw-session waits for the daemons' sockets and default sink itself,
// for up to about a minute counted in polls; a loaded machine stretches that.
constexpr std::chrono::seconds kSessionLimit{300};
constexpr std::size_t kWindow = 480;  // 10 ms: whole periods of every tone below (multiples of 100 Hz)

// ---- small process helpers ----------------------------------------------------

inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!log.empty()) {
      if (std::FILE* f = std::fopen(log.c_str(), "a")) {
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

inline int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
  return waitFor(spawn(argv, ""), limit);
}

inline std::string output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return p();
}

// ---- WAV files ---------------------------------------------------------------

inline void writeWav(const std::string& path, const std::vector<float>& interleaved, unsigned channels) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(interleaved.size() * 4);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(static_cast<std::uint16_t>(channels));
  u32(48000);
  u32(48000 * 4 * channels);
  u16(static_cast<std::uint16_t>(4 * channels));
  u16(32);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
}

// Interleaved float frames of a float WAV file (what pw-record writes), any
// chunks before the data skipped.
inline std::vector<float> readWav(const std::string& path, unsigned* channels) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  *channels = 0;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return {};
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, &b[at + 4], 4);
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && at + 12 <= b.size()) {
      std::uint16_t ch = 0;
      std::memcpy(&ch, &b[at + 10], 2);
      *channels = ch;
    }
    if (std::memcmp(&b[at], "data", 4) == 0) {
      const std::size_t n = (b.size() - at - 8) / 4;
      std::vector<float> out(n);
      if (n > 0) std::memcpy(out.data(), &b[at + 8], n * 4);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

inline std::vector<float> tones(double seconds, const std::vector<std::pair<double, double>>& perChannel) {
  const std::size_t frames = static_cast<std::size_t>(seconds * kRate);
  const std::size_t ch = perChannel.size();
  std::vector<float> out(frames * ch);
  for (std::size_t c = 0; c < ch; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      out[i * ch + c] = static_cast<float>(perChannel[c].second *
                                           std::sin(2.0 * M_PI * perChannel[c].first * static_cast<double>(i) / kRate));
  return out;
}

struct Recording {
  std::vector<float> frames;  // interleaved stereo
  double seconds() const { return static_cast<double>(frames.size() / 2) / kRate; }

  // Median amplitude at `hz` on one channel over the 10 ms windows from
  // `from` to `to` seconds.
  double level(unsigned channel, double hz, double from, double to) const {
    std::vector<double> values;
    const std::size_t total = frames.size() / 2;
    for (std::size_t start = static_cast<std::size_t>(from * kRate);
         start + kWindow <= total && static_cast<double>(start + kWindow) <= to * kRate; start += kWindow) {
      std::vector<float> w(kWindow);
      for (std::size_t i = 0; i < kWindow; ++i) w[i] = frames[(start + i) * 2 + channel];
      values.push_back(kelto::test::magnitudeAt(w, hz, kRate));
    }
    if (values.empty()) return -1.0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  }
  // The level of a tone at `hz` on one channel wherever it plays: the median
  // of the 10 ms windows that carry at least half of its loudest window (a
  // tone that plays for a while among others, wherever it stands in time).
  double stepLevel(unsigned channel, double hz) const {
    std::vector<double> values;
    const std::size_t total = frames.size() / 2;
    for (std::size_t start = 0; start + kWindow <= total; start += kWindow) {
      std::vector<float> w(kWindow);
      for (std::size_t i = 0; i < kWindow; ++i) w[i] = frames[(start + i) * 2 + channel];
      values.push_back(kelto::test::magnitudeAt(w, hz, kRate));
    }
    if (values.empty()) return -1.0;
    const double loudest = *std::max_element(values.begin(), values.end());
    values.erase(std::remove_if(values.begin(), values.end(), [&](double v) { return v < 0.5 * loudest; }),
                 values.end());
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  }
  // The largest sample of either channel from `from` to `to` seconds.
  double peak(double from, double to) const {
    double most = 0.0;
    const std::size_t total = frames.size() / 2;
    for (std::size_t i = static_cast<std::size_t>(from * kRate); i < total && static_cast<double>(i) < to * kRate; ++i)
      most = std::max({most, static_cast<double>(std::fabs(frames[2 * i])),
                       static_cast<double>(std::fabs(frames[2 * i + 1]))});
    return most;
  }
  // Seconds into the recording at which sound first reached the headphones
  // (a sample above 0.001 on either channel), -1 when none did. A player
  // starts once the session manager has linked it, which a loaded machine
  // can hold up for seconds.
  double arrival() const { return kelto::test::firstSoundSeconds(frames, 2, kRate); }
  // level() over the stretch from `from` to `to` seconds after the sound
  // arrived (-1 when none did): a stretch of a tone that moves with its
  // client, however late a loaded machine let that start.
  double levelAfterArrival(unsigned channel, double hz, double from, double to) const {
    const double at = arrival();
    return at < 0.0 ? -1.0 : level(channel, hz, at + from, at + to);
  }
  // level() over the whole recording: of a tone expected silenced, wherever
  // it would have played.
  double levelThroughout(unsigned channel, double hz) const { return level(channel, hz, 0.0, seconds()); }
  bool allFinite() const {
    return std::all_of(frames.begin(), frames.end(), [](float v) { return std::isfinite(v); });
  }
};

// ---- the session ---------------------------------------------------------------

struct ServiceOptions {
  bool bypass = true;
  std::string device;
  std::vector<std::string> history;
  bool alwaysVirtualDefault = false;
  // The service's buffer size, which its output stream makes the graph's
  // cycle while it plays.
  unsigned bufferFrames = 1024;
};

class PipeWireService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")).parent_path() / "pw";
    ::setenv("PW_SESSION_QUANTUM", "1024", 1);
    ASSERT_EQ(run({KELTO_SOURCE_DIR "/scripts/pw-session", "start", dir_.string()}, kSessionLimit), 0)
        << "the private PipeWire session did not start";
    started_ = true;
    std::ifstream env(dir_ / "env");
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
  }

  void TearDown() override {
    stopService();
    for (pid_t pid : servicePids_) kelto::test::service::RemoveIpcObjectsOf(pid);
    kelto::test::service::RemoveIpcObjectsOf(::getpid());
    if (started_) run({KELTO_SOURCE_DIR "/scripts/pw-session", "stop", dir_.string()}, 30s);
    if (HasFailure() && fs::exists(dir_ / "service.log")) {
      std::ifstream log(dir_ / "service.log");
      std::stringstream s;
      s << log.rdbuf();
      const std::string text = s.str();
      std::printf("---- service log (end) ----\n%s\n", text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
    }
  }

  void startService(const ServiceOptions& o) {
    const fs::path root = std::getenv("KELTO_ROOT");
    const fs::path home = std::getenv("HOME");
    const fs::path prefs = home / "Library/Preferences/Kelto Preferences";
    fs::create_directories(prefs);
    fs::create_directories(root / "tmp");
    std::ofstream p(prefs / "KeltoLoop.Preferences");
    p << "KeltoLoopPreferences:\n  Device: \"" << o.device << "\"\n  SampleRate: 48000\n  BufferSize: "
      << o.bufferFrames << "\n  Mute: false\n  RecordToFile: false\n  BypassAPOProcessing: "
      << (o.bypass ? "true" : "false")
      << "\n  AlwaysSetVirtaulDeviceAsDefault: " << (o.alwaysVirtualDefault ? "true" : "false")
      << "\n  DeviceHistory: [";
    for (std::size_t i = 0; i < o.history.size(); ++i) p << (i ? ", \"" : "\"") << o.history[i] << "\"";
    p << "]\n";
    p.close();
    if (!o.bypass) {
      const fs::path apo = root / "Library/Application Support/Kelto/KeltoJk";
      fs::create_directories(apo);
      // An earlier test of the same process may have put them there.
      for (const fs::path& library : {fs::path(KELTO_APO_LIBRARY), fs::path(KELTO_SHELL_LIBRARY)})
        if (!fs::exists(fs::symlink_status(apo / library.filename())))
          fs::create_symlink(library, apo / library.filename());
      // No installer ran: unmute the effect and switch the renderer on.
      const std::string key = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
      ASSERT_EQ(run({KELTO_DEFAULTS_TOOL, "write", "group.Kelto.Quor.Defaults", key, "Param2", "-double", "0"}), 0);
      ASSERT_EQ(run({KELTO_DEFAULTS_TOOL, "write", "group.Kelto.Quor.Defaults", key, "Param2040", "-double", "1"}), 0);
    }
    ::setenv("KELTO_AUDIO_BACKEND", "pipewire", 1);
    ::setenv("KELTO_LOG_STDERR", "1", 1);
    service_ = spawn({KELTO_SERVICE_PROGRAM}, (dir_ / "service.log").string());
    ASSERT_GT(service_, 0);
    servicePids_.push_back(service_);
    const auto linked = [] { return output("pw-link -l").find("keltoloop_output:output_FL") != std::string::npos; };
    ASSERT_TRUE(eventually(linked, 20s)) << "the service's output stream was not linked";
    // The first stream may come from a start-up command that the service's
    // own start follows with a restart; past them all, the last stream links.
    waitForQueuedCommands();
    ASSERT_TRUE(eventually(linked, 20s)) << "the service's output stream was not linked again";
    // Every (re)start of playback begins with 1.5 s of silence.
    std::this_thread::sleep_for(1700ms);
  }

  // Returns once every command the service had queued has run: a setter sent
  // through the remote interface is queued behind them, and its effect shows
  // once it has run. (The mute is set and taken back, as it was.)
  void waitForQueuedCommands() {
    KeltoLoopRemoteClient client;
    for (const bool mute : {true, false}) {
      ASSERT_TRUE(eventually(
          [&] {
            try {
              client.SetMute(mute);
              return true;
            } catch (const KeltoLoopRemoteError&) {
              return false;
            }
          },
          60s));
      ASSERT_TRUE(eventually(
          [&] {
            try {
              return client.GetCurrentSettings().m_Mute == mute;
            } catch (const KeltoLoopRemoteError&) {
              return false;
            }
          },
          60s))
          << "the service did not take the mute " << mute;
    }
  }

  void stopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    serviceStatus_ = waitFor(service_, 10s);
    service_ = -1;
  }

  bool serviceRuns() const { return service_ > 0 && ::waitpid(service_, nullptr, WNOHANG) == 0; }

  static std::string nodeId(const std::string& nodeName) {
    const std::string list = output("pw-cli ls Node");
    std::string id;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\tid ") == 0) id = line.substr(4, line.find(',') - 4);
      if (line.find("node.name = \"" + nodeName + "\"") != std::string::npos) return id;
    }
    return {};
  }

  static void createSink(const std::string& nodeName, const std::string& description) {
    ASSERT_EQ(run({"pw-cli", "create-node", "adapter",
                   "{ factory.name=support.null-audio-sink node.name=" + nodeName + " node.description=\"" +
                       description +
                       "\" media.class=Audio/Sink audio.position=[FL FR] object.linger=true "
                       "monitor.channel-volumes=true }"}),
              0);
    ASSERT_TRUE(eventually([&] { return !nodeId(nodeName).empty(); }));
  }

  // Records the headphones while `client` plays; `busy` runs once the
  // recorder is linked, before the client starts.
  Recording record(const std::vector<std::string>& client, const std::function<void()>& busy = {}) {
    const std::string file = (dir_ / ("rec" + std::to_string(recordings_++) + ".wav")).string();
    const pid_t recorder = spawn({"pw-record", "--target", "ci-headphones", "--format", "f32", "--rate", "48000",
                                  "--channels", "2", "-P", "{ node.name = kelto-test-recorder }", file},
                                 (dir_ / "recorder.log").string());
    eventually([] { return output("pw-link -l").find("kelto-test-recorder:input_FL") != std::string::npos; });
    std::this_thread::sleep_for(300ms);
    if (busy) busy();
    const pid_t player = spawn(client, (dir_ / "client.log").string());
    EXPECT_EQ(waitFor(player, 30s), 0) << "the client failed";
    std::this_thread::sleep_for(300ms);
    ::kill(recorder, SIGINT);
    waitFor(recorder, 10s);
    Recording r;
    unsigned channels = 0;
    r.frames = readWav(file, &channels);
    EXPECT_EQ(channels, 2u);
    return r;
  }

  std::string file(const std::string& name, const std::vector<float>& data, unsigned channels) {
    const std::string path = (dir_ / name).string();
    writeWav(path, data, channels);
    return path;
  }

  fs::path dir_;
  bool started_ = false;
  pid_t service_ = -1;
  std::vector<pid_t> servicePids_;
  int serviceStatus_ = 0;
  int recordings_ = 0;
};

}  // namespace kelto::test::pipewire
