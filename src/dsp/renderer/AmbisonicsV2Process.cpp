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

namespace {

// What every run of a block reads: the bank as the block uses it, the block's
// buffers and the renderer's working memory. Built once per block, so a run
// costs no more set-up than before.
struct BlockContext {
  const cCoefs<float>& B;
  const sRenderKernels& kernels;
  sStates<float>& st;
  const float* in;
  float* out;
  int numIn = 0, numOut = 0;
  std::size_t inStride = 0, outStride = 0;
  bool bypass = false;
  float bypassGain = 0.0f;
  int lfe = -1;  // the channel carrying the LFE, or -1
  FeedTerm feed[kAmbiMaxInputs] = {};
  int feedTerms = 0;
  bool firstOrderWalls = false;
  bool dispersionOn = false;
  int stages = 0;
  float gainTarget = 0.0f, gainCoef = 0.0f, gainKeep = 0.0f;
  double channelGain[kAmbiMaxInputs] = {}, channelNorm[kAmbiMaxInputs] = {};
  // Working memory of the renderer.
  float* history = nullptr;
  float* feedL = nullptr;
  float* feedR = nullptr;
  double* dispersionLines = nullptr;
  double* dstates = nullptr;
  double* eqPipeIn = nullptr;
  double* eqPipeStates = nullptr;
  float* wallStates = nullptr;

  BlockContext(const cCoefs<float>& bank, const sRenderKernels& k, sStates<float>& states, const float* input,
               float* output)
      : B(bank), kernels(k), st(states), in(input), out(output) {}

  float* historyRow(int channel) const { return history + static_cast<std::size_t>(channel) * kAmbiHistoryLength; }
};

// The reflection feed's terms, in the order they are summed. A role whose
// channel the block lacks adds nothing. Three inputs count as L, R, C and four
// as L, R, C, LFE, the larger layouts without their surround channels.
inline int CollectFeedTerms(const cCoefs<float>& B, int numIn, FeedTerm* feed) {
  int terms = 0;
  auto addTerm = [&](int role, float wl, float wr) {
    const int c = B.channelIndex[role];
    if (c >= 0 && c < numIn) feed[terms++] = {c, wl, wr};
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
  return terms;
}

// The kernels glide the lane delays in a local copy; the states own them
// between blocks and across a lane-filter update.
inline void LoadLaneDelays(const sStates<float>& st, float (*laneDelay)[kAmbiNumLanes]) {
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kAmbiNumLanes; ++k) laneDelay[e][k] = st.m_fLaneDelay[k][e];
  }
}
inline void StoreLaneDelays(const float (*laneDelay)[kAmbiNumLanes], sStates<float>& st) {
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kAmbiNumLanes; ++k) st.m_fLaneDelay[k][e] = laneDelay[e][k];
  }
}

// The lane kernel's arguments that hold for the whole block, one record per
// ear: the row each lane reads, the lane filters' vectors (read in place), the
// filter states and the lane delays the kernel glides in laneDelay. The records
// point into snap and laneDelay, so refilling those mid-block updates them.
struct LaneStateBuffers {
  float* shadow;
  float* pinna8;
  float* pinna32;
};
inline void SetUpLaneArgs(const BlockContext& c, const sLaneFilters& lanes, const LaneSnapshot& snap,
                          const LaneStateBuffers& states, float (*laneDelay)[kAmbiNumLanes], sLaneKernelArgs* args) {
  const cCoefs<float>& B = c.B;
  const bool pinnaOn = B.pinnaOn == 1;
  const bool light = B.lightMode != 0;
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    const float* row = LaneRow(B, k, c.history, c.feedL);
    // Lanes without a source read the silent row after the feed.
    args[0].rows[k] = args[1].rows[k] = row ? row : c.feedL + 2 * kAmbiHistoryLength;
  }
  LoadLaneDelays(c.st, laneDelay);
  for (int e = 0; e < 2; ++e) {
    sLaneKernelArgs& a = args[e];
    a.maxStep = std::isfinite(B.maxDelayStep) ? B.maxDelayStep : 0.0f;
    a.pinnaMode = pinnaOn ? (light ? 2 : 1) : 0;
    a.pinnaLanes = std::min(c.numIn, 8);
    a.targetDelay = snap.targetDelay[e];
    a.delay = laneDelay[e];
    a.shadowB0 = &lanes.shadowVec[e].b0[0];
    a.shadowB1 = &lanes.shadowVec[e].b1[0];
    a.shadowA1 = &lanes.shadowVec[e].a1[0];
    a.shadowX1 = states.shadow + e * kShadowStride;
    a.shadowY1 = a.shadowX1 + kAmbiNumLanes;
    for (int j = 0; j < 3; ++j) {
      a.pinnaCoefs[j] = light ? &lanes.pinnaVec32[e][j].b2[0] : &lanes.pinnaVec8[e][j].b2[0];
      a.pinnaState[j] = light ? states.pinna32 + e * kPinna32Stride + j * kPinna32Section
                              : states.pinna8 + e * kPinna8Stride + j * kPinna8Section;
      a.pinnaSlot[j] = &c.st.m_nFilterSlot[e][j];
    }
    a.classWeight = &snap.classWeight[0][0];
  }
}

