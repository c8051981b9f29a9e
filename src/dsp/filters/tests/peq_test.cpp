// The ten-band parametric EQ: band designs against analytic values, the
// settings' selection rule and limits, and the kernels run as the effect chain
// runs them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "Peq.h"
#include "effect_chain_harness.h"
#include "response.h"
#include "testsupport.h"

namespace {

using kelto::dsp::testing::EffectChainHarness;

constexpr float kFs = 48000.0f;

// The harness's per-module callback: it must only be registered with a CPeq, fetches the kernel
// for the mode, and runs it once per interleaved stereo frame, with frame f at offset 2f.
void RunPeq(CQuorBaseClass& module, uint32_t mode, float* in, float* out, uint32_t frames) {
  auto& peq = static_cast<CPeq&>(module);
  const CPeq::Kernel kernel = peq.KernelAt(mode);
  for (uint32_t f = 0; f < frames; ++f) (peq.*kernel)(in + 2 * f, out + 2 * f);
}

struct BandSetting {
  int band;
  FILTER_TYPE type;
  float hz;
  float dB;
  float q;
};

// All four settings are stored before BiquadCalc, so the recalculation sees the whole band; band b
// writes sections 2b (channel 0) and 2b+1 (channel 1).
void SetBand(CPeq& peq, const BandSetting& b, int channel = 0) {
  peq.SetType(b.band, b.type, channel);
  peq.SetFrq(b.band, b.hz, channel);
  peq.SetGain(b.band, b.dB, channel);
  peq.SetdQ(b.band, b.q, channel);
  peq.BiquadCalc(b.band, channel);
}

const float* Coefs(const CPeq& peq, int section) { return peq.Section(section).PrepareCoefs<float>(); }

// The pass-through section: first coefficient 1 and the other four 0.
bool IsUnity(const float* c) { return c[0] == 1.0f && c[1] == 0.0f && c[2] == 0.0f && c[3] == 0.0f && c[4] == 0.0f; }

// A PEQ running in a chain harness, switched on with FastProcess selected.
class PeqChain : public ::testing::Test {
 protected:
  // SwitchCoefs comes last, after the prepare mode and bypass are set, so the chain starts on the
  // designs present at that point.
  void SetUp() override {
    peq.Init(kFs, kInitFirst);
    chain.Register(peq, &RunPeq);
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
    peq.SetPrepareMode(1);
    peq.SetPrepareBypass(0);
    peq.SwitchCoefs();
  }

  // Designs go live only at SwitchCoefs, so all listed bands switch together.
  void Apply(std::initializer_list<BandSetting> bands) {
    for (const BandSetting& b : bands) SetBand(peq, b);
    peq.SwitchCoefs();
  }

  // Interleaved stereo in, processed in blocks of `block` frames.
  std::vector<float> Run(const std::vector<float>& in, uint32_t block) {
    std::vector<float> out(in.size());
    const uint32_t frames = static_cast<uint32_t>(in.size() / 2);
    for (uint32_t f = 0; f < frames; f += block) {
      // The final block is shorter when frames is not a multiple of block; each ProcessBlock must
      // report success.
      const uint32_t n = std::min(block, frames - f);
      EXPECT_TRUE(chain.ProcessBlock(in.data() + 2 * f, out.data() + 2 * f, n));
    }
    return out;
  }

  CPeq peq;
  EffectChainHarness chain;
};

TEST_F(PeqChain, PeakingGainAtCentreMatchesSetting) {
  struct Case {
    float hz;
    float dB;
    float q;
    double tolDb;
  };
  const Case cases[] = {{1000.0f, 6.0f, 1.0f, 0.01}, {100.0f, -12.0f, 2.0f, 0.01}, {8000.0f, 9.0f, 0.5f, 0.01}};
  for (const Case& c : cases) {
    // A 16384-frame impulse response is measured by DFT at the centre to within 0.01 dB. Both
    // channels are checked, because in normal mode the channel-0 writes design both.
    Apply({{0, PEQ_PEAKING, c.hz, c.dB, c.q}});
    std::vector<float> impulse(2 * 16384, 0.0f);
    impulse[0] = 1.0f;
    impulse[1] = 1.0f;
    const auto out = Run(impulse, 512);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const auto h = kelto::test::channelOf(out, 2, ch);
      EXPECT_NEAR(filters_test::DftDb(h, c.hz, kFs), c.dB, c.tolDb) << c.hz << " Hz, channel " << ch;
    }
  }
}

