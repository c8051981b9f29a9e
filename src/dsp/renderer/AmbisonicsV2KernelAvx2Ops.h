// The AVX2 vector operations the kernel bodies run on (8 floats (Avx2) or 4
// doubles (Avx2D) per vector) and the wall stages on AVX2 vectors, written
// once for the AVX2 and the AVX-512 units. Each of them includes this header
// inside its own anonymous namespace, before its target pragma, with
// KELTO_KERNEL_TARGET set to its instruction set (see
// AmbisonicsV2KernelBody.h): each unit compiles these for its own set
// (AVX-512 gives them 32 registers).
#pragma once

struct Avx2 {
  using F = __m256;
  using I = __m256i;
  static constexpr int W = 8;
  static constexpr bool kGather = true;
  KELTO_KERNEL_TARGET static F load(const float* p) { return _mm256_load_ps(p); }
  KELTO_KERNEL_TARGET static void store(float* p, F v) { _mm256_store_ps(p, v); }
  KELTO_KERNEL_TARGET static F set1(float v) { return _mm256_set1_ps(v); }
  KELTO_KERNEL_TARGET static F add(F a, F b) { return _mm256_add_ps(a, b); }
  KELTO_KERNEL_TARGET static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  KELTO_KERNEL_TARGET static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  KELTO_KERNEL_TARGET static F min(F a, F b) { return _mm256_min_ps(a, b); }
  KELTO_KERNEL_TARGET static F max(F a, F b) { return _mm256_max_ps(a, b); }
  KELTO_KERNEL_TARGET static F gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  KELTO_KERNEL_TARGET static F lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  KELTO_KERNEL_TARGET static F ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  KELTO_KERNEL_TARGET static F select(F mask, F a, F b) { return _mm256_blendv_ps(b, a, mask); }
  KELTO_KERNEL_TARGET static I trunc(F v) { return _mm256_cvttps_epi32(v); }
  KELTO_KERNEL_TARGET static F toFloat(I v) { return _mm256_cvtepi32_ps(v); }
  KELTO_KERNEL_TARGET static I iset1(int v) { return _mm256_set1_epi32(v); }
  KELTO_KERNEL_TARGET static I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
  KELTO_KERNEL_TARGET static I iand(I a, I b) { return _mm256_and_si256(a, b); }
  KELTO_KERNEL_TARGET static void istore(int* p, I v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  KELTO_KERNEL_TARGET static I iload(const int* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  KELTO_KERNEL_TARGET static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
  KELTO_KERNEL_TARGET static F gather(const float* base, I index) { return _mm256_i32gather_ps(base, index, 4); }
  // x[i] = element i of the eight vectors at p[0..7] (an 8x8 transpose).
  // Rows j and j + 4 are loaded into the two halves of one vector, so that
  // 4x4 transposes inside the halves finish the job: no shuffle across the
  // halves.
  KELTO_KERNEL_TARGET static void transposeLoad(const float* const* p, F* x) {
    F r[8];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      r[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[j])), _mm_loadu_ps(p[j + 4]), 1);
      r[j + 4] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[j] + 4)), _mm_loadu_ps(p[j + 4] + 4), 1);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
      const F t0 = _mm256_unpacklo_ps(r[h], r[h + 1]);
      const F t1 = _mm256_unpackhi_ps(r[h], r[h + 1]);
      const F t2 = _mm256_unpacklo_ps(r[h + 2], r[h + 3]);
      const F t3 = _mm256_unpackhi_ps(r[h + 2], r[h + 3]);
      x[h] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      x[h + 1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      x[h + 2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      x[h + 3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
  }
  // out[4 i + t] = element i of sums[t], t < 4 (eight frames of four class
  // sums, frame by frame).
  KELTO_KERNEL_TARGET static void storeClasses(const F* sums, float* out) {
    const F a = _mm256_unpacklo_ps(sums[0], sums[1]);  // frames 0, 1 | 4, 5 of classes 0 and 1
    const F b = _mm256_unpackhi_ps(sums[0], sums[1]);  // frames 2, 3 | 6, 7
    const F c = _mm256_unpacklo_ps(sums[2], sums[3]);
    const F d = _mm256_unpackhi_ps(sums[2], sums[3]);
    const F f0 = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));  // frame 0 | frame 4
    const F f1 = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));  // frame 1 | frame 5
    const F f2 = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
    const F f3 = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(f0, f1, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(f2, f3, 0x20));
    _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(f0, f1, 0x31));
    _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(f2, f3, 0x31));
  }
};

struct Avx2D {
  using F = __m256d;
  static constexpr int W = 4;
  KELTO_KERNEL_TARGET static F load(const double* p) { return _mm256_loadu_pd(p); }
  KELTO_KERNEL_TARGET static void store(double* p, F v) { _mm256_storeu_pd(p, v); }
  KELTO_KERNEL_TARGET static F set1(double v) { return _mm256_set1_pd(v); }
  KELTO_KERNEL_TARGET static F add(F a, F b) { return _mm256_add_pd(a, b); }
  KELTO_KERNEL_TARGET static F sub(F a, F b) { return _mm256_sub_pd(a, b); }
  KELTO_KERNEL_TARGET static F mul(F a, F b) { return _mm256_mul_pd(a, b); }
  // {prev[3], v[0], v[1], v[2]}
  KELTO_KERNEL_TARGET static F shiftIn(F prev, F v) {
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(prev, v, 0x21), v, 0b0101);
  }
  KELTO_KERNEL_TARGET static double last(F v) {
    const __m128d h = _mm256_extractf128_pd(v, 1);
    return _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
  }
};

// Both ears' walls in one vector: ear e's four classes in lanes 4 e..4 e+3.
// Every frame runs the stages of both ears; an ear whose reflections are
// silent keeps its states and passes its input, as the scalar path does.
template <bool kFirstOrder>
KELTO_KERNEL_TARGET void WallKernelBody(const sWallKernelArgs& a) {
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
    const int bits = _mm256_movemask_ps(on);
    updates[0] += bits & 1;
    updates[1] += (bits >> 4) & 1;
    // The stages; with kBlend a lane whose ear is silent keeps its states
    // and passes its input.
    auto stages = [&](auto blend) KELTO_KERNEL_TARGET {
      constexpr bool kBlend = decltype(blend)::value;
      __m256 v = in;
      // Unrolled so that the states stay in registers.
#pragma GCC unroll 3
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
          x2[s] = kBlend ? _mm256_blendv_ps(x2[s], x1[s], on) : x1[s];
          y2[s] = kBlend ? _mm256_blendv_ps(y2[s], y1[s], on) : y1[s];
        }
        x1[s] = kBlend ? _mm256_blendv_ps(x1[s], v, on) : v;
        y1[s] = kBlend ? _mm256_blendv_ps(y1[s], y, on) : y;
        v = y;
      }
      return kBlend ? _mm256_blendv_ps(in, v, on) : v;
    };
    // Both ears' reflections sound in most frames: no blends then.
    const __m256 v = bits == 0xff ? stages(std::false_type{}) : stages(std::true_type{});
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

// The wall kernel of both units: the stages' kind chosen once per run.
KELTO_KERNEL_TARGET void WallKernelRun(const sWallKernelArgs& a) {
  if (a.firstOrder) {
    WallKernelBody<true>(a);
  } else {
    WallKernelBody<false>(a);
  }
}
