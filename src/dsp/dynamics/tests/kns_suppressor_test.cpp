// The noise suppressor's configuration: band layout, voice-detector range,
// parameters, band slots, implementation choice, light mode, flat mode, the
// frequency-scaled time constants and the vector block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "KNS.h"
#include "testsupport.h"

namespace {

constexpr float kFs = 48000.0f;

std::unique_ptr<cKNS> MakeKns(int channels = 2) {
  auto k = std::make_unique<cKNS>();
  k->Init(kFs, channels, kInitFirst);
  return k;
}

const KnsCoefs& Rec(const cKNS& k) { return *k.PrepareKnsCoefs(); }

// The vector block holds rows of eight lanes, one lane per band slot, so row r lane i sits at raw
// index 8 * r + i.
float Row(const cKNS& k, int row, int lane) { return Rec(k).mSimdCoefs->raw[8 * row + lane]; }

TEST(Kns, LayoutSpreadsTheActiveBandsLogarithmically) {
  struct Case {
    bool light;
    float r;
    float q;
    std::vector<float> centres;
    int decimation;
  };
  // Centres step by the multiplier cubed. In full mode 120 × 1.3231038^3 ≈ 277.9, and five such
  // steps reach 8000. Light mode's four centres need three steps of 1.5946175^3 ≈ 4.055 (120 ×
  // 4.055 ≈ 486.6) and run at half rate.
  const Case cases[] = {
      {false, 1.3231038f, 0.8938975f, {120.0f, 277.9f, 643.8f, 1491.2f, 3453.9f, 8000.0f}, 1},
      {true, 1.5946175f, 0.6299344f, {120.0f, 486.6f, 1973.0f, 8000.0f}, 2},
  };
  for (const Case& c : cases) {
    auto k = MakeKns();
    if (c.light) k->SetLightMode(1);
    EXPECT_NEAR(k->FreqMultiplier(), c.r, 2e-6f);
    const int n = static_cast<int>(c.centres.size());
    // Slots past the active count sit at the 8000 Hz top edge and are bypassed, and every slot
    // shares the one Q.
    for (int i = 0; i < 8; ++i) {
      const cKNSBand& b = k->Band(i);
      EXPECT_NEAR(b.Filter().Q(), c.q, 2e-6f) << i;
      if (i < n) {
        EXPECT_NEAR(b.Filter().Frequency(), c.centres[i], 0.06f) << i;
        EXPECT_EQ(k->BandOff(i), 0);
        EXPECT_EQ(b.PrepareByPassValue(), 0);
        EXPECT_EQ(b.PrepareMode(), 1u);
        EXPECT_EQ(b.Decimation(), c.decimation);
        // The eight-lane bypass row is checked only in full mode, because light mode writes
        // four-lane rows into the same memory.
        if (!c.light) {
          EXPECT_EQ(Row(*k, kKnsRowBypass, i), 0.0f);
        }
      } else {
        EXPECT_FLOAT_EQ(b.Filter().Frequency(), 8000.0f) << i;
        EXPECT_EQ(k->BandOff(i), 1);
        EXPECT_EQ(b.PrepareByPassValue(), 1);
      }
    }
    double bands = 0.0;
    k->GetParameter(cKNS::PARAM_NUM_BANDS, bands);
    EXPECT_EQ(bands, static_cast<double>(n));
  }
}

TEST(Kns, VoiceDetectorCoversTheSpeechRange) {
  auto k = MakeKns();
  const KnsCoefs& c = Rec(*k);
  // Bands 0 to 3, with centres up to about 1491 Hz, feed the voice detector. Only those four carry
  // a nonzero detector ratio; bands 4 and 5 carry 0.
  EXPECT_EQ(c.mVadFirstBand, 0);
  EXPECT_EQ(c.mVadLastBand, 3);
  EXPECT_EQ(c.mVadMinCount, 1);
  EXPECT_EQ(c.mVadAttack, 48);
  EXPECT_EQ(c.mVadHangover, 4080);
  EXPECT_FLOAT_EQ(c.mInvNumActive, 1.0f / 6.0f);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(k->Band(i).PrepareCoefs<KnsBandCoefs>()->mVadRatio, i <= 3 ? 0.026607247f : 0.0f) << i;
  }
  EXPECT_EQ(k->VadThrFactor(), 1.4125376f);
  EXPECT_EQ(k->VadActive(), 0);
  // The lookup is clamped to the active bands: 10 Hz maps to band 0 and 20000 Hz to band 5, the
  // last of six.
  EXPECT_EQ(k->GetParamBandNum(1491.0f), 3);
  EXPECT_EQ(k->GetParamBandNum(10.0f), 0);
  EXPECT_EQ(k->GetParamBandNum(20000.0f), 5);
}

