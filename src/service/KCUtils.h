// The service's helpers over the audio system: device lookup by name, the
// default and alert-sound output devices, nominal sample rates, the
// headphone-jack data source, whether a device runs somewhere, the volume and
// mute controls of a device, the virtual device's 7.1 speaker layout, the four
// broadcasts that keep the control application up to date on devices and
// playback, and turning platform strings into UTF-8.
//
// Conventions: device ids are the audio system's object ids, with kNoDevice
// (all 32 bits set) for "no device"; the empty device name stands for the
// current default output device. Only devices with one or more output
// channels in their stream configuration count as outputs; lookups and lists
// ignore the rest. Names compare byte for byte. Control ids are 0 for "no control".
// Volumes are the level controls' scalar values (0.0 to 1.0), mutes the
// boolean controls' values (0 or 1).
//
// Thread contract: every function is stateless, takes no lock of its own and
// may run on any thread except the audio thread (they log through
// MyOutputDebug and call into the audio system, which locks). The service
// calls them from the command thread, the audio system's notification thread,
// the remote-interface threads and the main queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio_hal.h"

namespace KCUtils {

using OSStatus = kelto::host::hal::OSStatus;
using DeviceID = std::uint32_t;
using PropertyAddress = kelto::host::hal::PropertyAddress;
// Control ids of one device and one control class, in the order
// GetOutputControls chose them.
using ControlList = std::vector<std::uint32_t>;

inline constexpr DeviceID kNoDevice = 0xFFFFFFFFu;
inline constexpr std::uint32_t kVolumeControlClass = kelto::host::hal::kClassVolumeControl;  // 'vlme'
inline constexpr std::uint32_t kMuteControlClass = kelto::host::hal::kClassMuteControl;      // 'mute'
inline constexpr std::uint32_t kJackHeadphones = kelto::host::hal::kDataSourceHeadphones;     // 'hdpn'
inline constexpr std::uint32_t kJackInternalSpeakers = kelto::host::hal::kDataSourceInternalSpeakers;  // 'ispk'
// What SelectDeviceAsDefaultSystemOutputDevice answers for an unknown device.
inline constexpr OSStatus kNope = static_cast<OSStatus>(kelto::host::hal::fourCC("nope"));

// The broadcasts and their one user-info key each.
inline constexpr const char* kPlugWatchNotification = "com.kelto.keltoloop.plugwatch";
inline constexpr const char* kDefaultDeviceNotification = "com.kelto.keltoloop.defaultdevice";
inline constexpr const char* kRenderDeviceNotification = "com.kelto.keltoloop.renderdevice";
inline constexpr const char* kAudioStatusNotification = "com.kelto.keltoloop.audiostatus";
inline constexpr const char* kJackIdKey = "JackId";
inline constexpr const char* kNewDefaultDeviceKey = "NewDefaultDevice";
inline constexpr const char* kNewRenderDeviceKey = "NewRenderDevice";
inline constexpr const char* kIsPlaybackStartedKey = "IsPlaybackStarted";

// ---- strings and names ----
// UTF-16 text (the platform's string) as UTF-8; empty for an empty string or
// text that does not convert (an unpaired surrogate).
std::string StringFromCFString(std::u16string_view text);
// Text the audio system handed over as UTF-8: itself when valid, else empty.
std::string StringFromCFString(std::string_view utf8);
// The device's name; empty when it cannot be read.
std::string GetDeviceName(DeviceID device);
// Sum of the channels of the device's output stream configuration; 0 when it
// cannot be read.
unsigned int GetDeviceOutputChannelCount(DeviceID device);

// ---- lookup ----
// The first output device of that name in the audio system's order; for the
// empty name the current default output device; kNoDevice when none.
DeviceID GetDeviceID(const std::string& name);
// Appends the names of all output devices except the virtual device.
OSStatus GetDeviceNames(std::vector<std::string>& names);
// The first built-in output device; kNoDevice when none.
DeviceID GetBuiltInOutputDeviceId();

// ---- sample rate ----
// Nominal rate in Hz, truncated; 0 when it cannot be read.
int GetSampleRate(DeviceID device);
int GetSampleRate(std::string name);
OSStatus SetSampleRate(DeviceID device, unsigned int rate);

// ---- default devices ----
// Makes the named output device the alert-sound device; kNope for the empty
// name or a name not found.
OSStatus SelectDeviceAsDefaultSystemOutputDevice(const std::string& name);
// Makes the virtual device the default output device and puts the name of the
// device it replaced into `replaced` (when the virtual device already was the
// default: the first other output device, or empty). Without a virtual
// device nothing changes: kNope and an empty name.
OSStatus SelectKeltoVirtualAsDefaulDevice(std::string& replaced);

// ---- jack and playback status (null address: the usual one) ----
unsigned int GetCurrentJackId(const DeviceID& device, const PropertyAddress* address = nullptr);
unsigned int GetPlaybackStatus(const DeviceID& device, const PropertyAddress* address = nullptr);

// ---- controls ----
// The master control of the class, else the controls of channels 1 and 2,
// else the first two controls.
ControlList GetOutputControls(DeviceID device, std::uint32_t controlClass);
// The last of the controls whose element is `channel`; 0 when none.
std::uint32_t GetChannelControl(const std::uint32_t* controls, std::uint32_t count, std::uint32_t channel);
float GetVolume(std::uint32_t control, const PropertyAddress* address = nullptr);
OSStatus SetVolume(std::uint32_t control, const float& volume, const PropertyAddress* address = nullptr);
unsigned int GetMute(std::uint32_t control, const PropertyAddress* address = nullptr);
OSStatus SetMute(std::uint32_t control, const unsigned int& mute, const PropertyAddress* address = nullptr);

float GetVolumeOfKeltoVirtualDevice(const ControlList& controls);  // the last control's
OSStatus SetVolumeOfKeltoVirtualDevice(const ControlList& controls, const float& volume);
float GetMaxVolumeOfPhysicalDevice(const ControlList& controls);
OSStatus SetVolumeOfPhysicalDevice(const ControlList& controls, const float& volume);
unsigned int GetMuteOfKeltoVirtualDevice(const ControlList& controls);  // the last control's
OSStatus SetMuteOfKeltoVirtualDevice(const ControlList& controls, const unsigned int& mute);
unsigned int GetMuteOfPhysicalDevice(const ControlList& controls);  // any muted control: muted
OSStatus SetMuteOfPhysicalDevice(const ControlList& controls, const unsigned int& mute);

// ---- speaker layout ----
// Writes the 7.1 layout (L R C LFE Ls Rs and two unlabelled channels).
OSStatus SetSpeakerLayout71Surround(DeviceID device);

// ---- broadcasts ----
void SendPlugWatchNotification(unsigned int jackId);
void SendDefaultDeviceChangedNotification(DeviceID device);
void SendRenderDeviceChangedNotification(DeviceID device);
void SendPlaybackStatusNotification(bool started);

// ---- applications ----
// The folder that holds the running executable.
std::string GetExecutablePath();
// Starts the program at `path` with the value as its argument ("-prdt" and
// the number in decimal); 0 or the error number.
OSStatus LaunchApplication(std::string path, unsigned int value);

}  // namespace KCUtils
