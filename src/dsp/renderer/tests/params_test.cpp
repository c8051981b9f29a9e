// Setting and reading renderer parameters: what each setter refreshes and
// publishes, the mute shortcuts, the dispersion read-back and the clamps on
// parameters used as indices.
#include "AmbisonicsV2ParamIds.h"
#include "renderer_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using namespace kelto::test::renderer;

// Parameter 3 takes decibels. The getter returns the −6 exactly as stored, and the current bank
// already holds the linear target 10^(−6/20) = 10^(−0.3) ≈ 0.501, with no call to
// AmbisonicsUpdateAlg in between.
TEST(RendererParams, OutputGainReachesTheAudioBankAtOnce) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  AmbisonicsSetParam(r.get(), 3, -6.0f);
  EXPECT_EQ(AmbisonicsGetParam(r.get(), 3), -6.0f);
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, -0.3)));
}

// The output gain is held within the presets' range with a margin: 1000 dB
// would overflow to infinity at the headphones.
TEST(RendererParams, OutputGainIsHeldInItsRange) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // +1000 dB and −1000 dB land on the linear values of kAmbiMaxOutputGainDb and
  // kAmbiMinOutputGainDb; the raw value is never converted.
  AmbisonicsSetParam(r.get(), 3, 1000.0f);
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, kAmbiMaxOutputGainDb / 20.0)));
  AmbisonicsSetParam(r.get(), 3, -1000.0f);
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, kAmbiMinOutputGainDb / 20.0)));
  // The full update recomputes the bank from the parameter vector, which still holds −1000. The
  // clamp must therefore hold there as well as in the setter.
  AmbisonicsUpdateAlg(r.get());
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, kAmbiMinOutputGainDb / 20.0)));
}

// Non-finite values are refused: the parameter keeps its value.
TEST(RendererParams, NonFiniteValuesAreRefused) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // Each index gets a quiet NaN and then +infinity. The value read before both calls must survive,
  // whichever parameter the index is; 3 is the output gain and 94 the pinna amount.
  for (int index : {3, 94, 170, 191}) {
    const float before = AmbisonicsGetParam(r.get(), index);
    AmbisonicsSetParam(r.get(), index, std::numeric_limits<float>::quiet_NaN());
    AmbisonicsSetParam(r.get(), index, std::numeric_limits<float>::infinity());
    EXPECT_EQ(AmbisonicsGetParam(r.get(), index), before) << index;
  }
}

// Values that would push a recursive filter (dispersion all-pass, pinna
// sections, wall and speaker filters) out of the unit circle keep it stable.
struct ParamValue {
  int index;
  float value;
};

// Each instance sets one parameter to one value, given as a ParamValue.
class RendererParamExtreme : public ::testing::TestWithParam<ParamValue> {};

TEST_P(RendererParamExtreme, FiltersStayStableAndTheOutputBounded) {
  const auto [index, value] = GetParam();
  // 48 kHz with 6 inputs and 2 outputs: an input block is 512 frames of 6 samples and an output
  // block is 512 frames of 2.
  auto r = makeRenderer(48000, 6, 2);
  ASSERT_TRUE(r);
  AmbisonicsSetParam(r.get(), index, value);
  // Stability is checked on the bank straight after the setter, before any audio has run.
  EXPECT_TRUE(bankIsStable(currentBank(*r)));
  std::vector<float> out(512 * 2);
  float peak = 0.0f;
  // 24 blocks of 512 frames, 12288 samples or about a quarter second at 48 kHz, give a growing
  // filter time to show it. Each block uses a new noise seed, b + 1.
  for (int b = 0; b < 24; ++b) {
    const auto in = kelto::test::whiteNoise(512 * 6, static_cast<std::uint32_t>(b + 1), 0.5);
    AmbisonicsProcessAudio(r.get(), in.data(), out.data(), 512, nullptr);
    // A non-finite sample sets peak to infinity. std::max keeps it there for every later sample,
    // so one NaN anywhere fails the bound below.
    for (float v : out) peak = std::isfinite(v) ? std::max(peak, std::fabs(v)) : std::numeric_limits<float>::infinity();
  }
  EXPECT_LT(peak, 100.0f);
}

