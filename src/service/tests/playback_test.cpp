// The playback engine on the simulated audio system with manual pacing: the
// fold to stereo, DSP and bypass, mute and the start silence, capture, the
// buffer-size rules, the cycle-time ring, the rate and default-device
// handlers, and the render callback without allocation.
#include "KCPlayback.h"

#include "KCKeltoVirtualDevice.h"
#include "KCRecordAudio.h"
#include "KCUtils.h"
#include "output_unit.h"
#include "service_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace hal = kelto::host::hal;
using kelto::test::service::LogCapture;

// The driver's ring as the engine sees it: `channels` interleaved channels,
// frame n of the stream carrying Value(n, c).
class FakeReader : public I_KeltoVirtualDevice {
 public:
  explicit FakeReader(unsigned channels) : channels_(channels) {}
  static float Value(std::uint64_t frame, unsigned channel) {
    // Small enough that the fold of eight channels stays within full scale.
    return static_cast<float>(((frame * 7 + channel * 13) % 101)) / 512.0f - 0.075f;
  }
  // Fills frames × channels interleaved samples with Value(next + f, c), so consecutive reads
  // continue one stream. next advances only when a buffer is given, and the call returns 0 either
  // way. Value is never exactly zero, because 0.075 × 512 = 38.4 is not a whole number.
  int Read(float* buffer, unsigned frames, unsigned long long hostTime) override {
    ++reads;
    lastFrames = frames;
    lastHostTime = hostTime;
    if (buffer == nullptr) return 0;
    for (unsigned f = 0; f < frames; ++f)
      for (unsigned c = 0; c < channels_; ++c) buffer[f * channels_ + c] = Value(next + f, c);
    // Only sample 0 turns NaN, which is frame 0, channel 0 of each read; the rest of the buffer
    // keeps its pattern.
    if (poison) buffer[0] = std::numeric_limits<float>::quiet_NaN();
    // fill is applied after poison, so a set fill overwrites the NaN as well as the pattern.
    if (fill) std::fill_n(buffer, std::size_t{frames} * channels_, *fill);
    next += frames;
    return 0;
  }
  // Every requested rate is kept in order, and rateStatus is what the engine gets back, so a test
  // can make the rate step fail.
  int SetSampleRate(unsigned long rate) override {
    rates.push_back(rate);
    return rateStatus;
  }
  // The comma expression counts the call and still returns 0.
  int Setup() override { return ++setups, 0; }
  int Cleanup() override { return 0; }
  int Start() override { return ++starts, 0; }
  int Stop() override { return 0; }
  unsigned NumChannels() override { return channels_; }

  unsigned channels_;
  std::uint64_t next = 0;
  // The counters let tests see whether, and how often, the engine touched the ring.
  int reads = 0, setups = 0, starts = 0, rateStatus = 0;
  unsigned lastFrames = 0;
  unsigned long long lastHostTime = 0;
  bool poison = false;
  std::optional<float> fill;  // every sample, as a hostile writer of the ring would
  std::vector<unsigned long> rates;
};

// The engine's cycle clock in these tests: it moves only by the work the fake
// DSP says it did, so the CPU meter reads that work whatever else the machine
// runs.
std::atomic<std::uint64_t> g_cycleTicks{0};
// Handed to KCPlayback as its tick source in Make.
std::uint64_t CycleTicks() { return g_cycleTicks.load(std::memory_order_relaxed); }

// Writes channel 0 := 3 x input channel 1 and channel 1 := -input channel 0,
// only those two, like the library.
class FakeDsp : public I_QuorAudioAPO {
 public:
  // Keeps the input channel count as the stride Process walks both buffers with. Also keeps the
  // rate and maximum frame count so tests can check what the engine asked for; each call counts as
  // one new instance.
  int Initialize(const unsigned& in, const unsigned&, const unsigned& rate, const unsigned& maxFrames) override {
    ++initializations;
    channels = in;
    lastRate = rate;
    lastMaxFrames = maxFrames;
    initialised = true;
    return 0;
  }
  // Before touching any sample the clock advances by busyNanos in host ticks, so the engine's
  // timing of this call sees exactly that much work. Only channels 0 and 1 of each output frame
  // are written; the others keep what the engine put there.
  int Process(float* input, const int& frames, float* output) override {
    g_cycleTicks.fetch_add(hal::nanosToHostTime(busyNanos), std::memory_order_relaxed);
    for (int f = 0; f < frames; ++f) {
      const float* x = input + static_cast<std::size_t>(f) * channels;
      for (unsigned c = 0; c < channels; ++c) {
        if (!std::isfinite(x[c])) sawNonFinite = true;
        largestInput = std::max(largestInput, std::fabs(x[c]));
      }
      // A poisoned state puts out NaN until the instance is made again.
      const float bad = poisonAfter >= 0 && processCalls >= poisonAfter ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
      output[static_cast<std::size_t>(f) * channels] = 3.0f * x[1] + bad;
      output[static_cast<std::size_t>(f) * channels + 1] = -x[0];
    }
    ++processCalls;
    return 1;
  }
  // Clearing poisonAfter means the instance made after this call produces finite output again.
  int Uninitialize() override {
    ++releases;
    initialised = false;
    poisonAfter = -1;
    return 1;
  }
  bool IsInitialized() override { return initialised; }

