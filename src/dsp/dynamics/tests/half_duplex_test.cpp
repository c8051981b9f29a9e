// Half duplex: the speaker and microphone fades, the detection state machine,
// the heartbeat, and the shared record between two processes.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "HalfDuplex.h"
#include "forked_shared_blocks.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using kelto::test::runInChild;

// Not-a-number marks a floor left at its default in the floor cases and serves as garbage in the
// shared-record cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Frames per block. Buffers are interleaved stereo, so one block is 2 * kBlock samples.
constexpr int kBlock = 64;

// Each test starts with no block under the half-duplex name. A record left by an earlier test or
// instance would otherwise carry its request, state and heartbeat into the next one.
class HalfDuplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelto::dsp::testing::InstallForkedSharedBlocks();
    kelto::dsp::testing::RemoveForkedSharedBlock(kHalfDuplexSharedDataName);
  }
  void TearDown() override {
    kelto::dsp::testing::RemoveForkedSharedBlock(kHalfDuplexSharedDataName);
    kelto::dsp::testing::UninstallForkedSharedBlocks();
  }

  // Copies the record out of the named block. If the block cannot be opened or has no pointer, the
  // result stays zero-initialised, so a missing block reads as all zeros.
  static HalfDuplexSharedData ReadRecord() {
    CSharedBlock shm;
    HalfDuplexSharedData r{};
    if (shm.Init(kHalfDuplexSharedDataName, sizeof(r), nullptr) && shm.GetPointer())
      std::memcpy(&r, shm.GetPointer(), sizeof(r));
    return r;
  }

  // The record written by another process, as a second module instance in a separate process would
  // write it. Nothing in the test process touches the words except through the mapping.
  static void WriteRecordInChild(const HalfDuplexSharedData& r) {
    // Made before the fork, so the child writes into this process's block.
    CSharedBlock shm;
    ASSERT_TRUE(shm.Init(kHalfDuplexSharedDataName, sizeof(r), nullptr) && shm.GetPointer());
    // The lambda captures the record by value. The child writes through the inherited mapping and
    // returns 0 only once the copy is done.
    const int rc = runInChild([&shm, r] {
      std::memcpy(shm.GetPointer(), &r, sizeof(r));
      return 0;
    });
    ASSERT_EQ(rc, 0);
  }

  // The speaker gain of each of `frames` frames, one frame per call.
  static std::vector<float> SpeakerGains(CHalfDuplex& hd, int frames) {
    // Each call runs one frame of ones in place through the speaker fade, so the first sample
    // equals that frame's gain.
    std::vector<float> g;
    for (int i = 0; i < frames; ++i) {
      float f[2] = {1.0f, 1.0f};
      hd.processSpkFadeInOut(f, f, 1, 2);
      g.push_back(f[0]);
    }
    return g;
  }
};

TEST_F(HalfDuplexTest, WithoutCaptureTheSpeakerPassesUnchanged) {
  CHalfDuplex render;
  render.Init(kInitFirst, 0);
  ASSERT_TRUE(render.IsSharedMemoryOpen());
  const std::vector<float> in = kelto::test::whiteNoise(4096, 1, 0.8);
  std::vector<float> out(in.size());
  // i counts samples: 4096 samples are 32 blocks of 64 stereo frames. Tolerance 0.0 demands
  // bit-exact pass-through.
  for (std::size_t i = 0; i < in.size(); i += 2 * kBlock) render.processSpkFadeInOut(&in[i], &out[i], kBlock, 2);
  EXPECT_TRUE(kelto::test::buffersNear(out, in, 0.0));
  const HalfDuplexSharedData r = ReadRecord();
  EXPECT_EQ(r.fadeSpkRequest, 0.0f);
  EXPECT_EQ(r.fadeSpkState, 1.0f);
  // These are the values the render side leaves in a fresh record after its blocks when no capture
  // has asked for anything.
  EXPECT_EQ(r.spkHeartbeat, -300.0f);
  EXPECT_EQ(r.spkFloor, 0.0625f);
}

