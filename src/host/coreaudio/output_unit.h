// The output unit: plays what a render callback produces on one output
// device of the audio system (audio_hal.h).
//
// Model: a unit is found as a component ({'auou', 'ahal', 'appl'}), created,
// configured (output enabled, current device, render quality, buffer frame
// size, client stream format on the input scope, render callback on the input
// scope), initialised and started. While it runs, the device's IO cycle calls
// the render callback once per device buffer with a one-buffer list of
// interleaved float32 frames in the client format; the device side maps client
// channel c to device channel c (the rest stay silent) and mixes all units
// that play on the device.
//
// The simulated backend runs each device's IO cycle on a thread of its own at
// real-time pace (device buffer frames / nominal rate), or, with manual
// pacing, only when a test calls runSimIOCycles(). What a device plays goes to
// its sink: nothing (null), a 32-bit float WAV file, or memory for tests. The
// device reports running (goin, gone = 1) while a unit plays on it, a cycle
// whose callbacks overran the buffer period posts ovrl on the device, and a
// device that dies or vanishes ends its IO: its units stop being called and
// report not running.
//
// Thread contract: the configuration members, initialize/uninitialize,
// start/stop/reset run on control threads (any, one at a time per unit).
// stop() returns once the unit's callback is no longer running and will not be
// called again; called from inside the callback, it takes effect after the
// callback returns. The render callback runs on the device's IO thread: the
// IO path neither allocates nor locks on behalf of the callback beyond one
// uncontended per-device mutex. Stop every unit before resetSim().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_hal.h"

namespace kelto::host::hal {

// ---- components ------------------------------------------------------------
inline constexpr std::uint32_t kComponentTypeOutput = fourCC("auou");
inline constexpr std::uint32_t kComponentSubTypeHALOutput = fourCC("ahal");
inline constexpr std::uint32_t kComponentSubTypeDefaultOutput = fourCC("def ");
inline constexpr std::uint32_t kComponentManufacturerApple = fourCC("appl");

struct ComponentDescription {
  std::uint32_t componentType = 0;
  std::uint32_t componentSubType = 0;  // 0 matches any
  std::uint32_t componentManufacturer = 0;  // 0 matches any
  std::uint32_t componentFlags = 0;
  std::uint32_t componentFlagsMask = 0;
};

struct AudioComponent;  // opaque; components live for the process
// The next component after `after` (null: the first) that matches.
const AudioComponent* findComponent(const AudioComponent* after, const ComponentDescription& description);

// ---- unit scopes, status codes ----------------------------------------------
inline constexpr std::uint32_t kUnitScopeGlobal = 0;
inline constexpr std::uint32_t kUnitScopeInput = 1;
inline constexpr std::uint32_t kUnitScopeOutput = 2;

inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

// ---- render callback ---------------------------------------------------------
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  void* data = nullptr;
};
inline constexpr std::uint32_t kMaxAudioBuffers = 8;
struct AudioBufferList {
  std::uint32_t numberBuffers = 0;
  AudioBuffer buffers[kMaxAudioBuffers];
};

inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;
struct AudioTimeStamp {
  double sampleTime = 0.0;
  std::uint64_t hostTime = 0;  // host ticks (hostTimeNow()) of the cycle
  double rateScalar = 1.0;
  std::uint64_t wordClockTime = 0;
  std::uint32_t flags = 0;
};

using AudioUnitRenderActionFlags = std::uint32_t;
using RenderCallback = OSStatus (*)(void* refCon, AudioUnitRenderActionFlags* actionFlags,
                                    const AudioTimeStamp* timeStamp, std::uint32_t busNumber,
                                    std::uint32_t frames, AudioBufferList* data);
struct RenderCallbackStruct {
  RenderCallback inputProc = nullptr;
  void* inputProcRefCon = nullptr;
};

// The largest device buffer the IO cycle serves (the devices' range maximum).
inline constexpr std::uint32_t kMaxIOFrames = 4096;
inline constexpr std::uint32_t kMaxClientChannels = 64;

