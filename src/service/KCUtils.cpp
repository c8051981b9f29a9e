/*
 * Wraps the host audio system's property calls for the service: finding output devices by name or
 * transport, reading names, channel counts and sample rates, switching the default output, reading
 * and setting volume and mute through a device's output controls, setting a speaker layout,
 * posting distributed notifications and spawning a helper program. Each hal status is turned into
 * an OSStatus through os(). Most getters log and return 0, an empty string or kNoDevice on
 * failure, so a zero can mean a real zero or a failed query. Lookups by name go through
 * GetDeviceID, which treats an empty name as the current default output.
 */
#include "KCUtils.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <variant>

#include "KCKeltoVirtualDevice.h"
#include "ServiceLog.h"
#include "notify.h"

// posix_spawn is given this process environment, so the launched program inherits it.
extern char** environ;

namespace KCUtils {

namespace hal = kelto::host::hal;
namespace notify = kelto::host::notify;

namespace {

// These are the fixed property addresses the queries below use; the getters and setters that take
// an address pointer fall back to them when it is null.
constexpr PropertyAddress kNameAddress{hal::kPropDeviceName, hal::kScopeWildcard, hal::kElementWildcard};
constexpr PropertyAddress kRateAddress{hal::kPropNominalSampleRate, hal::kScopeWildcard, hal::kElementWildcard};
constexpr PropertyAddress kDefaultOutputAddress{hal::kPropDefaultOutputDevice, hal::kScopeWildcard,
                                                hal::kElementWildcard};
constexpr PropertyAddress kDevicesAddress{hal::kPropDevices, hal::kScopeWildcard, hal::kElementWildcard};
constexpr PropertyAddress kTransportAddress{hal::kPropTransportType, hal::kScopeGlobal, 0};
constexpr PropertyAddress kOutputConfigAddress{hal::kPropStreamConfiguration, hal::kScopeOutput,
                                               hal::kElementWildcard};
constexpr PropertyAddress kOwnedOutputAddress{hal::kPropOwnedObjects, hal::kScopeOutput, hal::kElementWildcard};
constexpr PropertyAddress kControlElementAddress{hal::kPropControlElement, hal::kScopeGlobal, 0};
constexpr PropertyAddress kVolumeAddress{hal::kPropLevelScalarValue, hal::kScopeGlobal, 0};
constexpr PropertyAddress kMuteAddress{hal::kPropBooleanValue, hal::kScopeGlobal, 0};
constexpr PropertyAddress kJackAddress{hal::kPropDataSource, hal::kScopeOutput, 0};
constexpr PropertyAddress kRunningSomewhereAddress{hal::kPropDeviceIsRunningSomewhere, hal::kScopeGlobal, 0};
constexpr PropertyAddress kLayoutAddress{hal::kPropPreferredChannelLayout, hal::kScopeOutput, hal::kElementWildcard};

OSStatus os(hal::Status s) { return hal::toOSStatus(s); }

// The device list of the system object; the status of the size query or the
// read (the read is logged by the caller with its own name).
OSStatus readDeviceList(std::vector<DeviceID>* devices, bool* sizeFailed) {
  std::uint32_t size = 0;
  // sizeFailed tells the callers which query failed: they return quietly when the size query fails
  // and log only a failed read of the list.
  const hal::Status sizeStatus = hal::getPropertyDataSize(hal::kSystemObject, kDevicesAddress, &size);
  if (sizeStatus != hal::Status::ok) {
    *sizeFailed = true;
    return os(sizeStatus);
  }
  *sizeFailed = false;
  return os(hal::getObjectList(hal::kSystemObject, kDevicesAddress, devices));
}

// Accepts only well-formed UTF-8: no stray continuation bytes, no truncated sequences, no overlong
// forms, no surrogates and nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The n continuation bytes must all lie inside the string. For example, a two-byte lead at the
    // last index fails here.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3Fu);
    }
    // Each length has a smallest code point it may encode. This rejects overlong forms, such as
    // the two bytes C0 80 decoding to 0, which is below 0x80.
    const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string fourCharacters(unsigned int code) {
  std::string s(4, ' ');
  // The most significant byte comes first, so 0x41424344 gives "ABCD". Bytes are copied as they
  // are, printable or not.
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFFu);
  return s;
}

