/*
 * Runs the surround volume one frame at a time. processFrame copies up to eight channels and forms
 * the weighted mix M in double. The link mode then picks which side chains run and what peak and
 * leveller input each gets. Every channel goes into the interleaved ring and is read back D frames
 * later, scaled by its group's gain. Init must run before audio: it sizes the ring from side chain
 * 0's look-ahead and zeroes the ring and its index, which is reached through m_pRingIndex. Setters
 * write either this module's prepare record through PrepareCoefs or, through ForGroups, one side
 * chain or all four.
 */
#include "MultiChannelVolume.h"

#include <cmath>

#include "platform.h"

namespace {

constexpr const char* kTraceSource = "QuorVolSurr";

inline float MaxF(float a, float b) { return a < b ? b : a; }

inline float Abs(float x) { return std::fabs(x); }

// A weighted mix; a zero weight sum (all weights 0) mixes to silence rather than 0/0.
inline float Mix(double numerator, double weightSum) {
  // Example: numerator 0.5 over weight sum 2.0 gives 0.25; SetWeight keeps weights at or above 0,
  // so only an all-zero sum reaches the silent branch.
  return weightSum > 0.0 ? static_cast<float>(numerator / weightSum) : 0.0f;
}

}  // namespace

// The slot order matters: ProcessKernel indexes m_Kernels by the current mode, so slot 0 is
// processFrame and slot 1 is the bypass, which also serves any mode of kNumKernels or more.
CQuorVolSurr::CQuorVolSurr()
    : m_Kernels{&CQuorVolSurr::processFrame, &CQuorVolSurr::processByPass}, m_pRingIndex(&m_iRingIndex) {
  // Mode 0 is the slot that ProcessKernel maps to processFrame.
  SetPrepareMode(0);
  // The effect chain runs this module's kernel without a bypass test; a clear
  // bypass value lets chain drivers that do test it run the kernel too.
  SetPrepareBypass(0);
  // Each side chain is registered as a double-buffer child of this module.
  for (CQVSideChain& sc : m_SideChains) RegisterChildToFatherDoubleBuffer(&sc);
}

CQuorVolSurr::~CQuorVolSurr() = default;

// ---- initialisation ----------------------------------------------------------------

void CQuorVolSurr::Init(float fs, int channels, mInitType initType) {
  // If PrepareCoefs gives null, the defaults below are skipped; processFrame then bypasses for as
  // long as CurrentCoefs is null.
  InitBaseClass(static_cast<int>(sizeof(QuorVolSurrCoefs)), fs, initType);
  if (auto* c = PrepareCoefs<QuorVolSurrCoefs>(); c != nullptr) {
    // Equal weights of 0.5, leveller link off and link mode 0 give one group for all channels,
    // whose leveller is fed M.
    c->WeightFront = 0.5f;
    c->WeightCenter = 0.5f;
    c->WeightLFE = 0.5f;
    c->WeightRearSide = 0.5f;
    c->LevelerLink = 0;
    c->Reserved[0] = c->Reserved[1] = c->Reserved[2] = 0;
    c->LinkMode = 0;
  }
  SetPrepareBypass(0);
  m_pRingIndex = &m_iRingIndex;
  // The side chains are initialised before their look-ahead N is read below.
  for (CQVSideChain& sc : m_SideChains) sc.Init(fs, channels, initType);
  m_iRingChannels = kMaxChannels;
  // The audio must be delayed by exactly the side chains' look-ahead.
  m_iRingStep = m_SideChains[0].Geometry().N;
  // Example: N = 64 gives 513 floats. The length fits in kRingCapacity only while N is at most
  // CIVolSt::kMaxLookAhead.
  m_iRingLength = kMaxChannels * m_iRingStep + 1;
  // With the ring zeroed and the index at 0, the first D frames of output are silence times the
  // gains.
  InitSurrDelayLine();
  InitStates();
}

void CQuorVolSurr::InitSurrDelayLine() {
  // Zeroes all kRingCapacity floats, not just the m_iRingLength in use.
  for (float& v : m_fRing) v = 0.0f;
}

void CQuorVolSurr::InitStates() { *m_pRingIndex = 0; }

