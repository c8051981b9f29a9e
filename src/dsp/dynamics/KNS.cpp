// cKNS configuration: construction, initialisation, parameters, band layout,
// voice-detector range, frequency-scaled time constants and the vector block.
// The processing paths live in KNSProcess.cpp.
#include "KNS.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform.h"

namespace {

// Indexed by parameter id, in id order; GetDefaultParameter hands out entry id for any id below
// PARAM_COUNT and refuses the rest.
constexpr double kDefaults[cKNS::PARAM_COUNT] = {0.0, 0.2, 0.0, -6.0, -6.0, 50.0, 120.0, 8000.0,
                                                 6.0, 4.0, 40.0, -24.0, 6.0, 1.0, 1.0, 1.0};

// (int)value without undefined behaviour: not-a-number gives 0, values beyond
// the int range saturate.
int ToInt(double v) {
  // Only NaN compares unequal to itself. Finite values truncate toward zero, so 3.7 gives 3 and
  // -3.7 gives -3, while 1e12 saturates to INT_MAX.
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

template <class V>
void ResetEstimator(KnsLaneStates<V>& s) {
  // The level estimators restart from cKNSBand::kInitialLevel and the two ratio/gain fields from
  // 1. A V is built from each scalar, so every lane gets the same start.
  s.E = V(cKNSBand::kInitialLevel);
  s.N = V(cKNSBand::kInitialLevel);
  s.L = V(cKNSBand::kInitialLevel);
  s.M = V(1.0f);
  s.G = V(1.0f);
}

template <class V>
void ResetAll(KnsLaneStates<V>& s) {
  // Every field not named in ResetEstimator starts at zero.
  std::memset(static_cast<void*>(&s), 0, sizeof(s));
  ResetEstimator(s);
}

}  // namespace

// Starts in the same mode, bypass and crossfade state that SetByPassValue(0) writes, so a new
// module processes.
cKNS::cKNS() {
  SetPrepareMode(0);
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  RegisterChildToFatherDoubleBuffer(&mHighPass);
  RegisterChildToFatherDoubleBuffer(&mLowPass);
  for (cKNSBand& band : mBands) RegisterChildToFatherDoubleBuffer(&band);
}

cKNS::~cKNS() = default;

// ---- coefficient copies ----------------------------------------------------------

void cKNS::CopyRecord(const KnsCoefs* from, KnsCoefs* to) {
  // A null record or a copy onto itself is a no-op.
  if (from == nullptr || to == nullptr || from == to) return;
  // Each record's vector pointers aim into its own mSimdBlock (Init sets them). A plain memcpy
  // would leave the destination pointing at the source's block, so they are saved here and put
  // back afterwards.
  cQuorNRCoefs_AVX* ownBlock = to->mSimdCoefs;
  cQuorNRCoefs_LIGHT_AVX* ownLight = to->mSimdCoefsLight;
  std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(KnsCoefs));
  to->mSimdCoefs = ownBlock;
  to->mSimdCoefsLight = ownLight;
}

void cKNS::CopyCoefsFromPrepareToCurrentBuffer() {
  const uint32_t p = PrepareIndex();
  const uint32_t c = CurrentIndex();
  // With one buffer index there is nothing to copy, but the chain below is still walked.
  if (p != c) {
    CopyRecord(static_cast<const KnsCoefs*>(m_pCoefs[p]), static_cast<KnsCoefs*>(m_pCoefs[c]));
    m_uProcessingMode[c] = m_uProcessingMode[p];
    m_ByPass.value[c] = m_ByPass.value[p];
  }
  // Forwards down the module chain, so one call moves every linked module's records together.
  if (m_pNext != nullptr) m_pNext->CopyCoefsFromPrepareToCurrentBuffer();
}

void cKNS::CopyCoefsFromCurrentToPrepareBuffer() {
  const uint32_t p = PrepareIndex();
  const uint32_t c = CurrentIndex();
  if (p != c) {
    CopyRecord(static_cast<const KnsCoefs*>(m_pCoefs[c]), static_cast<KnsCoefs*>(m_pCoefs[p]));
    m_uProcessingMode[p] = m_uProcessingMode[c];
    m_ByPass.value[p] = m_ByPass.value[c];
  }
  if (m_pNext != nullptr) m_pNext->CopyCoefsFromCurrentToPrepareBuffer();
}

// ---- initialisation ------------------------------------------------------------------

