// The coefficient hand-over between a control thread and a running audio thread.
// Run under ThreadSanitizer (the tsan preset) this also shows the protocol is
// free of data races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "QuorBaseClass.h"
#include "effect_chain_harness.h"

namespace {

using kelto::dsp::testing::AudioThreadOptions;
using kelto::dsp::testing::EffectChainHarness;
using Clock = std::chrono::steady_clock;

// Number of fields in the record. More fields widen the span over which a torn hand-over would
// show as disagreeing values.
constexpr int kFields = 16;

// The coefficient record whose size InitBaseClass receives; PrepareCoefs and CurrentCoefs are cast
// to this type.
struct SequenceRecord {
  uint32_t field[kFields];
};

// Every field of its record holds the same sequence number and the processing
// mode its parity; the kernel checks that on every frame it runs.
class SequenceModule : public CQuorBaseClass {
 public:
  // Sets up the base class with the record size and a 48 kHz rate, then clears the bypass on the
  // prepare side.
  void Init() {
    InitBaseClass(sizeof(SequenceRecord), 48000.0f, kInitFirst);
    SetPrepareBypass(0);
  }
  // Fills the prepare record with seq and sets the mode to its parity; nothing reaches the kernel
  // until SwitchCoefs. For seq 7 every field holds 7 and the mode is 1.
  void Write(uint32_t seq) {
    auto* r = PrepareCoefs<SequenceRecord>();
    for (uint32_t& f : r->field) f = seq;
    SetPrepareMode(seq % 2);
    SetPrepareBypass(0);
  }

  // The kernel registered for both modules. It runs Check once per frame with the mode the chain
  // passes, then copies 2 x frames floats, two interleaved channels, through unchanged.
  static void Run(CQuorBaseClass& base, uint32_t mode, float* in, float* out, uint32_t frames) {
    auto& m = static_cast<SequenceModule&>(base);
    for (uint32_t i = 0; i < frames; ++i) m.Check(mode);
    std::copy(in, in + 2 * frames, out);
  }

  // Counters written by Check on the audio thread and read by the test thread, which is why they
  // are atomics.
  std::atomic<uint64_t> mixed{0};
  std::atomic<uint64_t> backwards{0};
  std::atomic<uint64_t> modeMismatch{0};
  std::atomic<uint32_t> lastSeen{0};
  std::atomic<uint64_t> framesChecked{0};