TEST(Kns, EmptyFrequencyRangePutsEveryBandAtTheLowEdge) {
  auto k = MakeKns();
  // A minimum above the 8000 Hz maximum leaves no range to spread over, so the multiplier
  // collapses to 1 and all six centres sit at 9000.
  EXPECT_TRUE(k->SetParameter(cKNS::PARAM_MIN_FC, 9000.0));
  EXPECT_EQ(k->FreqMultiplier(), 1.0f);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(k->Band(i).Filter().Frequency(), 9000.0f) << i;
  // The band range parameters leave the detector range alone until it is recomputed.
  EXPECT_EQ(Rec(*k).mVadLastBand, 3);
  k->SetVADCoefs();
  const KnsCoefs& c = Rec(*k);
  EXPECT_EQ(c.mVadFirstBand, 0);
  EXPECT_EQ(c.mVadLastBand, 0);
}

TEST(Kns, OneActiveBandHasNoSpacing) {
  auto k = MakeKns();
  // With one band there is no step between centres, so the multiplier is 1 and the detector range
  // shrinks to band 0 alone.
  k->SetNumActiveBands(1);
  EXPECT_EQ(k->FreqMultiplier(), 1.0f);
  EXPECT_FLOAT_EQ(k->Band(0).Filter().Frequency(), 120.0f);
  EXPECT_EQ(Rec(*k).mVadFirstBand, 0);
  EXPECT_EQ(Rec(*k).mVadLastBand, 0);
  // The band count does not redo the implementation choice by itself.
  EXPECT_TRUE(k->IsParallelSelected());
  k->SelectKNSImplementation();
  EXPECT_FALSE(k->IsParallelSelected());
  // A request above the eight slots is clamped to 8.
  k->SetNumActiveBands(40);
  EXPECT_EQ(Rec(*k).mNumActiveBands, 8);
}

