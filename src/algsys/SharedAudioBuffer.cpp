/*
 * Runs a one-writer, one-reader ring of audio slots in a named shared segment. Init attaches the
 * segment, writes or checks the header, and stores the zero slot's byte count. The writer fills
 * the slot at writeIndex from GetNewBuffer, then NewBufferFilled advances the index and bumps
 * generation on wrap. Pop dispatches through m_pop: PopInitialBuffer hands out silence while it
 * syncs and pre-rolls, then switches to PopExistingBuffer, which falls back whenever the writer's
 * index and generation show no clean backlog. The reader's index and generation stay local to this
 * process.
 */
#include "SharedAudioBuffer.h"

#include <atomic>
#include <cstring>

namespace {

constexpr std::size_t kHeaderBytes = sizeof(SharedAudioBufferHeader);

// The header words are shared with another process: indices and flags are
// published with release and read with acquire so slot contents are visible
// before the index that announces them.
template <typename T>
T load(T& word) {
  return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}
template <typename T>
void store(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

}  // namespace

CSharedAudioBuffer::~CSharedAudioBuffer() { Clean(); }

int CSharedAudioBuffer::Init(const ALGFX_AUDIO_FORMAT_tag* format, unsigned slotCount, unsigned framesPerSlot,
                             mInitType, signed char overwriteFormat, unsigned zeroFrames) {
  if (format == nullptr || slotCount == 0) return 0;
  const uint64_t bytesPerFrame = static_cast<uint64_t>(format->channels) * format->bytesPerSample;
  // Sizes are computed in 64 bits and checked before narrowing. For example, 2 channels × 2 bytes
  // × 480 frames + 4 = 1924 per slot, and 8 slots give 9 × 1924 + 52 = 17368 bytes.
  const uint64_t slotSize = static_cast<uint64_t>(framesPerSlot) * bytesPerFrame + 4u;
  // The extra slot, at index slotCount, is the zero slot.
  const uint64_t size = (static_cast<uint64_t>(slotCount) + 1u) * slotSize + kHeaderBytes;
  if (bytesPerFrame == 0 || slotSize > 0xFFFFFFFFu || size > 0xFFFFFFFFu) return 0;

  bool existed = false;
  if (m_segment == nullptr) {
    void* address = nullptr;
    const char* name = m_offline ? kEchoRingOfflineName : kEchoRingName;
    if (!ALGSYS_SharedMemoryGet(name, static_cast<unsigned>(size), 0, &address, &existed, &m_handle)) {
      m_segment = nullptr;
      return 0;
    }
    ALGSYS_DoTrace(__FILE__, __LINE__, 3, nullptr, "CSharedAudioBuffer: m_pSharedBuffer==%08x",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)));
    m_segment = static_cast<unsigned char*>(address);
    // Another process may have created the segment larger; its own layout
    // is then checked against what is really there.
    const std::size_t actual = kelto::algsys::sharedMemorySize(m_handle);
    m_segmentSize = actual > size ? actual : static_cast<std::size_t>(size);
  } else {
    // An attached segment keeps its size.
    if (size > m_segmentSize) return 0;
    // Counting the segment as existing keeps its header unless it was never initialised.
    existed = true;
  }
  m_header = reinterpret_cast<SharedAudioBufferHeader*>(m_segment);
  m_slots = m_segment + kHeaderBytes;

  // initialised stays 0 until the format and the zero count are written below, so a reader never
  // sees a half-written layout.
  if (!existed || !load(m_header->initialised)) {
    std::memset(m_segment, 0, static_cast<std::size_t>(size));
    m_header->reserved = 0;
    m_header->slotCount = slotCount;
    m_header->slotSize = static_cast<uint32_t>(slotSize);
    store<uint8_t>(m_header->initialised, 0);
    store<uint8_t>(m_header->filled, 0);
  }

  // The layout another process wrote is used only if it fits the segment.
  const uint64_t n = m_header->slotCount, s = m_header->slotSize;
  // The stored layout must fit the segment; for example, N = 8 and S = 1924 need at least 17368
  // bytes.
  if (n == 0 || s < 4 || (n + 1) * s + kHeaderBytes > m_segmentSize) {
    m_slotCount = 0;
    m_slotSize = 0;
    return 0;
  }
  m_slotCount = static_cast<uint32_t>(n);
  m_slotSize = static_cast<uint32_t>(s);

  if (!overwriteFormat && load(m_header->initialised)) return 1;

  m_header->format = *format;
  uint64_t zeroBytes = bytesPerFrame * zeroFrames;
  // The count is clamped to the slot's capacity: 1000 frames at 4 bytes is 4000, which becomes
  // 1920 when S is 1924.
  if (zeroBytes > m_slotSize - 4u) zeroBytes = m_slotSize - 4u;
  const uint32_t zb = static_cast<uint32_t>(zeroBytes);
  std::memcpy(slot(m_slotCount), &zb, 4);  // the format is little-endian, like every host we run on
  // This flag is published last, with release, so an acquiring reader sees the format and the zero
  // count.
  store<uint8_t>(m_header->initialised, 1);
  return 1;
}