void cKNS::Init(float fs, int numChannels, mInitType initType) {
  // Sizes the base class's coefficient records to KnsCoefs before any record is read through
  // Prepare().
  InitBaseClass(static_cast<int>(sizeof(KnsCoefs)), fs, initType);
  // The restore snapshot is taken before the defaults below overwrite the prepare record's filter
  // switches.
  mSavedAdaptThrPosition = mAdaptThrPosition;
  KnsCoefs* p = Prepare();
  if (p != nullptr) {
    mSavedHP = p->mHPEnable;
    mSavedLP = p->mLPEnable;
  }
  mNeutralised = false;
  for (void* block : m_pCoefs) {
    auto* r = static_cast<KnsCoefs*>(block);
    if (r == nullptr) continue;
    // Kept blocks still point at themselves; setting the pointers again also
    // covers a module whose first Init came with a re-initialisation type.
    r->mSimdCoefs = &r->mSimdBlock;
    r->mSimdCoefsLight = reinterpret_cast<cQuorNRCoefs_LIGHT_AVX*>(&r->mSimdBlock);
    // Only a first initialisation clears the vector block; other init types keep the coefficients
    // already in it.
    if (initType == kInitFirst) std::memset(static_cast<void*>(&r->mSimdBlock), 0, sizeof(r->mSimdBlock));
  }
  mSimdStates = &mStatesBlock;
  mSimdStatesLight = &mStatesLightBlock;
  mFs = fs;
  if (p != nullptr) {
    p->mNumChannels = numChannels;
    // NumActive() reads this count, so it must be set before SetAllEq lays out the bands.
    p->mNumActiveBands = 6;
    p->mHPEnable = 1;
    p->mLPEnable = 1;
    p->mLightMode = 0;
  }
  for (cKNSBand& band : mBands) band.Init(fs, numChannels, initType);
  // The order matters. SetAllEq computes mFreqMultiplier, and InitCoefs then places the voice
  // range through GetParamBandNum, which divides by its log. Swapping them would use a stale
  // spacing.
  SetAllEq();
  InitCoefs();
  InitStates();
  ApplyPositionToBands(mAdaptThrPosition);
  UpdateSIMDCoefs();
  // Each band setting is pushed into the vector block straight away. The residual offset starts at
  // -200 dB, the value SetResidualOffset sends when the residual is disabled.
  for (cKNSBand& band : mBands) band.SetMinAdaptReduction(mMinAdaptReductionDb);
  UpdateSIMDCoefs();
  for (cKNSBand& band : mBands) band.SetSmoothing(mSmoothing);
  UpdateSIMDCoefs();
  for (cKNSBand& band : mBands) band.SetResidualOffset(-200.0f);
  UpdateSIMDCoefs();
  mLightFrameCounter = 0;
  for (CFiltersSt& design : mDesign) {
    design.Init(fs, initType);
    // Design 0 feeds the high-pass at mMinFc and design 1 the low-pass at mMaxFc.
    design.mUseTable = false;
  }
  mHighPass.Init(&mDesign[0], mMinFc, numChannels, initType);
  mLowPass.Init(&mDesign[1], mMaxFc, numChannels, initType);
  mXoverChannels = numChannels;
  mXoverIn[0] = mXoverIn[1] = 0.0f;
  std::fill(std::begin(mXoverOut), std::end(mXoverOut), 0.0f);
  // Chooses cascade or vector pass from the mBandOff flags that SetAllEq has just written.
  SelectKNSImplementation();
  ResetAll(mStatesBlock);
  ResetAll(mStatesLightBlock);
  // Both lane blocks were reset just above, so any reset request raised earlier is dropped.
  mStateResetRequest.store(0, std::memory_order_release);
  UpdateSIMDCoefs();
  InitSIMDStates();
}

void cKNS::InitCoefs() {
  // NumActive() is never below 1, so this division never sees zero.
  if (KnsCoefs* p = Prepare()) p->mInvNumActive = 1.0f / static_cast<float>(NumActive());
  SetVADCoefs();
}

void cKNS::InitStates() {
  mVadActive = 0;
  mVadActiveRun = 0;
  mVadInactiveRun = 0;
  mVadThrFactor = kVadIdleFactor;
}

// Resets only the block the prepare record's mode uses; without a record the full six-slot block
// is reset.
void cKNS::InitSIMDStates() {
  const KnsCoefs* p = Prepare();
  if (p != nullptr && p->mLightMode == 1) {
    ResetAll(mStatesLightBlock);
  } else {
    ResetAll(mStatesBlock);
  }
}

