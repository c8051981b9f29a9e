// The eight-band dynamics module: initial state, kernel choice, passes and the
// system volume, solo and light mode, the packed coefficients, the block copies,
// hand-over through the effect-chain harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "MultiBand.h"
#include "platform.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

// Every test here runs at this rate, except the reinitialisation test, which moves from 48 kHz to
// 96 kHz.
constexpr float kFs = 48000.0f;
using Row = MultiBandSimdCoefs::Row;

// The helpers read the prepare-side records that the setters write to, so a setting can be checked
// without calling SwitchCoefs first.
const CMultiBand::Coefs& Prep(const CMultiBand& mb) { return *mb.PrepareCoefs<CMultiBand::Coefs>(); }
// The thresholds in these records are linear amplitudes, not dB: -30 dB reads as 10^(-30/20) ≈
// 0.0316.
const PolyCompCoefs& Comp(const CMultiBand& mb, int b) { return *mb.Band(b).Compressor().PrepareCoefs<PolyCompCoefs>(); }
// In the packed table, the row selects a parameter and the band index selects the lane, so band
// 5's threshold is row[kThreshold][5].
float Packed(const CMultiBand& mb, int row, int b) { return mb.PrepareSimd()->row[row][b]; }
// Mask rows must hold all-zero or all-one bits in each lane. memcpy reads the raw bits rather than
// the float value, because all-ones is a NaN pattern. Any other pattern fails the inner
// expectation.
bool MaskSet(const CMultiBand& mb, int row, int b) {
  uint32_t bits;
  std::memcpy(&bits, &mb.PrepareSimd()->row[row][b], sizeof bits);
  EXPECT_TRUE(bits == 0u || bits == 0xFFFFFFFFu);
  return bits != 0u;
}

// Bands listed active on the given channel modes; the rest stay off.
void Activate(CMultiBand& mb, const std::vector<std::pair<int, int>>& bandAndChannelMode) {
  // Band b gets frequency 300*(b+1) Hz (band 2 gets 900 Hz) and 3 dB make-up, and is switched on.
  // The module bypass is left as it was.
  for (const auto& [b, mode] : bandAndChannelMode) {
    mb.SetBandChannelMode(mode, b);
    mb.SetBandFrequency(300.0 * (b + 1), b);
    mb.SetBandCompressorMakeup(3.0, b);
    mb.SetBandByPassValue(0, b);
  }
}

TEST(MultiBand, InitGivesEveryBandSwitchedOffInPass0) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  // Pins the coefficient size the module reports, so that a change to the record layout shows up
  // here.
  EXPECT_EQ(mb.CoefficientSize(), 2168);
  const auto& r = Prep(mb);
  EXPECT_EQ(r.mUpperGroupIdle, 1);
  EXPECT_EQ(r.mLightFlag, 0);
  // The packed area must be 64-byte aligned and must lie wholly inside the record, between
  // mSimdStretch and mLightFlag.
  const auto* simd = reinterpret_cast<const unsigned char*>(r.mSimd);
  const auto* rec = reinterpret_cast<const unsigned char*>(&r);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(simd) % 64, 0u);
  EXPECT_GE(simd, rec + offsetof(CMultiBand::Coefs, mSimdStretch));
  EXPECT_LE(simd + sizeof(MultiBandSimdCoefs), rec + offsetof(CMultiBand::Coefs, mLightFlag));
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(r.mUserBypass[b], 1);
    EXPECT_EQ(r.mRefMode[b], 0);
    EXPECT_EQ(mb.AttackMs(b), 5.0f);
    EXPECT_EQ(mb.ReleaseMs(b), 50.0f);
    EXPECT_EQ(mb.ThresholdDb(b), 0.0f);
    EXPECT_EQ(mb.Solo(b), 0);
    // Switched-off bands pass their input in the parallel kernels too.
    EXPECT_EQ(Packed(mb, Row::kDryL, b), 1.0f);
    EXPECT_EQ(Packed(mb, Row::kWetR, b), 0.0f);
  }
  // Mode 0 is the cascade; a fresh module, with no band active, starts there.
  EXPECT_EQ(mb.CurrentMode(), 0u);
  EXPECT_EQ(mb.ParallelToggle(), 1);
  EXPECT_EQ(mb.TimeScale(), 1.0f);
  EXPECT_EQ(mb.TotalSystemVolumeDb(), 0.0f);
}

