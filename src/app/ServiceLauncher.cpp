/*
 * Starts, finds and ends this user's KeltoLoop service within this process's IPC namespace.
 * launchService calls launch, which returns at once when a matching process already runs, uses
 * systemctl --user when the unit is known and root and namespace are the system's own, and
 * otherwise spawns the program detached. It then stores the result, and any spawned pid, under
 * g_lock. Lookups scan /proc by owner, comm and KELTO_IPC_NAMESPACE. stopService and
 * stopStartedServices pass the pids found to endProcesses; stopStartedServices keeps only pids
 * recorded at spawn. RestartPacer stands apart and rate-limits on an injectable clock.
 */
#include "ServiceLauncher.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "paths.h"

namespace servicelauncher {

namespace {

// Guards g_last and g_spawned, which launchService writes and lastLaunchResult and
// stopStartedServices read from any thread.
std::mutex g_lock;
LaunchResult g_last;
std::vector<pid_t> g_spawned;  // every KeltoLoop this process spawned

// True only for a normal exit with code 0. The waits are bounded (2 s to start, 5 s to finish, 1 s
// after a kill), so a caller blocks here for about 8 s at most.
bool runSystemctl(const QStringList& args) {
  QProcess p;
  p.setProgram(QStringLiteral("systemctl"));
  p.setArguments(QStringList{QStringLiteral("--user")} + args);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start();
  if (!p.waitForStarted(2000)) return false;
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ownRootAndNames() {
  return kelto::host::ipcNamespace().empty() && kelto::host::systemRoot() == "/";
}

LaunchResult launch(const QString& programDir) {
  LaunchResult r;
  // The application asks at every launch; a running service is left alone.
  if (isServiceRunning(QLatin1String(kServiceProgram))) {
    r.started = true;
    r.how = QStringLiteral("already running");
    return r;
  }
  // `systemctl --user cat` succeeds only for a unit the manager knows, so it serves as the check
  // that the unit is installed. A failed start falls through to the direct spawn below.
  if (ownRootAndNames() && runSystemctl({QStringLiteral("cat"), QLatin1String(kUnitName)})) {
    if (runSystemctl({QStringLiteral("start"), QLatin1String(kUnitName)})) {
      r.started = true;
      r.how = QStringLiteral("systemd");
      return r;
    }
    qWarning().noquote() << "systemctl --user start" << kUnitName << "failed; starting the program directly";
  }
  QString dir = programDir;
  // With "/opt/kelto/bin" this gives "/opt/kelto/bin/KeltoLoop". With no directory and no
  // QCoreApplication, dir stays empty and the path becomes "/KeltoLoop".
  if (dir.isEmpty() && QCoreApplication::instance()) dir = QCoreApplication::applicationDirPath();
  const QString program = dir + QLatin1Char('/') + QLatin1String(kServiceProgram);
  const QFileInfo info(program);
  if (!info.exists()) {
    r.error = QStringLiteral("KeltoLoop is not installed (%1 not found).").arg(program);
    return r;
  }
  if (!info.isExecutable()) {
    r.error = QStringLiteral("KeltoLoop cannot be run (%1 is not executable).").arg(program);
    return r;
  }
  qint64 pid = 0;
  // The service outlives the application: it is started detached.
  if (!QProcess::startDetached(program, {}, QString(), &pid)) {
    r.error = QStringLiteral("KeltoLoop could not be started (%1).").arg(program);
    return r;
  }
  r.started = true;
  r.how = program;
  // A pid is set only here, so systemd and already-running results keep pid 0 and never enter
  // g_spawned.
  r.pid = pid;
  return r;
}

}  // namespace

LaunchResult launchService(const QString& programDir) {
  LaunchResult r = launch(programDir);
  if (r.started)
    qInfo().noquote() << "KeltoLoop start requested through" << r.how;
  else
    qWarning().noquote() << r.error;
  std::lock_guard lock(g_lock);
  g_last = r;
  if (r.pid > 0) g_spawned.push_back(static_cast<pid_t>(r.pid));
  return r;
}

LaunchResult lastLaunchResult() {
  std::lock_guard lock(g_lock);
  return g_last;
}

// The environ file holds NUL-separated NAME=value entries, and the first match wins. For variable
// "A" the prefix is "A=", so "AB=1" is not taken. An unreadable file yields a null string, the
// same as an unset variable.
QString processEnvironmentValue(pid_t pid, const QByteArray& variable) {
  QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = file.readAll();
  const QByteArray prefix = variable + '=';
  for (const QByteArray& entry : all.split('\0'))
    if (entry.startsWith(prefix)) return QString::fromLocal8Bit(entry.mid(prefix.size()));
  return {};
}

namespace {

// A process that has ended but is not reaped yet keeps its entry in /proc.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A missing or empty stat file means the process is gone, so it counts as ended.
  if (!std::getline(stat, line)) return true;
  // The state letter follows ") " after the name. rfind is used because the name may itself
  // contain ')': in "7 (a) b) S 1" the state found is 'S'. Z and X mark a zombie or dead process.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// This user's live processes named `name` in this process's IPC namespace.
std::vector<pid_t> servicePids(const QString& name, bool firstOnly) {
  std::vector<pid_t> pids;
  // The kernel keeps the first 15 bytes of a program's name.
  const QByteArray wanted = name.toUtf8().left(15);
  if (wanted.isEmpty()) return pids;
  const QString ownNamespace = QString::fromStdString(kelto::host::ipcNamespace());
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  const uid_t me = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    const char* pidText = entry->d_name;
    // Only numeric entries of /proc are processes.
    if (pidText[0] < '0' || pidText[0] > '9') continue;
    const std::string dir = std::string("/proc/") + pidText;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream comm(dir + "/comm");
    std::string line;
    // "KeltoLoop" is 9 bytes, so the 15-byte cut leaves it whole.
    if (!std::getline(comm, line) || QByteArray::fromStdString(line) != wanted) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    // A service of another namespace (a test run, another tree) is not ours.
    if (processEnvironmentValue(pid, "KELTO_IPC_NAMESPACE") == ownNamespace && !hasEnded(pid)) {
      pids.push_back(pid);
      if (firstOnly) break;
    }
  }
  ::closedir(proc);
  return pids;
}

// Polls every 20 ms until each pid has ended or the time is up. The first check happens before the
// deadline test, and an empty list returns true at once.
bool allEnded(const std::vector<pid_t>& pids, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    bool ended = true;
    for (const pid_t pid : pids) ended = ended && hasEnded(pid);
    if (ended) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks the processes to end, then kills those that have not within a few
// seconds.
int endProcesses(const std::vector<pid_t>& pids, const QString& name) {
  if (pids.empty()) return 0;
  // SIGCONT: a stopped process takes its SIGTERM only once it goes on.
  for (const pid_t pid : pids) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
  }
  // SIGTERM gets 3 s, then survivors get SIGKILL and 2 s more, so this waits about 5 s at worst.
  // The count returned includes processes that ended on their own.
  if (!allEnded(pids, std::chrono::seconds(3))) {
    for (const pid_t pid : pids)
      if (!hasEnded(pid)) {
        qWarning().noquote() << name << "process" << pid << "did not end when asked; killing it";
        ::kill(pid, SIGKILL);
      }
    if (!allEnded(pids, std::chrono::seconds(2))) return -1;
  }
  return static_cast<int>(pids.size());
}

}  // namespace

bool isServiceRunning(const QString& name) { return !servicePids(name, true).empty(); }

int stopService(const QString& name) { return endProcesses(servicePids(name, false), name); }

int stopStartedServices() {
  std::vector<pid_t> spawned;
  {
    std::lock_guard lock(g_lock);
    // The list is copied so that the /proc scan and the waiting run without holding the lock.
    spawned = g_spawned;
  }
  // A pid seen again under another program or namespace is not ours.
  std::vector<pid_t> ours;
  for (const pid_t pid : servicePids(QLatin1String(kServiceProgram), false))
    if (std::find(spawned.begin(), spawned.end(), pid) != spawned.end()) ours.push_back(pid);
  return endProcesses(ours, QLatin1String(kServiceProgram));
}

LaunchResult restartService(const QString& programDir) {
  // Uses the default name. A result of 0 (nothing running) still goes on to launch.
  if (stopService() < 0) {
    LaunchResult r;
    r.error = QStringLiteral("KeltoLoop does not answer and could not be ended.");
    qWarning().noquote() << r.error;
    return r;
  }
  return launchService(programDir);
}

RestartPacer::RestartPacer(std::chrono::milliseconds interval, Clock clock)
    : m_interval(interval), m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool RestartPacer::allow() {
  const auto now = m_clock();
  // The first call is allowed because m_last is empty. With a 5 s interval, calls at 0, 3 and 5 s
  // give yes, no, yes. A refused call does not move m_last.
  if (m_last && now - *m_last < m_interval) return false;
  m_last = now;
  return true;
}

}  // namespace servicelauncher
