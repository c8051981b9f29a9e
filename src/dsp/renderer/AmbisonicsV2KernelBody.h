// The vector lane kernel, written once over a small set of vector operations
// (V) and compiled by each x86 unit for its instruction set. Lanes run side by
// side, W per vector; each lane does what the scalar kernel does, in the same
// order of operations (only the class sums add their lanes in another order).
//
// Included only by the x86 kernel units, inside their own anonymous
// namespace: nothing here may be shared between units compiled for different
// instruction sets.
#pragma once

#include "AmbisonicsV2Kernels.h"

template <class V>
struct LaneKernelBody {
  using F = typename V::F;
  using I = typename V::I;
  static constexpr int W = V::W;
  static constexpr int L = kKernelLanes;
  static constexpr int kRowMask = kKernelRowLength - 1;

  struct alignas(32) Section {
    float x1[L], x2[L], y1[L], y2[L];
  };

  static void load(const float* s, int n, int slot, Section& st) {
    const int i = slot & 1, j = 1 - i;
    for (int k = 0; k < n; ++k) {
      st.x1[k] = s[i * n + k];
      st.x2[k] = s[j * n + k];
      st.y1[k] = s[(2 + i) * n + k];
      st.y2[k] = s[(2 + j) * n + k];
    }
  }

  static void store(float* s, int n, int& slot, int frames, const Section& st) {
    slot = (slot & 1) ^ (frames & 1);
    const int i = slot, j = 1 - i;
    for (int k = 0; k < n; ++k) {
      s[i * n + k] = st.x1[k];
      s[j * n + k] = st.x2[k];
      s[(2 + i) * n + k] = st.y1[k];
      s[(2 + j) * n + k] = st.y2[k];
    }
  }

  // One frame of a section over the first n lanes of v; c holds b2, b1, b0,
  // a2, a1 of n lanes each.
  static void section(const float* c, int n, Section& st, float* v) {
    for (int k = 0; k < n; k += W) {
      const F x = V::load(v + k);
      const F x1 = V::load(st.x1 + k), x2 = V::load(st.x2 + k);
      const F y1 = V::load(st.y1 + k), y2 = V::load(st.y2 + k);
      F y = V::mul(V::load(c + 2 * n + k), x);
      y = V::add(y, V::mul(V::load(c + n + k), x1));
      y = V::add(y, V::mul(V::load(c + k), x2));
      y = V::sub(y, V::mul(V::load(c + 4 * n + k), y1));
      y = V::sub(y, V::mul(V::load(c + 3 * n + k), y2));
      V::store(st.x2 + k, x1);
      V::store(st.x1 + k, x);
      V::store(st.y2 + k, y1);
      V::store(st.y1 + k, y);
      V::store(v + k, y);
    }
  }

  // One lane vector of frame w: glide, read, interpolate, head shadow.
  // read(k, p0, p1) gives the two taps of lanes k..k+W-1.
  template <class Read>
  static void lanes(const sLaneKernelArgs& a, I w, float* delay, float* x1, float* y1, float* lane, Read&& read) {
    const F step = V::set1(a.maxStep);
    const F maxDelay = V::set1(static_cast<float>(kKernelRowLength - 1));
    const F zero = V::set1(0.0f);
    const F one = V::set1(1.0f);
    const I rowMask = V::iset1(kRowMask);
    const I iOne = V::iset1(1);
    for (int k = 0; k < L; k += W) {
      const F was = V::load(delay + k);
      const F target = V::load(a.targetDelay + k);
      const F up = V::min(V::add(was, step), target);
      const F down = V::max(V::sub(was, step), target);
      const F cur = V::select(V::gt(target, was), up, V::select(V::lt(target, was), down, was));
      V::store(delay + k, cur);
      const F d = V::max(V::min(cur, maxDelay), zero);
      const I i = V::trunc(d);
      const F f = V::sub(d, V::toFloat(i));
      const I p = V::iand(V::isub(w, i), rowMask);
      F r0, r1;
      read(k, p, V::iand(V::isub(p, iOne), rowMask), r0, r1);
      const F mixed = V::madd(f, r1, V::mul(V::sub(one, f), r0));
      F x = V::select(V::gt(f, zero), mixed, r0);
      // A delay that is negative (or not a number) reads nothing.
      x = V::select(V::ge(cur, zero), x, zero);
      F y = V::mul(V::load(a.shadowB0 + k), x);
      y = V::add(y, V::mul(V::load(a.shadowB1 + k), V::load(x1 + k)));
      y = V::sub(y, V::mul(V::load(a.shadowA1 + k), V::load(y1 + k)));
      V::store(x1 + k, x);
      V::store(y1 + k, y);
      V::store(lane + k, y);
    }
  }

