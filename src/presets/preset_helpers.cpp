/*
 * Answers fixed per-product counts and texts by switching on the product type, turns parameter ids
 * into names through a lookup installed at run time, and derives set names and store paths from
 * fixed text. The catalogue lookup is the only shared state: an atomic pointer written by
 * SetParameterCatalogueLookup and read by GetIndexText, so every id reads as unknown until it is
 * set. GetParameterName builds on GetIndexText, and the texts are formatted through
 * StringUtils::Format.
 */
#include "preset_helpers.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "preset_set.h"

namespace {

std::atomic<ParameterCatalogueLookup> g_catalogueLookup{nullptr};

// Clearing bit 0 maps both 4 and 5 to 4, so only those two majors match; 6 stays 6 and 3 becomes
// 2.
bool isVersion4or5(int versionMajor) { return (versionMajor & ~1) == 4; }

std::string unknownText(unsigned int id) {
  std::string text;
  StringUtils::Format(text, "<Unknown %d>", static_cast<int>(id));
  return text;
}

}  // namespace

int GetTotalNoOfOutputModes(int productType, int versionMajor) {
  // Casting to unsigned sends any negative product type to the default case, giving 0.
  switch (static_cast<unsigned int>(productType)) {
    case 0: case 1: case 2: case 8: return isVersion4or5(versionMajor) ? 7 : 6;
    case 3: case 5: case 6: return 2;
    default: return 0;
  }
}

int GetTotalNoOfSoundModes(int productType, int versionMajor) {
  switch (static_cast<unsigned int>(productType)) {
    case 0: case 1: case 2: return isVersion4or5(versionMajor) ? 5 : 4;
    case 3: case 5: case 6: return 3;
    default: return 0;
  }
}

int GetTotalNoOfSubTypes(int productType, int /*versionMajor*/, bool variant) {
  switch (static_cast<unsigned int>(productType)) {
    case 0: case 1: case 2: return 6;
    case 3: case 5: case 6: return variant ? 6 : 4;
    default: return 0;
  }
}

int GetDefaultSoundModeIndex(int productType, int versionMajor, bool variant) {
  switch (static_cast<unsigned int>(productType)) {
    case 0: case 1: case 2: return isVersion4or5(versionMajor) ? 4 : 1;
    case 3: case 5: case 6: return variant ? 1 : 0;
    default: return -1;
  }
}

std::string GetProductTypeText(int productType) {
  switch (productType) {
    case 0: return "QuorAudio";
    case 1: return "NuorVolumeSD";
    case 2: return "QuorAudioLE";
    case 3: return "QuorVoicePro";
    case 5: return "QuorSpeech";
    case 6: return "QuorBeam";
    case 8: return "QuorVolumePro";
    default: {
      std::string text;
      StringUtils::Format(text, "Product%d", productType);
      return text;
    }
  }
}

void SetParameterCatalogueLookup(ParameterCatalogueLookup lookup) {
  g_catalogueLookup.store(lookup, std::memory_order_release);
}

std::string GetIndexText(unsigned int id) {
  // Acquire pairs with the release store in SetParameterCatalogueLookup, so a lookup installed on
  // another thread is seen fully.
  const ParameterCatalogueLookup lookup = g_catalogueLookup.load(std::memory_order_acquire);
  const char* name = lookup ? lookup(id) : nullptr;
  return name ? std::string(name) : unknownText(id);
}

std::string GetParameterName(unsigned int id, bool unknownTextWanted) {
  std::string name = GetIndexText(id);
  // Both prefixes are five characters long, hence erase(0, 5); a name with neither prefix is
  // returned unchanged, underscores included.
  if (name.starts_with("QAAP_") || name.starts_with("QVAP_")) {
    name.erase(0, 5);
    for (char& c : name) {
      if (c == '_') c = ' ';
    }
  }
  // A name is empty here only when the catalogue name was empty or exactly a prefix; an unknown id
  // already carries its placeholder from GetIndexText.
  if (name.empty() && unknownTextWanted) return unknownText(id);
  return name;
}

std::string GetPresetSetName(const std::string& registryPath, const std::string& tag) {
  static const std::string kPrefix = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelto Audio\\";
  if (registryPath.find(kPrefix) == std::string::npos) return {};
  const std::size_t suffix = registryPath.find("\\Presets\\Default");
  if (suffix == std::string::npos) return {};
  // The product key is taken from a fixed offset, as the store writes these paths.
  std::string product;
  // When the suffix does not lie beyond the prefix, the product stays empty and the result is just
  // " - " followed by the tag.
  if (suffix > kPrefix.size()) product = registryPath.substr(kPrefix.size(), suffix - kPrefix.size());
  return product + " - " + tag;
}

const char* CQuorAudioPresetSet::GetRegistryPathByApoType(int streamType) {
  static const char* const kPaths[] = {
      "SOFTWARE\\Kelto Audio\\QuorAudio\\Presets\\Default",       // 0
      "SOFTWARE\\Kelto Audio\\NuorVolumeSD\\Presets\\Default",    // 1
      "SOFTWARE\\Kelto Audio\\QuorAudio\\Presets\\Default",       // 2
      "SOFTWARE\\Kelto Audio\\QuorVoicePro\\Presets\\Default",    // 3
      nullptr,                                                    // 4
      "SOFTWARE\\Kelto Audio\\QuorSpeech\\Presets\\Default",      // 5
      "SOFTWARE\\Kelto Audio\\QuorBeam\\Presets\\Default",        // 6
      "SOFTWARE\\Kelto Audio\\QuorAudioLE\\Presets\\Default",     // 7
      "SOFTWARE\\Kelto Audio\\QuorVolumePro\\Presets\\Default",   // 8
      "SOFTWARE\\Kelto Audio\\QuorVoice\\Presets\\Default",       // 9
      "SOFTWARE\\Kelto Audio\\QuorVoiceLE\\Presets\\Default",     // 10
      nullptr,                                                    // 11
      "SOFTWARE\\Kelto Audio\\QuorAudio_B\\Presets\\Default",     // 12
      "SOFTWARE\\Kelto Audio\\QuorSpeechPro\\Presets\\Default",   // 13
  };
  // Rows 4 and 11 hold null, so those stream types answer null, as do numbers outside the table.
  if (streamType < 0 || streamType >= static_cast<int>(std::size(kPaths))) return nullptr;
  return kPaths[streamType];
}

namespace StringUtils {

void Format(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // vsnprintf always terminates within the buffer, so longer output is cut to 511 characters; only
  // an encoding error (a negative result) gives an empty string.
  const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out.assign(written < 0 ? "" : buffer);
}

}  // namespace StringUtils
