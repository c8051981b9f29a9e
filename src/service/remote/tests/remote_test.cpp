// The remote-control interface over a real socket: the server runs in a forked
// process with a fake servant, the test process is the client.
#include "I_KeltoLoop.h"
#include "KeltoLoop.capnp.h"
#include "KeltoLoopRemoteClient.h"
#include "KeltoLoopRemoteServer.h"
#include "KeltoLoopWire.h"

#include "log_capture.h"
#include "paths.h"
#include "testsupport.h"

#include <capnp/ez-rpc.h>
#include <capnp/rpc.capnp.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelto::test::EnvScope;

// Answers so that every result tells which member ran with which argument;
// GetAudioCycleCPUUsage reports how many calls reached the servant so far.
class FakeServant final : public I_KeltoLoop {
 public:
  // Three names, one with multi-byte UTF-8 and one empty, so a list that loses, reorders or trims
  // entries shows up; the threaded test relies on the size being 3.
  std::vector<std::string> GetListOfRenderDevices() override {
    ++m_Calls;
    return {"Built-in Output", "USB Kopfhörer ♪", ""};
  }
  // Returns the name's length in bytes, so the client can see which argument arrived: "Ökö" gives
  // 5, as each Ö and ö takes two bytes in UTF-8 and k one. The name "throw" makes the servant fail
  // instead, so a test can watch a servant exception cross the socket.
  std::int32_t SetRenderDevice(std::string name) override {
    ++m_Calls;
    if (name == "throw") throw std::runtime_error("servant failure");
    m_Settings.m_Device = name;
    return static_cast<std::int32_t>(name.size());
  }
  KeltoVirtualDriverSettings GetCurrentSettings() override {
    ++m_Calls;
    return m_Settings;
  }
  // Echoes the frames back, so each caller can check that it got the answer to its own call.
  std::int32_t SetBufferSize(std::uint16_t frames) override {
    ++m_Calls;
    m_Settings.m_BufferSize = frames;
    return frames;
  }
  // 40 + mute gives 40 for false and 41 for true. The stored flag is also what IsJackInserted
  // answers, so tests steer the jack state through SetMute.
  std::int32_t SetMute(bool mute) override {
    ++m_Calls;
    m_Settings.m_Mute = mute;
    return 40 + mute;
  }
  // 50 for false, 51 for true, kept distinct from the other setters' answers.
  std::int32_t SetRecordToFile(bool record) override {
    ++m_Calls;
    m_Settings.m_RecordToFile = record;
    return 50 + record;
  }
  // Answers with the mute flag, not a jack of its own: after SetMute(true) this is true.
  bool IsJackInserted() override {
    ++m_Calls;
    return m_Settings.m_Mute;
  }
  // The whole jack answer when set (a KeltoLoopJack); -1: the interface's own
  // answer from IsJackInserted, as a servant that knows nothing else gives.
  std::atomic<int> jack{-1};
  // The atomic is read once into a local, because the test thread may change it while the server
  // thread runs this. The call is counted here only when this member answers for itself; below
  // zero, the interface's own ReadJack gives the answer.
  KeltoLoopJack ReadJack() override {
    const int answer = jack;
    if (answer < 0) return I_KeltoLoop::ReadJack();
    ++m_Calls;
    return static_cast<KeltoLoopJack>(answer);
  }
  // Reports the bypass flag, so it reads false until SetBypassAPOProcessing(true) has been served.
  bool IsPlaybackStarted() override {
    ++m_Calls;
    return m_Bypass;
  }
  // 80 for false, 81 for true.
  std::int32_t SetBypassAPOProcessing(bool bypass) override {
    ++m_Calls;
    m_Bypass = bypass;
    return 80 + bypass;
  }
  std::string GetDefaultDevice() override {
    ++m_Calls;
    return "Défaut";
  }
  // Builds on the device last stored, so after SetRenderDevice("Ökö") the answer is
  // "replaced:Ökö", which shows that calls on one server share one servant.
  std::string SetKeltoDefaultDevice() override {
    ++m_Calls;
    return "replaced:" + m_Settings.m_Device;
  }
  // The pre-increment counts this call as well: after twelve other served calls the answer is 13.
  std::int32_t GetAudioCycleCPUUsage() override { return ++m_Calls; }

 private:
  // Written by the setters and returned whole by GetCurrentSettings.
  KeltoVirtualDriverSettings m_Settings;
  bool m_Bypass = false;
  // A plain int is enough: the server calls its servant on one thread, one call at a time.
  std::int32_t m_Calls = 0;
};

