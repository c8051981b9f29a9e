// Noise rider: the render side's volume law, the capture side's analysis, the
// shared record between two processes and its validation.
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "NoiseRider.h"
#include "forked_shared_blocks.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using kelto::test::runInChild;

// The rate shared by every rider in this file.
constexpr float kFs = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Records every volume request; never allocates after construction.
class FakeHost : public CSystemUtilityAccess {
 public:
  void SetSystemVolumeDB(float dB) override {
    if (count < kMax) calls[count] = dB;
    ++count;
  }
  bool IsSystemVolumeAccessible() override { return accessible; }

  static constexpr int kMax = 64;
  float calls[kMax] = {};
  int count = 0;
  // Render cases set this to false to test a host whose volume cannot be reached.
  bool accessible = true;
};

class NoiseRiderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is removed after installing the blocks, so every test starts from a fresh record.
    // TearDown undoes the steps in reverse order.
    kelto::dsp::testing::InstallForkedSharedBlocks();
    kelto::dsp::testing::RemoveForkedSharedBlock(kNoiseRiderSharedDataName);
  }
  void TearDown() override {
    kelto::dsp::testing::RemoveForkedSharedBlock(kNoiseRiderSharedDataName);
    kelto::dsp::testing::UninstallForkedSharedBlocks();
  }

  // The record as another process sees it.
  static NoiseRiderSharedData ReadRecord() {
    CSharedBlock shm;
    NoiseRiderSharedData r{};
    // If the block cannot be opened, the zero-initialised record is returned.
    if (shm.Init(kNoiseRiderSharedDataName, sizeof(r), nullptr) && shm.GetPointer())
      std::memcpy(&r, shm.GetPointer(), sizeof(r));
    return r;
  }

  // Writes the whole record from a second process.
  static void WriteRecordInChild(const NoiseRiderSharedData& r) {
    // Made before the fork, so the child writes into this process's block.
    CSharedBlock shm;
    ASSERT_TRUE(shm.Init(kNoiseRiderSharedDataName, sizeof(r), nullptr) && shm.GetPointer());
    // shm is captured by reference and r by copy. The child writes all sizeof(r) bytes and returns
    // 0, which the parent asserts.
    const int rc = runInChild([&shm, r] {
      std::memcpy(shm.GetPointer(), &r, sizeof(r));
      return 0;
    });
    ASSERT_EQ(rc, 0);
  }

  static void Frame(CNoiseRider& rider, float l = 0.0f, float r = 0.0f) {
    float f[2] = {l, r};
    // The frame is processed in place: the same two floats are input and output.
    rider.ProcessFrame(f, f);
  }
};

TEST_F(NoiseRiderTest, InitWritesRecordDefaultsAndRenderStaysQuietWithoutCapture) {
  FakeHost host;
  CNoiseRider rider;
  rider.Init(kFs, CNoiseRider::kModeRender, kInitFirst);
  rider.SetSystemUtilityAccess(&host);
  rider.SetSystemVolume(-30.0f, 0);
  rider.SetSystemVolume(-20.0f, 1);
  ASSERT_TRUE(rider.IsSharedMemoryOpen());
  const NoiseRiderSharedData r = ReadRecord();
  EXPECT_EQ(r.newData, 0.0f);
  // After Init the record holds no new data and unity ride gain. maxGain is 7.943282, about +18
  // dB, and minGain is 1.
  EXPECT_EQ(r.rideGain, 1.0f);
  EXPECT_NEAR(r.maxGain, 7.943282f, 1e-5f);
  EXPECT_EQ(r.minGain, 1.0f);
  EXPECT_EQ(r.noiseEnvelope, 0.0f);
  EXPECT_EQ(r.resetRequest, 1.0f);  // from SetSystemVolume(-30, 0)
  // With newData still 0, a thousand render frames must never ask the host to change the volume.
  for (int i = 0; i < 1000; ++i) Frame(rider, 0.5f, -0.5f);
  EXPECT_EQ(host.count, 0);
}

