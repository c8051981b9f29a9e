// C interface of the binaural room renderer.
//
// A handle is the renderer object that AmbisonicsInit returns. Every function
// tolerates a null handle (it does nothing and returns 0 where it returns a
// value); AmbisonicsInit returns null when the renderer cannot be allocated.
//
// Thread contract: the processing functions (AmbisonicsProcessAudio,
// AmbisonicsProcessAudioSmoothBypass, AmbisonicsProcessHeadDataOnly) run on one
// audio thread, one block at a time. Every other function is a control call:
// one control thread at a time. A control call that changes coefficients hands
// them to the audio thread through the renderer's two coefficient banks and,
// while a block is running, waits in 1 ms steps until the audio thread has
// taken them (at most until the next block starts), unless the hand-over is
// held (AmbisonicsHoldPublication). Control calls never lock out the audio
// thread.
#pragma once

#include <stdbool.h>

#include "HeadTrackingData.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* AMBISONICS_HANDLE;

AMBISONICS_HANDLE AmbisonicsInit(int sampleRate, int numIn, int numOut);
void AmbisonicsRelease(AMBISONICS_HANDLE h);
void AmbisonicsInitStatesOnly(AMBISONICS_HANDLE h);

// Interleaved buffers: frames x numIn inputs, frames x numOut outputs.
// headData is a HeadTrackingData_t (12 floats) or null.
void AmbisonicsProcessAudio(AMBISONICS_HANDLE h, const float* in, float* out, int frames, float* headData);
void AmbisonicsProcessAudioSmoothBypass(AMBISONICS_HANDLE h, const float* in, float* out, int frames,
                                        float* headData);
void AmbisonicsProcessHeadDataOnly(AMBISONICS_HANDLE h, float* headData);

// Parameters are indices 0..245; other indices are ignored (GetParam gives 0).
void AmbisonicsSetParam(AMBISONICS_HANDLE h, int index, float value);
float AmbisonicsGetParam(AMBISONICS_HANDLE h, int index);
void AmbisonicsUpdateAlg(AMBISONICS_HANDLE h);
// Presets 0..6; other values are ignored.
void AmbisonicsSetPresetIndex(AMBISONICS_HANDLE h, int preset);
// Loads a preset but keeps the values of the `count` parameters listed in
// keptIndices (at most 246 entries are read; indices outside 0..245 are
// skipped): the result is the same as reading them, loading the preset and
// setting each again with AmbisonicsSetParam, but the audio thread takes it
// in one hand-over instead of one per call. With a preset outside 0..6 the
// kept parameters are set again all the same.
void AmbisonicsSetPresetIndexKeeping(AMBISONICS_HANDLE h, int preset, const int* keptIndices, int count);
void AmbisonicsSetByPassValue(AMBISONICS_HANDLE h, int bypass);
// While held, control calls keep their changes in the renderer and blocks go
// on with the settings in force; releasing the hold hands every change made
// meanwhile to the audio thread in one hand-over.
void AmbisonicsHoldPublication(AMBISONICS_HANDLE h, bool hold);
void AmbisonicsInputChannelMute(AMBISONICS_HANDLE h, int channel, int mute);
void AmbisonicsSurroundInputChannelMute(AMBISONICS_HANDLE h, int channel, int mute);

void AmbisonicsCalibSensor(AMBISONICS_HANDLE h);
void AmbisonicsCalibSensorSmooth(AMBISONICS_HANDLE h);
float AmbisonicsGetTrackerUpdateRate(AMBISONICS_HANDLE h);
void AmbisonicsGetHeadTrackingMeters(AMBISONICS_HANDLE h, HeadTrackingData_t* out);
void AmbisonicsGetCalibrationData(AMBISONICS_HANDLE h, HeadTrackingData_t* out);
void AmbisonicsSetCalibrationData(AMBISONICS_HANDLE h, HeadTrackingData_t* data);
void AmbisonicsAutoWriteCalibrationDataToSharedMem(AMBISONICS_HANDLE h, HeadTrackingData_t* target, bool enable);

void AmbisonicsSetNumInChans(AMBISONICS_HANDLE h, int numIn);
void AmbisonicsSetNumOutChans(AMBISONICS_HANDLE h, int numOut);
void AmbisonicsSetAutoCalibrationOnOff(AMBISONICS_HANDLE h, bool on);
void AmbisonicsSetSensorType(AMBISONICS_HANDLE h, int type);
void AmbisonicsSetSampleRate(AMBISONICS_HANDLE h, int sampleRate);
void AmbisonicsSelectSensorOrientation(AMBISONICS_HANDLE h, int index, bool keep);
void AmbisonicsFadeIn(AMBISONICS_HANDLE h);
void AmbisonicsFadeOut(AMBISONICS_HANDLE h);

// Kept for binary compatibility with older callers: these read nothing and
// change nothing.
void AmbisonicsSetReferenceOrientationData(AMBISONICS_HANDLE h, const float* data);
void AmbisonicsSetHeadOrientationData(AMBISONICS_HANDLE h, const float* data);
void AmbisonicsSetReferenceAccelData(AMBISONICS_HANDLE h, const float* data);
void AmbisonicsSetReferenceGyroData(AMBISONICS_HANDLE h, const float* data);
void AmbisonicsSetReferenceMagData(AMBISONICS_HANDLE h, const float* data);
void AmbisonicsSetMovingReferenceAlgParams(AMBISONICS_HANDLE h, const float* params, int count);
void AmbisonicsDoMovingReferenceAlg(AMBISONICS_HANDLE h);
void AmbisonicsGetMovingReferenceAlgFeatures(AMBISONICS_HANDLE h, float* features, int count);
void AmbisonicsSetNumSamples(AMBISONICS_HANDLE h, int frames);

#ifdef __cplusplus
}  // extern "C"
#endif
