/*
 * Implements the client end of the remote-control interface. Each I_KeltoLoop member passes its
 * method id and a lambda to Impl::call; the lambda fills a Cap'n Proto request and turns the
 * response into the interface's C++ type. Impl::call creates an event loop on the calling thread,
 * opens a fresh socket through connectToService, bootstraps the KeltoLoop capability and waits for
 * the answer under the configured time-out. Setup, connection and call failures all leave as
 * KeltoLoopRemoteError, with "I_KeltoLoop.<method>" in the message. Calls share nothing but the
 * options and the socket path resolved at construction.
 */
#include "KeltoLoopRemoteClient.h"

#include "KeltoLoop.capnp.h"
#include "KeltoLoopWire.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace {

using kelto::wire::KeltoLoop;

// The message names the method, so a failed SetMute connection reads "I_KeltoLoop.SetMute: cannot
// connect to the service at …".
[[noreturn]] void transportError(KeltoLoopMethodId id, const std::string& what) {
  throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Transport, std::string(kKeltoLoopInterfaceName) + "." +
                                                                        KeltoLoopMethodName(static_cast<int>(id)) +
                                                                        ": " + what);
}

// A connected socket whose other end runs under our own uid.
int connectToService(const std::string& path, KeltoLoopMethodId id) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL. Because addr was zero-initialised, copying only
  // path.size() bytes leaves the path terminated; a path that would fill the whole array is
  // rejected.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    transportError(id, "socket path is empty or too long: " + path);
  path.copy(addr.sun_path, path.size());
  // Non-blocking, so that a service with a full backlog fails the call at once.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) transportError(id, "socket: " + kelto::remote::errnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is captured before close(), which may overwrite it.
    const std::string reason = kelto::remote::errnoText(errno);
    ::close(fd);
    transportError(id, "cannot connect to the service at " + path + ": " + reason);
  }
  ucred cred{};
  socklen_t length = sizeof cred;
  // A failing getsockopt, a short answer or a different uid each close the descriptor and fail the
  // call as Transport before anything is sent.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred ||
      cred.uid != ::geteuid()) {
    ::close(fd);
    transportError(id, "refused the server at " + path + ": it does not run as this user");
  }
  return fd;
}

}  // namespace

// The path is resolved once here; an empty Options::socketPath falls back to
// KeltoLoopSocketPath().
struct KeltoLoopRemoteClient::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    path = options.socketPath.empty() ? KeltoLoopSocketPath() : options.socketPath;
  }

  // One call on its own connection and event loop, both on the calling thread
  // and both gone when the call returns.
  template <typename Result, typename MakeCall>
  Result call(KeltoLoopMethodId id, MakeCall&& makeCall) const {
    // The optional lets the event loop be built inside its own try, so its failure is reported as
    // Setup rather than Transport.
    std::optional<kj::AsyncIoContext> io;
    try {
      io.emplace(kj::setupAsyncIo());
    } catch (const kj::Exception& e) {
      throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Setup,
                                 std::string("no event loop for the call: ") + e.getDescription().cStr());
    }
    // connectToService throws KeltoLoopRemoteError, not kj::Exception, so its Transport error
    // passes the catch below unchanged.
    const int fd = connectToService(path, id);
    try {
      // From here on the stream owns fd and closes it. The flags only tell kj that
      // connectToService already made the descriptor close-on-exec and non-blocking.
      auto stream = io->lowLevelProvider->wrapSocketFd(
          fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP | kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                  kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
      capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::CLIENT, kelto::remote::readerOptions());
      auto rpc = capnp::makeRpcClient(network);
      // The bootstrap VatId names the server side of the two-party network; this four-word array
      // is the builder's first segment.
      capnp::word scratch[4] = {};
      capnp::MallocMessageBuilder message(scratch);
      auto vatId = message.getRoot<capnp::rpc::twoparty::VatId>();
      vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
      // main, rpc and network are declared after stream, so they are destroyed before the stream
      // they use.
      KeltoLoop::Client main = rpc.bootstrap(vatId).castAs<KeltoLoop>();
      // callTimeout is in milliseconds; the default 10000 becomes 10 s. When the time-out expires,
      // the pending call is cancelled and a kj::Exception is thrown, which the catch below maps.
      const auto timeout = static_cast<std::int64_t>(options.callTimeout.count()) * kj::MILLISECONDS;
      return io->provider->getTimer().timeoutAfter(timeout, makeCall(main)).wait(io->waitScope);
    } catch (const kj::Exception& e) {
      const auto type = e.getType();
      // FAILED and UNIMPLEMENTED are how a servant's exception or an unserved method arrive. Any
      // other type, such as a dropped connection, counts as Transport.
      const bool remote = type == kj::Exception::Type::FAILED || type == kj::Exception::Type::UNIMPLEMENTED;
      throw KeltoLoopRemoteError(remote ? KeltoLoopRemoteError::Kind::Remote : KeltoLoopRemoteError::Kind::Transport,
                                 std::string(kKeltoLoopInterfaceName) + "." +
                                     KeltoLoopMethodName(static_cast<int>(id)) + ": " + e.getDescription().cStr());
    }
  }

  Options options;
  std::string path;
};

namespace {

std::string toString(capnp::Text::Reader text) { return std::string(text.cStr(), text.size()); }
// The reader points into s without copying, so s must outlive the request's send;
// SetRenderDevice's name lives until call returns.
capnp::Text::Reader asText(const std::string& s) { return capnp::Text::Reader(s.c_str(), s.size()); }

}  // namespace

KeltoLoopRemoteClient::KeltoLoopRemoteClient() : KeltoLoopRemoteClient(Options{}) {}

