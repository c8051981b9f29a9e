/*
 * Sets the geometry and positions of the per-channel history rings and allocates their zeroed
 * storage. Init never touches storage, so Allocate must follow it before the rings are read.
 */
#include "vector_fifo.h"

#include <cstdlib>
#include <cstring>

CFVec4Fifo::~CFVec4Fifo() { Deallocate(); }

void CFVec4Fifo::Init(int channels, int L, int D) {
  mChannels = channels;
  // 4 L - 1 works as a mask only when L is a power of two.
  mSampleMask = static_cast<std::uint32_t>(4 * L - 1);
  mVectorMask = L - 1;
  mWritePos = static_cast<std::uint32_t>(D - 1) & mSampleMask;
  mReadPos = 0;
  mWindowLength = D;
}

bool CFVec4Fifo::Allocate() {
  Deallocate();
  if (mChannels <= 0 || mVectorMask < 0) return false;
  const std::size_t bytes =
      static_cast<std::size_t>(mChannels) * (static_cast<std::size_t>(mVectorMask) + 1u) * 4u * sizeof(float);
  // The size is channels x L x 16 bytes, always a multiple of the 16-byte alignment, as
  // aligned_alloc requires.
  void* block = std::aligned_alloc(16, bytes);
  if (block == nullptr) return false;
  std::memset(block, 0, bytes);
  mpStorage = static_cast<float*>(block);
  mpVectors = mpStorage;
  return true;
}

void CFVec4Fifo::Deallocate() {
  std::free(mpStorage);
  mpStorage = nullptr;
  mpVectors = nullptr;
}
