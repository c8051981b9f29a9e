// Harmonic exciter: preset selection, settings, coefficient design, the
// crossover, the full-rate and light kernels, and the hand-over in a chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "Exciter.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

using kelto::test::AllocationGuard;
using Coefs = CQuorExciter::Coefs;

// π for the frequency-response and DFT helpers below.
constexpr double kPi = 3.141592653589793;

// Order is Init, then light mode, then preset. The tests expect record preset + 8 in light mode,
// and EveryRecordIsFiniteAndStableAtEveryRate asserts this mapping for presets 0 to 7.
std::unique_ptr<CQuorExciter> MakeExciter(float fs, int preset, bool light) {
  auto ex = std::make_unique<CQuorExciter>();
  ex->Init(fs, kInitFirst);
  ex->SetLightMode(light);
  ex->SetPresetIndex(preset);
  return ex;
}

// Without double buffering the prepare and the current block are the same one,
// so the tests can read and adjust what the kernels see.
Coefs& Record(CQuorExciter& ex) { return *ex.CurrentCoefs<Coefs>(); }

// Stereo test signal: two different noises plus a tone, interleaved.
std::vector<float> StereoNoise(std::size_t frames, double amplitude, std::uint32_t seed = 7) {
  // Two independent noises, from seeds seed and seed + 1, plus one tone at half the amplitude.
  const auto l = kelto::test::whiteNoise(frames, seed, amplitude);
  const auto r = kelto::test::whiteNoise(frames, seed + 1, amplitude);
  const auto t = kelto::test::sine(frames, 2500.0, 48000.0, amplitude * 0.5);
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The tone is added on the left and subtracted on the right, so it is in anti-phase between
    // the channels.
    v[2 * i] = l[i] + t[i];
    v[2 * i + 1] = r[i] - t[i];
  }
  return v;
}

// Runs a kernel over the whole buffer in blocks of `floats` (the last one shorter).
void RunKernel(CQuorExciter& ex, std::vector<float>& io, int floats) {
  // floats counts interleaved samples, not frames: 512 floats is 256 stereo frames.
  for (std::size_t at = 0; at < io.size(); at += static_cast<std::size_t>(floats)) {
    // The last block takes what is left. For example, 9600 stereo frames are 19200 floats, which
    // gives 37 blocks of 512 and one of 256.
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(floats), io.size() - at));
    // In place: input and output are the same pointer.
    ex.ProcessBlock(io.data() + at, io.data() + at, n);
  }
}

bool AllFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

double PeakOf(const std::vector<float>& v) { return kelto::test::peak(v); }

