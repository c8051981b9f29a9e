/*
 * Holds the tracker's wire protocol as free functions: a fixed table from characteristic slots to
 * UUIDs, recognition of advertisements by name and manufacturer bytes, builders for parameter,
 * calibration and stabilizer packets, decoding of orientation notifications into samples, parsing
 * of text revision answers, and loading of firmware images. The functions keep no mutable state;
 * the slot and service tables are const and built on first use. A firmware update goes
 * loadFirmwareImage, then parseFirmwareImage, then the resulting FirmwareImage, which supplies the
 * size packet, init packet, image type bits and payload span.
 */
#include "TrackerProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

namespace blelink {

// ---- GATT map ----------------------------------------------------------------

namespace {

// The position in this array is the slot number, so the table order must match the kSlot constants
// used by slotNotifiesAtDiscovery.
const std::array<bt::Uuid, kSlotCount>& slotTable() {
  static const std::array<bt::Uuid, kSlotCount> table = {
      bt::Uuid(kBLEParamsCharUUID),          bt::Uuid(kBLEOrientationCharUUID),
      bt::Uuid(kBLEUpdateControlPointCharUUID), bt::Uuid(kBLEUpdatePacketCharUUID),
      bt::Uuid(kBLECommandCharUUID),         bt::Uuid(kBLECommandNotifyCharUUID),
      bt::Uuid(kBLENameCharUUID),            bt::Uuid(kBLESoftwareRevisionCharUUID),
      bt::Uuid(kBLEBatteryLevelCharUUID),    bt::Uuid(kBLEFirmwareRevisionCharUUID),
  };
  return table;
}

}  // namespace

// at() throws std::out_of_range for a negative or too-large slot rather than reading past the
// table.
const bt::Uuid& slotUuid(int slot) { return slotTable().at(static_cast<std::size_t>(slot)); }

// Linear search that returns the first slot whose UUID matches, or nullopt for a characteristic
// outside the map.
std::optional<int> slotForCharacteristic(const bt::Uuid& uuid) {
  const auto& table = slotTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == uuid) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool slotNotifiesAtDiscovery(int slot) {
  return slot == kSlotOrientation || slot == kSlotUpdateControlPoint || slot == kSlotCommandNotify;
}

const std::array<bt::Uuid, 5>& supportedServices() {
  static const std::array<bt::Uuid, 5> services = {
      bt::Uuid(kBLETrackerServiceUUID), bt::Uuid(kBLEUpdateServiceUUID), bt::Uuid(kBLECommandServiceUUID),
      bt::Uuid(kBLEDeviceInformationServiceUUID), bt::Uuid(kBLEBatteryServiceUUID)};
  return services;
}

// ---- advertisements ----------------------------------------------------------

std::string manufacturerText(std::span<const std::uint8_t> data) {
  std::string text;
  // Only the first 13 bytes are rendered. Printable ASCII is kept as is, and any other byte
  // becomes its decimal digits, so a byte 0x05 becomes "5".
  const std::size_t n = std::min<std::size_t>(data.size(), 13);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    if (b >= 32 && b <= 126) {
      text.push_back(static_cast<char>(b));
    } else {
      text += std::to_string(b);
    }
  }
  return text;
}

std::optional<std::string> macText(std::span<const std::uint8_t> slice) {
  // Needs at least 6 bytes but renders the whole slice, two hex digits per byte with the low
  // nibble first, so 0x1A becomes "A1".
  if (slice.size() < 6) return std::nullopt;
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : slice) {
    text.push_back(digits[b & 0x0F]);
    text.push_back(digits[b >> 4]);
  }
  return text;
}

