/*
 * Implements CMultiBand's set-up, control side, record copies and two of its three kernels. Each
 * band setter checks the band index, narrows doubles to float and forwards to the band's filter or
 * compressor, then rebuilds the packed per-lane copy in the prepare record through
 * UpdateSIMDCoefs. Module fields such as solo flags, stored attack, release and threshold, light
 * mode and system volume are combined here into each band's bypass, threshold and time constants.
 * SelectKernel turns the user bypass flags and channel modes into a processing mode that indexes
 * the kernel table built in the constructor. Init attaches each record's packed area; until then
 * UpdateSIMDCoefs writes nothing.
 */
#include "MultiBand.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform.h"

namespace {

constexpr std::uintptr_t kSimdAlign = 64;

template <class T>
T* AlignUp(void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up to the next multiple of 64, or keeps an address already on one: address 100 gives
  // (100 + 63) & ~63 = 128.
  return reinterpret_cast<T*>((a + kSimdAlign - 1) & ~(kSimdAlign - 1));
}

// Trace lines show values as integers; a value outside int range (or NaN)
// must not make the conversion itself undefined.
int AsTraceInt(double v) {
  // A NaN fails both comparisons, so it traces as the int minimum.
  if (!(v > static_cast<double>(std::numeric_limits<int>::min()))) return std::numeric_limits<int>::min();
  if (!(v < static_cast<double>(std::numeric_limits<int>::max()))) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

// double to float without the undefined conversion of out-of-range values:
// those become infinities, which every band setter refuses or limits.
float Narrow(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // NaN passes both tests and stays NaN; only finite out-of-range values become infinities.
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

void TraceSetter(int line, const char* name, const char* valueName, int band, double value) {
  DSP_DoTrace(__FILE__, line, 2, nullptr, "CMultiBand:%s iband=%d", name, band);
  DSP_DoTrace(__FILE__, line, 2, nullptr, "CMultiBand:%s %s=%d", name, valueName, AsTraceInt(value));
}

void SetMask(float& slot, bool on) {
  // All-ones is a NaN bit pattern, so mask slots are only tested bitwise by the kernels. memcpy
  // stores the bits without type-punning through a pointer.
  const uint32_t bits = on ? 0xFFFFFFFFu : 0u;
  std::memcpy(&slot, &bits, sizeof bits);
}

}  // namespace

// The table order must match the mode numbers Process uses: 0 cascade, 1 parallel, 2 bypass.
CMultiBand::CMultiBand()
    : mKernelTable{&CMultiBand::processMultiBandCascade, &CMultiBand::processMultiBandParallel,
                   &CMultiBand::processByPass} {
  SetPrepareMode(0);
  // Registering each band means the module's hand-over also moves that band's prepare and current
  // records.
  for (CDynamicBand& band : mBands) RegisterChildToFatherDoubleBuffer(&band);
  mSimdState = AlignUp<MultiBandSimdStates>(mSimdStateBlock);
  // The block must hold the states even when AlignUp has to skip up to 63 bytes.
  static_assert(sizeof(MultiBandSimdStates) + kSimdAlign - 1 <= kSimdStateBlockBytes);
}

CMultiBand::~CMultiBand() = default;

// ---- records ---------------------------------------------------------------------------

void CMultiBand::AttachSimdArea(Coefs* r) {
  // The stretch must follow the pointer directly; AlignUp starts from the stretch's own address.
  static_assert(offsetof(Coefs, mSimdStretch) == offsetof(Coefs, mSimd) + sizeof(void*));
  // 2016 + 64 = 2080, so the largest skip still leaves a whole MultiBandSimdCoefs inside the
  // stretch.
  static_assert(sizeof(MultiBandSimdCoefs) + kSimdAlign <= kSimdStretchBytes);
  // The first 64-byte boundary after the pointer, which lies inside the stretch.
  r->mSimd = AlignUp<MultiBandSimdCoefs>(r->mSimdStretch);
}

const MultiBandSimdCoefs* CMultiBand::PrepareSimd() const {
  const Coefs* r = PrepareCoefs<Coefs>();
  return r != nullptr ? r->mSimd : nullptr;
}

const MultiBandSimdCoefs* CMultiBand::CurrentSimd() const {
  const Coefs* r = CurrentCoefs<Coefs>();
  return r != nullptr ? r->mSimd : nullptr;
}

// A whole-struct copy would also copy mSimd, leaving the target pointing into the source record's
// stretch. The mode and bypass copies below run even when either record is null or from equals to.
void CMultiBand::CopyRecord(uint32_t from, uint32_t to) {
  if (from != to) {
    const auto* src = static_cast<const Coefs*>(m_pCoefs[from]);
    auto* dst = static_cast<Coefs*>(m_pCoefs[to]);
    if (src != nullptr && dst != nullptr) {
      // Field by field: each record keeps the pointer to its own packed area.
      if (src->mSimd != nullptr && dst->mSimd != nullptr) std::memcpy(dst->mSimd, src->mSimd, sizeof(MultiBandSimdCoefs));
      dst->mUpperGroupIdle = src->mUpperGroupIdle;
      std::memcpy(dst->mUserBypass, src->mUserBypass, sizeof dst->mUserBypass);
      std::memcpy(dst->mRefMode, src->mRefMode, sizeof dst->mRefMode);
      dst->mLightFlag = src->mLightFlag;
    }
  }
  m_uProcessingMode[to] = m_uProcessingMode[from];
  m_ByPass.value[to] = m_ByPass.value[from];
}

void CMultiBand::CopyCoefsFromPrepareToCurrentBuffer() {
  CopyRecord(PrepareIndex(), CurrentIndex());
  // Walks the m_pNext chain, so every linked object copies in the same direction.
  if (m_pNext != nullptr) m_pNext->CopyCoefsFromPrepareToCurrentBuffer();
}

void CMultiBand::CopyCoefsFromCurrentToPrepareBuffer() {
  CopyRecord(CurrentIndex(), PrepareIndex());
  if (m_pNext != nullptr) m_pNext->CopyCoefsFromCurrentToPrepareBuffer();
}

// ---- initialisation ------------------------------------------------------------------------

void CMultiBand::ClearParallelState() {
  // Clears both pipeline lines and every filter, envelope and residual history in the state block.
  std::memset(mPipeline, 0, sizeof mPipeline);
  mLatestPass1[0] = 0.0f;
  mLatestPass1[1] = 0.0f;
  std::memset(mSimdStateBlock, 0, sizeof mSimdStateBlock);
  // Gains start at unity, so the smoothing moves from 1 toward the first target instead of rising
  // from silence.
  for (float& g : mSimdState->gain) g = 1.0f;
  for (float& g : mSimdState->held) g = 1.0f;
}

void CMultiBand::Init(float fs, int channels, mInitType initType) {
  // Computed before InitBaseClass runs. A repeated Init keeps solos, thresholds and record flags,
  // and only re-derives rate-dependent values.
  const bool first = initType == kInitFirst || !IsInitialized();
  InitBaseClass(kCoefBytes, fs, initType);
  if (first) {
    for (int b = 0; b < kNumBands; ++b) {
      mSolo[b] = 0;
      mThresholdDb[b] = 0.0f;
    }
    mAnySolo = 0;
    // No solo exists right after the reset above, so the request alone decides.
    mLightModeEffective = mLightModeRequested != 0 ? 1 : 0;
    for (void* block : m_pCoefs) {
      auto* r = static_cast<Coefs*>(block);
      if (r == nullptr) continue;
      // Every record, current included, gets a zeroed area and its own aligned pointer.
      std::memset(r->mSimdStretch, 0, sizeof r->mSimdStretch);
      AttachSimdArea(r);
    }
    // Defaults: every band switched off by the user and in pass 0. That makes bands 4..7 idle,
    // which mUpperGroupIdle records.
    if (Coefs* r = PrepareRecord(); r != nullptr) {
      for (int b = 0; b < kNumBands; ++b) {
        r->mUserBypass[b] = 1;
        r->mRefMode[b] = 0;
      }
      r->mUpperGroupIdle = 1;
    }
  }
  mFs = fs;
  // Setters divide the stored milliseconds by this: a stored 5 ms attack reaches the compressor as
  // 2.5 ms in light mode.
  mTimeScale = mLightModeEffective != 0 ? 2.0f : 1.0f;
  if (Coefs* r = PrepareRecord(); r != nullptr) r->mLightFlag = mLightModeEffective;
  // Starting at 1 makes the first pass-0 call of the parallel kernel run the detector even in
  // light mode.
  mParallelToggle = 1;
  for (CDynamicBand& band : mBands) band.Init(fs, channels, initType);
  for (int b = 0; b < kNumBands; ++b) {
    // Stored only: the compressors keep the times of their own Init until a setter runs.
    mAttackMs[b] = 5.0f;
    mReleaseMs[b] = 50.0f;
  }
  ClearParallelState();
  // The packed copy must describe the bands from the start: all zeros would mute
  // every band in the parallel kernels, and after a re-initialisation the old
  // rate's coefficients would keep running there.
  UpdateSIMDCoefs();
}

// ---- band setters ---------------------------------------------------------------------------

void CMultiBand::ApplyThreshold(int b) {
  const Coefs* r = PrepareRecord();
  const bool followsVolume = r != nullptr && r->mRefMode[b] != 0;
  // Only pass-1 bands shift: threshold -20 dB with system volume -10 dB gives -20 - (-10) = -10
  // dB. A null record treats the band as pass 0.
  const float dB = followsVolume ? mThresholdDb[b] - mTotalSystemVolumeDb : mThresholdDb[b];
  mBands[b].Compressor().SetCompressorThreshold(dB);
}

void CMultiBand::SetBandCompressorRatio(double r, int b) {
  TraceSetter(__LINE__, "SetBandCompressorRatio", "newVal", b, r);
  // The packed copy is rebuilt even for an invalid index, as every band setter does.
  if (ValidBand(b)) mBands[b].Compressor().SetRatio(Narrow(r));
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandCompressorThreshold(double dB, int b) {
  TraceSetter(__LINE__, "SetBandCompressorThreshold", "newVal", b, dB);
  if (ValidBand(b)) {
    mThresholdDb[b] = Narrow(dB);
    ApplyThreshold(b);
  }
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandCompressorAttack(double ms, int b) {
  TraceSetter(__LINE__, "SetBandCompressorAttack", "newVal", b, ms);
  if (ValidBand(b)) {
    // The unscaled value is kept so SetLightMode can re-derive the time when mTimeScale changes.
    mAttackMs[b] = Narrow(ms);
    mBands[b].Compressor().SetTcAttackMs(mAttackMs[b] / mTimeScale);
  }
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandCompressorRelease(double ms, int b) {
  TraceSetter(__LINE__, "SetBandCompressorRelease", "newVal", b, ms);
  if (ValidBand(b)) {
    mReleaseMs[b] = Narrow(ms);
    mBands[b].Compressor().SetTcRelMs(mReleaseMs[b] / mTimeScale);
  }
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandCompressorMakeup(double dB, int b) {
  TraceSetter(__LINE__, "SetBandCompressorMakeup", "newVal", b, dB);
  if (ValidBand(b)) mBands[b].SetMakeup(Narrow(dB));
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandCompressorOnOff(int on, int b) {
  TraceSetter(__LINE__, "SetBandCompressorOnOff", "newVal", b, on);
  // on = 0 sets the compressor's bypass to 1. Any non-zero value runs it.
  if (ValidBand(b)) mBands[b].SetCompressorByPassValue(on == 0 ? 1 : 0);
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandCompressorHardKnee(int on, int b) {
  TraceSetter(__LINE__, "SetBandCompressorHardKnee", "newVal", b, on);
  if (ValidBand(b)) {
    CPolyCompSt& comp = mBands[b].Compressor();
    comp.mHardKnee = on;
    // Hard knee uses offset 0. Soft knee copies the threshold present at this call into the
    // offset.
    if (auto* c = comp.PrepareCoefs<PolyCompCoefs>(); c != nullptr) c->KneeOffset = on != 0 ? 0.0f : c->Threshold;
  }
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandType(int t, int b) {
  TraceSetter(__LINE__, "SetBandType", "newVal", b, t);
  if (ValidBand(b)) mBands[b].Filter().SetBandType(t);
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandFrequency(double hz, int b) {
  TraceSetter(__LINE__, "SetBandFrequency", "newVal", b, hz);
  if (ValidBand(b)) mBands[b].Filter().SetBandFrequency(Narrow(hz));
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandQ(double q, int b) {
  TraceSetter(__LINE__, "SetBandQ", "Val", b, q);
  if (ValidBand(b)) mBands[b].Filter().SetBandQ(Narrow(q));
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandChannelMode(int m, int b) {
  TraceSetter(__LINE__, "SetBandChannelMode", "newVal", b, m);
  if (ValidBand(b)) mBands[b].SetChannelMode(m);
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandRefMode(int mode, int b) {
  TraceSetter(__LINE__, "SetBandRefMode", "inRefMode", b, mode);
  if (ValidBand(b)) {
    // Two passes exist; any non-zero mode is the second.
    if (Coefs* r = PrepareRecord(); r != nullptr) r->mRefMode[b] = mode != 0 ? 1 : 0;
    ApplyThreshold(b);
  }
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandByPassValue(int v, int b) {
  TraceSetter(__LINE__, "SetBandByPassValue", "byPassVal", b, v);
  if (ValidBand(b)) {
    if (Coefs* r = PrepareRecord(); r != nullptr) r->mUserBypass[b] = v;
    // A band is silenced if the user switched it off or another band is soloed: with mAnySolo = 1,
    // v = 0 and mSolo[b] = 0, the band gets bypass 1.
    mBands[b].SetByPassValue(v != 0 || (mAnySolo != 0 && mSolo[b] == 0) ? 1 : 0);
  }
  // A module-level bypass keeps mode 2; otherwise the changed band set may move the cost to
  // another kernel.
  SelectKernel(true);
  UpdateSIMDCoefs();
}

void CMultiBand::SetBandSolo(int on, int b) {
  TraceSetter(__LINE__, "SetBandSolo", "inSolo", b, on);
  if (ValidBand(b)) {
    mSolo[b] = on;
    if (auto* br = mBands[b].PrepareCoefs<DynamicBandCoefs>(); br != nullptr) br->mSolo = on;
    mAnySolo = 0;
    // mAnySolo is the bitwise OR of every band's solo value, not a count.
    for (const int s : mSolo) mAnySolo |= s;
    const Coefs* r = PrepareRecord();
    for (int i = 0; i < kNumBands; ++i) {
      // With no prepare record, userOn is false and every band is bypassed.
      const bool userOn = r != nullptr && r->mUserBypass[i] == 0;
      const bool heard = mAnySolo == 0 || mSolo[i] != 0;
      mBands[i].SetByPassValue(heard && userOn ? 0 : 1);
    }
  }
  UpdateSIMDCoefs();
  // A solo disables light mode, and SetLightMode re-applies every band's attack and release at the
  // resulting time scale.
  SetLightMode();
}

// ---- whole module ----------------------------------------------------------------------------

void CMultiBand::SetByPassValue(int v) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "CMultiBand:SetByPassValue Bypass=%d", v);
  // Only exactly 1 bypasses; 0, 2 or -1 all run the module.
  if (v == 1) {
    SetPrepareMode(2);
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
    return;
  }
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  // Passing false skips the bypass test, so a cost-based mode replaces mode 2.
  SelectKernel(false);
}

void CMultiBand::SetTotalSystemVolume(float dB) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "CMultiBand:SetTotalSystemVolume fTotalSystemVolumeDB=%d",
                 AsTraceInt(static_cast<double>(dB)));
  mTotalSystemVolumeDb = dB;
  // Every band is recomputed, but only pass-1 bands see a different threshold.
  for (int b = 0; b < kNumBands; ++b) ApplyThreshold(b);
  UpdateSIMDCoefs();
}

void CMultiBand::SetLightChainMode(int m) {
  mLightModeRequested = m;
  SetLightMode();
}

void CMultiBand::SetLightMode() {
  // Any solo turns light mode off, whatever was requested.
  mLightModeEffective = mLightModeRequested != 0 && mAnySolo == 0 ? 1 : 0;
  mTimeScale = mLightModeEffective != 0 ? 2.0f : 1.0f;
  if (Coefs* r = PrepareRecord(); r != nullptr) r->mLightFlag = mLightModeEffective;
  for (int b = 0; b < kNumBands; ++b) {
    mBands[b].SetLightMode(mLightModeEffective);
    // The stored floats go through the double setters and Narrow unchanged. Each call also
    // rebuilds the packed copy.
    SetBandCompressorAttack(mAttackMs[b], b);
    SetBandCompressorRelease(mReleaseMs[b], b);
  }
}

void CMultiBand::SelectMultiBandImplementation() { SelectKernel(true); }

void CMultiBand::SelectKernel(bool checkBypass) {
  // While the module is bypassed, kernel choice stays at mode 2 and the record's idle flag is not
  // recomputed.
  if (checkBypass && static_cast<int>(ByPass()) == 1) {
    SetPrepareMode(2);
    return;
  }
  Coefs* r = PrepareRecord();
  if (r == nullptr) return;
  // The parallel kernels cost about the same whatever the bands do; the cascade
  // pays per band, and a single-channel band costs half.
  int cost = 0;
  for (int b = 0; b < kNumBands; ++b) {
    // A switched-on stereo band costs 2 and a single-channel band costs 1. Example: bands 0 and 1
    // stereo and band 2 left-only give 2 + 2 + 1 = 5.
    if (r->mUserBypass[b] == 0) cost += mBands[b].ChannelMode() != 0 ? 1 : 2;
  }
  // Recomputed on each selection. The parallel kernel reads it to pick the four-lane form.
  r->mUpperGroupIdle =
      (r->mUserBypass[4] != 0 && r->mUserBypass[5] != 0 && r->mUserBypass[6] != 0 && r->mUserBypass[7] != 0) ? 1 : 0;
  uint32_t mode;
  // Cost up to 2 is the cascade; 5 or more is the parallel kernel. For 3 or 4, the parallel kernel
  // is chosen only when bands 4..7 are all off, so it runs its four-lane form.
  if (cost <= 2) {
    mode = 0;
  } else if (cost >= 5) {
    mode = 1;
  } else {
    mode = r->mUpperGroupIdle != 0 ? 1 : 0;
  }
  SetPrepareMode(mode);
}

void CMultiBand::UpdateSIMDCoefs() {
  Coefs* r = PrepareRecord();
  // Returns without writing until Init has attached a packed area to the prepare record.
  if (r == nullptr || r->mSimd == nullptr) return;
  auto& row = r->mSimd->row;
  using Row = MultiBandSimdCoefs::Row;
  for (int b = 0; b < kNumBands; ++b) {
    CDynamicBand& band = mBands[b];
    const auto* f = band.Filter().PrepareCoefs<DynamicsFilterCoefs>();
    const auto* c = band.Compressor().PrepareCoefs<PolyCompCoefs>();
    const auto* br = band.PrepareCoefs<DynamicBandCoefs>();
    // A band with any missing record keeps its lane's previous values.
    if (f == nullptr || c == nullptr || br == nullptr) continue;
    row[Row::kDetA2][b] = f->mDetCoefs[0];
    row[Row::kDetA1][b] = f->mDetCoefs[1];
    row[Row::kDetFirst][b] = f->mDetCoefs[2];
    row[Row::kDetB2][b] = f->mDetCoefs[2];
    row[Row::kDetB1][b] = f->mDetCoefs[3];
    row[Row::kDetC2][b] = f->mDetCoefs[4];
    row[Row::kDetC1][b] = f->mDetCoefs[5];
    // Channel mode 0 both, 1 left, anything else right (as the band's kernels).
    const bool leftOnly = band.ChannelMode() == CDynamicBand::kLeft;
    // Channel modes other than both and left count as right-only.
    const bool rightOnly = band.ChannelMode() != CDynamicBand::kBoth && !leftOnly;
    // A left-only band detects on the left channel alone, a right-only band on the right alone,
    // and a both-channel band on both.
    row[Row::kDetWeightL][b] = rightOnly ? 0.0f : 1.0f;
    row[Row::kDetWeightR][b] = leftOnly ? 0.0f : 1.0f;
    row[Row::kShelfSign][b] = f->mShelfSign;
    // Filter types above 0 take the shelf structure; 0 and below take the band structure.
    SetMask(row[Row::kShelfMask][b], f->mType > 0);
    row[Row::kEnvAtk][b] = c->EnvAtk;
    row[Row::kEnvRel][b] = c->EnvRel;
    row[Row::kThreshold][b] = c->Threshold;
    row[Row::kKneeOffset][b] = c->KneeOffset;
    // Stored negated so the kernel forms v^-r as Exp(row * Log(v)) without negating per frame.
    row[Row::kNegRatio][b] = -c->Ratio;
    row[Row::kNormGain][b] = c->NormGain;
    row[Row::kGainAtk][b] = c->GainAtk;
    row[Row::kGainRel][b] = c->GainRel;
    for (int i = 0; i < CDynamicsFilter::kMapSize; ++i) {
      row[Row::kMapLog + i][b] = f->mMapLogMag[i];
      row[Row::kMapGain + i][b] = f->mMapGain[i];
      row[Row::kMapInvSlope + i][b] = f->mMapInvSlope[i];
    }
    SetMask(row[Row::kCompOffMask][b], br->mCompressorBypass != 0);
    SetMask(row[Row::kSoloMask][b], mSolo[b] != 0);
    row[Row::kMakeup][b] = br->mMakeup;
    row[Row::kApP2][b] = f->mApCoefs[0];
    row[Row::kApP1][b] = f->mApCoefs[1];
    row[Row::kApQ2][b] = f->mApCoefs[2];
    row[Row::kApQ1][b] = f->mApCoefs[3];
    row[Row::kApR2][b] = f->mApCoefs[4];
    row[Row::kApR1][b] = f->mApCoefs[5];
    row[Row::kApFirst][b] = f->mApCoefs[2];
    // A band that another band's solo silences passes its input on, as the
    // cascade's bypassed band does.
    const bool bypassed = r->mUserBypass[b] != 0 || (mAnySolo != 0 && mSolo[b] == 0);
    const bool soloHeard = mSolo[b] != 0 && !bypassed;
    const float dry = bypassed ? 1.0f : 0.0f;
    const float wet = bypassed ? 0.0f : 1.0f;
    // The channel a single-channel band leaves alone passes, or is muted while
    // the band is listened to alone.
    const float otherDry = soloHeard ? 0.0f : 1.0f;
    // Example: a left-only band, on and not soloed, gets dryL 0, wetL 1, dryR 1, wetR 0. Soloed
    // and heard, dryR becomes 0 and the right channel is muted. Bypassed, left is dry 1, wet 0 and
    // right passes with dryR 1.
    float dryL = dry, wetL = wet, dryR = dry, wetR = wet;
    if (leftOnly) {
      dryR = otherDry;
      wetR = 0.0f;
    } else if (rightOnly) {
      dryL = otherDry;
      wetL = 0.0f;
    }
    row[Row::kDryL][b] = dryL;
    row[Row::kWetL][b] = wetL;
    row[Row::kDryR][b] = dryR;
    row[Row::kWetR][b] = wetR;
  }
}

// ---- kernels ------------------------------------------------------------------------------------

void CMultiBand::processMultiBandCascade(float* in, float* out, int pass) {
  const Coefs* r = CurrentCoefs<Coefs>();
  // With no current record the frame passes unchanged.
  float frame[2] = {in[0], in[1]};
  if (r != nullptr) {
    // Normalises the pass to 0 or 1, the only values SetBandRefMode stores.
    const int32_t p = pass != 0 ? 1 : 0;
    for (int b = 0; b < kNumBands; ++b) {
      if (r->mRefMode[b] != p) continue;
      // Every band detects on the pass's input; a band's detector output is its own.
      float sc[2] = {in[0], in[1]};
      // Bands run in index order, in place, so each works on the previous band's output.
      mBands[b].Process(frame, frame, sc);
    }
  }
  out[0] = frame[0];
  out[1] = frame[1];
}

// The pass is ignored; both passes copy the frame through with no latency.
void CMultiBand::processByPass(float* in, float* out, int /*pass*/) {
  out[0] = in[0];
  out[1] = in[1];
}
