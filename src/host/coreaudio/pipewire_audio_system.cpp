#include "pipewire_audio_system.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kelto::host::hal {

namespace {

constexpr std::uint32_t kMaxNodeChannels = 64;

const char* prop(const spa_dict* props, const char* key) {
  return props ? spa_dict_lookup(props, key) : nullptr;
}

std::uint32_t channelsFromProps(const spa_dict* props) {
  if (const char* c = prop(props, "audio.channels")) {
    const long n = std::strtol(c, nullptr, 10);
    if (n > 0 && n <= static_cast<long>(kMaxNodeChannels)) return static_cast<std::uint32_t>(n);
  }
  if (const char* pos = prop(props, "audio.position")) {
    // "FL,FR" or "[ FL FR ]": count the names.
    std::uint32_t n = 0;
    bool inName = false;
    for (const char* p = pos; *p; ++p) {
      const bool nameChar = std::isalnum(static_cast<unsigned char>(*p)) != 0 || *p == '_';
      if (nameChar && !inName) ++n;
      inName = nameChar;
    }
    if (n > 0 && n <= kMaxNodeChannels) return n;
  }
  return 2;
}

// The value of "name" in the JSON the default metadata holds.
std::string nameFromJson(const char* json) {
  if (!json) return {};
  const char* key = std::strstr(json, "\"name\"");
  if (!key) return {};
  const char* open = std::strchr(key + 6, '"');
  if (!open) return {};
  std::string out;
  for (const char* p = open + 1; *p && *p != '"'; ++p) {
    if (*p == '\\' && p[1]) ++p;
    out.push_back(*p);
  }
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool closeEnough(float a, float b) { return std::fabs(a - b) <= 1e-4f; }

}  // namespace

// ---- one sink node ----------------------------------------------------------------

struct SinkNode {
  PipeWireAudioSystem::Impl* owner = nullptr;
  std::uint32_t globalId = 0;
  std::string nodeName;
  ObjectID device = kUnknownObject;
  std::uint32_t channels = 2;
  pw_node* proxy = nullptr;
  spa_hook listener{};
  std::uint32_t volumeChannels = 0;  // channelVolumes the node reported
  bool running = false;
  // Levels written to the daemon whose echo has not come back yet, oldest
  // first (loop locked). An incoming value that matches one of them is that
  // echo, or an older one overtaken by a newer write, and changes nothing.
  std::deque<float> pendingVolumes;
  std::deque<bool> pendingMutes;
  // The last levels the daemon reported. While writes are pending, a report
  // of these again is the node restating its old state, not a new change.
  float seenVolume = -1.0f;
  int seenMute = -1;
};

namespace {

constexpr std::size_t kMaxPendingEchoes = 16;

// Whether `value` is the echo of a pending write (which is dropped with all
// older ones) or, with writes pending, the old state restated (`seen`).
template <typename T, typename Same>
bool takeEcho(std::deque<T>& pending, const T& value, bool sameAsSeen, Same same) {
  if (pending.empty()) return false;
  for (auto it = pending.begin(); it != pending.end(); ++it)
    if (same(*it, value)) {
      pending.erase(pending.begin(), it + 1);
      return true;
    }
  if (sameAsSeen) return true;
  // Someone else's change: the writes still in flight are overtaken by it.
  pending.clear();
  return false;
}

template <typename T>
void rememberWrite(std::deque<T>& pending, const T& value) {
  if (pending.size() >= kMaxPendingEchoes) pending.pop_front();
  pending.push_back(value);
}

}  // namespace

struct PlaybackIO;

struct PipeWireAudioSystem::Impl {
  PipeWireAudioSystem* self = nullptr;
  LogSink logSink;
  SimAudioSystem model;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  // Loop thread (or loop locked) only:
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  pw_metadata* metadata = nullptr;
  std::uint32_t metadataId = SPA_ID_INVALID;
  spa_hook metadataListener{};
  std::map<std::uint32_t, std::unique_ptr<SinkNode>> sinks;  // by global id
  std::multiset<std::string> nodeNames;
  std::map<std::uint32_t, std::string> nodeNameById;
  std::string defaultSinkName;
  std::set<PipeWireSessionClient*> clients;
  std::set<PlaybackIO*> playbacks;
  spa_source* reconnectTimer = nullptr;
  bool lostLogged = false;
  // Links of the graph, and whether the service has said that nothing links
  // streams any more (no session manager: its "default" metadata is gone).
  std::set<std::uint32_t> linkIds;
  bool noSessionManagerLogged = false;
  int pendingSync = -1;
  bool syncDone = false;

  // Any thread (under stateMutex): the node name of each device.
  std::mutex stateMutex;
  std::map<ObjectID, std::string> nodeNameByDevice;
  std::map<ObjectID, SinkNode*> sinkByDevice;  // loop locked to use the node
  std::string ownSinkName;
  std::atomic<bool> isConnected{false};