  unsigned channels = 0, lastRate = 0, lastMaxFrames = 0;
  // Stays 0 unless a test sets it, so by default Process adds nothing to the cycle clock.
  std::uint64_t busyNanos = 0;  // work each Process call stands for
  // Atomic because the reset test reads it while the watch thread may be making the instance
  // again.
  std::atomic<int> initializations{0};
  int releases = 0, processCalls = 0, poisonAfter = -1;
  float largestInput = 0.0f;
  std::atomic<bool> initialised{false};
  bool sawNonFinite = false;
};

class FakeRecorder : public I_RecordAudio {
 public:
  // Reserving 1 << 22 bytes up front, and appending only while the data fits that capacity, means
  // Record never reallocates. Bytes past the capacity are dropped, though the call still reports
  // n.
  FakeRecorder() { bytes.reserve(1 << 22); }
  // Keeps path, mode, format, channel count and rate exactly as passed, so the capture test can
  // compare them.
  int Initialize(const std::string& p, int m, int f, int c, int r) override {
    ++opens;
    path = p, mode = m, format = f, channels = c, rate = r;
    open = true;
    return 0;
  }
  int Record(const void* data, int n) override {
    ++records;
    const auto* b = static_cast<const unsigned char*>(data);
    if (bytes.size() + static_cast<std::size_t>(n) <= bytes.capacity()) bytes.insert(bytes.end(), b, b + n);
    return n;
  }
  int Uninitialize() override {
    ++closes;
    open = false;
    return 0;
  }
  bool IsInitialized() override { return open; }

  std::string path;
  int mode = 0, format = 0, channels = 0, rate = 0, opens = 0, closes = 0, records = 0;
  bool open = false;
  std::vector<unsigned char> bytes;
};

