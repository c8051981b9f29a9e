// Which System V segments a process of a run made. The platform layer notes
// every segment it makes in the file that $KELTO_IPC_LEDGER names, one line
// "0x<key in 8 hex digits> <maker's pid> [<IPC namespace>]" each (algsys.h).
// A segment counts as a process's own only when the ledger says that process
// made it: the creator pid the system keeps is also the pid of every program
// that held it before (pids are reused), whose segments may still be there.
// Header only, without dependencies: test_main and the benchmarks use it.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kelto::test {

inline constexpr const char* kIpcLedgerVariable = "KELTO_IPC_LEDGER";

struct LedgerEntry {
  key_t key = 0;
  pid_t maker = 0;
  std::string ns;  // empty when the maker had no IPC namespace
};

// Every line of the run's ledger, in the order the segments were made.
inline std::vector<LedgerEntry> LedgerEntries() {
  std::vector<LedgerEntry> entries;
  const char* path = std::getenv(kIpcLedgerVariable);
  if (path == nullptr || *path == '\0') return entries;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return entries;
  char line[160];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned key = 0;
    long pid = 0;
    char ns[80] = "";
    if (std::sscanf(line, "%x %ld %79s", &key, &pid, ns) < 2) continue;
    entries.push_back({static_cast<key_t>(key), static_cast<pid_t>(pid), ns});
  }
  std::fclose(file);
  return entries;
}

// The keys the ledger names as made by `maker`, in the order they were made.
inline std::vector<key_t> LedgerKeysOf(pid_t maker) {
  std::vector<key_t> keys;
  for (const LedgerEntry& e : LedgerEntries())
    if (e.maker == maker) keys.push_back(e.key);
  return keys;
}

// Removes the segment under `key` when `maker` made it (not another process
// that made one under the key since) and it is this user's; with
// `evenAttached` false, only when no process has it attached.
inline bool RemoveSegmentMadeBy(key_t key, pid_t maker, bool evenAttached) {
  const int id = ::shmget(key, 0, 0);
  shmid_ds ds{};
  if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) return false;
  if (ds.shm_cpid != maker || ds.shm_perm.cuid != ::geteuid()) return false;
  if (!evenAttached && ds.shm_nattch != 0) return false;
  return ::shmctl(id, IPC_RMID, nullptr) == 0;
}

// Removes what is left of the segments the ledger names as made by `maker`.
// `removed` hears of each key taken away. The number removed.
inline int RemoveSegmentsMadeBy(pid_t maker, bool evenAttached, const std::function<void(key_t)>& removed = {}) {
  int count = 0;
  for (const key_t key : LedgerKeysOf(maker)) {
    if (!RemoveSegmentMadeBy(key, maker, evenAttached)) continue;
    ++count;
    if (removed) removed(key);
  }
  return count;
}

// The same for every segment the ledger names as made in the IPC namespace
// `ns`, by whichever process: what a test's children and theirs made.
inline int RemoveSegmentsMadeIn(const std::string& ns, bool evenAttached,
                                const std::function<void(key_t, pid_t)>& removed = {}) {
  int count = 0;
  if (ns.empty()) return count;
  for (const LedgerEntry& e : LedgerEntries()) {
    if (e.ns != ns || !RemoveSegmentMadeBy(e.key, e.maker, evenAttached)) continue;
    ++count;
    if (removed) removed(e.key, e.maker);
  }
  return count;
}

}  // namespace kelto::test
