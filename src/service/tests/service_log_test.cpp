#include "ServiceLog.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

namespace {

struct Captured {
  std::vector<std::string> lines;
  std::vector<int> priorities;
};

void capture(int priority, const char* line, void* context) {
  auto* c = static_cast<Captured*>(context);
  c->lines.emplace_back(line);
  c->priorities.push_back(priority);
}

class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override { kelto::service::SetServiceLogSink(capture, &captured); }
  void TearDown() override { kelto::service::SetServiceLogSink(nullptr, nullptr); }
  Captured captured;
};

}  // namespace

TEST_F(ServiceLog, FormatsLikePrintfAtNoticePriority) {
  MyOutputDebug("%s:--, %d\n", "Setup", -4009);
  MyOutputDebug("KeltoLoop:%s: %s\n", "PrintMessage", "boom");
  MyOutputDebug("%s: Volume = %f\n", "GetVolume", 0.5);
  MyOutputDebug("no newline %ld", 44100L);
  ASSERT_EQ(captured.lines.size(), 4u);
  EXPECT_EQ(captured.lines[0], "Setup:--, -4009\n");
  EXPECT_EQ(captured.lines[1], "KeltoLoop:PrintMessage: boom\n");
  EXPECT_EQ(captured.lines[2], "GetVolume: Volume = 0.500000\n");
  EXPECT_EQ(captured.lines[3], "no newline 44100");
  for (int p : captured.priorities) EXPECT_EQ(p, LOG_NOTICE);
}

TEST_F(ServiceLog, CutsOverlongLinesAndIgnoresMissingFormat) {
  const std::string big(5000, 'x');
  MyOutputDebug("%s", big.c_str());
  MyOutputDebug(nullptr);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], std::string(1023, 'x'));
}

TEST_F(ServiceLog, RemovedSinkHearsNothing) {
  kelto::service::SetServiceLogSink(nullptr, &captured);
  MyOutputDebug("%s\n", "quiet");
  EXPECT_TRUE(captured.lines.empty());
}
