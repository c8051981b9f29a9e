/*
 * Checks two things about the shell interface in its generic base class. A subclass that overrides
 * nothing answers false from each of the 43 operations called here, made through a base-class
 * reference. The user-preset path helper combined with a mode format gives the expected registry
 * key name.
 */
#include <gtest/gtest.h>

#include <string>

#include "KeltoQuorAudioGeneric.h"
#include "RegistryWrapper.h"
#include "preset_helpers.h"
#include "testsupport.h"

namespace {

// Adds nothing, so every call below reaches the base-class implementation.
class Bare : public CKeltoQuorAudioGeneric {};

TEST(ShellInterface, EveryOperationAnswersFalseUntilOverridden) {
  Bare bare;
  CKeltoQuorAudioGeneric& g = bare;
  int i = 0;
  unsigned u = 0;
  double d = 0;
  unsigned long ul = 0;
  char text[8];
  wchar_t wide[8];
  // Results are gathered in call order, so the index k in a failure message points straight to the
  // entry at that position in this list.
  const bool results[] = {
      g.Initialize("APORenderC", 0, nullptr),
      g.Uninitialize(),
      g.SetParameter(1, 1.0),
      g.GetParameter(1, &d),
      g.GetParametersArray(&u, &d, 1),
      g.SetParametersArray(&u, &d, 1),
      g.SetChunk(0, text, 1),
      g.GetChunk(0, text, &ul),
      g.RegisterChangeNotification(0, nullptr, nullptr),
      g.IsConnected(),
      g.VendorSpecific(0, 0, nullptr, 0),
      g.SetProperty(0, text, 1),
      g.GetProperty(0, text, 1, &ul),
      g.SetBypassMode(true),
      g.SetDoubleBufferingMode(0, 0),
      g.GetVersion(&i, &i, &i, &i),
      g.Preset_SetActive(0, 0),
      g.Preset_GetActive(&i, &i),
      g.Preset_SetParameter(1, 1.0, 0, 0),
      g.Preset_GetParameter(1, &d, 0, 0),
      g.Preset_GetDefaultParameter(1, &d, 0, 0),
      g.Preset_SaveDefault("/x", "", 0),
      g.Preset_SaveDefault(static_cast<const void*>(text), 1, "", 0),
      g.Preset_RevertToDefault(0, 0),
      g.Preset_RegisterChangeNotification(nullptr, nullptr),
      g.RegisterChangeNotification_Array(nullptr, nullptr),
      g.Preset_SetType(0, 0, 0),
      g.Preset_GetType(0, 0, &u),
      g.Preset_GetDefaultType(0, 0, &u),
      g.Preset_GetName(nullptr, text, 8, 0, 0, 0),
      g.Preset_SetProperty(0, text, 1, 0, 0),
      g.Preset_GetProperty(0, text, 1, &ul, 0, 0),
      g.Preset_GetCount(&i, &i),
      g.Preset_GetNameW(wide, 8, 0, 0, 0),
      g.Preset_GetOutputName(text, 8, 0),
      g.Preset_GetSoundMode(&i, 0),
      g.Preset_SetSoundMode(0, 0),
      g.SetRuntimeData_Value(4, 1),
      g.GetRuntimeData_Value(4, &i),
      g.SetRuntimeData_Text(13, "x"),
      g.GetRuntimeData_Text(13, text, 8),
      g.Preset_SetTypeEx(0, 0, 1, 0),
      g.Preset_GetFlags(0, 0, &u),
  };
  // Adding or removing an entry changes this count, so the list cannot quietly drift from the
  // interface.
  EXPECT_EQ(std::size(results), 43u);  // every operation but the two destructors
  for (std::size_t k = 0; k < std::size(results); ++k) EXPECT_FALSE(results[k]) << "operation " << k;
}

TEST(ShellInterface, UserPresetPathFormat) {
  char base[255];
  ASSERT_TRUE(GetRegistryPath_UserPresets(15, 0, base, sizeof base));
  std::string path;
  const std::string format = std::string(base) + "\\Mode %d,%d,%u";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format is built at run time, so the nonliteral-format warning is silenced around this call
  // only. For example, arguments 0, 1 and 0u turn "Mode %d,%d,%u" into "Mode 0,1,0".
  StringUtils::Format(path, format.c_str(), 0, 1, 0u);
#pragma GCC diagnostic pop
  EXPECT_EQ(path, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\User\\Mode 0,1,0");
}

}  // namespace
