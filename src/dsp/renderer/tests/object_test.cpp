// The renderer object and its C interface: creation, formats, state resets,
// the empty exports and the two-bank hand-over between control and audio
// threads.
#include "AmbisonicsV2ParamIds.h"
#include "renderer_test_util.h"

#include "testsupport.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace kelto::test::renderer;

TEST(RendererObject, InitCapsInputsAtEight) {
  auto r = makeRenderer(48000, 10, 2);
  ASSERT_TRUE(r);
  // A request for 10 inputs is capped to 8, and the bank's format follows the object.
  EXPECT_EQ(r->m_nNumInChans, 8);
  EXPECT_EQ(currentBank(*r).numInputs, 8);
  EXPECT_EQ(currentBank(*r).numOutputs, 2);
  EXPECT_EQ(currentBank(*r).sampleRate, 48000.0f);
}

TEST(RendererObject, InputCountsAreClampedToOneToEight) {
  // 0 becomes 1, -3 keeps 1, and 12 becomes 8; the bank tracks the clamped value.
  auto r = makeRenderer(48000, 0, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_nNumInChans, 1);
  r->SetNumInChans(-3);
  EXPECT_EQ(r->m_nNumInChans, 1);
  r->SetNumInChans(12);
  EXPECT_EQ(r->m_nNumInChans, 8);
  EXPECT_EQ(currentBank(*r).numInputs, 8);
}

TEST(RendererObject, InitLeavesAFadeRequestAndTheCalibrationInForce) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  const cCoefs<float>& b = currentBank(*r);
  EXPECT_EQ(b.fadeMode, 0);
  EXPECT_EQ(b.fadeToggle, 1);
  EXPECT_EQ(b.bypassValue, 0);
  EXPECT_TRUE(sameRotation(b.sensorOrientation, CQuaternion(1, 0, 0, 0), 0.0f));
  // Preset 3 uses the camera; its zero pose is the identity rotation, written
  // with w = -1, at the auto-calibration position.
  EXPECT_EQ(b.sensorType, 1);
  EXPECT_EQ(b.zeroPose[0], -1.0f);
  EXPECT_EQ(b.zeroPose[5], -0.7f);
  EXPECT_EQ(r->m_bCalibrationValid, 1);
  // exp(-1/240) ≈ 0.99584; the next check makes the up step its reciprocal, ≈ 1.00418.
  EXPECT_FLOAT_EQ(r->m_fXfadeStepDown, static_cast<float>(std::exp(-1.0 / 240.0)));
  EXPECT_FLOAT_EQ(r->m_fXfadeStepDown * r->m_fXfadeStepUp, 1.0f);
}

TEST(RendererObject, NullHandleIsHarmlessEverywhere) {
  // Every C entry point is called with a null handle; the getters must return 0.
  AMBISONICS_HANDLE h = nullptr;
  HeadTrackingData_t rec{};
  float buf[16] = {};
  AmbisonicsRelease(h);
  AmbisonicsInitStatesOnly(h);
  AmbisonicsProcessAudio(h, buf, buf, 1, buf);
  AmbisonicsProcessAudioSmoothBypass(h, buf, buf, 1, buf);
  AmbisonicsProcessHeadDataOnly(h, buf);
  AmbisonicsSetParam(h, AmbiParam::kGain, 1.0f);
  EXPECT_EQ(AmbisonicsGetParam(h, AmbiParam::kGain), 0.0f);
  AmbisonicsUpdateAlg(h);
  AmbisonicsSetPresetIndex(h, 1);
  AmbisonicsSetByPassValue(h, 1);
  AmbisonicsInputChannelMute(h, 0, 1);
  AmbisonicsSurroundInputChannelMute(h, 0, 1);
  AmbisonicsCalibSensor(h);
  AmbisonicsCalibSensorSmooth(h);
  EXPECT_EQ(AmbisonicsGetTrackerUpdateRate(h), 0.0f);
  AmbisonicsGetHeadTrackingMeters(h, &rec);
  AmbisonicsGetCalibrationData(h, &rec);
  AmbisonicsSetCalibrationData(h, &rec);
  AmbisonicsAutoWriteCalibrationDataToSharedMem(h, &rec, true);
  AmbisonicsSetNumInChans(h, 6);
  AmbisonicsSetNumOutChans(h, 2);
  AmbisonicsSetAutoCalibrationOnOff(h, true);
  AmbisonicsSetSensorType(h, 0);
  AmbisonicsSetSampleRate(h, 44100);
  AmbisonicsSelectSensorOrientation(h, 1, true);
  AmbisonicsFadeIn(h);
  AmbisonicsFadeOut(h);
}