void post(const char* name, const char* key, notify::Value value) {
  notify::UserInfo info;
  info.set(key, std::move(value));
  // The notification carries no object, only a one-entry user info.
  notify::DistributedCenter::defaultCenter().post(name, std::nullopt, std::move(info));
}

}  // namespace

// ---- strings and names --------------------------------------------------------

std::string StringFromCFString(std::u16string_view text) {
  // An empty result also stands for an unpaired surrogate or an allocation failure, so callers
  // cannot tell these apart from empty text.
  if (text.empty()) return {};
  std::string out;
  try {
    // One UTF-16 unit yields at most 3 bytes, and a surrogate pair of 2 units yields 4, so this
    // reserve is never too small.
    out.reserve(text.size() * 3 + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::uint32_t cp = text[i];
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
        // For example, D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which is
        // written as four bytes.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
        ++i;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return {};
      }
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  } catch (const std::bad_alloc&) {
    return {};
  }
  return out;
}

std::string StringFromCFString(std::string_view utf8) {
  // UTF-8 input is returned unchanged only when it is valid; otherwise the result is empty.
  if (utf8.empty() || !validUtf8(utf8)) return {};
  return std::string(utf8);
}

std::string GetDeviceName(DeviceID device) {
  std::string name;
  // A failed read and a name that is not valid UTF-8 both give an empty name.
  if (hal::getString(device, kNameAddress, &name) != hal::Status::ok) return {};
  return StringFromCFString(std::string_view(name));
}

unsigned int GetDeviceOutputChannelCount(DeviceID device) {
  std::uint32_t size = 0;
  const hal::Status sizeStatus = hal::getPropertyDataSize(device, kOutputConfigAddress, &size);
  if (sizeStatus != hal::Status::ok) {
    MyOutputDebug("Failed to get device Output channels property size. %s -- err = %d",
                  "GetDeviceOutputChannelCount", os(sizeStatus));
    return 0;
  }
  hal::PropertyValue value;
  try {
    // Assigning the alternative may allocate, so it is done before the read, and a failure is
    // logged with err 0.
    value = hal::StreamConfiguration{};
  } catch (const std::bad_alloc&) {
    MyOutputDebug("Faild to allocate memory. %s -- err = %d", "GetDeviceOutputChannelCount", 0);
    return 0;
  }
  const hal::Status readStatus = hal::getProperty(device, kOutputConfigAddress, &value);
  // A successful read that holds some other alternative counts as badValue.
  const auto* config = std::get_if<hal::StreamConfiguration>(&value);
  if (readStatus != hal::Status::ok || config == nullptr) {
    MyOutputDebug("Failed to get device Output channels %s -- err = %d", "GetDeviceOutputChannelCount",
                  readStatus != hal::Status::ok ? os(readStatus) : os(hal::Status::badValue));
    return 0;
  }
  // This is the sum over the output configuration. Callers treat 0 as a device without output.
  return config->totalChannels();
}

// ---- lookup --------------------------------------------------------------------

DeviceID GetDeviceID(const std::string& name) {
  // An empty name means the current default output device.
  if (name.empty()) {
    std::uint32_t device = 0;
    if (hal::getUInt32(hal::kSystemObject, kDefaultOutputAddress, &device) != hal::Status::ok) return kNoDevice;
    // The audio system answers "no object" for a missing default; callers
    // test for kNoDevice only.
    return device == hal::kUnknownObject ? kNoDevice : device;
  }
  std::vector<DeviceID> devices;
  if (hal::getObjectList(hal::kSystemObject, kDevicesAddress, &devices) != hal::Status::ok) return kNoDevice;
  // Each candidate costs two property queries. With duplicate names, the first device in the
  // system's list wins.
  for (DeviceID d : devices)
    if (GetDeviceOutputChannelCount(d) > 0 && GetDeviceName(d) == name) return d;
  return kNoDevice;
}

