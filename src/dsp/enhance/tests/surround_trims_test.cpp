// The surround output trims: delay lengths and gains against the worked values,
// the delay and gain of every output slot for 8-, 6- and 4-channel frames (in and
// out of place), the setters' group rules, and the stage's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "SurroundTrim.h"
#include "testsupport.h"

namespace {

using Coefs = CMultiTrim::Coefs;

constexpr float kFs = 48000.0f;
// Converts decibels to a linear gain, 10^(dB / 20). For example, Db(-4.3) is about 0.60954 and
// Db(-0.8) is about 0.91201, the worked values used below.
float Db(double dB) { return static_cast<float>(std::pow(10.0, dB * 0.05)); }
// Gains of the default makeups -4.3, -1.9, 0, -0.8, -0.8 dB.
const float kG0 = Db(-4.3), kG1 = Db(-1.9), kG2 = 1.0f, kG3 = Db(-0.8), kG4 = Db(-0.8);

// Each test gets a freshly initialised trim on the heap, at 48 kHz unless another rate is passed.
std::unique_ptr<CMultiTrim> Make(float fs = kFs) {
  auto t = std::make_unique<CMultiTrim>();
  t->Init(fs, kInitFirst);
  return t;
}

// Reads the record that Init and the setters write, through PrepareCoefs. Each call reads it
// again, so a setter's change shows on the next read.
const Coefs& Rec(const CMultiTrim& t) { return *t.PrepareCoefs<Coefs>(); }

void ExpectDelays(const CMultiTrim& t, int d0, int d1, int d2, int d3) {
  EXPECT_EQ(Rec(t).d0, d0);
  EXPECT_EQ(Rec(t).d1, d1);
  EXPECT_EQ(Rec(t).d2, d2);
  EXPECT_EQ(Rec(t).d3, d3);
}

void ExpectGains(const CMultiTrim& t, std::initializer_list<float> gains) {
  int i = 0;
  for (float g : gains) {
    // The tolerance is 1e-6 absolute for gains up to 1 and relative above that, so a boosted gain
    // is judged against its own size.
    EXPECT_NEAR(Rec(t).g[i], g, 1e-6 * static_cast<double>(std::max(1.0f, g))) << "group " << i;
    ++i;
  }
}

TEST(SurroundTrims, WorkedValuesAt48k) {
  auto t = Make();
  // At 48 kHz the four lengths are 696, 288, 840 and 288 frames. At this rate 840 frames is 17.5
  // ms and 288 frames is 6 ms.
  ExpectDelays(*t, 696, 288, 840, 288);
  const float worked[5] = {0.60954f, 0.80353f, 1.0f, 0.91201f, 0.91201f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(Rec(*t).g[i], worked[i], 1e-5) << i;
  // The setters' single-precision lengths agree with Init's.
  t->SetUpmixModeMultiTrim(0);
  EXPECT_EQ(t->UpmixMode(), 0);
  // Switching the upmix mode recomputes the lengths, and they must land on the same frames Init
  // produced.
  ExpectDelays(*t, 696, 288, 840, 288);
  ExpectGains(*t, {kG0, kG1, kG2, kG3, kG4});

  auto t44 = Make(44100.0f);
  // At 44.1 kHz d2 is 771 and d0 is 132 frames shorter, at 639. The two 288-frame offsets drop to
  // 264.
  ExpectDelays(*t44, 771 - 132, 264, 771, 264);
  t44->SetOutputDelays(17, SURR_OUT_DELAY_REAR);
  t44->SetOutputDelays(17, SURR_OUT_DELAY_SIDES);
  // The reinit takes over the 17 ms lengths the setters stored, and its record is the reference
  // for the mode switch below.
  t44->Init(44100.0f, kInitReinit);
  const Coefs fromInit = Rec(*t44);
  t44->SetUpmixModeMultiTrim(1);
  EXPECT_EQ(Rec(*t44).d0, fromInit.d0);
  EXPECT_EQ(Rec(*t44).d2, fromInit.d2);
}

// Impulses of distinct sizes in every slot at frame 0; each output slot must
// carry exactly one non-zero sample, at its delay, scaled by its group gain.
struct SlotExpectation {
  int delay;
  float gain;
};

struct LayoutCase {
  const char* name;
  int channels;
  bool inPlace;
  std::vector<SlotExpectation> slots;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SurroundTrimLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SurroundTrimLayout, EverySlotHasItsDelayAndGroupGain) {
  const LayoutCase& p = GetParam();
  auto t = Make();
  // Slots past the frame start at -7. Any write there, to out or to in when in place, changes that
  // value.
  constexpr float kGuard = -7.0f;
  // 2300 frames reach past the longest arrival at 2112, so every impulse is seen and any sample
  // after it must be zero.
  constexpr int kFrames = 2300;
  const int ch = p.channels;
  std::vector<float> outputs(static_cast<std::size_t>(kFrames * ch));
  for (int f = 0; f < kFrames; ++f) {
    float in[8] = {}, out[8];
    std::fill(std::begin(out), std::end(out), kGuard);
    if (f == 0) {
      // Slot c gets 0.1 (c + 1), so each impulse has its own size and a slot carrying another
      // slot's sample fails the value check.
      for (int c = 0; c < ch; ++c) in[c] = 0.1f * static_cast<float>(c + 1);
    }
    if (p.inPlace) {
      // In place, the tail of in also carries the guard, because process reads and writes the same
      // buffer and the test then copies it into out.
      std::fill(in + ch, in + 8, kGuard);
      t->process(in, in, ch);
      std::copy(in, in + 8, out);
    } else {
      t->process(in, out, ch);
    }
    // ASSERT stops the case at the first frame whose tail was touched.
    for (int c = ch; c < 8; ++c) ASSERT_EQ(out[c], kGuard) << "slot " << c << " beyond the frame was changed";
    for (int c = 0; c < ch; ++c) outputs[static_cast<std::size_t>(f * ch + c)] = out[c];
  }
  for (int c = 0; c < ch; ++c) {
    const SlotExpectation& e = p.slots[static_cast<std::size_t>(c)];
    for (int f = 0; f < kFrames; ++f) {
      const float v = outputs[static_cast<std::size_t>(f * ch + c)];
      // Only frame e.delay may hold the impulse, scaled by the group gain. Every other frame must
      // be exactly zero.
      if (f == e.delay) {
        EXPECT_NEAR(v, 0.1f * static_cast<float>(c + 1) * e.gain, 1e-5) << "slot " << c;
      } else {
        ASSERT_EQ(v, 0.0f) << "slot " << c << " frame " << f;
      }
    }
  }
}

// Side right d2 = 840, side left + d3 = 1128, rear right + d0 = 1824, rear left + d1 = 2112;
// without sides the rear pair is late by d0 = 696 and d0 + d1 = 984.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SurroundTrimLayout,
    ::testing::Values(
        LayoutCase{"Eight", 8, false,
                   {{0, kG0}, {0, kG0}, {0, kG1}, {0, kG2}, {2112, kG3}, {1824, kG3}, {1128, kG4}, {840, kG4}}},
        LayoutCase{"EightInPlace", 8, true,
                   {{0, kG0}, {0, kG0}, {0, kG1}, {0, kG2}, {2112, kG3}, {1824, kG3}, {1128, kG4}, {840, kG4}}},
        LayoutCase{"Six", 6, false, {{0, kG0}, {0, kG0}, {0, kG1}, {0, kG2}, {984, kG3}, {696, kG3}}},
        LayoutCase{"SixInPlace", 6, true, {{0, kG0}, {0, kG0}, {0, kG1}, {0, kG2}, {984, kG3}, {696, kG3}}},
        // Slots 2 and 3 are the rear pair: rear gain and rear delays, not centre and LFE.
        LayoutCase{"Four", 4, false, {{0, kG0}, {0, kG0}, {984, kG3}, {696, kG3}}},
        LayoutCase{"FourInPlace", 4, true, {{0, kG0}, {0, kG0}, {984, kG3}, {696, kG3}}}),
    [](const auto& test) { return std::string(test.param.name); });

// The longest delays the setters allow, at the highest rates: each slot of an
// 8-channel frame arrives at its own delay, the rear pair behind the sides.
TEST(SurroundTrims, LongestDelaysAtHighRatesKeepTheRearBehindTheSides) {
  // At these rates, 100 ms on the sides is 17640 and 19200 frames.
  for (const float fs : {176400.0f, 192000.0f}) {
    SCOPED_TRACE(fs);
    auto t = Make(fs);
    t->SetOutputDelays(100, SURR_OUT_DELAY_REAR);
    t->SetOutputDelays(100, SURR_OUT_DELAY_SIDES);
    t->Init(fs, kInitReinit);  // hands the lengths over
    const Coefs c = Rec(*t);
    // The arrivals form a chain behind the sides. Slot 4 (rear left) waits d2 + d3 + d0 + d1, slot
    // 5 waits d2 + d3 + d0, slot 6 waits d2 + d3, and slot 7 waits d2 alone.
    const int expected[4] = {c.d2 + c.d3 + c.d0 + c.d1, c.d2 + c.d3 + c.d0, c.d2 + c.d3, c.d2};
    EXPECT_EQ(c.d2, static_cast<int>(0.1 * static_cast<double>(fs)));
    // The test requires the whole chain to be shorter than kRingFrames at both rates.
    EXPECT_LT(expected[0], CMultiTrim::kRingFrames);
    int arrival[4] = {-1, -1, -1, -1};
    for (int f = 0; f <= expected[0]; ++f) {
      float in[8] = {}, out[8] = {};
      if (f == 0) std::fill(in + 4, in + 8, 1.0f);
      t->process(in, out, 8);
      for (int s = 0; s < 4; ++s) {
        // Only the first non-zero frame of each slot is recorded. The loop ends at the longest
        // expected arrival.
        if (out[4 + s] != 0.0f && arrival[s] < 0) arrival[s] = f;
      }
    }
    for (int s = 0; s < 4; ++s) EXPECT_EQ(arrival[s], expected[s]) << "slot " << 4 + s;
  }
}

TEST(SurroundTrims, RearDelayBelowThreeMsLeavesOnlyTheSideAndLeftOffsets) {
  auto t = Make();
  t->SetOutputDelays(2, SURR_OUT_DELAY_REAR);
  // A 2 ms rear delay leaves d0 at 0, while d1 keeps its 288 frames. Setting the sides to 0 then
  // clears d2 as well.
  ExpectDelays(*t, 0, 288, 840, 288);
  t->SetOutputDelays(0, SURR_OUT_DELAY_SIDES);
  ExpectDelays(*t, 0, 288, 0, 288);
  // 8 channels: side right now undelayed, rear right d3, rear left d3 + d1.
  float in[8] = {1, 1, 1, 1, 1, 1, 1, 1}, out[8];
  // With ones in every slot at frame 0, slot 7 comes out at once with the side gain, while slots 5
  // and 6 still wait.
  t->process(in, out, 8);
  EXPECT_FLOAT_EQ(out[7], kG4);
  EXPECT_EQ(out[6], 0.0f);
  EXPECT_EQ(out[5], 0.0f);
  const float zero[8] = {};
  for (int f = 1; f <= 576; ++f) {
    t->process(zero, out, 8);
    // After 288 frames d3 has passed, so side left arrives. Rear right arrives with it because d0
    // is 0.
    if (f == 288) {
      EXPECT_FLOAT_EQ(out[6], kG4);
      EXPECT_FLOAT_EQ(out[5], kG3);
    }
    // Rear left adds d1 on top, so it arrives at 288 + 288 = 576.
    if (f == 576) {
      EXPECT_FLOAT_EQ(out[4], kG3);
    }
  }
}

TEST(SurroundTrims, MutesMakeupsAndGlobalGainShapeTheGroupGains) {
  auto t = Make();
  t->SetMutes(true, SURR_OUT_VOL_FRONT);
  ExpectGains(*t, {0.0f, kG1, kG2, kG3, kG4});
  t->SetMutes(false, SURR_OUT_VOL_FRONT);
  ExpectGains(*t, {kG0, kG1, kG2, kG3, kG4});
  t->SetGlobalGain(0.5f);
  // The global gain multiplies every group on top of its makeup.
  ExpectGains(*t, {0.5f * kG0, 0.5f * kG1, 0.5f * kG2, 0.5f * kG3, 0.5f * kG4});
  t->SetMakeupGains(-80.0f, SURR_OUT_VOL_LFE);
  // -80 dB is 1e-4; times the global 0.5 this gives 5e-5 for the LFE group.
  EXPECT_NEAR(Rec(*t).g[2], 0.5e-4, 1e-9);
  t->SetMakeupGains(6.0f, SURR_OUT_VOL_SIDES);
  // +6 dB replaces the sides' -0.8 dB makeup: 0.5 x 10^0.3, about 0.998.
  EXPECT_NEAR(Rec(*t).g[4], 0.5 * std::pow(10.0, 0.3), 1e-5);
  t->SetMutes(true, SURR_OUT_VOL_CENTER);
  EXPECT_EQ(Rec(*t).g[1], 0.0f);

  // Muted slots come out silent.
  float in[8] = {1, 1, 1, 1, 1, 1, 1, 1}, out[8];
  t->process(in, out, 8);
  // In an 8-channel frame slot 2 carries group 1, which is now muted. Slot 0 keeps 0.5 times the
  // front makeup.
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[0], 0.5f * kG0);
}

