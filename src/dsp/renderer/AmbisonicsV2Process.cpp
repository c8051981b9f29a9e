// Block entry points of the renderer (audio thread) and the control calls that
// steer them: bypass, fades and calibration requests.
#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include "AmbisonicsV2Kernels.h"
#include "AmbisonicsV2Lanes.h"
#include "StereoFoldDown.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kXfadeFloor = 1e-5f;
constexpr float kHalfPowerF = 0.70710678f;
constexpr double kSmoothBypassCentre = 0.70710678;
constexpr int kHistoryMask = kAmbiHistoryLength - 1;
constexpr int kDispersionMask = kAmbiDispersionLength - 1;
constexpr float kMaxLaneDelay = static_cast<float>(kAmbiHistoryLength - 1);
constexpr int kCompensationSections = 12;
// Frames per stage pass: bounds the block's scratch on the stack.
constexpr int kRunFrames = 256;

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

// Two doubles (the ears) and four floats (the wall classes) as vectors the
// compiler maps to SSE2 or NEON.
using D2 = double __attribute__((vector_size(16)));
using F4 = float __attribute__((vector_size(16)));
using F2 = float __attribute__((vector_size(8)));

// A double-precision biquad's coefficients, the same for both ears.
struct PairCoefs {
  D2 b0{}, b1{}, b2{}, a1{}, a2{};
  PairCoefs() = default;
  explicit PairCoefs(const cBQCoefs<float>& c)
      : b0{c.b0, c.b0}, b1{c.b1, c.b1}, b2{c.b2, c.b2}, a1{c.a1, c.a1}, a2{c.a2, c.a2} {}
};

// Direct-form-I state of one section for both ears, as BiquadDF1 keeps it.
struct PairDF1 {
  D2 x1{}, x2{}, y1{}, y2{};
  D2 run(const PairCoefs& c, D2 x) {
    const D2 y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
  void load(const double* left, const double* right) {
    x1 = D2{left[0], right[0]};
    x2 = D2{left[1], right[1]};
    y1 = D2{left[2], right[2]};
    y2 = D2{left[3], right[3]};
  }
  void store(double* left, double* right) const {
    const D2 v[4] = {x1, x2, y1, y2};
    for (int i = 0; i < 4; ++i) {
      left[i] = v[i][0];
      right[i] = v[i][1];
    }
  }
};

// The output equalisers of both ears over a run as the ear kernel keeps them:
// the three shared sections (x1, x2, y1, y2 of both ears per section) and the
// pipelined compensation cascade (per ear x1, x2, y1, y2 of every section).
struct EarPairStates {
  alignas(32) double sections[3][4][2];
  alignas(32) double comp[2][4][kCompensationSections];

  void load(const double* ear, const double* pipeStates, const int (*slots)[7]) {
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 4; ++i) sections[k][i][e] = ear[e * kEarStateStride + 4 * k + i];
      }
    }
    for (int e = 0; e < 2; ++e) {
      const double* s = pipeStates + e * kEqStateStride;
      const int i = slots[e][kCompensationSlot] & 1, j = 1 - i;
      for (int k = 0; k < kCompensationSections; ++k) {
        comp[e][0][k] = s[i * kCompensationSections + k];
        comp[e][1][k] = s[j * kCompensationSections + k];
        comp[e][2][k] = s[(2 + i) * kCompensationSections + k];
        comp[e][3][k] = s[(2 + j) * kCompensationSections + k];
      }
    }
  }

  // The pipe keeps what each section takes next: pipe k >= 1 is section
  // k - 1's newest output, pipe 0 the newest frame.
  void store(double* ear, double* pipeIn, double* pipeStates, int (*slots)[7], int frames) const {
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 4; ++i) ear[e * kEarStateStride + 4 * k + i] = sections[k][i][e];
      }
    }
    for (int e = 0; e < 2; ++e) {
      double* s = pipeStates + e * kEqStateStride;
      int& slot = slots[e][kCompensationSlot];
      slot = (slot & 1) ^ (frames & 1);
      const int i = slot, j = 1 - i;
      double* pipe = pipeIn + e * kCompensationSections;
      pipe[0] = comp[e][0][0];
      for (int k = 0; k < kCompensationSections; ++k) {
        s[i * kCompensationSections + k] = comp[e][0][k];
        s[j * kCompensationSections + k] = comp[e][1][k];
        s[(2 + i) * kCompensationSections + k] = comp[e][2][k];
        s[(2 + j) * kCompensationSections + k] = comp[e][3][k];
        if (k > 0) pipe[k] = comp[e][2][k - 1];
      }
    }
  }
};