// Names are appended to what the vector already holds. A device whose name cannot be read adds an
// empty string.
OSStatus GetDeviceNames(std::vector<std::string>& names) {
  std::vector<DeviceID> devices;
  bool sizeFailed = false;
  const OSStatus status = readDeviceList(&devices, &sizeFailed);
  if (sizeFailed) return status;
  if (status != 0) {
    MyOutputDebug("Unable to get Hardware devices list property. %s -- err = %d", "GetDeviceNames", status);
    return status;
  }
  for (DeviceID d : devices) {
    if (GetDeviceOutputChannelCount(d) == 0) continue;
    std::string name = GetDeviceName(d);
    // The virtual device is left out of the list.
    if (name == KCKeltoVirtualDevice::kDeviceName) continue;
    names.push_back(std::move(name));
  }
  return 0;
}

DeviceID GetBuiltInOutputDeviceId() {
  std::vector<DeviceID> devices;
  bool sizeFailed = false;
  const OSStatus status = readDeviceList(&devices, &sizeFailed);
  if (sizeFailed) return kNoDevice;
  if (status != 0) {
    MyOutputDebug("Unable to get Hardware devices list property. %s -- err = %d", "GetBuiltInOutputDeviceId",
                  status);
    return kNoDevice;
  }
  for (DeviceID d : devices) {
    if (GetDeviceOutputChannelCount(d) == 0) continue;
    std::uint32_t transport = 0;
    const hal::Status s = hal::getUInt32(d, kTransportAddress, &transport);
    if (s != hal::Status::ok) {
      MyOutputDebug("Unable to get transport property of device. %s -- err = %d", "GetBuiltInOutputDeviceId", os(s));
      continue;
    }
    // The first output device with the built-in transport is returned; a device whose transport
    // cannot be read is skipped.
    if (transport == hal::kTransportBuiltIn) return d;
  }
  return kNoDevice;
}

// ---- sample rate -------------------------------------------------------------------

int GetSampleRate(DeviceID device) {
  std::uint32_t size = 0;
  // The rate must be exactly 8 bytes, the size of the double read next.
  if (hal::getPropertyDataSize(device, kRateAddress, &size) != hal::Status::ok || size != 8) return 0;
  double rate = 0.0;
  if (hal::getDouble(device, kRateAddress, &rate) != hal::Status::ok) return 0;
  // A value no int holds would make the truncation undefined.
  if (!std::isfinite(rate) || rate >= static_cast<double>(INT_MAX) + 1.0 || rate <= static_cast<double>(INT_MIN) - 1.0)
    return 0;
  // The fraction is cut off, so 44099.9 gives 44099.
  return static_cast<int>(rate);
}

int GetSampleRate(std::string name) { return GetSampleRate(GetDeviceID(name)); }

OSStatus SetSampleRate(DeviceID device, unsigned int rate) {
  return os(hal::setProperty(device, kRateAddress, static_cast<double>(rate)));
}

// ---- default devices -------------------------------------------------------------------

OSStatus SelectDeviceAsDefaultSystemOutputDevice(const std::string& name) {
  // An empty name would make GetDeviceID return the current default, so it is refused here.
  if (name.empty()) return kNope;
  const DeviceID device = GetDeviceID(name);
  if (device == kNoDevice) return kNope;
  const OSStatus status =
      os(hal::setProperty(hal::kSystemObject, {hal::kPropDefaultSystemOutputDevice, hal::kScopeGlobal, 0}, device));
  if (status != 0) {
    MyOutputDebug("%s: Unable to set %s device as default system output device. -- err = %d\n",
                  "SelectDeviceAsDefaultSystemOutputDevice", name.c_str(), status);
    return status;
  }
  return 0;
}