// Modes are 0 for the cascade, 1 for the parallel kernel and 2 for bypass. Each case gives the
// active bands with their channel modes, the kernel expected and whether bands 4 to 7 are all
// idle.
TEST(MultiBand, KernelFollowsTheCostOfTheActiveBands) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> bands;
    uint32_t mode;
    int upperIdle;
  };
  // For example, bands 0 and 1 in stereo choose mode 1 with the upper group idle, while bands 0
  // and 5 in stereo stay in mode 0 and mark the upper group busy.
  const Case cases[] = {
      {"none", {}, 0, 1},
      {"one stereo band", {{0, 0}}, 0, 1},
      {"bands 0 and 1 stereo", {{0, 0}, {1, 0}}, 1, 1},
      {"bands 0 and 5 stereo", {{0, 0}, {5, 0}}, 0, 0},
      {"three single-channel, upper idle", {{0, 1}, {1, 2}, {2, 1}}, 1, 1},
      {"three single-channel, upper busy", {{0, 1}, {1, 2}, {6, 1}}, 0, 0},
      {"five single-channel", {{0, 1}, {1, 2}, {4, 1}, {6, 2}, {7, 9}}, 1, 0},
      {"all eight", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}, 1, 0},
  };
  for (const Case& c : cases) {
    CMultiBand mb;
    mb.Init(kFs, 2, kInitFirst);
    mb.SetByPassValue(0);
    Activate(mb, c.bands);
    EXPECT_EQ(mb.PrepareMode(), c.mode) << c.name;
    EXPECT_EQ(Prep(mb).mUpperGroupIdle, c.upperIdle) << c.name;
    // Switching the whole module off and on again comes back to the same choice.
    mb.SetByPassValue(1);
    EXPECT_EQ(mb.PrepareMode(), 2u) << c.name;
    EXPECT_EQ(mb.CurrentBypass(), 1) << c.name;
    EXPECT_EQ(mb.XfadeMultiplier(), mb.Step());
    // Re-running the selection while bypassed must not override mode 2.
    mb.SelectMultiBandImplementation();
    EXPECT_EQ(mb.PrepareMode(), 2u) << c.name;
    // Switching the module back on restores the earlier choice and sets the multiplier to
    // InverseStep.
    mb.SetByPassValue(0);
    EXPECT_EQ(mb.PrepareMode(), c.mode) << c.name;
    EXPECT_EQ(mb.XfadeMultiplier(), mb.InverseStep());
  }
}

// The audio thread still runs the bypassed record: switching the module on must
// choose a processing kernel, not read the running record's bypass.
TEST(MultiBand, SwitchingOnWhileABlockRunsChoosesAKernelAtOnce) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  // These two flags are shared with the module. Setting running to 1 below tells the module that a
  // block is using the current record.
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  mb.SetDoubleBufferFlags(&running, &hold);
  mb.EnableDoubleBuffer();
  Activate(mb, {{0, 0}, {1, 0}, {2, 0}});
  mb.SetByPassValue(1);
  mb.SwitchCoefs();
  ASSERT_EQ(mb.CurrentMode(), 2u);
  // While a block runs, the setter must work out the mode from the prepared settings. The running
  // record is still in bypass, and three stereo bands must give mode 1.
  running.store(1);
  mb.SetByPassValue(0);
  EXPECT_EQ(mb.PrepareMode(), 1u);
  running.store(0);
  // Once the block is over, SwitchCoefs makes the prepared record current, with its mode and
  // bypass.
  mb.SwitchCoefs();
  EXPECT_EQ(mb.CurrentMode(), 1u);
  EXPECT_EQ(mb.CurrentBypass(), 0);
}

TEST(MultiBand, CascadeWithEveryBandOffCopiesTheFrame) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  mb.SetByPassValue(0);
  ASSERT_EQ(mb.CurrentMode(), 0u);
  const std::vector<float> in = kelto::test::whiteNoise(1000, 4, 0.9);
  // The loop steps over interleaved pairs. Each frame goes through pass 0 and then pass 1, and
  // both must come out bit-identical to the input.
  for (std::size_t n = 0; n + 1 < in.size(); n += 2) {
    for (const int pass : {0, 1}) {
      float out[2];
      mb.Process(const_cast<float*>(&in[n]), out, pass);
      ASSERT_EQ(out[0], in[n]);
      ASSERT_EQ(out[1], in[n + 1]);
    }
  }
}

