// Latency that "Jk Headphones" adds, on a private PipeWire session per
// quantum (scripts/pw-session) with KeltoLoop running unprocessed. One process
// sends an impulse every 0.25 s on two streams in the same graph cycle: one
// straight to the headphones (left), one into "Jk Headphones" (right, which
// the service plays on the right), and captures the headphones' monitor.
// Counters (frames at 48 kHz over 40 impulse pairs): added (median of right
// minus left arrival), added_max, at_median (pairs at the median), pairs,
// heard_direct and heard_jk (impulses captured on each path). One buffer of
// the service is the design: what the sink takes in one cycle is played in
// the next.
#include <benchmark/benchmark.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kImpulses = 40;
constexpr std::int64_t kSpacing = 12000;

struct Probe {
  pw_thread_loop* loop = nullptr;
  pw_stream* direct = nullptr;  // to the headphones, left channel
  pw_stream* jk = nullptr;      // into "Jk Headphones", right channel
  pw_stream* in = nullptr;      // the headphones' monitor
  spa_hook directListener{}, jkListener{}, inListener{};
  // Data thread only.
  std::int64_t nextSend[2] = {0, 0};
  int sent[2] = {0, 0};
  std::int64_t captured = 0;  // frames captured so far
  std::vector<std::int64_t> seen[2];
  std::atomic<bool> done{false};

  static std::int64_t ticks(pw_stream* s) {
    pw_time t{};
    pw_stream_get_time_n(s, &t, sizeof t);
    return t.ticks;
  }

  // Both streams put their impulse at the start of the first cycle at or past
  // the same clock position, so they leave in the same cycle.
  void play(int which) {
    pw_stream* s = which == 0 ? direct : jk;
    pw_buffer* b = pw_stream_dequeue_buffer(s);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    auto* p = static_cast<float*>(d.data);
    std::uint32_t frames = d.maxsize / 8;
    if (b->requested) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
    std::memset(p, 0, frames * 8);
    // The service fades the sound out and in at runs of digital silence
    // (dropouts), which would swallow a lone impulse: the path into "Jk
    // Headphones" carries a faint square wave under the impulses.
    if (which == 1)
      for (std::uint32_t i = 0; i < frames; ++i) p[2 * i + 1] = (i & 1) ? 1e-4f : -1e-4f;
    const std::int64_t t = ticks(s);
    if (sent[which] < kImpulses && t >= nextSend[which]) {
      if (nextSend[which] == 0) {
        nextSend[which] = (t / kSpacing + 2) * kSpacing;  // a common start for both
      } else {
        p[which] = 0.9f;
        ++sent[which];
        nextSend[which] += kSpacing;
      }
    }
    d.chunk->offset = 0;
    d.chunk->stride = 8;
    d.chunk->size = frames * 8;
    pw_stream_queue_buffer(s, b);
  }

  void capture() {
    pw_buffer* b = pw_stream_dequeue_buffer(in);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    const auto* p = static_cast<const float*>(d.data);
    const std::uint32_t frames = d.chunk->size / 8;
    for (std::uint32_t i = 0; p && i < frames; ++i)
      for (int c = 0; c < 2; ++c)
        if (p[2 * i + c] > 0.45f && (seen[c].empty() || captured + i - seen[c].back() > kSpacing / 2))
          seen[c].push_back(captured + i);
    captured += frames;
    if (sent[0] >= kImpulses && sent[1] >= kImpulses && captured > nextSend[0]) done = true;
    pw_stream_queue_buffer(in, b);
  }
};

pw_stream* makeStream(pw_core* core, Probe* probe, int role, const char* target, spa_hook* hook,
                      int cycleFrames) {
  const bool playback = role != 2;
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           playback ? "Playback" : "Capture", PW_KEY_TARGET_OBJECT, target, nullptr);
  if (cycleFrames > 0) pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/48000", cycleFrames);
  if (!playback) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  pw_stream* s = pw_stream_new(core, "latency-probe", props);
  static pw_stream_events events[3]{};
  for (auto& e : events) e.version = PW_VERSION_STREAM_EVENTS;
  events[0].process = [](void* d) { static_cast<Probe*>(d)->play(0); };
  events[1].process = [](void* d) { static_cast<Probe*>(d)->play(1); };
  events[2].process = [](void* d) { static_cast<Probe*>(d)->capture(); };
  pw_stream_add_listener(s, hook, &events[role], probe);
  std::uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = 48000;
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(s, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                 PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  return s;
}

