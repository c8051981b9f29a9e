// Connection state, exclusive access and the state semaphore, across real
// processes. Run under dbus-run-session (the sends post notifications).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <string>
#include <vector>

#include "InterProcessComm.h"
#include "KeltoIPC.h"
#include "algsys.h"
#include "log_capture.h"
#include "paths.h"
#include "shell_test_support.h"
#include "testsupport.h"

namespace {

// Connection name whose shared segment, discovery names and exclusive marker these tests inspect.
constexpr const char* kName = "KAQACAPO";

class ConnectionState : public ::testing::Test {
 protected:
  // Named segments and semaphores outlive processes, so leftovers are removed before each test as
  // well as after it.
  void SetUp() override { shelltest::removeConnectionObjects(kName); }
  void TearDown() override {
    ::Uninitialize();
    shelltest::removeConnectionObjects(kName);
  }
};

// Runs fn in a forked child and answers its exit status.
int inChild(const std::function<int()>& fn) { return kelto::test::runInChild(fn, 30'000); }

// Finds the segment's key the same way the connection does. shmget with size 0 and no flags only
// looks up an existing segment; the result is its permission bits, or 0 when absent.
unsigned modeOfSegment(const std::string& name) {
  const std::string full = kelto::host::ipcName(name);
  const int id = ::shmget(static_cast<key_t>(kelto::algsys::sharedMemoryKeyFromName(full.c_str())), 0, 0);
  shmid_ds info{};
  if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0) return 0;
  return info.shm_perm.mode & 0777u;
}

// Named semaphores appear in /dev/shm as "sem." plus the name without its leading slash, which
// substr(1) drops. The result is 0 when the semaphore does not exist.
unsigned modeOfSemaphore(const std::string& name) {
  struct stat st{};
  if (::stat(("/dev/shm/sem." + shelltest::semaphorePath(name).substr(1)).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777u;
}

// Before Connect there is no segment and no module: state reads None and every operation fails.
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

// The state byte lives in the shared segment. The child reads the parent's write and writes its
// own, which the parent then reads.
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
  // Built as "Global\\" + name + "_Discovery_Client"/"_Server".
  EXPECT_STREQ(name, "Global\\KAQACAPO_Discovery_Client");
  ASSERT_TRUE(ipc.GetDiscoveryOjectName(true, name, sizeof name));
  EXPECT_STREQ(name, "Global\\KAQACAPO_Discovery_Server");
  // "Global\\" (7) + the name (8) + "_Discovery_Client" (17) is 32 characters and needs 33 bytes
  // with the terminator. So a 32-byte buffer is refused and left unwritten.
  char tooSmall[32];
  std::memset(tooSmall, 'x', sizeof tooSmall);
  EXPECT_FALSE(ipc.GetDiscoveryOjectName(false, tooSmall, sizeof tooSmall));
  EXPECT_EQ(tooSmall[0], 'x');
}

// A client Connect registers only the client end. The server end, registered by a child, stays
// registered after that child exits.
TEST_F(ConnectionState, ConnectedOnlyWhenBothEndsRegistered) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  EXPECT_TRUE(ipc.IsServerOrClientRegistered(false));
  EXPECT_FALSE(ipc.IsServerOrClientRegistered(true));
  EXPECT_FALSE(ipc.IsConnected());
  // Asking about the server end twice shows the query does not register it.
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

// Holders in other processes, forked before this process starts any thread:
// the first ends by disconnecting, the second connects when told and is
// killed. Connections without exclusivity are never refused; another
// exclusive connection is refused exactly while a holder lives.
TEST_F(ConnectionState, ExclusivityLastsAsLongAsItsHolder) {
  // Pipes let the parent release holder A and start holder B at chosen points, and learn whether
  // each got exclusivity.
  shelltest::Pipe readyA, goA, startB, readyB;
  const pid_t holderA = ::fork();
  if (holderA == 0) {
    CInterProcessComm holder;
    // The holder itself must be allowed access and able to send.
    const bool held = holder.Connect(kName, false, true) && holder.IsAccessAllowed() && holder.IsExclusive() &&
                      holder.Send(1, 0.5);
    readyA.write(held ? "1" : "0");
    // Blocks until the parent writes to goA; Clean then removes the marker.
    goA.readByte();
    holder.Clean();
    ::_exit(0);
  }
  const pid_t holderB = ::fork();
  if (holderB == 0) {
    startB.readByte();
    CInterProcessComm holder;
    const bool held = holder.Connect(kName, false, true) && holder.IsExclusive();
    readyB.write(held ? "1" : "0");
    // Never returns or cleans up, so its exclusivity ends only by SIGKILL.
    for (;;) ::pause();
  }
  ASSERT_GT(holderA, 0);
  ASSERT_GT(holderB, 0);
  ASSERT_EQ(readyA.readByte(), '1');

  CInterProcessComm plain;
  ASSERT_TRUE(plain.Connect(kName, false, false));
  EXPECT_TRUE(plain.IsAccessAllowed());
  EXPECT_FALSE(plain.IsExclusive());
  EXPECT_TRUE(plain.Send(1, 1.0)) << "a connection without exclusivity probes nothing";

  CInterProcessComm rival;
  // Connect succeeds even while another holder lives; the refusal shows in IsAccessAllowed and the
  // sends.
  ASSERT_TRUE(rival.Connect(kName, false, true));
  EXPECT_FALSE(rival.IsAccessAllowed());
  EXPECT_TRUE(rival.IsExclusive());
  EXPECT_FALSE(rival.Send(1, 1.0));
  const unsigned ids[1] = {1};
  const double values[1] = {1.0};
  EXPECT_FALSE(rival.SendParametersArray(ids, values, 1));
  EXPECT_FALSE(rival.SendPresetChanged());
  // While holder A lives, its exclusive marker exists with owner-only permissions.
  EXPECT_EQ(modeOfSemaphore("Global\\KAQACAPO_Exclusive"), 0600u);

  // The holder disconnects: its marker goes with it.
  goA.write("x");
  ASSERT_EQ(::waitpid(holderA, nullptr, 0), holderA);
  // Holder A's Clean removed the marker, so the rival may send again.
  EXPECT_EQ(modeOfSemaphore("Global\\KAQACAPO_Exclusive"), 0u);
  EXPECT_TRUE(rival.IsAccessAllowed());
  EXPECT_TRUE(rival.Send(1, 1.0));

  // The next holder is killed: the next probe finds it gone.
  startB.write("x");
  ASSERT_EQ(readyB.readByte(), '1');
  // Holder B now holds exclusivity, so the rival is refused again.
  EXPECT_FALSE(rival.IsAccessAllowed());
  ::kill(holderB, SIGKILL);
  ASSERT_EQ(::waitpid(holderB, nullptr, 0), holderB);
  // B died without cleaning up, yet the probe finds no live holder. The rival also has no
  // exclusivity and no marker is left.
  EXPECT_TRUE(rival.IsAccessAllowed());
  EXPECT_FALSE(rival.IsExclusive());
  EXPECT_EQ(modeOfSemaphore("Global\\KAQACAPO_Exclusive"), 0u);
  EXPECT_TRUE(plain.IsAccessAllowed());
}

// Both the discovery segment and the state semaphore are created with mode 0600.
TEST_F(ConnectionState, NamedObjectsAreTheUsersOwn) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  EXPECT_EQ(modeOfSegment("Global\\KAQACAPO_Discovery_Client"), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + shelltest::semaphorePath("KeltoGlobalIPCSemt1").substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0600u);
}

TEST_F(ConnectionState, OverlongNameIsRefused) {
  CInterProcessComm ipc;
  const std::string longest(CInterProcessComm::kMaxNameLength, 'N');
  const std::string tooLong(5000, 'N');
  EXPECT_FALSE(ipc.Connect(tooLong.c_str(), false, false));
  EXPECT_FALSE(ipc.Connect(nullptr, false, false));
  // The longest accepted name gets its discovery name checked. Cleanup runs before the ASSERTs,
  // because a failed ASSERT returns early and would leave objects named after it.
  const bool connected = ipc.Connect(longest.c_str(), false, false);
  char name[300];
  const bool named = ipc.GetDiscoveryOjectName(true, name, sizeof name);
  ipc.Clean();
  shelltest::removeConnectionObjects(longest);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(named);
  EXPECT_EQ(std::string(name), "Global\\" + longest + "_Discovery_Server");
}

// The state semaphore is held by a second lock in this same process. Reads then answer None, and
// writes are refused and traced rather than blocking.
TEST_F(ConnectionState, HeldSemaphoreIsWaitedOnOnlySoLong) {
  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  ipc.SetConnectionState(kConnectionClient);

  kelto::test::LogLines trace;
  kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &trace);
  ALGSYS_TraceSet(7, "test");
  // Another holder that never lets go.
  CProcessLock held("KeltoGlobalIPCSemt1");
  ASSERT_TRUE(held.TryLock());

  // The lock cannot be taken, so the read answers None, not the stored Client.
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionNone);
  ipc.SetConnectionState(kConnectionBoth);
  EXPECT_TRUE(trace.contains("Couldn't lock the semaphore thus state is not updated"));

