/*
 * Implements the self-pipe pattern. The constructor makes a non-blocking, close-on-exec pipe,
 * watches its read end with a socket notifier and installs one handler for all three signals,
 * keeping the previous handlers. The destructor restores those handlers before it closes the pipe.
 */
#include "QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];

void onQuitSignal(int signal) {
  // errno is restored so that the interrupted code never sees a value set by the write.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), m_onSignal(std::move(onSignal)) {
  // When the pipe cannot be made, no handler is installed, and the null notifier tells the
  // destructor that there is nothing to undo.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, &QuitSignals::readPipe);
  struct sigaction action {};
  action.sa_handler = &onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

QuitSignals::~QuitSignals() {
  if (!m_notifier) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  m_notifier.reset();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::readPipe() {
  unsigned char byte = 0;
  // Because the read end is non-blocking, the loop drains every queued byte and stops once the
  // pipe is empty.
  while (::read(g_pipe[0], &byte, 1) == 1)
    if (m_onSignal) m_onSignal(byte);
}
