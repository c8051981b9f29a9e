// Parameter dispatch of the effect object: which typed setter every id reaches
// with which converted value, which ids are handled at all, and the defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "MyFXDispatch.h"
#include "MyFXDispatchTable.h"
#include "setters_fixture.h"

namespace kelto::test::chain {
namespace {

// One setter call as the recorder saw it: the setter's name and every argument converted to
// double, so calls whose parameter types differ (bool, signed char, int, float, unsigned) fit in
// one vector. Two calls are equal only when the names match and the arguments match one by one, in
// the same order.
struct Call {
  std::string name;
  std::vector<double> args;
  bool operator==(const Call& o) const { return name == o.name && args == o.args; }
};

// Lets googletest print a Call in failure messages as name(arg, arg), for example SetBalance(-30,
// 1), instead of raw bytes, so a mismatched expectation shows which setter and which converted
// value differed.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.name << "(";
  for (size_t i = 0; i < c.args.size(); ++i) os << (i ? ", " : "") << c.args[i];
  return os << ")";
}

// Records the typed setters the dispatcher calls instead of running them.
class RecordingFX : public TestFX {
 public:
  // Every setter the dispatcher reached, in call order. The fixture shares one object across the
  // whole suite, so SetUp and the multi-row tests clear this before each check, or earlier calls
  // would be compared too.
  std::vector<Call> calls;