  // Data thread only: the playback streams that play what the own sink
  // takes in. They run when the sink's process hands the cycle on to them
  // (runOwnSinkPlayback), never on their own; entries change only through
  // onDataThread, so a cycle never sees one half made or half gone.
  static constexpr std::size_t kMaxDriven = 4;
  PlaybackIO* driven[kMaxDriven] = {};

  // Runs `fn` on the data thread between two cycles and returns once it
  // has run. Never from the data thread itself.
  template <typename Fn>
  void onDataThread(Fn fn) {
    pw_data_loop* data = context ? pw_context_get_data_loop(context) : nullptr;
    if (!data) {
      fn();
      return;
    }
    pw_data_loop_invoke(
        data,
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user) {
          (*static_cast<Fn*>(user))();
          return 0;
        },
        SPA_ID_INVALID, nullptr, 0, true, &fn);
  }

  void log(const std::string& line) {
    if (logSink) logSink(line);
  }

  // ---- connection (loop thread or loop locked) ----

  bool open() {
    core = pw_context_connect(context, nullptr, 0);
    if (!core) return false;
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = [](void* data, std::uint32_t id, int seq) {
        auto* impl = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && seq == impl->pendingSync) {
          impl->syncDone = true;
          pw_thread_loop_signal(impl->loop, false);
        }
      };
      e.error = [](void* data, std::uint32_t id, int seq, int res, const char* message) {
        (void)seq;
        auto* impl = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) impl->lost(message ? message : "connection closed");
      };
      return e;
    }();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (!registry) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
      core = nullptr;
      return false;
    }
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                    const spa_dict* props) { static_cast<Impl*>(data)->global(id, type, props); };
      e.global_remove = [](void* data, std::uint32_t id) { static_cast<Impl*>(data)->globalRemove(id); };
      return e;
    }();
    pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    isConnected = true;
    lostLogged = false;
    for (PipeWireSessionClient* c : clients) c->pipeWireConnected(core);
    return true;
  }

  void close();  // below, after PlaybackIO

  // Waits (loop locked, not on the loop thread) until the daemon has answered
  // everything sent so far.
  bool roundtrip(int timeoutMs) {
    if (!core) return false;
    syncDone = false;
    pendingSync = pw_core_sync(core, PW_ID_CORE, pendingSync);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!syncDone && core) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pw_thread_loop_timed_wait(loop, static_cast<int>((left.count() + 999) / 1000));
    }
    return syncDone;
  }

  void lost(const std::string& why) {
    if (!lostLogged) log("PipeWire went away (" + why + "); the service reconnects when it is back");
    lostLogged = true;
    isConnected = false;
    armReconnect(0.05);
  }

  void armReconnect(double seconds) {
    pw_loop* l = pw_thread_loop_get_loop(loop);
    if (!reconnectTimer)
      reconnectTimer = pw_loop_add_timer(
          l, [](void* data, std::uint64_t) { static_cast<Impl*>(data)->reconnect(); }, this);
    timespec value{};
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_nsec = static_cast<long>((seconds - static_cast<double>(value.tv_sec)) * 1e9);
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
    timespec interval{};
    pw_loop_update_timer(l, reconnectTimer, &value, &interval, false);
  }

  void reconnect() {
    if (core) close();
    if (open()) {
      log("PipeWire answers again; devices are read anew");
      return;
    }
    armReconnect(1.0);
  }

  // ---- registry (loop thread) ----

  void global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = prop(props, PW_KEY_NODE_NAME);
      if (name) {
        nodeNames.insert(name);
        nodeNameById[id] = name;
      }
      const char* mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
      if (name && mediaClass && std::strcmp(mediaClass, "Audio/Sink") == 0) addSink(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      const char* mdName = prop(props, "metadata.name");
      if (mdName && std::strcmp(mdName, "default") == 0 && !metadata) {
        bindMetadata(id);
        if (noSessionManagerLogged) log("PipeWire: a session manager is back; streams are linked again");
        noSessionManagerLogged = false;
      }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      linkIds.insert(id);
    }
  }

  // Without a session manager nothing links the sink's clients or the
  // output stream: silence, which the log should explain.
  void checkSessionManager() {
    if (metadata || !linkIds.empty() || noSessionManagerLogged || !core) return;
    noSessionManagerLogged = true;
    log("PipeWire: no session manager and no links: nothing plays until one (WirePlumber) is back");
  }

  void globalRemove(std::uint32_t id) {
    auto n = nodeNameById.find(id);
    if (n != nodeNameById.end()) {
      auto it = nodeNames.find(n->second);
      if (it != nodeNames.end()) nodeNames.erase(it);
      nodeNameById.erase(n);
    }
    auto s = sinks.find(id);
    if (s != sinks.end()) {
      std::unique_ptr<SinkNode> node = std::move(s->second);
      sinks.erase(s);
      dropSink(*node);
    }
    const bool wasLink = linkIds.erase(id) > 0;
    const bool wasMetadata = id == metadataId;
    if (wasMetadata) dropMetadata();
    if (wasLink || wasMetadata) checkSessionManager();
  }

  void addSink(std::uint32_t id, const spa_dict* props) {
    auto node = std::make_unique<SinkNode>();
    node->owner = this;
    node->globalId = id;
    node->nodeName = prop(props, PW_KEY_NODE_NAME);
    node->channels = channelsFromProps(props);
    std::string description = node->nodeName;
    if (const char* d = prop(props, PW_KEY_NODE_DESCRIPTION); d && *d)
      description = d;
    else if (const char* nick = prop(props, PW_KEY_NODE_NICK); nick && *nick)
      description = nick;

    SimAudioSystem::DeviceOptions o;
    o.uid = node->nodeName;
    o.outputChannels = node->channels;
    o.volume = 1.0f;
    o.sampleRate = 48000.0;
    if (const char* r = prop(props, "audio.rate")) {
      const double rate = std::strtod(r, nullptr);
      if (rate >= 8000.0 && rate <= 768000.0) o.sampleRate = rate;
    }
    o.sampleRates = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
    if (std::find(o.sampleRates.begin(), o.sampleRates.end(), o.sampleRate) == o.sampleRates.end())
      o.sampleRates.push_back(o.sampleRate);
    const char* api = prop(props, PW_KEY_DEVICE_API);
    const char* bus = prop(props, "device.bus");
    const char* isVirtual = prop(props, PW_KEY_NODE_VIRTUAL);
    bool own;
    {
      std::lock_guard<std::mutex> l(stateMutex);
      own = node->nodeName == ownSinkName;
    }
    if (own || (isVirtual && std::strcmp(isVirtual, "true") == 0))
      o.transport = kTransportVirtual;
    else if (api && std::strcmp(api, "bluez5") == 0)
      o.transport = kTransportBluetooth;
    else if (bus && std::strcmp(bus, "usb") == 0)
      o.transport = kTransportUSB;
    else
      o.transport = kTransportBuiltIn;
    node->device = model.addOutputDevice(description, o);
    {
      std::lock_guard<std::mutex> l(stateMutex);
      nodeNameByDevice[node->device] = node->nodeName;
      sinkByDevice[node->device] = node.get();
    }

    node->proxy = static_cast<pw_node*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy) {
      static const pw_node_events nodeEvents = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = [](void* data, const pw_node_info* info) { static_cast<SinkNode*>(data)->owner->nodeInfo(
                                                                *static_cast<SinkNode*>(data), info); };
        e.param = [](void* data, int, std::uint32_t paramId, std::uint32_t, std::uint32_t, const spa_pod* param) {
          if (paramId == SPA_PARAM_Props && param)
            static_cast<SinkNode*>(data)->owner->nodeProps(*static_cast<SinkNode*>(data), param);
        };
        return e;
      }();
      pw_node_add_listener(node->proxy, &node->listener, &nodeEvents, node.get());
      std::uint32_t ids[] = {SPA_PARAM_Props};
      pw_node_subscribe_params(node->proxy, ids, 1);
    }
    if (!defaultSinkName.empty() && defaultSinkName == node->nodeName) model.setDefaultOutputDevice(node->device);
    sinks[id] = std::move(node);
  }

  void dropSink(SinkNode& node) {
    if (node.proxy) {
      spa_hook_remove(&node.listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node.proxy));
      node.proxy = nullptr;
    }
    {
      std::lock_guard<std::mutex> l(stateMutex);
      nodeNameByDevice.erase(node.device);
      sinkByDevice.erase(node.device);
    }
    model.removeDevice(node.device);
  }

  void nodeInfo(SinkNode& node, const pw_node_info* info) {
    if (!info || (info->change_mask & PW_NODE_CHANGE_MASK_STATE) == 0) return;
    const bool running = info->state == PW_NODE_STATE_RUNNING;
    if (running == node.running) return;
    node.running = running;
    for (std::uint32_t sel : {kPropDeviceIsRunning, kPropDeviceIsRunningSomewhere})
      model.changeProperty(node.device, {sel, kScopeGlobal, kElementMain}, std::uint32_t{running ? 1u : 0u});
  }

  void nodeProps(SinkNode& node, const spa_pod* param) {
    if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* p;
    bool haveVolume = false, haveMute = false, mute = false;
    float volume = 0.0f;
    SPA_POD_OBJECT_FOREACH(obj, p) {
      if (p->key == SPA_PROP_channelVolumes) {
        float v[kMaxNodeChannels];
        const std::uint32_t n = spa_pod_copy_array(&p->value, SPA_TYPE_Float, v, kMaxNodeChannels);
        if (n == 0) continue;
        float largest = 0.0f;
        for (std::uint32_t i = 0; i < n; ++i)
          if (std::isfinite(v[i])) largest = std::max(largest, v[i]);
        volume = std::clamp(std::cbrt(largest), 0.0f, 1.0f);
        node.volumeChannels = n;
        haveVolume = true;
      } else if (p->key == SPA_PROP_mute) {
        haveMute = spa_pod_get_bool(&p->value, &mute) >= 0;
      }
    }
    if (haveVolume) {
      const bool seen = closeEnough(volume, node.seenVolume);
      node.seenVolume = volume;
      if (takeEcho(node.pendingVolumes, volume, seen, closeEnough)) haveVolume = false;
    }
    if (haveMute) {
      const bool seen = (mute ? 1 : 0) == node.seenMute;
      node.seenMute = mute ? 1 : 0;
      if (takeEcho(node.pendingMutes, mute, seen, [](bool a, bool b) { return a == b; })) haveMute = false;
    }
    if (haveVolume) {
      float current = 0.0f;
      const PropertyAddress volm{kPropVolumeScalar, kScopeOutput, kElementMain};
      if (getFloatOf(node.device, volm, &current) && closeEnough(current, volume)) {
        // the echo of our own write, or nothing new
      } else {
        model.changeProperty(node.device, volm, volume);
        model.changeProperty(node.device, {kPropVirtualMasterVolume, kScopeOutput, kElementMain}, volume);
      }
    }
    if (haveMute) {
      PropertyValue v;
      const PropertyAddress at{kPropMute, kScopeOutput, kElementMain};
      const std::uint32_t m = mute ? 1u : 0u;
      if (model.get(node.device, at, &v) != Status::ok || !std::holds_alternative<std::uint32_t>(v) ||
          std::get<std::uint32_t>(v) != m)
        model.changeProperty(node.device, at, m);
    }
  }

  bool getFloatOf(ObjectID object, const PropertyAddress& a, float* out) {
    PropertyValue v;
    if (model.get(object, a, &v) != Status::ok) return false;
    if (const float* f = std::get_if<float>(&v)) {
      *out = *f;
      return true;
    }
    return false;
  }

  // ---- default metadata (loop thread) ----

  void bindMetadata(std::uint32_t id) {
    metadata = static_cast<pw_metadata*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!metadata) return;
    metadataId = id;
    static const pw_metadata_events events = [] {
      pw_metadata_events e{};
      e.version = PW_VERSION_METADATA_EVENTS;
      e.property = [](void* data, std::uint32_t subject, const char* key, const char* type,
                      const char* value) -> int {
        (void)type;
        auto* impl = static_cast<Impl*>(data);
        if (subject == PW_ID_CORE && key && std::strcmp(key, "default.audio.sink") == 0)
          impl->defaultSinkChanged(nameFromJson(value));
        return 0;
      };
      return e;
    }();
    pw_metadata_add_listener(metadata, &metadataListener, &events, this);
  }

  void dropMetadata() {
    if (!metadata) return;
    spa_hook_remove(&metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    metadata = nullptr;
    metadataId = SPA_ID_INVALID;
  }

  void defaultSinkChanged(const std::string& name) {
    defaultSinkName = name;
    for (auto& [id, node] : sinks)
      if (node->nodeName == name) {
        std::uint32_t current = 0;
        PropertyValue v;
        if (model.get(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, kElementMain}, &v) == Status::ok)
          if (const auto* u = std::get_if<std::uint32_t>(&v)) current = *u;
        if (current != node->device) model.setDefaultOutputDevice(node->device);
        return;
      }
  }

  // ---- writes towards the daemon (any thread but the loop's) ----

  void pushDefault(ObjectID device) {
    const std::string name = nodeNameOf(device);
    if (name.empty()) return;
    const std::string json = "{ \"name\": " + jsonString(name) + " }";
    pw_thread_loop_lock(loop);
    if (metadata)
      pw_metadata_set_property(metadata, PW_ID_CORE, "default.configured.audio.sink", "Spa:String:JSON",
                               json.c_str());
    pw_thread_loop_unlock(loop);
  }

  void pushLevels(ObjectID device, float volume, bool mute) {
    pw_thread_loop_lock(loop);
    SinkNode* node = nullptr;
    {
      std::lock_guard<std::mutex> l(stateMutex);
      auto it = sinkByDevice.find(device);
      if (it != sinkByDevice.end()) node = it->second;
    }
    if (node && node->proxy) {
      const std::uint32_t n = std::clamp<std::uint32_t>(node->volumeChannels ? node->volumeChannels : node->channels,
                                                        1, kMaxNodeChannels);
      float volumes[kMaxNodeChannels];
      const float cubic = volume * volume * volume;
      for (std::uint32_t i = 0; i < n; ++i) volumes[i] = cubic;
      // The daemon echoes the write back as a parameter change of the node.
      rememberWrite(node->pendingVolumes, std::cbrt(cubic));
      rememberWrite(node->pendingMutes, mute);
      bool own = false;
      for (PipeWireSessionClient* c : clients)
        if (c->setOwnNodeLevels(node->nodeName, volumes, n, mute)) own = true;
      if (own) {
        pw_thread_loop_unlock(loop);
        return;
      }
      std::uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      spa_pod_frame f;
      spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
      spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
      spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, n, volumes);
      spa_pod_builder_prop(&b, SPA_PROP_mute, 0);
      spa_pod_builder_bool(&b, mute);
      auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &f));
      pw_node_set_param(node->proxy, SPA_PARAM_Props, 0, pod);
    }
    pw_thread_loop_unlock(loop);
  }

  std::string nodeNameOf(ObjectID device) {
    std::lock_guard<std::mutex> l(stateMutex);
    auto it = nodeNameByDevice.find(device);
    return it == nodeNameByDevice.end() ? std::string() : it->second;
  }
};

