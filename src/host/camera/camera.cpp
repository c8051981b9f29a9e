/*
 * Implements a capture layer with two device kinds: synthetic cameras, which paint frames on a
 * timer, and GStreamer cameras, whose frames come from a pipeline. Process-wide registries of
 * devices, sessions and error observers are each guarded by their own mutex. A running session
 * makes one Feed per connection, and each frame is queued on the output's delegate queue. The
 * Feed's inFlight flag lets a busy delegate cause later frames to be dropped. Unplugging a device
 * or a pipeline failure goes through failOver, which stops the session under its lock and then
 * posts a RuntimeError to every observer on a serial error queue.
 */
#include "camera.h"
#include "camera_gst.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

namespace kelto::host::camera {

namespace {

struct DeviceRegistry {
  std::mutex mutex;
  std::vector<CaptureDevicePtr> devices;
};

DeviceRegistry& devices() {
  // Allocated once with new and never deleted, so the registry is never destroyed and stays usable
  // while other statics are torn down at exit.
  static DeviceRegistry* registry = new DeviceRegistry;
  return *registry;
}

struct SessionRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<CaptureSession>> sessions;
};

SessionRegistry& sessions() {
  static SessionRegistry* registry = new SessionRegistry;
  return *registry;
}

struct ObserverRegistry {
  std::mutex mutex;
  // Tokens start at 1 and only grow, so 0 is never handed out as a token.
  std::uint64_t next = 1;
  // Observers are held by shared_ptr so a queued call keeps its observer alive even after
  // removeRuntimeErrorObserver erases the entry.
  std::map<std::uint64_t, std::shared_ptr<RuntimeErrorObserver>> observers;
};

ObserverRegistry& observers() {
  static ObserverRegistry* registry = new ObserverRegistry;
  return *registry;
}

// Queues made by makeSerialQueue keep themselves alive while work is pending,
// so nothing queued here can outlive its queue, even at process exit.
dispatch::Queue& errorQueue() {
  static auto* queue = new std::shared_ptr<dispatch::Queue>(dispatch::makeSerialQueue("com.kelto.camera.errors"));
  return **queue;
}

void postRuntimeError(RuntimeError error) {
  // The observers are snapshotted under the lock and called later without it, so an observer may
  // add or remove observers without deadlocking.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<RuntimeErrorObserver>>> targets;
  {
    ObserverRegistry& r = observers();
    std::lock_guard lock(r.mutex);
    targets.assign(r.observers.begin(), r.observers.end());
  }
  for (auto& [token, observer] : targets) {
    errorQueue().async([token = token, observer = observer, error] {
      {
        ObserverRegistry& r = observers();
        std::lock_guard lock(r.mutex);
        // Rechecked when the job runs: an observer removed after the post but before this job runs
        // is skipped.
        if (!r.observers.count(token)) return;
      }
      (*observer)(error);
    });
  }
}

// Picks the frame size for a preset. For example, "Low" gives 192x144 and "640x480" gives 640x480.
// "High", or any other name, gives a synthetic camera's native size, such as 1280x720 by default.
std::pair<int, int> presetSize(const std::string& preset, const CaptureDevice& device) {
  if (preset == kPreset640x480) return {640, 480};
  if (preset == kPresetLow) return {192, 144};
  // A GStreamer camera's own size is the source's (0: not asked for).
  if (device.isGStreamer()) return {0, 0};
  return {device.nativeWidth(), device.nativeHeight()};
}

bool monitorWanted() {
  const char* v = std::getenv("KELTO_CAMERA_BACKEND");
  // An unset variable or any value other than "sim" keeps the device monitor on.
  return !(v && std::string(v) == "sim");
}

constexpr const char* kDisconnected = "The capture device was disconnected.";

}  // namespace

// ---------------------------------------------------------------- pixels

PixelBuffer::PixelBuffer(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4u, 0) {}

// Wraps pixels owned elsewhere without copying them. Rows are bytesPerRow apart, which may exceed
// width*4.
PixelBuffer::PixelBuffer(int width, int height, unsigned char* pixels, std::size_t bytesPerRow)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), external_(pixels), stride_(bytesPerRow) {}

void PixelBuffer::lockBaseAddress() { ++lockCount_; }
void PixelBuffer::unlockBaseAddress() {
  // Extra unlocks stop at zero instead of going negative.
  if (lockCount_ > 0) --lockCount_;
}

