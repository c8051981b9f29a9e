// Typed setters of the effect object acting on their modules' prepare records:
// accepted values land where the chain reads them, refused ones change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "setters_fixture.h"

namespace kelto::test::chain {
namespace {

// Quiet NaN is the non-finite input that the finite-checking setters and the dispatcher are
// expected to refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test gets a freshly started two-channel float effect object at 48 kHz, owned through `fx`,
// and its shared-memory segments are removed once the object is gone.
class SettersTest : public ::testing::Test {
 protected:
  // A failed Initialize aborts the test here, before any setter runs against a half-built object.
  void SetUp() override { ASSERT_TRUE(Restart(2)); }
  // The object is destroyed before its segments are removed, so no live effect still refers to
  // them when they go.
  void TearDown() override {
    fx.reset();
    RemoveEffectSegments();
  }
  // Resetting first destroys the previous object before the new one initialises and attaches the
  // same named segments; used for other channel counts or rates, e.g. Restart(6) or Restart(2,
  // 32000).
  bool Restart(unsigned int channels, unsigned int rate = 48000) {
    fx.reset();
    fx = std::make_unique<TestFX>();
    return fx->Start(channels, rate);
  }

  // Reads the two-band crossover's prepare record through a reference that is valid only while
  // `fx` lives.
  const C2BandXOverCoefs& XOver2() const { return *fx->m_XOver2.PrepareCoefs<C2BandXOverCoefs>(); }
  // Points `kX4Gains` floats into the four-band crossover's float record; the solo test reads
  // entries 1 to 3 as the bands above the lowest.
  const float* XOver4Gains() const { return fx->m_XOver4.PrepareCoefs<float>() + kX4Gains; }
  const PolyCompCoefs& VolumeCompressor() const { return *fx->m_IVolume.m_PolyComp.PrepareCoefs<PolyCompCoefs>(); }
  // Calls a getter through a member pointer. The -999 start value exposes a getter that answers
  // true without writing, and EXPECT_TRUE records a failed getter without stopping the test.
  double Get(bool (CMyFX::*getter)(double*)) const {
    double v = -999.0;
    EXPECT_TRUE((fx.get()->*getter)(&v));
    return v;
  }

