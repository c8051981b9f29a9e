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
// names the system gives them. The other user makes each through the system's
// own calls: whatever name a stranger can work out, that is the one taken.
// (The driver's ring has tests of its own.)
constexpr const char* kSegments[] = {
    "JkAPOSharedMemoryName",       "Global\\Meter_QuorAudioTypeC",     "HalfDuplexSharedData",
    "NoiseRiderSharedData",        "Global\\Kelto_QVBuf",              "Global\\KAQACAPO_Discovery_Client",
    "Global\\KAQACAPO_Discovery_Server", "KAQACAPO_Mem_Runtime_Data",
};
constexpr const char* kLock = "KeltoGlobalIPCSemt1";
constexpr const char* kMarker = "Global\\QARenderEC";

int squatEveryName() {
  for (const char* name : kSegments) {
    void* address = nullptr;
    ALGSYS_SHAREDMEM_HANDLE handle = nullptr;
    if (!ALGSYS_SharedMemoryGet(name, 64, 0, &address, nullptr, &handle)) return 1;
    ALGSYS_SharedMemoryFree(handle);
  }
  if (!CProcessLock(kLock).IsOpen()) return 2;
  if (!ALGSYS_GlobalObject_Create(kMarker, nullptr)) return 3;
  return 0;
}

int removeWhatWasSquatted() {
  for (const char* name : kSegments) kelto::algsys::removeSharedMemory(name);
  CProcessLock::Remove(kLock);
  ALGSYS_GlobalObject_Destroy(kMarker);
  return 0;
}

// The POSIX file of a named object of this user, "" when it is not there or
// not this user's with mode 0600.
bool ownPosixObject(const std::string& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && kelto::host::isOwnPrivate(st.st_uid, st.st_mode);
}

std::string posixFile(const std::string& systemName, const char* prefix) {
  std::string n = kelto::host::ipcName(systemName);
  std::replace(n.begin(), n.end(), '/', '_');
  return std::string("/dev/shm/") + prefix + n;
}

TEST_F(Squatters, ObjectsUnderEveryNameAStrangerCanWorkOutLeaveTheServiceWhole) {
  const std::string service = BuiltFile("KeltoLoop"), feeder = BuiltFile("../host/vdriver/kelto-vdriver-feed");
  const std::string library = BuiltFile("../dsp/chain/library/libQuorAudioAPO.so");
  const std::string shell = BuiltFile("../shell/libQuorAudioShell.so");
  const std::string defaults = BuiltFile("../host/defaults/kelto-defaults");
  for (const std::string& program : {service, feeder, library, shell, defaults})
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";

  // The other user shares the namespace and the root: every name it can work
  // out is one this process would use if it had no private folder.
  ASSERT_EQ(asOtherUser(squatEveryName), 0);

  kelto::test::TempDir dir;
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
  ASSERT_TRUE(WaitFor([] { return vd::matchService(vd::kServiceClassName) == vd::kVdSuccess; }));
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
  EXPECT_EQ(asOtherUser(removeWhatWasSquatted), 0);
  if (HasFailure()) std::cerr << "---- service log ----\n" << ReadFile(log) << "\n";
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
