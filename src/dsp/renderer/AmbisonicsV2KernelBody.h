// The vector lane kernel, written once over a small set of vector operations
// (V) and compiled by each vector unit (x86 and ARM) for its instruction set. Lanes run side by
// side, W per vector; each lane does what the scalar kernel does, in the same
// order of operations, so the results carry the scalar kernel's bits.
// The stages run a vector at a time over chunks of frames, so that filter
// states stay in registers.
//
// Included only by the vector kernel units, and instantiated there only with
// their own (unit-local) vector types, so nothing here is shared between units
// compiled for different instruction sets.
//
// A unit whose instruction set goes beyond the baseline defines
// KELTO_KERNEL_TARGET as a target attribute before it includes this header,
// and includes every header before its own target pragma: the code here gets
// the unit's instruction set through the attribute, while the standard
// library's inline code stays baseline code that any unit may share.
#pragma once

#include "AmbisonicsV2Kernels.h"

#include <algorithm>
#include <type_traits>

#ifndef KELTO_KERNEL_TARGET
#define KELTO_KERNEL_TARGET
#endif

// One frame of a direct-form-I biquad on vectors of D: b0 x + b1 x1 + b2 x2 -
// a1 y1 - a2 y2, in that order and with no fused multiply-add, as the scalar
// kernels round it. Shifts the states and returns y.
template <class D, class F = typename D::F>
KELTO_KERNEL_TARGET F Df1Step(F b0, F b1, F b2, F a1, F a2, F x, F& x1, F& x2, F& y1, F& y2) {
  F y = D::mul(b0, x);
  y = D::add(y, D::mul(b1, x1));
  y = D::add(y, D::mul(b2, x2));
  y = D::sub(y, D::mul(a1, y1));
  y = D::sub(y, D::mul(a2, y2));
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

template <class V>
struct LaneKernelBody {
  using F = typename V::F;
  using I = typename V::I;
  static constexpr int W = V::W;
  static constexpr int L = kKernelLanes;
  static constexpr int kRowMask = kKernelRowLength - 1;
  static constexpr unsigned kAllLanes = W >= 32 ? ~0u : (1u << W) - 1u;

  struct alignas(64) Section {
    float x1[L], x2[L], y1[L], y2[L];
  };

  // A section's ping-pong states of N lanes (8 or L) in and out of the
  // record; N is fixed at compile time so that the copies run on vectors.
  template <int N>
  KELTO_KERNEL_TARGET static void loadLanes(const float* __restrict s, int slot, Section& __restrict st) {
    const int i = slot & 1, j = 1 - i;
    for (int k = 0; k < N; ++k) {
      st.x1[k] = s[i * N + k];
      st.x2[k] = s[j * N + k];
      st.y1[k] = s[(2 + i) * N + k];
      st.y2[k] = s[(2 + j) * N + k];
    }
  }
  KELTO_KERNEL_TARGET static void load(const float* s, int n, int slot, Section& st) {
    if (n == 8) {
      loadLanes<8>(s, slot, st);
    } else {
      loadLanes<L>(s, slot, st);
    }
  }

  template <int N>
  KELTO_KERNEL_TARGET static void storeLanes(float* __restrict s, int slot, const Section& __restrict st) {
    const int i = slot, j = 1 - i;
    for (int k = 0; k < N; ++k) {
      s[i * N + k] = st.x1[k];
      s[j * N + k] = st.x2[k];
      s[(2 + i) * N + k] = st.y1[k];
      s[(2 + j) * N + k] = st.y2[k];
    }
  }
  KELTO_KERNEL_TARGET static void store(float* s, int n, int& slot, int frames, const Section& st) {
    slot = (slot & 1) ^ (frames & 1);
    if (n == 8) {
      storeLanes<8>(s, slot, st);
    } else {
      storeLanes<L>(s, slot, st);
    }
  }

  // The 8-lane pinna sections run on vectors of 8 lanes: V itself, or V's
  // 8-lane half where V is wider.
  template <class T, class = void>
  struct EightLanes {
    using type = T;
  };
  template <class T>
  struct EightLanes<T, std::void_t<typename T::Half>> {
    using type = typename T::Half;
  };
  using V8 = typename EightLanes<V>::type;
  static_assert(V8::W <= 8, "the 8-lane sections fit whole vectors");

  // One frame of a biquad on one lane vector of P; c holds b2, b1, b0, a2, a1
  // of n lanes each, k is the vector's first lane.
  template <class P, class G = typename P::F>
  KELTO_KERNEL_TARGET static G biquad(const float* c, int n, int k, G x, G& x1, G& x2, G& y1, G& y2) {
    return Df1Step<P>(P::load(c + 2 * n + k), P::load(c + n + k), P::load(c + k), P::load(c + 4 * n + k),
                      P::load(c + 3 * n + k), x, x1, x2, y1, y2);
  }

  // Frames per pass of the stages below: the lane scratch stays in L1.
  static constexpr int kChunk = 64;
  using Chunk = float[kChunk][L];

  // A lane whose delay sits on its target at a whole sample reads one tap at
  // a fixed distance behind the write index for the whole run (the glide
  // leaves it there and the interpolation reads that tap alone). Returns the
  // lanes of the vector at k that do (bit j for lane k + j) and sets tap[j],
  // such a lane's distance in samples (0 for the others).
  KELTO_KERNEL_TARGET static unsigned settledLanes(const sLaneKernelArgs& a, const float* delay, int k, int* tap) {
    unsigned settled = 0;
    for (int j = 0; j < W; ++j) {
      tap[j] = 0;
      const float cur = delay[k + j];
      // As the glide sees it: no step, a non-negative delay, no fraction.
      if (!(cur == a.targetDelay[k + j]) || !(cur >= 0.0f)) continue;
      const float d = cur < static_cast<float>(kKernelRowLength - 1) ? cur : static_cast<float>(kKernelRowLength - 1);
      const int i = static_cast<int>(d);
      if (static_cast<float>(i) != d) continue;
      tap[j] = i;
      settled |= 1u << j;
    }
    return settled;
  }

  // The inputs of one gliding lane over a chunk, a frame at a time: the
  // scalar kernel's glide and read, for a vector where few lanes glide.
  KELTO_KERNEL_TARGET static void glidingLane(const sLaneKernelArgs& a, int k, int first, int frames, float* delays,
                                              Chunk& lane) {
    const float target = a.targetDelay[k];
    const float* row = a.rows[k];
    float was = delays[k];
    for (int n = 0; n < frames; ++n) {
      const int w = (first + n) & kRowMask;
      const float up = std::min(was + a.maxStep, target);
      const float down = std::max(was - a.maxStep, target);
      const float cur = target > was ? up : (target < was ? down : was);
      was = cur;
      // A delay that is negative (or not a number) reads nothing.
      if (!(cur >= 0.0f)) {
        lane[n][k] = 0.0f;
        continue;
      }
      const float d = std::min(cur, static_cast<float>(kKernelRowLength - 1));
      const int i = static_cast<int>(d);  // d >= 0: truncation is the floor
      const float f = d - static_cast<float>(i);
      const int p = (w - i) & kRowMask;
      float sample = row[p];
      if (f > 0.0f) sample = (1.0f - f) * row[p] + f * row[(p - 1) & kRowMask];
      lane[n][k] = sample;
    }
    delays[k] = was;
  }

  // Lane inputs of a settled lane vector over a chunk starting at write index
  // first: W frames of W rows at a time are loaded and transposed instead of
  // gathered.
  KELTO_KERNEL_TARGET static void settledVector(const sLaneKernelArgs& a, int k, const int* tap, int first,
                                                int frames, Chunk& lane) {
    // Where each lane starts reading, and the frames before the first row
    // runs out: up to there every group of W frames reads straight on.
    const float* start[W];
    int straight = frames;
    for (int j = 0; j < W; ++j) {
      const int at = (first - tap[j]) & kRowMask;
      start[j] = a.rows[k + j] + at;
      straight = kKernelRowLength - at < straight ? kKernelRowLength - at : straight;
    }
    for (int n = 0; n < frames; n += W) {
      if (n + W <= straight) {
        const float* p[W];
#pragma GCC unroll 16
        for (int j = 0; j < W; ++j) p[j] = start[j] + n;
        F x[W];
        V::transposeLoad(p, x);
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) V::store(lane[n + i] + k, x[i]);
      } else {
        // The rows' ends and the chunk's last frames, one sample at a time.
        const int count = frames - n < W ? frames - n : W;
        for (int i = 0; i < count; ++i) {
          for (int j = 0; j < W; ++j) lane[n + i][k + j] = a.rows[k + j][(first + n + i - tap[j]) & kRowMask];
        }
      }
    }
  }

  // Lane inputs of a lane vector whose delays glide (or read between
  // samples): per frame, glide, read two taps, interpolate. read(k, p0, p1)
  // gives the two taps of lanes k..k+W-1.
  template <class Read>
  KELTO_KERNEL_TARGET static void glidingVector(const sLaneKernelArgs& a, int k, int first, int frames,
                                                float* delays, Chunk& lane, Read&& read) {
    const F step = V::set1(a.maxStep);
    const F maxDelay = V::set1(static_cast<float>(kKernelRowLength - 1));
    const F zero = V::set1(0.0f);
    const F one = V::set1(1.0f);
    const I rowMask = V::iset1(kRowMask);
    const I iOne = V::iset1(1);
    const F target = V::load(a.targetDelay + k);
    F was = V::load(delays + k);
    for (int n = 0; n < frames; ++n) {
      const I w = V::iset1((first + n) & kRowMask);
      const F up = V::min(V::add(was, step), target);
      const F down = V::max(V::sub(was, step), target);
      const F cur = V::select(V::gt(target, was), up, V::select(V::lt(target, was), down, was));
      was = cur;
      const F d = V::max(V::min(cur, maxDelay), zero);
      const I i = V::trunc(d);
      const F f = V::sub(d, V::toFloat(i));
      const I p = V::iand(V::isub(w, i), rowMask);
      F r0, r1;
      read(k, p, V::iand(V::isub(p, iOne), rowMask), r0, r1);
      // (1 - f) r0 + f r1, rounded after each operation like the scalar code.
      const F mixed = V::add(V::mul(V::sub(one, f), r0), V::mul(f, r1));
      F x = V::select(V::gt(f, zero), mixed, r0);
      // A delay that is negative (or not a number) reads nothing.
      x = V::select(V::ge(cur, zero), x, zero);
      V::store(lane[n] + k, x);
    }
    V::store(delays + k, was);
  }

  // Head shadow of every lane over a chunk, y = b0 x + b1 x1 - a1 y1; the lane
  // vectors go side by side so that their recursions overlap.
  KELTO_KERNEL_TARGET static void shadowChunk(const sLaneKernelArgs& a, int frames, float* x1s, float* y1s,
                                              Chunk& lane) {
    constexpr int NV = L / W;
    F x1[NV], y1[NV];
    for (int v = 0; v < NV; ++v) {
      x1[v] = V::load(x1s + v * W);
      y1[v] = V::load(y1s + v * W);
    }
    for (int n = 0; n < frames; ++n) {
      // Unrolled so that the states stay in registers.
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        const int k = v * W;
        const F x = V::load(lane[n] + k);
        F y = V::mul(V::load(a.shadowB0 + k), x);
        y = V::add(y, V::mul(V::load(a.shadowB1 + k), x1[v]));
        y = V::sub(y, V::mul(V::load(a.shadowA1 + k), y1[v]));
        x1[v] = x;
        y1[v] = y;
        V::store(lane[n] + k, y);
      }
    }
    for (int v = 0; v < NV; ++v) {
      V::store(x1s + v * W, x1[v]);
      V::store(y1s + v * W, y1[v]);
    }
  }

  // The three pinna sections over a chunk on lanes k..k+P::W-1; with a lane
  // count below W the lanes from `count` on keep their input. The sections
  // run skewed: a pass feeds frame f to the first section, frame f - 1 to the
  // second and frame f - 2 to the third, so the three recursions of one pass
  // do not wait on each other.
  template <class P>
  KELTO_KERNEL_TARGET static void pinnaVector(const sLaneKernelArgs& a, int n, int k, Section* pinna, int frames,
                                              Chunk& lane, bool masked) {
    using G = typename P::F;
    alignas(64) static constexpr float kIota[L] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                   22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const auto keep = P::lt(P::load(kIota + k), P::set1(static_cast<float>(a.pinnaLanes)));
    G s[3][4];
    for (int j = 0; j < 3; ++j) {
      s[j][0] = P::load(pinna[j].x1 + k);
      s[j][1] = P::load(pinna[j].x2 + k);
      s[j][2] = P::load(pinna[j].y1 + k);
      s[j][3] = P::load(pinna[j].y2 + k);
    }
    const float* c0 = a.pinnaCoefs[0];
    const float* c1 = a.pinnaCoefs[1];
    const float* c2 = a.pinnaCoefs[2];
    auto put = [&](int f, G y) KELTO_KERNEL_TARGET {
      P::store(lane[f] + k, masked ? P::select(keep, y, P::load(lane[f] + k)) : y);
    };
    // in1, in2: the first and second sections' outputs waiting for the next
    // section.
    G in1 = P::load(lane[0] + k);
    in1 = biquad<P>(c0, n, k, in1, s[0][0], s[0][1], s[0][2], s[0][3]);
    G in2 = in1;
    if (frames > 1) {
      in2 = biquad<P>(c1, n, k, in1, s[1][0], s[1][1], s[1][2], s[1][3]);
      in1 = biquad<P>(c0, n, k, P::load(lane[1] + k), s[0][0], s[0][1], s[0][2], s[0][3]);
      for (int f = 2; f < frames; ++f) {
        const G y = biquad<P>(c2, n, k, in2, s[2][0], s[2][1], s[2][2], s[2][3]);
        in2 = biquad<P>(c1, n, k, in1, s[1][0], s[1][1], s[1][2], s[1][3]);
        in1 = biquad<P>(c0, n, k, P::load(lane[f] + k), s[0][0], s[0][1], s[0][2], s[0][3]);
        put(f - 2, y);
      }
      put(frames - 2, biquad<P>(c2, n, k, in2, s[2][0], s[2][1], s[2][2], s[2][3]));
      in2 = biquad<P>(c1, n, k, in1, s[1][0], s[1][1], s[1][2], s[1][3]);
    } else {
      in2 = biquad<P>(c1, n, k, in1, s[1][0], s[1][1], s[1][2], s[1][3]);
    }
    put(frames - 1, biquad<P>(c2, n, k, in2, s[2][0], s[2][1], s[2][2], s[2][3]));
    for (int j = 0; j < 3; ++j) {
      P::store(pinna[j].x1 + k, s[j][0]);
      P::store(pinna[j].x2 + k, s[j][1]);
      P::store(pinna[j].y1 + k, s[j][2]);
      P::store(pinna[j].y2 + k, s[j][3]);
    }
  }

  static constexpr int NV = L / W;

  // One ear's kernel state for a run.
  struct Ear {
    alignas(64) float delay[L];
    alignas(64) float x1[L];
    alignas(64) float y1[L];
    Section pinna[3];
    int pinnaN;
    // The lanes each class sum takes, in lane order, and their weights.
    int laneOf[kKernelClasses][L];
    float laneWeight[kKernelClasses][L];
    int laneCount[kKernelClasses];
    // With a gather instruction every row is read as an offset from the
    // first; rows too far apart for 32-bit offsets are read one by one.
    // Worked out when a vector first glides (most runs have none).
    bool offsetsKnown;
    bool gather;
    const float* base;
    alignas(64) int rowOffset[L];
  };

  KELTO_KERNEL_TARGET static void findRowOffsets(const sLaneKernelArgs& a, Ear& s) {
    s.base = a.rows[0];
    s.gather = V::kGather;
    for (int k = 0; k < L; ++k) {
      const long long d = a.rows[k] - s.base;
      s.gather = s.gather && d > -(1ll << 30) && d < (1ll << 30);
      s.rowOffset[k] = s.gather ? static_cast<int>(d) : 0;
    }
    s.offsetsKnown = true;
  }

  KELTO_KERNEL_TARGET static void begin(const sLaneKernelArgs& a, Ear& s) {
    for (int k = 0; k < L; ++k) {
      s.delay[k] = a.delay[k];
      s.x1[k] = a.shadowX1[k];
      s.y1[k] = a.shadowY1[k];
    }
    s.pinnaN = a.pinnaMode == 2 ? L : 8;
    if (a.pinnaMode != 0) {
      for (int j = 0; j < 3; ++j) load(a.pinnaState[j], s.pinnaN, *a.pinnaSlot[j], s.pinna[j]);
    }
    s.offsetsKnown = false;
    // Those with a weight in the class; a lane without weight in any class
    // goes into class 0 with weight 0, so that a value gone bad there still
    // shows in the output check.
    bool weighted[L] = {};
    for (int t = 0; t < kKernelClasses; ++t) {
      s.laneCount[t] = 0;
      for (int k = 0; k < L; ++k) {
        const float g = a.classWeight[t * L + k];
        if (g == 0.0f) continue;
        s.laneOf[t][s.laneCount[t]] = k;
        s.laneWeight[t][s.laneCount[t]++] = g;
        weighted[k] = true;
      }
    }
    for (int k = 0; k < L; ++k) {
      if (weighted[k]) continue;
      s.laneOf[0][s.laneCount[0]] = k;
      s.laneWeight[0][s.laneCount[0]++] = 0.0f;
    }
  }

  // The lane inputs of a chunk of frames from n0 on, through the head shadow.
  KELTO_KERNEL_TARGET static void readChunk(const sLaneKernelArgs& a, Ear& __restrict s, int n0, int frames,
                                            Chunk& __restrict lane) {
    auto gatherRead = [&](int k, I p0, I p1, F& r0, F& r1) KELTO_KERNEL_TARGET {
      const I offset = V::iload(s.rowOffset + k);
      r0 = V::gather(s.base, V::iadd(offset, p0));
      r1 = V::gather(s.base, V::iadd(offset, p1));
    };
    auto scalarRead = [&](int k, I p0, I p1, F& r0, F& r1) KELTO_KERNEL_TARGET {
      alignas(64) int t0[W], t1[W];
      alignas(64) float s0[W], s1[W];
      V::istore(t0, p0);
      V::istore(t1, p1);
      for (int j = 0; j < W; ++j) {
        s0[j] = a.rows[k + j][t0[j]];
        s1[j] = a.rows[k + j][t1[j]];
      }
      r0 = V::load(s0);
      r1 = V::load(s1);
    };
    const int first = a.writeIndex + n0;
    for (int k = 0; k < L; k += W) {
      int tap[W];
      const unsigned settled = settledLanes(a, s.delay, k, tap);
      const int gliding = __builtin_popcount(kAllLanes & ~settled);
      if (gliding <= W / 4) {
        // Few lanes glide: the vector is read as settled (the gliding lanes
        // at tap 0), then those lanes are read again one at a time.
        settledVector(a, k, tap, first, frames, lane);
        for (int j = 0; j < W && gliding > 0; ++j) {
          if (!(settled & (1u << j))) glidingLane(a, k + j, first, frames, s.delay, lane);
        }
      } else {
        if (!s.offsetsKnown) findRowOffsets(a, s);
        if (s.gather) {
          glidingVector(a, k, first, frames, s.delay, lane, gatherRead);
        } else {
          glidingVector(a, k, first, frames, s.delay, lane, scalarRead);
        }
      }
    }
    shadowChunk(a, frames, s.x1, s.y1, lane);
  }

  // The pinna sections over a chunk.
  KELTO_KERNEL_TARGET static void pinnaChunk(const sLaneKernelArgs& a, Ear& __restrict s, int frames,
                                             Chunk& __restrict lane) {
    if (a.pinnaMode == 1) {
      for (int k = 0; k < 8; k += V8::W) pinnaVector<V8>(a, 8, k, s.pinna, frames, lane, true);
    } else if (a.pinnaMode == 2) {
      for (int k = 0; k < L; k += W) pinnaVector<V>(a, L, k, s.pinna, frames, lane, false);
    }
  }

  // The class sums of a chunk, W frames at a time: the lane vectors are
  // transposed so that a vector holds one lane over W frames, and each class
  // adds its lanes one after the other from zero, in lane order, as the scalar
  // kernel does; so every frame's sums come out with the scalar bits. (Lanes
  // without weight in a class add a zero there, which leaves a sum that
  // started at +0 unchanged, so they are left out.) A last group short of W
  // frames repeats its last frame.
  KELTO_KERNEL_TARGET static void sumChunk(const sLaneKernelArgs& a, const Ear& __restrict s, int n0, int frames,
                       const Chunk& __restrict lane) {
    alignas(64) float byLane[L][W];
    for (int n = 0; n < frames; n += W) {
      const int count = frames - n < W ? frames - n : W;
      const float* rows[W];
#pragma GCC unroll 16
      for (int i = 0; i < W; ++i) rows[i] = lane[n + (i < count ? i : count - 1)];
      for (int k = 0; k < L; k += W) {
        const float* p[W];
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) p[i] = rows[i] + k;
        F x[W];
        V::transposeLoad(p, x);
#pragma GCC unroll 16
        for (int j = 0; j < W; ++j) V::store(byLane[k + j], x[j]);
      }
      F sums[kKernelClasses];
#pragma GCC unroll 4
      for (int t = 0; t < kKernelClasses; ++t) {
        F sum = V::set1(0.0f);
        for (int u = 0; u < s.laneCount[t]; ++u) {
          sum = V::add(sum, V::mul(V::set1(s.laneWeight[t][u]), V::load(byLane[s.laneOf[t][u]])));
        }
        sums[t] = sum;
      }
      float* out = a.classOut + 4 * (n0 + n);
      if (count == W) {
        V::storeClasses(sums, out);
      } else {
        alignas(64) float whole[kKernelClasses * W];
        V::storeClasses(sums, whole);
        for (int i = 0; i < kKernelClasses * count; ++i) out[i] = whole[i];
      }
    }
  }

  KELTO_KERNEL_TARGET static void end(const sLaneKernelArgs& a, const Ear& s) {
    for (int k = 0; k < L; ++k) {
      a.delay[k] = s.delay[k];
      a.shadowX1[k] = s.x1[k];
      a.shadowY1[k] = s.y1[k];
    }
    if (a.pinnaMode != 0) {
      for (int j = 0; j < 3; ++j) store(a.pinnaState[j], s.pinnaN, *a.pinnaSlot[j], a.frames, s.pinna[j]);
    }
  }

  KELTO_KERNEL_TARGET static void run(const sLaneKernelArgs& a) {
    Ear s;
    begin(a, s);
    alignas(64) float lane[kChunk][L];
    for (int n0 = 0; n0 < a.frames; n0 += kChunk) {
      const int frames = a.frames - n0 < kChunk ? a.frames - n0 : kChunk;
      readChunk(a, s, n0, frames, lane);
      pinnaChunk(a, s, frames, lane);
      sumChunk(a, s, n0, frames, lane);
    }
    end(a, s);
  }
};

