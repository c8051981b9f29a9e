// The arbitrary EQ: set selection by rate, gains, the cascade against its
// sections, the table limits, and the kernel run as the effect chain runs it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ArbitraryEqSt.h"
#include "effect_chain_harness.h"
#include "response.h"
#include "testsupport.h"

namespace {

using kelto::dsp::testing::EffectChainHarness;

// The kernel is fetched once per call through `KernelAt(mode)`, then invoked per frame on two
// interleaved floats. The cast relies on the harness registering this runner only for
// `CArbitraryEqSt` modules.
void RunAeq(CQuorBaseClass& module, uint32_t mode, float* in, float* out, uint32_t frames) {
  auto& eq = static_cast<CArbitraryEqSt&>(module);
  const CArbitraryEqSt::Kernel kernel = eq.KernelAt(mode);
  for (uint32_t f = 0; f < frames; ++f) (eq.*kernel)(in + 2 * f, out + 2 * f);
}

std::unique_ptr<AllEQSt> EmptyTable() { return std::make_unique<AllEQSt>(); }

// A set of `n` filters spread over the band with alternating boosts and cuts.
void FillSet(AEQFilterSet& set, double rate, int n, double inDb = 0.0, double outDb = 0.0) {
  // Every one of the 50 slots is filled whatever `n` is, so a count beyond `n` still reads set
  // data. Frequencies run 40 * 1.35^(i % 25), e.g. i = 10 gives about 804 Hz. Even slots boost 4
  // dB and odd ones cut 3 dB.
  set.SampleRate = rate;
  set.NumFilters = n;
  set.InGain = inDb;
  set.OutGain = outDb;
  for (int i = 0; i < 50; ++i) {
    const double f = 40.0 * std::pow(1.35, i % 25);
    set.Filters[i] = {f, 1.5, 0.0, (i % 2 == 0 ? 4.0 : -3.0), 0.0};
  }
}

// Reads the prepare block, which holds the design `Init` and the setters have just written.
const ArbitraryEqCoefs& Record(const CArbitraryEqSt& eq) { return *eq.PrepareCoefs<ArbitraryEqCoefs>(); }

TEST(ArbitraryEq, PicksTheSetNearestTheRateLowerIndexOnTies) {
  auto table = EmptyTable();
  table->NumSets = 2;
  FillSet(table->Sets[0], 44100.0, 0, -3.0);
  FillSet(table->Sets[1], 48000.0, 0, -9.0);
  struct Case {
    float fs;
    int set;
  };
  // 46050 Hz lies exactly 1950 Hz from both 44100 and 48000, so the tie goes to set 0. 46100 is
  // nearer 48000. Rates outside the table take the nearest end.
  for (const Case c : {Case{44100.0f, 0}, Case{46000.0f, 0}, Case{46050.0f, 0}, Case{46100.0f, 1}, Case{48000.0f, 1},
                       Case{96000.0f, 1}, Case{8000.0f, 0}}) {
    auto eq = std::make_unique<CArbitraryEqSt>();
    eq->Init(c.fs, table.get(), kInitFirst);
    // The expected value is the set's input gain converted from dB, compared exactly as a float.
    const float expected = static_cast<float>(std::pow(10.0, table->Sets[c.set].InGain / 20.0));
    EXPECT_EQ(Record(*eq).inGain, expected) << c.fs << " Hz";
    EXPECT_EQ(eq->Fs(), c.fs);
  }
}

TEST(ArbitraryEq, GainsAroundAnEmptyCascade) {
  struct Case {
    int numSets;
    int numFilters;
    double inDb;
    double outDb;
    float expectedGain;
  };
  // With no sets the module passes audio through even though set 0 has filters. A negative filter
  // count yields zero sections, leaving only the -6 dB output gain: 10^(-6/20) ≈ 0.501187.
  const Case cases[] = {
      {0, 3, -20.0, 0.0, 1.0f},   // no sets: pass-through
      {1, 0, -6.0, 6.0, 1.0f},    // -6 dB in, +6 dB out
      {1, -4, 0.0, -6.0, 0.501187f},
  };
  for (const Case& c : cases) {
    auto table = EmptyTable();
    table->NumSets = c.numSets;
    FillSet(table->Sets[0], 48000.0, c.numFilters, c.inDb, c.outDb);
    auto eq = std::make_unique<CArbitraryEqSt>();
    eq->Init(48000.0f, table.get(), kInitFirst);
    EXPECT_EQ(Record(*eq).numSections, 0);
    float frame[2] = {0.25f, -0.5f};
    // Input and output share one buffer, so in-place use is checked too.
    eq->FastProcess(frame, frame);
    EXPECT_NEAR(frame[0], 0.25f * c.expectedGain, 1e-6f);
    EXPECT_NEAR(frame[1], -0.5f * c.expectedGain, 1e-6f);
  }
}

TEST(ArbitraryEq, SectionsAreTheSetsFiltersOnBothChannels) {
  auto table = EmptyTable();
  table->NumSets = 1;
  FillSet(table->Sets[0], 48000.0, 3);
  auto eq = std::make_unique<CArbitraryEqSt>();
  eq->Init(48000.0f, table.get(), kInitFirst);
  ASSERT_EQ(Record(*eq).numSections, 3);
  for (int k = 0; k < 3; ++k) {
    float expected[5];
    // Both channels must hold exactly the coefficients the parametric-to-biquad routine gives at
    // 48 kHz, and each section's response at its own frequency must reach its band gain within
    // 0.01 dB.
    CBiquadSt::ComputeParametricToBiquad(&table->Sets[0].Filters[k], 48000.0f, expected);
    const float* left = eq->LeftSection(k).PrepareCoefs<float>();
    const float* right = eq->RightSection(k).PrepareCoefs<float>();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(left[i], expected[i]);
      EXPECT_EQ(right[i], expected[i]);
    }
    // Band gain in dB at the filter's frequency.
    EXPECT_NEAR(filters_test::SectionDb(left, table->Sets[0].Filters[k].frequency, 48000.0),
                table->Sets[0].Filters[k].bandGain, 0.01);
  }
}

