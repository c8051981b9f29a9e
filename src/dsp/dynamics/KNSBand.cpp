/*
 * Runs one band of the suppressor, and turns time constants into per-sample coefficients for its
 * record. Control-thread setters turn millisecond times and dB values into per-sample coefficients
 * in the prepare record; each setter does nothing while no prepare record exists. On the audio
 * thread, KernelFor picks a kernel from the mode and the channel count. ProcessFrame feeds the
 * sidechain through the detector of mDynFilter, passes the result to the shared estimator, which
 * updates mEnvelope, mNoiseFloor, mPeakLevel, mAdaptFloor and mGain, then equalises each channel
 * with that gain. The constructor registers mDynFilter as a double-buffer child, so its record is
 * handed over with this band's.
 */
#include "KNSBand.h"

#include <algorithm>
#include <cmath>

#include "KNSKernels.h"
#include "platform.h"

namespace {

constexpr float kLevelFloor = 3.1622776e-07f;  // -130 dB
constexpr float kGateLevel = 3.1622776e-06f;   // -110 dB
constexpr float kThrFloor = 3.1622776e-07f;
constexpr float kThrCeiling = 56.23413f;  // +35 dB over the noise floor

float DbToGain(float dB) { return std::pow(10.0f, dB / 20.0f); }

// Copies the band record into the shared estimator's layout. envRelease is 2 - mPeakRise, which
// equals TimeCoef(80 ms), the same time the peak rise uses.
kns::EstimatorCoefs<float> ScalarCoefs(const KnsBandCoefs& c) {
  kns::EstimatorCoefs<float> e{};
  e.levelFloor = c.mLevelFloor;
  e.gateLevel = c.mGateLevel;
  e.adaptThrPosition = c.mAdaptThrPosition;
  e.thrCeiling = c.mThrCeiling;
  e.thrFloor = c.mThrFloor;
  e.thrOffsetGain = c.mThrOffsetGain;
  e.expanderGain = c.mExpanderGain;
  e.minAdaptReductionGain = c.mMinAdaptReductionGain;
  e.peakRise = c.mPeakRise;
  e.peakFall = c.mPeakFall;
  e.envRelease = 2.0f - c.mPeakRise;
  e.noiseRise = c.mNoiseRise;
  e.noiseFall = c.mNoiseFall;
  e.floorRise = c.mFloorRise;
  e.floorFall = c.mFloorFall;
  e.gainRise = c.mGainRise;
  e.gainFall = c.mGainFall;
  return e;
}

}  // namespace

cKNSBand::cKNSBand() {
  SetPrepareMode(0);
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  RegisterChildToFatherDoubleBuffer(&mDynFilter);
}

cKNSBand::~cKNSBand() = default;

// ---- initialisation --------------------------------------------------------------

void cKNSBand::Init(float fs, int numChannels, mInitType initType) {
  // Init writes the states before the coefficients, and the coefficients are written only after
  // the base record has been sized to KnsBandCoefs.
  InitBaseClass(static_cast<int>(sizeof(KnsBandCoefs)), fs, initType);
  mFs = fs;
  mDecimation = 1;
  mDecimationRecip = 1.0f;
  mDynFilter.Init(fs, initType);
  SetNumChannels(numChannels);
  InitStates();
  InitCoefs();
}

void cKNSBand::InitStates() {
  mEnvelope = kInitialLevel;
  mNoiseFloor = kInitialLevel;
  mPeakLevel = kInitialLevel;
  mGain = 1.0f;
  mAdaptFloor = 1.0f;
}

void cKNSBand::InitCoefs() {
  KnsBandCoefs* c = Prepare();
  if (c == nullptr) return;
  WriteTrackerCoefs(*c);
  WriteExpanderCoefs(*c);
  WriteResidualCoefs(*c);
}

float cKNSBand::TimeCoef(float ms) const {
  const float samples = mFs * mDecimationRecip * ms;
  // A time of zero or less (or not a number) is an instant smoother; a pole
  // above 1 would let the level grow without bound.
  if (!(samples > 0.0f)) return 0.0f;
  // Gives exp(-1/N), where N is the number of samples in the time after decimation. For example,
  // at 48 kHz, 10 ms gives N = 480 and about 0.99792; with decimation 2, N = 240.
  return static_cast<float>(std::pow(0.367879441, 1.0 / (0.001 * static_cast<double>(samples))));
}

