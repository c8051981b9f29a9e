// CAmbisonicsV2: the head-tracked binaural room renderer.
//
// Up to eight input channels become virtual loudspeakers in a parametric room;
// together with image-source reflections they form 32 source lanes that are
// delayed, shadowed and filtered per ear for the listener's head pose.
//
// Thread contract
// - Control thread (one at a time): Init, the setters (SetParam,
//   SetPresetIndex, the mute, calibration, fade, bypass and format calls) and
//   the read-outs. Setters write the prepare bank only and then publish it
//   (SwitchCoefs): while a block is running they wait in 1 ms steps until the
//   audio thread has taken the bank, which it does at the start of its next
//   block; with no block running they return at once. While the publication
//   is held (HoldPublication) they only write the prepare bank.
// - Audio thread: ProcessAudio (with renderFrames, clearPoisonedStates,
//   smoothHeadPose and the publish* calls), ProcessHeadDataOnly, the
//   smooth-bypass path,
//   updateLaneFilters (per-block lane filters into m_pLaneFilters) and the
//   double-buffer operations PreProcessDoubleBuffer, SwitchCoefs_NoSync and
//   PostProcessDoubleBuffer. It reads only the current bank (with its row of
//   lane gains) and m_States and never allocates, locks or sleeps.
// - The design primitives and update operations (updateAlg and the narrower
//   updates, the room geometry) run on the control thread and write only the
//   prepare bank, its row of lane gains and control-side members.
// - Hand-over: the bank indices and the processing flag are std::atomic. A
//   setter's writes to the prepare bank happen-before the audio thread's reads
//   of it (release by the publishing store, acquire by the block start); the
//   audio thread's reads of the old bank happen-before the setter overwrites
//   it. The processing flag and the pending index use sequentially consistent
//   order because each side stores one and then loads the other.
// - Toggles (room, pose transition, calibration restart) are edge-triggered:
//   the control side flips a toggle only when it still matches what the audio
//   thread last saw (an atomic in m_States), so two requests between blocks
//   count as one; the audio thread reacts once per change.
// - Poses that the audio thread keeps (the pose ring, m_AutoCalibState,
//   m_SmoothedHeadState) are its own; control calls read the copies it
//   publishes through sequence counters (m_Published*), so a reader always
//   gets one whole pose.
#pragma once

#include "Ambisonics.h"
#include "AmbisonicsV2Presets.h"
#include "HeadTracking.h"
#include "SeqLockedFloats.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr int kAmbiMaxInputs = 8;
inline constexpr int kAmbiNumLanes = 32;
inline constexpr int kAmbiHistoryLength = 32768;
inline constexpr int kAmbiDispersionLength = 8192;
inline constexpr int kAmbiDispersionStages = 8;
inline constexpr int kAmbiPoseRingSize = 256;
inline constexpr int kAmbiCalibrationWindow = 32;
inline constexpr int kAmbiUpdateWindow = 32;
inline constexpr int kAmbiMaxSmoothBypassFrames = 1920;
inline constexpr int kAmbiNumRooms = 55;
inline constexpr int kAmbiNumSensorTypes = 3;
inline constexpr int kAmbiNoDataFreeze = 2048;
// Range of the output gain (parameter 3) and of the channel-group gains (135 to
// 138, 234): the presets use -8 to +6 dB; beyond +20 dB noise peaks reach
// clipping many times over and far beyond it overflow.
inline constexpr double kAmbiMinOutputGainDb = -96.0;
inline constexpr double kAmbiMaxOutputGainDb = 20.0;
// The gain of the dry and downmix paths (parameter 245) is an output gain too
// and has the same range: 800 dB of it overflows to infinity.
// Range of the air absorption (parameter 103, dB per metre of path): the
// presets lose 0.22 to 1 dB per metre; a positive value would raise the far
// reflections above the direct sound, and beyond a few dB per metre the lane
// gains overflow and every lane, the direct ones too, falls silent.
inline constexpr float kAmbiMinAirAbsorptionDbPerM = -20.0f;
inline constexpr float kAmbiMaxAirAbsorptionDbPerM = 0.0f;
// Range of the walls' low and high shelf gains (parameters 123 and 122): the
// presets cut 2 to 5 dB. A reflection passes its wall's shelves once per order,
// so a boost multiplies up the reflection chain: +100 dB gives peaks in the
// thousands.
inline constexpr float kAmbiMinWallShelfGainDb = -60.0f;
inline constexpr float kAmbiMaxWallShelfGainDb = 6.0f;
// Range of the scale of the head shadow's zero (parameter 174): the presets
// use 1. The zero lifts the shadowed ear's high end in proportion to the
// scale, without limit: +-FLT_MAX makes every output sample infinite.
inline constexpr float kAmbiMinShadowZeroScale = 0.0f;
inline constexpr float kAmbiMaxShadowZeroScale = 2.0f;
// Range of the head shadow's alpha at the far ear (parameter 11): at 2 the ear
// is not shadowed at all; above it the "shadow" becomes a boost that grows with
// the value, below 0 it turns the ear's high end over.
inline constexpr float kAmbiMinShadowAlpha = 0.0f;
inline constexpr float kAmbiMaxShadowAlpha = 2.0f;
// Largest coefficient of a dispersion all-pass stage: at 1 the stage stops
// being an all-pass and its loop no longer decays.
inline constexpr double kAmbiMaxDispersionGain = 0.99;

