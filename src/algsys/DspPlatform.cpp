// The DSP modules' platform hooks, served by this layer: trace lines reach the
// same sink and level as the rest of the process, shared blocks are the named
// System V segments every other process of the system attaches.
#include "algsys.h"
#include "platform.h"

namespace {

void sleepFor(unsigned milliseconds) { ALGSYS_Sleep(milliseconds); }

void* attachShared(const char* name, unsigned size, void** address, bool* openedExisting) {
  ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
  if (ALGSYS_SharedMemoryGet(name, size, 0, address, openedExisting, &handle) == 0) return nullptr;
  return handle;
}

bool detachShared(void* handle) { return ALGSYS_SharedMemoryFree(static_cast<ALGSYS_SHAREDMEM_HANDLE>(handle)) != 0; }

}  // namespace

namespace kelto::algsys {

bool installDspPlatform() {
  kelto::dsp::PlatformHooks hooks;
  hooks.trace = &traceV;
  hooks.sleep = &sleepFor;
  hooks.attachShared = &attachShared;
  hooks.detachShared = &detachShared;
  kelto::dsp::InstallPlatform(hooks);
  return true;
}

}  // namespace kelto::algsys