// A host without shared memory: the module keeps no record and passes the speaker.
TEST_F(HalfDuplexTest, WithoutSharedMemoryTheSpeakerPassesUnchanged) {
  // Emulates a host that offers no shared memory, so Init cannot open a record.
  kelto::dsp::testing::UninstallForkedSharedBlocks();
  CHalfDuplex render;
  render.Init(kInitFirst, 0);
  EXPECT_FALSE(render.IsSharedMemoryOpen());
  const std::vector<float> in = kelto::test::whiteNoise(2048, 2, 0.8);
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); i += 2 * kBlock) render.processSpkFadeInOut(&in[i], &out[i], kBlock, 2);
  EXPECT_TRUE(kelto::test::buffersNear(out, in, 0.0));
}

// A capture process asks for the speaker fade; once it is gone its request is
// withdrawn and the speaker comes back.
TEST_F(HalfDuplexTest, SpeakerFadeFollowsTheCaptureProcess) {
  CHalfDuplex render;
  render.Init(kInitFirst, 0);

  // This capture ends without its destructor, as a process that dies would.
  ASSERT_EQ(runInChild([] {
              // Leaked on purpose: without the destructor, the request it wrote stays set in the
              // record after the child exits.
              auto* capture = new CHalfDuplex;
              capture->Init(kInitFirst, 0);
              capture->SetFadeSpk(1);
              return 0;
            }),
            0);
  std::vector<float> g = SpeakerGains(render, 500);
  float expected = 1.0f;
  std::size_t n = 0;
  // The fade-out multiplies by 0.993116 per frame until it drops below 0.0625. ln(0.0625) /
  // ln(0.993116) is about 401, hence roughly 400 frames.
  for (; n < g.size() && expected > 0.0625f; ++n) {
    expected *= 0.993116f;
    ASSERT_FLOAT_EQ(g[n], expected) << n;
  }
  EXPECT_NEAR(static_cast<double>(n), 400.0, 5.0);
  for (; n < g.size(); ++n) ASSERT_EQ(g[n], expected);  // held at most one step below 0.0625
  // The render side publishes its current speaker gain in the shared record.
  EXPECT_EQ(ReadRecord().fadeSpkState, expected);

  ASSERT_EQ(runInChild([] {
              CHalfDuplex capture;
              capture.Init(kInitFirst, 0);
              capture.SetFadeSpk(1);
              return 0;  // the destructor withdraws the request
            }),
            0);
  EXPECT_EQ(ReadRecord().fadeSpkRequest, 0.0f);
  g = SpeakerGains(render, 500);
  // The fade-in multiplies by 1.006932 per frame, capped at 1. From just below 0.0625 it needs
  // about ln(16) / 0.006908 ≈ 401 frames, fewer than the 500 run, so it must reach 1.
  for (n = 0; n < g.size() && expected < 1.0f; ++n) {
    expected = std::min(expected * 1.006932f, 1.0f);
    ASSERT_FLOAT_EQ(g[n], expected) << n;
  }
  ASSERT_LT(n, g.size());
  for (; n < g.size(); ++n) ASSERT_EQ(g[n], 1.0f);
}

// Where each fade should come to rest for one setting of the two extra floors, in dB.
struct FloorCase {
  const char* name;
  float micFloorDb;  // NaN: left at its default
  float spkFloorDb;
  float micStop;  // the level each fade stops at (at most one step below)
  float spkStop;
};

class HalfDuplexFloors : public HalfDuplexTest, public ::testing::WithParamInterface<FloorCase> {};

