// What code on an audio thread needs of the processor and of the memory model,
// in one place for every processor the system runs on (x86-64 and ARM64).
//
// Denormals: a decaying recursive filter that reaches denormal numbers runs
// orders of magnitude slower on x86, so the audio threads flush them to zero.
// On x86 that is MXCSR flush-to-zero (bit 15) and denormals-are-zero (bit 6);
// on ARM64 the one FPCR.FZ bit (24) does both. Elsewhere nothing is changed.
//
// Thread contract: the denormal mode belongs to the calling thread; a
// ScopedFlushDenormals is made and destroyed on the same thread. An
// AtomicField is read and written from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kelto::rt {

// The floating-point control register (its own width on each processor) and
// its bits that flush denormals.
#if defined(__x86_64__) || defined(__i386__)
using FloatControl = std::uint32_t;
inline constexpr FloatControl kFlushToZeroBit = 0x8000u;      // MXCSR.FTZ
inline constexpr FloatControl kDenormalsAreZeroBit = 0x0040u; // MXCSR.DAZ
#elif defined(__aarch64__)
using FloatControl = std::uint64_t;
inline constexpr FloatControl kFlushToZeroBit = 1u << 24;     // FPCR.FZ
inline constexpr FloatControl kDenormalsAreZeroBit = 0;       // FZ covers inputs too
#else
using FloatControl = std::uint32_t;
inline constexpr FloatControl kFlushToZeroBit = 0;
inline constexpr FloatControl kDenormalsAreZeroBit = 0;
#endif

inline FloatControl ReadFloatControl() {
#if defined(__x86_64__) || defined(__i386__)
  return _mm_getcsr();
#elif defined(__aarch64__)
  FloatControl fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
#else
  return 0;
#endif
}

inline void WriteFloatControl([[maybe_unused]] FloatControl value) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(value);
#elif defined(__aarch64__)
  asm volatile("msr fpcr, %0" : : "r"(value));
#endif
}

// Flushes denormals on the calling thread from now on (audio threads set this
// once when they start).
inline void FlushDenormals() { WriteFloatControl(ReadFloatControl() | kFlushToZeroBit | kDenormalsAreZeroBit); }

// Flushes denormals for its lifetime, then gives each of the caller's bits
// back, flush-to-zero first: code called from a host thread leaves that
// thread's mode as it found it.
class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() {
    const FloatControl control = ReadFloatControl();
    m_savedFlushToZero = control & kFlushToZeroBit;
    m_savedDenormalsAreZero = control & kDenormalsAreZeroBit;
    WriteFloatControl(control | kFlushToZeroBit | kDenormalsAreZeroBit);
  }
  ~ScopedFlushDenormals() {
    WriteFloatControl((ReadFloatControl() & ~kFlushToZeroBit) | m_savedFlushToZero);
    WriteFloatControl((ReadFloatControl() & ~kDenormalsAreZeroBit) | m_savedDenormalsAreZero);
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  FloatControl m_savedFlushToZero = 0;
  FloatControl m_savedDenormalsAreZero = 0;
};

// A setting one thread writes and another reads, used like the plain field it
// replaces: a read acquires, a write releases.
template <class T>
class AtomicField {
 public:
  AtomicField() = default;
  explicit AtomicField(T v) : m_value(v) {}
  AtomicField(const AtomicField&) = delete;
  AtomicField& operator=(const AtomicField&) = delete;
  operator T() const { return m_value.load(std::memory_order_acquire); }  // NOLINT: reads like the plain field
  AtomicField& operator=(T v) {
    m_value.store(v, std::memory_order_release);
    return *this;
  }

 private:
  std::atomic<T> m_value{};
};

}  // namespace kelto::rt
