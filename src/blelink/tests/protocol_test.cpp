/*
 * Checks the tracker protocol helpers and the firmware image reader with fixed bytes, without any
 * tracker or controller. The helpers covered are advertisement recognition and the texts made from
 * manufacturer data and MAC bytes, the command and parameter packets, fixed-point stabiliser
 * values, orientation decoding into a Sample, and software revision parsing. Firmware images are
 * parsed from bytes or loaded from a file, and test::imageBytes builds them with the sizes, extra
 * header length, init value and payload length each case picks.
 */
#include "FirmwareImage.h"
#include "TrackerProtocol.h"
#include "blelink_test_support.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace blelink {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TrackerManufacturerText, PrintsPrintableBytesAndTheDecimalValueOfOthersOfTheFirst13) {
  // Only the first 13 bytes count: 0xFF gives "255", 0x00 gives "0", the letters, space and '~'
  // pass through, 0x7F gives "127" and 0x1F gives "31". The trailing X and Y lie past the limit.
  const Bytes data = {0xFF, 0x00, 'K', 'e', 'l', 't', 'o', 'J', 'K', 0x7F, 0x20, 0x7E, 0x1F, 'X', 'Y'};
  EXPECT_EQ(manufacturerText(data), "2550KeltoJK127 ~31");
}

TEST(TrackerMacText, WritesTheLowNibbleFirstAndNeedsSixBytes) {
  // Each byte is written low nibble first in capitals, so 0x12 becomes "21" and 0xAB becomes "BA".
  // Every byte given is used, so seven bytes make 14 characters, while fewer than six give no
  // text.
  EXPECT_EQ(macText(Bytes{0x12, 0xAB, 0x00, 0xF0, 0x0F, 0x99}), "21BA000FF099");
  EXPECT_EQ(macText(Bytes{0x12, 0xAB, 0x00, 0xF0, 0x0F, 0x99, 0x01}), "21BA000FF09910");
  EXPECT_EQ(macText(Bytes{1, 2, 3, 4, 5}), std::nullopt);
}

