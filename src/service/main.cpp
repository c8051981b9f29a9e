// Entry of KeltoLoop: the audio system's devices, the command thread with the
// service core, SIGTERM, and the main run loop.
//
// SIGTERM ends the service with exit status 15. exit() is not safe inside a
// signal handler, so SIGTERM is blocked in every thread and taken by a
// watcher thread with sigwait; the watcher asks the main run loop to stop, and
// the main thread, outside of any signal context, takes the core down in its
// shutdown order (command loop, servant and socket, listeners, playback) and
// then calls SigTermHandler. Tearing down before exit() keeps the libraries
// the playback engine loaded (the DSP library and, through it, the shell
// library) alive while they are released: their own static objects go away
// during exit(), before the core's static destructor would run.
//
// A second service of the same user and IPC namespace does not start: it
// says so and ends with kExitStatusAnotherKeltoLoop (ServiceInstanceLock.h),
// as does one that finds another service's "Jk Headphones" on PipeWire.
#include "AudioBackend.h"
#include "I_KeltoLoop.h"
#include "KeltoLoop.h"
#include "ServiceInstanceLock.h"
#include "ServiceLog.h"
#include "audio_hal.h"
#include "dispatch.h"
#include "paths.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/un.h>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_terminationRequested{false};

// The core once its start-up has finished; SIGTERM during the start-up waits
// for it, so that the shutdown never meets a half-built core.
std::mutex g_coreMutex;
std::condition_variable g_coreReady;
KeltoLoop* g_core = nullptr;

void WaitForTermination(sigset_t signals) {
  int signalNumber = 0;
  while (::sigwait(&signals, &signalNumber) != 0) {
  }
  // A block on the main queue runs even when the loop has not started yet.
  kelto::host::dispatch::mainQueue().async([] {
    g_terminationRequested.store(true);
    kelto::host::dispatch::stopMain();
  });
}

KeltoLoop* StartedCore() {
  std::unique_lock<std::mutex> lock(g_coreMutex);
  // The start-up does not wait for anything outside the process; a minute is
  // far beyond what it takes.
  g_coreReady.wait_for(lock, std::chrono::minutes(1), [] { return g_core != nullptr; });
  return g_core;
}

// Why the service does not start, in its log and on stderr (a hand start
// shows no log).
void SayNotStarting(const std::string& why) {
  MyOutputDebug("KeltoLoop:%s: %s; not starting\n", "main", why.c_str());
  std::fprintf(stderr, "KeltoLoop:%s: %s; not starting\n", "main", why.c_str());
}

}  // namespace

void SigTermHandler(int signalNumber) { std::exit(signalNumber); }

int KeltoLoopMain() {
  KeltoLoop* core = KeltoLoop::GetKeltoLoop();
  {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    g_core = core;
  }
  g_coreReady.notify_all();
  core->PushCommand([core] { core->Initialize(); });
  return core->RunCommandFramework();
}

int main(int, char**) {
  // Without its socket the service could not be controlled at all; running on
  // silently would show the fault only in the log.
  std::string noFolder;
  if (kelto::host::privateRuntimeFolder(&noFolder).empty()) {
    MyOutputDebug("KeltoLoop:%s: %s; not starting\n", "main", noFolder.c_str());
    std::fprintf(stderr, "KeltoLoop:%s: %s; not starting\n", "main", noFolder.c_str());
    return 1;
  }
  const std::string socketPath = KeltoLoopSocketPath();
  if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
    char message[512];
    std::snprintf(message, sizeof message,
                  "KeltoLoop:%s: the remote-control socket path is %zu bytes long, a Unix-domain socket allows at "
                  "most %zu: %s; not starting\n",
                  "main", socketPath.size(), sizeof(sockaddr_un::sun_path) - 1, socketPath.c_str());
    MyOutputDebug("%s", message);
    std::fputs(message, stderr);
    return 1;
  }

  // One service per user and namespace, before the audio system, the ring
  // or the socket is touched: a second one must leave the first's alone.
  pid_t holder = 0;
  std::string lockWhy;
  switch (TakeServiceInstanceLock(&holder, &lockWhy)) {
    case ServiceInstanceLock::held:
      break;
    case ServiceInstanceLock::anotherRuns: {
      const std::string ns = kelto::host::ipcNamespace();
      const std::string who = (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                              (ns.empty() ? std::string() : " in the IPC namespace \"" + ns + "\"");
      SayNotStarting("another KeltoLoop of this user is running" + who);
      return kExitStatusAnotherKeltoLoop;
    }
    case ServiceInstanceLock::unavailable:
      SayNotStarting("no lock to keep one service per user: " + lockWhy);
      return 1;
  }

  // Block first so that every thread started below inherits the mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  // The audio system: PipeWire's sinks with "Jk Headphones" as one of them,
  // or the simulated system (from the file named by KELTO_SIM_AUDIO_DEVICES,
  // else a built-in output and "Jk Headphones"). Created before any other
  // static object that uses it, so it is destroyed after all of those.
  kelto::host::dispatch::mainQueue();
  std::string backendMessage;
  const AudioBackendStart backend = StartAudioBackend(&backendMessage);
  if (backend == AudioBackendStart::refused || backend == AudioBackendStart::anotherService) {
    MyOutputDebug("KeltoLoop:%s: not started: %s\n", "main", backendMessage.c_str());
    std::fprintf(stderr, "KeltoLoop:%s: not started: %s\n", "main", backendMessage.c_str());
    return backend == AudioBackendStart::anotherService ? kExitStatusAnotherKeltoLoop : 1;
  }
  MyOutputDebug("KeltoLoop:%s: audio system: %s\n", "main", backendMessage.c_str());

  std::thread commandThread(KeltoLoopMain);

  // Only reached by a thread that does not block SIGTERM (one started by a
  // library before main); the watcher takes every other SIGTERM.
  std::signal(SIGTERM, SigTermHandler);
  std::thread(WaitForTermination, term).detach();

  kelto::host::dispatch::runMain();
  if (g_terminationRequested.load()) {
    if (KeltoLoop* core = StartedCore()) {
      core->Shutdown();
      commandThread.join();  // its command loop has ended
    }
    StopAudioBackend();
    SigTermHandler(SIGTERM);
  }
  commandThread.detach();
  return 0;
}