// Direct-form section in double precision on the stored layout.
struct RefSection {
  // The last two inputs and outputs of one section, all starting at zero.
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  // Computes y = b0 x + b1 x1 + b2 x2 − a1 y1 − a2 y2 in double precision. This is the reference
  // that the single-precision kernels are compared with.
  double Run(const CQuorExciter::cSingleBiquadCoefs& c, double x) {
    const double y = static_cast<double>(c.b0) * x + static_cast<double>(c.b1) * x1 +
                     static_cast<double>(c.b2) * x2 - static_cast<double>(c.a1) * y1 -
                     static_cast<double>(c.a2) * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// ---- settings ------------------------------------------------------------------------------

TEST(ExciterSettings, PresetAndLightModeSelectTheRecord) {
  enum Action { kPreset, kLight };
  struct Step {
    Action action;
    int value;
    int expectedRecord;
  };
  // Each step lists the record expected after it, including out-of-range and negative presets with
  // light mode on and off.
  const Step steps[] = {
      {kPreset, 3, 3},  {kLight, 1, 11}, {kPreset, 3, 11}, {kLight, 0, 3},   {kPreset, 9, 1},
      {kPreset, -1, 0}, {kLight, 1, 8},  {kPreset, -1, 7}, {kPreset, 15, 15}, {kPreset, 8, 8},
  };
  CQuorExciter ex;
  ex.Init(48000.0f, kInitFirst);
  // Straight after Init the record is 0.
  EXPECT_EQ(ex.RecordIndex(), 0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    if (s.action == kPreset) {
      ex.SetPresetIndex(s.value);
    } else {
      ex.SetLightMode(s.value != 0);
    }
    EXPECT_EQ(ex.RecordIndex(), s.expectedRecord);
  }
}

TEST(ExciterSettings, RecordChangeRedesigns) {
  // Clip threshold ([78] - [82]) * [79] dB: record 11 -34.3 dB, record 3 -6.7 dB.
  auto ex = MakeExciter(48000.0f, 3, true);
  EXPECT_FLOAT_EQ(Record(*ex).clipT, std::pow(10.0f, static_cast<float>(-32.1 - 2.2) / 20.0f));
  // Light mode off moves record 11 to record 3, and the clip threshold must change at once with no
  // other call.
  ex->SetLightMode(false);
  EXPECT_FLOAT_EQ(Record(*ex).clipT, std::pow(10.0f, static_cast<float>(-4.5 - 2.2) / 20.0f));
}

TEST(ExciterSettings, DryAndWetGainsMuteAtMinusSixtyDecibels) {
  struct Case {
    float dB;
    bool muted;
  };
  const Case cases[] = {{-60.0f, true}, {-200.0f, true}, {std::numeric_limits<float>::quiet_NaN(), true},
                        {-59.9f, false}, {0.0f, false},   {6.0f, false}};
  auto ex = MakeExciter(48000.0f, 0, false);
  // wetOut carries an extra 3.5 dB, that is g * 10^(3.5/20) ≈ 1.496 g, while dryOut is g alone.
  const float wetTrim = std::pow(10.0f, 3.5f / 20.0f);  // field 99 of record 0
  // -60 dB, anything lower and NaN mute both paths to exactly 0, while -59.9 dB does not, so -60
  // itself counts as muted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dB);
    ex->SetDryGain(c.dB);
    ex->SetWetGain(c.dB);
    if (c.muted) {
      EXPECT_EQ(Record(*ex).dryOut, 0.0f);
      EXPECT_EQ(Record(*ex).wetOut, 0.0f);
    } else {
      const float g = std::pow(10.0f, c.dB / 20.0f);
      EXPECT_FLOAT_EQ(Record(*ex).dryOut, g);
      EXPECT_FLOAT_EQ(Record(*ex).wetOut, g * wetTrim);
    }
  }
}

TEST(ExciterSettings, HugeGainsStayFinite) {
  auto ex = MakeExciter(48000.0f, 0, false);
  ex->SetDryGain(1e6f);
  ex->SetWetGain(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isfinite(Record(*ex).dryOut));
  EXPECT_TRUE(std::isfinite(Record(*ex).wetOut));
  // 1e6 dB gives a dryOut of 1000 = 10^(60/20): the test expects the gain to stop at +60 dB, and
  // infinity must also give a finite value.
  EXPECT_FLOAT_EQ(Record(*ex).dryOut, 1000.0f);
}

TEST(ExciterSettings, BypassValueSelectsTheKernel) {
  enum Action { kBypass, kLight };
  struct Step {
    Action action;
    int value;
    uint32_t mode;
    int bypass;
  };
  // PrepareMode must be 1 whenever ByPass is 1, otherwise 2 in light mode and 0 in full-rate mode;
  // only the value 1 bypasses.
  const Step steps[] = {
      {kBypass, 2, 0, 0},  // only 1 bypasses
      {kBypass, 1, 1, 1}, {kLight, 1, 1, 1},  // light mode on a bypassed module keeps the bypass kernel
      {kBypass, 0, 2, 0}, {kLight, 0, 0, 0}, {kLight, 1, 2, 0}, {kBypass, -5, 2, 0},
  };
  CQuorExciter ex;
  // Before Init the mode is already 0.
  EXPECT_EQ(ex.PrepareMode(), 0u);
  ex.Init(48000.0f, kInitFirst);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    if (s.action == kBypass) {
      ex.SetByPassValue(s.value);
    } else {
      ex.SetLightMode(s.value != 0);
    }
    EXPECT_EQ(ex.PrepareMode(), s.mode);
    EXPECT_EQ(static_cast<int>(ex.ByPass()), s.bypass);
    // XfadeMultiplier must be Step while bypassed and InverseStep otherwise.
    EXPECT_EQ(ex.XfadeMultiplier(), s.bypass == 1 ? ex.Step() : ex.InverseStep());
  }
}

// ---- design ----------------------------------------------------------------------------------

TEST(ExciterDesign, EveryRecordIsFiniteAndStableAtEveryRate) {
  for (float fs : {8000.0f, 11025.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
    for (int record = 0; record < kExciterPresetRecords; ++record) {
      SCOPED_TRACE(testing::Message() << "fs " << fs << " record " << record);
      auto ex = MakeExciter(fs, record % 8, record >= 8);
      ASSERT_EQ(ex->RecordIndex(), record);
      const Coefs& c = Record(*ex);
      // The record is read as a flat array of floats. clipN is skipped because it is an int32
      // field, whose bits need not form a finite float.
      const auto* words = reinterpret_cast<const float*>(&c);
      for (std::size_t i = 0; i < sizeof(Coefs) / sizeof(float); ++i) {
        if (i * sizeof(float) == offsetof(Coefs, clipN)) continue;
        ASSERT_TRUE(std::isfinite(words[i])) << "word " << i;
      }
      // Stability triangle of z² + a1 z + a2: |a2| < 1 and |a1| < 1 + a2 place both poles inside
      // the unit circle.
      const auto stable = [](const CQuorExciter::cSingleBiquadCoefs& s) {
        return std::fabs(s.a2) < 1.0f &&
               static_cast<double>(std::fabs(s.a1)) < 1.0 + static_cast<double>(s.a2);
      };
      for (const auto& s : c.xover) EXPECT_TRUE(stable(s));
      for (const auto& s : c.directAp) EXPECT_TRUE(stable(s));
      EXPECT_TRUE(stable(c.lp));
      EXPECT_TRUE(stable(c.lpComp));
      // Wet high-pass: second-order pair (b, a) and first-order q.
      EXPECT_LT(std::fabs(c.hp[3]), 1.0f);
      EXPECT_LT(static_cast<double>(std::fabs(c.hp[4])), 1.0 + static_cast<double>(c.hp[3]));
      EXPECT_LT(std::fabs(c.hp[7]), 1.0f);
    }
  }
}

TEST(ExciterDesign, ClipperOfTheRecords) {
  struct Case {
    int record;
    float e;
    float t;
    int32_t n;
  };
  const auto g = [](double dB) { return std::pow(10.0f, static_cast<float>(dB) / 20.0f); };
  // Records 0 and 5 expect e = 0, t = 1, n = 0. Record 8 expects e = 0 with a nonzero n.
  const Case cases[] = {
      {0, 0.0f, 1.0f, 0},
      {5, 0.0f, 1.0f, 0},
      {1, static_cast<float>(1.0 * (1.0 - 1.0 / 4.0)), g((-3.2 - 1.4) * 1.0), 1},
      {2, static_cast<float>(0.5 * (1.0 - 1.0 / 7.0)), g((-25.5 - 1.5) * 2.0), 2},
      {7, static_cast<float>(1.0 / 1.5 * (1.0 - 1.0 / 7.0)), g((-25.6 - 2.0) * 1.5), 2},
      {8, 0.0f, g(-33.0), 1},  // softness 1: e (1 - 1/1) = 0
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.record);
    auto ex = MakeExciter(48000.0f, k.record % 8, k.record >= 8);
    const Coefs& c = Record(*ex);
    EXPECT_FLOAT_EQ(c.clipE, k.e);
    EXPECT_FLOAT_EQ(c.clipT, k.t);
    EXPECT_EQ(c.clipN, k.n);
  }
}