TEST(SurroundTrims, UnknownGroupsStoreNothingButRewriteTheRecord) {
  auto t = Make();
  Coefs& rec = *t->PrepareCoefs<Coefs>();
  // Filling the record with 42 shows whether the setter writes it back. An unknown group must
  // still leave the derived gains in every group.
  for (float& g : rec.g) g = 42.0f;
  t->SetMakeupGains(3.0f, static_cast<ESurroundOutVolChannel>(7));
  // MakeupDb reads the stored setting of each group, and none of them may have taken the 3 dB.
  for (int i = 0; i < CMultiTrim::kGroups; ++i) EXPECT_NE(t->MakeupDb(i), 3.0f);
  ExpectGains(*t, {kG0, kG1, kG2, kG3, kG4});

  for (float& g : rec.g) g = 42.0f;
  t->SetMutes(true, static_cast<ESurroundOutVolChannel>(-1));
  // OnFactor stays 1 in every group, so the out-of-range value muted nothing.
  for (int i = 0; i < CMultiTrim::kGroups; ++i) EXPECT_EQ(t->OnFactor(i), 1.0f);
  ExpectGains(*t, {kG0, kG1, kG2, kG3, kG4});

  // Group 2 is treated as unknown. Both stored lengths stay at 17.5 ms, and the record's four
  // delays are recomputed from the stored settings, overwriting the 5s.
  rec.d0 = rec.d1 = rec.d2 = rec.d3 = 5;
  t->SetOutputDelays(50, static_cast<ESurroundOutDelaysChannel>(2));
  EXPECT_EQ(t->RearDelayMs(), 17.5f);
  EXPECT_EQ(t->SideDelayMs(), 17.5f);
  ExpectDelays(*t, 696, 288, 840, 288);
}

