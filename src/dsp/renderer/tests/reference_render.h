// The renderer's block processing as it stood before the lane stage ran block
// by block: one frame at a time, lanes summed in double precision. The tests
// hold the block-wise processing to it.
#pragma once

#include "AmbisonicsV2.h"
#include "AmbisonicsV2Lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelto::test::renderer::reference {


constexpr float kXfadeFloor = 1e-5f;
constexpr float kHalfPowerF = 0.70710678f;
constexpr double kSmoothBypassCentre = 0.70710678;
constexpr int kHistoryMask = kAmbiHistoryLength - 1;
constexpr int kDispersionMask = kAmbiDispersionLength - 1;
constexpr float kMaxLaneDelay = static_cast<float>(kAmbiHistoryLength - 1);
constexpr int kCompensationSections = 12;

static_assert((kAmbiHistoryLength & kHistoryMask) == 0, "history length is a power of two");
static_assert((kAmbiDispersionLength & kDispersionMask) == 0, "dispersion length is a power of two");

// Layout of the double-precision direct-form-I states (x1, x2, y1, y2 each).
constexpr int kLfeStates = 0;   // two cascaded sections
constexpr int kFeedStates = 8;  // left section, then right section
constexpr int kEarStates = 16;  // three sections per ear
constexpr int kEarStateStride = 12;

// Per-ear layouts of the float state blocks, in floats.
constexpr int kShadowStride = 2 * kAmbiNumLanes;  // x[n-1] of 32 lanes, then y[n-1]
constexpr int kPinna8Section = 4 * 8;             // x slot 0, x slot 1, y slot 0, y slot 1
constexpr int kPinna8Stride = 3 * kPinna8Section;
constexpr int kPinna32Section = 4 * kAmbiNumLanes;
constexpr int kPinna32Stride = 3 * kPinna32Section;
constexpr int kWallSection = 16;  // 64 bytes per stage
constexpr int kWallStride = 3 * kWallSection;
constexpr int kEqStateStride = 4 * kCompensationSections;

// Slots of m_nFilterSlot: pinna sections 0..2, wall stages 3..5, compensation 6.
constexpr int kWallSlot = 3;
constexpr int kCompensationSlot = 6;

// One direct-form-I biquad in double precision; s holds x1, x2, y1, y2.
inline double BiquadDF1(const cBQCoefs<float>& c, double* s, double x) {
  const double y = static_cast<double>(c.b0) * x + static_cast<double>(c.b1) * s[0] + static_cast<double>(c.b2) * s[1] -
                   static_cast<double>(c.a1) * s[2] - static_cast<double>(c.a2) * s[3];
  s[1] = s[0];
  s[0] = x;
  s[3] = s[2];
  s[2] = y;
  return y;
}

// N independent biquads with ping-pong state: x slot 0, x slot 1, y slot 0, y
// slot 1 (N values each). Slot `slot` holds the newest values; after the call
// the other slot does. x and y may be the same array.
template <typename T, int N>
inline void VecBiquad(const T* x, T* y, const T* __restrict b2, const T* __restrict b1, const T* __restrict b0,
                      const T* __restrict a2, const T* __restrict a1, T* state, int& slot) {
  const int i = slot & 1;
  const int j = 1 - i;
  T* __restrict xi = state + i * N;
  T* __restrict xj = state + j * N;
  T* __restrict yi = state + (2 + i) * N;
  T* __restrict yj = state + (2 + j) * N;
  // Through locals, so that the in-place call (x == y) still lets every lane
  // run side by side.
  T in[N], out[N];
  for (int k = 0; k < N; ++k) in[k] = x[k];
  for (int k = 0; k < N; ++k) out[k] = b0[k] * in[k] + b1[k] * xi[k] + b2[k] * xj[k] - a1[k] * yi[k] - a2[k] * yj[k];
  for (int k = 0; k < N; ++k) {
    xj[k] = in[k];
    yj[k] = out[k];
  }
  for (int k = 0; k < N; ++k) y[k] = out[k];
  slot = j;
}

// Coefficient-major copy of a lane-vector biquad (32 or 8 lanes).
template <int N>
struct FlatBiquad {
  alignas(32) float b2[N], b1[N], b0[N], a2[N], a1[N];
};