TEST(ExciterDesign, WetLowPassIsButterworthAtItsFrequency) {
  auto ex = MakeExciter(48000.0f, 1, false);  // 18000 Hz
  const auto& s = Record(*ex).lp;
  const auto h = [&](double f) {
    const std::complex<double> z = std::polar(1.0, -2.0 * kPi * f / 48000.0);
    // |H(e^jω)| of the single low-pass section, in the same layout that RefSection uses.
    return std::abs((static_cast<double>(s.b0) + static_cast<double>(s.b1) * z + static_cast<double>(s.b2) * z * z) /
                    (1.0 + static_cast<double>(s.a1) * z + static_cast<double>(s.a2) * z * z));
  };
  // A second-order Butterworth section is 1/√2 ≈ 0.7071 at its corner and 1 at DC.
  EXPECT_NEAR(h(18000.0), 0.7071068, 1e-5);
  EXPECT_NEAR(h(0.0), 1.0, 1e-6);
  // The compensation is the all-pass with the same poles.
  const auto& a = Record(*ex).lpComp;
  // An all-pass with the same poles has its numerator reversed: b0 = a2, b1 = a1, b2 = 1.
  EXPECT_EQ(a.b2, 1.0f);
  EXPECT_EQ(a.b0, s.a2);
  EXPECT_EQ(a.a1, s.a1);
}

// ---- crossover ---------------------------------------------------------------------------------

class ExciterCrossover : public ::testing::Test {
 protected:
  void SetUp() override { Load(48000.0f, 0); }

  void Load(float fs, int record) {
    fs_ = fs;
    ex_ = MakeExciter(fs, record % 8, record >= 8);
    const Coefs& c = Record(*ex_);
    for (int j = 0; j < CQuorExciter::kNumSections; ++j) {
      // Each crossover section is stored as b2, b1, b0, a2, a1, which is the word order that
      // crossover_func_5 and BQLoop read.
      const float w[5] = {c.xover[j].b2, c.xover[j].b1, c.xover[j].b0, c.xover[j].a2, c.xover[j].a1};
      for (int i = 0; i < 5; ++i) {
        words_[5 * j + i] = w[i];
        // wide_ holds the same words in both lanes of a CDVec2, for the two-lane version of the
        // network.
        wide_[5 * j + i] = CDVec2(static_cast<double>(w[i]));
      }
    }
  }

  // Band impulse responses of the left lane.
  std::vector<std::vector<double>> BandResponses(std::size_t n) {
    std::vector<std::vector<double>> bands(CQuorExciter::kNumBands, std::vector<double>(n));
    // All crossover states start at zero, so each call gives a clean impulse response.
    CDVec2 states[CQuorExciter::kCrossoverStates] = {};
    for (std::size_t i = 0; i < n; ++i) {
      CDVec2 b[5];
      // A unit impulse goes into the left lane with zero on the right; the five band outputs are
      // recorded for each sample.
      CQuorExciter::crossover_func_5(CDVec2(i == 0 ? 1.0 : 0.0, 0.0), &b[0], &b[1], &b[2], &b[3], &b[4], wide_,
                                     states);
      for (int k = 0; k < 5; ++k) bands[static_cast<std::size_t>(k)][i] = b[k].l;
    }
    return bands;
  }

  std::unique_ptr<CQuorExciter> ex_;
  float fs_ = 48000.0f;
  float words_[80] = {};
  CDVec2 wide_[80] = {};
};

