#include "pipewire_sink.h"

#include "pipewire_sink_routing.h"

#include <pipewire/pipewire.h>
// After pipewire.h, whose interface macros it uses.
#include <pipewire/extensions/client-node.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelto::host::vdriver {

namespace {
constexpr std::uint32_t kChannels = 8;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kMaxBlockFrames = 8192;
}  // namespace

struct PipeWireSink::Impl {
  std::shared_ptr<kelto::host::hal::PipeWireAudioSystem> system;
  VirtualDriver* driver = nullptr;
  std::uint32_t quantumFrames = 512;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::unique_ptr<PipeWireSinkRouting> routing;  // loop thread
  std::vector<float> scratch;  // data thread only; sized at creation
  // Loop -> data thread: channels that carry only a client's copies that
  // are about to be unlinked (pipewire_sink_routing.h), played as silence.
  std::atomic<std::uint32_t> silenced{0};

  // The sink's node as the daemon drives it (the stream's client-node
  // proxy), watched on the loop thread for links into the sink going away.
  //
  // When a link into the sink ends (its client quit or died, or a link was
  // removed), the daemon first takes the link's io area from the sink's
  // input mixer and then withdraws the link's buffers. PipeWire's client
  // library (0.3.65) handles both on this loop thread, unmapping the
  // buffers at once, while the data thread may be in a cycle that picked up
  // the io area just before it went: the mixer, or the converter it hands a
  // single input's buffer to, then reads unmapped memory and the process
  // dies. A killed client leaves its last cycle's data waiting in its links
  // for exactly the cycle in which they go.
  // Waiting for the data thread's current cycle to end as soon as the io
  // area has gone, before the withdrawal is read, closes that gap: no later
  // cycle sees the link.
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_proxy* nodeProxy = nullptr;
  spa_hook nodeProxyListener{};
  spa_hook nodeEventsListener{};

  // The daemon tells which local proxy stands for which global object; the
  // stream's node id is known by then.
  void bound(std::uint32_t localId, std::uint32_t globalId) {
    if (nodeProxy || !stream || globalId != pw_stream_get_node_id(stream)) return;
    pw_proxy* proxy = pw_core_find_proxy(core, localId);
    std::uint32_t version = 0;
    const char* type = proxy ? pw_proxy_get_type(proxy, &version) : nullptr;
    if (!type || std::strcmp(type, PW_TYPE_INTERFACE_ClientNode) != 0) return;
    nodeProxy = proxy;
    static const pw_proxy_events proxyEvents = [] {
      pw_proxy_events e{};
      e.version = PW_VERSION_PROXY_EVENTS;
      e.destroy = [](void* data) { static_cast<Impl*>(data)->unwatchNode(); };
      return e;
    }();
    static const pw_client_node_events nodeEvents = [] {
      pw_client_node_events e{};
      e.version = PW_VERSION_CLIENT_NODE_EVENTS;
      e.port_set_io = [](void* data, spa_direction direction, std::uint32_t, std::uint32_t, std::uint32_t id,
                         std::uint32_t memId, std::uint32_t, std::uint32_t) {
        if (direction == SPA_DIRECTION_INPUT && id == SPA_IO_Buffers && memId == SPA_ID_INVALID)
          static_cast<Impl*>(data)->waitForDataCycle();
        return 0;
      };
      return e;
    }();
    pw_proxy_add_listener(nodeProxy, &nodeProxyListener, &proxyEvents, this);
    pw_proxy_add_object_listener(nodeProxy, &nodeEventsListener, &nodeEvents, this);
  }

  void unwatchNode() {
    if (!nodeProxy) return;
    spa_hook_remove(&nodeEventsListener);
    spa_hook_remove(&nodeProxyListener);
    nodeProxy = nullptr;
  }

  // Loop thread. Returns once the data thread is between cycles.
  void waitForDataCycle() {
    pw_data_loop* loop = pw_context_get_data_loop(pw_core_get_context(core));
    if (!loop) return;
    pw_data_loop_invoke(
        loop, [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; }, SPA_ID_INVALID,
        nullptr, 0, true, nullptr);
  }

  void process() {
    // The graph's clock time of this cycle names the cycle for the ring's
    // writer; the service's output, run right behind the sink, reads with
    // the same time stamp, so its read is known to follow this write.
    pw_time t{};
    pw_stream_get_time_n(stream, &t, sizeof t);
    const std::uint64_t cycleTime = t.now > 0 ? static_cast<std::uint64_t>(t.now) : 0;
    take(cycleTime);
    system->runOwnSinkPlayback(cycleTime);
  }