// A host without shared memory: both sides run, the audio passes unchanged and
// the render side never changes the system volume.
TEST_F(NoiseRiderTest, WithoutSharedMemoryBothSidesRunAndChangeNothing) {
  // After uninstalling the blocks, Init on both sides finds no shared memory.
  kelto::dsp::testing::UninstallForkedSharedBlocks();
  FakeHost host;
  CNoiseRider capture;
  CNoiseRider render;
  capture.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
  render.Init(kFs, CNoiseRider::kModeRender, kInitFirst);
  render.SetSystemUtilityAccess(&host);
  render.SetSystemVolume(-30.0f, 0);
  EXPECT_FALSE(capture.IsSharedMemoryOpen());
  EXPECT_FALSE(render.IsSharedMemoryOpen());
  const std::vector<float> noise = kelto::test::whiteNoise(static_cast<std::size_t>(kFs), 5, 0.5);
  for (const float x : noise) {
    float f[2] = {x, -x};
    capture.ProcessFrame(f, f);
    render.ProcessFrame(f, f);
    // Both sides must pass each sample bit for bit.
    ASSERT_EQ(f[0], x);
    ASSERT_EQ(f[1], -x);
  }
  EXPECT_EQ(host.count, 0);
}

// One frame of new data written by another process, then one render frame.
struct RenderCase {
  const char* name;
  // Reported with flag 0, which sets both the base and the current volume.
  float base;     // reported with flag 0
  float current;  // then reported with flag 1 (NaN: not reported)
  NoiseRiderSharedData record;
  bool accessible;
  // The expected volume request in dB.
  float expected;  // NaN: the host is not called
};

class NoiseRiderRender : public NoiseRiderTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(NoiseRiderRender, TargetVolume) {
  const RenderCase& c = GetParam();
  FakeHost host;
  host.accessible = c.accessible;
  CNoiseRider rider;
  rider.Init(kFs, CNoiseRider::kModeRender, kInitFirst);
  rider.SetSystemUtilityAccess(&host);
  rider.SetSystemVolume(c.base, 0);
  // A NaN current volume skips the flag 1 call, so the current volume stays equal to the base.
  if (!std::isnan(c.current)) rider.SetSystemVolume(c.current, 1);
  WriteRecordInChild(c.record);
  Frame(rider);

  if (std::isnan(c.expected)) {
    EXPECT_EQ(host.count, 0);
  } else {
    ASSERT_EQ(host.count, 1);
    EXPECT_NEAR(host.calls[0], c.expected, 1e-4f);
  }
  // In every case, whether or not the host was called, one render frame must clear newData.
  EXPECT_EQ(ReadRecord().newData, 0.0f);  // the render side takes the flag
  EXPECT_TRUE(std::isfinite(rider.GetOutputGain()));
  EXPECT_TRUE(std::isfinite(rider.GetNoiseRMS()));
  // Whatever the record held, the render side's max gain must end in [1, 7.943282] and its min
  // gain must not exceed it.
  EXPECT_GE(rider.MaxGain(), 1.0f);
  EXPECT_LE(rider.MaxGain(), 7.943282f);
  EXPECT_LE(rider.MinGain(), rider.MaxGain());
}

constexpr NoiseRiderSharedData Rec(float flag, float gain, float maxG = 7.943282f, float minG = 1.0f,
                                   float noise = 0.0f) {
  // The fields are in record order: flag, ride gain, max gain, min gain, noise envelope, then a
  // zero.
  return NoiseRiderSharedData{flag, gain, maxG, minG, noise, 0.0f};
}

// About 1.995 and 3.981 as linear gains.
const float kPlus6 = std::pow(10.0f, 6.0f / 20.0f);
const float kPlus12 = std::pow(10.0f, 12.0f / 20.0f);