void CSharedAudioBuffer::SetRenderActive(signed char active) {
  if (!m_header) return;
  // Clearing filled makes a reader wait until the writer hands out a slot again before it syncs.
  store<uint8_t>(m_header->renderActive, active ? static_cast<uint8_t>(active) : 0);
  if (!active) store<uint8_t>(m_header->filled, 0);
}

float* CSharedAudioBuffer::GetNewBuffer(unsigned bytes) {
  if (!m_header || m_slotCount == 0) return nullptr;
  if (bytes > m_slotSize - 4u) return nullptr;
  // The slot is announced only when NewBufferFilled moves writeIndex past it, so a reader never
  // pops the slot being written.
  uint32_t w = load(m_header->writeIndex);
  if (w >= m_slotCount) {
    // Someone else scribbled on the header: start over at slot 0.
    w = 0;
    store<uint32_t>(m_header->writeIndex, 0);
  }
  unsigned char* s = slot(w);
  std::memcpy(s, &bytes, 4);
  store<uint8_t>(m_header->filled, 1);
  return reinterpret_cast<float*>(s + 4);
}

void CSharedAudioBuffer::NewBufferFilled() {
  if (!m_header || m_slotCount == 0) return;
  uint32_t w = load(m_header->writeIndex) + 1u;
  if (w >= m_slotCount) {
    // The generation rises before the index wraps. With N = 4 and w = 3, generation gains 1 and w
    // becomes 0.
    store<uint32_t>(m_header->generation, load(m_header->generation) + 1u);
    w = 0;
  }
  store<uint32_t>(m_header->writeIndex, w);
}

void CSharedAudioBuffer::SetNumOfZeroBufferPops(int n) {
  if (!m_header) return;
  // n ≤ 0 counts as 1; n silent pre-roll pops give a countdown of n - 1. Offline readers skip the
  // pre-roll.
  const uint32_t z = static_cast<uint32_t>(n < 1 ? 1 : n) - 1u;
  m_zeroPopCount = z;
  m_zeroPopCountdown = z;
  m_pop = m_offline ? &CSharedAudioBuffer::PopExistingBuffer : &CSharedAudioBuffer::PopInitialBuffer;
}

unsigned CSharedAudioBuffer::slotBytes(uint32_t index) const {
  uint32_t b = 0;
  std::memcpy(&b, slot(index), 4);
  const uint32_t cap = m_slotSize - 4u;
  // A corrupt count can never make a read run past its slot.
  return b > cap ? cap : b;
}

unsigned CSharedAudioBuffer::GetZeroBufferSize() {
  if (!m_header || m_slotCount == 0) return 0;
  return slotBytes(m_slotCount);
}

float* CSharedAudioBuffer::deliverZero(unsigned& bytes, signed char& isZero) {
  bytes = slotBytes(m_slotCount);
  isZero = 1;
  m_lastPopWasZero = 1;
  m_synchronised = 0;
  return reinterpret_cast<float*>(slot(m_slotCount) + 4);
}

float* CSharedAudioBuffer::PopInitialBuffer(unsigned& bytes, signed char& isZero) {
  if (!m_header || m_slotCount == 0) return nullptr;
  // Always returns the zero slot; it changes state only while the writer is active and has filled
  // a slot.
  float* out = deliverZero(bytes, isZero);
  if (!load(m_header->renderActive) || !load(m_header->filled)) return out;

  const uint32_t w = load(m_header->writeIndex);
  const uint32_t g = load(m_header->generation);
  if (w >= m_slotCount) return out;  // nothing trustworthy to synchronise to
  const uint32_t z = m_zeroPopCount;
  // With n = 3 (z = 2), pop 1 records the writer's position, pop 2 counts down to 0 and pop 3
  // switches, so the fourth pop reads from the position recorded at pop 1. The blocks written
  // during the pre-roll become the backlog.
  if (z == 0) {
    m_readIndex = w;
    m_readGeneration = g;
    m_synchronised = 1;
    m_pop = &CSharedAudioBuffer::PopExistingBuffer;
    m_zeroPopCountdown = 0;
    m_lastPopWasZero = 0;
  } else if (m_zeroPopCountdown == z) {
    m_readIndex = w;
    m_readGeneration = g;
    m_synchronised = 1;
    m_zeroPopCountdown = z - 1;
  } else if (m_zeroPopCountdown == 0) {
    m_pop = &CSharedAudioBuffer::PopExistingBuffer;
    m_zeroPopCountdown = z;
    m_lastPopWasZero = 0;
  } else {
    --m_zeroPopCountdown;
  }
  return out;
}