// For each impulse pair: how much later the one through "Jk Headphones"
// arrived than the direct one.
std::vector<std::int64_t> measure(int cycleFrames, std::size_t* heardDirect, std::size_t* heardJk) {
  pw_init(nullptr, nullptr);
  Probe probe;
  probe.loop = pw_thread_loop_new("latency-probe", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(probe.loop), nullptr, 0);
  pw_thread_loop_start(probe.loop);
  pw_thread_loop_lock(probe.loop);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core) {
    probe.in = makeStream(core, &probe, 2, "ci-headphones", &probe.inListener, cycleFrames);
    probe.direct = makeStream(core, &probe, 0, "ci-headphones", &probe.directListener, cycleFrames);
    probe.jk = makeStream(core, &probe, 1, "jk_headphones", &probe.jkListener, cycleFrames);
  }
  pw_thread_loop_unlock(probe.loop);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (core && !probe.done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  pw_thread_loop_lock(probe.loop);
  for (pw_stream* s : {probe.direct, probe.jk, probe.in})
    if (s) pw_stream_destroy(s);
  if (core) pw_core_disconnect(core);
  pw_thread_loop_unlock(probe.loop);
  pw_thread_loop_stop(probe.loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(probe.loop);
  *heardDirect = probe.seen[0].size();
  *heardJk = probe.seen[1].size();
  std::vector<std::int64_t> added;
  for (std::int64_t d : probe.seen[0])
    for (std::int64_t j : probe.seen[1])
      if (j >= d && j - d < kSpacing / 2) {
        added.push_back(j - d);
        break;
      }
  return added;
}

std::int64_t median(std::vector<std::int64_t> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int runScript(const std::string& command) { return std::system(command.c_str()); }

void BM_JkHeadphonesLatency(benchmark::State& state) {
  const int quantum = static_cast<int>(state.range(0));
  const int serviceRate = static_cast<int>(state.range(1));
  const int probeCycle = static_cast<int>(state.range(2));
  char tmpl[] = "/tmp/kelto-latency-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "root/tmp");
  fs::create_directories(dir / "home/Library/Preferences/Kelto Preferences");
  std::ofstream(dir / "home/Library/Preferences/Kelto Preferences/KeltoLoop.Preferences")
      << "KeltoLoopPreferences:\n  Device: \"\"\n  SampleRate: " << serviceRate << "\n  BufferSize: " << quantum
      << "\n  Mute: false\n  BypassAPOProcessing: true\n  DeviceHistory: []\n";
  const std::string session = (dir / "pw").string();
  if (runScript("PW_SESSION_QUANTUM=" + std::to_string(quantum) + " " KELTO_SOURCE_DIR "/scripts/pw-session start " +
                session) != 0) {
    state.SkipWithError("the private PipeWire session did not start");
    return;
  }
  std::ifstream env(session + "/env");
  for (std::string line; std::getline(env, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  ::setenv("KELTO_ROOT", (dir / "root").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("KELTO_IPC_NAMESPACE", ("latency" + std::to_string(::getpid())).c_str(), 1);
  ::setenv("KELTO_AUDIO_BACKEND", "pipewire", 1);
  const pid_t service = ::fork();
  if (service == 0) {
    std::freopen((session + "/service.log").c_str(), "w", stderr);
    ::execl(KELTO_SERVICE_PROGRAM, KELTO_SERVICE_PROGRAM, nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(4s);  // linked, and past the 1.5 s of silence of a start

  std::vector<std::int64_t> added;
  std::size_t heardDirect = 0, heardJk = 0;
  for (auto _ : state) added = measure(probeCycle, &heardDirect, &heardJk);
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  runScript(KELTO_SOURCE_DIR "/scripts/pw-session stop " + session);
  fs::remove_all(dir);

  std::int64_t worst = 0, atMedian = 0;
  for (std::int64_t v : added) {
    worst = std::max(worst, v);
    if (v == median(added)) ++atMedian;
  }
  state.counters["added"] = static_cast<double>(median(added));
  state.counters["added_max"] = static_cast<double>(worst);
  state.counters["at_median"] = static_cast<double>(atMedian);
  state.counters["pairs"] = static_cast<double>(added.size());
  // Impulses captured on each path: tells a broken path from a slow one.
  state.counters["heard_direct"] = static_cast<double>(heardDirect);
  state.counters["heard_jk"] = static_cast<double>(heardJk);
}
// Arguments: the session's quantum (also the service's buffer size), the
// service's sample rate (the graph runs at 48 kHz), and the cycle the probe
// asks for (0: none; smaller than the buffer size, it makes the graph run
// smaller cycles than the service's buffers, as another desktop client may).
BENCHMARK(BM_JkHeadphonesLatency)
    ->Args({128, 48000, 0})
    ->Args({256, 48000, 0})
    ->Args({512, 48000, 0})
    ->Args({1024, 48000, 0})
    ->Args({512, 44100, 0})
    ->Args({512, 48000, 256})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
