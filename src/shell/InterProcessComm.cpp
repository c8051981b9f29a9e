#include "InterProcessComm.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "paths.h"

namespace {

constexpr const char* kStateSemaphore = "KeltoGlobalIPCSemt1";
constexpr unsigned kSegmentSize = 64;
constexpr const char* kNotUpdated = "Couldn't lock the semaphore thus state is not updated";

// POSIX semaphore names are "/" plus one path component; the system's names
// go through the IPC namespace as every other named object does.
std::string semaphorePath(const std::string& systemName) {
  std::string n = kelto::host::ipcName(systemName);
  for (char& c : n)
    if (c == '/') c = '_';
  return "/" + n;
}

const char* endSuffix(bool server) { return server ? "_Server" : "_Client"; }

}  // namespace

extern "C" int lockSemaphore(sem_t* semaphore) {
  if (semaphore == nullptr || semaphore == SEM_FAILED) return -1;
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += CInterProcessComm::kSemaphoreTimeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(CInterProcessComm::kSemaphoreTimeoutMs % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  for (;;) {
    if (::sem_timedwait(semaphore, &deadline) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EINVAL ? -1 : -2;
  }
}

extern "C" int unlockSemaphore(sem_t* semaphore) {
  if (semaphore == nullptr || semaphore == SEM_FAILED) return -1;
  return ::sem_post(semaphore) == 0 ? 0 : -2;
}

CProcessLock::CProcessLock(const std::string& systemName) {
  const std::string path = semaphorePath(systemName);
  m_fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (m_fd >= 0) {
    ::fchmod(m_fd, 0600);  // shm_open honours the umask
    return;
  }
  m_fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  // A lock object another user placed under the name first is never used:
  // held by them, it would stall every state access. One they closed to us
  // cannot even be opened, but whose it is can be seen all the same.
  struct stat st {};
  if (m_fd < 0) {
    const int error = errno;
    if (error == EACCES && ::lstat(("/dev/shm" + path).c_str(), &st) == 0)
      ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "%s",
                     kelto::host::notOwnPrivateMessage("lock \"" + path + "\"", st.st_uid, st.st_mode).c_str());
    errno = error;
    return;
  }
  if (::fstat(m_fd, &st) != 0 || !kelto::host::isOwnPrivate(st.st_uid, st.st_mode)) {
    const std::string why = kelto::host::notOwnPrivateMessage("lock \"" + path + "\"", st.st_uid, st.st_mode);
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "%s", why.c_str());
    ::close(m_fd);
    m_fd = -1;
    errno = EACCES;
  }
}

CProcessLock::~CProcessLock() {
  if (m_fd >= 0) ::close(m_fd);  // releases the lock with the descriptor
}

