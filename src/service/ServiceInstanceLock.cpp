#include "ServiceInstanceLock.h"

#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kLockFile = "/tmp/com.kelto.keltoloop.lock";

// Open for the rest of the process: closing it would release the lock.
int g_lockFd = -1;

std::string Failed(const std::string& what, const std::string& path, int error) {
  return "cannot " + what + " the lock file " + path + ": " + std::strerror(error);
}

}  // namespace

std::string ServiceInstanceLockPath() { return kelto::host::ipcPath(kLockFile); }

ServiceInstanceLock TakeServiceInstanceLock(pid_t* holder, std::string* why) {
  pid_t localHolder = 0;
  std::string localWhy;
  if (holder == nullptr) holder = &localHolder;
  if (why == nullptr) why = &localWhy;
  *holder = 0;
  if (g_lockFd >= 0) return ServiceInstanceLock::held;

  std::string folderWhy;
  if (kelto::host::privateRuntimeFolder(&folderWhy).empty()) {
    *why = folderWhy;
    return ServiceInstanceLock::unavailable;
  }
  const std::string path = ServiceInstanceLockPath();
  // A few rounds: the holder may end between our try and the question who
  // holds it, and something may replace the file while we lock it.
  for (int round = 0; round < 8; ++round) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *why = Failed("open", path, errno);
      return ServiceInstanceLock::unavailable;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      *why = Failed("read the status of", path, errno);
      ::close(fd);
      return ServiceInstanceLock::unavailable;
    }
    // Our own file with another mode (a umask that took the owner's write
    // bit, a hand's chmod) is put back to 0600; anyone else's is refused.
    if (S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() && (opened.st_mode & 07777) != 0600 &&
        ::fchmod(fd, 0600) == 0)
      opened.st_mode = (opened.st_mode & ~mode_t{07777}) | 0600;
    if (!S_ISREG(opened.st_mode) || !kelto::host::isOwnPrivate(opened.st_uid, opened.st_mode)) {
      *why = kelto::host::notOwnPrivateMessage("the lock file " + path, opened.st_uid, opened.st_mode);
      ::close(fd);
      return ServiceInstanceLock::unavailable;
    }

    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc;
    while ((rc = ::fcntl(fd, F_SETLK, &whole)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      // The name must still lead to the file we locked; one put in its place
      // meanwhile is what a later service would lock.
      struct stat named {};
      if (::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        g_lockFd = fd;
        return ServiceInstanceLock::held;
      }
      ::close(fd);
      continue;
    }
    const int lockError = errno;
    if (lockError != EACCES && lockError != EAGAIN) {
      *why = Failed("lock", path, lockError);
      ::close(fd);
      return ServiceInstanceLock::unavailable;
    }
    struct flock asked {};
    asked.l_type = F_WRLCK;
    asked.l_whence = SEEK_SET;
    const bool told = ::fcntl(fd, F_GETLK, &asked) == 0;
    ::close(fd);
    if (told && asked.l_type == F_UNLCK) continue;  // it has just ended
    *holder = told && asked.l_pid > 0 ? asked.l_pid : 0;
    return ServiceInstanceLock::anotherRuns;
  }
  *why = "the lock file " + path + " kept changing while it was being locked";
  return ServiceInstanceLock::unavailable;
}
