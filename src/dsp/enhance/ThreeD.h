// CQuor3DSt: stereo widening of the stereo processing path.
//
// It runs right after the psychoacoustic bass on the same crossover band record
// (left bands 0-3 at 0-3, right bands 0-3 at 4-7) and ADDS its processing of the
// bands above the bass band into the two output samples the bass has stored.
// Its jobs:
//  - Normal mode (loudspeakers): a recursive cross-talk canceller tuned to a
//    virtual loudspeaker span, on the band between the low-mid and mid-high
//    splits, with a centre detector that keeps a dominant centre out of the
//    widening; the span also retunes the upper two splits of the shared 4-band
//    crossover.
//  - Headphones mode: a 90-degree phase-difference all-pass pair with a delayed,
//    attenuated cross-feed (ThreeDHeadphone.cpp).
//  - An optional centre extractor that weighs the centre against the sides.
// The stereo path splits with the 4-band crossover in Normal mode and with the
// 2-band crossover (bands 2 and 3 zeroed) in the other modes; the module's
// coefficient block carries that choice (m_bTwoBandSplit).
//
// Thread contract
//   Audio thread: ProcessFrame and the kernels (processCenter, process,
//     processER, processByPass, processHeadPhones4, processHeadPhones). They read
//     the current coefficient block and the compensation sections' current
//     blocks, and own the delay lines, rings and detector states.
//   Control thread (one at a time, the owner's): every Set* operation,
//     SetParams, CalcAutoXOverFreqs, the headphone design operations (except
//     InitHeadPhonesStates / SetReflectionsStates / the decimation counter
//     setters, which touch audio state and are set-up only), and the direct writes
//     of m_fXTalkGainDb / m_fXTalkDelayMs followed by SetHeadPhonesXTalk. They write
//     the prepare block, the sections' prepare blocks and the shared crossover's
//     prepare block; the owner then switches the module (the sections are its
//     double-buffer children) and the crossover.
//   Set-up (no audio block running): the constructor, Init, InitHeadPhonesStates,
//     SetReflectionsStates, SetHeadPhonesDecimationEnable,
//     SetHeadPhonesDecimationModuluCounter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BiquadSt.h"
#include "QuorBaseClass.h"
#include "XOverSt.h"
#include "filter_records.h"

// Section of the headphone model, in this order.
struct cfHeadPhonesBiquadCfs {
  float b2;
  float b0;
  float b1;
  float a2;
  float a1;
};
static_assert(sizeof(cfHeadPhonesBiquadCfs) == 5 * sizeof(float));

struct sfHeadPhonesBiquadSts {
  float x1;
  float x2;
  float y1;
  float y2;
};

// The double-buffered coefficient block: 70 32-bit words.
struct Quor3DCoefs {
  int32_t XTalkMask;                 // 0
  float Width;                       // 1  effect percent x 0.0008
  float DetAttack;                   // 2  centre detector envelope, 0.6 ms
  float DetRelease;                  // 3  10 ms
  float DetFloor;                    // 4
  float DetThreshold2;               // 5  (no reader)
  float DetThreshold3;               // 6  (no reader)
  float RatioFall;                   // 7  side-ratio smoothing while it falls (0: instant)
  float RatioRise;                   // 8  200 ms
  int32_t LookAhead;                 // 9  frames, extended headphone kernel
  float MakeupA;                     // 10
  float MakeupB;                     // 11
  cfHeadPhonesBiquadCfs Lp3006;      // 12-16
  float Spare17;                     // 17
  float Spare18;                     // 18
  int32_t DecimationRatio;           // 19
  cfHeadPhonesBiquadCfs ApLeft1;     // 20-24
  cfHeadPhonesBiquadCfs ApLeft2;     // 25-29
  cfHeadPhonesBiquadCfs ApRight1;    // 30-34
  cfHeadPhonesBiquadCfs ApRight2;    // 35-39
  cfHeadPhonesBiquadCfs ReflLp0;     // 40-44
  float Spare45;                     // 45
  int32_t ReflDelayL;                // 46 decimated frames
  int32_t ReflDelayR;                // 47
  float Spare48;                     // 48
  cfHeadPhonesBiquadCfs ReflLp1;     // 49-53
  float ReflGain;                    // 54
  float XTalkGain;                   // 55
  int32_t XTalkDelay;                // 56 samples
  float Spare57;                     // 57
  float m_fCentreSideBoost;          // 58
  float m_fSideGain;                 // 59
  float m_fCancelG2;                 // 60 g^2, the canceller's recursion
  float m_fCancelG;                  // 61 -g, its cross term
  float m_fOutGain;                  // 62
  int32_t m_nCombDelay;              // 63 samples
  int32_t m_nCrossDelay;             // 64 samples
  float m_fGainLowHighER;            // 65
  float m_fCentreGain;               // 66
  float m_fSidesGain;                // 67
  int32_t m_nCentreOn;               // 68
  uint8_t m_bTwoBandSplit;           // 69
  uint8_t m_Pad[3];
};
static_assert(sizeof(Quor3DCoefs) == 70 * 4);
static_assert(offsetof(Quor3DCoefs, Lp3006) == 12 * 4);
static_assert(offsetof(Quor3DCoefs, DecimationRatio) == 19 * 4);
static_assert(offsetof(Quor3DCoefs, ReflLp0) == 40 * 4);
static_assert(offsetof(Quor3DCoefs, ReflLp1) == 49 * 4);
static_assert(offsetof(Quor3DCoefs, XTalkDelay) == 56 * 4);
static_assert(offsetof(Quor3DCoefs, m_fCentreSideBoost) == 58 * 4);
static_assert(offsetof(Quor3DCoefs, m_bTwoBandSplit) == 69 * 4);

