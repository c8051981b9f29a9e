// The renderer's effect-chain adapter: bypass fold-down and cross-fade timing,
// long blocks, the head-pose block (attach, live record, calibration record),
// format changes, preset changes and the allocation-free audio path.
#include "AmbisonicsV2ParamIds.h"
#include "adapter_chain.h"
#include "renderer_test_util.h"

#include "AmbisonicsV2Presets.h"
#include "paths.h"
#include "testsupport.h"

#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace kelto::test::renderer;

constexpr float kFs = 48000.0f;
constexpr double kFsD = 48000.0;

// The adapter's handle points at the renderer object itself, so tests can read its internal state
// directly.
CAmbisonicsV2& rendererOf(const CQuorAmbisnoicsV2& a) { return *static_cast<CAmbisonicsV2*>(a.RendererHandle()); }

std::vector<float> noise(int frames, int channels, std::uint32_t seed) {
  // The sample count is multiplied in size_t, so large frame and channel counts cannot overflow
  // int.
  return kelto::test::whiteNoise(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels), seed, 0.5);
}

// The 5.1 fold-down written out: L = in0 + in4 + c, R = in1 + in5 + c.
void foldSixToStereo(const float* f, float& l, float& r) {
  // The same arithmetic as FoldDownFrame (centre product in double, rounded to float before the
  // sums), so the tests can compare with exact equality.
  const float c = static_cast<float>(0.7071067811865476 * static_cast<double>(f[2]));
  l = f[0] + f[4] + c;
  r = f[1] + f[5] + c;
}

// Stores the record in the segment's live slot the way another process writing poses would; the
// next block copies it.
void writeLive(CQuorAmbisnoicsV2& a, const HeadTrackingData_t& record) {
  ASSERT_TRUE(a.IsSharedMemoryOpen());
  a.SharedData()->live = record;
}

using AdapterTest = SharedMemoryCleanup;

// ---- bypass fold-down ------------------------------------------------------------------

TEST_F(AdapterTest, BypassFoldsEveryInputCountDownToStereo) {
  struct Case {
    int inputs, outputs;
    std::vector<float> frame;
    float left, right;
  };
  // Worked case for 6 inputs: c = 4 × 0.70710678 = 2.828427, L = 1 + 8 + c = 11.828427 and R = 2 +
  // 16 + c = 20.828427; the 100 in slot 3 (LFE) never appears. With 8 inputs, 32 and 64 are added
  // on: 43.828427 and 84.828427.
  const Case cases[] = {
      {6, 2, {1, 2, 4, 100, 8, 16}, 11.828427f, 20.828427f},  // the LFE is dropped
      {8, 2, {1, 2, 4, 100, 8, 16, 32, 64}, 43.828427f, 84.828427f},
      {2, 2, {3, -5}, 3.0f, -5.0f},
      {6, 4, {1, 2, 4, 100, 8, 16}, 11.828427f, 20.828427f},
      {1, 2, {2}, 1.4142135f, 1.4142135f},
      {3, 2, {1, 2, 4}, 3.828427f, 4.828427f},
      {4, 2, {1, 2, 4, 100}, 3.828427f, 4.828427f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inputs << " inputs, " << c.outputs << " outputs");
    CQuorAmbisnoicsV2 a;
    a.Init(kFs, c.inputs, c.outputs, kInitFirst);
    a.SetNumSamplesPerBuffer(16);
    // Outputs are pre-filled with -1, so a zero in channels 2 and up proves they were written, not
    // just left alone.
    std::vector<float> in, out(static_cast<std::size_t>(16 * c.outputs), -1.0f);
    for (int n = 0; n < 16; ++n) in.insert(in.end(), c.frame.begin(), c.frame.end());
    // Called directly, without the chain, so no cross-fade is involved and every frame is the
    // plain fold-down.
    a.processByPass(in.data(), out.data());
    for (int n = 0; n < 16; ++n) {
      const float* o = &out[static_cast<std::size_t>(n * c.outputs)];
      EXPECT_FLOAT_EQ(o[0], c.left);
      EXPECT_FLOAT_EQ(o[1], c.right);
      for (int ch = 2; ch < c.outputs; ++ch) EXPECT_EQ(o[ch], 0.0f);
    }
  }
}

