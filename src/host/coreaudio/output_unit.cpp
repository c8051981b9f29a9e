/*
 * Implements an output audio unit on top of a simulated audio hardware layer. A unit is created
 * from one of the two entries in kComponents, configured under its Impl mutex (device, client
 * format, render callback), initialized and then started. Start either passes the configuration to
 * an installed UnitIOFactory, or registers the Impl with a DeviceIO engine that is shared by every
 * unit on that device. Each engine cycle pulls frames from each registered unit's callback, mixes
 * them into the device's interleaved channel layout and hands the mix to an optional per-device
 * sink. Engines and sinks are keyed by simulation generation and device, so each new simulation
 * starts with fresh state.
 */
#include "output_unit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kelto::host::hal {

// Components are handles compared by address: a pointer into kComponents is the identity, not the
// description it holds.
struct AudioComponent {
  ComponentDescription description;
};

namespace {

// The order of the entries is the order findComponent walks when it matches a description.
const AudioComponent kComponents[] = {
    {{kComponentTypeOutput, kComponentSubTypeHALOutput, kComponentManufacturerApple, 0, 0}},
    {{kComponentTypeOutput, kComponentSubTypeDefaultOutput, kComponentManufacturerApple, 0, 0}},
};

// Only pointers into kComponents pass; a separate AudioComponent with an equal description is
// rejected.
bool componentKnown(const AudioComponent* c) {
  for (const AudioComponent& k : kComponents)
    if (&k == c) return true;
  return false;
}

using Clock = std::chrono::steady_clock;
using DeviceKey = std::pair<std::uint64_t, ObjectID>;  // sim generation, device

// The same ObjectID in a later simulation gives a different key, so it never reaches an engine or
// sink from an earlier generation.
DeviceKey keyOf(ObjectID device) { return {sim().generation(), device}; }

// Returns 0 when the query fails or the value is not a StreamConfiguration; callers treat 0 as "no
// output".
std::uint32_t deviceOutputChannels(ObjectID device) {
  PropertyValue v;
  if (getProperty(device, {kPropStreamConfiguration, kScopeOutput, kElementWildcard}, &v) != Status::ok) return 0;
  const auto* c = std::get_if<StreamConfiguration>(&v);
  return c ? c->totalChannels() : 0;
}

bool deviceAlive(ObjectID device) {
  std::uint32_t alive = 0;
  return getUInt32(device, {kPropDeviceIsAlive, kScopeGlobal, kElementMain}, &alive) == Status::ok && alive != 0;
}

// The !(rate > 0.0) test also catches NaN, so zero, negative and NaN rates fall back to 48000 like
// a failed query.
double deviceRate(ObjectID device) {
  double rate = 0.0;
  if (getDouble(device, {kPropNominalSampleRate, kScopeGlobal, kElementMain}, &rate) != Status::ok || !(rate > 0.0))
    return 48000.0;
  return rate;
}

// ---- sinks -------------------------------------------------------------------

struct SinkState {
  // Guards every field below, because write runs on the IO thread while simCapturedFrames reads
  // memory from another thread.
  std::mutex mutex;
  SimSink config;
  // Owned by this state: opened or truncated in setSimDeviceSink and closed by the destructor.
  std::FILE* file = nullptr;
  bool headerWritten = false;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  // Sample bytes written since the current header began; used for both size fields of the header.
  std::uint64_t dataBytes = 0;
  std::vector<float> memory;

  ~SinkState() {
    if (file) std::fclose(file);
  }

  static void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  }