OSStatus SelectKeltoVirtualAsDefaulDevice(std::string& replaced) {
  // The current default output and its name; the name goes back to the caller in replaced.
  const DeviceID current = GetDeviceID(std::string());
  const std::string currentName = GetDeviceName(current);
  if (currentName != KCKeltoVirtualDevice::kDeviceName) {
    const DeviceID virtualDevice = GetDeviceID(KCKeltoVirtualDevice::kDeviceName);
    if (virtualDevice == kNoDevice) {
      // Nothing was replaced: a name here would tell the caller otherwise.
      replaced.clear();
      MyOutputDebug("KeltoLoop:%s: %s does not exist, the default output device stays\n",
                    "SelectKeltoVirtualAsDefaulDevice", KCKeltoVirtualDevice::kDeviceName);
      return kNope;
    }
    // replaced is set before the switch is tried, so it holds the old name even if setting the
    // property fails.
    replaced = currentName;
    const OSStatus status =
        os(hal::setProperty(hal::kSystemObject, {hal::kPropDefaultOutputDevice, hal::kScopeGlobal, 0}, virtualDevice));
    if (status != 0) {
      MyOutputDebug("Unable to get default output device. %s -- err = %d", "SelectKeltoVirtualAsDefaulDevice", status);
      return status;
    }
    return 0;
  }
  // The virtual device is already the default, so replaced gets the first other output device
  // found, or is cleared when there is none.
  std::vector<std::string> names;
  GetDeviceNames(names);
  if (names.empty()) {
    replaced.clear();
    MyOutputDebug("KeltoLoop:%s Please Open the Ambisonics GUI application to choose correct device.\n",
                  "SelectKeltoVirtualAsDefaulDevice");
  } else {
    replaced = names.front();
  }
  return 0;
}

// ---- jack and playback status --------------------------------------------------------------

unsigned int GetCurrentJackId(const DeviceID& device, const PropertyAddress* address) {
  std::uint32_t jack = 0;
  const hal::Status s = hal::getUInt32(device, address ? *address : kJackAddress, &jack);
  if (s != hal::Status::ok) {
    MyOutputDebug("Couldn't get current Jack, error = %d", os(s));
    return 0;
  }
  // Both ids are returned; only these two are logged by name.
  if (jack == kJackHeadphones)
    MyOutputDebug("%s: KeltoLoop PlugWatch: Headphone inserted in Headphone Jack, jackId = %d \n",
                  "GetCurrentJackId", static_cast<int>(jack));
  else if (jack == kJackInternalSpeakers)
    MyOutputDebug(
        "%s: KeltoLoop PlugWatch: Headphone ejected from Headphone Jack, now Internal speakers are in use, jackId = "
        "%d\n",
        "GetCurrentJackId", static_cast<int>(jack));
  return jack;
}

unsigned int GetPlaybackStatus(const DeviceID& device, const PropertyAddress* address) {
  std::uint32_t running = 0;
  const hal::Status s = hal::getUInt32(device, address ? *address : kRunningSomewhereAddress, &running);
  if (s != hal::Status::ok) {
    MyOutputDebug("Couldn't get current audio running somewhere status, error = %d\n", os(s));
    return 0;
  }
  // Any nonzero value counts as playing.
  if (running != 0)
    MyOutputDebug("%s: Audio is being played, deviceIsRunningSomewhere = %d\n", "GetPlaybackStatus",
                  static_cast<int>(running));
  else
    MyOutputDebug("%s: Audio is not being played, deviceIsRunningSomewhere = %d \n", "GetPlaybackStatus",
                  static_cast<int>(running));
  return running;
}

// ---- controls ------------------------------------------------------------------------------

ControlList GetOutputControls(DeviceID device, std::uint32_t controlClass) {
  ControlList list;
  if (device == kNoDevice || !hal::hasProperty(device, kOwnedOutputAddress)) return list;
  const std::vector<std::uint32_t> qualifier{controlClass};
  std::uint32_t size = 0;
  if (hal::getPropertyDataSize(device, kOwnedOutputAddress, qualifier, &size) != hal::Status::ok) size = 0;
  // The owned-object list holds 32-bit ids, so the byte size divided by 4 is the count. A failed
  // size query counts as 0.
  const std::uint32_t count = size / 4;
  MyOutputDebug("%s: %d Controls are Present\n", "GetOutputControls", static_cast<int>(count));
  if (count == 0) {
    MyOutputDebug("%s: Volume/Mute syncing will not work as exposed Volume/Mute Controls are 0.\n",
                  "GetOutputControls");
    return list;
  }
  hal::PropertyValue value;
  if (hal::getProperty(device, kOwnedOutputAddress, qualifier, &value) != hal::Status::ok) return list;
  const auto* ids = std::get_if<std::vector<std::uint32_t>>(&value);
  if (ids == nullptr || ids->empty()) return list;
  const auto n = static_cast<std::uint32_t>(ids->size());

  // A control on element 0 alone is used when present; otherwise the code looks for elements 1 and
  // 2.
  if (const std::uint32_t master = GetChannelControl(ids->data(), n, 0); master != 0) {
    list.push_back(master);
    return list;
  }
  MyOutputDebug("%s, No master control found for the device having deviceId = %d.\n", "GetOutputControls",
                static_cast<int>(device));
  if (const std::uint32_t left = GetChannelControl(ids->data(), n, 1); left != 0) list.push_back(left);
  if (n >= 2)
    if (const std::uint32_t right = GetChannelControl(ids->data(), n, 2); right != 0) list.push_back(right);
  // When no control reports element 1 or 2, the first one or two ids are used as they are.
  if (list.empty()) list.assign(ids->begin(), ids->begin() + (n < 2 ? n : 2));
  return list;
}

