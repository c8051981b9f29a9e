// Small helpers the processing paths of CMyFX share (audio thread only).
#pragma once

#include <xmmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "QuorBaseClass.h"

namespace kelto::chain {

// Sets flush-to-zero (MXCSR bit 15) and denormals-are-zero (bit 6) for the
// lifetime of the object and restores the caller's two bits afterwards, so
// decaying recursive filters never run on denormal numbers.
class ScopedFlushDenormals {
 public:
  static constexpr uint32_t kFtz = 0x8000u;
  static constexpr uint32_t kDaz = 0x0040u;
  ScopedFlushDenormals() {
    const uint32_t csr = _mm_getcsr();
    m_ftz = csr & kFtz;
    m_daz = csr & kDaz;
    _mm_setcsr(csr | kFtz | kDaz);
  }
  ~ScopedFlushDenormals() {
    uint32_t csr = (_mm_getcsr() & ~kFtz) | m_ftz;
    _mm_setcsr(csr);
    csr = (_mm_getcsr() & ~kDaz) | m_daz;
    _mm_setcsr(csr);
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  uint32_t m_ftz = 0;
  uint32_t m_daz = 0;
};

// The meter words a path writes: the attached block, or a scratch block when
// the meter block could not be attached (the audio does not depend on it).
struct MeterWords {
  static constexpr unsigned kWords = 118;
  explicit MeterWords(float* attached) : w(attached != nullptr ? attached : scratch) {}
  void Peak(unsigned k, float x) {
    const float a = std::fabs(x);
    if (a > w[k]) w[k] = a;
  }
  void Min(unsigned k, float x) {
    if (x < w[k]) w[k] = x;
  }
  void Max(unsigned k, float x) {
    if (x > w[k]) w[k] = x;
  }
  void Store(unsigned k, float x) { w[k] = x; }
  float* w;
  float scratch[kWords] = {};
};

// The module rule: the working kernel runs while the module is active in the
// current block and not switched off by the host, or while its bypass
// cross-fade runs; otherwise its bypass runs.
inline bool RunsKernel(const CQuorBaseClass& m) {
  return (m.CurrentBypass() == 0 && !m.IsForcedBypass()) || m.IsXfadeActive();
}

inline float LoadRelaxed(const std::atomic<float>& a) { return a.load(std::memory_order_relaxed); }
inline void StoreRelaxed(std::atomic<float>& a, float v) { a.store(v, std::memory_order_relaxed); }

}  // namespace kelto::chain
