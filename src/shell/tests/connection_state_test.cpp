// Connection state, exclusive access and the state semaphore, across real
// processes. Run under dbus-run-session (the sends post notifications).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "InterProcessComm.h"
#include "KeltoIPC.h"
#include "algsys.h"
#include "paths.h"
#include "shell_test_support.h"
#include "testsupport.h"

namespace {

constexpr const char* kName = "KAQACAPO";

class ConnectionState : public ::testing::Test {
 protected:
  void SetUp() override { shelltest::removeConnectionObjects(kName); }
  void TearDown() override {
    ::Uninitialize();
    shelltest::removeConnectionObjects(kName);
  }
};

// Runs fn in a forked child and answers its exit status.
int inChild(const std::function<int()>& fn) { return kelto::test::runInChild(fn, 30'000); }

unsigned modeOfSegment(const std::string& name) {
  const std::string full = kelto::host::ipcName(name);
  const int id = ::shmget(static_cast<key_t>(kelto::algsys::sharedMemoryKeyFromName(full.c_str())), 0, 0);
  shmid_ds info{};
  if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0) return 0;
  return info.shm_perm.mode & 0777u;
}

unsigned modeOfSemaphore(const std::string& name) {
  struct stat st{};
  if (::stat(("/dev/shm/sem." + shelltest::semaphorePath(name).substr(1)).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777u;
}

TEST_F(ConnectionState, NothingBeforeConnect) {
  CInterProcessComm ipc;
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionNone);
  EXPECT_FALSE(ipc.IsConnected());
  EXPECT_FALSE(ipc.Send(1, 1.0)) << "no notification module in the process";
  EXPECT_FALSE(ipc.SendPresetChanged());
  EXPECT_FALSE(ipc.StartAutoRead());
  char name[64];
  EXPECT_FALSE(ipc.GetDiscoveryOjectName(false, name, sizeof name));
  ipc.SetConnectionState(kConnectionBoth);  // no segment: nothing happens
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionNone);
}

TEST_F(ConnectionState, ClientsOfTwoProcessesShareTheStateByte) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  ipc.SetConnectionState(kConnectionServer);

  const int child = inChild([] {
    CInterProcessComm other;
    if (!other.Connect(kName, false, false)) return 1;
    if (other.GetConnectionState() != kConnectionServer) return 2;
    other.SetConnectionState(kConnectionClient);
    return 0;
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionClient);

  char name[64];
  ASSERT_TRUE(ipc.GetDiscoveryOjectName(false, name, sizeof name));
  EXPECT_STREQ(name, "Global\\KAQACAPO_Discovery_Client");
  ASSERT_TRUE(ipc.GetDiscoveryOjectName(true, name, sizeof name));
  EXPECT_STREQ(name, "Global\\KAQACAPO_Discovery_Server");
  char tooSmall[32];
  std::memset(tooSmall, 'x', sizeof tooSmall);
  EXPECT_FALSE(ipc.GetDiscoveryOjectName(false, tooSmall, sizeof tooSmall));
  EXPECT_EQ(tooSmall[0], 'x');
}

TEST_F(ConnectionState, ConnectedOnlyWhenBothEndsRegistered) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  EXPECT_TRUE(ipc.IsServerOrClientRegistered(false));
  EXPECT_FALSE(ipc.IsServerOrClientRegistered(true));
  EXPECT_FALSE(ipc.IsConnected());
  EXPECT_FALSE(ipc.IsServerOrClientRegistered(true)) << "asking must not register the end";
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionClient);