  // Appends the call and always reports success, so a false from SetParameter in these tests
  // cannot come from a setter.
  bool Rec(const char* name, std::vector<double> args) {
    calls.push_back({name, std::move(args)});
    return true;
  }

// Each RECn macro defines an override of setter N with n arguments. It records the stringised name
// and casts every argument to double, so true becomes 1.0 and a signed char -1 becomes -1.0.
// Because of override, a line whose signature does not match a virtual in TestFX fails to compile.
#define REC1(N, A) \
  bool N(A a) override { return Rec(#N, {static_cast<double>(a)}); }
#define REC2(N, A, B) \
  bool N(A a, B b) override { return Rec(#N, {static_cast<double>(a), static_cast<double>(b)}); }
#define REC3(N, A, B, C) \
  bool N(A a, B b, C c) override { return Rec(#N, {static_cast<double>(a), static_cast<double>(b), static_cast<double>(c)}); }
#define REC4(N, A, B, C, D)                                                                                  \
  bool N(A a, B b, C c, D d) override {                                                                      \
    return Rec(#N, {static_cast<double>(a), static_cast<double>(b), static_cast<double>(c), static_cast<double>(d)}); \
  }

  // One line per typed setter the dispatcher can reach; the macro's arity and argument types must
  // match that setter's declaration.
  REC1(SetSystemType, double)
  REC1(SetByPassAll, double)
  REC1(SetMute, double)
  REC2(SetBalance, double, signed char)
  REC1(SetTrimOutput, double)
  REC1(SetInputGain, double)
  REC1(SetRangeFactor_Volume, double)
  REC1(SetRangeFactor_Bass, double)
  REC1(SetRangeFactor_Treble, double)
  REC1(SetRangeFactor_3D, double)
  REC1(SetDiscreteEQMode, bool)
  REC1(SetNbChannelLFX, int)
  REC2(SetQuorBassEffect, double, unsigned int)
  REC2(SetQuorBassFrequency, double, unsigned int)
  REC2(SetQuorBassByPass, double, unsigned int)
  REC1(SetQuorBassOriginalBass, double)
  REC1(SetQuorBassPreCoIntensity, double)
  REC1(SetQuorBassWideFcRatio, double)
  REC1(SetQuorBassWideIntensityRatio, double)
  REC1(SetQuorBassWideLowpassRatioA, double)
  REC1(SetQuorBassWideLowpassRatioB, double)
  REC1(SetQuorBassHighPassFreqRatio, double)
  REC1(SetQuorBassAmount, double)
  REC1(SetQuorBassSolo, double)
  REC1(SetQuorBassWidebandMode, double)
  REC2(SetQuorHfEffect, double, unsigned int)
  REC2(SetQuorHfFrequency, double, unsigned int)
  REC2(SetQuorHfByPass, double, unsigned int)
  REC1(SetQuor3DEffect, double)
  REC1(SetQuor3DSpan, double)
  REC1(SetQuor3DLowFrequency, double)
  REC1(SetQuor3DByPass, double)
  REC1(SetCenterActive, double)
  REC1(SetCenterGain_Center, double)
  REC1(SetCenterGain_LeftRight, double)
  REC1(SetiVolumeGain, double)
  REC2(SetSurriVolumeGain, double, unsigned int)
  REC1(SetiVolumeDynamic, double)
  REC2(SetSurriVolumeDynamic, double, unsigned int)
  REC1(SetiVolumeLowLevelGain, double)
  REC2(SetSurriVolumeLowLevelGain, double, unsigned int)
  REC1(SetiVolumeGate, double)
  REC2(SetSurriVolumeGate, double, unsigned int)
  REC1(SetiVolumeHardknee, double)
  REC2(SetSurriVolumeHardknee, double, unsigned int)
  REC1(SetiVolumeByPass, double)
  REC2(SetSurriVolumeByPass, double, unsigned int)
  REC1(SetiVolumeCeiling, double)
  REC2(SetSurriVolumeCeiling, double, unsigned int)
  REC1(SetiVolumeLeveler, signed char)
  REC2(SetSurriVolumeLeveler, signed char, unsigned int)
  REC1(SetiVolumeLevelerThreshold, double)
  REC2(SetSurriVolumeLevelerThreshold, double, unsigned int)
  REC2(SetiVolumeLevelerMakeupGain, double, unsigned int)
  REC2(SetiVolumeLevelerWeighing, double, unsigned int)
  REC2(SetiVolumeLevelerAttack, double, unsigned int)
  REC2(SetiVolumeLevelerRelease, double, unsigned int)
  REC2(SetiVolumeLevelerQ, double, unsigned int)
  REC2(SetiVolumeCompressor, signed char, unsigned int)
  REC2(SetiVolumeCompressorRatio, double, unsigned int)
  REC2(SetiVolumeCompressorThreshold, double, unsigned int)
  REC2(SetiVolumeCompressorAttack, double, unsigned int)
  REC2(SetiVolumeCompressorRelease, double, unsigned int)
  REC2(SetiVolumeCompressorMakeup, double, unsigned int)
  REC2(SetiVolumeCompHardknee, signed char, unsigned int)
  REC1(SetQV360LinkMode, int)
  REC1(SetQV360LevelerLinkMode, int)
  REC2(SetQV360LevelerWeights, float, unsigned int)
  REC2(SetSurrOutputVolumes, float, unsigned int)
  REC2(SetSurrOutputDelays, float, unsigned int)
  REC2(SetSurrChannelsMute, int, unsigned int)
  REC3(SetiPeqByPass, double, int, unsigned int)
  REC1(SetAEQBypass, double)
  REC1(SetMultiBandByPass, int)
  REC2(SetMultibandBypassBand, int, int)
  REC2(SetMultibandSolo, int, int)
  REC2(SetMultibandFiltType, int, int)
  REC2(SetMultibandFrequency, double, int)
  REC2(SetMultibandQ, double, int)
  REC2(SetMultibandCompressorMakeup, double, int)
  REC2(SetMultibandRefMode, int, int)
  REC2(SetMultibandChanMode, int, int)
  REC2(SetMultibandCompressor, signed char, int)
  REC2(SetMultibandCompHardknee, signed char, int)
  REC2(SetMultibandCompressorAttack, double, int)
  REC2(SetMultibandCompressorRelease, double, int)
  REC2(SetMultibandCompressorRatio, double, int)
  REC2(SetMultibandCompressorThreshold, double, int)
  REC1(SetSurrUpmixByPass, int)
  REC1(SetSurrUpmixMode, int)
  REC1(SetSurrUpmixEffect, int)
  REC4(SetPEQType, int, unsigned int, int, int)
  REC4(SetPEQFreq, int, double, int, int)
  REC4(SetPEQGain, int, double, int, int)
  REC4(SetPEQQ, int, double, int, int)
  REC4(SetPEQActive, int, bool, int, int)
#undef REC1
#undef REC2
#undef REC3
#undef REC4
};

// The ids of the dispatch table, generated from catalogue/dispatch.csv: every
// one is handled, whatever its value.
std::set<unsigned int> DirectIds() {
  std::set<unsigned int> ids;
  // Collected into a set, so an id that appears in more than one table row is counted once.
  for (const kelto::chain::dispatch::Row& row : kelto::chain::dispatch::kRows) ids.insert(row.id);
  return ids;
}

// Band fields 0..4 of the equaliser bases 40, 45 (together every id 40..139),
// 340 and 440..740.
bool IsAcceptedBandId(unsigned int id) {
  // The banks at 40 and 45 interleave: base 40 takes 40..44, 50..54, up to 130..134, and base 45
  // takes 45..49 up to 135..139. Together they cover every id from 40 to 139, so a plain range
  // test is enough here.
  if (id >= 40 && id <= 139) return true;
  for (unsigned int base : {340u, 440u, 540u, 640u, 740u}) {
    // Each of these bases has ten bands of ten ids, of which only offsets 0..4 are fields. For
    // example 343 (offset 3) is accepted, 345 (offset 5) is not, and 434 (offset 94) is the base's
    // last accepted id.
    if (id >= base && id < base + 100 && (id - base) % 10 <= 4) return true;
  }
  return false;
}

// One RecordingFX serves every test of the suite: it is created and started once, and SetUp resets
// the state that individual tests change, so each test starts from stereo input, compatibility
// mode 0 and an empty call record.
class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx = new RecordingFX();
    // ASSERT_TRUE returns from SetUpTestSuite when Start fails.
    ASSERT_TRUE(fx->Start(2));
  }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
    // Called after the object has been deleted, so the effect is gone before this runs.
    RemoveEffectSegments();
  }
  void SetUp() override {
    // SurroundInputAlsoDrivesEveryVolumeGroup switches to six channels and the compatibility test
    // sets mode 1; resetting both here keeps those changes from leaking into later tests.
    fx->m_InputFormat.channels = 2;
    fx->m_CompatibilityMode = 0;
    fx->calls.clear();
  }

  static RecordingFX* fx;
};
// Out-of-class definition of the shared static pointer; it is null between suites.
RecordingFX* DispatchTest::fx = nullptr;

// A table row inside an equaliser bank would take a band field from the band decoding.
TEST_F(DispatchTest, NoTableRowIsAnEqualiserBandField) {
  // Checks that the table and the band decoding never claim the same id, so no table row lies
  // inside an equaliser bank.
  for (const unsigned int id : DirectIds()) EXPECT_FALSE(IsAcceptedBandId(id)) << "id " << id;
}

TEST_F(DispatchTest, ExactlyTheTableAndBandIdsAreHandled) {
  const std::set<unsigned int> direct = DirectIds();
  // Sweeps every id up to 2460 with the finite value 0.0, so the result reflects only whether the
  // id is accepted. An id is expected to be handled exactly when it is in the table or is a band
  // field.
  for (unsigned int id = 0; id <= 2460; ++id) {
    const bool expected = direct.count(id) != 0 || IsAcceptedBandId(id);
    EXPECT_EQ(fx->SetParameter(id, 0.0), expected) << "id " << id;
  }
  // The largest unsigned id lies outside both the table and every bank, and must be rejected.
  EXPECT_FALSE(fx->SetParameter(0xFFFFFFFFu, 1.0));
}

// One dispatch expectation: an id, the value sent, and the calls that must follow, in order. An
// empty list means the id is accepted but reaches no setter, as for 154, 155 and 930.
struct Row {
  unsigned int id;
  double value;
  std::vector<Call> calls;
};

// Gives parameterised test names and failure output a readable id and value.
void PrintTo(const Row& r, std::ostream* os) { *os << "id " << r.id << " value " << r.value; }

// Expectations for the state SetUp leaves: two input channels, compatibility mode 0. With six
// channels the volume ids produce extra calls, so these rows would not hold.
std::vector<Row> StereoRows() {
  // The float-taking setters receive the value narrowed to float. 17.9f widened back is not 17.9,
  // so the expected argument is built the same way. 0.25 is exact in float, so f0_25 only keeps
  // the rows uniform.
  const double f17_9 = static_cast<double>(17.9f);
  const double f0_25 = static_cast<double>(0.25f);
  // Conversions the rows pin down: per-cent amounts are divided by 100 (id 4, 50 gives 0.5);
  // bypass ids invert, so 0 gives 1 and 2 gives 0; fractions truncate (965, 2.7 gives 2; 179, 55.9
  // gives 55; 174, 0.5 gives 0); id 37 maps any nonzero value to 1; volume values are clamped (14,
  // 35 gives 20, and -5 gives 0; 15, 0 gives -20). Group setters get their own id as the instance
  // argument. Equaliser ids decode to band, value, bank and channel, for example 52 is band 1,
  // gain, bank 0.
  return {
      // global and gain
      {0, 1.0, {{"SetSystemType", {1.0}}}},
      {1, 1.0, {{"SetByPassAll", {1.0}}}},
      {2, 1.0, {{"SetMute", {1.0}}}},
      {3, -30.0, {{"SetBalance", {-30.0, 1.0}}}},
      {27, -6.0, {{"SetTrimOutput", {-6.0}}}},
      {32, -3.0, {{"SetInputGain", {-3.0}}}},
      {33, 2.0, {{"SetRangeFactor_Volume", {2.0}}}},
      {34, 2.0, {{"SetRangeFactor_Bass", {2.0}}}},
      {35, 0.8, {{"SetRangeFactor_Treble", {0.8}}}},
      {36, 2.0, {{"SetRangeFactor_3D", {2.0}}}},
      {174, 1.0, {{"SetDiscreteEQMode", {1.0}}}},
      {174, 0.5, {{"SetDiscreteEQMode", {0.0}}}},
      {965, 2.7, {{"SetNbChannelLFX", {2.0}}}},
      // bass: per-cent amounts, instance ids passed on, active ids inverted
      {4, 50.0, {{"SetQuorBassEffect", {0.5, 4}}}},
      {935, 30.0, {{"SetQuorBassEffect", {0.3, 935}}}},
      {944, 30.0, {{"SetQuorBassEffect", {0.3, 944}}}},
      {950, 30.0, {{"SetQuorBassEffect", {0.3, 950}}}},
      {959, 30.0, {{"SetQuorBassEffect", {0.3, 959}}}},
      {5, 120.0, {{"SetQuorBassFrequency", {120.0, 5}}}},
      {934, 90.0, {{"SetQuorBassFrequency", {90.0, 934}}}},
      {943, 90.0, {{"SetQuorBassFrequency", {90.0, 943}}}},
      {949, 90.0, {{"SetQuorBassFrequency", {90.0, 949}}}},
      {958, 90.0, {{"SetQuorBassFrequency", {90.0, 958}}}},
      {6, 0.0, {{"SetQuorBassByPass", {1.0, 6}}}},
      {6, 1.0, {{"SetQuorBassByPass", {0.0, 6}}}},
      {933, 2.0, {{"SetQuorBassByPass", {0.0, 933}}}},
      {942, 0.0, {{"SetQuorBassByPass", {1.0, 942}}}},
      {948, 0.0, {{"SetQuorBassByPass", {1.0, 948}}}},
      {957, 0.0, {{"SetQuorBassByPass", {1.0, 957}}}},
      {37, 0.3, {{"SetQuorBassOriginalBass", {1.0}}}},
      {37, 0.0, {{"SetQuorBassOriginalBass", {0.0}}}},
      {157, 40.0, {{"SetQuorBassPreCoIntensity", {40.0}}}},
      {158, 0.4, {{"SetQuorBassWideFcRatio", {0.4}}}},
      {159, 3.0, {{"SetQuorBassWideIntensityRatio", {3.0}}}},
      {160, 4.0, {{"SetQuorBassWideLowpassRatioA", {4.0}}}},
      {161, 5.0, {{"SetQuorBassWideLowpassRatioB", {5.0}}}},
      {162, 0.2, {{"SetQuorBassHighPassFreqRatio", {0.2}}}},
      {163, 0.7, {{"SetQuorBassAmount", {0.7}}}},
      {307, 1.0, {{"SetQuorBassSolo", {1.0}}}},
      {309, 0.0, {{"SetQuorBassWidebandMode", {0.0}}}},
      // treble
      {7, 40.0, {{"SetQuorHfEffect", {0.4, 7}}}},
      {938, 20.0, {{"SetQuorHfEffect", {0.2, 938}}}},
      {953, 20.0, {{"SetQuorHfEffect", {0.2, 953}}}},
      {962, 20.0, {{"SetQuorHfEffect", {0.2, 962}}}},
      {8, 6000.0, {{"SetQuorHfFrequency", {6000.0, 8}}}},
      {937, 7000.0, {{"SetQuorHfFrequency", {7000.0, 937}}}},
      {952, 7000.0, {{"SetQuorHfFrequency", {7000.0, 952}}}},
      {961, 7000.0, {{"SetQuorHfFrequency", {7000.0, 961}}}},
      {9, 0.0, {{"SetQuorHfByPass", {1.0, 9}}}},
      {936, 1.0, {{"SetQuorHfByPass", {0.0, 936}}}},
      {951, 0.0, {{"SetQuorHfByPass", {1.0, 951}}}},
      {960, 0.0, {{"SetQuorHfByPass", {1.0, 960}}}},
      // 3D and centre
      {10, 70.0, {{"SetQuor3DEffect", {70.0 * 0.01}}}},
      {11, 2.0, {{"SetQuor3DSpan", {2.0}}}},
      {12, 3.0, {{"SetQuor3DLowFrequency", {3.0}}}},
      {13, 0.0, {{"SetQuor3DByPass", {1.0}}}},
      {150, 1.0, {{"SetCenterActive", {1.0}}}},
      {151, 30.0, {{"SetCenterGain_Center", {30.0}}}},
      {152, 60.0, {{"SetCenterGain_LeftRight", {60.0}}}},
      // volume: the dispatcher's clamps
      {14, 35.0, {{"SetiVolumeGain", {20.0}}}},
      {14, -5.0, {{"SetiVolumeGain", {0.0}}}},
      {15, 0.0, {{"SetiVolumeDynamic", {-20.0}}}},
      {15, -100.0, {{"SetiVolumeDynamic", {-80.0}}}},
      {16, 50.0, {{"SetiVolumeLowLevelGain", {40.0}}}},
      {16, -1.0, {{"SetiVolumeLowLevelGain", {0.0}}}},
      {17, -60.0, {{"SetiVolumeGate", {-60.0}}}},
      {19, 1.0, {{"SetiVolumeHardknee", {1.0}}}},
      {20, 0.0, {{"SetiVolumeByPass", {1.0}}}},
      {176, -3.0, {{"SetiVolumeCeiling", {-3.0}}}},
      {153, 2.0, {{"SetiVolumeLeveler", {1.0}}}},
      {156, 2.0, {{"SetiVolumeLevelerWeighing", {2.0, 100}}}},
      {171, 300.0, {{"SetiVolumeLevelerAttack", {300.0, 100}}}},
      {172, 400.0, {{"SetiVolumeLevelerRelease", {400.0, 100}}}},
      {173, 0.7, {{"SetiVolumeLevelerQ", {0.7, 100}}}},
      {310, 6.0, {{"SetiVolumeLevelerMakeupGain", {6.0, 100}}}},
      {311, -12.0, {{"SetiVolumeLevelerThreshold", {-12.0}}}},
      {154, -10.0, {}},
      {155, 3.0, {}},
      {164, 1.0, {{"SetiVolumeCompressor", {1.0, 100}}}},
      {165, 4.0, {{"SetiVolumeCompressorRatio", {4.0, 100}}}},
      {166, -20.0, {{"SetiVolumeCompressorThreshold", {-20.0, 100}}}},
      {167, 10.0, {{"SetiVolumeCompressorAttack", {10.0, 100}}}},
      {168, 100.0, {{"SetiVolumeCompressorRelease", {100.0, 100}}}},
      {169, 3.0, {{"SetiVolumeCompressorMakeup", {3.0, 100}}}},
      {170, 1.0, {{"SetiVolumeCompHardknee", {1.0, 100}}}},
      // multichannel volume and surround outputs
      {901, 2.0, {{"SetQV360LinkMode", {2.0}}}},
      {902, 1.0, {{"SetQV360LevelerLinkMode", {1.0}}}},
      {903, 0.25, {{"SetQV360LevelerWeights", {f0_25, 903}}}},
      {904, 0.25, {{"SetQV360LevelerWeights", {f0_25, 904}}}},
      {905, 0.25, {{"SetQV360LevelerWeights", {f0_25, 905}}}},
      {906, 0.25, {{"SetQV360LevelerWeights", {f0_25, 906}}}},
      {923, -6.0, {{"SetSurrOutputVolumes", {-6.0, 923}}}},
      {927, -6.0, {{"SetSurrOutputVolumes", {-6.0, 927}}}},
      {928, 17.9, {{"SetSurrOutputDelays", {f17_9, 928}}}},
      {929, 17.9, {{"SetSurrOutputDelays", {f17_9, 929}}}},
      {931, 1.0, {{"SetSurrChannelsMute", {1.0, 931}}}},
      {940, 1.0, {{"SetSurrChannelsMute", {1.0, 940}}}},
      {946, 1.0, {{"SetSurrChannelsMute", {1.0, 946}}}},
      {955, 1.0, {{"SetSurrChannelsMute", {1.0, 955}}}},
      {964, 1.0, {{"SetSurrChannelsMute", {1.0, 964}}}},
      {930, 1.0, {}},
      {939, 1.0, {}},
      {945, 1.0, {}},
      {954, 1.0, {}},
      {963, 1.0, {}},
      // equalisers
      {21, 0.0, {{"SetiPeqByPass", {1.0, 0, 21}}}},
      {39, 1.0, {{"SetiPeqByPass", {0.0, 1, 21}}}},
      {932, 0.0, {{"SetiPeqByPass", {1.0, 0, 932}}}},
      {941, 0.0, {{"SetiPeqByPass", {1.0, 0, 941}}}},
      {947, 0.0, {{"SetiPeqByPass", {1.0, 0, 947}}}},
      {956, 0.0, {{"SetiPeqByPass", {1.0, 0, 956}}}},
      {30, 0.0, {{"SetAEQBypass", {1.0}}}},
      {40, 3.0, {{"SetPEQType", {0, 3, 0, 0}}}},
      {41, 1000.0, {{"SetPEQFreq", {0, 1000.0, 0, 0}}}},
      {52, 6.0, {{"SetPEQGain", {1, 6.0, 0, 0}}}},
      {133, 2.0, {{"SetPEQQ", {9, 2.0, 0, 0}}}},
      {134, 1.0, {{"SetPEQActive", {9, 1, 0, 0}}}},
      {340, 4.0, {{"SetPEQType", {0, 4, 0, 1}}}},
      {45, 1.0, {{"SetPEQType", {0, 1, 1, 0}}}},
      {139, 1.0, {{"SetPEQActive", {9, 1, 1, 0}}}},
      {135, 2.0, {{"SetPEQType", {9, 2, 1, 0}}}},
      {444, 0.0, {{"SetPEQActive", {0, 0, 2, 0}}}},
      {541, 100.0, {{"SetPEQFreq", {0, 100.0, 3, 0}}}},
      {642, -3.0, {{"SetPEQGain", {0, -3.0, 4, 0}}}},
      {833, 0.7, {{"SetPEQQ", {9, 0.7, 5, 0}}}},
      // multiband module, upmixer
      {180, 0.0, {{"SetMultiBandByPass", {1.0}}}},
      {180, 1.0, {{"SetMultiBandByPass", {0.0}}}},
      {177, 0.0, {{"SetSurrUpmixByPass", {1.0}}}},
      {178, 1.0, {{"SetSurrUpmixMode", {1.0}}}},
      {179, 55.9, {{"SetSurrUpmixEffect", {55.0}}}},
  };
}

// Adds the parameter interface to the shared fixture, so every row runs against the same recorder,
// with SetUp clearing it first.
class DispatchRowTest : public DispatchTest, public ::testing::WithParamInterface<Row> {};

// The whole call vector is compared, so a missing, extra or reordered call fails the row, as does
// a wrong converted argument.
TEST_P(DispatchRowTest, ReachesItsSetterWithTheConvertedValue) {
  const Row& row = GetParam();
  EXPECT_TRUE(fx->SetParameter(row.id, row.value));
  EXPECT_EQ(fx->calls, row.calls);
}

// Generates one test per row of StereoRows.
INSTANTIATE_TEST_SUITE_P(Stereo, DispatchRowTest, ::testing::ValuesIn(StereoRows()));

// Multiband ids run in eight blocks of fifteen fields starting at 181, so band 7 spans 286..300.
// The band index reaches each setter as its last argument.
TEST_F(DispatchTest, MultibandBandIdsReachTheirBandAndField) {
  for (int band = 0; band < 8; ++band) {
    // For example, band 2 starts at 181 + 30 = 211.
    const unsigned int base = 181 + 15 * static_cast<unsigned int>(band);
    const double b = band;
    const std::vector<Row> rows = {
        {base + 0, 0.0, {{"SetMultibandBypassBand", {1, b}}}},
        {base + 0, 1.0, {{"SetMultibandBypassBand", {0, b}}}},
        {base + 1, 1.0, {{"SetMultibandSolo", {1, b}}}},
        {base + 2, 2.9, {{"SetMultibandFiltType", {2, b}}}},
        {base + 3, 800.0, {{"SetMultibandFrequency", {800.0, b}}}},
        {base + 4, 2.0, {{"SetMultibandQ", {2.0, b}}}},
        {base + 5, 3.0, {{"SetMultibandCompressorMakeup", {3.0, b}}}},
        {base + 6, 1.0, {{"SetMultibandRefMode", {1, b}}}},
        {base + 7, 2.0, {{"SetMultibandChanMode", {2, b}}}},
        {base + 8, 0.0, {{"SetMultibandCompressor", {0, b}}}},
        {base + 9, 1.0, {{"SetMultibandCompHardknee", {1, b}}}},
        {base + 10, 7.0, {{"SetMultibandCompressorAttack", {7.0, b}}}},
        {base + 11, 70.0, {{"SetMultibandCompressorRelease", {70.0, b}}}},
        {base + 12, 3.0, {{"SetMultibandCompressorRatio", {3.0, b}}}},
        {base + 13, -20.0, {{"SetMultibandCompressorThreshold", {-20.0, b}}}},
        {base + 14, 1.0, {}},
    };
    for (const Row& row : rows) {
      // Several rows run inside one test, so the record is cleared before each row rather than
      // only by SetUp.
      fx->calls.clear();
      EXPECT_TRUE(fx->SetParameter(row.id, row.value));
      EXPECT_EQ(fx->calls, row.calls) << "id " << row.id;
    }
  }
}

TEST_F(DispatchTest, SurroundInputAlsoDrivesEveryVolumeGroup) {
  // Six input channels make each shared volume id also drive the surround groups; SetUp puts the
  // count back to two for later tests.
  fx->m_InputFormat.channels = 6;
  const std::vector<Row> rows = {
      {14, 35.0, {{"SetiVolumeGain", {20.0}}, {"SetSurriVolumeGain", {20.0, 100}}}},
      {15, 0.0, {{"SetiVolumeDynamic", {-20.0}}, {"SetSurriVolumeDynamic", {-20.0, 100}}}},
      {16, 10.0, {{"SetiVolumeLowLevelGain", {10.0}}, {"SetSurriVolumeLowLevelGain", {10.0, 100}}}},
      {17, -50.0, {{"SetiVolumeGate", {-50.0}}, {"SetSurriVolumeGate", {-50.0, 100}}}},
      {19, 1.0, {{"SetiVolumeHardknee", {1.0}}, {"SetSurriVolumeHardknee", {1.0, 100}}}},
      {20, 1.0, {{"SetiVolumeByPass", {0.0}}, {"SetSurriVolumeByPass", {0.0, 100}}}},
      {176, -1.0, {{"SetiVolumeCeiling", {-1.0}}, {"SetSurriVolumeCeiling", {-1.0, 100}}}},
      {153, 0.0, {{"SetiVolumeLeveler", {0.0}}, {"SetSurriVolumeLeveler", {0.0, 100}}}},
      {311, -9.0, {{"SetiVolumeLevelerThreshold", {-9.0}}, {"SetSurriVolumeLevelerThreshold", {-9.0, 100}}}},
  };
  for (const Row& row : rows) {
    fx->calls.clear();
    EXPECT_TRUE(fx->SetParameter(row.id, row.value));
    EXPECT_EQ(fx->calls, row.calls) << "id " << row.id;
  }
}

// In compatibility mode 1 some values are held back or altered. Treble range 0.8 reaches the
// setter as 0.6 but is stored as 0.8. The leveller makeup and threshold are stored and reach no
// setter. A band-on request for band 1 passes through, while band 3 is bypassed even though its
// stored switch records the request, 1.
TEST_F(DispatchTest, CompatibilityModeKeepsLevellerAndUpperBandsAndTreble) {
  fx->m_CompatibilityMode = 1;
  EXPECT_TRUE(fx->SetParameter(35, 0.8));
  EXPECT_EQ(fx->calls, (std::vector<Call>{{"SetRangeFactor_Treble", {0.6}}}));
  EXPECT_EQ(fx->m_StoredTrebleRangeFactor, 0.8);

  fx->calls.clear();
  EXPECT_TRUE(fx->SetParameter(310, 5.0));
  EXPECT_TRUE(fx->SetParameter(311, -15.0));
  EXPECT_TRUE(fx->calls.empty());
  EXPECT_EQ(fx->m_StoredLevelerMakeup, 5.0);
  EXPECT_EQ(fx->m_StoredLevelerThreshold, -15.0);

  fx->calls.clear();
  // Id 196 is field 0 (bypass) of band 1; a value of 1 inverts to bypass 0.
  EXPECT_TRUE(fx->SetParameter(181 + 15 * 1, 1.0));  // band 1 stays on
  // Id 226 is field 0 of band 3.
  EXPECT_TRUE(fx->SetParameter(181 + 15 * 3, 1.0));  // band 3 is forced off
  EXPECT_EQ(fx->calls, (std::vector<Call>{{"SetMultibandBypassBand", {0, 1}}, {"SetMultibandBypassBand", {1, 3}}}));
  EXPECT_EQ(fx->m_StoredMultibandOnOff[3], 1);
}

TEST_F(DispatchTest, TrebleEffectIsStoredForTheCompatibilityMode) {
  // Id 7 stores the per-cent value divided by 100, so 25 is kept as 0.25.
  EXPECT_TRUE(fx->SetParameter(7, 25.0));
  EXPECT_DOUBLE_EQ(fx->m_StoredTrebleEffect, 0.25);
  // Cleared first, so a store through the group's id 938 would show up as a nonzero value.
  fx->m_StoredTrebleEffect = 0.0;
  EXPECT_TRUE(fx->SetParameter(938, 25.0));  // a group's treble is not stored
  EXPECT_EQ(fx->m_StoredTrebleEffect, 0.0);
}

TEST_F(DispatchTest, ValuesThatAreNotFiniteReachNoSetter) {
  // NaN and both infinities are tried against every table id and one id from several banks,
  // including the right channel (345) and a group bank (833).
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    for (const unsigned int id : DirectIds()) EXPECT_FALSE(fx->SetParameter(id, bad)) << "id " << id;
    for (const unsigned int id : {40u, 345u, 444u, 833u}) EXPECT_FALSE(fx->SetParameter(id, bad)) << "id " << id;
  }
  // The record stays empty, so the non-finite values were rejected before any setter ran.
  EXPECT_TRUE(fx->calls.empty());
}

TEST_F(DispatchTest, HugeValuesAreTruncatedWithoutOverflow) {
  // Out-of-range values saturate at the int limits instead of overflowing. 1e300 becomes
  // 2147483647 and -1e300 becomes -2147483648. For the band type, -1e12 saturates to INT32_MIN and
  // then reaches the unsigned parameter as 2147483648.
  EXPECT_TRUE(fx->SetParameter(965, 1e300));
  EXPECT_TRUE(fx->SetParameter(179, -1e300));
  EXPECT_TRUE(fx->SetParameter(40, -1e12));
  EXPECT_EQ(fx->calls,
            (std::vector<Call>{{"SetNbChannelLFX", {2147483647.0}},
                               {"SetSurrUpmixEffect", {-2147483648.0}},
                               {"SetPEQType", {0, static_cast<double>(static_cast<unsigned int>(INT32_MIN)), 0, 0}}}));
}

// ---- the band id test --------------------------------------------------------------------

TEST(IsEQParameter, AcceptsFiveFieldsOfTenBandsAboveItsBase) {
  // IsEQParameter accepts fields 0..4 of ten bands counted from its base. The band is the offset
  // divided by ten and the slot is the remainder: 134 from base 40 is band 9, slot 4. 45 (slot 5),
  // 140 (past band 9) and 39 (below the base) are rejected.
  struct Case {
    unsigned int id;
    int base;
    bool accepted;
    int band;
    int slot;
  };
  const Case cases[] = {
      {40, 40, true, 0, 0},   {44, 40, true, 0, 4},   {45, 40, false, 0, 0}, {134, 40, true, 9, 4},
      {139, 45, true, 9, 4},  {140, 40, false, 0, 0}, {39, 40, false, 0, 0}, {35, 40, false, 0, 0},
      {345, 340, false, 0, 0}, {434, 340, true, 9, 4}, {0, 740, false, 0, 0},
  };
  for (const Case& c : cases) {
    // Primed with -1, so an accepted id that did not write band or slot would fail the checks.
    int band = -1;
    int slot = -1;
    EXPECT_EQ(IsEQParameter(c.id, c.base, &band, &slot), c.accepted) << c.id << " base " << c.base;
    if (c.accepted) {
      EXPECT_EQ(band, c.band) << c.id;
      EXPECT_EQ(slot, c.slot) << c.id;
    }
  }
  // Null output pointers are allowed: id 55 (base 45, band 1, slot 0) is still accepted.
  EXPECT_TRUE(IsEQParameter(55, 45, nullptr, nullptr));
}

TEST_F(DispatchTest, RightChannelIdsAreTheBandFieldsOfBaseThreeForty) {
  // The right-channel ids are exactly the band fields of base 340, from 340 to 434 with offsets
  // 0..4 inside each ten. The sweep from 300 to 480 covers both sides of that range.
  for (unsigned int id = 300; id <= 480; ++id) {
    const bool expected = id >= 340 && id <= 434 && (id - 340) % 10 <= 4;
    EXPECT_EQ(fx->IsRightChannelParameter(id), expected) << id;
  }
}

// ---- defaults ----------------------------------------------------------------------------

TEST_F(DispatchTest, DefaultsByIdMatchTheCatalogue) {
  struct Case {
    unsigned int id;
    double value;
  };
  const Case cases[] = {
      {0, 0.0},        {4, 0.5},      {5, 50.0},      {11, 1.0},     {15, -80.0},    {17, -140.0},
      {23, -21.3},     {25, -21.3},   {29, 20.0},     {35, 1.0},     {154, -8.0},    {165, 4.08},
      {166, -10.0},    {167, 5.0},    {171, 1000.0},  {175, 1.0},    {179, 100.0},   {311, -8.0},
      {320, -8.0},     {334, 1.0},    {903, 0.5},     {930, 1.0},    {934, 20.0},    {937, 500.0},
      {970, 1.0},      {2047, 17.0},  {2052, 200.0},  {2053, static_cast<double>(1.4f)},
      {2055, 1.5},     {2056, -106.0}, {2061, 2000.0}, {2069, 2.0},  {2072, 40.0},
      {2074, static_cast<double>(0.68f)}, {2077, 20000.0}, {2085, 70.0}, {2086, static_cast<double>(4.45f)},
      {2194, -1.0},    {2408, 55.0},  {2409, 25.0},   {2412, 1.0},   {2413, 100.0},  {2450, 0.0},
      // multiband fields of bands 0 and 7
      {181, 0.0},      {184, 500.0},  {185, 1.65},    {189, 1.0},    {191, 5.0},     {192, 50.0},
      {193, 1.0},      {194, 0.0},    {195, 0.0},     {181 + 15 * 7 + 12, 1.0},
      // equaliser bands: banks 0 and 1 share, the right channel and the groups count from their base
      {40, 4.0},       {41, 32.0},    {43, 0.4},      {131, 16384.0}, {136, 16384.0}, {135, 2.0},
      {92, 0.0},       {93, 3.0},     {343, 0.4},     {431, 16384.0}, {451, 64.0},    {833, 0.71},
  };
  for (const Case& c : cases) {
    // Primed with a value no default has, so an id that answered true without writing the value
    // would fail.
    double value = -12345.0;
    EXPECT_TRUE(fx->GetDefaultParameter(c.id, value)) << c.id;
    EXPECT_DOUBLE_EQ(value, c.value) << c.id;
  }
}

TEST_F(DispatchTest, IdsWithoutADefaultAnswerFalseAndKeepTheValue) {
  // Among these are slot-5 ids (345, 445, 835), slot 9 of a band (439) and ids outside any table;
  // each must answer false and leave the caller's value untouched.
  for (const unsigned int id : {7u, 8u, 10u, 345u, 445u, 439u, 835u, 2451u, 1000u, 26u}) {
    double value = 7.5;
    EXPECT_FALSE(fx->GetDefaultParameter(id, value)) << id;
    EXPECT_EQ(value, 7.5) << id;
  }
}

TEST_F(DispatchTest, NoiseSuppressorDefaultsComeFromTheStage) {
  // Ids 305, 306 and 2030 take their defaults from the noise suppressor's parameters 16, 17 and
  // 18, so the expected values are read from that stage rather than written out.
  for (const auto& [id, knsId] : {std::pair{305u, 16u}, {306u, 17u}, {2030u, 18u}}) {
    double expected = 0.0;
    double value = 0.0;
    ASSERT_TRUE(cKNSOutput::GetDefaultParameter(knsId, expected));
    EXPECT_TRUE(fx->GetDefaultParameter(id, value));
    EXPECT_EQ(value, expected) << id;
  }
}

TEST_F(DispatchTest, EveryHandledIdWithADefaultCanBeSetToIt) {
  // Loading a fresh store's defaults must be accepted by the dispatcher.
  const std::set<unsigned int> direct = DirectIds();
  // For each id up to 2450 that has a default, setting that default must be accepted exactly when
  // the id is handled. An id with a default but no handling must answer false.
  for (unsigned int id = 0; id <= 2450; ++id) {
    double value = 0.0;
    if (!fx->GetDefaultParameter(id, value)) continue;
    const bool handled = direct.count(id) != 0 || IsAcceptedBandId(id);
    EXPECT_EQ(fx->SetParameter(id, value), handled) << id;
  }
}

}  // namespace
}  // namespace kelto::test::chain
