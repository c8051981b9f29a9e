// A video capture layer: capture devices, a capture session with device
// inputs, video data outputs and connections, and frames delivered on the
// output's serial queue.
//
// Two kinds of camera. GStreamer cameras: the V4L2 cameras that GStreamer's
// device monitor lists (the real backend), and cameras whose frames come from
// a GStreamer source a test or tool names (addGStreamerCamera: a test pattern
// or a file of raw frames in place of v4l2src). Their frames run through one
// pipeline (source, conversion and scaling to B, G, R, A at the asked size, a
// one-frame sink that drops frames the consumer is too slow for); a source
// that fails or ends (end of stream) stops the session with a run-time
// error. Synthetic cameras (addSyntheticCamera) exist only when a test or a
// tool adds them.
//
// videoDevices() lists the monitor's cameras first, then the added ones in the
// order of adding. KELTO_CAMERA_BACKEND="sim" leaves the monitor out, so only
// added cameras exist; without any real camera the list is the added ones
// too. A running session
// whose input is connected to an output with a sample-buffer delegate delivers
// frames at the device's rate on the delegate's queue: 32-bit B, G, R, A
// pixels at the output's video-settings size (else the preset's size), showing
// a lit disc (a face) that drifts slowly over a dark background. The pixel
// buffer is valid only during the delegate call.
//
// Unplugging a camera (removeSyntheticCamera) or starting a session over an
// unplugged camera stops the session and posts a run-time error to every
// runtime-error observer, on the global queue; there is no other device
// notification.
//
// Thread contract: every function and member may be called from any thread.
// Delegate calls for one output never overlap (its queue is serial). Observers
// and delegates are called without any lock of this layer held, so they may
// call back into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch.h"

namespace kelto::host::camera {

constexpr std::uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'

inline constexpr const char* kPresetHigh = "High";
inline constexpr const char* kPreset640x480 = "640x480";
inline constexpr const char* kPresetLow = "Low";
inline constexpr const char* kMediaTypeVideo = "vide";

// One frame's pixels. The delegate may read them only while the buffer's base
// address is locked (the controller locks it around its own hand-off).
class PixelBuffer {
 public:
  PixelBuffer(int width, int height);
  // Over pixels owned elsewhere (a captured frame), valid while this lives.
  PixelBuffer(int width, int height, unsigned char* pixels, std::size_t bytesPerRow);
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return external_ ? stride_ : static_cast<std::size_t>(width_) * 4u; }
  std::uint32_t pixelFormat() const { return kPixelFormat32BGRA; }
  void lockBaseAddress();
  void unlockBaseAddress();
  bool isLocked() const { return lockCount_ > 0; }
  // nullptr while the buffer is not locked.
  unsigned char* baseAddress() { return lockCount_ > 0 ? (external_ ? external_ : pixels_.data()) : nullptr; }

 private:
  friend class CaptureSession;
  int width_;
  int height_;
  int lockCount_ = 0;
  std::vector<unsigned char> pixels_;
  unsigned char* external_ = nullptr;
  std::size_t stride_ = 0;
};

// A camera fed by a GStreamer source.
struct GStreamerCameraOptions {
  std::string localizedName;
  std::string uniqueID;
  // The source part of a pipeline description: "v4l2src device=/dev/video0",
  // "videotestsrc pattern=ball", "filesrc location=… ! rawvideoparse …".
  std::string source;
};

struct SyntheticCameraOptions {
  std::string localizedName;
  std::string uniqueID;
  double framesPerSecond = 30.0;
  int nativeWidth = 1280;
  int nativeHeight = 720;
  // The next N attempts to make a device input for the camera fail.
  int failingInputAttempts = 0;
  // Presets the camera cannot deliver.
  std::vector<std::string> unsupportedPresets;
};

class CaptureDevice {
 public:
  explicit CaptureDevice(SyntheticCameraOptions options);
  explicit CaptureDevice(GStreamerCameraOptions options);
  const std::string& uniqueID() const { return options_.uniqueID; }
  const std::string& localizedName() const { return options_.localizedName; }
  bool hasMediaTypeVideo() const { return true; }
  bool supportsSessionPreset(const std::string& preset) const;
  bool isConnected() const;
  double framesPerSecond() const { return options_.framesPerSecond; }
  int nativeWidth() const { return options_.nativeWidth; }
  int nativeHeight() const { return options_.nativeHeight; }
  // The GStreamer source of a GStreamer camera; empty for a synthetic one.
  const std::string& gstreamerSource() const { return gstSource_; }
  bool isGStreamer() const { return !gstSource_.empty(); }

  // Test hook: the next `count` input attempts fail.
  void setFailingInputAttempts(int count);
  int failingInputAttempts() const;

 private:
  friend class DeviceInput;
  friend bool removeSyntheticCamera(const std::string&);
  SyntheticCameraOptions options_;
  std::string gstSource_;
  mutable std::mutex mutex_;
  bool connected_ = true;
};
using CaptureDevicePtr = std::shared_ptr<CaptureDevice>;

// The video capture devices now attached, in the system's order.
std::vector<CaptureDevicePtr> videoDevices();
CaptureDevicePtr deviceWithUniqueID(const std::string& uniqueID);