// The name generator turns std::to_string of the value into characters a test name allows: {94,
// −1.78f} gives "-1.780000" and so "p94_m1_780000".
INSTANTIATE_TEST_SUITE_P(
    CInterface, RendererParamExtreme,
    ::testing::Values(ParamValue{170, 1.0f}, ParamValue{170, 3.0f}, ParamValue{170, -2.0f}, ParamValue{171, 40.0f},
                      ParamValue{94, -1.78f}, ParamValue{94, -100.0f}, ParamValue{94, 50.0f},
                      ParamValue{7, 1.0e6f}, ParamValue{7, -100.0f}, ParamValue{177, 1.0e6f},
                      ParamValue{187, 1.0e6f}, ParamValue{122, 60.0f}, ParamValue{123, -60.0f},
                      ParamValue{189, 40.0f}, ParamValue{190, 0.001f}, ParamValue{11, 50.0f}, ParamValue{174, -50.0f},
                      ParamValue{10, 1.0e6f}),
    [](const ::testing::TestParamInfo<ParamValue>& param) {
      std::string v = std::to_string(param.param.value);
      for (char& ch : v) {
        if (ch == '-') ch = 'm';
        if (ch == '.' || ch == '+') ch = '_';
      }
      return "p" + std::to_string(param.param.index) + "_" + v;
    });

// The channel-group gains and the head shadow's alpha are held in their
// ranges as the output gain is: a value beyond a bound renders exactly as the
// bound does (800 dB of channel gain would overflow, +55 dB peaks in the
// hundreds; an alpha of 50 scales the far ear up by the same factor).
struct BoundedParam {
  int index;
  float value;
  float bound;
};

class RendererBoundedParam : public ::testing::TestWithParam<BoundedParam> {};

// Two fresh renderers, one given the out-of-range value and one the bound, must produce the same
// output block by block.
TEST_P(RendererBoundedParam, RendersAsItsBound) {
  const auto [index, value, bound] = GetParam();
  auto beyond = makeRenderer(48000, 8, 2);
  auto atBound = makeRenderer(48000, 8, 2);
  ASSERT_TRUE(beyond && atBound);
  AmbisonicsSetParam(beyond.get(), index, value);
  AmbisonicsSetParam(atBound.get(), index, bound);
  // The clamp applies where the value is used, not in storage: the getter still returns 55 or 800.
  EXPECT_EQ(AmbisonicsGetParam(beyond.get(), index), value) << "the vector keeps what was set";
  std::vector<float> a(512 * 2), b(512 * 2);
  for (int block = 0; block < 8; ++block) {
    const auto in = kelto::test::whiteNoise(512 * 8, static_cast<std::uint32_t>(block + 1), 0.5);
    AmbisonicsProcessAudio(beyond.get(), in.data(), a.data(), 512, nullptr);
    AmbisonicsProcessAudio(atBound.get(), in.data(), b.data(), 512, nullptr);
    ASSERT_TRUE(std::all_of(a.begin(), a.end(), [](float v) { return std::isfinite(v); })) << "block " << block;
    // This is exact equality, not a tolerance: a clamped value must give the very same output as
    // the bound itself.
    ASSERT_EQ(a, b) << "block " << block;
  }
}

// Names use only the integer part of the value, so two cases with the same index need different
// integer parts. {135, 55} gives p135_55 and {135, −1000} gives p135_m1000.
INSTANTIATE_TEST_SUITE_P(
    CInterface, RendererBoundedParam,
    ::testing::Values(BoundedParam{135, 55.0f, 20.0f}, BoundedParam{136, 800.0f, 20.0f},
                      BoundedParam{137, 55.0f, 20.0f}, BoundedParam{138, 800.0f, 20.0f},
                      BoundedParam{234, 55.0f, 20.0f}, BoundedParam{135, -1000.0f, -96.0f},
                      BoundedParam{11, 50.0f, 2.0f}, BoundedParam{11, -3.0f, 0.0f}),
    [](const ::testing::TestParamInfo<BoundedParam>& param) {
      std::string v = std::to_string(static_cast<int>(param.param.value));
      for (char& ch : v) {
        if (ch == '-') ch = 'm';
      }
      return "p" + std::to_string(param.param.index) + "_" + v;
    });