TEST(Peq, ShelvesAndPassesReachTheirEnds) {
  struct Case {
    FILTER_TYPE type;
    float hz;
    float dB;
    double dcDb;
    double nyquistDb;
    double cornerDb;  // NAN: not checked
  };
  const Case cases[] = {
      {PEQ_LOW_SHELF, 200.0f, 9.0f, 9.0, 0.0, NAN},
      {PEQ_LOW_SHELF, 500.0f, -12.0f, -12.0, 0.0, NAN},
      {PEQ_HIGH_SHELF, 4000.0f, -6.0f, 0.0, -6.0, NAN},
      {PEQ_HIGH_SHELF, 8000.0f, 10.0f, 0.0, 10.0, NAN},
      {PEQ_LOW_PASS, 2000.0f, 7.0f, 0.0, -300.0, -3.0103},
      {PEQ_HIGH_PASS, 2000.0f, -7.0f, -300.0, 0.0, -3.0103},
  };
  for (const Case& c : cases) {
    CPeq peq;
    peq.Init(kFs, kInitFirst);
    // Band 3 is section 6. Levels are floored at −120 dB so expected zeros compare equal; pass
    // types ignore the dB setting (7 and −7) and must sit at −3.0103 dB at the corner.
    SetBand(peq, {3, c.type, c.hz, c.dB, 0.7f});
    const float* k = Coefs(peq, 6);
    const auto at = [&](double f) { return filters_test::SectionDb(k, f, kFs); };
    const double floorDb = -120.0;
    EXPECT_NEAR(std::max(at(0.0), floorDb), std::max(c.dcDb, floorDb), 1e-3) << c.type;
    EXPECT_NEAR(std::max(at(static_cast<double>(kFs) / 2.0), floorDb), std::max(c.nyquistDb, floorDb), 1e-3) << c.type;
    if (!std::isnan(c.cornerDb)) {
      EXPECT_NEAR(at(static_cast<double>(c.hz)), c.cornerDb, 1e-3) << c.type;
    }
  }
}

TEST(Peq, NeutralAndInvalidBandsGiveTheUnitySection) {
  struct Case {
    FILTER_TYPE type;
    float dB;
    float q;
    int bypass;
  };
  const Case cases[] = {
      {PEQ_PEAKING, 0.0f, 3.0f, 0},    {PEQ_LOW_SHELF, 0.0f, 0.5f, 0},       {PEQ_HIGH_SHELF, 0.0f, 9.0f, 0},
      {PEQ_PEAKING, 6.0f, 1.0f, 1},    {PEQ_LOW_PASS, 0.0f, 1.0f, 1},        {static_cast<FILTER_TYPE>(5), 6.0f, 1.0f, 0},
      {static_cast<FILTER_TYPE>(-1), 6.0f, 1.0f, 0}, {PEQ_PEAKING, 6.0f, -1.0f, 0}, {PEQ_PEAKING, 6.0f, 0.0f, 0},
      {PEQ_PEAKING, 1e6f, 1.0f, 0},
  };
  for (const Case& c : cases) {
    CPeq peq;
    peq.Init(kFs, kInitFirst);
    // Bypass is set before SetBand, so BiquadCalc already sees it. Zero gain, bypass, type indices
    // 5 and −1, Q ≤ 0 and a gain of 1e6 must each leave sections 4 and 5 at unity.
    peq.SetBypassi(2, c.bypass, 0);
    SetBand(peq, {2, c.type, 700.0f, c.dB, c.q});
    EXPECT_TRUE(IsUnity(Coefs(peq, 4))) << "type " << c.type << ", " << c.dB << " dB, Q " << c.q;
    EXPECT_TRUE(IsUnity(Coefs(peq, 5)));
  }
}

TEST(Peq, FrequencyIsClampedToTheRateLimits) {
  CPeq peq;
  peq.SetFrq(0, 30000.0f, 0);
  // 22800 is 0.475 × 48000, the same fraction the later checks apply to 44100.
  EXPECT_EQ(peq.GetFrq(0, 0), 22800.0f);  // before Init
  peq.Init(44100.0f, kInitFirst);
  peq.SetFrq(0, 30000.0f, 0);
  EXPECT_EQ(peq.GetFrq(0, 0), static_cast<float>(44100.0 * 0.475));
  peq.Init(kFs, kInitFirst);
  struct Case {
    float in;
    float stored;
  };
  // The low limit is 16 Hz, and NaN is also stored as 16. In normal mode both channel reads return
  // the stored value.
  for (const Case c : {Case{10.0f, 16.0f}, Case{30000.0f, 22800.0f}, Case{1234.5f, 1234.5f},
                       Case{std::numeric_limits<float>::quiet_NaN(), 16.0f}}) {
    peq.SetFrq(1, c.in, 0);
    EXPECT_EQ(peq.GetFrq(1, 0), c.stored) << c.in;
    EXPECT_EQ(peq.GetFrq(1, 1), c.stored);
  }
}