  // Rewrites the 44-byte header in place and seeks back to the end so the next samples append. For
  // 2 channels at 48000 Hz the byte rate is 48000*2*4 = 384000 and the block align is 8.
  void writeHeader() {
    unsigned char h[44] = {};
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes, which is 36 header bytes plus the
    // data, capped to 32 bits.
    put32(h + 4, static_cast<std::uint32_t>(std::min<std::uint64_t>(36 + dataBytes, 0xFFFFFFFFu)));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    h[20] = 3;  // IEEE float
    h[22] = static_cast<unsigned char>(channels);
    h[23] = static_cast<unsigned char>(channels >> 8);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 4);
    h[32] = static_cast<unsigned char>(channels * 4);
    h[33] = static_cast<unsigned char>((channels * 4) >> 8);
    h[34] = 32;
    std::memcpy(h + 36, "data", 4);
    // Capped so that 36 plus the data size still fits the RIFF field.
    put32(h + 40, static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, 0xFFFFFFFFu - 36)));
    std::fseek(file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file);
    std::fseek(file, 0, SEEK_END);
  }

  void write(const float* data, std::uint32_t frames, std::uint32_t ch, std::uint32_t sampleRate) {
    std::lock_guard<std::mutex> l(mutex);
    switch (config.kind) {
      case SimSink::Kind::null:
        return;
      case SimSink::Kind::memory: {
        // Caps the total at maxFrames*ch samples. For example, with maxFrames 1000, stereo, and
        // 1500 samples already kept, room is 500, so only the first 500 incoming samples are
        // stored and the rest are dropped.
        const std::size_t room = config.maxFrames * ch > memory.size() ? config.maxFrames * ch - memory.size() : 0;
        const std::size_t n = std::min<std::size_t>(room, static_cast<std::size_t>(frames) * ch);
        memory.insert(memory.end(), data, data + n);
        return;
      }
      case SimSink::Kind::wav:
        break;
    }
    if (!file) return;
    // If reopening fails, file becomes null and every later write returns at the check above.
    if (headerWritten && (ch != channels || sampleRate != rate)) {
      // A new format starts the file anew.
      std::FILE* again = std::freopen(config.path.c_str(), "wb", file);
      file = again;
      headerWritten = false;
      if (!file) return;
    }
    if (!headerWritten) {
      channels = ch;
      rate = sampleRate;
      dataBytes = 0;
      writeHeader();
      headerWritten = true;
    }
    const std::size_t n = static_cast<std::size_t>(frames) * ch;
    // After a short write dataBytes is not advanced, so the header keeps describing the earlier
    // data.
    if (std::fwrite(data, sizeof(float), n, file) != n) return;
    dataBytes += n * sizeof(float);
    // The header is refreshed after every block, so the file reads as complete WAV data at any
    // point between writes.
    writeHeader();
    std::fflush(file);
  }
};

// ---- device IO -----------------------------------------------------------------

class DeviceIO;
// DeviceIO::cycle sets this for the duration of a cycle. remove uses it to detect a call from
// inside a render callback on that thread, which already holds cycle_.
thread_local DeviceIO* t_currentIO = nullptr;

// Maps each DeviceKey to its engine and sink, and holds the pacing used by later starts; mutex
// guards all three.
struct Registry {
  std::mutex mutex;
  std::map<DeviceKey, std::shared_ptr<DeviceIO>> engines;
  std::map<DeviceKey, std::shared_ptr<SinkState>> sinks;
  SimIOPacing pacing = SimIOPacing::realTime;

  std::shared_ptr<SinkState> sink(const DeviceKey& k) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = sinks.find(k);
    return it == sinks.end() ? nullptr : it->second;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process; IO threads may outlast statics
  return *r;
}

// Guards the factory object that unitIOFactory returns, both when it is replaced and when start
// copies it.
std::mutex g_factoryMutex;
UnitIOFactory& unitIOFactory() {
  static UnitIOFactory* f = new UnitIOFactory();  // lives for the process, like the registry
  return *f;
}

// Does nothing for a stale generation or a dead device. Each property is changed only when its
// current value cannot be read or differs from the wanted one.
void setRunning(const DeviceKey& key, bool running) {
  SimAudioSystem& s = sim();
  if (s.generation() != key.first || !s.isAlive(key.second)) return;
  const std::uint32_t v = running ? 1u : 0u;
  for (std::uint32_t sel : {kPropDeviceIsRunning, kPropDeviceIsRunningSomewhere}) {
    std::uint32_t now = 0;
    if (getUInt32(key.second, {sel, kScopeGlobal, kElementMain}, &now) == Status::ok && now == v) continue;
    s.changeProperty(key.second, {sel, kScopeGlobal, kElementMain}, v);
  }
}

}  // namespace

