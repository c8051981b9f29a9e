// main() of every test executable: an isolated environment per test process.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
// removed. What this process made and nobody holds any more goes at exit, with
// a line naming it, so a leaking test still shows in the log.
void removeOwnSegments() {
  if (::getpid() != g_owner) return;
  shmid_ds ds{};
  const int highest = ::shmctl(0, SHM_INFO, &ds);
  for (int index = 0; index <= highest; ++index) {
    const int id = ::shmctl(index, SHM_STAT, &ds);
    if (id < 0 || ds.shm_cpid != g_owner || ds.shm_nattch != 0) continue;
    std::fprintf(stderr, "test process %d removes its System V segment 0x%08x left at exit\n",
                 static_cast<int>(g_owner), static_cast<unsigned>(ds.shm_perm.__key));
    ::shmctl(id, IPC_RMID, nullptr);
  }
}

void isolate() {
  if (std::getenv("KELTO_TEST_KEEP_ENV")) return;
  // IPC names are global to the machine: a namespace per test process keeps
  // parallel tests and a running system apart.
  const std::string ns = "kt" + std::to_string(::getpid());
  ::setenv("KELTO_IPC_NAMESPACE", ns.c_str(), 1);
  // Tests never reach for the machine's own radio or cameras; those that test
  // the real backends point them at their own stand-ins.
  ::setenv("KELTO_BLUETOOTH_BACKEND", "sim", 1);
  ::setenv("KELTO_CAMERA_BACKEND", "sim", 1);
  // GStreamer's plugin registry is a cache: one for every test process, not
  // one per temporary home, saves rebuilding it each time.
  if (!std::getenv("GST_REGISTRY")) {
    const auto registry = std::filesystem::temp_directory_path() / ("kelto-tests-gst-registry-" + std::to_string(::getuid()) + ".bin");
    ::setenv("GST_REGISTRY", registry.c_str(), 1);
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-tests-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  g_tempRoot = tmpl;
  g_owner = ::getpid();
  std::filesystem::create_directories(g_tempRoot + "/root");
  std::filesystem::create_directories(g_tempRoot + "/home");
  ::setenv("KELTO_ROOT", (g_tempRoot + "/root").c_str(), 1);
  ::setenv("HOME", (g_tempRoot + "/home").c_str(), 1);
  std::atexit(removeTempRoot);
  std::atexit(removeOwnSegments);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery only lists names; leave the environment alone then.
  if (!::testing::GTEST_FLAG(list_tests)) isolate();
  return RUN_ALL_TESTS();
}
