// The KeltoFX_ functions as a program calls them: stream names, traces and
// the forwarding to the shell object. Run under dbus-run-session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KeltoFXInterface.h"
#include "algsys.h"
#include "log_capture.h"
#include "shell_object_support.h"

namespace {

using namespace shelltest;

// Routes trace output into lines at level 7 so tests can search it. TearDown undoes this before
// the base TearDown.
class Exports : public ShellObjectTest {
 protected:
  void SetUp() override {
    ShellObjectTest::SetUp();
    kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &lines);
    ALGSYS_TraceSet(7, "test");
  }
  void TearDown() override {
    ALGSYS_TraceSet(-1, nullptr);
    kelto::algsys::setTraceSink(nullptr, nullptr);
    ShellObjectTest::TearDown();
  }
  bool traced(const std::string& text) const { return lines.contains(text); }
  kelto::test::LogLines lines;
};

TEST_F(Exports, StreamNamesSelectTheStreamType) {
  struct {
    const char* name;
    // A stream type of -1 means KeltoFX_Initialize must return null.
    int streamType;  // -1: no object
    const char* streamName;
  } cases[] = {
      {"APORenderC", 15, "APORenderC"}, {"aporenderc", 15, "aporenderc"}, {"APORENDERC;x", 15, "APORENDERC"},
      {nullptr, 0, ""},                 {"APORender", -1, ""},            {"", -1, ""},
  };
  // The name matches regardless of case and is cut at ';'. A prefix alone or an empty name yields
  // no object, and a null name gives type 0 with an empty stream name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "NULL");
    KELTOFX h = KeltoFX_Initialize(c.name, 0, nullptr);
    if (c.streamType < 0) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // The handle is cast back through its base class to reach the implementation's fields.
    auto* shell = static_cast<CKeltoFXImpl*>(static_cast<CKeltoQuorAudioGeneric*>(h));
    EXPECT_EQ(shell->m_streamType, c.streamType);
    EXPECT_EQ(shell->m_strStreamName, c.streamName);
    EXPECT_TRUE(KeltoFX_Uninitialize(h));
  }
  // A failed call traces a null handle as (nil) and a null string as "NULL".
  EXPECT_TRUE(traced("KeltoFX_Initialize([kfx==(nil)] \"APORender\", 0, \"NULL\")"));
}

TEST_F(Exports, ForwardAndTraceValues) {
  KELTOFX h = KeltoFX_Initialize("APORenderC", 0, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(KeltoFX_SetParameter(h, 2408, 0.0));
  // Starts at 1, so reading back 0 shows the getter wrote the value.
  double value = 1;
  ASSERT_TRUE(KeltoFX_GetParameter(h, 2408, &value));
  EXPECT_EQ(value, 0.0);
  EXPECT_TRUE(traced("KeltoFX_GetParameter(_, _, 0)=1"));
  // A null output pointer fails and is traced as NULL.
  EXPECT_FALSE(KeltoFX_GetParameter(h, 2408, nullptr));
  EXPECT_TRUE(traced("KeltoFX_GetParameter(_, _, NULL)=0"));
  EXPECT_FALSE(KeltoFX_VendorSpecific(h, 1, 2, nullptr, 3));

  char name[8];
  std::memset(name, 'x', sizeof name);  // not terminated
  EXPECT_FALSE(KeltoFX_Preset_GetName(h, name, sizeof name, 9, 9, 0));
  EXPECT_TRUE(traced("KeltoFX_Preset_GetName(_, _, _, _, _, _)=0")) << "an unfilled buffer is never printed";

  // The aliases register as RegisterFile/RegisterMem with an empty tag.
  const auto bytes = bpamFile(listeningModePresets());
  ASSERT_TRUE(KeltoFX_Preset_RegisterMem(h, bytes.data(), static_cast<unsigned>(bytes.size()), "Tag", 0));
  // RegisterMem stores the presets as "DefaultPreset" followed by the tag; SaveDefault2 stores
  // them with an empty tag.
  EXPECT_EQ(storedNames(kDefaultPresetsKey), std::vector<std::string>{"DefaultPresetTag"});
  ASSERT_TRUE(KeltoFX_Preset_SaveDefault2(h, bytes.data(), static_cast<unsigned>(bytes.size())));
  EXPECT_EQ(storedNames(kDefaultPresetsKey), std::vector<std::string>{"DefaultPreset"});
  EXPECT_FALSE(KeltoFX_Preset_SaveDefault(h, "/nonexistent/JkPreset.mps"));
  EXPECT_TRUE(traced("Failed to open (\"/nonexistent/JkPreset.mps\") file"));

  int outputs = 0;
  ASSERT_TRUE(KeltoFX_Preset_GetCount(h, &outputs, nullptr));
  // The trace shows the count written as 3.
  EXPECT_TRUE(traced("KeltoFX_Preset_GetCount(_, 3, NULL, _)=1"));
  char text[4] = {};
  // A 4-byte buffer takes three characters and the terminator, traced as "Mov".
  ASSERT_TRUE(KeltoFX_Preset_GetName(h, text, sizeof text, 0, 0, 0));
  EXPECT_TRUE(traced("KeltoFX_Preset_GetName(_, Mov, _, _, _, _)=1"));
  EXPECT_TRUE(KeltoFX_Uninitialize(h));
}

// A null handle makes every call answer false and trace both its call line and its result line.
TEST_F(Exports, NullHandleTracesBothLinesAndAnswersZero) {
  double value = 0;
  EXPECT_FALSE(KeltoFX_SetParameter(nullptr, 1, 1.0));
  EXPECT_FALSE(KeltoFX_GetParameter(nullptr, 1, &value));
  EXPECT_FALSE(KeltoFX_Preset_GetNameW(nullptr, nullptr, 4, 0, 0, 0));
  EXPECT_FALSE(KeltoFX_SetRuntimeData_Text(nullptr, 13, nullptr));
  EXPECT_TRUE(traced("KeltoFX_SetParameter((nil), 1, 1)"));
  EXPECT_TRUE(traced("KeltoFX_SetParameter(...)=0"));
  EXPECT_TRUE(traced("KeltoFX_GetParameter(_, _, 0)=0"));
  EXPECT_TRUE(traced("KeltoFX_Preset_GetNameW((nil), *, 4, 0, 0, 0x00000000)"));
  EXPECT_TRUE(traced("KeltoFX_SetRuntimeData_Text((nil), 13, \"NULL\")"));
}

}  // namespace
