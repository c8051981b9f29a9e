// The kernels for 64-bit ARM with NEON (4 floats or 2 doubles per vector):
// the lane stage on the shared vector body, the compensation cascade, the
// wall stages with both ears in one frame loop, the dispersion stages and the
// inputs. Each does the scalar operations in the scalar order and fuses no
// multiply-add (the unit is compiled without contraction), so every kernel
// gives the scalar bits. The unit compiles, empty, for any other target.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstdint>

#include "AmbisonicsV2KernelBody.h"

namespace {

struct Neon {
  using F = float32x4_t;
  using I = int32x4_t;
  static constexpr int W = 4;
  static constexpr bool kGather = false;
  static F load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, F v) { vst1q_f32(p, v); }
  static F set1(float v) { return vdupq_n_f32(v); }
  static F add(F a, F b) { return vaddq_f32(a, b); }
  static F sub(F a, F b) { return vsubq_f32(a, b); }
  static F mul(F a, F b) { return vmulq_f32(a, b); }
  // a < b ? a : b and a > b ? a : b, as the x86 paths take them.
  static F min(F a, F b) { return vbslq_f32(vcltq_f32(a, b), a, b); }
  static F max(F a, F b) { return vbslq_f32(vcgtq_f32(a, b), a, b); }
  static uint32x4_t gt(F a, F b) { return vcgtq_f32(a, b); }
  static uint32x4_t lt(F a, F b) { return vcltq_f32(a, b); }
  static uint32x4_t ge(F a, F b) { return vcgeq_f32(a, b); }
  static F select(uint32x4_t mask, F a, F b) { return vbslq_f32(mask, a, b); }
  static I trunc(F v) { return vcvtq_s32_f32(v); }
  static F toFloat(I v) { return vcvtq_f32_s32(v); }
  static I iset1(int v) { return vdupq_n_s32(v); }
  static I isub(I a, I b) { return vsubq_s32(a, b); }
  static I iand(I a, I b) { return vandq_s32(a, b); }
  static void istore(int* p, I v) { vst1q_s32(p, v); }
  static I iload(const int* p) { return vld1q_s32(p); }
  static I iadd(I a, I b) { return vaddq_s32(a, b); }
  static F gather(const float*, I) { return vdupq_n_f32(0.0f); }  // never called (kGather)
  // x[i] = element i of the four vectors at p[0..3] (a 4x4 transpose).
  static void transposeLoad(const float* const* p, F* x) {
    const F r0 = vld1q_f32(p[0]), r1 = vld1q_f32(p[1]), r2 = vld1q_f32(p[2]), r3 = vld1q_f32(p[3]);
    const float64x2_t t0 = vreinterpretq_f64_f32(vtrn1q_f32(r0, r1));  // r0[0] r1[0] r0[2] r1[2]
    const float64x2_t t1 = vreinterpretq_f64_f32(vtrn2q_f32(r0, r1));  // r0[1] r1[1] r0[3] r1[3]
    const float64x2_t t2 = vreinterpretq_f64_f32(vtrn1q_f32(r2, r3));
    const float64x2_t t3 = vreinterpretq_f64_f32(vtrn2q_f32(r2, r3));
    x[0] = vreinterpretq_f32_f64(vtrn1q_f64(t0, t2));
    x[1] = vreinterpretq_f32_f64(vtrn1q_f64(t1, t3));
    x[2] = vreinterpretq_f32_f64(vtrn2q_f64(t0, t2));
    x[3] = vreinterpretq_f32_f64(vtrn2q_f64(t1, t3));
  }
  // out[4 i + t] = element i of sums[t] (four frames of four class sums).
  static void storeClasses(const F* sums, float* out) {
    float32x4x4_t v;
    v.val[0] = sums[0];
    v.val[1] = sums[1];
    v.val[2] = sums[2];
    v.val[3] = sums[3];
    vst4q_f32(out, v);
  }
};

struct NeonD {
  using F = float64x2_t;
  static constexpr int W = 2;
  static F load(const double* p) { return vld1q_f64(p); }
  static void store(double* p, F v) { vst1q_f64(p, v); }
  static F set1(double v) { return vdupq_n_f64(v); }
  static F add(F a, F b) { return vaddq_f64(a, b); }
  static F sub(F a, F b) { return vsubq_f64(a, b); }
  static F mul(F a, F b) { return vmulq_f64(a, b); }
  // {prev[1], v[0]}
  static F shiftIn(F prev, F v) { return vextq_f64(prev, v, 1); }
  static double last(F v) { return vgetq_lane_f64(v, 1); }
};

