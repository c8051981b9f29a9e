// The scalar lane kernel (the reference every vector path is held to) and the
// choice of the path blocks use.
#include "AmbisonicsV2Kernels.h"

#include "AmbisonicsV2.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string_view>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

static_assert(kKernelLanes == kAmbiNumLanes, "one kernel lane per source lane");
static_assert(kKernelRowLength == kAmbiHistoryLength, "kernel rows are the history rows");
static_assert(kKernelDispersionLength == kAmbiDispersionLength, "kernel lines are the dispersion lines");
// Masking with length minus one wraps a dispersion index only when the length is a power of two;
// the line indices in DispersionKernelScalar depend on this.
static_assert((kKernelDispersionLength & (kKernelDispersionLength - 1)) == 0, "dispersion length is a power of two");
static_assert(kKernelMaxInputs == kAmbiMaxInputs, "one kernel row per input");

namespace {

// Row and feed positions are wrapped with this mask, so the row length must also be a power of
// two; for example, with 1024, position -3 wraps to 1021.
constexpr int kRowMask = kKernelRowLength - 1;
// This is the longest delay a row can hold; longer delays are clamped to it, so a read never
// reaches back to the slot being written.
constexpr float kMaxDelay = static_cast<float>(kKernelRowLength - 1);

// Biquad states of one section as the kernels keep them over a run: the
// ping-pong slots unfolded into newest and older values.
template <int N>
struct SectionState {
  // x1 and y1 hold each lane's newest input and output, and x2 and y2 hold the ones before them.
  float x1[N], x2[N], y1[N], y2[N];
};

// The state is four blocks of N floats: x slot 0, x slot 1, y slot 0, y slot 1, and the slot
// parity picks the newest of each pair. For example, with slot 1 and N 8, x1 comes from s[8..15]
// and x2 from s[0..7].
template <int N>
void LoadSection(const float* s, int slot, SectionState<N>& st) {
  const int i = slot & 1, j = 1 - i;
  for (int k = 0; k < N; ++k) {
    st.x1[k] = s[i * N + k];
    st.x2[k] = s[j * N + k];
    st.y1[k] = s[(2 + i) * N + k];
    st.y2[k] = s[(2 + j) * N + k];
  }
}

// After `frames` frames the newest values sit in the slot a per-frame update
// would have left them in.
template <int N>
void StoreSection(float* s, int& slot, int frames, const SectionState<N>& st) {
  // A per-frame update would swap newest and older each frame, so an odd frame count flips the
  // parity. For example, slot 1 over 3 frames becomes 0, and over 4 frames stays 1.
  slot = (slot & 1) ^ (frames & 1);
  const int i = slot, j = 1 - i;
  for (int k = 0; k < N; ++k) {
    s[i * N + k] = st.x1[k];
    s[j * N + k] = st.x2[k];
    s[(2 + i) * N + k] = st.y1[k];
    s[(2 + j) * N + k] = st.y2[k];
  }
}

// This runs one direct-form biquad per lane, in place on v, with a0 taken as 1. The coefficient
// blocks are ordered b2, b1, b0, a2, a1, each N long.
template <int N>
void RunSection(const float* c, SectionState<N>& st, float* v) {
  const float* b2 = c;
  const float* b1 = c + N;
  const float* b0 = c + 2 * N;
  const float* a2 = c + 3 * N;
  const float* a1 = c + 4 * N;
  for (int k = 0; k < N; ++k) {
    const float x = v[k];
    const float y = b0[k] * x + b1[k] * st.x1[k] + b2[k] * st.x2[k] - a1[k] * st.y1[k] - a2[k] * st.y2[k];
    st.x2[k] = st.x1[k];
    st.x1[k] = x;
    st.y2[k] = st.y1[k];
    st.y1[k] = y;
    v[k] = y;
  }
}

}  // namespace