// ---- kernels ---------------------------------------------------------------------------

void CQuorVolSurr::processByPass(const float* in, float* out, int channels) {
  // Leaves the ring and its index untouched, so a return to processFrame first plays the delayed
  // audio held from before the bypass.
  for (int ch = 0; ch < channels; ++ch) out[ch] = in[ch];
}

void CQuorVolSurr::processFrame(const float* in, float* out, int channels) {
  const auto* c = CurrentCoefs<QuorVolSurrCoefs>();
  // A null coefficient record or no channels passes the frame through like bypass, undelayed.
  if (c == nullptr || channels <= 0) {
    processByPass(in, out, channels);
    return;
  }
  const int n = channels < kMaxChannels ? channels : kMaxChannels;
  // Slots from n to 7 stay zero, so missing channels count as silence in every peak and mix.
  float x[kMaxChannels] = {};
  for (int ch = 0; ch < n; ++ch) x[ch] = in[ch];
  // The mixes are formed in double and rounded to float once.
  double xd[kMaxChannels];
  for (int ch = 0; ch < kMaxChannels; ++ch) xd[ch] = static_cast<double>(x[ch]);
  // Channels past the eighth are copied straight through, with no gain and no delay.
  for (int ch = kMaxChannels; ch < channels; ++ch) out[ch] = in[ch];

  const double w0 = c->WeightFront;
  const double w1 = c->WeightCenter;
  const double w2 = c->WeightLFE;
  const double w3 = c->WeightRearSide;
  const bool linked = c->LevelerLink != 0;

  float mix;
  if (n >= 4) {
    // With n ≥ 4, all of channels 0-5 enter M. Example: weights 0.5 and only x0 = x1 = 1 gives
    // ((2·0.5)·0.5)/2.0 = 0.25.
    mix = Mix(((xd[4] + xd[5]) * w3 + (xd[0] + xd[1]) * w0) * 0.5 + xd[3] * w2 + xd[2] * w1, w2 + (w3 + w0) + w1);
  } else {
    // Below four channels, slots 2 and 3 act as the rear pair and the centre and LFE weights drop
    // out. Example: stereo x0 = x1 = 1 with weights 0.5 gives 0.5/1.0 = 0.5.
    mix = Mix(((xd[2] + xd[3]) * w3 + (xd[0] + xd[1]) * w0) * 0.5, w3 + w0);
  }

  // Group of each channel slot and the gains of the groups.
  float gain[kGroups] = {1.0f, 1.0f, 1.0f, 1.0f};
  uint8_t group[kMaxChannels] = {0, 0, 0, 0, 0, 0, 0, 0};
  switch (c->LinkMode) {
    case 1: {
      // Group 0's peak covers every channel except the LFE.
      float peak = MaxF(MaxF(MaxF(Abs(x[0]), Abs(x[1])), MaxF(Abs(x[2]), Abs(x[4]))), Abs(x[5]));
      if (n == kMaxChannels) peak = MaxF(peak, MaxF(Abs(x[6]), Abs(x[7])));
      const float lev =
          linked ? mix : Mix(((xd[4] + xd[5]) * w3 + (xd[0] + xd[1]) * w0) * 0.5 + xd[2] * w1, w1 + w3 + w0);
      m_SideChains[0].processFrame(peak, lev, &gain[0], n);
      // Side chain 1 takes the LFE alone, and group[3] = 1 routes its gain to channel 3 only.
      m_SideChains[1].processFrame(Abs(x[3]), linked ? mix : x[3], &gain[1], n);
      group[3] = 1;
      break;
    }
    case 2: {
      // Front and centre share side chain 0, the LFE uses side chain 1 and channels 4-7 use side
      // chain 2.
      const float peak0 = MaxF(MaxF(Abs(x[0]), Abs(x[1])), Abs(x[2]));
      const float lev0 = linked ? mix : Mix((xd[0] + xd[1]) * 0.5 * w0 + xd[2] * w1, w0 + w1);
      m_SideChains[0].processFrame(peak0, lev0, &gain[0], n);
      m_SideChains[1].processFrame(Abs(x[3]), linked ? mix : x[3], &gain[1], n);
      const float peak2 = MaxF(MaxF(Abs(x[4]), Abs(x[5])), MaxF(Abs(x[6]), Abs(x[7])));
      // When unlinked, the rear leveller gets the unweighted average of channels 4 and 5; the side
      // pair counts only in the peak.
      m_SideChains[2].processFrame(peak2, linked ? mix : static_cast<float>((xd[4] + xd[5]) * 0.5), &gain[2], n);
      group[3] = 1;
      for (int ch = 4; ch < kMaxChannels; ++ch) group[ch] = 2;
      break;
    }
    case 3: {
      // Each group has its own side chain: front pair, centre, LFE, and rear plus sides.
      m_SideChains[0].processFrame(MaxF(Abs(x[0]), Abs(x[1])),
                                   linked ? mix : static_cast<float>((xd[0] + xd[1]) * 0.5), &gain[0], n);
      m_SideChains[1].processFrame(Abs(x[2]), linked ? mix : x[2], &gain[1], n);
      m_SideChains[2].processFrame(Abs(x[3]), linked ? mix : x[3], &gain[2], n);
      const float peak3 = MaxF(MaxF(Abs(x[4]), Abs(x[5])), MaxF(Abs(x[6]), Abs(x[7])));
      m_SideChains[3].processFrame(peak3, linked ? mix : static_cast<float>((xd[4] + xd[5]) * 0.5), &gain[3], n);
      group[2] = 1;
      group[3] = 2;
      for (int ch = 4; ch < kMaxChannels; ++ch) group[ch] = 3;
      break;
    }
    default: {
      // Any other link mode uses one side chain over the n present channels, always fed M whatever
      // LevelerLink says.
      float peak = 0.0f;
      for (int ch = 0; ch < n; ++ch) peak = MaxF(peak, Abs(x[ch]));
      m_SideChains[0].processFrame(peak, mix, &gain[0], n);
      break;
    }
  }

  // Interleaved delay: each slot is read back D frames after it is stored,
  // because a frame advances the index by 8 D, one step back modulo 8 D + 1.
  const int32_t d = m_iRingStep;
  const int32_t len = m_iRingLength;
  int32_t i = *m_pRingIndex;
  // Example: with D = 64 and len = 513, a frame moves the index by 512, one step back. The read
  // slot i + 64 therefore holds the same channel's sample stored 64 frames earlier.
  for (int ch = 0; ch < n; ++ch) {
    m_fRing[i] = x[ch];
    i = CIVolSt::CyclicPlusN(i, len, d);
    // The gain computed this frame is applied to the sample from D frames ago.
    out[ch] = gain[group[ch]] * m_fRing[i];
  }
  // Missing channels still advance the index, which keeps the step at 8 D per frame so the delay
  // stays D when the channel count changes.
  for (int ch = n; ch < kMaxChannels; ++ch) i = CIVolSt::CyclicPlusN(i, len, d);
  *m_pRingIndex = i;
}