TEST(Kns, ParameterTable) {
  auto k = MakeKns();
  double v = 123.0;
  // Id 16 is one past the sixteen-entry table. Every accessor refuses it and leaves the output
  // untouched, as the sentinel 123 shows.
  EXPECT_FALSE(cKNS::GetDefaultParameter(16, v));
  EXPECT_EQ(v, 123.0);
  EXPECT_FALSE(k->GetParameter(16, v));
  EXPECT_EQ(v, 123.0);
  EXPECT_FALSE(k->SetParameter(16, 1.0));
  const double defaults[16] = {0.0, 0.2, 0.0, -6.0, -6.0, 50.0, 120.0, 8000.0, 6.0, 4.0, 40.0, -24.0, 6.0, 1.0, 1.0, 1.0};
  for (unsigned id = 0; id < 16; ++id) {
    ASSERT_TRUE(cKNS::GetDefaultParameter(id, v));
    EXPECT_NEAR(v, defaults[id], 1e-6) << id;
  }
  // Set, then read back through GetParameter.
  struct Case {
    unsigned id;
    double value;
    double readBack;
  };
  // Two entries read back differently: RESIDUAL_ENABLE turns 2.0 into 1.0, and NUM_BANDS keeps 6
  // whatever is written.
  const Case cases[] = {
      {cKNS::PARAM_ADAPT_THR_POSITION, 0.3, 0.3}, {cKNS::PARAM_RESIDUAL_ENABLE, 2.0, 1.0},
      {cKNS::PARAM_RESIDUAL_OFFSET, -9.0, -9.0},  {cKNS::PARAM_MIN_ADAPT_REDUCTION, -3.0, -3.0},
      {cKNS::PARAM_SMOOTHING, 70.0, 70.0},        {cKNS::PARAM_MIN_FC, 100.0, 100.0},
      {cKNS::PARAM_MAX_FC, 9000.0, 9000.0},       {cKNS::PARAM_NUM_BANDS, 3.0, 6.0},
      {cKNS::PARAM_RESIDUAL_ATK, 8.0, 8.0},       {cKNS::PARAM_RESIDUAL_RLS, 80.0, 80.0},
      {cKNS::PARAM_EXPNDR_MAX_ATTEN, -12.0, -12.0}, {cKNS::PARAM_OFFSET_HOLD_THR, 3.0, 3.0},
      {cKNS::PARAM_HP, 0.0, 0.0},                 {cKNS::PARAM_LP, 0.0, 0.0},
      {cKNS::PARAM_ADAPT_THR_ENABLE, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(k->SetParameter(c.id, c.value)) << c.id;
    ASSERT_TRUE(k->GetParameter(c.id, v));
    EXPECT_NEAR(v, c.readBack, 1e-6) << c.id;
  }
  // The side effects that reach the bands and the records.
  EXPECT_FLOAT_EQ(k->Band(0).PrepareCoefs<KnsBandCoefs>()->mMinAdaptReductionGain, std::pow(10.0f, -3.0f / 20.0f));
  // Band 5's gain fall is built from six times the smoothing value, here 6 × 70 = 420.
  EXPECT_FLOAT_EQ(k->Band(5).PrepareCoefs<KnsBandCoefs>()->mGainFall, k->Band(5).TimeCoef(6.0f * 70.0f));
  EXPECT_FLOAT_EQ(k->Band(5).PrepareCoefs<KnsBandCoefs>()->mResidualGain, std::pow(10.0f, -9.0f / 20.0f));
  // EXPNDR_MAX_ATTEN was set to -12 above, but slot 6 is inactive and keeps the default -24.
  EXPECT_EQ(k->Band(6).mExpanderDb, -24.0f);  // inactive slots keep theirs
  // Adaptive threshold off: every band at position 0, the value itself kept.
  EXPECT_EQ(k->Band(3).PrepareCoefs<KnsBandCoefs>()->mAdaptThrPosition, 0.0f);
  EXPECT_FLOAT_EQ(k->mAdaptThrPosition, 0.3f);
}

TEST(Kns, EnableParameterConvertsLikeAnInt) {
  struct Case {
    double value;
    uint32_t mode;
    int bypass;
  };
  // The value acts as an integer. 0.5 counts as 0 and bypasses, 2.0 and -1e300 enable, and NaN
  // ends up bypassed. The read-back is 1 exactly when the mode is 0.
  const Case cases[] = {{1.0, 0, 0}, {0.0, 1, 1}, {0.5, 1, 1}, {2.0, 0, 0}, {-1e300, 0, 0}, {NAN, 1, 1}};
  for (const Case& c : cases) {
    auto k = MakeKns();
    EXPECT_TRUE(k->SetParameter(cKNS::PARAM_ENABLE, c.value));
    EXPECT_EQ(k->PrepareMode(), c.mode) << c.value;
    EXPECT_EQ(static_cast<int>(k->ByPass()), c.bypass) << c.value;
    double v = -1.0;
    k->GetParameter(cKNS::PARAM_ENABLE, v);
    EXPECT_EQ(v, c.mode == 0 ? 1.0 : 0.0);
  }
}

TEST(Kns, UnusedNumBandsParameterOnlyRefreshesTheVectorBlock) {
  auto k = MakeKns();
  // The record is copied before the write so its vector block can be compared byte for byte
  // afterwards.
  const KnsCoefs before = Rec(*k);
  EXPECT_TRUE(k->SetParameter(cKNS::PARAM_NUM_BANDS, 3.0));
  EXPECT_EQ(std::memcmp(&before.mSimdBlock, &Rec(*k).mSimdBlock, sizeof(before.mSimdBlock)), 0);
  EXPECT_EQ(Rec(*k).mNumActiveBands, 6);
}

TEST(Kns, BandSlotsAndSolo) {
  auto k = MakeKns();
  // The first argument is the bypass value and the second the slot. Slot 6 is enabled here while
  // its centre stays at the 8000 Hz top edge.
  k->SetBandByPassValue(0, 6);
  EXPECT_EQ(k->BandOff(6), 0);
  EXPECT_EQ(k->Band(6).PrepareByPassValue(), 0);
  EXPECT_EQ(Row(*k, kKnsRowBypass, 6), 0.0f);
  EXPECT_FLOAT_EQ(k->Band(6).Filter().Frequency(), 8000.0f);
  // Soloing slot 2 bypasses every other slot, the just-enabled slot 6 included, in both the band
  // and the vector row.
  k->SetBandSolo(1, 2);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(k->Band(i).PrepareByPassValue(), i == 2 ? 0 : 1) << i;
    EXPECT_EQ(Row(*k, kKnsRowBypass, i), i == 2 ? 0.0f : 1.0f) << i;
  }
  EXPECT_EQ(k->Band(2).mSolo, 1);
  // Releasing the solo restores each slot's own bypass value: slots 0 to 6 run, and slot 7 stays
  // off.
  k->SetBandSolo(0, 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(k->Band(i).PrepareByPassValue(), i == 7 ? 1 : 0) << i;
  // Slot indices outside 0..7 (also negative ones) leave every slot alone.
  k->SetBandByPassValue(1, 8);
  k->SetBandByPassValue(1, -1);
  k->SetBandSolo(1, 9);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(k->Band(i).PrepareByPassValue(), 0) << i;
}

TEST(Kns, ImplementationChoiceFollowsTheActiveSlots) {
  struct Case {
    std::vector<int> active;
    bool parallel;
  };
  // Unlike SetNumActiveBands, each bypass change reruns the selection. For example, slots 0 and 1
  // give parallel, slots 0 and 5 give the cascade, and no active slot also gives the cascade.
  const Case cases[] = {
      {{0, 1}, true}, {{0, 5}, false}, {{0}, false}, {{}, false}, {{2, 3}, true}, {{4, 7}, false}, {{0, 1, 6}, true},
  };
  for (const Case& c : cases) {
    auto k = MakeKns();
    EXPECT_TRUE(k->IsParallelSelected());  // six slots after Init
    for (int i = 0; i < 8; ++i) k->SetBandByPassValue(1, i);
    for (int i : c.active) k->SetBandByPassValue(0, i);
    EXPECT_EQ(k->IsParallelSelected(), c.parallel) << c.active.size();
    // Kernel 0 follows the selection, while kernel 1 is the bypass kernel in each case.
    EXPECT_EQ(k->KernelFor(0), c.parallel ? &cKNS::processKNSParallelEntry : &cKNS::processKNSCascade);
    EXPECT_EQ(k->KernelFor(1), &cKNS::processByPass);
  }
}

TEST(Kns, LightModeRoundTripRestoresSixFullRateBandsAndResetsTheEstimator) {
  auto k = MakeKns();
  std::vector<float> noise = kelto::test::whiteNoise(9600, 9u, 0.3);
  // The second channel gets half of the first channel's sample.
  auto run = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      float in[2] = {noise[static_cast<std::size_t>(i)], noise[static_cast<std::size_t>(i)] * 0.5f};
      float out[2];
      k->Process(in, out);
    }
  };
  // 9600 frames, 0.2 s at 48 kHz, build up the level estimate; the assertion on L[2] confirms this
  // before light mode is switched on.
  run(9600);
  ASSERT_GT(k->SimdStates().L[2], 1e-5f);
  k->SetLightMode(1);
  run(4800);
  k->SetLightMode(0);
  EXPECT_EQ(Rec(*k).mNumActiveBands, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(k->Band(i).Decimation(), 1) << i;
  EXPECT_NEAR(k->FreqMultiplier(), 1.3231038f, 2e-6f);
  // The audio thread resets the estimator before its next frame: a silent frame
  // then leaves N, L at their start value and G, M at 1.
  float in[2] = {0.0f, 0.0f};
  float out[2];
  k->Process(in, out);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(k->SimdStates().N[i], 3.1622776e-06f, 3e-9f) << i;
    EXPECT_NEAR(k->SimdStates().L[i], 3.1622776e-06f, 3e-9f) << i;
    EXPECT_NEAR(k->SimdStates().M[i], 1.0f, 1e-3f) << i;
    EXPECT_NEAR(k->SimdStates().G[i], 1.0f, 1e-3f) << i;
  }
}