TEST(SurroundTrims, InitKeepsTheSettingsAndClearsTheRing) {
  auto t = Make();
  // Each setter touches a different setting, so the reinit has to keep all four at once.
  t->SetMakeupGains(-6.0f, SURR_OUT_VOL_REAR);
  t->SetMutes(true, SURR_OUT_VOL_LFE);
  t->SetOutputDelays(10, SURR_OUT_DELAY_SIDES);
  t->SetGlobalGain(2.0f);
  const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  float out[8];
  // 3000 frames of ones fill past the longest delay, so slot 4 is non-zero before the reinit.
  for (int f = 0; f < 3000; ++f) t->process(ones, out, 8);
  EXPECT_NE(out[4], 0.0f);

  t->Init(kFs, kInitReinit);
  // The 10 ms side setting survives as d2 = 480 frames at 48 kHz.
  ExpectDelays(*t, 696, 288, 480, 288);
  // A -6 dB rear makeup with a global gain of 2 gives 2 x 10^-0.3, about 1.002.
  EXPECT_NEAR(Rec(*t).g[3], 2.0 * std::pow(10.0, -0.3), 1e-5);
  EXPECT_EQ(Rec(*t).g[2], 0.0f);
  t->process(ones, out, 8);
  // Every slot from 4 up is delayed (d2 is 480), so right after the reinit they can only be zero
  // if the ring was cleared.
  for (int c = 4; c < 8; ++c) EXPECT_EQ(out[c], 0.0f) << "slot " << c << " still carries audio from before Init";
}