// A server with a FakeServant in a child process; the child serves until the
// object goes out of scope.
struct ServerSetup {
  // Passed as Options::socketPath, so the client must look at the same path.
  std::string socketPath;  // empty: the default path
  // The drop happens in the child before the server is built, so the socket file belongs to that
  // uid. A failed setuid ends the child with status 3.
  uid_t runAs = 0;         // non-zero: drop to this uid before serving (root only)
  unsigned maxConnections = 32;
  std::chrono::milliseconds idleTimeout{60000};
  std::uint32_t maxOpenAnswers = 1024;
  // Serve with no descriptor left to accept with, until Send('r').
  bool starveDescriptors = false;
};

// Runs a server in a forked child and reports its end through exit status: 2 Start failed, 3
// setuid failed, 4 the ready byte could not be written, 5 the socket file outlived Stop, 6
// setrlimit failed, 0 a clean stop.
class ServerProcess {
 public:
  ServerProcess() : ServerProcess(ServerSetup{}) {}
  // The constructor returns only after the child has started its server. A client made right after
  // it therefore finds the socket bound.
  explicit ServerProcess(const ServerSetup& setup) {
    int ready[2];
    int quit[2];
    // ready carries one byte from child to parent once Start has returned. quit stays open from
    // parent to child while the test runs; closing its write end tells the child to stop.
    if (::pipe(ready) != 0 || ::pipe(quit) != 0) throw std::runtime_error("pipe");
    m_Pid = ::fork();
    if (m_Pid == 0) {
      ::close(ready[0]);
      ::close(quit[1]);
      // setuid runs before Start, so the bind and the peer checks happen as that user.
      if (setup.runAs != 0 && ::setuid(setup.runAs) != 0) ::_exit(3);
      int status = 0;
      {
        FakeServant servant;
        // Options are given in declaration order. The empty lambda keeps the child's log quiet; an
        // empty LogFunction would go to the system log.
        KeltoLoopRemoteServer server(
            servant, {setup.socketPath, [](const std::string&) {}, setup.maxConnections, setup.idleTimeout,
                      setup.maxOpenAnswers});
        try {
          server.Start();
        } catch (const KeltoLoopRemoteError&) {
          ::_exit(2);
        }
        // Kept so that a later 'r' can restore the limit the server started with.
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        if (setup.starveDescriptors) {
          // The lowest free descriptor becomes the limit: nothing new can open.
          const int lowest = ::dup(0);
          ::close(lowest);
          // The soft limit is set to the lowest free descriptor. If that is 7, every descriptor a
          // new open would take is 7 or higher and lies past the limit, so each accept fails until
          // 'r' restores the saved limit.
          rlimit starved = saved;
          starved.rlim_cur = static_cast<rlim_t>(lowest);
          if (::setrlimit(RLIMIT_NOFILE, &starved) != 0) ::_exit(6);
        }
        // Written only after Start succeeded and any starving is in place, so the parent never
        // races the setup.
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
        char c;
        // Reads until EOF, which comes when the parent closes m_Quit in Finish. 'r' lifts the
        // descriptor limit; any other byte is ignored.
        while (::read(quit[0], &c, 1) > 0) {
          if (c == 'r') ::setrlimit(RLIMIT_NOFILE, &saved);
        }
        server.Stop();
        // The socket file must be gone once Stop has returned; a file still there turns a clean
        // exit into status 5.
        status = ::access(server.SocketPath().c_str(), F_OK) == 0 ? 5 : 0;
      }
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    // Kept open by the parent; Finish closes it to end the child's read loop.
    m_Quit = quit[1];
    char byte = 0;
    // read returns 0 if the child exited before writing, because its write end of ready is then
    // closed. That covers exits 2, 3 and 6.
    const bool ok = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!ok) {
      // The child is reaped before throwing, so no zombie outlives a failed constructor.
      Finish();
      throw std::runtime_error("server process did not start");
    }
  }

  ~ServerProcess() { Finish(); }

  pid_t Pid() const { return m_Pid; }
  // ASSERT_EQ can be used here because Send returns void; a failed write fails the current test.
  void Send(char c) { ASSERT_EQ(::write(m_Quit, &c, 1), 1); }

  // Stops the server and returns the child's exit status (0: clean stop with
  // the socket file removed).
  int Finish() {
    // A second call returns the status cached by the first and does not wait again. The destructor
    // depends on this after a test has called Finish itself.
    if (m_Pid <= 0) return m_Status;
    ::close(m_Quit);
    int status = 0;
    ::waitpid(m_Pid, &status, 0);
    m_Pid = -1;
    // -1 when the child did not exit normally, for example when a signal killed it; a test
    // expecting 0 then fails.
    m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m_Status;
  }

 private:
  pid_t m_Pid = -1;
  int m_Quit = -1;
  int m_Status = -1;
};

// --- the declaration ---------------------------------------------------------

