// The audio system's object model as the service and the platform layer use
// it: objects (the system object, devices, their streams and controls) carry
// properties addressed by {selector, scope, element}; listeners are called on
// the audio system's own notification thread, never on the caller's.
//
// Addresses may hold wildcards ('****' scope or selector, element 0xFFFFFFFF):
// a read or write with a wildcard address reaches the first property of the
// object that matches it, and a device-wide property defined in the global
// scope also answers in the input and output scopes, as the real HAL does.
// Notifications always carry the concrete address of the changed property.
//
// Backends: the simulated system (SimAudioSystem below), which tests and the
// sim build drive; a real backend can replace it through setBackend(). The
// output unit that plays to a device lives in output_unit.h.
//
// Thread contract: every function may be called from any thread. Listeners
// run on the notification thread; a listener may call back into the model
// (also add or remove listeners). removePropertyListener(), called off the
// notification thread, returns only once no call of that listener is running,
// so its client may be destroyed right after; do not call it while holding a
// lock that the listener takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kelto::host::hal {

using ObjectID = std::uint32_t;
using OSStatus = std::int32_t;
inline constexpr ObjectID kUnknownObject = 0;
inline constexpr ObjectID kSystemObject = 1;

constexpr std::uint32_t fourCC(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

// ---- selectors ----------------------------------------------------------------
// System object.
inline constexpr std::uint32_t kPropDefaultOutputDevice = fourCC("dOut");
inline constexpr std::uint32_t kPropDefaultSystemOutputDevice = fourCC("sOut");  // alert sounds
inline constexpr std::uint32_t kPropDevices = fourCC("dev#");
inline constexpr std::uint32_t kPropRunLoop = fourCC("rnlp");  // notification run loop; 0 = own thread
// Any object.
inline constexpr std::uint32_t kPropClass = fourCC("clas");
inline constexpr std::uint32_t kPropOwner = fourCC("stdv");
inline constexpr std::uint32_t kPropOwnedObjects = fourCC("ownd");  // qualifier: class ids
inline constexpr std::uint32_t kPropDeviceName = fourCC("lnam");
// Devices.
inline constexpr std::uint32_t kPropDeviceUID = fourCC("uid ");
inline constexpr std::uint32_t kPropTransportType = fourCC("tran");
inline constexpr std::uint32_t kPropStreamConfiguration = fourCC("slay");
inline constexpr std::uint32_t kPropStreams = fourCC("stm#");
inline constexpr std::uint32_t kPropNominalSampleRate = fourCC("nsrt");
inline constexpr std::uint32_t kPropAvailableNominalSampleRates = fourCC("nsr#");
inline constexpr std::uint32_t kPropBufferFrameSize = fourCC("fsiz");
inline constexpr std::uint32_t kPropBufferFrameSizeRange = fourCC("fsz#");
inline constexpr std::uint32_t kPropDataSource = fourCC("ssrc");
inline constexpr std::uint32_t kPropDataSources = fourCC("ssc#");
inline constexpr std::uint32_t kPropDeviceIsRunning = fourCC("goin");
inline constexpr std::uint32_t kPropDeviceIsRunningSomewhere = fourCC("gone");
inline constexpr std::uint32_t kPropDeviceIsAlive = fourCC("livn");
inline constexpr std::uint32_t kPropPreferredChannelLayout = fourCC("srnd");
inline constexpr std::uint32_t kPropProcessorOverload = fourCC("ovrl");
inline constexpr std::uint32_t kPropVirtualMasterVolume = fourCC("vmvc");
inline constexpr std::uint32_t kPropVolumeScalar = fourCC("volm");
inline constexpr std::uint32_t kPropMute = fourCC("mute");
// Streams.
inline constexpr std::uint32_t kPropStreamDirection = fourCC("sdir");  // 0 output, 1 input
inline constexpr std::uint32_t kPropStreamVirtualFormat = fourCC("sfmt");
// Controls.
inline constexpr std::uint32_t kPropControlScope = fourCC("csco");
inline constexpr std::uint32_t kPropControlElement = fourCC("celm");
inline constexpr std::uint32_t kPropLevelScalarValue = fourCC("lcsv");
inline constexpr std::uint32_t kPropBooleanValue = fourCC("bcvl");

inline constexpr std::uint32_t kSelectorWildcard = fourCC("****");

// ---- classes, transports, data sources ---------------------------------------
inline constexpr std::uint32_t kClassSystem = fourCC("asys");
inline constexpr std::uint32_t kClassDevice = fourCC("adev");
inline constexpr std::uint32_t kClassStream = fourCC("astr");
inline constexpr std::uint32_t kClassVolumeControl = fourCC("vlme");
inline constexpr std::uint32_t kClassMuteControl = fourCC("mute");

inline constexpr std::uint32_t kTransportBuiltIn = fourCC("bltn");
inline constexpr std::uint32_t kTransportVirtual = fourCC("virt");
inline constexpr std::uint32_t kTransportUSB = fourCC("usb ");
inline constexpr std::uint32_t kTransportBluetooth = fourCC("blue");

inline constexpr std::uint32_t kDataSourceHeadphones = fourCC("hdpn");
inline constexpr std::uint32_t kDataSourceInternalSpeakers = fourCC("ispk");

inline constexpr std::uint32_t kScopeGlobal = fourCC("glob");
inline constexpr std::uint32_t kScopeInput = fourCC("inpt");
inline constexpr std::uint32_t kScopeOutput = fourCC("outp");
inline constexpr std::uint32_t kScopeWildcard = fourCC("****");

inline constexpr std::uint32_t kElementMain = 0;
inline constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = kScopeGlobal;
  std::uint32_t element = kElementMain;
  friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// True when a listener registered for `pattern` hears a change of `changed`.
bool addressMatches(const PropertyAddress& pattern, const PropertyAddress& changed);

// ---- value kinds ----------------------------------------------------------------

// Channel count of each buffer of a direction's stream configuration.
struct StreamConfiguration {
  std::vector<std::uint32_t> channelsPerBuffer;
  std::uint32_t totalChannels() const {
    std::uint32_t n = 0;
    for (std::uint32_t c : channelsPerBuffer) n += c;
    return n;
  }
  friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// A speaker layout: a layout tag, a channel bitmap and per-channel
// descriptions (label, flags, three coordinates). Its platform record is
// 12 bytes plus 20 per description.
struct ChannelDescription {
  std::uint32_t label = 0;
  std::uint32_t flags = 0;
  float coordinates[3] = {0.0f, 0.0f, 0.0f};
  friend bool operator==(const ChannelDescription&, const ChannelDescription&) = default;
};
struct ChannelLayout {
  std::uint32_t tag = 0;  // 0: use the channel descriptions
  std::uint32_t bitmap = 0;
  std::vector<ChannelDescription> descriptions;
  friend bool operator==(const ChannelLayout&, const ChannelLayout&) = default;
};
inline constexpr std::uint32_t kChannelLabelUnused = 0;
inline constexpr std::uint32_t kChannelLabelLeft = 1;
inline constexpr std::uint32_t kChannelLabelRight = 2;
inline constexpr std::uint32_t kChannelLabelCenter = 3;
inline constexpr std::uint32_t kChannelLabelLFEScreen = 4;
inline constexpr std::uint32_t kChannelLabelLeftSurround = 5;
inline constexpr std::uint32_t kChannelLabelRightSurround = 6;

// A linear-PCM stream description (the platform's 40-byte record).
inline constexpr std::uint32_t kFormatLinearPCM = fourCC("lpcm");
inline constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;
struct StreamFormat {
  double sampleRate = 0.0;
  std::uint32_t formatID = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t reserved = 0;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};
// Interleaved packed float32 with `channels` channels.
StreamFormat floatStreamFormat(double sampleRate, std::uint32_t channels);

// A range of values ({min, max}), e.g. buffer frame sizes.
struct ValueRange {
  double minimum = 0.0;
  double maximum = 0.0;
  friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

using PropertyValue = std::variant<std::uint32_t, float, double, std::string, std::vector<std::uint32_t>,
                                   StreamConfiguration, ChannelLayout, StreamFormat, ValueRange,
                                   std::vector<double>>;

// Bytes the platform's record of the value takes (a string is a reference).
std::uint32_t valueDataSize(const PropertyValue& value);

enum class Status : std::int32_t {
  ok = 0,
  badObject = static_cast<std::int32_t>(fourCC("!obj")),
  unknownProperty = static_cast<std::int32_t>(fourCC("who?")),
  notSettable = static_cast<std::int32_t>(fourCC("nope")),
  badValue = static_cast<std::int32_t>(fourCC("!val")),
  notRunning = static_cast<std::int32_t>(fourCC("stop")),
  badDevice = static_cast<std::int32_t>(fourCC("!dev")),
  unspecified = static_cast<std::int32_t>(fourCC("what")),
};
inline OSStatus toOSStatus(Status s) { return static_cast<OSStatus>(s); }

using PropertyListener = void (*)(ObjectID object, std::uint32_t count, const PropertyAddress* addresses,
                                  void* client);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool hasProperty(ObjectID object, const PropertyAddress& address) = 0;
  virtual Status isSettable(ObjectID object, const PropertyAddress& address, bool* settable) = 0;
  virtual Status get(ObjectID object, const PropertyAddress& address, PropertyValue* out) = 0;
  virtual Status set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) = 0;
  virtual Status addListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                             void* client) = 0;
  virtual Status removeListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                                void* client) = 0;
  // A read narrowed by a qualifier (the owned objects of some classes). A
  // backend without qualified properties answers the plain read.
  virtual Status getQualified(ObjectID object, const PropertyAddress& address,
                              const std::vector<std::uint32_t>& qualifier, PropertyValue* out) {
    (void)qualifier;
    return get(object, address, out);
  }
};

