// A QApplication on the offscreen platform for the application's tests, with
// the process's main queue run inside Qt's loop, and a wait that keeps both
// running.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "MainQueuePump.h"

// Fontconfig keeps a cache for the life of the process that Qt's font set-up
// fills; the leak checker of sanitizer builds would report it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace spinetest {

inline QApplication& qtApp() {
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "spine-test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    new MainQueuePump(a);
    return a;
  }();
  return *app;
}

// Runs Qt's loop (and the main queue with it) until done() or the timeout.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  qtApp();
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void pumpFor(std::chrono::milliseconds duration) {
  pumpUntil([] { return false; }, duration);
}

}  // namespace spinetest
