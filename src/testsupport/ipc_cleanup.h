// What a test's or benchmark's processes left in IPC: the System V segments
// one process made (as the ledger of ipc_ledger.h names them) and the named
// objects (ring, semaphores) of this run's IPC namespace. Header only, so that
// benchmarks can use it without the test libraries.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "ipc_ledger.h"
#include "paths.h"

namespace kelto::test {

inline void RemoveIpcObjectsOf(pid_t creator) {
  RemoveSegmentsMadeBy(creator, /*evenAttached=*/true);
  const std::string ns = kelto::host::ipcNamespace();
  if (ns.empty()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(ns + ".", 0) == 0 || name.rfind("sem." + ns + ".", 0) == 0)
      std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace kelto::test
