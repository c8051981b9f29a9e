// The dynamic band filter: design of its detector and gain structures, the gain
// mapping table, limits and the record's life cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "DynamicsFilter.h"
#include "testsupport.h"

namespace {

constexpr double kPi = 3.141592653589793;

// Dereferences the prepared record, so the filter must have been initialised; before Init the
// pointer is null.
const DynamicsFilterCoefs& Prep(const CDynamicsFilter& f) { return *f.PrepareCoefs<DynamicsFilterCoefs>(); }

// Byte comparison of the whole record, so 0.0 and -0.0, or any difference in padding, count as
// different.
bool SameRecord(const DynamicsFilterCoefs& a, const DynamicsFilterCoefs& b) {
  return std::memcmp(&a, &b, sizeof(DynamicsFilterCoefs)) == 0;
}

// A filter initialised at fs with the given band; types go through SetBandType.
struct Band {
  float fs;
  float freq;
  float q;
  int type;
};

// Here false selects the fixed design mode, as opposed to the staggered mode that SetBand takes
// with true and a ratio.
void Design(CDynamicsFilter& f, const Band& b) {
  f.Init(b.fs, kInitFirst);
  f.SetBand(b.freq, b.q, b.type, false, 1.0f);
}

// y = a2 x + a1 x1 + x2 - a1 y1 - a2 y2, one channel.
struct AllPass2State {
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  float Run(float a2, float a1, float x) {
    // The record stores each section's pair as {a2, a1}, the order Run takes them in.
    const float y = a2 * x + a1 * x1 + x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The band-type gain structure run sample by sample from a record, as an owner's
// kernel does: three sections 1/2 ((1 + A_k) + g (1 - A_k)).
std::vector<float> RunBandGainStructure(const DynamicsFilterCoefs& c, float g, const std::vector<float>& in) {
  AllPass2State s[3];
  std::vector<float> out(in.size());
  for (std::size_t n = 0; n < in.size(); ++n) {
    float v = in[n];
    for (int k = 0; k < 3; ++k) {
      const float a = s[k].Run(c.mApCoefs[2 * k], c.mApCoefs[2 * k + 1], v);
      // Where A_k = 1 the sample passes unchanged; where A_k = -1 the output is g·v. The middle
      // section gives the gain g at the band frequency.
      v = 0.5f * ((v + a) + g * (v - a));
    }
    out[n] = v;
  }
  return out;
}

TEST(DynamicsFilter, NewObjectHoldsItsDefaults) {
  CDynamicsFilter f;
  EXPECT_EQ(f.Fs(), 44100.0f);
  EXPECT_EQ(f.Frequency(), 1000.0f);
  EXPECT_EQ(f.Q(), 1.0f);
  EXPECT_EQ(f.LightMode(), 0);
  EXPECT_EQ(f.RateFactor(), 1.0f);
}

TEST(DynamicsFilter, InitWritesBandRecordWithCompleteTable) {
  CDynamicsFilter f;
  f.Init(48000.0f, kInitFirst);
  const auto& r = Prep(f);
  // Init writes a band-type record (type 0, shelf sign 1, rate factor 1). Entry 7 of the table is
  // unit gain with log magnitude 0.
  EXPECT_EQ(r.mType, 0);
  EXPECT_EQ(r.mShelfSign, 1.0f);
  EXPECT_EQ(r.mRateFactor, 1.0f);
  EXPECT_EQ(r.mMapGain[7], 1.0f);
  EXPECT_EQ(r.mMapLogMag[7], 0.0f);
  // Three constant-Q sections around 1 kHz: each all-pass passes -180 degrees at
  // its own frequency, the middle one at the band frequency.
  const double w = 2.0 * kPi * 1000.0 / 48000.0;
  const std::complex<double> z1 = std::polar(1.0, -w);
  const double a2 = static_cast<double>(r.mApCoefs[2]);
  const double a1 = static_cast<double>(r.mApCoefs[3]);
  // The middle section's all-pass at z⁻¹ = e^(−jw), which must be -1 at 1 kHz.
  const auto a = (a2 + a1 * z1 + z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
  EXPECT_NEAR(a.real(), -1.0, 1e-4);
}

TEST(DynamicsFilter, GainMapMatchesReferencePointsAt48k) {
  CDynamicsFilter f;
  f.Init(48000.0f, kInitFirst);
  f.SetBand(1000.0f, 1.0f, 0, false, 1.0f);
  const auto& r = Prep(f);
  EXPECT_NEAR(r.mMapLogMag[0], -8.004, 5e-4);
  EXPECT_NEAR(r.mMapLogMag[6], -1.574, 5e-4);
  EXPECT_NEAR(r.mMapLogMag[8], 1.567, 5e-4);
  EXPECT_NEAR(r.mMapLogMag[9], 3.237, 5e-4);
  // In dB at the band frequency: about -69.5, -13.7, +13.6 and +28.1.
  const double kToDb = 20.0 / std::log(10.0);
  EXPECT_NEAR(static_cast<double>(r.mMapLogMag[0]) * kToDb, -69.5, 0.05);
  EXPECT_NEAR(static_cast<double>(r.mMapLogMag[9]) * kToDb, 28.1, 0.05);
}

TEST(DynamicsFilter, GainStructureRunMeetsTableAtBandFrequency) {
  // The table's magnitudes are those of the structure an owner actually runs.
  CDynamicsFilter f;
  Design(f, {48000.0f, 1000.0f, 1.0f, 0});
  const auto& r = Prep(f);
  const std::size_t n = 48000;
  const auto tone = kelto::test::sine(n, 1000.0, 48000.0);
  for (int i : {3, 6, 8, 9}) {
    const auto out = RunBandGainStructure(r, r.mMapGain[i], tone);
    // Only the second half of the one-second tone is measured, so the start-up transient is
    // excluded.
    const std::span<const float> tail(out.data() + n / 2, n / 2);
    const double measured = kelto::test::magnitudeAt(tail, 1000.0, 48000.0);
    // 2e-3 in natural log is about 0.017 dB at the band frequency.
    EXPECT_NEAR(std::log(measured), r.mMapLogMag[i], 2e-3) << "entry " << i;
  }
}

TEST(DynamicsFilter, LogMagnitudesRiseOverRatesFrequenciesAndQ) {
  for (const float fs : {44100.0f, 48000.0f, 96000.0f}) {
    for (const float freq : {30.0f, 100.0f, 1000.0f, 4000.0f, 8000.0f, 15000.0f, 20000.0f}) {
      for (const float q : {0.35f, 0.7f, 1.0f, 4.0f, 20.0f, 60.0f}) {
        CDynamicsFilter f;
        Design(f, {fs, freq, q, 0});
        const auto& r = Prep(f);
        // 126 designs. In each, all ten log magnitudes must rise strictly and all nine inverse
        // slopes be positive, so the lookup can interpolate every segment.
        for (int i = 1; i < 10; ++i) {
          ASSERT_GT(r.mMapLogMag[i], r.mMapLogMag[i - 1]) << fs << " Hz, " << freq << " Hz, Q " << q << ", entry " << i;
          ASSERT_GT(r.mMapInvSlope[i - 1], 0.0f);
        }
      }
    }
  }
}

TEST(DynamicsFilter, MappingLookupHitsTableEntriesAndUndershootsBoosts) {
  CDynamicsFilter f;
  Design(f, {48000.0f, 1000.0f, 1.0f, 0});
  const auto& r = Prep(f);
  for (int i = 0; i < 10; ++i) {
    // The magnitude whose logarithm (with the 1e-5 guard) is exactly L_i.
    const float wanted = std::exp(r.mMapLogMag[i]) - 1e-5f;
    EXPECT_NEAR(DynamicsFilterMapGain(r, wanted), r.mMapGain[i], 1e-5f * r.mMapGain[i] + 1e-7f) << "entry " << i;
  }
  // For a boost the three sections together exceed each one's gain.
  for (const float dB : {2.0f, 6.0f, 12.0f, 20.0f}) {
    const float wanted = std::pow(10.0f, dB / 20.0f);
    const float g = DynamicsFilterMapGain(r, wanted);
    EXPECT_GT(g, 1.0f);
    EXPECT_LT(g, wanted);
  }
  // A shelf takes the wanted magnitude itself.
  f.SetBandType(1);
  // A shelf type takes the wanted magnitude unchanged as its gain.
  EXPECT_EQ(DynamicsFilterMapGain(Prep(f), 0.3f), 0.3f);
}

TEST(DynamicsFilter, SettersLimitFrequencyAndQ) {
  struct Case {
    float freq;
    float q;
    bool viaSetBand;
    float expectFreq;
    float expectQ;
  };
  // The individual setters limit frequency to 30..21000 Hz and Q to 0.35..60. SetBand stores 10 Hz
  // and Q 0.1 unchanged.
  const Case cases[] = {
      {10.0f, 1.0f, false, 30.0f, 1.0f},   {30000.0f, 1.0f, false, 21000.0f, 1.0f},
      {1000.0f, 0.1f, false, 1000.0f, 0.35f}, {1000.0f, 100.0f, false, 1000.0f, 60.0f},
      {10.0f, 0.1f, true, 10.0f, 0.1f},
  };
  for (const Case& c : cases) {
    CDynamicsFilter f;
    f.Init(48000.0f, kInitFirst);
    if (c.viaSetBand) {
      f.SetBand(c.freq, c.q, 0, false, 1.0f);
    } else {
      f.SetBandFrequency(c.freq);
      f.SetBandQ(c.q);
    }
    EXPECT_EQ(f.Frequency(), c.expectFreq);
    EXPECT_EQ(f.Q(), c.expectQ);
  }
}

TEST(DynamicsFilter, HighBandsUseAtLeastQ055) {
  const auto record = [](float freq, float q) {
    CDynamicsFilter f;
    Design(f, {48000.0f, freq, q, 0});
    EXPECT_EQ(f.Q(), q);
    return Prep(f);
  };
  // At 5 kHz a Q of 0.4 is designed as 0.55, while Q() still reports 0.4. At 3 kHz the two differ.
  EXPECT_TRUE(SameRecord(record(5000.0f, 0.4f), record(5000.0f, 0.55f)));
  EXPECT_FALSE(SameRecord(record(3000.0f, 0.4f), record(3000.0f, 0.55f)));
}

TEST(DynamicsFilter, ShelfTypesShareCoefficientsAndIgnoreQ) {
  CDynamicsFilter low, high, three, negative, lowOtherQ;
  Design(low, {48000.0f, 2000.0f, 1.0f, 1});
  Design(high, {48000.0f, 2000.0f, 1.0f, 2});
  Design(three, {48000.0f, 2000.0f, 1.0f, 3});
  Design(negative, {48000.0f, 2000.0f, 1.0f, -4});
  Design(lowOtherQ, {48000.0f, 2000.0f, 8.0f, 1});
  const auto& l = Prep(low);
  const auto& h = Prep(high);
  EXPECT_EQ(l.mShelfSign, 1.0f);
  EXPECT_EQ(h.mShelfSign, -1.0f);
  // Low and high shelves share detector, gain structure and table; they differ only in type and
  // shelf sign.
  EXPECT_EQ(std::memcmp(l.mDetCoefs, h.mDetCoefs, sizeof(l.mDetCoefs)), 0);
  EXPECT_EQ(std::memcmp(l.mApCoefs, h.mApCoefs, sizeof(l.mApCoefs)), 0);
  EXPECT_EQ(std::memcmp(l.mMapLogMag, h.mMapLogMag, sizeof(l.mMapLogMag)), 0);
  DynamicsFilterCoefs asLow = Prep(three);
  EXPECT_EQ(asLow.mType, 3);
  // Type 3 is designed as the low shelf but keeps 3 in its record.
  asLow.mType = 1;
  EXPECT_TRUE(SameRecord(asLow, l));
  // A negative type is designed and stored as the low shelf.
  EXPECT_TRUE(SameRecord(Prep(negative), l));
  EXPECT_TRUE(SameRecord(Prep(lowOtherQ), l));
}

TEST(DynamicsFilter, ShelfTableIsIndependentOfFrequency) {
  for (const float freq : {100.0f, 3000.0f, 15000.0f}) {
    CDynamicsFilter f;
    Design(f, {44100.0f, freq, 1.0f, 2});
    const auto& r = Prep(f);
    for (int i = 0; i < 10; ++i) {
      if (i == 7) continue;
      // Away from entry 7, each shelf log magnitude is ln(gain + 1e-5), the same for every band
      // frequency.
      EXPECT_FLOAT_EQ(r.mMapLogMag[i], static_cast<float>(std::log(static_cast<double>(r.mMapGain[i]) + 1e-5)));
    }
  }
}

TEST(DynamicsFilter, FixedModeIgnoresStageRatio) {
  CDynamicsFilter a, b;
  Design(a, {48000.0f, 700.0f, 2.0f, 0});
  Design(b, {48000.0f, 700.0f, 2.0f, 0});
  // In fixed mode the ratio argument has no effect: 1.3 and 7.0 give byte-identical records.
  a.UpdateBandsCoefs(false, 1.3f);
  b.UpdateBandsCoefs(false, 7.0f);
  EXPECT_TRUE(SameRecord(Prep(a), Prep(b)));
}

TEST(DynamicsFilter, StaggeredUpdateKeepsTypeSignAndTable) {
  CDynamicsFilter f;
  Design(f, {48000.0f, 2000.0f, 1.0f, 2});
  const DynamicsFilterCoefs before = Prep(f);
  // A staggered update at a new frequency and Q redesigns the all-pass sections but keeps type,
  // sign and the whole table.
  f.SetBand(1500.0f, 2.0f, 2, true, 1.5f);
  const auto& after = Prep(f);
  EXPECT_EQ(after.mType, 2);
  EXPECT_EQ(after.mShelfSign, -1.0f);
  EXPECT_EQ(std::memcmp(after.mMapLogMag, before.mMapLogMag, sizeof(before.mMapLogMag)), 0);
  EXPECT_EQ(std::memcmp(after.mMapGain, before.mMapGain, sizeof(before.mMapGain)), 0);
  EXPECT_NE(std::memcmp(after.mApCoefs, before.mApCoefs, sizeof(before.mApCoefs)), 0);
  // A following fixed-mode update redesigns everything for the type.
  f.SetBandType(0);
  CDynamicsFilter fresh;
  Design(fresh, {48000.0f, 1500.0f, 2.0f, 0});
  EXPECT_TRUE(SameRecord(Prep(f), Prep(fresh)));
}

TEST(DynamicsFilter, TopSectionIsLimitedTo20kHz) {
  CDynamicsFilter f;
  Design(f, {48000.0f, 19000.0f, 1.0f, 0});
  const auto& r = Prep(f);
  // The third link (about 24.6 kHz) is limited to 20 kHz, and its Q follows from 20 kHz.
  const float x = 20000.0f / 24000.0f;
  float a2 = 0.0f;
  float a1 = 0.0f;
  f.My_Ord2_AP_fixQ(&a2, &a1, 20000.0f, 1.0f * (1.0f + x * x));
  EXPECT_EQ(r.mApCoefs[4], a2);
  EXPECT_EQ(r.mApCoefs[5], a1);
}

TEST(DynamicsFilter, LightModeShelfDetectorSitsAtTheCaps) {
  CDynamicsFilter f;
  f.SetLightMode(1);  // before Init: only the fields
  // Light mode sets the rate factor to 2 even before Init; Init then copies it into the record.
  EXPECT_EQ(f.RateFactor(), 2.0f);
  f.Init(48000.0f, kInitFirst);
  EXPECT_EQ(Prep(f).mRateFactor, 2.0f);
  f.SetBandFrequency(12000.0f);
  f.SetBandType(1);
  const auto& r = Prep(f);
  float a2 = 0.0f;
  float a1 = 0.0f;
  // The light-mode shelf detector's second-order pair equals a design at or above fs/2, and its
  // first-order coefficient equals one at 24 kHz.
  f.My_Ord2_AP(&a2, &a1, 30000.0f, 0.707f);  // anything at or above fs / 2
  EXPECT_EQ(r.mDetCoefs[0], a2);
  EXPECT_EQ(r.mDetCoefs[1], a1);
  EXPECT_EQ(r.mDetCoefs[2], f.My_Ord1_AP(24000.0f));
  // The gain structure stays at the band frequency.
  EXPECT_EQ(r.mApCoefs[2], f.My_Ord1_AP(12000.0f));
}

TEST(DynamicsFilter, SettersBeforeInitOnlyStoreFields) {
  CDynamicsFilter f;
  f.SetBandType(2);
  f.SetBandFrequency(500.0f);
  f.SetBandQ(3.0f);
  f.SetBand(700.0f, 2.0f, 1, true, 1.4f);
  // Without a record these calls only change fields; no record exists until Init.
  f.UpdateGainMappingTable();
  EXPECT_EQ(f.Frequency(), 700.0f);
  EXPECT_EQ(f.Q(), 2.0f);
  EXPECT_EQ(f.PrepareCoefs<DynamicsFilterCoefs>(), nullptr);
  // Init keeps frequency and Q but not the type.
  f.Init(48000.0f, kInitFirst);
  EXPECT_EQ(Prep(f).mType, 0);
  EXPECT_EQ(f.Frequency(), 700.0f);
}

TEST(DynamicsFilter, StructureResponsesAtTheBandEdges) {
  const double nyquist = kPi;
  CDynamicsFilter band;
  Design(band, {48000.0f, 1000.0f, 1.0f, 0});
  // The band detector's response in dB, with frequency in radians per sample. It is far down near
  // DC and at pi, and within 1 dB of 0 dB at the band centre.
  EXPECT_LT(band.GetBandPassStructureResponseMagnitude(1e-9), -100.0);
  EXPECT_LT(band.GetBandPassStructureResponseMagnitude(nyquist), -100.0);
  EXPECT_NEAR(band.GetBandPassStructureResponseMagnitude(2.0 * kPi * 1000.0 / 48000.0), 0.0, 1.0);

  struct Shelf {
    int type;
    double atDc;
    double atNyquist;
  };
  for (const Shelf s : {Shelf{1, 0.5, 1.0}, Shelf{2, 1.0, 0.5}}) {
    CDynamicsFilter f;
    Design(f, {48000.0f, 1000.0f, 1.0f, s.type});
    // With gain 0.5 the low shelf scales DC by 0.5 and leaves Nyquist at 1; the high shelf does
    // the opposite.
    EXPECT_NEAR(f.GetShelfStructureResponseMagnitude(0.0, 0.5), s.atDc, 1e-6) << "type " << s.type;
    EXPECT_NEAR(f.GetShelfStructureResponseMagnitude(nyquist, 0.5), s.atNyquist, 1e-6) << "type " << s.type;
    // The shelf detector passes its own half of the split.
    const double dcDb = f.GetBandPassStructureResponseMagnitude(0.0);
    const double nyDb = f.GetBandPassStructureResponseMagnitude(nyquist);
    EXPECT_NEAR(s.type == 1 ? dcDb : nyDb, 0.0, 1e-6);
    EXPECT_LT(s.type == 1 ? nyDb : dcDb, -100.0);
  }
}

TEST(DynamicsFilter, ReinitClearsStatesAndKeepsBlocks) {
  CDynamicsFilter f;
  Design(f, {48000.0f, 1000.0f, 1.0f, 2});
  // Dirty one detector state and one gain state so the reinit can be seen to clear them.
  f.mDetState[3] = 1.0f;
  f.mGainState[23] = 2.0f;
  const void* block = f.PrepareBlock();
  // A reinit keeps the prepare block, clears all filter state, resets the type to 0 and takes the
  // new sample rate.
  f.Init(44100.0f, kInitReinit);
  EXPECT_EQ(f.PrepareBlock(), block);
  EXPECT_EQ(f.mDetState[3], 0.0f);
  EXPECT_EQ(f.mGainState[23], 0.0f);
  EXPECT_EQ(Prep(f).mType, 0);
  EXPECT_EQ(f.Fs(), 44100.0f);
}

}  // namespace
