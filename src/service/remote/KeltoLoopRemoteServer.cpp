#include "KeltoLoopRemoteServer.h"


#include "KeltoLoop.capnp.h"
#include "KeltoLoopWire.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/async-unix.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace kelto::remote {

bool isValidDeviceName(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string errnoText(int error) { return std::system_category().message(error); }

void AnswerCounter::Feed(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    if (m_Broken) return;
    if (m_State == State::header) {
      // The segment count first, then the sizes, padded to whole words.
      m_Header.push_back(*data++);
      --n;
      if (m_Header.size() == 4) {
        const std::uint32_t segments = word32(0) + 1;
        if (segments == 0 || segments > kMaxSegments) {
          m_Broken = true;  // the reader ends such a connection itself
          return;
        }
        m_HeaderBytes = (4 + 4 * std::size_t{segments} + 7) / 8 * 8;
      }
      if (m_Header.size() >= 4 && m_Header.size() == m_HeaderBytes) {
        const std::uint32_t segments = word32(0) + 1;
        m_BodyLeft = 0;
        for (std::uint32_t i = 0; i < segments; ++i) m_BodyLeft += std::uint64_t{word32(4 + 4 * i)} * 8;
        m_FirstSegmentBytes = std::uint64_t{word32(4)} * 8;
        m_Body.clear();
        m_State = State::body;
        if (m_BodyLeft == 0) Finish();
      }
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_BodyLeft));
    const std::size_t keep = std::min(take, kKeptBytes - std::min(kKeptBytes, m_Body.size()));
    m_Body.insert(m_Body.end(), data, data + keep);
    data += take;
    n -= take;
    m_BodyLeft -= take;
    if (m_BodyLeft == 0) Finish();
  }
}

std::uint32_t AnswerCounter::word32(std::size_t at) const {
  return std::uint32_t{m_Header[at]} | std::uint32_t{m_Header[at + 1]} << 8 | std::uint32_t{m_Header[at + 2]} << 16 |
         std::uint32_t{m_Header[at + 3]} << 24;
}

void AnswerCounter::Finish() {
  // The root is a struct pointer at the start of the first segment; the kind
  // of message is the 16-bit tag at the start of its data. A message this
  // cannot read counts as a call, so no shape of message escapes the count.
  int kind = -1;
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(m_Body.size(), m_FirstSegmentBytes));
  if (have >= 8) {
    std::uint64_t root = 0;
    for (int i = 7; i >= 0; --i) root = root << 8 | m_Body[static_cast<std::size_t>(i)];
    if ((root & 3u) == 0) {
      std::int64_t offset = static_cast<std::int64_t>((root >> 2) & 0x3FFFFFFFu);
      if (offset >= (std::int64_t{1} << 29)) offset -= std::int64_t{1} << 30;
      const std::uint64_t dataWords = (root >> 32) & 0xFFFFu;
      const std::int64_t at = (1 + offset) * 8;
      if (dataWords == 0)
        kind = 0;
      else if (at >= 8 && static_cast<std::uint64_t>(at) + 2 <= have)
        kind = m_Body[static_cast<std::size_t>(at)] | m_Body[static_cast<std::size_t>(at) + 1] << 8;
    }
  }
  constexpr int kCall = 2;
  constexpr int kFinish = 4;
  constexpr int kBootstrap = 8;
  if (kind == kFinish) {
    if (m_Open > 0) --m_Open;
  } else if (kind == kCall || kind == kBootstrap || kind < 0) {
    ++m_Open;
  }
  m_Header.clear();
  m_Body.clear();
  m_HeaderBytes = 0;
  m_State = State::header;
}

}  // namespace kelto::remote

namespace {

using kelto::wire::KeltoLoop;

capnp::Text::Reader asText(const std::string& s) { return capnp::Text::Reader(s.c_str(), s.size()); }

// The generated server base has a virtual destructor through its virtual base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Adapts the wire calls to the servant; arguments are checked here so that a
// servant only ever sees values its own types and rules allow.
class Dispatcher final : public KeltoLoop::Server {
 public:
  explicit Dispatcher(I_KeltoLoop& servant) : m_Servant(servant) {}