// Test hooks. Adding a camera whose unique id is present replaces nothing and
// answers the present device.
CaptureDevicePtr addSyntheticCamera(SyntheticCameraOptions options);
CaptureDevicePtr addGStreamerCamera(GStreamerCameraOptions options);
// Unplugs the camera: it leaves the list, sessions running over it stop and
// report a run-time error. False when no such camera was attached.
bool removeSyntheticCamera(const std::string& uniqueID);
void removeAllSyntheticCameras();

struct InputPort {
  std::string mediaType;
};

class DeviceInput {
 public:
  // Nullptr with `error` set when the device cannot be opened (unplugged, or
  // failing on purpose).
  static std::shared_ptr<DeviceInput> make(const CaptureDevicePtr& device, std::string* error);
  const CaptureDevicePtr& device() const { return device_; }
  const std::vector<InputPort>& ports() const { return ports_; }

  explicit DeviceInput(CaptureDevicePtr device);

 private:
  CaptureDevicePtr device_;
  std::vector<InputPort> ports_;
};
using DeviceInputPtr = std::shared_ptr<DeviceInput>;

class VideoDataOutput;
struct Connection;

class SampleBufferDelegate {
 public:
  virtual ~SampleBufferDelegate() = default;
  virtual void captureOutputDidOutput(VideoDataOutput& output, PixelBuffer& buffer, const Connection& connection) = 0;
  virtual void captureOutputDidDrop(VideoDataOutput& /*output*/, const Connection& /*connection*/) {}
};

struct VideoSettings {
  std::uint32_t pixelFormat = kPixelFormat32BGRA;
  int width = 0;  // 0: the preset's size
  int height = 0;
};

class VideoDataOutput {
 public:
  VideoDataOutput() = default;
  void setVideoSettings(const VideoSettings& settings);
  VideoSettings videoSettings() const;
  void setAlwaysDiscardsLateVideoFrames(bool discard);
  bool alwaysDiscardsLateVideoFrames() const;
  // The delegate is held weakly; frames go to `queue`.
  void setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                               std::shared_ptr<dispatch::Queue> queue);
  std::shared_ptr<SampleBufferDelegate> delegate() const;
  std::shared_ptr<dispatch::Queue> delegateQueue() const;

 private:
  mutable std::mutex mutex_;
  VideoSettings settings_;
  bool discardLate_ = true;
  std::weak_ptr<SampleBufferDelegate> delegate_;
  std::shared_ptr<dispatch::Queue> queue_;
};
using VideoDataOutputPtr = std::shared_ptr<VideoDataOutput>;

struct Connection {
  DeviceInputPtr input;
  std::size_t portIndex = 0;
  VideoDataOutputPtr output;
};

class CaptureSession;

struct RuntimeError {
  std::weak_ptr<CaptureSession> session;
  std::string deviceUniqueID;
  std::string description;
};

using RuntimeErrorObserver = std::function<void(const RuntimeError&)>;
// Observes the run-time errors of every session; answers a token for removal.
std::uint64_t addRuntimeErrorObserver(RuntimeErrorObserver observer);
// After it returns no new call of that observer starts.
void removeRuntimeErrorObserver(std::uint64_t token);

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static std::shared_ptr<CaptureSession> create();
  ~CaptureSession();

  CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  std::string sessionPreset() const;
  bool canSetSessionPreset(const std::string& preset) const;
  // False (nothing changed) when an input's device cannot deliver it.
  bool setSessionPreset(const std::string& preset);

  std::vector<DeviceInputPtr> inputs() const;
  std::vector<VideoDataOutputPtr> outputs() const;
  std::vector<Connection> connections() const;
  bool canAddInput(const DeviceInputPtr& input) const;
  void addInputWithNoConnections(const DeviceInputPtr& input);
  // Removes the input and its connections.
  void removeInput(const DeviceInputPtr& input);
  bool canAddOutput(const VideoDataOutputPtr& output) const;
  void addOutputWithNoConnections(const VideoDataOutputPtr& output);
  bool canAddConnection(const Connection& connection) const;
  void addConnection(const Connection& connection);

  void beginConfiguration();
  void commitConfiguration();

  void startRunning();
  void stopRunning();
  bool isRunning() const;

  // Frames delivered since creation (all connections).
  std::uint64_t framesDelivered() const;

 private:
  struct Feed;
  void startFeedsLocked();
  void stopFeedsLocked();
  void deliver(const std::shared_ptr<Feed>& feed);
  void startCaptureLocked(const std::shared_ptr<Feed>& feed);
  void failOver(const std::string& deviceUniqueID, const std::string& description);
  friend bool removeSyntheticCamera(const std::string&);

  mutable std::mutex mutex_;
  std::string preset_ = kPresetHigh;
  std::vector<DeviceInputPtr> inputs_;
  std::vector<VideoDataOutputPtr> outputs_;
  std::vector<Connection> connections_;
  std::vector<std::shared_ptr<Feed>> feeds_;
  // The frame clocks tick here; it only queues deliveries.
  std::shared_ptr<dispatch::Queue> clock_ = dispatch::makeSerialQueue("com.kelto.camera.clock");
  int configurationDepth_ = 0;
  bool running_ = false;
  std::uint64_t frames_ = 0;
};
using CaptureSessionPtr = std::shared_ptr<CaptureSession>;

// Paints one synthetic frame (B, G, R, A) for frame number n.
void paintSyntheticFrame(unsigned char* pixels, int width, int height, std::uint64_t n);

}  // namespace kelto::host::camera