  ASSERT_EQ(inChild([] {
              CInterProcessComm server;
              return server.Connect(kName, true, false) ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(ipc.IsConnected());
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionBoth);
}

TEST_F(ConnectionState, ExclusiveHolderShutsOthersOut) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  EXPECT_TRUE(ipc.IsAccessAllowed());
  EXPECT_FALSE(ipc.IsExclusive());

  ASSERT_EQ(inChild([] {
              CInterProcessComm holder;
              if (!holder.Connect(kName, false, true)) return 1;
              if (!holder.IsAccessAllowed() || !holder.IsExclusive()) return 2;
              return holder.Send(1, 0.5) ? 0 : 3;
            }),
            0);
  // The marker outlives its holder.
  EXPECT_FALSE(ipc.IsAccessAllowed());
  EXPECT_TRUE(ipc.IsExclusive());
  EXPECT_FALSE(ipc.Send(1, 1.0));
  const unsigned ids[1] = {1};
  const double values[1] = {1.0};
  EXPECT_FALSE(ipc.SendParametersArray(ids, values, 1));
  EXPECT_FALSE(ipc.SendPresetChanged());
  EXPECT_EQ(modeOfSemaphore("Global\\KAQACAPO_Exclusive"), 0600u);

  ASSERT_TRUE(ALGSYS_GlobalObject_Destroy("KAQACAPO_Exclusive"));
  EXPECT_TRUE(ipc.IsAccessAllowed());
  EXPECT_TRUE(ipc.Send(1, 1.0));
}

TEST_F(ConnectionState, NamedObjectsAreTheUsersOwn) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  EXPECT_EQ(modeOfSegment("Global\\KAQACAPO_Discovery_Client"), 0600u);
  EXPECT_EQ(modeOfSemaphore("KeltoGlobalIPCSemt1"), 0600u);
}

TEST_F(ConnectionState, OverlongNameIsRefused) {
  CInterProcessComm ipc;
  const std::string longest(CInterProcessComm::kMaxNameLength, 'N');
  const std::string tooLong(5000, 'N');
  EXPECT_FALSE(ipc.Connect(tooLong.c_str(), false, false));
  EXPECT_FALSE(ipc.Connect(nullptr, false, false));
  const bool connected = ipc.Connect(longest.c_str(), false, false);
  char name[300];
  const bool named = ipc.GetDiscoveryOjectName(true, name, sizeof name);
  ipc.Clean();
  shelltest::removeConnectionObjects(longest);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(named);
  EXPECT_EQ(std::string(name), "Global\\" + longest + "_Discovery_Server");
}

struct TraceLines {
  static void sink(const char* line, void* self) {
    auto* t = static_cast<TraceLines*>(self);
    std::lock_guard lock(t->mutex);
    t->lines.emplace_back(line);
  }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(ConnectionState, HeldSemaphoreIsWaitedOnOnlySoLong) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  ipc.SetConnectionState(kConnectionClient);

  TraceLines trace;
  kelto::algsys::setTraceSink(&TraceLines::sink, &trace);
  ALGSYS_TraceSet(7, "test");
  // Another holder that never lets go.
  sem_t* held = ::sem_open(shelltest::semaphorePath("KeltoGlobalIPCSemt1").c_str(), 0);
  ASSERT_NE(held, SEM_FAILED);
  ASSERT_EQ(::sem_wait(held), 0);

  EXPECT_EQ(ipc.GetConnectionState(), kConnectionNone);
  ipc.SetConnectionState(kConnectionBoth);
  EXPECT_TRUE(trace.contains("Couldn't lock the semaphore thus state is not updated"));

  ::sem_post(held);
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionClient) << "the refused write changed nothing";
  ::sem_close(held);
  ALGSYS_TraceSet(-1, nullptr);
  kelto::algsys::setTraceSink(nullptr, nullptr);
}

TEST_F(ConnectionState, InvalidSemaphoreIsNeverWaitedOn) {
  EXPECT_EQ(lockSemaphore(nullptr), -1);
  EXPECT_EQ(lockSemaphore(SEM_FAILED), -1);
  EXPECT_EQ(unlockSemaphore(nullptr), -1);
}

TEST_F(ConnectionState, ForwardersDropWhatArrivesBeforeTheOwnerCallbacks) {
  CInterProcessComm ipc;
  EXPECT_EQ(CInterProcessComm::parameterChangedRecieved(1, 1.0, &ipc), nullptr);
  EXPECT_EQ(CInterProcessComm::presetChangedRecieved(&ipc), nullptr);
  EXPECT_EQ(CInterProcessComm::presetChangedRecieved(nullptr), nullptr);
}

TEST_F(ConnectionState, CleanEndsTheConnectionOfTheProcess) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  ASSERT_TRUE(ipc.Send(3, 3.0));
  EXPECT_TRUE(ipc.Clean());
  EXPECT_EQ(g_CIPCModule, nullptr);
  EXPECT_FALSE(ipc.Send(3, 3.0));
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionNone);
}

}  // namespace
