// Lane vectors of the noise suppressor: one float per band slot, element k
// always belonging to lane (slot) k. CFVec4 holds four lanes, CFVec8 eight.
//
// The arithmetic runs on 4-float SIMD quads (SSE on x86-64, NEON elsewhere
// through the compiler's generic vectors), so the lane kernels compile to
// vector instructions without needing a wider instruction set. Every operation
// is the plain IEEE single-precision one per lane, so a lane computes exactly
// what the scalar band kernel computes for the same inputs.
//
// The scalar overloads at the end let one kernel template serve both the
// per-band (float) and the per-lane (vector) forms.
//
// Thread contract: value types without shared state; any thread.
#pragma once

#include <cstdint>

namespace kns {

using Quad = float __attribute__((vector_size(16)));
using QuadMask = int32_t __attribute__((vector_size(16)));

inline Quad LoadQuad(const float* p) {
  Quad q;
  __builtin_memcpy(&q, p, sizeof(q));
  return q;
}

inline void StoreQuad(float* p, Quad q) { __builtin_memcpy(p, &q, sizeof(q)); }

// A per-lane mask: all bits set in a lane where the comparison held.
template <int Q>
struct CLaneMask {
  kns::QuadMask q[Q];
};

template <int Q>
struct alignas(16) CFVecQ {
  static constexpr int kLanes = 4 * Q;
  float f[4 * Q];

  CFVecQ() = default;
  // Broadcast: the same value in every lane.
  explicit CFVecQ(float s) {
    for (float& x : f) x = s;
  }
  static CFVecQ Load(const float* p) {
    CFVecQ r;
    __builtin_memcpy(r.f, p, sizeof(r.f));
    return r;
  }
  void Store(float* p) const { __builtin_memcpy(p, f, sizeof(f)); }

  float& operator[](int lane) { return f[lane]; }
  const float& operator[](int lane) const { return f[lane]; }

  kns::Quad Quad(int k) const { return LoadQuad(f + 4 * k); }
  void SetQuad(int k, kns::Quad q) { StoreQuad(f + 4 * k, q); }
};

namespace detail {

template <int Q, class Op>
inline CFVecQ<Q> Map2(const CFVecQ<Q>& a, const CFVecQ<Q>& b, Op op) {
  CFVecQ<Q> r;
  for (int k = 0; k < Q; ++k) r.SetQuad(k, op(a.Quad(k), b.Quad(k)));
  return r;
}

}  // namespace detail

template <int Q>
inline CFVecQ<Q> operator+(const CFVecQ<Q>& a, const CFVecQ<Q>& b) {
  return detail::Map2(a, b, [](kns::Quad x, kns::Quad y) { return x + y; });
}
template <int Q>
inline CFVecQ<Q> operator-(const CFVecQ<Q>& a, const CFVecQ<Q>& b) {
  return detail::Map2(a, b, [](kns::Quad x, kns::Quad y) { return x - y; });
}
template <int Q>
inline CFVecQ<Q> operator*(const CFVecQ<Q>& a, const CFVecQ<Q>& b) {
  return detail::Map2(a, b, [](kns::Quad x, kns::Quad y) { return x * y; });
}
template <int Q>
inline CFVecQ<Q> operator/(const CFVecQ<Q>& a, const CFVecQ<Q>& b) {
  return detail::Map2(a, b, [](kns::Quad x, kns::Quad y) { return x / y; });
}

// a < b per lane.
template <int Q>
inline CLaneMask<Q> Less(const CFVecQ<Q>& a, const CFVecQ<Q>& b) {
  CLaneMask<Q> m;
  for (int k = 0; k < Q; ++k) m.q[k] = a.Quad(k) < b.Quad(k);
  return m;
}

// ifTrue where the mask is set, else ifFalse.
template <int Q>
inline CFVecQ<Q> Select(const CLaneMask<Q>& m, const CFVecQ<Q>& ifTrue, const CFVecQ<Q>& ifFalse) {
  CFVecQ<Q> r;
  for (int k = 0; k < Q; ++k) {
    const auto t = reinterpret_cast<kns::QuadMask>(ifTrue.Quad(k));   // NOLINT: bit cast of a vector
    const auto e = reinterpret_cast<kns::QuadMask>(ifFalse.Quad(k));  // NOLINT
    r.SetQuad(k, reinterpret_cast<kns::Quad>((t & m.q[k]) | (e & ~m.q[k])));
  }
  return r;
}

// a where a < b, else b (the scalar Min below makes the same choice).
template <int Q>
inline CFVecQ<Q> Min(const CFVecQ<Q>& a, const CFVecQ<Q>& b) {
  return Select(Less(a, b), a, b);
}
// a where b < a, else b.
template <int Q>
inline CFVecQ<Q> Max(const CFVecQ<Q>& a, const CFVecQ<Q>& b) {
  return Select(Less(b, a), a, b);
}

template <int Q>
inline CFVecQ<Q> Abs(const CFVecQ<Q>& a) {
  CFVecQ<Q> r;
  const kns::QuadMask magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  for (int k = 0; k < Q; ++k) {
    r.SetQuad(k, reinterpret_cast<kns::Quad>(reinterpret_cast<kns::QuadMask>(a.Quad(k)) & magnitude));
  }
  return r;
}

// The largest lane value.
template <int Q>
inline float HorizontalMax(const CFVecQ<Q>& a) {
  float m = a.f[0];
  for (int i = 1; i < CFVecQ<Q>::kLanes; ++i) m = a.f[i] > m ? a.f[i] : m;
  return m;
}

// ---- scalar forms, so one kernel template serves a band and a lane vector ----

inline bool Less(float a, float b) { return a < b; }
inline float Select(bool m, float ifTrue, float ifFalse) { return m ? ifTrue : ifFalse; }
inline float Min(float a, float b) { return a < b ? a : b; }
inline float Max(float a, float b) { return b < a ? a : b; }
inline float Abs(float a) { return __builtin_fabsf(a); }

}  // namespace kns

using CFVec4 = kns::CFVecQ<1>;
using CFVec8 = kns::CFVecQ<2>;