// Shared through shared_ptr, so an engine's units_ list keeps the Impl alive even if its
// OutputUnit is destroyed.
struct OutputUnit::Impl {
  std::mutex mutex;  // configuration
  const AudioComponent* component = nullptr;
  ObjectID device = kUnknownObject;
  bool outputEnabled = true;
  // Stored only; setRenderQuality keeps it within 0..127.
  std::uint32_t quality = 127;
  std::optional<StreamFormat> clientFormat;
  RenderCallbackStruct callback;
  bool initialized = false;
  // Read without the mutex by IO code. It is cleared by stop, by an engine when it drops the unit,
  // or by external IO through the pointer it receives.
  std::atomic<bool> running{false};
  std::shared_ptr<DeviceIO> engine;
  std::unique_ptr<UnitIO> external;  // IO served by a real audio system

  // Used by the IO cycle only while the unit is registered with its device.
  RenderCallbackStruct ioCallback;
  std::uint32_t ioChannels = 0;
  std::vector<float> ioBuffer;
  AudioBufferList ioList;
  // Set when the unit is removed from inside its own callback; the cycle skips the unit and erases
  // it at the end of that cycle.
  std::atomic<bool> removePending{false};
};

namespace {

// Serves one DeviceKey: it mixes every registered unit into mix_ and counts sample time. Locks are
// taken in the order control_, then cycle_.
class DeviceIO {
 public:
  explicit DeviceIO(DeviceKey key) : key_(key) {}
  ~DeviceIO() { stopThread(); }

  const DeviceKey& key() const { return key_; }

  // Control thread.
  void add(const std::shared_ptr<OutputUnit::Impl>& unit, SimIOPacing pacing) {
    // The first unit sizes the mix for the device's channels (at least 1) and kMaxIOFrames.
    // Real-time pacing starts a thread when none exists or when the previous one ended by itself.
    // The running property is set after cycle_ is released.
    std::lock_guard<std::mutex> c(control_);
    bool first = false, needThread = false;
    {
      std::lock_guard<std::mutex> l(cycle_);
      first = units_.empty();
      if (first) {
        channels_ = std::max<std::uint32_t>(1, deviceOutputChannels(key_.second));
        mix_.assign(static_cast<std::size_t>(kMaxIOFrames) * channels_, 0.0f);
      }
      units_.push_back(unit);
      needThread = pacing == SimIOPacing::realTime && (!thread_.joinable() || threadDone_);
      if (needThread) threadDone_ = false;
    }
    if (needThread) {
      if (thread_.joinable()) thread_.join();
      // stopThread leaves stop_ true, so it must be cleared before a new loop starts.
      stop_ = false;
      thread_ = std::thread([this] { loop(); });
    }
    if (first) setRunning(key_, true);
  }

  // Control thread or, from inside a callback, the IO thread. True when the
  // removal waits for the running cycle to end (called from inside it).
  bool remove(const std::shared_ptr<OutputUnit::Impl>& unit) {
    // Taking control_ or cycle_ here would relock cycle_ on the thread that holds it. The unit is
    // only flagged, and cycleLocked finishes the removal and clears running.
    if (t_currentIO == this) {
      unit->removePending = true;
      return true;
    }
    std::lock_guard<std::mutex> c(control_);
    bool found = false, empty = false, ended = false;
    {
      std::lock_guard<std::mutex> l(cycle_);
      auto it = std::find(units_.begin(), units_.end(), unit);
      found = it != units_.end();
      if (found) units_.erase(it);
      empty = units_.empty();
      ended = threadDone_;
    }
    // A thread that ended by itself (its device died) is joined here too.
    if (empty || ended) stopThread();
    // The running property is cleared only when this call removed the last unit.
    if (found && empty) setRunning(key_, false);
    return false;
  }

  // One IO cycle; false when there is nothing (more) to play.
  bool cycle(std::uint64_t hostTime, bool realTime) {
    // Restoring the outer value keeps nesting correct when a callback steps another engine through
    // runSimIOCycles.
    DeviceIO* const outer = t_currentIO;
    t_currentIO = this;
    const bool ok = cycleLocked(hostTime, realTime);
    t_currentIO = outer;
    return ok;
  }