  std::unique_ptr<TestFX> fx;
};

// ---- global and gain ---------------------------------------------------------------------

TEST_F(SettersTest, BalanceLawIsScaledByTrimAndMute) {
  // Mute 0 means unmuted, so the balance coefficients carry the trim instead of zero.
  ASSERT_TRUE(fx->SetMute(0.0));
  ASSERT_TRUE(fx->SetTrimOutput(-6.0));
  // The trim of -6 dB is about 0.501, computed in float precision and widened, so the 1e-9
  // tolerance expects the coefficients to hold the float-rounded trim.
  const double trim = static_cast<double>(std::pow(10.0f, -6.0f / 20.0f));
  struct Case {
    double balance, left, right;
  };
  // Worked law: +50 leaves right at 1 and cuts left to 0.1 (-20 dB), -25 cuts right to 10^-0.5
  // (-10 dB), and ±100 silences the far side completely; each side is then multiplied by the trim.
  for (const Case& c : {Case{50.0, 0.1, 1.0}, Case{-100.0, 1.0, 0.0}, Case{100.0, 0.0, 1.0}, Case{0.0, 1.0, 1.0},
                        Case{-25.0, 1.0, std::pow(10.0, -0.5)}}) {
    ASSERT_TRUE(fx->SetBalance(c.balance, 1)) << c.balance;
    EXPECT_NEAR(fx->PrepareOwnCoefs()->balanceLeft, c.left * trim, 1e-9) << c.balance;
    EXPECT_NEAR(fx->PrepareOwnCoefs()->balanceRight, c.right * trim, 1e-9) << c.balance;
  }
  // 100.5 lies just past the ±100 range and NaN is not finite; both are refused, so the getter
  // still reports the last accepted value, -25.
  EXPECT_FALSE(fx->SetBalance(100.5, 1));
  EXPECT_FALSE(fx->SetBalance(kNaN, 1));
  EXPECT_EQ(Get(&CMyFX::GetBalance), -25.0);
}

TEST_F(SettersTest, MuteSilencesAndKeepsTheTrimForUnmute) {
  // Mute is set to 0 and then to 1, so the test starts from a known unmuted state before muting.
  ASSERT_TRUE(fx->SetMute(0.0));
  ASSERT_TRUE(fx->SetMute(1.0));
  // The trim is written while muted; the coefficients and the global trim gain must still read 0.
  ASSERT_TRUE(fx->SetTrimOutput(-6.0));
  EXPECT_EQ(fx->PrepareOwnCoefs()->balanceLeft, 0.0);
  EXPECT_EQ(fx->PrepareOwnCoefs()->balanceRight, 0.0);
  EXPECT_EQ(fx->m_MultiTrim.GlobalGain(), 0.0f);
  EXPECT_EQ(Get(&CMyFX::GetMute), 1.0);

  // On unmute the -6 dB trim written during the mute appears at once, about 0.501, so the trim was
  // kept rather than lost.
  ASSERT_TRUE(fx->SetMute(0.0));
  const float trim = std::pow(10.0f, -6.0f / 20.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(fx->PrepareOwnCoefs()->balanceLeft), trim);
  EXPECT_FLOAT_EQ(fx->m_MultiTrim.GlobalGain(), trim);
  // The round trip through a float gain only holds -6 dB to within 1e-5.
  EXPECT_NEAR(Get(&CMyFX::GetTrimOutput), -6.0, 1e-5);
}

TEST_F(SettersTest, InputGainKeepsHalfTheTrimGainAsHeadroom) {
  ASSERT_TRUE(fx->SetInputGain(0.0));
  // 0 dB input gain gives an input factor of 0.5, not 1, keeping 6 dB of headroom.
  EXPECT_EQ(fx->PrepareOwnCoefs()->inputFactor, 0.5);
  EXPECT_NEAR(Get(&CMyFX::GetInputGain), 0.0, 1e-12);
  ASSERT_TRUE(fx->SetInputGain(-12.0));
  // -12 dB gives 0.5 × 10^(-12/20) ≈ 0.5 × 0.251 ≈ 0.126.
  EXPECT_FLOAT_EQ(static_cast<float>(fx->PrepareOwnCoefs()->inputFactor), 0.5f * std::pow(10.0f, -12.0f / 20.0f));
  // Input gain above 0 dB is refused, even by 0.1 dB, and the getter keeps -12.
  EXPECT_FALSE(fx->SetInputGain(0.1));
  EXPECT_NEAR(Get(&CMyFX::GetInputGain), -12.0, 1e-5);
}

TEST_F(SettersTest, SystemVolumeAboveZeroIsStoredButNotApplied) {
  // A positive system volume makes the call answer false, yet the value and its offset are still
  // stored while the volume module's raw value stays at 0.
  EXPECT_FALSE(fx->SetSystemVolume(1.0, 0, 2.0, 0.0, 0.0));
  EXPECT_EQ(fx->m_StoredSystemVolume, 1.0);
  EXPECT_EQ(fx->m_StoredSystemVolumeOffset, 2.0);
  EXPECT_EQ(fx->m_IVolume.GetRawSystemVolume(), 0.0f);

  // An accepted -10 dB reaches both the volume module and the multiband total; the fourth
  // argument, -6 dB, becomes gain A ≈ 0.501 and gain B stays at unity.
  ASSERT_TRUE(fx->SetSystemVolume(-10.0, 0, 0.0, -6.0, 0.0));
  EXPECT_EQ(fx->m_IVolume.GetRawSystemVolume(), -10.0f);
  EXPECT_EQ(fx->m_MultiBand.TotalSystemVolumeDb(), -10.0f);
  EXPECT_FLOAT_EQ(fx->m_SystemVolumeGainA.load(), std::pow(10.0f, -6.0f / 20.0f));
  EXPECT_EQ(fx->m_SystemVolumeGainB.load(), 1.0f);
}

TEST_F(SettersTest, RangeFactorScalesTheModuleButNotTheUserValue) {
  // The module receives user gain times range factor, 5 × 2 = 10, while the getter still reports
  // the user's 5.
  ASSERT_TRUE(fx->SetiVolumeGain(5.0));
  ASSERT_TRUE(fx->SetRangeFactor_Volume(2.0));
  EXPECT_EQ(fx->m_IVolume.GetGainVolume(), 10.0f);
  EXPECT_DOUBLE_EQ(Get(&CMyFX::GetiVolumeGain), 5.0);

  // The call's answer is ignored here; a range factor of 0 leaves the getter reading 1.
  fx->SetRangeFactor_Bass(0.0);
  EXPECT_EQ(Get(&CMyFX::GetRangeFactor_Bass), 1.0);
  // A NaN range factor is refused, and the 3D factor stays at its start value of 1.
  EXPECT_FALSE(fx->SetRangeFactor_3D(kNaN));
  EXPECT_EQ(Get(&CMyFX::GetRangeFactor_3D), 1.0);

  // The scaled volume never exceeds the user gain's own ceiling.
  ASSERT_TRUE(fx->SetiVolumeGain(20.0));
  // With factor 2, a gain of 20 would give 40; the module gets 20, the user gain's own ceiling.
  EXPECT_EQ(fx->m_IVolume.GetGainVolume(), 20.0f);
}

TEST_F(SettersTest, SystemTypeSelectsTheHeadphoneKernelOfThe3D) {
  // System type 1 switches the 3D module to its headphone mode; 2 is refused and type 0 is
  // accepted again.
  ASSERT_TRUE(fx->SetSystemType(1.0));
  EXPECT_EQ(fx->m_Quor3D.GetMode(), CQuor3DSt::kModeHeadphones);
  EXPECT_FALSE(fx->SetSystemType(2.0));
  EXPECT_EQ(Get(&CMyFX::GetSystemType), 1.0);
  ASSERT_TRUE(fx->SetSystemType(0.0));
  EXPECT_EQ(Get(&CMyFX::GetSystemType), 0.0);
}

// ---- refused values ----------------------------------------------------------------------------

TEST_F(SettersTest, RefusedValuesChangeNothing) {
  // Each case pairs a setter that must answer false with a reader of the state it must leave
  // alone.
  struct Case {
    const char* what;
    std::function<bool(CMyFX&)> set;    // must answer false
    std::function<double(CMyFX&)> read;  // state the refusal must not touch
  };
  // Readers shared by several cases are built once; values are widened to double so one EXPECT_EQ
  // compares them all.
  auto bassIntensity = [](CMyFX& f) { return static_cast<double>(f.m_QuorBass.GetIntensity()); };
  auto volumeGain = [](CMyFX& f) { return static_cast<double>(f.m_IVolume.GetGainVolume()); };
  auto band3Q = [](CMyFX& f) { return static_cast<double>(f.m_MultiBand.Band(0).Filter().Q()); };
  auto peqGain = [](CMyFX& f) { return static_cast<double>(f.m_Peq[0].GetGain(0, 0)); };
  const std::vector<Case> cases = {
      {"bypass all 0.5", [](CMyFX& f) { return f.SetByPassAll(0.5); }, [](CMyFX& f) { return double(f.m_ByPassAllGain.load()); }},
      {"mute 0.5", [](CMyFX& f) { return f.SetMute(0.5); }, [](CMyFX& f) { return double(f.m_Unmuted.load()); }},
      {"trim +1", [](CMyFX& f) { return f.SetTrimOutput(1.0); }, [](CMyFX& f) { return f.m_OutputTrim.load(); }},
      {"bass effect 1.01", [](CMyFX& f) { return f.SetQuorBassEffect(1.01, 4); }, bassIntensity},
      {"bass effect NaN", [](CMyFX& f) { return f.SetQuorBassEffect(kNaN, 4); }, bassIntensity},
      {"bass 651 Hz", [](CMyFX& f) { return f.SetQuorBassFrequency(651.0, 5); },
       [](CMyFX& f) { return double(f.m_QuorBass.GetFrequency()); }},
      {"bass bypass 2", [](CMyFX& f) { return f.SetQuorBassByPass(2.0, 6); },
       [](CMyFX& f) { return double(int(f.m_QuorBass.ByPass())); }},
      {"treble 400 Hz", [](CMyFX& f) { return f.SetQuorHfFrequency(400.0, 8); },
       [](CMyFX& f) { return double(f.m_QuorHf.CutoffHz()); }},
      {"3D effect -0.1", [](CMyFX& f) { return f.SetQuor3DEffect(-0.1); },
       [](CMyFX& f) { return double(f.m_Quor3D.GetEffect()); }},
      {"centre gain 101", [](CMyFX& f) { return f.SetCenterGain_Center(101.0); },
       [](CMyFX& f) { return double(f.m_Quor3D.PrepareBlockView()->m_fCentreGain); }},
      {"volume gain 21", [](CMyFX& f) { return f.SetiVolumeGain(21.0); }, volumeGain},
      {"volume gain inf", [](CMyFX& f) { return f.SetiVolumeGain(std::numeric_limits<double>::infinity()); },
       volumeGain},
      {"gate -20", [](CMyFX& f) { return f.SetiVolumeGate(-20.0); },
       [](CMyFX& f) { return double(f.m_IVolume.GetGateThreshold()); }},
      {"ceiling 1", [](CMyFX& f) { return f.SetiVolumeCeiling(1.0); },
       [](CMyFX& f) { return double(f.m_IVolume.GetCeiling()); }},
      {"compressor on 2", [](CMyFX& f) { return f.SetiVolumeCompressor(2, 100); },
       [](CMyFX& f) { return double(f.m_IVolume.GetCompressorByPassValue()); }},
      {"multiband Q 0.3", [](CMyFX& f) { return f.SetMultibandQ(0.3, 0); }, band3Q},
      {"multiband 19 Hz", [](CMyFX& f) { return f.SetMultibandFrequency(19.0, 0); },
       [](CMyFX& f) { return double(f.m_MultiBand.Band(0).Filter().Frequency()); }},
      {"multiband bypass 2", [](CMyFX& f) { return f.SetMultiBandByPass(2); },
       [](CMyFX& f) { return double(int(f.m_MultiBand.ByPass())); }},
      {"multiband solo band 9", [](CMyFX& f) { return f.SetMultibandSolo(1, 9); },
       [](CMyFX& f) { return double(f.m_MultiBand.AnySolo()); }},
      {"PEQ band 10", [](CMyFX& f) { return f.SetPEQType(10, 0, 0, 0); }, peqGain},
      {"PEQ bank 6", [](CMyFX& f) { return f.SetPEQGain(0, 3.0, 6, 0); }, peqGain},
      {"PEQ gain NaN", [](CMyFX& f) { return f.SetPEQGain(0, kNaN, 0, 0); }, peqGain},
      {"PEQ type 5", [](CMyFX& f) { return f.SetPEQType(0, 5, 0, 0); },
       [](CMyFX& f) { return double(f.m_Peq[0].GetType(0, 0)); }},
      {"PEQ bypass 0.5", [](CMyFX& f) { return f.SetiPeqByPass(0.5, 0, 21); },
       [](CMyFX& f) { return double(f.m_Peq[0].PrepareMode()); }},
      {"AEQ table", [](CMyFX& f) { return f.SetAEQ(nullptr, 0); },
       [](CMyFX& f) { return double(f.m_ArbitraryEq.PrepareMode()); }},
      {"upmix effect 101", [](CMyFX& f) { return f.SetSurrUpmixEffect(101); },
       [](CMyFX& f) { return double(f.m_QuorSurr.EffectAmount()); }},
      {"upmix effect -1", [](CMyFX& f) { return f.SetSurrUpmixEffect(-1); },
       [](CMyFX& f) { return double(f.m_QuorSurr.EffectAmount()); }},
      {"upmix mode 2", [](CMyFX& f) { return f.SetSurrUpmixMode(2); },
       [](CMyFX& f) { return double(f.m_QuorSurr.UpmixMode()); }},
      {"weight id 902", [](CMyFX& f) { return f.SetQV360LevelerWeights(0.5f, 902); },
       [](CMyFX& f) { return double(f.m_QuorVolSurr.PrepareCoefs<QuorVolSurrCoefs>()->WeightFront); }},
      {"weight 1.5", [](CMyFX& f) { return f.SetQV360LevelerWeights(1.5f, 903); },
       [](CMyFX& f) { return double(f.m_QuorVolSurr.PrepareCoefs<QuorVolSurrCoefs>()->WeightFront); }},
      {"volume range 1e30", [](CMyFX& f) { return f.SetRangeFactor_Volume(1e30); }, volumeGain},
      {"volume range 3", [](CMyFX& f) { return f.SetRangeFactor_Volume(3.0); },
       [](CMyFX& f) { return f.m_RangeFactorVolume; }},
      {"volume range -1", [](CMyFX& f) { return f.SetRangeFactor_Volume(-1.0); },
       [](CMyFX& f) { return f.m_RangeFactorVolume; }},
      {"bass range -1", [](CMyFX& f) { return f.SetRangeFactor_Bass(-1.0); }, bassIntensity},
      {"treble range 3", [](CMyFX& f) { return f.SetRangeFactor_Treble(3.0); },
       [](CMyFX& f) { return f.m_RangeFactorTreble; }},
      {"3D range 1e30", [](CMyFX& f) { return f.SetRangeFactor_3D(1e30); },
       [](CMyFX& f) { return double(f.m_Quor3D.GetEffect()); }},
      {"link mode 4", [](CMyFX& f) { return f.SetQV360LinkMode(4); },
       [](CMyFX& f) { return double(f.m_QuorVolSurr.PrepareCoefs<QuorVolSurrCoefs>()->LinkMode); }},
  };
  // The cases run in order on one object, so each reading taken before a call is whatever the
  // earlier refusals left, which should be the start state.
  for (const Case& c : cases) {
    const double before = c.read(*fx);
    EXPECT_FALSE(c.set(*fx)) << c.what;
    EXPECT_EQ(c.read(*fx), before) << c.what;
  }
}

// Id 14 is the volume gain, as the clamped-volume test shows. For id 2044 only the false answer is
// checked.
TEST_F(SettersTest, DispatcherRefusesValuesThatAreNotFinite) {
  const float gain = fx->m_IVolume.GetGainVolume();
  EXPECT_FALSE(fx->SetParameter(14, kNaN));
  EXPECT_FALSE(fx->SetParameter(2044, kNaN));
  EXPECT_EQ(fx->m_IVolume.GetGainVolume(), gain);
}

// ---- per-cent ids and active ids through the dispatcher ----------------------------------------

TEST_F(SettersTest, PerCentIdsAreDividedByHundred) {
  // Id 4 takes per cent. 50 becomes 0.5 for the bass setter, yet the bass module reports its
  // intensity as 50, so the module keeps its own 0 to 100 scale.
  ASSERT_TRUE(fx->SetParameter(4, 50.0));
  EXPECT_FLOAT_EQ(fx->m_QuorBass.GetIntensity(), 50.0f);
  EXPECT_DOUBLE_EQ(Get(&CMyFX::GetQuorBassEffect), 0.5);
  ASSERT_TRUE(fx->SetParameter(10, 40.0));
  // Id 10, 3D effect: 40 % is stored as 0.4 in the module itself.
  EXPECT_FLOAT_EQ(fx->m_Quor3D.GetEffect(), 0.4f);
  ASSERT_TRUE(fx->SetParameter(7, 25.0));
  EXPECT_DOUBLE_EQ(Get(&CMyFX::GetQuorHfEffect), 0.25);
  // A value above 100 % is out of the setter's range: the dispatcher still answers true.
  ASSERT_TRUE(fx->SetParameter(4, 150.0));
  // The refused 150 % leaves the intensity of 50 from the earlier write.
  EXPECT_FLOAT_EQ(fx->m_QuorBass.GetIntensity(), 50.0f);
}

// Each active id is the opposite of the module's bypass flag: writing 1 clears the bypass and
// writing 0 sets it.
TEST_F(SettersTest, ActiveIdsAreInvertedIntoBypassValues) {
  struct Case {
    unsigned int id;
    std::function<int(CMyFX&)> bypass;
  };
  const std::vector<Case> cases = {
      {6, [](CMyFX& f) { return int(f.m_QuorBass.ByPass()); }},
      {9, [](CMyFX& f) { return int(f.m_QuorHf.ByPass()); }},
      {13, [](CMyFX& f) { return int(f.m_Quor3D.ByPass()); }},
      {20, [](CMyFX& f) { return int(f.m_IVolume.ByPass()); }},
      {21, [](CMyFX& f) { return int(f.m_Peq[0].ByPass()); }},
      {39, [](CMyFX& f) { return int(f.m_Peq[1].ByPass()); }},
      {30, [](CMyFX& f) { return int(f.m_ArbitraryEq.ByPass()); }},
      {180, [](CMyFX& f) { return int(f.m_MultiBand.ByPass()); }},
      {177, [](CMyFX& f) { return int(f.m_QuorSurr.ByPass()); }},
      {933, [](CMyFX& f) { return int(f.m_CenterBass.ByPass()); }},
      {951, [](CMyFX& f) { return int(f.m_RearHf.ByPass()); }},
      {956, [](CMyFX& f) { return int(f.m_SidesPeq.ByPass()); }},
  };
  // Every id ends its turn with 0 written last, so each listed module is left bypassed when the
  // loop ends.
  for (const Case& c : cases) {
    ASSERT_TRUE(fx->SetParameter(c.id, 1.0));
    EXPECT_EQ(c.bypass(*fx), 0) << c.id;
    ASSERT_TRUE(fx->SetParameter(c.id, 0.0));
    EXPECT_EQ(c.bypass(*fx), 1) << c.id;
  }
  // The equalisers switch between their bypass kernel (0) and their equalising kernel (1).
  ASSERT_TRUE(fx->SetParameter(21, 1.0));
  EXPECT_EQ(fx->m_Peq[0].PrepareMode(), 1u);
  ASSERT_TRUE(fx->SetParameter(30, 0.0));
  EXPECT_EQ(fx->m_ArbitraryEq.PrepareMode(), 0u);
  // The AEQ bypass getter reports the inverse of the active value just written: 0 written, 1 read.
  double aeq = -1.0;
  ASSERT_TRUE(fx->GetAEQBypass(&aeq));
  EXPECT_EQ(aeq, 1.0);
}

// ---- bass, treble, 3D ----------------------------------------------------------------------

TEST_F(SettersTest, BassEffectJustAboveOneCountsAsOne) {
  // The intensity at exactly 1 is the reference. The write of 0.2 in between proves that 1.0001
  // actually wrote, as 1 and not as a refusal; 1.01 is refused in the list above.
  ASSERT_TRUE(fx->SetQuorBassEffect(1.0, 4));
  const float full = fx->m_QuorBass.GetIntensity();
  ASSERT_TRUE(fx->SetQuorBassEffect(0.2, 4));
  ASSERT_TRUE(fx->SetQuorBassEffect(1.0001, 4));
  EXPECT_EQ(fx->m_QuorBass.GetIntensity(), full);
}

TEST_F(SettersTest, GroupBassFrequencyMovesOnlyThatGroup) {
  // Group id 958 addresses the sides bass and the sides crossover. 650 Hz is accepted, while 651
  // is refused in the list above.
  const float main = fx->m_QuorBass.GetFrequency();
  ASSERT_TRUE(fx->SetQuorBassFrequency(650.0, 958));
  EXPECT_EQ(fx->m_SidesBass.GetFrequency(), 650.0f);
  EXPECT_EQ(fx->m_SidesXOver.LowHighFreq(), 650.0f);
  // The rear bass group keeps its start frequency of 80 Hz, and the main bass keeps its own.
  EXPECT_EQ(fx->m_RearBass.GetFrequency(), 80.0f);
  EXPECT_EQ(fx->m_QuorBass.GetFrequency(), main);

  // Id 5 is the main bass; its frequency also sets the two-band crossover and the four-band
  // sub-low split.
  ASSERT_TRUE(fx->SetQuorBassFrequency(120.0, 5));
  EXPECT_EQ(fx->m_QuorBass.GetFrequency(), 120.0f);
  EXPECT_EQ(fx->m_XOver2.LowHighFreq(), 120.0f);
  EXPECT_EQ(fx->m_XOver4.mSubLowFreq, 120.0f);
}

TEST_F(SettersTest, SoloWaitsForTheBassToBeActive) {
  // While the bass is bypassed, solo answers false, but the getter already reports 1, so the
  // request is held. The crossover high band stays at unity meanwhile.
  ASSERT_TRUE(fx->SetQuorBassByPass(1.0, 6));
  EXPECT_FALSE(fx->SetQuorBassSolo(1.0));
  EXPECT_EQ(Get(&CMyFX::GetQuorBassSolo), 1.0);
  EXPECT_EQ(XOver2().highGain, 1.0f);
  EXPECT_EQ(XOver4Gains()[1], 1.0f);

  // Enabling the bass applies the held solo: the two-band crossover keeps low at 1 and zeroes
  // high, and four-band gains 1 to 3 drop to 0.
  ASSERT_TRUE(fx->SetQuorBassByPass(0.0, 6));
  EXPECT_EQ(XOver2().lowGain, 1.0f);
  EXPECT_EQ(XOver2().highGain, 0.0f);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(XOver4Gains()[i], 0.0f) << i;

  // Turning solo off restores the upper gains to unity on both crossovers.
  ASSERT_TRUE(fx->SetQuorBassSolo(0.0));
  EXPECT_EQ(XOver2().highGain, 1.0f);
  EXPECT_EQ(XOver4Gains()[3], 1.0f);
}

TEST_F(SettersTest, TrebleCornerStaysBelowNyquistAt32kHz) {
  // At 48 kHz, 18 kHz is stored as given.
  ASSERT_TRUE(fx->SetQuorHfFrequency(18000.0, 8));
  EXPECT_EQ(Get(&CMyFX::GetQuorHfFrequency), 18000.0);
  // At 32 kHz the same request is capped at 16000, half the sample rate.
  ASSERT_TRUE(Restart(2, 32000));
  ASSERT_TRUE(fx->SetQuorHfFrequency(18000.0, 8));
  EXPECT_EQ(Get(&CMyFX::GetQuorHfFrequency), 16000.0);
}

TEST_F(SettersTest, GroupTrebleEffectChangesThatInstanceAndTheReportedEffect) {
  // The main treble limiter threshold is captured so the group write can be shown not to reach it.
  const float mainThreshold = fx->m_QuorHf.Limiter().PrepareCoefs<PolyCompCoefs>()->LimThreshold;
  ASSERT_TRUE(fx->SetQuorHfEffect(0.25, 938));
  // 0.25 of the 20 dB range: at most 5 dB of boost, T = 10^(-5/20).
  EXPECT_NEAR(fx->m_CenterHf.Limiter().PrepareCoefs<PolyCompCoefs>()->LimThreshold, std::pow(10.0, -0.25), 1e-6);
  EXPECT_EQ(fx->m_QuorHf.Limiter().PrepareCoefs<PolyCompCoefs>()->LimThreshold, mainThreshold);
  // The reported treble effect follows the last group write, 0.25, even though the main instance
  // did not change.
  EXPECT_EQ(Get(&CMyFX::GetQuorHfEffect), 0.25);
}

TEST_F(SettersTest, SpanHasThreeSettings) {
  // Worked mapping: 0 gives a span of 10, 2 gives 20, and both 1 and 3 give 15. Every value tried
  // is accepted.
  for (const auto& [value, span] : {std::pair{0.0, 10.0}, {2.0, 20.0}, {3.0, 15.0}, {1.0, 15.0}}) {
    EXPECT_TRUE(fx->SetQuor3DSpan(value));
    EXPECT_EQ(Get(&CMyFX::GetQuor3DSpan), span) << value;
  }
}

TEST_F(SettersTest, CentreControlsReachThe3DRecord) {
  // The centre switch and both centre gains land in the 3D block view. The gains come back within
  // 1e-4 of the values written, not exactly.
  ASSERT_TRUE(fx->SetCenterActive(1.0));
  ASSERT_TRUE(fx->SetCenterGain_Center(30.0));
  ASSERT_TRUE(fx->SetCenterGain_LeftRight(70.0));
  EXPECT_EQ(fx->m_Quor3D.PrepareBlockView()->m_nCentreOn, 1);
  EXPECT_NEAR(Get(&CMyFX::GetCenterGain_Center), 30.0, 1e-4);
  EXPECT_NEAR(Get(&CMyFX::GetCenterGain_LeftRight), 70.0, 1e-4);
  // 0.5 is neither off nor on and is refused, so the switch stays on.
  EXPECT_FALSE(fx->SetCenterActive(0.5));
  EXPECT_EQ(Get(&CMyFX::GetCenterActive), 1.0);
}

// ---- volume ----------------------------------------------------------------------------------

TEST_F(SettersTest, VolumeGainJustAboveTwentyCountsAsTwenty) {
  // With range factor 0.5, 20.0001 is treated as 20 and scaled to 10 in the module; 21 is refused.
  ASSERT_TRUE(fx->SetRangeFactor_Volume(0.5));
  ASSERT_TRUE(fx->SetiVolumeGain(20.0001));
  EXPECT_EQ(fx->m_IVolume.GetGainVolume(), 10.0f);
  EXPECT_FALSE(fx->SetiVolumeGain(21.0));
}

TEST_F(SettersTest, VolumeCompressorRatioStopsAtTwenty) {
  // A ratio below 1 stores 0 in the compressor record. 40 is held at 20 and stored as 0.95,
  // matching 1 - 1/20.
  ASSERT_TRUE(fx->SetiVolumeCompressorRatio(0.5, 100));
  EXPECT_EQ(VolumeCompressor().Ratio, 0.0f);
  ASSERT_TRUE(fx->SetiVolumeCompressorRatio(40.0, 100));
  EXPECT_FLOAT_EQ(VolumeCompressor().Ratio, 0.95f);
  EXPECT_NEAR(Get(&CMyFX::GetiVolumeCompressorRatio), 20.0, 1e-4);
  // A ratio inside the range comes back as 4 within 1e-5.
  ASSERT_TRUE(fx->SetiVolumeCompressorRatio(4.0, 100));
  EXPECT_NEAR(Get(&CMyFX::GetiVolumeCompressorRatio), 4.0, 1e-5);
}

TEST_F(SettersTest, ClampedVolumeValues) {
  // Worked limits: leveler threshold held to [-40, 0] dB, makeup to at most 30 dB, compressor
  // attack to at least 1, compressor threshold to at least -70 dB.
  ASSERT_TRUE(fx->SetiVolumeLevelerThreshold(5.0));
  EXPECT_EQ(Get(&CMyFX::GetiVolumeLevelerThreshold), 0.0);
  ASSERT_TRUE(fx->SetiVolumeLevelerThreshold(-60.0));
  EXPECT_EQ(Get(&CMyFX::GetiVolumeLevelerThreshold), -40.0);
  ASSERT_TRUE(fx->SetiVolumeLevelerMakeupGain(45.0, 100));
  EXPECT_EQ(Get(&CMyFX::GetiVolumeLevelerMakeupGain), 30.0);
  ASSERT_TRUE(fx->SetiVolumeCompressorAttack(0.1, 100));
  EXPECT_EQ(Get(&CMyFX::GetiVolumeCompressorAttck), 1.0);
  ASSERT_TRUE(fx->SetiVolumeCompressorThreshold(-90.0, 100));
  EXPECT_NEAR(Get(&CMyFX::GetiVolumeCompressorThreshold), -70.0, 1e-4);
  // Through the dispatcher: gain 35 -> 20, dynamic 0 -> -20.
  ASSERT_TRUE(fx->SetParameter(14, 35.0));
  EXPECT_DOUBLE_EQ(Get(&CMyFX::GetiVolumeGain), 20.0);
  // Id 15 is the volume dynamic: 0 reads back as -20.
  ASSERT_TRUE(fx->SetParameter(15, 0.0));
  EXPECT_NEAR(Get(&CMyFX::GetiVolumeDynamic), -20.0, 1e-4);
}

TEST_F(SettersTest, SurroundGroupsAreAddressedByChannel) {
  // Six input channels give the multichannel volume four side-chain groups, addressed 0 to 3.
  ASSERT_TRUE(Restart(6));
  auto attack = [&](int g) { return fx->m_QuorVolSurr.SideChain(g).m_Leveler.GetAtk(); };
  const float before = attack(0);
  ASSERT_TRUE(fx->SetiVolumeLevelerAttack(500.0, 7));  // no such group: nothing changes
  for (int g = 0; g < 4; ++g) EXPECT_EQ(attack(g), before) << g;
  // Group 2 alone takes the new attack; group 1 keeps the start value.
  ASSERT_TRUE(fx->SetiVolumeLevelerAttack(300.0, 2));
  EXPECT_EQ(attack(2), 300.0f);
  EXPECT_EQ(attack(1), before);
  // Group 100 addresses all four groups at once, while the stereo volume's own leveler is left
  // alone.
  ASSERT_TRUE(fx->SetiVolumeLevelerAttack(400.0, 100));
  for (int g = 0; g < 4; ++g) EXPECT_EQ(attack(g), 400.0f) << g;
  EXPECT_EQ(fx->m_IVolume.m_Leveler.GetAtk(), before);  // the stereo volume is not the surround one

  // Id 311 sets the limiter threshold in dB on every surround group.
  ASSERT_TRUE(fx->SetParameter(311, -12.0));
  for (int g = 0; g < 4; ++g) EXPECT_EQ(fx->m_QuorVolSurr.SideChain(g).m_Leveler.GetLimThrshDb(), -12.0f) << g;
}

TEST_F(SettersTest, ChannelSettersRefuseAMonoInput) {
  // The channel count is forced to 1 after Start, without reinitialising. Each channel-addressed
  // volume setter, given group 100, must then refuse.
  fx->m_InputFormat.channels = 1;
  EXPECT_FALSE(fx->SetiVolumeLevelerMakeupGain(3.0, 100));
  EXPECT_FALSE(fx->SetiVolumeLevelerWeighing(1.0, 100));
  EXPECT_FALSE(fx->SetiVolumeLevelerAttack(10.0, 100));
  EXPECT_FALSE(fx->SetiVolumeLevelerRelease(10.0, 100));
  EXPECT_FALSE(fx->SetiVolumeLevelerQ(1.0, 100));
  EXPECT_FALSE(fx->SetiVolumeCompressorRatio(2.0, 100));
  EXPECT_FALSE(fx->SetiVolumeCompressorThreshold(-10.0, 100));
  EXPECT_FALSE(fx->SetiVolumeCompressorAttack(10.0, 100));
  EXPECT_FALSE(fx->SetiVolumeCompressorRelease(100.0, 100));
  EXPECT_FALSE(fx->SetiVolumeCompressorMakeup(3.0, 100));
  EXPECT_FALSE(fx->SetiVolumeCompressor(1, 100));
  EXPECT_FALSE(fx->SetiVolumeCompHardknee(1, 100));
}

// ---- multiband -------------------------------------------------------------------------------

TEST_F(SettersTest, MultibandRatioOfTwentyOrMoreIsALimiter) {
  // A ratio of 25 is held at 20 and stored as 1 in the band record, which the test name reads as a
  // limiter.
  ASSERT_TRUE(fx->SetMultibandCompressorRatio(25.0, 3));
  EXPECT_EQ(fx->m_MultiBand.Band(3).Compressor().PrepareCoefs<PolyCompCoefs>()->Ratio, 1.0f);
  double ratio = 0.0;
  ASSERT_TRUE(fx->GetMultibandCompressorRatio(&ratio, 3));
  EXPECT_EQ(ratio, 20.0);
  // Band 8 is past the last band, 0 to 7, so the getter refuses.
  EXPECT_FALSE(fx->GetMultibandCompressorRatio(&ratio, 8));
}

TEST_F(SettersTest, MultibandCompressorOfAMissingBandIsIgnored) {
  std::vector<float> thresholds;
  for (int b = 0; b < 8; ++b) thresholds.push_back(fx->m_MultiBand.ThresholdDb(b));
  // Band 9 answers true yet leaves all eight thresholds as they were. The -90 written to band 2 is
  // held at -70.
  EXPECT_TRUE(fx->SetMultibandCompressorThreshold(-10.0, 9));
  for (int b = 0; b < 8; ++b) EXPECT_EQ(fx->m_MultiBand.ThresholdDb(b), thresholds[b]) << b;
  ASSERT_TRUE(fx->SetMultibandCompressorThreshold(-90.0, 2));
  EXPECT_EQ(fx->m_MultiBand.ThresholdDb(2), -70.0f);
}

TEST_F(SettersTest, CompatibilityModeForcesUpperBandsOffAndRestoresThem) {
  // Band ids start at 181 for band 0 with a stride of 15, so 181 + 60 = 241 is band 4's on switch.
  ASSERT_TRUE(fx->SetParameter(181 + 15 * 4, 1.0));  // band 4 on
  // Id 143 turns compatibility mode on. Bands 2 to 7 are forced into bypass, the treble range
  // factor becomes 0.6 and the global trim gain stays 1.
  ASSERT_TRUE(fx->SetParameter(143, 1.0));
  int bypass = -1;
  for (int b = 2; b < 8; ++b) {
    ASSERT_TRUE(fx->GetMultibandBypassBand(&bypass, b));
    EXPECT_EQ(bypass, 1) << b;
  }
  EXPECT_EQ(Get(&CMyFX::GetRangeFactor_Treble), 0.6);
  EXPECT_EQ(fx->m_MultiTrim.GlobalGain(), 1.0f);

  // Leaving the mode returns band 4 to the on state set before, while band 5, never switched on,
  // stays bypassed.
  ASSERT_TRUE(fx->SetParameter(143, 0.0));
  ASSERT_TRUE(fx->GetMultibandBypassBand(&bypass, 4));
  EXPECT_EQ(bypass, 0);
  ASSERT_TRUE(fx->GetMultibandBypassBand(&bypass, 5));
  EXPECT_EQ(bypass, 1);
}

TEST_F(SettersTest, CompatibilityModeLevelsTowardsTargetPlusRange) {
  // Ids 154 and 155 set the leveler target and range. In compatibility mode the threshold becomes
  // -20 + 8 = -12, and the makeup -8 is held at 0 dB.
  ASSERT_TRUE(fx->SetParameter(154, -20.0));
  ASSERT_TRUE(fx->SetParameter(155, 8.0));
  ASSERT_TRUE(fx->SetParameter(143, 1.0));
  EXPECT_EQ(Get(&CMyFX::GetiVolumeLevelerThreshold), -12.0);
  EXPECT_EQ(Get(&CMyFX::GetiVolumeLevelerMakeupGain), 0.0);  // -range clamps at 0 dB
  // A later target of -30 while the mode is on moves the threshold straight to -30 + 8 = -22.
  ASSERT_TRUE(fx->SetParameter(154, -30.0));
  EXPECT_EQ(Get(&CMyFX::GetiVolumeLevelerThreshold), -22.0);
}

// ---- equalisers ----------------------------------------------------------------------------------

TEST_F(SettersTest, PeqFrequencyIsHeldInsideTheBankLimits) {
  // For bank 0 at 48 kHz, 30 kHz is held at 22800 Hz and 5 Hz is raised to 16 Hz.
  ASSERT_TRUE(fx->SetPEQFreq(3, 30000.0, 0, 0));
  EXPECT_EQ(fx->m_Peq[0].GetFrq(3, 0), 22800.0f);
  ASSERT_TRUE(fx->SetPEQFreq(3, 5.0, 0, 0));
  EXPECT_EQ(fx->m_Peq[0].GetFrq(3, 0), 16.0f);
  // Bank 4 reaches the rear equaliser, where 1000 Hz is stored as given.
  ASSERT_TRUE(fx->SetPEQFreq(3, 1000.0, 4, 0));
  EXPECT_EQ(fx->m_RearPeq.GetFrq(3, 0), 1000.0f);
}

TEST_F(SettersTest, RightChannelWritesNeedTheDiscreteMode) {
  // Outside discrete mode, a right-channel write still answers true and the left gain stays at 0.
  ASSERT_TRUE(fx->SetPEQGain(2, 6.0, 0, 1));
  EXPECT_EQ(fx->m_Peq[0].GetGain(2, 0), 0.0f);

  // Once discrete mode is on, channel 1 gets its own gain of 6 dB and the left stays at 0.
  ASSERT_TRUE(fx->SetDiscreteEQMode(true));
  ASSERT_TRUE(fx->SetPEQGain(2, 6.0, 0, 1));
  EXPECT_EQ(fx->m_Peq[0].GetGain(2, 1), 6.0f);
  EXPECT_EQ(fx->m_Peq[0].GetGain(2, 0), 0.0f);
  // Value 3 selects PEQ_LOW_PASS for the right channel only.
  ASSERT_TRUE(fx->SetParameter(340, 3.0));  // right channel, band 0 type
  EXPECT_EQ(fx->m_Peq[0].GetType(0, 1), PEQ_LOW_PASS);
  EXPECT_NE(fx->m_Peq[0].GetType(0, 0), PEQ_LOW_PASS);
}

TEST_F(SettersTest, BandIdsReachTheirBank) {
  // Id 52 is bank 0 band 1, 137 is bank 1 band 9, and 652 is rear band 1. The getter's last
  // argument selects bank 1.
  ASSERT_TRUE(fx->SetParameter(52, 4.5));   // bank 0, band 1 gain
  ASSERT_TRUE(fx->SetParameter(137, -2.0));  // bank 1, band 9 gain
  ASSERT_TRUE(fx->SetParameter(652, 3.0));  // rear, band 1 gain
  EXPECT_EQ(fx->m_Peq[0].GetGain(1, 0), 4.5f);
  EXPECT_EQ(fx->m_Peq[1].GetGain(9, 0), -2.0f);
  EXPECT_EQ(fx->m_RearPeq.GetGain(1, 0), 3.0f);
  double gain = 0.0;
  ASSERT_TRUE(fx->GetPEQGain(9, &gain, 1));
  EXPECT_EQ(gain, -2.0);
}

// ---- upmixer and multichannel volume --------------------------------------------------------

TEST_F(SettersTest, UpmixModeReachesUpmixerAndTrims) {
  // Upmix mode reaches both the upmixer and the multichannel trim. The effect is kept in per cent,
  // 40 stored as 40, with -1 and 101 refused above.
  ASSERT_TRUE(fx->SetSurrUpmixMode(0));
  EXPECT_EQ(fx->m_QuorSurr.UpmixMode(), 0);
  EXPECT_EQ(fx->m_MultiTrim.UpmixMode(), 0);
  ASSERT_TRUE(fx->SetSurrUpmixEffect(40));
  EXPECT_EQ(fx->m_QuorSurr.EffectAmount(), 40.0f);
}

TEST_F(SettersTest, LinkSettingsReachTheMultichannelVolume) {
  // Id 905 sets the LFE weight. 902 and a weight of 1.5 are refused in the list above.
  ASSERT_TRUE(fx->SetQV360LinkMode(3));
  ASSERT_TRUE(fx->SetQV360LevelerLinkMode(1));
  ASSERT_TRUE(fx->SetQV360LevelerWeights(0.25f, 905));
  const auto* c = fx->m_QuorVolSurr.PrepareCoefs<QuorVolSurrCoefs>();
  EXPECT_EQ(c->LinkMode, 3);
  EXPECT_EQ(c->LevelerLink, 1);
  EXPECT_EQ(c->WeightLFE, 0.25f);
}

// ---- ids the dispatcher handles itself -------------------------------------------------------

TEST_F(SettersTest, ChainTypeFollowsRateReductionAndChannels) {
  // Id 140 with value 0: at rate reduction 2 with stereo input the chain type becomes 2, but with
  // six input channels it becomes 0.
  fx->m_RateReduction = 2;
  ASSERT_TRUE(fx->SetParameter(140, 0.0));
  EXPECT_EQ(fx->m_ChainType.load(), 2u);
  fx->m_InputFormat.channels = 6;
  ASSERT_TRUE(fx->SetParameter(140, 0.0));
  EXPECT_EQ(fx->m_ChainType.load(), 0u);

  // Value 1 at rate reduction 1 with stereo input gives chain type 1 and sets the volume frame
  // mode to 1.
  fx->m_RateReduction = 1;
  fx->m_InputFormat.channels = 2;
  ASSERT_TRUE(fx->SetParameter(140, 1.0));
  EXPECT_EQ(fx->m_ChainType.load(), 1u);
  EXPECT_EQ(fx->m_IVolume.PrepareCoefs<IVolCoefs>()->FrameMode, 1);
  // Value 7 answers true but leaves chain type 1 in place.
  ASSERT_TRUE(fx->SetParameter(140, 7.0));  // not a chain type this id can choose
  EXPECT_EQ(fx->m_ChainType.load(), 1u);
}

TEST_F(SettersTest, EchoCancelModeAboveTwoIsTwo) {
  // Any mode above 2 is stored as 2. -1 also ends at 2, while 0 is stored as 0.
  ASSERT_TRUE(fx->SetParameter(175, 7.0));
  EXPECT_EQ(fx->m_ECMode.load(), 2u);
  ASSERT_TRUE(fx->SetParameter(175, -1.0));
  EXPECT_EQ(fx->m_ECMode.load(), 2u);
  ASSERT_TRUE(fx->SetParameter(175, 0.0));
  EXPECT_EQ(fx->m_ECMode.load(), 0u);
}

TEST_F(SettersTest, SystemVolumeEnableTakesOnlyZeroOrOne) {
  const unsigned char before = fx->m_IVolume.GetSystemVolumeEnable();
  // 0.5 answers true but leaves the enable flag as it was; 0 clears it.
  EXPECT_TRUE(fx->SetParameter(334, 0.5));
  EXPECT_EQ(fx->m_IVolume.GetSystemVolumeEnable(), before);
  EXPECT_TRUE(fx->SetParameter(334, 0.0));
  EXPECT_EQ(fx->m_IVolume.GetSystemVolumeEnable(), 0);
}

TEST_F(SettersTest, UnknownIdsAreRefused) {
  // Each listed id is refused, while id 195 is accepted and has no effect.
  for (const unsigned int id : {141u, 345u, 2451u, 26u, 2001u, 2305u}) EXPECT_FALSE(fx->SetParameter(id, 1.0)) << id;
  EXPECT_TRUE(fx->SetParameter(195, 1.0));  // band 0 limiter mode: accepted, no effect
}

TEST_F(SettersTest, RendererRunsOnlyWhenWantedAndSwitchedOn) {
  // With m_JKActivated still 0, switching the renderer on leaves it bypassed. Once it is 1, values
  // 1 and 0 clear and set the bypass.
  ASSERT_TRUE(fx->SetParameter(2040, 1.0));
  EXPECT_EQ(int(fx->m_Ambisonics.ByPass()), 1);  // the headphone renderer is not activated
  fx->m_JKActivated = 1;
  ASSERT_TRUE(fx->SetParameter(2040, 1.0));
  EXPECT_EQ(int(fx->m_Ambisonics.ByPass()), 0);
  ASSERT_TRUE(fx->SetParameter(2040, 0.0));
  EXPECT_EQ(int(fx->m_Ambisonics.ByPass()), 1);
}

TEST_F(SettersTest, ModuleIdsReachTheirModules) {
  // Id 308 switches the noise rider between render and bypass.
  ASSERT_TRUE(fx->SetParameter(308, 1.0));
  EXPECT_EQ(fx->m_NoiseRider.ActiveMode(), CNoiseRider::kModeRender);
  ASSERT_TRUE(fx->SetParameter(308, 0.0));
  EXPECT_EQ(fx->m_NoiseRider.ActiveMode(), CNoiseRider::kModeBypass);

  // Id 320 takes dB: -6 becomes a crosstalk gain of 10^(-6/20) ≈ 0.501.
  ASSERT_TRUE(fx->SetParameter(320, -6.0));
  EXPECT_FLOAT_EQ(fx->m_Quor3D.PrepareBlockView()->XTalkGain, std::pow(10.0f, -6.0f / 20.0f));

  // Id 972 records a light-mode request, id 2052 the first excursion parameter, and id 2050 the
  // excursion flag in the volume record.
  ASSERT_TRUE(fx->SetParameter(972, 1.0));
  EXPECT_EQ(fx->m_MultiBand.RequestedLightMode(), 1);

  ASSERT_TRUE(fx->SetParameter(2052, 150.0));
  EXPECT_EQ(fx->m_IVolume.ExcursionParams()[0], 150.0f);
  ASSERT_TRUE(fx->SetParameter(2050, 1.0));
  EXPECT_EQ(fx->m_IVolume.PrepareCoefs<IVolCoefs>()->ExcursionFlag, 1);
}

}  // namespace
}  // namespace kelto::test::chain
