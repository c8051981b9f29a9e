// The exported C interface: each function forwards to the member of the same
// role. A null handle is answered with nothing (or 0).
#include "Ambisonics.h"

#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include <new>

namespace {

// Exposes the renderer through a C interface whose opaque handle is a CAmbisonicsV2 object, cast
// back by Obj with no check. AmbisonicsInit creates and initialises the object, and
// AmbisonicsRelease destroys it. Most other calls cast the handle and forward to the matching
// member, so a handle must come from AmbisonicsInit and must not be used after release. Calls that
// return a value give 0 for a null handle. The sensor-type setter goes through the generic
// parameter path, and the algorithm update always pairs updateAlg with SwitchCoefs.
CAmbisonicsV2* Obj(AMBISONICS_HANDLE h) { return static_cast<CAmbisonicsV2*>(h); }

}  // namespace

extern "C" {

AMBISONICS_HANDLE AmbisonicsInit(int sampleRate, int numIn, int numOut) {
  // std::nothrow makes a failed allocation return null instead of throwing, so no exception
  // crosses the C boundary.
  auto* renderer = new (std::nothrow) CAmbisonicsV2();
  if (!renderer) return nullptr;
  // An object can be built yet report IsAllocated false. It is deleted here, so the caller only
  // receives a handle that passed this check, and Init runs only on such an object.
  if (!renderer->IsAllocated()) {
    delete renderer;
    return nullptr;
  }
  renderer->Init(sampleRate, numIn, numOut);
  return renderer;
}

// Deleting a null pointer does nothing in C++, so a null handle is accepted here as well.
// Releasing the same handle twice is not allowed.
void AmbisonicsRelease(AMBISONICS_HANDLE h) { delete Obj(h); }

void AmbisonicsInitStatesOnly(AMBISONICS_HANDLE h) {
  if (auto* r = Obj(h)) r->InitStatesOnly();
}

void AmbisonicsProcessAudio(AMBISONICS_HANDLE h, const float* in, float* out, int frames, float* headData) {
  if (auto* r = Obj(h)) r->ProcessAudio(in, out, frames, headData);
}

void AmbisonicsProcessAudioSmoothBypass(AMBISONICS_HANDLE h, const float* in, float* out, int frames,
                                        float* headData) {
  if (auto* r = Obj(h)) r->ProcessAudioSmoothBypass(in, out, frames, headData);
}

void AmbisonicsProcessHeadDataOnly(AMBISONICS_HANDLE h, float* headData) {
  if (auto* r = Obj(h)) r->ProcessHeadDataOnly(headData);
}

void AmbisonicsSetParam(AMBISONICS_HANDLE h, int index, float value) {
  if (auto* r = Obj(h)) r->SetParam(index, value);
}

float AmbisonicsGetParam(AMBISONICS_HANDLE h, int index) {
  const auto* r = Obj(h);
  // A null handle yields 0.0f, which the caller cannot tell apart from a parameter whose value
  // really is 0.
  return r ? r->GetParam(index) : 0.0f;
}

void AmbisonicsUpdateAlg(AMBISONICS_HANDLE h) {
  // Both steps always run together and in this order: updateAlg first, then SwitchCoefs.
  if (auto* r = Obj(h)) {
    r->updateAlg();
    r->SwitchCoefs();
  }
}

void AmbisonicsSetPresetIndex(AMBISONICS_HANDLE h, int preset) {
  if (auto* r = Obj(h)) r->SetPresetIndex(preset);
}

void AmbisonicsSetPresetIndexKeeping(AMBISONICS_HANDLE h, int preset, const int* keptIndices, int count) {
  if (auto* r = Obj(h)) r->SetPresetIndexKeeping(preset, keptIndices, count);
}

void AmbisonicsSetByPassValue(AMBISONICS_HANDLE h, int bypass) {
  if (auto* r = Obj(h)) r->SetByPassValue(bypass);
}

void AmbisonicsHoldPublication(AMBISONICS_HANDLE h, bool hold) {
  if (auto* r = Obj(h)) r->HoldPublication(hold);
}

void AmbisonicsInputChannelMute(AMBISONICS_HANDLE h, int channel, int mute) {
  if (auto* r = Obj(h)) r->InputChannelMute(channel, mute);
}

void AmbisonicsSurroundInputChannelMute(AMBISONICS_HANDLE h, int channel, int mute) {
  if (auto* r = Obj(h)) r->SurroundInputChannelMute(channel, mute);
}

void AmbisonicsCalibSensor(AMBISONICS_HANDLE h) {
  if (auto* r = Obj(h)) r->CalibrateSensor();
}

void AmbisonicsCalibSensorSmooth(AMBISONICS_HANDLE h) {
  if (auto* r = Obj(h)) r->CalibrateSensorSmooth();
}

float AmbisonicsGetTrackerUpdateRate(AMBISONICS_HANDLE h) {
  const auto* r = Obj(h);
  return r ? r->GetTrackerUpdateRate() : 0.0f;
}

void AmbisonicsGetHeadTrackingMeters(AMBISONICS_HANDLE h, HeadTrackingData_t* out) {
  // Nothing is written to out when the handle is null, so the caller's struct keeps its previous
  // contents.
  if (const auto* r = Obj(h)) r->GetHeadTrackingMeters(out);
}

void AmbisonicsGetCalibrationData(AMBISONICS_HANDLE h, HeadTrackingData_t* out) {
  if (const auto* r = Obj(h)) r->GetCalibrationData(out);
}

void AmbisonicsSetCalibrationData(AMBISONICS_HANDLE h, HeadTrackingData_t* data) {
  if (auto* r = Obj(h)) r->SetCalibrationData(data);
}

void AmbisonicsAutoWriteCalibrationDataToSharedMem(AMBISONICS_HANDLE h, HeadTrackingData_t* target, bool enable) {
  if (auto* r = Obj(h)) r->AutoWriteCalibrationDataToSharedMem(target, enable);
}

void AmbisonicsSetNumInChans(AMBISONICS_HANDLE h, int numIn) {
  if (auto* r = Obj(h)) r->SetNumInChans(numIn);
}

void AmbisonicsSetNumOutChans(AMBISONICS_HANDLE h, int numOut) {
  if (auto* r = Obj(h)) r->SetNumOutChans(numOut);
}

void AmbisonicsSetAutoCalibrationOnOff(AMBISONICS_HANDLE h, bool on) {
  if (auto* r = Obj(h)) r->SetAutoCalibrationOnOff(on);
}

void AmbisonicsSetSensorType(AMBISONICS_HANDLE h, int type) {
  // The integer sensor type is stored through SetParam as a float at kSensorType, so it takes the
  // same path as any other parameter write.
  if (auto* r = Obj(h)) r->SetParam(AmbiParam::kSensorType, static_cast<float>(type));
}

void AmbisonicsSetSampleRate(AMBISONICS_HANDLE h, int sampleRate) {
  if (auto* r = Obj(h)) r->SetSampleRate(sampleRate);
}

void AmbisonicsSelectSensorOrientation(AMBISONICS_HANDLE h, int index, bool keep) {
  if (auto* r = Obj(h)) r->SelectSensorOrientation(index, keep);
}

void AmbisonicsFadeIn(AMBISONICS_HANDLE h) {
  if (auto* r = Obj(h)) r->FadeIn();
}

void AmbisonicsFadeOut(AMBISONICS_HANDLE h) {
  if (auto* r = Obj(h)) r->FadeOut();
}

void AmbisonicsSetReferenceOrientationData(AMBISONICS_HANDLE, const float*) {}
void AmbisonicsSetHeadOrientationData(AMBISONICS_HANDLE, const float*) {}
void AmbisonicsSetReferenceAccelData(AMBISONICS_HANDLE, const float*) {}
void AmbisonicsSetReferenceGyroData(AMBISONICS_HANDLE, const float*) {}
void AmbisonicsSetReferenceMagData(AMBISONICS_HANDLE, const float*) {}
void AmbisonicsSetMovingReferenceAlgParams(AMBISONICS_HANDLE, const float*, int) {}
void AmbisonicsDoMovingReferenceAlg(AMBISONICS_HANDLE) {}
void AmbisonicsGetMovingReferenceAlgFeatures(AMBISONICS_HANDLE, float*, int) {}
void AmbisonicsSetNumSamples(AMBISONICS_HANDLE, int) {}

}  // extern "C"