// Each test starts from a reset simulation and an engine built by Make(8); tests that need another
// ring width or a fresh engine per case call Make again.
class Playback : public ::testing::Test {
 protected:
  // Three simulated outputs: built-in speakers as the default, a DAC offering only 48000 Hz, and
  // an 8-channel virtual device under the driver's name. Manual pacing means a device renders only
  // when a test calls runSimIOCycles, so each test decides how many buffers are played.
  void SetUp() override {
    hal::resetSim();
    hal::setSimIOPacing(hal::SimIOPacing::manual);
    hal::SimAudioSystem::DeviceOptions speakers;
    speakers.transport = hal::kTransportBuiltIn;
    speakers_ = hal::sim().addOutputDevice("Speakers", speakers);
    hal::SimAudioSystem::DeviceOptions usb;
    usb.sampleRates = {48000.0};
    usb_ = hal::sim().addOutputDevice("Fixed DAC", usb);
    hal::SimAudioSystem::DeviceOptions virt;
    virt.outputChannels = 8;
    virt.transport = hal::kTransportVirtual;
    virtual_ = hal::sim().addOutputDevice(KCKeltoVirtualDevice::kDeviceName, virt);
    hal::sim().setDefaultOutputDevice(speakers_);
    // The speakers and the DAC get memory sinks, which is what simCapturedFrames reads back; the
    // virtual device gets none.
    for (auto d : {speakers_, usb_}) hal::setSimDeviceSink(d, {hal::SimSink::Kind::memory, "", 1 << 20});

    // Preferences live in the fixture's temporary folder and start with the DSP path active, at
    // 48000 Hz on the speakers.
    prefs_ = std::make_unique<KCPreferences>((dir_.path() + "/KeltoLoop.Preferences").c_str());
    prefs_->SetDeviceName("Speakers", true);
    prefs_->SetSampleRate(48000);
    prefs_->SetBypassAPOProcessing(false);
    Make(8);
  }
  // The engine is destroyed before pacing returns to real time and the simulation is reset, so it
  // goes away while the devices it opened still exist.
  void TearDown() override {
    engine_.reset();
    hal::setSimIOPacing(hal::SimIOPacing::realTime);
    hal::resetSim();
  }
  // The old engine goes first. reader_, dsp_ and recorder_ are raw pointers into parts the new
  // engine owns, taken before the unique_ptrs are moved, and valid only while that engine lives.
  void Make(unsigned channels) {
    engine_.reset();
    auto reader = std::make_unique<FakeReader>(channels);
    auto dsp = std::make_unique<FakeDsp>();
    auto recorder = std::make_unique<FakeRecorder>();
    reader_ = reader.get(), dsp_ = dsp.get(), recorder_ = recorder.get();
    engine_ = std::make_unique<KCPlayback>(*prefs_, KCPlayback::Parts{std::move(reader), std::move(dsp),
                                                                      std::move(recorder), &CycleTicks});
  }
  // Restarts and plays past the start silence; returns what the device got.
  std::vector<float> PlayAfterSilence(std::size_t cycles, hal::ObjectID device = 0) {
    // An id of 0 picks the speakers. Running exactly SilenceCountdown cycles uses up the start
    // silence, so the next cycles carry audio; slicing after `before` drops everything captured
    // earlier.
    if (device == 0) device = speakers_;
    EXPECT_EQ(engine_->RestartPlayback(), 0);
    const std::uint32_t silent = engine_->SilenceCountdown();
    EXPECT_EQ(hal::runSimIOCycles(device, silent), silent);
    const std::size_t before = hal::simCapturedFrames(device).size();
    EXPECT_EQ(hal::runSimIOCycles(device, cycles), cycles);
    std::vector<float> all = hal::simCapturedFrames(device);
    return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // The stereo frames the fold makes of stream frames [first, first + n).
  static std::vector<float> Fold(std::uint64_t first, std::size_t n, unsigned channels) {
    // Missing channels stay 0 in s, and channels past the eighth are never read. The additions
    // keep this grouping because tests compare with zero tolerance and float sums depend on order.
    // Example, frame 0 of an 8-channel ring: s0 = -0.075, s2 ≈ -0.0242, k ≈ -0.0171, s4 ≈ 0.0266
    // and s6 ≈ 0.0773, so left ≈ 0.0118.
    std::vector<float> out;
    for (std::size_t f = 0; f < n; ++f) {
      float s[8] = {};
      for (unsigned c = 0; c < std::min(channels, 8u); ++c) s[c] = FakeReader::Value(first + f, c);
      const auto k = static_cast<float>(static_cast<double>(s[2]) * 0.7071067811865476);
      out.push_back(((s[0] + k) + s[4]) + s[6]);
      out.push_back(((k + s[1]) + s[5]) + s[7]);
    }
    return out;
  }

  kelto::test::TempDir dir_;
  hal::ObjectID speakers_ = 0, usb_ = 0, virtual_ = 0;
  std::unique_ptr<KCPreferences> prefs_;
  std::unique_ptr<KCPlayback> engine_;
  FakeReader* reader_ = nullptr;
  FakeDsp* dsp_ = nullptr;
  FakeRecorder* recorder_ = nullptr;
};

TEST_F(Playback, BypassFoldsTheVirtualChannelsToStereo) {
  // 8 channels as the driver offers them; narrower and wider rings fold what
  // they have (missing channels count as silent, extra ones are not heard).
  for (unsigned channels : {8u, 2u, 6u, 10u}) {
    SCOPED_TRACE(channels);
    Make(channels);
    prefs_->SetBypassAPOProcessing(true);
    const std::vector<float> out = PlayAfterSilence(3);
    // Each cycle reads one buffer of the default 512 frames, so the three played buffers began 3 ×
    // 512 frames before the reader's position.
    const std::uint64_t first = reader_->next - 3 * 512;
    EXPECT_TRUE(kelto::test::buffersNear(out, Fold(first, 3 * 512, channels), 0.0));
    // The DSP is initialised with the ring's channel count even while bypassed.
    EXPECT_EQ(dsp_->channels, channels);
  }
}

TEST_F(Playback, ActiveDspPlaysExactlyItsFirstTwoChannelsAfterAnyBypassSwitching) {
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  hal::runSimIOCycles(speakers_, engine_->SilenceCountdown());
  // Six single cycles switch bypass on and off, repeated values included, with the DSP path active
  // at the end.
  for (bool bypass : {true, false, true, true, false, true}) {
    prefs_->SetBypassAPOProcessing(bypass);
    ASSERT_EQ(hal::runSimIOCycles(speakers_, 1), 1u);
  }
  prefs_->SetBypassAPOProcessing(false);
  const std::size_t before = hal::simCapturedFrames(speakers_).size();
  ASSERT_EQ(hal::runSimIOCycles(speakers_, 2), 2u);
  const std::vector<float> all = hal::simCapturedFrames(speakers_);
  const std::vector<float> out(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // Two cycles of 512 stereo frames.
  ASSERT_EQ(out.size(), 2u * 2u * 512u);
  const std::uint64_t first = reader_->next - 2 * 512;
  for (std::size_t f = 0; f < 2 * 512; ++f) {
    // Exact equality means no bypassed fold may linger once the DSP path is back.
    ASSERT_EQ(out[2 * f], 3.0f * FakeReader::Value(first + f, 1)) << f;
    ASSERT_EQ(out[2 * f + 1], -FakeReader::Value(first + f, 0)) << f;
  }
}

TEST_F(Playback, StartSilenceAndRingLengthFollowRateAndBufferSize) {
  struct Case {
    int rate;
    unsigned short frames;
    std::uint32_t silent, ringLength;
  };
  // The silent count matches about 1.5 s of buffers, rounded down: 44100 × 1.5 / 512 = 129.2 →
  // 129, 48000 × 1.5 / 256 = 281.25 → 281, 96000 × 1.5 / 32 = 4500. The ring length equals it here
  // except at 96000/32, where it is 3000.
  const Case cases[] = {{44100, 512, 129, 129}, {96000, 32, 4500, 3000}, {48000, 256, 281, 281}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    prefs_->SetSampleRate(c.rate);
    prefs_->SetBufferSize(c.frames);
    ASSERT_EQ(engine_->RestartPlayback(), 0);
    EXPECT_EQ(engine_->SilenceCountdown(), c.silent);
    EXPECT_EQ(engine_->CycleRingLength(), c.ringLength);
    EXPECT_EQ(engine_->FramesPerBuffer(), c.frames);
    // The period is frames × 1e9 / rate, truncated: 512 × 1e9 / 44100 = 11,609,977.3 → 11,609,977.
    EXPECT_EQ(engine_->BufferPeriodTicks(), static_cast<std::uint32_t>(c.frames * 1000000000.0 / c.rate));
  }
  // The silent buffers are played (and captured) as zeros, the next one is not.
  prefs_->SetSampleRate(48000);
  prefs_->SetBufferSize(512);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  const std::size_t before = hal::simCapturedFrames(speakers_).size();
  // 48000 × 1.5 / 512 = 140.6 → 140 silent buffers, so 141 cycles leave exactly one audible buffer
  // of 1024 samples at the end.
  hal::runSimIOCycles(speakers_, 141);
  const std::vector<float> all = hal::simCapturedFrames(speakers_);
  const auto silentEnd = all.begin() + static_cast<std::ptrdiff_t>(before + 140 * 1024);
  EXPECT_TRUE(std::all_of(all.begin() + static_cast<std::ptrdiff_t>(before), silentEnd, [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::any_of(silentEnd, all.end(), [](float v) { return v != 0.0f; }));
  // Every cycle is handed to the recorder, the silent ones included.
  EXPECT_EQ(recorder_->records, 141 + 0);
}

TEST_F(Playback, MutePlaysAndCapturesZerosWhileTheStartSilenceRunsDown) {
  prefs_->SetMute(true);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  // Earlier bytes are dropped so only the muted stretch is checked.
  recorder_->bytes.clear();
  const std::size_t before = hal::simCapturedFrames(speakers_).size();
  // 150 cycles outlast the 140 silent ones.
  hal::runSimIOCycles(speakers_, 150);
  const std::vector<float> all = hal::simCapturedFrames(speakers_);
  EXPECT_EQ(all.size() - before, 150u * 1024u);
  EXPECT_TRUE(std::all_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](float v) { return v == 0.0f; }));
  // The countdown runs out even while muted.
  EXPECT_EQ(engine_->SilenceCountdown(), 0u);
  // 150 buffers × 1024 samples × 4 bytes, all zero: the recorder gets the same zeros the device
  // plays.
  EXPECT_EQ(recorder_->bytes.size(), 150u * 1024u * 4u);
  EXPECT_TRUE(std::all_of(recorder_->bytes.begin(), recorder_->bytes.end(), [](unsigned char b) { return b == 0; }));
  prefs_->SetMute(false);
  hal::runSimIOCycles(speakers_, 1);
  // With the DSP active the last sample is -Value(n, 0), which is never zero, so one unmuted cycle
  // shows that audio is back.
  EXPECT_NE(hal::simCapturedFrames(speakers_).back(), 0.0f);
}

TEST_F(Playback, RecorderGetsEveryPlayedBufferInOrder) {
  const std::vector<float> out = PlayAfterSilence(4);
  // The recorder holds everything since the start, silence included, so only its tail is compared,
  // read as floats straight from the bytes.
  const auto* recorded = reinterpret_cast<const float*>(recorder_->bytes.data());
  const std::size_t floats = recorder_->bytes.size() / 4;
  ASSERT_GE(floats, out.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), recorded + (floats - out.size())));
}

