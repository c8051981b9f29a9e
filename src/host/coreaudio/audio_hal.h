// The audio system's object model as the service and the platform layer use
// it: objects (the system object, devices, later streams and controls) carry
// properties addressed by {selector, scope, element}; listeners are called on
// the audio system's own notification thread, never on the caller's.
//
// Backends: the simulated system (SimAudioSystem below), which tests and the
// sim build drive; a real backend can replace it through setBackend().
//
// Thread contract: every function may be called from any thread. Listeners
// run on the notification thread; a listener may call back into the model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kelto::host::hal {

using ObjectID = std::uint32_t;
inline constexpr ObjectID kUnknownObject = 0;
inline constexpr ObjectID kSystemObject = 1;

constexpr std::uint32_t fourCC(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

// Selectors in use.
inline constexpr std::uint32_t kPropDefaultOutputDevice = fourCC("dOut");
inline constexpr std::uint32_t kPropVirtualMasterVolume = fourCC("vmvc");
inline constexpr std::uint32_t kPropVolumeScalar = fourCC("volm");
inline constexpr std::uint32_t kPropMute = fourCC("mute");
inline constexpr std::uint32_t kPropDeviceName = fourCC("lnam");
inline constexpr std::uint32_t kPropDevices = fourCC("dev#");
inline constexpr std::uint32_t kSelectorWildcard = fourCC("****");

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

using PropertyValue = std::variant<std::uint32_t, float, double, std::string, std::vector<std::uint32_t>>;

enum class Status : std::int32_t {
  ok = 0,
  badObject = static_cast<std::int32_t>(fourCC("!obj")),
  unknownProperty = static_cast<std::int32_t>(fourCC("who?")),
  notSettable = static_cast<std::int32_t>(fourCC("nope")),
  badValue = static_cast<std::int32_t>(fourCC("!val")),
  notRunning = static_cast<std::int32_t>(fourCC("stop")),
};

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
};

// The backend in force (the simulated system unless one was set).
Backend& backend();
void setBackend(std::shared_ptr<Backend> b);  // null: back to the simulated system

// Convenience wrappers over backend().
bool hasProperty(ObjectID object, const PropertyAddress& address);
Status isSettable(ObjectID object, const PropertyAddress& address, bool* settable);
Status getProperty(ObjectID object, const PropertyAddress& address, PropertyValue* out);
Status setProperty(ObjectID object, const PropertyAddress& address, const PropertyValue& value);
Status getFloat(ObjectID object, const PropertyAddress& address, float* out);
Status getUInt32(ObjectID object, const PropertyAddress& address, std::uint32_t* out);
Status addPropertyListener(ObjectID object, const PropertyAddress& address, PropertyListener listener, void* client);
Status removePropertyListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                              void* client);

// The simulated audio system. Numbers convert between the kinds on get (a
// float property read as u32 is truncated) so callers see what a real system
// would give them.
class SimAudioSystem final : public Backend {
 public:
  SimAudioSystem();
  ~SimAudioSystem() override;

  // ---- driven by tests and the sim build ----
  // Adds a device with a name; returns its id.
  ObjectID addDevice(const std::string& name);
  void removeDevice(ObjectID device);
  // Defines or replaces a property. Does not notify.
  void defineProperty(ObjectID object, const PropertyAddress& address, PropertyValue value, bool settable);
  void undefineProperty(ObjectID object, const PropertyAddress& address);
  // A change from outside (the user turning a knob): stores and notifies,
  // settable or not.
  void changeProperty(ObjectID object, const PropertyAddress& address, PropertyValue value);
  // Makes a property's next set fail (simulating a refusing driver).
  void failNextSets(ObjectID object, const PropertyAddress& address, int count);
  // Convenience: a device with main volume/mute and a virtual main volume as an
  // output device usually has them.
  struct DeviceOptions {
    bool virtualMainVolume = true;
    bool mainVolumeScalar = true;
    bool channelVolumeScalars = false;  // elements 1 and 2
    bool mute = true;
    bool settable = true;
    float volume = 0.5f;
  };
  ObjectID addOutputDevice(const std::string& name, const DeviceOptions& options);
  void setDefaultOutputDevice(ObjectID device);  // notifies
  // Blocks until every notification queued so far has been delivered.
  void flushNotifications();
  std::size_t listenerCount(ObjectID object, const PropertyAddress& address);

  // ---- Backend ----
  bool hasProperty(ObjectID object, const PropertyAddress& address) override;
  Status isSettable(ObjectID object, const PropertyAddress& address, bool* settable) override;
  Status get(ObjectID object, const PropertyAddress& address, PropertyValue* out) override;
  Status set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) override;
  Status addListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                     void* client) override;
  Status removeListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                        void* client) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's simulated system (created on first use). Tests reset it with
// resetSim(), which drops every device and listener.
SimAudioSystem& sim();
void resetSim();

}  // namespace kelto::host::hal
