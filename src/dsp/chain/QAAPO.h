// The entry points of libQuorAudioAPO.so, as the loopback service binds them
// by name: QAAPO_Initialize makes the effect for a given stream type and hooks
// it to the parameter store via the shell library, QAAPO_Process renders
// one block, QAAPO_Uninitialize tears both down. This header only declares
// records and functions; a program that loads the library at run time needs
// nothing else (the typedefs give the pointer types to bind).
//
// Stream "APORenderC" (the headphone render stream) is the one this system
// opens. Output is always 2 channels, written into the caller's (possibly
// wider) interleaved frames.
//
// Thread contract
// - QAAPO_Initialize and QAAPO_Uninitialize take the library's process lock
//   for their whole run; the shell's change callbacks take it around their
//   work. Initialisation may wait for the preset registration tool.
// - QAAPO_Process takes no lock and allocates nothing for blocks of up to
//   2048 frames; it runs on the caller's audio thread. It must not run on a
//   handle while QAAPO_Uninitialize of that handle runs.
// - One process runs one effect at a time: the interleave buffers and formats
//   are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algsys_types.h"

// One channel's buffer record of QAAPO_Process and ALGFX_Process (32 bytes;
// the layout crosses the library boundary).
struct QAAPO_CHANNEL_INFO_tag {
  uint32_t kind;       // the service writes 1; copied, never interpreted
  uint32_t padding0;
  void* buffer;        // the channel's first sample; the next one follows at the
                       // format's bytes-per-frame distance
  uint32_t frames;     // valid frames; only the first record's count is used
  uint32_t padding1;
  uint64_t reserved;   // neither copied nor read
};
static_assert(sizeof(QAAPO_CHANNEL_INFO_tag) == 32);
static_assert(offsetof(QAAPO_CHANNEL_INFO_tag, buffer) == 8);
static_assert(offsetof(QAAPO_CHANNEL_INFO_tag, frames) == 16);
static_assert(offsetof(QAAPO_CHANNEL_INFO_tag, reserved) == 24);

// The handle QAAPO_Initialize returns: the effect handle of the ALGFX_
// interface and the shell handle of the same stream.
struct QAAPOHandle {
  void* effect;
  void* shell;
};

#define QAAPO_EXPORT __attribute__((visibility("default")))

extern "C" {
// NULL on failure: a missing format, an effect that cannot be created for the
// name or formats, or no shell library / shell handle. A NULL name is taken as
// "APORenderC". The two trailing arguments are not read.
QAAPO_EXPORT void* QAAPO_Initialize(const char* name, const ALGFX_AUDIO_FORMAT_tag* in,
                                    const ALGFX_AUDIO_FORMAT_tag* out, uint32_t maxFrames, uint32_t sideChainCount,
                                    uint32_t reserved1, void* reserved2);
// 1 after processing; 0 (output untouched) for a NULL handle or record array,
// frames 0 or a non-NULL reserved argument. The frame count is the first input
// record's; `frames` is only tested for 0. `host` is not read.
QAAPO_EXPORT int QAAPO_Process(void* handle, int frames, const QAAPO_CHANNEL_INFO_tag* in,
                               QAAPO_CHANNEL_INFO_tag* out, void* reserved, void* host);
// Always true.
QAAPO_EXPORT bool QAAPO_Uninitialize(void* handle);
}

using QAAPO_InitializeFn = void* (*)(const char*, const ALGFX_AUDIO_FORMAT_tag*, const ALGFX_AUDIO_FORMAT_tag*,
                                     uint32_t, uint32_t, uint32_t, void*);
using QAAPO_ProcessFn = int (*)(void*, int, const QAAPO_CHANNEL_INFO_tag*, QAAPO_CHANNEL_INFO_tag*, void*, void*);
using QAAPO_UninitializeFn = bool (*)(void*);
