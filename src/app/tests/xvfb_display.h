// A virtual X display (Xvfb) for the window tests, started before the
// QApplication and stopped at the end of the program, so the windows are real
// X windows drawn with OpenGL as on a desktop. Tests skip when Xvfb is not
// installed (scripts/install-deps installs it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "MainQueuePump.h"

extern char** environ;

namespace xvfbtest {

struct Display {
  pid_t pid = -1;
  std::string name;  // empty when Xvfb could not run
  Display() = default;
  Display(Display&& other) noexcept : pid(std::exchange(other.pid, -1)), name(std::move(other.name)) {}
  Display& operator=(Display&&) = delete;
  ~Display() { stop(); }
  // Ends the server (the display goes away under its clients).
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Starts an Xvfb of its own on a free display.
inline Display startXvfb() {
  Display out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                        "-noreset", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return out;
  }
  out.pid = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) out.name = ":" + number;
  return out;
}

// Starts Xvfb once for the test program; the display name, or empty when it
// cannot run.
inline const std::string& display() {
  static Display d = startXvfb();
  return d.name;
}

// The QApplication on the virtual display (with the main queue pumped);
// null when there is no display.
inline QApplication* app() {
  static QApplication* instance = []() -> QApplication* {
    const std::string& name = display();
    if (name.empty()) return nullptr;
    ::setenv("DISPLAY", name.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char arg0[] = "kelto_window_test";
    static char* argv[] = {arg0, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    new MainQueuePump(a);
    return a;
  }();
  return instance;
}

// Runs Qt's loop (and the main queue with it) until done() or the limit.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace xvfbtest
