// CFVec4Fifo: the per-channel history rings of the rate converters.
//
// Each channel owns a ring of 4 L floats (L 4-float vectors, L a power of two)
// in one 16-byte aligned block, so a filter window can be read as whole aligned
// vectors. All channels share one write position (next sample to write) and one
// read position (oldest sample of the next filter window); Init places the
// write position D - 1 samples ahead, so the first window sees D - 1 zeros.
//
// Thread contract: Init/Allocate/Deallocate on a control thread while the
// owning converter is not running; the positions and samples are then used by
// that converter's audio thread only, without allocation.
#pragma once

#include <cstddef>
#include <cstdint>

class CFVec4Fifo {
 public:
  CFVec4Fifo() = default;
  ~CFVec4Fifo();
  CFVec4Fifo(const CFVec4Fifo&) = delete;
  CFVec4Fifo& operator=(const CFVec4Fifo&) = delete;

  // Sets the geometry (channels rings of L vectors, window length D) and the
  // start positions; does not touch the storage.
  void Init(int channels, int L, int D);
  // Allocates channels x L zeroed vectors (replacing earlier storage). Returns
  // false when the geometry is empty or the allocation fails.
  bool Allocate();
  void Deallocate();

  // Channel c's ring (4 L floats); valid after Allocate.
  float* Channel(int c) const { return mpStorage + static_cast<std::size_t>(c) * (mSampleMask + 1u); }
  std::uint32_t RingLength() const { return mSampleMask + 1u; }
  // Samples between the read and the write position.
  std::uint32_t Occupancy() const { return (mWritePos - mReadPos) & mSampleMask; }

  int mChannels = 0;
  std::uint32_t mSampleMask = 0;   // 4 L - 1
  int mVectorMask = 0;             // L - 1
  std::uint32_t mWritePos = 0;     // float index of the next sample to write
  std::uint32_t mReadPos = 0;      // float index of the oldest sample of the next window
  int mWindowLength = 0;           // D
  float* mpStorage = nullptr;      // 16-byte aligned, channels x L vectors
  float* mpVectors = nullptr;      // the same storage, read as 4-float vectors
};