// ---- group setters -------------------------------------------------------------------

void CQuorVolSurr::SetSurrByPassValue(unsigned char bypass, int group) {
  // A group outside 0-3 applies the value to all four side chains.
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetByPassValue(bypass); });
}

void CQuorVolSurr::SetSurrLevelerByPassValue(unsigned char bypass, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetLevelerByPassValue(bypass); });
}

void CQuorVolSurr::SetSurrLevelerByPassValue(bool bypass, int group) {
  // true is passed on as 1 and false as 0.
  SetSurrLevelerByPassValue(static_cast<unsigned char>(bypass ? 1 : 0), group);
}

void CQuorVolSurr::SetSurrCompressorByPassValue(unsigned char bypass, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetCompressorByPassValue(bypass); });
}

void CQuorVolSurr::SetSurrPeakCeil(unsigned char value, unsigned char flag, float lin, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetPeakCeil(value, flag, lin); });
}

void CQuorVolSurr::SetSurrLowFloor(unsigned char value, unsigned char flag, float lin, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetLowFloor(value, flag, lin); });
}

void CQuorVolSurr::SetSurrGain(unsigned char value, unsigned char flag, float lin, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetGain(value, flag, lin); });
}

void CQuorVolSurr::SetSurrDeltaLow(unsigned char value, unsigned char flag, float lin, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetDeltaLow(value, flag, lin); });
}