// The longest run the lane delays allow. A run writes its whole span of
// history before its lanes read it, so no lane may reach back to a slot the
// run has already rewritten.
inline int LongestRun(const float (*laneDelay)[kAmbiNumLanes], const LaneSnapshot& snap) {
  float longest = 0.0f;
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kAmbiNumLanes; ++k) {
      longest = std::max(longest, std::max(laneDelay[e][k], snap.targetDelay[e][k]));
    }
  }
  const int oldest = static_cast<int>(std::min(longest, kMaxLaneDelay)) + 1;  // the interpolation's second tap
  return std::clamp(kAmbiHistoryLength - oldest, 1, kRunFrames);
}

// Frames [n0, n0 + m) of the block, rendered with one set of lane filters.
// They land in the circular rows from w0 (history, feed) and dw0 (dispersion
// lines) on; frames from wrapAt on continue at the rows' start.
struct RunSpan {
  int n0, m;
  int w0, dw0;
  int wrapAt;
  const float* in;  // the run's first input frame

  RunSpan(const BlockContext& c, int first, int frames)
      : n0(first),
        m(frames),
        w0(c.st.m_nHistoryWriteIdx & kHistoryMask),
        dw0(c.st.m_nDispersionWriteIdx & kDispersionMask),
        wrapAt(std::min(frames, kAmbiHistoryLength - w0)),
        in(c.in + static_cast<std::size_t>(first) * c.inStride) {}
  // Row slot of the run's frame n.
  int at(int n) const { return n < wrapAt ? w0 + n : n - wrapAt; }
};

// Scaled inputs into their history rows. The input kernel takes every channel
// but the LFE, in two calls when the run wraps around the rows' end.
inline void WriteInputs(const BlockContext& c, const RunSpan& r) {
  sInputKernelArgs inputs{};
  inputs.channels = c.numIn;
  inputs.gain = c.channelGain;
  inputs.norm = c.channelNorm;
  for (int part = 0; part < 2; ++part) {
    const int first = part == 0 ? 0 : r.wrapAt;
    inputs.frames = (part == 0 ? r.wrapAt : r.m) - first;
    if (inputs.frames <= 0) continue;
    inputs.in = r.in + static_cast<std::size_t>(first) * c.inStride;
    for (int ch = 0; ch < c.numIn; ++ch) {
      inputs.rows[ch] = ch == c.lfe ? nullptr : c.historyRow(ch) + r.at(first);
    }
    c.kernels.input(inputs);
  }
}

// The LFE channel enters its history row through two cascaded low-pass
// sections in double precision.
inline void WriteLfe(const BlockContext& c, const RunSpan& r) {
  if (c.lfe < 0) return;
  float* row = c.historyRow(c.lfe);
  const double g = c.channelGain[c.lfe];
  const double norm = c.channelNorm[c.lfe];
  const float* x = r.in + c.lfe;
  const cBQCoefs<float> lfeLowPass = c.B.lfeLowPass;
  double s0[4], s1[4];
  std::memcpy(s0, c.dstates + kLfeStates, sizeof s0);
  std::memcpy(s1, c.dstates + kLfeStates + 4, sizeof s1);
  for (int n = 0; n < r.m; ++n) {
    const float v = static_cast<float>(static_cast<double>(x[static_cast<std::size_t>(n) * c.inStride]) * g * norm);
    const double y = BiquadDF1(lfeLowPass, s0, v);
    row[r.at(n)] = static_cast<float>(BiquadDF1(lfeLowPass, s1, y));
  }
  std::memcpy(c.dstates + kLfeStates, s0, sizeof s0);
  std::memcpy(c.dstates + kLfeStates + 4, s1, sizeof s1);
}

