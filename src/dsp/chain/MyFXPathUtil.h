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
    out[n++] = {2, 26};
    out[n++] = {3, 27};
  } else if (ch >= 6) {
    out[n++] = {2, 25};
    out[n++] = {3, 24};
    out[n++] = {4, 26};
    out[n++] = {5, 27};
    if (ch >= 8) {
      out[n++] = {6, 28};
      out[n++] = {7, 29};
    }
  }
  return n;
}

// Output meter words of channels 2-7 (words 18-23), laid out as the input ones.
inline unsigned int OutputSurroundWords(unsigned int ch, ChannelWord* out) {
  unsigned int n = 0;
  if (ch == 4) {
    out[n++] = {2, 20};
    out[n++] = {3, 21};
  } else if (ch >= 6) {
    out[n++] = {2, 19};
    out[n++] = {3, 18};
    out[n++] = {4, 20};
    out[n++] = {5, 21};
    if (ch >= 8) {
      out[n++] = {6, 22};
      out[n++] = {7, 23};
    }
  }
  return n;
}

inline float LoadRelaxed(const std::atomic<float>& a) { return a.load(std::memory_order_relaxed); }
inline void StoreRelaxed(std::atomic<float>& a, float v) { a.store(v, std::memory_order_relaxed); }

}  // namespace kelto::chain
