// The ALGSYS_ platform layer: tracing, time, threads, events, named markers,
// named shared memory, system volume, power-adapter state and small helpers,
// in the vocabulary the DSP and shell code uses.
//
// Every function returns 1 for success and 0 for failure unless its comment
// says otherwise. Thread contract: everything may be called from any thread.
// On the audio thread only ALGSYS_GetTick, ALGSYS_DoTrace (which returns after
// one comparison while tracing is off) and ALGSYS_IsDCConnected are used.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- opaque handles ---------------------------------------------------------
typedef struct AlgSysThread* ALGSYS_THREAD_HANDLE;
typedef struct AlgSysEvent* ALGSYS_EVENT_HANDLE;
typedef struct AlgSysSharedMemory* ALGSYS_SHAREDMEM_HANDLE;
// Asynchronous and volume-event handles are the id strings themselves
// (36-character UUID text, heap-allocated; see the functions that release them).
typedef char* ALGSYS_HANDLEID;

// ---- trace ------------------------------------------------------------------
// Writes one line "<file> <line> <level> <tag> <message>" to the system log when
// format is not null and level <= the stored level (-1 at load: nothing is
// written until ALGSYS_TraceSet raises it). Messages longer than the message
// buffer are cut. Returns 1 when it wrote a line.
int ALGSYS_DoTrace(const char* sourceFile, int line, int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Stores level truncated to 16 bits and a copy of tag (null: 0).
int ALGSYS_TraceSet(int level, const char* tag);
int ALGSYS_TraceGet(int* level, const char** tag);

// ---- time -------------------------------------------------------------------
int ALGSYS_GetTick(uint64_t* microseconds);
// 0 returns 0 at once; otherwise sleeps and returns 1.
int ALGSYS_Sleep(unsigned milliseconds);

// ---- threads ----------------------------------------------------------------
// priority 0..3 -> 0.2, 0.5, 0.7, 1.0 (others 0.5).
int ALGSYS_CreateThread(void (*function)(void*), void* argument, int priority, ALGSYS_THREAD_HANDLE* out);
// timeoutMs -1 waits without limit.
int ALGSYS_WaitThreadFinish(ALGSYS_THREAD_HANDLE handle, int timeoutMs, bool* finished);
// Releases the handle; neither stops nor waits for the thread.
int ALGSYS_CloseThreadHandle(ALGSYS_THREAD_HANDLE handle);

// ---- events -----------------------------------------------------------------
// Only unnamed events exist (a name gives 0). startNotSignalled != 0 starts the
// event not signalled; 0 starts it signalled.
int ALGSYS_Sync_CreateEvent(ALGSYS_EVENT_HANDLE* out, bool manualReset, bool startNotSignalled, const char* name);
int ALGSYS_Sync_SetEvent(ALGSYS_EVENT_HANDLE event);
int ALGSYS_Sync_ResetEvent(ALGSYS_EVENT_HANDLE event);
// timeoutMs < 0 waits without limit.
int ALGSYS_Sync_WaitSingle(ALGSYS_EVENT_HANDLE event, int timeoutMs, bool* signalled);
int ALGSYS_Sync_WaitMultimple(...);  // not supported: always 0
int ALGSYS_Sync_Close(ALGSYS_EVENT_HANDLE event);

// ---- system-wide named markers -----------------------------------------------
// Creates the marker "Global\\" + name if it does not exist (at most 248
// characters of name). *alreadyExisted (may be null) tells whether it existed.
int ALGSYS_GlobalObject_Create(const char* name, bool* alreadyExisted);
int ALGSYS_GlobalObject_Destroy(const char* name);

// ---- named shared memory ----------------------------------------------------
// Attaches the segment of that name, creating it (zero-filled) when missing.
// *openedExisting (may be null) is 1 when the segment existed before this call.
// An existing segment smaller than size is refused.
int ALGSYS_SharedMemoryGet(const char* name, unsigned size, int reserved, void** address, bool* openedExisting,
                           ALGSYS_SHAREDMEM_HANDLE* out);
// Detaches; the segment itself stays in the system.
int ALGSYS_SharedMemoryFree(ALGSYS_SHAREDMEM_HANDLE handle);
// Always null: the meter block is reached through CMeterIPC.
void* ALGSYS_GetMetersBuffer(void);

// ---- system volume ----------------------------------------------------------
typedef void (*ALGSYS_VOLUME_SET_CALLBACK)(ALGSYS_HANDLEID id, void* userData, const bool* succeeded);
// The id passed to a volume-change callback is a copy the callback must free().
typedef void (*ALGSYS_VOLUME_CHANGE_CALLBACK)(ALGSYS_HANDLEID id, const double* volumeDb, int reserved,
                                              void* userData);

int ALGSYS_GetSystemVolume(int device, double* volumeDb);
// Synchronous: sets the volume now. Asynchronous: copies *volumeDb, writes a
// handle id to *outHandle, returns 1 at once and calls callback on another
// thread when done; poll with ALGSYS_IsAsyncCompleted, end with
// ALGSYS_CloseCallbackHandle (which frees the id).
int ALGSYS_SetSystemVolume(int device, const double* volumeDb, int reserved, bool synchronous,
                           ALGSYS_HANDLEID* outHandle, ALGSYS_VOLUME_SET_CALLBACK callback, void* userData);
int ALGSYS_IsAsyncCompleted(ALGSYS_HANDLEID id, bool* completed, bool* succeeded);
int ALGSYS_CloseCallbackHandle(ALGSYS_HANDLEID id);
// Calls callback on the audio system's notification thread whenever the output
// volume of the default output device changes. ALGSYS_UnregisterSystemVolumeEvents
// frees the id.
int ALGSYS_RegisterSystemVolumeEvents(int reserved, ALGSYS_HANDLEID* outHandle, ALGSYS_VOLUME_CHANGE_CALLBACK callback,
                                      void* userData);
int ALGSYS_UnregisterSystemVolumeEvents(ALGSYS_HANDLEID id);

// ---- power and helpers ------------------------------------------------------
// *connected = 1 on mains power; the result is the same value.
int ALGSYS_IsDCConnected(bool* connected);

#ifdef __cplusplus
}  // extern "C"