int cKNS::NumActive() const {
  const KnsCoefs* p = Prepare();
  // Without a prepare record six bands are assumed; a stored count of 0 reads as 1.
  return p == nullptr ? 6 : std::clamp(p->mNumActiveBands, 1, kKnsNumSlots);
}

// ---- parameters ------------------------------------------------------------------------

bool cKNS::SetParameter(unsigned id, double value) {
  const auto f = static_cast<float>(value);
  const int n = NumActive();
  KnsCoefs* p = Prepare();
  // Flat mode holding a bypass keeps the neutral settings live. Position and filter switches are
  // then written to the saved copies that RestoreFromNeutral brings back.
  const bool held = mHeldByPass == 1 && mFlatEnable == 1;
  switch (id) {
    case PARAM_ENABLE: {
      // The clamp keeps 1 - x from overflowing. Value 1 gives b = 0 (process) and 0 gives b = 1
      // (bypass). Value 5 gives b = -4, which SetByPassValue treats as processing; it neither
      // neutralises nor restores here.
      const int b = 1 - std::clamp(ToInt(value), INT_MIN + 2, INT_MAX);
      cKNS::SetByPassValue(b);
      if (mFlatEnable == 1) {
        if (b == 1) {
          SaveAndNeutralise();
        } else if (b == 0) {
          RestoreFromNeutral();
        }
      }
      break;
    }
    case PARAM_ADAPT_THR_POSITION:
      // Bands are already at position 0 from SaveAndNeutralise, so only the saved value changes.
      if (held) {
        mSavedAdaptThrPosition = f;
        mAdaptThrPosition = 0.0f;
      } else {
        mAdaptThrPosition = f;
        ApplyPositionToBands(f);
      }
      break;
    case PARAM_RESIDUAL_ENABLE:
      mResidualEnable = value != 0.0 ? 1 : 0;
      SetResidualOffset();
      break;
    case PARAM_RESIDUAL_OFFSET:
      mResidualOffsetDb = f;
      SetResidualOffset();
      break;
    case PARAM_MIN_ADAPT_REDUCTION:
      SetMinAdaptReduction(f);
      break;
    case PARAM_SMOOTHING:
      SetSmoothing(f);
      break;
    case PARAM_MIN_FC:
      mMinFc = f;
      // SetAllEq also clears the off flag and bypass of every active slot, so per-band switches
      // set earlier do not survive a range change.
      SetAllEq();
      mHighPass.SetLowHighFreq(mMinFc);
      break;
    case PARAM_MAX_FC:
      mMaxFc = f;
      SetAllEq();
      mLowPass.SetLowHighFreq(mMaxFc);
      break;
    case PARAM_NUM_BANDS:
      // Accepted but ignored here; the band count changes through SetNumActiveBands or
      // SetLightMode.
      break;
    case PARAM_RESIDUAL_ATK:
      // Only active slots take the value; GetParameter reports band 0's copy.
      for (int i = 0; i < n; ++i) {
        mBands[i].mResidualAtkMs = f;
        mBands[i].SetResidualEC();
      }
      break;
    case PARAM_RESIDUAL_RLS:
      for (int i = 0; i < n; ++i) {
        mBands[i].mResidualRlsMs = f;
        mBands[i].SetResidualEC();
      }
      break;
    case PARAM_EXPNDR_MAX_ATTEN:
      for (int i = 0; i < n; ++i) {
        mBands[i].mExpanderDb = f;
        mBands[i].SetExpander();
      }
      break;
    case PARAM_OFFSET_HOLD_THR:
      for (int i = 0; i < n; ++i) mBands[i].SetOffsetThrAboveNoise(f);
      break;
    case PARAM_HP:
    case PARAM_LP: {
      const uint8_t on = value != 0.0 ? 1 : 0;
      const bool hp = id == PARAM_HP;
      if (held) {
        (hp ? mSavedHP : mSavedLP) = on;
      } else if (p != nullptr) {
        (hp ? p->mHPEnable : p->mLPEnable) = on;
      }
      break;
    }
    case PARAM_ADAPT_THR_ENABLE:
      mAdaptThrEnable = value != 0.0 ? 1 : 0;
      ApplyPositionToBands(mAdaptThrPosition);
      break;
    default:
      break;
  }
  // Runs for every id, so the return value says only whether the id exists, not whether anything
  // changed.
  UpdateSIMDCoefs();
  return id < PARAM_COUNT;
}

