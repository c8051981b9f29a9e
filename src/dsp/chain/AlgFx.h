// The ALGFX_ C interface of the effect: creates and initialises one effect
// object (CMyFXWrapper) for a named stream type, moves audio between
// per-channel buffer records and the effect's interleaved blocks, and forwards
// parameter calls. Every function answers an 8-bit flag (true success).
//
// Stream names (byte-for-byte): NULL and "APORenderA" make the stereo
// stream-type-0 effect (chain type 0); "APORenderC" the headphone effect
// (stream type 15, chain type 3, renderer switched on). Any other name fails.
//
// Thread contract: no function locks. The caller serialises creation,
// deletion and parameter calls (the entry points hold their library lock);
// ALGFX_Process runs on the audio thread beside parameter calls, which the
// effect's double-buffered setters allow. The interleave buffers and formats
// are process globals, so one process runs one effect at a time.
// ALGFX_Process grows its buffers (first sized for 2048 frames) only when a
// block exceeds the largest seen so far; otherwise it does not allocate.
#pragma once

#include <cstdint>

#include "QAAPO.h"
#include "algsys_types.h"

#define ALGFX_EXPORT __attribute__((visibility("default")))

extern "C" {
// mode 0: handleOrEffect is a void** that receives the new effect;
// mode 3: it is the effect to re-initialise. Other modes fail.
ALGFX_EXPORT bool ALGFX_Initialize(void* handleOrEffect, int mode, const char* name,
                                   const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out,
                                   void* reserved1, uint32_t frames, uint32_t reinitFrames, void* reserved2,
                                   void* reserved3, uint32_t reserved4);
ALGFX_EXPORT bool ALGFX_Process(void* effect, const QAAPO_CHANNEL_INFO_tag* in, QAAPO_CHANNEL_INFO_tag* out);
ALGFX_EXPORT bool ALGFX_Uninitialize(void* effect);
ALGFX_EXPORT bool ALGFX_SetParameter(void* effect, uint32_t id, double value);
ALGFX_EXPORT bool ALGFX_SetParametersArray(void* effect, const uint32_t* ids, const double* values, int count);
ALGFX_EXPORT bool ALGFX_GetParameterDefault(void* effect, uint32_t id, double& value);
ALGFX_EXPORT bool ALGFX_Smoothing_Begin(void* effect, signed char begin);
ALGFX_EXPORT bool ALGFX_Reinitialize(void* effect, const ALGFX_AUDIO_FORMAT_tag* in,
                                     const ALGFX_AUDIO_FORMAT_tag* out, void* reserved1, uint32_t frames,
                                     void* reserved2, uint32_t reserved3, const ALGFX_AUDIO_FORMAT_tag* reserved4);
// No value can be read back through this interface: these answer false.
ALGFX_EXPORT bool ALGFX_Enable(void* effect, signed char enable);
ALGFX_EXPORT bool ALGFX_GetParameter(void* effect, uint32_t id, double* value);
ALGFX_EXPORT bool ALGFX_GetParametersArray(void* effect, const uint32_t* ids, double* values, int count);
ALGFX_EXPORT bool ALGFX_GetFXInfo(void* effect, void* info);
ALGFX_EXPORT bool ALGFX_GetAPIInfo(void* info);
}

namespace kelto::chain {

// Fields 5, 4, 2, 3, 1 and 0 equal (bytes per frame is not compared); false
// when either is missing.
bool areFormatsEqual(const ALGFX_AUDIO_FORMAT_tag* a, const ALGFX_AUDIO_FORMAT_tag* b);

// Raises the effect's preset hold (SetBeforeAndAfterPreset) unless it is up
// already. True when this call raised it: a caller ends only a hold of its
// own and leaves one that another caller opened to its owner. A null effect
// holds nothing.
bool RaisePresetHold(void* effect);

// Capacities of the process's interleave buffers in bytes (for tests).
uint32_t interleaveInputCapacity();
uint32_t interleaveOutputCapacity();

}  // namespace kelto::chain