  kj::Promise<void> getListOfRenderDevices(GetListOfRenderDevicesContext context) override {
    const std::vector<std::string> names = m_Servant.GetListOfRenderDevices();
    auto list = context.getResults().initDevices(static_cast<unsigned>(names.size()));
    for (unsigned i = 0; i < names.size(); ++i) list.set(i, asText(names[i]));
    return kj::READY_NOW;
  }

  kj::Promise<void> setRenderDevice(SetRenderDeviceContext context) override {
    const capnp::Text::Reader name = context.getParams().getName();
    const std::string_view view(name.cStr(), name.size());
    if (view.size() > kKeltoLoopMaxNameBytes)
      return KJ_EXCEPTION(FAILED, "SetRenderDevice: device name longer than the limit", view.size());
    if (!kelto::remote::isValidDeviceName(view))
      return KJ_EXCEPTION(FAILED, "SetRenderDevice: device name is not valid UTF-8 text");
    context.getResults().setResult(m_Servant.SetRenderDevice(std::string(view)));
    return kj::READY_NOW;
  }

  kj::Promise<void> getCurrentSettings(GetCurrentSettingsContext context) override {
    const KeltoVirtualDriverSettings settings = m_Servant.GetCurrentSettings();
    auto out = context.getResults().initSettings();
    out.setDevice(asText(settings.m_Device));
    out.setBufferSize(settings.m_BufferSize);
    out.setMute(settings.m_Mute);
    out.setRecordToFile(settings.m_RecordToFile);
    return kj::READY_NOW;
  }

  kj::Promise<void> setBufferSize(SetBufferSizeContext context) override {
    context.getResults().setResult(m_Servant.SetBufferSize(context.getParams().getFrames()));
    return kj::READY_NOW;
  }

  kj::Promise<void> setMute(SetMuteContext context) override {
    context.getResults().setResult(m_Servant.SetMute(context.getParams().getMute()));
    return kj::READY_NOW;
  }

  kj::Promise<void> setRecordToFile(SetRecordToFileContext context) override {
    context.getResults().setResult(m_Servant.SetRecordToFile(context.getParams().getRecord()));
    return kj::READY_NOW;
  }

  kj::Promise<void> isJackInserted(IsJackInsertedContext context) override {
    const KeltoLoopJack jack = m_Servant.ReadJack();
    auto results = context.getResults();
    results.setInserted(jack == KeltoLoopJack::headphones);
    results.setUnreadable(jack == KeltoLoopJack::unreadable);
    return kj::READY_NOW;
  }

  kj::Promise<void> isPlaybackStarted(IsPlaybackStartedContext context) override {
    context.getResults().setStarted(m_Servant.IsPlaybackStarted());
    return kj::READY_NOW;
  }

  kj::Promise<void> setBypassAPOProcessing(SetBypassAPOProcessingContext context) override {
    context.getResults().setResult(m_Servant.SetBypassAPOProcessing(context.getParams().getBypass()));
    return kj::READY_NOW;
  }

  kj::Promise<void> getDefaultDevice(GetDefaultDeviceContext context) override {
    const std::string name = m_Servant.GetDefaultDevice();
    context.getResults().setName(asText(name));
    return kj::READY_NOW;
  }

  kj::Promise<void> setKeltoDefaultDevice(SetKeltoDefaultDeviceContext context) override {
    const std::string replaced = m_Servant.SetKeltoDefaultDevice();
    context.getResults().setReplaced(asText(replaced));
    return kj::READY_NOW;
  }

  kj::Promise<void> getAudioCycleCPUUsage(GetAudioCycleCPUUsageContext context) override {
    context.getResults().setPercent(m_Servant.GetAudioCycleCPUUsage());
    return kj::READY_NOW;
  }

