// Which System V segments a process of a run made. The platform layer notes
// every segment it makes in the file that $KELTO_IPC_LEDGER names, one line
// "0x<key in 8 hex digits> <maker's pid>" each (algsys.h). A segment counts
// as a process's own only when the ledger says that process made it: the
// creator pid the system keeps is also the pid of every program that held it
// before (pids are reused), whose segments may still be there.
// Header only, without dependencies: test_main and the benchmarks use it.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace kelto::test {

inline constexpr const char* kIpcLedgerVariable = "KELTO_IPC_LEDGER";

// The keys the ledger names as made by `maker`, in the order they were made.
inline std::vector<key_t> LedgerKeysOf(pid_t maker) {
  std::vector<key_t> keys;
  const char* path = std::getenv(kIpcLedgerVariable);
  if (path == nullptr || *path == '\0') return keys;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return keys;
  unsigned key = 0;
  long pid = 0;
  while (std::fscanf(file, "%x %ld", &key, &pid) == 2)
    if (pid == maker) keys.push_back(static_cast<key_t>(key));
  std::fclose(file);
  return keys;
}

// Removes what is left of the segments the ledger names as made by `maker`:
// the segment under each key, when `maker` made it (not another process that
// made one under the key since) and it is this user's. With `evenAttached`
// false a segment some process still has attached stays. `removed` hears of
// each key taken away. The number removed.
inline int RemoveSegmentsMadeBy(pid_t maker, bool evenAttached, const std::function<void(key_t)>& removed = {}) {
  int count = 0;
  for (const key_t key : LedgerKeysOf(maker)) {
    const int id = ::shmget(key, 0, 0);
    shmid_ds ds{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) continue;
    if (ds.shm_cpid != maker || ds.shm_perm.cuid != ::geteuid()) continue;
    if (!evenAttached && ds.shm_nattch != 0) continue;
    if (::shmctl(id, IPC_RMID, nullptr) != 0) continue;
    ++count;
    if (removed) removed(key);
  }
  return count;
}

}  // namespace kelto::test
