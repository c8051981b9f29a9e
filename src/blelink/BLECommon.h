/* The C interface of libblelink, the Bluetooth LE head-tracker library.
 *
 * One handle is one controller with its own Bluetooth LE central. Per-tracker
 * functions take a CBLEDevice_t that the library handed out (from
 * BLEGetDevicesList or an event) and use only its m_bleDevicePointer to find
 * the tracker; a pointer the library does not know counts as no peripheral.
 * Functions typed int answer 1 for success and 0 for failure.
 *
 * Thread contract: call the functions on the main thread, whose main queue
 * must run (kelto::host::dispatch); every callback arrives there, except the
 * image-path callback, which the firmware-update worker calls on its own
 * thread. BLEStopAllFirmwareUpdates may be called from any thread. Records
 * handed to callbacks are temporaries valid only during the call: copy what you
 * keep. No function lets an error cross the C boundary. After BLEUninitialize
 * no callback of that handle is called any more.
 */
#ifndef KELTO_BLELINK_BLECOMMON_H
#define KELTO_BLELINK_BLECOMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define BLE_EXPORT __attribute__((visibility("default")))
#else
#define BLE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One tracker as the host sees it; 784 bytes, copied by the host as a block. */
typedef struct CBLEDevice_t {
  void* m_bleDevicePointer;        /* the library's peripheral object: the key of every per-tracker call */
  char m_szMacAddress[256];        /* 12 upper-case hex digits (low nibble first per byte), or all zero */
  char m_szBLEName[256];           /* advertised name, or "No Name" */
  char m_szUUID[256];              /* the peripheral's identifier in UUID form */
  int32_t m_eDeviceState;          /* CBLEBootState_e */
  uint8_t m_bIsCurrentlyConnected; /* 1 in the copies of events 3 and 5 and of the answers */
  uint8_t m_bIsUsingMACAddress;    /* 1 when m_szMacAddress holds a MAC text */
  uint8_t m_padding[2];
} CBLEDevice_t;

/* Hosts copy the record as a block and read fields at fixed offsets: a change
 * of layout must fail the build, not the host. */
#ifdef __cplusplus
#define BLE_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define BLE_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif
BLE_LAYOUT_ASSERT(sizeof(CBLEDevice_t) == 784, "CBLEDevice_t is 784 bytes");
BLE_LAYOUT_ASSERT(offsetof(CBLEDevice_t, m_bleDevicePointer) == 0, "m_bleDevicePointer at 0");
BLE_LAYOUT_ASSERT(offsetof(CBLEDevice_t, m_szMacAddress) == 8, "m_szMacAddress at 8");
BLE_LAYOUT_ASSERT(offsetof(CBLEDevice_t, m_szBLEName) == 264, "m_szBLEName at 264");
BLE_LAYOUT_ASSERT(offsetof(CBLEDevice_t, m_szUUID) == 520, "m_szUUID at 520");
BLE_LAYOUT_ASSERT(offsetof(CBLEDevice_t, m_eDeviceState) == 776, "m_eDeviceState at 776");
BLE_LAYOUT_ASSERT(offsetof(CBLEDevice_t, m_bIsCurrentlyConnected) == 780, "m_bIsCurrentlyConnected at 780");
BLE_LAYOUT_ASSERT(offsetof(CBLEDevice_t, m_bIsUsingMACAddress) == 781, "m_bIsUsingMACAddress at 781");
#undef BLE_LAYOUT_ASSERT

typedef enum CBLEBootState_e {
  eBootStateApplication = 0,   /* tracker firmware running */
  eBootStateBootLoader = 1,    /* boot loader */
  eBootStateBootLoaderAv0 = 2, /* boot loader advertising "Av0" */
} CBLEBootState_e;

typedef enum CBLECentralState_e {
  eBLEPoweredOn = 0,
  eBLEPoweredOff = 1,
  eBLEStateOther = 2, /* unknown, resetting, unsupported or unauthorized */
} CBLECentralState_e;

/* First argument of the notification callback. Code 1 is never sent. */
typedef enum CBLENotificationEvent_e {
  eBLEStateChanged = 0,       /* data: pointer to the int32 central state */
  eBLEScanTimeout = 2,        /* data: NULL */
  eBLEDeviceReady = 3,        /* data: CBLEDeviceEvent_t, status 0 */
  eBLEDeviceDisconnected = 4, /* data: CBLEDeviceEvent_t (only m_pDevice is meaningful) */
  eBLEConnectFailed = 5,      /* data: CBLEDeviceEvent_t, status 1 (no connection object) or 2 (discovery error) */
} CBLENotificationEvent_e;