std::uint32_t GetChannelControl(const std::uint32_t* controls, std::uint32_t count, std::uint32_t channel) {
  if (controls == nullptr || count == 0) return 0;
  std::uint32_t found = 0;
  // A later match replaces an earlier one, so the last control on the channel wins. The loop stops
  // at the first control whose element cannot be read, keeping any match found before it.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t element = 999;
    if (hal::getUInt32(controls[i], kControlElementAddress, &element) != hal::Status::ok) {
      MyOutputDebug("%s: The control does not support retrieving channel.\n", "GetChannelControl");
      break;
    }
    if (element == channel) found = controls[i];
  }
  return found;
}

float GetVolume(std::uint32_t control, const PropertyAddress* address) {
  float volume = 0.0f;
  const hal::Status s = hal::getFloat(control, address ? *address : kVolumeAddress, &volume);
  if (s != hal::Status::ok) {
    MyOutputDebug("Couldn't get volume, error = %d\n", os(s));
    return 0.0f;
  }
  // Values outside 0..1 are returned but not logged.
  if (volume >= 0.0f && volume <= 1.0f) MyOutputDebug("%s: Volume = %f\n", "GetVolume", static_cast<double>(volume));
  return volume;
}

OSStatus SetVolume(std::uint32_t control, const float& volume, const PropertyAddress* address) {
  // The status is only logged; the caller always gets 0.
  const hal::Status s = hal::setProperty(control, address ? *address : kVolumeAddress, volume);
  if (s != hal::Status::ok)
    MyOutputDebug("Couldn't set volume, error = %d\n", os(s));
  else if (volume >= 0.0f && volume <= 1.0f)
    MyOutputDebug("%s: Volume set successfully, Volume = %f\n", "SetVolume", static_cast<double>(volume));
  return 0;
}

unsigned int GetMute(std::uint32_t control, const PropertyAddress* address) {
  std::uint32_t mute = 0;
  const hal::Status s = hal::getUInt32(control, address ? *address : kMuteAddress, &mute);
  if (s != hal::Status::ok) {
    MyOutputDebug("Couldn't get Mute, error = %d\n", os(s));
    return 0;
  }
  MyOutputDebug("%s: Mute = %d\n", "GetMute", static_cast<int>(mute));
  return mute;
}

OSStatus SetMute(std::uint32_t control, const unsigned int& mute, const PropertyAddress* address) {
  // The mute is written as a 32-bit value, whatever its size in the caller.
  const hal::Status s = hal::setProperty(control, address ? *address : kMuteAddress, std::uint32_t{mute});
  if (s != hal::Status::ok)
    MyOutputDebug("Couldn't set Mute, error = %d\n", os(s));
  else
    MyOutputDebug("%s: Mute set successfully, Mute = %d\n", "SetMute", static_cast<int>(mute));
  return 0;
}

float GetVolumeOfKeltoVirtualDevice(const ControlList& controls) {
  float volume = 0.0f;
  // Every control is read, but only the last control's volume is returned; an empty list gives 0.
  for (std::uint32_t c : controls) volume = GetVolume(c);
  return volume;
}

OSStatus SetVolumeOfKeltoVirtualDevice(const ControlList& controls, const float& volume) {
  for (std::uint32_t c : controls) SetVolume(c, volume);
  return 0;
}

float GetMaxVolumeOfPhysicalDevice(const ControlList& controls) {
  float volume = 0.0f;
  // This returns the loudest control, or 0 when the list is empty or every read fails.
  for (std::uint32_t c : controls) {
    const float v = GetVolume(c);
    if (v > volume) volume = v;
  }
  return volume;
}