// The stop lies in (stop * 0.993116, stop] because the fade checks the floor before each step. It
// can go one step below the floor, but no further.
TEST_P(HalfDuplexFloors, FadesStopAtTheLowerOfBaseAndFloor) {
  const FloorCase& c = GetParam();
  CHalfDuplex hd;
  hd.Init(kInitFirst, 0);
  if (!std::isnan(c.micFloorDb)) hd.SetAdditionalMicFloor(c.micFloorDb);
  if (!std::isnan(c.spkFloorDb)) hd.SetAdditionalSpkFloor(c.spkFloorDb);
  hd.SetFadeMic(1);
  hd.SetFadeSpk(1);
  std::vector<float> mic(2 * 4000, 1.0f), spk(2 * 4000, 1.0f);
  // 4000 frames are enough even for the deepest case. From 1 to 6.25e-7 at 0.993116 per frame
  // takes about 2070 frames.
  hd.processMicFadeInOut(mic.data(), mic.data(), 4000, 2);
  hd.processSpkFadeInOut(spk.data(), spk.data(), 4000, 2);
  EXPECT_LE(mic.back(), c.micStop);
  EXPECT_GT(mic.back(), c.micStop * 0.993116f);
  EXPECT_LE(spk.back(), c.spkStop);
  EXPECT_GT(spk.back(), c.spkStop * 0.993116f);
  // Coming back always works, however low the floor.
  hd.SetFadeMic(0);
  hd.SetFadeSpk(0);
  // Only the microphone is checked on the way back. The buffer is all ones, so its last sample is
  // the final microphone gain.
  std::vector<float> back(2 * 6000, 1.0f);
  hd.processMicFadeInOut(back.data(), back.data(), 6000, 2);
  EXPECT_EQ(back.back(), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HalfDuplexFloors,
    ::testing::Values(FloorCase{"Defaults", kNaN, kNaN, 0.03125f, 0.0625f},
                      FloorCase{"SpeakerFloorAboveBaseKeepsBase", kNaN, 6.0f, 0.03125f, 0.0625f},
                      FloorCase{"SpeakerFloorBelowBase", kNaN, -12.0f, 0.03125f, 0.0625f / 3.9810717f},
                      FloorCase{"MicFloorAtBase", 0.0f, kNaN, 0.0625f, 0.0625f},
                      FloorCase{"NotFiniteIsIgnored", kInf, kNaN, 0.03125f, 0.0625f},
                      FloorCase{"VeryLowIsLimitedToMinus100dB", -200.0f, kNaN, 0.0625f * 1e-5f, 0.0625f}),
    [](const ::testing::TestParamInfo<FloorCase>& p) { return std::string(p.param.name); });

// The fade does not depend on how the audio is cut into blocks (the requests
// change at frames where every cut starts a block).
TEST_F(HalfDuplexTest, SpeakerFadeIsBlockSizeInvariant) {
  // 1500, 300 and 900 are multiples of every block size tried. Each request change therefore falls
  // on a block start, and the block runs are directly comparable.
  constexpr int kFrames = 1500;
  const std::vector<float> in = kelto::test::whiteNoise(2 * kFrames, 9, 0.5);
  std::vector<float> reference;
  for (const int block : {1, 10, 50, 100}) {
    // Without this, the previous loop's instance would leave its request and state in the record
    // for the next one.
    kelto::dsp::testing::RemoveForkedSharedBlock(kHalfDuplexSharedDataName);
    CHalfDuplex hd;
    hd.Init(kInitFirst, 0);
    std::vector<float> out(in.size());
    for (int frame = 0; frame < kFrames; frame += block) {
      if (frame == 300) hd.SetFadeSpk(1);
      if (frame == 900) hd.SetFadeSpk(0);
      const auto at = 2 * static_cast<std::size_t>(frame);
      hd.processSpkFadeInOut(&in[at], &out[at], block, 2);
    }
    // The first block size, one frame per call, is the reference. The others must match it bit for
    // bit.
    if (reference.empty())
      reference = out;
    else
      EXPECT_TRUE(kelto::test::buffersNear(out, reference, 0.0)) << block;
  }
}

// One instance acting as capture and render at once: the state machine on the
// near- and far-end blocks, then both fades.
class StateMachine {
 public:
  // One instance runs detection on constant near and far blocks, then both fades on blocks of
  // ones, so the fade gains can be read back through its accessors.
  StateMachine() { hd.Init(kInitFirst, 0); }
  void Block(float nearAmp, float farAmp) {
    std::fill(nearBuf, nearBuf + 2 * kBlock, nearAmp);
    std::fill(farBuf, farBuf + 2 * kBlock, farAmp);
    // The third buffer is null. Near and far both carry kBlock frames of two channels.
    hd.Process(nearBuf, farBuf, nullptr, kBlock, kBlock, 2, 2);
    float work[2 * kBlock];
    std::fill(work, work + 2 * kBlock, 1.0f);
    hd.processSpkFadeInOut(work, work, kBlock, 2);
    std::fill(work, work + 2 * kBlock, 1.0f);
    hd.processMicFadeInOut(work, work, kBlock, 2);
  }
  // Runs silent-near / given-far blocks until the mode is reached; false after `limit` blocks.
  bool RunUntil(uint32_t mode, float nearAmp, float farAmp, int limit = 200) {
    // Checks the mode before each block, so a mode already reached costs no block. It gives up
    // after `limit` blocks.
    for (int i = 0; i < limit; ++i) {
      if (hd.ProcessingMode() == mode) return true;
      Block(nearAmp, farAmp);
    }
    return hd.ProcessingMode() == mode;
  }
  CHalfDuplex hd;
  float nearBuf[2 * kBlock];
  float farBuf[2 * kBlock];
};

TEST_F(HalfDuplexTest, NearEndTalkFadesTheSpeakerThenIdleReturns) {
  StateMachine sm;
  // A fresh instance is idle in state B.
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kStateB);
  sm.Block(0.5f, 0.0f);
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kBToA);
  EXPECT_EQ(sm.hd.FadeSpkRequest(), 1);
  // The request is also published to the shared record, as 1.0, for the render process to read.
  EXPECT_EQ(ReadRecord().fadeSpkRequest, 1.0f);
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateA, 0.5f, 0.0f));
  // A is reached only after the speaker has faded to the 0.0625 floor.
  EXPECT_LE(sm.hd.SpkFadeState(), 0.0625f);
  // Silence: the hangover runs out, the speaker comes back, then idle.
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kAToB, 0.0f, 0.0f));
  EXPECT_EQ(sm.hd.FadeSpkRequest(), 0);
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateB, 0.0f, 0.0f));
  EXPECT_GE(sm.hd.SpkFadeState(), 0.99f);
}