TEST(Kns, LightModeValuesAreClampedToOnOrOff) {
  auto k = MakeKns();
  // A positive value counts as on, with four bands, and a negative one as off, with six.
  k->SetLightMode(5);
  EXPECT_EQ(Rec(*k).mLightMode, 1);
  EXPECT_EQ(Rec(*k).mNumActiveBands, 4);
  k->SetLightMode(-3);
  EXPECT_EQ(Rec(*k).mLightMode, 0);
  EXPECT_EQ(Rec(*k).mNumActiveBands, 6);
}

TEST(Kns, ScaledTimeConstants) {
  auto k = MakeKns();
  // The cases fit value = at1k × x^scale, clamped to [min, max]. Scale 0 returns 19 unchanged, 19
  // × 3 = 57 is cut to 50, 19 × 0.5 = 9.5 is raised to 30, and 10 × 4^0.5 = 20.
  EXPECT_EQ(k->SetScaledParam(0.0, 19.0, 1.0f, 195.0f, 3.0), 19.0f);
  EXPECT_EQ(k->SetScaledParam(1.0, 19.0, 1.0f, 50.0f, 3.0), 50.0f);
  EXPECT_EQ(k->SetScaledParam(1.0, 19.0, 30.0f, 195.0f, 0.5), 30.0f);
  EXPECT_FLOAT_EQ(k->SetScaledParam(0.5, 10.0, 1.0f, 100.0f, 4.0), 20.0f);

  // The scale fields are written straight into the prepare record, so the two by-scale calls below
  // rebuild the active bands from them.
  KnsCoefs& c = *k->PrepareKnsCoefs();
  c.mAdaptThrAtkScale = 0.0;
  c.mAdaptThrAtk1k = 2000.0;
  c.mAdaptThrAtkMin = 4.0;
  c.mAdaptThrAtkMax = 2000.0;
  c.mAdaptThrRlsScale = 1.0;
  c.mAdaptThrRls1k = 19.0;
  c.mAdaptThrRlsMin = 1.0;
  c.mAdaptThrRlsMax = 195.0;
  c.mExpAtkScale = 0.0;
  c.mExpAtk1k = 1.31;
  c.mExpAtkMin = 1.01;
  c.mExpAtkMax = 2.11;
  c.mExpRlsScale = 0.0;
  c.mExpRls1k = 100.0;
  c.mExpRlsMin = 1.0;
  c.mExpRlsMax = 100.0;
  k->SetAdaptiveThrByScale();
  k->SetExpanderByScale();
  for (int i = 0; i < 6; ++i) {
    const cKNSBand& b = k->Band(i);
    const KnsBandCoefs& bc = *b.PrepareCoefs<KnsBandCoefs>();
    // x is 1000 Hz over the band centre. So the 120 Hz band gets 19 × 8.33 ≈ 158 ms of noise fall,
    // and the 8000 Hz band gets 19 × 0.125 ≈ 2.4 ms.
    const double x = 1000.0 / static_cast<double>(b.Filter().Frequency());
    const float rls = std::min(195.0f, std::max(1.0f, static_cast<float>(x * 19.0)));
    // With scale 0 the attack stays at 2000 ms, and noise rise is stored as 2 minus its time
    // coefficient.
    EXPECT_FLOAT_EQ(bc.mNoiseRise, 2.0f - b.TimeCoef(2000.0f)) << i;
    EXPECT_FLOAT_EQ(bc.mNoiseFall, b.TimeCoef(rls)) << i;
    EXPECT_FLOAT_EQ(bc.mGainRise, b.TimeCoef(static_cast<float>(1.31))) << i;
    // The 100 ms expander release becomes a gain fall at 6 × 100 = 600 ms, the same factor of six
    // as with the smoothing parameter.
    EXPECT_FLOAT_EQ(bc.mGainFall, b.TimeCoef(600.0f)) << i;
    EXPECT_EQ(Row(*k, kKnsRowNoiseFall, i), bc.mNoiseFall);
    EXPECT_EQ(Row(*k, kKnsRowGainRise, i), bc.mGainRise);
  }
  // Inactive slots keep the defaults.
  EXPECT_FLOAT_EQ(k->Band(6).PrepareCoefs<KnsBandCoefs>()->mGainRise, k->Band(6).TimeCoef(2.4f));
}