KeltoLoopRemoteClient::KeltoLoopRemoteClient(Options options)
    : m_Impl(std::make_unique<Impl>(std::move(options))) {}

KeltoLoopRemoteClient::~KeltoLoopRemoteClient() = default;

std::vector<std::string> KeltoLoopRemoteClient::GetListOfRenderDevices() {
  return m_Impl->call<std::vector<std::string>>(KeltoLoopMethodId::GetListOfRenderDevices, [](KeltoLoop::Client& c) {
    return c.getListOfRenderDevicesRequest().send().then([](auto&& response) {
      std::vector<std::string> names;
      for (auto name : response.getDevices()) names.push_back(toString(name));
      return names;
    });
  });
}

std::int32_t KeltoLoopRemoteClient::SetRenderDevice(std::string name) {
  // name is captured by reference; it stays alive on this frame for the whole blocking call.
  return m_Impl->call<std::int32_t>(KeltoLoopMethodId::SetRenderDevice, [&name](KeltoLoop::Client& c) {
    auto request = c.setRenderDeviceRequest();
    request.setName(asText(name));
    return request.send().then([](auto&& response) { return response.getResult(); });
  });
}

KeltoVirtualDriverSettings KeltoLoopRemoteClient::GetCurrentSettings() {
  return m_Impl->call<KeltoVirtualDriverSettings>(KeltoLoopMethodId::GetCurrentSettings, [](KeltoLoop::Client& c) {
    return c.getCurrentSettingsRequest().send().then([](auto&& response) {
      auto in = response.getSettings();
      KeltoVirtualDriverSettings settings;
      settings.m_Device = toString(in.getDevice());
      settings.m_BufferSize = in.getBufferSize();
      settings.m_Mute = in.getMute();
      settings.m_RecordToFile = in.getRecordToFile();
      return settings;
    });
  });
}

std::int32_t KeltoLoopRemoteClient::SetBufferSize(std::uint16_t frames) {
  return m_Impl->call<std::int32_t>(KeltoLoopMethodId::SetBufferSize, [frames](KeltoLoop::Client& c) {
    auto request = c.setBufferSizeRequest();
    request.setFrames(frames);
    return request.send().then([](auto&& response) { return response.getResult(); });
  });
}

std::int32_t KeltoLoopRemoteClient::SetMute(bool mute) {
  return m_Impl->call<std::int32_t>(KeltoLoopMethodId::SetMute, [mute](KeltoLoop::Client& c) {
    auto request = c.setMuteRequest();
    request.setMute(mute);
    return request.send().then([](auto&& response) { return response.getResult(); });
  });
}

std::int32_t KeltoLoopRemoteClient::SetRecordToFile(bool record) {
  return m_Impl->call<std::int32_t>(KeltoLoopMethodId::SetRecordToFile, [record](KeltoLoop::Client& c) {
    auto request = c.setRecordToFileRequest();
    request.setRecord(record);
    return request.send().then([](auto&& response) { return response.getResult(); });
  });
}

// Shares ReadJack's single call on id 6; an unreadable jack counts as not inserted.
bool KeltoLoopRemoteClient::IsJackInserted() { return ReadJack() == KeltoLoopJack::headphones; }

KeltoLoopJack KeltoLoopRemoteClient::ReadJack() {
  return m_Impl->call<KeltoLoopJack>(KeltoLoopMethodId::IsJackInserted, [](KeltoLoop::Client& c) {
    return c.isJackInsertedRequest().send().then([](auto&& response) {
      // inserted is tested first, so it wins if both flags are set. A reply without the unreadable
      // field reads false and gives other.
      if (response.getInserted()) return KeltoLoopJack::headphones;
      return response.getUnreadable() ? KeltoLoopJack::unreadable : KeltoLoopJack::other;
    });
  });
}

bool KeltoLoopRemoteClient::IsPlaybackStarted() {
  return m_Impl->call<bool>(KeltoLoopMethodId::IsPlaybackStarted, [](KeltoLoop::Client& c) {
    return c.isPlaybackStartedRequest().send().then([](auto&& response) { return response.getStarted(); });
  });
}

std::int32_t KeltoLoopRemoteClient::SetBypassAPOProcessing(bool bypass) {
  return m_Impl->call<std::int32_t>(KeltoLoopMethodId::SetBypassAPOProcessing, [bypass](KeltoLoop::Client& c) {
    auto request = c.setBypassAPOProcessingRequest();
    request.setBypass(bypass);
    return request.send().then([](auto&& response) { return response.getResult(); });
  });
}

std::string KeltoLoopRemoteClient::GetDefaultDevice() {
  return m_Impl->call<std::string>(KeltoLoopMethodId::GetDefaultDevice, [](KeltoLoop::Client& c) {
    return c.getDefaultDeviceRequest().send().then([](auto&& response) { return toString(response.getName()); });
  });
}

// The answer is the name in the response's replaced field.
std::string KeltoLoopRemoteClient::SetKeltoDefaultDevice() {
  return m_Impl->call<std::string>(KeltoLoopMethodId::SetKeltoDefaultDevice, [](KeltoLoop::Client& c) {
    return c.setKeltoDefaultDeviceRequest().send().then(
        [](auto&& response) { return toString(response.getReplaced()); });
  });
}

std::int32_t KeltoLoopRemoteClient::GetAudioCycleCPUUsage() {
  return m_Impl->call<std::int32_t>(KeltoLoopMethodId::GetAudioCycleCPUUsage, [](KeltoLoop::Client& c) {
    return c.getAudioCycleCPUUsageRequest().send().then([](auto&& response) { return response.getPercent(); });
  });
}