// One ear's wall stages as the scalar kernel runs them, its four classes in
// one vector; the caller runs both ears in the same frame loop so that their
// recursions overlap.
template <bool kFirstOrder>
struct WallEar {
  float32x4_t x1[3], x2[3], y1[3], y2[3];
  int updates = 0;

  WallEar(const float* state, int e) {
    for (int s = 0; s < 3; ++s) {
      x1[s] = vld1q_f32(state + (0 * 3 + s) * 8 + 4 * e);
      x2[s] = vld1q_f32(state + (1 * 3 + s) * 8 + 4 * e);
      y1[s] = vld1q_f32(state + (2 * 3 + s) * 8 + 4 * e);
      y2[s] = vld1q_f32(state + (3 * 3 + s) * 8 + 4 * e);
    }
  }
  void store(float* state, int e) const {
    for (int s = 0; s < 3; ++s) {
      vst1q_f32(state + (0 * 3 + s) * 8 + 4 * e, x1[s]);
      vst1q_f32(state + (1 * 3 + s) * 8 + 4 * e, x2[s]);
      vst1q_f32(state + (2 * 3 + s) * 8 + 4 * e, y1[s]);
      vst1q_f32(state + (3 * 3 + s) * 8 + 4 * e, y2[s]);
    }
  }
  // One frame; c holds b0, b1, b2, a1, a2, f0, f1, fa1 of every stage.
  float32x4_t frame(const float* c, float32x4_t v) {
    const float32x4_t m = vabsq_f32(v);
    float level = vgetq_lane_f32(m, 1);
    level += vgetq_lane_f32(m, 2);
    level += vgetq_lane_f32(m, 3);
    // A frame whose reflections are silent leaves the stages alone.
    if (!(level > 0.0f)) return v;
#pragma GCC unroll 3
    for (int s = 0; s < 3; ++s) {
      float32x4_t y;
      if constexpr (kFirstOrder) {
        y = vmulq_f32(vld1q_f32(c + (5 * 3 + s) * 4), v);
        y = vaddq_f32(y, vmulq_f32(vld1q_f32(c + (6 * 3 + s) * 4), x1[s]));
        y = vsubq_f32(y, vmulq_f32(vld1q_f32(c + (7 * 3 + s) * 4), y1[s]));
      } else {
        y = vmulq_f32(vld1q_f32(c + (0 * 3 + s) * 4), v);
        y = vaddq_f32(y, vmulq_f32(vld1q_f32(c + (1 * 3 + s) * 4), x1[s]));
        y = vaddq_f32(y, vmulq_f32(vld1q_f32(c + (2 * 3 + s) * 4), x2[s]));
        y = vsubq_f32(y, vmulq_f32(vld1q_f32(c + (3 * 3 + s) * 4), y1[s]));
        y = vsubq_f32(y, vmulq_f32(vld1q_f32(c + (4 * 3 + s) * 4), y2[s]));
        x2[s] = x1[s];
        y2[s] = y1[s];
      }
      x1[s] = v;
      y1[s] = y;
      v = y;
    }
    ++updates;
    return v;
  }
};

template <bool kFirstOrder>
void WallBody(const sWallKernelArgs& a) {
  WallEar<kFirstOrder> left(a.state, 0), right(a.state, 1);
  for (int n = 0; n < a.frames; ++n) {
    const float32x4_t l = left.frame(a.coefs, vld1q_f32(a.in[0] + 4 * n));
    const float32x4_t r = right.frame(a.coefs, vld1q_f32(a.in[1] + 4 * n));
    // (c0 + c1) + (c2 + c3) per ear.
    const float32x4_t pairs = vpaddq_f32(l, r);
    vst1_f32(a.out + 2 * n, vget_low_f32(vpaddq_f32(pairs, pairs)));
  }
  a.updates[0] += left.updates;
  a.updates[1] += right.updates;
  left.store(a.state, 0);
  right.store(a.state, 1);
}

}  // namespace

