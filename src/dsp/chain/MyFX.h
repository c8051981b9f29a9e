// CMyFX: the effect object of the DSP library. It owns every module of the
// chain as a member, routes parameter ids to them (MyFXSetters.inc) and sends
// each interleaved float block down one of three paths:
//   - DoProcessJk_SFX_Block: the head-tracked headphone chain (chain type 3),
//   - DoProcessStereo_Block: the stereo chain (chain types 0, 2; frame mode 1),
//   - DoProcessMultiChannel: the surround chain (chain type 1, or not 2 channels).
// CMyFX is abstract: the host CMyFXWrapper (MyFXWrapper.h) derives from it,
// implements the load-control hooks and picks the path per block.
//
// CMyFX is itself a double-buffered module (CQuorBaseClass): its coefficient
// block holds three doubles {input factor, left balance gain, right balance
// gain}. The modules' hand-over is wired to the object's two flags m_Running
// (set while an audio block runs) and m_Hold (set while a preset is applied).
//
// Thread contract
// - Control thread (one at a time; the library lock of the entry points is held
//   around every call): the constructor, Initialize, every setter, getter and
//   SetParameter, ActivateJK, SetBeforeAndAfterPreset, LockForProcess,
//   UnlockForProcess, SetOfflineProcessing, the destructor. Initialize and the
//   destructor need that no block runs. Setters hand coefficients to the audio
//   thread and may wait in 1 ms sleeps for up to a few blocks while one runs.
// - Audio thread: DoProcessJk_SFX_Block, DoProcessStereo_Block,
//   DoProcessMultiChannel, the DoProcessFront..Sides group functions and the
//   private stage functions the paths are made of. They never allocate, lock,
//   log or wait. They write the meter block.
// - Plain fields that the control thread writes and the audio thread reads per
//   block (chain type, flags, fade gains) are single aligned words; a change is
//   seen at the latest by the next block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "algsys.h"
#include "algsys_types.h"
#include "ArbitraryEqSt.h"
#include "Bass.h"
#include "ContentAnalyser.h"
#include "Exciter.h"
#include "FiltersSt.h"
#include "HalfDuplex.h"
#include "IVolSt4.h"
#include "KNSOutput.h"
#include "MeterIPC.h"
#include "MultiBand.h"
#include "NoiseRider.h"
#include "Peq.h"
#include "QuorAmbisonicsV2.h"
#include "QuorBaseClass.h"
#include "SharedAudioBuffer.h"
#include "SurroundTrim.h"
#include "ThreeD.h"
#include "Treble.h"
#include "UpmixSurrSt.h"
#include "XOverSt.h"
#include "MultiChannelVolume.h"

// Trace line of the effect chain (nothing is written while tracing is off).
#define MYFX_TRACE(level, ...) ALGSYS_DoTrace(__FILE__, __LINE__, (level), nullptr, __VA_ARGS__)

// The system-wide marker of the render stream that feeds the echo-cancel ring.
#define RENDER_STREAM_GLOBAL_OBJECT_NAME "Global\\QARenderEC"

namespace kelto::chain {
struct MeterWords;
}

// The abstract interface of the effect as hosts see it. Only the operations are
// listed; CMyFX and CMyFXWrapper implement them.
class CMyFXBase {
 public:
  virtual ~CMyFXBase() = default;

  virtual void SetSystemUtilityAccess(CSystemUtilityAccess* access) = 0;
  virtual void OnQueueIsEmpty() = 0;
  virtual bool SetParameter(unsigned int id, double value) = 0;
  virtual bool GetDefaultParameter(unsigned int id, double& value) = 0;

