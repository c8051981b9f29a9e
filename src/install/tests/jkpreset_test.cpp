// The shipped default presets: the file in the tree is what the generator
// writes now, and it reads back as the presets the main window offers: a base
// preset with sound on and the renderer on, and the listening modes.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "JkPresetData.h"
#include "preset.h"
#include "preset_set.h"

namespace {

std::vector<unsigned char> committedFile() {
  std::vector<unsigned char> bytes;
  if (FILE* file = std::fopen(KELTO_JKPRESET_FILE, "rb")) {
    unsigned char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
  }
  return bytes;
}

TEST(JkPreset, TheFileInTheTreeIsTheGeneratorsOutput) {
  const auto bytes = jkpreset::JkPresetBytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(committedFile(), bytes) << "run make_jkpreset again after changing the presets";
}

TEST(JkPreset, ReadsBackAsTheListeningModesOverABasePresetThatHoldsTheSwitches) {
  const auto bytes = committedFile();
  CQuorAudioPresetSet set;
  ASSERT_TRUE(set.LoadFileFromBinary(bytes.data(), static_cast<unsigned>(bytes.size()), "JkPreset.mps"))
      << set.m_strError;
  EXPECT_EQ(set.GetDefaultTags(0, 0), jkpreset::kMovieTheaterTag) << "Movie Theater is the default listening mode";

  struct Row {
    unsigned tags;
    const char* name;
    double rendererPreset;
  };
  const Row rows[] = {{0, "Headphones", 0.0},
                      {jkpreset::kMovieTheaterTag, "Movie Theater", 0.0},
                      {jkpreset::kMultimediaTag, "Multimedia", 1.0},
                      {jkpreset::kVoiceTag, "Voice", 2.0}};
  // Sound on, no upmixing, renderer on: in the base preset only, since a
  // listening mode's value would override what the user switches.
  const std::pair<unsigned, double> switches[] = {
      {jkpreset::kMute, 0.0}, {jkpreset::kUpmixActive, 0.0}, {jkpreset::kRendererActive, 1.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CQuorAudioPreset* p = set.FindPreset(0, 0, row.tags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_strName, row.name);
    double value = -1.0;
    ASSERT_TRUE(p->GetParameterByQAIndex(jkpreset::kRendererPreset, value));
    EXPECT_EQ(value, row.rendererPreset);
    for (const auto& [id, expected] : switches) {
      const bool held = p->GetParameterByQAIndex(id, value);
      if (row.tags == 0) {
        EXPECT_TRUE(held && value == expected) << id;
      } else {
        EXPECT_FALSE(held) << id;
      }
    }
  }
}

}  // namespace