TEST(MultiBand, ReferenceModeChoosesThePassAndFollowsTheSystemVolume) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  mb.SetByPassValue(0);
  Activate(mb, {{0, 0}, {1, 0}});
  mb.SetBandCompressorThreshold(-30.0, 0);
  mb.SetBandCompressorThreshold(-30.0, 1);
  // Band 0 moves to pass 1, where its threshold follows the system volume. Band 1 is bypassed, so
  // pass 0 has nothing to do.
  mb.SetBandRefMode(1, 0);
  mb.SetBandByPassValue(1, 1);
  // A volume of -20 dB shifts band 0's -30 dB threshold to -10 dB, about 0.316 linear. Band 1
  // keeps 10^(-30/20) ≈ 0.0316.
  mb.SetTotalSystemVolume(-20.0f);
  EXPECT_NEAR(Comp(mb, 0).Threshold, std::pow(10.0f, -10.0f / 20.0f), 1e-6f);
  EXPECT_NEAR(Comp(mb, 1).Threshold, std::pow(10.0f, -30.0f / 20.0f), 1e-7f);
  // The packed threshold row must carry the same value as band 0's compressor record.
  EXPECT_EQ(Packed(mb, Row::kThreshold, 0), Comp(mb, 0).Threshold);

  const std::vector<float> in = kelto::test::whiteNoise(400, 8, 0.9);
  double pass1Change = 0.0;
  for (std::size_t n = 0; n + 1 < in.size(); n += 2) {
    float out0[2];
    float out1[2];
    // Pass 0 must copy the frame exactly, because the only active band now works in pass 1.
    mb.processMultiBandCascade(const_cast<float*>(&in[n]), out0, 0);
    ASSERT_EQ(out0[0], in[n]);
    ASSERT_EQ(out0[1], in[n + 1]);
    mb.processMultiBandCascade(const_cast<float*>(&in[n]), out1, 1);
    pass1Change = std::max(pass1Change, static_cast<double>(std::fabs(out1[0] - in[n])));
  }
  // In pass 1, band 0's filter and make-up must visibly change the signal, by more than 1e-3 on
  // the left channel.
  EXPECT_GT(pass1Change, 1e-3);

  // Back to pass 0: the threshold no longer follows the volume. Any non-zero mode is pass 1.
  mb.SetBandRefMode(0, 0);
  EXPECT_NEAR(Comp(mb, 0).Threshold, std::pow(10.0f, -30.0f / 20.0f), 1e-7f);
  // The mode is stored as a flag, so 5 is read as 1.
  mb.SetBandRefMode(5, 0);
  EXPECT_EQ(Prep(mb).mRefMode[0], 1);
}

TEST(MultiBand, SoloBypassesTheOtherBandsAndSuspendsLightMode) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  mb.SetByPassValue(0);
  // In light mode TimeScale becomes 2, and the 8 ms attack set below reaches the compressor as 4
  // ms.
  mb.SetLightChainMode(1);
  Activate(mb, {{0, 0}, {1, 0}, {2, 0}, {3, 1}});
  mb.SetBandCompressorAttack(8.0, 0);
  EXPECT_EQ(mb.TimeScale(), 2.0f);
  EXPECT_EQ(mb.Band(0).Compressor().mAttackMs, 4.0);
  ASSERT_EQ(mb.PrepareMode(), 1u);

  // The arguments are (value, band), so this solos band 2.
  mb.SetBandSolo(1, 2);
  // With the solo, band 2 is the only band left unbypassed. Light mode is suspended, so the time
  // scale, attack, filter rate and light flag go back to their normal values.
  for (int b = 0; b < 8; ++b) EXPECT_EQ(mb.Band(b).CurrentBypass(), b == 2 ? 0 : 1) << b;
  EXPECT_EQ(mb.Band(2).PrepareCoefs<DynamicBandCoefs>()->mSolo, 1);
  EXPECT_EQ(mb.EffectiveLightMode(), 0);
  EXPECT_EQ(mb.TimeScale(), 1.0f);
  EXPECT_EQ(Prep(mb).mLightFlag, 0);
  EXPECT_EQ(mb.Band(0).Compressor().mAttackMs, 8.0);
  EXPECT_EQ(mb.Band(0).Filter().RateFactor(), 1.0f);
  EXPECT_EQ(mb.PrepareMode(), 1u);
  EXPECT_TRUE(MaskSet(mb, Row::kSoloMask, 2));
  // Band 0 is silenced by the solo, so its lane passes its input like an off band.
  EXPECT_EQ(Packed(mb, Row::kDryL, 0), 1.0f);  // silenced by the solo: passes its input

  // Removing the solo restores bands 0 to 3 as Activate set them. Bands 4 to 7 were never switched
  // on.
  mb.SetBandSolo(0, 2);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(mb.Band(b).CurrentBypass(), 0) << b;
  for (int b = 4; b < 8; ++b) EXPECT_EQ(mb.Band(b).CurrentBypass(), 1) << b;
  EXPECT_EQ(mb.EffectiveLightMode(), 1);
  EXPECT_EQ(mb.TimeScale(), 2.0f);
  EXPECT_EQ(mb.Band(0).Compressor().mAttackMs, 4.0);
}