  static void run(const sLaneKernelArgs& a) {
    alignas(32) float delay[L], x1[L], y1[L];
    for (int k = 0; k < L; ++k) {
      delay[k] = a.delay[k];
      x1[k] = a.shadowX1[k];
      y1[k] = a.shadowY1[k];
    }
    const int pinnaN = a.pinnaMode == 2 ? L : 8;
    Section pinna[3];
    if (a.pinnaMode != 0) {
      for (int j = 0; j < 3; ++j) load(a.pinnaState[j], pinnaN, *a.pinnaSlot[j], pinna[j]);
    }
    alignas(32) static constexpr float kIota[L] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                   22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

    // With a gather instruction every row is read as an offset from the
    // first; rows too far apart for 32-bit offsets are read one by one.
    const float* base = a.rows[0];
    alignas(32) int rowOffset[L];
    bool gather = V::kGather;
    for (int k = 0; k < L && gather; ++k) {
      const long long d = a.rows[k] - base;
      gather = d > -(1ll << 30) && d < (1ll << 30);
      rowOffset[k] = gather ? static_cast<int>(d) : 0;
    }
    auto gatherRead = [&](int k, I p0, I p1, F& r0, F& r1) {
      const I offset = V::iload(rowOffset + k);
      r0 = V::gather(base, V::iadd(offset, p0));
      r1 = V::gather(base, V::iadd(offset, p1));
    };
    auto scalarRead = [&](int k, I p0, I p1, F& r0, F& r1) {
      alignas(32) int t0[W], t1[W];
      alignas(32) float s0[W], s1[W];
      V::istore(t0, p0);
      V::istore(t1, p1);
      for (int j = 0; j < W; ++j) {
        s0[j] = a.rows[k + j][t0[j]];
        s1[j] = a.rows[k + j][t1[j]];
      }
      r0 = V::load(s0);
      r1 = V::load(s1);
    };

    alignas(32) float lane[L];
    for (int n = 0; n < a.frames; ++n) {
      const I w = V::iset1((a.writeIndex + n) & kRowMask);
      if (gather) {
        lanes(a, w, delay, x1, y1, lane, gatherRead);
      } else {
        lanes(a, w, delay, x1, y1, lane, scalarRead);
      }
      if (a.pinnaMode == 1) {
        alignas(32) float v8[L];
        for (int k = 0; k < 8; ++k) v8[k] = lane[k];
        for (int j = 0; j < 3; ++j) section(a.pinnaCoefs[j], 8, pinna[j], v8);
        const F count = V::set1(static_cast<float>(a.pinnaLanes));
        for (int k = 0; k < 8; k += W) {
          V::store(lane + k, V::select(V::lt(V::load(kIota + k), count), V::load(v8 + k), V::load(lane + k)));
        }
      } else if (a.pinnaMode == 2) {
        for (int j = 0; j < 3; ++j) section(a.pinnaCoefs[j], L, pinna[j], lane);
      }
      F acc[kKernelClasses];
      for (int t = 0; t < kKernelClasses; ++t) {
        const float* g = a.classWeight + t * L;
        F s = V::mul(V::load(g), V::load(lane));
        for (int k = W; k < L; k += W) s = V::madd(V::load(g + k), V::load(lane + k), s);
        acc[t] = s;
      }
      V::reduce4(acc, a.classOut + 4 * n);
    }

    for (int k = 0; k < L; ++k) {
      a.delay[k] = delay[k];
      a.shadowX1[k] = x1[k];
      a.shadowY1[k] = y1[k];
    }
    if (a.pinnaMode != 0) {
      for (int j = 0; j < 3; ++j) store(a.pinnaState[j], pinnaN, *a.pinnaSlot[j], a.frames, pinna[j]);
    }
  }
};
