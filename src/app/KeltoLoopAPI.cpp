/*
 * Connects to the KeltoLoop service, runs every remote call through one bookkeeping step and
 * retries failed calls. The constructor installs a client, reads the settings once, and if that
 * fails it launches the service and tries once more. Each call goes through attempt(), which
 * records whether the service answered and compares the socket file's identity with the last one.
 * A change there runs the service-back observers. retry() repeats attempt() with a 1 ms pause
 * until the call succeeds or the time limit passes. The client pointer, time limits, cached
 * settings and observer map are shared under m_mutex.
 */
#include "KeltoLoopAPI.h"

#include <QDebug>

#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "KeltoLoopRemoteClient.h"
#include "KeltoLoopRemoteError.h"
#include "ServiceLauncher.h"

namespace {

// The pause between two tries in retry(), and after launching the service in the constructor.
constexpr auto kRetryPause = std::chrono::microseconds(1000);
// An empty device list is asked again every 100 ms and accepted after 3 s, or after retryGiveUp
// when that is positive and shorter.
constexpr auto kEmptyDeviceListPause = std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds kEmptyDeviceListGiveUp = std::chrono::seconds(3);

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }
// The explicit byte count converts exactly the string's bytes, without stopping at a NUL.
QString fromWire(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

void KeltoLoopAPI::launchKeltoLoop() {
  // Linux has no launch agents: the service is started through its systemd
  // user unit or from the installed tree (no shell either way).
  (void)servicelauncher::launchService();
}

// Default Options: the socket client, launchKeltoLoop, and the header's retry and call limits.
KeltoLoopAPI::KeltoLoopAPI() : KeltoLoopAPI(Options{}) {}

KeltoLoopAPI::KeltoLoopAPI(Options options) : m_options(std::move(options)) {
  // Filled in so that the retry below can always call the agent without a null check.
  if (!m_options.launchAgent) m_options.launchAgent = &KeltoLoopAPI::launchKeltoLoop;

  // Two passes at most. Only the first failure launches the service. When the second fails too,
  // the loop ends with the new client installed and an empty settings record. An exception that is
  // not a KeltoLoopRemoteError leaves the constructor.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<I_KeltoLoop> fresh = makeClient(m_options.callTimeout);
    {
      // The client is installed and the record reset before the call, so a failed pass leaves an
      // empty record rather than one from an earlier pass.
      std::lock_guard lock(m_mutex);
      m_RcfClient = fresh;
      m_keltoVirtualDriverSettings = KeltoVirtualDriverSettings{};
    }
    try {
      // Read before the call, as in attempt(), so that a restart during the call shows at the next
      // answer.
      const std::optional<ServerIdentity> server = serverIdentity();
      KeltoVirtualDriverSettings settings = fresh->GetCurrentSettings();
      // No observer can be registered yet, so this only records the answering server's identity.
      noteAnswered(server);
      std::lock_guard lock(m_mutex);
      m_keltoVirtualDriverSettings = std::move(settings);
      return;
    } catch (const KeltoLoopRemoteError& e) {
      // Here only a transport failure counts as unanswered. An error the service itself returned
      // is logged but changes nothing.
      if (e.kind() == KeltoLoopRemoteError::Kind::Transport) noteUnanswered();
      qInfo().noquote() << "KeltoLoop not reachable:" << e.what();
      if (attempt == 0) {
        m_options.launchAgent();
        std::this_thread::sleep_for(kRetryPause);
      }
    }
  }
}

KeltoLoopAPI::~KeltoLoopAPI() = default;

// Returns a copy of the shared pointer. A call keeps its client alive even if setCallTimeout
// replaces it meanwhile.
std::shared_ptr<I_KeltoLoop> KeltoLoopAPI::client() {
  std::lock_guard lock(m_mutex);
  return m_RcfClient;
}

std::unique_ptr<I_KeltoLoop> KeltoLoopAPI::makeClient(std::chrono::milliseconds timeout) const {
  // A given factory ignores the timeout.
  if (m_options.makeClient) return m_options.makeClient();
  KeltoLoopRemoteClient::Options options;
  options.callTimeout = timeout;
  return std::make_unique<KeltoLoopRemoteClient>(options);
}

void KeltoLoopAPI::setCallTimeout(std::chrono::milliseconds timeout) {
  // The new client is built before the mutex is taken, so building it never holds up calls that
  // only need the lock.
  std::shared_ptr<I_KeltoLoop> fresh = makeClient(timeout);
  std::lock_guard lock(m_mutex);
  m_options.callTimeout = timeout;
  m_RcfClient = std::move(fresh);  // a call under way keeps the client it started on
}