 private:
  I_KeltoLoop& m_Servant;
};

// A client's stream as the RPC system sees it. Reading waits while an answer
// is still being written: a client that sends calls but never reads the
// answers then fills its own socket instead of the server's memory. It also
// notes when the client last sent anything.
class GuardedStream final : public kj::AsyncIoStream {
 public:
  GuardedStream(kj::Own<kj::AsyncIoStream>&& inner, kj::Timer& timer, std::uint32_t maxOpenAnswers)
      : m_Inner(kj::mv(inner)), m_Timer(timer), m_LastRead(timer.now()), m_MaxOpenAnswers(maxOpenAnswers) {}

  kj::TimePoint LastRead() const { return m_LastRead; }

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    return WritesDone()
        .then([this, buffer, minBytes, maxBytes]() { return m_Inner->tryRead(buffer, minBytes, maxBytes); })
        .then([this, buffer](size_t n) {
          if (n > 0) m_LastRead = m_Timer.now();
          m_Messages.Feed(static_cast<const kj::byte*>(buffer), n);
          if (m_Messages.OpenAnswers() > m_MaxOpenAnswers)
            kj::throwFatalException(KJ_EXCEPTION(FAILED, "the client left more answers unfinished than allowed",
                                                 m_MaxOpenAnswers));
          return n;
        });
  }
  kj::Promise<void> write(const void* buffer, size_t size) override { return Track(m_Inner->write(buffer, size)); }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    return Track(m_Inner->write(pieces));
  }
  kj::Promise<void> whenWriteDisconnected() override { return m_Inner->whenWriteDisconnected(); }
  void shutdownWrite() override { m_Inner->shutdownWrite(); }
  void abortRead() override { m_Inner->abortRead(); }
  void getsockopt(int level, int option, void* value, kj::uint* length) override {
    m_Inner->getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, const void* value, kj::uint length) override {
    m_Inner->setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, kj::uint* length) override { m_Inner->getsockname(addr, length); }
  void getpeername(struct sockaddr* addr, kj::uint* length) override { m_Inner->getpeername(addr, length); }
  kj::Maybe<int> getFd() const override { return m_Inner->getFd(); }

 private:
  kj::Promise<void> Track(kj::Promise<void> written) {
    // The network writes one message at a time, so the last write standing
    // is the one reading waits for; its failure is the writer's to report.
    auto forked = written.fork();
    m_LastWrite = forked.addBranch().then([]() {}, [](kj::Exception&&) {}).fork();
    return forked.addBranch();
  }
  kj::Promise<void> WritesDone() {
    KJ_IF_MAYBE(last, m_LastWrite) { return last->addBranch(); }
    return kj::READY_NOW;
  }

  kj::Own<kj::AsyncIoStream> m_Inner;
  kj::Timer& m_Timer;
  kj::TimePoint m_LastRead;
  std::uint32_t m_MaxOpenAnswers;
  kelto::remote::AnswerCounter m_Messages;
  kj::Maybe<kj::ForkedPromise<void>> m_LastWrite;
};
#pragma GCC diagnostic pop

// One admitted client: the stream, its two-party network and the RPC system
// serving the bootstrap capability over it. Members are destroyed in reverse.
struct Connection {
  Connection(kj::Own<kj::AsyncIoStream>&& s, kj::Timer& timer, capnp::Capability::Client bootstrap,
             std::uint32_t maxOpenAnswers)
      : stream(kj::mv(s), timer, maxOpenAnswers),
        network(stream, capnp::rpc::twoparty::Side::SERVER, kelto::remote::serverReaderOptions()),
        rpc(capnp::makeRpcServer(network, kj::mv(bootstrap))) {
    // Calls still running hold their messages; a client gets no more read
    // than these (far beyond what one control application has in flight).
    rpc.setFlowLimit(65536);
  }

  GuardedStream stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

}  // namespace

struct KeltoLoopRemoteServer::Impl final : private kj::TaskSet::ErrorHandler {
  Impl(I_KeltoLoop& s, Options o) : servant(s), options(std::move(o)) {
    path = options.socketPath.empty() ? KeltoLoopSocketPath() : options.socketPath;
  }

  I_KeltoLoop& servant;
  Options options;
  std::string path;