bool cKNS::GetParameter(unsigned id, double& value) const {
  const KnsCoefs* p = Prepare();
  switch (id) {
    case PARAM_ENABLE:
      // In flat mode SetByPassValue keeps the mode at 0, so this reads 1 even while a bypass is
      // held.
      value = PrepareMode() == 0 ? 1.0 : 0.0;
      return true;
    case PARAM_ADAPT_THR_POSITION:
      value = static_cast<double>(mAdaptThrPosition);
      return true;
    case PARAM_RESIDUAL_ENABLE:
      value = mResidualEnable;
      return true;
    case PARAM_RESIDUAL_OFFSET:
      value = static_cast<double>(mResidualOffsetDb);
      return true;
    case PARAM_MIN_ADAPT_REDUCTION:
      value = static_cast<double>(mMinAdaptReductionDb);
      return true;
    case PARAM_SMOOTHING:
      value = static_cast<double>(mSmoothing);
      return true;
    case PARAM_MIN_FC:
      value = static_cast<double>(mMinFc);
      return true;
    case PARAM_MAX_FC:
      value = static_cast<double>(mMaxFc);
      return true;
    case PARAM_NUM_BANDS:
      value = p != nullptr ? p->mNumActiveBands : 0;
      return true;
    case PARAM_RESIDUAL_ATK:
      value = static_cast<double>(mBands[0].mResidualAtkMs);
      return true;
    case PARAM_RESIDUAL_RLS:
      value = static_cast<double>(mBands[0].mResidualRlsMs);
      return true;
    case PARAM_EXPNDR_MAX_ATTEN:
      value = static_cast<double>(mBands[0].mExpanderDb);
      return true;
    case PARAM_OFFSET_HOLD_THR:
      value = static_cast<double>(mBands[0].mOffsetThrAboveNoiseDb);
      return true;
    case PARAM_HP:
      value = p != nullptr ? p->mHPEnable : 0;
      return true;
    case PARAM_LP:
      value = p != nullptr ? p->mLPEnable : 0;
      return true;
    case PARAM_ADAPT_THR_ENABLE:
      value = mAdaptThrEnable;
      return true;
    default:
      return false;
  }
}

bool cKNS::GetDefaultParameter(unsigned id, double& value) {
  if (id >= PARAM_COUNT) return false;
  value = kDefaults[id];
  return true;
}

// ---- bypass and flat mode ------------------------------------------------------------------

void cKNS::SetByPassValue(int v) {
  // Only v == 1 bypasses; any other value selects processing.
  if (v == 1) {
    SetPrepareMode(1);
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
  } else {
    SetPrepareMode(0);
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
  }
  // Flat mode overrides the request: the module keeps processing, and the request is stored in
  // mHeldByPass for SetParameter and SetFlatEnable.
  if (mFlatEnable != 0) {
    SetPrepareMode(0);
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
    mHeldByPass = v;
  }
}

void cKNS::ApplyPositionToBands(float p) {
  // With the adaptive threshold disabled, every slot, active or not, gets position 0 while the
  // chosen position is kept.
  const float applied = mAdaptThrEnable != 0 ? p : 0.0f;
  for (cKNSBand& band : mBands) band.SetAdaptThrPosition(applied);
}

void cKNS::SaveAndNeutralise() {
  KnsCoefs* p = Prepare();
  // A second request while neutral must not overwrite the saved settings with
  // the neutral ones.
  if (!mNeutralised) {
    mSavedAdaptThrPosition = mAdaptThrPosition;
    if (p != nullptr) {
      mSavedHP = p->mHPEnable;
      mSavedLP = p->mLPEnable;
    }
    mNeutralised = true;
  }
  // The neutral state has position 0 in every slot and both crossover filters off. Callers push
  // the result with UpdateSIMDCoefs.
  mAdaptThrPosition = 0.0f;
  for (cKNSBand& band : mBands) band.SetAdaptThrPosition(0.0f);
  if (p != nullptr) {
    p->mHPEnable = 0;
    p->mLPEnable = 0;
  }
}

void cKNS::RestoreFromNeutral() {
  // Without a prior neutralise there is nothing saved to restore.
  if (!mNeutralised) return;
  mNeutralised = false;
  mAdaptThrPosition = mSavedAdaptThrPosition;
  ApplyPositionToBands(mAdaptThrPosition);
  if (KnsCoefs* p = Prepare()) {
    p->mHPEnable = mSavedHP;
    p->mLPEnable = mSavedLP;
  }
}