// For each frame, each lane slews its delay, reads its row with linear interpolation, runs the
// shadow filter and the optional pinna cascade, and is then mixed into the class outputs. Delay,
// shadow state and pinna state are kept in locals and written back once after the last frame.
void LaneKernelScalar(const sLaneKernelArgs& a) {
  constexpr int L = kKernelLanes;
  float delay[L];
  for (int k = 0; k < L; ++k) delay[k] = a.delay[k];
  SectionState<L> pinna[3];
  // Mode 0 has no pinna, mode 2 filters all L lanes, and any other nonzero mode keeps eight-lane
  // state, which is widened into the L-lane locals here.
  const int pinnaN = a.pinnaMode == 2 ? L : 8;
  for (int j = 0; j < 3 && a.pinnaMode != 0; ++j) {
    if (pinnaN == L) {
      LoadSection<L>(a.pinnaState[j], *a.pinnaSlot[j], pinna[j]);
    } else {
      SectionState<8> s8;
      LoadSection<8>(a.pinnaState[j], *a.pinnaSlot[j], s8);
      for (int k = 0; k < 8; ++k) {
        pinna[j].x1[k] = s8.x1[k];
        pinna[j].x2[k] = s8.x2[k];
        pinna[j].y1[k] = s8.y1[k];
        pinna[j].y2[k] = s8.y2[k];
      }
    }
  }
  // The shadow filter is first order, so one past input and one past output per lane are enough.
  float x1[L], y1[L];
  for (int k = 0; k < L; ++k) {
    x1[k] = a.shadowX1[k];
    y1[k] = a.shadowY1[k];
  }

  for (int n = 0; n < a.frames; ++n) {
    // A delay of i samples reads i positions behind w, the write position of frame n.
    const int w = (a.writeIndex + n) & kRowMask;
    float lane[L];
    for (int k = 0; k < L; ++k) {
      const float target = a.targetDelay[k];
      const float was = delay[k];
      const float up = std::min(was + a.maxStep, target);
      const float down = std::max(was - a.maxStep, target);
      // The delay moves toward its target by at most maxStep per frame. For example, from 10
      // toward 13 with step 1 it becomes 11, and toward 10.4 it lands on 10.4. A NaN target fails
      // both tests, so the delay stays where it was.
      const float cur = target > was ? up : (target < was ? down : was);
      delay[k] = cur;
      // A delay that is negative (or not a number) reads nothing.
      if (!(cur >= 0.0f)) {
        // The negative value is still kept in delay[k], so later frames slew on from it.
        lane[k] = 0.0f;
        continue;
      }
      const float d = std::min(cur, kMaxDelay);
      const int i = static_cast<int>(d);  // d >= 0: truncation is the floor
      const float f = d - static_cast<float>(i);
      // For example, with d 3.25 and w 100, i is 3, f is 0.25 and p is 97. The sample is then
      // 0.75·row[97] + 0.25·row[96], where the older sample sits one position further back.
      const int p = (w - i) & kRowMask;
      const float* row = a.rows[k];
      float sample = row[p];
      // A whole-sample delay skips the second read.
      if (f > 0.0f) sample = (1.0f - f) * row[p] + f * row[(p - 1) & kRowMask];
      lane[k] = sample;
    }
    for (int k = 0; k < L; ++k) {
      const float x = lane[k];
      // This is a one-pole, one-zero filter per lane.
      const float y = a.shadowB0[k] * x + a.shadowB1[k] * x1[k] - a.shadowA1[k] * y1[k];
      x1[k] = x;
      y1[k] = y;
      lane[k] = y;
    }
    // The eight-lane cascade always updates all eight states, but it copies back only the first
    // pinnaLanes results. Lanes past those, and every lane from 8 up, keep the shadow output.
    if (a.pinnaMode == 1) {
      float v8[8];
      for (int k = 0; k < 8; ++k) v8[k] = lane[k];
      for (int j = 0; j < 3; ++j) {
        SectionState<8> s8;
        for (int k = 0; k < 8; ++k) {
          s8.x1[k] = pinna[j].x1[k];
          s8.x2[k] = pinna[j].x2[k];
          s8.y1[k] = pinna[j].y1[k];
          s8.y2[k] = pinna[j].y2[k];
        }
        RunSection<8>(a.pinnaCoefs[j], s8, v8);
        for (int k = 0; k < 8; ++k) {
          pinna[j].x1[k] = s8.x1[k];
          pinna[j].x2[k] = s8.x2[k];
          pinna[j].y1[k] = s8.y1[k];
          pinna[j].y2[k] = s8.y2[k];
        }
      }
      for (int k = 0; k < a.pinnaLanes; ++k) lane[k] = v8[k];
    } else if (a.pinnaMode == 2) {
      // The three sections run in series in place, so each one takes the previous section's output
      // for this frame.
      for (int j = 0; j < 3; ++j) RunSection<L>(a.pinnaCoefs[j], pinna[j], lane);
    }
    // Class outputs are laid out four floats per frame, whatever kKernelClasses is. Class t is the
    // lane sum weighted by row t of classWeight.
    float* out = a.classOut + 4 * n;
    for (int t = 0; t < kKernelClasses; ++t) {
      const float* g = a.classWeight + t * L;
      float sum = 0.0f;
      for (int k = 0; k < L; ++k) sum += g[k] * lane[k];
      out[t] = sum;
    }
  }

  for (int k = 0; k < L; ++k) {
    a.delay[k] = delay[k];
    a.shadowX1[k] = x1[k];
    a.shadowY1[k] = y1[k];
  }
  // Storing mirrors the load and advances each slot parity by the frame count.
  for (int j = 0; j < 3 && a.pinnaMode != 0; ++j) {
    if (pinnaN == L) {
      StoreSection<L>(a.pinnaState[j], *a.pinnaSlot[j], a.frames, pinna[j]);
    } else {
      SectionState<8> s8;
      for (int k = 0; k < 8; ++k) {
        s8.x1[k] = pinna[j].x1[k];
        s8.x2[k] = pinna[j].x2[k];
        s8.y1[k] = pinna[j].y1[k];
        s8.y2[k] = pinna[j].y2[k];
      }
      StoreSection<8>(a.pinnaState[j], *a.pinnaSlot[j], a.frames, s8);
    }
  }
}