  virtual bool SetSurroundUPMIXByPass(double bypass) = 0;
  virtual bool SetSystemType(double value) = 0;
  virtual bool GetSystemType(double* value) = 0;
  virtual bool SetByPassAll(double value) = 0;
  virtual bool GetByPassAll(double* value) = 0;
  virtual bool SetMute(double value) = 0;
  virtual bool GetMute(double* value) = 0;
  virtual bool SetBalance(double value, signed char apply) = 0;
  virtual bool GetBalance(double* value) = 0;
  virtual bool SetInputGain(double dB) = 0;
  virtual bool GetInputGain(double* dB) = 0;
  virtual bool SetTrimOutput(double dB) = 0;
  virtual bool GetTrimOutput(double* dB) = 0;
  virtual bool SetQuorBassEffect(double value, unsigned int id) = 0;
  virtual bool GetQuorBassEffect(double* value) = 0;
  virtual bool SetQuorBassFrequency(double hz, unsigned int id) = 0;
  virtual bool GetQuorBassFrequency(double* hz) = 0;
  virtual bool SetQuorBassByPass(double bypass, unsigned int id) = 0;
  virtual bool GetQuorBassByPass(double* bypass) = 0;
  virtual bool SetQuorBassHighPassActive(double value) = 0;
  virtual bool GetQuorBassHighPassActive(double* value) = 0;
  virtual bool SetQuorBassHighPassFreqRatio(double value) = 0;
  virtual bool GetQuorBassHighPassFreqRatio(double* value) = 0;
  virtual bool SetQuorBassOriginalBass(double value) = 0;
  virtual bool GetQuorBassOriginalBass(double* value) = 0;
  virtual bool SetQuorBassWidebandMode(double value) = 0;
  virtual bool GetQuorBassWidebandMode(double* value) = 0;
  virtual bool SetQuorBassPreCoIntensity(double value) = 0;
  virtual bool GetQuorBassPreCoIntensity(double* value) = 0;
  virtual bool SetQuorBassCompTcAtt(double value) = 0;
  virtual bool GetQuorBassCompTcAtt(double* value) = 0;
  virtual bool SetQuorBassCompTcRel(double value) = 0;
  virtual bool GetQuorBassCompTcRel(double* value) = 0;
  virtual bool SetQuorBassWideFcRatio(double value) = 0;
  virtual bool GeQuorBassWideFcRatio(double* value) = 0;
  virtual bool SetQuorBassWideIntensityRatio(double value) = 0;
  virtual bool GetQuorBassWideIntensityRatio(double* value) = 0;
  virtual bool SetQuorBassWideLowpassRatioA(double value) = 0;
  virtual bool GetQuorBassWideLowpassRatioA(double* value) = 0;
  virtual bool SetQuorBassWideLowpassRatioB(double value) = 0;
  virtual bool GetQuorBassWideLowpassRatioB(double* value) = 0;
  virtual bool SetQuorBassAmount(double value) = 0;
  virtual bool GetQuorBassAmount(double* value) = 0;
  virtual bool SetQuorBassSolo(double value) = 0;
  virtual bool GetQuorBassSolo(double* value) = 0;
  virtual bool SetQuorHfFrequency(double hz, unsigned int id) = 0;
  virtual bool GetQuorHfFrequency(double* hz) = 0;
  virtual bool SetQuorHfByPass(double bypass, unsigned int id) = 0;
  virtual bool GetQuorHfByPass(double* bypass) = 0;
  virtual bool SetQuor3DEffect(double value) = 0;
  virtual bool GetQuor3DEffect(double* value) = 0;
  virtual bool SetQuor3DSpan(double value) = 0;
  virtual bool GetQuor3DSpan(double* value) = 0;
  virtual bool SetQuor3DLowFrequency(double value) = 0;
  virtual bool GetQuor3DLowFrequency(double* value) = 0;
  virtual bool SetQuor3DByPass(double bypass) = 0;
  virtual bool GetQuor3DByPass(double* bypass) = 0;
  virtual bool SetiVolumeGain(double dB) = 0;
  virtual bool GetiVolumeGain(double* dB) = 0;
  virtual bool SetSurriVolumeGain(double dB, unsigned int channel) = 0;
  virtual bool SetiVolumeDynamic(double dB) = 0;
  virtual bool GetiVolumeDynamic(double* dB) = 0;
  virtual bool SetSurriVolumeDynamic(double dB, unsigned int channel) = 0;
  virtual bool SetiVolumeLowLevelGain(double dB) = 0;
  virtual bool GetiVolumeLowLevelGain(double* dB) = 0;
  virtual bool SetSurriVolumeLowLevelGain(double dB, unsigned int channel) = 0;
  virtual bool SetiVolumeGate(double dB) = 0;
  virtual bool GetiVolumeGate(double* dB) = 0;
  virtual bool SetSurriVolumeGate(double dB, unsigned int channel) = 0;
  virtual bool SetiVolumeLeveler(signed char on) = 0;
  virtual bool GetiVolumeLeveler(signed char* on) = 0;
  virtual bool SetSurriVolumeLeveler(signed char on, unsigned int channel) = 0;
  virtual bool SetiVolumeLevelerThreshold(double dB) = 0;
  virtual bool GetiVolumeLevelerThreshold(double* dB) = 0;
  virtual bool SetSurriVolumeLevelerThreshold(double dB, unsigned int channel) = 0;
  virtual bool SetiVolumeLevelerMakeupGain(double dB, unsigned int channel) = 0;
  virtual bool GetiVolumeLevelerMakeupGain(double* dB) = 0;
  virtual bool SetiVolumeLevelerWeighing(double value, unsigned int channel) = 0;
  virtual bool GetiVolumeLevelerWeighing(double* value) = 0;
  virtual bool SetiVolumeLevelerAttack(double value, unsigned int channel) = 0;
  virtual bool GetiVolumeLevelerAttack(double* value) = 0;
  virtual bool GetiVolumeLevelerAttackDefault(double* value) = 0;
  virtual bool SetiVolumeLevelerRelease(double value, unsigned int channel) = 0;
  virtual bool GetiVolumeLevelerRelease(double* value) = 0;
  virtual bool GetiVolumeLevelerReleaseDefault(double* value) = 0;
  virtual bool SetiVolumeLevelerQ(double value, unsigned int channel) = 0;
  virtual bool GetiVolumeLevelerQ(double* value) = 0;
  virtual bool GetiVolumeLevelerQDefault(double* value) = 0;
  virtual bool SetiVolumeCompressorRatio(double ratio, unsigned int channel) = 0;
  virtual bool GetiVolumeCompressorRatio(double* ratio) = 0;
  virtual bool SetiVolumeCompressorThreshold(double dB, unsigned int channel) = 0;
  virtual bool GetiVolumeCompressorThreshold(double* dB) = 0;
  virtual bool SetiVolumeCompressorAttack(double ms, unsigned int channel) = 0;
  virtual bool GetiVolumeCompressorAttck(double* ms) = 0;
  virtual bool SetiVolumeCompressorRelease(double ms, unsigned int channel) = 0;
  virtual bool GetiVolumeCompressorRelease(double* ms) = 0;
  virtual bool SetiVolumeCompressorMakeup(double dB, unsigned int channel) = 0;
  virtual bool GetiVolumeCompressorMakeup(double* dB) = 0;
  virtual bool SetiVolumeCompressor(signed char on, unsigned int channel) = 0;
  virtual bool GetiVolumeCompressor(signed char* on) = 0;
  virtual bool SetiVolumeCompHardknee(signed char hard, unsigned int channel) = 0;
  virtual bool GetiVolumeCompHardknee(signed char* hard) = 0;
  virtual bool SetMultibandCompressorRatio(double ratio, int band) = 0;
  virtual bool GetMultibandCompressorRatio(double* ratio, int band) = 0;
  virtual bool SetMultibandCompressorThreshold(double dB, int band) = 0;
  virtual bool GetMultibandCompressorThreshold(double* dB, int band) = 0;
  virtual bool SetMultibandCompressorAttack(double ms, int band) = 0;
  virtual bool GetMultibandCompressorAttck(double* ms, int band) = 0;
  virtual bool SetMultibandCompressorRelease(double ms, int band) = 0;
  virtual bool GetMultibandCompressorRelease(double* ms, int band) = 0;
  virtual bool SetMultibandCompressorMakeup(double dB, int band) = 0;
  virtual bool GetMultibandCompressorMakeup(double* dB, int band) = 0;
  virtual bool SetMultibandCompressor(signed char on, int band) = 0;
  virtual bool GetMultibandCompressor(signed char* on, int band) = 0;
  virtual bool SetMultibandCompHardknee(signed char hard, int band) = 0;
  virtual bool GetMultibandCompHardknee(signed char* hard, int band) = 0;
  virtual bool SetiVolumeHardknee(double value) = 0;
  virtual bool SetSurriVolumeHardknee(double value, unsigned int channel) = 0;
  virtual bool GetiVolumeHardknee(double* value) = 0;
  virtual bool SetiVolumeByPass(double bypass) = 0;
  virtual bool GetiVolumeByPass(double* bypass) = 0;
  virtual bool SetSurriVolumeByPass(double bypass, unsigned int channel) = 0;
  virtual bool SetiVolumeCeiling(double dB) = 0;
  virtual bool GetiVolumeTrimOutput(double* dB) = 0;
  virtual bool SetSurriVolumeCeiling(double dB, unsigned int channel) = 0;
  virtual bool SetPEQType(int band, unsigned int type, int bank, int channel) = 0;
  virtual bool SetPEQFreq(int band, double hz, int bank, int channel) = 0;
  virtual bool SetPEQGain(int band, double dB, int bank, int channel) = 0;
  virtual bool SetPEQQ(int band, double q, int bank, int channel) = 0;
  virtual bool SetPEQActive(int band, bool active, int bank, int channel) = 0;
  virtual bool GetPEQGain(int band, double* dB, int bank) = 0;
  virtual bool SetiPeqByPass(double bypass, int bank, unsigned int id) = 0;
  virtual bool GetiPeqByPass(double* bypass, int bank) = 0;
  virtual bool SetAEQBypass(double bypass) = 0;
  virtual bool GetAEQBypass(double* bypass) = 0;
  virtual bool SetSystemVolume(double dB, signed char flag, double offset, double gainAdB, double gainBdB) = 0;
  virtual bool GetSystemVolume(double* dB) = 0;
  virtual bool SetRangeFactor_Volume(double factor) = 0;
  virtual bool GetRangeFactor_Volume(double* factor) = 0;
  virtual bool SetRangeFactor_Bass(double factor) = 0;
  virtual bool GetRangeFactor_Bass(double* factor) = 0;
  virtual bool SetRangeFactor_Treble(double factor) = 0;
  virtual bool GetRangeFactor_Treble(double* factor) = 0;
  virtual bool SetRangeFactor_3D(double factor) = 0;
  virtual bool GetRangeFactor_3D(double* factor) = 0;
  virtual bool SetCenterActive(double value) = 0;
  virtual bool GetCenterActive(double* value) = 0;
  virtual bool SetCenterGain_Center(double value) = 0;
  virtual bool GetCenterGain_Center(double* value) = 0;
  virtual bool SetCenterGain_LeftRight(double value) = 0;
  virtual bool GetCenterGain_LeftRight(double* value) = 0;
  virtual bool SetDiscreteEQMode(bool on) = 0;

