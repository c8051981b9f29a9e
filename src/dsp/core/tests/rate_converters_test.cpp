/*
 * Tests the IDownSample and IUpSample rate converters against direct double-precision convolutions
 * built from DesignFIRLpf taps. runInBlocks feeds a signal through a converter in randomly sized
 * blocks, so the state carried between calls must reproduce one long convolution. Other tests pin
 * down output frame counts and unit DC gain. They also cover alias rejection at 96 kHz and the
 * IOStream and channel-step forms against the interleaved form. The rest cover refused
 * configurations, re-initialisation and processing without allocation.
 */
#include "fir_design.h"
#include "rate_converters.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using kelto::test::AllocationGuard;
using kelto::test::buffersNear;

// An odd length whose taps - 1 = 128 divides by 2 and 4, the factors most tests use.
constexpr int kTaps = 129;

std::vector<float> lowPass(int taps, double cutoff) {
  std::vector<float> h(static_cast<std::size_t>(taps));
  DesignFIRLpf(taps, cutoff, h.data());
  return h;
}

// Direct convolution, in double: output o sees the window of `taps` inputs
// ending at input o x M, with zeros before the stream starts.
std::vector<float> referenceDecimate(const std::vector<float>& x, int channels, int M, int taps) {
  const std::vector<float> h = lowPass(taps, 0.47 / M);
  const long frames = static_cast<long>(x.size()) / channels;
  std::vector<float> y;
  // Emits ceil(frames / M) outputs: for 2000 frames and M = 3 that is outputs 0 to 666, one more
  // than the converter's 666. Output 0 sees only input 0, weighted by h[128].
  for (long o = 0; o * M < frames; ++o) {
    for (int c = 0; c < channels; ++c) {
      double sum = 0.0;
      for (int j = 0; j < taps; ++j) {
        // j = taps - 1 lands on input o x M; indices below 0 stand for the zeros before the stream
        // starts.
        const long n = o * M - (taps - 1) + j;
        if (n >= 0) {
          sum += static_cast<double>(h[static_cast<std::size_t>(j)]) *
                 static_cast<double>(x[static_cast<std::size_t>(n * channels + c)]);
        }
      }
      y.push_back(static_cast<float>(sum));
    }
  }
  return y;
}

// Zero-stuffing by L, then direct convolution with L x h. When taps - 1 is not
// a multiple of L the phases sit one output sample early.
std::vector<float> referenceInterpolate(const std::vector<float>& x, int channels, int L, int taps) {
  const std::vector<float> h = lowPass(taps, 0.49 / L);
  const long frames = static_cast<long>(x.size()) / channels;
  // window is ceil((taps - 1) / L) + 1 input frames, and shift is zero or negative. With L = 2,
  // 129 taps give window 65 and shift 0, while 128 taps give window 65 and shift -1.
  const long window = (taps - 1 + L - 1) / L + 1;
  const long shift = (taps - 1) - L * (window - 1);
  std::vector<float> y;
  for (long m = 0; m < frames * L; ++m) {
    for (int c = 0; c < channels; ++c) {
      double sum = 0.0;
      for (int j = 0; j < taps; ++j) {
        const long i = m + shift - j;
        // Only positions that are multiples of L hold a real input and contribute; the factor L
        // restores the level that the stuffed zeros remove.
        if (i >= 0 && i % L == 0) {
          sum += static_cast<double>(L) * static_cast<double>(h[static_cast<std::size_t>(j)]) *
                 static_cast<double>(x[static_cast<std::size_t>((i / L) * channels + c)]);
        }
      }
      y.push_back(static_cast<float>(sum));
    }
  }
  return y;
}