TEST(Kns, VectorBlockMirrorsTheBandRecords) {
  auto k = MakeKns();
  for (int lane = 0; lane < 8; ++lane) {
    const KnsBandCoefs& b = *k->Band(lane).PrepareCoefs<KnsBandCoefs>();
    const DynamicsFilterCoefs& f = *k->Band(lane).Filter().PrepareCoefs<DynamicsFilterCoefs>();
    EXPECT_EQ(Row(*k, kKnsRowHalf, lane), 0.5f);
    EXPECT_EQ(Row(*k, kKnsRowLevelRatioLimit, lane), 160000.0f);
    EXPECT_EQ(Row(*k, kKnsRowThrOffsetGain, lane), b.mThrOffsetGain);
    // The envelope release row stores 2 minus the band's peak rise.
    EXPECT_EQ(Row(*k, kKnsRowEnvRelease, lane), 2.0f - b.mPeakRise);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(Row(*k, kKnsRowDet + j, lane), f.mDetCoefs[j]);
    for (int j = 0; j < 3; ++j) {
      // The all-pass coefficients are interleaved in the filter record: even entries go to the A2
      // rows and odd ones to the A1 rows.
      EXPECT_EQ(Row(*k, kKnsRowApA2 + j, lane), f.mApCoefs[2 * j]);
      EXPECT_EQ(Row(*k, kKnsRowApA1 + j, lane), f.mApCoefs[2 * j + 1]);
    }
  }
  // Light mode writes four-lane rows into the same memory.
  k->SetLightMode(1);
  const KnsCoefs& c = Rec(*k);
  for (int lane = 0; lane < 4; ++lane) {
    // Light-mode rows have four lanes, so row r lane i sits at raw index 4 * r + i.
    EXPECT_EQ(c.mSimdCoefsLight->raw[4 * kKnsRowHalf + lane], 0.5f);
    EXPECT_EQ(c.mSimdCoefsLight->raw[4 * kKnsRowGainFall + lane],
              k->Band(lane).PrepareCoefs<KnsBandCoefs>()->mGainFall);
  }
  EXPECT_EQ(static_cast<const void*>(c.mSimdCoefsLight), static_cast<const void*>(c.mSimdCoefs));
}

