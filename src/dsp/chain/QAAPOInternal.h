// The parts of the DSP library's entry points that sit behind QAAPO_: the
// stream-name and registry-path tables, the loader of the stored parameters,
// the shell's three change callbacks and the platform log. Not exported from
// libQuorAudioAPO.so; declared here for the entry points and their tests.
//
// Thread contract: the callbacks take the library's process lock (they run on
// the thread the shell delivers on, the main queue). CUserDefaultsSuite and the
// table functions take no lock; the entry points call them under it. Nothing
// here may run on the audio thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "defaults.h"

// The suite that holds the parameter store.
inline constexpr const char* kQuorDefaultsSuite = "group.Kelto.Quor.Defaults";
// The preset registration tool and the default preset it registers (system paths).
inline constexpr const char* kEnlistPresetPath = "/Library/Application Support/Kelto/KeltoJk/EnlistPreset";
inline constexpr const char* kDefaultPresetPath = "/Library/Application Support/Kelto/Preset/JkPreset.mps";

class CUserDefaultsSuite {
 public:
  struct StoredParameter {
    std::string index;  // the value name with every "Param" removed
    kelto::host::defaults::Value value;
  };

  // Hands every stored "Param" value of the stream to the effect in one
  // ALGFX_SetParametersArray call. True when at least one was found, whatever
  // the effect answered; false without an effect or name, or when the store
  // holds nothing for the stream.
  static bool getAndSetParametersFromRegestryWithAlgfxObject(void* effect, const char* apoType);
  // The stream's "Param" entries as (index text, stored value); none when the
  // store holds no dictionary for the stream.
  static std::optional<std::vector<StoredParameter>> getParametersArrayFromWhatYouHearNowForAPOType(
      const char* apoType);
};

// Registry key path of a stream type's active values ("SOFTWARE\\Kelto
// Audio\\<product>\\General", or "...\\Stream<n>" for stream n > 0), written
// into out (size bytes, always terminated); empty for a type without a
// product. True when a path was stored.
bool GetRegistryPath_Active(int apoType, unsigned stream, char* out, int size);

// The stream type of a stream name: cut at the first ';', compared without
// regard to letter case; 0 for a missing or unknown name.
int getApoTypeByAPOName(const char* name);

// The shell's change callbacks; userData is the QAAPOHandle.
void* onParameterChangedCAllBack(unsigned id, double value, void* userData);
void* onParametersArrayChanged(unsigned* ids, double* values, unsigned count, void* userData);
void* onPresetChanged(int outputMode, int soundMode, void* userData);

namespace kelto::chain {

// The integer value of a text as the parameter store's names are read: leading
// blanks, an optional sign, then digits up to the first other character;
// 0 when there are none; held inside the int range.
int IntValueOfText(const std::string& text);

// Where the platform log lines of the entry points go (default: the system
// log at notice level). A null sink restores the default.
using PlatformLogSink = void (*)(const char* line, void* context);
void setPlatformLogSink(PlatformLogSink sink, void* context);

}  // namespace kelto::chain
