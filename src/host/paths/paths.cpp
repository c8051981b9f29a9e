#include "paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelto::host {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string join(std::string base, std::string_view tail) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  base += '/';
  base += tail;
  return base;
}

// "<ns>" or "u<uid>": what sets this user's (or this run's) names apart.
std::string namePrefix() {
  std::string ns = env("KELTO_IPC_NAMESPACE");
  return ns.empty() ? "u" + std::to_string(::geteuid()) : ns;
}

bool ownClosedFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Makes `path` (mode 0700) unless it exists, then takes it only when it is a
// folder of this user that nobody else may enter. A link is not followed.
bool makeClosedFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && ownClosedFolder(st);
}

bool steadyFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// True when nobody but this user and root can rename, remove or replace any
// folder on the way to `path` (itself included): each is a real folder (no
// link) of root's or this user's that others cannot write in, or may write in
// only under the sticky bit, which keeps them from touching entries they do
// not own. A name under such a path keeps meaning the same object between the
// check and the use.
bool steadyPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || !steadyFolder("/")) return false;
  for (std::size_t start = 1; start < path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = std::string_view(path).substr(start, slash - start);
    if (part == "." || part == "..") return false;
    if (!part.empty() && !steadyFolder(path.substr(0, slash))) return false;
    start = slash + 1;
  }
  return true;
}