void cKNS::SetFlatEnable(int v) {
  mFlatEnable = v;
  // Enabling forces processing. A module already bypassed is turned into a held bypass with
  // neutral settings. Otherwise the hold is cleared unless settings are still neutralised.
  if (v == 1) {
    SetPrepareMode(0);
    if (static_cast<int>(ByPass()) == 1) {
      SetPrepareBypass(0);
      SetXfadeMultiplier(InverseStep());
      SaveAndNeutralise();
      mHeldByPass = 1;
    } else if (!mNeutralised) {
      mHeldByPass = 0;
    }
  } else if (mHeldByPass == 1) {
    SetPrepareMode(1);
    SetPrepareBypass(1);
    RestoreFromNeutral();
    SetXfadeMultiplier(Step());
  }
  UpdateSIMDCoefs();
}

// ---- band settings ---------------------------------------------------------------------------

void cKNS::SetSmoothing(float s) {
  mSmoothing = s;
  for (cKNSBand& band : mBands) band.SetSmoothing(s);
  UpdateSIMDCoefs();
}

void cKNS::SetAdaptThrPosition(float p) {
  mAdaptThrPosition = p;
  ApplyPositionToBands(p);
  UpdateSIMDCoefs();
}

void cKNS::SetMinAdaptReduction(float dB) {
  mMinAdaptReductionDb = dB;
  for (cKNSBand& band : mBands) band.SetMinAdaptReduction(dB);
  UpdateSIMDCoefs();
}

void cKNS::SetResidualOffset() {
  // The residual is disabled by sending an offset of -200 dB rather than by a switch.
  const float dB = mResidualEnable != 0 ? mResidualOffsetDb : -200.0f;
  for (cKNSBand& band : mBands) band.SetResidualOffset(dB);
  UpdateSIMDCoefs();
}

float cKNS::SetScaledParam(double scale, double value1k, float lo, float hi, double x) const {
  // The value is x^scale scaled by the 1 kHz value, then held to [lo, hi]. With x = 4, scale 0.5
  // and value1k 10 it gives 20 before clamping.
  const auto v = static_cast<float>(std::pow(x, scale) * value1k);
  if (v < lo) return lo;
  return hi < v ? hi : v;
}

void cKNS::SetAdaptiveThrByScale() {
  const KnsCoefs* p = Prepare();
  if (p == nullptr) return;
  const int n = NumActive();
  for (int i = 0; i < n; ++i) {
    cKNSBand& band = mBands[i];
    auto* bc = band.PrepareCoefs<KnsBandCoefs>();
    if (bc == nullptr) continue;
    // x = 1000 / band frequency, so a band at exactly 1 kHz gets value1k unchanged (x^scale = 1).
    const double x = 1000.0 / static_cast<double>(band.Filter().Frequency());
    const float atk = SetScaledParam(p->mAdaptThrAtkScale, p->mAdaptThrAtk1k, static_cast<float>(p->mAdaptThrAtkMin),
                                     static_cast<float>(p->mAdaptThrAtkMax), x);
    const float rls = SetScaledParam(p->mAdaptThrRlsScale, p->mAdaptThrRls1k, static_cast<float>(p->mAdaptThrRlsMin),
                                     static_cast<float>(p->mAdaptThrRlsMax), x);
    // The rise row holds 2 minus the attack coefficient, the same form UpdateSIMDCoefs uses for
    // the envelope release row. Only active slots are recomputed.
    bc->mNoiseRise = 2.0f - band.TimeCoef(atk);
    bc->mNoiseFall = band.TimeCoef(rls);
  }
  UpdateSIMDCoefs();
}

void cKNS::SetExpanderByScale() {
  const KnsCoefs* p = Prepare();
  if (p == nullptr) return;
  const int n = NumActive();
  for (int i = 0; i < n; ++i) {
    cKNSBand& band = mBands[i];
    auto* bc = band.PrepareCoefs<KnsBandCoefs>();
    if (bc == nullptr) continue;
    const double x = 1000.0 / static_cast<double>(band.Filter().Frequency());
    const float atk = SetScaledParam(p->mExpAtkScale, p->mExpAtk1k, static_cast<float>(p->mExpAtkMin),
                                     static_cast<float>(p->mExpAtkMax), x);
    const float rls = SetScaledParam(p->mExpRlsScale, p->mExpRls1k, static_cast<float>(p->mExpRlsMin),
                                     static_cast<float>(p->mExpRlsMax), x);
    bc->mGainRise = band.TimeCoef(atk);
    // The gain fall uses six times the scaled release time.
    bc->mGainFall = band.TimeCoef(6.0f * rls);
  }
  UpdateSIMDCoefs();
}