TEST_F(Playback, StoredBufferSizeZeroMeansTheDefaultEverywhere) {
  LogCapture log;
  prefs_->SetBufferSize(0);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  EXPECT_EQ(engine_->FramesPerBuffer(), 512u);
  EXPECT_TRUE(log.contains("RestartPlayback: BufferSize was set to zero!, Defaulting to 512"));
  std::uint32_t deviceFrames = 0;
  // The device itself was set to 512 frames, and 512 was given to the DSP as its maximum.
  hal::getUInt32(speakers_, {hal::kPropBufferFrameSize, hal::kScopeGlobal, hal::kElementMain}, &deviceFrames);
  EXPECT_EQ(deviceFrames, 512u);
  EXPECT_EQ(dsp_->lastMaxFrames, 512u);
  EXPECT_EQ(hal::runSimIOCycles(speakers_, 2), 2u);
}

TEST_F(Playback, BuffersAboveAThousandFramesAreServed) {
  prefs_->SetBypassAPOProcessing(true);
  prefs_->SetBufferSize(4096);
  const std::vector<float> out = PlayAfterSilence(2);
  // Two buffers of 4096 stereo frames each, played at their full size.
  ASSERT_EQ(out.size(), 2u * 4096u * 2u);
  const std::uint64_t first = reader_->next - 2 * 4096;
  EXPECT_TRUE(kelto::test::buffersNear(out, Fold(first, 2 * 4096, 8), 0.0));
}

