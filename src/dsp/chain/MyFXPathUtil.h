// Small helpers the processing paths of CMyFX share (audio thread only).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "MeterWordIds.h"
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

// One module step on a frame: the module's fade bookkeeping around either its
// kernel or its bypass, chosen by the module rule above.
template <class Module, class Kernel, class Bypass>
inline void StepFrame(Module& m, float* in, float* out, Kernel kernel, Bypass bypass) {
  m.PreProcess(in, out);
  if (RunsKernel(m)) {
    kernel(in, out);
  } else {
    bypass(in, out);
  }
  m.PostProcess(in, out);
}

// Where the meters show a surround channel: {channel of the frame, meter word}.
struct ChannelWord {
  unsigned int channel;
  unsigned int word;
};

// Input meter words of channels 2-7 (words 24-29) for a channel count; a quad
// frame's rear pair shows on the rear words. Returns how many were written.
inline unsigned int InputSurroundWords(unsigned int ch, ChannelWord* out) {
  unsigned int n = 0;
  if (ch == 4) {
    out[n++] = {2, meter::kInputRearLeft};
    out[n++] = {3, meter::kInputRearRight};
  } else if (ch >= 6) {
    out[n++] = {2, meter::kInputCenter};
    out[n++] = {3, meter::kInputLfe};
    out[n++] = {4, meter::kInputRearLeft};
    out[n++] = {5, meter::kInputRearRight};
    if (ch >= 8) {
      out[n++] = {6, meter::kInputSideLeft};
      out[n++] = {7, meter::kInputSideRight};
    }
  }
  return n;
}

// Output meter words of channels 2-7 (words 18-23), laid out as the input ones.
inline unsigned int OutputSurroundWords(unsigned int ch, ChannelWord* out) {
  unsigned int n = 0;
  if (ch == 4) {
    out[n++] = {2, meter::kOutputRearLeft};
    out[n++] = {3, meter::kOutputRearRight};
  } else if (ch >= 6) {
    out[n++] = {2, meter::kOutputCenter};
    out[n++] = {3, meter::kOutputLfe};
    out[n++] = {4, meter::kOutputRearLeft};
    out[n++] = {5, meter::kOutputRearRight};
    if (ch >= 8) {
      out[n++] = {6, meter::kOutputSideLeft};
      out[n++] = {7, meter::kOutputSideRight};
    }
  }
  return n;
}

inline float LoadRelaxed(const std::atomic<float>& a) { return a.load(std::memory_order_relaxed); }
inline void StoreRelaxed(std::atomic<float>& a, float v) { a.store(v, std::memory_order_relaxed); }

}  // namespace kelto::chain
