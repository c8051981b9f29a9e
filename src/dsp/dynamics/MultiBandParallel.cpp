// The parallel kernels of CMultiBand: every band is one lane, the chain of bands
// a pipeline. Each call shifts the pass's line by one slot, so band k works on the
// frame band k-1 finished one call earlier and every band runs in the same call;
// the price is a latency of eight calls. Both filter structures, the compressor
// and the output weights are computed for every lane and chosen by masks.
#include <cstring>

#include "MultiBand.h"
#include "MultiBandSimd.h"

namespace {

using kelto::dsp::mbsimd::Abs;
using kelto::dsp::mbsimd::Exp;
using kelto::dsp::mbsimd::Load;
using kelto::dsp::mbsimd::LoadBits;
using kelto::dsp::mbsimd::Log;
using kelto::dsp::mbsimd::M4;
using kelto::dsp::mbsimd::Max;
using kelto::dsp::mbsimd::Min;
using kelto::dsp::mbsimd::Select;
using kelto::dsp::mbsimd::Splat;
using kelto::dsp::mbsimd::Store;
using kelto::dsp::mbsimd::V4;
using Row = MultiBandSimdCoefs::Row;

// Lanes o..o+3 of a row of eight.
struct Lanes {
  int o;
  V4 Get(const float (&r)[8]) const { return Load(&r[o]); }
  M4 Mask(const float (&r)[8]) const { return LoadBits(&r[o]); }
  void Put(float (&r)[8], V4 v) const { Store(&r[o], v); }
};

// Two past values of a section's input or output: [0] n-1, [1] n-2.
struct History {
  V4 h1;
  V4 h2;
};

inline History Read(const Lanes& l, const float (&h)[2][8]) { return {l.Get(h[0]), l.Get(h[1])}; }

inline void Push(const Lanes& l, float (&h)[2][8], const History& old, V4 newest) {
  l.Put(h[1], old.h1);
  l.Put(h[0], newest);
}

// (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2) on four lanes, in the same
// order of operations as the bands' own kernels.
inline V4 Ap2(V4 a2, V4 a1, V4 x, const History& xh, const History& yh) {
  return a2 * x + a1 * xh.h1 + xh.h2 - a1 * yh.h1 - a2 * yh.h2;
}

// (d + z^-1) / (1 + d z^-1).
inline V4 Ap1(V4 d, V4 x, V4 x1, V4 y1) { return d * x + x1 - d * y1; }

// Out = slot 7 of the line; every slot moves up one; slot 0 takes the input.
inline void Shift(float (&line)[2][8], const float* frame, float* out) {
  for (int c = 0; c < 2; ++c) {
    out[c] = line[c][7];
    std::memmove(&line[c][1], &line[c][0], 7 * sizeof(float));
    line[c][0] = frame[c];
  }
}

}  // namespace

void CMultiBand::ParallelPass1(const float* in, float* out) {
  const float frame[2] = {in[0], in[1]};
  Shift(mPipeline[1], frame, out);
  mLatestPass1[0] = frame[0];
  mLatestPass1[1] = frame[1];
}