  virtual bool Initialize(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out, unsigned int maxFrames,
                          mInitType initType, int streamType, int streamIndex, int chainType, int meterSpare) = 0;
  virtual bool IsFormatSupported(const ALGFX_AUDIO_FORMAT_tag* format) = 0;
  virtual bool CompareEqual(const ALGFX_AUDIO_FORMAT_tag* a, const ALGFX_AUDIO_FORMAT_tag* b) = 0;
  virtual bool SuggestCloserFormat(const ALGFX_AUDIO_FORMAT_tag* in, ALGFX_AUDIO_FORMAT_tag* out) = 0;
  virtual bool SupportDownmix(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out) = 0;

  virtual bool SetQuorHfEffect(double value, unsigned int id) = 0;
  virtual bool GetQuorHfEffect(double* value) = 0;
  virtual bool SetAEQ(const void* data, unsigned int size) = 0;
  virtual bool SetMultiBandByPass(int bypass) = 0;
  virtual bool GetMultiBandByPass(int* bypass) = 0;
  virtual bool SetMultibandBypassBand(int bypass, int band) = 0;
  virtual bool GetMultibandBypassBand(int* bypass, int band) = 0;
  virtual bool SetMultibandSolo(int on, int band) = 0;
  virtual bool GetMultibandSolo(int* on, int band) = 0;
  virtual bool SetMultibandRefMode(int mode, int band) = 0;
  virtual bool GetMultibandRefMode(int* mode, int band) = 0;
  virtual bool SetMultibandChanMode(int mode, int band) = 0;
  virtual bool GetMultibandChanMode(int* mode, int band) = 0;
  virtual bool SetMultibandFiltType(int type, int band) = 0;
  virtual bool GetMultibandFiltType(int* type, int band) = 0;
  virtual bool SetMultibandFrequency(double hz, int band) = 0;
  virtual bool GetMultibandFrequency(double* hz, int band) = 0;
  virtual bool SetMultibandQ(double q, int band) = 0;
  virtual bool GetMultibandQ(double* q, int band) = 0;

