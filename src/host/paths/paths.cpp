#include "paths.h"

#include <cstdlib>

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

std::string ipcName(std::string_view name) {
  std::string ns = ipcNamespace();
  if (ns.empty()) return std::string(name);
  ns += '.';
  ns += name;
  return ns;
}

}  // namespace kelto::host