// What the lane kernel reads of the lane filters beyond their own vectors
// (which it reads in place): the target delays as floats and the class
// weights. Taken again whenever the lane filters are recomputed.
struct LaneSnapshot {
  alignas(32) float targetDelay[2][kAmbiNumLanes];
  // A lane's gain in the sum of its class (direct sound, reflection orders
  // 1..3), 0 in the others.
  alignas(32) float classWeight[kKernelClasses][kAmbiNumLanes];
};

// The kernel reads the lane-vector biquads coefficient-major (b2, b1, b0, a2,
// a1 of every lane, end to end) and the first-order sections' b0, b1 and a1
// as arrays of 32: the records are laid out that way.
static_assert(sizeof(cBQCoefsVec<CFVec8>) == 5 * 8 * sizeof(float), "8-lane sections end to end");
static_assert(sizeof(cBQCoefsVec<CLaneVec32>) == 5 * kAmbiNumLanes * sizeof(float), "32-lane sections end to end");
static_assert(sizeof(CLaneVec32) == kAmbiNumLanes * sizeof(float), "32 lanes end to end");

void TakeSnapshot(const sLaneFilters& F, const cCoefs<float>& B, LaneSnapshot& s) {
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kAmbiNumLanes; ++k) s.targetDelay[e][k] = static_cast<float>(F.delay[k][e]);
  }
  for (int t = 0; t < kKernelClasses; ++t) {
    for (int k = 0; k < kAmbiNumLanes; ++k) s.classWeight[t][k] = B.laneType[k] == t ? F.laneGain[k] : 0.0f;
  }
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

// The smooth bypass's dry frame, times the bank's bypass gain.
void DryFrame(const float* frame, int inputs, float gain, float& left, float& right) {
  FoldDownFrame(frame, inputs, kSmoothBypassCentre, left, right);
  left *= gain;
  right *= gain;
}

}  // namespace

void PackKernelCoefs(cCoefs<float>& bank) {
  // Wall stages: class t passes stage s only when t > s.
  for (int s = 0; s < 3; ++s) {
    for (int t = 0; t < 4; ++t) {
      const bool on = t > s;
      bank.kernelWalls[0][s][t] = on ? bank.wallBiquad.b0 : 1.0f;
      bank.kernelWalls[1][s][t] = on ? bank.wallBiquad.b1 : 0.0f;
      bank.kernelWalls[2][s][t] = on ? bank.wallBiquad.b2 : 0.0f;
      bank.kernelWalls[3][s][t] = on ? bank.wallBiquad.a1 : 0.0f;
      bank.kernelWalls[4][s][t] = on ? bank.wallBiquad.a2 : 0.0f;
      bank.kernelWalls[5][s][t] = on ? bank.wallFirstOrder[s].b0 : 1.0f;
      bank.kernelWalls[6][s][t] = on ? bank.wallFirstOrder[s].b1 : 0.0f;
      bank.kernelWalls[7][s][t] = on ? bank.wallFirstOrder[s].a1 : 0.0f;
    }
  }
  // The three sections in front of the cascade: b0, b1, b2, a1, a2 each.
  const cBQCoefs<float>* front[3] = {&bank.speakerShelf, &bank.speakerHighPass, &bank.levelNormShelves};
  for (int k = 0; k < 3; ++k) {
    bank.kernelEarSections[k][0] = static_cast<double>(front[k]->b0);
    bank.kernelEarSections[k][1] = static_cast<double>(front[k]->b1);
    bank.kernelEarSections[k][2] = static_cast<double>(front[k]->b2);
    bank.kernelEarSections[k][3] = static_cast<double>(front[k]->a1);
    bank.kernelEarSections[k][4] = static_cast<double>(front[k]->a2);
  }
  static_assert(kCompensationSections == kKernelEqSections, "the kernel runs the whole cascade");
  for (int k = 0; k < kCompensationSections; ++k) {
    const cBQCoefs<float>& c = bank.eqCompensation[k];
    bank.kernelEq[0][k] = static_cast<double>(c.b0);
    bank.kernelEq[1][k] = static_cast<double>(c.b1);
    bank.kernelEq[2][k] = static_cast<double>(c.b2);
    bank.kernelEq[3][k] = static_cast<double>(c.a1);
    bank.kernelEq[4][k] = static_cast<double>(c.a2);
  }
}