// ---- playback streams ------------------------------------------------------------

struct PlaybackIO final : UnitIO {
  PipeWireAudioSystem::Impl* impl = nullptr;
  UnitIOConfig config;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::uint32_t channels = 2;
  std::uint32_t block = 512;
  // Data thread only (allocated before the stream starts).
  std::vector<float> fifo;   // rendered frames not yet handed out
  std::uint32_t fifoFrames = 0;
  std::vector<float> scratch;
  AudioBufferList list{};
  double sampleTime = 0.0;
  // Plays the own sink's sound: connected as a stream the graph does not
  // schedule by itself, run by the sink's process right after the sink has
  // taken the cycle's input (Impl::driven).
  bool driven = false;
  // Loop thread -> data thread: the stream streams, so it may be run.
  std::atomic<bool> streaming{false};
  // Data thread: set while the sink runs the stream, with the sink's cycle
  // time (its own is still the last cycle's when it is run this way).
  bool runBySink = false;
  std::uint64_t sinkCycleTime = 0;

  ~PlaybackIO() override {
    pw_thread_loop_lock(impl->loop);
    impl->playbacks.erase(this);
    destroyStream();
    pw_thread_loop_unlock(impl->loop);
  }

  // Loop locked. Destroying the stream takes it off the data thread first.
  void destroyStream() {
    if (!stream) return;
    if (driven) {
      // The sink's process must be done with the stream before it goes.
      streaming.store(false, std::memory_order_release);
      impl->onDataThread([this] {
        for (PlaybackIO*& p : impl->driven)
          if (p == this) p = nullptr;
      });
      driven = false;
    }
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
    stream = nullptr;
    if (config.running) config.running->store(false);
  }