// Biquad of the coefficient bank, H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
template <typename T>
struct cBQCoefs {
  T b2, b1, b0, a2, a1;
};
// First-order section (b0 + b1 z^-1) / (a0 + a1 z^-1).
template <typename T>
struct cO1Coefs {
  T b0, b1, a0, a1;
};
// Double-precision design record; w is the angular frequency of the design.
struct BIQUAD {
  double b0, b1, b2, a1, a2, w;
};

struct sLaneFilters;  // AmbisonicsV2Lanes.h

// Interleaved positions of L, R, C, LFE, Ls, Rs, Lb, Rb in that order.
struct MULTICHANNEL_INDICES {
  int index[8];
};
enum AmbiChannelRole { kRoleL = 0, kRoleR, kRoleC, kRoleLFE, kRoleLs, kRoleRs, kRoleLb, kRoleRb };

template <typename T>
struct cDispersionStage {
  T stageGain;
  T cosRot;
  T sinRot;
  int stageDelay;  // samples
};

template <typename T>
struct cSmoothingPair {
  T coef;
  T oneMinusCoef;
};

// Everything the audio thread needs, double-buffered (m_Coefs[2]).
template <typename T>
struct cCoefs {
  int numInputs;
  int numOutputs;

  // Output stage and fades.
  int bypassValue;
  T outputGainTarget;  // 10^(p3/20)
  T bypassGain;        // 10^(p245/20)
  int fadeMode;        // 0 immediate, 1 fade in, 2 fade out
  int fadeToggle;
  cSmoothingPair<T> smoothing[3];
  T polarity;
  int downmixBypass;
  int routeRightToThird;

  // Head tracking.
  T sampleRate;
  int headTrackingMode;
  int sensorType;
  T zeroPose[7];
  T calibPose[7];
  CQuaternion sensorOrientation;
  int rotationOn;
  int positionScale;
  T transitionTime;   // seconds
  int rawPoseMode;
  T transitionAngle;  // radians per block
  int poseToggle;
  int calibToggle;
  T autoCalibRate;    // radians per second
  int updateInterval;  // samples between filter updates during a transition
  T timeOrigin;       // ms

  // Room lanes.
  int laneType[kAmbiNumLanes];
  int laneInput[kAmbiNumLanes];
  T laneDistance[kAmbiNumLanes];
  T laneLateral[kAmbiNumLanes];
  T lanePolar[kAmbiNumLanes];
  T laneExtraDistance[kAmbiNumLanes];
  int directLane[kAmbiMaxInputs];
  T directDistance[kAmbiMaxInputs];
  T nearestDirectDistance;
  T offsetAngles[3];
  T listenerOffset[3];
  int roomToggle;
  T distanceOffset;      // p5
  int offsetAllLanes;    // (int)p98
  T airAbsorption;       // p103, dB per metre
  T maxDelayStep;        // samples per sample
  int delaySmoothing;

  // Inputs.
  int channelIndex[kAmbiMaxInputs];
  T channelGain[kAmbiMaxInputs];
  T channelNorm[kAmbiMaxInputs];
  T centreTrim;
  T lfeTrim;

