// Long stored texts and chunks read through every interface into buffers too
// small for them: each read answers false and writes nothing, and the same
// read into a buffer of the exact size succeeds. Buffers are heap blocks of
// exactly the size passed, so an overrun is caught by AddressSanitizer; the
// canary check catches it without.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "APORuntimeData.h"
#include "InterProcessComm.h"
#include "QuorAudioRegistryPreset.h"
#include "RegistryWrapper.h"
#include "UserDefaultsUtils.h"
#include "defaults.h"
#include "preset.h"
#include "shell_test_support.h"
#include "testsupport.h"

namespace {

// The same key in two forms: a path below the root for SetRegistryKey, and a full name starting
// with HKLM for the path-taking helpers.
constexpr const char* kKeyPath = "SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
constexpr const char* kKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
// At 5000, 6000 and 300 characters, every stored value is longer than the 255-byte probe buffer.
const std::string kLongText(5000, 'T');
const std::vector<unsigned char> kLongChunk(6000, 0xA5);
const std::string kLongValueName(300, 'V');

// A buffer of exactly `size` bytes followed by canary bytes that must stay.
class Buffer {
 public:
  // The data part and the 16 canary bytes all start as '#'. After a refused read, untouched()
  // requires every byte to be unchanged, including any terminator.
  explicit Buffer(std::size_t size) : size_(size), bytes_(size + kCanary, kFill) {}
  char* data() { return bytes_.data(); }
  std::size_t size() const { return size_; }
  bool untouched() const {
    for (char c : bytes_)
      if (c != kFill) return false;
    return true;
  }
  bool canaryIntact() const {
    for (std::size_t i = size_; i < bytes_.size(); ++i)
      if (bytes_[i] != kFill) return false;
    return true;
  }

 private:
  static constexpr std::size_t kCanary = 16;
  static constexpr char kFill = '#';
  std::size_t size_;
  std::vector<char> bytes_;
};

struct BoundedRead {
  const char* what;
  std::size_t needed;  // the exact size that succeeds
  std::function<bool(char* buffer, std::size_t size)> read;
};

class LongValues : public ::testing::Test {
 protected:
  void SetUp() override {
    kelto::host::defaults::Suite(kKeltoDefaultsSuite).clear();
    char root[] = "HKLM";
    ASSERT_TRUE(preset.SetRegistryKey(root, kKeyPath, 1, 0));
    ASSERT_TRUE(preset.WriteReg("LongText", kLongText.c_str()));
    ASSERT_TRUE(preset.SetChunk(0, kLongChunk.data(), kLongChunk.size()));
    ASSERT_TRUE(SetRegestryString(kKey, "PathText", kLongText.c_str(), 0));
    ASSERT_TRUE(preset.WriteReg(kLongValueName.c_str(), 1.0));
    fallback.AddChunk(0, kLongChunk);
    fallback.AddChunk(1, kLongChunk);
    ASSERT_TRUE(runtime.Initialize("KAQACAPO", 0));
    ASSERT_TRUE(runtime.SetRuntimeData_Text(13, kLongText.c_str(), nullptr));
  }
  void TearDown() override {
    runtime.Uninitialize();
    shelltest::removeConnectionObjects("KAQACAPO");
  }