void CAmbisonicsV2::ProcessAudio(const float* in, float* out, int frames, float* headData) {
  PreProcessDoubleBuffer();
  const cCoefs<float>& B = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)];

  // The record is read once, at the block start: a tracker may be rewriting it.
  HeadTrackingData_t live{};
  if (headData) std::memcpy(live.data, headData, 8 * sizeof(float));
  updateHeadPose(frames, headData ? &live : nullptr);
  if (m_bHeadDataOnly) {
    PostProcessDoubleBuffer();
    return;
  }

  // Lane filters for the pose this block renders; after them the room counts
  // as seen, so lane delays glide again from the next block on.
  updateLaneFilters();
  m_States.m_nSamplesSinceUpdate = 0;
  m_States.m_nRoomToggleCopy = B.roomToggle;

  if (!in || !out || frames <= 0) {
    PostProcessDoubleBuffer();
    return;
  }

  // Fade requests: a toggle change brings its mode in; the mode stays until the
  // gain has reached its target.
  sStates<float>& st = m_States;
  if (st.m_nSeenFadeToggle != B.fadeToggle) {
    st.m_nFadeModeInForce = B.fadeMode;
    st.m_nSeenFadeToggle = B.fadeToggle;
  }
  if (std::fabs(st.m_fOutputGain - B.outputGainTarget) < 1e-5f) {
    st.m_fOutputGain = B.outputGainTarget;
    st.m_nFadeModeInForce = 0;
  }

  renderFrames(B, in, out, frames);
  PostProcessDoubleBuffer();
}