void cKNSBand::WriteThrOffsetGain(KnsBandCoefs& c) const {
  // Worked example: position 0.2 with a 30 dB offset gives 6 dB, a gain of about 1.995. Position
  // 0.5 with 60 dB gives 30 dB, which is capped at 25 dB, a gain of about 17.78. Only the upper
  // end is limited.
  float t = c.mAdaptThrPosition * mOffsetThrAboveNoiseDb;
  // Position 0 puts the threshold 40 dB under the noise floor: the band is transparent.
  if (t == 0.0f) t = -40.0f;
  t = std::min(25.0f, t);
  c.mThrOffsetGain = DbToGain(t);
}

void cKNSBand::WriteTrackerCoefs(KnsBandCoefs& c) const {
  c.mLevelFloor = kLevelFloor;
  c.mGateLevel = kGateLevel;
  // Rise factors are 2 - TimeCoef, a value just above 1 that mirrors the fall factor. For 1000 ms
  // at 48 kHz, this is about 1.0000208.
  c.mNoiseRise = 2.0f - TimeCoef(1000.0f);
  c.mNoiseFall = TimeCoef(50.0f);
  c.mPeakRise = 2.0f - TimeCoef(80.0f);
  c.mPeakFall = TimeCoef(10000.0f);
  WriteThrOffsetGain(c);
  c.mThrFloor = kThrFloor;
  c.mFloorRise = TimeCoef(2000.0f);
  c.mFloorFall = TimeCoef(2000.0f);
}

void cKNSBand::WriteResidualCoefs(KnsBandCoefs& c) const {
  c.mResidualGain = DbToGain(mResidualOffsetDb);
  c.mResidualAtk = TimeCoef(mResidualAtkMs);
  c.mResidualRls = TimeCoef(mResidualRlsMs);
  c.mThrCeiling = kThrCeiling;
}

void cKNSBand::WriteExpanderCoefs(KnsBandCoefs& c) const {
  // Worked example: -20 dB scales to -11.625 dB, a gain of about 0.262. Positive values use the
  // smaller factor instead.
  c.mExpanderGain = DbToGain(ScaleMaxAtten(mExpanderDb));
  c.mGainRise = TimeCoef(2.4f);
}

// ---- setters -------------------------------------------------------------------------

void cKNSBand::SetByPassValue(int v) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "cKNSBand: Bypass=%d", v);
  // A value below 1 makes the band active (mode 1, the value KernelFor needs to return a
  // processing kernel). Any other value bypasses it, and the crossfade multiplier changes with the
  // direction.
  if (v < 1) {
    SetPrepareMode(1);
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
  } else {
    SetPrepareMode(0);
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
  }
}

void cKNSBand::SetBand(float fc, float q, int type, float stageRatio) {
  mDynFilter.SetBand(fc, q, type, true, stageRatio);
}

void cKNSBand::SetSmoothing(float s) {
  mSmoothing = s;
  // The gain fall time is six times the smoothing value, so 50 gives 300 ms.
  if (KnsBandCoefs* c = Prepare()) c->mGainFall = TimeCoef(6.0f * s);
}

void cKNSBand::SetAdaptThrPosition(float p) {
  KnsBandCoefs* c = Prepare();
  if (c == nullptr) return;
  c->mAdaptThrPosition = p;
  WriteThrOffsetGain(*c);
}

void cKNSBand::SetOffsetThrAboveNoise(float dB) {
  mOffsetThrAboveNoiseDb = dB;
  if (KnsBandCoefs* c = Prepare()) WriteThrOffsetGain(*c);
}