 private:
  bool cycleLocked(std::uint64_t hostTime, bool realTime) {
    std::unique_lock<std::mutex> l(cycle_);
    if (units_.empty()) {
      // Tells add and remove that the loop has ended or will end, so its thread must be joined or
      // restarted.
      threadDone_ = true;
      return false;
    }
    SimAudioSystem& s = sim();
    if (s.generation() != key_.first || !s.isAlive(key_.second)) {
      // The device is gone: its units stop being served.
      for (auto& u : units_) u->running = false;
      units_.clear();
      threadDone_ = true;
      return false;
    }
    // 512 is used if the query fails. The clamp to [1, kMaxIOFrames] keeps the count within mix_
    // and every ioBuffer, which are sized for kMaxIOFrames.
    std::uint32_t frames = 512;
    getUInt32(key_.second, {kPropBufferFrameSize, kScopeGlobal, kElementMain}, &frames);
    frames = std::clamp<std::uint32_t>(frames, 1, kMaxIOFrames);
    const double rate = deviceRate(key_.second);
    const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
    std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);

    AudioTimeStamp ts;
    // Sample time runs on across cycles; it starts at 0 and advances by frames after each cycle.
    ts.sampleTime = sampleTime_;
    ts.hostTime = hostTime;
    ts.rateScalar = 1.0;
    ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

    // Only the callbacks and mixing are timed, not the sink write.
    const auto t0 = Clock::now();
    bool anyRemoved = false;
    for (auto& u : units_) {
      if (u->removePending) {
        anyRemoved = true;
        continue;
      }
      const std::uint32_t ch = u->ioChannels;
      float* buf = u->ioBuffer.data();
      // The unit's buffer is cleared first, so a callback that writes nothing contributes silence.
      std::memset(buf, 0, static_cast<std::size_t>(frames) * ch * sizeof(float));
      u->ioList.numberBuffers = 1;
      u->ioList.buffers[0].numberChannels = ch;
      u->ioList.buffers[0].dataByteSize = frames * ch * static_cast<std::uint32_t>(sizeof(float));
      u->ioList.buffers[0].data = buf;
      AudioUnitRenderActionFlags flags = 0;
      OSStatus st = 0;
      if (u->ioCallback.inputProc)
        st = u->ioCallback.inputProc(u->ioCallback.inputProcRefCon, &flags, &ts, 0, frames, &u->ioList);
      if (u->removePending) anyRemoved = true;
      // A failed callback, or a unit that removed itself during the call, adds nothing to the mix.
      if (st != 0 || u->removePending) continue;
      // Extra unit channels are dropped and missing ones stay silent. A 6-channel unit on a stereo
      // device adds only channels 0 and 1; a mono unit adds only to channel 0.
      const std::uint32_t n = std::min(ch, channels_);
      for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < n; ++c) mix_[f * channels_ + c] += buf[f * ch + c];
    }
    const auto elapsed = Clock::now() - t0;
    bool nowEmpty = false;
    if (anyRemoved) {
      for (auto& u : units_)
        if (u->removePending) u->running = false;
      units_.erase(std::remove_if(units_.begin(), units_.end(), [](const auto& u) { return u->removePending.load(); }),
                   units_.end());
      nowEmpty = units_.empty();
    }
    // Released before the sink write and the property calls, so add and remove wait only for the
    // callbacks.
    l.unlock();

