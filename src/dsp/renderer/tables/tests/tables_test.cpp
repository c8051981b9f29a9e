// Properties of the renderer's constant tables that the renderer relies on.
#include "RendererTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <vector>

namespace {

// The sizes follow from the declared shapes, so a changed dimension or record layout fails the
// build rather than a test: 55 rooms × 64 records × 20 bytes = 70400, 10 outlines × 16 vertices ×
// 3 floats × 4 bytes = 1920, and 180 × 89 × 17 floats × 4 bytes = 1089360.
static_assert(sizeof(SpatialConfigurationsStereo) == 70400);
static_assert(sizeof(RoomPolygonCoordinates) == 1920);
static_assert(sizeof(PinnaModelParams3DSerial) == 1089360);
static_assert(sizeof(m_OptimizedEQCompensationCoefs) == 6 * 12 * 5 * sizeof(float));

// Compares field by field with exact float equality; the tables are constants, so any rounding
// difference is a real change, and each mismatch names its field.
void ExpectRecordEq(const RoomRecord& actual, const RoomRecord& expected) {
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.distance, expected.distance);
  EXPECT_EQ(actual.lateral, expected.lateral);
  EXPECT_EQ(actual.polar, expected.polar);
  EXPECT_EQ(actual.input, expected.input);
}

// A travel time of 4.37317801 ms times 0.34300002 m/ms gives the 1.5 m speaker distance; the input
// field picks input 0 for the left speaker and input 1 for the right.
constexpr RoomRecord kLeftSpeaker{0, 4.37317801f, -30, 0, 0};
constexpr RoomRecord kRightSpeaker{0, 4.37317801f, 30, 0, 1};

// ---- direct layouts --------------------------------------------------------

TEST(DirectLayouts, StereoPairIsOneAndAHalfMetresAtThirtyDegrees) {
  ExpectRecordEq(DirectSourceConfiguration[0], kLeftSpeaker);
  ExpectRecordEq(DirectSourceConfiguration[1], kRightSpeaker);
  // Converts travel time to metres the way the record's comment gives it; 1e-6 allows only float
  // rounding.
  EXPECT_NEAR(DirectSourceConfiguration[0].distance * 0.34300002f, 1.5f, 1e-6f);
}

TEST(DirectLayouts, SurroundLanesFollowTheirSlots) {
  // Indexed by lane L, C, R, Ls, Rs, LFE, Lb, Rb, while the input field holds the channel slot, so
  // lane 1 (C) reads slot 2 and lane 5 (LFE) reads slot 3.
  const RoomRecord expected[8] = {
      {0, 4.37317801f, -30, 0, 0},  {0, 4.37317801f, 0, 0, 2},    {0, 4.37317801f, 30, 0, 1},
      {0, 4.37317801f, -70, 180, 4}, {0, 4.37317801f, 70, 180, 5}, {0, 4.37317801f, 0, 0, 3},
      {0, 4.37317801f, -90, 0, 6},  {0, 4.37317801f, 90, 0, 7},
  };
  for (int lane = 0; lane < 8; ++lane) {
    SCOPED_TRACE(lane);
    ExpectRecordEq(DirectSourceConfigurationSurround[lane], expected[lane]);
  }
}

// ---- rooms -----------------------------------------------------------------

TEST(SpatialConfigurations, EveryRoomStartsWithTheStereoPair) {
  // Records 0 and 1 of every room must equal DirectSourceConfiguration exactly, since the stereo
  // rooms begin with that same direct pair.
  for (int room = 0; room < kSpatialConfigRooms; ++room) {
    SCOPED_TRACE(room);
    ExpectRecordEq(SpatialConfigurationsStereo[room][0], kLeftSpeaker);
    ExpectRecordEq(SpatialConfigurationsStereo[room][1], kRightSpeaker);
  }
}