void cKNS::UpdateSIMDCoefs() {
  KnsCoefs* p = Prepare();
  // Without a prepare record or its vector block there is nothing to fill.
  if (p == nullptr || p->mSimdCoefs == nullptr) return;
  const bool light = p->mLightMode != 0;
  // Light mode writes four lanes in the light layout. Init aims that layout at the same
  // mSimdBlock, so the two layouts share storage and mLightMode decides which one is valid.
  const int lanes = light ? 4 : kKnsNumSlots;
  auto set = [&](int row, int lane, float v) {
    if (light) {
      p->mSimdCoefsLight->Set(row, lane, v);
    } else {
      p->mSimdCoefs->Set(row, lane, v);
    }
  };
  for (int lane = 0; lane < lanes; ++lane) {
    const cKNSBand& band = mBands[lane];
    const auto* b = band.PrepareCoefs<KnsBandCoefs>();
    const auto* f = band.Filter().PrepareCoefs<DynamicsFilterCoefs>();
    // A slot without prepare records is skipped and keeps the lane values it had.
    if (b == nullptr || f == nullptr) continue;
    set(kKnsRowZero, lane, 0.0f);
    set(kKnsRowOne, lane, 1.0f);
    set(kKnsRowHalf, lane, 0.5f);
    set(kKnsRowTwo, lane, 2.0f);
    set(kKnsRowLevelRatioSlope, lane, 0.000275786f);
    set(kKnsRowLevelRatioLimit, lane, 160000.0f);
    set(kKnsRowLevelFloor, lane, b->mLevelFloor);
    set(kKnsRowGateLevel, lane, b->mGateLevel);
    set(kKnsRowAdaptThrPosition, lane, b->mAdaptThrPosition);
    set(kKnsRowThrCeiling, lane, b->mThrCeiling);
    set(kKnsRowThrFloor, lane, b->mThrFloor);
    set(kKnsRowThrOffsetGain, lane, b->mThrOffsetGain);
    set(kKnsRowExpanderGain, lane, b->mExpanderGain);
    set(kKnsRowMinAdaptReduction, lane, b->mMinAdaptReductionGain);
    set(kKnsRowPeakRise, lane, b->mPeakRise);
    set(kKnsRowPeakFall, lane, b->mPeakFall);
    set(kKnsRowEnvAttack, lane, 0.0f);
    set(kKnsRowEnvRelease, lane, 2.0f - b->mPeakRise);
    set(kKnsRowNoiseRise, lane, b->mNoiseRise);
    set(kKnsRowNoiseFall, lane, b->mNoiseFall);
    set(kKnsRowFloorRise, lane, b->mFloorRise);
    set(kKnsRowFloorFall, lane, b->mFloorFall);
    set(kKnsRowGainRise, lane, b->mGainRise);
    set(kKnsRowGainFall, lane, b->mGainFall);
    // Six detector coefficients go to consecutive rows. The all-pass array is read in pairs, even
    // entries to the A2 rows and odd entries to the A1 rows.
    for (int k = 0; k < 6; ++k) set(kKnsRowDet + k, lane, f->mDetCoefs[k]);
    for (int k = 0; k < 3; ++k) {
      set(kKnsRowApA2 + k, lane, f->mApCoefs[2 * k]);
      set(kKnsRowApA1 + k, lane, f->mApCoefs[2 * k + 1]);
    }
    // The prepare value: the row lands in the prepare block and becomes current
    // together with the band's own bypass value.
    set(kKnsRowBypass, lane, band.PrepareByPassValue() != 0 ? 1.0f : 0.0f);
  }
}

// ---- band slots ---------------------------------------------------------------------------------

void cKNS::SetBandByPassValue(int byPassVal, int iband) {
  DSP_DoTrace(__FILE__, __LINE__, 4, nullptr, " cKNS:SetBandByPassValue iband=%d", iband);
  DSP_DoTrace(__FILE__, __LINE__, 4, nullptr, "cKNS:SetBandByPassValue byPassVal=%d", byPassVal);
  // An out-of-range slot is ignored, but the implementation choice and vector block are still
  // refreshed.
  if (static_cast<unsigned>(iband) < kKnsNumSlots) {
    mBandOff[iband] = byPassVal;
    const bool anySolo = std::any_of(std::begin(mBandSolo), std::end(mBandSolo), [](int s) { return s != 0; });
    // A slot is processed only when switched on and, if any slot is soloed, soloed itself. With a
    // solo on slot 2, switching slot 3 on leaves it bypassed.
    const bool audible = !anySolo || mBandSolo[iband] != 0;
    mBands[iband].SetByPassValue(byPassVal == 0 && audible ? 0 : 1);
  }
  // The choice reads only mBandOff; solo does not change the band count it sees.
  SelectKNSImplementation();
  UpdateSIMDCoefs();
}