TEST_F(Playback, CycleOfAnotherFrameCountIsNotPlayed) {
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  // A 256-frame cycle while the engine is set for 512; every sample is pre-filled with 9.0 so any
  // write would show.
  std::vector<float> buffer(2 * 256, 9.0f);
  hal::AudioBufferList list;
  list.numberBuffers = 1;
  list.buffers[0] = {2, static_cast<std::uint32_t>(buffer.size() * 4), buffer.data()};
  hal::AudioTimeStamp stamp;
  const int readsBefore = reader_->reads;
  // Called directly with a default time stamp; the engine must neither read the ring nor touch the
  // buffer.
  KCPlayback::AudioIOProc(engine_.get(), nullptr, &stamp, 0, 256, &list);
  EXPECT_EQ(reader_->reads, readsBefore);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 9.0f; }));
}

TEST_F(Playback, RenderCallbackDoesNotAllocateAndReadsWithTheCycleHostTime) {
  prefs_->SetMute(false);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  std::vector<float> buffer(2 * 512);
  hal::AudioBufferList list;
  list.numberBuffers = 1;
  list.buffers[0] = {2, static_cast<std::uint32_t>(buffer.size() * 4), buffer.data()};
  hal::AudioTimeStamp stamp;
  stamp.hostTime = 123456789;
  // 200 cycles run past the 140 silent ones, so the measured calls take the audible path.
  for (int i = 0; i < 200; ++i) KCPlayback::AudioIOProc(engine_.get(), nullptr, &stamp, 0, 512, &list);
  std::size_t allocations = 0;
  {
    kelto::test::AllocationGuard guard;
    for (int i = 0; i < 50; ++i) {
      // Bypass is flipped on the preference's atomic on every call, so both paths and the switch
      // between them run under the guard.
      prefs_->m_BypassAPOProcessing.store(i % 2 == 0);
      KCPlayback::AudioIOProc(engine_.get(), nullptr, &stamp, 0, 512, &list);
    }
    allocations = guard.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(reader_->lastFrames, 512u);
  // The reader gets the cycle time stamp's host time unchanged.
  EXPECT_EQ(reader_->lastHostTime, 123456789u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return std::isfinite(v); }));
}

TEST_F(Playback, NonFiniteRingSamplesPlayAsSilenceAndNeverReachTheDsp) {
  reader_->poison = true;
  const std::vector<float> out = PlayAfterSilence(1);
  EXPECT_FALSE(dsp_->sawNonFinite);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
  prefs_->SetBypassAPOProcessing(true);
  hal::runSimIOCycles(speakers_, 1);
  const std::vector<float> all = hal::simCapturedFrames(speakers_);
  const std::vector<float> last(all.end() - 1024, all.end());
  // Under bypass only the NaN sample becomes 0. Frame 0's left sample is recomputed with s0 = 0
  // and the same addition order, while its right sample, which has no channel 0, stays as folded.
  std::vector<float> expected = Fold(reader_->next - 512, 512, 8);
  const float s2 = FakeReader::Value(reader_->next - 512, 2);
  const auto k = static_cast<float>(static_cast<double>(s2) * 0.7071067811865476);
  expected[0] = ((0.0f + k) + FakeReader::Value(reader_->next - 512, 4)) + FakeReader::Value(reader_->next - 512, 6);
  EXPECT_TRUE(kelto::test::buffersNear(last, expected, 0.0));
}