TEST(Peq, NormalModeWritesBothChannelsOnlyThroughChannelZero) {
  CPeq peq;
  peq.Init(kFs, kInitFirst);
  // In normal mode a write through channel 1 is dropped, while a channel-0 write sets both copies,
  // as shown once discrete mode exposes them.
  peq.SetGain(4, 6.0f, 1);
  EXPECT_EQ(peq.GetGain(4, 0), 0.0f);
  peq.SetGain(4, 6.0f, 0);
  peq.mDiscreteMode = true;
  EXPECT_EQ(peq.GetGain(4, 0), 6.0f);
  EXPECT_EQ(peq.GetGain(4, 1), 6.0f);
  // Discrete mode keeps the right copy and writes one channel at a time.
  peq.SetGain(4, -3.0f, 1);
  EXPECT_EQ(peq.GetGain(4, 0), 6.0f);
  EXPECT_EQ(peq.GetGain(4, 1), -3.0f);
  peq.mDiscreteMode = false;
  EXPECT_EQ(peq.GetGain(4, 1), 6.0f);  // normal mode reads channel 0
}

TEST(Peq, OutOfRangeIndicesAreIgnored) {
  CPeq peq;
  peq.Init(kFs, kInitFirst);
  // Bands −1 and 10 and channels 2 and −1 are out of range, so every setter and BiquadCalc must
  // leave the defaults and all sections unchanged.
  for (const auto& [band, channel] : {std::pair{-1, 0}, std::pair{10, 0}, std::pair{3, 2}, std::pair{3, -1}}) {
    peq.SetType(band, PEQ_HIGH_PASS, channel);
    peq.SetFrq(band, 500.0f, channel);
    peq.SetGain(band, 6.0f, channel);
    peq.SetdQ(band, 4.0f, channel);
    peq.SetBypassi(band, 1, channel);
    peq.BiquadCalc(band, channel);
    EXPECT_EQ(peq.GetGain(band, channel), 0.0f);
  }
  for (int b = 0; b < CPeq::kNumBands; ++b) {
    EXPECT_EQ(peq.GetType(b, 0), PEQ_PEAKING);
    EXPECT_EQ(peq.GetFrq(b, 0), 1000.0f);
    EXPECT_EQ(peq.GetdQ(b, 0), 1.0f);
    EXPECT_EQ(peq.GetBypassi(b, 0), 0);
  }
  for (int s = 0; s < CPeq::kNumSections; ++s) EXPECT_TRUE(IsUnity(Coefs(peq, s)));
}

TEST(Peq, InitLeavesEverySectionUnityUntilRecomputed) {
  CPeq peq;
  peq.Init(kFs, kInitFirst);
  SetBand(peq, {7, PEQ_PEAKING, 300.0f, 4.0f, 1.0f});
  EXPECT_FALSE(IsUnity(Coefs(peq, 14)));
  // A reinit returns every section to unity but keeps the band settings, so BiquadCalc can rebuild
  // section 14 from them.
  peq.Init(44100.0f, kInitReinit);
  for (int s = 0; s < CPeq::kNumSections; ++s) EXPECT_TRUE(IsUnity(Coefs(peq, s)));
  EXPECT_EQ(peq.GetGain(7, 0), 4.0f);  // settings survive
  peq.BiquadCalc(7, 0);
  EXPECT_FALSE(IsUnity(Coefs(peq, 14)));
  peq.SetNoEffect();
  EXPECT_TRUE(IsUnity(Coefs(peq, 14)));
}

TEST(Peq, DiscreteModeDesignsEachChannelOnItsOwn) {
  CPeq peq;
  peq.Init(kFs, kInitFirst);
  peq.mDiscreteMode = true;
  SetBand(peq, {5, PEQ_PEAKING, 1000.0f, 6.0f, 1.0f}, 0);
  SetBand(peq, {5, PEQ_LOW_SHELF, 200.0f, -6.0f, 1.0f}, 1);
  // Band 5 gives section 10 for the left channel and 11 for the right.
  EXPECT_NEAR(filters_test::SectionDb(Coefs(peq, 10), 1000.0, kFs), 6.0, 1e-3);
  EXPECT_NEAR(filters_test::SectionDb(Coefs(peq, 11), 0.0, kFs), -6.0, 1e-3);
}

