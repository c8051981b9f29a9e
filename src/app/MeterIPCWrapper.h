// The application's reader of the DSP's meter block, and the attach and detach
// of the head-pose block.
//
// The meter block ("Global\\Meter_QuorAudioTypeC", 117 meters + 1 words) is
// written by the service's audio thread while the application reads it; each
// word is read whole, but words of two DSP blocks may mix. Words that are not
// finite numbers (the block comes from another process) read as 0. When the
// block cannot be attached every read answers 0: the head reads as untracked
// and no surround content is reported.
//
// Thread contract: the reader is created once per process (instance()) and may
// be read from any thread; initMeter() is called from the surround poll only.
#pragma once

#include "JkSharedMemory.h"
#include "MeterIPC.h"
#include "MeterWordIds.h"

// The renderer's pose and the tracker's update rate as the meter block tells them.
struct CHEadMeters {
  HeadTrackingData_t headData;  // [1..4] quaternion w, x, y, z; [5..7] position; others 0
  float updateRate;             // poses per second; the head counts as tracked above 20.0
};

class MeterIPCWrapper {
 public:
  static constexpr unsigned kUpdateRateWord = kelto::meter::kPoseUpdateRate;
  static constexpr unsigned kQuaternionWord = kelto::meter::kPoseQuaternionW;  // w, x, y, z
  static constexpr unsigned kPositionWord = kelto::meter::kPosePositionX;      // x, y, z
  static constexpr unsigned kSurroundLatchWord = kelto::meter::kSurroundLatch;
  static constexpr float kTrackedAboveRate = 20.0f;

  static MeterIPCWrapper& instance();

  MeterIPCWrapper();  // attaches the block, clearing a block it created
  ~MeterIPCWrapper() = default;
  MeterIPCWrapper(const MeterIPCWrapper&) = delete;
  MeterIPCWrapper& operator=(const MeterIPCWrapper&) = delete;

  CHEadMeters getData() const;
  float getSurroundChannelsSumm() const;
  void initMeter();
  bool isAttached() const { return m_meterIPCInternal.IsInitialized(); }

  static bool isTracked(const CHEadMeters& meters) { return meters.updateRate > kTrackedAboveRate; }

 private:
  float word(unsigned index) const;

  CMeterIPC m_meterIPCInternal;
};

// Attaches the 96-byte head-pose block "JkAPOSharedMemoryName", creating it when
// missing and never clearing it. False (outputs untouched) when it cannot be
// attached.
bool OpenSharedmemory(ALGSYS_SHAREDMEM_HANDLE* handle, JkSharedMemoryData_t** address);
// Detaches it; the block itself stays for the renderer.
bool CloseSharedmemory(ALGSYS_SHAREDMEM_HANDLE handle);