INSTANTIATE_TEST_SUITE_P(
    Cases, NoiseRiderRender,
    ::testing::Values(RenderCase{"UnityRatioGivesBase", -30.0f, -20.0f, Rec(1.0f, 1.0f), true, -30.0f},
                      RenderCase{"SixDbRatioOverMinus30", -30.0f, kNaN, Rec(1.0f, kPlus6), true, -24.0f},
                      RenderCase{"RatioBeyondBaseKeepsCurrent", -10.0f, kNaN, Rec(1.0f, kPlus12), true, kNaN},
                      RenderCase{"RatioBeyondBaseKeepsCurrentOther", -10.0f, -15.0f, Rec(1.0f, kPlus12), true, kNaN},
                      RenderCase{"BelowMinus95IsLimited", -100.0f, kNaN, Rec(1.0f, 1.0f), true, -95.0f},
                      RenderCase{"NoNewData", -30.0f, kNaN, Rec(0.0f, kPlus6), true, kNaN},
                      RenderCase{"HostNotAccessible", -30.0f, kNaN, Rec(1.0f, kPlus6), false, kNaN},
                      // Words another process may leave behind.
                      RenderCase{"FlagNaN", -30.0f, kNaN, Rec(kNaN, kPlus6), true, kNaN},
                      RenderCase{"GainNaN", -30.0f, kNaN, Rec(1.0f, kNaN), true, kNaN},
                      RenderCase{"GainInfinite", -30.0f, kNaN, Rec(1.0f, kInf), true, kNaN},
                      RenderCase{"GainZero", -30.0f, kNaN, Rec(1.0f, 0.0f), true, kNaN},
                      RenderCase{"GainNegative", -30.0f, kNaN, Rec(1.0f, -4.0f), true, kNaN},
                      RenderCase{"GainHugeIsLimitedTo18dB", -30.0f, kNaN, Rec(1.0f, 1e30f), true, -12.0f},
                      RenderCase{"GainTinyIsLimitedToMinus18dB", -30.0f, kNaN, Rec(1.0f, 1e-30f), true, -48.0f},
                      RenderCase{"OtherWordsGarbage", -30.0f, kNaN, Rec(1.0f, kPlus6, kNaN, kInf, -kInf), true, -24.0f},
                      RenderCase{"OtherWordsOutOfRange", -30.0f, kNaN, Rec(1.0f, kPlus6, 1e9f, 1e9f, 1e9f), true,
                                 -24.0f}),
    [](const ::testing::TestParamInfo<RenderCase>& p) { return std::string(p.param.name); });

TEST_F(NoiseRiderTest, SetSystemVolumeRules) {
  CNoiseRider rider;
  rider.Init(kFs, CNoiseRider::kModeRender, kInitFirst);
  rider.SetSystemVolume(-12.0f, 0);
  // Flag 0 also raises the reset request in the record.
  EXPECT_EQ(ReadRecord().resetRequest, 1.0f);
  struct {
    float dB;
    signed char flag;
    float current, base;
  } const steps[] = {
      {3.0f, 0, -12.0f, -12.0f},  // above 0 dB: ignored
      {kNaN, 0, -12.0f, -12.0f},  // not a number: ignored
      {-6.0f, 1, -6.0f, -12.0f},  // the rider's own change: base stays
      {0.0f, 0, 0.0f, 0.0f},      // the limit itself is accepted
  };
  for (const auto& s : steps) {
    rider.SetSystemVolume(s.dB, s.flag);
    EXPECT_EQ(rider.CurrentSystemVolume(), s.current) << s.dB;
    EXPECT_EQ(rider.BaseSystemVolume(), s.base) << s.dB;
  }
}