// Two interleaved channels are each run through S double-precision sections. Coefficient blocks
// are ordered b0, b1, b2, a1, a2, and each channel's state is 4·S doubles: x1, x2, y1, y2.
void EqKernelScalar(const sEqKernelArgs& a) {
  constexpr int S = kKernelEqSections;
  const double* b0 = a.coefs;
  const double* b1 = a.coefs + S;
  const double* b2 = a.coefs + 2 * S;
  const double* a1 = a.coefs + 3 * S;
  const double* a2 = a.coefs + 4 * S;
  for (int e = 0; e < 2; ++e) {
    double* x1 = a.state + e * 4 * S;
    double* x2 = x1 + S;
    double* y1 = x1 + 2 * S;
    double* y2 = x1 + 3 * S;
    for (int n = 0; n < a.frames; ++n) {
      double in = a.in[2 * n + e];
      for (int k = 0; k < S; ++k) {
        const double next = y1[k];  // what section k + 1 takes this frame
        const double y = b0[k] * in + b1[k] * x1[k] + b2[k] * x2[k] - a1[k] * y1[k] - a2[k] * y2[k];
        x2[k] = x1[k];
        x1[k] = in;
        y2[k] = y1[k];
        y1[k] = y;
        in = next;
      }
      // Each section after the first takes the previous frame's output of the section before it,
      // so the cascade adds S - 1 frames of delay. For example, with S 3, input at frame n reaches
      // the output at frame n + 2.
      a.out[2 * n + e] = y1[S - 1];
    }
  }
}