// Records 2..63 are the 62 reflections of each room; they must be split 31 per input and sorted by
// travel time.
TEST(SpatialConfigurations, ReflectionsAreSortedValidAndFedEquallyFromBothInputs) {
  for (int room = 0; room < kSpatialConfigRooms; ++room) {
    SCOPED_TRACE(room);
    int perInput[2] = {0, 0};
    for (int k = 2; k < kSpatialConfigRecords; ++k) {
      const RoomRecord& r = SpatialConfigurationsStereo[room][k];
      SCOPED_TRACE(k);
      // Only 1, 2 or 3 bounces occur in the stored reflections, although the renderer would clamp
      // larger values to 3.
      EXPECT_TRUE(r.type == 1.0f || r.type == 2.0f || r.type == 3.0f) << r.type;
      EXPECT_TRUE(r.input == 0.0f || r.input == 1.0f) << r.input;
      EXPECT_TRUE(std::isfinite(r.distance) && std::isfinite(r.lateral) && std::isfinite(r.polar));
      EXPECT_GE(r.lateral, -90.0f);
      EXPECT_LE(r.lateral, 90.0f);
      EXPECT_GE(r.polar, -180.0f);
      EXPECT_LE(r.polar, 180.0f);
      // Equal distances are allowed; only a decrease breaks the increasing-distance order.
      if (k > 2) {
        EXPECT_GE(r.distance, SpatialConfigurationsStereo[room][k - 1].distance);
      }
      ++perInput[r.input == 0.0f ? 0 : 1];
    }
    EXPECT_EQ(perInput[0], 31);
    EXPECT_EQ(perInput[1], 31);
  }
}

// Bounds the first reflection to 11..18.7 ms and the last to 30.3..169 ms across all rooms.
TEST(SpatialConfigurations, FirstAndLastReflectionSpanTheRoomSizes) {
  float minFirst = 1e9f, maxFirst = 0.0f, minLast = 1e9f, maxLast = 0.0f;
  for (int room = 0; room < kSpatialConfigRooms; ++room) {
    SCOPED_TRACE(room);
    const float first = SpatialConfigurationsStereo[room][2].distance;
    const float last = SpatialConfigurationsStereo[room][kSpatialConfigRecords - 1].distance;
    EXPECT_GE(first, 11.0f);
    EXPECT_LE(first, 18.7f);
    EXPECT_GE(last, 30.3f);
    EXPECT_LE(last, 169.0f);
    minFirst = std::min(minFirst, first);
    maxFirst = std::max(maxFirst, first);
    minLast = std::min(minLast, last);
    maxLast = std::max(maxLast, last);
  }
  // Some room meets each limit: within 0.05 ms of the three short limits, and
  // within 0.5 ms of 169 ms. A table scaled too far inside the range passes the
  // bounds above but no longer spans the delays the rooms are meant to cover.
  EXPECT_LT(minFirst, 11.05f);
  EXPECT_GT(maxFirst, 18.65f);
  EXPECT_LT(minLast, 30.35f);
  EXPECT_GT(maxLast, 168.5f);
}

TEST(SpatialConfigurations, TypeCountsOverAllRooms) {
  // Index 0 counts direct speakers: 55 rooms × 2 gives 110. The other three sum to 376 + 1016 +
  // 2018 = 3410 = 55 × 62 reflections.
  int count[4] = {0, 0, 0, 0};
  for (const auto& room : SpatialConfigurationsStereo) {
    for (const RoomRecord& r : room) {
      // ASSERT stops before the cast below can index past count[3] or before count[0].
      ASSERT_GE(r.type, 0.0f);
      ASSERT_LE(r.type, 3.0f);
      ++count[static_cast<int>(r.type)];
    }
  }
  EXPECT_EQ(count[0], 110);
  EXPECT_EQ(count[1], 376);
  EXPECT_EQ(count[2], 1016);
  EXPECT_EQ(count[3], 2018);
}

// ---- room outline ----------------------------------------------------------

TEST(RoomOutline, AllEntriesHoldTheSameTwoLevelOutline) {
  // The eight {x, y} vertices of one level; vertex v and v + 8 share them, the lower level at z =
  // 20 and the upper at z = 40.
  const float outline[8][2] = {{-27.5834f, -0.89406f}, {-27.5834f, -27.5834f}, {27.4509f, -27.5834f},
                               {27.4692f, -2.73652f},  {27.4509f, 7.4505f},    {27.5834f, 27.5172f},
                               {-27.6496f, 27.4509f},  {-27.5172f, 11.0267f}};
  for (int e = 0; e < kRoomOutlines; ++e) {
    for (int v = 0; v < kRoomOutlineVertices; ++v) {
      SCOPED_TRACE(testing::Message() << "entry " << e << " vertex " << v);
      EXPECT_EQ(RoomPolygonCoordinates[e][v][0], outline[v % 8][0]);
      EXPECT_EQ(RoomPolygonCoordinates[e][v][1], outline[v % 8][1]);
      EXPECT_EQ(RoomPolygonCoordinates[e][v][2], v < 8 ? 20.0f : 40.0f);
    }
  }
}