  virtual void DoProcessMultiChannel(float* out, const float* in, unsigned int* inBytes) = 0;
  virtual bool SetSurrUpmixByPass(int bypass) = 0;
  virtual bool SetSurrUpmixMode(int mode) = 0;
  virtual bool SetSurrUpmixEffect(int effect) = 0;
  virtual bool SetQV360LevelerWeights(float weight, unsigned int id) = 0;
  virtual bool SetQV360LevelerLinkMode(int mode) = 0;
  virtual bool SetQV360LinkMode(int mode) = 0;
  virtual void DoProcessFront(float* out, const float* in, unsigned int frames, int stride) = 0;
  virtual void DoProcessCenter(float* out, const float* in, unsigned int frames, int stride) = 0;
  virtual void DoProcessLFE(float* out, const float* in, unsigned int frames, int stride) = 0;
  virtual void DoProcessRear(float* out, const float* in, unsigned int frames, int stride) = 0;
  virtual void DoProcessSides(float* out, const float* in, unsigned int frames, int stride) = 0;

  virtual void SetModulesXFade(int on) = 0;
  virtual bool LockForProcess() = 0;
  virtual bool UnlockForProcess() = 0;
  virtual bool IsThisStreamWorksAsECSource() = 0;
  virtual void SetOfflineProcessing(signed char on) = 0;
  virtual void SetLFXInputChannel(int channels, unsigned int mask) = 0;
  virtual bool SetSurrOutputVolumes(float dB, unsigned int id) = 0;
  virtual bool SetSurrOutputDelays(float ms, unsigned int id) = 0;
  virtual bool SetSurrChannelsMute(int mute, unsigned int id) = 0;
  virtual bool SetNbChannelLFX(int n) = 0;
  virtual bool SetBeforeAndAfterPreset(bool begin) = 0;
  virtual void DoProcessEntry(float* out, const float* in, unsigned int* inBytes, unsigned int* outBytes) = 0;
  virtual bool GetQuorSenseInfo(CQuorSenseInfo& info) = 0;
  virtual void SetFadeFromProcessToMute() = 0;
  virtual void SetFadeFromMuteToProcess() = 0;
  virtual bool GetFadeOnSilentEnable() = 0;
  virtual unsigned int GetNumInputChannels() = 0;
  virtual unsigned int GetNumOutputChannels() = 0;
  virtual void ActivateJK(bool on) = 0;
  virtual bool IsJKActivated() = 0;
};

