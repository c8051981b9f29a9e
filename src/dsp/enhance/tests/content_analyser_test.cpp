// Content analyser: FFT size and band bins, filter banks, the mono and low-fi
// verdicts, the restarts, and robustness against bad input.
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <vector>

#include "ContentAnalyser.h"
#include "testsupport.h"

namespace {

// Sample rate of every Analyser built without an argument, and the rate that Samples and Noise use
// to turn seconds into frames.
constexpr double kFs = 48000.0;
// NaN and infinity are written into the input by BadInputIsHarmless.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A clock the test moves: each block advances it by the block's duration.
struct FakeClock {
  // Matches the plain function-pointer clock that SetClock takes: the void* handed over with it is
  // this FakeClock, cast back here to read its time in seconds.
  static double Read(void* self) { return static_cast<FakeClock*>(self)->now; }
  double now = 100.0;
};

// Test wrapper that owns one CQuorSense tied to its own FakeClock and turns separate left and
// right vectors into interleaved stereo blocks.
class Analyser {
 public:
  // buf_ holds 8192 interleaved stereo frames, so no block passed to Feed may be longer than 8192
  // frames. The clock is attached before Init runs.
  explicit Analyser(double fs = kFs) : fs_(fs), sense_(std::make_unique<CQuorSense>()), buf_(2 * 8192) {
    sense_->SetClock(&FakeClock::Read, &clock_);
    sense_->Init(static_cast<float>(fs));
  }
  CQuorSense& operator*() { return *sense_; }
  CQuorSense* operator->() { return sense_.get(); }

  // Feeds the two channels (equal length) in blocks of `block` frames.
  void Feed(const std::vector<float>& l, const std::vector<float>& r, int block = 512, int token = 0) {
    float* buf = buf_.data();
    // Only whole blocks are fed, and a shorter remainder is dropped. For example, 1.0 s at 48 kHz
    // is 48000 frames, which gives 93 blocks of 512 and leaves 384 frames unfed.
    for (std::size_t start = 0; start + static_cast<std::size_t>(block) <= l.size();
         start += static_cast<std::size_t>(block)) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(block); ++i) {
        buf[2 * i] = l[start + i];
        buf[2 * i + 1] = r[start + i];
      }
      // The buffer is interleaved L, R with 2 channels, and the same token goes with every block
      // of this call.
      sense_->ProcessBlock(buf, block, 2, token);
      // The clock moves on by each block's duration, for example 512 / 48000 ≈ 10.7 ms.
      // Back-to-back blocks therefore look contiguous, and a test makes a pause by adding time
      // itself.
      clock_.now += block / fs_;
    }
  }
  void FeedSilence(double seconds, int block = 512) {
    // The frame count is seconds * fs_ truncated; Feed then drops any remainder shorter than a
    // block.
    const std::vector<float> z(static_cast<std::size_t>(seconds * fs_), 0.0f);
    Feed(z, z, block);
  }

  // Public so that a test can move time forward between blocks without feeding samples.
  FakeClock clock_;

 private:
  double fs_;
  std::unique_ptr<CQuorSense> sense_;
  std::vector<float> buf_;
};

// All-zero buffer of the given duration at kFs.
std::vector<float> Samples(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * kFs)); }
std::vector<float> Noise(double seconds, uint32_t seed, double amp = 0.3) {
  return kelto::test::whiteNoise(static_cast<std::size_t>(seconds * kFs), seed, amp);
}
std::vector<float> Scaled(const std::vector<float>& v, float g) {
  std::vector<float> r(v);
  for (float& x : r) x *= g;
  return r;
}

struct RateCase {
  float fs;
  int m, k1, k2, k3, k4;
};