// Renders noise through two renderers, one given `value` for parameter
// `index` and one `renders` (or left at the preset when `renders` is null),
// after the full update: the two must agree sample for sample and stay finite
// and far below overflow.
::testing::AssertionResult RendersAs(int index, float value, const float* renders, int inputs, bool downmix) {
  // Both renderers start from the same preset at 48 kHz with two outputs; only the parameter under
  // test differs between them.
  auto set = makeRenderer(48000, inputs, 2);
  auto bound = makeRenderer(48000, inputs, 2);
  if (!set || !bound) return ::testing::AssertionFailure() << "no renderer";
  // Parameter 155 is set the same way on both, 1 or 0 from the downmix flag. A downmix case
  // therefore compares that path as well.
  for (CAmbisonicsV2* r : {set.get(), bound.get()}) AmbisonicsSetParam(r, 155, downmix ? 1.0f : 0.0f);
  AmbisonicsSetParam(set.get(), index, value);
  // With renders null, the second renderer keeps the preset's value, which is what a refused value
  // must render as.
  if (renders != nullptr) AmbisonicsSetParam(bound.get(), index, *renders);
  // The full update runs on both. A clamp that holds in the setter but is lost when the update
  // rebuilds from the vector shows up here as a mismatch.
  AmbisonicsUpdateAlg(set.get());
  AmbisonicsUpdateAlg(bound.get());
  std::vector<float> a(512 * 2), b(512 * 2);
  for (int block = 0; block < 6; ++block) {
    const auto in =
        kelto::test::whiteNoise(512 * static_cast<std::size_t>(inputs), static_cast<std::uint32_t>(block + 1), 0.5);
    AmbisonicsProcessAudio(set.get(), in.data(), a.data(), 512, nullptr);
    AmbisonicsProcessAudio(bound.get(), in.data(), b.data(), 512, nullptr);
    // !(|v| < 100) is true for NaN as well as for infinities and large values, because every
    // comparison with NaN is false.
    const auto wild = std::find_if(a.begin(), a.end(), [](float v) { return !(std::fabs(v) < 100.0f); });
    if (wild != a.end()) return ::testing::AssertionFailure() << "block " << block << " has a sample of " << *wild;
    if (a != b) return ::testing::AssertionFailure() << "block " << block << " differs from the bound's";
  }
  return ::testing::AssertionSuccess();
}

// Air absorption, the walls' shelf gains, the scale of the head shadow's zero
// and the gain of the dry and downmix paths through the C interface at the
// ends of the float range and beyond any sense: once the full update has run
// (as a preset, rate or channel change runs it), each renders exactly as its
// bound does, or as the preset when the value is refused, in the rendered and
// in the downmix output, with 2, 6 and 8 inputs.
TEST(RendererParams, ExtremeValuesRenderAsTheirBounds) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Case {
    int index;
    float value;
    bool refused;
    float renders;
  };
  // Each Case gives a value, whether the setter refuses it, and otherwise what it must render as.
  // For example, {122, −kMax} renders as −60 and {103, kNaN} renders as the preset.
  const Case cases[] = {
      {103, kMax, false, 0.0f},    {103, -kMax, false, -20.0f},  {103, 40.0f, false, 0.0f},
      {103, kNaN, true, 0.0f},     {122, kMax, false, 6.0f},     {122, -kMax, false, -60.0f},
      {122, 100.0f, false, 6.0f},  {122, kInf, true, 0.0f},      {123, kMax, false, 6.0f},
      {123, -kMax, false, -60.0f}, {123, 100.0f, false, 6.0f},   {123, -kInf, true, 0.0f},
      {174, kMax, false, 2.0f},    {174, -kMax, false, 0.0f},    {174, 1.0e30f, false, 2.0f},
      {174, kNaN, true, 0.0f},     {245, kMax, false, 20.0f},    {245, -kMax, false, -96.0f},
      {245, 800.0f, false, 20.0f}, {245, kInf, true, 0.0f},
  };
  // 20 cases times 3 input counts times 2 downmix settings make 120 comparisons, each on two fresh
  // renderers.
  for (const Case& c : cases) {
    for (int inputs : {2, 6, 8}) {
      for (const bool downmix : {false, true}) {
        EXPECT_TRUE(RendersAs(c.index, c.value, c.refused ? nullptr : &c.renders, inputs, downmix))
            << "p" << c.index << " = " << c.value << ", " << inputs << " inputs" << (downmix ? ", downmix" : "");
      }
    }
  }
}

