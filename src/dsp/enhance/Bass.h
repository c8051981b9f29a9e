// CQuorBassSt: psychoacoustic bass. Small transducers cannot reproduce the lowest
// octave, but the ear restores a missing fundamental from its harmonics, so the
// module derives harmonics from the lowest crossover band and (optionally) drops
// the fundamental itself.
//
// The harmonics generator is a feedback multiplier: the band, after a soft
// pre-compressor, is multiplied by (1 + k) with k taken from the previous sample
// of the generator's own first high-pass, which produces the harmonics; a second
// high-pass removes what is left of the band, a level detector and a limiter set
// the gain and the (negated) result is added to the output.
//
// The kernels work on one stereo frame of the crossover band record (left bands
// 0-3 at 0-3, right bands 0-3 at 4-7), read only bands[0] and bands[4] and
// OVERWRITE out[0] and out[1]; the 3D widening then adds the upper bands.
//
// Main kernels (processing mode 4 wideband: two generators for a wide low band and
// the main band; 5 single band). Modes 1-3 and the block kernels are an older
// single-generator design kept with the class (BassLegacy.cpp).
//
// Thread contract
//   Audio thread: ProcessFrame and the frame kernels, PreProcess, PostProcess,
//     processByPass, the block kernels process / processWithDecimation2 /
//     ProcessBlock. They read the current coefficient block, the generator states
//     and the plain fields below (flags, rates, legacy coefficients), which the
//     control thread stores as single 8/32-bit words.
//   Control thread (one at a time, the owner's): every Set* operation, GetParams,
//     msToTcCoef. They write the prepare block and the plain fields; the owner then
//     hands the block over (SwitchCoefs or a bundle switch).
//   Set-up (no audio block running): the constructors, Init.
#pragma once

#include <cstdint>

#include "FiltersSt.h"
#include "QuorBaseClass.h"

// One band's coefficients. Each "pair" is {c0, c1, c2} from
// CFiltersSt::SetApfsCoefs(order 3): a first-order and a second-order all-pass
// whose half sum is the third-order low-pass and whose half difference
// (second minus first) is the complementary high-pass.
struct QbStruct_Coefs {
  float InPair1[3];     // band 0: pre-high-pass; band 1: high-pass split at the wide-low corner
  float InPair2[3];     // band 0: low-pass at the wide-low corner; band 1: pair at the frequency (unread)
  float PreCompRatio;   // pre-compressor exponent
  float PreCompOffset;  // pre-compressor offset
  float Ratio;          // level-detector exponent
  float Offset;         // level-detector offset
  float FilterA[3];     // generator high-pass A (well below the band)
  float FilterB[3];     // generator high-pass B (at the band's upper edge)
  float OutLowpass[3];  // output low-pass of the wideband generators
  float AttackCoef;
  float ReleaseCoef;
  float OutScale;
  float DryGain;        // 1 keeps the original bass, 0 drops it
  float LimOffset;
  float LimNumerator;
};
static_assert(sizeof(QbStruct_Coefs) == 25 * sizeof(float));

// The double-buffered coefficient block (52 floats).
struct QbCoefBlock {
  QbStruct_Coefs m_LowBandCoefs;   // band 0: the wide low band of the wideband kernel
  QbStruct_Coefs m_MainBandCoefs;  // band 1: the main band
  float m_fAmount;                 // harmonics amount 0..1
  float m_fLightFactor;            // 2.0: the generators run on every second frame
};
static_assert(sizeof(QbCoefBlock) == 52 * sizeof(float));

// One band's state and band parameters (26 floats).
struct QbStruct {
  float InCorner;           // band 0: pre-high-pass corner; band 1: wide-low corner (Hz)
  float InPair1St[3];
  float InPair2St[3];       // band 0 only
  float PreCompGain;
  float Spare8;
  float LevelGain;
  float Spare10;
  float FilterASt[3];
  float FilterBSt[3];
  float OutLpCorner;        // Hz
  float OutLpRatio;         // output low-pass corner / frequency
  float OutLpSt[3];
  float k;                  // feedback term of the multiplier
  float BandCorner;         // band 0: wide-low corner; band 1: the frequency (Hz)
  float IntensityFraction;  // band 0: min(1, intensity x wide-low ratio / 100)
  float LimGain;
};
static_assert(sizeof(QbStruct) == 26 * sizeof(float));