// At each rate the analyser must pick FFT size m and the four band bins listed. fs / m is 93.75 Hz
// at 48, 96 and 192 kHz and 86.13 Hz at 44.1 and 22.05 kHz, and rates with equal spacing expect
// equal bins. k2 and k3 coincide at every rate.
TEST(ContentAnalyser, FftSizeAndBandBinsFollowTheRate) {
  const RateCase cases[] = {
      {44100.0f, 512, 93, 139, 139, 197}, {48000.0f, 512, 85, 128, 128, 181}, {96000.0f, 1024, 85, 128, 128, 181},
      {32000.0f, 256, 64, 96, 96, 136},   {22050.0f, 256, 93, 139, 139, 197}, {192000.0f, 2048, 85, 128, 128, 181},
  };
  for (const RateCase& c : cases) {
    auto sense = std::make_unique<CQuorSense>();
    sense->Init(c.fs);
    EXPECT_EQ(sense->FftSize(), c.m) << c.fs;
    const int k[4] = {c.k1, c.k2, c.k3, c.k4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sense->BinIndex(i), k[i]) << c.fs << " k" << i + 1;
  }
}

// |H| of cascaded sections {b0, b1, b2, a1, a2} at f Hz.
double CascadeMagnitude(const CQuorSense& s, int bank, int first, int last, double f, double fs) {
  // z1 is e^(-jω), that is z^-1 on the unit circle. Each section is evaluated as (b0 + b1 z^-1 +
  // b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) and the sections are multiplied together.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  std::complex<double> h = 1.0;
  for (int i = first; i <= last; ++i) {
    const float* c = s.BankCoefs(bank, i);
    // A missing section gives -1, which fails the EXPECT_GE of every point because every lower
    // bound is at least 0.
    if (c == nullptr) return -1.0;
    const auto v = [&](int j) { return static_cast<double>(c[j]); };
    h *= (v(0) + v(1) * z1 + v(2) * z1 * z1) / (1.0 + v(3) * z1 + v(4) * z1 * z1);
  }
  return std::abs(h);
}

// Digital frequency that the plain bilinear transform maps the analog f to.
double Mapped(double f, double fs) { return fs / M_PI * std::atan(M_PI * f / fs); }

TEST(ContentAnalyser, FilterBanksHaveTheirDesignedShapes) {
  Analyser a;
  const CQuorSense& s = *a;
  struct Point {
    int bank, first, last;
    double hz, lo, hi;
  } const points[] = {
      {0, 0, 3, 50.0, 0.88, 0.91},        // bank A pass band (1 dB ripple)
      {0, 0, 3, 120.0, 0.0, 0.003},       // bank A stop band
      {0, 0, 3, 500.0, 0.0, 1e-3},        //
      {1, 0, 9, 200.0, 0.93, 0.97},       // bank B pass band
      {1, 0, 9, 50.0, 0.0, 1e-3},         // bank B stop bands
      {1, 0, 9, 1000.0, 0.0, 1e-3},       //
      {2, 0, 2, 1.0, 0.999, 1.001},       // bank C: Butterworth, unity at DC
      {2, 0, 2, 2000.0, 0.7061, 0.7081},  //   -3 dB at its corner
      {2, 0, 2, 4000.0, 0.0, 0.0157},     //   -36 dB an octave up
      {2, 0, 1, 1.0, 1.579e8, 1.580e8},   // the correlation's two sections: w0^2 at DC
  };
  for (const Point& p : points) {
    // Each target frequency goes through Mapped first, so every bound is checked at the digital
    // frequency its analog design frequency lands on.
    const double m = CascadeMagnitude(s, p.bank, p.first, p.last, Mapped(p.hz, kFs), kFs);
    EXPECT_GE(m, p.lo) << "bank " << p.bank << " at " << p.hz;
    EXPECT_LE(m, p.hi) << "bank " << p.bank << " at " << p.hz;
  }
  // Banks 0 to 2 exist and bank B has sections 0 to 9; anything outside those ranges yields
  // nullptr.
  EXPECT_EQ(s.BankCoefs(3, 0), nullptr);
  EXPECT_EQ(s.BankCoefs(1, 10), nullptr);
}