TEST_F(ExciterCrossover, BandsSumToTheFourCornerAllpasses) {
  struct Case {
    float fs;
    int record;
  };
  // At 8000 and 11025 Hz the top corners lie above fs / 2 and pass everything.
  for (const Case k : {Case{48000.0f, 0}, Case{44100.0f, 11}, Case{8000.0f, 0}, Case{11025.0f, 10}}) {
    SCOPED_TRACE(testing::Message() << "fs " << k.fs << " record " << k.record);
    Load(k.fs, k.record);
    constexpr std::size_t kN = 4096;
    const auto bands = BandResponses(kN);
    RefSection ap[4];
    double worst = 0.0;
    for (std::size_t i = 0; i < kN; ++i) {
      double ref = i == 0 ? 1.0 : 0.0;
      // The reference runs the same impulse through the four directAp sections. The five bands
      // summed must match it within 1e-6 over all 4096 samples.
      for (int c = 0; c < 4; ++c) ref = ap[c].Run(Record(*ex_).directAp[c], ref);
      double sum = 0.0;
      for (const auto& b : bands) sum += b[i];
      worst = std::max(worst, std::fabs(sum - ref));
    }
    EXPECT_LT(worst, 1e-6);
  }
}

TEST_F(ExciterCrossover, CornerAboveHalfTheRatePassesEverythingToTheBandBelow) {
  // 6038 * 0.9375 ≈ 5660.6 Hz, which is above the 4000 Hz Nyquist frequency at 8 kHz.
  Load(8000.0f, 0);  // corner 3: 6038 * 0.9375 Hz > 4000 Hz
  constexpr std::size_t kN = 2048;
  const auto bands = BandResponses(kN);
  // The top band must be exactly zero, and the fourth directAp section reduces to b0 = 1, b2 = 0,
  // a1 = 0.
  for (double v : bands[4]) ASSERT_EQ(v, 0.0);
  const auto& d = Record(*ex_).directAp[3];
  EXPECT_EQ(d.b0, 1.0f);
  EXPECT_EQ(d.b2, 0.0f);
  EXPECT_EQ(d.a1, 0.0f);
}

TEST_F(ExciterCrossover, EachBandPassesItsRange) {
  constexpr std::size_t kN = 16384;
  const auto bands = BandResponses(kN);
  // Centre frequencies well inside bands 0..4 (corners at about 193, 739, 2063, 5661 Hz).
  const double centre[5] = {40.0, 380.0, 1250.0, 3400.0, 14000.0};
  for (int k = 0; k < 5; ++k) {
    for (int other = 0; other < 5; ++other) {
      std::complex<double> h = 0.0;
      // Single-bin DFT of a band's impulse response, which gives that band's response at one
      // centre frequency.
      for (std::size_t i = 0; i < kN; ++i) {
        h += bands[static_cast<std::size_t>(k)][i] *
             std::polar(1.0, -2.0 * kPi * centre[other] / 48000.0 * static_cast<double>(i));
      }
      const double dB = 20.0 * std::log10(std::abs(h));
      if (other == k) {
        // The three middle bands are narrow: their skirts overlap at the centre.
        EXPECT_GT(dB, -4.5) << "band " << k;
        EXPECT_LT(dB, 0.5) << "band " << k;
      } else {
        // Every band must be at least 10 dB down at the other bands' centres.
        EXPECT_LT(dB, -10.0) << "band " << k << " at " << centre[other] << " Hz";
      }
    }
  }
}

TEST_F(ExciterCrossover, LanesAreIndependentAndMatchTheSinglePrecisionNetwork) {
  CDVec2 wideStates[CQuorExciter::kCrossoverStates] = {};
  float leftStates[CQuorExciter::kCrossoverStates] = {};
  const auto left = kelto::test::whiteNoise(2000, 3, 0.8);
  const auto right = kelto::test::sine(2000, 700.0, 48000.0, 0.5);
  CDVec2 rightOnly[CQuorExciter::kCrossoverStates] = {};
  double worst = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    CDVec2 b[5];
    CDVec2 r[5];
    float f[5];
    // The same input is run three ways: both lanes, the right lane alone, and the left samples
    // through the single-precision network on words_.
    CQuorExciter::crossover_func_5(CDVec2(static_cast<double>(left[i]), static_cast<double>(right[i])), &b[0], &b[1],
                                   &b[2], &b[3], &b[4], wide_, wideStates);
    CQuorExciter::crossover_func_5(CDVec2(0.0, static_cast<double>(right[i])), &r[0], &r[1], &r[2], &r[3], &r[4],
                                   wide_, rightOnly);
    CQuorExciter::crossover_func_5(left[i], &f[0], &f[1], &f[2], &f[3], &f[4], words_, leftStates);
    for (int k = 0; k < 5; ++k) {
      // The right lane must be bit-identical with and without the left input, so nothing leaks
      // between lanes.
      ASSERT_EQ(b[k].r, r[k].r);
      worst = std::max(worst, std::fabs(b[k].l - static_cast<double>(f[k])));
    }
  }
  // The left lane of the two-lane network must agree with the single-precision network within
  // 1e-4.
  EXPECT_LT(worst, 1e-4);
}

