/*
 * Checks the free helpers around presets. Expected mode counts and product texts are read from a
 * table of cases. Parameter names are built from a lookup installed by
 * SetParameterCatalogueLookup, here a fake catalogue set and removed around each PresetNames test.
 * Further cases cover set names cut from registry paths, the registry keys for stream types, the
 * formatting limit of StringUtils::Format and text holders that keep their own copy.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "presets.h"

namespace {

// One row: product type, major version and variant, then the expected output-mode, sound-mode and
// sub-type counts and the default sound-mode index.
struct ModeCountCase {
  int productType;
  int versionMajor;
  bool variant;
  int outputModes;
  int soundModes;
  int subTypes;
  int defaultSoundMode;
};

TEST(PresetHelpers, ExpectedModeCountsFollowProductTypeAndVersion) {
  // For example type 0 gives 7/5/6/4 at version 4 but 6/4/6/1 at version 6, and types 4, 7, 9 and
  // -1 give all zeros and index -1.
  const ModeCountCase cases[] = {
      {0, 4, false, 7, 5, 6, 4},  {1, 5, false, 7, 5, 6, 4},   {2, 5, false, 7, 5, 6, 4},
      {0, 6, false, 6, 4, 6, 1},  {2, 3, false, 6, 4, 6, 1},   {1, 0, true, 6, 4, 6, 1},
      {3, 0, true, 2, 3, 6, 1},   {3, 9, false, 2, 3, 4, 0},   {5, 0, true, 2, 3, 6, 1},
      {5, 0, false, 2, 3, 4, 0},  {6, 4, false, 2, 3, 4, 0},   {8, 4, false, 7, 0, 0, -1},
      {8, 3, true, 6, 0, 0, -1},  {4, 0, false, 0, 0, 0, -1},  {7, 5, true, 0, 0, 0, -1},
      {-1, 4, true, 0, 0, 0, -1}, {9, 4, false, 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.productType << " version " << c.versionMajor << " variant "
                                    << c.variant);
    EXPECT_EQ(GetTotalNoOfOutputModes(c.productType, c.versionMajor), c.outputModes);
    EXPECT_EQ(GetTotalNoOfSoundModes(c.productType, c.versionMajor), c.soundModes);
    EXPECT_EQ(GetTotalNoOfSubTypes(c.productType, c.versionMajor, c.variant), c.subTypes);
    EXPECT_EQ(GetDefaultSoundModeIndex(c.productType, c.versionMajor, c.variant), c.defaultSoundMode);
  }
}

TEST(PresetHelpers, ProductTypeTexts) {
  const std::pair<int, const char*> cases[] = {
      {0, "QuorAudio"},  {1, "NuorVolumeSD"}, {2, "QuorAudioLE"},   {3, "QuorVoicePro"}, {4, "Product4"},
      {5, "QuorSpeech"}, {6, "QuorBeam"},     {7, "Product7"},      {8, "QuorVolumePro"}, {9, "Product9"},
      {-1, "Product-1"},
  };
  // Types without their own name print "Product" followed by the number, including -1.
  for (const auto& [type, text] : cases) EXPECT_EQ(GetProductTypeText(type), text) << type;
}

// Stands in for the shell's catalogue.
const char* fakeCatalogue(unsigned int id) {
  switch (id) {
    case 2040: return "QAAP_AMBISONICSV2_ACTIVE";
    case 1100: return "QVAP_NOISE_GATE";
    case 1200: return "QVP_SPEECH_LEVEL";
    case 50: return "QAAP_";
    case 51: return "";
    default: return nullptr;
  }
}

class PresetNames : public testing::Test {
 protected:
  void SetUp() override { SetParameterCatalogueLookup(&fakeCatalogue); }
  // Removes the lookup again so that WithoutACatalogueEveryIdIsUnknown sees no catalogue.
  void TearDown() override { SetParameterCatalogueLookup(nullptr); }
};

TEST_F(PresetNames, DisplayNamesDropThePrefixAndUnderscores) {
  struct Case {
    unsigned int id;
    bool unknownText;
    const char* index;
    const char* display;
  };
  // A recognized prefix is dropped and its underscores turn into spaces; 1200's prefix is not
  // dropped, so its name stays as is. Unknown ids print signed, so 0xFFFFFFFF shows -1. The
  // unknownText flag matters only when a name leaves nothing after its prefix: id 50 gives ""
  // without it.
  const Case cases[] = {
      {2040, true, "QAAP_AMBISONICSV2_ACTIVE", "AMBISONICSV2 ACTIVE"},
      {2040, false, "QAAP_AMBISONICSV2_ACTIVE", "AMBISONICSV2 ACTIVE"},
      {1100, true, "QVAP_NOISE_GATE", "NOISE GATE"},
      {1200, true, "QVP_SPEECH_LEVEL", "QVP_SPEECH_LEVEL"},
      {2412, true, "<Unknown 2412>", "<Unknown 2412>"},
      {2412, false, "<Unknown 2412>", "<Unknown 2412>"},
      {0xFFFFFFFFu, true, "<Unknown -1>", "<Unknown -1>"},
      {50, true, "QAAP_", "<Unknown 50>"},
      {50, false, "QAAP_", ""},
      {51, true, "", "<Unknown 51>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetIndexText(c.id), c.index) << c.id;
    EXPECT_EQ(GetParameterName(c.id, c.unknownText), c.display) << c.id << " " << c.unknownText;
  }
}

TEST_F(PresetNames, PresetGetParameterNamesThePair) {
  CQuorAudioPreset preset;
  preset.AddParameter(2040, 1.0);
  preset.AddParameter(7, 0.25);
  unsigned int id = 0;
  double value = 0.0;
  std::string name;
  ASSERT_TRUE(preset.GetParameter(0, id, &name, value));
  EXPECT_EQ(id, 2040u);
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(name, "AMBISONICSV2 ACTIVE");
  ASSERT_TRUE(preset.GetParameter(1, id, &name, value));
  EXPECT_EQ(name, "<Unknown 7>");
  EXPECT_EQ(value, 0.25);
}

TEST(PresetHelpers, WithoutACatalogueEveryIdIsUnknown) {
  // Even with unknownText false, an id with no lookup installed prints as unknown.
  EXPECT_EQ(GetParameterName(2040, false), "<Unknown 2040>");
}

TEST(PresetHelpers, PresetSetNameFromARegistryPath) {
  const std::string prefix = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelto Audio\\";
  const std::pair<std::string, std::string> cases[] = {
      {prefix + "QuorAudio_C\\Presets\\Default", "QuorAudio_C - T"},
      {prefix + "QuorAudio_C\\Stream1\\Presets\\Default", "QuorAudio_C\\Stream1 - T"},
      {prefix + "QuorAudio_C\\Presets", ""},
      {"SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default", ""},
      {"\\Presets\\Default" + prefix, " - T"},
  };
  // In the last case the tail comes before the prefix, so the name part is empty and only " - T"
  // remains.
  for (const auto& [path, name] : cases) EXPECT_EQ(GetPresetSetName(path, "T"), name) << path;
}

TEST(PresetHelpers, RegistryPathsOfTheOlderStreamTypes) {
  EXPECT_EQ(CQuorAudioPresetSet::GetRegistryPathByApoType(15), nullptr);
  EXPECT_EQ(CQuorAudioPresetSet::GetRegistryPathByApoType(4), nullptr);
  EXPECT_EQ(CQuorAudioPresetSet::GetRegistryPathByApoType(11), nullptr);
  EXPECT_EQ(CQuorAudioPresetSet::GetRegistryPathByApoType(14), nullptr);
  EXPECT_EQ(CQuorAudioPresetSet::GetRegistryPathByApoType(-1), nullptr);
  ASSERT_NE(CQuorAudioPresetSet::GetRegistryPathByApoType(0), nullptr);
  EXPECT_STREQ(CQuorAudioPresetSet::GetRegistryPathByApoType(0), CQuorAudioPresetSet::GetRegistryPathByApoType(2));
  std::set<std::string> keys;
  for (int type = 0; type <= 13; ++type) {
    const char* path = CQuorAudioPresetSet::GetRegistryPathByApoType(type);
    if (path == nullptr) continue;
    const std::string text = path;
    EXPECT_TRUE(text.starts_with("SOFTWARE\\Kelto Audio\\")) << text;
    EXPECT_TRUE(text.ends_with("\\Presets\\Default")) << text;
    keys.insert(text);
  }
  // Of types 0 to 13, 4 and 11 have no path, which leaves 12 paths; 0 and 2 share one, so 11
  // distinct keys.
  EXPECT_EQ(keys.size(), 11u);
}

TEST(PresetHelpers, FormatCutsAt511Characters) {
  std::string out = "old";
  StringUtils::Format(out, "%s-%d", "abc", 42);
  EXPECT_EQ(out, "abc-42");
  const std::string longText(600, 'x');
  StringUtils::Format(out, "%s", longText.c_str());
  // The output is replaced rather than appended to ("old" is gone), and anything past 511
  // characters is cut.
  EXPECT_EQ(out, longText.substr(0, 511));
}

TEST(PresetHelpers, TextHoldersKeepACopy) {
  std::string source = "tag";
  const CT2A a(source.c_str());
  const CT2CA ca(source);
  source[0] = 'x';
  EXPECT_STREQ(static_cast<const char*>(a), "tag");
  EXPECT_STREQ(static_cast<const char*>(ca), "tag");
  // A null source gives an empty text rather than a null pointer.
  EXPECT_STREQ(static_cast<const char*>(CT2A(static_cast<const char*>(nullptr))), "");
}

}  // namespace
