// Helpers shared by the rate converters: ring sizing, aligned blocks and the
// aligned 4-lane dot product over a history ring. Private to the converters.
#pragma once

#include "vector_fifo.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace rate_converter_detail {

// Larger rings than this are refused rather than allocated.
constexpr std::uint32_t kMaxRingLength = 1u << 24;

// Smallest power of two >= max(maxBlock, window + extra, 4), or 0 when that
// exceeds kMaxRingLength.
inline std::uint32_t RingLengthFor(int maxBlock, int window, int extra) {
  const long long need = std::max<long long>({static_cast<long long>(maxBlock),
                                              static_cast<long long>(window) + extra, 4});
  if (need > static_cast<long long>(kMaxRingLength)) return 0;
  std::uint32_t r = 4;
  while (r < static_cast<std::uint32_t>(need)) r <<= 1;
  return r;
}

inline float* AllocateAlignedFloats(std::size_t count) {
  const std::size_t bytes = ((count * sizeof(float) + 15u) / 16u) * 16u;
  void* block = std::aligned_alloc(16, bytes == 0 ? 16 : bytes);
  if (block != nullptr) std::memset(block, 0, bytes == 0 ? 16 : bytes);
  return static_cast<float*>(block);
}

// An empty history: no channels, no ring.
inline void ResetGeometry(CFVec4Fifo& fifo) {
  fifo.mChannels = 0;
  fifo.mSampleMask = 0;
  fifo.mVectorMask = 0;
  fifo.mWritePos = 0;
  fifo.mReadPos = 0;
  fifo.mWindowLength = 0;
}

using Lanes = float __attribute__((vector_size(16)));

inline Lanes LoadAligned(const float* p) {
  Lanes v;
  std::memcpy(&v, __builtin_assume_aligned(p, 16), sizeof v);
  return v;
}

// Dot product of a window that starts at ring position `start`: the history is
// read as whole aligned vectors from 4 x floor(start / 4) on, against the
// coefficient copy shifted by start mod 4 (chosen by the caller).
inline float RingDot(const float* ring, std::uint32_t start, std::uint32_t vectorMask, const float* coefs,
                     int vectors) {
  Lanes acc = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::uint32_t first = start >> 2;
  for (int v = 0; v < vectors; ++v) {
    const std::uint32_t slot = (first + static_cast<std::uint32_t>(v)) & vectorMask;
    acc += LoadAligned(coefs + 4 * v) * LoadAligned(ring + 4 * slot);
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// The interleaved and the stream forms of both converters: the same block
// checks around the converter's Run (passed in as run), with the reader and writer of the layout.
// A channel step above 1 makes a frame channels x step floats wide; each
// output sample fills its step.
template <typename RunFn>
void RunInterleaved(RunFn&& run, int channels, const float* in, int frames, float* out, int* outFrames,
                    int channelStep) {
  if (outFrames == nullptr) return;
  *outFrames = 0;
  if (frames <= 0 || in == nullptr || out == nullptr || channels < 1) return;
  const int step = std::max(channelStep, 1);
  const std::size_t width = static_cast<std::size_t>(channels) * static_cast<std::size_t>(step);
  *outFrames = run(
      frames,
      [&](int f, int c) { return in[static_cast<std::size_t>(f) * width + static_cast<std::size_t>(c * step)]; },
      [&](int o, int c, float y) {
        float* dst = out + static_cast<std::size_t>(o) * width + static_cast<std::size_t>(c * step);
        std::fill(dst, dst + step, y);
      });
}

template <typename RunFn, typename Stream>
void RunStreams(RunFn&& run, int channels, const Stream* in, int frames, Stream* out, int* outFrames) {
  if (outFrames == nullptr) return;
  *outFrames = 0;
  if (frames <= 0 || in == nullptr || out == nullptr || channels < 1) return;
  *outFrames = run(
      frames,
      [&](int f, int c) { return in[c].samples[static_cast<std::ptrdiff_t>(f) * in[c].stride]; },
      [&](int o, int c, float y) { out[c].samples[static_cast<std::ptrdiff_t>(o) * out[c].stride] = y; });
}

}  // namespace rate_converter_detail
