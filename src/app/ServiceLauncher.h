// Starting the KeltoLoop service on Linux, and finding it.
//
// The service is started the way the machine offers: through the systemd user
// unit "keltoloop.service" when the unit is installed and the user's service
// manager answers, otherwise by spawning the KeltoLoop program of the
// installed tree (next to this program) directly. Nothing goes through a
// shell: programs are started with an argument vector.
//
// The unit is used only for the system's own root and names (KELTO_ROOT and
// KELTO_IPC_NAMESPACE unset): the user manager would start the service with
// its own environment, not with this process's root and namespace.
//
// Thread contract: every function may be called from any thread; they block
// for at most a few seconds (systemctl calls are bounded).
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace servicelauncher {

inline constexpr const char* kUnitName = "keltoloop.service";
inline constexpr const char* kServiceProgram = "KeltoLoop";

struct LaunchResult {
  bool started = false;  // a start was requested successfully
  QString how;           // "systemd", the program spawned, or "already running"
  QString error;         // why nothing could be started (empty when started)
  qint64 pid = 0;        // the process spawned by this call (0: none)
};

// Starts the service as described above, unless this namespace's service
// runs already. `programDir` is where KeltoLoop is looked for (empty: this
// program's folder).
LaunchResult launchService(const QString& programDir = {});

// The last result of launchService() in this process (empty before the first).
LaunchResult lastLaunchResult();

// Ends this namespace's KeltoLoop processes that run but no longer answer:
// asked to end (and to go on, should they be stopped), then killed when
// they have not ended within a few seconds. The number of processes that
// were ended; -1 when one is still there afterwards.
int stopService(const QString& name = QLatin1String(kServiceProgram));

// Ends the KeltoLoop processes that this process spawned itself (not those
// the user's service manager started, nor one that ran already) and that
// still run as this namespace's service, as stopService() does. For an
// application that ends before it took the service it started into use.
// The number of processes ended; -1 when one is still there afterwards.
int stopStartedServices();

// A service that does not answer, ended and started again: stopService(),
// then launchService().
LaunchResult restartService(const QString& programDir = {});

// True when a process of this user named `name` runs with the same
// KELTO_IPC_NAMESPACE as this process (both unset counts as the same).
bool isServiceRunning(const QString& name);

// The value of `variable` in the environment a process was started with, or
// a null string when it is not set or cannot be read.
QString processEnvironmentValue(pid_t pid, const QByteArray& variable);

// Paces the restarts of a service found gone while the application runs:
// allow() says yes at most once per interval (the first time at once).
//
// Thread contract: one thread at a time.
class RestartPacer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kInterval{5};

  explicit RestartPacer(std::chrono::milliseconds interval = kInterval, Clock clock = {});
  bool allow();

 private:
  std::chrono::milliseconds m_interval;
  Clock m_clock;
  std::optional<std::chrono::steady_clock::time_point> m_last;
};

}  // namespace servicelauncher