TEST(KeltoLoopInterface, MethodIdsAreTheWireOrdinals) {
  // The schema compiled from the wire declaration must list exactly kKeltoLoopMethodCount methods.
  const auto schema = capnp::Schema::from<kelto::wire::KeltoLoop>();
  ASSERT_EQ(schema.getMethods().size(), static_cast<unsigned>(kKeltoLoopMethodCount));
  for (int id = 0; id < kKeltoLoopMethodCount; ++id) {
    std::string wireName = KeltoLoopMethodName(id);
    // Names are matched by lowering the first letter, so "SetMute" is looked up as "setMute". The
    // ordinal must equal the id, and the arity string must be "R" followed by the number of
    // parameter fields: one parameter gives "R1".
    wireName[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(wireName[0])));
    const auto method = schema.getMethodByName(wireName);
    EXPECT_EQ(method.getOrdinal(), static_cast<unsigned>(id)) << wireName;
    const auto params = method.getParamType().getFields().size();
    EXPECT_EQ(std::string(KeltoLoopMethodArity(id)), "R" + std::to_string(params)) << wireName;
  }
  // Ids outside the table, as these three are, must give nullptr for both the name and the arity.
  for (int id : {-1, 12, 200}) {
    EXPECT_EQ(KeltoLoopMethodName(id), nullptr);
    EXPECT_EQ(KeltoLoopMethodArity(id), nullptr);
  }
}

// The inner block expects the plain path under the home folder when the three variables have no
// value. The outer line expects a namespace to add its own folder level, t1 here.
TEST(KeltoLoopInterface, SocketPathIsInTheUsersPrivateFolder) {
  {
    EnvScope root("KELTO_ROOT", nullptr);
    EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
    EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(KeltoLoopSocketPath(), kelto::host::homePath(".kelto-run/com.kelto.loopback.remotecontrolpipe.v1"));
  }
  EnvScope ns("KELTO_IPC_NAMESPACE", "t1");
  EXPECT_EQ(KeltoLoopSocketPath(), kelto::host::homePath(".kelto-run/t1/com.kelto.loopback.remotecontrolpipe.v1"));
}

// --- calls over the socket ---------------------------------------------------

TEST(KeltoLoopRemote, EveryMethodReachesItsServantMember) {
  // Calls run in a fixed order because later answers depend on earlier setters, on the one servant
  // in the child.
  ServerProcess server;
  KeltoLoopRemoteClient client;
  EXPECT_EQ(client.GetListOfRenderDevices(), (std::vector<std::string>{"Built-in Output", "USB Kopfhörer ♪", ""}));
  EXPECT_EQ(client.SetRenderDevice("Ökö"), 5);
  EXPECT_EQ(client.SetBufferSize(256), 256);
  EXPECT_EQ(client.SetMute(true), 41);
  EXPECT_EQ(client.SetRecordToFile(true), 51);
  // True because SetMute(true) above set the flag that IsJackInserted reports.
  EXPECT_TRUE(client.IsJackInserted());
  EXPECT_FALSE(client.IsPlaybackStarted());
  EXPECT_EQ(client.SetBypassAPOProcessing(true), 81);
  EXPECT_TRUE(client.IsPlaybackStarted());
  EXPECT_EQ(client.GetDefaultDevice(), "Défaut");
  EXPECT_EQ(client.SetKeltoDefaultDevice(), "replaced:Ökö");
  EXPECT_EQ(client.GetCurrentSettings(), (KeltoVirtualDriverSettings{"Ökö", 256, true, true}));
  // 13 is the twelve calls above plus this one, so every call reached the servant exactly once.
  EXPECT_EQ(client.GetAudioCycleCPUUsage(), 13);
  // 0 means the child stopped cleanly and removed its socket file.
  EXPECT_EQ(server.Finish(), 0);
}

// The jack's answer carries a jack that could not be read; IsJackInserted is
// false for it. A servant that only tells whether headphones are in is read
// as before.
TEST(KeltoLoopRemote, TheJackAnswerTellsAJackThatCannotBeRead) {
  // Served in this process rather than in a child, so the test can set servant.jack directly. The
  // server thread reads that field, which is why it is atomic.
  FakeServant servant;
  KeltoLoopRemoteServer server(servant, {"", [](const std::string&) {}});
  server.Start();
  KeltoLoopRemoteClient client;
  for (const bool inserted : {true, false}) {
    // The last pass leaves mute false, so the servant's own IsJackInserted answers false from then
    // on.
    client.SetMute(inserted);  // what the servant's IsJackInserted answers
    EXPECT_EQ(client.ReadJack(), inserted ? KeltoLoopJack::headphones : KeltoLoopJack::other);
  }
  for (const KeltoLoopJack jack : {KeltoLoopJack::headphones, KeltoLoopJack::other, KeltoLoopJack::unreadable}) {
    servant.jack = static_cast<int>(jack);
    EXPECT_EQ(client.ReadJack(), jack);
    // The client's IsJackInserted follows the jack answer, true only for headphones, although the
    // servant's IsJackInserted would answer false here.
    EXPECT_EQ(client.IsJackInserted(), jack == KeltoLoopJack::headphones);
  }
  server.Stop();
}