 private:
  // Reads the current record once per frame. mixed counts records whose fields disagree, which is
  // a torn hand-over. backwards counts a sequence lower than the last one seen, since a module's
  // sequences only rise. modeMismatch counts a mode that does not match the record's parity,
  // meaning mode and record changed separately.
  void Check(uint32_t mode) {
    const auto* r = CurrentCoefs<SequenceRecord>();
    const uint32_t first = r->field[0];
    for (const uint32_t f : r->field) {
      if (f != first) {
        mixed.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    if (first < lastSeen.load(std::memory_order_relaxed)) backwards.fetch_add(1, std::memory_order_relaxed);
    if (mode != first % 2) modeMismatch.fetch_add(1, std::memory_order_relaxed);
    lastSeen.store(first, std::memory_order_relaxed);
    framesChecked.fetch_add(1, std::memory_order_relaxed);
  }
};

class HandOver : public ::testing::Test {
 protected:
  // Both modules get the same kernel. Double buffering is set up and enabled only after every
  // module has been registered.
  void SetUp() override {
    for (SequenceModule* m : {&a, &b}) {
      m->Init();
      chain.Register(*m, &SequenceModule::Run);
    }
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
  }
  // Stops the audio thread even when an ASSERT ended the test early.
  void TearDown() override { chain.StopAudioThread(); }

  // Polls every 200 µs until n more blocks have run; it has no time-out of its own.
  void WaitForBlocks(uint64_t n) {
    const uint64_t target = chain.BlocksProcessed() + n;
    while (chain.BlocksProcessed() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  SequenceModule a;
  SequenceModule b;
  EffectChainHarness chain;
};

TEST_F(HandOver, TenThousandHandOversNeverShowAMixedRecordAndNeverHang) {
  AudioThreadOptions options;
  options.framesPerBlock = 64;
  options.sampleRate = 48000.0;
  ASSERT_TRUE(chain.StartAudioThread(options));
  // How long a hand-over takes is for the benchmarks; here only a hang fails.
  const auto hangLimit = std::chrono::seconds(10);

  int metRunningBlock = 0;
  // Odd sequences go to a and even ones to b, so a ends at 9999 and b at 10000.
  for (uint32_t seq = 1; seq <= 10000; ++seq) {
    // Every tenth hand-over starts while a block is running, to exercise the wait.
    if (seq % 10 == 0) {
      // Waits up to 100 ms for a block to start; if none starts, the hand-over goes ahead anyway.
      const auto giveUp = Clock::now() + std::chrono::milliseconds(100);
      while (chain.RunningFlag().load() == 0 && Clock::now() < giveUp) std::this_thread::yield();
    }
    SequenceModule& m = (seq % 2) != 0 ? a : b;
    m.Write(seq);
    const auto start = Clock::now();
    // Counts hand-overs that began with a block in progress. At least one is required, so the
    // waiting path is known to have run.
    if (chain.RunningFlag().load() != 0) ++metRunningBlock;
    m.SwitchCoefs();
    const auto took = Clock::now() - start;
    ASSERT_LT(took, hangLimit) << "hand-over " << seq;
    // When the setter returns the new record is current.
    ASSERT_EQ(m.CurrentCoefs<SequenceRecord>()->field[kFields - 1], seq);
    // The prepare record is expected to hold seq afterwards as well.
    ASSERT_EQ(m.PrepareCoefs<SequenceRecord>()->field[0], seq);
  }
  // Two more blocks let the audio thread see the last records before the counters are read.
  WaitForBlocks(2);
  chain.StopAudioThread();

  for (SequenceModule* m : {&a, &b}) {
    EXPECT_EQ(m->mixed.load(), 0u);
    EXPECT_EQ(m->backwards.load(), 0u);
    EXPECT_EQ(m->modeMismatch.load(), 0u);
    EXPECT_GT(m->framesChecked.load(), 0u);
  }
  EXPECT_EQ(a.lastSeen.load(), 9999u);
  EXPECT_EQ(b.lastSeen.load(), 10000u);
  EXPECT_GT(metRunningBlock, 0);
}

TEST_F(HandOver, PresetHoldCollectsChangesUntilThePresetEnds) {
  AudioThreadOptions options;
  options.framesPerBlock = 64;
  ASSERT_TRUE(chain.StartAudioThread(options));
  a.Write(1);
  a.SwitchCoefs();
  b.Write(1);
  b.SwitchCoefs();
  WaitForBlocks(2);

  // While the chain is holding, switches are collected, so five blocks later the kernels still see
  // 1.
  chain.SetBeforeAndAfterPreset(true);
  ASSERT_TRUE(chain.IsHolding());
  a.Write(2);
  a.SwitchCoefs();
  b.Write(2);
  b.SwitchCoefs();
  WaitForBlocks(5);
  EXPECT_EQ(a.lastSeen.load(), 1u);
  EXPECT_EQ(b.lastSeen.load(), 1u);

  chain.SetBeforeAndAfterPreset(false);
  EXPECT_FALSE(chain.IsHolding());
  // Ending the hold makes the collected records current at once.
  EXPECT_EQ(a.CurrentCoefs<SequenceRecord>()->field[0], 2u);
  EXPECT_EQ(b.CurrentCoefs<SequenceRecord>()->field[0], 2u);
  WaitForBlocks(2);
  chain.StopAudioThread();
  EXPECT_EQ(a.lastSeen.load(), 2u);
  EXPECT_EQ(b.lastSeen.load(), 2u);
  EXPECT_EQ(a.mixed.load() + b.mixed.load(), 0u);
}

TEST_F(HandOver, BundleHandsOverItsModulesWhileBlocksRun) {
  CQuorBaseClass bundle;
  // The bundle shares the chain's running and hold flags but is never registered, so it only
  // drives the hand-over of its entries, here slots 0 and 39.
  bundle.SetDoubleBufferFlags(&chain.RunningFlag(), &chain.HoldFlag());
  ASSERT_TRUE(bundle.SetBundleEntry(0, &a));
  ASSERT_TRUE(bundle.SetBundleEntry(39, &b));
  AudioThreadOptions options;
  options.framesPerBlock = 64;
  ASSERT_TRUE(chain.StartAudioThread(options));
  for (uint32_t seq = 1; seq <= 1000; ++seq) {
    a.Write(seq);
    b.Write(seq);
    // One call switches both modules, and each must report seq as current on return.
    bundle.SwitchCoefs_Bundle();
    ASSERT_EQ(a.CurrentCoefs<SequenceRecord>()->field[3], seq);
    ASSERT_EQ(b.CurrentCoefs<SequenceRecord>()->field[3], seq);
    ASSERT_EQ(b.PrepareCoefs<SequenceRecord>()->field[0], seq);
  }
  WaitForBlocks(2);
  chain.StopAudioThread();
  EXPECT_EQ(a.mixed.load() + b.mixed.load(), 0u);
  EXPECT_EQ(a.backwards.load() + b.backwards.load(), 0u);
  EXPECT_EQ(a.lastSeen.load(), 1000u);
}

TEST_F(HandOver, PresetBracketRestoresEachModulesCrossFadeSwitch) {
  // a's switch is expected to read 0 inside the preset bracket and to return to 1 after it; b's
  // stays 0 throughout.
  a.SetXfade(1, true);
  b.SetXfade(0, true);
  chain.SetBeforeAndAfterPreset(true);
  EXPECT_EQ(a.XfadeSwitch(), 0);
  chain.SetBeforeAndAfterPreset(false);
  EXPECT_EQ(a.XfadeSwitch(), 1);
  EXPECT_EQ(b.XfadeSwitch(), 0);
}

}  // namespace