class CMyFX : public CQuorBaseClass, public CMyFXBase {
 public:
  // Largest range factor (ids 33-36) taken; the volume's scaled gain is held at
  // the user gain's own +20 dB ceiling.
  static constexpr double kMaxRangeFactor = 2.0;
  // Words of the object's own coefficient block.
  struct OwnCoefs {
    double inputFactor;   // 0.5 x the input trim gain
    double balanceLeft;   // balance x output trim x unmuted (stereo frame mode)
    double balanceRight;
  };
  static_assert(sizeof(OwnCoefs) == 24);

  static constexpr unsigned kMeterWords = 117;
  static constexpr unsigned kMinWorkFrames = 1920;
  static constexpr int kBundleCount = 4;

  CMyFX();
  ~CMyFX() override;

  // ---- renderer switch, host hooks, formats (MyFX.cpp) ------------------------
  void ActivateJK(bool on) override;
  bool IsJKActivated() override;
  void SetSystemUtilityAccess(CSystemUtilityAccess* access) override;
  void OnQueueIsEmpty() override;
  bool IsFormatSupported(const ALGFX_AUDIO_FORMAT_tag* format) override;
  bool CompareEqual(const ALGFX_AUDIO_FORMAT_tag* a, const ALGFX_AUDIO_FORMAT_tag* b) override;
  bool SuggestCloserFormat(const ALGFX_AUDIO_FORMAT_tag* in, ALGFX_AUDIO_FORMAT_tag* out) override;
  bool SupportDownmix(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out) override;

  // ---- initialisation (MyFXInit.cpp) ---------------------------------------------
  bool Initialize(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out, unsigned int maxFrames,
                  mInitType initType, int streamType, int streamIndex, int chainType, int meterSpare) override;
  // The stages of Initialize, in the order it runs them.
  void AttachMeterBlock(int streamType, int streamIndex, int meterSpare);
  bool TakeFormats(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out, unsigned int maxFrames);
  bool GrowHeadphoneWork();
  void ChooseChainAndRate(int chainType);
  void InitModules(mInitType initType, int streamType);
  void InitByPassAllFade();

  // ---- double buffering, echo cancel, surround outputs (MyFXBuffering.cpp) ---------
  void PreProcessDoubleBuffer();
  void PostProcessDoubleBuffer();
  void EnableDoubleBufferForAllModules();
  void InitDoubleBufferForAllModules();
  void InitDoubleBufferBundles();
  // e^(10 / bypass-all fade length): the preset fade step.
  float FadeStepFromLength() const;
  // The preset fade's gain as the output has it now (1 when no fade runs).
  float PresetFadeGain() const;
  // Control thread: asks for a preset fade out or in (kPresetFadeOut,
  // kPresetFadeIn); the audio thread starts it at its next block, from the
  // gain the output has then.
  void RequestPresetFade(uint8_t fade);
  // Audio thread, at the start of a block: starts the fades asked for.
  void StartRequestedPresetFade();
  // Control thread: returns once the preset fade-out has reached silence, or
  // when no block has moved it for a while (nothing is playing).
  void WaitForPresetFadeOut();
  bool LockForProcess() override;
  bool UnlockForProcess() override;
  bool IsThisStreamWorksAsECSource() override;
  bool CreateECShardBuffer(mInitType type);
  void SetOfflineProcessing(signed char on) override;
  void SetLFXInputChannel(int channels, unsigned int mask) override;
  bool SetNbChannelLFX(int n) override;
  bool SetSurrOutputVolumes(float dB, unsigned int id) override;
  bool SetSurrOutputDelays(float ms, unsigned int id) override;
  bool SetSurrChannelsMute(int mute, unsigned int id) override;
  bool SetBeforeAndAfterPreset(bool begin) override;
  bool GetQuorSenseInfo(CQuorSenseInfo& info) override;
  // Equaliser bank k: 0, 1 the stereo banks, 2 centre, 3 LFE, 4 rear, 5 sides.
  CPeq* GetEQ(int k);