template <int Groups>
void CMultiBand::ParallelPass0(const Coefs& r, const float* in, float* out) {
  const float frame[2] = {in[0], in[1]};
  Shift(mPipeline[0], frame, out);

  const auto& row = r.mSimd->row;
  MultiBandSimdStates& st = *mSimdState;
  const bool light = r.mLightFlag != 0;
  // At the reduced rate the detector runs on every second call.
  const bool detect = !light || mParallelToggle != 0;
  float meters[kNumBands];

  for (int g = 0; g < Groups; ++g) {
    const Lanes l{4 * g};
    M4 refMode;
    std::memcpy(&refMode, &r.mRefMode[l.o], sizeof refMode);
    const M4 inPass1 = refMode != 0;
    const M4 shelf = l.Mask(row[Row::kShelfMask]);

    // A pass-0 band works on the pass-0 line and listens to this call's input;
    // a pass-1 band works on the pass-1 line and listens to the latest pass-1 input.
    V4 x[2];
    V4 d[2];
    for (int c = 0; c < 2; ++c) {
      x[c] = Select(inPass1, l.Get(mPipeline[1][c]), l.Get(mPipeline[0][c]));
      d[c] = Select(inPass1, Splat(mLatestPass1[c]), Splat(frame[c]));
    }

    // Band signal of the detector; on skipped frames a soloed band hears d itself.
    V4 v[2] = {d[0], d[1]};
    V4 used;
    if (detect) {
      for (int c = 0; c < 2; ++c) {
        const V4 u = d[c] * 0.5f;
        const History uh = Read(l, st.detIn[c]);
        const History ah = Read(l, st.detA[c]);
        const History bh = Read(l, st.detB[c]);
        const History ch = Read(l, st.detC[c]);
        const V4 fh = l.Get(st.detF[c]);
        const V4 a = Ap2(l.Get(row[Row::kDetA2]), l.Get(row[Row::kDetA1]), u, uh, ah);
        const V4 f = Ap1(l.Get(row[Row::kDetFirst]), u, uh.h1, fh);
        const V4 b = Ap2(l.Get(row[Row::kDetB2]), l.Get(row[Row::kDetB1]), u, uh, bh);
        // Section C runs on B's output, so B's output history is its input history.
        const V4 cy = Ap2(l.Get(row[Row::kDetC2]), l.Get(row[Row::kDetC1]), b, bh, ch);
        Push(l, st.detIn[c], uh, u);
        Push(l, st.detA[c], ah, a);
        Push(l, st.detB[c], bh, b);
        Push(l, st.detC[c], ch, cy);
        l.Put(st.detF[c], f);
        v[c] = Select(shelf, a + l.Get(row[Row::kShelfSign]) * f, cy - a);
      }
      const V4 level = Max(l.Get(row[Row::kDetWeightL]) * Abs(v[0]), l.Get(row[Row::kDetWeightR]) * Abs(v[1]));

      // Envelope and static curve, as the compressor core.
      V4 env = l.Get(st.env);
      env = level + Select(level > env, l.Get(row[Row::kEnvAtk]), l.Get(row[Row::kEnvRel])) * (env - level);
      l.Put(st.env, env);
      const V4 threshold = l.Get(row[Row::kThreshold]);
      V4 lv = Min(Splat(1.0f), env + l.Get(row[Row::kKneeOffset]));
      lv = Max(Splat(-1.0f), lv);
      lv = Max(lv, threshold);
      // (T / v)^r, exactly 1 at the knee floor.
      const V4 target =
          Select(lv > threshold, Exp(l.Get(row[Row::kNegRatio]) * Log(lv)) * l.Get(row[Row::kNormGain]), Splat(1.0f));

      // Gain smoothing; the rounding of each step is carried to the next so that
      // long time constants still move the gain as the core's does.
      const V4 gain = l.Get(st.gain);
      const V4 diff = target - gain;
      const V4 k = Select(diff > 0.0f, l.Get(row[Row::kGainRel]), l.Get(row[Row::kGainAtk]));
      const V4 step = l.Get(st.gainResidual) + diff * k;
      const V4 gnew = gain + step;
      l.Put(st.gainResidual, step - (gnew - gain));
      l.Put(st.gain, gnew);
      const V4 held = l.Get(st.held);
      used = light ? (gnew + held) / 2.0f : gnew;
      l.Put(st.held, gnew);
    } else {
      used = l.Get(st.held);
    }

    // Band gain: 1 with the compressor off; the meter reads it before make-up.
    const V4 g1 = Select(l.Mask(row[Row::kCompOffMask]), Splat(1.0f), used);
    const V4 gm = l.Get(row[Row::kMakeup]) * g1;
    // Section gain for the band structure from the gain map: the largest j in
    // 0..8 with L_j <= ln(gm), segment 0 below L1, extrapolated at both ends.
    const V4 lg = Log(gm + 1e-5f);
    V4 lj = l.Get(row[Row::kMapLog]);
    V4 gj = l.Get(row[Row::kMapGain]);
    V4 gj1 = l.Get(row[Row::kMapGain + 1]);
    V4 sj = l.Get(row[Row::kMapInvSlope]);
    for (int i = 1; i < 9; ++i) {
      const V4 li = l.Get(row[Row::kMapLog + i]);
      const M4 above = li <= lg;
      lj = Select(above, li, lj);
      gj = Select(above, l.Get(row[Row::kMapGain + i]), gj);
      gj1 = Select(above, l.Get(row[Row::kMapGain + i + 1]), gj1);
      sj = Select(above, l.Get(row[Row::kMapInvSlope + i]), sj);
    }
    const V4 t = (lg - lj) * sj;
    const V4 mapped = gj1 * t + (1.0f - t) * gj;
    const V4 gf = Select(shelf, gm, mapped);

    const M4 solo = l.Mask(row[Row::kSoloMask]);
    const V4 sign = l.Get(row[Row::kShelfSign]);
    const V4 p2 = l.Get(row[Row::kApP2]);
    const V4 p1 = l.Get(row[Row::kApP1]);
    const V4 q2 = l.Get(row[Row::kApQ2]);
    const V4 q1 = l.Get(row[Row::kApQ1]);
    const V4 r2 = l.Get(row[Row::kApR2]);
    const V4 r1 = l.Get(row[Row::kApR1]);
    const V4 kf = l.Get(row[Row::kApFirst]);
    const V4 dry[2] = {l.Get(row[Row::kDryL]), l.Get(row[Row::kDryR])};
    const V4 wet[2] = {l.Get(row[Row::kWetL]), l.Get(row[Row::kWetR])};
    for (int c = 0; c < 2; ++c) {
      const V4 xp = Select(solo, v[c], x[c]) * 0.5f;
      const History xh = Read(l, st.apIn[c]);
      const History ph = Read(l, st.apP[c]);
      const History s1h = Read(l, st.apS1[c]);
      const History qh = Read(l, st.apQ[c]);
      const History s2h = Read(l, st.apS2[c]);
      const History rh = Read(l, st.apR[c]);
      const V4 p = Ap2(p2, p1, xp, xh, ph);
      // Shelf: g times one half of the split plus the other half.
      const V4 fo = Ap1(kf, xp, xh.h1, l.Get(st.apF[c]));
      const V4 sp = sign * p;
      const V4 shelfOut = (fo + sp) * gf - sp + fo;
      // Band: three Regalia-Mitra sections.
      const V4 s1 = (p + (xp - p) * gf + xp) * 0.5f;
      const V4 q = Ap2(q2, q1, s1, s1h, qh);
      const V4 s2 = (q + (s1 - q) * gf + s1) * 0.5f;
      const V4 ry = Ap2(r2, r1, s2, s2h, rh);
      const V4 bandOut = ry + (s2 - ry) * gf + s2;
      Push(l, st.apIn[c], xh, xp);
      Push(l, st.apP[c], ph, p);
      Push(l, st.apS1[c], s1h, s1);
      Push(l, st.apQ[c], qh, q);
      Push(l, st.apS2[c], s2h, s2);
      Push(l, st.apR[c], rh, ry);
      l.Put(st.apF[c], fo);

      const V4 y = dry[c] * x[c] + wet[c] * Select(shelf, shelfOut, bandOut);
      // A band acts only in the line of its pass; the other line's slot keeps its frame.
      l.Put(mPipeline[0][c], Select(inPass1, l.Get(mPipeline[0][c]), y));
      l.Put(mPipeline[1][c], Select(inPass1, y, l.Get(mPipeline[1][c])));
    }
    const M4 passesThrough = (wet[0] == 0.0f) & (wet[1] == 0.0f);
    Store(&meters[l.o], Select(passesThrough, Splat(1.0f), g1));
  }
  for (int b = 0; b < kNumBands; ++b) mBands[b].SetAttenMeter(b < 4 * Groups ? meters[b] : 1.0f);
  mParallelToggle = 1 - mParallelToggle;
}

void CMultiBand::processMultiBandParallel(float* in, float* out, int pass) {
  const Coefs* r = CurrentCoefs<Coefs>();
  if (r == nullptr || r->mSimd == nullptr) {
    processByPass(in, out, pass);
    return;
  }
  if (r->mUpperGroupIdle != 0) {
    processMultiBandParallel_4Band(in, out, pass);
    return;
  }
  if (pass != 0) {
    ParallelPass1(in, out);
  } else {
    ParallelPass0<2>(*r, in, out);
  }
}

void CMultiBand::processMultiBandParallel_4Band(float* in, float* out, int pass) {
  const Coefs* r = CurrentCoefs<Coefs>();
  if (r == nullptr || r->mSimd == nullptr) {
    processByPass(in, out, pass);
    return;
  }
  if (pass != 0) {
    ParallelPass1(in, out);
  } else {
    ParallelPass0<1>(*r, in, out);
  }
}
