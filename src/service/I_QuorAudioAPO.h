// The service's binding to the DSP library (libQuorAudioAPO): one DSP
// instance for the headphone stream "APORenderC", run on interleaved float
// buffers. One implementation, KCQuorAudioAPO (KCDSPHost.h).
//
// The channel record crosses the library boundary, so its layout is fixed here
// (static_asserts) rather than taken from the library's headers.
//
// Thread contract: Initialize and Uninitialize run on the command thread while
// no Process call is in flight (the playback engine stops its output unit
// first); Process runs on the audio thread and neither allocates, locks nor
// logs; IsInitialized may be called from either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algsys_types.h"  // ALGFX_AUDIO_FORMAT_tag, shared by every user of the records

// One channel's buffer record of QAAPO_Process (32 bytes).
struct QAAPO_CHANNEL_INFO_tag {
  std::uint32_t kind;      // 1
  std::uint32_t padding0;
  void* buffer;            // the channel's first sample inside the interleaved buffer
  std::uint32_t frames;    // valid frames
  std::uint32_t padding1;
  std::uint64_t reserved;  // 0
};
static_assert(sizeof(QAAPO_CHANNEL_INFO_tag) == 32);
static_assert(offsetof(QAAPO_CHANNEL_INFO_tag, buffer) == 8);
static_assert(offsetof(QAAPO_CHANNEL_INFO_tag, frames) == 16);
static_assert(offsetof(QAAPO_CHANNEL_INFO_tag, reserved) == 24);

// The entry points as the service binds them by name.
using QAAPO_InitializeFn = void* (*)(const char* name, const ALGFX_AUDIO_FORMAT_tag* in,
                                     const ALGFX_AUDIO_FORMAT_tag* out, std::uint32_t maxFrames,
                                     std::uint32_t sideChainCount, std::uint32_t reserved1, void* reserved2);
using QAAPO_ProcessFn = int (*)(void* handle, int frames, const QAAPO_CHANNEL_INFO_tag* in,
                                QAAPO_CHANNEL_INFO_tag* out, void* reserved, void* host);
using QAAPO_UninitializeFn = bool (*)(void* handle);

class I_QuorAudioAPO {
 public:
  // Uninitialises the DSP and unloads the library.
  virtual ~I_QuorAudioAPO() {}
  // Creates the DSP instance for interleaved float streams of these channel
  // counts; 0, or -1 when the library refused. A second call while an instance
  // exists changes nothing.
  virtual int Initialize(const unsigned int& inputChannels, const unsigned int& outputChannels,
                         const unsigned int& sampleRate, const unsigned int& maxFrames) = 0;
  // Processes `frames` interleaved frames of `input` into channels 0 and 1 of
  // `output` (other output channels are left as they are). 1 after
  // processing, 0 when nothing was done.
  virtual int Process(float* input, const int& frames, float* output) = 0;
  // The library's result, 0 when there was nothing to release.
  virtual int Uninitialize() = 0;
  virtual bool IsInitialized() = 0;
};
