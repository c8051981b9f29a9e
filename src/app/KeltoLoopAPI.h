// The application's client of the KeltoLoop service's remote-control
// interface I_KeltoLoop.
//
// Connects at creation (loading the service's launch agent once between two
// tries when the service does not answer), translates the application's
// strings to and from the wire types, keeps the last settings record it read,
// and tries a failed call again each millisecond until the service answers: setters and the device and settings queries retry; the playback and
// jack queries try once and answer NO when the call fails. A retrying call
// gives up after retryGiveUp (logged; a setter then changes nothing, a query
// answers an empty result), so a service that never comes back cannot hold
// the caller for ever; a call given a time limit of its own never waits for
// an answer beyond it, even from a service that takes calls but never
// answers. An empty device list is asked again after a pause and taken as
// the answer after a few seconds. Setters hand back the service's answer
// (I_KeltoLoop.h: queued, refused, or not kept), nullopt when it never came.
//
// The client also notices when the service comes back: a call answered after
// calls went unanswered (a service that was stopped, gone or restarting), or
// one answered by another service than the last answer came from (restarted
// meanwhile). Whatever the service was sent before may then be lost, so the
// observers registered for that are told and send their state again.
//
// Thread contract: every member may be called from any thread; a call blocks
// the calling thread until the service answers or the call gives up. The
// cached record is guarded by the object's own mutex. The application calls
// it from the main thread and the settings refresh.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "I_KeltoLoop.h"

class KeltoLoopAPI {
 public:
  struct Options {
    // Makes the client of one try; empty: a KeltoLoopRemoteClient on the
    // service's socket.
    std::function<std::unique_ptr<I_KeltoLoop>()> makeClient;
    // Loads the launch agent; empty: launchKeltoLoop().
    std::function<void()> launchAgent;
    // How long a retrying call keeps trying; zero or negative: for ever.
    std::chrono::milliseconds retryGiveUp{std::chrono::seconds(30)};
    // How long the default client waits for one answer.
    std::chrono::milliseconds callTimeout{std::chrono::seconds(10)};
  };

  // Starts the service (ServiceLauncher.h); the outcome is kept there for
  // the application to show.
  static void launchKeltoLoop();

  KeltoLoopAPI();
  explicit KeltoLoopAPI(Options options);
  ~KeltoLoopAPI();
  KeltoLoopAPI(const KeltoLoopAPI&) = delete;
  KeltoLoopAPI& operator=(const KeltoLoopAPI&) = delete;

  void getCurrentDriverParameters();
  QString getCurrentBufferSize() const;             // the cached size, "%u"
  std::optional<QString> getCurrentOutputDevice() const;  // nullopt while none is cached
  bool isSoundPlaying();
  bool isJackInserted();
  // The headphone jack of the service's output device; nullopt when the
  // service did not answer. Only a jack that was read (headphones or other)
  // may switch the effect: see jackIsKnown.
  std::optional<KeltoLoopJack> askJack();
  QStringList getOutputDevicesList();
  std::optional<std::int32_t> setRenderDevice(const QString& device);
  std::optional<std::int32_t> setBufferSize(const QString& frames);  // integer value of the text, low 16 bits
  std::optional<std::int32_t> setBypass(bool bypass);
  // The same, within `giveUp` of wall time, waits for answers included (the
  // quit sequence: a service that is gone or stuck must not hold the
  // application's end).
  std::optional<std::int32_t> setBypass(bool bypass, std::chrono::milliseconds giveUp);

  // The longest the default client waits for one answer from now on.
  void setCallTimeout(std::chrono::milliseconds timeout);
  // How long a retrying call started from now on keeps trying.
  void setRetryGiveUp(std::chrono::milliseconds giveUp);

  // Called when the service answers again (see above), on the thread of the
  // call that noticed, with no lock of the client held: an observer only
  // queues its work. The id removes it again.
  int addServiceBackObserver(std::function<void()> observer);
  void removeServiceBackObserver(int id);
  QString getDefaultDevice();
  QString setKeltoDefaultDevice();

  KeltoVirtualDriverSettings cachedSettings() const;

  // What the settings panel shows of the service.
  struct ServiceState {
    bool reachable = false;  // false: the service did not answer (not running, or gone mid-call)
    QStringList devices;
    std::optional<QString> device;  // the current output device, when one is set
    QString bufferSize;             // "%u" frames
  };
  // Asks the settings and the device list once each, without retrying or
  // waiting for a non-empty list: for a periodic refresh, which asks again
  // anyway. Updates the cached record when the service answered. Blocks the
  // calling thread for at most the client's call time-out; not for the main
  // thread.
  ServiceState readStateOnce();

  // The integer value of a text as the application's texts read it: leading
  // blanks, an optional sign, then digits up to the first other character;
  // 0 without digits; saturated at the 64-bit limits.
  static long long integerValue(const QString& text);

  // Whether the automatic on/off rule `rule` may act on an answer of askJack:
  // only when the service read the jack. A jack it cannot read, or no answer,
  // says nothing about the headphones; that is logged, and the rule leaves
  // the effect as the user left it.
  static bool jackIsKnown(const std::optional<KeltoLoopJack>& jack, const char* rule);
  // "YES", "NO", "unknown (cannot be read)" or "no answer", for the log.
  static const char* jackText(const std::optional<KeltoLoopJack>& jack);

 private:
  // Runs call on the current client until it succeeds (true) or the retries
  // give up (false).
  bool retry(const char* what, const std::function<void(I_KeltoLoop&)>& call);
  bool retry(const char* what, const std::function<void(I_KeltoLoop&)>& call, std::chrono::milliseconds giveUp);
  std::shared_ptr<I_KeltoLoop> client();
  // A client whose calls wait at most `timeout` (the given factory's client
  // when there is one).
  std::unique_ptr<I_KeltoLoop> makeClient(std::chrono::milliseconds timeout) const;
  // One call on `target`; notes whether the service answered. The error text
  // when it did not succeed.
  std::optional<std::string> attempt(I_KeltoLoop& target, const std::function<void(I_KeltoLoop&)>& call);

  // Which server listens on the service's socket: a restarted service makes
  // the socket file anew. Known only with the default client.
  struct ServerIdentity {
    unsigned long long device = 0, inode = 0;
    long long changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const ServerIdentity&) const = default;
  };
  std::optional<ServerIdentity> serverIdentity() const;
  void noteAnswered(const std::optional<ServerIdentity>& server);
  void noteUnanswered();

  Options m_options;
  std::shared_ptr<I_KeltoLoop> m_RcfClient;
  mutable std::mutex m_mutex;  // guards the cached record, the client pointer, the time limits and what follows
  KeltoVirtualDriverSettings m_keltoVirtualDriverSettings;
  bool m_unanswered = false;  // a call went unanswered since the last answer
  std::optional<ServerIdentity> m_answeredBy;
  std::map<int, std::function<void()>> m_serviceBackObservers;
  int m_nextObserver = 0;
};