// The two sides of the reflection feed from the run's history; with three or
// more inputs they are also the downmix the bypass may play. Each side is its
// own array, so the passes over it run as plain vector loops.
inline void MixFeed(const BlockContext& c, const RunSpan& r, float (*downmix)[kRunFrames]) {
  const int m = r.m;
  if (c.numIn == 1) {
    const float* h0 = c.historyRow(0);
    for (int n = 0; n < m; ++n) downmix[0][n] = downmix[1][n] = h0[r.at(n)] * kHalfPowerF;
    return;
  }
  if (c.numIn == 2) {
    const float* h0 = c.historyRow(0);
    const float* h1 = c.historyRow(1);
    for (int n = 0; n < m; ++n) {
      downmix[0][n] = h0[r.at(n)];
      downmix[1][n] = h1[r.at(n)];
    }
    return;
  }
  // Per side, each frame starts from 0 and adds the side's terms in their
  // order; four frames go at a time.
  for (int e = 0; e < 2; ++e) {
    float weight[kAmbiMaxInputs];
    const float* row[kAmbiMaxInputs];
    int terms = 0;
    for (int t = 0; t < c.feedTerms; ++t) {
      const float w = e == 0 ? c.feed[t].weightL : c.feed[t].weightR;
      if (w == 0.0f) continue;
      weight[terms] = w;
      row[terms++] = c.historyRow(c.feed[t].channel);
    }
    float* d = downmix[e];
    for (int part = 0; part < 2; ++part) {
      const int first = part == 0 ? 0 : r.wrapAt, last = part == 0 ? r.wrapAt : m;
      const int offset = r.at(first) - first;  // row slot minus frame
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

// The mixed sides into the feed rows, where the reflection lanes read them.
inline void WriteFeed(const BlockContext& c, const RunSpan& r, const float (*downmix)[kRunFrames]) {
  for (int n = 0; n < r.wrapAt; ++n) {
    c.feedL[r.w0 + n] = downmix[0][n];
    c.feedR[r.w0 + n] = downmix[1][n];
  }
  for (int n = r.wrapAt; n < r.m; ++n) {
    c.feedL[n - r.wrapAt] = downmix[0][n];
    c.feedR[n - r.wrapAt] = downmix[1][n];
  }
}

// Rotating all-pass stages over the feed, which diffuse the reflections. A
// stage reads only its own line and the stage before it, so each stage runs
// over the whole run before the next.
inline void DisperseFeed(const BlockContext& c, const RunSpan& r) {
  if (!c.dispersionOn) return;
  for (int k = 0; k < c.stages; ++k) {
    const cDispersionStage<float>& ds = c.B.dispersionStage[k];
    sDispersionKernelArgs d;
    d.frames = r.m;
    d.feedIndex = r.w0;
    d.lineIndex = r.dw0;
    d.delay = ds.stageDelay & kDispersionMask;
    d.cosRot = ds.cosRot;
    d.sinRot = ds.sinRot;
    d.gain = ds.stageGain;
    d.left = c.dispersionLines + static_cast<std::size_t>(k) * kAmbiDispersionLength;
    d.right = c.dispersionLines + static_cast<std::size_t>(kAmbiDispersionStages + k) * kAmbiDispersionLength;
    d.feedL = c.feedL;
    d.feedR = c.feedR;
    c.kernels.dispersion(d);
  }
}

// The feed's low-pass, in place on the feed rows; both sides share the
// coefficients and run as one double-precision pair.
inline void FilterFeed(const BlockContext& c, const RunSpan& r) {
  const PairCoefs feedLowPass(c.B.feedLowPass);
  PairDF1 pair;
  pair.load(c.dstates + kFeedStates, c.dstates + kFeedStates + 4);
  for (int n = 0; n < r.m; ++n) {
    const int w = r.at(n);
    const D2 y = pair.run(feedLowPass, D2{static_cast<double>(c.feedL[w]), static_cast<double>(c.feedR[w])});
    // Both sides back to float in one conversion.
    const F2 f = __builtin_convertvector(y, F2);
    c.feedL[w] = f[0];
    c.feedR[w] = f[1];
  }
  pair.store(c.dstates + kFeedStates, c.dstates + kFeedStates + 4);
}

// Every lane of each ear (delay, head shadow, pinna) summed into the four
// classes: direct sound and reflection orders 1 to 3.
inline void RenderLanes(const BlockContext& c, const RunSpan& r, sLaneKernelArgs* args,
                        float (*classSum)[kRunFrames][4]) {
  for (int e = 0; e < 2; ++e) {
    args[e].frames = r.m;
    args[e].writeIndex = r.w0;
    args[e].classOut = &classSum[e][0][0];
    c.kernels.lane(args[e]);
  }
}

// The wall stages' states of both ears as the wall kernel keeps them over a
// run: first-order x1, y1, or the biquads' ping-pong slots unfolded into x1,
// x2, y1, y2. updates[e] counts the ear's updates, which decides the slots
// the states go back to.
struct WallPairStates {
  alignas(32) float state[4][3][8] = {};
  int updates[2] = {0, 0};

  void load(const float* walls, const int (*slots)[7], bool firstOrder) {
    for (int e = 0; e < 2; ++e) {
      for (int s = 0; s < 3; ++s) {
        const float* src = walls + e * kWallStride + s * kWallSection;
        if (firstOrder) {
          std::memcpy(&state[0][s][4 * e], src, sizeof(F4));
          std::memcpy(&state[2][s][4 * e], src + 4, sizeof(F4));
        } else {
          const int i = slots[e][kWallSlot + s] & 1, j = 1 - i;
          std::memcpy(&state[0][s][4 * e], src + 4 * i, sizeof(F4));
          std::memcpy(&state[1][s][4 * e], src + 4 * j, sizeof(F4));
          std::memcpy(&state[2][s][4 * e], src + 8 + 4 * i, sizeof(F4));
          std::memcpy(&state[3][s][4 * e], src + 8 + 4 * j, sizeof(F4));
        }
      }
    }
  }
  void store(float* walls, int (*slots)[7], bool firstOrder) const {
    for (int e = 0; e < 2; ++e) {
      for (int s = 0; s < 3; ++s) {
        float* dst = walls + e * kWallStride + s * kWallSection;
        if (firstOrder) {
          std::memcpy(dst, &state[0][s][4 * e], sizeof(F4));
          std::memcpy(dst + 4, &state[2][s][4 * e], sizeof(F4));
        } else {
          int& slot = slots[e][kWallSlot + s];
          slot = (slot & 1) ^ (updates[e] & 1);
          const int i = slot, j = 1 - i;
          std::memcpy(dst + 4 * i, &state[0][s][4 * e], sizeof(F4));
          std::memcpy(dst + 4 * j, &state[1][s][4 * e], sizeof(F4));
          std::memcpy(dst + 8 + 4 * i, &state[2][s][4 * e], sizeof(F4));
          std::memcpy(dst + 8 + 4 * j, &state[3][s][4 * e], sizeof(F4));
        }
      }
    }
  }
};

// From the class sums to each ear's signal: the wall stages per class, then
// the output gain, the three shared sections and the compensation cascade.
// Both ears share the coefficients, so the double-precision sections run
// the two ears as one pair; the states stay in locals over the run.
inline void FilterEars(const BlockContext& c, const RunSpan& r, const float (*classSum)[kRunFrames][4],
                       double (*eqOut)[2]) {
  const cCoefs<float>& B = c.B;
  sStates<float>& st = c.st;
  EarPairStates eq;
  eq.load(c.dstates + kEarStates, c.eqPipeStates, st.m_nFilterSlot);
  WallPairStates walls;
  walls.load(c.wallStates, st.m_nFilterSlot, c.firstOrderWalls);

  float se[kRunFrames][2];
  const sWallKernelArgs wallArgs{r.m,           c.firstOrderWalls,      &B.kernelWalls[0][0][0],
                                 {&classSum[0][0][0], &classSum[1][0][0]}, &walls.state[0][0][0],
                                 walls.updates, &se[0][0]};
  c.kernels.wall(wallArgs);

  const sEarKernelArgs earArgs{r.m,        &se[0][0],  &st.m_fOutputGain, c.gainTarget,
                               c.gainCoef, c.gainKeep, B.polarity,        &B.kernelEarSections[0][0],
                               &eq.sections[0][0][0],  &B.kernelEq[0][0], &eq.comp[0][0][0], &eqOut[0][0]};
  c.kernels.ear(earArgs);

  eq.store(c.dstates + kEarStates, c.eqPipeIn, c.eqPipeStates, st.m_nFilterSlot, r.m);
  walls.store(c.wallStates, st.m_nFilterSlot, c.firstOrderWalls);
}

// Sum of both ears over the run, the two ears of a frame as one pair. Only
// whether it is finite matters: it tells whether a NaN or infinity left them.
inline double SumEars(const double (*eqOut)[2], int m) {
  D2 earSum = {0.0, 0.0};
  for (int n = 0; n < m; ++n) {
    D2 ear;
    std::memcpy(&ear, eqOut[n], sizeof ear);
    earSum += ear;
  }
  return earSum[0] + earSum[1];
}

// The common case, two outputs carrying the ears: each frame's pair goes to
// float in one conversion while the ears are summed. Returns SumEars' value.
inline double WriteEarPairs(const BlockContext& c, const RunSpan& r, const double (*eqOut)[2]) {
  float* o = c.out + static_cast<std::size_t>(r.n0) * c.outStride;
  D2 earSum = {0.0, 0.0};
  for (int n = 0; n < r.m; ++n) {
    D2 ear;
    std::memcpy(&ear, eqOut[n], sizeof ear);
    earSum += ear;
    const F2 f = __builtin_convertvector(ear, F2);
    std::memcpy(o + 2 * n, &f, sizeof f);
  }
  return earSum[0] + earSum[1];
}

// Every other layout, frame by frame: the ears, the dry input when bypassed,
// the downmix when the bank bypasses it, or the right ear moved to the third
// output; outputs without a signal are silent.
inline void WriteRoutedFrames(const BlockContext& c, const RunSpan& r, const double (*eqOut)[2],
                              const float (*downmix)[kRunFrames], bool route) {
  const cCoefs<float>& B = c.B;
  const int numIn = c.numIn, numOut = c.numOut;
  const bool bypass = c.bypass;
  const float bypassGain = c.bypassGain;
  for (int n = 0; n < r.m; ++n) {
    const float* frame = r.in + static_cast<std::size_t>(n) * c.inStride;
    float* o = c.out + static_cast<std::size_t>(r.n0 + n) * c.outStride;
    float earOut[2] = {static_cast<float>(eqOut[n][0]), static_cast<float>(eqOut[n][1])};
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

// The run's output frames; returns the ears' sum for the block's check.
inline double WriteOutputs(const BlockContext& c, const RunSpan& r, const double (*eqOut)[2],
                           const float (*downmix)[kRunFrames]) {
  const cCoefs<float>& B = c.B;
  const bool route = c.numIn > 2 && c.numOut >= 3 && B.routeRightToThird == 1;
  if (!c.bypass && c.numOut == 2 && !route && (c.numIn <= 2 || B.downmixBypass != 1)) {
    return WriteEarPairs(c, r, eqOut);
  }
  const double sum = SumEars(eqOut, r.m);
  WriteRoutedFrames(c, r, eqOut, downmix, route);
  return sum;
}

// One run through every stage, in signal order: inputs into the history, the
// reflection feed (mix, dispersion, low-pass), the lanes, the walls and ear
// equalisers, the outputs. Returns the ears' sum; the write positions move on
// by the run's length.
inline double RenderRun(const BlockContext& c, const RunSpan& r, sLaneKernelArgs* args) {
  WriteInputs(c, r);
  WriteLfe(c, r);

  alignas(32) float downmix[2][kRunFrames];
  MixFeed(c, r, downmix);
  WriteFeed(c, r, downmix);
  DisperseFeed(c, r);
  FilterFeed(c, r);

  alignas(32) float classSum[2][kRunFrames][4];
  RenderLanes(c, r, args, classSum);

  alignas(32) double eqOut[kRunFrames][2];
  FilterEars(c, r, classSum, eqOut);
  const double earSum = WriteOutputs(c, r, eqOut, downmix);

  c.st.m_nHistoryWriteIdx = (r.w0 + r.m) & kHistoryMask;
  c.st.m_nDispersionWriteIdx = (r.dw0 + r.m) & kDispersionMask;
  return earSum;
}

}  // namespace

void CAmbisonicsV2::renderFrames(const cCoefs<float>& B, const float* in, float* out, int frames) {
  sStates<float>& st = m_States;
  BlockContext c(B, ActiveKernelTable(), st, in, out);
  c.numIn = std::clamp(B.numInputs, 1, kAmbiMaxInputs);
  c.numOut = std::max(B.numOutputs, 0);
  c.inStride = static_cast<std::size_t>(c.numIn);
  c.outStride = static_cast<std::size_t>(c.numOut);
  c.bypass = !m_bSmoothBypassBlock && B.bypassValue != 0;
  c.bypassGain = B.bypassGain;
  c.lfe = B.channelIndex[kRoleLFE] < c.numIn ? B.channelIndex[kRoleLFE] : -1;
  c.feedTerms = CollectFeedTerms(B, c.numIn, c.feed);
  c.firstOrderWalls = B.wallFilterType == 0;
  c.dispersionOn = B.dispersionOn == 1;
  c.stages = std::clamp(B.dispersionStages, 0, kAmbiDispersionStages);
  const int fadeMode = std::clamp(st.m_nFadeModeInForce, 0, 2);
  c.gainTarget = B.outputGainTarget;
  c.gainCoef = B.smoothing[fadeMode].coef;
  c.gainKeep = B.smoothing[fadeMode].oneMinusCoef;
  for (int ch = 0; ch < c.numIn; ++ch) {
    c.channelGain[ch] = static_cast<double>(B.channelGain[ch]);
    c.channelNorm[ch] = static_cast<double>(B.channelNorm[ch]);
  }
  c.history = m_pHistory;
  c.feedL = m_pReflectionFeed;
  c.feedR = m_pReflectionFeed + kAmbiHistoryLength;
  c.dispersionLines = m_pDispersionLines;
  c.dstates = m_pDoubleStates;
  c.eqPipeIn = m_pEqPipeIn;
  c.eqPipeStates = m_pEqPipeStates;
  c.wallStates = m_pWallStates;

  LaneSnapshot snap;
  TakeSnapshot(*m_pLaneFilters, B, snap);
  alignas(32) float laneDelay[2][kAmbiNumLanes];
  sLaneKernelArgs args[2];
  SetUpLaneArgs(c, *m_pLaneFilters, snap, {m_pShadowStates, m_pPinnaStates8, m_pPinnaStates32}, laneDelay, args);
  const int updateInterval = std::max(B.updateInterval, 1);
  int runLimit = LongestRun(laneDelay, snap);

  // Sums every ear sample of the block; not finite when some state went bad.
  double earCheck = 0.0;
  for (int n = 0; n < frames;) {
    // The mid-block update of a stepped transition falls on the frame where
    // the count reaches the interval. It may set lane delays (a jump or a
    // lane's first position), so they go through the states.
    st.m_nSamplesSinceUpdate += 1;
    if (st.m_nSamplesSinceUpdate >= updateInterval && st.m_bTimedTransition == 0 && st.m_bStepTransition == 1) {
      StoreLaneDelays(laneDelay, st);
      smoothHeadPose();
      publishHeadPose();
      updateLaneFilters();
      TakeSnapshot(*m_pLaneFilters, B, snap);
      LoadLaneDelays(st, laneDelay);
      st.m_nSamplesSinceUpdate = 0;
      runLimit = LongestRun(laneDelay, snap);
    }
    int run = std::min(frames - n, runLimit);
    if (st.m_bTimedTransition == 0 && st.m_bStepTransition == 1) {
      run = std::min(run, std::max(updateInterval - st.m_nSamplesSinceUpdate, 1));
    }
    st.m_nSamplesSinceUpdate += run - 1;
    earCheck += RenderRun(c, RunSpan(c, n, run), args);
    n += run;
  }

  StoreLaneDelays(laneDelay, st);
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
