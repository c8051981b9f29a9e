// main() of every test executable: an isolated environment per test process.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ipc_ledger.h"

namespace {

std::string g_tempRoot;
pid_t g_owner = 0;

void removeTempRoot() {
  // A forked child that exits normally must not take its parent's tree along.
  if (g_tempRoot.empty() || ::getpid() != g_owner) return;
  std::error_code ec;
  std::filesystem::remove_all(g_tempRoot, ec);
}

// Poses and meters reach their shared blocks through background queues; one
// delivered after a test's tear-down can make a block again that the test had
// removed. And a program a test started may end without taking its blocks
// along (killed, or started in turn by the program under test). What this
// process made, or any process in its IPC namespace (the ledger says so: a
// pid alone would also name what other programs that held it before left),
// and nobody holds any more goes at exit, with a line naming it, so a leaking
// test still shows in the log.
std::string g_namespace;

void removeOwnSegments() {
  if (::getpid() != g_owner) return;
  kelto::test::RemoveSegmentsMadeBy(g_owner, /*evenAttached=*/false, [](key_t key) {
    std::fprintf(stderr, "test process %d removes its System V segment 0x%08x left at exit\n",
                 static_cast<int>(g_owner), static_cast<unsigned>(key));
  });
  kelto::test::RemoveSegmentsMadeIn(g_namespace, /*evenAttached=*/false, [](key_t key, pid_t maker) {
    std::fprintf(stderr, "test process %d removes System V segment 0x%08x that process %d left at exit\n",
                 static_cast<int>(g_owner), static_cast<unsigned>(key), static_cast<int>(maker));
  });
}

// The suite's leak check (scripts/test) counts a POSIX object as the suite's
// only when it is named in the namespace of one of its test processes, so
// every test process and every child it starts leaves its pid in the run's
// folder. (System V segments it knows from the run's ledger.) Written from a
// forked child before it may exec, hence no allocation: the folder's path is
// copied in once at start.
char g_pidFolder[512];

void notePid(pid_t pid) {
  if (g_pidFolder[0] == '\0' || pid <= 0) return;
  char path[sizeof g_pidFolder + 16];
  std::size_t n = 0;
  for (const char* p = g_pidFolder; *p != '\0'; ++p) path[n++] = *p;
  path[n++] = '/';
  char digits[16];
  std::size_t d = 0;
  for (auto v = static_cast<unsigned long>(pid); v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) path[n++] = digits[--d];
  path[n] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void noteForkedChild() { notePid(::getpid()); }

void notePids() {
  const char* folder = std::getenv("KELTO_TEST_PID_DIR");
  if (folder == nullptr || std::strlen(folder) >= sizeof g_pidFolder) return;
  std::strcpy(g_pidFolder, folder);
  notePid(::getpid());
  ::pthread_atfork(nullptr, nullptr, noteForkedChild);
}

void isolate() {
  if (std::getenv("KELTO_TEST_KEEP_ENV")) return;
  // IPC names are global to the machine: a namespace per test process keeps
  // parallel tests and a running system apart. It is kept short, since a
  // socket's whole path must fit in 107 bytes; the leak check knows the
  // suite's namespaces by the pids the suite noted.
  const std::string ns = "kt" + std::to_string(::getpid());
  ::setenv("KELTO_IPC_NAMESPACE", ns.c_str(), 1);
  g_namespace = ns;
  // Tests never reach for the machine's own radio or cameras; those that test
  // the real backends point them at their own stand-ins.
  ::setenv("KELTO_BLUETOOTH_BACKEND", "sim", 1);
  ::setenv("KELTO_CAMERA_BACKEND", "sim", 1);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-tests-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  g_tempRoot = tmpl;
  // GStreamer's plugin registry is a cache that GStreamer loads plugins from:
  // it lives in the process's own folder, where no other user can put one
  // in its place.
  if (!std::getenv("GST_REGISTRY")) ::setenv("GST_REGISTRY", (g_tempRoot + "/gst-registry.bin").c_str(), 1);
  g_owner = ::getpid();
  // The segments this process and its children make are noted in a ledger:
  // the run's (scripts/test names one) or, without one, this process's own.
  if (!std::getenv(kelto::test::kIpcLedgerVariable))
    ::setenv(kelto::test::kIpcLedgerVariable, (g_tempRoot + "/sysv-ledger").c_str(), 1);
  std::filesystem::create_directories(g_tempRoot + "/root");
  std::filesystem::create_directories(g_tempRoot + "/home");
  ::setenv("KELTO_ROOT", (g_tempRoot + "/root").c_str(), 1);
  ::setenv("HOME", (g_tempRoot + "/home").c_str(), 1);
  std::atexit(removeTempRoot);
  std::atexit(removeOwnSegments);
}

}  // namespace

// posix_spawn does not run fork handlers: the children it starts are noted
// here. Calls from this program reach these first and go on to the C library's.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const*, char* const*);
  static const auto next = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "posix_spawn"));
  if (next == nullptr) return ENOSYS;
  pid_t child = 0;
  const int rc = next(&child, path, actions, attributes, argv, envp);
  if (rc == 0) notePid(child);
  if (pid != nullptr) *pid = child;
  return rc;
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const*, char* const*);
  static const auto next = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "posix_spawnp"));
  if (next == nullptr) return ENOSYS;
  pid_t child = 0;
  const int rc = next(&child, file, actions, attributes, argv, envp);
  if (rc == 0) notePid(child);
  if (pid != nullptr) *pid = child;
  return rc;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery only lists names; leave the environment alone then.
  if (!::testing::GTEST_FLAG(list_tests)) {
    notePids();
    isolate();
  }
  return RUN_ALL_TESTS();
}