TEST(KeltoLoopRemote, SettingsRecordRoundTripsUnchanged) {
  // An empty device name, the largest uint16 buffer size with multi-byte text, and a mixed case;
  // each is set field by field and must come back equal.
  const KeltoVirtualDriverSettings cases[] = {
      {"", 0, false, false},
      {"Casque « Jk » 日本語 🎧", 65535, true, true},
      {"Speakers", 1, true, false},
  };
  ServerProcess server;
  KeltoLoopRemoteClient client;
  for (const auto& expected : cases) {
    client.SetRenderDevice(expected.m_Device);
    client.SetBufferSize(expected.m_BufferSize);
    client.SetMute(expected.m_Mute);
    client.SetRecordToFile(expected.m_RecordToFile);
    EXPECT_EQ(client.GetCurrentSettings(), expected) << expected.m_Device;
  }
}

TEST(KeltoLoopRemote, UnknownMethodIdsAndForeignInterfacesReachNoServant) {
  ServerProcess server;
  KeltoLoopRemoteClient client;
  const std::int32_t before = client.GetAudioCycleCPUUsage();
  {
    // A bare connection, to send what our own client never would.
    capnp::EzRpcClient raw("unix:" + KeltoLoopSocketPath());
    // Raw calls bypass the client's own id checks, so they reach the server exactly as sent.
    auto& waitScope = raw.getWaitScope();
    capnp::Capability::Client main = raw.getMain();
    const std::uint64_t interfaceId = capnp::typeId<kelto::wire::KeltoLoop>();
    struct Case {
      std::uint64_t interfaceId;
      std::uint16_t methodId;
    };
    // Ids 12, 200, 201 and 65535 on the right interface, and two foreign interface ids;
    // interfaceId ^ 1 differs from the real id in its lowest bit only.
    const Case cases[] = {{interfaceId, 12},    {interfaceId, 200},     {interfaceId, 201},
                          {interfaceId, 65535}, {interfaceId ^ 1, 2}, {0x1234, 0}};
    for (const auto& c : cases) {
      // The request has no parameter content, so only the ids can make the server refuse it.
      auto request = main.typelessRequest(c.interfaceId, c.methodId, nullptr);
      EXPECT_ANY_THROW(request.send().wait(waitScope)) << c.methodId;
      // The connection survives the refusal: id 2 on it is served.
      auto settings = main.castAs<kelto::wire::KeltoLoop>().getCurrentSettingsRequest().send().wait(waitScope);
      // A buffer size of 0 shows a fresh servant that no setter has reached.
      EXPECT_EQ(settings.getSettings().getBufferSize(), 0u);
    }
  }
  // Only the six GetCurrentSettings calls and this one reached the servant.
  EXPECT_EQ(client.GetAudioCycleCPUUsage(), before + 7);
}

// Each name breaks one rule of the device-name check: a byte invalid in UTF-8, an overlong form, a
// surrogate, a sequence cut short, an embedded NUL, and one byte over kKeltoLoopMaxNameBytes.
TEST(KeltoLoopRemote, MalformedDeviceNamesAreRefusedBeforeTheServant) {
  ServerProcess server;
  KeltoLoopRemoteClient client;
  const std::string refused[] = {
      std::string("bad\xff utf8"),
      std::string("over\xc0\xaflong"),
      std::string("surrogate \xed\xa0\x80"),
      std::string("cut \xe2\x82"),
      std::string("nul\0inside", 10),
      std::string(kKeltoLoopMaxNameBytes + 1, 'x'),
  };
  const std::int32_t before = client.GetAudioCycleCPUUsage();
  for (const auto& name : refused) {
    try {
      client.SetRenderDevice(name);
      ADD_FAILURE() << "accepted: " << name;
    } catch (const KeltoLoopRemoteError& e) {
      EXPECT_EQ(e.kind(), KeltoLoopRemoteError::Kind::Remote) << e.what();
    }
  }
  // +1 is this call alone, so none of the six refused names reached SetRenderDevice.
  EXPECT_EQ(client.GetAudioCycleCPUUsage(), before + 1);
  const std::string longest(kKeltoLoopMaxNameBytes, 'y');
  // A name of exactly the limit is accepted, and the servant returns its length.
  EXPECT_EQ(client.SetRenderDevice(longest), static_cast<std::int32_t>(longest.size()));
}