TEST(MultiBand, BothRecordsCarryTheSameLightFlagAfterSwitches) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  DoubleBufferFlag running{0};
  DoubleBufferFlag hold{0};
  mb.SetDoubleBufferFlags(&running, &hold);
  mb.EnableDoubleBuffer();
  Activate(mb, {{0, 0}, {3, 0}});
  mb.SwitchCoefs();
  // After each change and switch, the two records must be distinct objects. They must agree on the
  // light flag, the packed contents and the user bypass, and each record's packed area must sit
  // inside that record.
  const auto check = [&](const char* step) {
    const auto* cur = mb.CurrentCoefs<CMultiBand::Coefs>();
    const auto* prep = mb.PrepareCoefs<CMultiBand::Coefs>();
    ASSERT_NE(cur, prep) << step;
    EXPECT_EQ(cur->mLightFlag, prep->mLightFlag) << step;
    // Each record keeps its own packed area, with the same contents.
    EXPECT_GT(reinterpret_cast<const unsigned char*>(cur->mSimd), reinterpret_cast<const unsigned char*>(cur)) << step;
    EXPECT_LT(reinterpret_cast<const unsigned char*>(cur->mSimd), reinterpret_cast<const unsigned char*>(cur + 1)) << step;
    EXPECT_EQ(std::memcmp(cur->mSimd, prep->mSimd, sizeof(MultiBandSimdCoefs)), 0) << step;
    EXPECT_EQ(std::memcmp(cur->mUserBypass, prep->mUserBypass, sizeof cur->mUserBypass), 0) << step;
  };
  // Each setting is followed by SwitchCoefs, so both records go through light on, solo, solo off
  // and light off.
  mb.SetLightChainMode(1);
  mb.SwitchCoefs();
  check("light on");
  EXPECT_EQ(mb.CurrentCoefs<CMultiBand::Coefs>()->mLightFlag, 1);
  mb.SetBandSolo(1, 0);
  mb.SwitchCoefs();
  check("solo");
  mb.SetBandSolo(0, 0);
  mb.SwitchCoefs();
  check("solo off");
  mb.SetLightChainMode(0);
  mb.SwitchCoefs();
  check("light off");
  EXPECT_EQ(mb.CurrentCoefs<CMultiBand::Coefs>()->mLightFlag, 0);
}

// The value given is the slope 1 - 1/ratio, and only values from 0 to 1 are taken. Here 1.5 and
// -0.2 leave the earlier 0.5, and the packed row stores it negated as -0.5.
TEST(MultiBand, RatioOutsideZeroToOneIsIgnored) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  mb.SetBandCompressorRatio(0.5, 3);
  mb.SetBandCompressorRatio(1.5, 3);
  mb.SetBandCompressorRatio(-0.2, 3);
  EXPECT_EQ(Comp(mb, 3).Ratio, 0.5f);
  EXPECT_EQ(Packed(mb, Row::kNegRatio, 3), -0.5f);
}

// With a hard knee the knee offset is 0. With a soft knee it equals the linear threshold,
// 10^(-12/20) here.
TEST(MultiBand, HardKneeMovesTheKneeOffset) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  mb.SetBandCompressorThreshold(-12.0, 4);
  mb.SetBandCompressorHardKnee(1, 4);
  EXPECT_EQ(Comp(mb, 4).KneeOffset, 0.0f);
  EXPECT_EQ(Packed(mb, Row::kKneeOffset, 4), 0.0f);
  mb.SetBandCompressorHardKnee(0, 4);
  EXPECT_EQ(Comp(mb, 4).KneeOffset, Comp(mb, 4).Threshold);
  EXPECT_EQ(Packed(mb, Row::kKneeOffset, 4), Comp(mb, 4).Threshold);
}

