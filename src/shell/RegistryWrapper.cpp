/*
 * Builds registry key paths and stream connection names as text, and wraps some of the store's
 * path-addressed functions. The path functions pick a product folder from the stream type, then
 * add a stream suffix and a purpose suffix. Each result goes out through copyBounded, so an output
 * buffer is written only when the whole text with its terminator fits. GetRegistryValues opens a
 * temporary key object only to list a key's value names and releases it before returning.
 */
#include "RegistryWrapper.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "UserDefaultsUtils.h"

namespace {

// Buffer size for GetRegistryString, terminator included, so at most 254 characters come back.
constexpr std::size_t kRegistryStringChars = 255;

// Copies text with its terminator when it fits in outSize bytes.
bool copyBounded(const std::string& text, char* out, int outSize) {
  if (out == nullptr || outSize <= 0) return false;
  // Needs size + 1 bytes: "abc" fails with outSize 3 and fits with 4; an outSize of zero or less
  // fails.
  if (text.size() >= static_cast<std::size_t>(outSize)) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The product folder of a stream type, or nullopt for stream types this
// system has no keys for.
std::optional<std::string_view> productOf(int streamType) {
  // Stream types 0 and 11 share one folder; only 15 has the other, and any other type yields no
  // path.
  switch (streamType) {
    case 15:
      return "SOFTWARE\\Kelto Audio\\QuorAudio_C";
    case 0:
    case 11:
      return "SOFTWARE\\Kelto Audio\\QuorAudio";
    default:
      return std::nullopt;
  }
}

std::string streamBase(std::string_view product, unsigned stream) {
  std::string base(product);
  // Stream 0 uses the product folder itself; stream 3 appends \Stream3.
  if (stream > 0) base += "\\Stream" + std::to_string(stream);
  return base;
}

unsigned leadingNumber(std::string_view text) {
  unsigned long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a run of digits beyond UINT_MAX saturates at UINT_MAX instead
    // of wrapping; n cannot overflow its 64 bits before the check.
    if (n > UINT_MAX) return UINT_MAX;
  }
  return static_cast<unsigned>(n);
}

}  // namespace

extern "C" bool GetIPCConnectionString(int /*streamType*/, const char* name, char* out, int outSize,
                                       unsigned* stream) {
  if (name == nullptr) return false;
  const std::string_view whole(name);
  // Only the first ';' splits: "Out;2;x" has base "Out" and suffix "2;x", giving stream 2.
  const std::size_t semicolon = whole.find(';');
  const std::string_view base = whole.substr(0, semicolon);
  const std::string_view suffix =
      semicolon == std::string_view::npos ? std::string_view() : whole.substr(semicolon + 1);

  unsigned number = 0;
  // A '{' anywhere in the suffix wins over digits: "Out;{5}" gives stream 1 and "Out;1"; "Out;x"
  // and "Out" give stream 0 and "Out".
  if (suffix.find('{') != std::string_view::npos)
    number = 1;
  else if (!suffix.empty() && suffix.front() >= '0' && suffix.front() <= '9')
    number = leadingNumber(suffix);
  // Set before the copy, so the stream number is reported even when out is too small.
  if (stream) *stream = number;

  std::string result(base);
  if (number != 0) result += ";" + std::to_string(number);
  return copyBounded(result, out, outSize);
}

extern "C" bool GetRegistryPath_Active(int streamType, unsigned stream, char* out, int outSize) {
  const auto product = productOf(streamType);
  if (!product) return false;
  // Stream 0 keeps its active values in a General subfolder, while its presets sit directly under
  // the product folder.
  if (stream == 0) return copyBounded(std::string(*product) + "\\General", out, outSize);
  return copyBounded(streamBase(*product, stream), out, outSize);
}

extern "C" bool GetRegistryPath_UserPresets(int streamType, unsigned stream, char* out, int outSize) {
  const auto product = productOf(streamType);
  if (!product) return false;
  return copyBounded(streamBase(*product, stream) + "\\Presets\\User", out, outSize);
}

extern "C" bool GetRegistryPath_DefaultPresets(int streamType, unsigned stream, char* out, int outSize) {
  const auto product = productOf(streamType);
  if (!product) return false;
  return copyBounded(streamBase(*product, stream) + "\\Presets\\Default", out, outSize);
}

extern "C" bool GetRegistryValues(char* root, const std::string& path, std::vector<std::string>& names) {
  if (root == nullptr) return false;
  std::string suiteKey(root);
  if (!path.empty()) {
    suiteKey += '\\';
    suiteKey += path;
  }
  // SetRegistryKey creates the key when missing, so listing a missing key leaves it in the suite,
  // empty.
  void* key = SetRegistryKey(suiteKey.c_str());
  if (key == nullptr) return false;
  std::uint32_t count = 0;
  char** list = getKeysForDictionaryAtKey(key, suiteKey.c_str(), &count);
  // A null list comes with count 0 and free(nullptr) does nothing, so the call still answers true
  // with nothing appended.
  for (std::uint32_t i = 0; i < count; ++i) {
    names.emplace_back(list[i]);
    std::free(list[i]);
  }
  std::free(list);
  // Drops the temporary object's only reference, deleting it.
  clearMembers(key);
  return true;
}

bool DeleteRegistryEntry(char* key, const char* name) { return DeleteRegValueByKeyAndEntry(key, name); }

std::string GetRegistryString(char* key, const char* name) {
  char text[kRegistryStringChars] = {};
  if (!GetRegestryString(key, name, text, sizeof text)) return {};
  return text;
}

bool WriteRegistryString(char* key, const char* name, const char* text) {
  if (text == nullptr) return false;
  return SetRegestryString(key, name, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
}
