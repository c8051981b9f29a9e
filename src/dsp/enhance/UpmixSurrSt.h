// CQuorSurrSt: the stereo-to-surround upmixer. One stereo frame becomes a frame
// of 4, 6 or 8 channels (slots: 0 front left, 1 front right, 2 centre, 3 LFE,
// 4/5 rear, 6/7 sides; with 4 outputs the rear pair sits in slots 2 and 3).
//
// The pair is split into five bands (sub, low, mid, presence, high). In the four
// upper bands a level-dependent share of the centre-panned signal is moved from
// the fronts to the centre; the fronts are widened; the LFE carries the mono sum;
// the rear (and side) pair is the side-weighted upper bands, softened by a
// look-ahead transient suppressor, low-passed and spread by a two-line
// dispersion network. Two fixed tunings (upmix modes 0 and 1) and one amount
// (0..100 %) drive the whole design; the fronts, centre and LFE are late by the
// look-ahead D (1 ms, at most 192 samples), the rear pair by a further 3 ms plus
// the dispersion.
//
// Thread contract
//   Control thread (the one that applies parameters; one at a time): the
//     constructor, Init, SetUpmixModeSurrSt, SetUpmixEffectSurrSt,
//     ConfigureQuorSurrSt, SetByPassValue and the getters of parameter fields.
//     They write only the parameter fields and the prepare coefficient record;
//     the caller hands the record over (CQuorBaseClass::SwitchCoefs). Init also
//     clears the processing state, so it runs only while no audio block runs.
//   Audio thread: PreProcess, process, processByPass, PostProcess and RunKernel.
//     They read only the current record and own the processing state; they
//     never allocate, lock or wait.
#pragma once

#include <cstdint>

#include "QuorBaseClass.h"
#include "UpmixCrossover.h"
#include "Upmix_DVec2.h"

