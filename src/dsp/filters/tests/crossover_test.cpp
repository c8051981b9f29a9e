/*
 * Tests the two-, three- and four-band crossovers built on a shared CFiltersSt design service,
 * with its table path on and off. Each crossover reads interleaved frames and writes its bands per
 * channel: four slots per channel for the two- and four-band ones, three for the three-band one.
 * Flatness tests sum the bands of an impulse and require the sum to stay within 0.01 dB of unity,
 * as an all-pass must. Hand-over tests enable double buffering, write through setters, and check
 * that only SwitchCoefs makes the prepared record current.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "FiltersSt.h"
#include "XOverSt.h"
#include "response.h"
#include "testsupport.h"

namespace {

using filters_test::DftDb;

constexpr float kFs = 48000.0f;

// Init runs before mUseTable is set, so the flag chosen here is the one in force. The service is
// returned by value and each test keeps its own.
CFiltersSt Service(bool table) {
  CFiltersSt s;
  s.Init(kFs, kInitFirst);
  s.mUseTable = table;
  return s;
}

// The second-order all-pass the split's bands must sum to, with the same rounding.
struct ReferenceAllpass {
  float a1, a2;
  float s1 = 0.0f, s2 = 0.0f;
  // Direct form II: w = x − a1 s1 − a2 s2 and y = a1 s1 + s2 + a2 w, i.e. (a2 + a1 z⁻¹ + z⁻²) / (1
  // + a1 z⁻¹ + a2 z⁻²). It works in double but stores w and y as float each sample, as the
  // crossover does.
  float operator()(float x) {
    const double p1 = static_cast<double>(s1);
    const double p2 = static_cast<double>(s2);
    const double w = static_cast<double>(x) - static_cast<double>(a1) * p1 - static_cast<double>(a2) * p2;
    const auto y = static_cast<float>(static_cast<double>(a1) * p1 + p2 + static_cast<double>(a2) * w);
    s2 = s1;
    s1 = static_cast<float>(w);
    return y;
  }
};

class TwoBand : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    filters = Service(GetParam());
    // A 1000 Hz split on two channels, for both the table and the direct design paths.
    xo.Init(&filters, 1000.0f, 2, kInitFirst);
  }
  // Band outputs (4 slots per channel) for a mono signal on both channels.
  std::vector<float> Run(const std::vector<float>& x, int slot) {
    // The crossover's state carries over from one Run call to the next.
    std::vector<float> y;
    for (const float s : x) {
      const float in[2] = {s, s};
      float out[8] = {};
      xo.process(in, out);
      y.push_back(out[slot]);
    }
    return y;
  }
  CFiltersSt filters;
  C2BandXOverSt xo;
};

TEST_P(TwoBand, LowPlusHighIsTheSecondOrderAllPass) {
  double c[3];
  // c[1] and c[2] are the all-pass feedback coefficients for a 1000 Hz split, taken from the same
  // service as the crossover.
  filters.SetApfsCoefs(c, 1000.0f, 3, 1.0);
  ReferenceAllpass ref{static_cast<float>(c[1]), static_cast<float>(c[2])};
  const std::vector<float> x = kelto::test::whiteNoise(8192, 3);
  for (const float s : x) {
    // Opposite signs on the two channels; by linearity the second channel's band sum must be the
    // negated all-pass.
    const float in[2] = {s, -s};
    float out[8];
    xo.process(in, out);
    const float a2 = ref(s);
    ASSERT_NEAR(out[0] + out[1], a2, 1e-6);
    ASSERT_NEAR(out[4] + out[5], -a2, 1e-6);
  }
}

TEST_P(TwoBand, BandsBehaveAtDcAndNyquist) {
  const std::vector<float> dc = Run(std::vector<float>(20000, 1.0f), 0);
  // This run starts from the state the first DC run left, so both come from settled filters.
  const std::vector<float> dcHigh = Run(std::vector<float>(20000, 1.0f), 1);
  EXPECT_NEAR(dc.back(), 1.0f, 1e-4);
  EXPECT_NEAR(dcHigh.back(), 0.0f, 1e-4);
  std::vector<float> nyq(20000);
  // Alternating ±1 is a tone at fs/2, where the low band must vanish.
  for (std::size_t i = 0; i < nyq.size(); ++i) nyq[i] = (i % 2) != 0 ? -1.0f : 1.0f;
  const std::vector<float> low = Run(nyq, 0);
  EXPECT_NEAR(low.back(), 0.0f, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Crossover, TwoBand, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Table" : "Direct"; });

// At the split A1 has -90 and A2 -180 degrees: each band is |(-j - 1) / 2| = -3.01 dB.
TEST(Crossover, TwoBandsAreEachThreeDecibelsDownAtTheSplit) {
  CFiltersSt filters = Service(false);
  C2BandXOverSt xo;
  xo.Init(&filters, 1000.0f, 1, kInitFirst);
  std::vector<float> low;
  std::vector<float> high;
  // A one-second impulse response, long enough for the DFT at 1000 Hz to capture the whole decay.
  const std::vector<float> x = kelto::test::impulse(48000);
  for (const float s : x) {
    float out[4];
    xo.process(&s, out);
    low.push_back(out[0]);
    high.push_back(out[1]);
  }
  EXPECT_NEAR(DftDb(low, 1000.0, kFs), -3.0103, 2e-3);
  EXPECT_NEAR(DftDb(high, 1000.0, kFs), -3.0103, 2e-3);
}

TEST(Crossover, TwoBandCoefficientsAndGainsLandAfterTheHandOver) {
  CFiltersSt filters = Service(true);
  C2BandXOverSt xo;
  xo.Init(&filters, 500.0f, 2, kInitFirst);
  xo.EnableDoubleBuffer();
  // PrepareCoefs gives the record being written, not the one processing reads.
  const auto* rec = xo.PrepareCoefs<C2BandXOverCoefs>();
  double c[3];
  filters.SetApfsCoefs(c, 500.0f, 3, 1.0);
  EXPECT_EQ(rec->d, c[0]);
  EXPECT_EQ(rec->a2, c[2]);
  EXPECT_EQ(rec->lowGain, 1.0f);
  // New gains go to the prepared record; the eight frames below still run with the old ones.
  xo.SetBandsGains(0.0f, 1.0f);
  const float in[2] = {1.0f, 1.0f};
  float out[8];
  float lowBefore = 0.0f;
  for (int i = 0; i < 8; ++i) {
    xo.process(in, out);
    lowBefore = std::max(lowBefore, std::fabs(out[0]));
  }
  EXPECT_GT(lowBefore, 1e-3f);  // still the old gains
  xo.SwitchCoefs();
  for (int i = 0; i < 8; ++i) {
    xo.process(in, out);
    // After the switch, gain 0 makes the low band exactly zero on both channels (slots 0 and 4),
    // while the high band still carries signal.
    ASSERT_EQ(out[0], 0.0f);
    ASSERT_EQ(out[4], 0.0f);
    ASSERT_NE(out[1], 0.0f);
  }
  // The new split is read back at once, but its a1 lands only in the prepared record; the current
  // one still holds the 500 Hz design.
  xo.SetLowHighFreq(2000.0f);
  EXPECT_EQ(xo.LowHighFreq(), 2000.0f);
  filters.SetApfsCoefs(c, 2000.0f, 3, 1.0);
  EXPECT_EQ(xo.PrepareCoefs<C2BandXOverCoefs>()->a1, c[1]);
  EXPECT_NE(xo.CurrentCoefs<C2BandXOverCoefs>()->a1, c[1]);
}

struct ChannelCase {
  int requested;
  int processed;
};

class ChannelLimit : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelLimit, ProcessesAtMostTwoChannelsAndLeavesTheRestUnwritten) {
  CFiltersSt filters = Service(true);
  C2BandXOverSt two;
  C4BandXOverSt four;
  C3BandXOverSt three;
  two.Init(&filters, 1000.0f, 2, kInitFirst);
  four.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
  three.Init(&filters, 400.0f, 4000.0f, 2, kInitFirst);
  // The requested count is limited to 0..2: -1 and 0 give none, and 5 gives two.
  two.SetNumChannels(GetParam().requested);
  four.SetNumChannels(GetParam().requested);
  three.SetNumChannels(GetParam().requested);
  const float in[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float out2[16];
  float out4[16];
  float out3[16];
  // 99 marks every slot the crossovers do not write.
  std::fill(std::begin(out2), std::end(out2), 99.0f);
  std::fill(std::begin(out4), std::end(out4), 99.0f);
  std::fill(std::begin(out3), std::end(out3), 99.0f);
  two.process(in, out2);
  four.process(in, out4);
  three.process(in, out3);
  for (int ch = 0; ch < 4; ++ch) {
    const bool written = ch < GetParam().processed;
    // Per channel, slot 0 tells whether the two-band crossover wrote it. Slot 3 (stride 4) is the
    // four-band check and slot 2 (stride 3) the three-band one.
    EXPECT_EQ(out2[4 * ch] != 99.0f, written) << ch;
    EXPECT_EQ(out2[4 * ch + 2], 99.0f);  // the two-band layout leaves slots 2 and 3 alone
    EXPECT_EQ(out4[4 * ch + 3] != 99.0f, written) << ch;
    EXPECT_EQ(out3[3 * ch + 2] != 99.0f, written) << ch;
  }
  EXPECT_EQ(two.NumChannels(), GetParam().processed);
}

INSTANTIATE_TEST_SUITE_P(Crossover, ChannelLimit,
                         ::testing::Values(ChannelCase{0, 0}, ChannelCase{-1, 0}, ChannelCase{1, 1},
                                           ChannelCase{2, 2}, ChannelCase{5, 2}));

// Sum of the bands of an impulse, per channel.
template <class XOver>
std::vector<float> BandSum(XOver& xo, int bands, int stride, std::size_t n) {
  // Both channels get the same input, so their bands must match exactly; any difference means the
  // channels are processed differently.
  std::vector<float> sum;
  const std::vector<float> x = kelto::test::impulse(n);
  for (const float s : x) {
    const float in[2] = {s, s};
    float out[8];
    xo.process(in, out);
    float total = 0.0f;
    for (int b = 0; b < bands; ++b) total += out[b];
    // The second channel must carry the same bands.
    for (int b = 0; b < bands; ++b) EXPECT_EQ(out[b], out[stride + b]);
    sum.push_back(total);
  }
  return sum;
}

double WorstDeviationDb(const std::vector<float>& h) {
  double worst = 0.0;
  // Steps of one semitone (ratio 2^(1/12)) from 20 Hz to 20 kHz, about 120 frequencies. The result
  // is the largest deviation from 0 dB.
  for (double f = 20.0; f <= 20000.0; f *= std::pow(2.0, 1.0 / 12.0)) {
    worst = std::max(worst, std::fabs(DftDb(h, f, kFs)));
  }
  return worst;
}

class FourBand : public ::testing::TestWithParam<bool> {};

TEST_P(FourBand, BandsAt400And80And4000HertzSumFlat) {
  CFiltersSt filters = Service(GetParam());
  C4BandXOverSt xo;
  xo.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
  // A 65536-sample impulse, so the lowest split's response has decayed before the DFT.
  const std::vector<float> h = BandSum(xo, 4, 4, 1 << 16);
  EXPECT_LT(WorstDeviationDb(h), 0.01);
}

TEST_P(FourBand, MovedSplitsStillSumFlat) {
  CFiltersSt filters = Service(GetParam());
  C4BandXOverSt xo;
  xo.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
  // With double buffering on, the three setters fill the prepared record, and the switch makes all
  // three splits current together.
  xo.EnableDoubleBuffer();
  xo.SetSubLowFreq(120.0f);
  xo.SetLowMidFreq(700.0f);
  // The second argument changes the mid-high coefficients; see the setter test below.
  xo.SetMidHighFreq(6000.0f, 2.0f);
  xo.SwitchCoefs();
  EXPECT_EQ(xo.mSubLowFreq, 120.0f);
  EXPECT_EQ(xo.mLowMidFreq, 700.0f);
  EXPECT_EQ(xo.mMidHighFreq, 6000.0f);
  const std::vector<float> h = BandSum(xo, 4, 4, 1 << 16);
  EXPECT_LT(WorstDeviationDb(h), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Crossover, FourBand, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Table" : "Direct"; });

TEST(Crossover, FourBandsSplitWhereTheyShould) {
  CFiltersSt filters = Service(false);
  C4BandXOverSt xo;
  xo.Init(&filters, 400.0f, 80.0f, 4000.0f, 1, kInitFirst);
  std::vector<float> band[4];
  const std::vector<float> x = kelto::test::impulse(1 << 16);
  for (const float s : x) {
    float out[4];
    xo.process(&s, out);
    for (int b = 0; b < 4; ++b) band[b].push_back(out[b]);
  }
  // Each band dominates in its own range.
  EXPECT_GT(DftDb(band[0], 30.0, kFs), -0.5);
  EXPECT_GT(DftDb(band[1], 180.0, kFs), -1.0);
  EXPECT_GT(DftDb(band[2], 1300.0, kFs), -1.0);
  EXPECT_GT(DftDb(band[3], 15000.0, kFs), -0.5);
  // Band 3 must be at least 40 dB down at 100 Hz, and band 0 at least 40 dB down at 4 kHz.
  EXPECT_LT(DftDb(band[3], 100.0, kFs), -40.0);
  EXPECT_LT(DftDb(band[0], 4000.0, kFs), -40.0);
}

TEST(Crossover, FourBandGainsScaleTheirBands) {
  CFiltersSt filters = Service(true);
  C4BandXOverSt xo;
  C4BandXOverSt ref;
  xo.Init(&filters, 400.0f, 80.0f, 4000.0f, 1, kInitFirst);
  ref.Init(&filters, 400.0f, 80.0f, 4000.0f, 1, kInitFirst);
  xo.EnableDoubleBuffer();
  // ref keeps its initial gains. Each band of xo must be that band scaled by 0.5, 0, 2 and -1,
  // with band 1 exactly zero.
  xo.SetBandsGains(0.5f, 0.0f, 2.0f, -1.0f);
  xo.SwitchCoefs();
  const std::vector<float> x = kelto::test::whiteNoise(256, 9);
  for (const float s : x) {
    float a[4];
    float b[4];
    xo.process(&s, a);
    ref.process(&s, b);
    ASSERT_FLOAT_EQ(a[0], 0.5f * b[0]);
    ASSERT_EQ(a[1], 0.0f);
    ASSERT_FLOAT_EQ(a[2], 2.0f * b[2]);
    ASSERT_FLOAT_EQ(a[3], -b[3]);
  }
}

TEST(Crossover, MidHighSettersWriteTheirCoefficients) {
  CFiltersSt filters = Service(false);
  C4BandXOverSt a;
  C4BandXOverSt b;
  a.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
  b.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
  a.SetMidHighFreq(3000.0f);
  // Without the second argument, the mid-high coefficients equal those set with 1.0.
  b.SetMidHighFreq(3000.0f, 1.0f);
  // Pointers into the prepared records stay valid and show each later setter's writes, since
  // nothing switches in this test.
  const float* pa = a.PrepareCoefs<float>();
  const float* pb = b.PrepareCoefs<float>();
  for (int i = kX4MidHigh; i < kX4MidHigh + 3; ++i) EXPECT_EQ(pa[i], pb[i]) << i;
  // A second argument of 2.0 keeps the first mid-high coefficient and changes the other two.
  b.SetMidHighFreq(3000.0f, 2.0f);
  EXPECT_EQ(pb[kX4MidHigh], pa[kX4MidHigh]);
  EXPECT_NE(pb[kX4MidHigh + 1], pa[kX4MidHigh + 1]);
  EXPECT_NE(pb[kX4MidHigh + 2], pa[kX4MidHigh + 2]);
  const float ready[3] = {0.1f, 0.2f, 0.3f};
  // Ready-made coefficients are copied in as given, and the split fields still record the
  // frequency.
  a.SetMidHighFreq(5000.0f, ready);
  a.SetLowMidFreq(600.0f, ready);
  EXPECT_EQ(pa[kX4MidHigh + 2], 0.3f);
  EXPECT_EQ(pa[kX4LowMid], 0.1f);
  EXPECT_EQ(a.mMidHighFreq, 5000.0f);
  EXPECT_EQ(a.mLowMidFreq, 600.0f);
}

// The three-band crossover pairs a first-order compensation of the lower band with
// an inverted upper band, as the four-band one does, so its bands sum to an all-pass.
TEST(Crossover, ThreeBandsSumFlat) {
  for (const bool table : {true, false}) {
    CFiltersSt filters = Service(table);
    C3BandXOverSt xo;
    xo.Init(&filters, 300.0f, 3000.0f, 2, kInitFirst);
    std::vector<float> h = BandSum(xo, 3, 3, 1 << 16);
    EXPECT_LT(WorstDeviationDb(h), 0.01) << table;
    xo.SetLowMidFreq(200.0f);
    xo.SetMidHighFreq(5000.0f);
    h = BandSum(xo, 3, 3, 1 << 16);
    EXPECT_LT(WorstDeviationDb(h), 0.01) << table;
  }
}

TEST(Crossover, ThreeBandReadyMadeCoefficientsMatchTheDesignedOnes) {
  CFiltersSt filters = Service(true);
  C3BandXOverSt designed;
  C3BandXOverSt ready;
  designed.Init(&filters, 300.0f, 3000.0f, 1, kInitFirst);
  // Initialised at 1000 Hz, so only the ready-made coefficients can bring this one to a 3000 Hz
  // split.
  ready.Init(&filters, 300.0f, 1000.0f, 1, kInitFirst);
  float c[3];
  // The float overload of SetApfsCoefs, designed for the same split and order as the crossover's
  // own design.
  filters.SetApfsCoefs(c, 3000.0f, 3, 1.0f);
  ready.SetMidHighFreq(3000.0f, c);
  ready.SetBandsGains(1.0f, 1.0f, 1.0f);
  const std::vector<float> x = kelto::test::whiteNoise(512, 4);
  for (const float s : x) {
    float a[3];
    float b[3];
    designed.process(&s, a);
    ready.process(&s, b);
    // Bit-identical bands show the ready-made path stores exactly what Init designs.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a[i], b[i]);
  }
}

}  // namespace