class CQuor3DSt : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 5;
  static constexpr int kLineSize = 256;
  static constexpr int kXTalkRingFloats = 8192;
  static constexpr int kReflRingFloats = 16384;
  static constexpr int kMaxXTalkDelay = 4094;
  // Mode values of m_nMode.
  static constexpr unsigned char kModeNormal = 0;
  static constexpr unsigned char kModeER = 2;
  static constexpr unsigned char kModeHeadphones = 4;

  using Kernel = void (CQuor3DSt::*)(float* bands, float* out);

  CQuor3DSt();
  ~CQuor3DSt() override;

  void Init(float sampleRate, C4BandXOverSt* split, mInitType initType);

  // ---- settings ---------------------------------------------------------------
  void SetByPass(unsigned char bypass);
  // 0 Normal, 2 ER, 4 Headphones; other values are stored but select nothing.
  void SetProcess(unsigned char mode);
  void SetSpan(unsigned char degrees);
  // flag 0: effect = value, else percent / 100. A negative or NaN effect is taken as 0.
  void SetEffect(unsigned char percent, unsigned char flag, float value);
  void SetDistance(unsigned char decimetres);
  void SetDeltalFTolpoint(unsigned char steps, unsigned char flag, float value);
  void SetGainLowHighER(unsigned char value);
  void SetCenterOnOff(int on);
  void SetCenterCgain(float value);
  void SetCenterLRgain(float value);
  void SetParams();
  void CalcAutoXOverFreqs(int index, double notchHz, double tolerance);
  double CalcDPCutFromTolerance(double notchHz, double tolerance) const;

  // ---- headphone model (ThreeDHeadphone.cpp); setters return 1 -------------------
  int InitHeadPhonesCoefs();
  int InitHeadPhonesStates();
  int SetGlobalCoefs();
  int SetDetectorTCs();
  int SetDetectorThresholds();
  int SetHeadPhonesMakeup();
  int SetHeadPhonesLookAhead();
  int SetHeadPhonesWidth();
  int SetHeadPhonesXTalk();
  int SetHeadPhonesLP();
  int SetHeadPhonesAllpasses();
  int SetReflectionsLPCoefs(int set);
  int SetReflectionsLookBack();
  int SetDecimationRatio();
  int SetReflectionsGain();
  int SetReflectionsStates();
  int UpdateHeadPhonesParamsDue2Effect();
  int SetHeadPhonesDecimationEnable(bool on, int counter);
  int SetHeadPhonesDecimationModuluCounter(int counter);
  static double HeadPhonesBiquad(double x, const cfHeadPhonesBiquadCfs* c, sfHeadPhonesBiquadSts* s);
  static void AtkRelSmooth(double x, float attack, float release, float* state);
  float msToProcCoef(float ms) const;

  // ---- kernels --------------------------------------------------------------------
  void processCenter(float* bands, float* out);
  void process(float* bands, float* out);
  void processER(float* bands, float* out);
  void processByPass(float* bands, float* out) override;
  void processHeadPhones4(float* bands, float* out);
  void processHeadPhones(float* bands, float* out);

  void ProcessFrame(float* bands, float* out) {
    const uint32_t mode = CurrentMode();
    (this->*m_Kernels[mode < kNumKernels ? mode : 3])(bands, out);
  }
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? m_Kernels[mode] : nullptr; }

  // ---- views for the owner's getters and for tests -----------------------------------
  const Quor3DCoefs* PrepareBlockView() const { return PrepareCoefs<Quor3DCoefs>(); }
  const Quor3DCoefs* CurrentBlockView() const { return CurrentCoefs<Quor3DCoefs>(); }
  // True when the stereo path should split with its 2-band crossover.
  bool UsesTwoBandSplit() const {
    const Quor3DCoefs* c = CurrentCoefs<Quor3DCoefs>();
    return c != nullptr && c->m_bTwoBandSplit != 0;
  }
  float GetSpan() const { return m_fSpan; }
  float GetEffect() const { return m_fEffect; }
  float GetEffectPercent() const { return m_fEffectPercent; }
  float GetLowFreqTolerance() const { return m_fLowFreqTolerance; }
  float GetDistance() const { return m_fDistance; }
  unsigned char GetMode() const { return m_nMode; }
  int GetSpanIndex() const { return m_nSpanIndex; }
  bool IsNarrowSpan() const { return m_bNarrowSpan != 0; }
  const CBiquadSt& LeftSection() const { return m_LeftSection; }
  const CBiquadSt& RightSection() const { return m_RightSection; }
  float DetectorRatio() const { return m_fW; }

  // Written directly by the owner, then SetHeadPhonesXTalk.
  float m_fXTalkDelayMs = 27.0f;
  float m_fXTalkGainDb = -8.0f;

 protected:
  struct MidHighEntry {
    float freq;
    float pair[3];
  };

  // Design routines of the headphone low-passes.
  static double O1_Allp_90deg(double w);
  static double Translate_Frequency(double f, int fs);
  static FiltersStDoubleBiQuadCoefs BiquadBilinear(const FiltersStDoubleBiQuadCoefs& proto, double f, int fs);
  void DesignLowpass(double fc, cfHeadPhonesBiquadCfs* out) const;

  Quor3DCoefs* Prep() const { return PrepareCoefs<Quor3DCoefs>(); }
  void ApplyMode(unsigned char mode);
  void TraceMode(unsigned char mode) const;
  // Centre detector: updates the envelopes and the side ratio w from mid and side.
  float CentreDetector(float mid, float side, const Quor3DCoefs& c);
  // Centre extraction on (oL, oR) with the detector's w.
  static void CentreExtract(float& oL, float& oR, float w, const Quor3DCoefs& c);
  void WriteEffectWords(Quor3DCoefs* p) const;

  Kernel m_Kernels[kNumKernels];

  int m_nLineSize = kLineSize;
  int m_nLineMask = kLineSize - 1;
  float m_fEffect = 0.67f;
  float m_fSpan = 15.0f;
  int m_nSpanIndex = 2;
  float m_fSampleRate = 48000.0f;
  float m_fDistance = 2.0f;
  float m_fHeadWidth = 0.18f;
  float m_fMaxMidHigh = 15000.0f;
  float m_fMinMidHigh = 1000.0f;
  float m_fMaxLowMid = 1000.0f;
  float m_fMinLowMid = 100.0f;
  int m_nWriteIndex = 0;
  int m_nWritePos = 0;
  int m_nReadPos = 0;
  float m_fLowFreqTolerance = 0.0f;
  // The splits this module last asked for (used when no crossover is attached).
  float m_fLowMidAsked = 400.0f;
  float m_fMidHighAsked = 4000.0f;
  float m_fLineA[kLineSize] = {};
  float m_fLineB[kLineSize] = {};
  MidHighEntry m_MidHighTable[4] = {};
  CBiquadSt m_LeftSection;
  CBiquadSt m_RightSection;
  C4BandXOverSt* m_pSplit = nullptr;

  // Centre detector (shared by processCenter and the headphone kernels).
  float m_fMidEnv = 0.0f;
  float m_fSideEnv = 0.0f;
  float m_fW = 0.0f;

  // Headphone model state.
  sfHeadPhonesBiquadSts m_ApSt[4] = {};
  sfHeadPhonesBiquadSts m_Lp3006St[2] = {};
  sfHeadPhonesBiquadSts m_ReflLpSt[8] = {};
  float m_XTalkRing[kXTalkRingFloats] = {};
  int m_nXTalkPos = 0;
  float m_ReflRing[kReflRingFloats] = {};
  int m_nReflPos = 0;
  int m_nReflMask = kReflRingFloats - 1;
  int m_nDecimCounter = 2;

  float m_fEffectPercent = 0.0f;
  unsigned char m_bHpDecimation = 0;
  unsigned char m_bNarrowSpan = 1;
  unsigned char m_nMode = kModeNormal;
};
