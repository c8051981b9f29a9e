// Named System V shared memory. The key is derived from the name so that
// every process finds the same segment without a directory of names.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "algsys.h"
#include "algsys_internal.h"

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32Table = makeCrcTable();

// Segments are private to the user: only the user's own processes share them.
constexpr int kMode = 0600;

}  // namespace

struct AlgSysSharedMemory {
  int id;
  void* address;
};

namespace kelto::algsys {

uint32_t sharedMemoryKeyFromName(const char* name) {
  uint32_t reg = 0xFFFFFFFFu;
  if (name)
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
      reg = (reg >> 8) ^ kCrc32Table[(reg ^ *p) & 0xFFu];
  return reg;
}

static key_t keyFor(const char* name) {
  const std::string full = kelto::host::ipcName(name ? name : "");
  return static_cast<key_t>(sharedMemoryKeyFromName(full.c_str()));
}

// The owner record of the segment under `key` whatever its mode: the record
// of a segment another user closed to us (mode 0600) cannot be read through
// its id, but whose it is can still be told.
static bool segmentUnderKey(key_t key, shmid_ds* out) {
  shm_info info{};
  const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  for (int index = 0; index <= highest; ++index)
    if (shmctl(index, SHM_STAT_ANY, out) >= 0 && out->shm_perm.__key == key) return true;
  return false;
}

static void noteInLedger(key_t key) {
  const char* path = std::getenv(kIpcLedgerVariable);
  if (path == nullptr || path[0] != '/') return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kMode);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && kelto::host::isOwnPrivate(st.st_uid, st.st_mode)) {
    // The IPC namespace goes along when there is one that reads as one word:
    // a run tells by it what its children made, whatever their pids.
    std::string ns = kelto::host::ipcNamespace();
    if (ns.size() > 64 || ns.find_first_of(" \t\r\n") != std::string::npos) ns.clear();
    char line[112];
    const int n = std::snprintf(line, sizeof line, "0x%08x %ld%s%s\n", static_cast<unsigned>(key),
                                static_cast<long>(getpid()), ns.empty() ? "" : " ", ns.c_str());
    // One write of a short line: lines of processes writing at once stay whole.
    if (n > 0) (void)!write(fd, line, static_cast<std::size_t>(n));
  }
  close(fd);
}

static void traceRefused(const char* name, const shmid_ds& info) {
  const std::string why = kelto::host::notOwnPrivateMessage(
      "shared memory \"" + kelto::host::ipcName(name ? name : "") + "\"",
      info.shm_perm.cuid != static_cast<uid_t>(geteuid()) ? info.shm_perm.cuid : info.shm_perm.uid,
      info.shm_perm.mode);
  ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "%s", why.c_str());
}

int ownSharedMemoryId(const char* name) {
  const key_t key = keyFor(name);
  const int id = shmget(key, 0, 0);
  if (id < 0) return -1;
  shmid_ds info{};
  if (shmctl(id, IPC_STAT, &info) != 0) {
    const int error = errno;
    if (error == EACCES && segmentUnderKey(key, &info)) traceRefused(name, info);
    errno = error;
    return -1;
  }
  if (!kelto::host::isOwnPrivate(info.shm_perm.uid, info.shm_perm.mode) || info.shm_perm.cuid != info.shm_perm.uid) {
    traceRefused(name, info);
    return -1;
  }
  return id;
}

bool removeSharedMemory(const char* name) {
  // Only the user's own segment: never one another user placed under the name.
  const int id = ownSharedMemoryId(name);
  if (id < 0) return false;
  return shmctl(id, IPC_RMID, nullptr) == 0;
}

std::size_t sharedMemorySize(ALGSYS_SHAREDMEM_HANDLE handle) {
  if (handle == nullptr) return 0;
  shmid_ds info{};
  if (shmctl(handle->id, IPC_STAT, &info) != 0) return 0;
  return info.shm_segsz;
}

}  // namespace kelto::algsys

extern "C" int ALGSYS_SharedMemoryGet(const char* name, unsigned size, int /*reserved*/, void** address,
                                      bool* openedExisting, ALGSYS_SHAREDMEM_HANDLE* out) {
  if (name == nullptr || address == nullptr || out == nullptr || size == 0) return 0;
  const key_t key = kelto::algsys::keyFor(name);

  // Create exclusively first, so that an attach to a block another process
  // already uses is reported as such and its content is left alone.
  bool existed = false;
  int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kMode);
  if (id < 0 && errno == EEXIST) {
    // Another user may have placed a segment under the name first (or opened
    // up one of ours): it is never used.
    id = kelto::algsys::ownSharedMemoryId(name);
    if (id >= 0) {
      shmid_ds info{};
      if (shmctl(id, IPC_STAT, &info) != 0 || info.shm_segsz < size) id = -1;
    }
    existed = id >= 0;
    if (id < 0) errno = EACCES;
  }
  if (id < 0) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 0, "AlgSys SharedMemoryGet", "Error Cant get memory %d errno = %d", id,
                   errno);
    return 0;
  }
  if (openedExisting) *openedExisting = existed;
  if (!existed) kelto::algsys::noteInLedger(key);

  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) return 0;
  auto* handle = new (std::nothrow) AlgSysSharedMemory{id, addr};
  if (!handle) {
    shmdt(addr);
    return 0;
  }
  *address = addr;
  *out = handle;
  return 1;
}

extern "C" int ALGSYS_SharedMemoryFree(ALGSYS_SHAREDMEM_HANDLE handle) {
  if (handle == nullptr) return 0;
  if (shmdt(handle->address) != 0) return 0;
  delete handle;
  return 1;
}

extern "C" void* ALGSYS_GetMetersBuffer(void) { return nullptr; }