TEST(TrackerAdvertisement, RecognisesTrackersAndBootLoadersAndTheirMacs) {
  // An application MAC is read from byte 13 on, so 0x10, 0x20 and so on become "01", "02" after
  // the nibble swap: six bytes here and seven in app20.
  Bytes app19 = {0xFF, 0xFF, 'K', 'e', 'l', 't', 'o', 'J', 'K', 1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  Bytes app20 = app19;
  app20.push_back(0x70);
  // Cut to 13 bytes, nothing is left for a MAC, yet the tracker is still recognised.
  const Bytes app13(app19.begin(), app19.begin() + 13);
  struct Case {
    const char* what;
    std::optional<std::string> name;
    Bytes data;
    bool recognised;
    int state;
    std::optional<std::string> mac;
  } cases[] = {
      {"boot loader, 8 bytes", "OtauTag", {0xAA, 0xBB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, true, 1,
       "102030405060"},
      {"boot loader Av0, 12 bytes", "OtauTag", {'A', 'v', '0', 0, 0, 0, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}, true, 2,
       "112131415161"},
      {"Av and a zero byte read as Av0", "Jk Update", {'A', 'v', 0, 9, 9, 9, 1, 2, 3, 4, 5, 6}, true, 2,
       "102030405060"},
      {"boot loader, unexpected length", "JK Update", {1, 2, 3, 4, 5, 6, 7}, true, 1, std::nullopt},
      {"application, 19 bytes", "Jk Head Tracker", app19, true, 0, "010203040506"},
      {"application, 20 bytes", std::nullopt, app20, true, 0, "01020304050607"},
      {"application, 13 bytes", "Jk Head Tracker", app13, true, 0, std::nullopt},
      {"name in other letter case", "otautag", {0xAA, 0xBB, 1, 2, 3, 4, 5, 6}, false, 0, std::nullopt},
      {"other advertiser", "Speaker", {0x4C, 0x00, 2, 21}, false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // State 0 is application, 1 boot loader and 2 a boot loader advertising Av0. A boot loader MAC
    // comes from bytes 2 to 7 of eight, or bytes 6 to 11 of twelve.
    const auto r = recognizeAdvertisement(c.name, c.data);
    ASSERT_EQ(r.has_value(), c.recognised) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->state, c.state) << c.what;
    EXPECT_EQ(r->mac, c.mac) << c.what;
  }
}

TEST(TrackerPackets, ParameterPacketAndCommandsHaveTheirBytes) {
  EXPECT_EQ(paramPacket(50, 7, 1), (std::array<std::uint8_t, 5>{50, 7, 0, 1, 1}));
  EXPECT_EQ(saveCalibrationCommand(), (Bytes{0x06, 0x00}));
  EXPECT_EQ(autoCalibrationCommand(true), (Bytes{0x07, 0x07}));
  EXPECT_EQ(autoCalibrationCommand(false), (Bytes{0x07, 0x01}));
}

// The four bytes from `at` upward are joined least significant first and read as a signed value.
std::int32_t le32At(const Bytes& b, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                                   (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                                   (static_cast<std::uint32_t>(b[at + 3]) << 24));
}

TEST(TrackerPackets, StabiliserValuesAreFixedPointAndClampedWhenOutOfRange) {
  const float unit[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  // A unit first parameter becomes 0x40000000, that is 2^30, little-endian at byte 3; the rest of
  // the 19 bytes stay zero here.
  Bytes expected = {0x82, 0x2D, 0x3E, 0x00, 0x00, 0x00, 0x40};
  expected.resize(19, 0);
  EXPECT_EQ(stabilizerCommand(unit), expected);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float params[4];
    std::int32_t values[4];
  } cases[] = {
      {{0.5f, 180.0f, -90.0f, 1.0f},
       {536870912, static_cast<std::int32_t>(180.0f * 0.017453292f * 536870912.0f),
        static_cast<std::int32_t>(-90.0f * 0.017453292f * 536870912.0f),
        static_cast<std::int32_t>(0.017453292f * 536870912.0f)}},
      {{nan, inf, -inf, 1e10f},
       {0, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()}},
  };
  // The first value is scaled by 2^30, so 0.5 gives 2^29. The other three are degrees turned into
  // radians and scaled by 2^29. NaN gives 0, and infinities or 1e10 are clamped to the ends of the
  // int32 range.
  for (const Case& c : cases) {
    const Bytes out = stabilizerCommand(c.params);
    ASSERT_EQ(out.size(), 19u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(le32At(out, 3 + 4 * i), c.values[i]) << i;
  }
}

// x, y, z and w are packed as little-endian int16 values followed by the status byte, nine bytes
// in all.
Bytes orientation(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t w, std::uint8_t status) {
  Bytes b;
  for (std::int16_t v : {x, y, z, w}) {
    const auto u = static_cast<std::uint16_t>(v);
    b.push_back(static_cast<std::uint8_t>(u & 0xFF));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  b.push_back(status);
  return b;
}

TEST(TrackerOrientation, IdentityQuaternionGivesZeroAnglesAndTheStatusField) {
  const auto s = decodeOrientation(orientation(0, 0, 0, 16384, 0x07), 1234.0f);
  ASSERT_TRUE(s);
  // Index 0 carries the time argument, and index 8 is the only other nonzero value.
  const Sample expected = {1234.0f, -1.0f, 0, 0, 0, 0, 0, 0, 2.0f, 0, 0, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*s)[i], expected[i]) << i;  // -0 == 0
}

TEST(TrackerOrientation, AnglesFollowTheQuaternion) {
  struct Case {
    std::int16_t x, y, z, w;
    float yaw, roll, pitch;
  } cases[] = {
      // w = z = 1 before scaling: yaw = -57.29578 * atan2(-2, -1).
      {0, 0, 16384, 16384, 116.56505f, 0.0f, 0.0f},
      // A quarter turn about x (w stored negated).
      {11585, 0, 0, -11585, 0.0f, -90.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const auto s = decodeOrientation(orientation(c.x, c.y, c.z, c.w, 0), 0.0f);
    ASSERT_TRUE(s);
    // Yaw, roll and pitch sit at indices 9, 10 and 11, and roll gets the looser tolerance of 0.02.
    EXPECT_NEAR((*s)[9], c.yaw, 1e-3);
    EXPECT_NEAR((*s)[10], c.roll, 2e-2);
    EXPECT_NEAR((*s)[11], c.pitch, 1e-3);
    EXPECT_EQ((*s)[5], 0.0f);
    EXPECT_EQ((*s)[6], 0.0f);
    EXPECT_EQ((*s)[7], 0.0f);
  }
}

TEST(TrackerOrientation, ShortOrNonFiniteNotificationsAreDropped) {
  // Eight bytes are one short of the nine an orientation needs.
  EXPECT_FALSE(decodeOrientation(Bytes(8, 0), 0.0f));
  EXPECT_FALSE(decodeOrientation(Bytes{}, 0.0f));
  // |2(wy - xz)| > 1: asin has no value.
  EXPECT_FALSE(decodeOrientation(orientation(32767, 0, -32767, 0, 0), 0.0f));
  // Extra bytes after the ninth are ignored.
  Bytes longer = orientation(0, 0, 0, 16384, 0);
  longer.push_back(0xAB);
  EXPECT_TRUE(decodeOrientation(longer, 0.0f));
}

TEST(TrackerSoftwareRevision, PacksApplicationAndBootLoaderVersions) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> version;
  } cases[] = {
      {"Av1.2 Bv3.4", 0x04030201u},
      {"KJv1.2v9v3.4", 0x04030201u},
      {"Av1.2 Bv-1.300", 0x2CFF0201u},
      {"Av 7x.8y Bv 9.10", 0x0A090807u},
      {"Av1.2", std::nullopt},
      {"Av1.2 Bv3", std::nullopt},
      {"Av1 Bv3.4", std::nullopt},
      {"", std::nullopt},
  };
  // From the lowest byte up come the application major and minor, then the boot loader major and
  // minor. "Bv-1.300" keeps -1 as 0xFF and 300 as 44 (0x2C), and a version that lacks either minor
  // number gives nothing.
  for (const Case& c : cases) EXPECT_EQ(parseSoftwareRevision(c.text), c.version) << c.text;
}

TEST(TrackerSoftwareRevision, LeadingNumbersKeepTheirLowEightBits) {
  struct Case {
    const char* text;
    std::uint8_t value;
  } cases[] = {{"  42x", 42}, {"+7", 7}, {"-1", 255}, {"", 0}, {"abc", 0}, {"256", 0}, {"99999999999999999999", 255}};
  // Leading spaces and a sign are accepted and trailing text is ignored. 256 wraps to 0, and text
  // with no number gives 0.
  for (const Case& c : cases) EXPECT_EQ(leadingNumberLow8(c.text), c.value) << c.text;
  // The text of a value stops at its first zero byte.
  EXPECT_EQ(textOfValue(Bytes{'a', 'b', 0, 'c'}), "ab");
}

TEST(TrackerFirmwareImageFile, HeaderFieldsPacketsAndPayload) {
  std::string error;
  // This image has sizes 0, 0 and 41, four extra header bytes and init value 0xBEEF.
  const auto image = parseFirmwareImage(test::imageBytes(0, 0, 41, 4, 0xBEEF), error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->imageType(), OTAU_IMAGE_APP);
  // 41 appears as 0x29 in the third four-byte size field.
  EXPECT_EQ(image->sizePacket(), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0x29, 0, 0, 0}));
  // The init value leads the 10-byte init packet low byte first, and the remaining bytes are zero.
  EXPECT_EQ(image->initPacket(), (std::array<std::uint8_t, 10>{0xEF, 0xBE}));
  // 27 is the 23 header bytes plus the 4 extra ones.
  EXPECT_EQ(image->payloadOffset, 27u);
  EXPECT_EQ(image->totalSize, 41u);
  EXPECT_EQ(image->payload()[0], 3);
  EXPECT_EQ(image->header.m_nVersion, 0x0203);

  // With all three sizes nonzero, every image type bit is set.
  const auto all = parseFirmwareImage(test::imageBytes(1, 2, 3), error);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->imageType(), OTAU_IMAGE_SD | OTAU_IMAGE_BL | OTAU_IMAGE_APP);
}