TEST_F(NoiseRiderTest, SettersKeepTheirRanges) {
  CNoiseRider rider;
  rider.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
  const double atk = rider.NoiseAttackPole();
  // The attack pole is exp(-1/(T·fs)), with T defaulting to 70 ms. 0.5 ms and NaN are refused. 100
  // ms is accepted, giving exp(-1/4800).
  EXPECT_NEAR(atk, std::exp(-1.0 / (0.070 * 48000.0)), 1e-9);
  rider.SetNoiseMeanAtk(0.5f);
  rider.SetNoiseMeanAtk(kNaN);
  EXPECT_EQ(rider.NoiseAttackPole(), atk);
  rider.SetNoiseMeanAtk(100.0f);
  EXPECT_NEAR(rider.NoiseAttackPole(), std::exp(-1.0 / (0.100 * 48000.0)), 1e-9);

  // 20 dB is refused and the gain stays at 18 dB; 12 dB is accepted.
  rider.SetMaxGain(20.0f);
  EXPECT_NEAR(rider.MaxGain(), 7.943282f, 1e-5f);
  rider.SetMaxGain(12.0f);
  EXPECT_NEAR(rider.MaxGain(), kPlus12, 1e-5f);
  // slope = (max - min) / (max threshold - low threshold), intercept 1 at low threshold 0.
  EXPECT_NEAR(rider.Slope(), (kPlus12 - 1.0f) / 0.1f, 1e-3f);
  EXPECT_FLOAT_EQ(rider.Intercept(), 1.0f);

  rider.SetThresholdMin(-10.0f);  // above the maximum threshold (-20 dB)
  // A minimum above the maximum is stored as the maximum, -20 dB. -90 dB is refused.
  EXPECT_EQ(rider.ThresholdMinDb(), -20.0f);
  EXPECT_NEAR(rider.ThresholdMinLinear(), 0.1f, 1e-6f);
  rider.SetThresholdMin(-90.0f);  // out of range: nothing stored
  EXPECT_EQ(rider.ThresholdMinDb(), -20.0f);
  rider.SetThresholdMax(-6.0f);
  rider.SetSystemInputGain(10.0f);  // thresholds move up, but never above -1 dB
  // A 10 dB input gain lifts the maximum threshold from -6 to +4 dB, which is then held at -1 dB.
  // The minimum moves from -20 to -10 dB, about 0.316 linear.
  EXPECT_NEAR(rider.ThresholdMaxLinear(), std::pow(10.0f, -1.0f / 20.0f), 1e-6f);
  EXPECT_NEAR(rider.ThresholdMinLinear(), std::pow(10.0f, -10.0f / 20.0f), 1e-6f);

  rider.SetHoldVadTime(100.0f);
  // 100 ms at 48 kHz is 4800 samples. 6000 ms is refused and the hold stays at 4800.
  EXPECT_FLOAT_EQ(rider.HoldTimeSamples(), 4800.0f);
  rider.SetHoldVadTime(6000.0f);
  EXPECT_FLOAT_EQ(rider.HoldTimeSamples(), 4800.0f);
}

TEST_F(NoiseRiderTest, ModeSelection) {
  CNoiseRider rider;
  // Before Init the active mode is bypass.
  EXPECT_EQ(rider.ActiveMode(), CNoiseRider::kModeBypass);
  rider.Init(kFs, 7, kInitFirst);  // invalid: the stored mode (render) stays
  EXPECT_EQ(rider.ActiveMode(), CNoiseRider::kModeRender);
  // Mode 3 is refused and capture is accepted. Bypass value 1 then overrides the active mode and
  // reports current mode 0. Clearing it restores capture, reported as 2.
  rider.SetMode(3);
  rider.SetMode(CNoiseRider::kModeCapture);
  rider.SetByPassValue(1);
  EXPECT_EQ(rider.ActiveMode(), CNoiseRider::kModeBypass);
  EXPECT_EQ(rider.CurrentMode(), 0u);
  rider.SetByPassValue(0);
  EXPECT_EQ(rider.ActiveMode(), CNoiseRider::kModeCapture);
  EXPECT_EQ(rider.CurrentMode(), 2u);
}

