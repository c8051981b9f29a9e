// Two users on one machine: each has names of its own, and an object another
// user placed under one of ours first is refused, never used.
//
// Acting as a second user takes root: the test process (root) forks children
// that drop to an uid no account needs to exist for.
#include "I_KeltoLoop.h"
#include "InterProcessComm.h"
#include "algsys.h"
#include "paths.h"
#include "vdriver.h"

#include "env_scope.h"
#include "log_capture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vd = kelto::host::vdriver;

namespace {

constexpr uid_t kOtherUser = 4242;
constexpr uid_t kThirdUser = 4244;

// Runs fn in a child that has become `user` (group too, no supplementary
// groups). 100 + step when dropping the privileges failed.
int asUser(uid_t user, const std::function<int()>& fn) {
  return kelto::test::runInChild([user, &fn] {
    if (::setgroups(0, nullptr) != 0) return 101;
    if (::setresgid(user, user, user) != 0) return 102;
    if (::setresuid(user, user, user) != 0) return 103;
    return fn();
  });
}

int asOtherUser(const std::function<int()>& fn) { return asUser(kOtherUser, fn); }

class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root (CI runs as root)";
  }
};

// The names the service's objects get; root (the test) removes what the other
// user left under them.
constexpr const char* kSegment = "TwoUsersSegment";
constexpr const char* kMarker = "TwoUsersMarker";
constexpr const char* kLock = "TwoUsersLock";

void removeAsRoot() {
  ::shm_unlink(vd::sharedObjectName().c_str());
  const std::string segment = kelto::host::ipcName(kSegment);
  const int id = ::shmget(static_cast<key_t>(kelto::algsys::sharedMemoryKeyFromName(segment.c_str())), 0, 0);
  if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  std::string marker = kelto::host::ipcName(std::string("Global\\") + kMarker);
  for (char& c : marker)
    if (c == '/') c = '_';
  ::sem_unlink(("/" + marker).c_str());
  std::string lock = kelto::host::ipcName(kLock);
  for (char& c : lock)
    if (c == '/') c = '_';
  ::shm_unlink(("/" + lock).c_str());
}

}  // namespace

// Takes the private runtime folder's place with a file, so that neither user
// has one: both then name their objects as a stranger would.
class NoPrivateFolder {
 public:
  NoPrivateFolder() : path_(kelto::host::privateRuntimeFolder()) {
    std::filesystem::remove_all(path_);
    std::ofstream(path_) << "";
  }
  ~NoPrivateFolder() { std::filesystem::remove(path_); }

 private:
  std::string path_;
};

TEST_F(TwoUsers, ObjectsAnotherUserMadeFirstAreRefused) {
  // Same namespace for both and no private folder: the other user's objects
  // sit exactly under the names this process uses.
  NoPrivateFolder plainNames;
  removeAsRoot();
  ASSERT_EQ(asOtherUser([] {
              std::string error;
              auto driver = vd::VirtualDriver::publish({}, &error);
              if (!driver) return 1;
              (void)driver.release();  // left behind, as a process that is still running would
              void* address = nullptr;
              ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
              if (!ALGSYS_SharedMemoryGet(kSegment, 64, 0, &address, nullptr, &handle)) return 2;
              if (!ALGSYS_GlobalObject_Create(kMarker, nullptr)) return 3;
              CProcessLock lock(kLock);
              if (!lock.IsOpen()) return 4;
              return 0;
            }),
            0);

  struct Case {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"the driver's ring, opened by the reader",
       [] {
         vd::Connection connection = 0;
         const int rc = vd::openService(vd::kUserClientType, &connection);
         if (connection != 0) vd::closeService(connection);
         return rc == vd::kVdNotPermitted;
       }},
      {"the driver's ring, published over",
       [] {
         std::string error;
         auto driver = vd::VirtualDriver::publish({}, &error);
         return !driver && error.find(std::to_string(kOtherUser)) != std::string::npos;
       }},
      {"a shared-memory segment",
       [] {
         void* address = nullptr;
         ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
         const int ok = ALGSYS_SharedMemoryGet(kSegment, 64, 0, &address, nullptr, &handle);
         if (ok) ALGSYS_SharedMemoryFree(handle);
         return ok == 0;
       }},
      {"a marker semaphore", [] { return ALGSYS_GlobalObject_Create(kMarker, nullptr) == 0; }},
      {"a process lock", [] { return !CProcessLock(kLock).IsOpen(); }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.refused()) << c.what;
  removeAsRoot();
}

// A user who is not root cannot even open what another user closed to them
// (mode 0600); the refusal names whose it is all the same.
TEST_F(TwoUsers, AnObjectClosedToUsIsRefusedNamingItsOwner) {
  NoPrivateFolder plainNames;
  removeAsRoot();
  ASSERT_EQ(asOtherUser([] {
              void* address = nullptr;
              ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
              if (!ALGSYS_SharedMemoryGet(kSegment, 64, 0, &address, nullptr, &handle)) return 1;
              if (!CProcessLock(kLock).IsOpen()) return 2;
              return 0;
            }),
            0);
  // Bit 2k: case k was not refused; bit 2k + 1: no line named the owner.
  EXPECT_EQ(asUser(kThirdUser,
                   [] {
                     struct Case {
                       const char* traced;  // how the line names the object
                       std::function<bool()> refused;
                     } cases[] = {
                         {"shared memory",
                          [] {
                            void* address = nullptr;
                            ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
                            return ALGSYS_SharedMemoryGet(kSegment, 64, 0, &address, nullptr, &handle) == 0;
                          }},
                         {"lock", [] { return !CProcessLock(kLock).IsOpen(); }},
                     };
                     kelto::test::LogLines traces;
                     kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &traces);
                     ALGSYS_TraceSet(1, "");
                     const std::string owner = "belongs to uid " + std::to_string(kOtherUser) + " with mode 0600";
                     int missing = 0;
                     for (int k = 0; k < 2; ++k) {
                       traces.clear();
                       if (!cases[k].refused()) missing |= 1 << (2 * k);
                       const auto lines = traces.lines();
                       if (std::none_of(lines.begin(), lines.end(), [&](const std::string& l) {
                             return l.find(cases[k].traced) != std::string::npos && l.find(owner) != std::string::npos;
                           }))
                         missing |= 2 << (2 * k);
                     }
                     return missing;
                   }),
            0);
  removeAsRoot();
}

TEST_F(TwoUsers, EachUserHasNamesOfItsOwnAndBothRunTheDriver) {
  // Without a namespace, as installed.
  kelto::test::EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
  kelto::test::EnvScope root("KELTO_ROOT", nullptr);
  kelto::test::EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
  std::string error;
  auto driver = vd::VirtualDriver::publish({}, &error);
  ASSERT_TRUE(driver) << error;
  const std::string ring = vd::sharedObjectName();
  const std::string socket = KeltoLoopSocketPath();
  const std::string segment = kelto::host::ipcName(kSegment);
  EXPECT_EQ(asOtherUser([&] {
              if (vd::sharedObjectName() == ring) return 1;
              if (KeltoLoopSocketPath() == socket) return 2;
              if (kelto::host::ipcName(kSegment) == segment) return 3;
              std::string otherError;
              auto other = vd::VirtualDriver::publish({}, &otherError);
              if (!other) return 4;
              // The other user's reader finds its own ring, not ours.
              vd::Connection connection = 0;
              if (vd::openService(vd::kUserClientType, &connection) != vd::kVdSuccess) return 5;
              vd::closeService(connection);
              return 0;
            }),
            0);
  EXPECT_EQ(driver->reportState().reports, 0u) << "nobody else reached our ring";
}
