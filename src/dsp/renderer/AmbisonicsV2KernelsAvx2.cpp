// The lane kernel for CPUs with AVX2 (8 lanes per vector). Everything after
// the target pragma is compiled for AVX2 and runs only after the CPU check in
// AmbisonicsV2Kernels.cpp; everything it defines stays in this unit. (A
// pragma rather than a compile flag: the unit compiles, empty, for any
// target.)
#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#pragma GCC target("avx2")

#include "AmbisonicsV2KernelBody.h"

namespace {

#include "AmbisonicsV2KernelAvx2Ops.h"

// Both ears' walls in one vector: ear e's four classes in lanes 4 e..4 e+3.
// Every frame runs the stages of both ears; an ear whose reflections are
// silent keeps its states and passes its input, as the scalar path does.
template <bool kFirstOrder>
void WallKernelBody(const sWallKernelArgs& a) {
  const float* c = a.coefs;
  __m256 b0[3], b1[3], b2[3], a1[3], a2[3], f0[3], f1[3], fa1[3];
  __m256 x1[3], x2[3], y1[3], y2[3];
  for (int s = 0; s < 3; ++s) {
    b0[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (0 * 3 + s) * 4));
    b1[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (1 * 3 + s) * 4));
    b2[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (2 * 3 + s) * 4));
    a1[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (3 * 3 + s) * 4));
    a2[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (4 * 3 + s) * 4));
    f0[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (5 * 3 + s) * 4));
    f1[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (6 * 3 + s) * 4));
    fa1[s] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c + (7 * 3 + s) * 4));
    x1[s] = _mm256_loadu_ps(a.state + (0 * 3 + s) * 8);
    x2[s] = _mm256_loadu_ps(a.state + (1 * 3 + s) * 8);
    y1[s] = _mm256_loadu_ps(a.state + (2 * 3 + s) * 8);
    y2[s] = _mm256_loadu_ps(a.state + (3 * 3 + s) * 8);
  }
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 zero = _mm256_setzero_ps();
  int updates[2] = {0, 0};
  for (int n = 0; n < a.frames; ++n) {
    const __m256 in = _mm256_set_m128(_mm_loadu_ps(a.in[1] + 4 * n), _mm_loadu_ps(a.in[0] + 4 * n));
    // Per ear (|c1| + |c2|) + |c3| in the ear's first lane, then spread.
    const __m256 mag = _mm256_and_ps(in, absMask);
    __m256 level = _mm256_add_ps(_mm256_permute_ps(mag, _MM_SHUFFLE(0, 0, 0, 1)),
                                 _mm256_permute_ps(mag, _MM_SHUFFLE(0, 0, 0, 2)));
    level = _mm256_add_ps(level, _mm256_permute_ps(mag, _MM_SHUFFLE(0, 0, 0, 3)));
    const __m256 on = _mm256_permute_ps(_mm256_cmp_ps(level, zero, _CMP_GT_OQ), 0);
    __m256 v = in;
    for (int s = 0; s < 3; ++s) {
      __m256 y;
      if constexpr (kFirstOrder) {
        y = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(f0[s], v), _mm256_mul_ps(f1[s], x1[s])),
                          _mm256_mul_ps(fa1[s], y1[s]));
      } else {
        y = _mm256_add_ps(_mm256_mul_ps(b0[s], v), _mm256_mul_ps(b1[s], x1[s]));
        y = _mm256_add_ps(y, _mm256_mul_ps(b2[s], x2[s]));
        y = _mm256_sub_ps(y, _mm256_mul_ps(a1[s], y1[s]));
        y = _mm256_sub_ps(y, _mm256_mul_ps(a2[s], y2[s]));
        x2[s] = _mm256_blendv_ps(x2[s], x1[s], on);
        y2[s] = _mm256_blendv_ps(y2[s], y1[s], on);
      }
      x1[s] = _mm256_blendv_ps(x1[s], v, on);
      y1[s] = _mm256_blendv_ps(y1[s], y, on);
      v = y;
    }
    v = _mm256_blendv_ps(in, v, on);
    const int bits = _mm256_movemask_ps(on);
    updates[0] += bits & 1;
    updates[1] += (bits >> 4) & 1;
    // (c0 + c1) + (c2 + c3) per ear.
    __m256 sum = _mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));
    sum = _mm256_add_ps(sum, _mm256_permute_ps(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128 ears = _mm_unpacklo_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    _mm_storel_pi(reinterpret_cast<__m64*>(a.out + 2 * n), ears);
  }
  a.updates[0] += updates[0];
  a.updates[1] += updates[1];
  for (int s = 0; s < 3; ++s) {
    _mm256_storeu_ps(a.state + (0 * 3 + s) * 8, x1[s]);
    _mm256_storeu_ps(a.state + (1 * 3 + s) * 8, x2[s]);
    _mm256_storeu_ps(a.state + (2 * 3 + s) * 8, y1[s]);
    _mm256_storeu_ps(a.state + (3 * 3 + s) * 8, y2[s]);
  }
}

}  // namespace

// Four frames per vector (see DispersionBody).
void DispersionKernelAvx2(const sDispersionKernelArgs& a) {
  double* left = a.left;
  double* right = a.right;
  float* feedL = a.feedL;
  float* feedR = a.feedR;
  const __m256d cc = _mm256_set1_pd(a.cosRot), ss = _mm256_set1_pd(a.sinRot), minusS = _mm256_set1_pd(-a.sinRot);
  const __m256d gain = _mm256_set1_pd(a.gain);
  DispersionBody(a, [&](int w, int dw, int j) {
    const __m256d x = _mm256_loadu_pd(left + j);
    const __m256d y = _mm256_loadu_pd(right + j);
    // (re, im) = x (c, s) + y (-s, c), as the scalar path rounds it.
    const __m256d rotL = _mm256_add_pd(_mm256_mul_pd(x, cc), _mm256_mul_pd(y, minusS));
    const __m256d rotR = _mm256_add_pd(_mm256_mul_pd(x, ss), _mm256_mul_pd(y, cc));
    const __m256d fL = _mm256_cvtps_pd(_mm_loadu_ps(feedL + w));
    const __m256d fR = _mm256_cvtps_pd(_mm_loadu_ps(feedR + w));
    const __m256d wvL = _mm256_sub_pd(fL, _mm256_mul_pd(gain, rotL));
    const __m256d wvR = _mm256_sub_pd(fR, _mm256_mul_pd(gain, rotR));
    _mm256_storeu_pd(left + dw, wvL);
    _mm256_storeu_pd(right + dw, wvR);
    const __m256d oL = _mm256_add_pd(rotL, _mm256_mul_pd(gain, wvL));
    const __m256d oR = _mm256_add_pd(rotR, _mm256_mul_pd(gain, wvR));
    _mm_storeu_ps(feedL + w, _mm256_cvtpd_ps(oL));
    _mm_storeu_ps(feedR + w, _mm256_cvtpd_ps(oR));
  });
}

void WallKernelAvx2(const sWallKernelArgs& a) {
  if (a.firstOrder) {
    WallKernelBody<true>(a);
  } else {
    WallKernelBody<false>(a);
  }
}

void LaneKernelAvx2(const sLaneKernelArgs& a) { LaneKernelBody<Avx2>::run(a); }
void EqKernelAvx2(const sEqKernelArgs& a) { EqKernelBody<Avx2D, 2>::run(a); }

#endif
