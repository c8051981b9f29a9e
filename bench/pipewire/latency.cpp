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
// BM_JkPaired: a minute of a frame counter on both paths (DSP bypassed):
// holes_direct and holes_jk (breaks of the count on each path), holes_jk_only
// (Jk breaks with no direct break near them: what the Jk path loses on its
// own; holes_jk_late, those next to a cycle in which the probe's own Jk
// client was late, are not among them), the Jk path's delay frame by frame
// (delay_min, delay_median, delay_max, at_median: share of the frames at the
// median), and what the service's fill control counted meanwhile (fill_drops,
// fill_overtakes: its own faults; missed_cycles: cycles the machine did not
// run one of its streams in; -1 when the service logs no counters). The
// design: one quantum of delay, no hole of its own.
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
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace probe = kelto::test::probe;
using namespace std::chrono_literals;

int runCommand(const std::string& command) { return std::system(command.c_str()); }

bool serviceLinked() {
  std::string out;
  if (std::FILE* p = ::popen("pw-link -l 2>/dev/null", "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out.find("keltoloop_output:output_FL") != std::string::npos;
}

// A private session with KeltoLoop playing on its null sink "ci-headphones".
class Session {
 public:
  Session(int quantum, bool dsp) {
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
    if (runCommand("PW_SESSION_QUANTUM=" + std::to_string(quantum) + " " KELTO_SOURCE_DIR "/scripts/pw-session start " +
                   session) != 0) {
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
      ::execl(KELTO_SERVICE_PROGRAM, KELTO_SERVICE_PROGRAM, nullptr);
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!serviceLinked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    if (!serviceLinked()) {
      error_ = "the service's output was not linked";
      return;
    }
    std::this_thread::sleep_for(2s);  // past the 1.5 s of silence of a start
  }
  ~Session() {
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      ::waitpid(service_, nullptr, 0);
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

void BM_JkPaired(benchmark::State& state) {
  const int quantum = static_cast<int>(state.range(0));
  pw_init(nullptr, nullptr);
  Session session(quantum, false);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  probe::Options options;
  options.signal = probe::Signal::ramp;
  options.seconds = 60.0;
  options.otherLatencyFrames = static_cast<std::uint32_t>(state.range(1));
  FillCounters before;
  options.atCaptureStart = [&] { before = loggedCounters(session.log()); };
  probe::Holes holes;
  double seconds = 0.0;
  for (auto _ : state) {
    const probe::Capture capture = probe::run(options);
    seconds = static_cast<double>(capture.frames.size() / 2) / probe::kRate;
    holes = probe::compareRamps(capture, 4 * static_cast<std::size_t>(quantum));
  }
  std::this_thread::sleep_for(1500ms);  // the service logs its counters once a second
  const FillCounters after = loggedCounters(session.log());
  auto during = [](long long a, long long b) { return a < 0 ? -1.0 : static_cast<double>(a - std::max(b, 0LL)); };
  state.counters["seconds"] = seconds;
  state.counters["holes_direct"] = static_cast<double>(holes.direct);
  state.counters["holes_jk"] = static_cast<double>(holes.jk);
  state.counters["holes_jk_only"] = static_cast<double>(holes.jkOnly);
  state.counters["holes_jk_late"] = static_cast<double>(holes.jkLate);
  state.counters["delay_min"] = static_cast<double>(holes.delayMin);
  state.counters["delay_median"] = static_cast<double>(holes.delayMedian);
  state.counters["delay_max"] = static_cast<double>(holes.delayMax);
  state.counters["at_median"] = holes.atMedian;
  state.counters["fill_drops"] = during(after.drops, before.drops);
  state.counters["fill_overtakes"] = during(after.overtakes, before.overtakes);
  state.counters["missed_cycles"] = during(after.misses, before.misses);
}
// Arguments: the quantum, and the cycle another client asks for (0: none).
BENCHMARK(BM_JkPaired)->Args({256, 0})->Args({256, 128})->Args({1024, 128})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