TEST(ExciterBQLoop, ZeroStepsLeaveTheAccumulator) {
  CDVec2 acc(0.25, -0.5);
  CDVec2 c[5] = {CDVec2(1.0), CDVec2(1.0), CDVec2(1.0), CDVec2(1.0), CDVec2(1.0)};
  CDVec2 j[3] = {CDVec2(1.0), CDVec2(2.0), CDVec2(3.0)};
  // With zero steps, neither the accumulator nor the history changes.
  CQuorExciter::BQLoop(0, &acc, c, j);
  EXPECT_EQ(acc, CDVec2(0.25, -0.5));
  EXPECT_EQ(j[2], CDVec2(3.0));
}

TEST(ExciterBQLoop, OneStepAppliesFeedbackThenNextFeedForward) {
  // a2, a1 of this section; b2, b1, b0 of the next.
  CDVec2 c[5] = {CDVec2(0.5), CDVec2(-0.25), CDVec2(2.0), CDVec2(3.0), CDVec2(4.0)};
  CDVec2 j[3] = {CDVec2(9.0), CDVec2(1.0), CDVec2(2.0)};  // y[n-3], y[n-2], y[n-1]
  CDVec2 acc(1.0, 10.0);
  CQuorExciter::BQLoop(1, &acc, c, j);
  // y = acc - (0.5 * 1 + -0.25 * 2) = acc; next acc = 2 * 1 + 3 * 2 + 4 * y.
  EXPECT_EQ(j[0], CDVec2(1.0));
  EXPECT_EQ(j[1], CDVec2(2.0));
  EXPECT_EQ(j[2], CDVec2(1.0, 10.0));
  EXPECT_EQ(acc, CDVec2(12.0, 48.0));
}

// ---- full-rate kernel ----------------------------------------------------------------------------

TEST(ExciterFullRate, SilenceCarriesOnlyTheDither) {
  auto ex = MakeExciter(48000.0f, 0, false);
  // Copied before the run, so the values checked are the record's values at the start.
  const Coefs c = Record(*ex);
  std::vector<float> io(2 * 48000, 0.0f);
  RunKernel(*ex, io, 512);

  // First frame: the left noise comes from the second generator step (seed 0:
  // 1, then 10368890), the right one from the first.
  const float noise[2] = {static_cast<float>(10368890.0 * 1.9469298422334938e-10),
                          static_cast<float>(1.0 * 1.9469298422334938e-10)};
  // At the first frame every delay is zero, so each section reduces to its leading coefficient.
  // The expected sample is dither × noise, taken through two high-pass stages, then two low-pass
  // b0 stages, then wetOut.
  for (int ch = 0; ch < 2; ++ch) {
    float x = c.ditherLevel * noise[ch];
    for (int stage = 0; stage < 2; ++stage) {
      const double xd = static_cast<double>(x);
      const double y = static_cast<double>(c.hp[2]) * xd;
      x = static_cast<float>(y - 0.5 * (static_cast<double>(c.hp[6]) * xd));
    }
    for (int stage = 0; stage < 2; ++stage) x = static_cast<float>(static_cast<double>(c.lp.b0) * static_cast<double>(x));
    EXPECT_FLOAT_EQ(io[static_cast<std::size_t>(ch)], x * c.wetOut) << "channel " << ch;
  }
  // D1 = -79.9 dB times noise of at most 0.42 through the wet filters.
  EXPECT_LT(PeakOf(io), 1.5e-4);
  // A nonzero floor shows that dither is present even on pure silence.
  EXPECT_GT(PeakOf(io), 1e-6);

  auto quiet = MakeExciter(48000.0f, 7, false);  // -140 dB dither
  std::vector<float> io7(2 * 4800, 0.0f);
  RunKernel(*quiet, io7, 512);
  EXPECT_LT(PeakOf(io7), 1e-6);
}

TEST(ExciterFullRate, ZeroClipLevelSilencesTheHarmonics) {
  // Preset 2: harmonic gains of several dB and a 10 ms gain fall.
  auto silent = MakeExciter(48000.0f, 2, false);
  auto noHarmonics = MakeExciter(48000.0f, 2, false);
  Record(*silent).clipL = 0.0f;
  for (float& g : Record(*noHarmonics).harmGain) g = 0.0f;
  auto a = StereoNoise(48000, 0.5);
  auto b = a;
  RunKernel(*silent, a, 512);
  RunKernel(*noHarmonics, b, 512);
  // The first 24000 floats (0.25 s) are skipped, so only samples after preset 2's 10 ms gain fall
  // are compared.
  std::vector<float> tailA(a.begin() + 24000, a.end());
  std::vector<float> tailB(b.begin() + 24000, b.end());
  EXPECT_TRUE(kelto::test::buffersNear(tailA, tailB, 1e-6));
}

TEST(ExciterFullRate, ZeroClipExponentIgnoresTheThreshold) {
  auto a = MakeExciter(48000.0f, 0, false);
  auto b = MakeExciter(48000.0f, 0, false);
  // With clipE at 0, record b's changed threshold and order must leave the output bit-identical to
  // a.
  ASSERT_EQ(Record(*a).clipE, 0.0f);
  Record(*b).clipT = 1e-3f;
  Record(*b).clipN = 3;
  auto x = StereoNoise(9600, 0.7);
  auto y = x;
  RunKernel(*a, x, 512);
  RunKernel(*b, y, 512);
  EXPECT_TRUE(kelto::test::buffersNear(x, y, 0.0));
}