// The servant's exception comes back as a Remote error that names the method. The next call on the
// same server is then served normally.
TEST(KeltoLoopRemote, ServantFailureReachesTheClientAndServingGoesOn) {
  ServerProcess server;
  KeltoLoopRemoteClient client;
  try {
    client.SetRenderDevice("throw");
    ADD_FAILURE() << "no error";
  } catch (const KeltoLoopRemoteError& e) {
    EXPECT_EQ(e.kind(), KeltoLoopRemoteError::Kind::Remote);
    EXPECT_NE(std::string(e.what()).find("SetRenderDevice"), std::string::npos) << e.what();
  }
  EXPECT_EQ(client.SetBufferSize(128), 128);
}

// Four threads share one client. Each frame value t * 1000 + i is distinct, so an echo that came
// back to the wrong caller would count as wrong.
TEST(KeltoLoopRemote, CallsFromSeveralThreadsAreEachAnswered) {
  ServerProcess server;
  KeltoLoopRemoteClient client;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client, &wrong, t] {
      for (int i = 0; i < 25; ++i) {
        const auto frames = static_cast<std::uint16_t>(t * 1000 + i);
        if (client.SetBufferSize(frames) != frames) ++wrong;
        if (client.GetListOfRenderDevices().size() != 3) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4 threads × 25 rounds × 2 calls = 200 servant calls, plus this one, gives 201.
  EXPECT_EQ(client.GetAudioCycleCPUUsage(), 201);
}

// With no server on the path, the failure is a Transport error, not a Remote one.
TEST(KeltoLoopRemote, NoServerIsATransportError) {
  KeltoLoopRemoteClient client;
  try {
    client.GetCurrentSettings();
    ADD_FAILURE() << "no error";
  } catch (const KeltoLoopRemoteError& e) {
    EXPECT_EQ(e.kind(), KeltoLoopRemoteError::Kind::Transport) << e.what();
  }
}

TEST(KeltoLoopRemote, ClientReconnectsAfterTheServiceRestarts) {
  KeltoLoopRemoteClient client;
  {
    ServerProcess first;
    EXPECT_EQ(client.SetBufferSize(64), 64);
  }
  // The first server has stopped, so this call fails; the client must not treat the failure as
  // lasting.
  EXPECT_THROW(client.GetCurrentSettings(), KeltoLoopRemoteError);
  ServerProcess second;
  // A fresh servant: the first one's setting is gone, the call is served.
  EXPECT_EQ(client.GetCurrentSettings().m_BufferSize, 0u);
}

// --- clients that misbehave -----------------------------------------------------

// The server process's resident memory in KiB.
long ResidentKiB(pid_t pid) {
  // The VmRSS value is in kB. stol skips the spaces and stops at the unit; -1 means the line was
  // not found.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int ConnectRaw() {
  const std::string path = KeltoLoopSocketPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy leaves the last byte of sun_path free, so the zeroed struct keeps the terminator. A
  // longer path is cut short.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closes the connection within the wait (answers
// already sent are read and dropped).
bool ClosedByServer(int fd) {
  // Reads and drops whatever arrives until EOF or a read error, either of which means the server
  // closed. Twenty seconds without data, or a failed poll, counts as still open.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    char buffer[4096];
    if (::read(fd, buffer, sizeof buffer) <= 0) return true;
  }
}

// Copied into a std::vector so that several messages can be joined into one byte stream.
std::vector<capnp::word> Flat(capnp::MessageBuilder& message) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  return std::vector<capnp::word>(words.begin(), words.end());
}

std::vector<capnp::word> BootstrapMessage() {
  capnp::MallocMessageBuilder message;
  // Question 0; each CallMessage targets the promised answer of question 0, which is the bootstrap
  // capability.
  message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
  return Flat(message);
}

// A call of GetAudioCycleCPUUsage on the bootstrap capability, with a
// capability table of `caps` entries.
std::vector<capnp::word> CallMessage(std::uint32_t question, unsigned caps = 0) {
  capnp::MallocMessageBuilder message;
  auto call = message.initRoot<capnp::rpc::Message>().initCall();
  call.setQuestionId(question);
  call.initTarget().initPromisedAnswer().setQuestionId(0);
  call.setInterfaceId(capnp::typeId<kelto::wire::KeltoLoop>());
  // Method 11 is GetAudioCycleCPUUsage, which takes no parameters and counts its own calls.
  call.setMethodId(11);
  auto params = call.initParams();
  params.getContent().initAs<kelto::wire::KeltoLoop::GetAudioCycleCPUUsageParams>();
  auto table = params.initCapTable(caps);
  // Each entry is a sender-hosted capability with id i + 1. Many entries make the message as large
  // as a test needs.
  for (unsigned i = 0; i < caps; ++i) table[i].setSenderHosted(i + 1);
  return Flat(message);
}