  // `cycleTime`: the graph's clock time of this cycle (0: unknown), the time
  // stamp of every render in it; a reader of the virtual driver's ring in
  // the same graph reports it, and the ring's writer matches it exactly.
  void render(float* out, std::uint32_t frames, std::uint64_t cycleTime) {
    const std::size_t ch = channels;
    while (fifoFrames < frames) {
      float* dst = fifo.data() + std::size_t{fifoFrames} * ch;
      std::memset(dst, 0, std::size_t{block} * ch * sizeof(float));
      list.numberBuffers = 1;
      list.buffers[0].numberChannels = channels;
      list.buffers[0].dataByteSize = block * channels * static_cast<std::uint32_t>(sizeof(float));
      list.buffers[0].data = dst;
      AudioTimeStamp ts;
      ts.sampleTime = sampleTime;
      ts.hostTime = cycleTime != 0 ? cycleTime : hostTimeNow();
      ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
      AudioUnitRenderActionFlags flags = 0;
      OSStatus st = 0;
      if (config.callback.inputProc)
        st = config.callback.inputProc(config.callback.inputProcRefCon, &flags, &ts, 0, block, &list);
      if (st != 0) std::memset(dst, 0, std::size_t{block} * ch * sizeof(float));
      sampleTime += block;
      fifoFrames += block;
    }
    const std::size_t n = std::size_t{frames} * ch;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = fifo[i];
      // Whatever the callback made, the headphones get finite samples in range.
      out[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }
    fifoFrames -= frames;
    if (fifoFrames > 0) std::memmove(fifo.data(), fifo.data() + n, std::size_t{fifoFrames} * ch * sizeof(float));
  }

