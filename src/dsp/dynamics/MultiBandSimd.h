// Four-lane float vectors for the parallel multiband kernels: GCC vector
// extensions (SSE2 on x86-64, NEON elsewhere), lane selects by mask, and a
// natural logarithm and exponential accurate to a few units in the last place
// for the positive, normal arguments the kernels give them.
// Internal to the dynamics library.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelto::dsp::mbsimd {

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t M4 __attribute__((vector_size(16)));

inline V4 Load(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
inline M4 LoadBits(const void* p) {
  M4 m;
  std::memcpy(&m, p, sizeof m);
  return m;
}
inline V4 Splat(float x) { return V4{x, x, x, x}; }

// a where the mask lane is all ones, else b.
inline V4 Select(M4 mask, V4 a, V4 b) {
  return std::bit_cast<V4>((std::bit_cast<M4>(a) & mask) | (std::bit_cast<M4>(b) & ~mask));
}
inline V4 Abs(V4 x) { return std::bit_cast<V4>(std::bit_cast<M4>(x) & 0x7FFFFFFF); }
// As std::max / std::min with the first argument first.
inline V4 Max(V4 a, V4 b) { return Select(a < b, b, a); }
inline V4 Min(V4 a, V4 b) { return Select(b < a, b, a); }

// ln x for positive normal x: x = m 2^e with m in [sqrt(1/2), sqrt(2)), then a
// minimax polynomial in m - 1.
inline V4 Log(V4 x) {
  const M4 bits = std::bit_cast<M4>(x);
  M4 e = ((bits >> 23) & 0xFF) - 126;
  V4 m = std::bit_cast<V4>((bits & 0x007FFFFF) | 0x3F000000);  // [0.5, 1)
  const M4 small = m < Splat(0.707106781186547524f);
  e = e + small;  // small is -1 where set
  m = m - 1.0f + Select(small, m, Splat(0.0f));
  const V4 z = m * m;
  V4 y = Splat(7.0376836292e-2f);
  y = y * m - 1.1514610310e-1f;
  y = y * m + 1.1676998740e-1f;
  y = y * m - 1.2420140846e-1f;
  y = y * m + 1.4249322787e-1f;
  y = y * m - 1.6668057665e-1f;
  y = y * m + 2.0000714765e-1f;
  y = y * m - 2.4999993993e-1f;
  y = y * m + 3.3333331174e-1f;
  y = y * m * z;
  const V4 ef = __builtin_convertvector(e, V4);
  y = y + ef * -2.12194440e-4f;
  y = y - z * 0.5f;
  return m + y + ef * 0.693359375f;
}

// e^x, x limited to [-87, 88] so the result stays a normal float.
inline V4 Exp(V4 x) {
  x = Min(Max(x, Splat(-87.0f)), Splat(88.0f));
  const V4 fx = x * 1.44269504088896341f + 0.5f;
  M4 n = __builtin_convertvector(fx, M4);  // truncates
  V4 nf = __builtin_convertvector(n, V4);
  const M4 over = nf > fx;  // floor for negative fx
  n = n + over;
  nf = __builtin_convertvector(n, V4);
  x = x - nf * 0.693359375f;
  x = x - nf * -2.12194440e-4f;
  const V4 z = x * x;
  V4 y = Splat(1.9875691500e-4f);
  y = y * x + 1.3981999507e-3f;
  y = y * x + 8.3334519073e-3f;
  y = y * x + 4.1665795894e-2f;
  y = y * x + 1.6666665459e-1f;
  y = y * x + 5.0000001201e-1f;
  y = y * z + x + 1.0f;
  const V4 scale = std::bit_cast<V4>((n + 127) << 23);
  return y * scale;
}

}  // namespace kelto::dsp::mbsimd