TEST(ContentAnalyser, MonoAfterFiveSecondsOfIdenticalChannels) {
  Analyser a;
  // Independent noises (seeds 1 and 2) first, so the channels have already differed before the
  // identical stretch starts.
  a.Feed(Noise(1.0, 1), Noise(1.0, 2));
  EXPECT_FALSE(a->RenderIsMono());
  const std::vector<float> same = Noise(5.5, 3);
  // The split comes at 4.9 s. The first part feeds 459 whole blocks (about 4.9 s), which is not
  // enough; with the 56 blocks of the rest the identical stretch passes 5 s.
  const std::vector<float> first(same.begin(), same.begin() + static_cast<long>(4.9 * kFs));
  const std::vector<float> rest(same.begin() + static_cast<long>(4.9 * kFs), same.end());
  a.Feed(first, first);
  EXPECT_FALSE(a->RenderIsMono());
  a.Feed(rest, rest);
  EXPECT_TRUE(a->RenderIsMono());
  CQuorSenseInfo info;
  a->GetQuorSenseInfo(info);
  EXPECT_EQ(info.m_RenderIsMono, 1);
  // One block whose channel sums differ ends it.
  a.Feed(Noise(512.0 / kFs, 4), Noise(512.0 / kFs, 5));
  EXPECT_FALSE(a->RenderIsMono());
}

TEST(ContentAnalyser, ChannelsThatNeverDifferAreMonoAtOnce) {
  Analyser a;
  a.FeedSilence(0.1);
  EXPECT_FALSE(a->RenderIsMono());
  const std::vector<float> x = Noise(0.05, 6);
  // 0.05 s is 2400 frames, so 4 blocks are fed. Because the channels never differed, the verdict
  // turns on within them instead of after 5 s.
  a.Feed(x, x);
  EXPECT_TRUE(a->RenderIsMono());
}

TEST(ContentAnalyser, LeadingSilenceChangesNoVerdictAndIsCounted) {
  Analyser a;
  for (int block = 1; block <= 10; ++block) {
    a.FeedSilence(512.0 / kFs);
    // LeadingSilence counts frames, not seconds: after n blocks of 512 zeros it reads 512n.
    EXPECT_FLOAT_EQ(a->LeadingSilence(), 512.0f * static_cast<float>(block));
  }
  EXPECT_FALSE(a->RenderIsMono());
  EXPECT_FALSE(a->RenderIsLowFi());
}

TEST(ContentAnalyser, RestartsOnLongSilencePauseAndToken) {
  Analyser a;
  const std::vector<float> tone = kelto::test::sine(static_cast<std::size_t>(kFs), 200.0, kFs, 0.5);
  a.Feed(tone, Scaled(tone, 0.5f));
  // CallCount rises with each block fed (93 here) and falls back to a small value whenever the
  // analysis restarts.
  ASSERT_GT(a->CallCount(), 90);

  // 1.9 s feeds 178 blocks of zeros, so the count keeps growing past 93 + 178 = 271.
  a.FeedSilence(1.9);
  EXPECT_GT(a->CallCount(), 250);  // two seconds of silence are not yet enough
  // 18 more blocks take the silence past two seconds, and the restart drops the count below 30.
  a.FeedSilence(0.2);
  EXPECT_LT(a->CallCount(), 30);

  a.Feed(tone, Scaled(tone, 0.5f));
  ASSERT_GT(a->CallCount(), 90);
  // Time jumps 0.2 s without any samples, so the next block arrives after a gap and the count
  // restarts at 2.
  a.clock_.now += 0.2;  // a pause between two blocks
  a.Feed(Samples(512.0 / kFs), Samples(512.0 / kFs));
  EXPECT_EQ(a->CallCount(), 2);

  a.Feed(tone, Scaled(tone, 0.5f));
  ASSERT_GT(a->CallCount(), 90);
  // The token changes from 0 to 7, which alone restarts the count.
  a.Feed(Samples(512.0 / kFs), Samples(512.0 / kFs), 512, 7);  // a new token
  EXPECT_EQ(a->CallCount(), 2);
}