void CQuorVolSurr::SetSurrCurvesParams(float lowFloorDb, float gainDb, float lowLevelGainDb, float unused, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetCurvesParams(lowFloorDb, gainDb, lowLevelGainDb, unused); });
}

void CQuorVolSurr::SetSurrGainVolume(float dB, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetGainVolume(dB); });
}

void CQuorVolSurr::SetSurrCeiling(float dB, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetCeiling(dB); });
}

void CQuorVolSurr::SetSurrSystemVolume(float dB, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetSystemVolume(dB); });
}

void CQuorVolSurr::SetSurrLowLevelGain(float dB, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetLowLevelGain(dB); });
}

void CQuorVolSurr::SetSurrGate(float dB, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetGate(dB); });
}

void CQuorVolSurr::SetSurrHardknee(unsigned char hard, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.SetHardknee(hard); });
}

void CQuorVolSurr::SetSurrLevelerLimThrsh(float dB, int group) {
  // The leveller setters reach each side chain's m_Leveler member directly.
  ForGroups(group, [&](CQVSideChain& sc) { sc.m_Leveler.SetLimThrsh(dB); });
}

void CQuorVolSurr::SetSurrLevelerLimThrshLin(float lin, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.m_Leveler.SetLimThrshLin(lin); });
}

void CQuorVolSurr::SetSurrLevelerLimTarget(float dB, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.m_Leveler.SetLimTarget(dB); });
}

void CQuorVolSurr::SetSurrLevelerMakeupGain(float dB, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.m_Leveler.SetMakeupGainDb(dB); });
}

void CQuorVolSurr::SetSurrLevelerWeightFilterON(int on, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.m_Leveler.SetWeightFilterON(on); });
}

void CQuorVolSurr::SetSurrLevelerWeightFilterType(int type, int group) {
  ForGroups(group, [&](CQVSideChain& sc) { sc.m_Leveler.SetWeightFilterType(type); });
}

// ---- linking ------------------------------------------------------------------------------

void CQuorVolSurr::SetWeight(float QuorVolSurrCoefs::*field, const char* name, float w) {
  // The trace comes before validation, so refused and clamped values are logged as passed.
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolSurr: LevelerWeight%s=%g", name, static_cast<double>(w));
  auto* c = PrepareCoefs<QuorVolSurrCoefs>();
  // NaN and infinities are dropped; negative values and -0 are stored as 0.
  if (c == nullptr || !std::isfinite(w)) return;
  // The write goes to the prepare record, not to the CurrentCoefs record that processFrame reads.
  c->*field = w > 0.0f ? w : 0.0f;
}

void CQuorVolSurr::SetQV360LevelerWeight_Front(float w) { SetWeight(&QuorVolSurrCoefs::WeightFront, "Front", w); }

void CQuorVolSurr::SetQV360LevelerWeight_Center(float w) { SetWeight(&QuorVolSurrCoefs::WeightCenter, "Center", w); }

void CQuorVolSurr::SetQV360LevelerWeight_LFE(float w) { SetWeight(&QuorVolSurrCoefs::WeightLFE, "LFE", w); }

void CQuorVolSurr::SetQV360LevelerWeight_RearSide(float w) {
  SetWeight(&QuorVolSurrCoefs::WeightRearSide, "RearSide", w);
}

void CQuorVolSurr::SetLevelerLinkMode(bool linked) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolSurr: LevelerLink=%d", linked ? 1 : 0);
  if (auto* c = PrepareCoefs<QuorVolSurrCoefs>(); c != nullptr) c->LevelerLink = linked ? 1 : 0;
}

void CQuorVolSurr::SetLinkMode(int mode) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolSurr: LinkMode=%d", mode);
  // There is no range check; processFrame treats any mode other than 1 to 3 as mode 0.
  if (auto* c = PrepareCoefs<QuorVolSurrCoefs>(); c != nullptr) c->LinkMode = mode;
}