void CAmbisonicsV2::renderFrames(const cCoefs<float>& B, const float* in, float* out, int frames) {
  sStates<float>& st = m_States;
  const int numIn = std::clamp(B.numInputs, 1, kAmbiMaxInputs);
  const int numOut = std::max(B.numOutputs, 0);
  const std::size_t inStride = static_cast<std::size_t>(numIn);
  const std::size_t outStride = static_cast<std::size_t>(numOut);
  const bool bypass = !m_bSmoothBypassBlock && B.bypassValue != 0;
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


  const bool pinnaOn = B.pinnaOn == 1;
  const bool light = B.lightMode != 0;
  const bool firstOrderWalls = B.wallFilterType == 0;
  const bool dispersionOn = B.dispersionOn == 1;
  const int stages = std::clamp(B.dispersionStages, 0, kAmbiDispersionStages);
  double channelGain[kAmbiMaxInputs], channelNorm[kAmbiMaxInputs];
  for (int c = 0; c < numIn; ++c) {
    channelGain[c] = static_cast<double>(B.channelGain[c]);
    channelNorm[c] = static_cast<double>(B.channelNorm[c]);
  }

  // The active path's kernels, and the kernel arguments that hold for the
  // whole block, one record per ear.
  const sRenderKernels& kernels = ActiveKernelTable();
  LaneSnapshot snap;
  TakeSnapshot(*m_pLaneFilters, B, snap);
  const sLaneFilters& lanes = *m_pLaneFilters;
  alignas(32) float laneDelay[2][kAmbiNumLanes];
  sLaneKernelArgs args[2];
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    const float* row = LaneRow(B, k, m_pHistory, m_pReflectionFeed);
    args[0].rows[k] = args[1].rows[k] = row ? row : m_pReflectionFeed + 2 * kAmbiHistoryLength;
  }
  for (int e = 0; e < 2; ++e) {
    sLaneKernelArgs& a = args[e];
    a.maxStep = maxStep;
    a.pinnaMode = pinnaOn ? (light ? 2 : 1) : 0;
    a.pinnaLanes = std::min(numIn, 8);
    for (int k = 0; k < kAmbiNumLanes; ++k) laneDelay[e][k] = st.m_fLaneDelay[k][e];
    a.targetDelay = snap.targetDelay[e];
    a.delay = laneDelay[e];
    a.shadowB0 = &lanes.shadowVec[e].b0[0];
    a.shadowB1 = &lanes.shadowVec[e].b1[0];
    a.shadowA1 = &lanes.shadowVec[e].a1[0];
    a.shadowX1 = m_pShadowStates + e * kShadowStride;
    a.shadowY1 = a.shadowX1 + kAmbiNumLanes;
    for (int j = 0; j < 3; ++j) {
      a.pinnaCoefs[j] = light ? &lanes.pinnaVec32[e][j].b2[0] : &lanes.pinnaVec8[e][j].b2[0];
      a.pinnaState[j] = light ? m_pPinnaStates32 + e * kPinna32Stride + j * kPinna32Section
                              : m_pPinnaStates8 + e * kPinna8Stride + j * kPinna8Section;
      a.pinnaSlot[j] = &st.m_nFilterSlot[e][j];
    }
    a.classWeight = &snap.classWeight[0][0];
  }

  float* feedL = m_pReflectionFeed;
  float* feedR = m_pReflectionFeed + kAmbiHistoryLength;
  double* dstates = m_pDoubleStates;
  // Sums every ear sample of the block; not finite when some state went bad.
  double earCheck = 0.0;

  // Frames [n0, n0 + m) with one set of lane filters.
  auto renderRun = [&](int n0, int m) {
    const int w0 = st.m_nHistoryWriteIdx & kHistoryMask;
    const int dw0 = st.m_nDispersionWriteIdx & kDispersionMask;
    const float* inRun = in + static_cast<std::size_t>(n0) * inStride;

    // The run's slots of a history row: frames [0, wrapAt) from w0 on, the
    // rest from the row's start.
    const int wrapAt = std::min(m, kAmbiHistoryLength - w0);
    auto at = [&](int n) { return n < wrapAt ? w0 + n : n - wrapAt; };

    // Inputs into the history: the LFE through its low-pass here, the others
    // in the input kernel (once up to the rows' end, once from their start).
    sInputKernelArgs inputs{};
    inputs.channels = numIn;
    inputs.gain = channelGain;
    inputs.norm = channelNorm;
    for (int part = 0; part < 2; ++part) {
      const int first = part == 0 ? 0 : wrapAt;
      inputs.frames = (part == 0 ? wrapAt : m) - first;
      if (inputs.frames <= 0) continue;
      inputs.in = inRun + static_cast<std::size_t>(first) * inStride;
      for (int c = 0; c < numIn; ++c) {
        inputs.rows[c] = c == lfe ? nullptr : m_pHistory + static_cast<std::size_t>(c) * kAmbiHistoryLength + at(first);
      }
      kernels.input(inputs);
    }
    if (lfe >= 0) {
      float* row = m_pHistory + static_cast<std::size_t>(lfe) * kAmbiHistoryLength;
      const double g = channelGain[lfe];
      const double norm = channelNorm[lfe];
      const float* x = inRun + lfe;
      const cBQCoefs<float> lfeLowPass = B.lfeLowPass;
      double s0[4], s1[4];
      std::memcpy(s0, dstates + kLfeStates, sizeof s0);
      std::memcpy(s1, dstates + kLfeStates + 4, sizeof s1);
      for (int n = 0; n < m; ++n) {
        const float v = static_cast<float>(static_cast<double>(x[static_cast<std::size_t>(n) * inStride]) * g * norm);
        const double y = BiquadDF1(lfeLowPass, s0, v);
        row[at(n)] = static_cast<float>(BiquadDF1(lfeLowPass, s1, y));
      }
      std::memcpy(dstates + kLfeStates, s0, sizeof s0);
      std::memcpy(dstates + kLfeStates + 4, s1, sizeof s1);
    }

    // Reflection feed; with three or more inputs it is also the downmix. The
    // terms are added one at a time over the run, in the order of the terms.
    // One array per side, so that the passes below run as plain vector loops.
    alignas(32) float downmix[2][kRunFrames];
    auto historyRow = [&](int c) { return m_pHistory + static_cast<std::size_t>(c) * kAmbiHistoryLength; };
    if (numIn == 1) {
      const float* h0 = historyRow(0);
      for (int n = 0; n < m; ++n) downmix[0][n] = downmix[1][n] = h0[at(n)] * kHalfPowerF;
    } else if (numIn == 2) {
      const float* h0 = historyRow(0);
      const float* h1 = historyRow(1);
      for (int n = 0; n < m; ++n) {
        downmix[0][n] = h0[at(n)];
        downmix[1][n] = h1[at(n)];
      }
    } else {
      // Per side, every frame adds its terms in their order to 0, four
      // frames at a time.
      for (int e = 0; e < 2; ++e) {
        float weight[kAmbiMaxInputs];
        const float* row[kAmbiMaxInputs];
        int terms = 0;
        for (int t = 0; t < feedTerms; ++t) {
          const float w = e == 0 ? feed[t].weightL : feed[t].weightR;
          if (w == 0.0f) continue;
          weight[terms] = w;
          row[terms++] = historyRow(feed[t].channel);
        }
        float* d = downmix[e];
        for (int part = 0; part < 2; ++part) {
          const int first = part == 0 ? 0 : wrapAt, last = part == 0 ? wrapAt : m;
          const int offset = at(first) - first;  // row index minus frame
          int n = first;
          for (; n + 4 <= last; n += 4) {
            F4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int t = 0; t < terms; ++t) {
              F4 h;
              std::memcpy(&h, row[t] + offset + n, sizeof h);
              sum += weight[t] * h;
            }
            std::memcpy(d + n, &sum, sizeof sum);
          }
          for (; n < last; ++n) {
            float sum = 0.0f;
            for (int t = 0; t < terms; ++t) sum += weight[t] * row[t][offset + n];
            d[n] = sum;
          }
        }
      }
    }
    for (int n = 0; n < wrapAt; ++n) {
      feedL[w0 + n] = downmix[0][n];
      feedR[w0 + n] = downmix[1][n];
    }
    for (int n = wrapAt; n < m; ++n) {
      feedL[n - wrapAt] = downmix[0][n];
      feedR[n - wrapAt] = downmix[1][n];
    }

    // Dispersion: rotating all-pass stages, one stage at a time over the run
    // (a stage reads only its own line and the stage before it).
    if (dispersionOn) {
      for (int k = 0; k < stages; ++k) {
        const cDispersionStage<float>& ds = B.dispersionStage[k];
        sDispersionKernelArgs d;
        d.frames = m;
        d.feedIndex = w0;
        d.lineIndex = dw0;
        d.delay = ds.stageDelay & kDispersionMask;
        d.cosRot = ds.cosRot;
        d.sinRot = ds.sinRot;
        d.gain = ds.stageGain;
        d.left = m_pDispersionLines + static_cast<std::size_t>(k) * kAmbiDispersionLength;
        d.right = m_pDispersionLines + static_cast<std::size_t>(kAmbiDispersionStages + k) * kAmbiDispersionLength;
        d.feedL = feedL;
        d.feedR = feedR;
        kernels.dispersion(d);
      }
    }

    // Feed equaliser, both sides as a pair.
    {
      const PairCoefs feedLowPass(B.feedLowPass);
      PairDF1 pair;
      pair.load(dstates + kFeedStates, dstates + kFeedStates + 4);
      for (int n = 0; n < m; ++n) {
        const int w = at(n);
        const D2 y = pair.run(feedLowPass, D2{static_cast<double>(feedL[w]), static_cast<double>(feedR[w])});
        feedL[w] = static_cast<float>(y[0]);
        feedR[w] = static_cast<float>(y[1]);
      }
      pair.store(dstates + kFeedStates, dstates + kFeedStates + 4);
    }

    // Both ears' lanes, summed per class.
    alignas(32) float classSum[2][kRunFrames][4];
    for (int e = 0; e < 2; ++e) {
      args[e].frames = m;
      args[e].writeIndex = w0;
      args[e].classOut = &classSum[e][0][0];
      kernels.lane(args[e]);
    }

    // Walls and output equalisers. Both ears share their coefficients, so
    // the double-precision sections run the two ears as one pair; the states
    // live in locals for the run.
    EarPairStates eq;
    eq.load(dstates + kEarStates, m_pEqPipeStates, st.m_nFilterSlot);
    // Wall states: first-order x1, y1, or the biquads' ping-pong slots
    // unfolded into x1, x2, y1, y2 (wallUpdates[e] counts the ear's updates).
    alignas(32) float wallState[4][3][8] = {};
    int wallUpdates[2] = {0, 0};
    for (int e = 0; e < 2; ++e) {
      for (int s = 0; s < 3; ++s) {
        const float* state = m_pWallStates + e * kWallStride + s * kWallSection;
        if (firstOrderWalls) {
          std::memcpy(&wallState[0][s][4 * e], state, sizeof(F4));
          std::memcpy(&wallState[2][s][4 * e], state + 4, sizeof(F4));
        } else {
          const int i = st.m_nFilterSlot[e][kWallSlot + s] & 1, j = 1 - i;
          std::memcpy(&wallState[0][s][4 * e], state + 4 * i, sizeof(F4));
          std::memcpy(&wallState[1][s][4 * e], state + 4 * j, sizeof(F4));
          std::memcpy(&wallState[2][s][4 * e], state + 8 + 4 * i, sizeof(F4));
          std::memcpy(&wallState[3][s][4 * e], state + 8 + 4 * j, sizeof(F4));
        }
      }
    }
    float se[kRunFrames][2];
    const sWallKernelArgs wallArgs{m,           firstOrderWalls,        &B.kernelWalls[0][0][0],
                                   {&classSum[0][0][0], &classSum[1][0][0]}, &wallState[0][0][0],
                                   wallUpdates, &se[0][0]};
    kernels.wall(wallArgs);

    // Output gain, the three shared sections and the compensation cascade.
    alignas(32) double eqOut[kRunFrames][2];
    const sEarKernelArgs earArgs{m,        &se[0][0],      &st.m_fOutputGain, gainTarget,       gainCoef,
                                 gainKeep, B.polarity,     &B.kernelEarSections[0][0], &eq.sections[0][0][0], &B.kernelEq[0][0],
                                 &eq.comp[0][0][0], &eqOut[0][0]};
    kernels.ear(earArgs);

    // The sum only tells whether a NaN or infinity left the ears; both ears
    // of a frame are summed as one pair.
    D2 earSum = {0.0, 0.0};
    // The common case, two outputs carrying the ears, as one conversion.
    const bool route = numIn > 2 && numOut >= 3 && B.routeRightToThird == 1;
    if (!bypass && numOut == 2 && !route && (numIn <= 2 || B.downmixBypass != 1)) {
      float* o = out + static_cast<std::size_t>(n0) * outStride;
      for (int n = 0; n < m; ++n) {
        D2 ear;
        std::memcpy(&ear, eqOut[n], sizeof ear);
        earSum += ear;
        const F2 f = __builtin_convertvector(ear, F2);
        std::memcpy(o + 2 * n, &f, sizeof f);
      }
      earCheck += earSum[0] + earSum[1];
    } else {
      for (int n = 0; n < m; ++n) {
        D2 ear;
        std::memcpy(&ear, eqOut[n], sizeof ear);
        earSum += ear;
      }
      earCheck += earSum[0] + earSum[1];
      for (int n = 0; n < m; ++n) {
        const double ear[2] = {eqOut[n][0], eqOut[n][1]};

        // Outputs.
        const float* frame = inRun + static_cast<std::size_t>(n) * inStride;
        float* o = out + static_cast<std::size_t>(n0 + n) * outStride;
        float earOut[2] = {static_cast<float>(ear[0]), static_cast<float>(ear[1])};
        auto dryOf = [&](int ch) { return ch < numIn ? frame[ch] : 0.0f; };
        if (numIn <= 2) {
          for (int ch = 0; ch < numOut; ++ch) {
            if (!bypass) {
              o[ch] = ch < 2 ? earOut[ch] : 0.0f;
            } else if (numIn == 2) {
              o[ch] = ch < 2 ? frame[ch] * bypassGain : 0.0f;
            } else {
              o[ch] = ch < 2 ? frame[0] * kHalfPowerF * bypassGain : 0.0f;
            }
          }
        } else {
          if (B.downmixBypass == 1) {
            earOut[0] = downmix[0][n] * bypassGain;
            earOut[1] = downmix[1][n] * bypassGain;
          }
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
      }
    }
    eq.store(dstates + kEarStates, m_pEqPipeIn, m_pEqPipeStates, st.m_nFilterSlot, m);
    for (int e = 0; e < 2; ++e) {
      for (int s = 0; s < 3; ++s) {
        float* state = m_pWallStates + e * kWallStride + s * kWallSection;
        if (firstOrderWalls) {
          std::memcpy(state, &wallState[0][s][4 * e], sizeof(F4));
          std::memcpy(state + 4, &wallState[2][s][4 * e], sizeof(F4));
        } else {
          int& slot = st.m_nFilterSlot[e][kWallSlot + s];
          slot = (slot & 1) ^ (wallUpdates[e] & 1);
          const int i = slot, j = 1 - i;
          std::memcpy(state + 4 * i, &wallState[0][s][4 * e], sizeof(F4));
          std::memcpy(state + 4 * j, &wallState[1][s][4 * e], sizeof(F4));
          std::memcpy(state + 8 + 4 * i, &wallState[2][s][4 * e], sizeof(F4));
          std::memcpy(state + 8 + 4 * j, &wallState[3][s][4 * e], sizeof(F4));
        }
      }
    }

    st.m_nHistoryWriteIdx = (w0 + m) & kHistoryMask;
    st.m_nDispersionWriteIdx = (dw0 + m) & kDispersionMask;
  };

  auto storeLaneDelays = [&]() {
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < kAmbiNumLanes; ++k) st.m_fLaneDelay[k][e] = laneDelay[e][k];
    }
  };

  // A run writes its whole span of history before its lanes read: it may not
  // be so long that a lane reads a slot the run has already rewritten.
  auto longestRun = [&]() {
    float longest = 0.0f;
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < kAmbiNumLanes; ++k) {
        longest = std::max(longest, std::max(laneDelay[e][k], snap.targetDelay[e][k]));
      }
    }
    const int oldest = static_cast<int>(std::min(longest, kMaxLaneDelay)) + 1;  // the interpolation's second tap
    return std::clamp(kAmbiHistoryLength - oldest, 1, kRunFrames);
  };
  int runLimit = longestRun();

  for (int n = 0; n < frames;) {
    // The mid-block update of a stepped transition falls on the frame where
    // the count reaches the interval.
    st.m_nSamplesSinceUpdate += 1;
    if (st.m_nSamplesSinceUpdate >= updateInterval && st.m_bTimedTransition == 0 && st.m_bStepTransition == 1) {
      // The update may set lane delays (a jump or a lane's first position).
      storeLaneDelays();
      smoothHeadPose();
      publishHeadPose();
      updateLaneFilters();
      TakeSnapshot(*m_pLaneFilters, B, snap);
      for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < kAmbiNumLanes; ++k) laneDelay[e][k] = st.m_fLaneDelay[k][e];
      }
      st.m_nSamplesSinceUpdate = 0;
      runLimit = longestRun();
    }
    int run = std::min(frames - n, runLimit);
    if (st.m_bTimedTransition == 0 && st.m_bStepTransition == 1) {
      run = std::min(run, std::max(updateInterval - st.m_nSamplesSinceUpdate, 1));
    }
    st.m_nSamplesSinceUpdate += run - 1;
    renderRun(n, run);
    n += run;
  }

  storeLaneDelays();
  if (!std::isfinite(earCheck)) clearPoisonedStates();
}