void paintSyntheticFrame(unsigned char* pixels, int width, int height, std::uint64_t n) {
  // Rows are assumed packed at width*4 bytes, which matches the owned PixelBuffer layout.
  if (!pixels || width <= 0 || height <= 0) return;
  // The modulo keeps t bounded so the sine arguments never grow large. At n=0, a 640x480 frame
  // gets its disc centre at (320,240) and a radius of 80.
  const double t = static_cast<double>(n % 100000u);
  const double cx = width * (0.5 + 0.12 * std::sin(t * 0.05));
  const double cy = height * (0.5 + 0.08 * std::sin(t * 0.03));
  const double r = height / 6.0;
  for (int y = 0; y < height; ++y) {
    unsigned char* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4u;
    const double dy = y - cy;
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx;
      // Pixels inside the disc get B=G=230 and R=240. Pixels outside get 20, 20 and 24. Alpha is
      // always opaque.
      const bool face = dx * dx + dy * dy <= r * r;
      const unsigned char level = face ? 230 : 20;
      row[4 * x + 0] = level;                                          // B
      row[4 * x + 1] = level;                                          // G
      row[4 * x + 2] = static_cast<unsigned char>(face ? 240 : 24);   // R
      row[4 * x + 3] = 255;                                            // A
    }
  }
}

// --------------------------------------------------------------- devices

CaptureDevice::CaptureDevice(SyntheticCameraOptions options) : options_(std::move(options)) {
  // A rate of zero, a negative rate, NaN or infinity becomes 30. A finite rate above 240 is capped
  // at 240, so the timer period stays at least about 4.17 ms.
  if (!(options_.framesPerSecond > 0.0) || !std::isfinite(options_.framesPerSecond)) options_.framesPerSecond = 30.0;
  options_.framesPerSecond = std::min(options_.framesPerSecond, 240.0);
  // Sizes are clamped to 1..8192, so a native size is never zero.
  options_.nativeWidth = std::clamp(options_.nativeWidth, 1, 8192);
  options_.nativeHeight = std::clamp(options_.nativeHeight, 1, 8192);
}

// The remaining options keep their SyntheticCameraOptions defaults: 30 fps, 1280x720, no
// unsupported presets and no failing attempts.
CaptureDevice::CaptureDevice(GStreamerCameraOptions options) : gstSource_(std::move(options.source)) {
  options_.localizedName = std::move(options.localizedName);
  options_.uniqueID = std::move(options.uniqueID);
}

bool CaptureDevice::supportsSessionPreset(const std::string& preset) const {
  // A preset is supported unless it is listed in unsupportedPresets. Whether the name is a real
  // preset is checked by CaptureSession::canSetSessionPreset.
  return std::find(options_.unsupportedPresets.begin(), options_.unsupportedPresets.end(), preset) ==
         options_.unsupportedPresets.end();
}

bool CaptureDevice::isConnected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void CaptureDevice::setFailingInputAttempts(int count) {
  std::lock_guard lock(mutex_);
  options_.failingInputAttempts = std::max(count, 0);
}

int CaptureDevice::failingInputAttempts() const {
  std::lock_guard lock(mutex_);
  return options_.failingInputAttempts;
}

std::vector<CaptureDevicePtr> videoDevices() {
  std::vector<CaptureDevicePtr> all;
  // The monitor is queried before the registry lock is taken, so the two are never held together.
  if (monitorWanted()) all = gst::monitoredDevices();
  DeviceRegistry& r = devices();
  std::lock_guard lock(r.mutex);
  all.insert(all.end(), r.devices.begin(), r.devices.end());
  return all;
}

CaptureDevicePtr deviceWithUniqueID(const std::string& uniqueID) {
  // The first match wins, so a monitored device shadows an added one with the same ID.
  for (auto& d : videoDevices())
    if (d->uniqueID() == uniqueID) return d;
  return nullptr;
}

CaptureDevicePtr addSyntheticCamera(SyntheticCameraOptions options) {
  DeviceRegistry& r = devices();
  std::lock_guard lock(r.mutex);
  // A duplicate ID returns the existing device unchanged, even when it is of the other kind or was
  // added with different options.
  for (auto& d : r.devices)
    if (d->uniqueID() == options.uniqueID) return d;
  auto device = std::make_shared<CaptureDevice>(std::move(options));
  r.devices.push_back(device);
  return device;
}

