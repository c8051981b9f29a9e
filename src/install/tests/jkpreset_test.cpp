// The shipped default presets: the file in the tree is what the generator
// writes now, and it reads back as the presets the main window offers, each
// with sound on and the renderer on.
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

TEST(JkPreset, ReadsBackAsTheListeningModesWithSoundAndRendererOn) {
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CQuorAudioPreset* p = set.FindPreset(0, 0, row.tags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_strName, row.name);
    double value = -1.0;
    ASSERT_TRUE(p->GetParameterByQAIndex(jkpreset::kMute, value));
    EXPECT_EQ(value, 0.0);
    ASSERT_TRUE(p->GetParameterByQAIndex(jkpreset::kRendererActive, value));
    EXPECT_EQ(value, 1.0);
    ASSERT_TRUE(p->GetParameterByQAIndex(jkpreset::kRendererPreset, value));
    EXPECT_EQ(value, row.rendererPreset);
  }
}

}  // namespace