  held.Unlock();
  // After release the byte still holds Client, so the refused write left it unchanged.
  EXPECT_EQ(ipc.GetConnectionState(), kConnectionClient) << "the refused write changed nothing";
  // Tracing is restored in the reverse order of its setup.
  ALGSYS_TraceSet(-1, nullptr);
  kelto::algsys::setTraceSink(nullptr, nullptr);
}

// A process killed while it holds the state lock leaves it free: nobody waits
// for it, nothing is traced, and the byte is read and written as before.
TEST_F(ConnectionState, AHolderKilledWithTheStateLockLeavesItFree) {
  shelltest::Pipe ready;
  const pid_t child = ::fork();
  if (child == 0) {
    CProcessLock lock("KeltoGlobalIPCSemt1");
    // The child takes the state lock with the connection's own timeout, then pauses until it is
    // killed.
    ready.write(lock.Lock(CInterProcessComm::kSemaphoreTimeoutMs) ? "1" : "0");
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(ready.readByte(), '1');
  {
    // The probe is scoped so its lock object is gone before the child is killed.
    CProcessLock probe("KeltoGlobalIPCSemt1");
    EXPECT_FALSE(probe.TryLock()) << "the child holds the lock";
  }
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  CInterProcessComm ipc;
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  kelto::test::LogLines trace;
  kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &trace);
  ALGSYS_TraceSet(7, "test");
  // After the holder is killed the state byte is written and read back normally, and no lock
  // failure is traced.
  ipc.SetConnectionState(kConnectionServer);
  const EConnectionState state = ipc.GetConnectionState();
  ALGSYS_TraceSet(-1, nullptr);
  kelto::algsys::setTraceSink(nullptr, nullptr);
  EXPECT_EQ(state, kConnectionServer);
  EXPECT_FALSE(trace.contains("Couldn't lock the semaphore thus state is not updated"));
}

// Null or SEM_FAILED handles answer -1 and are never waited on.
TEST_F(ConnectionState, InvalidSemaphoreIsNeverWaitedOn) {
  EXPECT_EQ(lockSemaphore(nullptr), -1);
  EXPECT_EQ(lockSemaphore(SEM_FAILED), -1);
  EXPECT_EQ(unlockSemaphore(nullptr), -1);
}

// With no owner callbacks set, or with a null object, the forwarders answer nullptr and deliver
// nothing.
TEST_F(ConnectionState, ForwardersDropWhatArrivesBeforeTheOwnerCallbacks) {
  CInterProcessComm ipc;
  EXPECT_EQ(CInterProcessComm::parameterChangedRecieved(1, 1.0, &ipc), nullptr);
  EXPECT_EQ(CInterProcessComm::presetChangedRecieved(&ipc), nullptr);
  EXPECT_EQ(CInterProcessComm::presetChangedRecieved(nullptr), nullptr);
}

// Clean also releases the process-wide module. Later sends fail and the state reads None.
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