    sampleTime_ += frames;
    if (auto sink = registry().sink(key_))
      sink->write(mix_.data(), frames, channels_, static_cast<std::uint32_t>(rate));
    // 512 frames at 48000 Hz gives a period of about 10.67 ms; callbacks taking longer than that
    // raise an overload notification.
    if (realTime && elapsed > std::chrono::duration<double>(frames / rate))
      s.notifyChanged(key_.second, {{kPropProcessorOverload, kScopeGlobal, kElementMain}});
    // Units that removed themselves get no setRunning call from remove, so it is done here.
    if (nowEmpty) setRunning(key_, false);
    return true;
  }

  // Deadlines advance from the previous deadline rather than from now, so time spent in cycles
  // does not shift the schedule.
  void loop() {
    auto next = Clock::now();
    while (!stop_.load()) {
      const std::uint64_t host =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count());
      // The loop ends for good once the engine has no units or its device is gone.
      if (!cycle(host, true)) return;
      std::uint32_t frames = 512;
      getUInt32(key_.second, {kPropBufferFrameSize, kScopeGlobal, kElementMain}, &frames);
      frames = std::clamp<std::uint32_t>(frames, 1, kMaxIOFrames);
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(frames / deviceRate(key_.second)));
      // With a 10.67 ms period, a deadline more than about 53 ms in the past is reset to now on
      // the next line.
      next += period;
      const auto now = Clock::now();
      if (now > next + 4 * period) next = now;  // fell far behind: resume instead of bunching cycles
      std::unique_lock<std::mutex> w(wake_);
      // The wait ends at the deadline or when stopThread sets stop_. The predicate covers spurious
      // wakeups.
      wakeCv_.wait_until(w, next, [this] { return stop_.load(); });
    }
  }

  // stop_ is set while wake_ is held, so the loop cannot check the predicate and then miss the
  // notify. Must not be called with cycle_ held, because the joined thread may be waiting for it.
  void stopThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> w(wake_);
      stop_ = true;
    }
    wakeCv_.notify_all();
    thread_.join();
  }

  DeviceKey key_;
  std::mutex control_;  // start/stop of the thread, membership changes
  std::mutex cycle_;    // held during a cycle
  std::vector<std::shared_ptr<OutputUnit::Impl>> units_;
  // Replaced when the first unit is added.
  std::uint32_t channels_ = 2;
  std::vector<float> mix_;
  double sampleTime_ = 0.0;
  std::thread thread_;
  // Guarded by cycle_.
  bool threadDone_ = false;
  std::atomic<bool> stop_{false};
  std::mutex wake_;
  std::condition_variable wakeCv_;
};

// Returns the engine for the current generation, creating it if needed. Old-generation engines are
// erased only when the registry holds the last reference.
std::shared_ptr<DeviceIO> engineFor(ObjectID device) {
  Registry& r = registry();
  const DeviceKey k = keyOf(device);
  std::lock_guard<std::mutex> l(r.mutex);
  // Engines of earlier simulations are dropped once nothing uses them.
  for (auto it = r.engines.begin(); it != r.engines.end();)
    it = (it->first.first != k.first && it->second.use_count() == 1) ? r.engines.erase(it) : std::next(it);
  auto& e = r.engines[k];
  if (!e) e = std::make_shared<DeviceIO>(k);
  return e;
}

// Accepts only interleaved 32-bit float linear PCM. For stereo, bytesPerFrame and bytesPerPacket
// must both be 8.
bool validClientFormat(const StreamFormat& f) {
  return f.formatID == kFormatLinearPCM && (f.formatFlags & kFormatFlagIsFloat) != 0 &&
         (f.formatFlags & kFormatFlagIsNonInterleaved) == 0 && f.bitsPerChannel == 32 && f.channelsPerFrame >= 1 &&
         f.channelsPerFrame <= kMaxClientChannels && f.bytesPerFrame == 4 * f.channelsPerFrame &&
         f.framesPerPacket == 1 && f.bytesPerPacket == f.bytesPerFrame && f.sampleRate > 0.0;
}

// Only element 0 exists in any of the three scopes.
OSStatus checkScopeElement(std::uint32_t scope, std::uint32_t element) {
  if (scope != kUnitScopeGlobal && scope != kUnitScopeInput && scope != kUnitScopeOutput)
    return kAudioUnitErr_InvalidScope;
  if (element != 0) return kAudioUnitErr_InvalidElement;
  return 0;
}

}  // namespace