CaptureDevicePtr addGStreamerCamera(GStreamerCameraOptions options) {
  DeviceRegistry& r = devices();
  std::lock_guard lock(r.mutex);
  for (auto& d : r.devices)
    if (d->uniqueID() == options.uniqueID) return d;
  auto device = std::make_shared<CaptureDevice>(std::move(options));
  r.devices.push_back(device);
  return device;
}

// Works in three phases whose locks never nest: take the device out of the registry, mark it
// disconnected, then snapshot live sessions. failOver locks each session itself.
bool removeSyntheticCamera(const std::string& uniqueID) {
  CaptureDevicePtr device;
  {
    DeviceRegistry& r = devices();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.devices.begin(), r.devices.end(),
                           [&](const CaptureDevicePtr& d) { return d->uniqueID() == uniqueID; });
    // Monitored devices are never in the registry, so removing one returns false.
    if (it == r.devices.end()) return false;
    device = *it;
    r.devices.erase(it);
  }
  {
    std::lock_guard lock(device->mutex_);
    device->connected_ = false;
  }
  std::vector<std::shared_ptr<CaptureSession>> live;
  {
    SessionRegistry& r = sessions();
    std::lock_guard lock(r.mutex);
    for (auto& w : r.sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // Every live session is told, and failOver ignores sessions that do not use this device or are
  // not running.
  for (auto& s : live) s->failOver(uniqueID, kDisconnected);
  return true;
}

void removeAllSyntheticCameras() {
  // Iterates a snapshot taken before any removal, so erasing from the registry does not disturb
  // the loop.
  for (auto& d : videoDevices()) removeSyntheticCamera(d->uniqueID());
}

// ---------------------------------------------------------------- inputs

DeviceInput::DeviceInput(CaptureDevicePtr device) : device_(std::move(device)), ports_{{kMediaTypeVideo}} {}

std::shared_ptr<DeviceInput> DeviceInput::make(const CaptureDevicePtr& device, std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return std::shared_ptr<DeviceInput>();
  };
  if (!device) return fail("No capture device was given.");
  {
    std::lock_guard lock(device->mutex_);
    if (!device->connected_) return fail("The capture device is no longer connected.");
    // Counts down one per attempt. A count of 2 fails the first two make calls, and the third one
    // succeeds.
    if (device->options_.failingInputAttempts > 0) {
      --device->options_.failingInputAttempts;
      return fail("Cannot use the capture device: it is in use by another application.");
    }
  }
  return std::make_shared<DeviceInput>(device);
}

// --------------------------------------------------------------- outputs

void VideoDataOutput::setVideoSettings(const VideoSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  // Only the size is clamped, to 0..8192. A zero in either dimension means the preset's size is
  // used.
  settings_.width = std::clamp(settings_.width, 0, 8192);
  settings_.height = std::clamp(settings_.height, 0, 8192);
}

VideoSettings VideoDataOutput::videoSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void VideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discard) {
  std::lock_guard lock(mutex_);
  discardLate_ = discard;
}

bool VideoDataOutput::alwaysDiscardsLateVideoFrames() const {
  std::lock_guard lock(mutex_);
  return discardLate_;
}

void VideoDataOutput::setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                              std::shared_ptr<dispatch::Queue> queue) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

std::shared_ptr<SampleBufferDelegate> VideoDataOutput::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<dispatch::Queue> VideoDataOutput::delegateQueue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

// -------------------------------------------------------------- observers

std::uint64_t addRuntimeErrorObserver(RuntimeErrorObserver observer) {
  ObserverRegistry& r = observers();
  std::lock_guard lock(r.mutex);
  const std::uint64_t token = r.next++;
  // Wrapped in a shared_ptr so postRuntimeError can copy it out and call it outside the lock.
  r.observers.emplace(token, std::make_shared<RuntimeErrorObserver>(std::move(observer)));
  return token;
}

void removeRuntimeErrorObserver(std::uint64_t token) {
  ObserverRegistry& r = observers();
  std::lock_guard lock(r.mutex);
  r.observers.erase(token);
}

// --------------------------------------------------------------- session

