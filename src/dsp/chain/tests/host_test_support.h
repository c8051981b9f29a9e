// Removal of every named object the effects of the DSP library's tests create:
// those of the headphone stream (myfx_fixture.h) and the meter block of the
// stereo streams (stream type 0, "QuorAudioGFX").
#pragma once

#include "MeterIPC.h"
#include "algsys.h"
#include "myfx_fixture.h"

namespace hosttest {

inline void RemoveAllEffectObjects() {
  kelto::test::chain::RemoveEffectObjects();
  char stereoMeter[32];
  CMeterIPC::FormatName(stereoMeter, "QuorAudioGFX", 0, 1);
  kelto::algsys::removeSharedMemory(stereoMeter);
}

}  // namespace hosttest