  // Fixed filters.
  int wallFilterType;
  cBQCoefs<T> wallBiquad;
  cO1Coefs<T> wallFirstOrder[3];
  cBQCoefs<T> feedLowPass;
  cBQCoefs<T> lfeLowPass;
  cBQCoefs<T> speakerShelf;
  cBQCoefs<T> speakerHighPass;
  cBQCoefs<T> levelNormShelves;
  cBQCoefs<T> eqCompensation[12];
  int eqCompensationOn;    // (int)p89
  int eqCompensationMode;  // (int)p91

  // Head model.
  T headDelay;
  T headCornerRate;
  T shadowAlphaHalf;
  T shadowAngleScale;
  T headRadius;
  T earAngle;
  T earTilt;
  T shadowZeroDelay;
  T leftEar[3];
  T rightEar[3];
  T shadowB0Norm;
  T shadowPole;
  T warpedPeriod;
  T shadowNorm;

  // Pinna.
  int pinnaOn;
  T pinnaAmount;
  int lightMode;
  int lightModeReserved[2];
  T bilinearK;
  T bilinearK2;

  // Dispersion.
  int dispersionOn;
  int dispersionStages;
  int dispersionReadBack;  // (int)p28
  cDispersionStage<T> dispersionStage[kAmbiDispersionStages];

  // Copies of parameters whose consumers read them from the bank.
  T param66Gain;  // 10^(p66/20)
  T param182;
  int param24, param26, param69, param70, param84, param93, param120, param124, param144, param167, param168,
      param194;

  // The wall, ear-section and compensation coefficients in the layouts the
  // block kernels read, packed from the fields above when the bank is
  // published (PackKernelCoefs), so a block does not redo it.
  alignas(32) float kernelWalls[8][3][4];  // see sWallKernelArgs::coefs
  double kernelEarSections[3][5];          // see sEarKernelArgs::sectionCoefs
  alignas(32) double kernelEq[5][12];      // see sEqKernelArgs::coefs
};

// Fills the bank's kernel layouts from its filter fields.
void PackKernelCoefs(cCoefs<float>& bank);

// Processing state of the audio thread.
template <typename T>
struct sStates {
  cHeadTrackingStatesQuat<T> m_HeadState;
  cHeadTrackingStatesQuat<T> m_LastHeadState;
  cHeadTrackingStatesQuat<T> m_SmoothedHeadState;
  int m_UpdateWindow[kAmbiUpdateWindow];
  int m_nWindowIdx;
  int m_nWindowUpdateCount;
  std::atomic<T> m_fTrackerUpdateRate;  // read by control calls
  int m_nNoDataCount;
  cHeadTrackingStatesQuat<int> m_TransitionFlags;
  int m_bStepTransition;
  int m_bTimedTransition;
  T m_fTransitionFraction;
  std::atomic<int> m_nSeenPoseToggle;   // compared by control calls
  int m_nSeenTrackingOn;
  std::atomic<int> m_nSeenCalibToggle;  // compared by control calls
  cHeadTrackingStatesQuat<T> m_AutoCalibState;
  // The head's slow running mean that the auto-calibration follows: two
  // cascaded averages (the second is the one followed), valid once
  // m_bAutoCalibMeanSet is 1; a restart of the auto-calibration clears it.
  cHeadTrackingStatesQuat<T> m_AutoCalibMean[2];
  int m_bAutoCalibMeanSet;
  int m_bSmoothingStarted;
  // 0 until a valid live record has been taken since the last state reset:
  // until then there is no head to follow and the image rests at the calibration.
  int m_bPoseTaken;

  int m_nHistoryWriteIdx;
  int m_nDispersionWriteIdx;
  T m_fLaneDelay[kAmbiNumLanes][2];
  int m_nRoomToggleCopy;
  int m_nFilterSlot[2][7];
  int m_nSamplesSinceUpdate;
  T m_fOutputGain;
  int m_nFadeModeInForce;
  int m_nSeenFadeToggle;
};

class CAmbisonicsV2 {
 public:
  CAmbisonicsV2();
  ~CAmbisonicsV2();
  CAmbisonicsV2(const CAmbisonicsV2&) = delete;
  CAmbisonicsV2& operator=(const CAmbisonicsV2&) = delete;