// Walks kComponents, starting after `after` (or at the start when it is null); a zero field in d
// matches anything. A description with only the output type yields the HAL entry, then the
// default-output entry, then nullptr. An `after` outside the table yields nullptr.
const AudioComponent* findComponent(const AudioComponent* after, const ComponentDescription& d) {
  bool passed = after == nullptr;
  for (const AudioComponent& c : kComponents) {
    if (!passed) {
      passed = &c == after;
      continue;
    }
    const ComponentDescription& k = c.description;
    if (d.componentType != 0 && d.componentType != k.componentType) continue;
    if (d.componentSubType != 0 && d.componentSubType != k.componentSubType) continue;
    if (d.componentManufacturer != 0 && d.componentManufacturer != k.componentManufacturer) continue;
    return &c;
  }
  return nullptr;
}

// Impl is shared so that an engine can keep using it independently of this object.
OutputUnit::OutputUnit() : impl_(std::make_shared<Impl>()) {}

// Stopping here removes the unit from its engine or releases its external IO before the OutputUnit
// goes away.
OutputUnit::~OutputUnit() { stop(); }

// *out is cleared first, so a caller sees null on any failure. The device stays kUnknownObject
// when the default-device query fails, and initialize looks it up again.
OSStatus OutputUnit::create(const AudioComponent* component, std::unique_ptr<OutputUnit>* out) {
  if (!out) return kAudioUnitErr_InvalidParameter;
  out->reset();
  if (!component || !componentKnown(component)) return kAudioUnitErr_InvalidParameter;
  std::unique_ptr<OutputUnit> u(new OutputUnit());
  u->impl_->component = component;
  std::uint32_t def = kUnknownObject;
  if (getUInt32(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, kElementMain}, &def) == Status::ok)
    u->impl_->device = def;
  *out = std::move(u);
  return 0;
}

// Output element 0 toggles output. Input element 1 accepts only "disabled". Other elements of
// input or output are invalid elements; any other scope is an invalid scope.
OSStatus OutputUnit::setEnableIO(std::uint32_t scope, std::uint32_t element, std::uint32_t enable) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->running) return kAudioUnitErr_CannotDoInCurrentContext;
  if (scope == kUnitScopeOutput && element == 0) {
    impl_->outputEnabled = enable != 0;
    return 0;
  }
  if (scope == kUnitScopeInput && element == 1) return enable != 0 ? kAudioUnitErr_InvalidPropertyValue : 0;
  return scope == kUnitScopeInput || scope == kUnitScopeOutput ? kAudioUnitErr_InvalidElement
                                                              : kAudioUnitErr_InvalidScope;
}

OSStatus OutputUnit::setCurrentDevice(ObjectID device) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->running) return kAudioUnitErr_CannotDoInCurrentContext;
  // The device must be alive and have output channels.
  if (!deviceAlive(device) || deviceOutputChannels(device) == 0) return kAudioUnitErr_InvalidPropertyValue;
  impl_->device = device;
  return 0;
}

OSStatus OutputUnit::getCurrentDevice(ObjectID* device) const {
  if (!device) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> l(impl_->mutex);
  *device = impl_->device;
  return 0;
}

OSStatus OutputUnit::setRenderQuality(std::uint32_t quality) {
  if (quality > 127) return kAudioUnitErr_InvalidPropertyValue;
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->quality = quality;
  return 0;
}

OSStatus OutputUnit::setBufferFrameSize(std::uint32_t frames) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->device == kUnknownObject) return kAudioUnitErr_NoConnection;
  // Buffer size is a device property shared by every unit on that device, and the engine reads it
  // again each cycle.
  return toOSStatus(setProperty(impl_->device, {kPropBufferFrameSize, kScopeGlobal, kElementMain}, frames));
}

OSStatus OutputUnit::getBufferFrameSize(std::uint32_t* frames) const {
  if (!frames) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->device == kUnknownObject) return kAudioUnitErr_NoConnection;
  return toOSStatus(getUInt32(impl_->device, {kPropBufferFrameSize, kScopeGlobal, kElementMain}, frames));
}