  std::thread thread;
  int stopPipe[2] = {-1, -1};  // a byte (or the writer's close) ends the server loop
  bool running = false;
  dev_t socketDev = 0;
  ino_t socketIno = 0;

  // Used by the server thread only.
  kj::Maybe<kj::TaskSet&> tasks;
  unsigned openConnections = 0;
  // The admitted connections, for closing the longest idle one.
  struct Admitted {
    std::uint64_t id;
    GuardedStream* stream;
    kj::Own<kj::PromiseFulfiller<void>> close;
  };
  std::vector<Admitted> admitted;
  std::uint64_t nextId = 0;
  bool acceptFailing = false;
  kj::Maybe<kj::TimePoint> lastRefusalLog;

  __attribute__((format(printf, 2, 3))) void log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (options.log)
      options.log(line);
    else
      ::syslog(LOG_NOTICE, "%s", line);
  }

  void taskFailed(kj::Exception&& exception) override {
    log("KeltoLoop:%s: connection ended with an error: %s\n", "KeltoLoopRemoteServer",
        exception.getDescription().cStr());
  }

  int bindSocket();
  void serve(int listenFd, int stopFd, std::promise<void>& ready);
  void closeStopPipe();
  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& listener, KeltoLoop::Client& bootstrap, kj::Timer& timer);
  void admit(kj::Own<kj::AsyncIoStream>&& stream, KeltoLoop::Client& bootstrap, kj::Timer& timer);
  kj::Promise<void> closeWhenIdle(GuardedStream& stream, kj::Timer& timer);
  void removeSocketFile();
};

int KeltoLoopRemoteServer::Impl::bindSocket() {
  using kelto::remote::errnoText;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Setup,
                               "socket path is empty or too long for a Unix-domain socket: " + path);
  path.copy(addr.sun_path, path.size());

  // Under a test or staging root the folder may not exist yet.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

  // A socket file left by a run that did not end cleanly would block the bind.
  // Only our own is cleared: a path another user holds is refused, never used.
  if (struct stat old {}; ::lstat(path.c_str(), &old) == 0 && (old.st_uid != ::geteuid() || S_ISDIR(old.st_mode)))
    throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Setup,
                               "the socket path " + path + " is taken by " +
                                   (S_ISDIR(old.st_mode) ? std::string("a folder") : std::string("a file")) +
                                   " of uid " + std::to_string(old.st_uid) + "; it is not replaced");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log("KeltoLoop:%s: could not remove the old socket file %s: %s\n", "KeltoLoopRemoteServer", path.c_str(),
        errnoText(errno).c_str());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Setup, "socket: " + errnoText(errno));
  auto fail = [&](const char* step) {
    const int error = errno;
    ::close(fd);
    throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Setup,
                               std::string(step) + " " + path + ": " + errnoText(error));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  // Nobody can connect before listen(), so tightening the mode here leaves no
  // window in which another user could reach the socket.
  struct stat st {};
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    errno = error;
    fail("chmod");
  }
  if (::listen(fd, 16) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    errno = error;
    fail("listen");
  }
  socketDev = st.st_dev;
  socketIno = st.st_ino;
  return fd;
}

kj::Promise<void> KeltoLoopRemoteServer::Impl::closeWhenIdle(GuardedStream& stream, kj::Timer& timer) {
  const kj::Duration timeout = options.idleTimeout.count() * kj::MILLISECONDS;
  const kj::TimePoint due = stream.LastRead() + timeout;
  if (timer.now() >= due) {
    log("KeltoLoop:%s: closed a connection that sent nothing for %lld ms\n", "KeltoLoopRemoteServer",
        static_cast<long long>(options.idleTimeout.count()));
    return kj::READY_NOW;
  }
  return timer.atTime(due).then([this, &stream, &timer]() { return closeWhenIdle(stream, timer); });
}