class CQuorSurrSt : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 2;
  static constexpr int kMaxChannels = 8;
  static constexpr int kRingFloats = 32768;        // 16384 stereo frames
  static constexpr int kDispersionFloats = 8192;   // shared by the two dispersion lines
  static constexpr int kMaxLookahead = 192;        // samples
  static constexpr int kMaxDispersionLength = 8190;
  using Kernel = void (CQuorSurrSt::*)(const float* in, float* out, int inChannels);

  // Side-chain high-pass section {b2, b1, b0, a2, a1}.
  struct cBiquadCfs {
    float b2, b1, b0, a2, a1;
  };
  // Transient suppressor: follower coefficients, then the gain h = floor + depth R.
  struct cTXCfs {
    float envRise, envFall, ratioFall, ratioRise, depth, floor;
  };

  // The double-buffered coefficient record.
  struct Coefs {
    float xover[kelto::dsp::upmix::kCrossoverSections][5];
    float band[5][3];  // {floor T, dynamic part a_d, static part a_s}
    float envAtk, envRel;
    float gainFall, gainRise;
    int32_t lookahead;  // D
    float centreGain, frontLeftGain, frontRightGain;
    float width;
    int32_t rearSource;
    int32_t sideChainLookahead;  // L
    cBiquadCfs hp;
    cTXCfs tx;
    float rearLpK, rearLpA2, rearLpA1;
    int32_t dispersionDelay;
    float dispFeedForward, dispFeedback;
    float rearLeftGain, rearRightGain, lfeGain, sideLeftGain, sideRightGain;
    double passThroughGain;  // k: gain of input channels passed on to the rear outputs
  };

  CQuorSurrSt();
  ~CQuorSurrSt() override;

  // Every call (first or re-initialisation) clears the processing state and
  // redesigns the record. numOutputChannels is 4, 6 or 8; see the .cpp for how
  // other counts are handled.
  void Init(float fs, int numOutputChannels, mInitType type);

  // mode 0 or 1 (others are ignored and the current mode is kept); redesigns.
  void SetUpmixModeSurrSt(int mode);
  // effect amount in per cent, clamped to 0..100; redesigns.
  void SetUpmixEffectSurrSt(int effect);
  // Loads the current mode's tuning and designs the whole prepare record.
  void ConfigureQuorSurrSt();
  // 1 bypasses (fade to the dry frame, then processByPass); 0 selects the
  // upmix kernel again and fades it in.
  void SetByPassValue(unsigned char v);

  // ---- audio thread ----------------------------------------------------------
  // Saves the first output-channel-count samples of the frame as the dry frame.
  void PreProcess(const float* in, float* out);
  // Bypass cross-fade of the first output-channel-count samples.
  void PostProcess(const float* in, float* out);
  // out[i] = in[i] for i below the output channel count.
  void processByPass(const float* in, float* out, int inChannels);
  // The upmix kernel for one frame. in may equal out; inChannels is the number
  // of channels the input frame carries (pass-through rules in the .cpp).
  void process(const float* in, float* out, int inChannels);
  // The kernel-table entry of the current record's processing mode.
  void RunKernel(const float* in, float* out, int inChannels) {
    const uint32_t mode = CurrentMode();
    (this->*m_Kernels[mode < kNumKernels ? mode : 0])(in, out, inChannels);
  }
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? m_Kernels[mode] : nullptr; }

  // The base-class frame operations, routed to the ones above so that a caller
  // holding a CQuorBaseClass sees the same multichannel behaviour.
  void PreProcess(float* in, float* out) override;
  void PostProcess(float* in, float* out) override;
  void processByPass(float* in, float* out) override;

  // ---- inspection ----------------------------------------------------------------
  int UpmixMode() const { return m_iUpmixMode; }
  float EffectAmount() const { return m_fEffect; }
  float Balance() const { return m_fBalance; }
  int OutputChannels() const { return m_iNumOutputChannels; }
  float AtkGainMs() const { return ATK_GAIN; }
  float SampleRateHz() const { return m_fSampleRateHz; }

 private:
  // Design steps of ConfigureQuorSurrSt, in their order.
  void LoadModeTable();
  void SetXOver5();
  void SetThresholds();
  void SetTCs();
  void SetMSMode();
  void SetHP();
  void SetTX();
  void SetWidth();
  void SetDispersion();
  void SetRearFilter();
  void SetLookaheads();
  void SetMakeup();
  void SetQuadMode(int numOutputChannels);
  void ClearState();

  // Stages of the upmix kernel, in their order (see process()); inline so the
  // kernel compiles to one body, as it ran before it was split.
  struct RingTaps {
    int P[7];  // stage j of the look-ahead ring is read at P[j]
  };
  struct CentreMix {
    double left = 0.0, right = 0.0, centre = 0.0;  // the upper bands after centre extraction
  };
  inline RingTaps AdvanceRing(const Coefs& c, double xL, double xR);
  inline kelto::dsp::upmix::CDVec2 SplitBands(const Coefs& c, double xL, double xR, const RingTaps& taps,
                                              kelto::dsp::upmix::CDVec2* band);
  inline CentreMix ExtractCentre(const Coefs& c, const kelto::dsp::upmix::CDVec2* band, const RingTaps& taps);
  inline void WriteFronts(const Coefs& c, const CentreMix& mix, kelto::dsp::upmix::CDVec2 sub, float* out) const;
  inline kelto::dsp::upmix::CDVec2 RearSource(const Coefs& c, kelto::dsp::upmix::CDVec2 delayedInput,
                                              const CentreMix& mix, const RingTaps& taps);
  inline double TransientGain(const Coefs& c, kelto::dsp::upmix::CDVec2 rear);
  inline kelto::dsp::upmix::CDVec2 RearLowPass(const Coefs& c, kelto::dsp::upmix::CDVec2 z);
  inline kelto::dsp::upmix::CDVec2 Disperse(const Coefs& c, kelto::dsp::upmix::CDVec2 rear);
  inline void WriteOutputs(const Coefs& c, const float* in, float* out, int inChannels,
                           kelto::dsp::upmix::CDVec2 rear, float dL, float dR) const;

  Coefs* Prep() const { return PrepareCoefs<Coefs>(); }

  Kernel m_Kernels[kNumKernels];

  // ---- parameter fields (control thread) -------------------------------------------
  float m_fSampleRateHz = 48000.0f;
  float FC_SUB_LOW = 0.0f, FC_LOW_MID = 0.0f, FC_MID_PRES = 0.0f, FC_PRSNC_HIGH = 0.0f;
  float ATK_MS = 0.0f, REL_MS = 0.0f;
  float ATK_GAIN = 0.0f, REL_GAIN = 0.0f;
  float WIDTH = 1.0f;
  float m_fEffect = 100.0f;
  int32_t THRESH = 0;
  int32_t KNEE = 0;
  int32_t DYNAMIC_CENTER = 0;
  int32_t REARMODE = 0;
  float REARDELAY = 0.0f;
  float REAR_CUT = 0.0f;
  float DISPERSION = 0.0f;
  float MAKEUP_C = 0.0f, C_ONOFF = 0.0f, MAKEUP_LR = 0.0f, MAKEUP_REAR = 0.0f, LS_ONOFF = 0.0f, RS_ONOFF = 0.0f,
        PHASE_LS = 0.0f, PHASE_RS = 0.0f, OUTPUT = 0.0f, L_ONOFF = 0.0f, R_ONOFF = 0.0f;
  float TX_VAL = 0.0f;
  float m_fBalance = 0.0f;
  float C_EFFECT_SF = 0.0f, C_EFFECT_LF = 0.0f, C_EFFECT_MF = 0.0f, C_EFFECT_HF = 0.0f, C_EFFECT_PF = 0.0f;
  int32_t m_iUpmixMode = 1;
  int32_t m_iNumOutputChannels = 6;
  // The output layout the kernel writes (4, 6 or 8; 0: the frame passes unchanged).
  int32_t m_iLayout = 6;

  // ---- processing state (audio thread; cleared by Init) -------------------------
  float m_fSavedInput[kMaxChannels] = {};
  kelto::dsp::upmix::CDVec2 m_XoState[kelto::dsp::upmix::kCrossoverStateSize] = {};
  struct BandFollower {
    float mid = 0.0f;   // eM
    float side = 0.0f;  // eS
    float gain = 1.0f;  // G
  };
  BandFollower m_Followers[5];
  int32_t m_iRingWrite = 0;
  float m_fRing[kRingFloats] = {};
  float m_fDispersion[kDispersionFloats] = {};
  float m_fHpState[2][4] = {};  // per channel {x[n-1], x[n-2], y[n-2], y[n-1]}
  float m_fTxEnvelope = 0.0f;
  float m_fTxRatio = 0.0f;
  float m_fRearLpState[2][5] = {};  // per channel {z[n-1], z[n-2], p1[n-1], p2[n-1], p2[n-2]}
  float m_fDispersionIndex = 0.0f;
};