  // False when a heap block could not be allocated; such an object must only
  // be destroyed.
  bool IsAllocated() const { return m_bAllocated; }

  // ---- lifecycle (control thread) ---------------------------------------
  void Init(int sampleRate, int numIn, int numOut);
  void InitStatesOnly();
  void SetSampleRate(int sampleRate);
  void SetNumInChans(int numIn);
  void SetNumOutChans(int numOut);
  void SetInputStem(const MULTICHANNEL_INDICES* indices);

  // ---- double buffer ----------------------------------------------------
  void PendCoefs();
  void SwitchCoefs();  // control thread: publish and wait for the hand-over
  // While held, SwitchCoefs publishes nothing: the setters' changes collect in
  // the prepare bank and blocks keep rendering with the bank in force.
  // Releasing the hold publishes what collected, in one hand-over.
  void HoldPublication(bool hold);
  void CopyCoefsFromCurrentToPrepareBuffer();
  void PreProcessDoubleBuffer();  // audio thread, block start
  void SwitchCoefs_NoSync();      // audio thread
  void PostProcessDoubleBuffer();  // audio thread, block end
  void InitDoubleBufferStates();
  // Replaces the 1 ms sleep of SwitchCoefs (tests drive the hand-over with it).
  void SetPublishWaitFunction(void (*wait)(void* context), void* context);

  // ---- parameters (control thread) --------------------------------------
  void SetParam(int index, float value);
  float GetParam(int index) const;
  // Refreshes what parameter `index` feeds in the prepare bank; publishes
  // nothing.
  void updateParam(int index);
  void SetPresetIndex(int preset);
  // A preset load that keeps the parameters listed in `kept` (at most
  // AMBISONICS_NUM_PARAMS entries are read): their values are read first,
  // the preset is loaded, then each is set again in list order, all in the
  // prepare bank, and the result is published once. A preset outside 0..6
  // loads nothing, but the kept parameters are still set again (for the
  // sensor type that restarts the calibration).
  void SetPresetIndexKeeping(int preset, const int* kept, int count);
  void InputChannelMute(int channel, int mute);
  void SurroundInputChannelMute(int channel, int mute);
  void SetAutoCalibrationOnOff(bool on);
  void SetRoomChangeFlag(bool flag);
  void UpdateAutoCalibParams();
  void CalibrateSensor();
  void CalibrateSensorSmooth();

  // ---- processing (audio thread) ----------------------------------------
  void ProcessAudio(const float* in, float* out, int frames, float* headData);
  void ProcessAudioSmoothBypass(const float* in, float* out, int frames, float* headData);
  void ProcessHeadDataOnly(float* headData);
  // The per-block head-pose step: intake, update rate, auto-calibration,
  // relative pose and smoothing. Runs inside a block (after the bank switch).
  void updateHeadPose(int frames, const HeadTrackingData_t* live);
  // One smoothing step of m_SmoothedHeadState towards m_TargetHeadState (the
  // step of updateHeadPose, repeated by the mid-block updates).
  void smoothHeadPose();

  // ---- bypass, fades, calibration and read-outs (control thread) --------
  void SetByPassValue(int bypass);
  void FadeIn();
  void FadeOut();
  void SetCalibrationData(const HeadTrackingData_t* data);
  void GetCalibrationData(HeadTrackingData_t* out) const;
  void AutoWriteCalibrationDataToSharedMem(HeadTrackingData_t* target, bool enable);
  void WriteCalibDataToSharedMemory(const cHeadTrackingStatesQuat<float>& pose);
  float GetTrackerUpdateRate() const;
  void GetHeadTrackingMeters(HeadTrackingData_t* out) const;

  // ---- calibration and sensor orientation -------------------------------
  void SetOrComputeCalibrationData(const HeadTrackingData_t* data, bool compute);
  // SetOrComputeCalibrationData without the publication: false when the
  // record was refused or no calibration could be computed.
  bool applyCalibrationData(const HeadTrackingData_t* data, bool compute);
  bool calibZeroPosition();
  void setCalibParamToZeroPosition();
  void updateCalibCoefs();
  void updateCalibrationBuffer(const cHeadTrackingStatesQuat<float>& pose);
  void SelectSensorOrientation(int index, bool keepCalibration);

