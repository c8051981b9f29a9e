#include "paths.h"

#include <algorithm>
#include <cerrno>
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

struct Secret {
  std::uint8_t key[16];
};

constexpr const char* kSecretFile = "kelto-ipc-secret";

// The secret as stored: 32 lower-case hex digits and a line feed, in a file
// of the user's own with mode 0600. Anything else is not a secret.
std::optional<Secret> readSecret(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char text[34];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && isOwnPrivate(st.st_uid, st.st_mode)) {
    do {
      n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n != 33 || text[32] != '\n') return std::nullopt;
  Secret s{};
  for (int i = 0; i < 16; ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    s.key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return s;
}

// Reads the folder's secret, making it the first time. A new secret is
// written to a file of its own and linked into place, so two processes that
// make one at once end up agreeing on the one that got there first.
std::optional<Secret> folderSecret(const std::string& folder) {
  const std::string path = join(folder, kSecretFile);
  if (auto s = readSecret(path)) return s;

  Secret fresh{};
  if (::getrandom(fresh.key, sizeof fresh.key, 0) != static_cast<ssize_t>(sizeof fresh.key)) return std::nullopt;
  std::string temp = join(folder, ".kelto-ipc-secret.XXXXXX");
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return std::nullopt;
  const std::string text = toHex(fresh.key, sizeof fresh.key) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  std::optional<Secret> result;
  if (written && closed) {
    if (::link(temp.c_str(), path.c_str()) == 0) {
      result = fresh;
    } else if (errno == EEXIST) {
      result = readSecret(path);
      // What stands there is no secret (cut short by a crash, say): only this
      // user can write in the folder, so it is replaced.
      if (!result && ::rename(temp.c_str(), path.c_str()) == 0) return readSecret(path);
    }
  }
  ::unlink(temp.c_str());
  return result;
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

std::string privateRuntimeFolder() {
  const std::string ns = ipcNamespace();
  struct stat st {};
  if (ns.empty()) {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/' && ::stat(runtime.c_str(), &st) == 0 && ownClosedFolder(st))
      return runtime;
  }
  // Without a runtime folder the home folder is the one place that is surely
  // this user's; /tmp would give the first user to ask any name they like.
  // A run with a namespace keeps to its home too: its programs may each have
  // a root of their own, but they share the home.
  const std::string home = env("HOME");
  if (home.empty() || home.front() != '/' || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::string();
  const std::string base = join(home, ".kelto-run");
  if (!makeClosedFolder(base)) return std::string();
  if (ns.empty()) return base;
  std::string leaf = ns;
  std::replace(leaf.begin(), leaf.end(), '/', '_');
  const std::string folder = join(base, leaf);
  return makeClosedFolder(folder) ? folder : std::string();
}

std::string ipcName(std::string_view name) {
  std::string full = namePrefix();
  full += '.';
  full += name;
  const std::string folder = privateRuntimeFolder();
  if (folder.empty()) return full;
  const std::optional<Secret> secret = folderSecret(folder);
  if (!secret) return full;
  const std::uint64_t tag = sipHash24(secret->key, bootId() + '\n' + full);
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
  if (!folder.empty()) return join(folder, leaf);
  return perUserPath(absolutePath);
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