TEST(MultiBand, PackedRowsCopyTheBandsRecords) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  const int b = 5;
  mb.SetBandType(1, b);
  mb.SetBandFrequency(320.0, b);
  mb.SetBandQ(2.0, b);
  mb.SetBandCompressorRatio(0.6, b);
  mb.SetBandCompressorThreshold(-20.0, b);
  mb.SetBandCompressorAttack(3.0, b);
  mb.SetBandCompressorRelease(120.0, b);
  // 4 dB of make-up becomes 10^(4/20) ≈ 1.5848932, the kMakeup value below.
  mb.SetBandCompressorMakeup(4.0, b);
  mb.SetBandCompressorOnOff(0, b);
  const auto& f = *mb.Band(b).Filter().PrepareCoefs<DynamicsFilterCoefs>();
  const auto& c = Comp(mb, b);
  // Each entry pairs a packed row index, stored as a float and cast back in the loop, with the
  // filter or compressor field that band 5's lane must copy.
  const float expected[][2] = {
      {Row::kDetA2, f.mDetCoefs[0]},   {Row::kDetA1, f.mDetCoefs[1]},   {Row::kDetFirst, f.mDetCoefs[2]},
      {Row::kDetB2, f.mDetCoefs[2]},   {Row::kDetB1, f.mDetCoefs[3]},   {Row::kDetC2, f.mDetCoefs[4]},
      {Row::kDetC1, f.mDetCoefs[5]},   {Row::kShelfSign, f.mShelfSign}, {Row::kEnvAtk, c.EnvAtk},
      {Row::kEnvRel, c.EnvRel},        {Row::kThreshold, c.Threshold},  {Row::kKneeOffset, c.KneeOffset},
      {Row::kNegRatio, -c.Ratio},      {Row::kNormGain, c.NormGain},    {Row::kGainAtk, c.GainAtk},
      {Row::kGainRel, c.GainRel},      {Row::kMakeup, 1.5848932f},      {Row::kApP2, f.mApCoefs[0]},
      {Row::kApP1, f.mApCoefs[1]},     {Row::kApQ2, f.mApCoefs[2]},     {Row::kApQ1, f.mApCoefs[3]},
      {Row::kApR2, f.mApCoefs[4]},     {Row::kApR1, f.mApCoefs[5]},     {Row::kApFirst, f.mApCoefs[2]},
      {Row::kMapLog + 3, f.mMapLogMag[3]}, {Row::kMapGain + 9, f.mMapGain[9]}, {Row::kMapInvSlope + 8, f.mMapInvSlope[8]},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(Packed(mb, static_cast<int>(e[0]), b), e[1]) << "row " << e[0];
  }
  // Type 1, a low shelf, sets the shelf mask, and compressor off sets the comp-off mask. Turning
  // the compressor on, or switching back to type 0, clears each mask again.
  EXPECT_TRUE(MaskSet(mb, Row::kShelfMask, b));
  EXPECT_TRUE(MaskSet(mb, Row::kCompOffMask, b));
  EXPECT_FALSE(MaskSet(mb, Row::kSoloMask, b));
  mb.SetBandCompressorOnOff(1, b);
  EXPECT_FALSE(MaskSet(mb, Row::kCompOffMask, b));
  mb.SetBandType(0, b);
  EXPECT_FALSE(MaskSet(mb, Row::kShelfMask, b));
}