// The compensation cascade over double vectors (D), W sections per vector,
// the states of all sections in registers for the run. The two ears'
// cascades are independent; with E = 2 they run side by side in one frame
// loop so that their recursions overlap (E = 1: one ear after the other, for
// register files too small to hold both).
template <class D, int E>
struct EqKernelBody {
  using F = typename D::F;
  static constexpr int W = D::W;
  static constexpr int S = kKernelEqSections;
  static constexpr int N = S / W;  // vectors per ear
  static_assert(S % W == 0, "whole vectors of sections");
  static_assert(E == 1 || E == 2, "one ear or both at a time");

  // One ear's cascade with its states in registers for a run.
  struct Cascade {
    F x1[N], x2[N], y1[N], y2[N];

    // st: x1, x2, y1, y2 of every section, section-major within each.
    KELTO_KERNEL_TARGET explicit Cascade(const double* st) {
      for (int v = 0; v < N; ++v) {
        x1[v] = D::load(st + v * W);
        x2[v] = D::load(st + S + v * W);
        y1[v] = D::load(st + 2 * S + v * W);
        y2[v] = D::load(st + 3 * S + v * W);
      }
    }
    KELTO_KERNEL_TARGET void store(double* st) const {
      for (int v = 0; v < N; ++v) {
        D::store(st + v * W, x1[v]);
        D::store(st + S + v * W, x2[v]);
        D::store(st + 2 * S + v * W, y1[v]);
        D::store(st + 3 * S + v * W, y2[v]);
      }
    }
    // One frame; returns the last section's output. Section k's input is
    // section k - 1's newest output; section 0's is the frame.
    KELTO_KERNEL_TARGET double step(const double* coefs, double input) {
      F carry = D::set1(input);
      // Unrolled so that the states stay in registers.
#pragma GCC unroll 8
      for (int v = 0; v < N; ++v) {
        const F in = D::shiftIn(carry, y1[v]);
        carry = y1[v];
        const double* c = coefs + v * W;
        Df1Step<D>(D::load(c), D::load(c + S), D::load(c + 2 * S), D::load(c + 3 * S), D::load(c + 4 * S), in, x1[v],
                   x2[v], y1[v], y2[v]);
      }
      return D::last(y1[N - 1]);
    }
  };