TEST(RendererParams, ParameterWithoutRefreshChangesNoBank) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // The first two cCoefs of m_Coefs are copied, sized by the local array. Parameter 17 is stored
  // but must leave them byte for byte as they were.
  cCoefs<float> before[2];
  std::memcpy(static_cast<void*>(before), static_cast<const void*>(r->m_Coefs), sizeof(before));
  AmbisonicsSetParam(r.get(), 17, 42.5f);
  EXPECT_EQ(AmbisonicsGetParam(r.get(), 17), 42.5f);
  EXPECT_EQ(std::memcmp(static_cast<const void*>(before), static_cast<const void*>(r->m_Coefs), sizeof(before)), 0);
}

// Index 245 is a valid parameter elsewhere in this file and 246 is refused here, so 246 is the
// first index past the vector. INT_MIN covers the most negative int.
TEST(RendererParams, IndicesOutsideTheVectorAreIgnored) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  float before[AMBISONICS_NUM_PARAMS];
  std::memcpy(before, r->m_fParams, sizeof(before));
  for (int index : {-1, 246, 1 << 20, std::numeric_limits<int>::min()}) {
    AmbisonicsSetParam(r.get(), index, 3.0f);
    // A read outside the vector returns 0 rather than any stored value.
    EXPECT_EQ(AmbisonicsGetParam(r.get(), index), 0.0f);
  }
  EXPECT_EQ(std::memcmp(before, r->m_fParams, sizeof(before)), 0);
}

struct SimpleRefresh {
  int index;
  float value;
  // A pointer to the cCoefs member that the parameter refreshes, read through .* below.
  float cCoefs<float>::*field;
  float expected;
};

TEST(RendererParams, SingleValueRefreshes) {
  // Expected values: −6 dB is 10^(−0.3); 2 degrees is 2 × 0.017453292 rad; 0.001 × 0.001 × 48000 =
  // 0.048 at 48 kHz; −20 dB is 0.1.
  const SimpleRefresh cases[] = {
      {245, -6.0f, &cCoefs<float>::bypassGain, static_cast<float>(std::pow(10.0, -0.3))},
      {156, 0.5f, &cCoefs<float>::transitionTime, 0.5f},
      {195, 2.0f, &cCoefs<float>::transitionAngle, 2.0f * 0.017453292f},
      {102, 0.001f, &cCoefs<float>::maxDelayStep, 0.001f * 0.001f * 48000.0f},
      {94, 0.25f, &cCoefs<float>::pinnaAmount, 0.25f},
      {66, -20.0f, &cCoefs<float>::param66Gain, 0.1f},
  };
  for (const auto& c : cases) {
    // A fresh renderer per case means each refresh is measured against the preset, not against an
    // earlier case.
    auto r = makeRenderer();
    ASSERT_TRUE(r);
    r->SetParam(c.index, c.value);
    EXPECT_FLOAT_EQ(currentBank(*r).*c.field, c.expected) << "p" << c.index;
  }
}

TEST(RendererParams, IntegerCopiesAndSwitches) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kPolarityInverted, 1.0f);
  EXPECT_EQ(currentBank(*r).polarity, -1.0f);
  // Only 1 inverts; 2 gives +1 again, so the switch is not a plain nonzero test.
  r->SetParam(AmbiParam::kPolarityInverted, 2.0f);
  EXPECT_EQ(currentBank(*r).polarity, 1.0f);
  // 3 ms at 48 kHz is 144 samples.
  r->SetParam(AmbiParam::kUpdateIntervalMs, 3.0f);
  EXPECT_EQ(currentBank(*r).updateInterval, 144);
  r->SetParam(AmbiParam::kRotationOn, 0.0f);
  EXPECT_EQ(currentBank(*r).rotationOn, 0);
  r->SetParam(AmbiParam::kRawPose, 1.0f);
  EXPECT_EQ(currentBank(*r).rawPoseMode, 1);
  r->SetParam(AmbiParam::kHeadTrackingOn, 0.0f);
  EXPECT_EQ(currentBank(*r).headTrackingMode, 0);
}