namespace {

// The output gain and the three sections a part of the run at a time, then
// the cascade over that part through `cascade`.
void EarKernelParts(const sEarKernelArgs& a, EqKernelFn cascade) {
  using D2 = double __attribute__((vector_size(16)));
  auto pair = [](const double* p) { return D2{p[0], p[1]}; };
  // Each of the three sections keeps 8 doubles, as left and right pairs for x1, x2, y1, y2, which
  // are loaded here as two-wide vectors.
  D2 x1[3], x2[3], y1[3], y2[3];
  for (int k = 0; k < 3; ++k) {
    const double* st = a.sectionState + 8 * k;
    x1[k] = pair(st);
    x2[k] = pair(st + 2);
    y1[k] = pair(st + 4);
    y2[k] = pair(st + 6);
  }
  // The gain eases toward gainTarget once per frame. For example, with coef 0.1, keep 0.9, target
  // 1 and a start of 0, it goes 0.1, then 0.19, and so on.
  float gain = *a.gain;
  // The run is cut into parts of at most 64 frames so the stack buffer has a fixed size. The
  // cascade keeps its own state in eqState between calls.
  constexpr int kPart = 64;
  double in[kPart][2];
  for (int n0 = 0; n0 < a.frames; n0 += kPart) {
    const int m = std::min(kPart, a.frames - n0);
    for (int n = 0; n < m; ++n) {
      gain = a.gainTarget * a.gainCoef + gain * a.gainKeep;
      const double g = static_cast<double>(a.polarity * gain);
      D2 x = {g * static_cast<double>(a.ears[2 * (n0 + n)]), g * static_cast<double>(a.ears[2 * (n0 + n) + 1])};
      for (int k = 0; k < 3; ++k) {
        const double* c = a.sectionCoefs + 5 * k;
        // The five coefficients per section are b0, b1, b2, a1, a2, and they act on both ears at
        // once.
        const D2 y = c[0] * x + c[1] * x1[k] + c[2] * x2[k] - c[3] * y1[k] - c[4] * y2[k];
        x2[k] = x1[k];
        x1[k] = x;
        y2[k] = y1[k];
        y1[k] = y;
        x = y;
      }
      in[n][0] = x[0];
      in[n][1] = x[1];
    }
    // The fields are frames, coefficients, state, input and output, in the order EqKernelScalar
    // reads them; the output is offset by the part's first frame.
    cascade({m, a.eqCoefs, a.eqState, &in[0][0], a.out + 2 * n0});
  }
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

}  // namespace

// This differs from the SSE2 and NEON variants only in the cascade kernel it passes.
void EarKernelScalar(const sEarKernelArgs& a) { EarKernelParts(a, &EqKernelScalar); }

#if defined(__x86_64__) || defined(_M_X64)
void EarKernelSse2(const sEarKernelArgs& a) { EarKernelParts(a, &EqKernelSse2); }
#endif
#if defined(__aarch64__)
void EarKernelNeon(const sEarKernelArgs& a) { EarKernelParts(a, &EqKernelNeon); }
#endif

namespace {

// One ear, the four classes as one vector (SSE2 or NEON where the compiler
// has them).
template <bool kFirstOrder>
void WallEarScalar(const sWallKernelArgs& a, int e) {
  using F4 = float __attribute__((vector_size(16)));
  auto load = [](const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof(F4));
    return v;
  };
  const float* c = a.coefs;
  {
    // Coefficients are eight groups (b0, b1, b2, a1, a2, f0, f1, fa1) of three sections of four
    // classes. State is four groups of three sections of eight floats, and ear e takes four of
    // those eight.
    F4 b0[3], b1[3], b2[3], a1[3], a2[3], f0[3], f1[3], fa1[3];
    F4 x1[3], x2[3], y1[3], y2[3];
    for (int s = 0; s < 3; ++s) {
      b0[s] = load(c + (0 * 3 + s) * 4);
      b1[s] = load(c + (1 * 3 + s) * 4);
      b2[s] = load(c + (2 * 3 + s) * 4);
      a1[s] = load(c + (3 * 3 + s) * 4);
      a2[s] = load(c + (4 * 3 + s) * 4);
      f0[s] = load(c + (5 * 3 + s) * 4);
      f1[s] = load(c + (6 * 3 + s) * 4);
      fa1[s] = load(c + (7 * 3 + s) * 4);
      x1[s] = load(a.state + (0 * 3 + s) * 8 + 4 * e);
      x2[s] = load(a.state + (1 * 3 + s) * 8 + 4 * e);
      y1[s] = load(a.state + (2 * 3 + s) * 8 + 4 * e);
      y2[s] = load(a.state + (3 * 3 + s) * 8 + 4 * e);
    }
    int updates = 0;
    for (int n = 0; n < a.frames; ++n) {
      F4 v = load(a.in[e] + 4 * n);
      // Only classes 1 to 3 are measured. A frame that is silent in them skips all filtering and
      // leaves the state as it was, so for example the input (0.5, 0, 0, 0) outputs 0.5
      // unfiltered.
      float level = std::fabs(v[1]);
      level += std::fabs(v[2]);
      level += std::fabs(v[3]);
      if (level > 0.0f) {
        for (int s = 0; s < 3; ++s) {
          F4 y;
          if constexpr (kFirstOrder) {
            // The first-order form never touches x2 or y2, which are stored back unchanged.
            y = f0[s] * v + f1[s] * x1[s] - fa1[s] * y1[s];
          } else {
            y = b0[s] * v + b1[s] * x1[s] + b2[s] * x2[s] - a1[s] * y1[s] - a2[s] * y2[s];
          }
          if constexpr (!kFirstOrder) {
            x2[s] = x1[s];
            y2[s] = y1[s];
          }
          x1[s] = v;
          y1[s] = y;
          v = y;
        }
        ++updates;
      }
      a.out[2 * n + e] = (v[0] + v[1]) + (v[2] + v[3]);
    }
    // The update count adds the frames that ran the filters.
    a.updates[e] += updates;
    for (int s = 0; s < 3; ++s) {
      std::memcpy(a.state + (0 * 3 + s) * 8 + 4 * e, &x1[s], sizeof(F4));
      std::memcpy(a.state + (1 * 3 + s) * 8 + 4 * e, &x2[s], sizeof(F4));
      std::memcpy(a.state + (2 * 3 + s) * 8 + 4 * e, &y1[s], sizeof(F4));
      std::memcpy(a.state + (3 * 3 + s) * 8 + 4 * e, &y2[s], sizeof(F4));
    }
  }
}

}  // namespace