// Frames a cross-fade with this multiplier takes from g to its end, counting
// the frame in which it ends (the base class's arithmetic).
int fadeFrames(float g, float multiplier) {
  // Applies the multiplier once per frame until the gain would leave [kXfadeGainMin, 1]; the frame
  // that leaves the range is counted too.
  for (int frames = 1;; ++frames) {
    const float next = g * multiplier;
    if (next > 1.0f || next < CQuorBaseClass::kXfadeGainMin) return frames;
    g = next;
  }
}

TEST_F(AdapterTest, SetByPassValueReachesTheDryFoldDownInAbout58ms) {
  constexpr int kFrames = 8;  // small blocks: the fade's end is seen to 8 frames
  CQuorAmbisnoicsV2 a;
  AdapterChain chain(a, kFs, 6, 2, kFrames);
  std::vector<float> out(kFrames * 2);
  std::uint32_t seed = 1;
  // 100 blocks of 8 frames let the fade-in started by the chain's activation finish; the two
  // asserts below check that it did.
  for (int b = 0; b < 100; ++b) {
    const auto in = noise(kFrames, 6, seed++);
    chain.Block(const_cast<float*>(in.data()), out.data());
  }
  ASSERT_EQ(a.XfadeGain(), 1.0f);
  ASSERT_FALSE(a.IsXfadeActive());

  // Counts whole blocks until the cross-fade stops, capped at 48000 frames (one second at 48 kHz),
  // so a fade that never ends fails rather than hangs.
  auto countFadeFrames = [&] {
    int frames = 0;
    do {
      auto in = noise(kFrames, 6, seed++);
      chain.Block(in.data(), out.data());
      frames += kFrames;
    } while (a.IsXfadeActive() && frames < 48000);
    return frames;
  };

  chain.SetBypass(1);
  ASSERT_TRUE(a.IsXfadeActive());
  const int expected = fadeFrames(1.0f, a.Step());
  const int toDry = countFadeFrames();
  // The fade is only seen to end at block boundaries, so the expected frame count is rounded up to
  // whole 8-frame blocks, e.g. 2785 would become (2785 + 7) / 8 × 8 = 2792.
  EXPECT_EQ(toDry, (expected + kFrames - 1) / kFrames * kFrames);
  const double ms = 1000.0 * expected / kFsD;
  EXPECT_NEAR(ms, 58.0, 1.0);
  RecordProperty("bypass_fade_frames", expected);
  std::printf("SetByPassValue(1): cross-fade ends after %d frames = %.2f ms at 48 kHz\n", expected, ms);
  // A finished fade to dry rests exactly at the lower gain limit.
  EXPECT_EQ(a.XfadeGain(), CQuorBaseClass::kXfadeGainMin);

  // From now on the output is the fold-down alone.
  auto in = noise(kFrames, 6, seed++);
  // Once the fade is over, the chain takes the processByPass path, so the output equals the
  // fold-down exactly.
  chain.Block(in.data(), out.data());
  for (int n = 0; n < kFrames; ++n) {
    float l, r;
    foldSixToStereo(&in[static_cast<std::size_t>(n * 6)], l, r);
    EXPECT_EQ(out[static_cast<std::size_t>(2 * n)], l);
    EXPECT_EQ(out[static_cast<std::size_t>(2 * n + 1)], r);
  }

  // Leaving bypass restarts the renderer from silence and fades back.
  ASSERT_GT(rendererOf(a).m_States.m_nHistoryWriteIdx, 0);
  chain.SetBypass(0);
  EXPECT_EQ(rendererOf(a).m_States.m_nHistoryWriteIdx, 0);
  const int toWet = countFadeFrames();
  // 1.5 ms instead of 1 ms because the count is rounded up to whole blocks and the fade back
  // starts from the lower gain limit.
  EXPECT_NEAR(1000.0 * toWet / kFsD, 58.0, 1.5);
  EXPECT_EQ(a.XfadeGain(), 1.0f);
}

TEST_F(AdapterTest, LeavingBypassWhenNotBypassedKeepsTheRendererRunning) {
  CQuorAmbisnoicsV2 a;
  AdapterChain chain(a, kFs, 2, 2, 256);
  auto in = noise(256, 2, 3);
  std::vector<float> out(512);
  for (int b = 0; b < 3; ++b) chain.Block(in.data(), out.data());
  const int written = rendererOf(a).m_States.m_nHistoryWriteIdx;
  ASSERT_GT(written, 0);
  // Bypass is already 0, so this hand-over must neither reset the renderer's history nor start a
  // cross-fade.
  chain.SetBypass(0);
  EXPECT_EQ(rendererOf(a).m_States.m_nHistoryWriteIdx, written);
  EXPECT_FALSE(a.IsXfadeActive());
}

