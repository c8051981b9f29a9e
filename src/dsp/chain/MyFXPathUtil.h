// Small helpers the processing paths of CMyFX share (audio thread only).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "QuorBaseClass.h"
#include "realtime.h"

namespace kelto::chain {

using kelto::rt::ScopedFlushDenormals;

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