TEST_F(HalfDuplexTest, SimultaneousOnsetsFadeTheSpeaker) {
  StateMachine sm;
  // When near and far start together, the near end wins and the speaker is faded.
  sm.Block(0.5f, 0.5f);
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kBToA);
  EXPECT_EQ(sm.hd.FadeSpkRequest(), 1);
}

TEST_F(HalfDuplexTest, FarEndTalkFadesTheMicrophoneThenIdleReturns) {
  StateMachine sm;
  sm.Block(0.0f, 0.5f);
  // Far-end talk alone moves to the microphone fade rather than the speaker's.
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kBToC);
  EXPECT_EQ(sm.hd.FadeMicRequest(), 1);
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateC, 0.0f, 0.5f));
  EXPECT_LE(sm.hd.GetFadeMicState(), 0.0625f);
  // The microphone floor is 0.03125: the fade goes on below the state change.
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kCToB, 0.0f, 0.0f));
  EXPECT_EQ(sm.hd.FadeMicRequest(), 0);
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateB, 0.0f, 0.0f));
}

TEST_F(HalfDuplexTest, FarEndInStateAWithNearCounterZeroGoesToCInTheSameBlock) {
  StateMachine sm;
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateA, 0.5f, 0.0f));
  // Near end falls silent; stop one block before A would give up.
  for (int i = 0; i < 100 && sm.hd.NearEndCounter() > 0; ++i) sm.Block(0.0f, 0.0f);
  ASSERT_EQ(sm.hd.NearEndCounter(), 0);
  ASSERT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kStateA);
  sm.Block(0.0f, 0.5f);
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kAToC);
  EXPECT_EQ(sm.hd.FarEndCounter(), 19);  // set to 20, then counted down
  EXPECT_EQ(sm.hd.FadeMicRequest(), 1);
  // The microphone fades out, the speaker request is withdrawn, the speaker
  // comes back, and the far end has the line.
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateC, 0.0f, 0.5f));
  EXPECT_EQ(sm.hd.FadeSpkRequest(), 0);
  EXPECT_GE(sm.hd.SpkFadeState(), 0.99f);
}

TEST_F(HalfDuplexTest, NearEndInStateCGoesToA) {
  StateMachine sm;
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateC, 0.0f, 0.5f));
  // Same set-up from state C: run the far-end counter out while staying in C.
  for (int i = 0; i < 100 && sm.hd.FarEndCounter() > 0; ++i) sm.Block(0.0f, 0.0f);
  ASSERT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kStateC);
  sm.Block(0.5f, 0.0f);
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kCToA);
  EXPECT_EQ(sm.hd.FadeSpkRequest(), 1);
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateA, 0.5f, 0.0f));
  EXPECT_EQ(sm.hd.FadeMicRequest(), 0);
  EXPECT_GE(sm.hd.GetFadeMicState(), 0.99f);
}