  // Data thread, from the own sink's process.
  void runFromSink(std::uint64_t cycleTime) {
    if (!streaming.load(std::memory_order_acquire)) return;
    runBySink = true;
    sinkCycleTime = cycleTime;
    pw_stream_trigger_process(stream);
    runBySink = false;
  }

  void process() {
    if (runBySink) {
      // A cycle the graph could not take our buffer in (the machine ran us
      // too late) leaves that buffer waiting: the graph plays it now, and
      // what we make now would stay queued behind it, a cycle late from
      // then on. This cycle's block is made all the same, so that what
      // feeds us stays in step, and let go.
      pw_time t{};
      pw_stream_get_time_n(stream, &t, sizeof t);
      if (t.queued_buffers > 0) {
        render(scratch.data(), block, sinkCycleTime);
        return;
      }
    }
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    if (!d.data) {
      pw_stream_queue_buffer(stream, b);
      return;
    }
    const std::uint32_t stride = channels * static_cast<std::uint32_t>(sizeof(float));
    std::uint32_t frames = d.maxsize / stride;
    if (b->requested > 0) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
    frames = std::min(frames, kMaxIOFrames);
    std::uint64_t cycleTime = sinkCycleTime;
    if (!runBySink) {
      pw_time t{};
      pw_stream_get_time_n(stream, &t, sizeof t);
      cycleTime = t.now > 0 ? static_cast<std::uint64_t>(t.now) : 0;
    }
    render(static_cast<float*>(d.data), frames, cycleTime);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(stream, b);
  }
};