// Through the adapter at the low device rates the service accepts: with the
// preset it starts on, the output stays finite and bounded.
TEST_F(AdapterTest, LowDeviceRatesRenderStably) {
  for (const float fs : {8000.0f, 16000.0f, 22050.0f}) {
    SCOPED_TRACE(fs);
    CQuorAmbisnoicsV2 a;
    AdapterChain chain(a, fs, 2, 2, 512);
    std::vector<float> out(1024);
    float peak = 0.0f;
    // Runs about one second of audio: 16 blocks of 512 frames at 8 kHz, 32 at 16 kHz and 44 at
    // 22.05 kHz.
    for (int b = 0; b * 512 < static_cast<int>(fs); ++b) {
      auto in = noise(512, 2, static_cast<std::uint32_t>(b + 1));
      chain.Block(in.data(), out.data());
      for (float v : out) {
        // A non-finite sample forces the peak to infinity, so the bound below fails rather than
        // NaN comparisons passing silently.
        peak = std::isfinite(v) ? std::max(peak, std::fabs(v)) : std::numeric_limits<float>::infinity();
      }
    }
    EXPECT_LT(peak, 10.0f);
  }
}

// Blocks longer than the dry block: the fade runs piece by piece and nothing is
// written past the dry block (the sanitizer build watches).
TEST_F(AdapterTest, LongBlocksCrossFadeInPieces) {
  // 5000 frames exceed kMaxDryFrames (1920), so each cross-faded block runs in pieces of 1920,
  // 1920 and 1160 frames.
  constexpr int kFrames = 5000;
  CQuorAmbisnoicsV2 a;
  AdapterChain chain(a, kFs, 6, 2, kFrames);
  auto in = noise(kFrames, 6, 9);
  std::vector<float> out(kFrames * 2);
  chain.Block(in.data(), out.data());
  chain.SetBypass(1);
  // About 58 ms is roughly 2800 frames at 48 kHz, under 5000, so the fade finishes inside this
  // block.
  chain.Block(in.data(), out.data());  // the 58 ms fade ends inside this block
  EXPECT_FALSE(a.IsXfadeActive());
  for (int n = kFrames - 10; n < kFrames; ++n) {
    float l, r;
    foldSixToStereo(&in[static_cast<std::size_t>(n * 6)], l, r);
    // Within 1e-3 only, since the fade ends inside this block; the next block takes the bypass
    // path and is compared exactly.
    EXPECT_NEAR(out[static_cast<std::size_t>(2 * n)], l, 1e-3f);
    EXPECT_NEAR(out[static_cast<std::size_t>(2 * n + 1)], r, 1e-3f);
  }
  chain.Block(in.data(), out.data());
  float l, r;
  foldSixToStereo(&in[(kFrames - 1) * 6], l, r);
  EXPECT_EQ(out[2 * kFrames - 2], l);
  EXPECT_EQ(out[2 * kFrames - 1], r);
}

// ---- head-pose block ----------------------------------------------------------------

