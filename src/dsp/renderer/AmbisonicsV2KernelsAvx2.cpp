// The kernels for CPUs with AVX2 (8 lanes per vector). They run only after
// the CPU check in AmbisonicsV2Kernels.cpp, and everything compiled for AVX2
// stays in this unit. The headers come first, compiled as baseline code; the
// shared kernel code in them gets AVX2 through KELTO_KERNEL_TARGET, this
// unit's own code through the pragma after them. (Attribute and pragma rather
// than a compile flag: the unit compiles, empty, for any target.)
#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <cstdint>

#define KELTO_KERNEL_TARGET __attribute__((target("avx2")))
#include "AmbisonicsV2KernelBody.h"

namespace {

#include "AmbisonicsV2KernelAvx2Ops.h"

}  // namespace

#pragma GCC target("avx2")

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

void WallKernelAvx2(const sWallKernelArgs& a) { WallKernelRun(a); }

// Eight channels: eight frames at a time, transposed so that each vector
// holds one channel's frames; other channel counts and the last frames take
// the scalar kernel.
void InputKernelAvx2(const sInputKernelArgs& a) {
  if (a.channels != 8) {
    InputKernelScalar(a);
    return;
  }
  __m256d gain[8], norm[8];
  for (int c = 0; c < 8; ++c) {
    gain[c] = _mm256_set1_pd(a.gain[c]);
    norm[c] = _mm256_set1_pd(a.norm[c]);
  }
  const int whole = a.frames & ~7;
  for (int n = 0; n < whole; n += 8) {
    // The input comes from outside the renderer, often not in the cache yet,
    // and is read once: ask for the frames two steps ahead. (A hint only;
    // past the end of the input it does nothing.)
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(a.in) + static_cast<std::uintptr_t>(n + 32) * 32u;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + 128u));
    const float* p[8];
    for (int j = 0; j < 8; ++j) p[j] = a.in + static_cast<std::size_t>(n + j) * 8;
    __m256 x[8];
    Avx2::transposeLoad(p, x);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      if (!a.rows[c]) continue;
      const __m256d lo = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x[c])), gain[c]), norm[c]);
      const __m256d hi = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x[c], 1)), gain[c]), norm[c]);
      _mm256_storeu_ps(a.rows[c] + n, _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)));
    }
  }
  if (whole < a.frames) {
    sInputKernelArgs rest = a;
    rest.frames = a.frames - whole;
    rest.in = a.in + static_cast<std::size_t>(whole) * 8;
    for (int c = 0; c < 8; ++c) rest.rows[c] = a.rows[c] ? a.rows[c] + whole : nullptr;
    InputKernelScalar(rest);
  }
}

void LaneKernelAvx2(const sLaneKernelArgs& a) { LaneKernelBody<Avx2>::run(a); }
void EqKernelAvx2(const sEqKernelArgs& a) { EqKernelBody<Avx2D, 2>::run(a); }
void EarKernelAvx2(const sEarKernelArgs& a) { EqKernelBody<Avx2D, 2>::runEars(a); }

#endif