  // ---- geometry helpers (touch no object state) -------------------------
  static void InterauralCart2Sph(POSITION in, POSITION_POL& out);
  static void InterauralSph2Cart(POSITION_POL in, POSITION& out);
  static void KU100Cart2Sph(POSITION in, POSITION_POL& out);
  static void KU100Sph2Cart(POSITION_POL in, POSITION& out);
  static void Rotate3DObjectInOrder(POSITION in, POSITION& out, ROTATION_TRIGS t, int order);
  static void Rotate3DObjectQuaternion(POSITION in, POSITION& out, CQuaternion q);
  static void InverseRotation(int order, int& inverse);
  static double MyMod(double x, double y);
  static float computeSTDYaw(const cHeadTrackingCoefs<float>* a, int n);
  static float computeSTDQuatW(const cHeadTrackingCoefsQuat<float>* a, int n);

  // ---- full coefficient update and its steps (control thread) ------------
  void updateAlg();
  void updateOffsets();
  void updateWallFilters();
  void updateSpeakerEQFilters();
  void updateEQCompensationCoefs();
  void updateLfeLowPass();
  void updatePhysicalParams();
  void updateChannelGainCoefs();
  void computeAndSetAllMultiChannelDispersionCoefs();
  void updateReflectiveSurroundGainsAndNorms();
  void updateBilinearConstants();
  void updatePhaseInverter();
  void updateNonLinearGainCoefs();
  void UpdateGainSmoothCoefs();
  void SetJkLightCoefs();
  void UpdateInputChannelIndicesCoefs();
  void loadRoomFromSpatialConfig();
  void updateDirectIndices();
  void doPositionLimiting();
  void AdjustStereoAngleAndDistance();
  void ScaleAllDistances();
  void ShiftAndRotateRoom();
  void updateDirectSourceCoefs();
  void updateTables();
  // Radius of the circle around a 16-vertex room outline (vertices 1..15).
  float calculateBoundingCircleRadius(const float (*vertices)[3]);
  // The mute parameter of an input channel, or -1.
  int MapParamSpeakerMuteFromChannelIndex(int channel);

  // ---- filter design primitives (control thread) --------------------------
  // All design in double precision into a BIQUAD, then round into the bank's
  // single-precision record; f and fs in Hz, "Db" gains in decibels, design
  // frequencies capped just below fs/2. They read nothing of the object except
  // updateGainNormalizationBiquad.
  static void convertBiquadToCoefs(const BIQUAD* in, cBQCoefs<float>* out);
  static void updatePassThruBiquad(BIQUAD* in, cBQCoefs<float>* out);
  static void updateButterworth(bool highPass, BIQUAD* bq, cBQCoefs<float>* c, double f, int fs, bool on);
  static void updateButterworthFirstOrder(cO1Coefs<float>* c, double f, int fs, bool on);
  static void updateShelvesSecondOrder(BIQUAD* bq, cBQCoefs<float>* c, double fLow, double gLowDb, double fHigh,
                                       double gHighDb, int fs, bool lowOn, bool highOn);
  static void Shelv(int mode, int type, double f, double gDb, BIQUAD* bq, int fs);
  static void AnalogShelv(int type, double f, double gDb, double Q, BIQUAD* bq, int fs);
  static void updateEMOShelf(bool high, BIQUAD* bq, cBQCoefs<float>* c, double f, double gDb, double Q, int fs,
                             bool on);
  static void AnalogBell(double f, double gDb, double Q, int cutMode, BIQUAD* bq, int fs);
  static void updateEMOFilter(int kind, int shelfType, cBQCoefs<float>* c, double f, double gDb, double Q, int fs,
                              bool on);
  static void GetSFilterSymmetric(double w0, double Q, double gLow, double gMid, double gHigh, double* num,
                                  double* den);
  static void updateBiquadFromSFilter(cBQCoefs<float>* c, double f0, double Q, double gLowDb, double gMidDb,
                                      double gHighDb, int fs, float fWarp, bool on);
  static void updateBiquadWithFactor(cBQCoefs<float>* c, double f0, double Q, double gLowDb, double gMidDb,
                                     double gHighDb, int fs, float fWarp, bool on, float k);
  static void updateBiquadAnalogGainsDynamicWarp(cBQCoefs<float>* c, double f0, double Q, double gLow, double gMid,
                                                 double gHigh, double outGain, int fs, bool on);
  // Level-normalisation shelf pair of the wall-filtered reflections, from the
  // prepare bank's lane types and gains.
  void updateGainNormalizationBiquad(cBQCoefs<float>* c, int fs);