void WallKernelScalar(const sWallKernelArgs& a) {
  for (int e = 0; e < 2; ++e) {
    // The order is picked once per ear, not once per frame.
    if (a.firstOrder) {
      WallEarScalar<true>(a, e);
    } else {
      WallEarScalar<false>(a, e);
    }
  }
}

// Two frames at a time, left and right each as a pair: the same operations
// per frame. A frame can read what the frame before it wrote only with a
// delay of one; the rings' ends go frame by frame.
void DispersionKernelScalar(const sDispersionKernelArgs& a) {
  using D2 = double __attribute__((vector_size(16)));
  using F2 = float __attribute__((vector_size(8)));
  constexpr int kLineMask = kKernelDispersionLength - 1;
  const double c = a.cosRot, s = a.sinRot, g = a.gain;
  double* left = a.left;
  double* right = a.right;
  float* feedL = a.feedL;
  float* feedR = a.feedR;
  // Left and right as one pair: the rotation is (re, im) = a (c, s) + b (-s, c).
  const D2 cs = {c, s}, minusSc = {-s, c}, gain = {g, g};
  const D2 cc = {c, c}, ss = {s, s}, minusS = {-s, -s};
  // With a delay of 1, frame n + 1 reads the very position that frame n writes, so frames cannot
  // be paired. A delay of 2 or more reads only positions written before the pair.
  const bool pairs = a.delay != 1;
  const int m = a.frames;
  for (int n = 0; n < m; ++n) {
    const int w = (a.feedIndex + n) & kRowMask;
    const int dw = (a.lineIndex + n) & kLineMask;
    const int j = (dw - a.delay) & kLineMask;
    // A pair is taken only when a second frame exists and no row or line index wraps between the
    // two frames. For example, a feed position at the row's last slot goes the single-frame way.
    if (pairs && n + 1 < m && w + 1 < kKernelRowLength && dw + 1 < kKernelDispersionLength &&
        j + 1 < kKernelDispersionLength) {
      D2 a2, b2;
      std::memcpy(&a2, left + j, sizeof a2);
      std::memcpy(&b2, right + j, sizeof b2);
      // This gives a·c - b·s for left and a·s + b·c for right, the same rotation as the
      // single-frame path.
      const D2 rotL = a2 * cc + b2 * minusS;
      const D2 rotR = a2 * ss + b2 * cc;
      F2 fL2, fR2;
      std::memcpy(&fL2, feedL + w, sizeof fL2);
      std::memcpy(&fR2, feedR + w, sizeof fR2);
      const D2 fL = __builtin_convertvector(fL2, D2);
      const D2 fR = __builtin_convertvector(fR2, D2);
      // The line takes the feed minus the scaled rotation, and the feed position is then
      // overwritten with the rotation plus the scaled line value, rounded to float.
      const D2 wvL = fL - gain * rotL;
      const D2 wvR = fR - gain * rotR;
      std::memcpy(left + dw, &wvL, sizeof wvL);
      std::memcpy(right + dw, &wvR, sizeof wvR);
      const D2 oL = rotL + gain * wvL;
      const D2 oR = rotR + gain * wvR;
      fL2 = __builtin_convertvector(oL, F2);
      fR2 = __builtin_convertvector(oR, F2);
      std::memcpy(feedL + w, &fL2, sizeof fL2);
      std::memcpy(feedR + w, &fR2, sizeof fR2);
      // Together with the loop's own increment, this steps past both frames of the pair.
      ++n;
      continue;
    }
    const double x = left[j];
    const double y = right[j];
    const D2 rot = D2{x, x} * cs + D2{y, y} * minusSc;
    const D2 wv = D2{static_cast<double>(feedL[w]), static_cast<double>(feedR[w])} - gain * rot;
    left[dw] = wv[0];
    right[dw] = wv[1];
    const D2 o = rot + gain * wv;
    feedL[w] = static_cast<float>(o[0]);
    feedR[w] = static_cast<float>(o[1]);
  }
}