template <typename V, int N>
void Flatten(const cBQCoefsVec<V>& v, FlatBiquad<N>& f) {
  for (int k = 0; k < N; ++k) {
    f.b2[k] = v.b2[k];
    f.b1[k] = v.b1[k];
    f.b0[k] = v.b0[k];
    f.a2[k] = v.a2[k];
    f.a1[k] = v.a1[k];
  }
}

// Everything the per-sample loop reads that changes only when the lane filters
// are recomputed.
struct LaneSnapshot {
  alignas(32) float shadowB0[2][kAmbiNumLanes];
  alignas(32) float shadowB1[2][kAmbiNumLanes];
  alignas(32) float shadowA1[2][kAmbiNumLanes];
  alignas(32) float targetDelay[2][kAmbiNumLanes];
  alignas(32) float laneGain[kAmbiNumLanes];
  FlatBiquad<8> pinna8[2][3];
  FlatBiquad<kAmbiNumLanes> pinna32[2][3];
};

void TakeSnapshot(const sLaneFilters& F, bool light, LaneSnapshot& s) {
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kAmbiNumLanes; ++k) {
      s.shadowB0[e][k] = F.shadowVec[e].b0[k];
      s.shadowB1[e][k] = F.shadowVec[e].b1[k];
      s.shadowA1[e][k] = F.shadowVec[e].a1[k];
      s.targetDelay[e][k] = static_cast<float>(F.delay[k][e]);
    }
    for (int j = 0; j < 3; ++j) {
      if (light) {
        Flatten<CLaneVec32, kAmbiNumLanes>(F.pinnaVec32[e][j], s.pinna32[e][j]);
      } else {
        Flatten<CFVec8, 8>(F.pinnaVec8[e][j], s.pinna8[e][j]);
      }
    }
  }
  for (int k = 0; k < kAmbiNumLanes; ++k) s.laneGain[k] = F.laneGain[k];
}

// Where each lane reads: a history or feed row, or nothing (empty lanes and
// lanes whose source does not exist).
const float* LaneRow(const cCoefs<float>& B, int k, const float* history, const float* feed) {
  const int type = B.laneType[k];
  const int input = B.laneInput[k];
  if (type == 0) {
    return input >= 0 && input < kAmbiMaxInputs ? history + static_cast<std::size_t>(input) * kAmbiHistoryLength
                                                : nullptr;
  }
  if (type >= 1 && type <= 3) {
    return input >= 0 && input < 2 ? feed + static_cast<std::size_t>(input) * kAmbiHistoryLength : nullptr;
  }
  return nullptr;
}

// Weights of the reflection feed per input channel: feedL = sum wL[c] h[c],
// feedR = sum wR[c] h[c], summed in the order of the terms.
struct FeedTerm {
  int channel;
  float weightL;
  float weightR;
};


inline void ReferenceRenderFrames(CAmbisonicsV2& r, const cCoefs<float>& B, const float* in, float* out, int frames);

inline void ReferenceProcessAudio(CAmbisonicsV2& r, const float* in, float* out, int frames, float* headData) {
  r.PreProcessDoubleBuffer();
  const cCoefs<float>& B = r.m_Coefs[r.m_nCurrentBank.load(std::memory_order_relaxed)];

  // The record is read once, at the block start: a tracker may be rewriting it.
  HeadTrackingData_t live{};
  if (headData) std::memcpy(live.data, headData, 8 * sizeof(float));
  r.updateHeadPose(frames, headData ? &live : nullptr);
  if (r.m_bHeadDataOnly) {
    r.PostProcessDoubleBuffer();
    return;
  }

  // Lane filters for the pose this block renders; after them the room counts
  // as seen, so lane delays glide again from the next block on.
  r.updateLaneFilters();
  r.m_States.m_nSamplesSinceUpdate = 0;
  r.m_States.m_nRoomToggleCopy = B.roomToggle;

  if (!in || !out || frames <= 0) {
    r.PostProcessDoubleBuffer();
    return;
  }

  // Fade requests: a toggle change brings its mode in; the mode stays until the
  // gain has reached its target.
  sStates<float>& st = r.m_States;
  if (st.m_nSeenFadeToggle != B.fadeToggle) {
    st.m_nFadeModeInForce = B.fadeMode;
    st.m_nSeenFadeToggle = B.fadeToggle;
  }
  if (std::fabs(st.m_fOutputGain - B.outputGainTarget) < 1e-5f) {
    st.m_fOutputGain = B.outputGainTarget;
    st.m_nFadeModeInForce = 0;
  }

  ReferenceRenderFrames(r, B, in, out, frames);
  r.PostProcessDoubleBuffer();
}