TEST(Kns, HandOverCopiesTheRecordAndKeepsEachBlockPointer) {
  auto k = MakeKns();
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  // Once the flags are attached, EnableDoubleBuffer splits the prepare and current sides into
  // separate records, as the assertion checks.
  k->SetDoubleBufferFlags(&running, &hold);
  k->EnableDoubleBuffer();
  ASSERT_NE(k->PrepareIndex(), k->CurrentIndex());
  k->SetParameter(cKNS::PARAM_MAX_FC, 6000.0);
  k->SetLightMode(1);
  // SwitchCoefs hands the prepared record to the current side. The blocks then match byte for
  // byte, yet each record's block pointer still addresses its own block.
  k->SwitchCoefs();
  const KnsCoefs& cur = *k->CurrentKnsCoefs();
  const KnsCoefs& pre = *k->PrepareKnsCoefs();
  EXPECT_EQ(cur.mSimdCoefs, &cur.mSimdBlock);
  EXPECT_EQ(pre.mSimdCoefs, &pre.mSimdBlock);
  EXPECT_EQ(cur.mLightMode, 1);
  EXPECT_EQ(cur.mNumActiveBands, 4);
  EXPECT_EQ(std::memcmp(&cur.mSimdBlock, &pre.mSimdBlock, sizeof(cur.mSimdBlock)), 0);
  // In light mode band 3 is the last active band, so it lands at the new 6000 Hz maximum.
  EXPECT_NEAR(k->Band(3).Filter().Frequency(), 6000.0f, 0.01f);
  EXPECT_EQ(k->Band(3).CurrentCoefs<KnsBandCoefs>()->mGainFall, k->Band(3).PrepareCoefs<KnsBandCoefs>()->mGainFall);
}

