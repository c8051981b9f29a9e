/*
 * Every public operation first calls openParent. It splits the path into plain components, opens
 * the system root and walks each folder with openFolderNoFollow, ending on the folder that holds
 * the last name. The operation then acts on that name relative to this descriptor, so the path is
 * not resolved again. Fd closes each descriptor when it is replaced or goes out of scope. Removal
 * recurses through removeEntry and removeFolderContents, and search through findIn; both stop
 * beyond kMaxDepth levels.
 */
#include "BeneathRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "paths.h"

namespace kelto::tools {
namespace {

// Deeper trees than this are not the system's; refusing them also bounds the
// descriptors a walk keeps open.
constexpr int kMaxDepth = 64;

// Owns one descriptor, where -1 means none; declaring the move constructor deletes the implicit
// copy, so a descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// "/var/db" gives "var" and "db"; "/", "/var//db" and "/var/" all give false.
bool splitPlain(std::string_view path, std::vector<std::string>& components) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) return false;  // a trailing slash
  }
  return !components.empty();
}

// Returns 0 with out holding the folder, or an errno value with out left as it was.
int openFolderNoFollow(int parent, const char* name, Fd& out) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW|O_DIRECTORY answers ENOTDIR for a link to a folder; tell the
    // caller it met a link.
    struct stat st {};
    if (error == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ELOOP;
    return error;
  }
  out = Fd(fd);
  return 0;
}

// Opens the folder that holds the path's last component.
int openParent(std::string_view systemPath, Fd& parent, std::string& leaf) {
  std::vector<std::string> components;
  if (!splitPlain(systemPath, components)) return EINVAL;
  const std::string root = kelto::host::systemRoot();
  // The root is the one place that may be reached through a link: it is the
  // configured tree itself.
  Fd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return errno;
  // Opens every component but the last, each move closing the folder before it: for
  // "/var/db/receipts" it opens var, then db, and the leaf is "receipts".
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    Fd next;
    if (const int error = openFolderNoFollow(current.get(), components[i].c_str(), next)) return error;
    current = std::move(next);
  }
  parent = std::move(current);
  leaf = components.back();
  return 0;
}

int removeEntry(int parent, const char* name, int depth);

// fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is listed
// and folder stays open. Names are collected and the stream closed before anything is removed.
// errno is cleared so a read error can be told from the end. Every entry is tried, and the first
// error is returned.
int removeFolderContents(int folder, int depth) {
  if (depth > kMaxDepth) return ELOOP;
  const int listFd = ::dup(folder);
  if (listFd < 0) return errno;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listFd);
    return error;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int listError = errno;
  ::closedir(dir);
  if (listError != 0) return listError;
  int firstError = 0;
  for (const std::string& n : names) {
    const int error = removeEntry(folder, n.c_str(), depth + 1);
    if (error != 0 && firstError == 0) firstError = error;
  }
  return firstError;
}

// A link is unlinked itself, never followed. A name that vanished meanwhile counts as removed; a
// folder whose contents failed is kept.
int removeEntry(int parent, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    Fd folder;
    if (const int error = openFolderNoFollow(parent, name, folder)) return error == ENOENT ? 0 : error;
    if (const int error = removeFolderContents(folder.get(), depth)) return error;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Errors are skipped silently. A match is still searched below, but a link to a folder never is.
void findIn(int folder, const std::string& systemFolder, std::string_view name, int depth,
            std::vector<std::string>& found) {
  if (depth > kMaxDepth) return;
  const int listFd = ::dup(folder);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  for (const std::string& n : names) {
    const std::string path = systemFolder + "/" + n;
    if (n == name) found.push_back(path);
    Fd sub;
    if (openFolderNoFollow(folder, n.c_str(), sub) == 0) findIn(sub.get(), path, name, depth + 1, found);
  }
}

}  // namespace

int removeBeneathRoot(std::string_view systemPath) {
  Fd parent;
  std::string leaf;
  if (const int error = openParent(systemPath, parent, leaf)) return error == ENOENT ? 0 : error;
  return removeEntry(parent.get(), leaf.c_str(), 0);
}

int touchBeneathRoot(std::string_view systemPath) {
  Fd parent;
  std::string leaf;
  if (const int error = openParent(systemPath, parent, leaf)) return error == ENOENT ? 0 : error;
  // A null times array sets both times to now; AT_SYMLINK_NOFOLLOW changes a link's own times.
  if (::utimensat(parent.get(), leaf.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  return 0;
}

int readFileBeneathRoot(std::string_view systemPath, std::string& text) {
  Fd parent;
  std::string leaf;
  if (const int error = openParent(systemPath, parent, leaf)) return error;
  // O_NONBLOCK stops a FIFO from hanging the open; any non-regular file is then refused. Unlike
  // removal, a missing path is an error here. A read error leaves the part already read in text.
  Fd file(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return errno;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  text.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

std::vector<std::string> findBeneathRoot(std::string_view systemFolder, std::string_view name) {
  std::vector<std::string> found;
  Fd parent;
  std::string leaf;
  if (openParent(systemFolder, parent, leaf) != 0) return found;
  Fd folder;
  if (openFolderNoFollow(parent.get(), leaf.c_str(), folder) != 0) return found;
  findIn(folder.get(), std::string(systemFolder), name, 0, found);
  // Gives callers a fixed order whatever order the folders list in.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace kelto::tools