inline void ReferenceRenderFrames(CAmbisonicsV2& r, const cCoefs<float>& B, const float* in, float* out, int frames) {
  sStates<float>& st = r.m_States;
  const int numIn = std::clamp(B.numInputs, 1, kAmbiMaxInputs);
  const int numOut = std::max(B.numOutputs, 0);
  const std::size_t inStride = static_cast<std::size_t>(numIn);
  const std::size_t outStride = static_cast<std::size_t>(numOut);
  const bool bypass = !r.m_bSmoothBypassBlock && B.bypassValue != 0;
  const float bypassGain = B.bypassGain;
  const int fadeMode = std::clamp(st.m_nFadeModeInForce, 0, 2);
  const float gainCoef = B.smoothing[fadeMode].coef;
  const float gainKeep = B.smoothing[fadeMode].oneMinusCoef;
  const float gainTarget = B.outputGainTarget;
  const float maxStep = std::isfinite(B.maxDelayStep) ? B.maxDelayStep : 0.0f;
  const int updateInterval = std::max(B.updateInterval, 1);

  // The channel that carries the LFE, when the block has one.
  const int lfe = B.channelIndex[kRoleLFE] < numIn ? B.channelIndex[kRoleLFE] : -1;

  // Reflection feed terms. Roles whose channel the block does not have add
  // nothing. Three inputs are taken as L, R, C and four as L, R, C, LFE, like
  // the larger layouts without their surround channels.
  FeedTerm feed[kAmbiMaxInputs];
  int feedTerms = 0;
  auto addTerm = [&](int role, float wl, float wr) {
    const int c = B.channelIndex[role];
    if (c >= 0 && c < numIn) feed[feedTerms++] = {c, wl, wr};
  };
  if (numIn >= 3) {
    addTerm(kRoleL, 1.0f, 0.0f);
    addTerm(kRoleC, B.centreTrim, B.centreTrim);
    addTerm(kRoleR, 0.0f, 1.0f);
    if (numIn >= 5) {
      addTerm(kRoleLs, 1.0f, 0.0f);
      addTerm(kRoleRs, 0.0f, 1.0f);
    }
    if (numIn >= 7) {
      addTerm(kRoleLb, 1.0f, 0.0f);
      addTerm(kRoleRb, 0.0f, 1.0f);
    }
    if (numIn == 4 || numIn == 6 || numIn == 8) addTerm(kRoleLFE, B.lfeTrim, B.lfeTrim);
  }

  // Wall stages: class t passes stage s only when t > s.
  struct WallVec {
    float b2[4], b1[4], b0[4], a2[4], a1[4];  // biquad form
    float f0[4], f1[4], fa1[4];               // first-order form
  } wall[3];
  for (int s = 0; s < 3; ++s) {
    for (int t = 0; t < 4; ++t) {
      const bool on = t > s;
      wall[s].b2[t] = on ? B.wallBiquad.b2 : 0.0f;
      wall[s].b1[t] = on ? B.wallBiquad.b1 : 0.0f;
      wall[s].b0[t] = on ? B.wallBiquad.b0 : 1.0f;
      wall[s].a2[t] = on ? B.wallBiquad.a2 : 0.0f;
      wall[s].a1[t] = on ? B.wallBiquad.a1 : 0.0f;
      wall[s].f0[t] = on ? B.wallFirstOrder[s].b0 : 1.0f;
      wall[s].f1[t] = on ? B.wallFirstOrder[s].b1 : 0.0f;
      wall[s].fa1[t] = on ? B.wallFirstOrder[s].a1 : 0.0f;
    }
  }
  // Compensation cascade as one 12-element section.
  alignas(32) double eqB2[kCompensationSections], eqB1[kCompensationSections], eqB0[kCompensationSections],
      eqA2[kCompensationSections], eqA1[kCompensationSections];
  for (int k = 0; k < kCompensationSections; ++k) {
    eqB2[k] = B.eqCompensation[k].b2;
    eqB1[k] = B.eqCompensation[k].b1;
    eqB0[k] = B.eqCompensation[k].b0;
    eqA2[k] = B.eqCompensation[k].a2;
    eqA1[k] = B.eqCompensation[k].a1;
  }

  const bool pinnaOn = B.pinnaOn == 1;
  const bool light = B.lightMode != 0;
  const bool firstOrderWalls = B.wallFilterType == 0;
  const bool dispersionOn = B.dispersionOn == 1;
  const int stages = std::clamp(B.dispersionStages, 0, kAmbiDispersionStages);
  const int pinnaLanes = std::min(numIn, 8);

  const float* laneRow[kAmbiNumLanes];
  // The lanes of each class in lane order, so each class sum adds its lanes in
  // the order of the lanes.
  int classLanes[4][kAmbiNumLanes];
  int classCount[4] = {0, 0, 0, 0};
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    laneRow[k] = LaneRow(B, k, r.m_pHistory, r.m_pReflectionFeed);
    const int t = B.laneType[k];
    if (t >= 0 && t <= 3) classLanes[t][classCount[t]++] = k;
  }

  LaneSnapshot snap;
  TakeSnapshot(*r.m_pLaneFilters, light, snap);

  float* feedL = r.m_pReflectionFeed;
  float* feedR = r.m_pReflectionFeed + kAmbiHistoryLength;
  double* dstates = r.m_pDoubleStates;

  for (int n = 0; n < frames; ++n) {
    const int w = st.m_nHistoryWriteIdx & kHistoryMask;
    const int dw = st.m_nDispersionWriteIdx & kDispersionMask;

    // Mid-block update while a stepped transition runs.
    st.m_nSamplesSinceUpdate += 1;
    if (st.m_nSamplesSinceUpdate >= updateInterval && st.m_bTimedTransition == 0 && st.m_bStepTransition == 1) {
      r.smoothHeadPose();
      r.updateLaneFilters();
      TakeSnapshot(*r.m_pLaneFilters, light, snap);
      st.m_nSamplesSinceUpdate = 0;
    }

    // Inputs into the history.
    const float* frame = in + static_cast<std::size_t>(n) * inStride;
    float dry[kAmbiMaxInputs];
    float h[kAmbiMaxInputs];
    for (int c = 0; c < numIn; ++c) {
      const float x = frame[c];
      dry[c] = x;
      float v = static_cast<float>(static_cast<double>(x) * static_cast<double>(B.channelGain[c]) *
                                   static_cast<double>(B.channelNorm[c]));
      if (c == lfe) {
        const double y = BiquadDF1(B.lfeLowPass, dstates + kLfeStates, v);
        v = static_cast<float>(BiquadDF1(B.lfeLowPass, dstates + kLfeStates + 4, y));
      }
      h[c] = v;
      r.m_pHistory[static_cast<std::size_t>(c) * kAmbiHistoryLength + static_cast<std::size_t>(w)] = v;
    }

    // Reflection feed; with three or more inputs it is also the downmix.
    float L, R;
    if (numIn == 1) {
      L = R = h[0] * kHalfPowerF;
    } else if (numIn == 2) {
      L = h[0];
      R = h[1];
    } else {
      L = 0.0f;
      R = 0.0f;
      for (int t = 0; t < feedTerms; ++t) {
        const float v = h[feed[t].channel];
        if (feed[t].weightL != 0.0f) L += feed[t].weightL * v;
        if (feed[t].weightR != 0.0f) R += feed[t].weightR * v;
      }
    }
    const float downmix[2] = {L, R};
    feedL[w] = L;
    feedR[w] = R;

    // Dispersion: rotating all-pass stages.
    if (dispersionOn) {
      for (int k = 0; k < stages; ++k) {
        const cDispersionStage<float>& ds = B.dispersionStage[k];
        double* left = r.m_pDispersionLines + static_cast<std::size_t>(k) * kAmbiDispersionLength;
        double* right =
            r.m_pDispersionLines + static_cast<std::size_t>(kAmbiDispersionStages + k) * kAmbiDispersionLength;
        const int j = (dw - ds.stageDelay) & kDispersionMask;
        const double a = left[j];
        const double b = right[j];
        const double c = ds.cosRot;
        const double s = ds.sinRot;
        const double g = ds.stageGain;
        const double re = a * c - b * s;
        const double im = a * s + b * c;
        const double wL = static_cast<double>(L) - g * re;
        const double wR = static_cast<double>(R) - g * im;
        left[dw] = wL;
        right[dw] = wR;
        L = static_cast<float>(re + g * wL);
        R = static_cast<float>(im + g * wR);
        feedL[w] = L;
        feedR[w] = R;
      }
    }

    // Feed equaliser.
    feedL[w] = static_cast<float>(BiquadDF1(B.feedLowPass, dstates + kFeedStates, feedL[w]));
    feedR[w] = static_cast<float>(BiquadDF1(B.feedLowPass, dstates + kFeedStates + 4, feedR[w]));

    // Output gain.
    st.m_fOutputGain = gainTarget * gainCoef + st.m_fOutputGain * gainKeep;

    // Both ears.
    double ear[2];
    for (int e = 0; e < 2; ++e) {
      alignas(32) float lane[kAmbiNumLanes];
      for (int k = 0; k < kAmbiNumLanes; ++k) {
        const float target = snap.targetDelay[e][k];
        const float was = st.m_fLaneDelay[k][e];
        const float up = std::min(was + maxStep, target);
        const float down = std::max(was - maxStep, target);
        const float cur = target > was ? up : (target < was ? down : was);
        st.m_fLaneDelay[k][e] = cur;
        const float* row = laneRow[k];
        // A delay that is negative (or not a number) reads nothing.
        if (!row || !(cur >= 0.0f)) {
          lane[k] = 0.0f;
          continue;
        }
        const float d = std::min(cur, kMaxLaneDelay);
        const int i = static_cast<int>(d);  // d >= 0: truncation is the floor
        const float f = d - static_cast<float>(i);
        const int p = (w - i) & kHistoryMask;
        float sample = row[p];
        if (f > 0.0f) sample = (1.0f - f) * row[p] + f * row[(p - 1) & kHistoryMask];
        lane[k] = sample;
      }

      // Head shadow, one first-order section per lane.
      float* sh = r.m_pShadowStates + e * kShadowStride;
      float* x1 = sh;
      float* y1 = sh + kAmbiNumLanes;
      for (int k = 0; k < kAmbiNumLanes; ++k) {
        const float x = lane[k];
        const float y = snap.shadowB0[e][k] * x + snap.shadowB1[e][k] * x1[k] - snap.shadowA1[e][k] * y1[k];
        x1[k] = x;
        y1[k] = y;
        lane[k] = y;
      }

      // Pinna: the direct lanes (8-lane form) or every lane (32-lane form).
      if (pinnaOn) {
        int* slots = st.m_nFilterSlot[e];
        if (!light) {
          alignas(32) float v8[8];
          std::memcpy(v8, lane, sizeof(v8));
          float* ps = r.m_pPinnaStates8 + e * kPinna8Stride;
          for (int j = 0; j < 3; ++j) {
            const FlatBiquad<8>& c = snap.pinna8[e][j];
            VecBiquad<float, 8>(v8, v8, c.b2, c.b1, c.b0, c.a2, c.a1, ps + j * kPinna8Section, slots[j]);
          }
          for (int k = 0; k < pinnaLanes; ++k) lane[k] = v8[k];
        } else {
          float* ps = r.m_pPinnaStates32 + e * kPinna32Stride;
          for (int j = 0; j < 3; ++j) {
            const FlatBiquad<kAmbiNumLanes>& c = snap.pinna32[e][j];
            VecBiquad<float, kAmbiNumLanes>(lane, lane, c.b2, c.b1, c.b0, c.a2, c.a1, ps + j * kPinna32Section,
                                            slots[j]);
          }
        }
      }

      // Class sums: direct sound and the three reflection orders.
      float v[4];
      for (int t = 0; t < 4; ++t) {
        double sum = 0.0;
        for (int i = 0; i < classCount[t]; ++i) {
          const int k = classLanes[t][i];
          sum += static_cast<double>(snap.laneGain[k]) * static_cast<double>(lane[k]);
        }
        v[t] = static_cast<float>(sum);
      }
      float level = std::fabs(v[1]);
      level += std::fabs(v[2]);
      level += std::fabs(v[3]);

      // Wall filters: a reflection of order t passes t stages. Silent
      // reflections leave the stages untouched.
      if (level > 0.0f) {
        float* ws = r.m_pWallStates + e * kWallStride;
        for (int s = 0; s < 3; ++s) {
          float* state = ws + s * kWallSection;
          if (firstOrderWalls) {
            float* wx = state;
            float* wy = state + 4;
            for (int t = 0; t < 4; ++t) {
              const float x = v[t];
              const float y = wall[s].f0[t] * x + wall[s].f1[t] * wx[t] - wall[s].fa1[t] * wy[t];
              wx[t] = x;
              wy[t] = y;
              v[t] = y;
            }
          } else {
            VecBiquad<float, 4>(v, v, wall[s].b2, wall[s].b1, wall[s].b0, wall[s].a2, wall[s].a1, state,
                                st.m_nFilterSlot[e][kWallSlot + s]);
          }
        }
      }
      const float se = (v[0] + v[1]) + (v[2] + v[3]);

      // Output equalisers.
      double* es = dstates + kEarStates + e * kEarStateStride;
      double x = static_cast<double>(B.polarity * st.m_fOutputGain) * static_cast<double>(se);
      x = BiquadDF1(B.speakerShelf, es, x);
      x = BiquadDF1(B.speakerHighPass, es + 4, x);
      x = BiquadDF1(B.levelNormShelves, es + 8, x);

      // Compensation cascade, pipelined: section s filters what section s - 1
      // produced one sample earlier.
      double* pipe = r.m_pEqPipeIn + e * kCompensationSections;
      pipe[0] = x;
      alignas(32) double y[kCompensationSections];
      VecBiquad<double, kCompensationSections>(pipe, y, eqB2, eqB1, eqB0, eqA2, eqA1,
                                               r.m_pEqPipeStates + e * kEqStateStride,
                                               st.m_nFilterSlot[e][kCompensationSlot]);
      for (int k = 1; k < kCompensationSections; ++k) pipe[k] = y[k - 1];
      ear[e] = y[kCompensationSections - 1];
    }

    // Outputs.
    float* o = out + static_cast<std::size_t>(n) * outStride;
    float earOut[2] = {static_cast<float>(ear[0]), static_cast<float>(ear[1])};
    auto dryOf = [&](int ch) { return ch < numIn ? dry[ch] : 0.0f; };
    if (numIn <= 2) {
      for (int ch = 0; ch < numOut; ++ch) {
        if (!bypass) {
          o[ch] = ch < 2 ? earOut[ch] : 0.0f;
        } else if (numIn == 2) {
          o[ch] = ch < 2 ? dry[ch] * bypassGain : 0.0f;
        } else {
          o[ch] = ch < 2 ? dry[0] * kHalfPowerF * bypassGain : 0.0f;
        }
      }
    } else {
      if (B.downmixBypass == 1) {
        earOut[0] = downmix[0] * bypassGain;
        earOut[1] = downmix[1] * bypassGain;
      }
      const bool route = numOut >= 3 && B.routeRightToThird == 1;
      for (int ch = 0; ch < numOut; ++ch) {
        if (bypass) {
          o[ch] = dryOf(ch) * bypassGain;
        } else if (route && ch == 1) {
          o[ch] = 0.0f;
        } else if (route && ch == 2) {
          o[ch] = earOut[1];
        } else {
          o[ch] = ch < 2 ? earOut[ch] : 0.0f;
        }
      }
    }

    st.m_nHistoryWriteIdx = (w + 1) & kHistoryMask;
    st.m_nDispersionWriteIdx = (dw + 1) & kDispersionMask;
  }
}

}  // namespace kelto::test::renderer::reference
