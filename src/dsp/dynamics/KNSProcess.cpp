// cKNS processing: one frame per call on the audio thread. Every path first
// band-limits the frame; the cascade then runs the bands' scalar kernels, the
// pipelines run all bands as lanes of one vector with a one-frame delay between
// neighbouring lanes.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "KNS.h"
#include "KNSKernels.h"

namespace {

template <class V, class Block>
kns::EstimatorCoefs<V> LaneCoefs(const Block* c) {
  kns::EstimatorCoefs<V> e;
  e.levelFloor = c->Row(kKnsRowLevelFloor);
  e.gateLevel = c->Row(kKnsRowGateLevel);
  e.adaptThrPosition = c->Row(kKnsRowAdaptThrPosition);
  e.thrCeiling = c->Row(kKnsRowThrCeiling);
  e.thrFloor = c->Row(kKnsRowThrFloor);
  e.thrOffsetGain = c->Row(kKnsRowThrOffsetGain);
  e.expanderGain = c->Row(kKnsRowExpanderGain);
  e.minAdaptReductionGain = c->Row(kKnsRowMinAdaptReduction);
  e.peakRise = c->Row(kKnsRowPeakRise);
  e.peakFall = c->Row(kKnsRowPeakFall);
  e.envRelease = c->Row(kKnsRowEnvRelease);
  e.noiseRise = c->Row(kKnsRowNoiseRise);
  e.noiseFall = c->Row(kKnsRowNoiseFall);
  e.floorRise = c->Row(kKnsRowFloorRise);
  e.floorFall = c->Row(kKnsRowFloorFall);
  e.gainRise = c->Row(kKnsRowGainRise);
  e.gainFall = c->Row(kKnsRowGainFall);
  return e;
}

template <class V>
kns::EstimatorStates<V> LaneStates(KnsLaneStates<V>* s) {
  return {&s->E, &s->N, &s->L, &s->M, &s->G};
}

// The band-type detector of every lane for the side-chain value x.
template <class V, class Block>
V LaneSideChain(const Block* c, KnsLaneStates<V>* s, V x) {
  const V u = x * c->Row(kKnsRowHalf);
  V det[6];
  for (int k = 0; k < 6; ++k) det[k] = c->Row(kKnsRowDet + k);
  return kns::BandDetector(u, det, s->detA, s->detB, s->detC);
}

// The band-type equaliser of every lane applied in place to a delay line.
template <class V, class Block>
void LaneEqualiser(const Block* c, V& line, V* states, V g) {
  V ap[6];
  for (int k = 0; k < 3; ++k) {
    ap[2 * k] = c->Row(kKnsRowApA2 + k);
    ap[2 * k + 1] = c->Row(kKnsRowApA1 + k);
  }
  line = kns::BandEqualiser(line * c->Row(kKnsRowHalf), g, ap, states);
}

// Lane i + 1 takes lane i; lane 0 takes the new sample.
template <class V>
void ShiftIn(V& line, float x) {
  std::memmove(&line.f[1], &line.f[0], sizeof(float) * (V::kLanes - 1));
  line.f[0] = x;
}

}  // namespace

// ---- entries ------------------------------------------------------------------------

cKNS::Kernel cKNS::KernelFor(uint32_t mode) const {
  if (mode != 0) return &cKNS::processByPass;
  return IsParallelSelected() ? &cKNS::processKNSParallelEntry : &cKNS::processKNSCascade;
}

void cKNS::processByPass(float* in, float* out) {
  out[0] = in[0];
  out[1] = in[1];
}

void cKNS::ApplyStateResetRequests() {
  if (mStateResetRequest.load(std::memory_order_relaxed) == 0) return;
  const uint32_t bits = mStateResetRequest.exchange(0, std::memory_order_acq_rel);
  auto resetEstimator = [](auto& s) {
    using V = std::remove_reference_t<decltype(s.E)>;
    s.E = V(cKNSBand::kInitialLevel);
    s.N = V(cKNSBand::kInitialLevel);
    s.L = V(cKNSBand::kInitialLevel);
    s.M = V(1.0f);
    s.G = V(1.0f);
  };
  if ((bits & kResetEight) != 0) resetEstimator(mStatesBlock);
  if ((bits & kResetFour) != 0) resetEstimator(mStatesLightBlock);
}