void cKNSBand::SetDecimation(int d) {
  // Any value other than 2 falls back to 1. Every time-based coefficient depends on the
  // decimation, so all of them are rewritten after it changes. mGainFall is rewritten here because
  // WriteExpanderCoefs does not write it.
  mDecimation = d == 2 ? 2 : 1;
  mDecimationRecip = 1.0f / static_cast<float>(mDecimation);
  KnsBandCoefs* c = Prepare();
  if (c == nullptr) return;
  WriteResidualCoefs(*c);
  c->mGainFall = TimeCoef(6.0f * mSmoothing);
  WriteTrackerCoefs(*c);
  WriteExpanderCoefs(*c);
}

void cKNSBand::SetMinAdaptReduction(float dB) {
  if (KnsBandCoefs* c = Prepare()) c->mMinAdaptReductionGain = DbToGain(dB);
}

void cKNSBand::SetResidualOffset(float dB) {
  mResidualOffsetDb = dB;
  if (KnsBandCoefs* c = Prepare()) c->mResidualGain = DbToGain(dB);
}

void cKNSBand::SetExpander() {
  if (KnsBandCoefs* c = Prepare()) WriteExpanderCoefs(*c);
}

void cKNSBand::SetResidualEC() {
  if (KnsBandCoefs* c = Prepare()) WriteResidualCoefs(*c);
}

void cKNSBand::SetAdaptiveThr() {
  if (KnsBandCoefs* c = Prepare()) WriteTrackerCoefs(*c);
}

void cKNSBand::SetNumChannels(int n) { mNumChannels.store(n, std::memory_order_relaxed); }

float cKNSBand::ScaleMaxAtten(float dB) { return dB > 0.0f ? dB * 0.38333333f : dB * 0.58125f; }

// ---- audio thread -----------------------------------------------------------------------

cKNSBand::Kernel cKNSBand::KernelFor(uint32_t mode) const {
  // Only mode 1 processes. Every other mode returns the bypass kernel.
  if (mode != 1) return static_cast<Kernel>(&cKNSBand::processByPass);
  return NumChannels() == 2 ? &cKNSBand::processBandStereo : &cKNSBand::processBandMono;
}

void cKNSBand::EstimateBandNR(float& x, float refNoise, float thrFactor, float levelRatio, float invLevelRatio) {
  const KnsBandCoefs* c = CurrentCoefs<KnsBandCoefs>();
  if (c == nullptr) return;
  const kns::EstimatorStates<float> s{&mEnvelope, &mNoiseFloor, &mPeakLevel, &mAdaptFloor, &mGain};
  kns::EstimateNR(ScalarCoefs(*c), s, x, refNoise, thrFactor, levelRatio, invLevelRatio);
}

void cKNSBand::EstimateBandNR_LIGHT(float x, float refNoise) {
  const KnsBandCoefs* c = CurrentCoefs<KnsBandCoefs>();
  if (c == nullptr) return;
  const kns::EstimatorStates<float> s{&mEnvelope, &mNoiseFloor, &mPeakLevel, &mAdaptFloor, &mGain};
  kns::EstimateNRLight(ScalarCoefs(*c), s, x, refNoise);
}

float cKNSBand::EstimateBandResEC(float& x, float& env) {
  const KnsBandCoefs* c = CurrentCoefs<KnsBandCoefs>();
  // Rectifies x in place even when no record exists, in which case the result is 0.
  x = std::fabs(x);
  if (c == nullptr) return 0.0f;
  // One-pole follower: it uses the attack coefficient while the input is above the envelope, and
  // the release coefficient otherwise.
  const float k = x > env ? c->mResidualAtk : c->mResidualRls;
  env = k * env + (1.0f - k) * x;
  return env * c->mResidualGain;
}

float cKNSBand::Detect(const DynamicsFilterCoefs& f, float u) {
  float* s = mDynFilter.mDetState;
  // Type 0 is a band detector made of three all-pass sections, with states at offsets 0, 4 and 8.
  // Other types form a shelf from a second-order and a first-order all-pass, the latter with state
  // at offset 12.
  if (f.mType == 0) return kns::BandDetector(u, f.mDetCoefs, s, s + 4, s + 8);
  const float a = kns::AllPass2(u, f.mDetCoefs[0], f.mDetCoefs[1], s);
  const float b = kns::AllPass1(u, f.mDetCoefs[2], s + 12);
  return a + f.mShelfSign * b;
}