void LaneKernelNeon(const sLaneKernelArgs& a) { LaneKernelBody<Neon>::run(a); }
void EqKernelNeon(const sEqKernelArgs& a) { EqKernelBody<NeonD, 1>::run(a); }

void WallKernelNeon(const sWallKernelArgs& a) {
  if (a.firstOrder) {
    WallBody<true>(a);
  } else {
    WallBody<false>(a);
  }
}

// Four frames as two pairs per side (see DispersionBody).
void DispersionKernelNeon(const sDispersionKernelArgs& a) {
  double* left = a.left;
  double* right = a.right;
  float* feedL = a.feedL;
  float* feedR = a.feedR;
  const float64x2_t cc = vdupq_n_f64(a.cosRot), ss = vdupq_n_f64(a.sinRot), minusS = vdupq_n_f64(-a.sinRot);
  const float64x2_t gain = vdupq_n_f64(a.gain);
  DispersionBody(a, [&](int w, int dw, int j) {
    const float32x4_t fL4 = vld1q_f32(feedL + w);
    const float32x4_t fR4 = vld1q_f32(feedR + w);
    float64x2_t oL[2], oR[2];
    for (int h = 0; h < 2; ++h) {
      const float64x2_t x = vld1q_f64(left + j + 2 * h);
      const float64x2_t y = vld1q_f64(right + j + 2 * h);
      // (re, im) = x (c, s) + y (-s, c), as the scalar path rounds it.
      const float64x2_t rotL = vaddq_f64(vmulq_f64(x, cc), vmulq_f64(y, minusS));
      const float64x2_t rotR = vaddq_f64(vmulq_f64(x, ss), vmulq_f64(y, cc));
      const float64x2_t fL = h == 0 ? vcvt_f64_f32(vget_low_f32(fL4)) : vcvt_high_f64_f32(fL4);
      const float64x2_t fR = h == 0 ? vcvt_f64_f32(vget_low_f32(fR4)) : vcvt_high_f64_f32(fR4);
      const float64x2_t wvL = vsubq_f64(fL, vmulq_f64(gain, rotL));
      const float64x2_t wvR = vsubq_f64(fR, vmulq_f64(gain, rotR));
      vst1q_f64(left + dw + 2 * h, wvL);
      vst1q_f64(right + dw + 2 * h, wvR);
      oL[h] = vaddq_f64(rotL, vmulq_f64(gain, wvL));
      oR[h] = vaddq_f64(rotR, vmulq_f64(gain, wvR));
    }
    vst1q_f32(feedL + w, vcvt_high_f32_f64(vcvt_f32_f64(oL[0]), oL[1]));
    vst1q_f32(feedR + w, vcvt_high_f32_f64(vcvt_f32_f64(oR[0]), oR[1]));
  });
}

// Eight channels: four frames at a time, transposed so that each vector holds
// one channel's frames; other channel counts and the last frames take the
// scalar kernel.
void InputKernelNeon(const sInputKernelArgs& a) {
  if (a.channels != 8) {
    InputKernelScalar(a);
    return;
  }
  const int whole = a.frames & ~3;
  for (int n = 0; n < whole; n += 4) {
    // The input comes from outside the renderer and is read once: ask for
    // the frames a few steps ahead (a hint only).
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(a.in) + static_cast<std::uintptr_t>(n + 32) * 32u;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64u));
    for (int half = 0; half < 2; ++half) {
      const float* p[4];
      for (int j = 0; j < 4; ++j) p[j] = a.in + static_cast<std::size_t>(n + j) * 8 + 4 * half;
      float32x4_t x[4];
      Neon::transposeLoad(p, x);
      for (int i = 0; i < 4; ++i) {
        const int c = 4 * half + i;
        if (!a.rows[c]) continue;
        const float64x2_t g = vdupq_n_f64(a.gain[c]), norm = vdupq_n_f64(a.norm[c]);
        const float64x2_t lo = vmulq_f64(vmulq_f64(vcvt_f64_f32(vget_low_f32(x[i])), g), norm);
        const float64x2_t hi = vmulq_f64(vmulq_f64(vcvt_high_f64_f32(x[i]), g), norm);
        vst1q_f32(a.rows[c] + n, vcvt_high_f32_f64(vcvt_f32_f64(lo), hi));
      }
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

#endif
