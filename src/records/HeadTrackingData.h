/* One head-pose record: the unit the trackers, the head-pose block and the
 * renderer's C interface exchange. Plain C so that every side can include it.
 *
 * [0] time stamp in microseconds; [1..4] orientation quaternion (w, x, y, z);
 * [5..7] head position (x, y, z, metres); [8] status (1.0 on a good
 * calibration record); [9..11] the angles in degrees (yaw, roll, pitch). */
#pragma once

typedef struct HeadTrackingData_t {
  float data[12];
} HeadTrackingData_t;

#ifdef __cplusplus
static_assert(sizeof(HeadTrackingData_t) == 48, "a head pose is 12 floats");
#else
_Static_assert(sizeof(HeadTrackingData_t) == 48, "a head pose is 12 floats");
#endif