TEST(RendererParams, AutoCalibrationRateFollowsItsSwitch) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // The preset rate is 0.5 degrees per second, converted to radians.
  EXPECT_FLOAT_EQ(currentBank(*r).autoCalibRate, 0.5f * 0.017453292f);
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  EXPECT_EQ(r->GetParam(AmbiParam::kAutoCalibOn), 0.0f);
  // Turning the switch off writes 0 to the parameter and zeroes the rate. A new maximum set while
  // off still leaves the rate at 0, and switching on picks up the 2 degrees per second set
  // meanwhile.
  EXPECT_EQ(currentBank(*r).autoCalibRate, 0.0f);
  r->SetParam(AmbiParam::kAutoCalibMaxRateDegPerS, 2.0f);
  EXPECT_EQ(currentBank(*r).autoCalibRate, 0.0f);
  AmbisonicsSetAutoCalibrationOnOff(r.get(), true);
  EXPECT_FLOAT_EQ(currentBank(*r).autoCalibRate, 2.0f * 0.017453292f);
}

TEST(RendererParams, StereoMutes) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // Channel 1 is the right channel, and the left mute stays 0.
  AmbisonicsInputChannelMute(r.get(), 1, 1);
  EXPECT_EQ(r->GetParam(AmbiParam::kMuteRight), 1.0f);
  EXPECT_EQ(r->GetParam(AmbiParam::kMuteLeft), 0.0f);
  float before[AMBISONICS_NUM_PARAMS];
  std::memcpy(before, r->m_fParams, sizeof(before));
  // Channels 2, −1 and −2 are outside the stereo pair and leave the whole parameter vector
  // unchanged.
  AmbisonicsInputChannelMute(r.get(), 2, 1);
  AmbisonicsInputChannelMute(r.get(), -1, 1);
  AmbisonicsInputChannelMute(r.get(), -2, 1);
  EXPECT_EQ(std::memcmp(before, r->m_fParams, sizeof(before)), 0);
}

struct SurroundMute {
  int inputs;
  int channel;
  int parameter;  // -1: nothing changes
};

TEST(RendererParams, SurroundMuteFollowsTheChannelRoles) {
  // Channel order L, R, C, LFE, Ls, Rs, Lb, Rb (the default stem).
  const SurroundMute cases[] = {
      {6, 2, 129}, {6, 0, 128}, {6, 1, 130}, {6, 3, 133}, {6, 4, 131}, {6, 5, 132}, {6, 6, -1},
      {8, 6, 230}, {8, 7, 231}, {2, 0, 141}, {2, 1, 142}, {2, 2, -1},  {1, 0, 141}, {1, 1, -1},
  };
  // Each case starts from a fresh renderer with its input count. A channel at or beyond that
  // count, such as channel 6 of 6 or channel 1 of 1, changes nothing. With 1 or 2 inputs, channels
  // 0 and 1 map to parameters 141 and 142.
  for (const auto& c : cases) {
    auto r = makeRenderer(48000, c.inputs, 2);
    ASSERT_TRUE(r);
    float before[AMBISONICS_NUM_PARAMS];
    std::memcpy(before, r->m_fParams, sizeof(before));
    AmbisonicsSurroundInputChannelMute(r.get(), c.channel, 1);
    for (int i = 0; i < AMBISONICS_NUM_PARAMS; ++i) {
      // Every other entry must stay as it was, so a mute that also touches a second parameter
      // fails.
      const float expected = i == c.parameter ? 1.0f : before[i];
      EXPECT_EQ(r->m_fParams[i], expected) << c.inputs << " inputs, channel " << c.channel << ", p" << i;
    }
  }
}

TEST(RendererParams, SurroundMuteUsesTheInputStem) {
  auto r = makeRenderer(48000, 6, 2);
  ASSERT_TRUE(r);
  // Swapping positions 2 and 3 puts C at input channel 3. Muting channel 3 must then set the C
  // mute and not the LFE one.
  const MULTICHANNEL_INDICES stem{{0, 1, 3, 2, 4, 5, 6, 7}};  // C and LFE swapped
  r->SetInputStem(&stem);
  r->SurroundInputChannelMute(3, 1);
  EXPECT_EQ(r->GetParam(AmbiParam::kMuteSurroundC), 1.0f);
  EXPECT_EQ(r->GetParam(AmbiParam::kMuteSurroundLfe), 0.0f);
}