// The backend in force (the simulated system unless one was set).
Backend& backend();
void setBackend(std::shared_ptr<Backend> b);  // null: back to the simulated system

// Convenience wrappers over backend().
bool hasProperty(ObjectID object, const PropertyAddress& address);
Status isSettable(ObjectID object, const PropertyAddress& address, bool* settable);
Status getProperty(ObjectID object, const PropertyAddress& address, PropertyValue* out);
Status getProperty(ObjectID object, const PropertyAddress& address, const std::vector<std::uint32_t>& qualifier,
                   PropertyValue* out);
// The size in bytes of the property's platform record (valueDataSize).
Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t* size);
Status getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                           const std::vector<std::uint32_t>& qualifier, std::uint32_t* size);
Status setProperty(ObjectID object, const PropertyAddress& address, const PropertyValue& value);
Status getFloat(ObjectID object, const PropertyAddress& address, float* out);
Status getDouble(ObjectID object, const PropertyAddress& address, double* out);
Status getUInt32(ObjectID object, const PropertyAddress& address, std::uint32_t* out);
Status getString(ObjectID object, const PropertyAddress& address, std::string* out);
Status getObjectList(ObjectID object, const PropertyAddress& address, std::vector<ObjectID>* out);
Status addPropertyListener(ObjectID object, const PropertyAddress& address, PropertyListener listener, void* client);
Status removePropertyListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                              void* client);