void cKNS::SetBandSolo(int inSolo, int iband) {
  DSP_DoTrace(__FILE__, __LINE__, 4, nullptr, "cKNS:SetBandSolo iband=%d", iband);
  DSP_DoTrace(__FILE__, __LINE__, 4, nullptr, "cKNS:SetBandSolo inSolo=%d", inSolo);
  if (static_cast<unsigned>(iband) < kKnsNumSlots) {
    mBandSolo[iband] = inSolo;
    mBands[iband].mSolo = inSolo;
    const bool anySolo = std::any_of(std::begin(mBandSolo), std::end(mBandSolo), [](int s) { return s != 0; });
    // Unlike the off switch, a solo change recomputes every slot's bypass, because one solo mutes
    // all others.
    for (int j = 0; j < kKnsNumSlots; ++j) {
      const bool muted = (anySolo && mBandSolo[j] == 0) || mBandOff[j] != 0;
      mBands[j].SetByPassValue(muted ? 1 : 0);
    }
  }
  UpdateSIMDCoefs();
}

void cKNS::SetBandType(int type, int iband) {
  if (static_cast<unsigned>(iband) < kKnsNumSlots) mBands[iband].Filter().SetBandType(type);
  UpdateSIMDCoefs();
}

void cKNS::SetBandFrequency(double f, int iband) {
  if (static_cast<unsigned>(iband) < kKnsNumSlots) mBands[iband].Filter().SetBandFrequency(static_cast<float>(f));
  UpdateSIMDCoefs();
}

void cKNS::SetBandQ(double q, int iband) {
  DSP_DoTrace(__FILE__, __LINE__, 4, nullptr, "cKNS:SetBandQ iband=%d", iband);
  // The trace prints Q truncated through ToInt, so 0.7 shows as 0.
  DSP_DoTrace(__FILE__, __LINE__, 4, nullptr, "cKNS:SetBandQ Val=%d", ToInt(q));
  if (static_cast<unsigned>(iband) < kKnsNumSlots) mBands[iband].Filter().SetBandQ(static_cast<float>(q));
  UpdateSIMDCoefs();
}

void cKNS::SelectKNSImplementation() {
  int active = 0;
  bool highSlotActive = false;
  for (int i = 0; i < kKnsNumSlots; ++i) {
    if (mBandOff[i] != 0) continue;
    ++active;
    // Slots 4 and up lie outside the four-lane half of the vector pass.
    if (i >= 4) highSlotActive = true;
  }
  // The vector pass only pays off with more than two bands, or two that the
  // four-lane half could not hold.
  const bool cascade = active <= 1 || (active == 2 && highSlotActive);
  mParallelSelected.store(cascade ? 0u : 1u, std::memory_order_release);
}

void cKNS::SetNumChannels(int n) {
  if (KnsCoefs* p = Prepare()) p->mNumChannels = n;
  for (cKNSBand& band : mBands) band.SetNumChannels(n);
  // The crossovers take the count from the current record on the audio thread
  // (LimitBand): their channel field is not shared with a control thread.
}

void cKNS::SetLightMode(int light) {
  // Only 0 and 1 exist: the block layout and the band count follow them.
  light = std::clamp(light, 0, 1);
  KnsCoefs* p = Prepare();
  if (p == nullptr) return;
  // The mode is stored before SetAllEq, so its decimation and its UpdateSIMDCoefs pass use the new
  // lane layout.
  p->mLightMode = light;
  p->mNumActiveBands = light == 1 ? 4 : 6;
  SetAllEq();
  p->mInvNumActive = 1.0f / static_cast<float>(NumActive());
  SetVADCoefs();
  // The audio thread owns the lane states; it resets the new mode's estimator
  // before its next frame (the old mode never reads the other block).
  mStateResetRequest.fetch_or(light == 1 ? kResetFour : kResetEight, std::memory_order_release);
}

// ---- layout ---------------------------------------------------------------------------------------

