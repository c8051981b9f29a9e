// Another user who gets to the system's names first: objects made under every
// name a stranger can work out, a file in the remote-control socket's place in
// /tmp, a default-device marker under this user's name. None of it may keep
// the service from playing, serving or tracking the head, and none of it is
// ever used.
//
// Acting as a second user takes root: the test process (root) forks children
// that drop to an uid no account needs to exist for.
#include "InterProcessComm.h"
#include "KCKeltoVirtualDevice.h"
#include "KCUtils.h"
#include "KeltoLoopRemoteClient.h"
#include "algsys.h"
#include "paths.h"
#include "service_fixture.h"
#include "testsupport.h"
#include "vdriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace hal = kelto::host::hal;
using kelto::test::EnvScope;
using kelto::test::service::BuiltFile;
using kelto::test::service::CoreHarness;
using kelto::test::service::ReadFile;
using kelto::test::service::Spawn;
using kelto::test::service::WavChannel;
using kelto::test::service::Terminate;
using kelto::test::service::WaitFor;

constexpr uid_t kOtherUser = 4243;

// Runs fn in a child that has become kOtherUser (group too, no supplementary
// groups). 100 + step when dropping the privileges failed.
int asOtherUser(const std::function<int()>& fn) {
  return kelto::test::runInChild([&fn] {
    if (::setgroups(0, nullptr) != 0) return 101;
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0) return 102;
    if (::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) return 103;
    return fn();
  });
}

class Squatters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root (CI runs as root)";
  }
};

// The shared objects of the service, its DSP library and its shell, by the
// names the system gives them. The other user makes each under the name a
// stranger can work out: the system's name with the namespace (or the user)
// in front, which is what these were before a private folder tagged them.
// (The driver's ring has tests of its own.)
constexpr const char* kSegments[] = {
    "JkAPOSharedMemoryName",       "Global\\Meter_QuorAudioTypeC",     "HalfDuplexSharedData",
    "NoiseRiderSharedData",        "Global\\Kelto_QVBuf",              "Global\\KAQACAPO_Discovery_Client",
    "Global\\KAQACAPO_Discovery_Server", "KAQACAPO_Mem_Runtime_Data",
};
constexpr const char* kLock = "KeltoGlobalIPCSemt1";
constexpr const char* kMarker = "Global\\QARenderEC";
// Sockets of the service and of the feeder, in the shared tmp folder.
constexpr const char* kSockets[] = {"com.kelto.loopback.remotecontrolpipe.v1", "com_kelto_KCKeltoVirtualDevice"};

std::string strangersName(const std::string& systemName) {
  const std::string ns = kelto::host::ipcNamespace();
  return (ns.empty() ? "u" + std::to_string(::geteuid()) : ns) + "." + systemName;
}

// A POSIX object's name: "/" and one path component.
std::string posixName(const std::string& name) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '/', '_');
  return "/" + n;
}

// Run as the other user: `names` are worked out by the parent, since every
// name here is the user's, not the other user's.
int squatEveryName(const std::vector<std::string>& names, const std::string& tmp) {
  for (std::size_t i = 0; i < std::size(kSegments); ++i) {
    const key_t key = static_cast<key_t>(kelto::algsys::sharedMemoryKeyFromName(names[i].c_str()));
    if (::shmget(key, 64, IPC_CREAT | 0666) < 0) return 1;
  }
  const int lock = ::shm_open(posixName(names[std::size(kSegments)]).c_str(), O_CREAT | O_RDWR, 0666);
  if (lock < 0) return 2;
  ::close(lock);
  sem_t* marker = ::sem_open(posixName(names[std::size(kSegments) + 1]).c_str(), O_CREAT, 0666, 1);
  if (marker == SEM_FAILED) return 3;
  ::sem_close(marker);
  for (const char* socket : kSockets)
    if (::close(::open((tmp + "/" + strangersName(socket)).c_str(), O_CREAT | O_WRONLY, 0666)) != 0) return 4;
  return 0;
}

void removeWhatWasSquatted(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < std::size(kSegments); ++i) {
    const int id = ::shmget(static_cast<key_t>(kelto::algsys::sharedMemoryKeyFromName(names[i].c_str())), 0, 0);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  }
  ::shm_unlink(posixName(names[std::size(kSegments)]).c_str());
  ::sem_unlink(posixName(names[std::size(kSegments) + 1]).c_str());
}

// The POSIX file of a named object of this user, "" when it is not there or
// not this user's with mode 0600.
bool ownPosixObject(const std::string& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && kelto::host::isOwnPrivate(st.st_uid, st.st_mode);
}