TEST(ExciterFullRate, WetPathIsClampedToFourDryPathIsNot) {
  auto ex = MakeExciter(48000.0f, 6, false);
  ex->SetDryGain(-60.0f);
  ex->SetWetGain(60.0f);
  auto io = StereoNoise(24000, 1.0);
  RunKernel(*ex, io, 512);
  // With dry muted and wet at +60 dB, the peak must be exactly 4.0, so the wet output is limited
  // to ±4.
  EXPECT_EQ(PeakOf(io), 4.0);

  auto dry = MakeExciter(48000.0f, 6, false);
  dry->SetDryGain(20.0f);
  dry->SetWetGain(-60.0f);
  auto io2 = StereoNoise(24000, 1.0);
  RunKernel(*dry, io2, 512);
  // The dry path at +20 dB goes beyond 4 because no limit is applied to it.
  EXPECT_GT(PeakOf(io2), 4.0);
}

TEST(ExciterFullRate, DryPathIsTheInputThroughTheAllpassesAndCompensations) {
  auto ex = MakeExciter(48000.0f, 3, false);
  ex->SetWetGain(-60.0f);
  ex->SetDryGain(-3.0f);
  const Coefs c = Record(*ex);
  ASSERT_EQ(c.phaseMatched, 1);
  const auto in = StereoNoise(8192, 0.5);
  auto io = in;
  RunKernel(*ex, io, 256);

  double worst = 0.0;
  for (int ch = 0; ch < 2; ++ch) {
    RefSection ap[4];
    RefSection lpComp;
    // hpComp is a third-order filter: k[0..3] are feed-forward terms on x, x1, x2, x3, and k[4..6]
    // are feedback terms on y1, y2, y3.
    double x1 = 0, x2 = 0, x3 = 0, y1 = 0, y2 = 0, y3 = 0;
    const float* k = c.hpComp;
    for (std::size_t i = 0; i < in.size() / 2; ++i) {
      double x = static_cast<double>(in[2 * i + static_cast<std::size_t>(ch)]);
      for (int s = 0; s < 4; ++s) x = ap[s].Run(c.directAp[s], x);
      const double y = static_cast<double>(k[0]) * x + static_cast<double>(k[1]) * x1 + static_cast<double>(k[2]) * x2 +
                       static_cast<double>(k[3]) * x3 - static_cast<double>(k[4]) * y1 -
                       static_cast<double>(k[5]) * y2 - static_cast<double>(k[6]) * y3;
      x3 = x2;
      x2 = x1;
      x1 = x;
      y3 = y2;
      y2 = y1;
      y1 = y;
      // After hpComp, the dry reference goes through lpComp and then dryOut, and must match the
      // kernel within 2e-5.
      const double ref = lpComp.Run(c.lpComp, y) * static_cast<double>(c.dryOut);
      worst = std::max(worst, std::fabs(ref - static_cast<double>(io[2 * i + static_cast<std::size_t>(ch)])));
    }
  }
  EXPECT_LT(worst, 2e-5);
}

TEST(ExciterFullRate, EvenOrderBandAddsTheSecondHarmonic) {
  // Preset 0: band 3 (about 2.1 to 5.7 kHz) has order 2 and +1.5 dB of harmonics.
  auto ex = MakeExciter(48000.0f, 0, false);
  ex->SetDryGain(-60.0f);
  const auto tone = kelto::test::sine(48000, 3000.0, 48000.0, 0.3);
  std::vector<float> io(2 * tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) io[2 * i] = io[2 * i + 1] = tone[i];
  RunKernel(*ex, io, 512);
  const auto left = kelto::test::channelOf(io, 2, 0);
  const std::vector<float> tail(left.begin() + 24000, left.end());
  // The measurement uses the left channel's second half (0.5 s). 6 kHz is twice the 3 kHz tone.
  const double second = kelto::test::magnitudeAt(tail, 6000.0, 48000.0);
  EXPECT_GT(second, 1e-3);
  EXPECT_GT(second, 30.0 * kelto::test::magnitudeAt(tail, 4500.0, 48000.0));
  EXPECT_GT(second, 30.0 * kelto::test::magnitudeAt(tail, 7500.0, 48000.0));
}

TEST(ExciterFullRate, BlockSizeAndInPlaceDoNotChangeTheResult) {
  const auto in = StereoNoise(12000, 0.6);
  auto reference = MakeExciter(44100.0f, 6, false);
  auto whole = in;
  RunKernel(*reference, whole, 512);

  auto irregular = MakeExciter(44100.0f, 6, false);
  auto pieces = in;
  // Irregular float counts; all are even, so no call splits a stereo frame. process is called
  // directly rather than through ProcessBlock.
  const int sizes[] = {2, 34, 100, 510, 6, 1024, 64};
  std::size_t at = 0;
  for (int i = 0; at < pieces.size(); ++i) {
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(sizes[i % 7]), pieces.size() - at));
    irregular->process(pieces.data() + at, pieces.data() + at, n);
    at += static_cast<std::size_t>(n);
  }
  // Any block split must give a bit-identical result to the 512-float run.
  EXPECT_TRUE(kelto::test::buffersNear(pieces, whole, 0.0));

  auto separate = MakeExciter(44100.0f, 6, false);
  std::vector<float> out(in.size());
  auto src = in;
  for (std::size_t a = 0; a < src.size(); a += 512) {
    separate->process(src.data() + a, out.data() + a, static_cast<int>(std::min<std::size_t>(512, src.size() - a)));
  }
  EXPECT_TRUE(kelto::test::buffersNear(out, whole, 0.0));
  // Out of place: the source buffer must stay unchanged.
  EXPECT_EQ(src, in);
}