// ---- pinna grid ------------------------------------------------------------

;

TEST(PinnaGrid, EveryRecordStaysInItsRanges) {
  // Each of the three sections has its own centre-frequency band, indexed by section j.
  const float freqLow[3] = {502.0f, 6000.0f, 10000.0f};
  const float freqHigh[3] = {5984.0f, 9993.0f, 18997.0f};
  for (int a = 0; a < kPinnaAzimuths; ++a) {
    for (int z = 0; z < kPinnaZeniths; ++z) {
      const float* r = PinnaModelParams3DSerial[a][z];
      SCOPED_TRACE(testing::Message() << "a " << a << " z " << z);
      for (int j = 0; j < 3; ++j) {
        const float* s = r + 5 * j;
        ASSERT_GE(s[0], freqLow[j]);
        ASSERT_LE(s[0], freqHigh[j]);
        // Q within 0.09..5; the DC gain of every section is exactly 1, and the centre and high
        // gains lie within 0.316..3.163 (linear).
        ASSERT_GE(s[1], 0.09f);
        ASSERT_LE(s[1], 5.0f);
        ASSERT_EQ(s[2], 1.0f);
        for (int g = 3; g < 5; ++g) {
          ASSERT_GE(s[g], 0.316f);
          ASSERT_LE(s[g], 3.163f);
        }
      }
      // Values 15 and 16 are the two unused zeros after the three five-value sections.
      ASSERT_EQ(r[15], 0.0f);
      ASSERT_EQ(r[16], 0.0f);
    }
  }
}

// The renderer interpolates between neighbouring records and wraps the
// azimuth, so no step between neighbours (the wrap included) may jump.
TEST(PinnaGrid, NeighbouringRecordsDifferLittleAcrossTheWrap) {
  // Collects the worst absolute log ratio between any value and its azimuth or zenith neighbour; a
  // limit of log(1.15) means no step exceeds about a 15 % change either way.
  double worst = 0.0;
  for (int a = 0; a < kPinnaAzimuths; ++a) {
    // The modulo pairs azimuth 179 with azimuth 0, so the wrap step is checked like any other.
    const int next = (a + 1) % kPinnaAzimuths;
    for (int z = 0; z < kPinnaZeniths; ++z) {
      // Only the 15 section values; the two trailing zeros would give log(0/0).
      for (int k = 0; k < 15; ++k) {
        const double here = PinnaModelParams3DSerial[a][z][k];
        const double across = PinnaModelParams3DSerial[next][z][k];
        worst = std::max(worst, std::fabs(std::log(across / here)));
        // Zenith does not wrap, so the last row has no neighbour below.
        if (z + 1 < kPinnaZeniths) {
          const double below = PinnaModelParams3DSerial[a][z + 1][k];
          worst = std::max(worst, std::fabs(std::log(below / here)));
        }
      }
    }
  }
  EXPECT_LT(worst, std::log(1.15));
}

// Records of the first zenith row all lie within 1.54 degrees of straight up,
// so they must describe nearly the same direction whatever their azimuth.
TEST(PinnaGrid, RowNearThePoleIsAlmostTheSameEverywhere) {
  for (int a = 0; a < kPinnaAzimuths; ++a) {
    for (int k = 0; k < 15; ++k) {
      const double here = PinnaModelParams3DSerial[a][0][k];
      const double reference = PinnaModelParams3DSerial[0][0][k];
      // Compares against azimuth 0 of the same row, allowing 5 % either way.
      EXPECT_NEAR(here / reference, 1.0, 0.05) << "a " << a << " value " << k;
    }
  }
}

// ---- fixed filter data -----------------------------------------------------