void PipeWireAudioSystem::Impl::close() {
  for (PipeWireSessionClient* c : clients) c->pipeWireDisconnected();
  for (PlaybackIO* p : playbacks) p->destroyStream();
  for (auto& [id, node] : sinks) dropSink(*node);
  sinks.clear();
  nodeNames.clear();
  nodeNameById.clear();
  linkIds.clear();
  dropMetadata();
  defaultSinkName.clear();
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
  isConnected = false;
}

// ---- PipeWireAudioSystem -------------------------------------------------------------

PipeWireAudioSystem::PipeWireAudioSystem() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

std::shared_ptr<PipeWireAudioSystem> PipeWireAudioSystem::connect(LogSink log, std::string* error) {
  pw_init(nullptr, nullptr);
  std::shared_ptr<PipeWireAudioSystem> system(new PipeWireAudioSystem());
  Impl& impl = *system->impl_;
  impl.logSink = std::move(log);
  impl.loop = pw_thread_loop_new("kelto-pipewire", nullptr);
  if (!impl.loop) {
    if (error) *error = "cannot create the PipeWire loop";
    return nullptr;
  }
  // The real-time client setup: the data thread, which serves the sink of
  // "Jk Headphones" and the output streams, then runs at real-time priority
  // like any other audio client's, instead of waiting behind ordinary work.
  impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop),
                                pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!impl.context || pw_thread_loop_start(impl.loop) != 0) {
    if (error) *error = "cannot create the PipeWire context";
    return nullptr;
  }
  pw_thread_loop_lock(impl.loop);
  const bool opened = impl.open();
  // Two round trips: the first brings the globals, the second the parameters
  // and metadata of what the first bound.
  const bool read = opened && impl.roundtrip(3000) && impl.roundtrip(3000);
  pw_thread_loop_unlock(impl.loop);
  if (!opened || !read) {
    if (error) *error = opened ? "the PipeWire daemon does not answer" : "no PipeWire daemon in this session";
    return nullptr;
  }
  impl.model.flushNotifications();
  return system;
}

PipeWireAudioSystem::~PipeWireAudioSystem() {
  if (impl_->loop) {
    pw_thread_loop_lock(impl_->loop);
    impl_->close();
    if (impl_->reconnectTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(impl_->loop), impl_->reconnectTimer);
    impl_->reconnectTimer = nullptr;
    pw_thread_loop_unlock(impl_->loop);
    pw_thread_loop_stop(impl_->loop);
    if (impl_->context) pw_context_destroy(impl_->context);
    pw_thread_loop_destroy(impl_->loop);
  }
  impl_->model.flushNotifications();
}

bool PipeWireAudioSystem::hasProperty(ObjectID o, const PropertyAddress& a) { return impl_->model.hasProperty(o, a); }
Status PipeWireAudioSystem::isSettable(ObjectID o, const PropertyAddress& a, bool* s) {
  return impl_->model.isSettable(o, a, s);
}
Status PipeWireAudioSystem::get(ObjectID o, const PropertyAddress& a, PropertyValue* out) {
  return impl_->model.get(o, a, out);
}
Status PipeWireAudioSystem::getQualified(ObjectID o, const PropertyAddress& a, const std::vector<std::uint32_t>& q,
                                         PropertyValue* out) {
  return impl_->model.getQualified(o, a, q, out);
}
Status PipeWireAudioSystem::addListener(ObjectID o, const PropertyAddress& a, PropertyListener l, void* c) {
  return impl_->model.addListener(o, a, l, c);
}
Status PipeWireAudioSystem::removeListener(ObjectID o, const PropertyAddress& a, PropertyListener l, void* c) {
  return impl_->model.removeListener(o, a, l, c);
}