TEST(RendererParams, DispersionReadBack) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // With the designed values selected, stage 3 reads back 108 samples. At 48 kHz that is 2.25 ms,
  // within 1e-3 of 2.2498. Its gain is 0.56^(0.618²) = 0.56^0.382 ≈ 0.8013.
  r->SetParam(AmbiParam::kDispersionReadDesigned, 1.0f);
  r->SetParam(AmbiParam::kDispersionReadStage, 3.0f);
  EXPECT_NEAR(r->GetParam(AmbiParam::kDispersionReadDelayMs), 2.2498, 1e-3);  // fourth stage, ms
  EXPECT_NEAR(r->GetParam(AmbiParam::kDispersionReadGain), std::pow(0.56, std::pow(0.6180339887498949, 2.0)), 1e-5);
  EXPECT_EQ(currentBank(*r).dispersionStage[3].stageDelay, 108);

  r->SetParam(AmbiParam::kDispersionReadDesigned, 0.0f);  // the stored table instead of the design
  // Reading the stored table returns the selected stage's own entries.
  EXPECT_EQ(r->GetParam(AmbiParam::kDispersionReadDelayMs), r->GetParam(AmbiParam::kDispersionStageDelaysMs + 3));
  EXPECT_EQ(r->GetParam(AmbiParam::kDispersionReadGain), r->GetParam(AmbiParam::kDispersionStageGains + 3));
  r->SetParam(AmbiParam::kDispersionReadStage, 99.0f);  // stage index clamped to the last stage
  EXPECT_EQ(r->GetParam(AmbiParam::kDispersionReadDelayMs), r->GetParam(AmbiParam::kDispersionStageDelaysMs + 7));
  r->SetParam(AmbiParam::kDispersionReadStage, std::nanf(""));  // refused: the index stays
  EXPECT_EQ(r->GetParam(AmbiParam::kDispersionReadDelayMs), r->GetParam(AmbiParam::kDispersionStageDelaysMs + 7));
}

TEST(RendererParams, DispersionDesignAtPresetValues) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // Each delay is about 0.618 times the one before: 283 × 0.618 ≈ 175 and 175 × 0.618 ≈ 108. Stage
  // k's gain is 0.56^(0.618^(k−1)), so stage 0 gets 0.56^1.618 ≈ 0.3913 and stage 2 gets
  // 0.56^0.618 ≈ 0.6988.
  const int delays[8] = {457, 283, 175, 108, 67, 41, 25, 16};
  const float gains[8] = {0.391345f, 0.56f, 0.698830f, 0.801339f, 0.872078f, 0.918885f, 0.949061f, 0.968204f};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(currentBank(*r).dispersionStage[k].stageDelay, delays[k]) << k;
    EXPECT_NEAR(currentBank(*r).dispersionStage[k].stageGain, gains[k], 1e-5) << k;
  }
}

TEST(RendererParams, IndexParametersAreClampedWhereUsed) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // In the bank the stage count is clamped to 0..8, the sensor type to 0..2 and the room index to
  // 0..54. −1e30, far outside int's range, still lands on 0.
  r->SetParam(AmbiParam::kDispersionStages, 100.0f);
  EXPECT_EQ(currentBank(*r).dispersionStages, 8);
  r->SetParam(AmbiParam::kDispersionStages, -3.0f);
  EXPECT_EQ(currentBank(*r).dispersionStages, 0);
  r->SetParam(AmbiParam::kSensorType, 7.0f);
  EXPECT_EQ(currentBank(*r).sensorType, 2);
  r->SetParam(AmbiParam::kSensorType, std::nanf(""));  // refused
  EXPECT_EQ(currentBank(*r).sensorType, 2);
  r->SetParam(AmbiParam::kSensorType, -1e30f);
  EXPECT_EQ(currentBank(*r).sensorType, 0);
  r->SetParam(AmbiParam::kRoom, 1000.0f);
  EXPECT_EQ(r->roomIndex(), 54);
  r->SetParam(AmbiParam::kRoom, -5.0f);
  EXPECT_EQ(r->roomIndex(), 0);
  // A non-finite value on another parameter and a NaN interval must both leave the interval
  // already in the bank.
  const int interval = currentBank(*r).updateInterval;
  r->SetParam(AmbiParam::kHeadTrackingOn, std::numeric_limits<float>::infinity());
  r->SetParam(AmbiParam::kUpdateIntervalMs, std::nanf(""));
  EXPECT_EQ(currentBank(*r).updateInterval, interval);
}