// One connection's frame clock while the session runs.
struct CaptureSession::Feed {
  // A copy of the connection taken when the feed starts. Later connection edits restart feeds
  // instead of changing this one.
  Connection connection;
  // Set only for synthetic cameras. The timer repeats at the device's frame period on the
  // session's clock queue.
  std::shared_ptr<dispatch::Timer> timer;
  // Cleared by stopFeedsLocked, so timer ticks and delegate jobs already queued do nothing.
  std::atomic<bool> active{true};
  // True while a delivery job is queued or running. It is reset by that job's Done guard on every
  // exit path.
  std::atomic<bool> inFlight{false};
  // Drives the synthetic disc's motion. It restarts at 0 whenever feeds are rebuilt.
  std::atomic<std::uint64_t> frameNumber{0};
  // Destroying it stops the pipeline. Only GStreamer feeds have one.
  std::unique_ptr<gst::Pipeline> capture;  // GStreamer cameras
};

std::shared_ptr<CaptureSession> CaptureSession::create() {
  auto session = std::make_shared<CaptureSession>();
  SessionRegistry& r = sessions();
  std::lock_guard lock(r.mutex);
  // Expired entries are pruned on each create, so the list tracks live sessions without a separate
  // unregister step.
  std::erase_if(r.sessions, [](const std::weak_ptr<CaptureSession>& w) { return w.expired(); });
  r.sessions.push_back(session);
  return session;
}

CaptureSession::CaptureSession() = default;

CaptureSession::~CaptureSession() {
  std::lock_guard lock(mutex_);
  // Tears down timers and pipelines before the members they point back into are destroyed.
  stopFeedsLocked();
}

std::string CaptureSession::sessionPreset() const {
  std::lock_guard lock(mutex_);
  return preset_;
}

bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
  std::lock_guard lock(mutex_);
  for (auto& in : inputs_)
    if (!in->device()->supportsSessionPreset(preset)) return false;
  // Every input's device must accept the preset, and only the three known names are valid. With no
  // inputs, only the device check is skipped.
  return preset == kPresetHigh || preset == kPreset640x480 || preset == kPresetLow;
}

bool CaptureSession::setSessionPreset(const std::string& preset) {
  if (!canSetSessionPreset(preset)) return false;
  // A new preset is read on every synthetic frame, but a running GStreamer pipeline keeps the size
  // it started with.
  std::lock_guard lock(mutex_);
  preset_ = preset;
  return true;
}

std::vector<DeviceInputPtr> CaptureSession::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<VideoDataOutputPtr> CaptureSession::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

std::vector<Connection> CaptureSession::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool CaptureSession::canAddInput(const DeviceInputPtr& input) const {
  if (!input) return false;
  std::lock_guard lock(mutex_);
  return std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end();
}

void CaptureSession::addInputWithNoConnections(const DeviceInputPtr& input) {
  if (!canAddInput(input)) return;
  std::lock_guard lock(mutex_);
  inputs_.push_back(input);
}

void CaptureSession::removeInput(const DeviceInputPtr& input) {
  std::lock_guard lock(mutex_);
  std::erase(inputs_, input);
  // Feeds hold copies of connections, so they are rebuilt when a running session loses a
  // connection. Otherwise the removed input would keep delivering.
  const bool had = std::erase_if(connections_, [&](const Connection& c) { return c.input == input; }) > 0;
  if (had && running_) {
    stopFeedsLocked();
    startFeedsLocked();
  }
}