bool CProcessLock::TryLock() {
  if (m_fd < 0) return false;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(m_fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool CProcessLock::Lock(int timeoutMs) {
  if (m_fd < 0) return false;
  // The kernel has no timed wait for these locks; the state lock is held for
  // a one-byte access, so a short poll finds it free at once in practice.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (TryLock()) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void CProcessLock::Unlock() {
  if (m_fd < 0) return;
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  (void)::fcntl(m_fd, F_OFD_SETLK, &range);
}

bool CProcessLock::Remove(const std::string& systemName) {
  const std::string path = semaphorePath(systemName);
  const int fd = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && kelto::host::isOwnPrivate(st.st_uid, st.st_mode);
  ::close(fd);
  return own && ::shm_unlink(path.c_str()) == 0;
}

CInterProcessComm::CInterProcessComm() : m_stateLock(std::make_unique<CProcessLock>(kStateSemaphore)) {
  if (!m_stateLock->IsOpen())
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed to open semaphore with errno: %d", errno);
}

CInterProcessComm::~CInterProcessComm() {
  // The notification module outlives this object; make sure it never calls
  // back into it.
  kelto::shell::ipcForgetUserData(this);
  if (m_pArrayUserData) kelto::shell::ipcForgetUserData(m_pArrayUserData);
  releaseExclusive();
  std::free(m_pszExclusiveName);
  if (m_hSegment) ALGSYS_SharedMemoryFree(m_hSegment);
}

bool CInterProcessComm::attachSegment() {
  if (m_hSegment != nullptr) return true;
  const std::string segment = std::string(m_szDiscoveryName) + endSuffix(m_bServer);
  void* address = nullptr;
  ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
  if (!ALGSYS_SharedMemoryGet(segment.c_str(), kSegmentSize, 0, &address, nullptr, &handle)) return false;
  m_hSegment = handle;
  m_pState = static_cast<volatile unsigned char*>(address);
  return true;
}

void CInterProcessComm::registerForwarders() {
  setIPCParamaterChangedCAllBack(&CInterProcessComm::parameterChangedRecieved, this);
  setIPCPresetChangedCAllBack(&CInterProcessComm::presetChangedRecieved, this);
}

bool CInterProcessComm::Connect(const char* name, bool server, bool exclusive) {
  if (name == nullptr) return false;
  const std::size_t length = ::strnlen(name, kMaxNameLength + 1);
  if (length > kMaxNameLength) return false;
  if (name != m_szName) std::memcpy(m_szName, name, length + 1);
  m_bServer = server;

  if (m_szDiscoveryName[0] == '\0') {
    const std::string discovery = std::string("Global\\") + m_szName + "_Discovery";
    std::memcpy(m_szDiscoveryName, discovery.c_str(), discovery.size() + 1);
  }
  attachSegment();

  if (exclusive && !m_bHoldsExclusive) {
    const std::string marker = std::string(m_szName) + "_Exclusive";
    std::free(m_pszExclusiveName);
    m_pszExclusiveName = ::strdup(marker.c_str());
    if (m_pszExclusiveName) takeExclusive();
  }

  const bool result = ::Initialize(m_szName, server);
  if (server) {
    registerForwarders();
    StartAutoReadForName(m_szName);
    registerForwarders();
    if (m_pArrayCallback) setIPCPreserChangeNotificationArray(m_pArrayCallback, m_pArrayUserData);
  }
  return result;
}

bool CInterProcessComm::StartAutoRead() {
  if (m_szName[0] == '\0') return false;
  const bool result = StartAutoReadForName(m_szName);
  registerForwarders();
  if (m_pArrayCallback) setIPCPreserChangeNotificationArray(m_pArrayCallback, m_pArrayUserData);
  return result;
}

void* CInterProcessComm::parameterChangedRecieved(unsigned id, double value, void* user) {
  auto* self = static_cast<CInterProcessComm*>(user);
  if (self && self->m_pParameterCallback) self->m_pParameterCallback(id, value, self->m_pParameterUserData);
  return nullptr;
}

void* CInterProcessComm::presetChangedRecieved(void* user) {
  auto* self = static_cast<CInterProcessComm*>(user);
  if (self && self->m_pPresetCallback) self->m_pPresetCallback(self->m_pPresetUserData);
  return nullptr;
}

void CInterProcessComm::takeExclusive() {
  // The holder's lock is taken before its marker is made: a marker whose lock
  // nobody holds is then always one whose holder is gone.
  auto owner = std::make_unique<CProcessLock>(std::string("Global\\") + m_pszExclusiveName);
  if (!owner->TryLock()) return;  // another connection holds exclusivity
  // A marker that exists already was left by a holder that is gone (its lock
  // was free): it becomes this connection's.
  bool existed = false;
  if (!ALGSYS_GlobalObject_Create(m_pszExclusiveName, &existed)) return;
  m_exclusiveLock = std::move(owner);
  m_bHoldsExclusive = true;
}

void CInterProcessComm::releaseExclusive() {
  if (!m_bHoldsExclusive) return;
  if (m_pszExclusiveName) ALGSYS_GlobalObject_Destroy(m_pszExclusiveName);
  m_exclusiveLock.reset();
  m_bHoldsExclusive = false;
}

bool CInterProcessComm::exclusiveMarkerExists() {
  // Only a connection made with exclusivity has a marker name to probe.
  if (m_pszExclusiveName == nullptr) return false;
  // Looked up without creating it: a probe that created the marker could,
  // for a moment, be taken for another process's claim.
  const std::string marker = semaphorePath(std::string("Global\\") + m_pszExclusiveName);
  if (!kelto::algsys::ownSemaphoreExists(marker)) return false;
  // A live holder keeps its lock for as long as it holds exclusivity. When
  // the lock is free, the holder is gone: its marker goes too.
  CProcessLock owner(std::string("Global\\") + m_pszExclusiveName);
  if (!owner.TryLock()) return true;
  ALGSYS_GlobalObject_Destroy(m_pszExclusiveName);
  owner.Unlock();
  return false;
}

bool CInterProcessComm::IsAccessAllowed() { return m_bHoldsExclusive || !exclusiveMarkerExists(); }

bool CInterProcessComm::IsExclusive() { return m_bHoldsExclusive || exclusiveMarkerExists(); }

bool CInterProcessComm::Send(int id, double value) {
  if (!IsAccessAllowed()) return false;
  return IPCSendParameter(id, value);
}

bool CInterProcessComm::SendParametersArray(const unsigned int* ids, const double* values, unsigned int count) {
  if (!IsAccessAllowed()) return false;
  return IPCSendParametersArray(ids, values, count);
}

bool CInterProcessComm::SendPresetChanged() {
  if (!IsAccessAllowed()) return false;
  return IPCSendPresetChanged();
}

bool CInterProcessComm::lockState(const char* tag) {
  if (m_stateLock && m_stateLock->Lock(kSemaphoreTimeoutMs)) return true;
  ALGSYS_DoTrace(__FILE__, __LINE__, 1, tag, "%s", kNotUpdated);
  return false;
}

void CInterProcessComm::unlockState() {
  if (m_stateLock) m_stateLock->Unlock();
}

EConnectionState CInterProcessComm::GetConnectionState() {
  if (m_pState == nullptr || !lockState("Error")) return kConnectionNone;
  const auto state = static_cast<EConnectionState>(*m_pState);
  unlockState();
  return state;
}

void CInterProcessComm::SetConnectionState(EConnectionState state) {
  if (m_pState == nullptr || !lockState("Critical Error")) return;
  *m_pState = state;
  unlockState();
}

bool CInterProcessComm::IsServerOrClientRegistered(bool server) {
  if (m_szDiscoveryName[0] == '\0') return false;
  const std::string segment = std::string(m_szDiscoveryName) + endSuffix(server);
  // Asked without creating: an end is registered when some process made its
  // segment, not because this probe did.
  // Only a segment of the user's own counts.
  return kelto::algsys::ownSharedMemoryId(segment.c_str()) >= 0;
}

bool CInterProcessComm::GetDiscoveryOjectName(bool server, char* out, std::size_t outSize) {
  if (out == nullptr || m_szDiscoveryName[0] == '\0') return false;
  const std::string name = std::string(m_szDiscoveryName) + endSuffix(server);
  if (name.size() >= outSize) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

void CInterProcessComm::UpdateConnectionState(bool reconnect) {
  bool client = IsServerOrClientRegistered(false);
  bool server = IsServerOrClientRegistered(true);
  if (!client && server && reconnect && m_szName[0] != '\0') {
    Connect(m_szName, m_bServer, false);
    client = IsServerOrClientRegistered(false);
    server = IsServerOrClientRegistered(true);
  }
  EConnectionState state = kConnectionNone;
  if (client && server)
    state = kConnectionBoth;
  else if (client)
    state = kConnectionClient;
  else if (server)
    state = kConnectionServer;

  if (m_pState == nullptr || !lockState("Critical Error")) return;
  if (*m_pState != state) *m_pState = state;
  unlockState();
}

bool CInterProcessComm::IsConnected() {
  if (GetConnectionState() == kConnectionBoth) return true;
  UpdateConnectionState(true);
  return GetConnectionState() == kConnectionBoth;
}

bool CInterProcessComm::Clean() {
  releaseExclusive();
  std::free(m_pszExclusiveName);
  m_pszExclusiveName = nullptr;
  if (m_hSegment) ALGSYS_SharedMemoryFree(m_hSegment);
  m_hSegment = nullptr;
  m_pState = nullptr;
  m_pParameterCallback = nullptr;
  m_pParameterUserData = nullptr;
  m_pPresetCallback = nullptr;
  m_pPresetUserData = nullptr;
  m_stateLock.reset();
  ::Uninitialize();
  return true;
}