TEST(MultiBand, WeightsFollowChannelModeBypassAndSolo) {
  struct Case {
    int channelMode;
    int bypass;
    int soloBand;  // -1 none
    float detL, detR, dryL, wetL, dryR, wetR;
  };
  const int b = 2;
  // Case {1,0,b} detects on the left only, processes left and passes right dry. With band b soloed
  // ({1,0,b,…}), the right dry weight drops to 0. A solo on band 6 leaves band 2 as a
  // pass-through. Channel mode 4 gives the same weights as mode 2.
  const Case cases[] = {
      {0, 1, -1, 1, 1, 1, 0, 1, 0},  {0, 0, -1, 1, 1, 0, 1, 0, 1},  {1, 0, -1, 1, 0, 0, 1, 1, 0},
      {1, 1, -1, 1, 0, 1, 0, 1, 0},  {2, 0, -1, 0, 1, 1, 0, 0, 1},  {1, 0, b, 1, 0, 0, 1, 0, 0},
      {2, 0, b, 0, 1, 0, 0, 0, 1},   {0, 0, 6, 1, 1, 1, 0, 1, 0},   {1, 1, b, 1, 0, 1, 0, 1, 0},
      {4, 0, -1, 0, 1, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    CMultiBand mb;
    mb.Init(kFs, 2, kInitFirst);
    mb.SetBandChannelMode(c.channelMode, b);
    mb.SetBandByPassValue(c.bypass, b);
    if (c.soloBand >= 0) mb.SetBandSolo(1, c.soloBand);
    const float got[] = {Packed(mb, Row::kDetWeightL, b), Packed(mb, Row::kDetWeightR, b), Packed(mb, Row::kDryL, b),
                         Packed(mb, Row::kWetL, b),       Packed(mb, Row::kDryR, b),       Packed(mb, Row::kWetR, b)};
    const float want[] = {c.detL, c.detR, c.dryL, c.wetL, c.dryR, c.wetR};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(got[i], want[i]) << "mode " << c.channelMode << " bypass " << c.bypass << " solo " << c.soloBand
                                 << " weight " << i;
    }
  }
}

TEST(MultiBand, BandIndicesOutsideTheEightChangeNothing) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  Activate(mb, {{0, 0}, {7, 1}});
  // Every solo call re-applies the stored times to all compressors; do it once first.
  mb.SetLightChainMode(0);
  std::vector<unsigned char> before(sizeof(CMultiBand::Coefs));
  // Takes a byte snapshot of the whole prepare-side record, to compare against after the
  // out-of-range calls.
  std::memcpy(before.data(), &Prep(mb), before.size());
  // The indices cover both sides of 0 to 7, down to the most negative int. Every setter is tried
  // with each one.
  for (const int b : {-1, 8, 100, std::numeric_limits<int>::min()}) {
    mb.SetBandCompressorRatio(0.3, b);
    mb.SetBandCompressorThreshold(-10.0, b);
    mb.SetBandCompressorAttack(1.0, b);
    mb.SetBandCompressorRelease(1.0, b);
    mb.SetBandCompressorMakeup(10.0, b);
    mb.SetBandCompressorOnOff(0, b);
    mb.SetBandCompressorHardKnee(1, b);
    mb.SetBandType(2, b);
    mb.SetBandFrequency(5000.0, b);
    mb.SetBandQ(5.0, b);
    mb.SetBandChannelMode(2, b);
    mb.SetBandRefMode(1, b);
    mb.SetBandByPassValue(0, b);
    mb.SetBandSolo(1, b);
  }
  EXPECT_EQ(std::memcmp(before.data(), &Prep(mb), before.size()), 0);
  // None of the solo calls with a bad index may register a solo.
  EXPECT_EQ(mb.AnySolo(), 0);
}

// Values no effect object would pass still leave the audio finite.
TEST(MultiBand, NonFiniteSettingsKeepTheOutputFinite) {
  // NaN, both infinities and 1e300, which is beyond the float range once narrowed.
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e300};
  for (const double v : bad) {
    CMultiBand mb;
    mb.Init(kFs, 2, kInitFirst);
    Activate(mb, {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 0}});
    mb.SetByPassValue(0);
    for (int b = 0; b < 5; ++b) {
      mb.SetBandCompressorRatio(v, b);
      mb.SetBandCompressorThreshold(v, b);
      mb.SetBandCompressorAttack(v, b);
      mb.SetBandCompressorRelease(v, b);
      mb.SetBandCompressorMakeup(v, b);
      mb.SetBandFrequency(v, b);
      mb.SetBandQ(v, b);
    }
    mb.SetTotalSystemVolume(static_cast<float>(v));
    const std::vector<float> in = kelto::test::whiteNoise(2000, 9, 0.9);
    // Both kernels run on the same module one after the other, so the parallel kernel starts from
    // whatever state the cascade left.
    for (const auto kernel : {&CMultiBand::processMultiBandCascade, &CMultiBand::processMultiBandParallel}) {
      for (std::size_t n = 0; n + 1 < in.size(); n += 2) {
        float out[2];
        (mb.*kernel)(const_cast<float*>(&in[n]), out, 0);
        ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1])) << v;
      }
    }
  }
}

