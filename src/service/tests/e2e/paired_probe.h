// A client that compares the path through "Jk Headphones" with a direct one
// in the same graph. Two playback streams send the same signal in the same
// graph cycles: one straight to the headphones (left channel), one into "Jk
// Headphones" (right channel, which the service, with its DSP bypassed, plays
// on the right); a capture stream records the headphones' monitor. A third
// stream may play into another program's virtual sink (Options::peer), whose
// output reaches the headphones on a channel of its own.
//
// Signals:
// - ramp: every frame carries its position in the graph's clock (modulo
//   kRampPeriod), so each captured frame says which frame of the graph it
//   was sent in. A hole (frames lost, or silence put in) breaks the count;
//   the difference of the two channels' counts is the Jk path's delay, frame
//   for frame. Needs the DSP bypassed (the path is then bit-exact).
// - impulses: the direct stream sends an impulse every kImpulseSpacing frames
//   and the Jk stream half a spacing later, each at an exact frame of the
//   graph's clock; the delay is taken from where each arrives. Works with
//   the DSP on too (the Jk impulse then arrives rendered, on both sides).
// - tone: one of the paths plays a 250 Hz tone at 0.25 (Options::toneOn),
//   the others silence; a dropout is a stretch of digital silence on every
//   channel amid the tone. Works with the DSP on too, one path at a time.
//
// Each player lives on its own thread (its own PipeWire context), so that it
// can be made to stall in some cycles without delaying the other or the
// recorder.
// Holes are compared, not timed: a hole of the Jk path counts only when the
// direct path has none near it, so a probe or graph that falls behind under
// load (which tears both paths) decides nothing.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace kelto::test::probe {

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kRampPeriod = 16384;      // frames before the count repeats
constexpr float kRampScale = 1.0f / 32768.0f;     // count n plays as (n + 1) * scale: never 0, exact in float
constexpr std::int64_t kImpulseSpacing = 12000;  // 0.25 s
constexpr double kLateFraction = 0.8;            // of a cycle: a client that delivers later is late

// The paths, by the channel of the capture that carries each.
constexpr int kDirectPath = 0;
constexpr int kJkPath = 1;
constexpr int kPeerPath = 2;

enum class Signal { ramp, impulses, tone };
constexpr double kToneHz = 250.0;
constexpr float kToneLevel = 0.25f;

struct Options {
  Signal signal = Signal::ramp;
  int toneOn = kDirectPath;  // tone: the path that plays it
  double seconds = 10.0;
  const char* headphones = "ci-headphones";
  const char* jk = "jk_headphones";
  // A third path (nullptr: none): a stereo virtual sink of another program,
  // whose output plays on the headphones' FLC and FRC channels, which
  // nothing else plays on (PipeWire spreads a stereo stream onto neither);
  // the headphones must have them (FL FR FLC FRC). Its player sends on its
  // first channel, so the sink's output carries the signal on FLC, the
  // capture's third channel. It plays ramps and tones, and stalls where the
  // Jk client does; with impulses, silence.
  const char* peer = nullptr;
  // Another client that plays silence into the headphones while the probe
  // runs and asks the graph for cycles of this many frames (0: none).
  std::uint32_t otherLatencyFrames = 0;
  // The Jk client stalls in every stallEvery-th cycle (0: never) for this
  // part of the cycle before it hands its buffer over. With bothStall, the
  // direct client stalls too, in the same cycles of the graph (counted while
  // the capture runs), so that both paths meet the same late cycles.
  std::uint32_t stallEvery = 0;
  double stallFraction = 0.0;
  bool bothStall = false;
  // Called once every stream has run for a while, right before the capture.
  std::function<void()> atCaptureStart;
};

struct Capture {
  // Interleaved frames of `channels` channels (left direct, right Jk; with a
  // peer, FLC the peer's path and FRC), frame i captured in graph frame
  // firstGraphFrame + i; cycles the recorder missed stay silent.
  std::vector<float> frames;
  unsigned channels = 2;
  std::int64_t firstGraphFrame = 0;
  std::vector<std::int64_t> directSent, jkSent;  // impulses: graph frames they were sent at
  // Graph frames of cycles a player delivered late in.
  std::vector<std::int64_t> directLate, jkLate, peerLate;
  bool linked = false;  // every stream got to streaming

  std::size_t frameCount() const { return frames.size() / channels; }
  float at(std::size_t frame, int channel) const {
    return frames[frame * channels + static_cast<std::size_t>(channel)];
  }
};

