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
#include "service_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vd = kelto::host::vdriver;
using kelto::test::service::ReadFile;
using kelto::test::service::Spawn;
using kelto::test::service::Terminate;
using kelto::test::service::WavChannel;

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

// What another user can place under the ring's name: /dev/shm is open to all.
int squatRingName(mode_t mode) {
  const int fd = ::shm_open(("/" + vd::wellKnownName()).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  return fd >= 0 && ::fchmod(fd, mode) == 0 && ::ftruncate(fd, 0x70000) == 0 ? 0 : 1;
}

void removeAsRoot() {
  ::shm_unlink(("/" + vd::wellKnownName()).c_str());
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
              if (squatRingName(0666) != 0) return 1;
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
      {"an object under the driver's ring's name, never opened by the reader",
       [] {
         vd::Connection connection = 0;
         const int rc = vd::openService(vd::kUserClientType, &connection);
         if (connection != 0) vd::closeService(connection);
         return rc == vd::kVdNotFound;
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
  const std::string ring = vd::rendezvousPath();
  const std::string ringName = vd::ringName();
  const std::string socket = KeltoLoopSocketPath();
  const std::string segment = kelto::host::ipcName(kSegment);
  EXPECT_EQ(asOtherUser([&] {
              if (vd::rendezvousPath() == ring || vd::ringName() == ringName) return 1;
              if (KeltoLoopSocketPath() == socket) return 2;
              if (kelto::host::ipcName(kSegment) == segment) return 3;
              // A driver of this process only: a thread started in a child
              // forked from a process with threads is more than
              // ThreadSanitizer can follow.
              std::string otherError;
              vd::DriverOptions options;
              options.reach = vd::Reach::thisProcess;
              auto other = vd::VirtualDriver::publish(options, &otherError);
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

// ---- another user's object under the ring's name ---------------------------------

namespace {

struct SquatCase {
  const char* name;
  mode_t mode;
};
void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

class RingNameSquatted : public TwoUsers, public ::testing::WithParamInterface<SquatCase> {
 protected:
  void SetUp() override {
    TwoUsers::SetUp();
    if (IsSkipped()) return;
    removeAsRoot();
    // Made before anything of the user runs, and left there.
    ASSERT_EQ(asOtherUser([] { return squatRingName(GetParam().mode); }), 0);
  }
  void TearDown() override {
    if (::geteuid() == 0) removeAsRoot();
  }
  static std::string modeText() {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(GetParam().mode));
    return text;
  }
};

}  // namespace

TEST_P(RingNameSquatted, TheDriverStillPublishesAndNamesTheOwner) {
  for (const vd::Reach reach : {vd::Reach::thisProcess, vd::Reach::userProcesses}) {
    SCOPED_TRACE(reach == vd::Reach::thisProcess ? "as on PipeWire" : "as the feeder");
    std::string error;
    std::string notice;
    vd::DriverOptions options;
    options.reach = reach;
    auto driver = vd::VirtualDriver::publish(options, &error, &notice);
    ASSERT_TRUE(driver) << error;
    EXPECT_NE(notice.find("uid " + std::to_string(kOtherUser)), std::string::npos) << notice;
    EXPECT_NE(notice.find("mode " + modeText()), std::string::npos) << notice;
    // A reader of the user gets the driver's ring, in this process and in another.
    const auto readsTheRing = [] {
      vd::Connection connection = 0;
      if (vd::openService(vd::kUserClientType, &connection) != vd::kVdSuccess) return 1;
      void* address = nullptr;
      std::size_t mapped = 0;
      const int rc = vd::mapMemory(connection, vd::kMemoryTypeRing, vd::kServiceRingMapBytes, &address, &mapped);
      const bool ours = rc == vd::kVdSuccess && static_cast<const vd::RingHeader*>(address)->SampleFrames ==
                                                    vd::kDefaultRingFrames;
      vd::closeService(connection);
      return ours ? 0 : 2;
    };
    EXPECT_EQ(readsTheRing(), 0);
    if (reach == vd::Reach::userProcesses) {
      EXPECT_EQ(kelto::test::runInChild(readsTheRing), 0);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + vd::wellKnownName()).c_str(), &st), 0) << "the other user's object was left alone";
  EXPECT_EQ(st.st_uid, kOtherUser);
}

TEST_P(RingNameSquatted, TheServicePlays) {
  const std::string service = kelto::test::service::BuiltFile("KeltoLoop");
  const std::string feeder = kelto::test::service::BuiltFile("../host/vdriver/kelto-vdriver-feed");
  ASSERT_TRUE(std::filesystem::exists(service) && std::filesystem::exists(feeder)) << "KeltoLoop or the feeder is not built";
  kelto::test::TempDir dir;
  const std::string out = dir.path() + "/out.wav";
  const std::string devices = dir.path() + "/devices.txt";
  std::ofstream(devices) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:"
                         << out << "\noutput \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n";
  kelto::test::service::WritePreferences("Built-in Output", {});
  kelto::test::EnvScope simDevices("KELTO_SIM_AUDIO_DEVICES", devices.c_str());
  kelto::test::EnvScope simulated("KELTO_AUDIO_BACKEND", "sim");
  kelto::test::EnvScope toStderr("KELTO_LOG_STDERR", "1");

  const pid_t feederPid =
      Spawn({feeder, "--tone", "1000", "--level", "-12", "--rate", "48000"}, dir.path() + "/feeder.log");
  ASSERT_TRUE(kelto::test::service::WaitFor(
      [] { return vd::matchService(vd::kServiceClassName) == vd::kVdSuccess; }))
      << ReadFile(dir.path() + "/feeder.log");
  const pid_t servicePid = Spawn({service}, dir.path() + "/service.log");
  // About 1.5 s of silence after the start, then the tone.
  const bool played = kelto::test::service::WaitFor([&] {
    const std::vector<float> left = WavChannel(out, 0);
    if (left.size() < 48000 * 3) return false;
    const std::span<const float> last(left.data() + left.size() - 24000, 24000);
    return kelto::test::magnitudeAt(last, 1000.0, 48000.0) > 0.2;
  });
  EXPECT_EQ(Terminate(servicePid), 15);
  kelto::test::service::RemoveIpcObjectsOf(servicePid);
  Terminate(feederPid);
  EXPECT_TRUE(played) << ReadFile(dir.path() + "/service.log");
  const std::string feederLog = ReadFile(dir.path() + "/feeder.log");
  EXPECT_NE(feederLog.find("uid " + std::to_string(kOtherUser)), std::string::npos) << feederLog;
}

INSTANTIATE_TEST_SUITE_P(Modes, RingNameSquatted,
                         ::testing::Values(SquatCase{"Mode0666", 0666}, SquatCase{"Mode0600", 0600}),
                         [](const ::testing::TestParamInfo<SquatCase>& p) { return std::string(p.param.name); });