typedef enum CBLEOTAUState_e {
  eOTAUProgress = 11,
  eOTAUSucceeded = 14,
  eOTAUFailed = 15,
  eOTAUStopped = 16,
} CBLEOTAUState_e;

typedef struct CBLEDeviceEvent_t {
  CBLEDevice_t* m_pDevice;
  int32_t m_nStatus;
} CBLEDeviceEvent_t;

/* Passed by value in one 64-bit slot. */
typedef struct CBLEOTAUStatus_t {
  int32_t m_eState;     /* CBLEOTAUState_e */
  float m_fPercentage;  /* 0 to 100; 100 with every final state */
} CBLEOTAUStatus_t;

typedef struct CBLESDVersion_t {
  CBLEDevice_t* m_pDevice;
  char m_szVersion[256];
} CBLESDVersion_t;

/* One orientation sample is one head-tracking record of this many floats:
 * time stamp (us), w, x, y, z, three zero position floats, status, yaw, roll,
 * pitch (degrees). */
#define BLE_SAMPLE_FLOATS 12

typedef void (*BLEOTAUStatusFunc_t)(const CBLEDevice_t* device, CBLEOTAUStatus_t status, void* userData);
typedef void (*BLENotificationFunc_t)(int event, void* data, void* userData);
typedef const char* (*BLEImagePathFunc_t)(const char* sdVersion, const char* blVersion,
                                          BLEOTAUStatusFunc_t* statusCallbackOut, void* userData);
typedef void (*BLEDataFunc_t)(const CBLEDevice_t* device, float* sample, int size, void* userData);
typedef void (*BLEFirmwareVersionFunc_t)(const CBLEDevice_t* device, uint32_t version, void* userData);
typedef void (*BLEBatteryLevelFunc_t)(const CBLEDevice_t* device, uint8_t level, void* userData);
typedef void (*BLESDVersionFunc_t)(void* userData, CBLESDVersion_t info);

BLE_EXPORT void* BLEInitialize(BLENotificationFunc_t notify, BLEImagePathFunc_t imagePath, void* userData);
BLE_EXPORT int BLEUninitialize(void* handle);
BLE_EXPORT int BLEScan(void* handle, unsigned int timeoutSeconds);
BLE_EXPORT int BLEStopScan(void* handle);
BLE_EXPORT int BLEGetStatus(void* handle);
BLE_EXPORT int BLEGetNumOfDevices(void* handle);
BLE_EXPORT int BLEGetDevicesList(void* handle, CBLEDevice_t* out, int count);
BLE_EXPORT void BLEClearDevicesList(void* handle);
BLE_EXPORT int BLEConnectDevice(void* handle, const CBLEDevice_t* device, void* analyzer, BLEDataFunc_t dataCallback,
                                void* userData);
BLE_EXPORT int BLEDisconnectDevice(void* handle, const CBLEDevice_t* device);
BLE_EXPORT int BLEStartDevice(void* handle, const CBLEDevice_t* device, int trackRate, int standbyTimeout,
                              int identification);
BLE_EXPORT int BLESetIdentify(void* handle, const CBLEDevice_t* device, bool on);
BLE_EXPORT int BLESetIMUName(void* handle, const CBLEDevice_t* device, const char* name);
BLE_EXPORT int BLESetAutoCalibration(void* handle, const CBLEDevice_t* device, bool on);
BLE_EXPORT int BLESaveCurrentCalibration(void* handle, const CBLEDevice_t* device);
BLE_EXPORT int BLESetStabilizerParams(void* handle, const CBLEDevice_t* device, const float params[4]);
/* Takes any arguments and ignores them; always 0. */
#ifdef __cplusplus
BLE_EXPORT int BLESetMagnetometer(...);
#else
BLE_EXPORT int BLESetMagnetometer();
#endif
BLE_EXPORT int BLEGetFirmwareVersion(void* handle, const CBLEDevice_t* device, BLEFirmwareVersionFunc_t callback,
                                     void* userData);
BLE_EXPORT int BLEGetBatteryLevel(void* handle, const CBLEDevice_t* device, BLEBatteryLevelFunc_t callback,
                                  void* userData);
BLE_EXPORT int BLEGetSDVersion(void* handle, const CBLEDevice_t* device, BLESDVersionFunc_t callback, void* userData);
BLE_EXPORT int BLEUpdateFirmware(void* handle, const CBLEDevice_t* device, const char* imagePath,
                                 BLEOTAUStatusFunc_t statusCallback, void* userData);
BLE_EXPORT void BLEStopAllFirmwareUpdates(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* KELTO_BLELINK_BLECOMMON_H */