  // ---- processing paths (audio thread) ----------------------------------------------
  void DoProcessJk_SFX_Block(float* out, const float* in, unsigned int* inBytes);  // MyFXHeadphone.cpp
  void DoProcessStereo_Block(float* out, const float* in, unsigned int* inBytes);  // MyFXStereo.cpp
  void DoProcessMultiChannel(float* out, const float* in, unsigned int* inBytes) override;  // MyFXMulti.cpp
  void DoProcessFront(float* out, const float* in, unsigned int frames, int stride) override;
  void DoProcessCenter(float* out, const float* in, unsigned int frames, int stride) override;
  void DoProcessLFE(float* out, const float* in, unsigned int frames, int stride) override;
  void DoProcessRear(float* out, const float* in, unsigned int frames, int stride) override;
  void DoProcessSides(float* out, const float* in, unsigned int frames, int stride) override;

  // ---- implemented by the host ------------------------------------------------------
  virtual int CheckProcTime() = 0;
  virtual void StartMeasureSection(int section) = 0;
  virtual void StopMeasureSection(int section) = 0;
  void SetModulesXFade(int on) override = 0;

  // ---- parameter dispatch and typed setters (declared in MyFXSetters.inc) -------------
  // The include must declare, with `override`, SetParameter, GetDefaultParameter and
  // every typed setter and getter of CMyFXBase that is not declared above.
#include "MyFXSetters.inc"

  // ---- helpers shared by the paths (MyFXHeadphone.cpp) ----------------------------------
  // The meter words, or null while the meter block is not attached.
  float* MeterData() const { return m_MeterInitialized ? m_MeterIPC.GetData() : nullptr; }
  // One step of the output fades (bypass-all in or out, preset fade in or out):
  // mix -> out = dry x (1 - g) + wet x g; otherwise out = wet x g.
  struct FadeStep {
    bool mix;
    float g;
  };
  FadeStep NextOutputFade();
  // Whether NextOutputFade would move or scale anything (it then returns other
  // than {false, 1}); reads the fade state without stepping it.
  bool OutputFadeRunning() const;
  // One output frame's left/right pair through its gains and a fade step:
  // a mixing step blends the dry input in, any other only scales.
  static void FadeOutputPair(const float* x, float* y, double gl, double gr, FadeStep step) {
    const float dryL = static_cast<float>(static_cast<double>(x[0]) * gl);
    const float dryR = static_cast<float>(static_cast<double>(x[1]) * gr);
    const float wetL = static_cast<float>(static_cast<double>(y[0]) * gl);
    const float wetR = static_cast<float>(static_cast<double>(y[1]) * gr);
    if (step.mix) {
      y[0] = dryL * (1.0f - step.g) + wetL * step.g;
      y[1] = dryR * (1.0f - step.g) + wetR * step.g;
    } else {
      y[0] = wetL * step.g;
      y[1] = wetR * step.g;
    }
  }
  // Words 57, 58 and 89-93 while the volume's excursion or thermal protection is on.
  void ProtectionMeters(kelto::chain::MeterWords& meters, float g);
  OwnCoefs* CurrentOwnCoefs() const { return CurrentCoefs<OwnCoefs>(); }
  OwnCoefs* PrepareOwnCoefs() const { return PrepareCoefs<OwnCoefs>(); }

  // ---- the fold to stereo (MyFXFold.cpp; audio thread) -------------------------------------
  // A stereo listener hears frames the chain leaves in the input's layout
  // folded as the service folds unprocessed sound, under the ceiling the volume
  // stage keeps. PrepareBypassFold sets the ceiling's release for the stream's
  // rate, once per block before FoldForBypass folds a frame into its pair;
  // FoldFramesForBypass does both for a run of frames, into interleaved pairs.
  void PrepareBypassFold();
  void FoldForBypass(const float* x, float* pair);
  void FoldFramesForBypass(float* out, const float* in, unsigned int frames);

