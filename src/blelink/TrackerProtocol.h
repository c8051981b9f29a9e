// The tracker's side of the wire as the library reads and writes it: the GATT
// map, advertisement recognition, packets, the orientation decoder, the
// version text and the firmware image loader. Pure functions, callable from
// any thread. Everything that comes from the air or from a file is bounds
// checked here.
#pragma once

#include "BLECommon.h"
#include "FirmwareImage.h"
#include "bluetooth.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blelink {

namespace bt = kelto::host::bluetooth;

// ---- GATT map ----------------------------------------------------------------

inline constexpr const char* kBLETrackerServiceUUID = "0000A010-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLEUpdateServiceUUID = "0000A030-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLECommandServiceUUID = "0000A050-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLEDeviceInformationServiceUUID = "0000180A-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kBLEBatteryServiceUUID = "0000180F-0000-1000-8000-00805f9b34fb";

inline constexpr const char* kBLEParamsCharUUID = "0000A011-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLEOrientationCharUUID = "0000A015-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLEUpdateControlPointCharUUID = "0000A031-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLEUpdatePacketCharUUID = "0000A032-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLECommandCharUUID = "0000A051-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLECommandNotifyCharUUID = "0000A052-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLENameCharUUID = "0000A018-4B65-6C74-6F41-7564696F4C74";
inline constexpr const char* kBLESoftwareRevisionCharUUID = "2A28";
inline constexpr const char* kBLEBatteryLevelCharUUID = "2A19";
inline constexpr const char* kBLEFirmwareRevisionCharUUID = "2A26";

// Characteristic slots of a connection object.
enum Slot : int {
  kSlotParams = 0,
  kSlotOrientation = 1,
  kSlotUpdateControlPoint = 2,
  kSlotUpdatePacket = 3,
  kSlotCommand = 4,
  kSlotCommandNotify = 5,
  kSlotName = 6,
  kSlotSoftwareRevision = 7,
  kSlotBatteryLevel = 8,
  kSlotFirmwareRevision = 9,
};
inline constexpr int kSlotCount = 10;
// A connection is ready once this many slots hold a discovered characteristic.
inline constexpr int kReadySlots = 9;

const bt::Uuid& slotUuid(int slot);
// The slot of a characteristic identifier, whatever service reported it.
std::optional<int> slotForCharacteristic(const bt::Uuid& uuid);
bool slotNotifiesAtDiscovery(int slot);
// A010, A030, A050, 180A, 180F, in this order.
const std::array<bt::Uuid, 5>& supportedServices();

// ---- advertisements ----------------------------------------------------------

// The first 13 bytes as text: printable bytes as characters, others as their
// decimal value, without separators.
std::string manufacturerText(std::span<const std::uint8_t> data);
// Two upper-case hex digits per byte, low nibble first; none below 6 bytes.
std::optional<std::string> macText(std::span<const std::uint8_t> slice);

struct Recognition {
  int state = eBootStateApplication;
  std::optional<std::string> mac;
};
// A tracker or one of its boot loaders, or none for any other advertiser.
std::optional<Recognition> recognizeAdvertisement(const std::optional<std::string>& name,
                                                  std::span<const std::uint8_t> manufacturerData);

// ---- packets -------------------------------------------------------------------

std::array<std::uint8_t, 5> paramPacket(std::uint8_t trackRate, std::uint8_t standbyTimeout,
                                        std::uint8_t identification);
std::vector<std::uint8_t> saveCalibrationCommand();
std::vector<std::uint8_t> autoCalibrationCommand(bool on);
// Non-finite and out-of-range parameters are clamped into the signed 32-bit
// fixed-point range (NaN gives 0) instead of being converted undefined.
std::vector<std::uint8_t> stabilizerCommand(const float params[4]);

// ---- orientation ---------------------------------------------------------------

using Sample = std::array<float, BLE_SAMPLE_FLOATS>;
// One notification (at least 9 bytes) into a head-tracking record; none for a
// short notification or one whose record would hold a non-finite value (an
// unnormalised quaternion can push asin out of its domain).
std::optional<Sample> decodeOrientation(std::span<const std::uint8_t> value, float timestampUs);
// The monotonic clock in whole microseconds, as a float.
float sampleTimestampUs();

// ---- text answers --------------------------------------------------------------

// The value's bytes up to the first zero byte.
std::string textOfValue(std::span<const std::uint8_t> value);
// Leading blanks, optional sign, digits; stops at the first non-digit; no
// digits give 0. Answers the low 8 bits of the value.
std::uint8_t leadingNumberLow8(std::string_view text);
// Application major, minor, boot-loader major, minor in bytes 0..3; none when
// the text does not split as "..v<a>.<b>..v<c>.<d>".
std::optional<std::uint32_t> parseSoftwareRevision(std::string_view text);

// ---- firmware image ------------------------------------------------------------

inline constexpr std::uint8_t OTAU_OP_START = 0x01;
inline constexpr std::uint8_t OTAU_OP_INIT_PARAMS = 0x02;
inline constexpr std::uint8_t OTAU_OP_RECEIVE_IMAGE = 0x03;
inline constexpr std::uint8_t OTAU_OP_VALIDATE = 0x04;
inline constexpr std::uint8_t OTAU_OP_ACTIVATE_AND_RESET = 0x05;
inline constexpr std::uint8_t OTAU_OP_RESPONSE = 0x09;
inline constexpr std::uint8_t OTAU_IMAGE_SD = 0x01;
inline constexpr std::uint8_t OTAU_IMAGE_BL = 0x02;
inline constexpr std::uint8_t OTAU_IMAGE_APP = 0x04;
inline constexpr std::size_t kOTAUChunkBytes = 20;
// Larger files are refused before they are read whole.
inline constexpr std::size_t kMaxImageBytes = 16u * 1024u * 1024u;

struct FirmwareImage {
  CImageHeader_t header{};
  std::vector<std::uint8_t> bytes;
  std::size_t payloadOffset = 0;
  std::uint32_t totalSize = 0;  // the three sizes added
  std::uint8_t imageType() const;
  std::span<const std::uint8_t> payload() const;
  std::array<std::uint8_t, 12> sizePacket() const;
  std::array<std::uint8_t, 10> initPacket() const;
};

// Reads the header fields of the first 23 bytes (the rest of the 27-byte raw
// header may be short in a small file).
CImageHeader_t readHeaderFields(std::span<const std::uint8_t> bytes);
// A whole image: header present, extra bytes inside the file and a payload that
// holds every byte the three sizes declare. Else none and `error` says why.
std::optional<FirmwareImage> parseFirmwareImage(std::vector<std::uint8_t> bytes, std::string& error);
std::optional<FirmwareImage> loadFirmwareImage(const char* path, std::string& error);

// Fixed-size text copy: at most 255 characters and a NUL.
void copyText(char (&field)[256], std::string_view text);

}  // namespace blelink