  KELTO_KERNEL_TARGET static void run(const sEqKernelArgs& a) {
    if constexpr (E == 2) {
      Cascade c[2] = {Cascade(a.state), Cascade(a.state + 4 * S)};
      for (int n = 0; n < a.frames; ++n) {
        a.out[2 * n] = c[0].step(a.coefs, a.in[2 * n]);
        a.out[2 * n + 1] = c[1].step(a.coefs, a.in[2 * n + 1]);
      }
      c[0].store(a.state);
      c[1].store(a.state + 4 * S);
    } else {
      for (int e = 0; e < 2; ++e) {
        Cascade c(a.state + e * 4 * S);
        for (int n = 0; n < a.frames; ++n) a.out[2 * n + e] = c.step(a.coefs, a.in[2 * n + e]);
        c.store(a.state + e * 4 * S);
      }
    }
  }

  // The output gain and the three sections both ears share, in front of the
  // cascades (see sEarKernelArgs), a frame at a time.
  struct EarFront {
    using D2 = double __attribute__((vector_size(16)));
    D2 x1[3], x2[3], y1[3], y2[3];
    float gain;

    KELTO_KERNEL_TARGET explicit EarFront(const sEarKernelArgs& a) : gain(*a.gain) {
      for (int k = 0; k < 3; ++k) {
        const double* st = a.sectionState + 8 * k;
        x1[k] = D2{st[0], st[1]};
        x2[k] = D2{st[2], st[3]};
        y1[k] = D2{st[4], st[5]};
        y2[k] = D2{st[6], st[7]};
      }
    }
    // The cascades' inputs of frame n, both ears.
    KELTO_KERNEL_TARGET D2 frame(const sEarKernelArgs& a, int n) {
      gain = a.gainTarget * a.gainCoef + gain * a.gainKeep;
      const double g = static_cast<double>(a.polarity * gain);
      D2 in = {g * static_cast<double>(a.ears[2 * n]), g * static_cast<double>(a.ears[2 * n + 1])};
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k) {
        const double* c = a.sectionCoefs + 5 * k;
        const D2 y = c[0] * in + c[1] * x1[k] + c[2] * x2[k] - c[3] * y1[k] - c[4] * y2[k];
        x2[k] = x1[k];
        x1[k] = in;
        y2[k] = y1[k];
        y1[k] = y;
        in = y;
      }
      return in;
    }
    KELTO_KERNEL_TARGET void finish(const sEarKernelArgs& a) const {
      *a.gain = gain;
      for (int k = 0; k < 3; ++k) {
        double* st = a.sectionState + 8 * k;
        const D2 v[4] = {x1[k], x2[k], y1[k], y2[k]};
        for (int i = 0; i < 4; ++i) {
          st[2 * i] = v[i][0];
          st[2 * i + 1] = v[i][1];
        }
      }
    }
  };

  // The front and both ears' cascades in one frame loop.
  KELTO_KERNEL_TARGET static void runEars(const sEarKernelArgs& a) {
    static_assert(E == 2, "both ears in one loop");
    EarFront front(a);
    Cascade c[2] = {Cascade(a.eqState), Cascade(a.eqState + 4 * S)};
    for (int n = 0; n < a.frames; ++n) {
      const auto in = front.frame(a, n);
      a.out[2 * n] = c[0].step(a.eqCoefs, in[0]);
      a.out[2 * n + 1] = c[1].step(a.eqCoefs, in[1]);
    }
    front.finish(a);
    c[0].store(a.eqState);
    c[1].store(a.eqState + 4 * S);
  }
};