namespace detail {

// Graph frames since `origin` at the cycle time `nanos` of the graph's clock;
// cycles are whole frames apart, so rounding gives the exact frame.
inline std::int64_t graphFrame(std::uint64_t nanos, std::uint64_t origin) {
  const long double d = static_cast<long double>(nanos) - static_cast<long double>(origin);
  return static_cast<std::int64_t>(std::llround(d * kRate / 1e9L));
}

struct Shared {
  Options options;
  std::atomic<std::uint64_t> origin{0};  // cycle time both players count from
  std::atomic<bool> stop{false};
  std::atomic<bool> capturing{false};
  std::atomic<int> streaming{0};

  std::uint64_t originFor(std::uint64_t now) {
    std::uint64_t expected = 0;
    origin.compare_exchange_strong(expected, now);
    return origin.load();
  }
};

struct Player {
  Shared* shared = nullptr;
  int path = kDirectPath;
  int channel = 0;  // of its own stream, the one that carries the signal
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool stalls = false;
  std::uint64_t cycles = 0;
  std::vector<std::int64_t> sent;  // data thread until the probe stops
  std::vector<std::int64_t> late;  // graph frames of cycles it delivered late in (capacity set beforehand)
  std::int64_t nextImpulse = -1;
  std::int64_t lastNow = 0;

  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    auto* p = static_cast<float*>(d.data);
    std::uint32_t frames = d.maxsize / 8;
    if (b->requested) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
    pw_time t{};
    pw_stream_get_time_n(stream, &t, sizeof t);
    std::int64_t graphCycle = -1;
    if (t.now > 0) {
      const auto now = static_cast<std::uint64_t>(t.now);
      graphCycle = graphFrame(now, shared->originFor(now)) / std::max<std::uint32_t>(frames, 1);
    }
    if (p) {
      std::memset(p, 0, std::size_t{frames} * 8);
      if (t.now > 0) {
        const auto now = static_cast<std::uint64_t>(t.now);
        const std::int64_t first = graphFrame(now, shared->originFor(now));
        if (shared->options.signal == Signal::ramp) {
          for (std::uint32_t i = 0; i < frames; ++i)
            p[2 * i + channel] = static_cast<float>((first + i) % kRampPeriod + 1) * kRampScale;
        } else if (shared->options.signal == Signal::tone) {
          if (path == shared->options.toneOn)
            for (std::uint32_t i = 0; i < frames; ++i)
              p[2 * i + channel] = kToneLevel * static_cast<float>(std::sin(
                                                   2.0 * M_PI * kToneHz * static_cast<double>(first + i) / kRate));
        } else if (path != kPeerPath) {
          // Under the impulses a faint carrier, so that the measurement does
          // not depend on how the reader treats digital silence.
          if (channel == 1)
            for (std::uint32_t i = 0; i < frames; ++i) p[2 * i + 1] = (i & 1) ? 1e-4f : -1e-4f;
          const std::int64_t offset = channel == 0 ? 0 : kImpulseSpacing / 2;
          if (nextImpulse < 0) nextImpulse = (first / kImpulseSpacing + 4) * kImpulseSpacing + offset;
          while (nextImpulse < first) nextImpulse += kImpulseSpacing;
          if (nextImpulse < first + frames && shared->capturing.load()) {
            p[2 * (nextImpulse - first) + channel] = 0.9f;
            sent.push_back(nextImpulse);
            nextImpulse += kImpulseSpacing;
          }
        }
      }
      d.chunk->offset = 0;
      d.chunk->stride = 8;
      d.chunk->size = frames * 8;
    }
    ++cycles;
    const double period = static_cast<double>(frames) / kRate;
    const std::uint32_t every = shared->options.stallEvery;
    const bool stallHere = every > 0 && (shared->options.bothStall
                                             ? graphCycle >= 0 && shared->capturing.load() && graphCycle % every == 0
                                             : cycles % every == 0);
    if (stalls && stallHere) {
      // A client that takes most of the cycle before it delivers.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration<double>(period * shared->options.stallFraction);
      while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pw_stream_queue_buffer(stream, b);
    // Handed over so late in the cycle that what follows it in the graph may
    // miss the cycle, or not called at all in the cycles before: the
    // client's own fault, noted by the graph frame.
    if (t.now > 0 && shared->capturing.load() && late.size() < late.capacity()) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const double into = (static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec) -
                           static_cast<double>(t.now)) / 1e9;
      const bool skipped = lastNow > 0 && static_cast<double>(t.now - lastNow) / 1e9 > 1.5 * period;
      if (into > kLateFraction * period || skipped)
        late.push_back(graphFrame(static_cast<std::uint64_t>(t.now), shared->origin.load()));
    }
    lastNow = t.now;
  }
};

