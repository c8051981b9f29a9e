/*
 * Tests the coefficient double-buffering and cross-fade of CQuorBaseClass through a small stereo
 * module whose record holds a gain and an offset. Most tests drive the hand-over directly with
 * local running and hold flags. The ChainRule fixture and the allocation-failure test run the
 * module in EffectChainHarness to check whether the chain picks the kernel or processByPass.
 * Allocation failure is simulated by installing an allocator that returns null around a single
 * Init, with level-0 trace messages captured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "QuorBaseClass.h"
#include "platform.h"
#include "effect_chain_harness.h"
#include "log_capture.h"
#include "testsupport.h"

namespace {

using kelto::dsp::testing::EffectChainHarness;

// The record is 16 bytes, the size Init requests. Zero-filled blocks read as gain 0 and offset 0
// until a setter writes them.
struct Record {
  float gain;
  float offset;
  float spare[2];
};

// A module whose kernel 0 scales by the record's gain and kernel 1 adds its offset.
class ScaleModule : public CQuorBaseClass {
 public:
  void Init(float fs, mInitType type) { InitBaseClass(sizeof(Record), fs, type); }
  void SetGain(float g) {
    // PrepareCoefs can return null, and then the setter writes nothing; the failed-allocation test
    // relies on this.
    if (auto* r = PrepareCoefs<Record>()) r->gain = g;
  }
  void SetOffset(float o) {
    if (auto* r = PrepareCoefs<Record>()) r->offset = o;
  }
  // A bypass setter as modules write them: value and fade direction together.
  void SetBypass(int bypass) {
    SetPrepareBypass(bypass);
    // Entering bypass (1) pairs with Step, so the gain decays toward its 1e-5 floor, the dry end.
    // Leaving bypass pairs with InverseStep, so the gain climbs back to 1.
    SetXfadeMultiplier(bypass == 1 ? Step() : InverseStep());
  }
  void Scale(float* in, float* out) {
    const auto* r = CurrentCoefs<Record>();
    out[0] = in[0] * r->gain;
    out[1] = in[1] * r->gain;
  }
  void Offset(float* in, float* out) {
    const auto* r = CurrentCoefs<Record>();
    out[0] = in[0] + r->offset;
    out[1] = in[1] + r->offset;
  }
  using Kernel = void (ScaleModule::*)(float*, float*);
  // Indexed by the current mode: 0 scales, 1 adds the offset.
  Kernel m_Kernels[2] = {&ScaleModule::Scale, &ScaleModule::Offset};

  static void Run(CQuorBaseClass& m, uint32_t mode, float* in, float* out, uint32_t frames) {
    auto& s = static_cast<ScaleModule&>(m);
    // Two floats per frame: the kernels assume stereo interleaving, matching the harness's default
    // of two channels.
    for (uint32_t f = 0; f < frames; ++f) (s.*(s.m_Kernels[mode]))(in + 2 * f, out + 2 * f);
  }
};

TEST(BaseClass, ConstructorDefaults) {
  ScaleModule m;
  EXPECT_EQ(m.CoefficientSize(), 0);
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.CurrentIndex(), 0u);
  EXPECT_EQ(m.PrepareIndex(), 0u);
  EXPECT_EQ(m.PendingIndex(), 0u);
  EXPECT_EQ(m.Self(), &m);
  EXPECT_EQ(m.NextInChain(), nullptr);
  EXPECT_EQ(m.RunningFlag(), nullptr);
  EXPECT_EQ(m.CurrentBypass(), 1);
  EXPECT_EQ(m.XfadeSwitch(), 0);
  EXPECT_FLOAT_EQ(m.XfadeMultiplier(), 1.0f);
  // The default step and inverse step are reciprocals: 0.9954751 × 1.0045454 ≈ 1.
  EXPECT_FLOAT_EQ(m.Step(), 0.9954751f);
  EXPECT_FLOAT_EQ(m.InverseStep(), 1.0045454f);
  EXPECT_FLOAT_EQ(m.XfadeGain(), 1e-5f);
  EXPECT_FALSE(m.IsDoubleBuffered());
}

TEST(BaseClass, InitAt48kSetsTheFiveMillisecondStep) {
  ScaleModule m;
  m.InitBaseClass(16, 48000.0f, kInitFirst);
  // 0.99584198 is exp(-1/240), a time constant of 240 frames, which is 5 ms at 48000 Hz; the
  // inverse step is its reciprocal.
  EXPECT_FLOAT_EQ(m.Step(), 0.99584198f);
  EXPECT_FLOAT_EQ(m.InverseStep(), 1.0041754f);
  EXPECT_FLOAT_EQ(m.XfadeGain(), 1e-5f);
  EXPECT_FLOAT_EQ(m.SampleRate(), 48000.0f);
  EXPECT_EQ(m.CurrentIndex(), 0u);
  EXPECT_EQ(m.PrepareIndex(), 0u);
  EXPECT_EQ(m.PendingIndex(), 0u);
  EXPECT_TRUE(m.IsUsable());
}

TEST(BaseClass, NewBlocksAreZeroFilled) {
  ScaleModule m;
  m.InitBaseClass(256, 48000.0f, kInitFirst);
  m.EnableDoubleBuffer();
  for (void* block : {m.CurrentBlock(), m.PrepareBlock()}) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST(BaseClass, ReinitKeepsBlocksAndResetsIndices) {
  ScaleModule m;
  m.Init(44100.0f, kInitFirst);
  m.EnableDoubleBuffer();
  m.SetGain(3.0f);
  m.SwitchCoefs();
  ASSERT_EQ(m.CurrentIndex(), 1u);
  // After one hand-over, index 1 is current, so block0 is the prepare block and block1 the current
  // one.
  void* block0 = m.PrepareBlock();
  void* block1 = m.CurrentBlock();
  m.Init(48000.0f, kInitReinit);
  EXPECT_EQ(m.CurrentIndex(), 0u);
  EXPECT_EQ(m.PrepareIndex(), 0u);
  EXPECT_EQ(m.PendingIndex(), 0u);
  // The blocks themselves and their content stay; so does the rate.
  EXPECT_FLOAT_EQ(m.SampleRate(), 44100.0f);
  // With the indices back at 0, block0 is current again; enabling the double buffer then makes
  // block1 the prepare block.
  EXPECT_EQ(m.CurrentBlock(), block0);
  m.EnableDoubleBuffer();
  EXPECT_EQ(m.PrepareBlock(), block1);
  EXPECT_FLOAT_EQ(m.CurrentCoefs<Record>()->gain, 3.0f);  // the hand-over had copied it into both
}

TEST(BaseClass, ReinitOfAModuleNeverInitialisedAllocates) {
  ScaleModule m;
  // A reinit of a module with no blocks behaves like a first init, including the 48000 Hz step.
  m.Init(48000.0f, kInitReinit);
  EXPECT_TRUE(m.IsInitialized());
  EXPECT_TRUE(m.IsUsable());
  EXPECT_FLOAT_EQ(m.Step(), 0.99584198f);
}

TEST(BaseClass, SwitchWithoutRunningBlockReturnsAtOnceWithTheNewBlockCurrent) {
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  m.SetDoubleBufferFlags(&running, &hold);
  m.EnableDoubleBuffer();
  // Enabling the double buffer points prepare at the other block, so the setter below writes away
  // from the live one.
  const uint32_t written = m.PrepareIndex();
  ASSERT_NE(written, m.CurrentIndex());
  m.SetGain(0.25f);
  // With running at 0 the switch does not wait: the written block becomes current, and both blocks
  // then hold 0.25.
  m.SwitchCoefs();
  EXPECT_EQ(m.CurrentIndex(), written);
  EXPECT_NE(m.PrepareIndex(), written);
  EXPECT_FLOAT_EQ(m.CurrentCoefs<Record>()->gain, 0.25f);
  EXPECT_FLOAT_EQ(m.PrepareCoefs<Record>()->gain, 0.25f);
}

TEST(BaseClass, HoldFlagKeepsTheChangeInThePrepareBlock) {
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{1};
  m.SetDoubleBufferFlags(&running, &hold);
  m.EnableDoubleBuffer();
  const uint32_t current = m.CurrentIndex();
  const uint32_t pending = m.PendingIndex();
  m.SetGain(2.0f);
  // With hold at 1 the switch is skipped, so the indices are unchanged and the live gain stays at
  // the zero-fill.
  m.SwitchCoefs();
  EXPECT_EQ(m.CurrentIndex(), current);
  EXPECT_EQ(m.PendingIndex(), pending);
  EXPECT_FLOAT_EQ(m.CurrentCoefs<Record>()->gain, 0.0f);
}

TEST(BaseClass, SingleBufferedSetterWritesTheLiveBlock) {
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  m.EnableDoubleBuffer();
  // After disabling, prepare and current are the same block, so a setter acts at once and a later
  // switch changes nothing.
  m.DisbleDoubleBuffer();
  EXPECT_EQ(m.PrepareIndex(), m.CurrentIndex());
  m.SetGain(5.0f);
  EXPECT_FLOAT_EQ(m.CurrentCoefs<Record>()->gain, 5.0f);
  m.SwitchCoefs();
  EXPECT_FLOAT_EQ(m.CurrentCoefs<Record>()->gain, 5.0f);
}

TEST(BaseClass, ByPassValueReadsPrepareOutsideABlockAndCurrentDuringOne) {
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  DoubleBufferFlag running{0};
  m.SetDoubleBufferFlags(&running, nullptr);
  m.EnableDoubleBuffer();
  // Prepare bypass is now 0 while current stays 1, and ByPass picks between them by the running
  // flag.
  m.SetPrepareBypass(0);  // current still 1
  EXPECT_EQ(static_cast<int>(m.ByPass()), 0);
  running.store(1);
  EXPECT_EQ(static_cast<int>(m.ByPass()), 1);
}

TEST(BaseClass, RegisteringNullChangesNothingAndChildrenKeepTheirOrder) {
  ScaleModule owner;
  ScaleModule a;
  ScaleModule b;
  ScaleModule c;
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  owner.SetDoubleBufferFlags(&running, &hold);
  // A null child is ignored. Later children are appended at the end of the chain, and each one
  // gets the owner's flags.
  owner.RegisterChildToFatherDoubleBuffer(nullptr);
  EXPECT_EQ(owner.NextInChain(), nullptr);
  owner.RegisterChildToFatherDoubleBuffer(&a);
  owner.RegisterChildToFatherDoubleBuffer(&b);
  owner.RegisterChildToFatherDoubleBuffer(&c);
  EXPECT_EQ(owner.NextInChain(), &a);
  EXPECT_EQ(a.NextInChain(), &b);
  EXPECT_EQ(b.NextInChain(), &c);
  EXPECT_EQ(c.NextInChain(), nullptr);
  EXPECT_EQ(c.RunningFlag(), &running);
  EXPECT_EQ(c.HoldFlag(), &hold);
  // Unregistering unlinks every child, not just the first.
  owner.UnRegisterAllChildrenDoubleBuffer();
  EXPECT_EQ(owner.NextInChain(), nullptr);
  EXPECT_EQ(a.NextInChain(), nullptr);
  EXPECT_EQ(b.NextInChain(), nullptr);
}

TEST(BaseClass, ChildrenSwitchAndCopyWithTheirOwner) {
  ScaleModule owner;
  ScaleModule child;
  owner.Init(48000.0f, kInitFirst);
  child.Init(48000.0f, kInitFirst);
  owner.RegisterChildToFatherDoubleBuffer(&child);
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  owner.SetDoubleBufferFlags(&running, &hold);
  EXPECT_EQ(child.RunningFlag(), &running);
  owner.EnableDoubleBuffer();
  EXPECT_TRUE(child.IsDoubleBuffered());
  child.SetGain(7.0f);
  // Switching the owner also switches the child: the child's new gain ends up in both of its
  // blocks, and the child follows the owner's index.
  owner.SwitchCoefs();
  EXPECT_FLOAT_EQ(child.CurrentCoefs<Record>()->gain, 7.0f);
  EXPECT_FLOAT_EQ(child.PrepareCoefs<Record>()->gain, 7.0f);
  EXPECT_EQ(child.CurrentIndex(), owner.CurrentIndex());
}

TEST(BaseClass, ReleaseFreesTheWholeChain) {
  ScaleModule owner;
  ScaleModule child;
  owner.Init(48000.0f, kInitFirst);
  child.Init(48000.0f, kInitFirst);
  owner.RegisterChildToFatherDoubleBuffer(&child);
  // Releasing the owner frees the child's blocks too and unlinks it, while Self still points at
  // the owner.
  owner.ReleaseBaseClass();
  EXPECT_EQ(owner.CoefficientSize(), 0);
  EXPECT_EQ(child.CoefficientSize(), 0);
  EXPECT_EQ(owner.CurrentBlock(), nullptr);
  EXPECT_EQ(child.CurrentBlock(), nullptr);
  EXPECT_EQ(owner.NextInChain(), nullptr);
  EXPECT_EQ(owner.Self(), &owner);
}

TEST(BaseClass, BundleHandsOverAllEntriesUnlessHolding) {
  ScaleModule holder;
  ScaleModule m[3];
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  holder.SetDoubleBufferFlags(&running, &hold);
  for (int i = 0; i < 3; ++i) {
    m[i].Init(48000.0f, kInitFirst);
    m[i].SetDoubleBufferFlags(&running, &hold);
    m[i].EnableDoubleBuffer();
    // Entries at 0, 13 and 26 are accepted; entry 40 below is refused.
    ASSERT_TRUE(holder.SetBundleEntry(i * 13, &m[i]));
  }
  EXPECT_FALSE(holder.SetBundleEntry(40, &m[0]));
  hold.store(1);
  for (auto& x : m) x.SetGain(2.0f);
  // While hold is 1, the bundle switch leaves every entry's live gain at the zero-fill; once hold
  // is cleared, all three entries hand over.
  holder.SwitchCoefs_Bundle();
  for (auto& x : m) EXPECT_FLOAT_EQ(x.CurrentCoefs<Record>()->gain, 0.0f);
  hold.store(0);
  holder.SwitchCoefs_Bundle();
  for (auto& x : m) {
    EXPECT_FLOAT_EQ(x.CurrentCoefs<Record>()->gain, 2.0f);
    EXPECT_FLOAT_EQ(x.PrepareCoefs<Record>()->gain, 2.0f);
  }
}

// ---- cross-fade -------------------------------------------------------------------------

struct FadeCase {
  const char* name;
  float startGain;
  bool towardsBypass;
  float endGain;
};

class CrossFade : public ::testing::TestWithParam<FadeCase> {};

TEST_P(CrossFade, EndsAfterElevenAndAHalfTimeConstants) {
  const FadeCase& fc = GetParam();
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  m.SetXfade(1, true);
  // Toward bypass, the gain starts at 1 and is multiplied by Step each frame until it reaches
  // 1e-5. Out of bypass, it starts at 1e-5 and grows by InverseStep until it reaches 1.
  m.SetXfadeMultiplier(fc.towardsBypass ? m.Step() : m.InverseStep());
  // Start the fade from the requested gain.
  m.SetPrepareBypass(fc.startGain == 1.0f ? 0 : 1);
  // SetXfade(1, false) sets the gain from the prepare bypass: bypass 0 gives 1.0, bypass 1 gives
  // 1e-5.
  m.SetXfade(1, false);
  ASSERT_FLOAT_EQ(m.XfadeGain(), fc.startGain);
  m.StartXfade();
  int frames = 0;
  float in[2] = {0.0f, 0.0f};
  float out[2] = {1.0f, 1.0f};
  // The 10000-frame cap ends the loop if the fade never finishes.
  while (m.IsXfadeActive() && frames < 10000) {
    m.PreProcess(in, out);
    m.PostProcess(in, out);
    ++frames;
  }
  // ln(1e-5) / ln(0.99584198) = 2763.1
  EXPECT_GE(frames, 2762);
  // The window of a few frames absorbs float rounding in the repeated product.
  EXPECT_LE(frames, 2765);
  EXPECT_FLOAT_EQ(m.XfadeGain(), fc.endGain);
}

INSTANTIATE_TEST_SUITE_P(BaseClass, CrossFade,
                         ::testing::Values(FadeCase{"TowardsBypass", 1.0f, true, 1e-5f},
                                           FadeCase{"OutOfBypass", 1e-5f, false, 1.0f}),
                         [](const ::testing::TestParamInfo<FadeCase>& p) { return std::string(p.param.name); });

TEST(BaseClass, PostProcessMixesProcessedAndDryByTheGain) {
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  m.SetPrepareBypass(0);
  m.SetXfade(1, false);  // gain 1.0
  m.SetXfadeMultiplier(m.Step());
  m.StartXfade();
  float in[2] = {1.0f, -1.0f};
  float out[2] = {0.0f, 0.0f};
  // out = g·processed + (1−g)·dry, with out as processed and in as dry. On frame 1, g = 1 keeps
  // out at 0; on frame 2, g = step gives 1 − step, and its negative for the right channel.
  m.PreProcess(in, out);
  m.PostProcess(in, out);  // g = 1: all processed
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  out[0] = 0.0f;
  out[1] = 0.0f;
  m.PreProcess(in, out);
  m.PostProcess(in, out);  // g = step
  EXPECT_FLOAT_EQ(out[0], 1.0f - m.Step());
  EXPECT_FLOAT_EQ(out[1], -(1.0f - m.Step()));
}

TEST(BaseClass, EnteringBypassWithCrossFadeKeepsTheOldKernel) {
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  m.SetDoubleBufferFlags(&running, &hold);
  m.EnableDoubleBuffer();
  // Mode 1 with bypass 0 is handed over first, so there is an active kernel to fade out.
  m.SetPrepareMode(1);
  m.SetBypass(0);
  m.SwitchCoefs();
  ASSERT_EQ(m.CurrentMode(), 1u);
  m.SetXfade(1, true);
  m.SetPrepareMode(0);
  m.SetBypass(1);
  m.SwitchCoefs();
  EXPECT_TRUE(m.IsXfadeActive());
  // While fading toward bypass, the old mode 1 stays current although prepare asked for 0, and
  // bypass already reads 1. The chain keeps running the kernel because IsXfadeActive is true.
  EXPECT_EQ(m.CurrentMode(), 1u);
  EXPECT_EQ(m.CurrentBypass(), 1);
}

TEST(BaseClass, ForcedBypassStartsNoCrossFade) {
  ScaleModule m;
  m.Init(48000.0f, kInitFirst);
  m.EnableDoubleBuffer();
  m.SetXfade(1, true);
  // With forced bypass on, leaving bypass switches without a fade.
  m.SetForcedBypass(1);
  m.SetBypass(0);
  m.SwitchCoefs();
  EXPECT_FALSE(m.IsXfadeActive());
}

// ---- the chain's module rule ------------------------------------------------------------

class ChainRule : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Init(48000.0f, kInitFirst);
    // With an input of 1.0, mode 0 gives 0.5 and mode 1 gives 11. Both values are written before
    // the double buffer is enabled.
    m.SetGain(0.5f);
    m.SetOffset(10.0f);
    // Registered with the default per-frame grain.
    chain.Register(m, &ScaleModule::Run);
    chain.Prepare(4096);
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
  }
  std::vector<float> Run(uint32_t frames, float value = 1.0f) {
    std::vector<float> in(2 * frames, value);
    std::vector<float> out(2 * frames, 0.0f);
    EXPECT_TRUE(chain.ProcessBlock(in.data(), out.data(), frames));
    return out;
  }
  ScaleModule m;
  EffectChainHarness chain;
};

TEST_F(ChainRule, BypassedModuleRunsProcessByPass) {
  // A newly made module's bypass is 1, so the output equals the input.
  EXPECT_FLOAT_EQ(Run(4)[0], 1.0f);
}

TEST_F(ChainRule, ActiveModuleRunsTheKernelOfItsCurrentMode) {
  m.SetBypass(0);
  m.SwitchCoefs();
  // Index 7 is frame 3's right channel.
  EXPECT_FLOAT_EQ(Run(4)[7], 0.5f);
  m.SetPrepareMode(1);
  m.SwitchCoefs();
  EXPECT_FLOAT_EQ(Run(4)[7], 11.0f);
}

TEST_F(ChainRule, ForcedBypassWins) {
  m.SetBypass(0);
  m.SwitchCoefs();
  m.SetForcedBypass(1);
  // The rule checks IsForcedBypass directly, so a current bypass of 0 does not matter.
  EXPECT_FLOAT_EQ(Run(4)[0], 1.0f);
}

TEST_F(ChainRule, CrossFadeIntoBypassRunsTheKernelUntilTheFadeEnds) {
  m.SetBypass(0);
  m.SwitchCoefs();
  // Bypass is 0 at this call, so the fade starts from a gain of 1.
  m.SetXfade(1, false);
  m.SetBypass(1);
  m.SwitchCoefs();
  const std::vector<float> out = Run(4000);
  EXPECT_NEAR(out[0], 0.5f, 1e-3f);         // processed at the start
  // out = g·0.5 + (1−g)·1. After 240 frames g = step^240 = e^-1, giving 1 − 0.5·e^-1 ≈ 0.816.
  EXPECT_NEAR(out[2 * 240], 0.5f + 0.5f * (1.0f - std::exp(-1.0f)), 1e-3f);  // one 5 ms time constant
  // 4000 frames is more than the roughly 2763 frames the fade lasts.
  EXPECT_FLOAT_EQ(out[2 * 3999], 1.0f);      // dry at the end
  EXPECT_FALSE(m.IsXfadeActive());
  EXPECT_FLOAT_EQ(Run(4)[0], 1.0f);          // and processByPass from then on
}

TEST_F(ChainRule, ProcessingAllocatesNothing) {
  m.SetBypass(0);
  m.SwitchCoefs();
  std::vector<float> in(2 * 256, 1.0f);
  std::vector<float> out(2 * 256, 0.0f);
  // One block runs before the guard, so the guard counts only the 16 blocks after it.
  chain.ProcessBlock(in.data(), out.data(), 256);
  kelto::test::AllocationGuard guard;
  for (int i = 0; i < 16; ++i) chain.ProcessBlock(in.data(), out.data(), 256);
  EXPECT_EQ(guard.count(), 0u);
}

// ---- allocation failure -------------------------------------------------------------------

// Messages of level 0 (errors), as a host tracing at level 0 would write them.
kelto::test::LogLines* g_captured = nullptr;
// Records only level-0 messages, and only while g_captured points at a log.
int CaptureTrace(const char*, int, int level, const char*, const char* format, va_list args) {
  if (level > 0 || g_captured == nullptr) return 0;
  g_captured->addFormatted(format, args);
  return 1;
}
void* FailingAllocator(std::size_t) { return nullptr; }

TEST(BaseClass, FailedAllocationTracesAndTheChainBypassesTheModule) {
  kelto::test::LogLines captured;
  g_captured = &captured;
  kelto::dsp::PlatformHooks hooks;
  hooks.trace = &CaptureTrace;
  kelto::dsp::InstallPlatform(hooks);
  ScaleModule m;
  // The failing allocator is installed only around this one Init.
  const auto previous = kelto::dsp::SetCoefficientBlockAllocator(&FailingAllocator);
  m.Init(48000.0f, kInitFirst);
  kelto::dsp::SetCoefficientBlockAllocator(previous);
  kelto::dsp::InstallPlatform({});
  g_captured = nullptr;

  ASSERT_FALSE(captured.empty());
  EXPECT_NE(captured.line(0).find("Base class could not allocate memory"), std::string::npos);
  EXPECT_FALSE(m.IsUsable());

  // Setters and hand-overs on the unusable module are harmless; the chain runs
  // processByPass although the module is not bypassed.
  EffectChainHarness chain;
  // No Prepare is needed: the constructor sized the buffers for 1024 frames.
  chain.Register(m, &ScaleModule::Run);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  m.SetGain(0.0f);
  m.SetBypass(0);
  // Gain 0 with bypass 0 would zero the output if the kernel ran, so out equal to in shows
  // processByPass ran because the module is unusable.
  m.SwitchCoefs();
  std::vector<float> in(8, 0.75f);
  std::vector<float> out(8, 0.0f);
  chain.ProcessBlock(in.data(), out.data(), 4);
  EXPECT_EQ(out, in);
}

TEST(BaseClass, OwnerWithAFailedChildIsUnusable) {
  ScaleModule owner;
  ScaleModule child;
  owner.Init(48000.0f, kInitFirst);
  const auto previous = kelto::dsp::SetCoefficientBlockAllocator(&FailingAllocator);
  child.Init(48000.0f, kInitFirst);
  kelto::dsp::SetCoefficientBlockAllocator(previous);
  EXPECT_TRUE(owner.IsUsable());
  owner.RegisterChildToFatherDoubleBuffer(&child);
  // An owner's usability also depends on its registered children.
  EXPECT_FALSE(owner.IsUsable());
}

}  // namespace
