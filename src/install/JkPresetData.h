// The default presets the system ships ("JkPreset.mps"): what a first start
// registers, so that the headphone stream is heard with the binaural renderer
// on before anyone has touched a setting.
//
// One output mode (0, "Headphones", the mode the headphone stream runs in) and
// one sound mode (0). The base preset is the pair's default; three tagged
// presets carry the listening modes the main window offers, by the preset
// type bits the engine control sets: "Movie Theater" (0x4000, the default),
// "Multimedia" (0x8000) and "Voice" (0x10000). The base preset holds the
// switches the application sets; a listening mode holds only the renderer's
// room preset of the same name.
//
// Thread contract: plain functions without state.
#pragma once

#include <vector>

class CQuorAudioPresetSet;

namespace jkpreset {

inline constexpr unsigned kMovieTheaterTag = 0x4000;
inline constexpr unsigned kMultimediaTag = 0x8000;
inline constexpr unsigned kVoiceTag = 0x10000;

// Parameter ids the presets set.
inline constexpr unsigned kMute = 2;
inline constexpr unsigned kUpmixActive = 177;
inline constexpr unsigned kRendererActive = 2040;
inline constexpr unsigned kRendererPreset = 2041;

// Fills `set` (emptied first) with the shipped presets.
void BuildJkPresetSet(CQuorAudioPresetSet& set);

// The file's bytes (BPAM); empty when the writer refuses the set.
std::vector<unsigned char> JkPresetBytes();

}  // namespace jkpreset