TEST_F(AdapterTest, StartsFromTheIdentityPoseAndIgnoresInvalidLiveRecords) {
  CQuorAmbisnoicsV2 a;
  const float identity[12] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Checked before Init: the identity record is the member's initial value, not something the
  // renderer wrote.
  EXPECT_TRUE(std::equal(identity, identity + 12, a.HeadData().data));
  AdapterChain chain(a, kFs, 2, 2, 256);
  ASSERT_TRUE(a.IsSharedMemoryOpen());
  auto in = noise(256, 2, 4);
  std::vector<float> out(512);

  const HeadTrackingData_t good = yawRecord(0.4f);
  writeLive(a, good);
  chain.Block(in.data(), out.data());
  // Keeps the pose the renderer accepted, so each rejected record below must leave it unchanged.
  const cHeadTrackingStatesQuat<float> taken = rendererOf(a).m_States.m_HeadState;
  EXPECT_FLOAT_EQ(taken.w, good.data[1]);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Bad {
    int field;
    float value;
  };
  // Each case breaks one rule of a valid record: w above 1 or below -1, NaN in w or in field 3,
  // infinity in field 6. yawRecord(-0.8f) differs from the kept pose, so an accepted record would
  // show up as a change.
  for (const Bad& bad : {Bad{1, 1.5f}, Bad{1, -1.01f}, Bad{1, nan}, Bad{3, nan}, Bad{6, inf}}) {
    SCOPED_TRACE(::testing::Message() << "field " << bad.field << " = " << bad.value);
    HeadTrackingData_t record = yawRecord(-0.8f);
    record.data[bad.field] = bad.value;
    writeLive(a, record);
    chain.Block(in.data(), out.data());
    EXPECT_EQ(rendererOf(a).m_States.m_HeadState.w, taken.w);
    EXPECT_EQ(rendererOf(a).m_States.m_HeadState.z, taken.z);
  }
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(AdapterTest, AnUnchangedRecordIsNoUpdate) {
  CQuorAmbisnoicsV2 a;
  AdapterChain chain(a, kFs, 2, 2, 512);
  auto in = noise(512, 2, 5);
  std::vector<float> out(1024);
  // A slightly different yaw each block makes every record new, so the update rate equals the
  // block rate, 48000 / 512 = 93.75 per second.
  for (int b = 0; b < 40; ++b) {
    writeLive(a, yawRecord(0.001f * static_cast<float>(b)));
    chain.Block(in.data(), out.data());
  }
  EXPECT_NEAR(a.GetUpdateRate(), kFs / 512.0f, 0.01f);
  // Without new records the rate must fall to exactly 0 after 32 unchanged blocks.
  for (int b = 0; b < 32; ++b) chain.Block(in.data(), out.data());
  EXPECT_EQ(a.GetUpdateRate(), 0.0f);
}

// The calibration record comes from another process: only a valid one counts.
TEST_F(AdapterTest, StoredCalibrationIsTakenOnlyWhenValid) {
  CQuorAmbisnoicsV2 a;
  AdapterChain chain(a, kFs, 2, 2, 256);
  CAmbisonicsV2& r = rendererOf(a);
  // The zero pose stored for the renderer's current sensor type.
  auto zeroPose = [&] { return r.m_ZeroPosition[r.sensorTypeIndex()]; };

  auto calibration = [](float yaw) {
    HeadTrackingData_t c = yawRecord(yaw);
    // Field 8 is the validity mark; only exactly 1 counts, so 0 and 0.5 are both rejected below.
    c.data[8] = 1.0f;
    return c;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int field;
    float value;
  };
  const Case rejected[] = {{"not marked valid", 8, 0.0f},
                           {"w above 1", 1, 1.5f},
                           {"w not a number", 1, nan},
                           {"x not a number", 2, nan},
                           {"position infinite", 7, std::numeric_limits<float>::infinity()},
                           {"status 0.5", 8, 0.5f}};
  // The zero pose from activation, before any of the rejected records is offered.
  const cHeadTrackingStatesQuat<float> before = zeroPose();
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.what);
    HeadTrackingData_t record = calibration(0.7f);
    record.data[c.field] = c.value;
    a.SharedData()->calibration = record;
    a.CalibSensorFromSharedMemory();
    EXPECT_EQ(zeroPose().w, before.w);
    EXPECT_EQ(zeroPose().z, before.z);
  }
  const HeadTrackingData_t good = calibration(0.7f);
  a.SharedData()->calibration = good;
  a.CalibSensorFromSharedMemory();
  EXPECT_FLOAT_EQ(zeroPose().w, good.data[1]);
  EXPECT_FLOAT_EQ(zeroPose().z, good.data[4]);

  // A later adapter (the next start of the audio service) finds it at attach.
  CQuorAmbisnoicsV2 next;
  next.Init(kFs, 2, 2, kInitFirst);
  CAmbisonicsV2& r2 = rendererOf(next);
  EXPECT_FLOAT_EQ(r2.m_ZeroPosition[r2.sensorTypeIndex()].z, good.data[4]);
}