void KeltoLoopRemoteServer::Impl::admit(kj::Own<kj::AsyncIoStream>&& stream, KeltoLoop::Client& bootstrap,
                                        kj::Timer& timer) {
  if (openConnections >= options.maxConnections && admitted.empty()) return;
  int fd = -1;
  KJ_IF_MAYBE(f, stream->getFd()) { fd = *f; }
  ucred cred{};
  socklen_t length = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    log("KeltoLoop:%s: refused a connection whose peer cannot be identified\n", "KeltoLoopRemoteServer");
    return;
  }
  if (cred.uid != ::geteuid()) {
    log("KeltoLoop:%s: refused a connection from uid %u (pid %d)\n", "KeltoLoopRemoteServer",
        static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
    return;
  }
  if (openConnections >= options.maxConnections) {
    // Full: the connection that has sent nothing for the longest makes room,
    // so idle connections cannot lock everyone else out. One line a second at
    // most: a flood of connections must not flood the log.
    auto oldest = std::min_element(admitted.begin(), admitted.end(), [](const Admitted& a, const Admitted& b) {
      return a.stream->LastRead() < b.stream->LastRead();
    });
    const kj::TimePoint now = timer.now();
    bool quiet = false;
    KJ_IF_MAYBE(last, lastRefusalLog) { quiet = now - *last < 1 * kj::SECONDS; }
    if (!quiet) {
      log("KeltoLoop:%s: %u connections are open; closed the one idle for %lld ms to admit a new one\n",
          "KeltoLoopRemoteServer", openConnections,
          static_cast<long long>((now - oldest->stream->LastRead()) / kj::MILLISECONDS));
      lastRefusalLog = now;
    }
    oldest->close->fulfill();
    admitted.erase(oldest);
    --openConnections;
  }
  auto connection = kj::heap<Connection>(kj::mv(stream), timer, bootstrap, options.maxOpenAnswers);
  auto closed = kj::newPromiseAndFulfiller<void>();
  auto ended = connection->network.onDisconnect()
                   .exclusiveJoin(closeWhenIdle(connection->stream, timer))
                   .exclusiveJoin(kj::mv(closed.promise));
  const std::uint64_t id = nextId++;
  admitted.push_back({id, &connection->stream, kj::mv(closed.fulfiller)});
  ++openConnections;
  KJ_IF_MAYBE(t, tasks) {
    t->add(ended.attach(kj::mv(connection), kj::defer([this, id]() {
      // Gone already when it was closed to make room.
      auto it = std::find_if(admitted.begin(), admitted.end(), [id](const Admitted& a) { return a.id == id; });
      if (it == admitted.end()) return;
      admitted.erase(it);
      --openConnections;
    })));
  }
}

kj::Promise<void> KeltoLoopRemoteServer::Impl::acceptLoop(kj::ConnectionReceiver& listener,
                                                         KeltoLoop::Client& bootstrap, kj::Timer& timer) {
  // accept() itself throws when the system refuses at once (no descriptor
  // left): evalNow turns that into the same failed promise as a later failure.
  return kj::evalNow([&listener]() { return listener.accept(); })
      .then(
          [this, &bootstrap, &timer](kj::Own<kj::AsyncIoStream>&& stream) -> kj::Promise<void> {
            if (acceptFailing) log("KeltoLoop:%s: accepting again\n", "KeltoLoopRemoteServer");
            acceptFailing = false;
            admit(kj::mv(stream), bootstrap, timer);
            return kj::READY_NOW;
          },
          [this, &timer](kj::Exception&& e) -> kj::Promise<void> {
            // Out of descriptors and the like: keep serving the clients we have
            // and try again shortly rather than stop listening for good.
            if (!acceptFailing)
              log("KeltoLoop:%s: accept failed, retrying: %s\n", "KeltoLoopRemoteServer", e.getDescription().cStr());
            acceptFailing = true;
            return timer.afterDelay(100 * kj::MILLISECONDS);
          })
      .then([this, &listener, &bootstrap, &timer]() { return acceptLoop(listener, bootstrap, timer); });
}