  // The compensation table set a rate's design starts from: the rate's own
  // fitted set when the table holds all of it, else the 44.1 kHz set.
  static int EQCompensationSetIndex(int fs);
  // The 44.1 kHz sections re-fitted so that at fs they sound as they do at
  // 44.1 kHz (computed once per rate for the process and kept).
  // Lane filters of the current bank for the pose in m_States (audio thread).
  void updateLaneFilters();

  // ---- parameter indices as the model uses them --------------------------
  // Sensor type (p9) as an index into m_ZeroPosition.
  int sensorTypeIndex() const;
  // Room (p92) as an index into the room table.
  int roomIndex() const;

  // ---- data --------------------------------------------------------------
  // Public: the computations that fill the banks live in several sources and
  // read each other's results; the thread contract above says who writes what.
  // coefficient banks (zeroed so that filters a design leaves alone start flat)
  cCoefs<float> m_Coefs[2] = {};
  // audio-thread state
  sStates<float> m_States;
  // the bank setters write; re-derived by every setter
  cCoefs<float>* m_pCoefs = nullptr;

  int m_bOwnsBuffers = 0;
  // parameter vector
  float m_fParams[AMBISONICS_NUM_PARAMS] = {};
  // configuration
  int m_nPresetIndex = 3;
  int m_nSampleRate = 48000;
  int m_nNumInChans = 2;
  int m_nNumOutChans = 2;
  MULTICHANNEL_INDICES m_InputIndices{{0, 1, 2, 3, 4, 5, 6, 7}};
  std::uint8_t m_bHeadDataOnly = 0;
  // lane tables of the room
  float m_fLaneDistance[kAmbiNumLanes] = {};
  float m_fLaneLateral[kAmbiNumLanes] = {};
  float m_fLanePolar[kAmbiNumLanes] = {};
  int m_nDirectLane[kAmbiMaxInputs] = {};
  // per-lane gains, one 32-float side block per bank
  float* m_pLaneGains = nullptr;
  // room and calibration state
  float m_fRoomRadius = 0.0f;
  std::uint8_t m_bRoomToggle = 0;
  std::uint8_t m_bPoseToggle = 0;
  std::uint8_t m_bCalibToggle = 0;
  cHeadTrackingStatesQuat<float> m_ZeroPosition[kAmbiNumSensorTypes] = {};
  HeadTrackingData_t* m_pSharedCalibration = nullptr;
  std::uint8_t m_bAutoWriteCalibration = 0;
  std::uint8_t m_bCalibrationValid = 0;
  cHeadTrackingCoefsQuat<float> m_PoseRing[kAmbiPoseRingSize] = {};
  int m_nPoseRingIdx = 0;
  std::uint8_t m_bPoseRingFilled = 0;
  // What control calls read of the audio thread's poses: the smoothed pose,
  // the auto-calibration pose (7 floats each, PoseToArray order) and the
  // calibration window (its poses newest first, then 1 when the ring has
  // filled it).
  CSeqLockedFloats<7> m_PublishedHeadPose;
  CSeqLockedFloats<7> m_PublishedAutoCalib;
  // The last kAmbiCalibrationWindow poses as a ring (pose ring index modulo
  // the window), then the filled flag and the newest pose's ring index.
  CSeqLockedFloats<7 * kAmbiCalibrationWindow + 2> m_PublishedCalibWindow;
  void publishHeadPose();
  void publishAutoCalib();
  void publishCalibWindow();
  void publishNewestCalibPose();