// The host clock (monotonic nanoseconds; one tick is one nanosecond).
std::uint64_t hostTimeNow();
inline std::uint64_t hostTimeToNanos(std::uint64_t ticks) { return ticks; }
inline std::uint64_t nanosToHostTime(std::uint64_t nanos) { return nanos; }

// The simulated audio system. Numbers convert between the kinds on get (a
// float property read as u32 is truncated) so callers see what a real system
// would give them.
//
// Object model of the simulation: devices own streams (one per direction with
// channels) and controls. A volume control is a view of the device's
// {volm, scope, element} property and a mute control of {mute, scope,
// element}: both addresses read and write the same value and both notify.
// Level values are clamped to 0..1; NaN is refused. The device list, the
// streams, the stream configuration and the owned objects are derived from the
// objects, so they always agree. Removing a device first tells its listeners
// that it is no longer alive (livn 0, read while the object still exists),
// then drops it with its streams and controls.
class SimAudioSystem final : public Backend {
 public:
  SimAudioSystem();
  ~SimAudioSystem() override;

  // ---- driven by tests and the sim build ----
  // Adds a device with a name (no streams); returns its id.
  ObjectID addDevice(const std::string& name);
  void removeDevice(ObjectID device);
  // Defines or replaces a property. Does not notify.
  void defineProperty(ObjectID object, const PropertyAddress& address, PropertyValue value, bool settable);
  void undefineProperty(ObjectID object, const PropertyAddress& address);
  // A change from outside (the user turning a knob): stores and notifies,
  // settable or not.
  void changeProperty(ObjectID object, const PropertyAddress& address, PropertyValue value);
  // Posts a change notification for these addresses without changing anything.
  void notifyChanged(ObjectID object, std::vector<PropertyAddress> addresses);
  // Makes a property's next set fail (simulating a refusing driver).
  void failNextSets(ObjectID object, const PropertyAddress& address, int count);
  // Makes the next reads of a property fail with badValue.
  void failNextGets(ObjectID object, const PropertyAddress& address, int count);

