/*
 * Reads float words from the DSP's shared meter block through one process-wide CMeterIPC and turns
 * them into the head pose, the tracker's update rate and the surround latch. The reader is made
 * once, by instance(), and never freed. getData() and getSurroundChannelsSumm() go through word(),
 * which hands back 0 for a detached block or a non-finite word; initMeter() clears the latch word.
 * The two free functions attach and detach the separate head-pose block through the ALGSYS
 * shared-memory calls.
 */
#include "MeterIPCWrapper.h"

#include <atomic>
#include <cmath>

MeterIPCWrapper& MeterIPCWrapper::instance() {
  // Never destroyed: the camera and surround queues may read it while the
  // process ends.
  static MeterIPCWrapper* reader = new MeterIPCWrapper();
  return *reader;
}

MeterIPCWrapper::MeterIPCWrapper() {
  m_meterIPCInternal.Initialize(kMeterCount, kMeterBlockName, 0, 1, -1, 1);
}

float MeterIPCWrapper::word(unsigned index) const {
  float* data = m_meterIPCInternal.GetData();
  // A block that never attached has no data pointer, so every read answers 0.
  if (data == nullptr || index > m_meterIPCInternal.GetCount()) return 0.0f;
  // The DSP stores each word whole from another process; read it whole too.
  const float v = std::atomic_ref<float>(data[index]).load(std::memory_order_relaxed);
  // Another process writes these words, so NaN or infinity reads as 0 before it reaches the pose
  // or rate.
  return std::isfinite(v) ? v : 0.0f;
}

CHEadMeters MeterIPCWrapper::getData() const {
  CHEadMeters meters{};
  // Slot 0 and any slot after 7 keep the zero from value-initialisation; for example i = 2 puts
  // word(kQuaternionWord + 2), the y component, in data[3].
  for (unsigned i = 0; i < 4; ++i) meters.headData.data[1 + i] = word(kQuaternionWord + i);
  for (unsigned i = 0; i < 3; ++i) meters.headData.data[5 + i] = word(kPositionWord + i);
  meters.updateRate = word(kUpdateRateWord);
  return meters;
}

float MeterIPCWrapper::getSurroundChannelsSumm() const {
  if (m_meterIPCInternal.GetCount() < kSurroundLatchWord) return 0.0f;
  return word(kSurroundLatchWord);
}

void MeterIPCWrapper::initMeter() {
  float* data = m_meterIPCInternal.GetData();
  if (data == nullptr || m_meterIPCInternal.GetCount() < kSurroundLatchWord) return;
  // Writes the latch back to 0 with a whole-word store, the same way word() reads it, so the next
  // poll only sees content the DSP reported after this point.
  std::atomic_ref<float>(data[kSurroundLatchWord]).store(0.0f, std::memory_order_relaxed);
}

bool OpenSharedmemory(ALGSYS_SHAREDMEM_HANDLE* handle, JkSharedMemoryData_t** address) {
  void* mapped = nullptr;
  bool existed = false;
  ALGSYS_SHAREDMEM_HANDLE h = nullptr;
  // Handle and address are written only after the mapping succeeds, so on failure the caller's
  // outputs keep their old values.
  if (!ALGSYS_SharedMemoryGet(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, 0, &mapped, &existed, &h) ||
      mapped == nullptr)
    return false;
  *handle = h;
  *address = static_cast<JkSharedMemoryData_t*>(mapped);
  return true;
}

bool CloseSharedmemory(ALGSYS_SHAREDMEM_HANDLE handle) {
  if (handle == nullptr) return false;
  // A null handle is refused without a call; any nonzero result from the free counts as success.
  return ALGSYS_SharedMemoryFree(handle) != 0;
}