void KeltoLoopAPI::setRetryGiveUp(std::chrono::milliseconds giveUp) {
  std::lock_guard lock(m_mutex);
  m_options.retryGiveUp = giveUp;
}

int KeltoLoopAPI::addServiceBackObserver(std::function<void()> observer) {
  std::lock_guard lock(m_mutex);
  // Ids start at 1 and only grow, so a removed id is never handed out again. Erasing an unknown id
  // does nothing.
  const int id = ++m_nextObserver;
  m_serviceBackObservers.emplace(id, std::move(observer));
  return id;
}

void KeltoLoopAPI::removeServiceBackObserver(int id) {
  std::lock_guard lock(m_mutex);
  m_serviceBackObservers.erase(id);
}

std::optional<KeltoLoopAPI::ServerIdentity> KeltoLoopAPI::serverIdentity() const {
  // With a factory client, or when stat fails (no socket file), there is no identity. Only
  // m_unanswered can then mark the service as back.
  if (m_options.makeClient) return std::nullopt;
  struct stat st {};
  if (::stat(KeltoLoopSocketPath().c_str(), &st) != 0) return std::nullopt;
  return ServerIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                        static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
}

void KeltoLoopAPI::noteUnanswered() {
  std::lock_guard lock(m_mutex);
  m_unanswered = true;
}

// Example: the first answer stores identity A. The service restarts and creates a new socket file
// with a different inode, B. The next answer carries B != A, so the observers run even though no
// call went unanswered. With no identity, the stored one is kept and cannot mismatch.
void KeltoLoopAPI::noteAnswered(const std::optional<ServerIdentity>& server) {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(m_mutex);
    // The socket is looked at before the call: a restart between the two
    // shows at the next answer, never not at all.
    const bool otherServer = server && m_answeredBy && *server != *m_answeredBy;
    const bool back = m_unanswered || otherServer;
    m_unanswered = false;
    if (server) m_answeredBy = server;
    if (!back) return;
    // The observers are copied under the lock and called after it is released. An observer can
    // then use this client, or add or remove observers, without deadlocking on the non-recursive
    // mutex.
    for (const auto& [id, observer] : m_serviceBackObservers) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer();
}