TEST(ArbitraryEq, CountsBeyondTheCascadeAreClamped) {
  auto table = EmptyTable();
  table->NumSets = 25;
  // Only the first 20 of the 25 declared sets are filled, at 8 kHz steps. s = 5 is the 48 kHz set,
  // with an input gain of -5 dB. Its 30 filters are cut to `kMaxSections`.
  for (int s = 0; s < 20; ++s) FillSet(table->Sets[s], 8000.0 * (s + 1), 30, -1.0 * s);
  auto eq = std::make_unique<CArbitraryEqSt>();
  eq->Init(48000.0f, table.get(), kInitFirst);
  EXPECT_EQ(Record(*eq).numSections, CArbitraryEqSt::kMaxSections);
  EXPECT_EQ(Record(*eq).inGain, static_cast<float>(std::pow(10.0, -5.0 / 20.0)));  // the 48 kHz set
  // Twenty sections run, both kernels agreeing.
  auto twin = std::make_unique<CArbitraryEqSt>();
  twin->Init(48000.0f, table.get(), kInitFirst);
  auto noise = kelto::test::whiteNoise(2 * 2048, 5, 0.3);
  std::vector<float> a(noise.size());
  std::vector<float> b(noise.size());
  // The loop steps by 2 because each call consumes one interleaved stereo frame.
  for (std::size_t i = 0; i < noise.size(); i += 2) {
    eq->FastProcess(&noise[i], &a[i]);
    twin->process(&noise[i], &b[i]);
  }
  EXPECT_TRUE(kelto::test::buffersNear(a, b, 1e-6));
}

TEST(ArbitraryEq, FastProcessEqualsProcessWithGains) {
  auto table = EmptyTable();
  table->NumSets = 1;
  FillSet(table->Sets[0], 44100.0, 12, -4.0, 2.5);
  auto fast = std::make_unique<CArbitraryEqSt>();
  auto plain = std::make_unique<CArbitraryEqSt>();
  fast->Init(44100.0f, table.get(), kInitFirst);
  plain->Init(44100.0f, table.get(), kInitFirst);
  auto noise = kelto::test::whiteNoise(2 * 8192, 9, 0.5);
  std::vector<float> a(noise);
  std::vector<float> b(noise.size());
  for (std::size_t i = 0; i < noise.size(); i += 2) {
    fast->FastProcess(&a[i], &a[i]);  // in place
    plain->process(&noise[i], &b[i]);
  }
  EXPECT_TRUE(kelto::test::buffersNear(a, b, 1e-6));
}