  std::uint8_t m_bFadeToggle = 0;
  // timing
  float m_fTimeScale = 1.0f;
  float m_fInitUptimeMs = 0.0f;
  // heap blocks (zeroed by Init and InitStatesOnly)
  float* m_pShadowStates = nullptr;    // 512 B
  float* m_pPinnaStates8 = nullptr;    // 768 B
  float* m_pPinnaStates32 = nullptr;   // 3072 B
  float* m_pWallStates = nullptr;      // 384 B
  float* m_pHistory = nullptr;         // 8 rows of 32768 floats
  double* m_pDispersionLines = nullptr;  // 16 rows of 8192 doubles
  double* m_pDoubleStates = nullptr;   // 40 doubles
  float* m_pReflectionFeed = nullptr;  // 2 rows of 32768 floats, then a silent row
  double* m_pEqPipeIn = nullptr;       // 12 doubles per ear
  double* m_pEqPipeStates = nullptr;   // 384 B per ear
  sLaneFilters* m_pLaneFilters = nullptr;  // per-block lane filters (audio thread)
  // double buffer
  std::atomic<std::uint8_t> m_bProcessing{0};
  std::atomic<int> m_nCurrentBank{0};
  std::atomic<int> m_nPrepareBank{0};
  std::atomic<int> m_nPendingBank{0};
  // dry downmix of one block for the smooth-bypass path
  float m_fDryScratch[2 * kAmbiMaxSmoothBypassFrames] = {};
  // smooth-bypass cross-fade (fields SetByPassValue writes are atomic)
  std::atomic<std::uint8_t> m_bBypassed{0};
  std::atomic<std::uint8_t> m_bXfadeActive{0};
  float m_fXfadeGain = 1.0f;
  std::atomic<float> m_fXfadeStep{1.0f};
  float m_fXfadeStepDown = 1.0f;
  float m_fXfadeStepUp = 1.0f;
  // Set by the smooth-bypass path for the block it runs: the cross-fade
  // replaces the bank's own bypass. Audio thread only.
  std::uint8_t m_bSmoothBypassBlock = 0;
  // The pose the smoothing moves towards in the running block (relative to the
  // calibration); the mid-block filter updates smooth towards it again. Audio
  // thread only.
  cHeadTrackingStatesQuat<float> m_TargetHeadState = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

  // Room geometry.
  float m_fLaneDistanceAdj[kAmbiNumLanes] = {};
  float m_fDirectDistance[kAmbiMaxInputs] = {};
  float m_fReflectionGain = 1.0f;
  int m_nActiveLanes = kAmbiNumLanes;
  float m_fNormTarget = 0.8913f;
  float m_fLaneNorm = 1.0f;
  float m_fOffsetAngles[3] = {};
  float m_fListenerOffset[3] = {};
  cHeadTrackingStatesQuat<float> m_OffsetState = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

  // Coefficient design.
  float m_ChannelGain[kAmbiMaxInputs] = {};
  float m_LeftEar[3] = {};
  float m_RightEar[3] = {};
  double m_DispersionDelayMs[kAmbiDispersionStages] = {};
  float m_DispersionGain[kAmbiDispersionStages] = {};
  float m_fLowShelfNorm = 0.0f;
  float m_fHighShelfNorm = 0.0f;
  BIQUAD m_bqLfeLowPass{};
  BIQUAD m_bqScratch{};
  BIQUAD m_bqWall{};
  BIQUAD m_bqFeedLowPass{};
  BIQUAD m_bqSpeakerShelf{};
  BIQUAD m_bqSpeakerHighPass{};

 private:
  // The stages of updateAlg, in the order it runs them.
  void updateFormatAndCalibrationCoefs();
  void updateSwitchesAndOutputGains();
  void updateFixedFiltersAndHeadModel();
  void updatePinnaAndDispersionCoefs();
  void updateInputRoutingAndTransitionCoefs();
  void updateTrackingAndSmoothingCoefs();
  void updateRoomLanes();
  void markNewRoom();
  void updateLaneGainsAndWarping();
  void copyPlainParams();
  // The stages of updateHeadPose (audio thread), in the order it runs them.
  void takeLiveRecord(const cCoefs<float>& B, float blockSeconds, int frames, const HeadTrackingData_t* live);
  cHeadTrackingStatesQuat<float> calibrationPose(const cCoefs<float>& B, float blockSeconds);
  cHeadTrackingStatesQuat<float> targetPose(const cCoefs<float>& B, cHeadTrackingStatesQuat<float>& calibration,
                                            int frames);
  void relateToCalibration(const cCoefs<float>& B, cHeadTrackingStatesQuat<float>& pose,
                           const cHeadTrackingStatesQuat<float>& calibration, int frames);
  void smoothTowards(const cHeadTrackingStatesQuat<float>& target);