OSStatus OutputUnit::getStreamFormat(std::uint32_t scope, std::uint32_t element, StreamFormat* format) const {
  if (!format) return kAudioUnitErr_InvalidParameter;
  if (const OSStatus s = checkScopeElement(scope, element); s != 0) return s;
  std::lock_guard<std::mutex> l(impl_->mutex);
  // Input scope reports the client format once one is set. Otherwise, and for the other scopes, it
  // reports float at the device's rate and channel count.
  if (scope == kUnitScopeInput && impl_->clientFormat) {
    *format = *impl_->clientFormat;
    return 0;
  }
  if (impl_->device == kUnknownObject) return kAudioUnitErr_NoConnection;
  const std::uint32_t ch = deviceOutputChannels(impl_->device);
  if (ch == 0) return kAudioUnitErr_NoConnection;
  *format = floatStreamFormat(deviceRate(impl_->device), ch);
  return 0;
}

OSStatus OutputUnit::setStreamFormat(std::uint32_t scope, std::uint32_t element, const StreamFormat& format) {
  if (const OSStatus s = checkScopeElement(scope, element); s != 0) return s;
  // Only the input scope is writable; the format is validated before the lock is taken.
  if (scope != kUnitScopeInput) return kAudioUnitErr_PropertyNotWritable;
  if (!validClientFormat(format)) return kAudioUnitErr_FormatNotSupported;
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->running) return kAudioUnitErr_CannotDoInCurrentContext;
  impl_->clientFormat = format;
  return 0;
}

OSStatus OutputUnit::setRenderCallback(std::uint32_t scope, std::uint32_t element,
                                       const RenderCallbackStruct& callback) {
  if (const OSStatus s = checkScopeElement(scope, element); s != 0) return s;
  if (scope != kUnitScopeInput) return kAudioUnitErr_InvalidScope;
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->running) return kAudioUnitErr_CannotDoInCurrentContext;
  impl_->callback = callback;
  return 0;
}

// Repeated calls succeed without doing anything. A missing device is replaced by the default one,
// and a missing client format defaults to the device's float format.
OSStatus OutputUnit::initialize() {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->initialized) return 0;
  if (impl_->device == kUnknownObject) {
    std::uint32_t def = kUnknownObject;
    getUInt32(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, kElementMain}, &def);
    impl_->device = def;
  }
  if (impl_->device == kUnknownObject || !deviceAlive(impl_->device) || deviceOutputChannels(impl_->device) == 0)
    return kAudioUnitErr_NoConnection;
  if (!impl_->clientFormat)
    impl_->clientFormat = floatStreamFormat(deviceRate(impl_->device), deviceOutputChannels(impl_->device));
  impl_->initialized = true;
  return 0;
}

// Stops first, so an uninitialized unit is never left registered with an engine.
OSStatus OutputUnit::uninitialize() {
  stop();
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->initialized = false;
  return 0;
}

OSStatus OutputUnit::start() {
  std::shared_ptr<DeviceIO> engine;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (!impl_->initialized) return kAudioUnitErr_Uninitialized;
    if (impl_->running) return 0;
    if (!impl_->outputEnabled) return kAudioUnitErr_NoConnection;
    if (!deviceAlive(impl_->device)) return toOSStatus(Status::badDevice);
    // The factory is copied under its own mutex, so a concurrent setUnitIOFactory cannot change it
    // while it is being called.
    UnitIOFactory factory;
    {
      std::lock_guard<std::mutex> f(g_factoryMutex);
      factory = unitIOFactory();
    }
    if (factory) {
      UnitIOConfig config;
      config.device = impl_->device;
      config.clientFormat = *impl_->clientFormat;
      config.callback = impl_->callback;
      std::uint32_t frames = 512;
      getUInt32(impl_->device, {kPropBufferFrameSize, kScopeGlobal, kElementMain}, &frames);
      config.bufferFrames = std::clamp<std::uint32_t>(frames, 1, kMaxIOFrames);
      // The external IO gets a pointer to running, so it can clear the flag itself.
      config.running = &impl_->running;
      impl_->external.reset();
      // running is set before the factory call and rolled back when the call fails or yields no IO
      // object.
      impl_->running = true;
      const OSStatus s = factory(config, &impl_->external);
      if (s != 0 || !impl_->external) {
        impl_->external.reset();
        impl_->running = false;
        return s != 0 ? s : kAudioUnitErr_NoConnection;
      }
      return 0;
    }
    // The cycle uses these copies without the configuration mutex. Setting a callback or format
    // while running is rejected, so they stay in step. The buffer covers kMaxIOFrames frames.
    impl_->ioCallback = impl_->callback;
    impl_->ioChannels = impl_->clientFormat->channelsPerFrame;
    impl_->ioBuffer.assign(static_cast<std::size_t>(kMaxIOFrames) * impl_->ioChannels, 0.0f);
    impl_->removePending = false;
    impl_->running = true;
    engine = engineFor(impl_->device);
    impl_->engine = engine;
  }
  SimIOPacing pacing;
  {
    std::lock_guard<std::mutex> l(registry().mutex);
    pacing = registry().pacing;
  }
  // add runs after the configuration mutex is released. The pacing read at this moment decides
  // whether a thread is started.
  engine->add(impl_, pacing);
  return 0;
}

