#include "paths.h"

#include <cstdio>
#include <cstdlib>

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

}  // namespace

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

namespace {
std::string userPrefix() { return "u" + std::to_string(::geteuid()); }
}  // namespace

std::string ipcName(std::string_view name) {
  std::string ns = ipcNamespace();
  if (ns.empty()) ns = userPrefix();
  ns += '.';
  ns += name;
  return ns;
}

std::string ipcPath(std::string_view absolutePath) {
  const std::size_t slash = absolutePath.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : absolutePath.substr(0, slash + 1);
  const std::string_view leaf = slash == std::string_view::npos ? absolutePath : absolutePath.substr(slash + 1);
  if (!ipcNamespace().empty()) return systemPath(std::string(folder) + ipcName(leaf));
  const std::string runtime = env("XDG_RUNTIME_DIR");
  struct stat st {};
  if (!runtime.empty() && runtime.front() == '/' && ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    return join(runtime, leaf);
  return systemPath(std::string(folder) + ipcName(leaf));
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