OSStatus SetVolumeOfPhysicalDevice(const ControlList& controls, const float& volume) {
  return SetVolumeOfKeltoVirtualDevice(controls, volume);
}

unsigned int GetMuteOfKeltoVirtualDevice(const ControlList& controls) {
  unsigned int mute = 0;
  // Only the last control's state is returned.
  for (std::uint32_t c : controls) mute = GetMute(c);
  return mute;
}

OSStatus SetMuteOfKeltoVirtualDevice(const ControlList& controls, const unsigned int& mute) {
  for (std::uint32_t c : controls) SetMute(c, mute);
  return 0;
}

unsigned int GetMuteOfPhysicalDevice(const ControlList& controls) {
  // The device counts as muted when any control reports mute; the first nonzero value is returned.
  for (std::uint32_t c : controls)
    if (const unsigned int m = GetMute(c); m != 0) return m;
  return 0;
}

OSStatus SetMuteOfPhysicalDevice(const ControlList& controls, const unsigned int& mute) {
  return SetMuteOfKeltoVirtualDevice(controls, mute);
}

// ---- speaker layout ----------------------------------------------------------------------------

OSStatus SetSpeakerLayout71Surround(DeviceID device) {
  hal::ChannelLayout layout;
  try {
    // On allocation failure this returns 0 and leaves the layout unset.
    layout.descriptions.resize(8);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // Six speaker labels are followed by two unused ones, giving one description per channel of the
  // eight.
  const std::uint32_t labels[8] = {hal::kChannelLabelLeft,        hal::kChannelLabelRight,
                                   hal::kChannelLabelCenter,      hal::kChannelLabelLFEScreen,
                                   hal::kChannelLabelLeftSurround, hal::kChannelLabelRightSurround,
                                   hal::kChannelLabelUnused,      hal::kChannelLabelUnused};
  for (std::size_t i = 0; i < 8; ++i) layout.descriptions[i].label = labels[i];
  return os(hal::setProperty(device, kLayoutAddress, std::move(layout)));
}

// ---- broadcasts ----------------------------------------------------------------------------------

void SendPlugWatchNotification(unsigned int jackId) {
  // The id is sent as a signed 32-bit number, and the log shows it as four characters.
  post(kPlugWatchNotification, kJackIdKey, notify::Value(static_cast<std::int32_t>(jackId)));
  MyOutputDebug("%s, sent the plug watch notification: %s\n", "SendPlugWatchNotification",
                fourCharacters(jackId).c_str());
}

void SendDefaultDeviceChangedNotification(DeviceID device) {
  const std::string name = GetDeviceName(device);
  // A device whose name cannot be read is announced with an empty name.
  post(kDefaultDeviceNotification, kNewDefaultDeviceKey, notify::Value(name));
  MyOutputDebug("%s: sent the default device change notification: %s\n", "SendDefaultDeviceChangedNotification",
                name.c_str());
}

void SendRenderDeviceChangedNotification(DeviceID device) {
  const std::string name = GetDeviceName(device);
  post(kRenderDeviceNotification, kNewRenderDeviceKey, notify::Value(name));
  MyOutputDebug("%s: sent the render device change notification: %s\n", "SendRenderDeviceChangedNotification",
                name.c_str());
}

void SendPlaybackStatusNotification(bool started) {
  post(kAudioStatusNotification, kIsPlaybackStartedKey, notify::Value(started));
  MyOutputDebug("%s, sent the playback status notification \n", "SendPlaybackStatusNotification");
}

// ---- applications --------------------------------------------------------------------------------

std::string GetExecutablePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so only n bytes are used. For example, /usr/bin/app gives
  // /usr/bin and /app gives /.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

OSStatus LaunchApplication(std::string path, unsigned int value) {
  if (path.empty()) return ENOENT;
  const std::string number = std::to_string(value);
  // No shell: the path and the value reach the program as they are.
  char* argv[] = {path.data(), const_cast<char*>("-prdt"), const_cast<char*>(number.c_str()), nullptr};
  pid_t pid = 0;
  // The return value is posix_spawn's error number, or 0 once the child has started.
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return rc;
  // A detached thread waits for the child so that it does not linger as a zombie, retrying when a
  // signal interrupts the wait.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace KCUtils
