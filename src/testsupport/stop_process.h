// Stopping a process as a hung service is stopped (SIGSTOP), for tests of
// what its clients do meanwhile.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kelto::test {

// Sends SIGSTOP and waits until the process is stopped: the signal takes effect
// a moment after kill() returns, time in which the process may still answer.
// False when it did not stop within the limit.
inline bool stopProcess(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The state follows the program's name in parentheses, which may hold blanks.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kelto::test
