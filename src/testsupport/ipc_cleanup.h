// What a test's or benchmark's processes left in IPC: the System V segments
// one process made and the named objects (ring, semaphores) of this run's IPC
// namespace. Header only, so that benchmarks can use it without the test
// libraries.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "paths.h"

namespace kelto::test {

inline void RemoveIpcObjectsOf(pid_t creator) {
  shm_info info{};
  const int highest = ::shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  for (int index = 0; index <= highest; ++index) {
    shmid_ds ds{};
    const int id = ::shmctl(index, SHM_STAT, &ds);
    if (id >= 0 && ds.shm_cpid == creator) ::shmctl(id, IPC_RMID, nullptr);
  }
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