TEST(MultiBand, ReinitialisationKeepsTheSettingsAndRepacksForTheNewRate) {
  CMultiBand mb;
  mb.Init(48000.0f, 2, kInitFirst);
  Activate(mb, {{0, 0}, {5, 2}});
  mb.SetBandRefMode(1, 5);
  mb.SetBandCompressorThreshold(-18.0, 5);
  // The value is taken at 48 kHz. After reinitialising at 96 kHz, the packed lane must match band
  // 0's newly computed all-pass coefficient and differ from the old one.
  const float before = Packed(mb, Row::kApP2, 0);
  mb.Init(96000.0f, 2, kInitReinit);
  const auto& r = Prep(mb);
  EXPECT_EQ(r.mUserBypass[0], 0);
  EXPECT_EQ(r.mUserBypass[5], 0);
  EXPECT_EQ(r.mRefMode[5], 1);
  EXPECT_EQ(mb.ThresholdDb(5), -18.0f);
  const auto& f = *mb.Band(0).Filter().PrepareCoefs<DynamicsFilterCoefs>();
  EXPECT_EQ(Packed(mb, Row::kApP2, 0), f.mApCoefs[0]);
  EXPECT_NE(Packed(mb, Row::kApP2, 0), before);
}

// Without coefficient blocks the module cannot run: every setter and kernel must
// still be safe, and the kernels pass the audio through.
TEST(MultiBand, FailedAllocationLeavesASafePassThrough) {
  // This allocator always returns nullptr; the unary + turns the captureless lambda into a plain
  // function pointer. The previous allocator is restored right after Init, so later tests allocate
  // normally.
  const auto failing = +[](std::size_t) -> void* { return nullptr; };
  const kelto::dsp::BlockAllocator previous = kelto::dsp::SetCoefficientBlockAllocator(failing);
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  kelto::dsp::SetCoefficientBlockAllocator(previous);
  EXPECT_FALSE(mb.IsUsable());
  mb.SetByPassValue(0);
  // Each kind of setter is run once on the unusable module, including solo, knee, reference mode,
  // volume and light mode.
  Activate(mb, {{0, 0}, {1, 1}, {2, 0}});
  mb.SetBandSolo(1, 1);
  mb.SetBandCompressorHardKnee(1, 0);
  mb.SetBandRefMode(1, 2);
  mb.SetTotalSystemVolume(-10.0f);
  mb.SetLightChainMode(1);
  for (const auto kernel : {&CMultiBand::processMultiBandCascade, &CMultiBand::processMultiBandParallel,
                            &CMultiBand::processMultiBandParallel_4Band}) {
    float in[2] = {0.3f, -0.2f};
    float out[2];
    (mb.*kernel)(in, out, 0);
    // Each kernel must hand back the exact input frame.
    EXPECT_EQ(out[0], 0.3f);
    EXPECT_EQ(out[1], -0.2f);
  }
}

// ---- in the effect-chain harness --------------------------------------------------------------

void RunBothPasses(CQuorBaseClass& module, uint32_t /*mode*/, float* in, float* out, uint32_t /*frames*/) {
  // The harness callback ignores the mode and frame count. It runs one stereo frame through pass
  // 0, applies a fixed 0.5 gain, and runs it through pass 1.
  auto& mb = static_cast<CMultiBand&>(module);
  float mid[2];
  mb.Process(in, mid, 0);
  mid[0] *= 0.5f;
  mid[1] *= 0.5f;
  mb.Process(mid, out, 1);
}

