/*
 * Maps remote-control method ids to their name and arity strings and builds the socket path within
 * the user's IPC namespace.
 */
#include "I_KeltoLoop.h"

#include "paths.h"

#include <array>

namespace {

struct MethodEntry {
  const char* name;
  const char* arity;
};

// The array index is the method id, so the order must follow the ids. Listing fewer entries than
// kKeltoLoopMethodCount leaves the remaining ones null.
constexpr std::array<MethodEntry, kKeltoLoopMethodCount> kMethods{{
    {"GetListOfRenderDevices", "R0"},
    {"SetRenderDevice", "R1"},
    {"GetCurrentSettings", "R0"},
    {"SetBufferSize", "R1"},
    {"SetMute", "R1"},
    {"SetRecordToFile", "R1"},
    {"IsJackInserted", "R0"},
    {"IsPlaybackStarted", "R0"},
    {"SetBypassAPOProcessing", "R1"},
    {"GetDefaultDevice", "R0"},
    {"SetKeltoDefaultDevice", "R0"},
    {"GetAudioCycleCPUUsage", "R0"},
}};

}  // namespace

const char* KeltoLoopMethodName(int id) {
  // Ids outside the table yield nullptr instead of reading past its end.
  if (id < 0 || id >= kKeltoLoopMethodCount) return nullptr;
  return kMethods[static_cast<std::size_t>(id)].name;
}

const char* KeltoLoopMethodArity(int id) {
  if (id < 0 || id >= kKeltoLoopMethodCount) return nullptr;
  return kMethods[static_cast<std::size_t>(id)].arity;
}

std::string KeltoLoopSocketPath() { return kelto::host::ipcPath(kKeltoLoopSocketPath); }