void CAmbisonicsV2::clearPoisonedStates() {
  // Recursive sections and delay lines would carry a NaN or an overflow for
  // ever; clearing them (and the history the lanes read) lets the next block
  // start from silence.
  std::memset(m_pShadowStates, 0, sizeof(float) * 2 * kShadowStride);
  std::memset(m_pPinnaStates8, 0, sizeof(float) * 2 * kPinna8Stride);
  std::memset(m_pPinnaStates32, 0, sizeof(float) * 2 * kPinna32Stride);
  std::memset(m_pWallStates, 0, sizeof(float) * 2 * kWallStride);
  std::memset(m_pHistory, 0, sizeof(float) * kAmbiMaxInputs * kAmbiHistoryLength);
  std::memset(m_pReflectionFeed, 0, sizeof(float) * 2 * kAmbiHistoryLength);
  std::memset(m_pDispersionLines, 0, sizeof(double) * 2 * kAmbiDispersionStages * kAmbiDispersionLength);
  std::memset(m_pDoubleStates, 0, sizeof(double) * (kEarStates + 2 * kEarStateStride));
  std::memset(m_pEqPipeIn, 0, sizeof(double) * 2 * kCompensationSections);
  std::memset(m_pEqPipeStates, 0, sizeof(double) * 2 * kEqStateStride);
  sStates<float>& st = m_States;
  for (auto& lane : st.m_fLaneDelay) {
    for (float& d : lane) {
      if (!std::isfinite(d)) d = 0.0f;
    }
  }
  if (!std::isfinite(st.m_fOutputGain)) st.m_fOutputGain = 0.0f;
}