TEST_F(AdapterTest, DestructionLeavesTheCalibrationAsTheLivePose) {
  HeadTrackingData_t calibration{};
  {
    CQuorAmbisnoicsV2 a;
    a.Init(kFs, 6, 2, kInitFirst);
    ASSERT_TRUE(a.IsSharedMemoryOpen());
    a.SharedData()->live = yawRecord(1.0f);
    calibration = yawRecord(0.3f);
    calibration.data[8] = 1.0f;
    a.SharedData()->calibration = calibration;
  }
  void* address = nullptr;
  ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
  // Re-attaches the segment, which outlives the adapter, to read what the destructor left in the
  // live record.
  ASSERT_EQ(ALGSYS_SharedMemoryGet(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, 0, &address, nullptr, &handle), 1);
  const auto* block = static_cast<const JkSharedMemoryData_t*>(address);
  EXPECT_TRUE(std::equal(calibration.data, calibration.data + 12, block->live.data));
  ALGSYS_SharedMemoryFree(handle);
}

// Reads the System V attach count of the segment; -1 when no segment exists or the stat fails.
int attachCount() {
  const std::string name = kelto::host::ipcName(JK_SHARED_MEMORY_NAME);
  const int id = shmget(static_cast<key_t>(kelto::algsys::sharedMemoryKeyFromName(name.c_str())), 0, 0);
  if (id < 0) return -1;
  shmid_ds info{};
  if (shmctl(id, IPC_STAT, &info) != 0) return -1;
  return static_cast<int>(info.shm_nattch);
}

TEST_F(AdapterTest, RepeatedInitAttachesOnceAndPassesTheNewFormatOn) {
  CQuorAmbisnoicsV2 a;
  a.Init(kFs, 6, 2, kInitFirst);
  // A single attach after the first Init.
  EXPECT_EQ(attachCount(), 1);
  a.Init(96000.0f, 2, 3, kInitReinit);
  // Re-initialising keeps the one attach instead of attaching again.
  EXPECT_EQ(attachCount(), 1);
  ASSERT_TRUE(a.IsSharedMemoryOpen());
  CAmbisonicsV2& r = rendererOf(a);
  // The renderer's calibration pointer still points into the same block after the re-init.
  EXPECT_EQ(r.m_pSharedCalibration, &a.SharedData()->calibration);
  EXPECT_EQ(currentBank(r).numInputs, 2);
  EXPECT_EQ(currentBank(r).numOutputs, 3);
  EXPECT_EQ(currentBank(r).sampleRate, 96000.0f);
  EXPECT_EQ(currentBank(r).routeRightToThird, 0);

  // Blocks in the new format are rendered as such.
  a.SetNumSamplesPerBuffer(256);
  auto in = noise(256, 2, 6);
  std::vector<float> out(256 * 3, -1.0f);
  // Four direct calls to process in the new 2-in, 3-out format, without the chain.
  for (int b = 0; b < 4; ++b) a.process(in.data(), out.data());
  double ears = 0.0;
  for (int n = 0; n < 256; ++n) {
    ears += static_cast<double>(std::fabs(out[static_cast<std::size_t>(n * 3)]) +
                                std::fabs(out[static_cast<std::size_t>(n * 3 + 1)]));
    // The third output stays silent, while the ear channels carry signal.
    EXPECT_EQ(out[static_cast<std::size_t>(n * 3 + 2)], 0.0f);
  }
  EXPECT_GT(ears, 0.0);
}

TEST_F(AdapterTest, WithoutTheBlockTheSameIdentityRecordIsHandedOn) {
  // A smaller segment of that name cannot be attached at 96 bytes.
  void* address = nullptr;
  ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
  // Creates the name at only 16 bytes first, so the adapter's attach at the full block size fails
  // and it runs without a block.
  ASSERT_EQ(ALGSYS_SharedMemoryGet(JK_SHARED_MEMORY_NAME, 16, 0, &address, nullptr, &handle), 1);
  CQuorAmbisnoicsV2 a;
  AdapterChain chain(a, kFs, 6, 2, 256);
  EXPECT_FALSE(a.IsSharedMemoryOpen());
  EXPECT_EQ(rendererOf(a).m_pSharedCalibration, nullptr);
  auto in = noise(256, 6, 8);
  std::vector<float> out(512);
  for (int b = 0; b < 8; ++b) chain.Block(in.data(), out.data());
  // Without a block the identity record in m_HeadData stays as it was, and the update rate stays
  // 0.
  EXPECT_EQ(a.HeadData().data[1], 1.0f);
  EXPECT_EQ(a.GetUpdateRate(), 0.0f);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  ALGSYS_SharedMemoryFree(handle);
}