// Returns nullopt on success, otherwise the error text. A transport error marks the service
// unanswered, a remote error counts as an answer, and other error kinds or other exceptions change
// no bookkeeping.
std::optional<std::string> KeltoLoopAPI::attempt(I_KeltoLoop& target, const std::function<void(I_KeltoLoop&)>& call) {
  const std::optional<ServerIdentity> server = serverIdentity();
  try {
    call(target);
  } catch (const KeltoLoopRemoteError& e) {
    // An error the service answered still says that it is there.
    if (e.kind() == KeltoLoopRemoteError::Kind::Transport)
      noteUnanswered();
    else if (e.kind() == KeltoLoopRemoteError::Kind::Remote)
      noteAnswered(server);
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  noteAnswered(server);
  return std::nullopt;
}

bool KeltoLoopAPI::retry(const char* what, const std::function<void(I_KeltoLoop&)>& call) {
  std::chrono::milliseconds giveUp;
  {
    std::lock_guard lock(m_mutex);
    // Read once per call, so setRetryGiveUp affects only calls that start after it.
    giveUp = m_options.retryGiveUp;
  }
  return retry(what, call, giveUp);
}

bool KeltoLoopAPI::retry(const char* what, const std::function<void(I_KeltoLoop&)>& call,
                         std::chrono::milliseconds giveUp) {
  const auto start = std::chrono::steady_clock::now();
  // Zero or negative means unbounded: the loop ends only on success.
  const bool bounded = giveUp.count() > 0;
  std::chrono::milliseconds callTimeout;
  {
    std::lock_guard lock(m_mutex);
    callTimeout = m_options.callTimeout;
  }
  for (;;) {
    // Within a limit shorter than one call may wait, the call gets only the
    // time that is left: a service that takes the call and never answers
    // must not carry it past the limit.
    std::shared_ptr<I_KeltoLoop> target = client();
    // Example: giveUp is 2000 ms, callTimeout is 10000 ms and 500 ms have passed. Then left is
    // 1500 ms, below the timeout, so this try uses a one-off client limited to 1500 ms. Once the
    // time is used up, left drops to 1 ms at least. The one-off client is never installed as
    // m_RcfClient. Factory clients are never shortened.
    if (bounded && !m_options.makeClient) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          giveUp - (std::chrono::steady_clock::now() - start));
      if (left < callTimeout) target = makeClient(std::max(left, std::chrono::milliseconds(1)));
    }
    if (!attempt(*target, call)) return true;
    // Checked only after a failed try, so even a tiny limit allows one attempt.
    if (bounded && std::chrono::steady_clock::now() - start >= giveUp) {
      qWarning().noquote() << "KeltoLoop did not answer" << what << "- giving up";
      return false;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void KeltoLoopAPI::getCurrentDriverParameters() {
  KeltoVirtualDriverSettings settings;
  // When the retry gives up, the previous cached record is kept.
  if (!retry("GetCurrentSettings", [&](I_KeltoLoop& c) { settings = c.GetCurrentSettings(); })) return;
  std::lock_guard lock(m_mutex);
  m_keltoVirtualDriverSettings = std::move(settings);
}

QString KeltoLoopAPI::getCurrentBufferSize() const {
  std::lock_guard lock(m_mutex);
  // The cached size, or the default record's size before any read succeeded.
  return QString::number(m_keltoVirtualDriverSettings.m_BufferSize);
}

std::optional<QString> KeltoLoopAPI::getCurrentOutputDevice() const {
  std::lock_guard lock(m_mutex);
  if (m_keltoVirtualDriverSettings.m_Device.empty()) return std::nullopt;
  return fromWire(m_keltoVirtualDriverSettings.m_Device);
}

KeltoVirtualDriverSettings KeltoLoopAPI::cachedSettings() const {
  std::lock_guard lock(m_mutex);
  return m_keltoVirtualDriverSettings;
}

bool KeltoLoopAPI::isSoundPlaying() {
  bool playing = false;
  // A single try with no retry: any failure is logged and read as not playing.
  if (const auto error = attempt(*client(), [&](I_KeltoLoop& c) { playing = c.IsPlaybackStarted(); })) {
    qWarning().noquote() << "IsPlaybackStarted failed:" << QString::fromStdString(*error);
    return false;
  }
  return playing;
}

// A jack that is unreadable, or no answer at all, also counts as not inserted.
bool KeltoLoopAPI::isJackInserted() { return askJack() == KeltoLoopJack::headphones; }

std::optional<KeltoLoopJack> KeltoLoopAPI::askJack() {
  KeltoLoopJack jack = KeltoLoopJack::unreadable;
  if (const auto error = attempt(*client(), [&](I_KeltoLoop& c) { jack = c.ReadJack(); })) {
    qWarning().noquote() << "IsJackInserted failed:" << QString::fromStdString(*error);
    return std::nullopt;
  }
  return jack;
}

bool KeltoLoopAPI::jackIsKnown(const std::optional<KeltoLoopJack>& jack, const char* rule) {
  // True only for headphones or other.
  if (jack && *jack != KeltoLoopJack::unreadable) return true;
  qInfo().noquote() << "The headphone jack of KeltoLoop's output device is unknown ("
                    << (jack ? "it cannot be read" : "KeltoLoop did not answer") << "): the" << rule
                    << "leaves the effect as it is";
  return false;
}

const char* KeltoLoopAPI::jackText(const std::optional<KeltoLoopJack>& jack) {
  if (!jack) return "no answer";
  switch (*jack) {
    case KeltoLoopJack::headphones: return "YES";
    case KeltoLoopJack::other: return "NO";
    case KeltoLoopJack::unreadable: return "unknown (cannot be read)";
  }
  // Reached only for a value outside the three enumerators.
  return "no answer";
}

QStringList KeltoLoopAPI::getOutputDevicesList() {
  std::vector<std::string> devices;
  const auto start = std::chrono::steady_clock::now();
  // An empty list means the service has not found its devices yet, or that
  // the machine has none: ask again at a calm pace, on the caller's (main)
  // thread, and take the empty answer after a few seconds.
  auto giveUp = kEmptyDeviceListGiveUp;
  {
    std::lock_guard lock(m_mutex);
    if (m_options.retryGiveUp.count() > 0 && m_options.retryGiveUp < giveUp) giveUp = m_options.retryGiveUp;
  }
  for (;;) {
    // A retry that gives up ends the loop with the list as it stood, usually empty. Each retry can
    // itself take up to retryGiveUp, so the whole call may run longer than giveUp.
    if (!retry("GetListOfRenderDevices", [&](I_KeltoLoop& c) { devices = c.GetListOfRenderDevices(); })) break;
    if (!devices.empty()) break;
    if (std::chrono::steady_clock::now() - start >= giveUp) {
      qWarning().noquote() << "KeltoLoop lists no output device - giving up";
      break;
    }
    std::this_thread::sleep_for(kEmptyDeviceListPause);
  }
  QStringList out;
  out.reserve(static_cast<qsizetype>(devices.size()));
  for (const std::string& d : devices) out.append(fromWire(d));
  return out;
}

namespace {

// nullopt when the retry gave up. A non-zero answer is logged and still returned to the caller.
std::optional<std::int32_t> answerOf(bool answered, std::int32_t answer, const char* what) {
  if (!answered) return std::nullopt;
  if (answer != 0) qWarning().noquote() << "KeltoLoop answered" << what << "with" << answer;
  return answer;
}

}  // namespace

std::optional<std::int32_t> KeltoLoopAPI::setRenderDevice(const QString& device) {
  const std::string name = utf8(device);
  std::int32_t answer = 0;
  const bool answered = retry("SetRenderDevice", [&](I_KeltoLoop& c) { answer = c.SetRenderDevice(name); });
  return answerOf(answered, answer, "SetRenderDevice");
}

// Example: "  -12ab" skips the blanks, takes the minus sign, reads 12 and stops at 'a', giving
// -12. Text with no digits gives 0.
long long KeltoLoopAPI::integerValue(const QString& text) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n && text.at(i).isSpace()) ++i;
  bool negative = false;
  if (i < n && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+'))) {
    negative = text.at(i) == QLatin1Char('-');
    ++i;
  }
  unsigned long long magnitude = 0;
  // A negative number may reach LLONG_MAX + 1, so LLONG_MIN can be represented.
  const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1ULL
                                            : static_cast<unsigned long long>(LLONG_MAX);
  for (; i < n && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i) {
    const unsigned digit = static_cast<unsigned>(text.at(i).unicode() - u'0');
    // Checked before multiplying, so magnitude never wraps. "99999999999999999999" saturates to
    // LLONG_MAX.
    if (magnitude > (limit - digit) / 10ULL) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10ULL + digit;
  }
  // LLONG_MAX + 1 cannot be negated as a long long, so that case maps straight to LLONG_MIN.
  if (negative) return magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

std::optional<std::int32_t> KeltoLoopAPI::setBufferSize(const QString& frames) {
  // The two's-complement value is masked to 16 bits: "65537" sends 1 and "-1" sends 65535.
  const auto size = static_cast<std::uint16_t>(static_cast<unsigned long long>(integerValue(frames)) & 0xFFFFULL);
  std::int32_t answer = 0;
  const bool answered = retry("SetBufferSize", [&](I_KeltoLoop& c) { answer = c.SetBufferSize(size); });
  return answerOf(answered, answer, "SetBufferSize");
}

std::optional<std::int32_t> KeltoLoopAPI::setBypass(bool bypass) {
  std::int32_t answer = 0;
  const bool answered =
      retry("SetBypassAPOProcessing", [&](I_KeltoLoop& c) { answer = c.SetBypassAPOProcessing(bypass); });
  return answerOf(answered, answer, "SetBypassAPOProcessing");
}

// As in retry, a giveUp of zero or less means no limit.
std::optional<std::int32_t> KeltoLoopAPI::setBypass(bool bypass, std::chrono::milliseconds giveUp) {
  std::int32_t answer = 0;
  const bool answered = retry(
      "SetBypassAPOProcessing", [&](I_KeltoLoop& c) { answer = c.SetBypassAPOProcessing(bypass); }, giveUp);
  return answerOf(answered, answer, "SetBypassAPOProcessing");
}

QString KeltoLoopAPI::getDefaultDevice() {
  std::string name;
  // The result is not checked: when the retry gives up, the name stays empty.
  retry("GetDefaultDevice", [&](I_KeltoLoop& c) { name = c.GetDefaultDevice(); });
  return fromWire(name);
}

QString KeltoLoopAPI::setKeltoDefaultDevice() {
  std::string name;
  retry("SetKeltoDefaultDevice", [&](I_KeltoLoop& c) { name = c.SetKeltoDefaultDevice(); });
  return fromWire(name);
}

KeltoLoopAPI::ServiceState KeltoLoopAPI::readStateOnce() {
  ServiceState state;
  KeltoVirtualDriverSettings settings;
  std::vector<std::string> devices;
  // Both queries run in one attempt. If the device list fails after the settings arrived, those
  // settings are discarded too and the cache stays as it was.
  const auto error = attempt(*client(), [&](I_KeltoLoop& c) {
    settings = c.GetCurrentSettings();
    devices = c.GetListOfRenderDevices();
  });
  if (error) {
    qInfo().noquote() << "KeltoLoop did not answer the refresh:" << QString::fromStdString(*error);
    return state;
  }
  state.reachable = true;
  for (const std::string& d : devices) state.devices.append(fromWire(d));
  if (!settings.m_Device.empty()) state.device = fromWire(settings.m_Device);
  state.bufferSize = QString::number(settings.m_BufferSize);
  std::lock_guard lock(m_mutex);
  m_keltoVirtualDriverSettings = std::move(settings);
  return state;
}