bool WriteAll(int fd, const std::vector<capnp::word>& words) {
  const auto* bytes = reinterpret_cast<const char*>(words.data());
  std::size_t left = words.size() * sizeof(capnp::word);
  while (left > 0) {
    // MSG_NOSIGNAL makes a send on a connection the server closed return an error instead of
    // raising SIGPIPE. WriteAll then returns false.
    const ssize_t n = ::send(fd, bytes, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<capnp::word> FinishMessage(std::uint32_t question) {
  capnp::MallocMessageBuilder message;
  message.initRoot<capnp::rpc::Message>().initFinish().setQuestionId(question);
  return Flat(message);
}

TEST(KeltoLoopRemoteLimits, AnswersAreCountedHoweverTheBytesArrive) {
  // A bootstrap, three calls and two finishes leave two answers open.
  std::vector<capnp::word> stream;
  // Bootstrap opens 1, call 1 makes 2, finish 0 makes 1, calls 2 and 3 make 3, and finish 1 leaves
  // 2.
  for (const auto& m : {BootstrapMessage(), CallMessage(1), FinishMessage(0), CallMessage(2), CallMessage(3, 2),
                        FinishMessage(1)})
    stream.insert(stream.end(), m.begin(), m.end());
  const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
  const std::size_t total = stream.size() * sizeof(capnp::word);
  // The whole stream, then pieces of 1, 3, 8 and 61 bytes, so headers and bodies are split at
  // every kind of boundary.
  for (const std::size_t piece : {total, std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{61}}) {
    kelto::remote::AnswerCounter counter;
    for (std::size_t at = 0; at < total; at += piece) counter.Feed(bytes + at, std::min(piece, total - at));
    EXPECT_EQ(counter.OpenAnswers(), 2u) << "in pieces of " << piece;
  }
}

TEST(KeltoLoopRemoteLimits, AFailedAcceptIsRetriedOnceDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe; in a process with no
  // descriptor left those probes fail and it reports faults that are not there.
  GTEST_SKIP() << "needs a process without free descriptors, which the sanitizer runtime cannot work in";
#endif
  ServerSetup setup;
  setup.starveDescriptors = true;
  ServerProcess server(setup);
  {
    // With no descriptor free the server cannot accept, so a client that waits only 500 ms must
    // fail.
    KeltoLoopRemoteClient starved({"", std::chrono::milliseconds(500)});
    EXPECT_THROW(starved.GetAudioCycleCPUUsage(), KeltoLoopRemoteError);
  }
  server.Send('r');
  // The server takes the connection at its next try; on a loaded machine that
  // and the call can take far longer than a client waits by default.
  KeltoLoopRemoteClient client({"", std::chrono::seconds(60)});
  EXPECT_GE(client.GetAudioCycleCPUUsage(), 0);
  EXPECT_EQ(server.Finish(), 0);
}

TEST(KeltoLoopRemoteLimits, WhenFullTheLongestIdleConnectionMakesRoom) {
  ServerSetup setup;
  // Four slots, so the client's call is the fifth connection and forces one out.
  setup.maxConnections = 4;
  ServerProcess server(setup);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(ConnectRaw());
  // Each of these is accepted and admitted before the next connects; the
  // first has been idle longest.
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, BootstrapMessage()));
  }
  KeltoLoopRemoteClient client;
  EXPECT_GE(client.GetAudioCycleCPUUsage(), 0);
  // The first raw connection has been idle longest, so it is the one closed.
  EXPECT_TRUE(ClosedByServer(idle[0]));
  // Full again: the next oldest goes for the next newcomer.
  idle.push_back(ConnectRaw());
  ASSERT_GE(idle.back(), 0);
  ASSERT_TRUE(WriteAll(idle.back(), BootstrapMessage()));
  EXPECT_GE(client.GetAudioCycleCPUUsage(), 0);
  EXPECT_TRUE(ClosedByServer(idle[1]));
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(server.Finish(), 0);
}

TEST(KeltoLoopRemoteLimits, AnIdleConnectionIsClosed) {
  ServerSetup setup;
  // 300 ms is far below ClosedByServer's 20 s wait, so the close must come from the idle limit.
  setup.idleTimeout = std::chrono::milliseconds(300);
  ServerProcess server(setup);
  const int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, BootstrapMessage()));
  EXPECT_TRUE(ClosedByServer(fd));
  ::close(fd);
  EXPECT_EQ(server.Finish(), 0);
}