  void take(std::uint64_t cycleTime) {
    // One buffer a cycle normally; more queued means the stream fell behind
    // (or started with a backlog): play the newest, recycle the rest, or the
    // backlog would stay as delay for good.
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    while (pw_buffer* newer = pw_stream_dequeue_buffer(stream)) {
      pw_stream_queue_buffer(stream, b);
      b = newer;
    }
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk && d.maxsize > 0) {
      const std::uint32_t stride = kChannels * static_cast<std::uint32_t>(sizeof(float));
      const std::uint32_t offset = std::min(d.chunk->offset % d.maxsize, d.maxsize);
      const std::uint32_t bytes = std::min(d.chunk->size, d.maxsize - offset);
      const std::uint32_t frames = std::min(bytes / stride, kMaxBlockFrames);
      const float* in = reinterpret_cast<const float*>(static_cast<const unsigned char*>(d.data) + offset);
      const std::size_t n = std::size_t{frames} * kChannels;
      for (std::size_t i = 0; i < n; ++i) {
        const float v = in[i];
        scratch[i] = std::isfinite(v) ? std::clamp(v, -kSampleLimit, kSampleLimit) : 0.0f;
      }
      if (const std::uint32_t mask = silenced.load(std::memory_order_acquire); mask != 0)
        for (std::uint32_t c = 0; c < kChannels; ++c)
          if (mask & (1u << c))
            for (std::uint32_t f = 0; f < frames; ++f) scratch[std::size_t{f} * kChannels + c] = 0.0f;
      driver->writeLive(scratch.data(), frames, cycleTime, std::uint64_t{frames} * 1000000000u / kRate);
    }
    pw_stream_queue_buffer(stream, b);
  }

  // A mixer's volume and mute on the sink would be applied by the stream in
  // software; the service applies them once, on the headphones, instead. The
  // stream takes a new volume or mute as its software volume whatever the
  // software volume reads, so each change is answered with unity again.
  float lastVolumes[kChannels] = {-1, -1, -1, -1, -1, -1, -1, -1};  // loop thread only
  int lastMute = -1;

  void propsChanged(const spa_pod* param) {
    if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* p;
    bool changed = false;
    SPA_POD_OBJECT_FOREACH(obj, p) {
      if (p->key == SPA_PROP_softVolumes) {
        // Whatever set it, a software volume below unity would attenuate
        // the ring (a new stream may come up with a restored one).
        float v[kChannels] = {};
        const std::uint32_t n = spa_pod_copy_array(&p->value, SPA_TYPE_Float, v, kChannels);
        for (std::uint32_t i = 0; i < n; ++i)
          if (v[i] != 1.0f) changed = true;
      } else if (p->key == SPA_PROP_softMute) {
        bool m = false;
        if (spa_pod_get_bool(&p->value, &m) >= 0 && m) changed = true;
      } else if (p->key == SPA_PROP_channelVolumes) {
        float v[kChannels] = {};
        const std::uint32_t n = spa_pod_copy_array(&p->value, SPA_TYPE_Float, v, kChannels);
        for (std::uint32_t i = 0; i < n; ++i)
          if (v[i] != lastVolumes[i]) {
            lastVolumes[i] = v[i];
            changed = true;
          }
      } else if (p->key == SPA_PROP_mute) {
        bool m = false;
        if (spa_pod_get_bool(&p->value, &m) >= 0 && (m ? 1 : 0) != lastMute) {
          lastMute = m ? 1 : 0;
          changed = true;
        }
      }
    }
    if (!changed) return;
    float ones[kChannels];
    std::fill(std::begin(ones), std::end(ones), 1.0f);
    float off = 0.0f;
    pw_stream_set_control(stream, SPA_PROP_softVolumes, kChannels, ones, SPA_PROP_softMute, 1, &off, 0);
  }

  // Loop locked. The node's volume and mute as mixers show them, while the
  // stream itself stays at unity; the echo of this write is no change.
  void setLevels(const float* volumes, std::uint32_t channels, bool mute) {
    if (!stream) return;
    float v[kChannels];
    for (std::uint32_t i = 0; i < kChannels; ++i) {
      const float x = volumes[std::min(i, channels - 1)];
      v[i] = std::isfinite(x) ? std::clamp(x, 0.0f, 1.0f) : 1.0f;
      lastVolumes[i] = v[i];
    }
    lastMute = mute ? 1 : 0;
    float ones[kChannels];
    std::fill(std::begin(ones), std::end(ones), 1.0f);
    float m = mute ? 1.0f : 0.0f;
    float off = 0.0f;
    pw_stream_set_control(stream, SPA_PROP_channelVolumes, kChannels, v, SPA_PROP_mute, 1, &m, SPA_PROP_softVolumes,
                          kChannels, ones, SPA_PROP_softMute, 1, &off, 0);
  }

  void connect(pw_core* newCore) {
    core = newCore;
    // A new stream: whatever it reports first is news.
    std::fill(std::begin(lastVolumes), std::end(lastVolumes), -1.0f);
    lastMute = -1;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Audio/Sink", PW_KEY_NODE_NAME, kPipeWireSinkNodeName, PW_KEY_NODE_DESCRIPTION,
        kPipeWireSinkDescription, PW_KEY_NODE_VIRTUAL, "true", PW_KEY_APP_NAME, "KeltoLoop", "audio.position",
        "FL,FR,FC,LFE,RL,RR,SL,SR", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LINK_GROUP, "kelto-%s", kPipeWireSinkNodeName);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", quantumFrames, kRate);
    // Run every cycle, also while no client plays into the sink: the
    // service's output runs only behind the sink, and goes on playing the
    // end of the sound (and the silence of a restart) after the last client
    // has gone.
    pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
    stream = pw_stream_new(core, kPipeWireSinkDescription, props);
    if (!stream) {
      system->log("PipeWire: cannot create the sink \"Jk Headphones\"");
      return;
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) { static_cast<Impl*>(data)->process(); };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Props) static_cast<Impl*>(data)->propsChanged(param);
      };
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR)
          static_cast<Impl*>(data)->system->log(std::string("PipeWire: the sink \"Jk Headphones\" failed: ") +
                                                (error ? error : "unknown error"));
      };
      return e;
    }();
    pw_stream_add_listener(stream, &listener, &events, this);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = kChannels;
    const std::uint32_t positions[kChannels] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
                                                SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR,
                                                SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR};
    std::copy(std::begin(positions), std::end(positions), info.position);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1) < 0) {
      system->log("PipeWire: cannot connect the sink \"Jk Headphones\"");
      disconnect();
      return;
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.bound_id = [](void* data, std::uint32_t id, std::uint32_t globalId) {
        static_cast<Impl*>(data)->bound(id, globalId);
      };
      return e;
    }();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    auto* sys = system.get();
    routing = std::make_unique<PipeWireSinkRouting>(
        core, kPipeWireSinkNodeName, [sys](const std::string& line) { sys->log(line); },
        [this](std::uint32_t mask) { silenced.store(mask, std::memory_order_release); });
  }

  void disconnect() {
    routing.reset();
    silenced.store(0, std::memory_order_release);
    if (!stream) return;
    unwatchNode();
    spa_hook_remove(&coreListener);
    coreListener = {};
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
    stream = nullptr;
  }
};