std::optional<Recognition> recognizeAdvertisement(const std::optional<std::string>& name,
                                                  std::span<const std::uint8_t> data) {
  const std::string text = manufacturerText(data);
  // Three advertised names mark the boot loader. Any other name, or no name, falls through to the
  // application check.
  const bool bootLoader = name && (*name == "OtauTag" || *name == "Jk Update" || *name == "JK Update");
  Recognition r;
  if (bootLoader) {
    // The boot loader with "Av0" in its text carries the address at offset 6 only when the data is
    // exactly 12 bytes; otherwise the address is at offset 2 and is read only for exactly 8 bytes.
    if (text.find("Av0") != std::string::npos) {
      r.state = eBootStateBootLoaderAv0;
      if (data.size() == 12) r.mac = macText(data.subspan(6));
    } else {
      r.state = eBootStateBootLoader;
      if (data.size() == 8) r.mac = macText(data.subspan(2));
    }
    return r;
  }
  if (text.find("KeltoJK") != std::string::npos) {
    r.state = eBootStateApplication;
    // The address starts at offset 13, so macText yields a value only when the data is at least 19
    // bytes long; shorter data still counts as the application, with no address.
    if (data.size() >= 14) r.mac = macText(data.subspan(13));
    return r;
  }
  return std::nullopt;
}

// ---- packets -------------------------------------------------------------------

std::array<std::uint8_t, 5> paramPacket(std::uint8_t trackRate, std::uint8_t standbyTimeout,
                                        std::uint8_t identification) {
  // Byte 2 is always zero and byte 4 always 1.
  return {trackRate, standbyTimeout, 0, identification, 1};
}

std::vector<std::uint8_t> saveCalibrationCommand() { return {0x06, 0x00}; }

std::vector<std::uint8_t> autoCalibrationCommand(bool on) {
  // The second byte is 0x07 for on and 0x01 for off.
  return {0x07, static_cast<std::uint8_t>(on ? 0x07 : 0x01)};
}

namespace {

std::int32_t toFixed(float v) {
  // NaN maps to 0, and out-of-range values saturate. The upper bound is tested with >= because
  // 2^31 is exactly representable as a float while INT32_MAX is not.
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);  // truncates toward zero
}

void appendLe32(std::vector<std::uint8_t>& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((u >> shift) & 0xFF));
}

}  // namespace

// Builds a 19-byte command: a 3-byte prefix, then four little-endian int32 values. params[0] is
// scaled by 2^30, so 0.5 gives 536870912, sent as 00 00 00 20. The other three are degrees
// converted to radians and scaled by 2^29, so 90 gives roughly 8.43e8.
std::vector<std::uint8_t> stabilizerCommand(const float params[4]) {
  constexpr float kTwo30 = 1073741824.0f;
  constexpr float kTwo29 = 536870912.0f;
  constexpr float kDegToRad = 0.017453292f;
  std::vector<std::uint8_t> out = {0x82, 0x2D, 0x3E};
  appendLe32(out, toFixed(params[0] * kTwo30));
  for (int i = 1; i < 4; ++i) appendLe32(out, toFixed(params[i] * kDegToRad * kTwo29));
  return out;
}

// ---- orientation ---------------------------------------------------------------

namespace {

// Reads a signed little-endian 16-bit value; the bytes 00 40 give 16384, which the Q14 scale turns
// into 1.0.
std::int16_t le16s(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
}

}  // namespace

std::optional<Sample> decodeOrientation(std::span<const std::uint8_t> value, float timestampUs) {
  // Byte 8 is read below, so shorter values are rejected.
  if (value.size() < 9) return std::nullopt;
  constexpr float kQ14 = 1.0f / 16384.0f;
  constexpr float kToDegrees = -57.29578f;
  // The quaternion arrives as x, y, z, w at offsets 0, 2, 4 and 6, and w is negated on decode.
  const float w = -static_cast<float>(le16s(value, 6)) * kQ14;
  const float x = static_cast<float>(le16s(value, 0)) * kQ14;
  const float y = static_cast<float>(le16s(value, 2)) * kQ14;
  const float z = static_cast<float>(le16s(value, 4)) * kQ14;
  Sample s{};
  s[0] = timestampUs;
  s[1] = w;
  s[2] = x;
  s[3] = y;
  s[4] = z;
  // The top six bits of byte 8 plus one, so a byte 0x0C gives 4. Slots 5 to 7 stay zero.
  s[8] = static_cast<float>((value[8] >> 2) + 1);
  // Slots 9 to 11 hold Euler angles in degrees, all with their sign inverted by the negative
  // scale.
  s[9] = kToDegrees * std::atan2(2.0f * (x * y + w * z), 1.0f - 2.0f * (y * y + z * z));
  s[10] = kToDegrees * std::atan2(2.0f * (x * w + z * y), 1.0f - 2.0f * (x * x + y * y));
  s[11] = kToDegrees * std::asin(2.0f * (w * y - x * z));
  // A quaternion that is not normalized can push the asin argument past 1 and produce NaN; any
  // non-finite entry rejects the whole sample.
  if (!std::all_of(s.begin(), s.end(), [](float f) { return std::isfinite(f); })) return std::nullopt;
  return s;
}

float sampleTimestampUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic nanoseconds are reduced to whole microseconds before the conversion to float.
  const std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  return static_cast<float>(ns / 1000ull);
}

// ---- text answers --------------------------------------------------------------

std::string textOfValue(std::span<const std::uint8_t> value) {
  // The text stops at the first zero byte, or takes the whole value when it has none.
  const auto end = std::find(value.begin(), value.end(), std::uint8_t{0});
  return std::string(value.begin(), end);
}

std::uint8_t leadingNumberLow8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Modulo 2^32 keeps the low 8 bits exact however long the number is.
  std::uint32_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10u + static_cast<std::uint32_t>(text[i++] - '0');
  // Negation is done modulo 2^32, so "-1" yields 0xFF, that is 255, and "300" yields 44.
  if (negative) v = 0u - v;
  return static_cast<std::uint8_t>(v & 0xFF);
}

namespace {

// Empty parts are kept, so a separator at the start or end yields an empty string there, and text
// without the separator yields one part.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string removeAll(std::string text, std::string_view what) {
  // The search resumes at the erase position, so text that joins up after a removal is removed as
  // well.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

// "Av1.2 Bv3.4" splits on "v" into "A", "1.2 B" and "3.4". The app part loses " B" and becomes 1
// and 2, the boot part becomes 3 and 4, and the result is 0x04030201, one byte per number from low
// to high.
std::optional<std::uint32_t> parseSoftwareRevision(std::string_view text) {
  const std::vector<std::string> parts = split(text, "v");
  if (parts.size() < 3) return std::nullopt;
  const std::vector<std::string> app = split(removeAll(parts[1], " B"), ".");
  const std::vector<std::string> boot = split(parts.back(), ".");
  if (app.size() < 2 || boot.size() < 2) return std::nullopt;
  return static_cast<std::uint32_t>(leadingNumberLow8(app[0])) |
         (static_cast<std::uint32_t>(leadingNumberLow8(app[1])) << 8) |
         (static_cast<std::uint32_t>(leadingNumberLow8(boot[0])) << 16) |
         (static_cast<std::uint32_t>(leadingNumberLow8(boot[1])) << 24);
}

// ---- firmware image ------------------------------------------------------------

namespace {

constexpr std::size_t kHeaderFieldBytes = 23;

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void putLe32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

}  // namespace

CImageHeader_t readHeaderFields(std::span<const std::uint8_t> b) {
  CImageHeader_t h{};
  // A span shorter than the fixed header leaves every field zero.
  if (b.size() < kHeaderFieldBytes) return h;
  h.m_nUnused0 = le16(b, 0);
  h.m_nUnused1 = le16(b, 2);
  h.m_nAppSize = le32(b, 4);
  h.m_nBootLoaderSize = le32(b, 8);
  h.m_nSDSize = le32(b, 12);
  h.m_nVersion = le16(b, 16);
  h.m_nUnused2 = le16(b, 18);
  h.m_nInitValue = le16(b, 20);
  h.m_nExtraLength = b[22];
  return h;
}

std::uint8_t FirmwareImage::imageType() const {
  std::uint8_t type = 0;
  // Each non-zero size sets its bit, so an image can carry any combination of the three parts.
  if (header.m_nSDSize != 0) type |= OTAU_IMAGE_SD;
  if (header.m_nBootLoaderSize != 0) type |= OTAU_IMAGE_BL;
  if (header.m_nAppSize != 0) type |= OTAU_IMAGE_APP;
  return type;
}

std::span<const std::uint8_t> FirmwareImage::payload() const {
  // Everything after the 23 fixed header bytes and the extra header bytes.
  return std::span<const std::uint8_t>(bytes).subspan(payloadOffset);
}

std::array<std::uint8_t, 12> FirmwareImage::sizePacket() const {
  // Three little-endian 32-bit sizes in the order SD, boot loader, application.
  std::array<std::uint8_t, 12> p{};
  putLe32(p.data(), header.m_nSDSize);
  putLe32(p.data() + 4, header.m_nBootLoaderSize);
  putLe32(p.data() + 8, header.m_nAppSize);
  return p;
}

std::array<std::uint8_t, 10> FirmwareImage::initPacket() const {
  // Only the first two bytes carry data: the little-endian init value. The other eight stay zero.
  std::array<std::uint8_t, 10> p{};
  p[0] = static_cast<std::uint8_t>(header.m_nInitValue & 0xFF);
  p[1] = static_cast<std::uint8_t>(header.m_nInitValue >> 8);
  return p;
}

std::optional<FirmwareImage> parseFirmwareImage(std::vector<std::uint8_t> bytes, std::string& error) {
  if (bytes.size() < kHeaderFieldBytes) {
    error = "the image is shorter than its " + std::to_string(kHeaderFieldBytes) + "-byte header";
    return std::nullopt;
  }
  FirmwareImage image;
  image.header = readHeaderFields(bytes);
  // An extra length of 5 puts the payload at offset 28; the value is at most 255 because it comes
  // from one byte.
  image.payloadOffset = kHeaderFieldBytes + image.header.m_nExtraLength;
  if (image.payloadOffset > bytes.size()) {
    error = "the image's extra header bytes run past the end of the file";
    return std::nullopt;
  }
  // The sum is taken in 64 bits so that three 32-bit sizes cannot wrap to a small value and pass
  // the length check.
  const std::uint64_t declared = std::uint64_t{image.header.m_nSDSize} + image.header.m_nBootLoaderSize +
                                 image.header.m_nAppSize;
  const std::uint64_t available = bytes.size() - image.payloadOffset;
  if (declared > available) {
    error = "the image declares " + std::to_string(declared) + " payload bytes but holds " +
            std::to_string(available);
    return std::nullopt;
  }
  image.totalSize = static_cast<std::uint32_t>(declared);
  bytes.resize(image.payloadOffset + image.totalSize);  // trailing bytes are never sent
  image.bytes = std::move(bytes);
  return image;
}

std::optional<FirmwareImage> loadFirmwareImage(const char* path, std::string& error) {
  if (!path || !*path) {
    error = "no image path";
    return std::nullopt;
  }
  // Opened at the end so that tellg reports the file size; seekg(0) then rewinds before the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = std::string("cannot open the image file ") + path;
    return std::nullopt;
  }
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxImageBytes) {
    error = std::string("cannot read the image file ") + path + " (unreadable or larger than 16 MiB)";
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  // An empty file skips the read and is then rejected by parseFirmwareImage as shorter than the
  // header.
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    error = std::string("cannot read the image file ") + path;
    return std::nullopt;
  }
  return parseFirmwareImage(std::move(bytes), error);
}

void copyText(char (&field)[256], std::string_view text) {
  // Copies at most 255 bytes and zero-fills the rest, so the field always ends in a NUL.
  const std::size_t n = std::min<std::size_t>(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, sizeof field - n);
}

}  // namespace blelink

extern "C" BLE_EXPORT void fillHeader(const uint8_t* image, uint8_t rawHeader[BLE_IMAGE_RAW_HEADER_BYTES],
                                      CImageHeader_t* header) {
  if (!image || !rawHeader || !header) return;
  // The caller's buffers must hold at least BLE_IMAGE_RAW_HEADER_BYTES each.
  std::memcpy(rawHeader, image, BLE_IMAGE_RAW_HEADER_BYTES);
  uint32_t* words = header->m_pWords;
  *header = blelink::readHeaderFields(std::span<const std::uint8_t>(rawHeader, BLE_IMAGE_RAW_HEADER_BYTES));
  // readHeaderFields returns a fresh, value-initialized header, so the caller's m_pWords pointer
  // is saved before the whole-struct assignment and put back after it.
  header->m_pWords = words;
}