// |H(e^jw)| of the two halved weighting sections.
double WeightingMagnitude(const float* c, double f, double fs) {
  // z1 is e^(-jω). Five halved coefficients per section are doubled back. k[1], k[2] and k[0] form
  // the numerator in powers of z1, and k[4] and k[3] form the denominator.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  std::complex<double> h = 1.0;
  for (int s = 0; s < 2; ++s) {
    const float* k = c + 5 * s;
    const auto v = [&](int i) { return 2.0 * static_cast<double>(k[i]); };
    h *= (v(1) + v(2) * z1 + v(0) * z1 * z1) / (1.0 + v(4) * z1 + v(3) * z1 * z1);
  }
  return std::abs(h);
}

TEST_F(NoiseRiderTest, WeightingAt48kIsBs1770Halved) {
  CNoiseRider rider;
  rider.Init(48000.0f, CNoiseRider::kModeCapture, kInitFirst);
  const double expected[10] = {
      1.19839281085285, 1.53512485958697, -2.69169618940638, 0.73248077421585, -1.69065929318241, 1.0, 1.0, -2.0,
      0.99007225036621, -1.99004745483398};
  // Each of the ten stored coefficients must equal the table value halved, to float precision.
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(rider.WeightingCoefs()[i], static_cast<float>(expected[i] / 2.0)) << i;
}

// At any rate the design point of the prototype (12 kHz at 48 kHz, or a
// quarter of 1.9 fs at low rates) keeps the prototype's gain.
TEST_F(NoiseRiderTest, WeightingKeepsItsDesignPointAtOtherRates) {
  CNoiseRider proto;
  proto.Init(48000.0f, CNoiseRider::kModeCapture, kInitFirst);
  for (const float fs : {22050.0f, 32000.0f, 44100.0f, 96000.0f}) {
    CNoiseRider rider;
    rider.Init(fs, CNoiseRider::kModeCapture, kInitFirst);
    // The test frequency is min(48000, 1.9·fs)/4. At 22050 Hz that is 41895/4 = 10473.75 Hz. At
    // 32000, 44100 and 96000 Hz the 48000 bound applies, giving 12000 Hz.
    const double f = std::min(48000.0, 1.9 * static_cast<double>(fs)) * 0.25;
    EXPECT_NEAR(WeightingMagnitude(rider.WeightingCoefs(), f, fs),
                WeightingMagnitude(proto.WeightingCoefs(), 12000.0, 48000.0), 1e-4)
        << fs;
  }
}

TEST_F(NoiseRiderTest, OnsetAboveTheRatioLimitStartsTheHold) {
  CNoiseRider rider;
  rider.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
  // The onset envelopes start at 1: let them settle in silence first.
  for (int i = 0; i < static_cast<int>(kFs); ++i) Frame(rider);
  EXPECT_EQ(rider.HoldCounter(), 0.0f);
  const std::vector<float> burst = kelto::test::sine(static_cast<std::size_t>(kFs), 3000.0, kFs, 0.5);
  int onsetAt = -1;
  std::size_t i = 0;
  for (; i < burst.size() && onsetAt < 0; ++i) {
    Frame(rider, burst[i], 0.0f);
    // The onset is detected when the hold counter is reloaded to 3·fs, 144000 samples. The burst's
    // frame index is recorded at that point.
    if (rider.HoldCounter() == 3.0f * kFs) onsetAt = static_cast<int>(i);
  }
  ASSERT_GE(onsetAt, 0);
  EXPECT_LT(onsetAt, 480);  // within 10 ms
  // Once the slow envelope has caught up with the steady tone the counter runs down.
  for (; i < burst.size(); ++i) Frame(rider, burst[i], 0.0f);
  // After the rest of the one-second tone the counter must sit below 2.5 s worth of samples but
  // still above 0.
  EXPECT_LT(rider.HoldCounter(), 3.0f * kFs - 0.5f * kFs);
  EXPECT_GT(rider.HoldCounter(), 0.0f);
}