TEST_F(Playback, HostileRingValuesReachTheDspBoundedAndTheDeviceWithinFullScale) {
  const float kMax = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    float fill;
    bool bypass;
  } cases[] = {
      {"FLT_MAX through the DSP", kMax, false},
      {"-FLT_MAX through the DSP", -kMax, false},
      {"1e30 through the DSP", 1e30f, false},
      {"FLT_MAX bypassed", kMax, true},
      {"1e30 bypassed", 1e30f, true},
      {"-1e30 bypassed", -1e30f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh engine for each case, so no state from the previous case carries over.
    Make(8);
    reader_->fill = c.fill;
    prefs_->SetBypassAPOProcessing(c.bypass);
    const std::vector<float> out = PlayAfterSilence(4);
    ASSERT_FALSE(out.empty());
    // Whatever the ring holds, no DSP input exceeds kInputLimit in magnitude.
    EXPECT_LE(dsp_->largestInput, KCPlayback::kInputLimit);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) {
      return std::isfinite(v) && std::fabs(v) <= KCPlayback::kOutputCeiling;
    }));
    // Still loud: bounded, not silenced (the unprocessed fold by its limiter).
    const float loud = c.bypass ? 0.9f * KCPlayback::kFoldCeiling : 1.0f;
    // The loudness threshold is 1.0 through the DSP and 0.9 × kFoldCeiling when bypassed.
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [loud](float v) { return std::fabs(v) >= loud; }));
  }
}

// A loud 7.1 source sums to 3.7 times full scale in the unprocessed fold: it
// is held under the ceiling, not clipped; a fold that stays under the ceiling
// plays exactly as summed, also once a loud passage has been released.
TEST_F(Playback, BypassFoldIsLimitedBelowFullScaleAndExactUnderTheCeiling) {
  prefs_->SetBypassAPOProcessing(true);
  // With every channel at v each side folds to v + 0.7071v + v + v ≈ 3.707v: 3.707 for 1.0, about
  // 0.942 for 0.254, about 0.371 for 0.1.
  auto fold = [](float v) {
    const auto k = static_cast<float>(static_cast<double>(v) * 0.7071067811865476);
    return ((v + k) + v) + v;
  };
  struct Case {
    const char* what;
    float level;
  } cases[] = {{"every channel at full scale", 1.0f}, {"every channel at -full scale", -1.0f},
               {"the fold just under the ceiling", 0.254f}, {"a quiet fold", 0.1f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(8);
    prefs_->SetBypassAPOProcessing(true);
    reader_->fill = c.level;
    const std::vector<float> out = PlayAfterSilence(4);
    ASSERT_FALSE(out.empty());
    // Above the ceiling every sample stays within it, and the last has settled to at least 0.99 of
    // it; otherwise each sample equals the sum exactly.
    if (std::fabs(fold(c.level)) > KCPlayback::kFoldCeiling) {
      EXPECT_TRUE(
          std::all_of(out.begin(), out.end(), [](float v) { return std::fabs(v) <= KCPlayback::kFoldCeiling; }));
      EXPECT_GE(std::fabs(out.back()), 0.99f * KCPlayback::kFoldCeiling);
    } else {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](float v) { return v == fold(c.level); }));
    }
  }
  // Loud, then quiet for two seconds: the quiet part ends exactly as summed.
  reader_->fill = 1.0f;
  ASSERT_EQ(hal::runSimIOCycles(speakers_, 2), 2u);
  reader_->fill = 0.1f;
  // 190 cycles of 512 frames at 48000 Hz last about 2.03 s.
  ASSERT_EQ(hal::runSimIOCycles(speakers_, 190), 190u);
  const std::vector<float> all = hal::simCapturedFrames(speakers_);
  EXPECT_TRUE(std::all_of(all.end() - 1024, all.end(), [&](float v) { return v == fold(0.1f); }));
}

