// Load-time set-up of libQuorAudioShell.so.
#include <vector>

#include "KeltoFXInterface.h"
#include "ParamMap.h"
#include "RegistryWrapper.h"
#include "UserDefaultsUtils.h"
#include "preset_helpers.h"
#include "preset_shell_services.h"

namespace {

void catalogueIds(int source, std::vector<unsigned>& ids) {
  CParamMap map(source);
  for (const CParamItem* r = map.GetFirstFromDriver(); r != nullptr; r = map.GetNextFromDriver())
    ids.push_back(r->driverIndex);
}

// The preset model reaches the store and the shell object through this table;
// it cannot link the library that links it.
const PresetShellServices kServices = {&KeltoFX_Initialize,
                                       &KeltoFX_Uninitialize,
                                       &KeltoFX_GetParameter,
                                       &KeltoFX_SetParametersArray,
                                       &KeltoFX_SetChunk,
                                       &KeltoFX_GetChunk,
                                       &KeltoFX_Preset_SaveDefault2,
                                       &GetRegistryPath_DefaultPresets,
                                       &GetRegistryValues,
                                       &GetRegistryBinary,
                                       &catalogueIds};

// The preset model names parameters through this library's catalogue; the
// lookup and the services are installed before any caller can reach the
// library.
__attribute__((constructor)) void installPresetServices() {
  SetParameterCatalogueLookup(&ParamMapLookupName);
  SetPresetShellServices(&kServices);
}

}  // namespace
