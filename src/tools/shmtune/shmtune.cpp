// shmtune: raises the kernel's System V shared-memory limits to the floors the
// system's named shared-memory blocks need. No arguments; always ends with 0.
//
// The limits are the files of /proc/sys/kernel (under KELTO_ROOT), read and
// written as unsigned 64-bit decimal numbers. Writing needs administrator
// rights; a refused read or write is logged and the next limit is tried.
//
// Linux has no counterpart of two of the five limits: the minimum segment
// size is fixed at one byte, and the segments a process may attach are bounded
// only by shmmni and shmall. Those two functions find nothing to change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "MyOutputDebug.h"
#include "paths.h"

namespace {

// A limit of the running kernel: its sysctl name and its file.
struct Limit {
  const char* sysctlName;
  const char* procPath;
};

constexpr Limit kShmMax{"kernel.shmmax", "/proc/sys/kernel/shmmax"};
constexpr Limit kShmMni{"kernel.shmmni", "/proc/sys/kernel/shmmni"};
constexpr Limit kShmAll{"kernel.shmall", "/proc/sys/kernel/shmall"};

// Opens a limit file beneath the system root without following a symbolic
// link on the way (a planted link must not lead a write out of the tree) and
// only when it is a regular file with no other name (a FIFO or a device would
// hang the tool or take the number somewhere else; a hard link would be a file
// outside the tree under a name inside it). -1 when refused.
int openLimit(const Limit& limit, int access) {
  // The root itself may be reached through a link: it is the configured tree.
  int folder = ::open(kelto::host::systemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  std::string_view rest = std::string_view(limit.procPath).substr(1);
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    const std::string name(rest.substr(0, slash));
    const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (next < 0) return -1;
    folder = next;
    rest.remove_prefix(slash + 1);
  }
  const std::string leaf(rest);
  const int fd = ::openat(folder, leaf.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(folder);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 0 and the value, or -1 (the value left as it was).
int readLimit(const Limit& limit, std::uint64_t& value) {
  const int fd = openLimit(limit, O_RDONLY);
  if (fd < 0) return -1;
  char text[64];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + used, sizeof text - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof text) break;
  }
  ::close(fd);
  // One number, optionally followed by white space; anything else (an
  // overflowing number included) is not a value this tool may act on.
  std::size_t end = used;
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  std::uint64_t parsed = 0;
  const auto [stop, ec] = std::from_chars(text, text + end, parsed);
  if (end == 0 || used == sizeof text || ec != std::errc() || stop != text + end) return -1;
  value = parsed;
  return 0;
}

int writeLimit(const Limit& limit, std::uint64_t value) {
  // Emptied only once openLimit has found it to be the tree's own file: an
  // O_TRUNC at the open would already have cut whatever stands there.
  const int fd = openLimit(limit, O_WRONLY);
  if (fd < 0) return -1;
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string text = std::to_string(value) + "\n";
  ssize_t n = 0;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const bool written = n == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  return written && closed ? 0 : -1;
}

// Raises one limit to `floor` when it is at most `keptAbove`.
int raiseLimit(const char* function, const Limit& limit, std::uint64_t keptAbove, std::uint64_t floor) {
  std::uint64_t value = 0;
  const int readStatus = readLimit(limit, value);
  if (readStatus != 0) {
    MyOutputDebug("%s: could not get %s!\n", function, limit.sysctlName);
    // A limit that cannot be read is left alone: writing the floor blindly
    // could lower a limit that is already higher.
    return readStatus;
  }
  if (value > keptAbove) return readStatus;
  const int writeStatus = writeLimit(limit, floor);
  if (writeStatus != 0) {
    MyOutputDebug("%s: could not set %s!\n", function, limit.sysctlName);
    return writeStatus;
  }
  return 0;
}

}  // namespace

// 40194048 bytes are 9813 pages of 4096 bytes: the largest segment and all
// segments together allow the same amount.
int setMaxSharedMemory() { return raiseLimit("setMaxSharedMemory", kShmMax, 40194047u, 40194048u); }
int setMinSharedMemory() { return 0; }
int setSharedMemoryId() { return raiseLimit("setSharedMemoryId", kShmMni, 31u, 32u); }
int setSharedMemorySeg() { return 0; }
int setSharedMemoryAll() { return raiseLimit("setSharedMemoryAll", kShmAll, 9812u, 9813u); }

int main() {
  setMaxSharedMemory();
  setMinSharedMemory();
  setSharedMemoryId();
  setSharedMemorySeg();
  setSharedMemoryAll();
  return 0;
}