class OutputUnit {
 public:
  // A new instance of the component; kAudioUnitErr_InvalidParameter for a null
  // component. The current device starts as the default output device.
  static OSStatus create(const AudioComponent* component, std::unique_ptr<OutputUnit>* out);
  ~OutputUnit();  // stops the unit
  OutputUnit(const OutputUnit&) = delete;
  OutputUnit& operator=(const OutputUnit&) = delete;

  // Output: output scope, element 0. Input (element 1) cannot be enabled.
  OSStatus setEnableIO(std::uint32_t scope, std::uint32_t element, std::uint32_t enable);
  // An output device that exists and is alive.
  OSStatus setCurrentDevice(ObjectID device);
  OSStatus getCurrentDevice(ObjectID* device) const;
  OSStatus setRenderQuality(std::uint32_t quality);  // 0..127
  // Sets the current device's buffer frame size (its range applies).
  OSStatus setBufferFrameSize(std::uint32_t frames);
  OSStatus getBufferFrameSize(std::uint32_t* frames) const;
  // Input scope, element 0: the client format (interleaved packed float32).
  // Output scope, element 0: the device's format, read-only.
  OSStatus getStreamFormat(std::uint32_t scope, std::uint32_t element, StreamFormat* format) const;
  OSStatus setStreamFormat(std::uint32_t scope, std::uint32_t element, const StreamFormat& format);
  // Input scope, element 0. A null procedure renders silence.
  OSStatus setRenderCallback(std::uint32_t scope, std::uint32_t element, const RenderCallbackStruct& callback);

  OSStatus initialize();
  OSStatus uninitialize();  // stops a running unit first
  OSStatus start();         // kAudioUnitErr_Uninitialized before initialize()
  OSStatus stop();
  OSStatus reset(std::uint32_t scope, std::uint32_t element);
  bool isInitialized() const;
  bool isRunning() const;

  struct Impl;

 private:
  OutputUnit();
  std::shared_ptr<Impl> impl_;
};

// ---- device IO of a real audio system -------------------------------------------
// A backend whose devices play through a real audio system serves started
// units itself: the factory gets the unit's configuration and returns the IO
// object that calls the render callback, on that system's IO thread, in blocks
// of `bufferFrames` frames. The IO clears *running when its device goes away.
// Destroying the IO object stops it; it returns once the callback no longer
// runs and will not be called again.
struct UnitIOConfig {
  ObjectID device = kUnknownObject;
  StreamFormat clientFormat;
  RenderCallbackStruct callback;
  std::uint32_t bufferFrames = 512;
  std::atomic<bool>* running = nullptr;
};
class UnitIO {
 public:
  virtual ~UnitIO() = default;
};
using UnitIOFactory = std::function<OSStatus(const UnitIOConfig& config, std::unique_ptr<UnitIO>* io)>;
// Units started afterwards use the factory; an empty one brings back the
// simulated device IO below.
void setUnitIOFactory(UnitIOFactory factory);

// ---- simulated device IO -------------------------------------------------------
enum class SimIOPacing { realTime, manual };
// Applies to device IO that starts afterwards.
void setSimIOPacing(SimIOPacing pacing);

struct SimSink {
  enum class Kind { null, wav, memory };
  Kind kind = Kind::null;
  std::string path;                // wav
  std::size_t maxFrames = 1 << 20;  // memory: frames kept at most
};
// Where a device's output goes (default: null). A WAV sink creates its file
// at the first cycle and keeps appending while the format stays the same; a
// new format starts the file anew. false with *error when the file cannot be
// created.
bool setSimDeviceSink(ObjectID device, const SimSink& sink, std::string* error = nullptr);
// What a memory sink holds: interleaved frames at the device's channels.
std::vector<float> simCapturedFrames(ObjectID device);
// Manual pacing: runs up to `cycles` IO cycles of the device on the calling
// thread; answers how many ran (fewer when no unit plays or the device died).
std::size_t runSimIOCycles(ObjectID device, std::size_t cycles);

}  // namespace kelto::host::hal
