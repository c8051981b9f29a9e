// Helpers shared by the shell library's tests: removal of the named objects a
// test creates, and pipes to a forked helper process.
#pragma once

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "algsys.h"
#include "paths.h"

namespace shelltest {

// The POSIX name the platform layer gives a system-wide object name.
inline std::string semaphorePath(const std::string& systemName) {
  std::string n = kelto::host::ipcName(systemName);
  for (char& c : n)
    if (c == '/') c = '_';
  return "/" + n;
}

inline void removeSemaphore(const std::string& systemName) { ::sem_unlink(semaphorePath(systemName).c_str()); }
// The system-wide locks live as POSIX shared-memory objects of the same name.
inline void removeLockObject(const std::string& systemName) { ::shm_unlink(semaphorePath(systemName).c_str()); }

// Removes what the connection, marker and runtime-data code of one connection
// name leave in the system.
inline void removeConnectionObjects(const std::string& name) {
  kelto::algsys::removeSharedMemory(("Global\\" + name + "_Discovery_Client").c_str());
  kelto::algsys::removeSharedMemory(("Global\\" + name + "_Discovery_Server").c_str());
  kelto::algsys::removeSharedMemory((name + "_Mem_Runtime_Data").c_str());
  removeSemaphore("Global\\" + name + "_Exclusive");
  removeLockObject("Global\\" + name + "_Exclusive");
  removeSemaphore("KeltoGlobalIPCSemt1");
  removeLockObject("KeltoGlobalIPCSemt1");
}

// A one-way pipe for handshakes and results between a test and its child.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void closeRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  bool write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds_[1], text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One byte, or -1 at end of file.
  int readByte() {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
  }
  std::string readAll() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Waits for a child for at most timeoutMs; its exit status, or -1 when it
// was killed for hanging or died of a signal.
inline int waitChild(pid_t child, int timeoutMs = 60'000) {
  int status = 0;
  for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; waited += 5) {
    if (waited > timeoutMs) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    ::usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace shelltest
