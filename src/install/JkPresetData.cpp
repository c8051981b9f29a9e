#include "JkPresetData.h"

#include <memory>

#include "preset.h"
#include "preset_set.h"

namespace jkpreset {

namespace {

struct ListeningMode {
  const char* name;
  unsigned tag;
  double rendererPreset;  // the renderer's own room preset of the same name
  bool isDefault;
};

constexpr ListeningMode kModes[] = {
    {"Movie Theater", kMovieTheaterTag, 0.0, true},
    {"Multimedia", kMultimediaTag, 1.0, false},
    {"Voice", kVoiceTag, 2.0, false},
};

// What the application's controls set (the effect switch, the upmix switch)
// and the mute live in the base preset only. The shell composes a sub-preset's
// values over the user's, so a listening mode that carried one of them would
// keep it in force whatever the user chose. Everything else keeps the
// effect's own defaults, which leave the level of a full-scale source below
// full scale.
void addControls(CQuorAudioPreset& p) {
  p.AddParameter(kMute, 0.0);
  p.AddParameter(kUpmixActive, 0.0);
  p.AddParameter(kRendererActive, 1.0);
}

}  // namespace

void BuildJkPresetSet(CQuorAudioPresetSet& set) {
  set.Clear();
  set.m_strName = "JkPreset";
  set.m_OutputModeNames = {"Headphones"};
  set.m_OutputModeIds = {0};

  CQuorAudioPreset base;
  base.m_strName = "Headphones";
  base.m_nOutputMode = 0;
  base.m_nSoundMode = 0;
  base.m_nFlags = 1;
  base.m_nTags = 0;
  addControls(base);
  base.AddParameter(kRendererPreset, 0.0);
  set.AddPreset(&base);

  for (const ListeningMode& mode : kModes) {
    CQuorAudioPreset p;
    p.m_strName = mode.name;
    p.m_nOutputMode = 0;
    p.m_nSoundMode = 0;
    p.m_nFlags = mode.isDefault ? 1 : 0;
    p.m_nTags = mode.tag;
    // A listening mode carries only what differs between the modes.
    p.AddParameter(kRendererPreset, mode.rendererPreset);
    set.AddPreset(&p);
  }
}

std::vector<unsigned char> JkPresetBytes() {
  CQuorAudioPresetSet set;
  BuildJkPresetSet(set);
  std::vector<unsigned char> bytes;
  if (!set.GetBinaryFormatted2(bytes)) bytes.clear();
  return bytes;
}

}  // namespace jkpreset