// Each channel is de-interleaved from a.in into its own row, scaled by gain and norm in double and
// rounded to float. A channel with a null row is skipped. For example, with 3 channels, channel 1
// frame 2 reads in[7].
void InputKernelScalar(const sInputKernelArgs& a) {
  const std::size_t stride = static_cast<std::size_t>(a.channels);
  for (int c = 0; c < a.channels; ++c) {
    float* row = a.rows[c];
    if (!row) continue;
    const double g = a.gain[c], norm = a.norm[c];
    const float* x = a.in + c;
    for (int n = 0; n < a.frames; ++n) {
      row[n] = static_cast<float>(static_cast<double>(x[static_cast<std::size_t>(n) * stride]) * g * norm);
    }
  }
}

// Scalar is always available, and so is SSE2 on x86-64. AVX-512 also needs AVX2, and NEON is
// checked through the hardware capability bits on Linux. Any path not built for this architecture
// falls to false.
bool IsRenderKernelPathAvailable(RenderKernelPath path) {
  switch (path) {
    case RenderKernelPath::kScalar:
      return true;
#if defined(__x86_64__) || defined(_M_X64)
    case RenderKernelPath::kSse2:
      return true;
    case RenderKernelPath::kAvx2:
      return __builtin_cpu_supports("avx2");
    case RenderKernelPath::kAvx512:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
#endif
#if defined(__aarch64__)
    case RenderKernelPath::kNeon:
#if defined(__linux__)
      return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
      return true;  // every 64-bit ARM CPU the system runs on has it
#endif
#endif
    default:
      return false;
  }
}

// Only one architecture's paths can be available, so this returns the widest one the CPU has.
RenderKernelPath BestRenderKernelPath() {
  if (IsRenderKernelPathAvailable(RenderKernelPath::kNeon)) return RenderKernelPath::kNeon;
  if (IsRenderKernelPathAvailable(RenderKernelPath::kAvx512)) return RenderKernelPath::kAvx512;
  if (IsRenderKernelPathAvailable(RenderKernelPath::kAvx2)) return RenderKernelPath::kAvx2;
  if (IsRenderKernelPathAvailable(RenderKernelPath::kSse2)) return RenderKernelPath::kSse2;
  return RenderKernelPath::kScalar;
}