class CQuorBassSt : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumFrameKernels = 6;
  static constexpr uint32_t kNumBlockKernels = 2;
  using FrameKernel = void (CQuorBassSt::*)(float* bands, float* out);
  using BlockKernel = void (CQuorBassSt::*)(float* in, unsigned int frames, float* out, unsigned int);

  CQuorBassSt();
  ~CQuorBassSt() override = default;

  // The module starts bypassed (selector 0); decimation 0 is taken as 1.
  void Init(CFiltersSt* filters, float sampleRate, float frequency, float intensity, int channels,
            unsigned char decimation, mInitType initType);

  void SetIntensity(float percent);
  void SetIntensityWideLowBandRatio(float ratio);
  void SetOriginalBassOn(unsigned char on);
  void SetIntensityPreComp(float percent);
  void SetCompTc(float ms);
  void SetCompTcRel(float ms);
  void SetAmount(float amount);
  void SetFrequency(float hz);
  void SetFrequencyWideFcRatio(float ratio);
  void SetFrequencyWideLowFc(float hz);
  void SetFrequencyWideLowpassRatioA(float ratio);
  void SetFrequencyWideLowpassRatioB(float ratio);
  void SetPreHPFrequencyRatio(float ratio);
  void SetPreHPFrequency(float hz);
  void SetPreHpON(unsigned char on);
  void SetSoloMode(unsigned char on);
  void SetSpeechMode(unsigned char on);
  void SetWidebandMode(unsigned char on);
  // 1 bypasses; any other value activates the kernel of the current flags.
  void SetByPassValue(unsigned char bypass);
  void SetLightMode(int light);
  void SetExtraLowCutoff(bool on);

  // Legacy selection (no caller in the effect chain).
  void SetMainProcess(unsigned char selector);
  void SetDecimatedMode(unsigned char on);
  void GetParams(float* out) const;
  float msToTcCoef(float ms) const;
  static void Smooth2(float x, float down, float up, float* state);

  // Before each frame: the cross-fade fades towards band 0 of each side.
  void PreProcess(float* bands, float* out) override;
  // While bypassed: out = band 0 of each side.
  void processByPass(float* bands, float* out) override;

  // Frame kernels (table indices 1-5; 0 is processByPass).
  void processFrame(float* bands, float* out);
  void processFrameWithDecimation2(float* bands, float* out);
  void processFrameSpeech(float* bands, float* out);
  void processFrameWideband(float* bands, float* out);
  void processFrameSingleband(float* bands, float* out);
  // Block kernels on interleaved frames of m_nChannels channels.
  void process(float* in, unsigned int frames, float* out, unsigned int);
  void processWithDecimation2(float* in, unsigned int frames, float* out, unsigned int);

  // The frame kernel of the current block's processing mode.
  void ProcessFrame(float* bands, float* out) {
    const uint32_t mode = CurrentMode();
    (this->*m_FrameKernels[mode < kNumFrameKernels ? mode : 0])(bands, out);
  }
  void ProcessBlock(float* in, unsigned int frames, float* out) {
    const uint32_t mode = m_nDecimation > 1 ? 1u : 0u;
    (this->*m_BlockKernels[mode])(in, frames, out, 0);
  }
  FrameKernel FrameKernelAt(uint32_t mode) const { return mode < kNumFrameKernels ? m_FrameKernels[mode] : nullptr; }

  // Read-only views for the owner's getters and for tests.
  const QbCoefBlock* PrepareBlockView() const { return PrepareCoefs<QbCoefBlock>(); }
  const QbCoefBlock* CurrentBlockView() const { return CurrentCoefs<QbCoefBlock>(); }
  const QbStruct& BandState(int band) const { return m_Bands[band != 0 ? 1 : 0]; }
  float GetFrequency() const { return m_fFrequency; }
  float GetIntensity() const { return m_fIntensity; }
  float GetWideLowFc() const { return m_fWideLowFc; }
  float GetPreHPFrequency() const { return m_fPreHPFrequency; }
  float GetRate() const { return m_fRate; }
  unsigned char GetDecimation() const { return m_nDecimation; }
  unsigned char GetOriginalBass() const { return m_bOriginalBass; }
  unsigned char GetSoloMode() const { return m_bSolo; }
  unsigned char GetPreHpON() const { return m_bPreHpOn; }
  unsigned char GetWideband() const { return m_bWideband; }
  float GetAttackMs() const { return m_fAttackMs; }
  float GetReleaseMs() const { return m_fReleaseMs; }
  float GetAttackCoef() const { return m_fAttackCoef; }
  float GetReleaseCoef() const { return m_fReleaseCoef; }
  float GetPreCompIntensity() const { return m_fPreCompIntensity; }
  float GetLightFactor() const { return m_fLightFactor; }
  float GetWideFcRatio() const { return m_fWideFcRatio; }

 protected:
  // The per-band generator; returns one generated sample.
  float HarmonicsGenerator(float x, QbStruct* s, const QbStruct_Coefs* c) const;
  // Selector from the flags and the bypass value (prepare block).
  void SelectKernel(int bypass);
  // Re-derives every corner from m_fFrequency.
  void DeriveCorners();
  void DesignLegacyPairs();
  void ApplyIntensityLaw();
  void ApplyLowBandIntensity();
  void ApplyLowpassA(float ratio);
  void ApplyLowpassB(float ratio);
  void ApplyWideLowCorner(float corner);
  void ApplyPreHpCorner(float corner);
  void Design(float* pair, float hz) const;
  QbCoefBlock* Prep() const { return PrepareCoefs<QbCoefBlock>(); }
  float MaxLowpassCorner() const;

  FrameKernel m_FrameKernels[kNumFrameKernels];
  BlockKernel m_BlockKernels[kNumBlockKernels];

  QbStruct m_Bands[2] = {};

  float m_fFrequency = 80.0f;
  float m_fPreHPFrequency = 20.0f;
  float m_fPreHPRatio = 0.0f;
  float m_fIntensity = 32.0f;
  float m_fWideLowBandRatio = 1.0f;
  float m_fWideLowFc = 40.0f;
  int m_nChannels = 2;

  // Legacy single-generator set: pairs at F, F x 0.25 x d, F x d and the
  // pre-high-pass corner with their states.
  float m_LegacyPairF[3] = {};
  float m_LegacyPairQuarter[3] = {};
  float m_LegacyPairD[3] = {};
  float m_LegacyPairPreHP[3] = {};
  float m_LegacySplitStL[3] = {};
  float m_LegacySplitStR[3] = {};
  float m_LegacyStA[3] = {};
  float m_LegacyStB[3] = {};
  float m_LegacyStPreHP[3] = {};
  float m_fLegacyPreCompGain = 0.0f;
  float m_fLegacyLevelGain = 0.0f;
  float m_fLegacyK = 0.25f;

  float m_fRate = 48000.0f;
  float m_fAttackCoef = 0.0f;
  float m_fReleaseCoef = 0.0f;
  float m_fPreCompRatio = 0.5f;
  float m_fPreCompOffset = 0.00390625f;
  float m_fRatio = 0.25f;
  float m_fOffset = 0.0f;
  float m_fOutScale = 1.0f;
  float m_fAttackMs = 5.0f;
  float m_fReleaseMs = 10.0f;
  float m_fPreCompIntensity = 50.0f;
  CFiltersSt* m_pFilters = nullptr;
  unsigned char m_nDecimation = 1;
  int m_nPhase = 1;
  float m_fHeldBand1 = 0.0f;
  float m_fHeldBand0 = 0.0f;
  float m_fHeldFilterA = 0.0f;
  unsigned char m_bSpeechMode = 0;
  unsigned char m_bPreHpOn = 0;
  unsigned char m_bWideband = 1;
  unsigned char m_bWidebandRequested = 1;
  unsigned char m_bOriginalBass = 0;
  unsigned char m_bSolo = 0;
  float m_fDryGain = 0.0f;
  float m_fWideFcRatio = 0.5f;
  int m_nLightMode = 0;
  float m_fLightFactor = 1.0f;
  unsigned char m_bExtraLowCutoff = 1;
};

// The bass of a surround channel group: one generator on the group's low band,
// no wideband split. Same thread contract as CQuorBassSt.
class CQuorBassStSingleBand : public CQuorBassSt {
 public:
  CQuorBassStSingleBand() = default;
  ~CQuorBassStSingleBand() override = default;

  void Init(CFiltersSt* filters, float sampleRate, float frequency, float intensity, int channels,
            unsigned char decimation, mInitType initType);
};
