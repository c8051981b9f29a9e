// Records shared by the platform layer, the DSP modules and the effect chain.
#pragma once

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

// Passed to every module Init: 0 is the first initialisation; any other value
// re-initialises a module that keeps its coefficient blocks (new rate or format).
enum mInitType : int {
  kInitFirst = 0,
  kInitReinit = 1,
};