namespace {

// One table per path; a vector path borrows a narrower path's kernel where it
// has none of its own (AVX-512 runs the AVX2 dispersion and input kernels;
// SSE2 the scalar wall and input kernels).
constexpr sRenderKernels kScalarKernels = {&LaneKernelScalar, &EqKernelScalar,         &EarKernelScalar,
                                           &WallKernelScalar, &DispersionKernelScalar, &InputKernelScalar};
#if defined(__x86_64__) || defined(_M_X64)
constexpr sRenderKernels kSse2Kernels = {&LaneKernelSse2,   &EqKernelSse2,         &EarKernelSse2,
                                         &WallKernelScalar, &DispersionKernelSse2, &InputKernelScalar};
constexpr sRenderKernels kAvx2Kernels = {&LaneKernelAvx2, &EqKernelAvx2,         &EarKernelAvx2,
                                         &WallKernelAvx2, &DispersionKernelAvx2, &InputKernelAvx2};
constexpr sRenderKernels kAvx512Kernels = {&LaneKernelAvx512, &EqKernelAvx512,       &EarKernelAvx512,
                                           &WallKernelAvx512, &DispersionKernelAvx2, &InputKernelAvx2};
#endif
#if defined(__aarch64__)
constexpr sRenderKernels kNeonKernels = {&LaneKernelNeon, &EqKernelNeon,         &EarKernelNeon,
                                         &WallKernelNeon, &DispersionKernelNeon, &InputKernelNeon};
#endif

// This does no availability check; any path without a table here gets the scalar table.
const sRenderKernels& TableOf(RenderKernelPath path) {
  switch (path) {
#if defined(__x86_64__) || defined(_M_X64)
    case RenderKernelPath::kSse2: return kSse2Kernels;
    case RenderKernelPath::kAvx2: return kAvx2Kernels;
    case RenderKernelPath::kAvx512: return kAvx512Kernels;
#endif
#if defined(__aarch64__)
    case RenderKernelPath::kNeon: return kNeonKernels;
#endif
    default: return kScalarKernels;
  }
}

// The active path and its table; -1 and null until first asked or set.
std::atomic<int> g_activePath{-1};
// Both values are set together in Activate and always point at a constant table, so readers need
// no ordering beyond the single value each one loads.
std::atomic<const sRenderKernels*> g_activeKernels{nullptr};

void Activate(RenderKernelPath path) {
  g_activeKernels.store(&TableOf(path), std::memory_order_relaxed);
  g_activePath.store(static_cast<int>(path), std::memory_order_relaxed);
}

}  // namespace

// The first call picks and activates the best path. Racing first calls each compute the same best
// path and store the same values.
RenderKernelPath ActiveRenderKernelPath() {
  const int p = g_activePath.load(std::memory_order_relaxed);
  if (p >= 0) return static_cast<RenderKernelPath>(p);
  const RenderKernelPath best = BestRenderKernelPath();
  Activate(best);
  return best;
}

// A path that is unavailable is refused, and the active path stays unchanged.
bool SetRenderKernelPath(RenderKernelPath path) {
  if (!IsRenderKernelPathAvailable(path)) return false;
  Activate(path);
  return true;
}

// This hands out a table without making it active.
const sRenderKernels& KernelTableFor(RenderKernelPath path) {
  return IsRenderKernelPathAvailable(path) ? TableOf(path) : kScalarKernels;
}

// The pointer is null only before any activation, and asking for the active path activates the
// best one.
const sRenderKernels& ActiveKernelTable() {
  const sRenderKernels* table = g_activeKernels.load(std::memory_order_relaxed);
  if (table != nullptr) return *table;
  ActiveRenderKernelPath();
  return *g_activeKernels.load(std::memory_order_relaxed);
}

const char* RenderKernelPathName(RenderKernelPath path) {
  switch (path) {
    case RenderKernelPath::kScalar: return "scalar";
    case RenderKernelPath::kSse2: return "sse2";
    case RenderKernelPath::kAvx2: return "avx2";
    case RenderKernelPath::kAvx512: return "avx512";
    case RenderKernelPath::kNeon: return "neon";
  }
  // Values outside the enum's named cases fall through to this name.
  return "unknown";
}

int AvailableRenderKernelPaths(RenderKernelPath* out, int capacity) {
  int count = 0;
  // Enum values are walked from 0 until one has no name, so the paths must be numbered
  // contiguously from 0.
  for (int p = 0; std::string_view(RenderKernelPathName(static_cast<RenderKernelPath>(p))) != "unknown"; ++p) {
    const auto path = static_cast<RenderKernelPath>(p);
    if (!IsRenderKernelPathAvailable(path)) continue;
    // The count includes paths that did not fit, so a null out with any capacity just counts them.
    // For example, capacity 1 on an AVX2 machine stores scalar and returns 3.
    if (out != nullptr && count < capacity) out[count] = path;
    ++count;
  }
  return count;
}