void cKNS::processKNSParallelEntry(float* in, float* out) {
  const KnsCoefs* c = CurrentCoefs<KnsCoefs>();
  if (c == nullptr) {
    processByPass(in, out);
    return;
  }
  ApplyStateResetRequests();
  if (c->mNumChannels == 2) {
    if (c->mLightMode == 1) {
      RunLight(in, out, false);
    } else {
      RunEightLanes(in, out, 2);
    }
  } else if (c->mNumChannels == 1) {
    // One channel in light mode runs the light lanes on channel 0.
    if (c->mLightMode == 1) {
      RunLight(in, out, true);
    } else {
      RunEightLanes(in, out, 1);
    }
  }
  // Any other channel count leaves both frames as they are.
}

void cKNS::processKNSParallel(float* in, float* out) {
  if (CurrentCoefs<KnsCoefs>() == nullptr) return processByPass(in, out);
  ApplyStateResetRequests();
  RunEightLanes(in, out, 1);
}

void cKNS::processKNSParallel_Stereo(float* in, float* out) {
  if (CurrentCoefs<KnsCoefs>() == nullptr) return processByPass(in, out);
  ApplyStateResetRequests();
  RunEightLanes(in, out, 2);
}

void cKNS::processKNSParallel_Stereo_LIGHT(float* in, float* out) {
  if (CurrentCoefs<KnsCoefs>() == nullptr) return processByPass(in, out);
  ApplyStateResetRequests();
  RunLight(in, out, false);
}

// ---- band limiting and broadband quantities -----------------------------------------------

void cKNS::LimitBand(float* in) {
  const KnsCoefs* c = CurrentCoefs<KnsCoefs>();
  if (c->mNumChannels != mXoverChannels) {
    mXoverChannels = c->mNumChannels;
    mHighPass.SetNumChannels(mXoverChannels);
    mLowPass.SetNumChannels(mXoverChannels);
  }
  mXoverIn[0] = in[0];
  mXoverIn[1] = in[1];
  mHighPass.process(mXoverIn, mXoverOut);
  if (c->mHPEnable != 0) {
    mXoverIn[0] = mXoverOut[1];
    mXoverIn[1] = mXoverOut[5];
  }
  mLowPass.process(mXoverIn, mXoverOut);
  if (c->mLPEnable != 0) {
    in[0] = mXoverOut[0];
    in[1] = mXoverOut[4];
  } else {
    in[0] = mXoverIn[0];
    in[1] = mXoverIn[1];
  }
}

void cKNS::Broadband(const float* N, const float* L, float* refNoise, float* levelRatio,
                     float* invLevelRatio) const {
  const KnsCoefs* c = CurrentCoefs<KnsCoefs>();
  const int n = std::clamp(c->mNumActiveBands, 1, kKnsNumSlots);
  float sumN = 0.0f;
  float sumL = 0.0f;
  int j = 0;
  float best = 0.0f;
  for (int i = 0; i < n; ++i) {
    sumN += N[i];
    sumL += L[i];
    const auto* b = mBands[i].CurrentCoefs<KnsBandCoefs>();
    const float relative = (b != nullptr ? b->mExpanderGain : 1.0f) / N[i];
    // The band with the deepest relative floor sets the reference.
    if (i == 0 || relative < best) {
      best = relative;
      j = i;
    }
  }
  *refNoise = N[j];
  const float inv = c->mInvNumActive;
  *levelRatio = (sumL * inv) / (inv * sumN);
  *invLevelRatio = 1.0f / *levelRatio;
}

