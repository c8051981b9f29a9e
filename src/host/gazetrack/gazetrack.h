/* The camera head-tracker library libgazetrack: takes camera frames, writes
 * the head pose it finds into the head-pose block and draws an output image
 * for the camera panel.
 *
 * This build estimates the pose from the frame's bright region (the lit face
 * in front of the camera): its centre gives yaw and pitch and the head
 * position, its spread the distance. Every written live record is a valid
 * pose: a unit quaternion, finite values, status 1.0. Frames without a bright
 * region leave the last pose in place.
 *
 * Poses are in the listener's frame, as the renderer reads them: x to the
 * listener's right, y to the front, z up, positions in metres from the camera.
 * The camera stands in front of the listener, so a head 0.7 m away is at
 * y = -0.7, the place the renderer takes for a camera user's head until the
 * user calibrates.
 *
 * Image records: camera frames come in as format 1 (4-byte pixels B, G, R, A,
 * rows of width * 4 bytes, no padding); the output image is format 3 (R, G, B,
 * A, alpha last and not premultiplied).
 *
 * Thread contract: every call needs a handle from HeadTrackerInit (NULL
 * handles are refused). ProcessFrame calls are serialised by the caller and
 * never overlap Release. GetImagePtr may run on another thread while the next
 * frame is processed: the record it answers stays readable until Release.
 * ResetModel and SetLowLightMode may be called from any thread. */
#pragma once

#include <stdint.h>

#include "JkSharedMemory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HeadTrackerImage_t {
  int32_t m_nHeight;
  int32_t m_nWidth;
  int32_t m_nFormat;      /* 1: B, G, R, A input frame; 3: R, G, B, A output image */
  int32_t m_nOrientation; /* 0: upright */
  unsigned char* m_pImage;
} HeadTrackerImage_t;

typedef void* HEADTRACKER_HANDLE;

#define HEADTRACKER_FORMAT_BGRA 1
#define HEADTRACKER_FORMAT_RGBA 3

/* sharedMemory may be NULL: poses are then computed but written nowhere. */
HEADTRACKER_HANDLE HeadTrackerInit(JkSharedMemoryData_t* sharedMemory, int reserved);
/* 1 when a pose was found and written, 0 otherwise (also for unusable frames). */
int HeadTrackerProcessFrame(HEADTRACKER_HANDLE handle, const HeadTrackerImage_t* frame);
/* The last output image, or NULL before the first processed frame. */
HeadTrackerImage_t* HeadTrackerGetImagePtr(HEADTRACKER_HANDLE handle);
int HeadTrackerResetModel(HEADTRACKER_HANDLE handle);
int HeadTrackerSetLowLightMode(HEADTRACKER_HANDLE handle, int on);
int HeadTrackerIsLowLightModeSupported(HEADTRACKER_HANDLE handle, const char* cameraName);
/* Size and format of the output image (format 3 only; 1..4096 pixels a side). */
int HeadTrackerSetOutputImageParams(HEADTRACKER_HANDLE handle, int width, int height, int format, int orientation);
void HeadTrackerRelease(HEADTRACKER_HANDLE handle);

#ifdef __cplusplus
}
#endif