TEST(KeltoLoopRemoteLimits, AClientThatNeverFinishesItsAnswersIsClosed) {
  ServerSetup setup;
  // A limit of 64 is reached within the 4 × 64 = 256 calls the loop may send.
  setup.maxOpenAnswers = 64;
  ServerProcess server(setup);
  const int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, BootstrapMessage()));
  // Every answer is read, none is finished.
  bool closed = false;
  // Each answer is read, so the server's writes never block and only unfinished answers can be
  // what it counts. The loop stops once a write fails or a read returns EOF or an error.
  for (std::uint32_t q = 1; q <= 4 * setup.maxOpenAnswers && !closed; ++q) {
    if (!WriteAll(fd, CallMessage(q))) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    char buffer[4096];
    closed = ::read(fd, buffer, sizeof buffer) <= 0;
  }
  EXPECT_TRUE(closed || ClosedByServer(fd));
  ::close(fd);
  // A client that finishes its answers goes on being served.
  KeltoLoopRemoteClient client;
  // 128 calls, twice the limit, from a client that finishes its answers, must all be served.
  for (int i = 0; i < 2 * static_cast<int>(setup.maxOpenAnswers); ++i) ASSERT_GE(client.GetAudioCycleCPUUsage(), 0);
  EXPECT_EQ(server.Finish(), 0);
}

TEST(KeltoLoopRemoteLimits, AClientThatNeverReadsCannotMakeTheServerHoldItsCalls) {
  ServerProcess server;
  const long before = ResidentKiB(server.Pid());
  const int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, BootstrapMessage()));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  constexpr std::uint32_t kCalls = 200000;
  constexpr std::uint32_t kBatch = 500;
  std::uint32_t sent = 0;
  bool stalled = false;
  while (sent < kCalls && !stalled) {
    std::vector<capnp::word> batch;
    for (std::uint32_t q = sent + 1; q <= sent + kBatch; ++q) {
      const std::vector<capnp::word> call = CallMessage(q);
      batch.insert(batch.end(), call.begin(), call.end());
    }
    const auto* bytes = reinterpret_cast<const char*>(batch.data());
    std::size_t left = batch.size() * sizeof(capnp::word);
    while (left > 0) {
      // A send returning -1 (EAGAIN when full) falls through to wait for room. Three seconds
      // without room counts as the server having stopped reading this connection.
      const ssize_t n = ::send(fd, bytes, left, MSG_NOSIGNAL);
      if (n > 0) {
        bytes += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      // The server stopped reading: the socket stays full.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 3000) == 0) {
        stalled = true;
        break;
      }
    }
    sent += kBatch;
  }
  EXPECT_TRUE(stalled) << "the server took all " << sent << " calls";
  // Growth below 64 MiB (64 × 1024 KiB) shows the unread calls did not pile up in the server.
  EXPECT_LT(ResidentKiB(server.Pid()) - before, 64 * 1024);
  ::close(fd);
  KeltoLoopRemoteClient client;
  EXPECT_GE(client.GetAudioCycleCPUUsage(), 0);
  EXPECT_EQ(server.Finish(), 0);
}

TEST(KeltoLoopRemoteLimits, AnOversizedMessageEndsOnlyItsOwnConnection) {
  ServerProcess server;
  const long before = ResidentKiB(server.Pid());
  const int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, BootstrapMessage()));
  // The writer runs on its own thread because the server stops reading partway. shutdown below
  // makes its blocked send fail, so join returns.
  std::thread writer([fd] { WriteAll(fd, CallMessage(1, 400000)); });
  EXPECT_TRUE(ClosedByServer(fd));
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  // Growth below 32 MiB shows the server did not build the 400000-entry table before refusing it.
  EXPECT_LT(ResidentKiB(server.Pid()) - before, 32 * 1024);
  KeltoLoopRemoteClient client;
  EXPECT_GE(client.GetAudioCycleCPUUsage(), 0);
  EXPECT_EQ(server.Finish(), 0);
}

// --- the socket file ----------------------------------------------------------

TEST(KeltoLoopRemoteSocket, IsPrivateReplacesALeftoverAndGoesAtStop) {
  const std::string path = KeltoLoopSocketPath();
  // A regular file of this user at the path stands for a leftover from an earlier run; Start must
  // replace it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path) << "left by a crashed run"; }

  FakeServant servant;
  std::vector<std::string> lines;
  KeltoLoopRemoteServer server(servant, {"", [&lines](const std::string& l) { lines.push_back(l); }});
  server.Start();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  KeltoLoopRemoteClient client;
  EXPECT_EQ(client.SetMute(false), 40);
  server.Stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // After Stop, both the file and the listener are gone, so a new call fails.
  EXPECT_THROW(client.GetCurrentSettings(), KeltoLoopRemoteError);
}

TEST(KeltoLoopRemoteSocket, StartAndStopLeaveNoErrorBehind) {
  // The event library reports its own troubles on the standard error.
  kelto::test::StderrCapture capture;
  kelto::test::LogLines lines;
  {
    FakeServant servant;
    KeltoLoopRemoteServer server(servant, {"", [&lines](const std::string& l) { lines.add(l); }});
    server.Start();
    KeltoLoopRemoteClient client;
    client.SetMute(false);
    server.Stop();
  }
  // Any error text the event library writes to standard error during Start and Stop makes this
  // fail.
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(lines.contains("epoll")) << lines.joined();
}