std::string posixFile(const std::string& systemName, const char* prefix) {
  return std::string("/dev/shm/") + prefix + posixName(kelto::host::ipcName(systemName)).substr(1);
}

TEST_F(Squatters, ObjectsUnderEveryNameAStrangerCanWorkOutLeaveTheServiceWhole) {
  const std::string service = BuiltFile("KeltoLoop"), feeder = BuiltFile("../host/vdriver/kelto-vdriver-feed");
  const std::string library = BuiltFile("../dsp/chain/library/libQuorAudioAPO.so");
  const std::string shell = BuiltFile("../shell/libQuorAudioShell.so");
  const std::string defaults = BuiltFile("../host/defaults/kelto-defaults");
  for (const std::string& program : {service, feeder, library, shell, defaults})
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";

  // A home folder closed to others, and one the other user may write in (it
  // is in the home's group) with no runtime folder: nothing private can be
  // made in the latter, and no name was left that a stranger could not take.
  struct Case {
    const char* what;
    mode_t homeMode;
  } cases[] = {{"home 0755", 0755}, {"home 0775, the other user in its group", 0775}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Folders the other user can reach, as on a real machine.
    kelto::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string home = dir.path() + "/home", tmp = dir.path() + "/root/tmp";
    fs::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), c.homeMode), 0);
    ASSERT_EQ(::chown(home.c_str(), 0, kOtherUser), 0);
    fs::create_directories(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    EnvScope h("HOME", home.c_str());
    EnvScope root("KELTO_ROOT", (dir.path() + "/root").c_str());
    EnvScope runtime("XDG_RUNTIME_DIR", nullptr);

    // The other user shares the namespace and the root, and gets there first.
    std::vector<std::string> names;
    for (const char* name : kSegments) names.push_back(strangersName(name));
    names.push_back(strangersName(kLock));
    names.push_back(strangersName(kMarker));
    ASSERT_EQ(asOtherUser([&] { return squatEveryName(names, tmp); }), 0);
    // In a home it may write in, the home's own folder too.
    ASSERT_EQ(asOtherUser([&] { return ::mkdir((home + "/.kelto-run").c_str(), 0777) == 0 ? 0 : 1; }),
              c.homeMode == 0775 ? 0 : 1);

    const std::string out = dir.path() + "/out.wav", log = dir.path() + "/service.log",
                      devices = dir.path() + "/devices.txt";
    std::ofstream(devices) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:"
                           << out << "\noutput \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n";
    const std::string folder = kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk");
    fs::create_directories(folder);
    fs::create_symlink(library, folder + "/libQuorAudioAPO.so");
    fs::create_symlink(shell, folder + "/libQuorAudioShell.so");
    // Effect unmuted (id 2) and the renderer on (id 2040), so the head pose is read.
    for (const char* parameter : {"Param2", "Param2040"}) {
      const pid_t pid = Spawn({defaults, "write", "group.Kelto.Quor.Defaults",
                               "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", parameter, "-double",
                               std::string(parameter) == "Param2" ? "0" : "1"},
                              dir.path() + "/defaults.log");
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    kelto::test::service::WritePreferences("", {}, /*bypass=*/false);

    const pid_t feederPid =
        Spawn({feeder, "--tone", "1000", "--level", "-12", "--rate", "48000"}, dir.path() + "/feeder.log");
    namespace vd = kelto::host::vdriver;
    EXPECT_TRUE(WaitFor([] { return vd::matchService(vd::kServiceClassName) == vd::kVdSuccess; }))
        << ReadFile(dir.path() + "/feeder.log");
    pid_t servicePid = -1;
    {
      EnvScope sim("KELTO_SIM_AUDIO_DEVICES", devices.c_str());
      EnvScope simulated("KELTO_AUDIO_BACKEND", "sim");
      EnvScope toStderr("KELTO_LOG_STDERR", "1");
      servicePid = Spawn({service}, log);
    }
    KeltoLoopRemoteClient client;
    const bool serving = WaitFor([&] {
      try {
        return client.GetCurrentSettings().m_Device == "Built-in Output";
      } catch (const KeltoLoopRemoteError&) {
        return false;
      }
    });
    EXPECT_TRUE(serving);
    const bool played = WaitFor([&] { return fs::exists(out) && fs::file_size(out) >= 44 + 8 * 48000 * 3; });
    EXPECT_TRUE(played);

    if (played) {
      // Rendered through the DSP (the dry tone is the same on both sides).
      const std::vector<float> left = WavChannel(out, 0), right = WavChannel(out, 1);
      const std::span<const float> l(left.data() + left.size() - 24000, 24000);
      const std::span<const float> r(right.data() + right.size() - 24000, 24000);
      EXPECT_GT(kelto::test::magnitudeAt(l, 1000.0, 48000.0), 1e-3);
      EXPECT_GT(kelto::test::compareBuffers(l, r).maxError, 1e-3);
    }

    // What the service made is there, and is the user's own.
    void* address = nullptr;
    ALGSYS_SHAREDMEM_HANDLE pose = nullptr;
    bool existed = false;
    EXPECT_EQ(ALGSYS_SharedMemoryGet("JkAPOSharedMemoryName", 96, 0, &address, &existed, &pose), 1)
        << "the head-pose block";
    EXPECT_TRUE(existed) << "the head-pose block is the service's";
    if (pose) ALGSYS_SharedMemoryFree(pose);
    EXPECT_TRUE(ownPosixObject(posixFile(kLock, ""))) << "the state lock";
    EXPECT_TRUE(CProcessLock(kLock).IsOpen()) << "the state lock";
    EXPECT_TRUE(ownPosixObject(posixFile(kMarker, "sem."))) << "the echo-cancel marker";

    EXPECT_EQ(Terminate(servicePid), 15);
    kelto::test::service::RemoveIpcObjectsOf(servicePid);
    Terminate(feederPid);
    removeWhatWasSquatted(names);
    if (HasFailure()) std::cerr << "---- service log ----\n" << ReadFile(log) << "\n";
  }
}

