// Load-time set-up of libQuorAudioShell.so.
#include "ParamMap.h"
#include "preset_helpers.h"

namespace {

// The preset model names parameters through this library's catalogue; the
// lookup is installed before any caller can reach the library.
__attribute__((constructor)) void installCatalogueLookup() { SetParameterCatalogueLookup(&ParamMapLookupName); }

}  // namespace