bool CaptureSession::canAddOutput(const VideoDataOutputPtr& output) const {
  if (!output) return false;
  std::lock_guard lock(mutex_);
  return std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void CaptureSession::addOutputWithNoConnections(const VideoDataOutputPtr& output) {
  if (!canAddOutput(output)) return;
  std::lock_guard lock(mutex_);
  outputs_.push_back(output);
}

bool CaptureSession::canAddConnection(const Connection& c) const {
  // Each input has a single video port, so only portIndex 0 passes.
  if (!c.input || !c.output || c.portIndex >= c.input->ports().size()) return false;
  std::lock_guard lock(mutex_);
  if (std::find(inputs_.begin(), inputs_.end(), c.input) == inputs_.end()) return false;
  if (std::find(outputs_.begin(), outputs_.end(), c.output) == outputs_.end()) return false;
  // An output takes one connection.
  return std::none_of(connections_.begin(), connections_.end(),
                      [&](const Connection& e) { return e.output == c.output; });
}

void CaptureSession::addConnection(const Connection& connection) {
  if (!canAddConnection(connection)) return;
  std::lock_guard lock(mutex_);
  connections_.push_back(connection);
  // Rebuilding all feeds starts the new connection's feed. Existing feeds restart too, and their
  // synthetic frame numbers reset.
  if (running_) {
    stopFeedsLocked();
    startFeedsLocked();
  }
}

void CaptureSession::beginConfiguration() {
  std::lock_guard lock(mutex_);
  ++configurationDepth_;
}

void CaptureSession::commitConfiguration() {
  std::lock_guard lock(mutex_);
  if (configurationDepth_ > 0) --configurationDepth_;
}

void CaptureSession::startRunning() {
  std::string lost;
  {
    std::lock_guard lock(mutex_);
    // A second start while running is ignored and does not rebuild feeds.
    if (running_) return;
    for (auto& in : inputs_)
      if (!in->device()->isConnected()) lost = in->device()->uniqueID();
    if (lost.empty()) {
      running_ = true;
      startFeedsLocked();
      return;
    }
  }
  // Posted after the lock is released. The session stays stopped.
  postRuntimeError({weak_from_this(), lost, kDisconnected});
}

void CaptureSession::stopRunning() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  stopFeedsLocked();
}

bool CaptureSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint64_t CaptureSession::framesDelivered() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void CaptureSession::startFeedsLocked() {
  for (auto& c : connections_) {
    auto feed = std::make_shared<Feed>();
    feed->connection = c;
    // A GStreamer feed is stored before its pipeline starts, so stopFeedsLocked can reach it even
    // if start fails partway.
    if (c.input->device()->isGStreamer()) {
      feeds_.push_back(feed);
      startCaptureLocked(feed);
      continue;
    }
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 / c.input->device()->framesPerSecond()));
    std::weak_ptr<CaptureSession> weakSelf = weak_from_this();
    std::weak_ptr<Feed> weakFeed = feed;
    feed->timer = dispatch::Timer::schedule(*clock_, period, true,
                                            [weakSelf, weakFeed](dispatch::Timer&) {
                                              auto self = weakSelf.lock();
                                              auto f = weakFeed.lock();
                                              if (self && f) self->deliver(f);
                                            });
    feeds_.push_back(std::move(feed));
  }
}

void CaptureSession::stopFeedsLocked() {
  for (auto& f : feeds_) {
    // active is cleared before the timer and pipeline are stopped, so jobs already queued see the
    // stop first.
    f->active = false;
    if (f->timer) f->timer->invalidate();
    f->capture.reset();  // waits for the pipeline's threads
  }
  feeds_.clear();
}