float cKNSBand::Equalise(const DynamicsFilterCoefs& f, float x, float g, int ch) {
  // Each channel owns 12 floats of equaliser state.
  float* s = mDynFilter.mGainState + 12 * ch;
  if (f.mType <= 0) return kns::BandEqualiser(x, g, f.mApCoefs, s);
  const float F = kns::AllPass1(x, f.mApCoefs[2], s);
  const float b = f.mShelfSign * kns::AllPass2(x, f.mApCoefs[0], f.mApCoefs[1], s + 2);
  // With g = 1 this reduces to 2F. Because ProcessFrame halves the input, the result is a
  // unit-gain all-pass of the signal. With g = 0 it is F - b.
  return (F + b) * g - b + F;
}

void cKNSBand::ProcessFrame(float* audioIn, float* audioOut, float u, int channels, float refNoise,
                            float thrFactor, float levelRatio, float invLevelRatio) {
  const auto* f = mDynFilter.CurrentCoefs<DynamicsFilterCoefs>();
  // Without both current records the band passes audio through and reports no attenuation.
  if (f == nullptr || CurrentCoefs<KnsBandCoefs>() == nullptr) {
    for (int ch = 0; ch < channels; ++ch) audioOut[ch] = audioIn[ch];
    mAttenMeter = 1.0f;
    return;
  }
  float d = Detect(*f, u);
  EstimateBandNR(d, refNoise, thrFactor, levelRatio, invLevelRatio);
  const float g = mGain;
  // The gain comes from the estimator run on this same frame, so detection and equalising share
  // one sample of timing.
  for (int ch = 0; ch < channels; ++ch) audioOut[ch] = Equalise(*f, 0.5f * audioIn[ch], g, ch);
  mAttenMeter = g;
}

void cKNSBand::processByPass(float* audioIn, float* audioOut, float* /*sideChain*/, float* /*sideChainRight*/,
                             float /*refNoise*/, float /*thrFactor*/, float /*levelRatio*/,
                             float /*invLevelRatio*/) {
  // Copies both channels whatever the channel count, so both frames must hold two floats.
  audioOut[0] = audioIn[0];
  audioOut[1] = audioIn[1];
  mAttenMeter = 1.0f;
}

void cKNSBand::processBandMono(float* audioIn, float* audioOut, float* sideChain, float* /*sideChainRight*/,
                               float refNoise, float thrFactor, float levelRatio, float invLevelRatio) {
  // The mono sidechain is halved, and the stereo one below is the channel sum times 0.25, so both
  // feed the detector at half level.
  ProcessFrame(audioIn, audioOut, 0.5f * sideChain[0], 1, refNoise, thrFactor, levelRatio, invLevelRatio);
}

void cKNSBand::processBandStereo(float* audioIn, float* audioOut, float* sideChain, float* /*sideChainRight*/,
                                 float refNoise, float thrFactor, float levelRatio, float invLevelRatio) {
  ProcessFrame(audioIn, audioOut, 0.25f * (sideChain[0] + sideChain[1]), 2, refNoise, thrFactor, levelRatio,
               invLevelRatio);
}

void cKNSBand::processBandStereo_LIGHT(float* audioIn, float* audioOut, float* sideChain, float refNoise,
                                       int update) {
  const auto* f = mDynFilter.CurrentCoefs<DynamicsFilterCoefs>();
  if (f == nullptr || CurrentCoefs<KnsBandCoefs>() == nullptr) {
    audioOut[0] = audioIn[0];
    audioOut[1] = audioIn[1];
    mAttenMeter = 1.0f;
    return;
  }
  const float d = Detect(*f, 0.25f * (sideChain[0] + sideChain[1]));
  float g = mGain;
  if (update != 0) {
    const float before = mGain;
    EstimateBandNR_LIGHT(d, refNoise);
    // Half-rate estimation: the gain moves halfway on the estimation frame.
    g = (before + mGain) * 0.5f;
  }
  audioOut[0] = Equalise(*f, 0.5f * audioIn[0], g, 0);
  audioOut[1] = Equalise(*f, 0.5f * audioIn[1], g, 1);
  mAttenMeter = g;
}