TEST(FilterTables, GainSmoothingTimesGiveTheSmoothingPairsAt48k) {
  EXPECT_EQ(GAIN_SMOOTHING_TIME_SEC[0], 0.0f);
  EXPECT_EQ(GAIN_SMOOTHING_TIME_SEC[1], 0.1f);
  EXPECT_EQ(GAIN_SMOOTHING_TIME_SEC[2], 0.2f);
  const double fs = 48000.0;
  // One-pole smoothing coefficient 1 - exp(-1 / (T · fs)): for T = 0.1 s at 48 kHz that is 1 -
  // exp(-1/4800) ≈ 0.000208312, and for 0.2 s about half of it.
  const double c1 = 1.0 - std::exp(-1.0 / (static_cast<double>(GAIN_SMOOTHING_TIME_SEC[1]) * fs));
  const double c2 = 1.0 - std::exp(-1.0 / (static_cast<double>(GAIN_SMOOTHING_TIME_SEC[2]) * fs));
  EXPECT_NEAR(c1, 0.000208312, 5e-10);
  EXPECT_NEAR(c2, 0.000104161, 5e-10);
  // The float complements are the pole values a smoother holds; the tolerance allows one float
  // rounding.
  EXPECT_NEAR(1.0f - static_cast<float>(c1), 0.999792f, 5e-7f);
  EXPECT_NEAR(1.0f - static_cast<float>(c2), 0.999896f, 5e-7f);
}

TEST(FilterTables, PresenceRecords) {
  const float expected[4][5] = {{0, 3.3f, 0, 1585, 0.7f}, {0, 2.3f, 0, 85, 0.75f}, {0, 2.2f, 0, 1530, 0.7f},
                                {0, 2.8f, 0, 85, 2.0f}};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 5; ++k) EXPECT_EQ(EQPresenceCoefs[r][k], expected[r][k]) << r << "," << k;
}

// Magnitude in dB of one rate's compensation cascade, designed the way the
// renderer designs it: each analog record through the bilinear transform
// pre-warped at its centre frequency, the rate's gain on section 0.
double CompensationDb(int rateIndex, double fs, double f) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  const std::complex<double> z2 = z1 * z1;
  // The cascade starts from the rate's overall gain, so it multiplies into the result once, as on
  // section 0.
  std::complex<double> h = m_OptimizedEQCompenstionGain[rateIndex];
  for (int j = 0; j < kEqCompensationSections; ++j) {
    const float* r = m_OptimizedEQCompensationCoefs[rateIndex][j];
    const double f0 = r[3];
    const double w = 6.2831854820251465 * f0;
    const double q = r[4];
    // The DC, centre and high gains are split as square roots between numerator and denominator,
    // so the section's own gain at DC, centre and high frequencies is the ratio of those terms.
    const double sa = std::sqrt(r[0]), sb = std::sqrt(r[1]), sc = std::sqrt(r[2]);
    const double num[3] = {sa, sb / (q * w), sc / (w * w)};
    const double den[3] = {1.0 / sa, 1.0 / (q * w * sb), 1.0 / (w * w * sc)};
    const double ww = 6.28318530717958 * f0;
    // Pre-warping with k = w0 / tan(w0 / (2 fs)) keeps each section's centre frequency exact after
    // the bilinear transform, whatever the rate.
    const double k = ww / std::tan(ww / fs * 0.5);
    const double k2 = k * k;
    // The numerator polynomial in z^-1 after substituting s = k (1 - z^-1) / (1 + z^-1) and
    // clearing the common (1 + z^-1)^2 factor, which cancels against the denominator.
    const std::complex<double> b = (num[0] + k * num[1] + k2 * num[2]) + (2 * num[0] - 2 * k2 * num[2]) * z1 +
                                   (num[0] - k * num[1] + k2 * num[2]) * z2;
    const std::complex<double> a = (den[0] + k * den[1] + k2 * den[2]) + (2 * den[0] - 2 * k2 * den[2]) * z1 +
                                   (den[0] - k * den[1] + k2 * den[2]) * z2;
    h *= b / a;
  }
  return 20.0 * std::log10(std::abs(h));
}

TEST(FilterTables, CompensationSoundsTheSameAtEveryRate) {
  const double rates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
  // Rate index 0 (44100 Hz) is the reference; each other rate's set must stay within 0.5 dB of it
  // from 20 Hz to 16 kHz.
  for (int i = 1; i < kEqCompensationRates; ++i) {
    SCOPED_TRACE(rates[i]);
    double worst = 0.0;
    // Steps of 1 % cover the band logarithmically; the multiplication does not land on 16000
    // exactly, so that end point is checked on its own below.
    for (double f = 20.0; f <= 16000.0; f *= 1.01)
      worst = std::max(worst, std::fabs(CompensationDb(i, rates[i], f) - CompensationDb(0, 44100.0, f)));
    worst = std::max(worst, std::fabs(CompensationDb(i, rates[i], 16000.0) - CompensationDb(0, 44100.0, 16000.0)));
    EXPECT_LT(worst, 0.5);
  }
}

}  // namespace
