// What the preset model needs of the shell library it is linked into: the
// KeltoFX_ calls that move presets into and out of a shell instance, the
// registry store that keeps the registered default presets, and the parameter
// catalogue's ids. The shell library is built on top of this one, so it
// installs these once when it loads (next to SetParameterCatalogueLookup);
// this library never links the shell.
//
// Every member may be null: an operation that needs a missing one answers
// false (or finds nothing), as it does when no services are installed.
//
// Thread contract: install once before use (an atomic pointer, release/acquire);
// the table must live as long as it is installed. The members are called on
// the caller's control thread, never on an audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PresetShellServices {
  // KeltoFX_Initialize / KeltoFX_Uninitialize: a null stream name opens stream
  // type 0.
  void* (*initialize)(const char* streamName, unsigned flags, const char* module);
  bool (*uninitialize)(void* shell);
  bool (*getParameter)(void* shell, unsigned id, double* value);
  bool (*setParametersArray)(void* shell, const unsigned* ids, const double* values, unsigned count);
  bool (*setChunk)(void* shell, unsigned id, const void* data, unsigned long size);
  // *size: the buffer's capacity on entry, the chunk's length on success.
  bool (*getChunk)(void* shell, unsigned id, void* buffer, unsigned long* size);
  bool (*presetSaveDefault2)(void* shell, const void* data, unsigned size);

  // The registry store: the default-presets key path of a stream type, the
  // value names of the key root\path, and one binary value of it (a malloc'ed
  // copy that the caller releases with std::free).
  bool (*getRegistryPathDefaultPresets)(int streamType, unsigned stream, char* out, int outSize);
  bool (*getRegistryValues)(char* root, const std::string& path, std::vector<std::string>& names);
  bool (*getRegistryBinary)(const char* root, const char* path, const char* name, unsigned char** buffer,
                            std::uint32_t* size);

  // Appends the ids of one catalogue source (0 audio, 1 voice, 2 speech) in
  // ascending order.
  void (*getCatalogueIds)(int source, std::vector<unsigned int>& ids);
};

// Installs the services (null removes them).
void SetPresetShellServices(const PresetShellServices* services);
const PresetShellServices* GetPresetShellServices();