Status PipeWireAudioSystem::set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) {
  SimAudioSystem& model = impl_->model;
  const std::uint32_t sel = address.selector;
  const bool level = sel == kPropVolumeScalar || sel == kPropVirtualMasterVolume || sel == kPropLevelScalarValue;
  const bool mute = sel == kPropMute || sel == kPropBooleanValue;
  // The loop thread folds what the daemon reports of a node's levels into
  // the model under the loop lock. A level written here goes into the model
  // and into the list of echoes to expect under the same lock: were a report
  // from before the write to land between the two, it would be taken for
  // someone else's change and put the old level back (a mute the user set
  // undone, and passed on to the other device).
  struct LoopLock {
    pw_thread_loop* loop;
    explicit LoopLock(pw_thread_loop* l) : loop(l) {
      if (loop) pw_thread_loop_lock(loop);
    }
    ~LoopLock() {
      if (loop) pw_thread_loop_unlock(loop);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;
  } lock(level || mute ? impl_->loop : nullptr);
  const Status s = model.set(object, address, value);
  if (s != Status::ok) return s;
  if (object == kSystemObject && address.selector == kPropDefaultOutputDevice) {
    std::uint32_t device = 0;
    PropertyValue v;
    if (model.get(kSystemObject, address, &v) == Status::ok)
      if (const auto* u = std::get_if<std::uint32_t>(&v)) device = *u;
    impl_->pushDefault(device);
    return s;
  }
  if (!level && !mute) return s;
  // The device behind the object (a control's owner).
  ObjectID device = object;
  std::uint32_t cls = 0;
  PropertyValue v;
  if (model.get(object, {kPropClass, kScopeGlobal, kElementMain}, &v) == Status::ok)
    if (const auto* u = std::get_if<std::uint32_t>(&v)) cls = *u;
  if (cls == kClassVolumeControl || cls == kClassMuteControl) {
    if (model.get(object, {kPropOwner, kScopeGlobal, kElementMain}, &v) == Status::ok)
      if (const auto* u = std::get_if<std::uint32_t>(&v)) device = *u;
  } else if (cls != kClassDevice) {
    return s;
  }
  // PipeWire has one volume per sink: the main volume and the virtual main
  // volume are kept equal.
  const PropertyAddress volm{kPropVolumeScalar, kScopeOutput, kElementMain};
  const PropertyAddress vmvc{kPropVirtualMasterVolume, kScopeOutput, kElementMain};
  float volume = 1.0f;
  if (level) {
    impl_->getFloatOf(device, sel == kPropVirtualMasterVolume ? vmvc : volm, &volume);
    model.set(device, sel == kPropVirtualMasterVolume ? volm : vmvc, volume);
  }
  impl_->getFloatOf(device, volm, &volume);
  std::uint32_t muted = 0;
  if (model.get(device, {kPropMute, kScopeOutput, kElementMain}, &v) == Status::ok)
    if (const auto* u = std::get_if<std::uint32_t>(&v)) muted = *u;
  impl_->pushLevels(device, volume, muted != 0);
  return s;
}

bool PipeWireAudioSystem::connected() const { return impl_->isConnected.load(); }

bool PipeWireAudioSystem::hasNodeNamed(const std::string& nodeName) {
  pw_thread_loop_lock(impl_->loop);
  impl_->roundtrip(2000);
  const bool found = impl_->nodeNames.count(nodeName) > 0;
  pw_thread_loop_unlock(impl_->loop);
  return found;
}

ObjectID PipeWireAudioSystem::waitForDevice(const std::string& nodeName, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(impl_->stateMutex);
      for (const auto& [device, name] : impl_->nodeNameByDevice)
        if (name == nodeName) {
          const ObjectID found = device;
          impl_->model.flushNotifications();
          return found;
        }
    }
    if (std::chrono::steady_clock::now() >= until) return kUnknownObject;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string PipeWireAudioSystem::nodeNameOf(ObjectID device) { return impl_->nodeNameOf(device); }

void PipeWireAudioSystem::setOwnSinkNodeName(const std::string& nodeName) {
  std::lock_guard<std::mutex> l(impl_->stateMutex);
  impl_->ownSinkName = nodeName;
}

void PipeWireAudioSystem::addClient(PipeWireSessionClient* client) {
  pw_thread_loop_lock(impl_->loop);
  impl_->clients.insert(client);
  if (impl_->core) client->pipeWireConnected(impl_->core);
  pw_thread_loop_unlock(impl_->loop);
}

void PipeWireAudioSystem::removeClient(PipeWireSessionClient* client) {
  pw_thread_loop_lock(impl_->loop);
  if (impl_->clients.erase(client) > 0 && impl_->core) client->pipeWireDisconnected();
  pw_thread_loop_unlock(impl_->loop);
}

void PipeWireAudioSystem::log(const std::string& line) { impl_->log(line); }

void PipeWireAudioSystem::runOwnSinkPlayback(std::uint64_t cycleTime) {
  for (PlaybackIO* p : impl_->driven)
    if (p) p->runFromSink(cycleTime);
}

UnitIOFactory PipeWireAudioSystem::unitIOFactory() {
  Impl* impl = impl_.get();
  return [impl](const UnitIOConfig& config, std::unique_ptr<UnitIO>* out) -> OSStatus {
    auto io = std::make_unique<PlaybackIO>();
    io->impl = impl;
    io->config = config;
    io->channels = std::clamp<std::uint32_t>(config.clientFormat.channelsPerFrame, 1, kMaxClientChannels);
    io->block = std::clamp<std::uint32_t>(config.bufferFrames, 1, kMaxIOFrames);
    io->fifo.assign(std::size_t{2} * kMaxIOFrames * io->channels + std::size_t{io->block} * io->channels, 0.0f);
    io->scratch.assign(std::size_t{io->block} * io->channels, 0.0f);
    const std::uint32_t rate = static_cast<std::uint32_t>(
        std::clamp(config.clientFormat.sampleRate > 0.0 ? config.clientFormat.sampleRate : 48000.0, 8000.0, 768000.0));

    std::string target = impl->nodeNameOf(config.device);
    std::string own;
    {
      std::lock_guard<std::mutex> l(impl->stateMutex);
      own = impl->ownSinkName;
    }
    if (target.empty()) return kAudioUnitErr_NoConnection;
    // Never play into our own sink: left untargeted, the session manager
    // links the stream elsewhere (the link group keeps it off our sink).
    if (target == own) target.clear();

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME, "keltoloop_output",
                                             PW_KEY_NODE_DESCRIPTION, "KeltoLoop output", PW_KEY_APP_NAME, "KeltoLoop",
                                             PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
    if (!own.empty()) pw_properties_setf(props, PW_KEY_NODE_LINK_GROUP, "kelto-%s", own.c_str());
    // The buffer size the service set on the device is the size of the
    // graph's cycles while the stream plays: were they smaller (another
    // client asking for less), every buffer would wait for several cycles'
    // worth of input and the sound would come later by up to a buffer. The
    // rate is asked for; a session that does not allow it keeps its own and
    // the stream is resampled.
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", io->block, rate);
    pw_properties_setf(props, PW_KEY_NODE_FORCE_QUANTUM, "%u", io->block);
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate);

    pw_thread_loop_lock(impl->loop);
    if (!impl->core) {
      pw_thread_loop_unlock(impl->loop);
      pw_properties_free(props);
      return kAudioUnitErr_NoConnection;
    }
    io->stream = pw_stream_new(impl->core, "KeltoLoop output", props);
    if (!io->stream) {
      pw_thread_loop_unlock(impl->loop);
      return kAudioUnitErr_FailedInitialization;
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) { static_cast<PlaybackIO*>(data)->process(); };
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* playback = static_cast<PlaybackIO*>(data);
        playback->streaming.store(state == PW_STREAM_STATE_STREAMING, std::memory_order_release);
        if ((state == PW_STREAM_STATE_UNCONNECTED || state == PW_STREAM_STATE_ERROR) && playback->config.running)
          playback->config.running->store(false);
      };
      return e;
    }();
    pw_stream_add_listener(io->stream, &io->listener, &events, io.get());
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = io->channels;
    if (io->channels == 2) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
      for (std::uint32_t c = 0; c < io->channels && c < SPA_AUDIO_MAX_CHANNELS; ++c)
        info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // The sound of our own sink is played in the cycle the sink takes it
    // in, right after it: two streams the graph schedules on its own run in
    // no fixed order, and a cycle in which the order turned would leave
    // the headphones a cycle without sound or with one twice.
    io->driven = !own.empty();
    const int rc = pw_stream_connect(
        io->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS | (io->driven ? PW_STREAM_FLAG_TRIGGER : 0)),
        params, 1);
    if (rc < 0) {
      io->driven = false;
      io->destroyStream();
      pw_thread_loop_unlock(impl->loop);
      return kAudioUnitErr_FailedInitialization;
    }
    if (io->driven) {
      PlaybackIO* added = io.get();
      bool placed = false;
      impl->onDataThread([impl, added, &placed] {
        for (PlaybackIO*& p : impl->driven)
          if (!p) {
            p = added;
            placed = true;
            break;
          }
      });
      if (!placed) {
        io->driven = false;
        io->destroyStream();
        pw_thread_loop_unlock(impl->loop);
        return kAudioUnitErr_FailedInitialization;
      }
    }
    impl->playbacks.insert(io.get());
    pw_thread_loop_unlock(impl->loop);
    *out = std::move(io);
    return 0;
  };
}

}  // namespace kelto::host::hal