void cKNS::VoiceActivity(const float* E, const float* N) {
  const KnsCoefs* c = CurrentCoefs<KnsCoefs>();
  const int first = std::clamp(c->mVadFirstBand, 0, kKnsNumSlots - 1);
  const int last = std::clamp(c->mVadLastBand, 0, kKnsNumSlots - 1);
  const auto* b = mBands[first].CurrentCoefs<KnsBandCoefs>();
  const float k = b != nullptr ? b->mVadRatio : 0.0f;
  int count = 0;
  // Voice evidence: an envelope more than 31.5 dB over the noise floor.
  for (int i = first; i <= last; ++i) {
    if (E[i] * k > N[i]) ++count;
  }
  if (count >= c->mVadMinCount) {
    ++mVadActiveRun;
    mVadInactiveRun = 0;
    if (mVadActiveRun >= c->mVadAttack) {
      mVadActive = 1;
      mVadThrFactor = 1.0f;
      mVadActiveRun = c->mVadAttack;
    }
  } else {
    ++mVadInactiveRun;
    mVadActiveRun = 0;
    if (mVadInactiveRun >= c->mVadHangover) {
      mVadActive = 0;
      mVadThrFactor = kVadIdleFactor;
      mVadInactiveRun = c->mVadHangover;
    }
  }
}

void cKNS::SNR_Estimation(float* refNoise, float* levelRatio, float* invLevelRatio) {
  Broadband(mSimdStates->N.f, mSimdStates->L.f, refNoise, levelRatio, invLevelRatio);
}

void cKNS::VAD() { VoiceActivity(mSimdStates->E.f, mSimdStates->N.f); }

void cKNS::BroadbandProcess(float* refNoise, float* levelRatio, float* invLevelRatio) {
  SNR_Estimation(refNoise, levelRatio, invLevelRatio);
  VAD();
}

// ---- cascade ---------------------------------------------------------------------------------

void cKNS::processKNSCascade(float* in, float* out) {
  if (CurrentCoefs<KnsCoefs>() == nullptr) return processByPass(in, out);
  ApplyStateResetRequests();
  LimitBand(in);
  // The bands filter out[] in place; they detect on a copy of the limited input
  // so that a caller running in place still gives them the unfiltered side chain.
  float sideChain[2] = {in[0], in[1]};
  out[0] = sideChain[0];
  out[1] = sideChain[1];
  // Broadband ratio, reference and voice evidence from the bands' own states,
  // which are the ones this path advances.
  float E[kKnsNumSlots];
  float N[kKnsNumSlots];
  float L[kKnsNumSlots];
  for (int i = 0; i < kKnsNumSlots; ++i) {
    E[i] = mBands[i].Envelope();
    N[i] = mBands[i].NoiseFloor();
    L[i] = mBands[i].PeakLevel();
  }
  float refNoise = 0.0f;
  float levelRatio = 1.0f;
  float invLevelRatio = 1.0f;
  Broadband(N, L, &refNoise, &levelRatio, &invLevelRatio);
  VoiceActivity(E, N);
  for (cKNSBand& band : mBands) {
    band.Process(out, out, sideChain, &sideChain[1], refNoise, mVadThrFactor, levelRatio, invLevelRatio);
  }
  out[1] = out[0];
}

// ---- lane pipelines ----------------------------------------------------------------------------

void cKNS::RunEightLanes(float* in, float* out, int channels) {
  const KnsCoefs* c = CurrentCoefs<KnsCoefs>();
  const cQuorNRCoefs_AVX* k = c->mSimdCoefs;
  cQuorNRStates_AVX* s = mSimdStates;
  LimitBand(in);
  float refNoise = 0.0f;
  float levelRatio = 1.0f;
  float invLevelRatio = 1.0f;
  BroadbandProcess(&refNoise, &levelRatio, &invLevelRatio);
  const bool stereo = channels == 2;
  const float yL = s->DL[kKnsNumSlots - 1];
  const float yR = s->DR[kKnsNumSlots - 1];
  ShiftIn(s->DL, in[0]);
  if (stereo) ShiftIn(s->DR, in[1]);
  const float x = stereo ? (in[0] + in[1]) * 0.5f : in[0];
  const CFVec8 d = ProcessSidechainFilter_Mo_AVX(k, s, CFVec8(x));
  const CFVec8 g = EstimateBandNR_AVX(k, s, d, refNoise, mVadThrFactor, levelRatio, invLevelRatio);
  const CFVec8 keptL = s->DL;
  const CFVec8 keptR = s->DR;
  if (stereo) {
    ProcessAudioFilter_St_AVX(k, s, g);
  } else {
    ProcessAudioFilter_Mo_AVX(k, s, g);
  }
  // Bypassed slots delay without filtering.
  const auto bypassed = Less(CFVec8(0.0f), k->Row(kKnsRowBypass));
  s->DL = Select(bypassed, keptL, s->DL);
  if (stereo) s->DR = Select(bypassed, keptR, s->DR);
  out[0] = yL;
  out[1] = stereo ? yR : yL;
}

