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
// groups), with `home` as its home folder when one is given. 100 + step when
// dropping the privileges failed.
int asUser(uid_t user, const std::function<int()>& fn, const std::string& home = {}) {
  return kelto::test::runInChild([user, &fn, &home] {
    if (::setgroups(0, nullptr) != 0) return 101;
    if (::setresgid(user, user, user) != 0) return 102;
    if (::setresuid(user, user, user) != 0) return 103;
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    return fn();
  });
}

int asOtherUser(const std::function<int()>& fn, const std::string& home = {}) {
  return asUser(kOtherUser, fn, home);
}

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

// Home folders of other users, each the user's own in a folder all may enter.
// With `ourSecret`, each holds a copy of this process's naming secret: those
// users then work out this process's very names, as anyone can who read them
// in /dev/shm while the objects were there, and can make them again after.
class OtherHomes {
 public:
  OtherHomes(std::initializer_list<uid_t> users, bool ourSecret) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    const std::string ourFolder = kelto::host::privateRuntimeFolder();
    kelto::host::ipcName("");  // makes the secret
    const std::string ns = kelto::host::ipcNamespace();
    for (const uid_t user : users) {
      const std::string home = dir_.path() + "/" + std::to_string(user);
      std::vector<std::string> folders{home};
      if (ourSecret) {
        folders.push_back(home + "/.kelto-run");
        if (!ns.empty()) folders.push_back(folders.back() + "/" + ns);
      }
      for (const std::string& folder : folders) {
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), folder == home ? 0755 : 0700);
        if (::chown(folder.c_str(), user, user) != 0) ADD_FAILURE() << folder;
      }
      if (ourSecret) {
        const std::string secret = folders.back() + "/kelto-ipc-secret";
        std::filesystem::copy_file(ourFolder + "/kelto-ipc-secret", secret);
        ::chmod(secret.c_str(), 0600);
        if (::chown(secret.c_str(), user, user) != 0) ADD_FAILURE() << secret;
      }
      homes_.emplace_back(user, home);
    }
  }
  const std::string& of(uid_t user) const {
    for (const auto& [u, home] : homes_)
      if (u == user) return home;
    return homes_.front().second;
  }

 private:
  kelto::test::TempDir dir_;
  std::vector<std::pair<uid_t, std::string>> homes_;
};

TEST_F(TwoUsers, ObjectsAnotherUserMadeFirstAreRefused) {
  // Same namespace for both and our names known: the other user's objects sit
  // exactly under the names this process uses.
  OtherHomes ourNamesKnown({kOtherUser}, true);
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
            }, ourNamesKnown.of(kOtherUser)),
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
  OtherHomes ourNamesKnown({kOtherUser, kThirdUser}, true);
  removeAsRoot();
  ASSERT_EQ(asOtherUser([] {
              void* address = nullptr;
              ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
              if (!ALGSYS_SharedMemoryGet(kSegment, 64, 0, &address, nullptr, &handle)) return 1;
              if (!CProcessLock(kLock).IsOpen()) return 2;
              return 0;
            }, ourNamesKnown.of(kOtherUser)),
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
                   },
                   ourNamesKnown.of(kThirdUser)),
            0);
  removeAsRoot();
}

TEST_F(TwoUsers, EachUserHasNamesOfItsOwnAndBothRunTheDriver) {
  // Without a namespace, as installed.
  kelto::test::EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
  kelto::test::EnvScope root("KELTO_ROOT", nullptr);
  kelto::test::EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
  OtherHomes homes({kOtherUser}, false);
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
            }, homes.of(kOtherUser)),
            0);
  EXPECT_EQ(driver->reportState().reports, 0u) << "nobody else reached our ring";
}

// A home folder others may write in and no runtime folder: whatever another
// user places in the home or in tmp, before the user's first call or after,
// the user's names and sockets stay in a folder of the user's own that the
// other user can neither enter, rename nor put aside.
TEST_F(TwoUsers, InAHomeOthersMayWriteInNamesAndSocketsCannotBeTaken) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    mode_t mode;
    gid_t group;
  } cases[] = {
      {"home 0775, the other user in its group", 0775, kOtherUser},
      {"home 0777", 0777, 0},
  };
  const std::string user = "u" + std::to_string(::geteuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelto::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string home = dir.path() + "/home", tmp = dir.path() + "/root/tmp";
    const std::string note = home + "/.kelto-run.where", theirs = tmp + "/theirs";
    fs::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(home.c_str(), 0, c.group), 0);
    fs::create_directories(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    kelto::test::EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
    kelto::test::EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
    kelto::test::EnvScope root("KELTO_ROOT", (dir.path() + "/root").c_str());
    kelto::test::EnvScope h("HOME", home.c_str());
    const auto makeFile = [](const std::string& path, const std::string& text, mode_t mode) {
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_NOFOLLOW, mode);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      return ::close(fd) == 0 && ok;
    };

    // First, every place the other user can work out: the socket's old place
    // in tmp, the home's folder, and a note naming a folder of theirs.
    ASSERT_EQ(asOtherUser([&] {
                if (!makeFile(tmp + "/" + user + ".sock", "", 0666)) return 1;
                if (::mkdir((home + "/.kelto-run").c_str(), 0777) != 0 || ::chmod((home + "/.kelto-run").c_str(), 0777))
                  return 2;
                if (!makeFile(home + "/.kelto-run/sock", "", 0666)) return 3;
                if (::mkdir(theirs.c_str(), 0700) != 0) return 4;
                if (!makeFile(note, theirs + "\n", 0600)) return 5;
                return 0;
              }),
              0);

    std::string why;
    const std::string folder = kelto::host::privateRuntimeFolder(&why);
    ASSERT_FALSE(folder.empty()) << why;
    const std::string socket = kelto::host::ipcPath("/tmp/sock");
    const std::string name = kelto::host::ipcName("Global\\X");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700) << folder;
    EXPECT_EQ(folder.rfind(tmp + "/kelto-run.", 0), 0u) << folder;
    EXPECT_EQ(socket, folder + "/sock");
    EXPECT_EQ(name.rfind(user + ".Global\\X.", 0), 0u) << name;
    EXPECT_EQ(name.size(), user.size() + 26) << "a tag of 16 hex digits: " << name;

    // Then what the other user can try on what the user has.
    // Bit k: attempt k succeeded.
    EXPECT_EQ(asOtherUser([&] {
                int done = 0;
                if (makeFile(socket, "", 0666)) done |= 1;
                if (::rename(folder.c_str(), (tmp + "/moved").c_str()) == 0) done |= 2;
                if (::open(note.c_str(), O_RDONLY) >= 0) done |= 4;
                if (::open((folder + "/kelto-ipc-secret").c_str(), O_RDONLY) >= 0) done |= 8;
                return done;
              }),
              0);
    // The note can be put aside in such a home, and one of theirs put in its
    // place: the user then never takes the folder it names.
    ASSERT_EQ(asOtherUser([&] {
                if (::rename(note.c_str(), (home + "/aside").c_str()) != 0) return 1;
                return makeFile(note, theirs + "\n", 0600) ? 0 : 2;
              }),
              0);
    const std::string again = kelto::host::privateRuntimeFolder();
    ASSERT_EQ(::lstat(again.c_str(), &st), 0) << again;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700) << again;
    EXPECT_EQ(again.rfind(tmp + "/kelto-run.", 0), 0u) << again;
  }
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