TEST(TrackerFirmwareImageFile, MalformedImagesAreRefusedWithAReason) {
  Bytes extraPastEnd = test::imageBytes(0, 0, 0);
  // Writing 10 into byte 22, the extra header length, makes the header run past the end of the
  // file.
  extraPastEnd[22] = 10;
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"empty", {}, "shorter than"},
      {"header cut", Bytes(22, 0), "shorter than"},
      {"extra bytes past the end", extraPastEnd, "run past"},
      {"payload short", test::imageBytes(0, 10, 30, 0, 0, 39), "declares 40"},
      {"sizes overflow 32 bits", test::imageBytes(0xFFFFFFFFu, 0xFFFFFFFFu, 2, 0, 0, 0), "declares"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parseFirmwareImage(c.bytes, error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(loadFirmwareImage("/nonexistent/Imu_App_Firmware", error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  // A null path is refused as well.
  EXPECT_FALSE(loadFirmwareImage(nullptr, error));
}

TEST(TrackerFirmwareImageFile, LoadsFromAFile) {
  kelto::test::TempDir dir;
  const std::string path = dir.path() + "/Imu_App_Firmware";
  const Bytes bytes = test::imageBytes(0, 0, 45, 2);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  std::string error;
  const auto image = loadFirmwareImage(path.c_str(), error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->totalSize, 45u);
}

TEST(TrackerFillHeader, CopiesTheRawHeaderAndItsFields) {
  const Bytes bytes = test::imageBytes(5, 6, 7, 4, 0x0102);
  // The first 27 bytes, the header plus its four extra bytes, must arrive unchanged in raw.
  std::uint8_t raw[BLE_IMAGE_RAW_HEADER_BYTES] = {};
  std::uint32_t word = 0;
  CImageHeader_t header{};
  // fillHeader must leave this pointer field as it was.
  header.m_pWords = &word;
  fillHeader(bytes.data(), raw, &header);
  EXPECT_TRUE(std::equal(raw, raw + 27, bytes.begin()));
  EXPECT_EQ(header.m_nSDSize, 5u);
  EXPECT_EQ(header.m_nBootLoaderSize, 6u);
  EXPECT_EQ(header.m_nAppSize, 7u);
  EXPECT_EQ(header.m_nInitValue, 0x0102);
  EXPECT_EQ(header.m_nExtraLength, 4);
  EXPECT_EQ(header.m_pWords, &word);
  fillHeader(nullptr, raw, &header);  // refused, not dereferenced
  // A null target buffer is refused the same way.
  fillHeader(bytes.data(), nullptr, &header);
}

}  // namespace
}  // namespace blelink