TEST(ArbitraryEq, RedesignsFromTheStoredTable) {
  auto table = EmptyTable();
  table->NumSets = 2;
  FillSet(table->Sets[0], 44100.0, 2, -3.0);
  FillSet(table->Sets[1], 48000.0, 5, -9.0);
  auto eq = std::make_unique<CArbitraryEqSt>();
  eq->Init(48000.0f, table.get(), kInitFirst);
  EXPECT_EQ(Record(*eq).numSections, 5);
  // Changing the rate reselects from the stored table: 44.1 kHz picks set 0 with 2 filters. A null
  // table keeps that design, and re-setting the edited table picks up 7.
  eq->SetSampleRate(44100.0f);
  EXPECT_EQ(Record(*eq).numSections, 2);
  EXPECT_EQ(eq->Fs(), 44100.0f);
  eq->SetAEQTable(nullptr);
  EXPECT_EQ(Record(*eq).numSections, 2);
  table->Sets[0].NumFilters = 7;
  eq->SetAEQTable(table.get());
  EXPECT_EQ(Record(*eq).numSections, 7);
  // Init without a table keeps the stored one.
  eq->Init(48000.0f, nullptr, kInitReinit);
  EXPECT_EQ(Record(*eq).numSections, 5);
}

class AeqChain : public ::testing::Test {
 protected:
  void SetUp() override {
    table = EmptyTable();
    table->NumSets = 1;
    FillSet(table->Sets[0], 48000.0, 16, -2.0, 1.0);
  }
  // The design must reach the current block before processing. Double buffering is set up and
  // enabled for the chain, then the prepared coefficients are switched in with bypass off.
  void Start(CArbitraryEqSt& eq, EffectChainHarness& chain) {
    eq.Init(48000.0f, table.get(), kInitFirst);
    chain.Register(eq, &RunAeq);
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
    eq.SetPrepareMode(1);
    eq.SetPrepareBypass(0);
    eq.SwitchCoefs();
  }
  std::unique_ptr<AllEQSt> table;
};

TEST_F(AeqChain, OutputDoesNotDependOnBlockSize) {
  const auto noise = kelto::test::whiteNoise(2 * 5000, 21, 0.4);
  std::vector<std::vector<float>> outputs;
  for (const uint32_t block : {1u, 64u, 333u, 1024u}) {
    auto eq = std::make_unique<CArbitraryEqSt>();
    EffectChainHarness chain;
    Start(*eq, chain);
    std::vector<float> out(noise.size());
    // The last block is shorter whenever 5000 is not a multiple of `block`: 333 leaves 5 frames,
    // 64 leaves 8 and 1024 leaves 904.
    for (uint32_t f = 0; f < 5000; f += block) {
      const uint32_t n = std::min(block, 5000u - f);
      ASSERT_TRUE(chain.ProcessBlock(noise.data() + 2 * f, out.data() + 2 * f, n));
    }
    outputs.push_back(std::move(out));
  }
  EXPECT_GT(kelto::test::rms(outputs[0]), 0.05);
  // A tolerance of 0 demands bit-identical output for every block size.
  for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_TRUE(kelto::test::buffersNear(outputs[i], outputs[0], 0.0));
}

TEST_F(AeqChain, ProcessingAllocatesNothing) {
  auto eq = std::make_unique<CArbitraryEqSt>();
  EffectChainHarness chain;
  Start(*eq, chain);
  const auto noise = kelto::test::whiteNoise(2 * 512, 4, 0.4);
  std::vector<float> out(noise.size());
  // This warm-up block runs before the guard exists, so only the 20 blocks after it are counted.
  chain.ProcessBlock(noise.data(), out.data(), 512);
  kelto::test::AllocationGuard guard;
  for (int i = 0; i < 20; ++i) chain.ProcessBlock(noise.data(), out.data(), 512);
  EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