void cKNS::SetFreqMultiplier() {
  const int n = NumActive();
  // One band has no spacing: it sits at mMinFc like every band of an empty range.
  if (mMinFc < mMaxFc && n > 1) {
    // Bands are r^3 apart, so n bands take n - 1 steps covering mMaxFc / mMinFc. For 50 to 8000 Hz
    // with six bands, r^3 = 160^(1/5) ≈ 2.76, giving about 50, 138, 381, 1050, 2900 and 8000 Hz.
    mFreqMultiplier = std::pow(mMaxFc / mMinFc, 1.0f / static_cast<float>(3 * n - 3));
  } else {
    mFreqMultiplier = 1.0f;
  }
}

void cKNS::SetAllEq() {
  const int n = NumActive();
  const KnsCoefs* p = Prepare();
  const bool light = p != nullptr && p->mLightMode == 1;
  SetFreqMultiplier();
  const float r = mFreqMultiplier;
  // Q = 1.8 (mMinFc / mMaxFc)^(1/n); for a ratio of 1/160 and six bands that is about 0.77.
  const float q = std::pow(mMinFc / mMaxFc, 0.5f / static_cast<float>(n));
  const float Q = 1.8f * q * q;
  float f = mMinFc;
  for (int i = 0; i < n; ++i) {
    cKNSBand& band = mBands[i];
    // Every active slot is switched on here, whatever off or solo state it had.
    band.SetByPassValue(0);
    mBandOff[i] = 0;
    band.SetBand(f, Q, 0, r);
    // Light mode runs each band at half rate.
    band.SetDecimation(light ? 2 : 1);
    f = f * (r * r * r);
  }
  for (int i = n; i < kKnsNumSlots; ++i) {
    cKNSBand& band = mBands[i];
    // Unused slots are parked at mMaxFc and bypassed, so they never count as active in
    // SelectKNSImplementation.
    band.SetByPassValue(1);
    mBandOff[i] = 1;
    band.SetBand(mMaxFc, Q, 0, r);
  }
  UpdateSIMDCoefs();
}

void cKNS::SetNumActiveBands(int n) {
  KnsCoefs* p = Prepare();
  if (p == nullptr) return;
  // Values below 1 or above the slot count are held to the range before the layout is rebuilt.
  p->mNumActiveBands = std::clamp(n, 1, kKnsNumSlots);
  SetAllEq();
  p->mInvNumActive = 1.0f / static_cast<float>(NumActive());
  SetVADCoefs();
}

int cKNS::GetParamBandNum(float f) const {
  const int n = NumActive();
  // Rounds to the nearest band on the r^3 spacing. With the six-band example, 100 Hz gives
  // floor(0.68 + 0.5) = 1, and 1000 Hz gives floor(2.95 + 0.5) = 3.
  const float v = std::floor(std::log(f / mMinFc) / (3.0f * std::log(mFreqMultiplier)) + 0.5f);
  // A quotient that is not finite (one band, or no spacing) means the first slot.
  if (!std::isfinite(v) || v < 0.0f) return 0;
  // Frequencies above the top band map to the last active slot.
  return v > static_cast<float>(n - 1) ? n - 1 : static_cast<int>(v);
}

void cKNS::SetVADCoefs() {
  KnsCoefs* p = Prepare();
  if (p == nullptr) return;
  const int n = NumActive();
  const int lo = GetParamBandNum(100.0f);
  const int hi = GetParamBandNum(1000.0f);
  p->mVadFirstBand = lo;
  p->mVadLastBand = hi;
  // At least a fifth of the voice bands, never fewer than one. Bands 1..3 give floor(0.6) = 0, so
  // one band.
  p->mVadMinCount = std::max(1, static_cast<int>(std::floor(static_cast<float>(hi - lo + 1) * 0.2f)));
  const double fs = static_cast<double>(mFs);
  // Attack is 1 ms and hangover 85 ms in samples, rounded to nearest; at 48 kHz these are 48 and
  // 4080. The clamp keeps the conversion inside int32.
  p->mVadAttack = static_cast<int32_t>(std::clamp(std::floor(0.001 * fs + 0.5), 0.0, 1e9));
  p->mVadHangover = static_cast<int32_t>(std::clamp(std::floor(0.085 * fs + 0.5), 0.0, 1e9));
  for (int i = 0; i < n; ++i) {
    if (auto* b = mBands[i].PrepareCoefs<KnsBandCoefs>()) {
      // Only active slots are written; those outside the voice range get ratio 0.
      b->mVadRatio = (i >= lo && i <= hi) ? cKNSBand::kVadRatioSpeech : 0.0f;
    }
  }
}
