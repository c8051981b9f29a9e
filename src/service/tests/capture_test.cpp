/*
 * Tests for KCRecordAudio, the recorder that writes interleaved 32-bit float buffers into WAV
 * files. The cases cover a missing sound library, exact order across mixed buffer sizes, refusing
 * partial frames, a second open while a file is open, uncreatable paths, file mode and links,
 * allocation in Record, on/off switching while another thread records, and time-based capture
 * names. Each file is read back with the small RIFF reader below. frames() gives counting samples,
 * so any lost, doubled or reordered sample breaks an exact comparison.
 */
#include "KCRecordAudio.h"

#include "ServiceLog.h"
#include "log_capture.h"
#include "testsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelto::test::EnvScope;
using kelto::test::TempDir;

// What the test reads back from a WAV file with its own small RIFF reader.
struct Wav {
  bool ok = false;
  unsigned formatTag = 0;
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned bits = 0;
  std::vector<float> samples;
};

// Reads an n-byte little-endian unsigned value at `at`, folding from the highest byte down: bytes
// 44 AC 00 00 with n=4 give 0xAC44 = 44100. It does not check bounds, so `at + n` must lie inside
// b.
unsigned le(const std::vector<unsigned char>& b, std::size_t at, int n) {
  unsigned v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

Wav readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav wav;
  // A short file or one without the RIFF/WAVE header returns a Wav with ok still false.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return wav;
  bool haveFormat = false;
  // Each chunk is an 8-byte header (four-character id, then a 32-bit size) followed by its body;
  // the loop stops once fewer than 8 bytes remain.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id(reinterpret_cast<const char*>(b.data() + at), 4);
    const std::size_t size = le(b, at + 4, 4);
    const std::size_t body = at + 8;
    // A chunk that claims more bytes than the file holds ends the walk and returns whatever was
    // gathered so far.
    if (body + size > b.size()) return wav;
    if (id == "fmt ") {
      wav.formatTag = le(b, body, 2);
      wav.channels = le(b, body + 2, 2);
      wav.rate = le(b, body + 4, 4);
      wav.bits = le(b, body + 14, 2);
      // For WAVE_FORMAT_EXTENSIBLE, the real format code is the first two bytes of the sub-format
      // GUID at body offset 24, so an extensible float file still reports 3.
      if (wav.formatTag == 0xFFFE) wav.formatTag = le(b, body + 24, 2);
      haveFormat = true;
    } else if (id == "data") {
      // Samples are always taken as 4-byte floats in host byte order, whatever `bits` says; 1 to 3
      // trailing bytes are dropped.
      wav.samples.resize(size / 4);
      if (!wav.samples.empty()) std::memcpy(wav.samples.data(), b.data() + body, wav.samples.size() * 4);
      // ok is set only when a fmt chunk came before the data chunk.
      wav.ok = haveFormat;
    }
    // Chunk bodies are padded to an even length, so a 5-byte body moves `at` on by 8 + 5 + 1.
    at = body + size + (size & 1);
  }
  return wav;
}

// Each test gets a fresh temporary folder, and file() builds paths inside it. m_Log collects the
// lines the service log sink receives, for contains() checks.
class CaptureTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return m_Dir.path() + "/" + name; }
  TempDir m_Dir;
  kelto::test::LogCapture<&kelto::service::SetServiceLogSink> m_Log;
};

constexpr int kChannels = 2;

