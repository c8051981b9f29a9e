// Records shared by the platform layer, the DSP modules, the effect chain and
// the service.
#pragma once

#include <cstddef>
#include <cstdint>

// Interleaved stream format, seven 32-bit words in this order.
struct ALGFX_AUDIO_FORMAT_tag {
  uint32_t formatTag;       // the service passes 1; only compared for equality
  uint32_t sampleType;      // 0 IEEE float, 1 integer PCM
  uint32_t channels;        // interleaved channel count
  uint32_t sampleRate;      // Hz
  uint32_t bitsPerSample;   // valid bits of one sample
  uint32_t bytesPerSample;  // container size of one sample
  uint32_t bytesPerFrame;   // stride between two frames of one channel
};
static_assert(sizeof(ALGFX_AUDIO_FORMAT_tag) == 28);
// The service hands this record to a library built apart from it.
static_assert(offsetof(ALGFX_AUDIO_FORMAT_tag, formatTag) == 0);
static_assert(offsetof(ALGFX_AUDIO_FORMAT_tag, sampleType) == 4);
static_assert(offsetof(ALGFX_AUDIO_FORMAT_tag, channels) == 8);
static_assert(offsetof(ALGFX_AUDIO_FORMAT_tag, sampleRate) == 12);
static_assert(offsetof(ALGFX_AUDIO_FORMAT_tag, bitsPerSample) == 16);
static_assert(offsetof(ALGFX_AUDIO_FORMAT_tag, bytesPerSample) == 20);
static_assert(offsetof(ALGFX_AUDIO_FORMAT_tag, bytesPerFrame) == 24);

// Passed to every module Init: 0 is the first initialisation; any other value
// re-initialises a module that keeps its coefficient blocks (new rate or format).
enum mInitType : int {
  kInitFirst = 0,
  kInitReinit = 1,
};
static_assert(sizeof(mInitType) == sizeof(int));