TEST_F(NoiseRiderTest, CaptureRidesUpToMaxGainAndRenderInOtherProcessFollows) {
  FakeHost host;
  CNoiseRider render;
  render.Init(kFs, CNoiseRider::kModeRender, kInitFirst);
  render.SetSystemUtilityAccess(&host);
  render.SetSystemVolume(-30.0f, 0);

  // Ten seconds of loud noise at the microphone, analysed in another process.
  const int rc = runInChild([] {
    CNoiseRider capture;
    capture.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
    const std::vector<float> noise = kelto::test::whiteNoise(static_cast<std::size_t>(10 * kFs), 7, 0.5);
    for (const float x : noise) {
      float f[2] = {x, 0.0f};
      capture.ProcessFrame(f, f);
      if (f[0] != x || f[1] != 0.0f) return 2;  // the audio is not changed
    }
    return capture.RideGain() > 7.5 && capture.RideGain() <= 7.943282 ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);

  const NoiseRiderSharedData r = ReadRecord();
  EXPECT_EQ(r.newData, 1.0f);
  EXPECT_GT(r.noiseEnvelope, 0.1f);
  Frame(render);
  ASSERT_EQ(host.count, 1);
  // The host gets base + 20·log10(ride gain), rounded to hundredths of a dB by floor(v·100 +
  // 0.5)/100; e.g. -12.0437 becomes -12.04.
  const float expected = std::floor((-30.0f + 20.0f * std::log10(r.rideGain)) * 100.0f + 0.5f) / 100.0f;
  EXPECT_FLOAT_EQ(host.calls[0], expected);
  EXPECT_FLOAT_EQ(render.GetOutputGain(), r.rideGain);
  EXPECT_NEAR(render.GetNoiseRMS(), r.noiseEnvelope, 1e-6f);
  // No new data: no second call.
  Frame(render);
  EXPECT_EQ(host.count, 1);
}

// A volume change the rider did not make, reported in another process, resets
// the capture side; noise that already exceeds the maximum threshold then leaves
// the law flat instead of turning it over.
TEST_F(NoiseRiderTest, ResetRequestFromOtherProcessRestartsCapture) {
  CNoiseRider capture;
  capture.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
  // With a zero hold time the ride gain follows the noise without waiting. After two seconds of
  // loud noise it must exceed 2.
  capture.SetHoldVadTime(0.0f);
  const std::vector<float> noise = kelto::test::whiteNoise(static_cast<std::size_t>(4 * kFs), 3, 0.5);
  std::size_t i = 0;
  for (; i < noise.size() / 2; ++i) Frame(capture, noise[i]);
  ASSERT_GT(capture.RideGain(), 2.0);

  const int rc = runInChild([] {
    CNoiseRider render;
    render.Init(kFs, CNoiseRider::kModeRender, kInitFirst);
    // A flag 0 volume report in another process raises the reset request.
    render.SetSystemVolume(-20.0f, 0);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadRecord().resetRequest, 1.0f);

  // One capture frame must clear the request and reset the law. The ride gain drops to about 1,
  // the low threshold sits above the maximum threshold, and the slope becomes 0. The remaining
  // noise then keeps the gain at 1.
  Frame(capture, noise[i++]);
  EXPECT_EQ(ReadRecord().resetRequest, 0.0f);
  EXPECT_LT(capture.RideGain(), 1.001);
  EXPECT_GT(capture.LowThreshold(), capture.ThresholdMaxLinear());
  EXPECT_EQ(capture.Slope(), 0.0f);
  for (; i < noise.size(); ++i) Frame(capture, noise[i]);
  EXPECT_NEAR(capture.RideGain(), 1.0, 1e-6);
}

TEST_F(NoiseRiderTest, ResetTakesTheNoiseAsReference) {
  CNoiseRider capture;
  capture.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
  capture.SetHoldVadTime(0.0f);
  const std::vector<float> quiet = kelto::test::whiteNoise(static_cast<std::size_t>(kFs), 5, 0.02);
  for (const float x : quiet) Frame(capture, x);
  const double n = capture.GetNoiseRMS();
  ASSERT_GT(n, 0.005);
  // 2n < 0.1 keeps the new low threshold below the -20 dB maximum threshold.
  ASSERT_LT(2.0 * n, 0.1);
  capture.Reset();
  // Reset puts the low threshold at twice the measured noise RMS and the ride gain back at 1.
  EXPECT_NEAR(capture.LowThreshold(), 2.0 * n, 1e-6);
  // The law gives exactly 1 at the low threshold and max - min + 1 at the maximum threshold.
  const double lo = capture.LowThreshold();
  EXPECT_NEAR(lo * static_cast<double>(capture.Slope()) + static_cast<double>(capture.Intercept()), 1.0, 1e-5);
  EXPECT_NEAR(capture.ThresholdMaxLinear() * capture.Slope() + capture.Intercept(),
              capture.MaxGain() - capture.MinGain() + 1.0f, 1e-4);
  EXPECT_EQ(capture.RideGain(), 1.0);
}

TEST_F(NoiseRiderTest, BypassPublishesUnityOnce) {
  CNoiseRider rider;
  rider.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
  // The output gain of 3 is overridden: a bypassed frame publishes unity.
  rider.SetOutputGain(3.0f);
  rider.SetByPassValue(1);
  Frame(rider);
  NoiseRiderSharedData r = ReadRecord();
  // The first bypassed frame sets newData and writes ride gain 1.
  EXPECT_EQ(r.newData, 1.0f);
  EXPECT_EQ(r.rideGain, 1.0f);
  EXPECT_EQ(rider.GetOutputGain(), 1.0f);
  // After another process writes flag 0 and gain 2, a second bypassed frame must leave the record
  // as written, so unity is published only once.
  WriteRecordInChild(Rec(0.0f, 2.0f));
  Frame(rider);
  r = ReadRecord();
  EXPECT_EQ(r.newData, 0.0f);
  EXPECT_EQ(r.rideGain, 2.0f);
}

TEST_F(NoiseRiderTest, AudioPathAllocatesNothingAndLeavesAudioAlone) {
  FakeHost host;
  CNoiseRider capture, render;
  capture.Init(kFs, CNoiseRider::kModeCapture, kInitFirst);
  render.Init(kFs, CNoiseRider::kModeRender, kInitFirst);
  render.SetSystemUtilityAccess(&host);
  render.SetSystemVolume(-40.0f, 0);
  const std::vector<float> noise = kelto::test::whiteNoise(9600, 11, 0.5);
  std::vector<float> in = noise;
  std::vector<float> out(noise.size());
  float sink = 0.0f;
  {
    // The guard covers capture and render frames, the bypass switch and one bypassed frame.
    kelto::test::AllocationGuard guard;
    for (std::size_t i = 0; i + 1 < noise.size(); i += 2) {
      capture.ProcessFrame(&in[i], &out[i]);
      // Render processes the capture's output in place, one stereo frame per step of two samples.
      render.ProcessFrame(&out[i], &out[i]);
      sink += out[i];
    }
    render.SetByPassValue(1);
    float f[2] = {0.25f, -0.25f};
    render.ProcessFrame(f, f);
    sink += f[0];
    EXPECT_EQ(guard.count(), 0u);
  }
  // The output must equal the noise exactly. The host must have been called at least once, since
  // both sides share one record in this process.
  EXPECT_TRUE(kelto::test::buffersNear(out, noise, 0.0));
  EXPECT_GT(host.count, 0);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