  enum class ControlLayout { none, master, channels, masterAndChannels };
  struct DeviceOptions {
    bool virtualMainVolume = true;
    bool mainVolumeScalar = true;
    bool channelVolumeScalars = false;  // elements 1 and 2
    bool mute = true;
    bool settable = true;
    float volume = 0.5f;
    // Added for the device helpers; the defaults give a plain stereo device.
    std::uint32_t outputChannels = 2;
    std::uint32_t inputChannels = 0;
    std::uint32_t transport = kTransportUSB;
    double sampleRate = 48000.0;
    std::vector<double> sampleRates = {44100.0, 48000.0, 88200.0, 96000.0};
    std::uint32_t bufferFrames = 512;
    std::uint32_t dataSource = 0;  // 0: the device has no data source
    bool volumeControls = true;    // a control object per volm element
    bool muteControl = true;       // a control object for the main mute
    bool channelLayout = true;     // a settable preferred layout
    std::string uid = {};          // empty: made from the name and id
  };
  // A device with the volume and mute properties the options ask for, an
  // output stream, and control objects over those properties.
  ObjectID addOutputDevice(const std::string& name, const DeviceOptions& options);
  // A device with only an input stream (no output channels).
  ObjectID addInputDevice(const std::string& name, std::uint32_t channels);
  // Adds a stream (direction 0 output, 1 input) to a device.
  ObjectID addStream(ObjectID device, std::uint32_t direction, std::uint32_t channels);
  // Adds a control object of class volume or mute over the device's property
  // at {scope, element}, creating that property (0.5 / 0) when missing.
  ObjectID addControl(ObjectID device, std::uint32_t controlClass, std::uint32_t scope, std::uint32_t element);
  // Adds a control object with no element property (a control that cannot
  // tell its channel).
  ObjectID addControlWithoutElement(ObjectID device, std::uint32_t controlClass, std::uint32_t scope);
  void setDefaultOutputDevice(ObjectID device);  // notifies
  void setDefaultSystemOutputDevice(ObjectID device);  // notifies
  // Marks a device dead (livn 0, notifies) without removing it.
  void setDeviceAlive(ObjectID device, bool alive);
  // Whether an object exists and, for a device, is alive.
  bool isAlive(ObjectID object);
  // Blocks until every notification queued so far has been delivered.
  void flushNotifications();
  std::size_t listenerCount(ObjectID object, const PropertyAddress& address);
  std::size_t totalListenerCount(ObjectID object);

  // ---- Backend ----
  bool hasProperty(ObjectID object, const PropertyAddress& address) override;
  Status isSettable(ObjectID object, const PropertyAddress& address, bool* settable) override;
  Status get(ObjectID object, const PropertyAddress& address, PropertyValue* out) override;
  Status getQualified(ObjectID object, const PropertyAddress& address, const std::vector<std::uint32_t>& qualifier,
                      PropertyValue* out) override;
  Status set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) override;
  // Adding a listener that is already registered (same address, function and
  // client) changes nothing, as on the platform.
  Status addListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                     void* client) override;
  Status removeListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                        void* client) override;

  // The simulation's generation: a new one after every resetSim(), so state
  // kept per device elsewhere is not mistaken for a device of a later system.
  std::uint64_t generation() const { return generation_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t generation_ = 0;
};

// The process's simulated system (created on first use). Tests reset it with
// resetSim(), which drops every device and listener.
SimAudioSystem& sim();
void resetSim();

// Loads devices from a description file into the simulated system. One
// device per line, '#' starts a comment:
//   output "Name" [key=value ...]    input "Name" [channels=N]
// Keys of an output device: channels, transport (four characters), rate,
// rates (comma list), buffer, volume (0..1), mute (0/1), jack (four
// characters or none), controls (none|master|channels|both), mutecontrol
// (0/1), uid, default, alert (flags without value), sink (null, or wav:PATH).
// Nothing is added when any line is wrong; *error then names the line.
bool loadSimDevices(const std::string& path, std::string* error);
// The sim build's devices: from the file named by KELTO_SIM_AUDIO_DEVICES when
// set, otherwise a built-in stereo output with a headphone jack (the default
// output) and the virtual 8-channel device "Jk Headphones".
bool configureSimFromEnvironment(std::string* error);

}  // namespace kelto::host::hal