TEST(ExciterFullRate, NonPositiveLengthDoesNothing) {
  auto ex = MakeExciter(48000.0f, 0, false);
  float buf[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  // Zero and negative lengths must leave the buffer untouched in both the full-rate and the light
  // entry.
  ex->process(buf, buf, 0);
  ex->process(buf, buf, -8);
  ex->processLightEntry(buf, buf, 0);
  EXPECT_EQ(buf[0], 1.0f);
  EXPECT_EQ(buf[3], 4.0f);
}

TEST(ExciterBypass, CopiesTheBlock) {
  auto ex = MakeExciter(48000.0f, 2, false);
  ex->SetByPassValue(1);
  const auto in = StereoNoise(300, 0.9);
  std::vector<float> out(in.size(), 0.0f);
  auto src = in;
  ex->ProcessBlock(src.data(), out.data(), static_cast<int>(src.size()));
  EXPECT_EQ(out, in);
}

// ---- light kernel ---------------------------------------------------------------------------------

TEST(ExciterLight, BlockLengthChoosesAndLatchesThePath) {
  struct Step {
    int n;
    int latch;
  };
  // Expected latch after each call: it stays 0 for 512, 0 and 64, becomes 1 at 100, and stays 1 at
  // 512 afterwards.
  const Step steps[] = {{512, 0}, {0, 0}, {64, 0}, {100, 1}, {512, 1}};
  auto ex = MakeExciter(48000.0f, 2, true);
  std::vector<float> buf(512, 0.1f);
  for (const Step& s : steps) {
    ex->processLightEntry(buf.data(), buf.data(), s.n);
    EXPECT_EQ(ex->LightLatch(), s.latch) << "n " << s.n;
  }
  auto negative = MakeExciter(48000.0f, 2, true);
  negative->processLightEntry(buf.data(), buf.data(), -5);
  // A negative length on a fresh exciter also sets the latch.
  EXPECT_EQ(negative->LightLatch(), 1);
}

TEST(ExciterLight, BlockAndPerFramePathsAgree) {
  for (int preset = 0; preset < 8; ++preset) {
    SCOPED_TRACE(preset);
    const auto in = StereoNoise(16 * 600, 0.7, static_cast<std::uint32_t>(preset + 11));
    auto block = MakeExciter(48000.0f, preset, true);
    auto frame = MakeExciter(48000.0f, preset, true);
    auto a = in;
    auto b = in;
    RunKernel(*block, a, 512);
    RunKernel(*frame, b, 100);
    ASSERT_EQ(block->LightLatch(), 0);
    ASSERT_EQ(frame->LightLatch(), 1);
    // After 512-float blocks (latch 0) and 100-float blocks (latch 1), the two paths must agree
    // within 1e-6.
    EXPECT_TRUE(kelto::test::buffersNear(b, a, 1e-6));
  }
}

TEST(ExciterLight, IdenticalChannelsGiveIdenticalOutputs) {
  auto ex = MakeExciter(48000.0f, 6, true);
  const auto mono = kelto::test::whiteNoise(4096, 5, 0.8);
  std::vector<float> io(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) io[2 * i] = io[2 * i + 1] = mono[i];
  RunKernel(*ex, io, 512);
  // Identical inputs must give bit-identical outputs on both channels.
  EXPECT_EQ(kelto::test::channelOf(io, 2, 0), kelto::test::channelOf(io, 2, 1));
}

TEST(ExciterLight, AntiPhaseInputIsOnlyTheAllpassedDrySignal) {
  auto ex = MakeExciter(48000.0f, 6, true);
  ex->SetWetGain(20.0f);
  ex->SetDryGain(-2.0f);
  const Coefs c = Record(*ex);
  const auto x = kelto::test::whiteNoise(4096, 9, 0.8);
  std::vector<float> io(2 * x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    io[2 * i] = x[i];
    io[2 * i + 1] = -x[i];
  }
  const auto in = io;
  // Even with wet at +20 dB, the test expects each channel to equal its four directAp sections
  // times dryOut, within 5e-5.
  RunKernel(*ex, io, 512);
  double worst = 0.0;
  for (int ch = 0; ch < 2; ++ch) {
    RefSection ap[4];
    for (std::size_t i = 0; i < x.size(); ++i) {
      double v = static_cast<double>(in[2 * i + static_cast<std::size_t>(ch)]);
      for (int k = 0; k < 4; ++k) v = ap[k].Run(c.directAp[k], v);
      worst = std::max(worst, std::fabs(v * static_cast<double>(c.dryOut) -
                                        static_cast<double>(io[2 * i + static_cast<std::size_t>(ch)])));
    }
  }
  EXPECT_LT(worst, 5e-5);
}

TEST(ExciterLight, OutputIsNotClamped) {
  auto ex = MakeExciter(48000.0f, 6, true);
  ex->SetDryGain(-60.0f);
  ex->SetWetGain(60.0f);
  auto io = StereoNoise(24000, 1.0);
  RunKernel(*ex, io, 512);
  // The same settings that stop at 4.0 on the full-rate kernel go beyond it here, while staying
  // finite.
  EXPECT_GT(PeakOf(io), 4.0);
  EXPECT_TRUE(AllFinite(io));
}

// ---- every preset on the audio path ------------------------------------------------------------------

TEST(ExciterAudioPath, EveryRecordStaysFiniteWithoutAllocating) {
  for (float fs : {11025.0f, 44100.0f, 96000.0f}) {
    for (int record = 0; record < kExciterPresetRecords; ++record) {
      SCOPED_TRACE(testing::Message() << "fs " << fs << " record " << record);
      auto ex = MakeExciter(fs, record % 8, record >= 8);
      ex->SetByPassValue(0);
      auto io = StereoNoise(8192, 1.0, static_cast<std::uint32_t>(record));
      // One 512-float warm-up block outside the guard, so first-use allocations are not counted.
      ex->ProcessBlock(io.data(), io.data(), 512);  // warm-up
      {
        AllocationGuard guard;
        RunKernel(*ex, io, 512);
        RunKernel(*ex, io, 98);
        EXPECT_EQ(guard.count(), 0u);
      }
      EXPECT_TRUE(AllFinite(io));
      // Full-scale noise drives some presets hard, and the light kernel has no clamp.
      EXPECT_LT(PeakOf(io), 1e4);
    }
  }
}

// ---- in an effect chain ------------------------------------------------------------------------------

void RunExciterBlock(CQuorBaseClass& module, uint32_t /*mode*/, float* in, float* out, uint32_t frames) {
  // The harness passes frames, but the kernel counts interleaved floats, hence 2 * frames.
  static_cast<CQuorExciter&>(module).ProcessBlock(in, out, static_cast<int>(2 * frames));
}

TEST(ExciterChain, SettingsReachTheAudioThroughTheHandOver) {
  CQuorExciter ex;
  ex.Init(48000.0f, kInitFirst);
  kelto::dsp::testing::EffectChainHarness chain;
  chain.Register(ex, &RunExciterBlock, kelto::dsp::testing::KernelGrain::kPerBlock);
  chain.Prepare(512);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();

  const auto in = StereoNoise(512, 0.5);
  std::vector<float> out(in.size());
  ASSERT_TRUE(chain.ProcessBlock(in.data(), out.data(), 512));
  EXPECT_NE(out, in);

  ex.SetByPassValue(1);
  // SwitchCoefs hands the prepared settings over to the audio side. After it, the bypassed block
  // must equal the input exactly.
  ex.SwitchCoefs();
  ASSERT_TRUE(chain.ProcessBlock(in.data(), out.data(), 512));
  EXPECT_EQ(out, in);

  ex.SetByPassValue(0);
  ex.SwitchCoefs();
  ex.SetLightMode(true);
  ex.SwitchCoefs();
  // Light mode with preset 0 gives mode 2 and record 8 once switched.
  EXPECT_EQ(ex.CurrentMode(), 2u);
  EXPECT_EQ(ex.RecordIndex(), 8);
  ASSERT_TRUE(chain.ProcessBlock(in.data(), out.data(), 512));
  EXPECT_TRUE(AllFinite(out));
  EXPECT_NE(out, in);
}

TEST(ExciterChain, SettersWhileTheAudioThreadRuns) {
  CQuorExciter ex;
  ex.Init(48000.0f, kInitFirst);
  kelto::dsp::testing::EffectChainHarness chain;
  chain.Register(ex, &RunExciterBlock, kelto::dsp::testing::KernelGrain::kPerBlock);
  chain.Prepare(256);
  chain.InitDoubleBufferForAllModules();
  chain.EnableDoubleBufferForAllModules();
  kelto::dsp::testing::AudioThreadOptions options;
  options.framesPerBlock = 256;
  options.realTimePace = false;
  ASSERT_TRUE(chain.StartAudioThread(options));
  // Setters and SwitchCoefs run on this thread while the harness thread processes blocks.
  for (int i = 0; i < 40; ++i) {
    ex.SetPresetIndex(i % 8);
    ex.SwitchCoefs();
    ex.SetLightMode(i % 3 == 0);
    ex.SwitchCoefs();
    ex.SetWetGain(static_cast<float>(i % 7) - 3.0f);
    ex.SwitchCoefs();
  }
  while (chain.BlocksProcessed() < 20) std::this_thread::yield();
  chain.StopAudioThread();
  // The last iteration, i = 39, sets preset 7 with light mode on, which gives record 15.
  EXPECT_EQ(ex.RecordIndex(), 39 % 8 + 8);  // 39 is a multiple of 3: light
}

}  // namespace
