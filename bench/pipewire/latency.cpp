// Impulse latency through "Jk Headphones" against the direct path, on a
// private PipeWire session per quantum (scripts/pw-session) with KeltoLoop
// running unprocessed. One process plays an impulse every 0.25 s, first to the
// headphones directly, then into "Jk Headphones", and captures the
// headphones' monitor; both streams read the graph clock, so a latency is the
// clock position where the impulse came back minus where it was sent.
// Counters (frames at 48 kHz, medians of 40 impulses): direct, jk, added
// (= jk - direct) and added_max; "lost" counts impulses never seen.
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
  pw_stream* out = nullptr;
  pw_stream* in = nullptr;
  spa_hook outListener{}, inListener{};
  std::atomic<std::int64_t> sentAt{-1};  // clock position of the last impulse sent
  std::int64_t nextSend = 0;
  std::atomic<int> sent{0};
  std::vector<std::int64_t> latencies;  // data thread until done
  std::atomic<bool> done{false};
  bool armed = false;

  static std::int64_t now(pw_stream* s) {
    pw_time t{};
    pw_stream_get_time_n(s, &t, sizeof t);
    return t.ticks;
  }

  void play() {
    pw_buffer* b = pw_stream_dequeue_buffer(out);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    auto* p = static_cast<float*>(d.data);
    std::uint32_t frames = d.maxsize / 8;
    if (b->requested) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
    std::memset(p, 0, frames * 8);
    const std::int64_t t = now(out);
    if (!armed && sent < kImpulses && t >= nextSend) {
      p[0] = p[1] = 0.9f;
      sentAt = t;
      armed = true;
      ++sent;
      nextSend = t + kSpacing;
    }
    d.chunk->offset = 0;
    d.chunk->stride = 8;
    d.chunk->size = frames * 8;
    pw_stream_queue_buffer(out, b);
  }

  void capture() {
    pw_buffer* b = pw_stream_dequeue_buffer(in);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    const auto* p = static_cast<const float*>(d.data);
    const std::uint32_t frames = d.chunk->size / 8;
    const std::int64_t t = now(in);
    if (armed && p) {
      for (std::uint32_t i = 0; i < frames; ++i)
        if (p[2 * i] > 0.45f) {
          latencies.push_back(t + i - sentAt.load());
          armed = false;
          break;
        }
      if (armed && t - sentAt.load() > kSpacing - 2048) armed = false;  // lost
    }
    if (sent >= kImpulses && !armed) done = true;
    pw_stream_queue_buffer(in, b);
  }
};

pw_stream* makeStream(pw_core* core, Probe* probe, bool playback, const char* target, spa_hook* hook) {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           playback ? "Playback" : "Capture", PW_KEY_TARGET_OBJECT, target, nullptr);
  if (!playback) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  pw_properties_set(props, "channelmix.upmix", "false");
  pw_stream* s = pw_stream_new(core, playback ? "latency-probe-out" : "latency-probe-in", props);
  static pw_stream_events outEvents{}, inEvents{};
  outEvents.version = inEvents.version = PW_VERSION_STREAM_EVENTS;
  outEvents.process = [](void* d) { static_cast<Probe*>(d)->play(); };
  inEvents.process = [](void* d) { static_cast<Probe*>(d)->capture(); };
  pw_stream_add_listener(s, hook, playback ? &outEvents : &inEvents, probe);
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

// Latencies of the impulses played to `target` that came back.
std::vector<std::int64_t> measure(const char* target) {
  pw_init(nullptr, nullptr);
  Probe probe;
  probe.loop = pw_thread_loop_new("latency-probe", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(probe.loop), nullptr, 0);
  pw_thread_loop_start(probe.loop);
  pw_thread_loop_lock(probe.loop);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core) {
    probe.in = makeStream(core, &probe, false, "ci-headphones", &probe.inListener);
    probe.out = makeStream(core, &probe, true, target, &probe.outListener);
  }
  pw_thread_loop_unlock(probe.loop);
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::this_thread::sleep_for(500ms);
  while (core && !probe.done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  pw_thread_loop_lock(probe.loop);
  if (probe.out) pw_stream_destroy(probe.out);
  if (probe.in) pw_stream_destroy(probe.in);
  if (core) pw_core_disconnect(core);
  pw_thread_loop_unlock(probe.loop);
  pw_thread_loop_stop(probe.loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(probe.loop);
  return probe.latencies;
}

std::int64_t median(std::vector<std::int64_t> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int runScript(const std::string& command) { return std::system(command.c_str()); }

void BM_JkHeadphonesLatency(benchmark::State& state) {
  const int quantum = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/kelto-latency-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "root/tmp");
  fs::create_directories(dir / "home/Library/Preferences/Kelto Preferences");
  std::ofstream(dir / "home/Library/Preferences/Kelto Preferences/KeltoLoop.Preferences")
      << "KeltoLoopPreferences:\n  Device: \"\"\n  SampleRate: 48000\n  BufferSize: " << quantum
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

  std::vector<std::int64_t> direct, jk;
  for (auto _ : state) {
    direct = measure("ci-headphones");
    jk = measure("jk_headphones");
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  runScript(KELTO_SOURCE_DIR "/scripts/pw-session stop " + session);
  fs::remove_all(dir);

  const std::int64_t d = median(direct), j = median(jk);
  std::int64_t worst = 0;
  for (std::int64_t v : jk) worst = std::max(worst, v - d);
  state.counters["direct"] = static_cast<double>(d);
  state.counters["jk"] = static_cast<double>(j);
  state.counters["added"] = static_cast<double>(j - d);
  state.counters["added_max"] = static_cast<double>(worst);
  state.counters["lost"] = static_cast<double>(kImpulses - static_cast<int>(jk.size()));
}
BENCHMARK(BM_JkHeadphonesLatency)->Arg(128)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
