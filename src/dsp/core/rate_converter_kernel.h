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

}  // namespace rate_converter_detail