TEST(RendererObject, DegenerateFormatsDoNotCrash) {
  // A zero rate, negative rate and counts, zero outputs, and a 1 Hz rate with eight outputs.
  const int formats[][3] = {{0, 2, 2}, {-48000, 0, -2}, {192000, 8, 0}, {1, 1, 8}};
  for (const auto& f : formats) {
    auto r = makeRenderer(f[0], f[1], f[2]);
    ASSERT_TRUE(r);
    std::vector<float> in(64 * 8, 0.5f), out(64 * 8, 0.0f);
    HeadTrackingData_t h = yawRecord(0.3f);
    // Zero and negative frame counts as well as real ones.
    for (int frames : {0, 1, 64, -5}) {
      AmbisonicsProcessAudio(r.get(), in.data(), out.data(), frames, h.data);
      AmbisonicsProcessAudioSmoothBypass(r.get(), in.data(), out.data(), frames, h.data);
    }
    // Null buffers and a null head record with a nonzero frame count.
    AmbisonicsProcessAudio(r.get(), nullptr, nullptr, 64, nullptr);
    AmbisonicsProcessAudioSmoothBypass(r.get(), nullptr, nullptr, 64, nullptr);
  }
}

// The object's bytes, both banks with their side blocks and the heap blocks.
std::vector<unsigned char> snapshot(const CAmbisonicsV2& r) {
  // Starts with the object's raw bytes (padding and pointers included), then appends each heap
  // block. 256 bytes of lane gains match two banks of 32 floats, indexed bank * 32.
  std::vector<unsigned char> s(reinterpret_cast<const unsigned char*>(&r),
                               reinterpret_cast<const unsigned char*>(&r) + sizeof(r));
  auto add = [&s](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    s.insert(s.end(), b, b + n);
  };
  add(r.m_pLaneGains, 256);
  add(r.m_pHistory, sizeof(float) * 8 * kAmbiHistoryLength);
  add(r.m_pReflectionFeed, sizeof(float) * 2 * kAmbiHistoryLength);
  add(r.m_pShadowStates, 512);
  add(r.m_pDoubleStates, 320);
  return s;
}

TEST(RendererObject, EmptyExportsChangeNothing) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  float data[32];
  for (int i = 0; i < 32; ++i) data[i] = static_cast<float>(i) * 0.25f;
  const auto before = snapshot(*r);
  AMBISONICS_HANDLE h = r.get();
  AmbisonicsSetReferenceOrientationData(h, data);
  AmbisonicsSetHeadOrientationData(h, data);
  AmbisonicsSetReferenceAccelData(h, data);
  AmbisonicsSetReferenceGyroData(h, data);
  AmbisonicsSetReferenceMagData(h, data);
  AmbisonicsSetMovingReferenceAlgParams(h, data, 32);
  AmbisonicsDoMovingReferenceAlg(h);
  AmbisonicsGetMovingReferenceAlgFeatures(h, data, 32);
  AmbisonicsSetNumSamples(h, 512);
  // Any byte changed in the object or its blocks fails this.
  EXPECT_TRUE(before == snapshot(*r));
  // The getter must not write into the caller's buffer either.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(data[i], static_cast<float>(i) * 0.25f);
}

TEST(RendererObject, MoreInputsClearTheirHistoryRows) {
  auto r = makeRenderer(48000, 2, 2);
  ASSERT_TRUE(r);
  // All eight history rows are filled, so only rows that the input change clears read zero.
  for (int i = 0; i < 8 * kAmbiHistoryLength; ++i) r->m_pHistory[i] = 0.5f;
  AmbisonicsSetNumInChans(r.get(), 6);
  EXPECT_EQ(r->m_nNumInChans, 6);
  for (int row = 0; row < 8; ++row) {
    // Going from 2 to 6 inputs clears rows 2..5 only; rows 0, 1, 6 and 7 keep their data. The
    // first and last sample of each row are checked.
    const float expected = (row >= 2 && row <= 5) ? 0.0f : 0.5f;
    const float* p = r->m_pHistory + static_cast<std::size_t>(row) * kAmbiHistoryLength;
    EXPECT_EQ(p[0], expected) << "row " << row;
    EXPECT_EQ(p[kAmbiHistoryLength - 1], expected) << "row " << row;
  }
}