TEST(SurroundTrims, OutOfRangeDelaysAndLayoutsStayInsideTheRingAndFrame) {
  auto t = Make();
  t->SetOutputDelays(std::numeric_limits<int>::max(), SURR_OUT_DELAY_SIDES);
  t->SetOutputDelays(std::numeric_limits<int>::min(), SURR_OUT_DELAY_REAR);
  // The INT_MIN rear setting clamps to 0 frames.
  EXPECT_EQ(Rec(*t).d0, 0);
  EXPECT_EQ(Rec(*t).d2, CMultiTrim::kRingFrames - 1 - 2 * 288);  // the rear left still fits behind it
  const float frame[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // 70000 frames run at the clamped lengths, and the last side slot must stay finite throughout.
  for (int f = 0; f < 70000; ++f) {
    float out[12];
    t->process(frame, out, 8);
    ASSERT_TRUE(std::isfinite(out[7]));
  }
  // Two channels: only the front slots are written.
  float out[12];
  // -1 marks the slots that must stay unwritten.
  std::fill(std::begin(out), std::end(out), -1.0f);
  t->process(frame, out, 2);
  EXPECT_FLOAT_EQ(out[0], kG0);
  for (int c = 2; c < 12; ++c) EXPECT_EQ(out[c], -1.0f);
  // Twelve channels: the front four get their gains, the others pass.
  t->process(frame, out, 12);
  // Slot 3 is the LFE at unity makeup, so an input of 4 comes out as 4 times kG2.
  EXPECT_FLOAT_EQ(out[3], 4.0f * kG2);
  for (int c = 4; c < 12; ++c) EXPECT_EQ(out[c], frame[c]);

  auto bad = std::make_unique<CMultiTrim>();
  // A non-finite rate falls back to the same lengths as 48 kHz.
  bad->Init(std::numeric_limits<float>::infinity(), kInitFirst);
  ExpectDelays(*bad, 696, 288, 840, 288);
}

TEST(SurroundTrims, KernelDoesNotAllocate) {
  auto t = Make();
  const auto noise = kelto::test::whiteNoise(8 * 512, 3, 0.5);
  std::vector<float> out(noise.size());
  // A first pass outside the guard lets any one-time work happen before counting starts.
  for (int f = 0; f < 512; ++f) t->RunKernel(&noise[static_cast<std::size_t>(8 * f)], &out[static_cast<std::size_t>(8 * f)], 8);
  std::size_t allocations = 0;
  {
    // The guard counts heap allocations while it lives, and the second pass must make none.
    kelto::test::AllocationGuard guard;
    for (int f = 0; f < 512; ++f) t->RunKernel(&noise[static_cast<std::size_t>(8 * f)], &out[static_cast<std::size_t>(8 * f)], 8);
    allocations = guard.count();
  }
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