  CQuorAudioRegistryPreset preset;
  CQuorAudioPreset fallback;
  CAPORuntimeData runtime;
};

TEST_F(LongValues, EveryReadIsBoundedByItsBuffer) {
  // 5000 characters plus the terminator gives 5001 bytes.
  const std::size_t textBytes = kLongText.size() + 1;
  const std::size_t chunkBytes = kLongChunk.size();
  void* key = preset.m_hKeyObject;
  // The connection string is "KAQACAPO;" followed by 3000 sevens, and its read expects 9 + 10 + 1
  // = 20 bytes.
  const std::string connection = "KAQACAPO;" + std::string(3000, '7');

  const std::vector<BoundedRead> reads = {
      {"ReadRegString", textBytes,
       [&](char* b, std::size_t n) { return ReadRegString(key, "LongText", b, static_cast<std::uint32_t>(n)); }},
      {"GetRegestryString", textBytes,
       [&](char* b, std::size_t n) {
         return GetRegestryString(kKey, "PathText", b, static_cast<std::uint32_t>(n));
       }},
      {"ReadRegData", chunkBytes,
       [&](char* b, std::size_t n) {
         auto size = static_cast<std::uint32_t>(n);
         // The reported size must also equal 6000, so a read that succeeds with a wrong length
         // still fails.
         return ReadRegData(key, "Chunk0", b, &size) && size == chunkBytes;
       }},
      {"ReadReg text", textBytes,
       [&](char* b, std::size_t n) { return preset.ReadReg("LongText", b, static_cast<unsigned>(n)); }},
      {"ReadReg data", chunkBytes,
       [&](char* b, std::size_t n) {
         auto size = static_cast<unsigned>(n);
         return preset.ReadReg("Chunk0", static_cast<void*>(b), size) && size == chunkBytes;
       }},
      {"GetChunk stored", chunkBytes,
       [&](char* b, std::size_t n) {
         unsigned long size = n;
         return preset.GetChunk(0, b, &size) && size == chunkBytes;
       }},
      {"GetChunk from the default preset", chunkBytes,
       [&](char* b, std::size_t n) {
         // SetUp stored chunk 1 only in fallback, so this read of chunk 1 reaches the fallback
         // preset through the default-preset pointer.
         preset.m_pDefaultPreset = &fallback;
         unsigned long size = n;
         return preset.GetChunk(1, b, &size) && size == chunkBytes;
       }},
      {"ReadRegEnum name", kLongValueName.size() + 1,
       [&](char* b, std::size_t n) {
         // Each index is probed with a 512-byte buffer until the 300-character name turns up, and
         // only that entry is reread into the test buffer. nameLength is given as n - 1
         // characters, leaving room for the terminator. If the enumeration ends first, the read
         // answers false.
         for (unsigned index = 0;; ++index) {
           unsigned nameLength = static_cast<unsigned>(n - 1);
           unsigned dataSize = 0;
           char probe[512] = {};
           unsigned probeLength = sizeof probe - 1;
           if (!preset.ReadRegEnum(index, probe, &probeLength, nullptr, dataSize, nullptr)) return false;
           if (probeLength != kLongValueName.size()) continue;
           return preset.ReadRegEnum(index, b, &nameLength, nullptr, dataSize, nullptr);
         }
       }},
      {"GetIPCConnectionString", std::strlen("KAQACAPO;") + 10 + 1,
       [&](char* b, std::size_t n) {
         return GetIPCConnectionString(15, connection.c_str(), b, static_cast<int>(n), nullptr);
       }},
      {"GetRegistryPath_UserPresets", std::strlen("SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\User") + 1,
       [&](char* b, std::size_t n) { return GetRegistryPath_UserPresets(15, 0, b, static_cast<int>(n)); }},
      {"GetRuntimeData_Text", 256,
       [&](char* b, std::size_t n) { return runtime.GetRuntimeData_Text(13, b, static_cast<unsigned>(n)); }},
  };

  for (const BoundedRead& r : reads) {
    SCOPED_TRACE(r.what);
    // Sizes that are not below the needed size are skipped. For the connection string, which needs
    // 20 bytes, only 1 and 19 are tried.
    for (std::size_t small : {std::size_t{1}, std::size_t{64}, std::size_t{255}, r.needed - 1}) {
      if (small >= r.needed) continue;
      Buffer buffer(small);
      EXPECT_FALSE(r.read(buffer.data(), buffer.size())) << small << " bytes";
      EXPECT_TRUE(buffer.untouched()) << small << " bytes";
    }
    Buffer exact(r.needed);
    EXPECT_TRUE(r.read(exact.data(), exact.size()));
    EXPECT_TRUE(exact.canaryIntact());
  }
  // The 5000-character value does not fit this reader's 255 characters, so it yields an empty
  // string.
  EXPECT_EQ(GetRegistryString(const_cast<char*>(kKey), "PathText"), "") << "longer than its 255 characters";
}

TEST_F(LongValues, OverlongConnectionNameIsRefused) {
  CInterProcessComm ipc;
  // A 5000-character name is refused.
  EXPECT_FALSE(ipc.Connect(kLongText.c_str(), false, false));
  Buffer name(8);
  // After the refused Connect, asking for the name with an 8-byte buffer answers false and leaves
  // every byte as it was.
  EXPECT_FALSE(ipc.GetDiscoveryOjectName(false, name.data(), name.size()));
  EXPECT_TRUE(name.untouched());
}

}  // namespace