void KeltoLoopRemoteServer::Impl::serve(int listenFd, int stopFd, std::promise<void>& ready) {
  bool announced = false;
  try {
    kj::AsyncIoContext io = [&]() {
      try {
        return kj::setupAsyncIo();
      } catch (...) {
        ::close(listenFd);
        throw;
      }
    }();
    // Declared after the event port so that it goes first: its observer
    // leaves the port's epoll set while that still exists.
    kj::Own<kj::ConnectionReceiver> listener = io.lowLevelProvider->wrapListenSocketFd(
        listenFd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP | kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC);
    kj::UnixEventPort::FdObserver stopObserver(io.unixEventPort, stopFd, kj::UnixEventPort::FdObserver::OBSERVE_READ);
    KeltoLoop::Client bootstrap = kj::heap<Dispatcher>(servant);
    {
      kj::TaskSet connections(*this);
      tasks = connections;
      announced = true;
      ready.set_value();
      stopObserver.whenBecomesReadable()
          .exclusiveJoin(acceptLoop(*listener, bootstrap, io.provider->getTimer()))
          .wait(io.waitScope);
      tasks = nullptr;
    }
  } catch (const kj::Exception& e) {
    tasks = nullptr;
    if (!announced)
      ready.set_exception(std::make_exception_ptr(KeltoLoopRemoteError(
          KeltoLoopRemoteError::Kind::Setup, std::string("server loop: ") + e.getDescription().cStr())));
    else
      log("KeltoLoop:%s: server loop ended: %s\n", "KeltoLoopRemoteServer", e.getDescription().cStr());
  } catch (const std::exception& e) {
    tasks = nullptr;
    if (!announced)
      ready.set_exception(std::current_exception());
    else
      log("KeltoLoop:%s: server loop ended: %s\n", "KeltoLoopRemoteServer", e.what());
  }
}

void KeltoLoopRemoteServer::Impl::closeStopPipe() {
  for (int& fd : stopPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void KeltoLoopRemoteServer::Impl::removeSocketFile() {
  // Leave a socket that a newer server has bound at the same path alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == socketDev && st.st_ino == socketIno) ::unlink(path.c_str());
}

KeltoLoopRemoteServer::KeltoLoopRemoteServer(I_KeltoLoop& servant) : KeltoLoopRemoteServer(servant, Options{}) {}

KeltoLoopRemoteServer::KeltoLoopRemoteServer(I_KeltoLoop& servant, Options options)
    : m_Impl(std::make_unique<Impl>(servant, std::move(options))) {}

KeltoLoopRemoteServer::~KeltoLoopRemoteServer() { Stop(); }

void KeltoLoopRemoteServer::Start() {
  Impl& impl = *m_Impl;
  if (impl.running) return;
  if (::pipe2(impl.stopPipe, O_CLOEXEC) != 0)
    throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Setup, "pipe: " + kelto::remote::errnoText(errno));
  int fd = -1;
  try {
    fd = impl.bindSocket();
  } catch (...) {
    impl.closeStopPipe();
    throw;
  }
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  try {
    impl.thread = std::thread([&impl, fd, &ready] { impl.serve(fd, impl.stopPipe[0], ready); });
  } catch (const std::system_error& e) {
    ::close(fd);
    impl.closeStopPipe();
    impl.removeSocketFile();
    throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Setup, std::string("server thread: ") + e.what());
  }
  try {
    started.get();
  } catch (...) {
    impl.thread.join();
    impl.closeStopPipe();
    impl.removeSocketFile();
    throw;
  }
  impl.running = true;
}

void KeltoLoopRemoteServer::Stop() {
  Impl& impl = *m_Impl;
  if (!impl.running) return;
  // Closing the write end makes the read end readable: the loop ends, the
  // connections are dropped and the thread returns.
  ::close(impl.stopPipe[1]);
  impl.stopPipe[1] = -1;
  impl.thread.join();
  impl.closeStopPipe();
  impl.removeSocketFile();
  impl.running = false;
}

bool KeltoLoopRemoteServer::IsRunning() const { return m_Impl->running; }

const std::string& KeltoLoopRemoteServer::SocketPath() const { return m_Impl->path; }