void CAmbisonicsV2::ProcessHeadDataOnly(float* headData) {
  if (m_bProcessing.load()) return;
  m_bHeadDataOnly = 1;
  float scratch[2] = {0.0f, 0.0f};
  ProcessAudio(scratch, scratch, 1, headData);
  m_bHeadDataOnly = 0;
}

void CAmbisonicsV2::ProcessAudioSmoothBypass(const float* in, float* out, int frames, float* headData) {
  if (!in || !out) return;
  // The dry scratch holds one block of at most 1920 frames; longer blocks are
  // run in pieces.
  if (frames > kAmbiMaxSmoothBypassFrames) {
    const int inputs = std::clamp(m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)].numInputs, 1, kAmbiMaxInputs);
    for (int done = 0; done < frames; done += kAmbiMaxSmoothBypassFrames) {
      const int n = std::min(kAmbiMaxSmoothBypassFrames, frames - done);
      const int outputs = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)].numOutputs;
      // The head record belongs to the block, not to each piece: later pieces
      // skip the intake instead of counting an unchanged pose.
      ProcessAudioSmoothBypass(in + static_cast<std::size_t>(done) * static_cast<std::size_t>(inputs),
                               out + static_cast<std::size_t>(done) * static_cast<std::size_t>(std::max(outputs, 0)), n,
                               done == 0 ? headData : nullptr);
    }
    return;
  }

  PreProcessDoubleBuffer();
  const cCoefs<float>& B = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)];
  const int inputs = std::clamp(B.numInputs, 1, kAmbiMaxInputs);
  const int outputs = std::max(B.numOutputs, 0);
  const std::size_t inStride = static_cast<std::size_t>(inputs);
  const std::size_t outStride = static_cast<std::size_t>(outputs);
  m_bSmoothBypassBlock = 1;

  if (m_bBypassed.load(std::memory_order_relaxed) && !m_bXfadeActive.load(std::memory_order_relaxed)) {
    for (int n = 0; n < frames; ++n) {
      float l, r;
      DryFrame(in + static_cast<std::size_t>(n) * inStride, inputs, B.bypassGain, l, r);
      float* o = out + static_cast<std::size_t>(n) * outStride;
      for (int ch = 0; ch < outputs; ++ch) o[ch] = ch == 0 ? l : (ch == 1 ? r : 0.0f);
    }
    m_bSmoothBypassBlock = 0;
    PostProcessDoubleBuffer();
    return;
  }

  for (int n = 0; n < frames; ++n) {
    DryFrame(in + static_cast<std::size_t>(n) * inStride, inputs, B.bypassGain, m_fDryScratch[2 * n],
             m_fDryScratch[2 * n + 1]);
  }
  PostProcessDoubleBuffer();
  ProcessAudio(in, out, frames, headData);
  m_bSmoothBypassBlock = 0;

  if (!m_bXfadeActive.load(std::memory_order_relaxed)) return;
  const float step = m_fXfadeStep.load(std::memory_order_relaxed);
  bool active = true;
  float G = m_fXfadeGain;
  for (int n = 0; n < frames; ++n) {
    float* o = out + static_cast<std::size_t>(n) * outStride;
    for (int ch = 0; ch < outputs; ++ch) {
      const float dry = ch < 2 ? m_fDryScratch[2 * n + ch] : 0.0f;
      o[ch] = o[ch] * G + (1.0f - G) * dry;
    }
    if (active) {
      G *= step;
      if (G > 1.0f) {
        G = 1.0f;
        active = false;
      } else if (G < kXfadeFloor) {
        G = kXfadeFloor;
        active = false;
      }
    }
  }
  m_fXfadeGain = G;
  if (!active) m_bXfadeActive.store(0, std::memory_order_relaxed);
}

void CAmbisonicsV2::SetByPassValue(int bypass) {
  prepareBank().bypassValue = bypass;
  SwitchCoefs();
  m_fXfadeStep.store(bypass != 0 ? m_fXfadeStepDown : m_fXfadeStepUp, std::memory_order_relaxed);
  m_bXfadeActive.store(1, std::memory_order_relaxed);
  m_bBypassed.store(bypass != 0 ? 1 : 0, std::memory_order_relaxed);
}

void CAmbisonicsV2::FadeIn() {
  cCoefs<float>& c = prepareBank();
  c.outputGainTarget = OutputGainLinear(m_fParams[AmbiParam::kGain]);
  c.fadeMode = 1;
  m_bFadeToggle ^= 1;
  c.fadeToggle = m_bFadeToggle;
  SwitchCoefs();
}

void CAmbisonicsV2::FadeOut() {
  cCoefs<float>& c = prepareBank();
  c.outputGainTarget = 0.0f;
  c.fadeMode = 2;
  m_bFadeToggle ^= 1;
  c.fadeToggle = m_bFadeToggle;
  SwitchCoefs();
}
