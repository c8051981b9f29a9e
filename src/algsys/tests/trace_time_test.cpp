/*
 * Tests for the trace layer, the tick and sleep calls, gain and decibel conversion, and UUID
 * formatting. Each trace test routes trace output into captured_ in SetUp. TearDown turns tracing
 * off with level -1 and removes the sink, so no test sees another's level or lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algsys.h"
#include "log_capture.h"

namespace {

class TraceTest : public ::testing::Test {
 protected:
  // The sink receives each formatted line and appends it to captured_.
  void SetUp() override { kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &captured_); }
  void TearDown() override {
    ALGSYS_TraceSet(-1, "");
    kelto::algsys::setTraceSink(nullptr, nullptr);
  }
  kelto::test::LogLines captured_;
};

TEST_F(TraceTest, NothingIsWrittenUntilTheLevelIsRaised) {
  int level = 0;
  ALGSYS_TraceGet(&level, nullptr);
  // Before any TraceSet the stored level is -1, so even level 0 is above it and writes nothing.
  EXPECT_EQ(level, -1);
  EXPECT_EQ(ALGSYS_DoTrace("f.cpp", 1, 0, nullptr, "severe"), 0);
  EXPECT_TRUE(captured_.empty());
}

TEST_F(TraceTest, WritesLinesAtOrBelowTheStoredLevelWithTheStoredTag) {
  ASSERT_EQ(ALGSYS_TraceSet(2, "QA"), 1);
  EXPECT_EQ(ALGSYS_DoTrace("f.cpp", 7, 2, nullptr, "value %d", 5), 1);
  EXPECT_EQ(ALGSYS_DoTrace("f.cpp", 8, 3, nullptr, "too verbose"), 0);
  EXPECT_EQ(ALGSYS_DoTrace("f.cpp", 9, 1, "own", "x"), 1);
  // A null format writes nothing and returns 0.
  EXPECT_EQ(ALGSYS_DoTrace("f.cpp", 9, 1, nullptr, nullptr), 0);
  // Lines read "file line level tag message"; a tag passed to DoTrace replaces the stored one.
  EXPECT_EQ(captured_.lines(), (std::vector<std::string>{"f.cpp 7 2 QA value 5", "f.cpp 9 1 own x"}));
}

TEST_F(TraceTest, LevelIsKeptAsSixteenBits) {
  // The level is kept as a signed 16-bit value, so 65535 reads back as -1 and 65536 + 3 as 3.
  ALGSYS_TraceSet(65535, "");
  int level = 0;
  ALGSYS_TraceGet(&level, nullptr);
  EXPECT_EQ(level, -1);
  ALGSYS_TraceSet(65536 + 3, "");
  ALGSYS_TraceGet(&level, nullptr);
  EXPECT_EQ(level, 3);
}

TEST_F(TraceTest, LongMessagesAreWrittenWithoutOverrun) {
  ALGSYS_TraceSet(1, "t");
  const std::string big(5000, 'x');
  EXPECT_EQ(ALGSYS_DoTrace("f.cpp", 1, 1, nullptr, "%s", big.c_str()), 1);
  ASSERT_EQ(captured_.size(), 1u);
  // A 5000-character message is cut to fit, while the line still starts with the usual prefix.
  EXPECT_LT(captured_.line(0).size(), big.size());  // cut, not overrun
  EXPECT_EQ(captured_.line(0).rfind("f.cpp 1 1 t xxx", 0), 0u);
}

TEST(Time, TickIsMonotonicAndSleepWaits) {
  uint64_t t0 = 0, t1 = 0;
  ASSERT_EQ(ALGSYS_GetTick(&t0), 1);
  // A zero sleep returns 0, while a real one returns 1.
  EXPECT_EQ(ALGSYS_Sleep(0), 0);
  ASSERT_EQ(ALGSYS_Sleep(20), 1);
  ASSERT_EQ(ALGSYS_GetTick(&t1), 1);
  // Ticks count microseconds, so a 20 ms sleep must move the tick by at least 20000.
  EXPECT_GE(t1 - t0, 20000u);
}

TEST(Levels, GainAndDbConversions) {
  struct Case {
    double gain, dB;
  } cases[] = {{1.0, 0.0}, {10.0, 20.0}, {0.5, -6.020599913279624}, {1e-3, -60.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(GainToDb(c.gain), c.dB, 1e-6) << c.gain;
    EXPECT_NEAR(DbToGain(c.dB), c.gain, 1e-9 * c.gain + 1e-12) << c.dB;
  }
  // 6.3e-8 lies under the 6.31e-8 threshold, so it maps to -144 just like zero and negative gains.
  for (double tiny : {6.3e-8, 0.0, -1.0}) EXPECT_EQ(GainToDb(tiny), -144.0) << tiny;
  // Just above the threshold the plain logarithm is used.
  EXPECT_NEAR(GainToDb(6.32e-8), 20.0 * std::log10(6.32e-8), 1e-9);
}

TEST(Uuid, IsCanonicalUpperCaseAndUnique) {
  char* a = uuid();
  char* b = uuid();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::strlen(a), 36u);
  EXPECT_STRNE(a, b);
  // Each character must be a dash, a digit or an upper-case hex letter; 36 characters include the
  // dashes, checked here at 8 and 23.
  for (const char* p = a; *p; ++p) EXPECT_TRUE(*p == '-' || std::isdigit(*p) || (*p >= 'A' && *p <= 'F')) << a;
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[23], '-');
  // uuid() allocates with malloc, so the strings are released with free.
  std::free(a);
  std::free(b);
}

}  // namespace
