// The lane kernel for CPUs with AVX-512 (16 lanes per vector; the 8-lane pinna
// sections on AVX2 vectors), and the compensation cascade and the walls on
// the AVX2 unit's operations with 32 registers to keep their states in. It
// runs only after the CPU check in AmbisonicsV2Kernels.cpp, and everything
// compiled for AVX-512 stays in this unit. As in the AVX2 unit, the headers
// come first and the shared kernel code gets the instruction set through
// KELTO_KERNEL_TARGET, this unit's own code through the pragma; the unit
// compiles, empty, for any other target.
#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start their results from an undefined vector,
// which -Wmaybe-uninitialized (and, where inlined into a loop, -Wuninitialized)
// reports once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define KELTO_KERNEL_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512dq")))
#include "AmbisonicsV2KernelBody.h"

namespace {

#include "AmbisonicsV2KernelAvx2Ops.h"

}  // namespace

#pragma GCC target("avx2,avx512f,avx512vl,avx512dq")

namespace {

struct Avx512 {
  using F = __m512;
  using I = __m512i;
  using Half = Avx2;
  static constexpr int W = 16;
  static constexpr bool kGather = true;
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F min(F a, F b) { return _mm512_min_ps(a, b); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static __mmask16 gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static __mmask16 lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static __mmask16 ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static F select(__mmask16 mask, F a, F b) { return _mm512_mask_blend_ps(mask, b, a); }
  static I trunc(F v) { return _mm512_cvttps_epi32(v); }
  static F toFloat(I v) { return _mm512_cvtepi32_ps(v); }
  static I iset1(int v) { return _mm512_set1_epi32(v); }
  static I isub(I a, I b) { return _mm512_sub_epi32(a, b); }
  static I iand(I a, I b) { return _mm512_and_si512(a, b); }
  static void istore(int* p, I v) { _mm512_storeu_si512(p, v); }
  static I iload(const int* p) { return _mm512_loadu_si512(p); }
  static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
  static F gather(const float* base, I index) { return _mm512_i32gather_ps(index, base, 4); }
  // x[i] = element i of the sixteen vectors at p[0..15] (a 16x16 transpose):
  // 4x4 blocks inside each 128-bit lane, then the lanes across the rows.
  static void transposeLoad(const float* const* p, F* x) {
    F r[16], t[16], s[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_ps(p[j]);
#pragma GCC unroll 16
    for (int j = 0; j < 16; j += 2) {
      t[j] = _mm512_unpacklo_ps(r[j], r[j + 1]);
      t[j + 1] = _mm512_unpackhi_ps(r[j], r[j + 1]);
    }
    // s[h + i], lane q: element 4 q + i of rows h..h+3.
#pragma GCC unroll 16
    for (int h = 0; h < 16; h += 4) {
      s[h] = _mm512_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
      s[h + 1] = _mm512_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
      s[h + 2] = _mm512_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
      s[h + 3] = _mm512_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const F u0 = _mm512_shuffle_f32x4(s[i], s[4 + i], 0x44);   // s0.q0 s0.q1 s4.q0 s4.q1
      const F u1 = _mm512_shuffle_f32x4(s[i], s[4 + i], 0xee);   // s0.q2 s0.q3 s4.q2 s4.q3
      const F u2 = _mm512_shuffle_f32x4(s[8 + i], s[12 + i], 0x44);
      const F u3 = _mm512_shuffle_f32x4(s[8 + i], s[12 + i], 0xee);
      x[i] = _mm512_shuffle_f32x4(u0, u2, 0x88);       // lane 0 of rows 0-3, 4-7, 8-11, 12-15
      x[4 + i] = _mm512_shuffle_f32x4(u0, u2, 0xdd);   // lane 1
      x[8 + i] = _mm512_shuffle_f32x4(u1, u3, 0x88);   // lane 2
      x[12 + i] = _mm512_shuffle_f32x4(u1, u3, 0xdd);  // lane 3
    }
  }
  // out[4 i + t] = element i of sums[t] (sixteen frames of four class sums):
  // the halves' eight frames each as on AVX2.
  static void storeClasses(const F* sums, float* out) {
    __m256 lo[4], hi[4];
    for (int t = 0; t < 4; ++t) {
      lo[t] = _mm512_castps512_ps256(sums[t]);
      hi[t] = _mm512_extractf32x8_ps(sums[t], 1);
    }
    Avx2::storeClasses(lo, out);
    Avx2::storeClasses(hi, out + 32);
  }
};

// Eight doubles: what the ear kernel's sections need.
struct Avx512D {
  using F = __m512d;
  static F add(F a, F b) { return _mm512_add_pd(a, b); }
  static F sub(F a, F b) { return _mm512_sub_pd(a, b); }
  static F mul(F a, F b) { return _mm512_mul_pd(a, b); }
};

}  // namespace

void LaneKernelAvx512(const sLaneKernelArgs& a) { LaneKernelBody<Avx512>::run(a); }
void WallKernelAvx512(const sWallKernelArgs& a) { WallKernelRun(a); }
void EqKernelAvx512(const sEqKernelArgs& a) { EqKernelBody<Avx2D, 2>::run(a); }
namespace {

// Element i of the ears' vector v: section v + 3 i of ear 0 (i < 4), of ear
// 1 (elements 4..7).
__m512d GatherSections(const double* ear0, const double* ear1, int v) {
  alignas(64) double t[8];
  for (int i = 0; i < 4; ++i) {
    t[i] = ear0[v + 3 * i];
    t[4 + i] = ear1[v + 3 * i];
  }
  return _mm512_load_pd(t);
}

void ScatterSections(double* ear0, double* ear1, int v, __m512d x) {
  alignas(64) double t[8];
  _mm512_store_pd(t, x);
  for (int i = 0; i < 4; ++i) {
    ear0[v + 3 * i] = t[i];
    ear1[v + 3 * i] = t[4 + i];
  }
}

}  // namespace

// Both ears' cascades in 8-double vectors, ear 0 in elements 0-3 and ear 1
// in 4-7 (they share coefficients), the sections interleaved: vector v holds
// sections v, v + 3, v + 6, v + 9 of each ear, so section k + 1 takes section
// k's output from the same element of the next vector, and the first vector
// takes the last one's outputs an element up within each ear, the frame in
// the ear's first element. Each section does the scalar operations in the
// scalar order.
void EarKernelAvx512(const sEarKernelArgs& a) {
  constexpr int S = kKernelEqSections, N = 3;
  static_assert(S == 4 * N, "three vectors of four sections per ear");
  EqKernelBody<Avx2D, 2>::EarFront front(a);
  __m512d k[5][N], x1[N], x2[N], y1[N], y2[N];
  double* st0 = a.eqState;
  double* st1 = a.eqState + 4 * S;
  for (int v = 0; v < N; ++v) {
    for (int j = 0; j < 5; ++j) k[j][v] = GatherSections(a.eqCoefs + j * S, a.eqCoefs + j * S, v);
    x1[v] = GatherSections(st0, st1, v);
    x2[v] = GatherSections(st0 + S, st1 + S, v);
    y1[v] = GatherSections(st0 + 2 * S, st1 + 2 * S, v);
    y2[v] = GatherSections(st0 + 3 * S, st1 + 3 * S, v);
  }
  // Element 0 <- the frame of ear 0, 1..3 <- the last vector's 0..2; the same
  // for ear 1 in 4..7.
  const __m512i shiftIn = _mm512_set_epi64(6, 5, 4, 9, 2, 1, 0, 8);
  for (int n = 0; n < a.frames; ++n) {
    const auto in = front.frame(a, n);
    __m128d frame;
    __builtin_memcpy(&frame, &in, sizeof frame);
    const __m512d last = y1[N - 1];
    // From the last vector down, so that each takes its neighbour's output
    // of the frame before.
#pragma GCC unroll 3
    for (int v = N - 1; v >= 0; --v) {
      const __m512d x = v == 0 ? _mm512_permutex2var_pd(last, shiftIn, _mm512_castpd128_pd512(frame)) : y1[v - 1];
      Df1Step<Avx512D>(k[0][v], k[1][v], k[2][v], k[3][v], k[4][v], x, x1[v], x2[v], y1[v], y2[v]);
    }
    a.out[2 * n] = Avx2D::last(_mm512_castpd512_pd256(y1[N - 1]));
    a.out[2 * n + 1] = Avx2D::last(_mm512_extractf64x4_pd(y1[N - 1], 1));
  }
  front.finish(a);
  for (int v = 0; v < N; ++v) {
    ScatterSections(st0, st1, v, x1[v]);
    ScatterSections(st0 + S, st1 + S, v, x2[v]);
    ScatterSections(st0 + 2 * S, st1 + 2 * S, v, y1[v]);
    ScatterSections(st0 + 3 * S, st1 + 3 * S, v, y2[v]);
  }
}

#endif
