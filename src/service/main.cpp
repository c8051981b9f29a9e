// Entry of KeltoLoop: the command thread, SIGTERM, and the main run loop.
//
// SIGTERM ends the service with exit status 15 and runs the static
// destructors. exit() is not safe inside a signal handler, so SIGTERM is
// blocked in every thread and taken by a watcher thread with sigwait; the
// watcher asks the main run loop to stop, and the main thread calls
// SigTermHandler outside of any signal context once the loop has returned.
#include "CommandQueue.h"
#include "dispatch.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<bool> g_terminationRequested{false};

// The command thread's framework, until the service core owns one.
command_pattern::framework& CommandFramework() {
  static command_pattern::framework framework;
  return framework;
}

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

}  // namespace

void SigTermHandler(int signalNumber) { std::exit(signalNumber); }

int KeltoLoopMain() {
  command_pattern::framework& framework = CommandFramework();
  framework.run();
  return 0;
}

int main(int, char**) {
  // Block first so that every thread started below inherits the mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  // Constructed here, before any thread can reach exit(), so it is destroyed
  // after everything that is created later and might still push into it.
  CommandFramework();
  std::thread commandThread(KeltoLoopMain);

  // Only reached by a thread that does not block SIGTERM (one started by a
  // library before main); the watcher takes every other SIGTERM.
  std::signal(SIGTERM, SigTermHandler);
  std::thread(WaitForTermination, term).detach();

  kelto::host::dispatch::runMain();
  if (g_terminationRequested.load()) SigTermHandler(SIGTERM);
  commandThread.detach();
  return 0;
}