TEST_F(HalfDuplexTest, BypassRules) {
  StateMachine sm;
  ASSERT_TRUE(sm.RunUntil(CHalfDuplex::kStateC, 0.0f, 0.5f));
  // Clearing a bypass that is not set must not reset the state machine.
  sm.hd.SetBypass(0);  // not bypassed before: nothing changes
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kStateC);
  sm.hd.SetFadeSpk(1);
  // Entering bypass clears both requests, including the one just set, and withdraws the speaker
  // request from the shared record.
  sm.hd.SetBypass(1);
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kBypass);
  EXPECT_EQ(sm.hd.CurrentMode(), 0u);
  EXPECT_EQ(sm.hd.FadeSpkRequest(), 0);
  EXPECT_EQ(sm.hd.FadeMicRequest(), 0);
  EXPECT_EQ(ReadRecord().fadeSpkRequest, 0.0f);
  sm.Block(0.5f, 0.5f);  // the bypass kernel does nothing
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kBypass);
  sm.hd.SetBypass(0);
  // Leaving bypass restarts at idle B, with kernel mode 2.
  EXPECT_EQ(sm.hd.ProcessingMode(), CHalfDuplex::kStateB);
  EXPECT_EQ(sm.hd.CurrentMode(), 2u);
}

TEST_F(HalfDuplexTest, SettersAndTheirLimits) {
  CHalfDuplex hd;
  hd.Init(kInitFirst, 0);
  hd.SetSystemInputGain(2.0f);
  hd.SetThreshNearEnd(-20.0f);
  // -20 dB is 0.1, scaled by the system input gain of 2, giving 0.2.
  EXPECT_NEAR(hd.NearEndThreshold(), 0.2f, 1e-6f);
  hd.SetSystemInputGain(100.0f);
  // A gain of 100 would give 10. The threshold is limited to 1.
  EXPECT_EQ(hd.NearEndThreshold(), 1.0f);
  hd.SetSystemInputGain(0.0f);  // stored, but the threshold stays
  EXPECT_EQ(hd.NearEndThreshold(), 1.0f);
  hd.SetThreshFarEnd(-40.0f);
  // Set while the stored gain is 0, the far-end threshold is the plain 10^(-40/20) = 0.01.
  EXPECT_NEAR(hd.FarEndThreshold(), 0.01f, 1e-7f);
  hd.SetThreshFarEnd(kNaN);
  hd.SetThreshNearEnd(kInf);
  EXPECT_NEAR(hd.FarEndThreshold(), 0.01f, 1e-7f);
  EXPECT_EQ(hd.NearEndThreshold(), 1.0f);
  // Only 0 and 1 are accepted as fade requests. Other values end up as no request.
  for (const int v : {2, -1}) {
    hd.SetFadeSpk(v);
    hd.SetFadeMic(v);
    EXPECT_EQ(hd.FadeSpkRequest(), 0);
    EXPECT_EQ(hd.FadeMicRequest(), 0);
  }
  EXPECT_EQ(CHalfDuplex::processAnalyzeLevel(nullptr, 10, 2), 0.0f);
  const float buf[6] = {0.1f, 9.0f, -0.7f, 9.0f, 0.3f, 9.0f};
  // The 9.0 samples sit in the second channel and are not counted. The level is the largest
  // magnitude of the first channel, |-0.7|.
  EXPECT_EQ(CHalfDuplex::processAnalyzeLevel(buf, 3, 2), 0.7f);
  EXPECT_EQ(CHalfDuplex::processAnalyzeLevel(buf, 0, 2), 0.0f);
}

// The render side's heartbeat, written by another process, keeps the capture
// side's status at "running" for 300 checks.
TEST_F(HalfDuplexTest, SpeakerStatusFollowsTheRenderHeartbeat) {
  CHalfDuplex capture;
  capture.Init(kInitFirst, 0);
  ASSERT_EQ(runInChild([] {
              CHalfDuplex render;
              render.Init(kInitFirst, 0);
              float f[2] = {0.0f, 0.0f};
              render.processSpkFadeInOut(f, f, 1, 2);
              return 0;
            }),
            0);
  // One heartbeat from the render process keeps the status at 1 for exactly 300 calls; the 301st
  // reports 0.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(capture.GetSpkStatus(), 1) << i;
  EXPECT_EQ(capture.GetSpkStatus(), 0);
  EXPECT_EQ(capture.GetSpkStatus(), 0);
}