TEST_F(Playback, NonFiniteDspOutputPlaysSilenceAndTheDspIsReset) {
  LogCapture log;
  const std::vector<float> healthy = PlayAfterSilence(1);
  ASSERT_TRUE(std::any_of(healthy.begin(), healthy.end(), [](float v) { return v != 0.0f; }));
  const int made = dsp_->initializations.load();
  // The very next Process call outputs NaN.
  dsp_->poisonAfter = dsp_->processCalls;
  const std::size_t before = hal::simCapturedFrames(speakers_).size();
  ASSERT_EQ(hal::runSimIOCycles(speakers_, 1), 1u);
  std::vector<float> all = hal::simCapturedFrames(speakers_);
  const std::vector<float> poisoned(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // The whole buffer is silenced, channel 1 included, though the DSP left that channel finite.
  EXPECT_TRUE(std::all_of(poisoned.begin(), poisoned.end(), [](float v) { return v == 0.0f; }));
  EXPECT_GE(engine_->NonFiniteBuffers(), 1u);
  // The watch thread makes the instance again; then the DSP plays once more.
  ASSERT_TRUE(kelto::test::service::WaitFor([&] { return engine_->DspResets() >= 1; }));
  // Exactly one new instance is made.
  EXPECT_EQ(dsp_->initializations.load(), made + 1);
  const std::size_t after = hal::simCapturedFrames(speakers_).size();
  ASSERT_EQ(hal::runSimIOCycles(speakers_, 2), 2u);
  all = hal::simCapturedFrames(speakers_);
  const std::vector<float> recovered(all.begin() + static_cast<std::ptrdiff_t>(after), all.end());
  // The new instance starts without poison, so the audio is finite and nonzero again.
  EXPECT_TRUE(std::all_of(recovered.begin(), recovered.end(), [](float v) { return std::isfinite(v); }));
  EXPECT_TRUE(std::any_of(recovered.begin(), recovered.end(), [](float v) { return v != 0.0f; }));
  EXPECT_TRUE(kelto::test::service::WaitFor(
      [&] { return log.contains("AudioIOProc: 1 buffers held non-finite samples and played as silence"); }));
}

TEST_F(Playback, AStoredBufferSizeTheDeviceRefusesFallsBackTo512) {
  LogCapture log;
  prefs_->SetBufferSize(8192);  // the simulated device takes 15 to 4096
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  // The engine plays 512 frames, but the stored preference keeps 8192.
  EXPECT_EQ(engine_->FramesPerBuffer(), 512u);
  EXPECT_TRUE(log.contains("SetBufferSize: the device refused 8192 frames, playing with 512"));
  EXPECT_EQ(prefs_->m_BufferSize.load(), 8192);
  EXPECT_EQ(dsp_->lastMaxFrames, 512u);
  const std::vector<float> out = PlayAfterSilence(2);
  EXPECT_EQ(out.size(), 2u * 512u * 2u);
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
}

TEST_F(Playback, EveryRestartCreatesANewDspInstanceAndReportsTheStart) {
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  // Two restarts make two instances; the second restart releases the one the first made.
  EXPECT_EQ(dsp_->initializations, 2);
  EXPECT_EQ(dsp_->releases, 1);
  EXPECT_EQ(dsp_->lastRate, 48000u);
  EXPECT_EQ(reader_->setups, 2);
  // starts is only bounded from below.
  EXPECT_GE(reader_->starts, 2);
  EXPECT_EQ(reader_->rates.back(), 48000u);
  EXPECT_TRUE(engine_->IsPlaying());
}

TEST_F(Playback, RenderDeviceFollowsTheDeviceInUse) {
  // An empty name means the system default output, which is the speakers in this fixture.
  prefs_->SetDeviceName("", true);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  EXPECT_EQ(engine_->RenderDeviceId(), speakers_);  // the default output device

  LogCapture log;
  prefs_->SetDeviceName("Nowhere", true);
  // An unknown name makes the restart fail with a nonzero result and leaves the engine stopped.
  EXPECT_NE(engine_->RestartPlayback(), 0);
  EXPECT_TRUE(log.contains("Couldn't set up the AUHAL. RestartPlayback -- 0"));
  EXPECT_TRUE(log.contains("Couldn't start Playback. RestartPlayback"));
  EXPECT_FALSE(engine_->IsPlaying());
}

TEST_F(Playback, FailedVirtualRateSkipsTheStart) {
  LogCapture log;
  reader_->rateStatus = -50;
  // The status of the virtual device's failed rate call is what RestartPlayback returns, and no
  // start follows.
  EXPECT_EQ(engine_->RestartPlayback(), -50);
  EXPECT_TRUE(log.contains("Couldn't start Playback. RestartPlayback -- -50"));
  EXPECT_FALSE(engine_->IsPlaying());
}

TEST_F(Playback, PeakCpuUsageIsZeroBeforeAnyStartAndMeasuredAfter) {
  EXPECT_EQ(engine_->GetPeakCPUUsage(), 0);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  // With busyNanos at 0 the fake DSP adds nothing to the clock, so five cycles still read 0 %.
  hal::runSimIOCycles(speakers_, 5);
  EXPECT_EQ(engine_->GetPeakCPUUsage(), 0);

  // A 512-frame cycle at 48 kHz lasts 10.67 ms; the meter shows the largest
  // share of it the callback took, rounded down.
  struct Case {
    std::uint64_t workNanos;
    int percent;
  };
  // One cycle is 512 × 1e9 / 48000 ≈ 10,666,667 ns. 2,000,000 ns is 18.75 % → 18; 5,333,334 is
  // just over 50 % → 50; 10,666,667 is just over 100 % → 100.
  for (const Case c : {Case{2'000'000, 18}, Case{5'333'334, 50}, Case{10'666'667, 100}}) {
    dsp_->busyNanos = c.workNanos;
    ASSERT_EQ(engine_->RestartPlayback(), 0);
    ASSERT_EQ(hal::runSimIOCycles(speakers_, 1), 1u);
    EXPECT_EQ(engine_->GetPeakCPUUsage(), c.percent) << c.workNanos << " ns of work";
  }
  // The peak holds over the ring: a lighter cycle after a heavy one leaves it.
  dsp_->busyNanos = 1'000'000;
  // 1 ms is about 9 % of a cycle, yet the meter stays at 100 over these three cycles.
  ASSERT_EQ(hal::runSimIOCycles(speakers_, 3), 3u);
  EXPECT_EQ(engine_->GetPeakCPUUsage(), 100);
}

TEST_F(Playback, RenderDeviceRateChangeRestartsAtTheNewRate) {
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  engine_->OnSampleRateChanged(48000);  // unchanged: nothing
  EXPECT_EQ(dsp_->initializations, 1);
  // A different rate restarts playback: the stored rate becomes 44100, and a second DSP instance
  // is made at that rate.
  engine_->OnSampleRateChanged(44100);
  EXPECT_EQ(prefs_->m_SampleRate.load(), 44100);
  EXPECT_EQ(dsp_->initializations, 2);
  EXPECT_EQ(dsp_->lastRate, 44100u);
}

TEST_F(Playback, VirtualRateChangeMovesTheRenderDevice) {
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  // The render device follows the virtual device to 96000 Hz.
  engine_->OnSampleRateChangedOfKeltoVirtualDevice(96000);
  EXPECT_EQ(KCUtils::GetSampleRate(speakers_), 96000);
  // A rate that could not be read changes nothing.
  engine_->OnSampleRateChangedOfKeltoVirtualDevice(0);
  EXPECT_EQ(KCUtils::GetSampleRate(speakers_), 96000);

  // A device that refuses the rate keeps playing at its own.
  prefs_->SetDeviceName("Fixed DAC", true);
  ASSERT_EQ(engine_->RestartPlayback(), 0);
  // Fixed DAC offers only 48000 Hz.
  engine_->OnSampleRateChangedOfKeltoVirtualDevice(96000);
  EXPECT_EQ(KCUtils::GetSampleRate(usb_), 48000);
  EXPECT_TRUE(engine_->IsPlaying());
}

TEST_F(Playback, DefaultDeviceIsTakenBackOnlyWhenAsked) {
  // Without m_AlwaysSetVirtaulDeviceAsDefault the system default stays on the speakers.
  engine_->OnDefaultDeviceChanged(speakers_);
  EXPECT_EQ(KCUtils::GetDeviceID(""), speakers_);
  prefs_->m_AlwaysSetVirtaulDeviceAsDefault.store(true);
  // With the flag set, the same notification makes the virtual device the default again, and
  // playback goes on.
  engine_->OnDefaultDeviceChanged(speakers_);
  EXPECT_EQ(KCUtils::GetDeviceID(""), virtual_);
  EXPECT_TRUE(engine_->IsPlaying());
}

TEST_F(Playback, CaptureOpensANewFileInTheCaptureFolderEachTime) {
  EXPECT_EQ(engine_->SetRecordToFile(true), 0);
  EXPECT_EQ(recorder_->opens, 1);
  // The path must start with the capture folder, and the folder must exist afterwards.
  EXPECT_EQ(recorder_->path.rfind(KCRecordAudio::CaptureFolder(), 0), 0u) << recorder_->path;
  EXPECT_TRUE(recorder_->path.ends_with(".wav"));
  EXPECT_TRUE(std::filesystem::is_directory(KCRecordAudio::CaptureFolder()));
  // mode and format must equal the exact values the engine passes; the file is stereo at the
  // current 48000 Hz.
  EXPECT_EQ(recorder_->mode, 0x20);
  EXPECT_EQ(recorder_->format, 0x10006);
  EXPECT_EQ(recorder_->channels, 2);
  EXPECT_EQ(recorder_->rate, 48000);
  // Asking again while capturing closes the open file and opens a new one.
  EXPECT_EQ(engine_->SetRecordToFile(true), 0);
  EXPECT_EQ(recorder_->closes, 1);
  EXPECT_EQ(recorder_->opens, 2);
  // Turning capture off only closes the file.
  EXPECT_EQ(engine_->SetRecordToFile(false), 0);
  EXPECT_EQ(recorder_->closes, 2);
  EXPECT_EQ(recorder_->opens, 2);
}

}  // namespace