TEST(RendererParams, RoomChangeFlipsTheRoomToggle) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  const int before = currentBank(*r).roomToggle;
  // Setting the room flips the toggle even when the value repeats, so the second set of 17 flips
  // it back.
  r->SetParam(AmbiParam::kRoom, 17.0f);
  EXPECT_NE(currentBank(*r).roomToggle, before);
  r->SetParam(AmbiParam::kRoom, 17.0f);
  EXPECT_EQ(currentBank(*r).roomToggle, before);
  // Every full update counts as a new room.
  AmbisonicsUpdateAlg(r.get());
  EXPECT_NE(currentBank(*r).roomToggle, before);
}

TEST(RendererParams, FadesRequestTheirModeThroughTheToggle) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  const int toggle = currentBank(*r).fadeToggle;
  // A fade-out sets mode 2, drops the gain target to 0 and flips the toggle. A fade-in sets mode
  // 1, sets the target to 10^(−0.25), that is −5 dB, and flips the toggle back. Each fade flips it
  // once.
  AmbisonicsFadeOut(r.get());
  EXPECT_EQ(currentBank(*r).fadeMode, 2);
  EXPECT_EQ(currentBank(*r).outputGainTarget, 0.0f);
  EXPECT_NE(currentBank(*r).fadeToggle, toggle);
  AmbisonicsFadeIn(r.get());
  EXPECT_EQ(currentBank(*r).fadeMode, 1);
  EXPECT_FLOAT_EQ(currentBank(*r).outputGainTarget, static_cast<float>(std::pow(10.0, -0.25)));
  EXPECT_EQ(currentBank(*r).fadeToggle, toggle);
}

TEST(RendererParams, SampleRateChangeRedesignsRateDependentValues) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // At 96 kHz the interval becomes 192 samples, still 2 ms. smoothing[1] gets the one-pole
  // coefficient 1 − e^(−1/9600), a time constant of 9600 samples or 0.1 s. smoothing[0] becomes a
  // pass-through, with coefficient 1 and 0 for its complement.
  AmbisonicsSetSampleRate(r.get(), 96000);
  EXPECT_EQ(currentBank(*r).sampleRate, 96000.0f);
  EXPECT_EQ(currentBank(*r).updateInterval, 192);
  EXPECT_FLOAT_EQ(currentBank(*r).smoothing[1].coef, static_cast<float>(1.0 - std::exp(-1.0 / 9600.0)));
  EXPECT_EQ(currentBank(*r).smoothing[0].coef, 1.0f);
  EXPECT_EQ(currentBank(*r).smoothing[0].oneMinusCoef, 0.0f);
}

}  // namespace

namespace {

TEST(RendererParamsStem, StemsOutsideTheEightChannelsAreRefused) {
  auto r = kelto::test::renderer::makeRenderer(48000, 6, 2);
  ASSERT_TRUE(r);
  // Entry 8 names a ninth channel, so the whole stem is refused and the indices stay 0 to 7 in
  // order.
  const MULTICHANNEL_INDICES bad{{0, 1, 2, 3, 4, 5, 6, 8}};
  r->SetInputStem(&bad);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r->m_InputIndices.index[i], i);
  r->SetInputStem(nullptr);
  // Takes effect at the next full update only.
  const MULTICHANNEL_INDICES swapped{{1, 0, 2, 3, 4, 5, 6, 7}};
  r->SetInputStem(&swapped);
  // Before the update, channel 0 still reads input 0; after it, channel 0 reads input 1.
  EXPECT_EQ(kelto::test::renderer::currentBank(*r).channelIndex[0], 0);
  AmbisonicsUpdateAlg(r.get());
  EXPECT_EQ(kelto::test::renderer::currentBank(*r).channelIndex[0], 1);
}

}  // namespace