void cKNS::RunLight(float* in, float* out, bool mono) {
  const KnsCoefs* c = CurrentCoefs<KnsCoefs>();
  const cQuorNRCoefs_LIGHT_AVX* k = c->mSimdCoefsLight;
  cQuorNRStates_LIGHT_AVX* s = mSimdStatesLight;
  LimitBand(in);
  if (mono) in[1] = in[0];
  const float m = (in[0] + in[1]) * 0.5f;
  const float yL = s->DL[3];
  const float yR = s->DR[3];
  ShiftIn(s->DL, in[0]);
  ShiftIn(s->DR, in[1]);
  // The detectors advance on every frame; the estimator runs on every second.
  const CFVec4 d = LaneSideChain(k, static_cast<KnsLaneStates<CFVec4>*>(s), CFVec4(m));
  CFVec4 g = s->G;
  if ((mLightFrameCounter & 1) == 0) {
    const CFVec4 before = s->G;
    const CFVec4 refNoise(HorizontalMax(s->N));
    const CFVec4 now = EstimateBandNR_LIGHT_AVX(k, s, d, refNoise);
    g = (before + now) * CFVec4(0.5f);
  }
  ProcessAudioFilter_St_LIGHT_AVX(k, s, g);
  // Wraps before the int range ends; only the lowest bit matters.
  mLightFrameCounter = (mLightFrameCounter + 1) & 0x3fffffff;
  out[0] = yL;
  out[1] = mono ? yL : yR;
}

// ---- lane kernels ----------------------------------------------------------------------------------

CFVec8 cKNS::ProcessSidechainFilter_Mo_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 x) {
  return LaneSideChain(c, static_cast<KnsLaneStates<CFVec8>*>(s), x);
}

CFVec8 cKNS::EstimateBandNR_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 d, float refNoise,
                                float thrFactor, float levelRatio, float invLevelRatio) {
  return kns::EstimateNR(LaneCoefs<CFVec8>(c), LaneStates<CFVec8>(s), d, CFVec8(refNoise), CFVec8(thrFactor),
                         CFVec8(levelRatio), CFVec8(invLevelRatio));
}

void cKNS::ProcessAudioFilter_Mo_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 g) {
  LaneEqualiser(c, s->DL, s->eq[0], g);
}

void cKNS::ProcessAudioFilter_St_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 g) {
  LaneEqualiser(c, s->DL, s->eq[0], g);
  LaneEqualiser(c, s->DR, s->eq[1], g);
}

CFVec4 cKNS::EstimateBandNR_LIGHT_AVX(const cQuorNRCoefs_LIGHT_AVX* c, cQuorNRStates_LIGHT_AVX* s, CFVec4 d,
                                      CFVec4 refNoise) {
  return kns::EstimateNRLight(LaneCoefs<CFVec4>(c), LaneStates<CFVec4>(s), d, refNoise);
}

void cKNS::ProcessAudioFilter_St_LIGHT_AVX(const cQuorNRCoefs_LIGHT_AVX* c, cQuorNRStates_LIGHT_AVX* s, CFVec4 g) {
  LaneEqualiser(c, s->DL, s->eq[0], g);
  LaneEqualiser(c, s->DR, s->eq[1], g);
}
