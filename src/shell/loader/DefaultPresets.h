// Whether a stream's default presets are registered, read from the parameter
// store itself (no shell library needed). The DSP library asks before it
// loads the stored values, the control application before its first request:
// whichever of them starts first registers the shipped presets.
//
// Thread contract: plain functions; each call opens the store on its own.
// Never on the audio thread (it reads a database).
#pragma once

namespace kelto::shell {

// The default presets every install ships and a first start registers.
inline constexpr const char* kDefaultPresetFile = "/Library/Application Support/Kelto/Preset/JkPreset.mps";

enum class DefaultPresets {
  registered,  // the stream's default-presets key holds a registered preset file
  missing,     // nothing the shell could read its presets from
  unknown,     // the store could not be read (busy, damaged, unavailable)
};

// Reads the default-presets key of a stream name ("APORenderC" and any other
// name of the headphone or the stereo stream; the name is cut at its first
// ';'). A value named "DefaultPreset" followed by any tag counts when it
// holds bytes of a registrable format (RTMX or BPAM). Callers register only
// on `missing`, so that a store that cannot be read right now is never
// overwritten.
DefaultPresets DefaultPresetsOf(const char* streamName);

}  // namespace kelto::shell
