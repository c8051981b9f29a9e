/*
 * Checks CAPORuntimeData, a fixed-layout block of numeric and text rows addressed by id and shared
 * between processes under a connection name. Initialize connects the object by name and
 * Uninitialize drops the connection; the fixture also removes the named connection objects so each
 * test starts fresh. Tests cover the row layout, refusal before Initialize, narrow numeric rows,
 * text length limits, change reporting, bad ids and kinds, and a block written by a child process
 * and read by the parent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "APORuntimeData.h"
#include "shell_test_support.h"
#include "testsupport.h"

namespace {

constexpr const char* kName = "KAQACAPO";

class RuntimeData : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(data.Initialize(kName, 0)); }
  void TearDown() override {
    data.Uninitialize();
    shelltest::removeConnectionObjects(kName);
  }
  CAPORuntimeData data;
};

// Consecutive offsets give row widths: ids 13 to 16 take 255 bytes each (24, 279, 534, 789, 1044),
// id 22 takes 4, and id 24 at 1052 is the last row, one byte, for a total of 1053. Ids 19 and 20
// have no row, so the offset is 0xFFFFFFFF and the index -1; id 21 is the row at index 18.
TEST(RuntimeDataLayout, RowsFollowEachOther) {
  CAPORuntimeData data;
  EXPECT_EQ(data.GetTotalSize(), 1053u);
  const struct {
    int id;
    unsigned offset;
  } rows[] = {{1, 0}, {2, 4}, {3, 8}, {4, 12}, {11, 19}, {12, 20}, {13, 24}, {14, 279}, {15, 534}, {16, 789},
              {17, 1044}, {18, 1045}, {21, 1046}, {22, 1047}, {23, 1051}, {24, 1052}};
  for (const auto& row : rows) EXPECT_EQ(data.GetOffsetFromParameter(row.id), row.offset) << row.id;
  EXPECT_EQ(data.GetOffsetFromParameter(19), 0xFFFFFFFFu);
  EXPECT_EQ(data.GetParameterIndex(21), 18);
  EXPECT_EQ(data.GetParameterIndex(20), -1);
}

// Before Initialize nothing is connected, every access fails and outputs stay as they were;
// Initialize refuses a null name.
TEST(RuntimeDataLayout, NothingBeforeInitialize) {
  CAPORuntimeData data;
  int value = 1234;
  char text[256];
  EXPECT_FALSE(data.IsConnected());
  EXPECT_FALSE(data.SetRuntimeData_Value(4, 1, nullptr));
  EXPECT_FALSE(data.GetRuntimeData_Value(4, &value));
  EXPECT_EQ(value, 1234);
  EXPECT_FALSE(data.SetRuntimeData_Text(13, "x", nullptr));
  EXPECT_FALSE(data.GetRuntimeData_Text(13, text, sizeof text));
  EXPECT_FALSE(data.Initialize(nullptr, 0));
}

// Row 4 holds one byte, so 300 is stored as 44 (300 - 256); changed tells whether the stored byte
// differed, so setting 44 again reports none. Row 3 keeps -5 with its sign.
TEST_F(RuntimeData, OneByteRowKeepsTheLowByte) {
  bool changed = false;
  ASSERT_TRUE(data.SetRuntimeData_Value(4, 300, &changed));
  EXPECT_TRUE(changed);
  int value = -1;
  ASSERT_TRUE(data.GetRuntimeData_Value(4, &value));
  EXPECT_EQ(value, 44);
  ASSERT_TRUE(data.SetRuntimeData_Value(4, 44, &changed));
  EXPECT_FALSE(changed);

  ASSERT_TRUE(data.SetRuntimeData_Value(3, -5, nullptr));
  ASSERT_TRUE(data.GetRuntimeData_Value(3, &value));
  EXPECT_EQ(value, -5);
}

// A 100-byte buffer is refused even for a 13-character text and left untouched, while 256 bytes
// succeed.
TEST_F(RuntimeData, TextNeedsRoomForItsTerminator) {
  ASSERT_TRUE(data.SetRuntimeData_Text(13, "Jk Headphones", nullptr));
  char small[100];
  std::memset(small, 'q', sizeof small);
  EXPECT_FALSE(data.GetRuntimeData_Text(13, small, sizeof small));
  EXPECT_EQ(small[0], 'q');

  char text[256];
  std::memset(text, 'q', sizeof text);
  ASSERT_TRUE(data.GetRuntimeData_Text(13, text, sizeof text));
  EXPECT_STREQ(text, "Jk Headphones");

  // A text that fills the row is cut to 255 characters and read back only
  // into a buffer that also holds the terminator.
  const std::string longText(400, 'L');
  ASSERT_TRUE(data.SetRuntimeData_Text(14, longText.c_str(), nullptr));
  char exact[255];
  EXPECT_FALSE(data.GetRuntimeData_Text(14, exact, sizeof exact));
  ASSERT_TRUE(data.GetRuntimeData_Text(14, text, sizeof text));
  EXPECT_EQ(std::string(text), std::string(255, 'L'));
  // A 255-byte buffer succeeds when the text is shorter than the row.
  char shortEnough[255];
  ASSERT_TRUE(data.SetRuntimeData_Text(15, "short", nullptr));
  ASSERT_TRUE(data.GetRuntimeData_Text(15, shortEnough, sizeof shortEnough));
  EXPECT_STREQ(shortEnough, "short");
}

// changed compares against the stored text, so a repeat reports false and the shorter "firs"
// counts as a change.
TEST_F(RuntimeData, SameTextTwiceIsUnchangedTheSecondTime) {
  bool changed = false;
  ASSERT_TRUE(data.SetRuntimeData_Text(16, "first", &changed));
  EXPECT_TRUE(changed);
  ASSERT_TRUE(data.SetRuntimeData_Text(16, "first", &changed));
  EXPECT_FALSE(changed);
  ASSERT_TRUE(data.SetRuntimeData_Text(16, "firs", &changed));
  EXPECT_TRUE(changed);
}

// Ids without a row fail everywhere, and a failed value read here sets the output to 0, unlike the
// unconnected case. Wrong kinds (text calls on row 4, value calls on row 13) and null buffers fail
// too.
TEST_F(RuntimeData, IdsWithoutRowsAndWrongKindsFail) {
  char text[256];
  for (unsigned id : {0u, 19u, 20u, 25u, 0xFFFFFFFFu}) {
    int value = 7;
    EXPECT_FALSE(data.SetRuntimeData_Value(id, 1, nullptr)) << id;
    EXPECT_FALSE(data.GetRuntimeData_Value(id, &value)) << id;
    EXPECT_EQ(value, 0) << id;
    EXPECT_FALSE(data.SetRuntimeData_Text(id, "x", nullptr)) << id;
    EXPECT_FALSE(data.GetRuntimeData_Text(id, text, sizeof text)) << id;
  }
  int value = 0;
  EXPECT_FALSE(data.SetRuntimeData_Value(13, 1, nullptr));
  EXPECT_FALSE(data.GetRuntimeData_Value(13, &value));
  EXPECT_FALSE(data.SetRuntimeData_Text(4, "x", nullptr));
  EXPECT_FALSE(data.GetRuntimeData_Text(4, text, sizeof text));
  EXPECT_FALSE(data.GetRuntimeData_Value(4, nullptr));
  EXPECT_FALSE(data.SetRuntimeData_Text(13, nullptr, nullptr));
  EXPECT_FALSE(data.GetRuntimeData_Text(13, nullptr, 256));
}

// The fixture's connection is dropped first so the child creates the block with Initialize(kName,
// 1) and writes to it; the parent then connects and must read the child's values, including 1053
// in row 1.
TEST_F(RuntimeData, ValuesReachAnotherProcess) {
  data.Uninitialize();
  shelltest::removeConnectionObjects(kName);
  const pid_t child = ::fork();
  if (child == 0) {
    CAPORuntimeData writer;
    // Exit codes tell the parent which step failed: 1 for connecting, 2 for writing.
    if (!writer.Initialize(kName, 1)) ::_exit(1);
    const bool ok = writer.SetRuntimeData_Value(22, 0x12345678, nullptr) &&
                    writer.SetRuntimeData_Text(14, "from the writer", nullptr);
    ::_exit(ok ? 0 : 2);
  }
  ASSERT_EQ(shelltest::waitChild(child), 0);

  ASSERT_TRUE(data.Initialize(kName, 0));
  int value = 0;
  ASSERT_TRUE(data.GetRuntimeData_Value(1, &value));
  EXPECT_EQ(value, 1053) << "the writer stores the block size";
  ASSERT_TRUE(data.GetRuntimeData_Value(22, &value));
  EXPECT_EQ(value, 0x12345678);
  char text[256];
  ASSERT_TRUE(data.GetRuntimeData_Text(14, text, sizeof text));
  EXPECT_STREQ(text, "from the writer");
}

}  // namespace