TEST(ContentAnalyser, SineHasPeakItsAmplitudeAndEnergyHalfItsSquare) {
  Analyser a;
  constexpr double kAmp = 0.4;
  // 93 * 512 = 47616 frames. A 1 kHz period at 48 kHz is 48 frames, so this is exactly 992 periods
  // and the mean square equals A² / 2 apart from rounding.
  constexpr std::size_t kFrames = 93 * 512;  // whole periods of 1 kHz
  const std::vector<float> tone = kelto::test::sine(kFrames, 1000.0, kFs, kAmp);
  a.Feed(tone, tone);
  EXPECT_NEAR(a->Peak(), kAmp, 1e-4);
  // Energy divided by the frame count must give 0.4² / 2 = 0.08.
  EXPECT_NEAR(a->Energy() / static_cast<double>(kFrames), kAmp * kAmp / 2.0, 1e-6);
}

struct LowFiCase {
  const char* name;
  double leadingSilence;  // seconds of zeros before the content
  bool correlatedTone;    // a 200 Hz tone, right at half the left; else independent noise
  bool expected;
};

class ContentAnalyserLowFi : public ::testing::TestWithParam<LowFiCase> {};

TEST_P(ContentAnalyserLowFi, Verdict) {
  const LowFiCase& c = GetParam();
  Analyser a;
  // Only the third case has leading zeros, 5 s of them. They must turn the otherwise true verdict
  // false.
  if (c.leadingSilence > 0.0) a.FeedSilence(c.leadingSilence);
  std::vector<float> l, r;
  if (c.correlatedTone) {
    l = kelto::test::sine(static_cast<std::size_t>(3 * kFs), 200.0, kFs, 0.5);
    r = Scaled(l, 0.5f);
  } else {
    l = Noise(3.0, 8);
    r = Noise(3.0, 9);
  }
  // Never in the first second of content.
  const auto second = static_cast<long>(kFs) / 512 * 512;
  a.Feed(std::vector<float>(l.begin(), l.begin() + second), std::vector<float>(r.begin(), r.begin() + second));
  EXPECT_FALSE(a->RenderIsLowFi());
  a.Feed(std::vector<float>(l.begin() + second, l.end()), std::vector<float>(r.begin() + second, r.end()));
  EXPECT_EQ(a->RenderIsLowFi(), c.expected);
  CQuorSenseInfo info;
  a->GetQuorSenseInfo(info);
  EXPECT_EQ(info.m_RenderIsLowFi, c.expected ? 1 : 0);
}

// The name generator returns each case's name field, so each case appears under its own name.
INSTANTIATE_TEST_SUITE_P(Cases, ContentAnalyserLowFi,
                         ::testing::Values(LowFiCase{"CorrelatedLowTone", 0.0, true, true},
                                           LowFiCase{"WidebandNoise", 0.0, false, false},
                                           LowFiCase{"ToneAfterLongLeadingSilence", 5.0, true, false}),
                         [](const ::testing::TestParamInfo<LowFiCase>& p) { return std::string(p.param.name); });

TEST(ContentAnalyser, SpectralBandsTellBandLimitedFromWideband) {
  Analyser tone;
  const std::vector<float> t = kelto::test::sine(static_cast<std::size_t>(kFs / 2), 1000.0, kFs, 0.5);
  tone.Feed(t, Scaled(t, 0.7f));
  // 0.5 s is 46 blocks of 512, and more than 40 FFT frames must result.
  EXPECT_GT(tone->FftFrameCount(), 40);
  EXPECT_TRUE(tone->LowBandwidth());
  EXPECT_TRUE(tone->DeepLowBandwidth());

  Analyser noise;
  noise.Feed(Noise(0.5, 10), Noise(0.5, 11));
  EXPECT_FALSE(noise->LowBandwidth());
  EXPECT_FALSE(noise->DeepLowBandwidth());
}