struct Recorder {
  Shared* shared = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  Capture* out = nullptr;  // frames sized beforehand; each buffer lands at its graph frame
  std::uint32_t channels = 2;
  std::int64_t start = -1;
  std::atomic<std::size_t> filled{0};  // frames up to the end of the newest buffer

  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    const auto* p = static_cast<const float*>(d.data);
    const std::uint32_t frames = d.chunk ? d.chunk->size / (4 * channels) : 0;
    pw_time t{};
    pw_stream_get_time_n(stream, &t, sizeof t);
    const std::uint64_t origin = shared->origin.load();
    if (p && frames > 0 && shared->capturing.load() && t.now > 0 && origin != 0) {
      const std::int64_t graph = graphFrame(static_cast<std::uint64_t>(t.now), origin);
      if (start < 0) {
        start = graph;
        out->firstGraphFrame = graph;
      }
      const std::size_t capacity = out->frames.size() / channels;
      const std::int64_t at = graph - start;
      if (at >= 0 && static_cast<std::size_t>(at) < capacity) {
        const std::size_t n = std::min<std::size_t>(frames, capacity - static_cast<std::size_t>(at));
        std::memcpy(&out->frames[channels * static_cast<std::size_t>(at)], p, n * channels * sizeof(float));
        filled.store(std::max(filled.load(), static_cast<std::size_t>(at) + n));
      }
    }
    pw_stream_queue_buffer(stream, b);
  }
};

// Stereo, or with four channels FL FR FLC FRC.
inline pw_stream* makeStream(pw_core* core, const char* name, bool playback, const char* target,
                             std::uint32_t latencyFrames, const pw_stream_events* events, spa_hook* hook, void* data,
                             std::uint32_t channels = 2) {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           playback ? "Playback" : "Capture", PW_KEY_TARGET_OBJECT, target,
                                           PW_KEY_NODE_NAME, name, nullptr);
  if (latencyFrames > 0) pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", latencyFrames, kRate);
  if (!playback) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  pw_stream* s = pw_stream_new(core, name, props);
  if (!s) return nullptr;
  pw_stream_add_listener(s, hook, events, data);
  std::uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = channels;
  const std::uint32_t positions[4] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FLC,
                                      SPA_AUDIO_CHANNEL_FRC};
  for (std::uint32_t c = 0; c < channels && c < 4; ++c) info.position[c] = positions[c];
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(s, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                 PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  return s;
}

template <typename T>
const pw_stream_events* eventsFor() {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = [](void* data) { static_cast<T*>(data)->process(); };
    return e;
  }();
  return &events;
}

// One PipeWire connection with its own data thread.
struct Connection {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;

  bool open(const char* name) {
    loop = pw_thread_loop_new(name, nullptr);
    if (!loop) return false;
    // Real-time data threads, as audio players have them (pw-play does).
    context = pw_context_new(pw_thread_loop_get_loop(loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!context || pw_thread_loop_start(loop) != 0) return false;
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    pw_thread_loop_unlock(loop);
    return core != nullptr;
  }
  void destroy(std::initializer_list<pw_stream*> streams) {
    if (!loop) return;
    pw_thread_loop_lock(loop);
    for (pw_stream* s : streams)
      if (s) pw_stream_destroy(s);
    if (core) pw_core_disconnect(core);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }
};

inline bool streaming(pw_stream* s) { return s && pw_stream_get_state(s, nullptr) == PW_STREAM_STATE_STREAMING; }

}  // namespace detail