std::string toHex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text of a regular file of this user's own with mode 0600, one line of at
// most `maxBytes` bytes ending in a line feed (left off); nothing for anything
// else (`absent` tells whether nothing stood there at all). A link is not
// followed, and what is checked is what was opened.
std::optional<std::string> readOwnLine(const std::string& path, std::size_t maxBytes, bool* absent = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (absent != nullptr) *absent = fd < 0 && errno == ENOENT;
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text(maxBytes + 1, '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && isOwnPrivate(st.st_uid, st.st_mode)) {
    do {
      n = ::read(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 1 || static_cast<std::size_t>(n) > maxBytes || text[static_cast<std::size_t>(n) - 1] != '\n')
    return std::nullopt;
  text.resize(static_cast<std::size_t>(n) - 1);
  if (text.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return std::nullopt;
  return text;
}

enum class Placed { placed, taken, failed };

// Puts `text` at `path` whole, as a file of this user's with mode 0600: written
// to a file of its own first and linked into place, so that of two processes
// placing one at once the first wins (`taken` for the second) and nobody ever
// reads half of one. With `replace`, whatever stands there is replaced.
Placed placeOwnFile(const std::string& path, const std::string& text, bool replace) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return Placed::failed;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  Placed result = Placed::failed;
  if (written && closed) {
    if (replace) {
      if (::rename(temp.c_str(), path.c_str()) == 0) return Placed::placed;
    } else if (::link(temp.c_str(), path.c_str()) == 0) {
      result = Placed::placed;
    } else if (errno == EEXIST) {
      result = Placed::taken;
    }
  }
  const int error = errno;
  ::unlink(temp.c_str());
  errno = error;
  return result;
}

struct Secret {
  std::uint8_t key[16];
};

constexpr const char* kSecretFile = "kelto-ipc-secret";

// The secret as stored: 32 lower-case hex digits and a line feed, in a file
// of the user's own with mode 0600. Anything else is not a secret.
std::optional<Secret> readSecret(const std::string& path) {
  const std::optional<std::string> text = readOwnLine(path, 33);
  if (!text || text->size() != 32) return std::nullopt;
  Secret s{};
  for (int i = 0; i < 16; ++i) {
    const int hi = hexDigit((*text)[2 * i]), lo = hexDigit((*text)[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    s.key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return s;
}

bool fillRandom(std::uint8_t* bytes, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(bytes + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the folder's secret, making it the first time; processes that make
// one at once all end up with the one that got there first.
std::optional<Secret> folderSecret(const std::string& folder) {
  const std::string path = join(folder, kSecretFile);
  if (auto s = readSecret(path)) return s;

  Secret fresh{};
  if (!fillRandom(fresh.key, sizeof fresh.key)) return std::nullopt;
  const std::string text = toHex(fresh.key, sizeof fresh.key) + "\n";
  switch (placeOwnFile(path, text, false)) {
    case Placed::placed:
      return fresh;
    case Placed::failed:
      return std::nullopt;
    case Placed::taken:
      break;
  }
  if (auto s = readSecret(path)) return s;
  // What stands there is no secret (cut short by a crash, say): only this
  // user can write in the folder, so it is replaced.
  if (placeOwnFile(path, text, true) == Placed::placed) return readSecret(path);
  return std::nullopt;
}

// A process that has no private folder still never uses a name another user
// can work out: it tags its names with a key of its own, so they meet no
// other process either (the programs that serve others refuse to start then).
const Secret& processSecret() {
  static const Secret secret = [] {
    Secret s{};
    if (!fillRandom(s.key, sizeof s.key)) std::abort();
    return s;
  }();
  return secret;
}

// ---- the folder outside a home others may write in ------------------------

// In a home folder that others may write in, no path below it stays put: they
// can rename any entry, the folder too, and put one of their own in its place
// between our check and our use. So the folder is made in the machine's
// shared /tmp instead, whose sticky bit leaves each entry to its owner, under
// a name nobody can guess before it exists. The home keeps only where it is,
// in a file that others can delete or rename but cannot make: a file there of
// this user's own with mode 0600 was written by this user.
constexpr const char* kHomeFolder = ".kelto-run";
constexpr const char* kWhereFile = ".kelto-run.where";

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder named by the home's note, made again when it is gone (/tmp is
// emptied at each start of the machine) under the very same name, so that
// every process finds the one folder.
bool ourSteadyFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/' || folder.back() == '/' || !steadyPath(parentOf(folder))) return false;
  return makeClosedFolder(folder);
}

std::string freshFolderInTmp(std::string* why) {
  const std::string shared = systemPath("/tmp");
  char resolved[PATH_MAX];
  if (::realpath(shared.c_str(), resolved) == nullptr) {
    if (why) *why = "cannot reach \"" + shared + "\": " + std::strerror(errno);
    return std::string();
  }
  if (!steadyPath(resolved)) {
    if (why)
      *why = "\"" + std::string(resolved) + "\" (or a folder on its way) is open to other users without the sticky bit";
    return std::string();
  }
  std::string folder = join(resolved, "kelto-run.XXXXXX");
  if (::mkdtemp(folder.data()) == nullptr) {
    if (why) *why = "cannot make a folder in \"" + std::string(resolved) + "\": " + std::strerror(errno);
    return std::string();
  }
  return folder;
}

std::string noteFolder(const std::string& home, std::string* why) {
  const std::string note = join(home, kWhereFile);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Judged on what was read: a note that another process placed since then
    // is not replaced but read at the next turn.
    bool absent = false;
    if (const std::optional<std::string> folder = readOwnLine(note, PATH_MAX, &absent);
        folder && ourSteadyFolder(*folder))
      return *folder;
    const std::string fresh = freshFolderInTmp(why);
    if (fresh.empty()) return std::string();
    // A note that names no folder of ours (its folder taken by another user
    // meanwhile, say) is replaced. Two processes that replace one at once may
    // each go on with their own folder, which is safe but not shared; it takes
    // such a note and a race at the same moment.
    const Placed placed = placeOwnFile(note, fresh + "\n", !absent);
    if (placed != Placed::placed) ::rmdir(fresh.c_str());  // nobody has been told of it
    if (placed == Placed::failed) {
      if (why) *why = "cannot write \"" + note + "\": " + std::strerror(errno);
      return std::string();
    }
  }
  if (why) *why = "\"" + note + "\" keeps changing under this process";
  return std::string();
}

std::string withNamespace(const std::string& base, const std::string& ns) {
  if (ns.empty()) return base;
  std::string leaf = ns;
  std::replace(leaf.begin(), leaf.end(), '/', '_');
  const std::string folder = join(base, leaf);
  return makeClosedFolder(folder) ? folder : std::string();
}

// Changes with every start of the machine, so a secret kept across restarts
// (the one in the home folder) still gives names that are new after each.
std::string bootId() {
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t loadLittleEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t sipHash24(const std::uint8_t (&key)[16], std::string_view data) {
  const std::uint64_t k0 = loadLittleEndian(key, 8), k1 = loadLittleEndian(key + 8, 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = loadLittleEndian(bytes + i, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  const std::uint64_t last =
      loadLittleEndian(bytes + whole, data.size() - whole) | static_cast<std::uint64_t>(data.size()) << 56;
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string systemRoot() {
  std::string root = env("KELTO_ROOT");
  return root.empty() ? std::string("/") : root;
}

std::string systemPath(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  std::string root = env("KELTO_ROOT");
  if (root.empty() || root == "/") return std::string(absolutePath);
  return join(std::move(root), absolutePath);
}

std::string homePath(std::string_view relativePath) {
  std::string home = env("HOME");
  if (home.empty()) return join(std::string("/"), relativePath);
  return join(std::move(home), relativePath);
}

std::string ipcNamespace() { return env("KELTO_IPC_NAMESPACE"); }

std::string privateRuntimeFolder(std::string* why) {
  const std::string ns = ipcNamespace();
  struct stat st {};
  if (ns.empty()) {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/' && ::stat(runtime.c_str(), &st) == 0 && ownClosedFolder(st))
      return runtime;
  }
  // Without a runtime folder the home folder is the one place that is surely
  // this user's; a name in /tmp would be one the first user to ask could take.
  // A run with a namespace keeps to its home too: its programs may each have
  // a root of their own, but they share the home.
  const std::string home = env("HOME");
  const std::string uid = std::to_string(::geteuid());
  std::string reason;
  if (home.empty() || home.front() != '/' || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason = "it is no folder";
  } else {
    if (st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) {
      const std::string base = join(home, kHomeFolder);
      if (makeClosedFolder(base))
        if (std::string folder = withNamespace(base, ns); !folder.empty()) return folder;
    }
    if (const std::string base = noteFolder(home, &reason); !base.empty()) {
      if (std::string folder = withNamespace(base, ns); !folder.empty()) return folder;
      reason = "\"" + join(base, ns) + "\" is no folder of uid " + uid + " with mode 0700";
    }
  }
  if (why)
    *why = "no private runtime folder: $XDG_RUNTIME_DIR is no folder of uid " + uid +
           " with mode 0700, and the home folder \"" + home + "\" gives none: " + reason;
  return std::string();
}

std::string ipcName(std::string_view name) {
  std::string full = namePrefix();
  full += '.';
  full += name;
  const std::string folder = privateRuntimeFolder();
  std::optional<Secret> secret;
  if (!folder.empty()) secret = folderSecret(folder);
  const Secret& key = secret ? *secret : processSecret();
  const std::uint64_t tag = sipHash24(key.key, bootId() + '\n' + full);
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(tag >> (56 - 8 * i));
  full += '.';
  full += toHex(bytes, sizeof bytes);
  return full;
}

std::string perUserPath(std::string_view absolutePath) {
  const std::size_t slash = absolutePath.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : absolutePath.substr(0, slash + 1);
  const std::string_view leaf = slash == std::string_view::npos ? absolutePath : absolutePath.substr(slash + 1);
  return systemPath(std::string(folder) + namePrefix() + "." + std::string(leaf));
}

std::string ipcPath(std::string_view absolutePath) {
  const std::size_t slash = absolutePath.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? absolutePath : absolutePath.substr(slash + 1);
  const std::string folder = privateRuntimeFolder();
  return folder.empty() ? std::string() : join(folder, leaf);
}

bool isOwnPrivate(unsigned ownerUid, unsigned mode) {
  return ownerUid == static_cast<unsigned>(::geteuid()) && (mode & 07777u) == 0600u;
}

std::string notOwnPrivateMessage(std::string_view what, unsigned ownerUid, unsigned mode) {
  char modeText[8];
  std::snprintf(modeText, sizeof modeText, "%04o", mode & 07777u);
  std::string m(what);
  m += " belongs to uid " + std::to_string(ownerUid) + " with mode " + modeText + "; only one of uid " +
       std::to_string(::geteuid()) + " with mode 0600 is used, so it is refused";
  return m;
}

}  // namespace kelto::host