TEST_F(AdapterTest, PresetChangeKeepsTheUserSettings) {
  CQuorAmbisnoicsV2 a;
  a.Init(kFs, 6, 2, kInitFirst);
  AMBISONICS_HANDLE h = a.RendererHandle();
  a.SetGain(-7.0f);
  a.SetInputChannelMute(2, 1);
  a.SetReflectionsGain(-3.0f);
  float kept[18];
  // Records the 18 internal parameters a preset leaves alone, after three user setters have
  // changed some of them.
  for (int i = 0; i < 18; ++i) kept[i] = AmbisonicsGetParam(h, m_nOverWrittenInternalParams[i]);
  a.SetPresetIndex(0);
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(AmbisonicsGetParam(h, m_nOverWrittenInternalParams[i]), kept[i])
        << "parameter " << m_nOverWrittenInternalParams[i];
  }
  EXPECT_EQ(AmbisonicsGetParam(h, AmbiParam::kGain), -7.0f);
  // The room itself is preset 0's.
  EXPECT_EQ(AmbisonicsGetParam(h, AmbiParam::kRoom), static_cast<float>(AmbisonicsV2InternalPresets[0][92]));
}

// While a block runs, each hand-over of the renderer waits for the next block
// start; here every wait is such a start, so the blocks see each bank the
// change publishes. They must see one, and it must already carry the user
// settings together with the new room.
TEST_F(AdapterTest, PresetChangeReachesTheRendererInOneHandOver) {
  CQuorAmbisnoicsV2 a;
  a.Init(kFs, 6, 2, kInitFirst);
  a.SetGain(-7.0f);
  a.SetInputChannelMute(2, 1);
  CAmbisonicsV2& r = rendererOf(a);
  struct Blocks {
    CAmbisonicsV2* renderer;
    std::vector<cCoefs<float>> seen;
    static void start(void* context) {
      auto* self = static_cast<Blocks*>(context);
      // The hook finishes the running block and starts the next, then keeps the bank that block
      // sees, so each bank the change publishes is captured.
      self->renderer->PostProcessDoubleBuffer();
      self->renderer->PreProcessDoubleBuffer();
      self->seen.push_back(currentBank(*self->renderer));
    }
  } blocks{&r, {}};
  r.SetPublishWaitFunction(&Blocks::start, &blocks);
  // Enters a block, so the renderer's setters must wait through the hook instead of handing over
  // directly.
  r.PreProcessDoubleBuffer();
  const int roomBefore = currentBank(r).roomToggle;
  a.SetPresetIndex(0);
  r.PostProcessDoubleBuffer();
  // One captured bank shows the change reached the renderer in a single hand-over, with gain, mute
  // and room together.
  ASSERT_EQ(blocks.seen.size(), 1u);
  const cCoefs<float>& bank = blocks.seen[0];
  EXPECT_EQ(bank.outputGainTarget, OutputGainLinear(-7.0f));
  EXPECT_NE(bank.roomToggle, roomBefore) << "the new room";
  // The captured bank must also be byte-identical to the bank in effect once the change has
  // finished.
  EXPECT_EQ(std::memcmp(&bank, &currentBank(r), sizeof bank), 0) << "the bank the change ends with";
}

// ---- audio thread ------------------------------------------------------------------------

TEST_F(AdapterTest, BlocksDoNotAllocate) {
  CQuorAmbisnoicsV2 a;
  AdapterChain chain(a, kFs, 6, 2, 512);
  auto in = noise(512, 6, 10);
  std::vector<float> out(1024);
  // Four warm-up blocks run before the guard, so any start-up allocation is not counted.
  for (int b = 0; b < 4; ++b) chain.Block(in.data(), out.data());
  kelto::test::AllocationGuard guard;
  for (int b = 0; b < 40; ++b) {
    // A new pose every block and two bypass changes (fade out at block 10, fade back in at 25) put
    // the pose read, the fold-down and both cross-fades under the guard.
    a.SharedData()->live = yawRecord(0.02f * static_cast<float>(b));
    if (b == 10) chain.SetBypass(1);  // fade out, bypass, fade back in
    if (b == 25) chain.SetBypass(0);
    chain.Block(in.data(), out.data());
  }
  EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