// The twenty sections with mixed types, the right channel set apart in discrete mode.
void DesignMixed(CPeq& peq) {
  peq.Init(kFs, kInitFirst);
  peq.mDiscreteMode = true;
  const BandSetting bands[] = {
      {0, PEQ_HIGH_PASS, 30.0f, 0.0f, 1.0f},  {1, PEQ_LOW_SHELF, 120.0f, 4.0f, 0.7f},
      {2, PEQ_PEAKING, 400.0f, -5.0f, 2.0f},   {3, PEQ_PEAKING, 1000.0f, 6.0f, 1.0f},
      {4, PEQ_PEAKING, 2500.0f, -3.0f, 4.0f},  {5, PEQ_PEAKING, 5000.0f, 2.0f, 0.5f},
      {6, PEQ_HIGH_SHELF, 9000.0f, 3.0f, 0.7f}, {7, PEQ_PEAKING, 12000.0f, -8.0f, 8.0f},
      {8, PEQ_LOW_PASS, 18000.0f, 0.0f, 1.0f}, {9, PEQ_PEAKING, 60.0f, 10.0f, 1.5f},
  };
  // Each right copy moves up by 1.3 with negated gain, so the channels differ. Band 8's right copy
  // at 23400 Hz is above the 22800 Hz limit and is stored clamped.
  for (const BandSetting& b : bands) {
    SetBand(peq, b, 0);
    BandSetting right = b;
    right.hz *= 1.3f;
    right.dB = -b.dB;
    SetBand(peq, right, 1);
  }
}

TEST(Peq, FastProcessEqualsNormalProcess) {
  CPeq fast;
  CPeq normal;
  DesignMixed(fast);
  DesignMixed(normal);
  auto noise = kelto::test::whiteNoise(2 * 8192, 7, 0.5);
  std::vector<float> a(noise.size());
  std::vector<float> b(noise.size());
  for (std::size_t i = 0; i < noise.size(); i += 2) {
    std::array<float, 2> frame = {noise[i], noise[i + 1]};
    // FastProcess runs in place, while NormalProcess writes to a separate buffer. The RMS floor
    // makes sure the match is not between two silent outputs.
    fast.FastProcess(frame.data(), frame.data());  // in place, as the chain may call it
    a[i] = frame[0];
    a[i + 1] = frame[1];
    normal.NormalProcess(&noise[i], &b[i]);
  }
  EXPECT_TRUE(kelto::test::buffersNear(a, b, 1e-6));
  EXPECT_GT(kelto::test::rms(a), 0.01);
}

TEST(Peq, OutputDoesNotDependOnBlockSize) {
  const auto noise = kelto::test::whiteNoise(2 * 6000, 11, 0.5);
  std::vector<std::vector<float>> outputs;
  // 6000 frames leave short last blocks (6000 = 37·162 + 6), yet outputs must match bit for bit
  // (tolerance 0).
  for (const uint32_t block : {1u, 37u, 512u, 1024u}) {
    CPeq peq;
    DesignMixed(peq);
    EffectChainHarness chain;
    chain.Register(peq, &RunPeq);
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
    peq.SetPrepareMode(1);
    peq.SetPrepareBypass(0);
    peq.SwitchCoefs();
    std::vector<float> out(noise.size());
    for (uint32_t f = 0; f < 6000; f += block) {
      const uint32_t n = std::min(block, 6000u - f);
      ASSERT_TRUE(chain.ProcessBlock(noise.data() + 2 * f, out.data() + 2 * f, n));
    }
    outputs.push_back(std::move(out));
  }
  for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_TRUE(kelto::test::buffersNear(outputs[i], outputs[0], 0.0));
}

TEST_F(PeqChain, ProcessingAllocatesNothing) {
  Apply({{0, PEQ_PEAKING, 1000.0f, 6.0f, 1.0f}, {9, PEQ_HIGH_SHELF, 6000.0f, -4.0f, 0.7f}});
  const auto noise = kelto::test::whiteNoise(2 * 512, 3, 0.5);
  std::vector<float> out(noise.size());
  // One untracked block first, so any first-call allocation stays outside the guard.
  chain.ProcessBlock(noise.data(), out.data(), 512);
  kelto::test::AllocationGuard guard;
  for (int i = 0; i < 20; ++i) chain.ProcessBlock(noise.data(), out.data(), 512);
  EXPECT_EQ(guard.count(), 0u);
}

TEST_F(PeqChain, NewBandTakesEffectAtTheNextBlock) {
  const auto tone = kelto::test::interleave({kelto::test::sine(4800, 1000.0, kFs), kelto::test::sine(4800, 1000.0, kFs)});
  auto before = Run(tone, 480);
  // Before any band is set, all sections are unity and the tone must pass unchanged.
  EXPECT_TRUE(kelto::test::buffersNear(before, tone, 0.0));  // unity sections pass bit for bit
  Apply({{2, PEQ_PEAKING, 1000.0f, -12.0f, 1.0f}});
  const auto after = Run(tone, 480);
  const auto left = kelto::test::channelOf(after, 2, 0);
  // Only the second half, frames 2400 onward, is measured, which leaves the filter's onset
  // transient out.
  const std::span<const float> tail(left.data() + 2400, 2400);
  EXPECT_NEAR(kelto::test::toDb(kelto::test::magnitudeAt(tail, 1000.0, kFs)), -12.0, 0.05);
}

}  // namespace
