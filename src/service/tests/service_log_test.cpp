/*
 * Checks the service log call MyOutputDebug through a capture sink that SetUp installs and
 * TearDown removes, so each test sees only its own lines: printf-style formatting at notice
 * priority, cutting of overlong lines, a null format that logs nothing, and silence once the sink
 * is removed.
 */
#include "ServiceLog.h"

#include "log_capture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

namespace {

class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override { kelto::service::SetServiceLogSink(&kelto::test::LogLines::prioritySink, &captured); }
  void TearDown() override { kelto::service::SetServiceLogSink(nullptr, nullptr); }
  kelto::test::LogLines captured;
};

}  // namespace

TEST_F(ServiceLog, FormatsLikePrintfAtNoticePriority) {
  MyOutputDebug("%s:--, %d\n", "Setup", -4009);
  MyOutputDebug("KeltoLoop:%s: %s\n", "PrintMessage", "boom");
  MyOutputDebug("%s: Volume = %f\n", "GetVolume", 0.5);
  MyOutputDebug("no newline %ld", 44100L);
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"Setup:--, -4009\n", "KeltoLoop:PrintMessage: boom\n",
                                                        "GetVolume: Volume = 0.500000\n", "no newline 44100"}));
  EXPECT_EQ(captured.priorities(), std::vector<int>(4, LOG_NOTICE));
}

TEST_F(ServiceLog, CutsOverlongLinesAndIgnoresMissingFormat) {
  const std::string big(5000, 'x');
  MyOutputDebug("%s", big.c_str());
  MyOutputDebug(nullptr);
  // Of the 5000 characters only the first 1023 reach the sink, and the null-format call adds no
  // line.
  EXPECT_EQ(captured.lines(), std::vector<std::string>{std::string(1023, 'x')});
}

TEST_F(ServiceLog, RemovedSinkHearsNothing) {
  // A null sink function counts as removed even with a capture object still passed.
  kelto::service::SetServiceLogSink(nullptr, &captured);
  MyOutputDebug("%s\n", "quiet");
  EXPECT_TRUE(captured.empty());
}