  cCoefs<float>& prepareBank();
  // The prepare bank's row of lane gains.
  float* prepareLaneGains();
  // Room outline (p92, at most 9) used for the radius and height limits.
  int outlineIndex() const;
  // Inverts a request toggle only while the audio thread has seen its value.
  void flipPoseToggle();
  void flipCalibToggle();
  void geometryPass(bool withChannelGains);
  // SetParam without the publication: false (nothing changed) for an index
  // outside the vector or a value that is not finite.
  bool storeParam(int index, float value);
  // SetPresetIndex without the publication: false for a preset outside 0..6.
  bool loadPreset(int preset);
  void readBackDispersion();
  void initQueryCounter();
  void initZeroPosition();
  void InitFadeCoefs();
  void InitInputChannelIndices();
  void resetAudioStates();
  void zeroHeapBlocks();
  void startTransition(int mode, int frames);
  // The rendering of ProcessAudio over one block (frames > 0), stage by stage
  // over runs of frames that share one set of lane filters.
  void renderFrames(const cCoefs<float>& B, const float* in, float* out, int frames);
  // After a block whose ears came out non-finite: clears the filter states,
  // delay lines and history so that later blocks are finite again.
  void clearPoisonedStates();

  bool m_bAllocated = false;
  // Control thread only: the hold of HoldPublication, and whether a
  // publication waits for its end.
  bool m_bPublicationHeld = false;
  bool m_bPublicationOwed = false;
  void (*m_pfnPublishWait)(void*) = nullptr;
  void* m_pPublishWaitContext = nullptr;
};

// Starts a pose transition: mode 0 timed (a fraction of the remaining angle
// per block), mode 1 stepped (a fixed angle per block). Returns 1.
int goIntoTranstionMode(cHeadTrackingStatesQuat<int>& flags, int mode, sStates<float>* states, cCoefs<float>* coefs,
                        int frames);

// Mounting orientations of the motion sensor, {w, x, y, z}.
extern const float SensorOrientations[8][4];

// Saturating float-to-int truncation for parameter values (NaN gives 0).
int AmbiParamToInt(float value);

// Memory of size bytes aligned to alignment; null when it cannot be had.
void* xplatform_aligned_malloc(std::size_t size, std::size_t alignment);
void xplatform_aligned_free(void* p);

// (sqrt(5) - 1) / 2: the ratio between successive dispersion stage delays.
extern const double GOLDEN_RATIO;
// 1 - exp(-1 / (t fs)) when t fs > 0, else 1 (no smoothing).
double SinglePoleIIRTimeToCoef(double t, double fs);

// Linear output gain of parameter 3 (dB), held in the output gain range.
float OutputGainLinear(float dB);
// Linear gain of the dry and downmix paths (parameter 245, dB), held in the
// output gain range.
float BypassGainLinear(float dB);
// Parameters 103, 122, 123 and 174 as the computations use them: held in
// their ranges above.
float AirAbsorptionDbPerM(float value);
float WallShelfGainDb(float dB);
float ShadowZeroDelayScale(float scale);
// The pinna amount the sections use (parameter 94): 0 to 1. Outside it the
// blend scales the denominators out of the stable range; above 1 the sections
// are used as designed anyway.
float PinnaAmount(float amount);

// Pre-warp point of the pinna sections and the head-shadow filter: 5 kHz at
// 48 kHz and above; below 48 kHz it follows the rate down, so that every rate
// maps the frequencies it carries as 48 kHz does. A fixed 5 kHz near or above
// Nyquist would squeeze the whole head model towards DC and lose the shadow.
double PinnaWarpHz(int fs);
// Maps x linearly from [inLow, inHigh] to [outLow, outHigh]; 0 when either range
// is empty or inverted.
float ScaleFromToRange(float x, float inLow, float inHigh, float outLow, float outHigh);
inline void ConvertIntToCoefs(int v, int& out) { out = v; }
inline void ConvertFracToCoefs(float v, float& out) { out = v; }