  // ===== members, in construction order =================================================
  C2BandXOverSt m_XOver2;
  C4BandXOverSt m_XOver4;
  CQuorBassSt m_QuorBass;
  CQuorHfSt m_QuorHf;
  CQuor3DSt m_Quor3D;
  CPeq m_Peq[6];
  CFiltersSt m_Filters;
  CIVolSt4 m_IVolume;
  CArbitraryEqSt m_ArbitraryEq;
  CMultiBand m_MultiBand;
  CHalfDuplex m_HalfDuplex;
  cKNSOutput m_KNSOutput;
  CQuorExciter m_QuorExciter;
  CNoiseRider m_NoiseRider;
  CQuorVolSurr m_QuorVolSurr;
  CQuorSurrSt m_QuorSurr;
  CMultiTrim m_MultiTrim;
  C2BandXOverSt m_CenterXOver;
  CQuorBassStSingleBand m_CenterBass;
  CPeq m_CenterPeq;
  CQuorHfSt m_CenterHf;
  C2BandXOverSt m_LfeXOver;
  CQuorBassStSingleBand m_LfeBass;
  CPeq m_LfePeq;
  C2BandXOverSt m_RearXOver;
  CQuorBassStSingleBand m_RearBass;
  CPeq m_RearPeq;
  CQuorHfSt m_RearHf;
  C2BandXOverSt m_SidesXOver;
  CQuorBassStSingleBand m_SidesBass;
  CPeq m_SidesPeq;
  CQuorHfSt m_SidesHf;
  CQuorSense m_QuorSense;
  CQuorAmbisnoicsV2 m_Ambisonics;
  CQuorBaseClass m_Bundles[kBundleCount];
  CSharedAudioBuffer m_SharedBuffer;
  CMeterIPC m_MeterIPC;

  // ===== scalar state ==================================================================
  // Fields that a setter writes while blocks run are atomics (relaxed access is
  // enough: each is one independent word, seen by the next frame or block).
  uint8_t m_JKActivated = 0;
  double m_AmbisonicsOnValue = 0.0;  // last value of the renderer switch (id 2040)
  unsigned int m_MaxFrames = 0;
  ALGFX_AUDIO_FORMAT_tag m_InputFormat{};
  ALGFX_AUDIO_FORMAT_tag m_OutputFormat{};
  std::atomic<float> m_SystemVolumeGainA{1.0f};  // echo-cancel reference gains
  std::atomic<float> m_SystemVolumeGainB{1.0f};
  std::atomic<uint8_t> m_ByPassAll{0};
  uint8_t m_RateOutOfRange = 0;
  double m_Balance = 0.0;
  std::atomic<int32_t> m_Unmuted{0};
  std::atomic<double> m_OutputTrim{1.0};
  // Control -> audio thread: trim x unmuted as the headphone path applies
  // it. Under a preset hold it keeps the value from before the hold until
  // the output has faded out (PublishHeadphoneLevel).
  std::atomic<double> m_HeadphoneLevel{0.0};
  void PublishHeadphoneLevel();
  double m_RangeFactorVolume = 1.0;
  double m_RangeFactorBass = 1.0;
  double m_RangeFactorTreble = 1.0;
  double m_RangeFactor3D = 1.0;
  int32_t m_CompatibilityMode = 0;
  // Values kept for the compatibility mode (ids 310, 311, 154, 155, 7, 35, 181+15b)
  // and the last arguments of SetSystemVolume.
  double m_StoredLevelerThreshold = 0.0;
  double m_StoredLevelerMakeup = 0.0;
  double m_StoredLevelerTarget = 0.0;
  double m_StoredLevelerRange = 0.0;
  double m_StoredTrebleEffect = 0.0;
  double m_StoredTrebleRangeFactor = 1.0;
  int32_t m_StoredMultibandOnOff[8] = {};
  double m_StoredSystemVolume = 0.0;
  double m_StoredSystemVolumeOffset = 0.0;
  int8_t m_StoredSystemVolumeFlag = 0;
  // Bypass-all cross-fade.
  float m_ByPassAllFadeLength = 2205.0f;
  float m_ByPassAllFadeLengthInv = 1.0f / 2205.0f;
  float m_ByPassAllUp = 1.0045f;
  float m_ByPassAllDown = 0.99548f;
  std::atomic<float> m_ByPassAllGain{1e-6f};
  std::atomic<float> m_ByPassAllTarget{1.0f};
  std::atomic<uint8_t> m_JustInitialized{1};
  std::atomic<uint8_t> m_Offline{0};
  unsigned int m_StreamIndex = 0;
  std::atomic<unsigned int> m_ECMode{1};  // 0 unsupported, 1 may be the source, 2 ring left alone
  uint8_t m_LockedForProcess = 0;
  std::atomic<uint8_t> m_ECSourcePresent{0};  // another stream holds the echo-cancel marker
  std::atomic<uint8_t> m_IgnoreSystemGainForEC{0};
  // Preset cross-fade. The gains are stepped by the audio thread only; the
  // control thread asks for a fade through the request bits.
  static constexpr uint8_t kPresetFadeOut = 1;
  static constexpr uint8_t kPresetFadeIn = 2;
  static constexpr uint8_t kPresetFadeUnheard = 4;
  float m_PresetFadeStep = 0.0f;
  std::atomic<float> m_PresetFadeOutGain{0.0f};
  std::atomic<float> m_PresetFadeInGain{0.0f};
  std::atomic<uint8_t> m_PresetFadeRequest{0};
  DoubleBufferFlag m_Hold{0};
  DoubleBufferFlag m_Running{0};
  uint8_t m_MeterInitialized = 0;
  std::atomic<unsigned int> m_ChainType{0};
  unsigned int m_RateReduction = 1;
  float* m_pHeadphoneWork = nullptr;
  unsigned int m_HeadphoneWorkSize = kMinWorkFrames * 6;
  std::atomic<uint8_t> m_HeadphoneUpmix{0};  // id 2450
  // The fold's ceiling (MyFXFold.cpp): its gain reduction (1 - gain) and
  // per-frame release factor. Audio thread only.
  float m_BypassFoldReduction = 0.0f;
  float m_BypassFoldRelease = 0.0f;
  // Frames of interleaved stereo that the renderer left at the start of the
  // output by the last DoProcessMultiChannel block (0: the block keeps its
  // channel layout). Audio thread only.
  unsigned int m_MultiRenderedFrames = 0;
  // What the stereo path reports for the speaker protection: the per-channel
  // excursion gain (words 57, 58 x input gain) and the thermal gain (word 93).
  // Ids 2050 and 2058 set them back to 1.0.
  std::atomic<float> m_ProtectionGain[2] = {1.0f, 1.0f};
  std::atomic<float> m_ThermalGain{1.0f};
  std::atomic<unsigned int> m_LFXInputChannels{0};
  std::atomic<unsigned int> m_LFXChannelMask{0};
  std::atomic<unsigned int> m_LFXChannelCount{0};