float* CSharedAudioBuffer::PopExistingBuffer(unsigned& bytes, signed char& isZero) {
  if (!m_header || m_slotCount == 0) return nullptr;
  const uint32_t w = load(m_header->writeIndex);
  const uint32_t G = load(m_header->generation);
  const uint32_t r = m_readIndex, g = m_readGeneration;
  // Data is pending when the writer is ahead in the same generation, or has wrapped once and sits
  // behind. For example, N = 4, r = 3, g = 5, w = 1, G = 6 is pending. Equal positions mean empty;
  // anything else restarts the pre-roll.
  const bool available =
      w < m_slotCount && r < m_slotCount && ((w > r && G == g) || (w < r && G == g + 1u));
  if (!available) {
    m_pop = &CSharedAudioBuffer::PopInitialBuffer;
    return deliverZero(bytes, isZero);
  }
  bytes = slotBytes(r);
  isZero = 0;
  m_synchronised = 0;
  m_lastPopWasZero = 0;
  float* out = reinterpret_cast<float*>(slot(r) + 4);
  // The reader wraps by the same rule as the writer.
  if (++m_readIndex >= m_slotCount) {
    m_readIndex = 0;
    ++m_readGeneration;
  }
  return out;
}

float* CSharedAudioBuffer::PeekExistingBuffer(unsigned& bytes) {
  if (!m_header || m_slotCount == 0 || !load(m_header->renderActive)) return nullptr;
  const uint32_t w = load(m_header->writeIndex);
  if (w >= m_slotCount || m_readIndex >= m_slotCount) return nullptr;
  // When nothing is pending it peeks at the last finished slot without advancing; for N = 4 and w
  // = 0, that is slot 3.
  const uint32_t index = m_readIndex == w ? (m_slotCount + w - 1u) % m_slotCount : m_readIndex;
  bytes = slotBytes(index);
  return reinterpret_cast<float*>(slot(index) + 4);
}

unsigned CSharedAudioBuffer::PeekBuffersize() {
  if (!m_header || m_slotCount == 0) return 0;
  if (m_lastPopWasZero || NumberOfPendingBuffers() == 0 || m_readIndex >= m_slotCount) return slotBytes(m_slotCount);
  return slotBytes(m_readIndex);
}

unsigned CSharedAudioBuffer::NumberOfPendingBuffers() {
  if (!m_header || m_slotCount == 0 || !load(m_header->renderActive)) return 0;
  const uint32_t w = load(m_header->writeIndex);
  const uint32_t G = load(m_header->generation);
  const uint32_t r = m_readIndex, g = m_readGeneration;
  // For example, N = 4, r = 3, w = 1 after one wrap gives 1 + 4 - 3 = 2 pending. Any other pair of
  // generations reports 1.
  if (G == g && w >= r) return w - r;
  if (G == g + 1u && w < r) return w + m_slotCount - r;
  return 1;
}

void CSharedAudioBuffer::resetReader() {
  m_pop = &CSharedAudioBuffer::PopInitialBuffer;
  m_readIndex = 0;
  m_readGeneration = 0;
  // These values match the member defaults, so a re-initialised reader pre-rolls one silent pop.
  m_zeroPopCountdown = 1;
  m_zeroPopCount = 1;
}

void CSharedAudioBuffer::Clean() {
  if (m_segment) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 3, nullptr, "CSharedAudioBuffer: unmap");
    // The pointer, handle and reader state are reset whether or not the free succeeds.
    if (ALGSYS_SharedMemoryFree(m_handle)) m_segment = nullptr;
  }
  m_segment = nullptr;
  m_handle = nullptr;
  m_header = nullptr;
  m_slots = nullptr;
  m_slotCount = 0;
  m_slotSize = 0;
  m_segmentSize = 0;
  resetReader();
}
