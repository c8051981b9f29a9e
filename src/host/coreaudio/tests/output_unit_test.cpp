/*
 * Tests the HAL output unit against the simulated audio system. Device I/O cycles are advanced by
 * hand through runSimIOCycles, except in the two real-time tests. Each test adds a device and
 * builds a unit with makeUnit, using a 2-channel float client format and a render callback. It
 * then starts the unit and checks what the device got: captured samples, a WAV file, running state
 * or overload notices. The Ramp callback writes predictable samples and records calls and
 * timestamps so checks can be exact. The fixture resets the simulation around each test and drops
 * the unit before restoring real-time pacing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "audio_hal.h"
#include "output_unit.h"
#include "testsupport.h"

using namespace kelto::host::hal;

namespace {

// Writes a ramp: sample value = frame index of the whole run * 10 + channel.
struct Ramp {
  // calls and lastFrames are atomic because in real-time pacing the device thread writes them
  // while the test thread polls.
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> lastFrames{0};
  // Counts frames across all calls, so the ramp continues from one cycle to the next instead of
  // restarting at zero.
  std::uint64_t frameCounter = 0;
  double lastSampleTime = -1.0;
  // Cleared for good once any call sees a sample time not greater than the previous one.
  bool sampleTimesAdvance = true;
  // When set, the third call stops this unit from inside the callback.
  OutputUnit* stopAtCall3 = nullptr;
};

OSStatus rampProc(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, std::uint32_t,
                  std::uint32_t frames, AudioBufferList* data) {
  auto* r = static_cast<Ramp*>(refCon);
  // lastSampleTime starts at -1, so a first call at time 0 or later never clears the flag.
  if (ts->sampleTime <= r->lastSampleTime) r->sampleTimesAdvance = false;
  r->lastSampleTime = ts->sampleTime;
  for (std::uint32_t b = 0; b < data->numberBuffers; ++b) {
    auto* s = static_cast<float*>(data->buffers[b].data);
    const std::uint32_t ch = data->buffers[b].numberChannels;
    // Buffers are interleaved, with frame f, channel c at f*ch + c. For example, frame 5, channel
    // 1 of the second 64-frame cycle holds (64+5)*10+1 = 691.
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < ch; ++c) s[f * ch + c] = static_cast<float>((r->frameCounter + f) * 10 + c);
  }
  r->frameCounter += frames;
  r->lastFrames = frames;
  // The count is bumped before the comparison, so the stop is issued during the third call.
  if (++r->calls == 3 && r->stopAtCall3) r->stopAtCall3->stop();
  return 0;
}

class OutputUnitTest : public ::testing::Test {
 protected:
  // With manual pacing, no cycle runs until a test calls runSimIOCycles.
  void SetUp() override {
    resetSim();
    setSimIOPacing(SimIOPacing::manual);
  }
  // The unit is destroyed first, while its device and the simulation still exist.
  void TearDown() override {
    unit.reset();
    setSimIOPacing(SimIOPacing::realTime);
    resetSim();
  }

  // A configured, initialised unit on `device` with a 2-channel client format.
  void makeUnit(ObjectID device, Ramp* ramp) {
    // The client format takes the device side's sample rate, so the client and device rates match.
    const AudioComponent* c =
        findComponent(nullptr, {kComponentTypeOutput, kComponentSubTypeHALOutput, kComponentManufacturerApple});
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(OutputUnit::create(c, &unit), 0);
    ASSERT_EQ(unit->setEnableIO(kUnitScopeOutput, 0, 1), 0);
    ASSERT_EQ(unit->setCurrentDevice(device), 0);
    StreamFormat deviceSide;
    ASSERT_EQ(unit->getStreamFormat(kUnitScopeOutput, 0, &deviceSide), 0);
    ASSERT_EQ(unit->setStreamFormat(kUnitScopeInput, 0, floatStreamFormat(deviceSide.sampleRate, 2)), 0);
    ASSERT_EQ(unit->setRenderCallback(kUnitScopeInput, 0, {rampProc, ramp}), 0);
    ASSERT_EQ(unit->initialize(), 0);
  }

  std::unique_ptr<OutputUnit> unit;
};

}  // namespace

TEST_F(OutputUnitTest, PlaysTheCallbacksFramesMappedOntoTheDeviceChannels) {
  const ObjectID dev = sim().addOutputDevice("Surround", {.outputChannels = 4, .bufferFrames = 64});
  ASSERT_TRUE(setSimDeviceSink(dev, {SimSink::Kind::memory, "", 1000}));
  Ramp ramp;
  makeUnit(dev, &ramp);
  ASSERT_EQ(unit->start(), 0);
  EXPECT_EQ(runSimIOCycles(dev, 3), 3u);
  EXPECT_EQ(ramp.calls.load(), 3);
  EXPECT_EQ(ramp.lastFrames.load(), 64u);
  EXPECT_TRUE(ramp.sampleTimesAdvance);
  const std::vector<float> out = simCapturedFrames(dev);
  // 3 cycles of 64 frames on 4 device channels make 768 samples.
  ASSERT_EQ(out.size(), 3u * 64 * 4);
  for (std::size_t f = 0; f < 3 * 64; ++f) {
    // The client's 2 channels land on device channels 0 and 1, so frame 70 must read 700 and 701.
    EXPECT_EQ(out[f * 4 + 0], static_cast<float>(f * 10));
    EXPECT_EQ(out[f * 4 + 1], static_cast<float>(f * 10 + 1));
    EXPECT_EQ(out[f * 4 + 2], 0.0f);  // no client channel there
    EXPECT_EQ(out[f * 4 + 3], 0.0f);
  }
}

TEST_F(OutputUnitTest, TheIOCycleAllocatesNothingOnItsOwn) {
  const ObjectID dev = sim().addOutputDevice("Phones", {.outputChannels = 8});
  Ramp ramp;
  makeUnit(dev, &ramp);
  ASSERT_EQ(unit->start(), 0);
  // The two warm-up cycles run outside the guard, so allocation done on first use is not counted.
  ASSERT_EQ(runSimIOCycles(dev, 2), 2u);  // warm-up
  std::size_t allocations = 0;
  {
    kelto::test::AllocationGuard guard;
    runSimIOCycles(dev, 20);
    allocations = guard.count();
  }
  EXPECT_EQ(allocations, 0u);
  // 2 warm-up cycles plus 20 guarded ones, with one callback each.
  EXPECT_EQ(ramp.calls.load(), 22);
}

TEST_F(OutputUnitTest, RunningStateFollowsStartAndStop) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  Ramp ramp;
  makeUnit(dev, &ramp);
  // 9 is neither 0 nor 1, so a getUInt32 that wrote nothing would fail the check.
  std::uint32_t running = 9;
  ASSERT_EQ(unit->start(), 0);
  EXPECT_TRUE(unit->isRunning());
  ASSERT_EQ(getUInt32(dev, {kPropDeviceIsRunningSomewhere, kScopeGlobal, 0}, &running), Status::ok);
  EXPECT_EQ(running, 1u);
  ASSERT_EQ(unit->stop(), 0);
  EXPECT_FALSE(unit->isRunning());
  ASSERT_EQ(getUInt32(dev, {kPropDeviceIsRunning, kScopeGlobal, 0}, &running), Status::ok);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(runSimIOCycles(dev, 2), 0u);  // nobody plays: no cycle, no callback
  EXPECT_EQ(ramp.calls.load(), 0);
}

TEST_F(OutputUnitTest, RefusesWhatTheUnitCannotDo) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  const ObjectID mic = sim().addInputDevice("Mic", 1);
  const AudioComponent* c = findComponent(nullptr, {kComponentTypeOutput, kComponentSubTypeHALOutput, 0});
  ASSERT_EQ(OutputUnit::create(c, &unit), 0);
  // Starting before initialize is refused.
  EXPECT_EQ(unit->start(), kAudioUnitErr_Uninitialized);
  EXPECT_EQ(unit->setCurrentDevice(mic), kAudioUnitErr_InvalidPropertyValue);
  // 4242 names no object in this simulation.
  EXPECT_EQ(unit->setCurrentDevice(4242), kAudioUnitErr_InvalidPropertyValue);
  ASSERT_EQ(unit->setCurrentDevice(dev), 0);
  StreamFormat nonInterleaved = floatStreamFormat(48000, 2);
  nonInterleaved.formatFlags |= kFormatFlagIsNonInterleaved;
  StreamFormat wrongBytes = floatStreamFormat(48000, 2);
  // Two float channels need 8 bytes per frame, so 4 contradicts the rest of the format.
  wrongBytes.bytesPerFrame = 4;
  EXPECT_EQ(unit->setStreamFormat(kUnitScopeInput, 0, nonInterleaved), kAudioUnitErr_FormatNotSupported);
  EXPECT_EQ(unit->setStreamFormat(kUnitScopeInput, 0, wrongBytes), kAudioUnitErr_FormatNotSupported);
  // The output scope holds the device-side format, which the unit reports but will not take.
  EXPECT_EQ(unit->setStreamFormat(kUnitScopeOutput, 0, floatStreamFormat(48000, 2)), kAudioUnitErr_PropertyNotWritable);
  EXPECT_EQ(unit->setStreamFormat(kUnitScopeInput, 1, floatStreamFormat(48000, 2)), kAudioUnitErr_InvalidElement);
  EXPECT_EQ(unit->setRenderQuality(128), kAudioUnitErr_InvalidPropertyValue);
  // The device's buffer range applies; a refused size leaves the old one.
  EXPECT_EQ(unit->setBufferFrameSize(0), static_cast<OSStatus>(Status::badValue));
  std::uint32_t frames = 0;
  ASSERT_EQ(unit->getBufferFrameSize(&frames), 0);
  // 512 is what a device added with default options reports, left unchanged by the refused 0.
  EXPECT_EQ(frames, 512u);
  ASSERT_EQ(unit->setBufferFrameSize(256), 0);
  ASSERT_EQ(unit->getBufferFrameSize(&frames), 0);
  EXPECT_EQ(frames, 256u);
  ASSERT_EQ(unit->initialize(), 0);
  ASSERT_EQ(unit->start(), 0);
  // Once running, the render callback cannot be replaced.
  EXPECT_EQ(unit->setRenderCallback(kUnitScopeInput, 0, {}), kAudioUnitErr_CannotDoInCurrentContext);
}

TEST_F(OutputUnitTest, StopFromInsideTheCallbackTakesEffectAfterIt) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  Ramp ramp;
  makeUnit(dev, &ramp);
  ramp.stopAtCall3 = unit.get();
  ASSERT_EQ(unit->start(), 0);
  // Five cycles are asked for but only three run, because the stop inside the third call ends the
  // device's cycles.
  EXPECT_EQ(runSimIOCycles(dev, 5), 3u);
  EXPECT_EQ(ramp.calls.load(), 3);
  EXPECT_FALSE(unit->isRunning());
}

TEST_F(OutputUnitTest, WavSinkHoldsAFloatFileOfWhatWasPlayed) {
  kelto::test::TempDir dir;
  const std::string path = dir.path() + "/out.wav";
  const ObjectID dev = sim().addOutputDevice("Phones", {.sampleRate = 44100.0, .bufferFrames = 32});
  ASSERT_TRUE(setSimDeviceSink(dev, {SimSink::Kind::wav, path}));
  std::string error;
  // A failed sink change must name the bad path in error. The good path is then set again before
  // playing.
  EXPECT_FALSE(setSimDeviceSink(dev, {SimSink::Kind::wav, dir.path() + "/no/such/dir.wav"}, &error));
  EXPECT_NE(error.find("no/such"), std::string::npos);
  ASSERT_TRUE(setSimDeviceSink(dev, {SimSink::Kind::wav, path}));
  Ramp ramp;
  makeUnit(dev, &ramp);
  ASSERT_EQ(unit->start(), 0);
  ASSERT_EQ(runSimIOCycles(dev, 4), 4u);
  unit->stop();

  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The 16 spare bytes let the read show that the file ends right after the 44-byte header and 4
  // cycles × 32 frames × 2 channels × 4 bytes = 1024 data bytes.
  std::vector<unsigned char> bytes(44 + 4 * 32 * 2 * 4 + 16);
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  ASSERT_EQ(n, 44u + 4 * 32 * 2 * 4);
  // Reads a little-endian 32-bit field, the byte order WAV headers use.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  };
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  // The RIFF size counts everything after its own 8 bytes: 36 more header bytes plus the 1024 data
  // bytes.
  EXPECT_EQ(u32(4), 36u + 4 * 32 * 2 * 4);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(bytes[20], 3);  // IEEE float
  EXPECT_EQ(bytes[22], 2);  // channels
  EXPECT_EQ(u32(24), 44100u);
  // Bits per sample, 32 for float samples.
  EXPECT_EQ(bytes[34], 32);
  EXPECT_EQ(u32(40), 4u * 32 * 2 * 4);
  float last = 0;
  std::memcpy(&last, bytes.data() + n - 4, 4);
  // The last sample is frame 127, channel 1: 127*10+1 = 1271.
  EXPECT_EQ(last, static_cast<float>((4 * 32 - 1) * 10 + 1));
}

// Real-time pacing: what matters is that the device thread drives the
// callback by itself and that stop() ends it; no timing is asserted.
TEST_F(OutputUnitTest, RealTimeDeviceThreadDrivesTheCallbackUntilStopped) {
  setSimIOPacing(SimIOPacing::realTime);
  const ObjectID dev = sim().addOutputDevice("Phones", {.bufferFrames = 64});
  Ramp ramp;
  makeUnit(dev, &ramp);
  ASSERT_EQ(unit->start(), 0);
  // The 20-second deadline only keeps a stuck device thread from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ramp.calls.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ramp.calls.load(), 5);
  unit->stop();
  const int after = ramp.calls.load();
  // After stop returns, the count must not move during 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ramp.calls.load(), after);
}

namespace {
struct Overloads {
  std::atomic<int> count{0};
};
void overloadListener(ObjectID, std::uint32_t, const PropertyAddress*, void* c) { ++static_cast<Overloads*>(c)->count; }
OSStatus slowProc(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, std::uint32_t, std::uint32_t,
                  AudioBufferList*) {
  ++static_cast<Ramp*>(refCon)->calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // 5 ms against a 0.33 ms buffer
  return 0;
}
}  // namespace

TEST_F(OutputUnitTest, RealTimeDeviceReportsOverloadsAndEndsWhenTheDeviceGoes) {
  setSimIOPacing(SimIOPacing::realTime);
  // 16-frame buffers make each 5 ms callback far longer than one buffer period, which produces
  // overload notices.
  const ObjectID dev = sim().addOutputDevice("Phones", {.bufferFrames = 16});
  Overloads o;
  ASSERT_EQ(addPropertyListener(dev, {kPropProcessorOverload, kScopeGlobal, kElementMain}, overloadListener, &o),
            Status::ok);
  Ramp ramp;
  makeUnit(dev, &ramp);
  ASSERT_EQ(unit->setRenderCallback(kUnitScopeInput, 0, {slowProc, &ramp}), 0);
  ASSERT_EQ(unit->start(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (o.count.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(o.count.load(), 2);
  // Removing the device while it plays must stop the unit with no call to stop(), and a later
  // stop() still succeeds.
  sim().removeDevice(dev);
  while (unit->isRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(unit->isRunning());
  EXPECT_EQ(unit->stop(), 0);
  EXPECT_NE(unit->start(), 0);  // the device is gone
}
