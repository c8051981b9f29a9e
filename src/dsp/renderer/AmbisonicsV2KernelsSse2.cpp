// The lane kernel for the x86-64 baseline (SSE2, 4 lanes per vector).
#if defined(__x86_64__) || defined(_M_X64)

#include <emmintrin.h>

#include "AmbisonicsV2KernelBody.h"

namespace {

// Vector operations that LaneKernelBody is built on, each one SSE2 instruction over four floats or
// four int32 values. load, store, iload and istore use the aligned forms, so their pointers must
// be 16-byte aligned.
struct Sse2 {
  using F = __m128;
  using I = __m128i;
  static constexpr int W = 4;
  // False because SSE2 has no gather instruction.
  static constexpr bool kGather = false;
  static F load(const float* p) { return _mm_load_ps(p); }
  static void store(float* p, F v) { _mm_store_ps(p, v); }
  static F set1(float v) { return _mm_set1_ps(v); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F gt(F a, F b) { return _mm_cmpgt_ps(a, b); }
  static F lt(F a, F b) { return _mm_cmplt_ps(a, b); }
  static F ge(F a, F b) { return _mm_cmpge_ps(a, b); }
  // A bitwise blend rather than a branch. Masks from gt, lt and ge are all ones or all zeros in
  // each lane, so each lane takes a where its mask is set and b where it is clear.
  static F select(F mask, F a, F b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
  // Rounds toward zero. A NaN or a value outside the int32 range becomes INT32_MIN, the integer
  // indefinite value.
  static I trunc(F v) { return _mm_cvttps_epi32(v); }
  static F toFloat(I v) { return _mm_cvtepi32_ps(v); }
  static I iset1(int v) { return _mm_set1_epi32(v); }
  static I isub(I a, I b) { return _mm_sub_epi32(a, b); }
  static I iand(I a, I b) { return _mm_and_si128(a, b); }
  static void istore(int* p, I v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
  static I iload(const int* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static I iadd(I a, I b) { return _mm_add_epi32(a, b); }
  static F gather(const float*, I) { return _mm_setzero_ps(); }  // never called (kGather)
  // x[i] = element i of the four vectors at p[0..3] (a 4x4 transpose).
  static void transposeLoad(const float* const* p, F* x) {
    // Unaligned loads, unlike load: the four row pointers need only four readable floats each.
    F a = _mm_loadu_ps(p[0]), b = _mm_loadu_ps(p[1]), c = _mm_loadu_ps(p[2]), d = _mm_loadu_ps(p[3]);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    x[0] = a;
    x[1] = b;
    x[2] = c;
    x[3] = d;
  }
  // out[4 i + t] = element i of sums[t] (four frames of four class sums).
  static void storeClasses(const F* sums, float* out) {
    F a = sums[0], b = sums[1], c = sums[2], d = sums[3];
    // After the transpose, a holds element 0 of every sum, b element 1, and so on. For example,
    // element 2 of sums[1] lands at out[9].
    _MM_TRANSPOSE4_PS(a, b, c, d);
    _mm_storeu_ps(out, a);
    _mm_storeu_ps(out + 4, b);
    _mm_storeu_ps(out + 8, c);
    _mm_storeu_ps(out + 12, d);
  }
};

// Two-double operations for EqKernelBody<Sse2D, 1>. Unlike Sse2, its load and store are unaligned.
struct Sse2D {
  using F = __m128d;
  static constexpr int W = 2;
  static F load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, F v) { _mm_storeu_pd(p, v); }
  static F set1(double v) { return _mm_set1_pd(v); }
  static F add(F a, F b) { return _mm_add_pd(a, b); }
  static F sub(F a, F b) { return _mm_sub_pd(a, b); }
  static F mul(F a, F b) { return _mm_mul_pd(a, b); }
  // {prev[1], v[0]}
  static F shiftIn(F prev, F v) { return _mm_shuffle_pd(prev, v, 0b01); }
  // Element 1 of the pair: unpackhi copies the high double into the low slot, which cvtsd then
  // reads.
  static double last(F v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};

}  // namespace

// Four frames as two pairs per side (see DispersionBody).
void DispersionKernelSse2(const sDispersionKernelArgs& a) {
  double* left = a.left;
  double* right = a.right;
  float* feedL = a.feedL;
  float* feedR = a.feedR;
  // Adding y times minusS gives x*c - y*s exactly, because negating s is exact.
  const __m128d cc = _mm_set1_pd(a.cosRot), ss = _mm_set1_pd(a.sinRot), minusS = _mm_set1_pd(-a.sinRot);
  const __m128d gain = _mm_set1_pd(a.gain);
  // Each call handles four frames: it reads the doubles at j, writes the doubles at dw, and reads
  // then overwrites four feed floats at w.
  DispersionBody(a, [&](int w, int dw, int j) {
    const __m128 fL4 = _mm_loadu_ps(feedL + w);
    const __m128 fR4 = _mm_loadu_ps(feedR + w);
    __m128d oL[2], oR[2];
    for (int h = 0; h < 2; ++h) {
      const __m128d x = _mm_loadu_pd(left + j + 2 * h);
      const __m128d y = _mm_loadu_pd(right + j + 2 * h);
      // (re, im) = x (c, s) + y (-s, c), as the scalar path rounds it.
      const __m128d rotL = _mm_add_pd(_mm_mul_pd(x, cc), _mm_mul_pd(y, minusS));
      const __m128d rotR = _mm_add_pd(_mm_mul_pd(x, ss), _mm_mul_pd(y, cc));
      // Pass 0 widens feed frames 0 and 1; pass 1 first moves frames 2 and 3 into the low half.
      const __m128d fL = _mm_cvtps_pd(h == 0 ? fL4 : _mm_movehl_ps(fL4, fL4));
      const __m128d fR = _mm_cvtps_pd(h == 0 ? fR4 : _mm_movehl_ps(fR4, fR4));
      // A stage in lattice form: the stored value is wv = feed - gain*rot and the output is rot +
      // gain*wv. For example, gain 0.5, feed 1 and rot 0 give wv 1 and output 0.5.
      const __m128d wvL = _mm_sub_pd(fL, _mm_mul_pd(gain, rotL));
      const __m128d wvR = _mm_sub_pd(fR, _mm_mul_pd(gain, rotR));
      _mm_storeu_pd(left + dw + 2 * h, wvL);
      _mm_storeu_pd(right + dw + 2 * h, wvR);
      oL[h] = _mm_add_pd(rotL, _mm_mul_pd(gain, wvL));
      oR[h] = _mm_add_pd(rotR, _mm_mul_pd(gain, wvR));
    }
    // Narrows both pairs to float and joins them, pass 0 low and pass 1 high, replacing the feed
    // in place.
    _mm_storeu_ps(feedL + w, _mm_movelh_ps(_mm_cvtpd_ps(oL[0]), _mm_cvtpd_ps(oL[1])));
    _mm_storeu_ps(feedR + w, _mm_movelh_ps(_mm_cvtpd_ps(oR[0]), _mm_cvtpd_ps(oR[1])));
  });
}

void LaneKernelSse2(const sLaneKernelArgs& a) { LaneKernelBody<Sse2>::run(a); }
void EqKernelSse2(const sEqKernelArgs& a) { EqKernelBody<Sse2D, 1>::run(a); }

#endif
