// Writes small valid RTMX and BPAM files into a folder, as starting inputs for
// the fuzz targets: presets_fuzz_seeds <folder>
#include <cstdio>
#include <string>

#include "presets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];

  CQuorAudioPresetSet set;
  set.m_strName = "Seed";
  set.m_nProductType = 0;
  set.SetProductVersion(5, 1, 2);
  set.m_OutputModeIds = {0, 1};
  set.m_OutputModeNames = {"Headphones", "Speakers"};
  for (int outputMode = 0; outputMode < 2; ++outputMode) {
    for (unsigned int tags : {0u, 0x4000u, 0x8000u}) {
      CQuorAudioPreset preset;
      preset.m_nOutputMode = outputMode;
      preset.m_nSoundMode = 1;
      preset.m_nTags = tags;
      preset.m_nFlags = tags == 0x8000u ? 1 : 0;
      preset.m_strName = "P" + std::to_string(outputMode) + "_" + std::to_string(tags);
      preset.AddParameter(2040, 1.0);
      preset.AddParameter(2408, 57.0 + outputMode);
      if (tags == 0) preset.AddChunk(0, {0x10, 0x20, 0x30, 0x40});
      set.AddPreset(&preset);
    }
  }
  const bool bpam = set.SaveBinaryFile2((folder + "/seed.bpam").c_str());

  // The RTMX file holds one preset per pair, so its seed keeps the base presets.
  CQuorAudioPresetSet bases;
  for (int i = 0; i < set.GetPresetCount(); ++i) {
    if (set.GetPreset(i)->m_nTags == 0) bases.AddPreset(set.GetPreset(i));
  }
  const bool dat = bases.SaveDatFile((folder + "/seed.dat").c_str());
  return bpam && dat ? 0 : 1;
}
