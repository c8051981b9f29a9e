/* The head-pose block: named shared memory in which the control application
 * (or the camera tracker it hosts) writes the live head pose and the renderer
 * reads it once per audio block and writes its calibration back.
 *
 * Thread and process contract: no lock guards the block. The tracker side
 * overwrites `live` in place; the renderer side copies live[0..7] once per
 * block and may therefore see a record that is being written. `calibration`
 * is written by the renderer (audio thread for auto-calibration, control
 * thread for a calibration request) and read back by a later renderer. Both
 * records come from another process: readers validate what they take. */
#pragma once

#include <stddef.h>

#include "HeadTrackingData.h"

#define JK_SHARED_MEMORY_NAME "JkAPOSharedMemoryName"
#define JK_SHARED_MEMORY_SIZE 96u

typedef struct JkSharedMemoryData_t {
  HeadTrackingData_t live;        /* offset 0 */
  HeadTrackingData_t calibration; /* offset 48; [8] == 1.0 marks a valid record */
} JkSharedMemoryData_t;

/* Trackers in other processes write at these offsets. */
#ifdef __cplusplus
static_assert(sizeof(JkSharedMemoryData_t) == JK_SHARED_MEMORY_SIZE, "the head-pose block is 96 bytes");
static_assert(offsetof(JkSharedMemoryData_t, live) == 0, "the live pose comes first");
static_assert(offsetof(JkSharedMemoryData_t, calibration) == 48, "the calibration record follows at 48");
#else
_Static_assert(sizeof(JkSharedMemoryData_t) == JK_SHARED_MEMORY_SIZE, "the head-pose block is 96 bytes");
_Static_assert(offsetof(JkSharedMemoryData_t, live) == 0, "the live pose comes first");
_Static_assert(offsetof(JkSharedMemoryData_t, calibration) == 48, "the calibration record follows at 48");
#endif
