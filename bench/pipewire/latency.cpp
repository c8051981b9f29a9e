// The path through "Jk Headphones" against a direct stream in the same graph,
// on a private PipeWire session per case (scripts/pw-session) whose quantum is
// also the service's buffer size. The probe (src/service/tests/e2e/
// paired_probe.h) plays on both paths in the same graph cycles and records the
// headphones' monitor.
//
// BM_JkLatency: how much later an impulse arrives through "Jk Headphones"
// than straight to the headphones, over 40 pairs, with the service's DSP
// bypassed or on, alone or while another client asks the graph for shorter
// cycles. Counters (frames at 48 kHz): added (median), added_min, added_max,
// added_quanta (median in quanta), pairs, heard_direct, heard_jk.
//
// BM_JkDropouts: dropouts per minute straight to the headphones, through
// "Jk Headphones" and through the virtual sink a user would take instead,
// PipeWire's own loopback (pw-loopback as shipped, a stereo Audio/Sink whose
// output goes to the headphones' FLC and FRC channels), all three in the
// same graph at quantum 64 to 1024, with the service's DSP bypassed or on,
// on a quiet machine or with a busy loop on half the processors (ordinary
// priority).
// - DSP bypassed: a minute of a frame counter on the three paths at once
//   (the ramp): drops_direct, drops_jk and drops_loopback (breaks of the
//   count per minute); drops_jk_extra and drops_loopback_extra (breaks with
//   no direct break near them: the path's dropouts beyond the direct
//   client's), and of those drops_jk_own and drops_loopback_own (not next to
//   a cycle the path's own client was late in either); each path's delay
//   behind the direct one (delay_median, delay_max; loopback_delay_median,
//   loopback_delay_max; in frames).
// - DSP on: half a minute of a 250 Hz tone on each path in turn, the
//   service and the loopback running throughout: drops_direct, drops_jk and
//   drops_loopback (stretches of digital silence of 1 ms or more amid the
//   tone, per minute); the delay is BM_JkLatency's.
// Both: missed_cycles, what the service's fill control counted meanwhile
// (-1 when it logs no counters).
//
// KELTO_BENCH_SERVICE names another KeltoLoop program to measure (another
// build's, to compare two in one run); unset, this build's.
#include <benchmark/benchmark.h>

#include "paired_probe.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace probe = kelto::test::probe;
using namespace std::chrono_literals;

int runCommand(const std::string& command) { return std::system(command.c_str()); }