OSStatus OutputUnit::stop() {
  std::shared_ptr<DeviceIO> engine;
  std::unique_ptr<UnitIO> external;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    // The engine and external IO are taken out under the lock and released outside it, so their
    // teardown never runs with the configuration mutex held.
    engine = std::move(impl_->engine);
    impl_->engine.reset();
    external = std::move(impl_->external);
  }
  if (external) {
    external.reset();
    impl_->running = false;
    return 0;
  }
  const bool deferred = engine && engine->remove(impl_);
  // When the removal is deferred, running stays true until the current cycle erases the unit.
  if (!deferred) impl_->running = false;
  return 0;
}

// Only the scope is checked; there is no state to reset.
OSStatus OutputUnit::reset(std::uint32_t scope, std::uint32_t element) {
  if (scope != kUnitScopeGlobal && scope != kUnitScopeInput && scope != kUnitScopeOutput)
    return kAudioUnitErr_InvalidScope;
  (void)element;
  return 0;
}

bool OutputUnit::isInitialized() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->initialized;
}

// Reads the atomic without taking the configuration mutex.
bool OutputUnit::isRunning() const { return impl_->running.load(); }

// ---- simulated device IO -----------------------------------------------------------

void setUnitIOFactory(UnitIOFactory factory) {
  std::lock_guard<std::mutex> f(g_factoryMutex);
  unitIOFactory() = std::move(factory);
}

// Affects only later starts: an engine's thread is started or kept based on the pacing passed to
// add.
void setSimIOPacing(SimIOPacing pacing) {
  std::lock_guard<std::mutex> l(registry().mutex);
  registry().pacing = pacing;
}

// Replaces any sink of this device in the current generation; a WAV path is created or truncated
// now. A cycle that already fetched the previous state keeps it alive until that cycle's write
// ends.
bool setSimDeviceSink(ObjectID device, const SimSink& sink, std::string* error) {
  auto state = std::make_shared<SinkState>();
  state->config = sink;
  if (sink.kind == SimSink::Kind::wav) {
    state->file = std::fopen(sink.path.c_str(), "wb");
    if (!state->file) {
      if (error) *error = "cannot create the WAV file \"" + sink.path + "\": " + std::strerror(errno);
      return false;
    }
  }
  std::lock_guard<std::mutex> l(registry().mutex);
  registry().sinks[keyOf(device)] = std::move(state);
  return true;
}

// Returns a copy made under the sink mutex. The result is empty when there is no sink, and for
// null and WAV sinks, whose memory is never filled.
std::vector<float> simCapturedFrames(ObjectID device) {
  auto state = registry().sink(keyOf(device));
  if (!state) return {};
  std::lock_guard<std::mutex> l(state->mutex);
  return state->memory;
}

// Steps the engine on the caller's thread without overload checks. Returns how many cycles ran,
// stopping early when the engine has no units or its device is gone; returns 0 if no engine exists
// for the current generation.
std::size_t runSimIOCycles(ObjectID device, std::size_t cycles) {
  std::shared_ptr<DeviceIO> engine;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mutex);
    auto it = r.engines.find(keyOf(device));
    if (it == r.engines.end()) return 0;
    engine = it->second;
  }
  std::size_t n = 0;
  while (n < cycles && engine->cycle(hostTimeNow(), false)) ++n;
  return n;
}

}  // namespace kelto::host::hal
