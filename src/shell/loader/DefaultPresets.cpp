/*
 * Decides whether a stream's default presets are already registered by reading one dictionary from
 * the defaults suite. The stream name picks the headphone key or the stereo key. The first value
 * whose name starts with the prefix and whose bytes begin with one of the two accepted four-byte
 * tags settles it.
 */
#include "DefaultPresets.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "defaults.h"

namespace kelto::shell {

namespace {

constexpr const char* kSuite = "group.Kelto.Quor.Defaults";
constexpr const char* kValuePrefix = "DefaultPreset";

// The store key of a stream's default presets: the headphone stream has a
// product folder of its own, every other stream shares the stereo one.
std::string DefaultPresetsKey(const char* streamName) {
  constexpr const char* kHeadphoneStream = "APORenderC";
  const char* name = streamName != nullptr ? streamName : "";
  const char* semicolon = std::strchr(name, ';');
  const std::size_t length = semicolon != nullptr ? static_cast<std::size_t>(semicolon - name) : std::strlen(name);
  // The name is compared only up to its first ';' and without regard to case: "aporenderc;2" cuts
  // to length 10 and picks the headphone folder, while "APORenderCX" (length 11) and a null name
  // pick the stereo one.
  const bool headphones = length == std::strlen(kHeadphoneStream) && ::strncasecmp(name, kHeadphoneStream, length) == 0;
  return std::string("HKLM\\SOFTWARE\\Kelto Audio\\") + (headphones ? "QuorAudio_C" : "QuorAudio") +
         "\\Presets\\Default";
}

bool IsPresetFile(const host::defaults::Data& bytes) {
  return bytes.size() >= 4 &&
         (std::memcmp(bytes.data(), "RTMX", 4) == 0 || std::memcmp(bytes.data(), "BPAM", 4) == 0);
}

}  // namespace

DefaultPresets DefaultPresetsOf(const char* streamName) {
  host::defaults::Suite suite(kSuite);
  const auto values = suite.dictionary(DefaultPresetsKey(streamName));
  if (!values) return values.error() == host::defaults::Error::keyMissing ? DefaultPresets::missing
                                                                          : DefaultPresets::unknown;
  for (const auto& [name, value] : *values) {
    if (name.compare(0, std::strlen(kValuePrefix), kValuePrefix) != 0) continue;
    if (const host::defaults::Data* bytes = value.asData(); bytes != nullptr && IsPresetFile(*bytes))
      return DefaultPresets::registered;
  }
  return DefaultPresets::missing;
}

}  // namespace kelto::shell