// Feeds x through `process` in blocks whose sizes come from a seeded generator
// (including empty blocks), collecting the output.
template <typename Process>
std::vector<float> runInBlocks(const std::vector<float>& x, int channels, int maxChunk, int outPerIn, Process process) {
  // A fixed seed makes every block split reproducible.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> size(0, maxChunk);
  const int frames = static_cast<int>(x.size()) / channels;
  std::vector<float> y;
  // Room for the output of maxChunk + 1 input frames, outPerIn frames each.
  std::vector<float> out(static_cast<std::size_t>((maxChunk + 1) * outPerIn * channels));
  for (int f = 0; f < frames;) {
    // Block sizes run from 0 to maxChunk and are cut to the frames left, so empty blocks are fed
    // as well.
    const int n = std::min(size(rng), frames - f);
    // Starting at -1 makes a call that never sets produced fail the check below.
    int produced = -1;
    process(x.data() + static_cast<std::ptrdiff_t>(f) * channels, n, out.data(), &produced);
    EXPECT_GE(produced, 0);
    y.insert(y.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced) * channels);
    f += n;
  }
  return y;
}

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

TEST(RateConverters, OutputFrameCounts) {
  struct Case {
    const char* name;
    bool down;
    int factor;
    std::vector<int> calls;
    std::vector<int> expected;
  };
  // Down by 3 with blocks 2, 2, 2, 5 gives running totals 2, 4, 6, 11, whose floors over 3 are 0,
  // 1, 2, 3. The calls therefore yield 0, 1, 1, 1. Down by 2 with 3 then 1 carries one frame into
  // the second call. Up-sampling yields each block times L.
  const Case cases[] = {
      {"down 2, full block", true, 2, {256}, {128}},
      {"down 4, full block", true, 4, {256}, {64}},
      {"down 2, remainder carries", true, 2, {3, 1}, {1, 1}},
      {"down 3, remainder carries", true, 3, {2, 2, 2, 5}, {0, 1, 1, 1}},
      {"down, empty and negative blocks", true, 2, {0, -4}, {0, 0}},
      {"up 2", false, 2, {128}, {256}},
      {"up 4, odd blocks", false, 4, {1, 3, 0}, {4, 12, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IDownSample down;
    IUpSample up;
    // Only the converter under test is initialised; the other stays empty.
    ASSERT_TRUE(c.down ? down.Init(c.factor, 256, kTaps, 2) : up.Init(c.factor, 256, kTaps, 2));
    std::vector<float> in(512, 0.5f);
    std::vector<float> out(4096);
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      int produced = -1;
      if (c.down) {
        down.DownSample(in.data(), c.calls[i], out.data(), &produced, 1);
      } else {
        up.UpSample(in.data(), c.calls[i], out.data(), &produced, 1);
      }
      EXPECT_EQ(produced, c.expected[i]) << "call " << i;
    }
  }
}

struct DecimatorCase {
  int M;
  int channels;
  int maxBlock;
  int maxChunk;
};

class DecimatorMatchesConvolution : public ::testing::TestWithParam<DecimatorCase> {};

TEST_P(DecimatorMatchesConvolution, AnyBlockSplit) {
  const DecimatorCase c = GetParam();
  const std::vector<float> x = kelto::test::whiteNoise(static_cast<std::size_t>(2000 * c.channels), 11u);
  IDownSample down;
  ASSERT_TRUE(down.Init(c.M, c.maxBlock, kTaps, c.channels));
  const std::vector<float> y = runInBlocks(x, c.channels, c.maxChunk, 1, [&](const float* in, int n, float* out, int* produced) {
    down.DownSample(in, n, out, produced, 1);
  });
  const std::vector<float> expected = referenceDecimate(x, c.channels, c.M, kTaps);
  // The reference also emits the output of the last, still incomplete step.
  ASSERT_EQ(y.size() / static_cast<std::size_t>(c.channels), 2000u / static_cast<std::size_t>(c.M));
  EXPECT_TRUE(buffersNear(y, std::span(expected).first(y.size()), 1e-6));
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, DecimatorMatchesConvolution,
    ::testing::Values(DecimatorCase{2, 2, 256, 300},   // chunks longer than the ring
                      DecimatorCase{4, 2, 256, 64}, DecimatorCase{1, 1, 256, 17}, DecimatorCase{3, 3, 512, 1000},
                      DecimatorCase{2, 2, 16, 40},     // short maximum block: the ring still holds a window
                      DecimatorCase{4, 1, 1, 5},
                      DecimatorCase{127, 1, 256, 900}  // the longest step that fits beside the window
                      ));

struct InterpolatorCase {
  int L;
  int taps;
  int channels;
  int maxBlock;
  int maxChunk;
};

class InterpolatorMatchesConvolution : public ::testing::TestWithParam<InterpolatorCase> {};

TEST_P(InterpolatorMatchesConvolution, AnyBlockSplit) {
  const InterpolatorCase c = GetParam();
  const std::vector<float> x = kelto::test::whiteNoise(static_cast<std::size_t>(700 * c.channels), 12u);
  IUpSample up;
  ASSERT_TRUE(up.Init(c.L, c.maxBlock, c.taps, c.channels));
  const std::vector<float> y = runInBlocks(x, c.channels, c.maxChunk, c.L, [&](const float* in, int n, float* out, int* produced) {
    up.UpSample(in, n, out, produced, 1);
  });
  const std::vector<float> expected = referenceInterpolate(x, c.channels, c.L, c.taps);
  // Every input frame yields L output frames, so the lengths match exactly.
  ASSERT_EQ(y.size(), expected.size());
  EXPECT_TRUE(buffersNear(y, expected, 2e-6));
}

INSTANTIATE_TEST_SUITE_P(Configurations, InterpolatorMatchesConvolution,
                         ::testing::Values(InterpolatorCase{2, 129, 2, 256, 300}, InterpolatorCase{4, 129, 2, 256, 50},
                                           InterpolatorCase{3, 129, 1, 64, 90}, InterpolatorCase{1, 129, 2, 256, 20},
                                           // taps - 1 not a multiple of L: the phases need one more sample
                                           InterpolatorCase{2, 128, 2, 256, 100}, InterpolatorCase{3, 32, 3, 8, 30}));

// With M = 1 every input gives an output, so an impulse returns the taps of the 0.47 design.
TEST(RateConverters, ImpulseThroughDecimatorByOneGivesTheTaps) {
  IDownSample down(1, 256, kTaps, 1);
  std::vector<float> in = kelto::test::impulse(kTaps);
  std::vector<float> out(kTaps);
  int produced = 0;
  down.DownSample(in.data(), kTaps, out.data(), &produced, 1);
  ASSERT_EQ(produced, kTaps);
  EXPECT_TRUE(buffersNear(out, lowPass(kTaps, 0.47), 1e-8));
}

TEST(RateConverters, ConstantInputPassesAtUnitGainOnceHistoryIsFull) {
  for (const int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    const std::vector<float> in = constant(2 * 1024, 0.75f);
    IDownSample down(factor, 256, kTaps, 2);
    std::vector<float> out(2 * 1024);
    int produced = 0;
    down.DownSample(in.data(), 1024, out.data(), &produced, 1);
    // From output (taps - 1) / M on every window lies inside the signal.
    const std::size_t settled = 2 * static_cast<std::size_t>((kTaps - 1 + factor - 1) / factor);
    EXPECT_TRUE(buffersNear(std::span(out).subspan(settled, 2 * static_cast<std::size_t>(produced) - settled),
                            constant(2 * static_cast<std::size_t>(produced) - settled, 0.75f), 1e-6));

    IUpSample up(factor, 256, kTaps, 2);
    std::vector<float> upOut(2 * 1024 * static_cast<std::size_t>(factor));
    up.UpSample(in.data(), 1024, upOut.data(), &produced, 1);
    // The interpolator is checked from output frame 129 on, 2 x 129 floats.
    const std::size_t upSettled = 2 * static_cast<std::size_t>(kTaps);
    EXPECT_TRUE(buffersNear(std::span(upOut).subspan(upSettled, 2 * static_cast<std::size_t>(produced) - upSettled),
                            constant(2 * static_cast<std::size_t>(produced) - upSettled, 0.75f), 1e-5));
  }
}

// Halving 96 kHz: the pass band keeps its level, a tone above the new Nyquist
// (that would alias to 18 kHz) is suppressed.
TEST(RateConverters, DecimatorByTwoAt96kKeepsPassBandAndRejectsAliases) {
  constexpr double fs = 96000.0;
  // 19200 frames are 75 blocks of 256 and 0.2 s at 96 kHz, giving 9600 frames at 48 kHz.
  constexpr std::size_t inFrames = 19200;
  struct Tone {
    double hz;
    double minDb;
    double maxDb;
  };
  for (const Tone t : {Tone{1000.0, -0.05, 0.05}, Tone{30000.0, -400.0, -100.0}}) {
    SCOPED_TRACE(t.hz);
    const std::vector<float> mono = kelto::test::sine(inFrames, t.hz, fs, 0.5);
    const std::vector<float> in = kelto::test::interleave({mono, mono});
    IDownSample down(2, 256, kTaps, 2);
    std::vector<float> y;
    std::vector<float> out(2 * 128);
    for (std::size_t f = 0; f < inFrames; f += 256) {
      int produced = 0;
      down.DownSample(in.data() + 2 * f, 256, out.data(), &produced, 1);
      y.insert(y.end(), out.begin(), out.begin() + 2 * produced);
    }
    for (std::size_t c = 0; c < 2; ++c) {
      const std::vector<float> ch = kelto::test::channelOf(y, 2, c);
      // Skip the filter's start; 4800 samples at 48 kHz are whole periods of both tones.
      const std::span<const float> steady = std::span(ch).subspan(4000, 4800);
      // Level relative to the input sine's RMS, 0.5 / √2. 1 kHz must stay within ±0.05 dB, and 30
      // kHz must be at least 100 dB down.
      const double levelDb = kelto::test::toDb(kelto::test::rms(steady) / (0.5 / std::sqrt(2.0)));
      EXPECT_GE(levelDb, t.minDb);
      EXPECT_LE(levelDb, t.maxDb);
    }
  }
}

TEST(RateConverters, DownThenUpKeepsDc) {
  IDownSample down(2, 256, kTaps, 2);
  IUpSample up(2, 256, kTaps, 2);
  const std::vector<float> in = constant(2 * 256, 1.0f);
  std::vector<float> mid(2 * 128), out(2 * 256);
  // Each block of 256 frames becomes 128 and then 256 again. Blocks 0 and 1 are skipped as
  // start-up of the two filters.
  for (int block = 0; block < 8; ++block) {
    int midFrames = 0, outFrames = 0;
    down.DownSample(in.data(), 256, mid.data(), &midFrames, 1);
    up.UpSample(mid.data(), midFrames, out.data(), &outFrames, 1);
    ASSERT_EQ(outFrames, 256);
    if (block >= 2) {
      EXPECT_TRUE(buffersNear(out, in, 1e-5)) << "block " << block;
    }
  }
}

TEST(RateConverters, StreamFormMatchesInterleavedForm) {
  constexpr int frames = 600;
  const std::vector<float> x = kelto::test::whiteNoise(2 * frames, 21u);
  // Per-channel copies with a stride of 3.
  std::vector<float> left(3 * frames), right(3 * frames);
  for (int f = 0; f < frames; ++f) {
    left[static_cast<std::size_t>(3 * f)] = x[static_cast<std::size_t>(2 * f)];
    right[static_cast<std::size_t>(3 * f)] = x[static_cast<std::size_t>(2 * f + 1)];
  }
  for (const int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    IDownSample d1(factor, 256, kTaps, 2), d2(factor, 256, kTaps, 2);
    IUpSample u1(factor, 256, kTaps, 2), u2(factor, 256, kTaps, 2);

    std::vector<float> interleaved(2 * frames * static_cast<std::size_t>(factor));
    std::vector<float> outL(frames * static_cast<std::size_t>(factor)), outR(outL.size());
    // IOStream pairs a base pointer with a stride in floats: the inputs read every third float and
    // the outputs are packed.
    IOStream in[2] = {{left.data(), 3}, {right.data(), 3}};
    IOStream out[2] = {{outL.data(), 1}, {outR.data(), 1}};
    int n1 = 0, n2 = 0;

    d1.DownSample(x.data(), frames, interleaved.data(), &n1, 1);
    d2.DownSample(in, frames, out, &n2);
    ASSERT_EQ(n1, n2);
    std::span<const float> produced(interleaved.data(), 2 * static_cast<std::size_t>(n1));
    // The two forms must match bit for bit.
    EXPECT_TRUE(buffersNear(std::span(outL).first(static_cast<std::size_t>(n2)), kelto::test::channelOf(produced, 2, 0), 0.0));
    EXPECT_TRUE(buffersNear(std::span(outR).first(static_cast<std::size_t>(n2)), kelto::test::channelOf(produced, 2, 1), 0.0));

    u1.UpSample(x.data(), frames, interleaved.data(), &n1, 1);
    u2.UpSample(in, frames, out, &n2);
    ASSERT_EQ(n1, n2);
    produced = std::span<const float>(interleaved.data(), 2 * static_cast<std::size_t>(n1));
    EXPECT_TRUE(buffersNear(outL, kelto::test::channelOf(produced, 2, 0), 0.0));
    EXPECT_TRUE(buffersNear(outR, kelto::test::channelOf(produced, 2, 1), 0.0));
  }
}

// With a channel step s each frame is channels x s floats: channel c is read at
// c x s and its result fills s slots.
TEST(RateConverters, ChannelStepReadsAndRepeatsPerChannelSlots) {
  constexpr int frames = 256;
  const std::vector<float> x = kelto::test::whiteNoise(2 * frames, 5u);
  // Channel 0 sits in slot 0 and channel 1 in slot 2 of each four-float frame. The 99s in slots 1
  // and 3 would change the result if they were read.
  std::vector<float> wide(4 * frames, 99.0f);
  for (int f = 0; f < frames; ++f) {
    wide[static_cast<std::size_t>(4 * f)] = x[static_cast<std::size_t>(2 * f)];
    wide[static_cast<std::size_t>(4 * f + 2)] = x[static_cast<std::size_t>(2 * f + 1)];
  }
  IDownSample plainDown(2, 256, kTaps, 2), steppedDown(2, 256, kTaps, 2);
  IUpSample plainUp(2, 256, kTaps, 2), steppedUp(2, 256, kTaps, 2);
  std::vector<float> plain(4 * frames), stepped(8 * frames);
  int n1 = 0, n2 = 0;

  plainDown.DownSample(x.data(), frames, plain.data(), &n1, 1);
  steppedDown.DownSample(wide.data(), frames, stepped.data(), &n2, 2);
  ASSERT_EQ(n1, n2);
  // Each plain output value appears twice in the stepped output, once in each slot of its channel.
  for (int i = 0; i < 2 * n1; ++i) {
    ASSERT_EQ(stepped[static_cast<std::size_t>(2 * i)], plain[static_cast<std::size_t>(i)]) << i;
    ASSERT_EQ(stepped[static_cast<std::size_t>(2 * i + 1)], plain[static_cast<std::size_t>(i)]) << i;
  }

  plainUp.UpSample(x.data(), frames, plain.data(), &n1, 1);
  steppedUp.UpSample(wide.data(), frames, stepped.data(), &n2, 2);
  ASSERT_EQ(n1, n2);
  for (int i = 0; i < 2 * n1; ++i) {
    ASSERT_EQ(stepped[static_cast<std::size_t>(2 * i)], plain[static_cast<std::size_t>(i)]) << i;
    ASSERT_EQ(stepped[static_cast<std::size_t>(2 * i + 1)], plain[static_cast<std::size_t>(i)]) << i;
  }
}

TEST(RateConverters, RefusedConfigurationsLeaveAnEmptyConverter) {
  struct Case {
    const char* why;
    int factor;
    int maxBlock;
    int taps;
    int channels;
    bool down;
  };
  // A step of 128 with 129 taps is refused, while 127 is accepted in the parameterised cases. The
  // other cases are zero or negative counts and a ring beyond the size limit.
  const Case cases[] = {
      {"decimation step does not fit beside the window", 128, 256, kTaps, 2, true},
      {"decimation longer than the ring", 1000, 256, kTaps, 2, true},
      {"zero factor", 0, 256, kTaps, 2, true},
      {"negative block", 2, -1, kTaps, 2, true},
      {"no taps", 2, 256, 0, 2, true},
      {"no channels", 2, 256, kTaps, 0, true},
      {"ring beyond the size limit", 2, 1 << 30, kTaps, 2, true},
      {"zero interpolation factor", 0, 256, kTaps, 2, false},
      {"no interpolation channels", 2, 256, kTaps, -3, false},
  };
  std::vector<float> in(4096, 1.0f), out(4096, 7.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    IDownSample down(2, 256, kTaps, 2);  // a working converter first: the refusal must clear it
    IUpSample up(2, 256, kTaps, 2);
    int produced = -1;
    if (c.down) {
      EXPECT_FALSE(down.Init(c.factor, c.maxBlock, c.taps, c.channels));
      // A refused Init leaves no channels, and processing then produces 0 frames without touching
      // the 7s.
      EXPECT_EQ(down.Channels(), 0);
      down.DownSample(in.data(), 256, out.data(), &produced, 1);
    } else {
      EXPECT_FALSE(up.Init(c.factor, c.maxBlock, c.taps, c.channels));
      EXPECT_EQ(up.Channels(), 0);
      up.UpSample(in.data(), 256, out.data(), &produced, 1);
    }
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(out[0], 7.0f);
  }
}

TEST(RateConverters, EmptyConvertersProduceNothing) {
  // Default-constructed converters have no channels and produce nothing.
  IDownSample down;
  IUpSample up;
  std::vector<float> in(64, 1.0f), out(256, 7.0f);
  int produced = -1;
  down.DownSample(in.data(), 32, out.data(), &produced, 1);
  EXPECT_EQ(produced, 0);
  produced = -1;
  up.UpSample(in.data(), 32, out.data(), &produced, 1);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(out[0], 7.0f);
}

TEST(RateConverters, InitAgainRestartsFromSilence) {
  const std::vector<float> x = kelto::test::whiteNoise(2 * 300, 8u);
  IDownSample reused(2, 256, kTaps, 2), fresh(2, 256, kTaps, 2);
  IUpSample reusedUp(2, 256, kTaps, 2), freshUp(2, 256, kTaps, 2);
  std::vector<float> a(2 * 600), b(2 * 600);
  int n = 0;
  reused.DownSample(x.data(), 300, a.data(), &n, 1);
  reusedUp.UpSample(x.data(), 300, a.data(), &n, 1);
  // Init on a converter that already holds history must restart it, so its output matches a fresh
  // converter's.
  ASSERT_TRUE(reused.Init(2, 256, kTaps, 2));
  ASSERT_TRUE(reusedUp.Init(2, 256, kTaps, 2));

  reused.DownSample(x.data(), 300, a.data(), &n, 1);
  fresh.DownSample(x.data(), 300, b.data(), &n, 1);
  // 300 frames down by 2 give 150 output frames, so only those are compared. The up-sampler fills
  // all 600 frames of both buffers.
  EXPECT_TRUE(buffersNear(std::span(a).first(2 * 150), std::span(b).first(2 * 150), 0.0));
  reusedUp.UpSample(x.data(), 300, a.data(), &n, 1);
  freshUp.UpSample(x.data(), 300, b.data(), &n, 1);
  EXPECT_TRUE(buffersNear(a, b, 0.0));
}

TEST(RateConverters, ProcessingDoesNotAllocate) {
  const std::vector<float> x = kelto::test::whiteNoise(2 * 256, 2u);
  IDownSample down(2, 256, kTaps, 2);
  IUpSample up(2, 256, kTaps, 2);
  std::vector<float> mid(2 * 128), out(2 * 256);
  // Stream views over the interleaved buffers, one per channel, each with stride 2.
  IOStream in[2] = {{mid.data(), 2}, {mid.data() + 1, 2}};
  IOStream streamOut[2] = {{out.data(), 2}, {out.data() + 1, 2}};
  int n = 0;
  // One decimating call runs before the guard so that only repeated processing is counted.
  down.DownSample(x.data(), 256, mid.data(), &n, 1);
  AllocationGuard guard;
  for (int block = 0; block < 4; ++block) {
    down.DownSample(x.data(), 256, mid.data(), &n, 1);
    up.UpSample(mid.data(), n, out.data(), &n, 1);
    up.UpSample(in, 64, streamOut, &n);
    down.DownSample(in, 128, streamOut, &n);
  }
  EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