// Makes `count` stereo frames whose samples count up from `start`: frames(2, 10) gives {10, 11,
// 12, 13}.
std::vector<float> frames(std::size_t count, float start) {
  std::vector<float> v(count * kChannels);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Record takes a byte count as int: frames(512, 0) has 1024 floats, so 4096 bytes.
int bytesOf(const std::vector<float>& v) { return static_cast<int>(v.size() * sizeof(float)); }

TEST_F(CaptureTest, WithoutTheLibraryNothingIsCaptured) {
  // The library name cannot be loaded, so the constructor logs it and every later call fails.
  // Uninitialize still returns 0, and no file is created.
  KCRecordAudio recorder("libsndfile-not-here.so.9");
  EXPECT_TRUE(m_Log.contains("could not got handle to the libsndfile lib "));
  EXPECT_EQ(recorder.Initialize(file("a.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat, 2, 48000),
            -1);
  EXPECT_TRUE(m_Log.contains("Initialize: could not get handle to the libsndfile library.\n"));
  const auto buffer = frames(16, 0);
  EXPECT_EQ(recorder.Record(buffer.data(), bytesOf(buffer)), -1);
  EXPECT_FALSE(recorder.IsInitialized());
  EXPECT_EQ(recorder.Uninitialize(), 0);
  EXPECT_FALSE(fs::exists(file("a.wav")));
}

TEST_F(CaptureTest, EveryBufferReachesTheFileInOrder) {
  // The sizes mix a single frame, odd counts and a large block. Twenty rounds of 5008 frames give
  // 100160 frames.
  const std::size_t blockFrames[] = {1, 64, 512, 333, 4096, 2};
  KCRecordAudio recorder;
  ASSERT_EQ(recorder.Initialize(file("c.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat, kChannels,
                                48000),
            0);
  EXPECT_TRUE(recorder.IsInitialized());
  std::vector<float> expected;
  // next moves on by the samples of each buffer, so the whole stream counts up from -1000 without
  // a gap.
  float next = -1000.0f;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t n : blockFrames) {
      const auto buffer = frames(n, next);
      next += static_cast<float>(buffer.size());
      EXPECT_EQ(recorder.Record(buffer.data(), bytesOf(buffer)), bytesOf(buffer));
      expected.insert(expected.end(), buffer.begin(), buffer.end());
    }
  }
  EXPECT_EQ(recorder.Uninitialize(), 0);
  EXPECT_FALSE(recorder.IsInitialized());

  const Wav wav = readWav(file("c.wav"));
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.formatTag, 3u);  // IEEE float
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.bits, 32u);
  // A tolerance of 0.0 asks for bit-exact samples.
  EXPECT_TRUE(kelto::test::buffersNear(wav.samples, expected, 0.0));
}