void CaptureSession::startCaptureLocked(const std::shared_ptr<Feed>& feed) {
  const Connection& c = feed->connection;
  const CaptureDevicePtr& device = c.input->device();
  const VideoSettings vs = c.output->videoSettings();
  // The output's settings override the preset. For example, "Low" with settings of 320x240
  // captures at 320x240, while "High" on a GStreamer camera asks for 0x0, meaning the source's own
  // size.
  auto [w, h] = presetSize(preset_, *device);
  if (vs.width > 0 && vs.height > 0) {
    w = vs.width;
    h = vs.height;
  }
  std::weak_ptr<CaptureSession> weakSelf = weak_from_this();
  std::weak_ptr<Feed> weakFeed = feed;
  const std::string id = device->uniqueID();
  // Failures hop onto the clock queue because failOver takes the session lock. startCaptureLocked
  // itself runs under that lock, and pipeline callbacks run on pipeline threads.
  auto fail = [weakSelf, id, clock = clock_](const std::string& why) {
    // Never from the pipeline's own threads or under the session lock.
    clock->async([weakSelf, id, why] {
      if (auto self = weakSelf.lock()) self->failOver(id, why);
    });
  };
  // Runs on a pipeline thread for each frame and only queues work. The frame is handed to the
  // delegate on the output's queue.
  auto onFrame = [weakSelf, weakFeed](std::shared_ptr<gst::Frame> frame) {
    auto self = weakSelf.lock();
    auto f = weakFeed.lock();
    if (!self || !f || !f->active) return;
    const Connection& conn = f->connection;
    auto queue = conn.output->delegateQueue();
    auto delegate = conn.output->delegate();
    if (!queue || !delegate) return;
    // Marks a delivery as pending. If discarding is off, a frame that arrives while busy is queued
    // behind the busy one instead of dropped.
    if (f->inFlight.exchange(true)) {
      // The delegate is still busy with the previous frame: this one goes.
      if (conn.output->alwaysDiscardsLateVideoFrames()) {
        queue->async([delegate, f] { delegate->captureOutputDidDrop(*f->connection.output, f->connection); });
        return;
      }
    }
    // The job captures the frame by shared_ptr, so its pixels outlive the borrowing PixelBuffer
    // for the whole delegate call.
    queue->async([weakSelf, f, frame = std::move(frame)] {
      struct Done {
        Feed& feed;
        ~Done() { feed.inFlight = false; }
      } done{*f};
      auto session = weakSelf.lock();
      if (!session || !f->active) return;
      auto d = f->connection.output->delegate();
      if (!d) return;
      PixelBuffer buffer(frame->width(), frame->height(), frame->pixels(), frame->stride());
      {
        // The counter is bumped under the session lock, and the lock is released before the
        // delegate runs so the delegate may call back into the session.
        std::lock_guard lock(session->mutex_);
        ++session->frames_;
      }
      d->captureOutputDidOutput(*f->connection.output, buffer, f->connection);
    });
  };
  std::string error;
  feed->capture = gst::Pipeline::start(device->gstreamerSource(), w, h, onFrame, fail, &error);
  // An immediate start failure takes the same path as a later pipeline failure, so the session
  // stops and reports a run-time error.
  if (!feed->capture) fail(error.empty() ? std::string("The camera could not be started.") : error);
}

// Called on the clock queue at each timer tick for a synthetic feed. It applies the same busy and
// drop rules as the GStreamer onFrame path.
void CaptureSession::deliver(const std::shared_ptr<Feed>& feed) {
  if (!feed->active) return;
  const Connection& c = feed->connection;
  auto queue = c.output->delegateQueue();
  // With no queue or delegate the tick is skipped without marking a delivery as pending.
  if (!queue || !c.output->delegate()) return;
  if (feed->inFlight.exchange(true)) {
    // The delegate is still busy with the previous frame.
    if (c.output->alwaysDiscardsLateVideoFrames()) {
      if (auto d = c.output->delegate()) queue->async([d, feed] { d->captureOutputDidDrop(*feed->connection.output, feed->connection); });
      return;
    }
  }
  std::weak_ptr<CaptureSession> weakSelf = weak_from_this();
  queue->async([weakSelf, feed] {
    struct Done {
      Feed& f;
      ~Done() { f.inFlight = false; }
    } done{*feed};
    auto self = weakSelf.lock();
    if (!self || !feed->active) return;
    const Connection& conn = feed->connection;
    auto delegate = conn.output->delegate();
    // A device unplugged after the tick produces no frame. Done still clears inFlight.
    if (!delegate || !conn.input->device()->isConnected()) return;
    const VideoSettings vs = conn.output->videoSettings();
    auto [w, h] = presetSize(self->sessionPreset(), *conn.input->device());
    if (vs.width > 0 && vs.height > 0) {
      w = vs.width;
      h = vs.height;
    }
    // The buffer lives only for this job, so it is valid only during the delegate call.
    PixelBuffer buffer(w, h);
    paintSyntheticFrame(buffer.pixels_.data(), w, h, feed->frameNumber++);
    {
      std::lock_guard lock(self->mutex_);
      ++self->frames_;
    }
    delegate->captureOutputDidOutput(*conn.output, buffer, conn);
  });
}

void CaptureSession::failOver(const std::string& deviceUniqueID, const std::string& description) {
  {
    std::lock_guard lock(mutex_);
    // Only running sessions that use the device stop. Others are left alone and post nothing.
    const bool uses = std::any_of(inputs_.begin(), inputs_.end(), [&](const DeviceInputPtr& in) {
      return in->device()->uniqueID() == deviceUniqueID;
    });
    if (!uses || !running_) return;
    running_ = false;
    stopFeedsLocked();
  }
  // Posted after the lock is released, so observers may call back into this session.
  postRuntimeError({weak_from_this(), deviceUniqueID, description});
}

}  // namespace kelto::host::camera