std::string links() {
  std::string out;
  if (std::FILE* p = ::popen("pw-link -l 2>/dev/null", "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}
bool serviceLinked() { return links().find("keltoloop_output:output_FL") != std::string::npos; }
bool peerLinked() { return links().find("peer_loopback_output:output_FLC") != std::string::npos; }

// The virtual sink of PipeWire's own loopback in a session with a peer.
constexpr const char* kPeerSink = "peer_loopback";

// A private session with KeltoLoop playing on its null sink "ci-headphones";
// with `peer`, the headphones have the channels FL FR FLC FRC and
// pw-loopback plays its sink "peer_loopback" on FLC and FRC.
class Session {
 public:
  Session(int quantum, bool dsp, bool peer = false) {
    char tmpl[] = "/tmp/kelto-latency-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const fs::path root = dir_ / "root";
    const fs::path home = dir_ / "home";
    fs::create_directories(root / "tmp");
    fs::create_directories(home / "Library/Preferences/Kelto Preferences");
    std::ofstream(home / "Library/Preferences/Kelto Preferences/KeltoLoop.Preferences")
        << "KeltoLoopPreferences:\n  Device: \"\"\n  SampleRate: 48000\n  BufferSize: " << quantum
        << "\n  Mute: false\n  BypassAPOProcessing: " << (dsp ? "false" : "true") << "\n  DeviceHistory: []\n";
    const std::string session = (dir_ / "pw").string();
    const std::string headphones = peer ? "PW_SESSION_HEADPHONES='FL FR FLC FRC' " : "";
    if (runCommand(headphones + "PW_SESSION_QUANTUM=" + std::to_string(quantum) + " " KELTO_SOURCE_DIR
                   "/scripts/pw-session start " + session) != 0) {
      error_ = "the private PipeWire session did not start";
      return;
    }
    started_ = true;
    std::ifstream env(session + "/env");
    for (std::string line; std::getline(env, line);)
      if (auto eq = line.find('='); eq != std::string::npos)
        ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    ::setenv("KELTO_ROOT", root.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KELTO_IPC_NAMESPACE", ("latency" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("KELTO_AUDIO_BACKEND", "pipewire", 1);
    ::setenv("KELTO_LOG_STDERR", "1", 1);
    if (dsp) {
      // The DSP library where the service looks for it, with the renderer on
      // (no installer ran).
      const fs::path apo = root / "Library/Application Support/Kelto/KeltoJk";
      fs::create_directories(apo);
      fs::create_symlink(KELTO_APO_LIBRARY, apo / fs::path(KELTO_APO_LIBRARY).filename());
      fs::create_symlink(KELTO_SHELL_LIBRARY, apo / fs::path(KELTO_SHELL_LIBRARY).filename());
      const std::string key = "'HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General'";
      const std::string tool = std::string(KELTO_DEFAULTS_TOOL) + " write group.Kelto.Quor.Defaults " + key;
      if (runCommand(tool + " Param2 -double 0") != 0 || runCommand(tool + " Param2040 -double 1") != 0) {
        error_ = "cannot switch the renderer on";
        return;
      }
    }
    service_ = ::fork();
    if (service_ == 0) {
      std::freopen((session + "/service.log").c_str(), "w", stderr);
      const char* program = std::getenv("KELTO_BENCH_SERVICE");
      if (!program || !*program) program = KELTO_SERVICE_PROGRAM;
      ::execl(program, program, nullptr);
      ::_exit(127);
    }
    if (peer) {
      loopback_ = ::fork();
      if (loopback_ == 0) {
        std::freopen((session + "/loopback.log").c_str(), "w", stderr);
        const std::string capture = std::string("media.class=Audio/Sink node.name=") + kPeerSink +
                                    " node.description=Loopback audio.position=[FL,FR]";
        ::execlp("pw-loopback", "pw-loopback", "-n", "peer-loopback", "--capture-props", capture.c_str(),
                 "--playback-props",
                 "node.name=peer_loopback_output target.object=ci-headphones node.dont-reconnect=true "
                 "audio.position=[FLC,FRC]",
                 nullptr);
        ::_exit(127);
      }
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto ready = [peer] { return serviceLinked() && (!peer || peerLinked()); };
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    if (!serviceLinked()) {
      error_ = "the service's output was not linked";
      return;
    }
    if (!ready()) {
      error_ = "pw-loopback's output was not linked";
      return;
    }
    std::this_thread::sleep_for(2s);  // past the 1.5 s of silence of a start
  }
  ~Session() {
    for (const pid_t pid : {loopback_, service_})
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    if (started_) runCommand(KELTO_SOURCE_DIR "/scripts/pw-session stop " + (dir_ / "pw").string());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const std::string& error() const { return error_; }
  fs::path log() const { return dir_ / "pw" / "service.log"; }

 private:
  fs::path dir_;
  bool started_ = false;
  pid_t service_ = -1;
  pid_t loopback_ = -1;
  std::string error_;
};

void BM_JkLatency(benchmark::State& state) {
  const int quantum = static_cast<int>(state.range(0));
  const bool dsp = state.range(1) != 0;
  pw_init(nullptr, nullptr);
  Session session(quantum, dsp);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  probe::Options options;
  options.signal = probe::Signal::impulses;
  options.seconds = 11.0;
  options.otherLatencyFrames = static_cast<std::uint32_t>(state.range(2));
  probe::Impulses result;
  for (auto _ : state) result = probe::compareImpulses(probe::run(options));
  std::vector<std::int64_t> added = result.added;
  std::sort(added.begin(), added.end());
  const double median = added.empty() ? -1.0 : static_cast<double>(added[added.size() / 2]);
  state.counters["added"] = median;
  state.counters["added_min"] = added.empty() ? -1.0 : static_cast<double>(added.front());
  state.counters["added_max"] = added.empty() ? -1.0 : static_cast<double>(added.back());
  state.counters["added_quanta"] = median / quantum;
  state.counters["pairs"] = static_cast<double>(added.size());
  state.counters["heard_direct"] = static_cast<double>(result.heardDirect);
  state.counters["heard_jk"] = static_cast<double>(result.heardJk);
}
// Arguments: the quantum (also the service's buffer size), the DSP (0
// bypassed, 1 on), and the cycle another client asks for (0: no other client).
BENCHMARK(BM_JkLatency)
    ->ArgsProduct({{128, 256, 512, 1024}, {0, 1}, {0, 128}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The fill-control counters in the newest line the service logged; -1 when
// there is none.
struct FillCounters {
  long long drops = -1, overtakes = -1, misses = -1;
};

FillCounters loggedCounters(const fs::path& log) {
  FillCounters c;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("live ring: drops ");
    if (at != std::string::npos)
      std::sscanf(line.c_str() + at, "live ring: drops %lld (+%*d), overtakes %lld (+%*d), misses %lld", &c.drops,
                  &c.overtakes, &c.misses);
  }
  return c;
}

void BM_JkDropouts(benchmark::State& state) {
  const int quantum = static_cast<int>(state.range(0));
  const bool dsp = state.range(1) != 0;
  pw_init(nullptr, nullptr);
  Session session(quantum, dsp, true);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  // Ordinary work on half the processors while the benchmark runs.
  std::optional<probe::BusyProcessors> busy;
  if (state.range(2) != 0)
    busy.emplace(std::max(1u, std::thread::hardware_concurrency() / 2), probe::BusyProcessors::Priority::ordinary);
  const FillCounters before = loggedCounters(session.log());
  for (auto _ : state) {
    if (!dsp) {
      probe::Options options;
      options.signal = probe::Signal::ramp;
      options.seconds = 60.0;
      options.peer = kPeerSink;
      const probe::Capture capture = probe::run(options);
      const double minutes = static_cast<double>(capture.frameCount()) / probe::kRate / 60.0;
      auto perMinute = [minutes](std::size_t n) { return minutes > 0 ? static_cast<double>(n) / minutes : -1.0; };
      const std::size_t window = 4 * static_cast<std::size_t>(quantum);
      const probe::Holes jk = probe::compareRamps(capture, window, probe::kJkPath);
      const probe::Holes loopback = probe::compareRamps(capture, window, probe::kPeerPath);
      state.counters["drops_direct"] = perMinute(jk.direct);
      state.counters["drops_jk"] = perMinute(jk.path);
      state.counters["drops_jk_extra"] = perMinute(jk.own + jk.late);
      state.counters["drops_jk_own"] = perMinute(jk.own);
      state.counters["drops_loopback"] = perMinute(loopback.path);
      state.counters["drops_loopback_extra"] = perMinute(loopback.own + loopback.late);
      state.counters["drops_loopback_own"] = perMinute(loopback.own);
      state.counters["delay_median"] = static_cast<double>(jk.delayMedian);
      state.counters["delay_max"] = static_cast<double>(jk.delayMax);
      state.counters["loopback_delay_median"] = static_cast<double>(loopback.delayMedian);
      state.counters["loopback_delay_max"] = static_cast<double>(loopback.delayMax);
    } else {
      const char* const names[] = {"drops_direct", "drops_jk", "drops_loopback"};
      for (const int path : {probe::kDirectPath, probe::kJkPath, probe::kPeerPath}) {
        probe::Options options;
        options.signal = probe::Signal::tone;
        options.toneOn = path;
        options.seconds = 30.0;
        options.peer = kPeerSink;
        const probe::Capture capture = probe::run(options);
        const double minutes = static_cast<double>(capture.frameCount()) / probe::kRate / 60.0;
        const double perMinute =
            minutes > 0 ? static_cast<double>(probe::dropouts(capture, probe::kRate / 1000)) / minutes : -1.0;
        state.counters[names[path]] = perMinute;
      }
    }
  }
  std::this_thread::sleep_for(1500ms);  // the service logs its counters once a second
  const FillCounters after = loggedCounters(session.log());
  state.counters["missed_cycles"] =
      after.misses < 0 ? -1.0 : static_cast<double>(after.misses - std::max(before.misses, 0LL));
}
// Arguments: the quantum (also the service's buffer size), the DSP (0
// bypassed, 1 on), and a busy loop on half the processors (0 none, 1 one).
BENCHMARK(BM_JkDropouts)
    ->ArgsProduct({{64, 128, 256, 512, 1024}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
