// The echo-cancel reference: audio blocks passed from one writer to one reader
// through a ring kept in named shared memory. The render stream that holds the echo-cancel role
// writes each processed block; a capture-side reader in another process pops
// them in order, with silence (the zero slot) while it is starved, lapped or
// still in its pre-roll.
//
// Thread contract: the writer operations (GetNewBuffer, NewBufferFilled,
// SetRenderActive) run on one audio thread, the reader operations on one
// thread of the reading process. Init and Clean run on a control thread while
// neither side processes. Nothing allocates or calls the system after Init.
//
// Segment layout (little-endian): a 52-byte header (SharedAudioBufferHeader),
// then N slots and the zero slot, each a u32 byte count followed by S - 4
// bytes of interleaved samples.
#pragma once

#include <cstdint>

#include "algsys.h"
#include "algsys_types.h"

struct SharedAudioBufferHeader {
  uint32_t reserved;
  ALGFX_AUDIO_FORMAT_tag format;
  uint32_t slotCount;     // N
  uint32_t slotSize;      // S = frames x bytes per frame + 4
  uint32_t writeIndex;    // the slot the writer fills next
  uint8_t renderActive;   // a writer feeds the ring
  uint8_t initialised;    // format and sizes are valid
  uint8_t filled;         // a slot was handed out since the writer became active
  uint8_t reserved2;
  uint32_t generation;    // incremented each time the write index wraps
};
static_assert(sizeof(SharedAudioBufferHeader) == 52);

inline constexpr const char* kEchoRingName = "Global\\Kelto_QVBuf";
inline constexpr const char* kEchoRingOfflineName = "Global\\Kelto_QVBuf_Offline";

class CSharedAudioBuffer {
 public:
  using PopOperation = float* (CSharedAudioBuffer::*)(unsigned& bytes, signed char& isZero);

  CSharedAudioBuffer() = default;
  virtual ~CSharedAudioBuffer();
  CSharedAudioBuffer(const CSharedAudioBuffer&) = delete;
  CSharedAudioBuffer& operator=(const CSharedAudioBuffer&) = delete;

  // Attaches (once) and lays out the ring; an existing, initialised ring keeps
  // its layout, and its format unless overwriteFormat is set. Returns 0 when
  // the segment cannot be attached, the sizes are impossible (no slots, no
  // format) or the request is larger than the segment already attached.
  int Init(const ALGFX_AUDIO_FORMAT_tag* format, unsigned slotCount, unsigned framesPerSlot, mInitType type,
           signed char overwriteFormat, unsigned zeroFrames);
  void SetOfflineProcessing(signed char offline) { m_offline = offline ? 1 : 0; }

  // ---- writer ----
  void SetRenderActive(signed char active);
  // The next slot's sample area, or null when unattached or bytes does not
  // fit a slot.
  float* GetNewBuffer(unsigned bytes);
  void NewBufferFilled();

  // ---- reader ----
  void SetNumOfZeroBufferPops(int n);
  // The operation a reader calls next (start-up or steady state).
  float* Pop(unsigned& bytes, signed char& isZero) { return (this->*m_pop)(bytes, isZero); }
  float* PopInitialBuffer(unsigned& bytes, signed char& isZero);
  float* PopExistingBuffer(unsigned& bytes, signed char& isZero);
  float* PeekExistingBuffer(unsigned& bytes);
  unsigned PeekBuffersize();
  unsigned NumberOfPendingBuffers();

  // ---- both ----
  unsigned GetBufferCount() const { return m_segment ? m_slotCount : 0; }
  unsigned GetMaxBufferSize() const { return m_segment ? m_slotSize : 0; }
  unsigned GetZeroBufferSize();
  const ALGFX_AUDIO_FORMAT_tag* GetFormat() const { return m_header ? &m_header->format : nullptr; }
  bool IsAttached() const { return m_segment != nullptr; }
  void Clean();

 private:
  unsigned char* slot(uint32_t index) const { return m_slots + static_cast<std::size_t>(index) * m_slotSize; }
  unsigned slotBytes(uint32_t index) const;  // clamped to the slot's capacity
  float* deliverZero(unsigned& bytes, signed char& isZero);
  void resetReader();

  PopOperation m_pop = &CSharedAudioBuffer::PopInitialBuffer;
  unsigned char* m_segment = nullptr;
  SharedAudioBufferHeader* m_header = nullptr;
  unsigned char* m_slots = nullptr;
  uint32_t m_readIndex = 0;
  uint8_t m_offline = 0;
  uint8_t m_synchronised = 1;
  uint8_t m_lastPopWasZero = 1;
  uint32_t m_readGeneration = 0;
  uint32_t m_zeroPopCountdown = 1;
  uint32_t m_zeroPopCount = 1;
  ALGSYS_SHAREDMEM_HANDLE m_handle = nullptr;
  // The layout this side checked and uses; never re-read from shared memory.
  uint32_t m_slotCount = 0;
  uint32_t m_slotSize = 0;
  std::size_t m_segmentSize = 0;
};