TEST(RendererObject, StateResetRefusesDuringABlock) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  r->m_pShadowStates[3] = 1.0f;
  r->m_States.m_nNoDataCount = 17;
  // Between Pre and Post a block counts as running, and the state reset must leave everything
  // untouched.
  r->PreProcessDoubleBuffer();
  AmbisonicsInitStatesOnly(r.get());
  EXPECT_EQ(r->m_pShadowStates[3], 1.0f);
  EXPECT_EQ(r->m_States.m_nNoDataCount, 17);
  r->PostProcessDoubleBuffer();

  // Once the block has ended, the reset clears shadow states and the no-data count and requests a
  // fade.
  AmbisonicsInitStatesOnly(r.get());
  EXPECT_EQ(r->m_pShadowStates[3], 0.0f);
  EXPECT_EQ(r->m_States.m_nNoDataCount, 0);
  EXPECT_EQ(r->m_States.m_nFadeModeInForce, 1);
  EXPECT_EQ(r->m_States.m_bSmoothingStarted, 0);
}

TEST(RendererObject, StateResetKeepsParametersCalibrationAndPoseRing) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // Parameters, auto-calibration state, the pose ring and calibration validity must all survive
  // InitStatesOnly.
  r->SetParam(AmbiParam::kGain, -2.0f);
  r->m_States.m_AutoCalibState.pz = 0.25f;
  r->m_PoseRing[5].px = 0.5f;
  r->InitStatesOnly();
  EXPECT_EQ(r->GetParam(AmbiParam::kGain), -2.0f);
  EXPECT_EQ(r->m_States.m_AutoCalibState.pz, 0.25f);
  EXPECT_EQ(r->m_PoseRing[5].px, 0.5f);
  EXPECT_EQ(r->m_bCalibrationValid, 1);
}

// ---- hand-over ---------------------------------------------------------------

struct WaitCounter {
  // Counts calls to the publish wait callback; onCall lets a test act as the audio thread at a
  // chosen call number.
  int calls = 0;
  std::function<void(int)> onCall;
  static void wait(void* context) {
    // The context pointer passed with the callback is this counter.
    auto* self = static_cast<WaitCounter*>(context);
    ++self->calls;
    if (self->onCall) self->onCall(self->calls);
  }
};

TEST(RendererHandOver, SetterReturnsWithoutWaitingWhenNoBlockRuns) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  WaitCounter counter;
  r->SetPublishWaitFunction(&WaitCounter::wait, &counter);
  r->SetParam(AmbiParam::kGain, -6.0f);
  r->SetPresetIndex(2);
  r->CalibrateSensorSmooth();
  r->SetSampleRate(44100);
  // With no block running, no setter waits at all, and the pending bank is already current.
  EXPECT_EQ(counter.calls, 0);
  EXPECT_EQ(r->m_nPendingBank.load(), r->m_nCurrentBank.load());
}

// A setter that publishes during a block waits until the audio thread starts
// its next block (which takes the bank), not longer.
TEST(RendererHandOver, SetterDuringABlockReturnsAtTheNextBlockStart) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  WaitCounter counter;
  counter.onCall = [&r](int call) {
    // The first two waits see the block still running; the third ends it and starts the next,
    // which takes the published bank.
    if (call == 3) {  // the running block ends and the next one starts
      r->PostProcessDoubleBuffer();
      r->PreProcessDoubleBuffer();
    }
  };
  r->SetPublishWaitFunction(&WaitCounter::wait, &counter);
  r->PreProcessDoubleBuffer();
  const int before = r->m_nCurrentBank.load();
  r->SetParam(AmbiParam::kGain, -6.0f);
  // The setter returns right after the wait on which the next block began, not later.
  EXPECT_EQ(counter.calls, 3);
  EXPECT_NE(r->m_nCurrentBank.load(), before);
  // -6 dB gives 10^(-6/20) = 10^-0.3 ≈ 0.501.
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, -0.3)));
  r->PostProcessDoubleBuffer();
}