// Keeps every processor busy with work of the lowest priority while it
// lives. On a virtual machine a processor with nothing to do is handed back
// to the host, and waking it again for the next cycle can take milliseconds:
// that tears whichever client it hits, a direct one as much as the Jk path,
// and would swamp what the paths themselves do. Any real work (the graph's,
// the suite's) takes the processors from this at once. With ordinary
// priority and fewer threads it is instead a load that competes with the
// graph (the benchmark's busy machine).
class BusyProcessors {
 public:
  enum class Priority { idle, ordinary };
  explicit BusyProcessors(unsigned threads = std::max(1u, std::thread::hardware_concurrency()),
                          Priority priority = Priority::idle) {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this, priority] {
        if (priority == Priority::idle) {
          sched_param none{};
          ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
        }
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyProcessors() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  BusyProcessors(const BusyProcessors&) = delete;
  BusyProcessors& operator=(const BusyProcessors&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Plays and records for options.seconds once every stream streams (waiting
// at most 10 s for that). Needs pw_init() to have been called.
inline Capture run(const Options& options) {
  using namespace detail;
  using namespace std::chrono_literals;
  Shared shared;
  shared.options = options;
  Capture capture;
  capture.channels = options.peer ? 4 : 2;
  Player direct, jk, peer;
  direct.shared = jk.shared = peer.shared = &shared;
  direct.path = kDirectPath;
  jk.path = jk.channel = kJkPath;
  peer.path = kPeerPath;
  jk.stalls = peer.stalls = true;
  direct.stalls = options.bothStall;
  for (Player* p : {&direct, &jk, &peer}) p->late.reserve(4096);
  Recorder recorder;
  recorder.shared = &shared;
  recorder.out = &capture;
  recorder.channels = capture.channels;
  const std::size_t limit = static_cast<std::size_t>(options.seconds * kRate);
  capture.frames.assign(limit * capture.channels, 0.0f);

  struct Silent {
    pw_stream* stream = nullptr;
    spa_hook listener{};
    void process() {
      pw_buffer* b = pw_stream_dequeue_buffer(stream);
      if (!b) return;
      spa_data& d = b->buffer->datas[0];
      std::uint32_t frames = d.maxsize / 8;
      if (b->requested) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
      if (d.data) std::memset(d.data, 0, std::size_t{frames} * 8);
      d.chunk->offset = 0;
      d.chunk->stride = 8;
      d.chunk->size = frames * 8;
      pw_stream_queue_buffer(stream, b);
    }
  } other;

  // The recorder, each player and the other client on connections of their
  // own, so that a player that stalls holds up nothing but itself.
  Connection main, side, lane, third;
  pw_stream* in = nullptr;
  pw_stream* otherStream = nullptr;
  if (main.open("probe-main") && side.open("probe-jk") && lane.open("probe-direct") &&
      (!options.peer || third.open("probe-peer"))) {
    pw_thread_loop_lock(main.loop);
    in = makeStream(main.core, "probe-capture", false, options.headphones, 0, eventsFor<Recorder>(), &recorder.listener,
                    &recorder, capture.channels);
    recorder.stream = in;
    if (options.otherLatencyFrames > 0) {
      otherStream = makeStream(main.core, "probe-other", true, options.headphones, options.otherLatencyFrames,
                               eventsFor<Silent>(), &other.listener, &other);
      other.stream = otherStream;
    }
    pw_thread_loop_unlock(main.loop);
    pw_thread_loop_lock(lane.loop);
    direct.stream = makeStream(lane.core, "probe-direct", true, options.headphones, 0, eventsFor<Player>(),
                               &direct.listener, &direct);
    pw_thread_loop_unlock(lane.loop);
    pw_thread_loop_lock(side.loop);
    jk.stream = makeStream(side.core, "probe-jk", true, options.jk, 0, eventsFor<Player>(), &jk.listener, &jk);
    pw_thread_loop_unlock(side.loop);
    if (options.peer) {
      pw_thread_loop_lock(third.loop);
      peer.stream =
          makeStream(third.core, "probe-peer", true, options.peer, 0, eventsFor<Player>(), &peer.listener, &peer);
      pw_thread_loop_unlock(third.loop);
    }

    const auto until = std::chrono::steady_clock::now() + 10s;
    auto allStreaming = [&] {
      pw_thread_loop_lock(main.loop);
      bool ok = streaming(in) && (!otherStream || streaming(otherStream));
      pw_thread_loop_unlock(main.loop);
      pw_thread_loop_lock(lane.loop);
      ok = ok && streaming(direct.stream);
      pw_thread_loop_unlock(lane.loop);
      pw_thread_loop_lock(side.loop);
      ok = ok && streaming(jk.stream);
      pw_thread_loop_unlock(side.loop);
      if (options.peer) {
        pw_thread_loop_lock(third.loop);
        ok = ok && streaming(peer.stream);
        pw_thread_loop_unlock(third.loop);
      }
      return ok;
    };
    while (!allStreaming() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    capture.linked = allStreaming();
    // Past the start of the Jk client, which the sink meets as a new stream.
    std::this_thread::sleep_for(1500ms);
    if (options.atCaptureStart) options.atCaptureStart();
    shared.capturing = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds) + 5s;
    while (std::chrono::steady_clock::now() < end && recorder.filled.load() < limit)
      std::this_thread::sleep_for(50ms);
    shared.capturing = false;
  }
  main.destroy({in, otherStream});
  lane.destroy({direct.stream});
  side.destroy({jk.stream});
  third.destroy({peer.stream});
  capture.frames.resize(recorder.filled.load() * capture.channels);
  capture.directSent = direct.sent;
  capture.jkSent = jk.sent;
  capture.directLate = direct.late;
  capture.jkLate = jk.late;
  capture.peerLate = peer.late;
  return capture;
}

// ---- analysis ---------------------------------------------------------------------

// A path (the Jk path, or the peer's) against the direct one.
struct Holes {
  std::size_t direct = 0;  // breaks in the count on the direct path
  std::size_t path = 0;    // on the path compared
  std::size_t late = 0;    // its breaks near a cycle in which its own client was late
  std::size_t own = 0;     // its breaks with neither a direct break nor a late client of its own near them
  // The path's delay in frames over every frame both paths carried intact
  // (a frame of the path ahead of the direct one, which only a torn path
  // shows, is left out), and the share of those frames at the median.
  std::int64_t delayMin = 0, delayMedian = 0, delayMax = 0;
  std::size_t delayedFrames = 0;
  double atMedian = 0.0;
};

// One frame of a channel as a count: the count, or -1 when the frame carries
// none (silence, or anything else).
inline std::int64_t countOf(float v) {
  const float x = v / kRampScale;
  const long k = std::lround(x);
  const bool valid = k >= 1 && k <= kRampPeriod && std::fabs(x - static_cast<float>(k)) < 1e-3f;
  return valid ? k - 1 : -1;
}

// What one channel lost over the capture, or over its frames from..to: the
// frames that carry no count, and among them those that are not silence
// either (sound the path made up where it had none, such as a fade over a
// gap).
struct Losses {
  std::size_t lost = 0;
  std::size_t madeUp = 0;
};
inline Losses lossesOf(const Capture& c, int channel, std::size_t from = 0,
                        std::size_t to = std::numeric_limits<std::size_t>::max()) {
  Losses out;
  const std::size_t n = std::min(c.frameCount(), to);
  for (std::size_t i = from; i < n; ++i) {
    const float v = c.at(i, channel);
    if (countOf(v) >= 0) continue;
    ++out.lost;
    if (v != 0.0f) ++out.madeUp;
  }
  return out;
}

// Dropouts amid a tone: stretches of digital silence on every channel of at
// least `shortest` frames, between the first and the last sound captured.
inline std::size_t dropouts(const Capture& c, std::size_t shortest) {
  const std::size_t n = c.frameCount();
  auto silent = [&](std::size_t i) {
    for (unsigned ch = 0; ch < c.channels; ++ch)
      if (c.at(i, static_cast<int>(ch)) != 0.0f) return false;
    return true;
  };
  std::size_t first = 0, last = n;
  while (first < n && silent(first)) ++first;
  while (last > first && silent(last - 1)) --last;
  std::size_t count = 0, run = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (silent(i)) {
      ++run;
      continue;
    }
    if (run >= shortest) ++count;
    run = 0;
  }
  return count;
}

// Where the count of one channel breaks: captured frame indices, a run of
// breaks closer than `merge` frames counted once.
inline std::vector<std::size_t> breaks(const Capture& c, int channel, std::size_t merge) {
  std::vector<std::size_t> out;
  const std::size_t n = c.frameCount();
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t count = countOf(c.at(i, channel));
    const bool valid = count >= 0;
    const bool continues = valid && previous >= 0 && count == (previous + 1) % kRampPeriod;
    if (i > 0 && !continues && (valid || previous >= 0)) {
      if (out.empty() || i - out.back() > merge) out.push_back(i);
    }
    previous = count;
  }
  return out;
}

// The delay of `path` behind the direct path at captured frame i, in
// frames; -1 where either frame carries no count or the path is ahead.
inline std::int64_t delayAt(const Capture& c, std::size_t i, int path) {
  const std::int64_t a = countOf(c.at(i, kDirectPath)), b = countOf(c.at(i, path));
  if (a < 0 || b < 0) return -1;
  const std::int64_t delay = ((a - b) % kRampPeriod + kRampPeriod) % kRampPeriod;
  return delay < kRampPeriod / 2 ? delay : -1;
}

inline Holes compareRamps(const Capture& c, std::size_t window, int path = kJkPath) {
  Holes h;
  const std::vector<std::size_t> d = breaks(c, kDirectPath, window);
  const std::vector<std::size_t> j = breaks(c, path, window);
  const std::vector<std::int64_t>& late = path == kPeerPath ? c.peerLate : c.jkLate;
  h.direct = d.size();
  h.path = j.size();
  auto near = [window](std::int64_t a, std::int64_t b) {
    return (a > b ? a - b : b - a) <= static_cast<std::int64_t>(window);
  };
  for (std::size_t at : j) {
    const auto i = static_cast<std::int64_t>(at);
    if (std::any_of(d.begin(), d.end(), [&](std::size_t x) { return near(static_cast<std::int64_t>(x), i); })) continue;
    if (std::any_of(late.begin(), late.end(), [&](std::int64_t g) { return near(g - c.firstGraphFrame, i); })) {
      ++h.late;
      continue;
    }
    ++h.own;
  }
  std::vector<std::int64_t> delays;
  const std::size_t n = c.frameCount();
  for (std::size_t i = 0; i < n; ++i)
    if (const std::int64_t delay = delayAt(c, i, path); delay >= 0) delays.push_back(delay);
  h.delayedFrames = delays.size();
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    h.delayMin = delays.front();
    h.delayMax = delays.back();
    h.delayMedian = delays[delays.size() / 2];
    h.atMedian = static_cast<double>(std::count(delays.begin(), delays.end(), h.delayMedian)) /
                 static_cast<double>(delays.size());
  }
  return h;
}

// The Jk path's delay over the intact frames of captured frames [from, to):
// the delay most of them carried, and how many frames carried it and any.
struct DelayShare {
  std::int64_t most = -1;
  std::size_t atMost = 0, frames = 0;
};
inline DelayShare delaysBetween(const Capture& c, std::size_t from, std::size_t to) {
  std::map<std::int64_t, std::size_t> count;
  DelayShare out;
  const std::size_t n = std::min(c.frameCount(), to);
  for (std::size_t i = from; i < n; ++i) {
    const std::int64_t delay = delayAt(c, i, kJkPath);
    if (delay < 0) continue;
    ++count[delay];
    ++out.frames;
  }
  for (const auto& [delay, k] : count)
    if (k > out.atMost) {
      out.most = delay;
      out.atMost = k;
    }
  return out;
}

struct Impulses {
  std::vector<std::int64_t> added;  // per pair: the Jk impulse's delay beyond the direct one's, frames
  std::size_t heardDirect = 0, heardJk = 0;
};

// Arrival of each impulse: the direct one, the first frame on the left above
// half its height; the Jk one (possibly rendered on both sides), the first
// frame that reaches half of the loudest frame of its stretch.
inline Impulses compareImpulses(const Capture& c) {
  Impulses out;
  const std::int64_t n = static_cast<std::int64_t>(c.frameCount());
  auto at = [&](std::int64_t graph, int ch) {
    const std::int64_t i = graph - c.firstGraphFrame;
    return i >= 0 && i < n ? c.at(static_cast<std::size_t>(i), ch) : 0.0f;
  };
  for (std::int64_t sent : c.directSent) {
    std::int64_t arrival = -1;
    for (std::int64_t g = sent; g < sent + kImpulseSpacing / 4 && arrival < 0; ++g)
      if (at(g, 0) > 0.45f) arrival = g - sent;
    if (arrival < 0) continue;
    ++out.heardDirect;
    const std::int64_t jkSent = sent + kImpulseSpacing / 2;
    if (std::find(c.jkSent.begin(), c.jkSent.end(), jkSent) == c.jkSent.end()) continue;
    float peak = 0.0f;
    for (std::int64_t g = jkSent; g < jkSent + kImpulseSpacing / 2; ++g)
      peak = std::max({peak, std::fabs(at(g, 0)), std::fabs(at(g, 1))});
    if (peak < 0.05f) continue;
    for (std::int64_t g = jkSent; g < jkSent + kImpulseSpacing / 2; ++g) {
      if (std::max(std::fabs(at(g, 0)), std::fabs(at(g, 1))) >= 0.5f * peak) {
        ++out.heardJk;
        out.added.push_back((g - jkSent) - arrival);
        break;
      }
    }
  }
  return out;
}

}  // namespace kelto::test::probe
