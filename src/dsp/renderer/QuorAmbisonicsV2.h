// CQuorAmbisnoicsV2: the effect chain's wrapper around the binaural renderer. It owns one renderer (through the Ambisonics C interface),
// attaches the head-pose block "JkAPOSharedMemoryName", gives the renderer the
// current pose each block, and translates the chain's setters into renderer
// parameters.
//
// Blocks are interleaved: m_nNumSamples frames of m_nNumInChans inputs in,
// m_nNumSamples frames of m_nNumOutChans outputs out (the binaural pair in
// channels 0 and 1, the others silent). Bypass folds the inputs down to stereo
// (StereoFoldDown.h) with a cross-fade of the base class's 5 ms time constant.
//
// Thread contract
// - Effect chain's control thread (one at a time): the constructor, Init, the
//   setters, the calibration calls and the read-outs. Renderer setters hand
//   their coefficients over through the renderer's own two banks and may wait
//   until the running block ends; under the chain's preset hold they only
//   collect, and the chain's hand-over of this module at the hold's end
//   passes them on. Init and the destructor are set-up calls: no audio block
//   may run meanwhile.
// - Audio thread: PreProcess, the kernels process / processByPass (through
//   m_Kernels) and PostProcess, one block each, in that order, after the
//   chain's switch of the base class. They never allocate, lock or wait.
// - The head-pose block is shared with other processes without a lock: the
//   audio thread copies live[0..7] once per block; the renderer validates the
//   copy (a unit quaternion, every field finite) and writes calibrations back
//   into the block's calibration record.
#pragma once

#include "Ambisonics.h"
#include "JkSharedMemory.h"
#include "QuorBaseClass.h"
#include "platform.h"

#include <cstdint>

class CQuorAmbisnoicsV2 : public CQuorBaseClass {
 public:
  // The dry block bounds the frames one cross-fade pass holds; the kernel
  // runs longer blocks in pieces of this size.
  static constexpr int kMaxDryFrames = 1920;

  using Kernel = void (CQuorAmbisnoicsV2::*)(float* in, float* out);

  CQuorAmbisnoicsV2();
  ~CQuorAmbisnoicsV2() override;

  // ---- set-up (control thread, no block running) ---------------------------
  void Init(float sampleRate, int numIn, int numOut, mInitType type);

  // ---- setters (control thread) --------------------------------------------
  void SetPresetIndex(int preset);
  void SetByPassValue(int bypass);
  void SetNumSamplesPerBuffer(int frames);
  void SetNumInChans(int n);
  void SetNumOutChans(int n);
  void SetInputChannelMute(int channel, int mute);
  void SetSurroundInputChannelMute(int channel, int mute);
  void CalibSensor();
  void CalibSensorFromSharedMemory();
  float GetUpdateRate();
  void GetHeadTrackingMeters(HeadTrackingData_t* out);
  void SetSensorType(int type);
  void SetGain(float dB);
  void SetHeadCircumference(float cm);
  void SetInterauralArc(float cm);
  void SetStereoDistanceOffset(float value);
  void SetReflectionsGain(float value);
  void SetDownmixBypass(float value);
  void SetRoomYawOffset(float degrees);
  void SetCenterReflectionTrim(float value);

  // The end of every hand-over of this module (control thread); it also
  // hands over the renderer's own settings that a preset hold kept back.
  void CopyCoefsFromCurrentToPrepareBuffer() override;

  // ---- audio thread ----------------------------------------------------------
  // Kernel 0: renders one block.
  void process(float* in, float* out);
  // Kernel 1: the dry stereo fold-down of one block.
  void processByPass(float* in, float* out) override;
  // Block-wide cross-fade around the kernel (dry block, then the mix).
  void PreProcess(float* in, float* out) override;
  void PostProcess(float* in, float* out) override;
  // Runs kernel table entry `mode` (0 when out of range).
  void RunKernel(uint32_t mode, float* in, float* out);

  // ---- read-outs for the owner and tests --------------------------------------
  AMBISONICS_HANDLE RendererHandle() const { return m_hRenderer; }
  bool IsSharedMemoryOpen() const { return m_bSharedMemoryOpen != 0; }
  JkSharedMemoryData_t* SharedData() const { return m_pSharedData; }
  const HeadTrackingData_t& HeadData() const { return m_HeadData; }

  int m_nNumInChans = 2;
  int m_nNumOutChans = 2;
  int m_nNumSamples = 0;
  float m_fDryBlock[2 * kMaxDryFrames] = {};
  AMBISONICS_HANDLE m_hRenderer = nullptr;
  CSharedBlock m_SharedMemory;
  std::uint8_t m_bSharedMemoryOpen = 0;
  JkSharedMemoryData_t* m_pSharedData = nullptr;
  // Starts as the identity pose, which the renderer does not count as new.
  HeadTrackingData_t m_HeadData = {{0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
  Kernel m_Kernels[2];

 private:
  // Dry fold-down of `frames` frames into `dst` with the given stride (2 for
  // the dry block, the output count for the output).
  void foldDown(const float* in, int frames, float* dst, int dstStride) const;
  // The base's cross-fade applied to `frames` output frames against `dry`.
  void crossFade(float* out, const float* dry, int frames);
  // Copies live[0..7] of the head-pose block into m_HeadData.
  void readLivePose();
  // Detaches the head-pose block (the renderer stops writing into it first).
  void detachSharedMemory();
  bool rendererCanRun() const;
  // The renderer hands its settings to the audio thread itself. While the
  // chain holds a preset, it keeps them back instead, until this module is
  // handed over at the hold's end (after the chain's output has faded out).
  void followChainHold();
  void setRendererParam(int index, float value);

  // The format the renderer was last given.
  int m_nRendererRate = 0;
  int m_nRendererIn = 0;
  int m_nRendererOut = 0;
};