// The dispersion stage's frame loop for the vector paths: four frames at once
// through `four(w, dw, j)` where no frame of the four reads what an earlier one
// wrote (a delay other than 1..3) and no ring ends inside them, other frames
// one at a time with the same operations. Delays 1..3 take the scalar
// kernel's pairs.
template <class Four>
KELTO_KERNEL_TARGET void DispersionBody(const sDispersionKernelArgs& a, Four four) {
  if (a.delay >= 1 && a.delay <= 3) {
    DispersionKernelScalar(a);
    return;
  }
  constexpr int kRowMask = kKernelRowLength - 1;
  constexpr int kLineMask = kKernelDispersionLength - 1;
  const double c = a.cosRot, s = a.sinRot, g = a.gain;
  const int m = a.frames;
  int n = 0;
  while (n < m) {
    const int w = (a.feedIndex + n) & kRowMask;
    const int dw = (a.lineIndex + n) & kLineMask;
    const int j = (dw - a.delay) & kLineMask;
    if (n + 3 < m && w + 3 < kKernelRowLength && dw + 3 < kKernelDispersionLength &&
        j + 3 < kKernelDispersionLength) {
      four(w, dw, j);
      n += 4;
      continue;
    }
    const double x = a.left[j];
    const double y = a.right[j];
    const double rotL = x * c + y * -s;
    const double rotR = x * s + y * c;
    const double wvL = static_cast<double>(a.feedL[w]) - g * rotL;
    const double wvR = static_cast<double>(a.feedR[w]) - g * rotR;
    a.left[dw] = wvL;
    a.right[dw] = wvR;
    a.feedL[w] = static_cast<float>(rotL + g * wvL);
    a.feedR[w] = static_cast<float>(rotR + g * wvR);
    ++n;
  }
}
