// KeltoLoop on a real PipeWire: each test starts a private headless session
// (scripts/pw-session: bus, pipewire, wireplumber, pipewire-pulse, a null sink
// "CI Headphones" and a fresh state folder), runs the service in it, plays
// into "Jk Headphones" with ordinary clients and records what reaches the
// headphones (the null sink's monitor). Levels are medians of single-bin DFT
// amplitudes over 10 ms windows, so glitches of a loaded machine do not
// decide a result. The graph runs at a quantum of 1024 frames, which a
// loaded machine keeps up with.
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRate = 48000.0;
constexpr std::size_t kWindow = 480;  // 10 ms: whole periods of every tone below (multiples of 100 Hz)

// ---- small process helpers ----------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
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

int waitFor(pid_t pid, std::chrono::milliseconds limit) {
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

int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
  return waitFor(spawn(argv, ""), limit);
}

std::string output(const std::string& command) {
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

void writeWav(const std::string& path, const std::vector<float>& interleaved, unsigned channels) {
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
std::vector<float> readWav(const std::string& path, unsigned* channels) {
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
      std::memcpy(out.data(), &b[at + 8], n * 4);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

std::vector<float> tones(double seconds, const std::vector<std::pair<double, double>>& perChannel) {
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
};

class PipeWireService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")).parent_path() / "pw";
    ::setenv("PW_SESSION_QUANTUM", "1024", 1);
    ASSERT_EQ(run({KELTO_SOURCE_DIR "/scripts/pw-session", "start", dir_.string()}, 60s), 0)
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
    p << "KeltoLoopPreferences:\n  Device: \"" << o.device << "\"\n  SampleRate: 48000\n  BufferSize: 1024\n"
      << "  Mute: false\n  RecordToFile: false\n  BypassAPOProcessing: " << (o.bypass ? "true" : "false")
      << "\n  AlwaysSetVirtaulDeviceAsDefault: " << (o.alwaysVirtualDefault ? "true" : "false")
      << "\n  DeviceHistory: [";
    for (std::size_t i = 0; i < o.history.size(); ++i) p << (i ? ", \"" : "\"") << o.history[i] << "\"";
    p << "]\n";
    p.close();
    if (!o.bypass) {
      const fs::path apo = root / "Library/Application Support/Kelto/KeltoJk";
      fs::create_directories(apo);
      fs::create_symlink(KELTO_APO_LIBRARY, apo / fs::path(KELTO_APO_LIBRARY).filename());
      fs::create_symlink(KELTO_SHELL_LIBRARY, apo / fs::path(KELTO_SHELL_LIBRARY).filename());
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
    ASSERT_TRUE(eventually([] { return output("pw-link -l").find("keltoloop_output:output_FL") != std::string::npos; },
                           20s))
        << "the service's output stream was not linked";
    // Every (re)start of playback begins with 1.5 s of silence.
    std::this_thread::sleep_for(1700ms);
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

constexpr const char* kEightChannels = "FL,FR,FC,LFE,RL,RR,SL,SR";

// ---- routing: what each kind of client plays arrives on the right channels -------

struct Expect {
  unsigned channel;
  double hz;
  double level;
};
struct RouteCase {
  const char* name;
  unsigned channels;
  std::vector<std::pair<double, double>> tones;  // per channel: frequency, amplitude
  std::vector<std::string> client;               // before the file name
  std::vector<Expect> expect;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routing : public PipeWireService, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, ReachesTheHeadphonesOnTheFoldedChannels) {
  const RouteCase& c = GetParam();
  startService({});
  std::vector<std::string> client = c.client;
  client.push_back(file("source.wav", tones(3.0, c.tones), c.channels));
  const Recording r = record(client);
  ASSERT_GT(r.seconds(), 3.0);
  for (const Expect& e : c.expect)
    EXPECT_NEAR(r.level(e.channel, e.hz, 1.2, 3.0), e.level, 0.01)
        << (e.channel ? "right" : "left") << " at " << e.hz << " Hz";
}

// With the DSP bypassed the service folds the eight channels: left = FL +
// 0.707 FC + RL + SL, right = FR + 0.707 FC + RR + SR, LFE dropped. Distinct
// levels per channel show the order.
const double k707 = 0.7071067811865476;
INSTANTIATE_TEST_SUITE_P(
    Clients, Routing,
    ::testing::Values(
        RouteCase{"StereoPwPlay", 2, {{1000, 0.4}, {1500, 0.4}}, {"pw-play", "--target", "jk_headphones"},
                  {{0, 1000, 0.4}, {1, 1500, 0.4}, {0, 1500, 0.0}, {1, 1000, 0.0}}},
        RouteCase{"StereoPaplay", 2, {{1000, 0.4}, {1500, 0.4}}, {"paplay", "-d", "jk_headphones"},
                  {{0, 1000, 0.4}, {1, 1500, 0.4}, {0, 1500, 0.0}, {1, 1000, 0.0}}},
        RouteCase{"EightChannelsPwPlay",
                  8,
                  {{400, 0.10}, {600, 0.11}, {800, 0.12}, {1000, 0.13}, {1200, 0.14}, {1400, 0.15}, {1600, 0.16},
                   {1800, 0.17}},
                  {"pw-play", "--target", "jk_headphones", "--channels", "8", "--channel-map", kEightChannels},
                  {{0, 400, 0.10},
                   {1, 600, 0.11},
                   {0, 800, 0.12 * k707},
                   {1, 800, 0.12 * k707},
                   {0, 1000, 0.0},
                   {1, 1000, 0.0},
                   {0, 1200, 0.14},
                   {1, 1400, 0.15},
                   {0, 1600, 0.16},
                   {1, 1800, 0.17},
                   {1, 400, 0.0},
                   {0, 600, 0.0}}}),
    [](const ::testing::TestParamInfo<RouteCase>& p) { return std::string(p.param.name); });

// ---- processing ----------------------------------------------------------------

// Writes live head records (yaw about the vertical axis) about every
// millisecond, as the control application's tracker does.
class HeadTracker {
 public:
  HeadTracker() {
    if (!block_.Init(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, nullptr) || !block_.GetPointer()) return;
    thread_ = std::thread([this] {
      volatile float* live = static_cast<JkSharedMemoryData_t*>(block_.GetPointer())->live.data;
      const auto start = std::chrono::steady_clock::now();
      for (unsigned tick = 0; !stop_.load(); ++tick) {
        const float yaw = yawDeg_.load();
        const float half = 0.5f * yaw * 0.017453292f;
        live[0] = static_cast<float>(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        live[1] = std::cos(half);
        live[2] = 0.0f;
        live[3] = 0.0f;
        live[4] = std::sin(half);
        live[5] = 1e-7f * static_cast<float>(tick % 1024u);  // a live sensor never repeats itself
        live[6] = 0.0f;
        live[7] = 0.0f;
        live[8] = 1.0f;
        live[9] = yaw;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~HeadTracker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool attached() const { return thread_.joinable(); }
  void setYaw(float degrees) { yawDeg_ = degrees; }

 private:
  CSharedMemoryFX block_;
  std::atomic<float> yawDeg_{0.0f};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PipeWireService, RenderedBalanceFollowsTheHeadPose) {
  HeadTracker tracker;
  ASSERT_TRUE(tracker.attached());
  ServiceOptions o;
  o.bypass = false;
  startService(o);
  const std::string source = file("centre.wav", tones(9.0, {{1000, 0.2}, {1000, 0.2}}), 2);
  // Ahead, then turned left, then right: the phantom centre moves to the
  // right ear, then to the left one.
  std::thread turn;
  const Recording r = record({"pw-play", "--target", "jk_headphones", source}, [&] {
    turn = std::thread([&] {
      std::this_thread::sleep_for(2500ms);
      tracker.setYaw(90.0f);
      std::this_thread::sleep_for(3000ms);
      tracker.setYaw(-90.0f);
    });
  });
  turn.join();
  ASSERT_TRUE(r.allFinite());
  const double leftTurnDb = 20.0 * std::log10(r.level(0, 1000, 4.0, 5.8) / r.level(1, 1000, 4.0, 5.8));
  const double rightTurnDb = 20.0 * std::log10(r.level(0, 1000, 7.2, 9.2) / r.level(1, 1000, 7.2, 9.2));
  EXPECT_GT(r.level(1, 1000, 4.0, 5.8), 0.01) << "the rendered tone is missing";
  // About -2.5 dB and +3 dB in the room the renderer starts with.
  EXPECT_LT(leftTurnDb, -1.0);
  EXPECT_GT(rightTurnDb, 1.0);
  EXPECT_GT(rightTurnDb - leftTurnDb, 3.0);
}

TEST_F(PipeWireService, GarbageFromAClientNeverReachesTheHeadphones) {
  ServiceOptions o;
  o.bypass = false;
  startService(o);
  // One second of NaN, infinities and huge values, then a clean tone.
  std::vector<float> data = tones(3.0, {{1000, 0.3}, {1000, 0.3}});
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -3e38f, 1e10f};
  for (std::size_t i = 0; i < 48000 * 2; ++i) data[i] = bad[i % std::size(bad)];
  const Recording r = record({"pw-play", "--target", "jk_headphones", file("garbage.wav", data, 2)});
  ASSERT_GT(r.seconds(), 3.0);
  EXPECT_TRUE(r.allFinite());
  EXPECT_TRUE(std::all_of(r.frames.begin(), r.frames.end(), [](float v) { return std::fabs(v) <= 1.0f; }));
  EXPECT_GT(r.level(0, 1000, 2.3, 3.2), 0.01) << "the tone after the garbage is not heard";
  EXPECT_TRUE(serviceRuns());
}

// ---- volume and mute --------------------------------------------------------------

TEST_F(PipeWireService, VolumeOfJkHeadphonesIsAppliedOnceAndMuteMutes) {
  startService({});
  const std::string jk = nodeId("jk_headphones");
  ASSERT_FALSE(jk.empty());
  const std::string source = file("tone.wav", tones(3.0, {{1000, 0.4}, {1500, 0.4}}), 2);
  ASSERT_EQ(run({"wpctl", "set-volume", jk, "0.5"}), 0);
  // The service mirrors the volume to the headphones.
  ASSERT_TRUE(eventually([&] {
    return output("wpctl get-volume " + nodeId("ci-headphones")).find("0.50") != std::string::npos;
  }));
  Recording r = record({"pw-play", "--target", "jk_headphones", source});
  // 0.5 on the mixer's cubic scale is 0.125: once 0.05, twice 0.00625.
  EXPECT_NEAR(r.level(0, 1000, 1.2, 3.0), 0.05, 0.005);
  EXPECT_NEAR(r.level(1, 1500, 1.2, 3.0), 0.05, 0.005);

  ASSERT_EQ(run({"wpctl", "set-mute", jk, "1"}), 0);
  ASSERT_TRUE(eventually([&] {
    return output("wpctl get-volume " + nodeId("ci-headphones")).find("MUTED") != std::string::npos;
  }));
  r = record({"pw-play", "--target", "jk_headphones", source});
  EXPECT_LT(r.level(0, 1000, 1.2, 3.0), 0.001);
}

// ---- device changes -------------------------------------------------------------

TEST_F(PipeWireService, SinkCreatedWhileRunningIsOfferedAndGoneWhenRemoved) {
  startService({});
  KeltoLoopRemoteClient client;
  auto offered = [&](const std::string& name) {
    try {
      const auto list = client.GetListOfRenderDevices();
      return std::find(list.begin(), list.end(), name) != list.end();
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_TRUE(eventually([&] { return offered("CI Headphones"); }));
  EXPECT_FALSE(offered("Jk Headphones"));
  createSink("usb-headset", "USB Headset");
  EXPECT_TRUE(eventually([&] { return offered("USB Headset"); }));
  ASSERT_EQ(run({"pw-cli", "destroy", nodeId("usb-headset")}), 0);
  EXPECT_TRUE(eventually([&] { return !offered("USB Headset"); }));
  EXPECT_TRUE(serviceRuns());
}

TEST_F(PipeWireService, AnotherDefaultOutputIsTurnedBackToJkHeadphonesWhenAskedTo) {
  createSink("usb-headset", "USB Headset");
  ServiceOptions o;
  o.alwaysVirtualDefault = true;
  startService(o);
  auto configuredDefault = [] { return output("pw-metadata 0 default.configured.audio.sink"); };
  ASSERT_EQ(run({"wpctl", "set-default", nodeId("usb-headset")}), 0);
  EXPECT_TRUE(eventually([&] { return configuredDefault().find("jk_headphones") != std::string::npos; }))
      << configuredDefault();
  EXPECT_TRUE(serviceRuns());
}

TEST_F(PipeWireService, RemovingThePlayingDeviceFallsBackAndPlaybackResumes) {
  createSink("usb-headset", "USB Headset");
  ServiceOptions o;
  o.device = "USB Headset";
  o.history = {"CI Headphones", "USB Headset"};
  startService(o);
  ASSERT_NE(output("pw-link -l").find("usb-headset:playback_FL"), std::string::npos);
  const std::string source = file("long.wav", tones(6.0, {{1000, 0.4}, {1500, 0.4}}), 2);
  std::thread unplug([&] {
    std::this_thread::sleep_for(1500ms);
    run({"pw-cli", "destroy", nodeId("usb-headset")});
  });
  const Recording r = record({"pw-play", "--target", "jk_headphones", source}, {});
  unplug.join();
  // Before: nothing on these headphones; after the fall-back and its 1.5 s of
  // silence: the tone.
  EXPECT_LT(r.level(0, 1000, 0.5, 1.5), 0.001);
  EXPECT_NEAR(r.level(0, 1000, 4.8, 6.2), 0.4, 0.01);
  EXPECT_NEAR(r.level(1, 1500, 4.8, 6.2), 0.4, 0.01);
  EXPECT_TRUE(serviceRuns());
}

// ---- one service per session; the daemon may come and go -------------------------

TEST_F(PipeWireService, SecondInstanceIsRefused) {
  startService({});
  const pid_t second = spawn({KELTO_SERVICE_PROGRAM}, (dir_ / "second.log").string());
  servicePids_.push_back(second);
  EXPECT_GT(waitFor(second, 20s), 0) << "the second instance did not refuse to start";
  const std::string nodes = output("pw-cli ls Node");
  std::size_t count = 0;
  for (std::size_t at = nodes.find("\"jk_headphones\""); at != std::string::npos;
       at = nodes.find("\"jk_headphones\"", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(serviceRuns());
}

TEST_F(PipeWireService, ComesBackAfterThePipeWireDaemonRestarts) {
  startService({});
  ASSERT_EQ(run({KELTO_SOURCE_DIR "/scripts/pw-session", "restart", dir_.string()}, 60s), 0);
  ASSERT_TRUE(eventually([] { return output("pw-link -l").find("keltoloop_output:output_FL") != std::string::npos; },
                         20s))
      << "playback did not come back";
  std::this_thread::sleep_for(1700ms);
  const Recording r =
      record({"pw-play", "--target", "jk_headphones", file("tone.wav", tones(3.0, {{1000, 0.4}, {1500, 0.4}}), 2)});
  EXPECT_NEAR(r.level(0, 1000, 1.2, 3.0), 0.4, 0.01);
  EXPECT_NEAR(r.level(1, 1500, 1.2, 3.0), 0.4, 0.01);
  EXPECT_TRUE(serviceRuns());
  std::ifstream log(dir_ / "service.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("PipeWire went away"), std::string::npos);
}

}  // namespace