TEST(Kns, FlatModeKeepsProcessingNeutralWhileBypassed) {
  auto k = MakeKns();
  k->SetParameter(cKNS::PARAM_ADAPT_THR_POSITION, 0.3);
  // In flat mode a bypass request is held. The mode stays 0 so audio keeps running, but the HP and
  // LP limiters are disabled and every adaptive position is zeroed.
  k->SetFlatEnable(1);
  k->SetParameter(cKNS::PARAM_ENABLE, 0.0);  // a bypass request
  EXPECT_EQ(k->PrepareMode(), 0u);
  EXPECT_EQ(static_cast<int>(k->ByPass()), 0);
  EXPECT_EQ(k->mHeldByPass, 1);
  EXPECT_EQ(Rec(*k).mHPEnable, 0);
  EXPECT_EQ(Rec(*k).mLPEnable, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(k->Band(i).PrepareCoefs<KnsBandCoefs>()->mAdaptThrPosition, 0.0f);
  // While held: a new position is saved, not applied; a repeated request keeps
  // what was saved.
  k->SetParameter(cKNS::PARAM_ADAPT_THR_POSITION, 0.4);
  k->SetParameter(cKNS::PARAM_ENABLE, 0.0);
  EXPECT_EQ(k->Band(0).PrepareCoefs<KnsBandCoefs>()->mAdaptThrPosition, 0.0f);
  // Enabling releases the hold: the saved 0.4 reaches the bands and both limiters return.
  k->SetParameter(cKNS::PARAM_ENABLE, 1.0);
  EXPECT_FLOAT_EQ(k->mAdaptThrPosition, 0.4f);
  EXPECT_FLOAT_EQ(k->Band(5).PrepareCoefs<KnsBandCoefs>()->mAdaptThrPosition, 0.4f);
  EXPECT_EQ(Rec(*k).mHPEnable, 1);
  EXPECT_EQ(Rec(*k).mLPEnable, 1);
  // Leaving flat mode while a bypass is held bypasses for real.
  k->SetParameter(cKNS::PARAM_ENABLE, 0.0);
  k->SetFlatEnable(0);
  EXPECT_EQ(k->PrepareMode(), 1u);
  EXPECT_EQ(static_cast<int>(k->ByPass()), 1);
  EXPECT_FLOAT_EQ(k->Band(1).PrepareCoefs<KnsBandCoefs>()->mAdaptThrPosition, 0.4f);
}

TEST(Kns, FlatModeEntryWhileBypassedHoldsTheBypass) {
  auto k = MakeKns();
  // A bypass set before flat mode is taken over as held on entry.
  k->SetByPassValue(1);
  k->SetFlatEnable(1);
  EXPECT_EQ(k->mHeldByPass, 1);
  EXPECT_EQ(k->PrepareMode(), 0u);
  EXPECT_EQ(Rec(*k).mHPEnable, 0);
  // The band limiters asked for while held take effect on release.
  k->SetParameter(cKNS::PARAM_LP, 0.0);
  EXPECT_EQ(Rec(*k).mLPEnable, 0);
  k->SetFlatEnable(0);
  EXPECT_EQ(Rec(*k).mHPEnable, 1);
  EXPECT_EQ(Rec(*k).mLPEnable, 0);
  EXPECT_FLOAT_EQ(k->Band(0).PrepareCoefs<KnsBandCoefs>()->mAdaptThrPosition, 0.2f);
}

}  // namespace