TEST(ContentAnalyser, BlocksLongerThanTheFftSkipIt) {
  Analyser a;
  // 1024-frame blocks are longer than the 512-point FFT at 48 kHz, and no FFT frames are expected.
  // 256-frame blocks then do produce them.
  a.Feed(Noise(0.5, 12), Noise(0.5, 13), 1024);
  EXPECT_EQ(a->FftFrameCount(), 0);
  a.Feed(Noise(0.5, 12), Noise(0.5, 13), 256);
  EXPECT_GT(a->FftFrameCount(), 0);
}

TEST(ContentAnalyser, LeavingBypassRestarts) {
  Analyser a;
  const std::vector<float> x = Noise(0.2, 14);
  a.Feed(x, x);
  ASSERT_TRUE(a->RenderIsMono());
  const int calls = a->CallCount();
  // While bypassed, blocks change neither CallCount nor the mono verdict.
  a->SetByPassValue(true);
  a.Feed(x, x);
  EXPECT_EQ(a->CallCount(), calls);  // the bypass kernel does nothing
  EXPECT_TRUE(a->RenderIsMono());
  a->SetByPassValue(false);
  // Turning bypass off clears the mono verdict before any block is fed. The next block then leaves
  // the count at 2.
  EXPECT_FALSE(a->RenderIsMono());  // at once
  a.Feed(Samples(512.0 / kFs), Samples(512.0 / kFs));
  EXPECT_EQ(a->CallCount(), 2);
}

TEST(ContentAnalyser, BadInputIsHarmless) {
  auto fresh = std::make_unique<CQuorSense>();
  float frame[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  // Process is called on an analyser with no Init and no clock; the only expected effect is a
  // CallCount of 1.
  fresh->Process(frame, 2, 2, 0);  // before Init: nothing
  EXPECT_EQ(fresh->CallCount(), 1);

  Analyser a;
  a.Feed(Noise(0.1, 15), Noise(0.1, 16));
  const int calls = a->CallCount();
  // A null buffer, zero or negative frames, and a one-channel buffer each leave CallCount
  // unchanged.
  a->Process(nullptr, 512, 2, 0);
  a->Process(frame, 0, 2, 0);
  a->Process(frame, -5, 2, 0);
  a->Process(frame, 1, 1, 0);  // a mono buffer has no second channel to read
  EXPECT_EQ(a->CallCount(), calls);

  // Samples that are not numbers do not poison the analysis.
  std::vector<float> bad = Noise(0.2, 17);
  // Every 97th sample is replaced by +inf at even indices and NaN at odd ones, for example 0 →
  // inf, 97 → NaN, 194 → inf.
  for (std::size_t i = 0; i < bad.size(); i += 97) bad[i] = (i % 2) ? kNaN : kInf;
  // The right channel is the negation of the left, so it carries -inf and NaN at the same
  // positions.
  a.Feed(bad, Scaled(bad, -1.0f));
  EXPECT_TRUE(std::isfinite(a->Energy()));
  EXPECT_TRUE(std::isfinite(a->Peak()));
  const std::vector<float> tone = kelto::test::sine(static_cast<std::size_t>(3 * kFs), 200.0, kFs, 0.5);
  // Token 1 restarts the analysis. 3 s of the correlated 200 Hz tone must then still give the
  // lo-fi verdict.
  a.Feed(tone, Scaled(tone, 0.5f), 512, 1);
  EXPECT_TRUE(a->RenderIsLowFi());
}

TEST(ContentAnalyser, ProcessingAllocatesNothing) {
  Analyser a;
  const std::vector<float> x = Noise(0.5, 18);
  const std::vector<float> half = Scaled(x, 0.5f);
  // First feed outside the guard, so any first-use allocation is not counted.
  a.Feed(x, x);
  {
    kelto::test::AllocationGuard guard;
    a.Feed(x, half, 512, 0);
    // 480-frame blocks with token 3 force a restart while the guard is counting.
    a.Feed(x, x, 480, 3);  // a restart on the way
    a->SetByPassValue(true);
    a->SetByPassValue(false);
    // 64-frame blocks after a bypass round trip, still inside the guard.
    a.Feed(x, x, 64, 3);
    EXPECT_EQ(guard.count(), 0u);
  }
}

}  // namespace