struct GarbageCase {
  const char* name;
  // The four words in the order the cases write them: request, state, heartbeat, floor.
  HalfDuplexSharedData record;
  float spkStateAfter;  // the render side's gain after one 100-frame block
};

class HalfDuplexGarbage : public HalfDuplexTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(HalfDuplexGarbage, WordsFromAnotherProcessAreChecked) {
  const GarbageCase& c = GetParam();
  CHalfDuplex render, capture;
  render.Init(kInitFirst, 0);
  capture.Init(kInitFirst, 0);
  WriteRecordInChild(c.record);

  std::vector<float> buf(2 * 100, 0.5f);
  // The render side reads the garbage record in this call, so the speaker gain after 100 frames
  // shows how the request was taken.
  render.processSpkFadeInOut(buf.data(), buf.data(), 100, 2);
  for (const float x : buf) ASSERT_TRUE(std::isfinite(x));
  EXPECT_NEAR(render.SpkFadeState(), c.spkStateAfter, 1e-5f);
  EXPECT_GE(render.SpkFloor(), 1e-5f);
  EXPECT_LE(render.SpkFloor(), 1.0f);

  // Written again because the render block has just rewritten the record with its own values.
  WriteRecordInChild(c.record);
  const float state = capture.GetFadeSpkState();
  EXPECT_TRUE(state >= 0.0f && state <= 1.0f) << state;
  capture.GetShardDataFadeSpk();
  EXPECT_GE(capture.SpkFloor(), 1e-5f);
  EXPECT_LE(capture.SpkFloor(), 1.0f);
  const int status = capture.GetSpkStatus();
  EXPECT_TRUE(status == 0 || status == 1);
}

// The speaker gain after 100 frames fading from 1 at 0.993116 per frame.
const float kFadedBy100 = std::pow(0.993116f, 100.0f);

// Requests that are not finite, or too large for an int, count as no request, leaving the gain at
// 1. A finite 2.0 or 1.0 fades. Floors that are negative or not finite are limited to [1e-5, 1].
INSTANTIATE_TEST_SUITE_P(Cases, HalfDuplexGarbage,
                         ::testing::Values(GarbageCase{"AllNaN", {kNaN, kNaN, kNaN, kNaN}, 1.0f},
                                           GarbageCase{"AllInfinite", {kInf, kInf, kInf, kInf}, 1.0f},
                                           GarbageCase{"NegativeInfinite", {-kInf, -kInf, -kInf, -kInf}, 1.0f},
                                           GarbageCase{"RequestTooLargeForAnInt", {3e9f, 2.0f, -1e30f, -5.0f}, 1.0f},
                                           GarbageCase{"RequestTwoMeansFade", {2.0f, 7.0f, 0.0f, 0.0625f}, kFadedBy100},
                                           GarbageCase{
                                               "NegativeFloorIsLimited", {1.0f, -3.0f, 1e30f, -1.0f}, kFadedBy100}),
                         [](const ::testing::TestParamInfo<GarbageCase>& p) { return std::string(p.param.name); });

TEST_F(HalfDuplexTest, HeartbeatThatIsNotANumberMeansNotRunning) {
  CHalfDuplex capture;
  capture.Init(kInitFirst, 0);
  // A heartbeat that is not a number reports not running at once, not after 300 checks.
  WriteRecordInChild({0.0f, 1.0f, kNaN, 0.0625f});
  EXPECT_EQ(capture.GetSpkStatus(), 0);
  WriteRecordInChild({0.0f, 1.0f, -1e30f, 0.0625f});  // older than ever written: counts from -300
  int running = 0;
  while (capture.GetSpkStatus() == 1 && running < 1000) ++running;
  EXPECT_EQ(running, 300);
}

TEST_F(HalfDuplexTest, AudioPathAllocatesNothing) {
  StateMachine sm;
  // One block runs before the guard is armed, so only the repeated block path is counted.
  sm.Block(0.5f, 0.0f);
  {
    kelto::test::AllocationGuard guard;
    // The near end alternates 25 blocks on and 25 off, the far end 40 and 40. This drives the
    // state machine through its transitions while allocations are counted.
    for (int i = 0; i < 400; ++i) sm.Block(i % 50 < 25 ? 0.5f : 0.0f, i % 80 < 40 ? 0.5f : 0.0f);
    EXPECT_EQ(guard.count(), 0u);
  }
}

}  // namespace