std::unique_ptr<PipeWireSink> PipeWireSink::create(std::shared_ptr<kelto::host::hal::PipeWireAudioSystem> system,
                                                   VirtualDriver* driver, std::uint32_t quantumFrames,
                                                   std::string* error) {
  if (!system || !driver || driver->channels() != kChannels) {
    if (error) *error = "the sink needs a PipeWire connection and an 8-channel ring";
    return nullptr;
  }
  if (system->hasNodeNamed(kPipeWireSinkNodeName)) {
    if (error) *error = "\"Jk Headphones\" already exists on this PipeWire (is another KeltoLoop running?)";
    return nullptr;
  }
  std::unique_ptr<PipeWireSink> sink(new PipeWireSink());
  sink->impl_ = std::make_unique<Impl>();
  sink->impl_->system = system;
  sink->impl_->driver = driver;
  sink->impl_->quantumFrames = std::clamp<std::uint32_t>(quantumFrames, 32, kMaxBlockFrames);
  sink->impl_->scratch.assign(std::size_t{kMaxBlockFrames} * kChannels, 0.0f);
  system->setOwnSinkNodeName(kPipeWireSinkNodeName);
  system->addClient(sink.get());
  return sink;
}

PipeWireSink::~PipeWireSink() {
  if (impl_ && impl_->system) impl_->system->removeClient(this);
}

void PipeWireSink::pipeWireConnected(pw_core* core) { impl_->connect(core); }
void PipeWireSink::pipeWireDisconnected() { impl_->disconnect(); }

bool PipeWireSink::setOwnNodeLevels(const std::string& nodeName, const float* volumes, std::uint32_t channels,
                                    bool mute) {
  if (nodeName != kPipeWireSinkNodeName) return false;
  if (volumes && channels > 0) impl_->setLevels(volumes, channels, mute);
  return true;
}

}  // namespace kelto::host::vdriver