 private:
  // ---- stages of the processing paths (audio thread), each in the order its path
  // runs them. Like the paths they never allocate, lock, log or wait.
  // Stereo (MyFXStereo.cpp).
  void AnalyseStereoContent(const float* in, unsigned int frames, kelto::chain::MeterWords& meters);
  void StereoPassThrough(float* out, const float* in, unsigned int frames, kelto::chain::MeterWords& meters);
  bool RunStereoSections(float* out, const float* in, unsigned int frames, double f, float g,
                         kelto::chain::MeterWords& meters);
  void StereoInputStage(float* out, const float* in, unsigned int frames, double f);
  void StereoBassAnd3DStage(float* out, unsigned int frames);
  void StereoTrebleStage(float* out, unsigned int frames);
  void StereoEqStage(CPeq& eq, float* out, unsigned int frames);
  void StereoArbitraryEqStage(float* out, unsigned int frames);
  void StereoExciterStage(float* out, unsigned int frames);
  void StereoDynamicsStage(float* out, unsigned int frames, float g, kelto::chain::MeterWords& meters);
  void StereoFrameModeEqAndVolume(float* out, const float* in, unsigned int frames, double f, float g,
                                  kelto::chain::MeterWords& meters);
  void StereoFrameModeOutput(float* out, const float* in, unsigned int frames, const OwnCoefs* own, float g,
                             kelto::chain::MeterWords& meters);
  void FeedEchoCancelRing(float* out, unsigned int frames, unsigned int bytes, float echoA, float echoB);
  // Headphone (MyFXHeadphone.cpp).
  void HeadphonePassThrough(float* out, const float* in, unsigned int frames, kelto::chain::MeterWords& meters);
  void MeterHeadphoneInput(const float* in, unsigned int frames, float g, kelto::chain::MeterWords& meters);
  void UpmixHeadphoneInput(const float* in, unsigned int frames, double f, float g,
                           kelto::chain::MeterWords& meters);
  void ScaleHeadphoneInput(const float* in, unsigned int frames, double f);
  void RenderHeadphoneBlock(float* out, unsigned int frames, kelto::chain::MeterWords& meters);
  void HeadphoneEqAndVolume(float* out, unsigned int frames);
  void HeadphoneOutput(float* out, const float* in, unsigned int frames, kelto::chain::MeterWords& meters);
  // Surround (MyFXMulti.cpp).
  void MultiPassThrough(float* out, const float* in, unsigned int frames, kelto::chain::MeterWords& meters);
  void UpmixOrCopyMulti(float* out, const float* in, unsigned int frames);
  void MeterMultiInput(const float* in, unsigned int frames, float g, kelto::chain::MeterWords& meters);
  void RunChannelGroups(float* out, unsigned int frames);
  void MultiVolumeAndTrim(float* out, unsigned int frames);
  void MultiOutputFades(float* out, const float* in, unsigned int frames);
  void RenderMultiBlock(float* out, unsigned int frames, kelto::chain::MeterWords& meters);
  void FadeRenderedMultiBlock(float* out, const float* in, unsigned int frames);
  void MeterMultiOutput(const float* out, unsigned int frames, kelto::chain::MeterWords& meters);
};