TEST(RendererHandOver, SetterReturnsWhenTheBlockEnds) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  WaitCounter counter;
  counter.onCall = [&r](int call) {
    // Ending the block on the second wait releases the setter, without a new block starting.
    if (call == 2) r->PostProcessDoubleBuffer();
  };
  r->SetPublishWaitFunction(&WaitCounter::wait, &counter);
  r->PreProcessDoubleBuffer();
  r->SetParam(AmbiParam::kBypassGainDb, 6.0f);
  EXPECT_EQ(counter.calls, 2);
  // The next block takes the published bank.
  r->PreProcessDoubleBuffer();
  // 6 dB gives 10^(6/20) = 10^0.3 ≈ 1.995.
  EXPECT_FLOAT_EQ(currentBank(*r).bypassGain, static_cast<float>(std::pow(10.0, 0.3)));
  r->PostProcessDoubleBuffer();
}

// A real audio thread runs blocks while the control thread sets the output
// gain again and again: every block must see one consistent bank (gain and
// bypass gain written by the same setter call pair), and every setter returns.
TEST(RendererHandOver, ConcurrentBlocksAlwaysSeeAPublishedBank) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::atomic<int> inconsistent{0};
  std::thread audio([&] {
    while (!stop.load()) {
      r->PreProcessDoubleBuffer();
      const cCoefs<float>& b = currentBank(*r);
      // The gain is read twice, 300 µs apart, within one block; any change means the bank was
      // written under a running block.
      const float gain = b.outputGainTarget;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (b.outputGainTarget != gain) inconsistent.fetch_add(1);
      r->PostProcessDoubleBuffer();
      blocks.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // 200 setter calls with gains from 0 to -9.95 dB, racing the audio thread; then it waits until
  // at least five blocks have run before stopping.
  for (int i = 0; i < 200; ++i) r->SetParam(AmbiParam::kGain, -0.05f * static_cast<float>(i));
  while (blocks.load() < 5) std::this_thread::yield();
  stop.store(true);
  audio.join();
  EXPECT_EQ(inconsistent.load(), 0);
  // The last setter's -9.95 dB gives 10^(-0.4975) ≈ 0.318, which must be the bank in force at the
  // end.
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, 0.05 * -0.05 * 199)));
}

TEST(RendererHandOver, PublishingCopiesBankAndSideBlockForTheNextSetter) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // SwitchCoefs moves the prepare index to the other bank and copies both the bank and its
  // lane-gain side block, so the next setter starts from these values.
  const int prepare = r->m_nPrepareBank.load();
  r->m_pLaneGains[prepare * 32 + 7] = 0.75f;
  r->m_Coefs[prepare].outputGainTarget = 0.5f;
  r->SwitchCoefs();
  const int now = r->m_nPrepareBank.load();
  EXPECT_NE(now, prepare);
  EXPECT_EQ(r->m_pLaneGains[now * 32 + 7], 0.75f);
  EXPECT_EQ(r->m_Coefs[now].outputGainTarget, 0.5f);
}

// ---- allocation failure --------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELTO_ADDRESS_SPACE_LIMIT_USABLE 0
#else
// Sanitizer builds reserve large address ranges, so a tight address-space cap could not isolate
// the renderer's allocations; those builds skip the test.
#define KELTO_ADDRESS_SPACE_LIMIT_USABLE 1
#endif

// Runs in a freshly started copy of this test program, whose heap holds no
// freed memory that the renderer's blocks could reuse: with the address space
// capped just above what the process uses, the blocks cannot be had.
TEST(RendererObject, InitReturnsNullWhenMemoryRunsOut) {
  if (!KELTO_ADDRESS_SPACE_LIMIT_USABLE) GTEST_SKIP() << "sanitizers reserve the address space";
  constexpr const char* kChildMark = "KELTO_RENDERER_OOM_CHILD";
  // The environment mark identifies the child run.
  if (std::getenv(kChildMark)) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // The first field of /proc/self/statm is the total program size in pages; the cap allows that
    // plus 256 KiB. Failure to set it exits with 2, distinct from the result codes.
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 10);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    AMBISONICS_HANDLE h = AmbisonicsInit(48000, 2, 2);
    // Exit code 0 means Init returned null and 1 means it succeeded; _Exit skips test-framework
    // teardown.
    std::_Exit(h == nullptr ? 0 : 1);
  }
  const int status = kelto::test::runInChild([kChildMark] {
    setenv(kChildMark, "1", 1);
    char filter[] = "--gtest_filter=RendererObject.InitReturnsNullWhenMemoryRunsOut";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    // execv replaces the child with this test program, filtered to this one test; the 3 is
    // returned only if execv itself fails.
    execv(self, argv);
    return 3;
  });
  // Only the child's exit 0, meaning Init returned null under the cap, passes.
  EXPECT_EQ(status, 0);
}

}  // namespace