// Without a runtime folder of the user's own, the socket used to fall back to
// a name in /tmp that anybody could make first.
TEST_F(Squatters, TheSocketsPlaceInTmpTakenByAnotherUserLeavesRemoteControlWorking) {
  EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
  EnvScope root("KELTO_ROOT", nullptr);
  EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string taken = "/tmp/u" + std::to_string(::geteuid()) + ".com.kelto.loopback.remotecontrolpipe.v1";
  struct Case {
    const char* what;
    int (*make)(const std::string& path);
  } cases[] = {
      {"a file", [](const std::string& p) { return ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0666)); }},
      {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0777); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(taken);
    ASSERT_EQ(asOtherUser([&] { return c.make(taken) == 0 ? 0 : 1; }), 0) << c.what;
    hal::resetSim();
    hal::sim().addOutputDevice("Built-in Output", {});
    {
      CoreHarness harness;
      KeltoLoopRemoteClient client;
      try {
        EXPECT_EQ(client.GetListOfRenderDevices(), std::vector<std::string>{"Built-in Output"}) << c.what;
      } catch (const KeltoLoopRemoteError& e) {
        ADD_FAILURE() << c.what << ": " << e.what();
      }
      EXPECT_EQ(KeltoLoopSocketPath(), kelto::host::homePath(".kelto-run/com.kelto.loopback.remotecontrolpipe.v1"));
    }
    struct stat st {};
    EXPECT_EQ(::lstat(taken.c_str(), &st), 0) << c.what << ": the other user's entry is left alone";
    EXPECT_EQ(st.st_uid, kOtherUser);
    hal::resetSim();
  }
  fs::remove_all(taken);
}

// A marker under this user's name that another user made asks nothing of this
// user's service.
TEST_F(Squatters, ADefaultDeviceMarkerAnotherUserMadeIsIgnored) {
  hal::resetSim();
  hal::SimAudioSystem::DeviceOptions virt;
  virt.outputChannels = 8;
  virt.transport = hal::kTransportVirtual;
  const hal::ObjectID virtualDevice = hal::sim().addOutputDevice(KCKeltoVirtualDevice::kDeviceName, virt);
  hal::SimAudioSystem::DeviceOptions builtIn;
  builtIn.transport = hal::kTransportBuiltIn;
  hal::sim().addOutputDevice("Built-in Output", builtIn);
  const std::string marker = kelto::host::perUserPath(KeltoLoop::kMarkerFile);
  fs::create_directories(fs::path(marker).parent_path());
  std::ofstream(marker) << "";
  ASSERT_EQ(::chown(marker.c_str(), kOtherUser, kOtherUser), 0);
  kelto::test::service::LogCapture log;
  {
    CoreHarness harness;
    EXPECT_NE(KCUtils::GetDeviceID(""), virtualDevice);
  }
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(log.contains("owner uid " + std::to_string(kOtherUser))) << log.joined();
  fs::remove(marker);
  hal::resetSim();
}

}  // namespace