#include <string>

// A new UUID string in canonical upper-case form; the caller frees it with free().
char* uuid();
// -144.0 below 6.31e-8 (also 0 and negative), else 20 log10(gain).
double GainToDb(double gain);
// 10^(0.05 dB)
double DbToGain(double dB);

namespace kelto::algsys {

// System V key of a shared-memory name: the CRC-32 register of its bytes
// (reflected table, started at all ones, no final inversion).
uint32_t sharedMemoryKeyFromName(const char* name);

// Removes the named segment from the system (after the last detach). Tools and
// tests use it; the system itself never removes a segment.
bool removeSharedMemory(const char* name);

// When $KELTO_IPC_LEDGER names a file (an absolute path), each segment
// ALGSYS_SharedMemoryGet makes (not one it finds) is noted there as a line
// "0x<key in 8 hex digits> <pid>\n", or "0x<key> <pid> <namespace>\n" when
// $KELTO_IPC_NAMESPACE is set (one word of at most 64 characters). A run of
// many processes (the test suite) takes away exactly the segments its own
// processes made with it: a key does not tell the name it came from, and a
// creator's pid soon is another program's. The file is made with mode 0600
// and written only while it is a plain file of the user's own.
inline constexpr const char* kIpcLedgerVariable = "KELTO_IPC_LEDGER";

// The size of the attached segment (which may exceed the size asked for when
// another process created it larger); 0 when it cannot be told.
size_t sharedMemorySize(ALGSYS_SHAREDMEM_HANDLE handle);

// The System V segment of a name when it exists and is the user's own with
// mode 0600; -1 otherwise (a foreign one is refused with a trace line).
int ownSharedMemoryId(const char* name);

// True when the POSIX semaphore `posixName` ("/name") exists and is the
// user's own with mode 0600. A foreign one is refused with a trace line and
// *foreign set.
bool ownSemaphoreExists(const std::string& posixName, bool* foreign = nullptr);

// Where trace lines go. The default writes to syslog; tests capture them.
using TraceSink = void (*)(const char* line, void* context);
void setTraceSink(TraceSink sink, void* context);

// ALGSYS_DoTrace with the arguments already gathered.
int traceV(const char* sourceFile, int line, int level, const char* tag, const char* format, va_list args);

// Routes the DSP modules' trace lines, sleeps and shared blocks through this
// layer (see the DSP's platform.h). Idempotent; returns true so that a static
// initialiser can call it.
bool installDspPlatform();

}  // namespace kelto::algsys
#endif
