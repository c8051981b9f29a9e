// The connection object of a shell object: joins it to the change
// notifications (KeltoIPC.h) under its connection name N, forwards received
// changes to the owner's callbacks, and guards each outgoing change with the
// exclusive-access check.
//
// It also keeps a one-byte connection state (EConnectionState) in the named
// shared-memory segment "Global\\<N>_Discovery_Client" (or "_Server"), 64
// bytes, guarded by the system-wide lock "KeltoGlobalIPCSemt1"; and a process
// can claim exclusive access to N with the marker "Global\\<N>_Exclusive",
// which makes the access checks of other exclusive connections refuse (a
// connection made without exclusivity probes nothing and is always allowed).
// Segments, the lock and the marker belong to the user alone (mode 0600);
// the segments stay in the system after the processes end.
//
// Both locks are CProcessLock objects, which the kernel releases when their
// holder dies: a process killed while it holds the state lock, or while it
// holds exclusivity, leaves nothing taken. The marker of a holder goes when it
// disconnects (Clean, destruction), and a marker whose holder is gone is
// removed by the next probe.
//
// The state lock is held only around the one-byte access; a wait on it gives
// up after kSemaphoreTimeoutMs, and a lock that could not be opened is never
// waited on (state reads answer 0, writes do nothing).
//
// Thread contract: one owner thread. In a process that listens, the
// forwarders are called on its main thread and use the owner callbacks, which the owner sets
// before it starts listening.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <memory>
#include <string>

#include "KeltoIPC.h"
#include "algsys.h"

enum EConnectionState : unsigned char {
  kConnectionNone = 0,
  kConnectionClient = 1,  // the client end registered, the server end not
  kConnectionServer = 2,  // the server end registered, the client end not
  kConnectionBoth = 3,    // connected
};

// A system-wide lock of the user: an open-file-description lock on a named
// POSIX shared-memory object (mode 0600). The kernel drops it when the
// holder's descriptor closes, so a holder that dies never leaves it taken.
// Each object is its own holder: two objects of one process exclude each
// other as two processes do.
//
// Thread contract: one object per thread; the lock itself is system-wide.
class CProcessLock {
 public:
  // Opens (creating when missing) the object named after the system name.
  explicit CProcessLock(const std::string& systemName);
  ~CProcessLock();
  CProcessLock(const CProcessLock&) = delete;
  CProcessLock& operator=(const CProcessLock&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  bool TryLock();
  // Waits at most timeoutMs; false on time-out or without an object.
  bool Lock(int timeoutMs);
  void Unlock();
  // Removes the named object from the system (holders keep theirs).
  static bool Remove(const std::string& systemName);

 private:
  int m_fd = -1;
};

class CInterProcessComm {
 public:
  static constexpr std::size_t kMaxNameLength = 237;
  static constexpr int kSemaphoreTimeoutMs = 2000;

  CInterProcessComm();
  virtual ~CInterProcessComm();
  CInterProcessComm(const CInterProcessComm&) = delete;
  CInterProcessComm& operator=(const CInterProcessComm&) = delete;

  virtual void OnRead() {}

  // False for a null name, a name longer than kMaxNameLength, or when the
  // notification module cannot be created.
  bool Connect(const char* name, bool server, bool exclusive);
  bool StartAutoRead();

  static void* parameterChangedRecieved(unsigned id, double value, void* user);
  static void* presetChangedRecieved(void* user);

  bool IsAccessAllowed();
  bool IsExclusive();

  bool Send(int id, double value);
  bool SendParametersArray(const unsigned int* ids, const double* values, unsigned int count);
  bool SendPresetChanged();

  EConnectionState GetConnectionState();
  void SetConnectionState(EConnectionState state);
  // Whether the segment of one end exists (some process registered it).
  bool IsServerOrClientRegistered(bool server);
  // The discovery name plus "_Server" or "_Client"; false (out untouched) when
  // there is no discovery name yet or it does not fit in outSize bytes.
  bool GetDiscoveryOjectName(bool server, char* out, std::size_t outSize);
  void UpdateConnectionState(bool reconnect);
  bool IsConnected();
  bool Clean();

  // Owner callbacks, filled by the owner.
  IPCParameterChangedCallback m_pParameterCallback = nullptr;
  void* m_pParameterUserData = nullptr;
  IPCPresetChangedCallback m_pPresetCallback = nullptr;
  void* m_pPresetUserData = nullptr;
  IPCParametersArrayChangedCallback m_pArrayCallback = nullptr;
  void* m_pArrayUserData = nullptr;

 private:
  bool attachSegment();
  bool exclusiveMarkerExists();
  void takeExclusive();
  void releaseExclusive();
  bool lockState(const char* tag);
  void unlockState();
  void registerForwarders();

  ALGSYS_SHAREDMEM_HANDLE m_hSegment = nullptr;
  char m_szName[256] = {};
  char* m_pszExclusiveName = nullptr;  // owned
  char m_szDiscoveryName[255] = {};
  bool m_bHoldsExclusive = false;
  bool m_bServer = false;
  volatile unsigned char* m_pState = nullptr;
  std::unique_ptr<CProcessLock> m_stateLock;
  std::unique_ptr<CProcessLock> m_exclusiveLock;  // held while this connection holds exclusivity
};

// Waits on a semaphore for at most CInterProcessComm::kSemaphoreTimeoutMs:
// 0 when taken, -1 for an invalid handle (not waited on), -2 on any other
// failure (the time-out included).
extern "C" int lockSemaphore(sem_t* semaphore);
extern "C" int unlockSemaphore(sem_t* semaphore);