TEST(KeltoLoopRemoteSocket, PathTooLongIsASetupError) {
  FakeServant servant;
  // 200 bytes cannot fit in sockaddr_un's sun_path. The empty log goes to the system log.
  KeltoLoopRemoteServer server(servant, {std::string(200, 'a'), {}});
  try {
    server.Start();
    ADD_FAILURE() << "started";
  } catch (const KeltoLoopRemoteError& e) {
    EXPECT_EQ(e.kind(), KeltoLoopRemoteError::Kind::Setup);
  }
  // After a failed Start nothing is left running.
  EXPECT_FALSE(server.IsRunning());
}

// --- peers of another user (needs root to act as another uid) -----------------

class SharedSocketDir {
 public:
  SharedSocketDir() {
    // mkdtemp replaces XXXXXX with a unique name. Mode 01777 is world-writable with the sticky
    // bit, so the other uid can create files there.
    char tmpl[] = "/tmp/kelto-remote-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    m_Dir = tmpl;
    ::chmod(m_Dir.c_str(), 01777);
  }
  // Removes the folder and everything in it, socket included.
  ~SharedSocketDir() { std::filesystem::remove_all(m_Dir); }
  std::string socket() const { return m_Dir + "/s"; }

 private:
  std::string m_Dir;
};

// A uid other than root that the peer tests switch to; they need root to do so.
constexpr uid_t kOtherUid = 65534;

TEST(KeltoLoopRemotePeers, ServerRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SharedSocketDir dir;
  // runAs 0 keeps the server at root, the same uid as the owner client.
  ServerProcess server({dir.socket(), 0});
  KeltoLoopRemoteClient owner({dir.socket(), std::chrono::milliseconds(10000)});
  const std::int32_t before = owner.GetAudioCycleCPUUsage();

  auto tryAsOtherUser = [&dir] {
    return kelto::test::runInChild([&dir] {
      if (::setuid(kOtherUid) != 0) return 10;
      // A bare connection: our own client would refuse the root-owned server.
      try {
        capnp::EzRpcClient stranger("unix:" + dir.socket());
        auto request = stranger.getMain<kelto::wire::KeltoLoop>().setMuteRequest();
        request.setMute(true);
        request.send().wait(stranger.getWaitScope());
        return 1;
      } catch (const kj::Exception&) {
        return 0;
      }
    });
  };
  // With mode 0600 the stranger cannot connect at all.
  EXPECT_EQ(tryAsOtherUser(), 0);  // the socket's mode keeps the stranger out
  ASSERT_EQ(::chmod(dir.socket().c_str(), 0666), 0);
  // Now the stranger can connect, but the peer check closes the connection before any call is
  // served.
  EXPECT_EQ(tryAsOtherUser(), 0);  // and so does the peer check behind it
  // +1 is this call alone: neither attempt reached the servant.
  EXPECT_EQ(owner.GetAudioCycleCPUUsage(), before + 1);
  // False because the stranger's SetMute(true) never reached the servant.
  EXPECT_FALSE(owner.IsJackInserted());
}

TEST(KeltoLoopRemotePeers, ServerRefusesASocketPathAnotherUserHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SharedSocketDir dir;
  const std::string path = dir.socket();
  // The other uid creates a regular file at the path; 11 means the file did not appear.
  ASSERT_EQ(kelto::test::runInChild([&path] {
              if (::setuid(kOtherUid) != 0) return 10;
              std::ofstream(path) << "taken";
              return ::access(path.c_str(), F_OK) == 0 ? 0 : 11;
            }),
            0);
  FakeServant servant;
  KeltoLoopRemoteServer server(servant, {path, [](const std::string&) {}});
  try {
    server.Start();
    ADD_FAILURE() << "served on a path another user holds";
  } catch (const KeltoLoopRemoteError& e) {
    EXPECT_EQ(e.kind(), KeltoLoopRemoteError::Kind::Setup);
    // The error message must name the uid that owns the path.
    EXPECT_NE(std::string(e.what()).find(std::to_string(kOtherUid)), std::string::npos) << e.what();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // lstat checks the entry itself; the other user's file must still be there and still theirs.
  EXPECT_EQ(st.st_uid, kOtherUid) << "left alone";
}

TEST(KeltoLoopRemotePeers, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SharedSocketDir dir;
  // The server drops to the other uid, while the client runs as root.
  ServerProcess server({dir.socket(), kOtherUid});
  KeltoLoopRemoteClient client({dir.socket(), std::chrono::milliseconds(10000)});
  try {
    // The client refuses before sending, and reports the refusal as a Transport error.
    client.SetRenderDevice("secret");
    ADD_FAILURE() << "talked to a stranger's server";
  } catch (const KeltoLoopRemoteError& e) {
    EXPECT_EQ(e.kind(), KeltoLoopRemoteError::Kind::Transport);
  }
}

}  // namespace