TEST_F(CaptureTest, RecordRefusesWhatIsNoWholeBuffer) {
  KCRecordAudio recorder;
  const auto buffer = frames(8, 0);
  EXPECT_EQ(recorder.Record(buffer.data(), bytesOf(buffer)), -1);  // not initialised
  ASSERT_EQ(recorder.Initialize(file("r.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat, kChannels,
                                44100),
            0);
  struct Case {
    const void* data;
    int bytes;
  } cases[] = {{buffer.data(), 0}, {nullptr, 64}, {buffer.data(), -8}, {buffer.data(), 4}, {buffer.data(), 12}};
  for (const auto& c : cases) EXPECT_EQ(recorder.Record(c.data, c.bytes), -1) << c.bytes;
  EXPECT_EQ(recorder.Record(buffer.data(), 8), 8);
  EXPECT_EQ(recorder.Uninitialize(), 0);
  EXPECT_EQ(readWav(file("r.wav")).samples, (std::vector<float>{0.0f, 1.0f}));
}

TEST_F(CaptureTest, InitializeWhileOpenLeavesTheOpenFileAlone) {
  KCRecordAudio recorder;
  ASSERT_EQ(recorder.Initialize(file("first.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat,
                                kChannels, 48000),
            0);
  // The second Initialize fails, logs the library message and creates no second file; the first
  // file keeps recording.
  EXPECT_EQ(recorder.Initialize(file("second.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat,
                                kChannels, 48000),
            -1);
  EXPECT_TRUE(m_Log.contains("Initialize: could not get handle to the libsndfile library.\n"));
  EXPECT_FALSE(fs::exists(file("second.wav")));
  const auto buffer = frames(4, 7);
  EXPECT_EQ(recorder.Record(buffer.data(), bytesOf(buffer)), bytesOf(buffer));
  EXPECT_EQ(recorder.Uninitialize(), 0);
  EXPECT_EQ(readWav(file("first.wav")).samples, buffer);
  // Closed, it opens a new file again; closing twice is harmless.
  EXPECT_EQ(recorder.Uninitialize(), 0);
  EXPECT_EQ(recorder.Initialize(file("second.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat,
                                kChannels, 48000),
            0);
  EXPECT_EQ(recorder.Uninitialize(), 0);
  EXPECT_TRUE(readWav(file("second.wav")).ok);
}

TEST_F(CaptureTest, AFileThatCannotBeCreatedFails) {
  KCRecordAudio recorder;
  // The parent folders do not exist, so creating the file fails and the recorder stays closed.
  EXPECT_EQ(recorder.Initialize(file("missing/folder/x.wav"), KCRecordAudio::kModeWrite,
                                KCRecordAudio::kFormatWavFloat, kChannels, 48000),
            -1);
  EXPECT_TRUE(m_Log.contains("Initialize: could not get handle to the sndfile.\n"));
  EXPECT_FALSE(recorder.IsInitialized());
  EXPECT_EQ(recorder.Uninitialize(), 0);
}

TEST_F(CaptureTest, ACaptureIsTheUsersAloneAndNeverWrittenThroughALink) {
  // Under umask 022 a file would normally get mode 0644; the check expects 0600.
  const mode_t oldMask = ::umask(022);
  {
    KCRecordAudio recorder;
    ASSERT_EQ(recorder.Initialize(file("a.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat, kChannels,
                                  48000),
              0);
    EXPECT_EQ(recorder.Uninitialize(), 0);
  }
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(file("a.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link placed at the capture's name is not followed.
  { std::ofstream(file("target")) << "kept"; }
  // b.wav is a symlink to target. Initialize must refuse it, and target must still read "kept".
  ASSERT_EQ(::symlink(file("target").c_str(), file("b.wav").c_str()), 0);
  KCRecordAudio recorder;
  EXPECT_EQ(recorder.Initialize(file("b.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat, kChannels,
                                48000),
            -1);
  std::ifstream target(file("target"));
  std::string text;
  std::getline(target, text);
  EXPECT_EQ(text, "kept");
}

TEST_F(CaptureTest, RecordDoesNotAllocate) {
  KCRecordAudio recorder;
  ASSERT_EQ(recorder.Initialize(file("a.wav"), KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat, kChannels,
                                48000),
            0);
  const auto buffer = frames(512, 0);
  // This first Record runs outside the guard, so allocations made once on first use are not
  // counted.
  recorder.Record(buffer.data(), bytesOf(buffer));
  {
    kelto::test::AllocationGuard guard;
    for (int i = 0; i < 100; ++i) recorder.Record(buffer.data(), bytesOf(buffer));
    EXPECT_EQ(guard.count(), 0u);
  }
  EXPECT_EQ(recorder.Uninitialize(), 0);
}

// The audio thread records without pause while capture is switched on and off:
// every buffer Record took must be in exactly one file, in order.
TEST_F(CaptureTest, SwitchingCaptureWhileTheAudioThreadRecordsLosesNothingTaken) {
  KCRecordAudio recorder;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> taken{0};
  std::vector<float> accepted;
  // Only this thread writes to accepted; the main thread reads it after join().
  std::thread audio([&] {
    std::vector<float> buffer(64 * kChannels);
    float next = 0.0f;
    while (!done.load()) {
      for (float& s : buffer) s = next++;
      // Values stay below 2^24, where every integer is an exact float, so the exact comparison
      // stays valid.
      if (next > 8.0e6f) next = 0.0f;  // stay where floats count exactly
      // Only buffers that Record accepted count. Those refused while no file is open are missing
      // from both accepted and the files.
      if (recorder.Record(buffer.data(), bytesOf(buffer)) > 0) {
        accepted.insert(accepted.end(), buffer.begin(), buffer.end());
        taken.fetch_add(1);
      }
    }
  });
  // Each round opens a file, waits for at least 21 more accepted buffers and closes it again.
  const int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(recorder.Initialize(file("s" + std::to_string(i) + ".wav"), KCRecordAudio::kModeWrite,
                                  KCRecordAudio::kFormatWavFloat, kChannels, 48000),
              0);
    // One buffer the previous file took may still be uncounted here, so wait
    // for one more than the 20 each file must hold.
    const std::size_t start = taken.load();
    while (taken.load() < start + 21) std::this_thread::yield();
    ASSERT_EQ(recorder.Uninitialize(), 0);
  }
  done = true;
  audio.join();

  std::vector<float> inFiles;
  for (int i = 0; i < kFiles; ++i) {
    const Wav wav = readWav(file("s" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(wav.ok) << i;
    // 20 buffers of 64 stereo frames are 2560 samples.
    EXPECT_GE(wav.samples.size(), 20u * 64 * kChannels);
    inFiles.insert(inFiles.end(), wav.samples.begin(), wav.samples.end());
  }
  // The files joined in order must equal accepted exactly: nothing was lost or written twice
  // across the switches.
  EXPECT_TRUE(kelto::test::buffersNear(inFiles, accepted, 0.0));
}

TEST_F(CaptureTest, CaptureFilesAreNamedByTimeAndNeverReused) {
  // With TZ set to UTC, the name built from the time does not depend on the machine's time zone.
  EnvScope tz("TZ", "UTC");
  ::tzset();
  const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  const std::string folder = KCRecordAudio::CaptureFolder();
  EXPECT_EQ(folder, std::string(std::getenv("HOME")) + "/Documents/Kelto VD capture/");
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string first = KCRecordAudio::CaptureFilePath(when);
  EXPECT_EQ(first, folder + "2023-11-14-22-13-20.wav");
  // A file already at the first name forces the next path to take the "-1" suffix.
  std::ofstream(first) << "x";
  const std::string second = KCRecordAudio::CaptureFilePath(when);
  EXPECT_EQ(second, folder + "2023-11-14-22-13-20-1.wav");
  fs::remove_all(folder);
}

}  // namespace