// Bands 0 to active-1 are set up at 200*(b+1) Hz, with SwitchCoefs after each one; bands 0 and 3
// are put in pass 1. One warm-up frame runs first. The rest go in blocks of blockFrames, the last
// one shorter: 6000 frames with blocks of 64 give 93 blocks of 64 plus one of 47.
std::vector<float> RunInHarness(int active, uint32_t blockFrames, const std::vector<float>& in) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  kelto::dsp::testing::EffectChainHarness chain;
  chain.Register(mb, &RunBothPasses);
  chain.Prepare(512);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  mb.SetByPassValue(0);
  mb.SwitchCoefs();
  for (int b = 0; b < active; ++b) {
    mb.SetBandFrequency(200.0 * (b + 1), b);
    mb.SetBandCompressorRatio(0.5, b);
    mb.SetBandCompressorThreshold(-25.0, b);
    mb.SetBandRefMode(b % 3 == 0 ? 1 : 0, b);
    mb.SetBandByPassValue(0, b);
    mb.SwitchCoefs();
  }
  std::vector<float> out(in.size());
  const std::size_t frames = in.size() / 2;
  // Warm-up block outside the guard; nothing after it may allocate.
  chain.ProcessBlock(in.data(), out.data(), 1);
  kelto::test::AllocationGuard guard;
  for (std::size_t f = 1; f < frames;) {
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(blockFrames, frames - f));
    chain.ProcessBlock(&in[2 * f], &out[2 * f], n);
    f += n;
  }
  EXPECT_EQ(guard.count(), 0u);
  return out;
}

// A tolerance of 0.0 demands bit-identical output for blocks of 64 and 500 frames against blocks
// of one frame, in both kernel choices.
TEST(MultiBand, OutputDoesNotDependOnTheBlockSize) {
  const std::vector<float> in = kelto::test::interleave(
      {kelto::test::whiteNoise(6000, 31, 0.8), kelto::test::logSweep(6000, 50.0, 15000.0, kFs, 0.7)});
  for (const int active : {1, 6}) {  // the cascade, then the parallel kernel
    const std::vector<float> reference = RunInHarness(active, 1, in);
    for (const uint32_t block : {64u, 500u}) {
      EXPECT_TRUE(kelto::test::buffersNear(RunInHarness(active, block, in), reference, 0.0))
          << active << " bands, block " << block;
    }
  }
}

// Settings change while the audio thread runs: every hand-over completes and
// the audio thread keeps going through kernel changes in both directions.
TEST(MultiBand, HandOverWhileTheAudioThreadRuns) {
  CMultiBand mb;
  mb.Init(kFs, 2, kInitFirst);
  kelto::dsp::testing::EffectChainHarness chain;
  chain.Register(mb, &RunBothPasses);
  chain.Prepare(256);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  kelto::dsp::testing::AudioThreadOptions options;
  options.framesPerBlock = 128;
  options.realTimePace = false;
  // The input is deterministic, taken from the block number and sample index: 0.8 where (block+i)
  // is a multiple of 7, and -0.1 everywhere else.
  options.fill = [](void*, float* interleaved, uint32_t frames, uint64_t block) {
    for (uint32_t i = 0; i < 2 * frames; ++i) interleaved[i] = ((block + i) % 7 == 0) ? 0.8f : -0.1f;
  };
  ASSERT_TRUE(chain.StartAudioThread(options));
  // Waits, for a bounded number of sleeps, until the audio thread has processed its first block.
  for (int wait = 0; wait < 5000 && chain.BlocksProcessed() == 0; ++wait) DSP_Sleep(1);
  ASSERT_GT(chain.BlocksProcessed(), 0u);
  mb.SetByPassValue(0);
  mb.SwitchCoefs();
  // Enough rounds that the audio thread runs blocks between many hand-overs.
  const uint64_t start = chain.BlocksProcessed();
  // Runs at least 40 rounds, then keeps going until the audio thread has processed 50 blocks since
  // start, with a cap of 200000 rounds.
  for (int round = 0; round < 40 || (chain.BlocksProcessed() < start + 50 && round < 200000); ++round) {
    const int b = round % 8;
    mb.SetBandFrequency(100.0 * (round + 1), b);
    mb.SwitchCoefs();
    mb.SetBandCompressorRatio(0.5, b);
    mb.SetBandCompressorThreshold(-20.0 - round, b);
    mb.SwitchCoefs();
    mb.SetBandByPassValue(round % 3 == 0 ? 1 : 0, b);
    mb.SwitchCoefs();
    mb.SetBandSolo(round % 5 == 0 ? 1 : 0, b);
    mb.SwitchCoefs();
    // After each SwitchCoefs the pending index must equal the current one, which shows the
    // hand-over finished even while blocks were running.
    ASSERT_EQ(mb.CurrentIndex(), mb.PendingIndex());
  }
  chain.StopAudioThread();
  // Checks that the audio thread really processed the 50 blocks the loop was waiting for, rather
  // than the loop ending at its round limit.
  EXPECT_GE(chain.BlocksProcessed(), start + 50);
}

}  // namespace
