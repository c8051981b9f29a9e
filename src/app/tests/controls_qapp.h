// Shared by the control and popup tests: one QApplication per test program on
// the offscreen platform, and mouse and key input delivered through the
// window as the platform would (press grabs, release goes to the grabber,
// moves produce enter and leave).
#pragma once

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <functional>

// Fontconfig keeps its caches until the process ends (nothing frees them),
// which the leak checker of sanitizer builds would otherwise report.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace testqt {

inline QApplication& app() {
  static QApplication* instance = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char arg0[] = "kelto_app_test";
    static char* argv[] = {arg0, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// Runs events until cond holds or the limit passes; true when it held.
inline bool waitFor(const std::function<bool()>& cond, int limitMs = 30000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline void spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Shows the widget's window so that input can be routed through it.
inline void showWindow(QWidget* w) {
  QWidget* top = w->window();
  top->show();
  QCoreApplication::processEvents();
}

inline void mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButtons held = Qt::NoButton,
                  Qt::MouseButton button = Qt::LeftButton) {
  QWidget* top = w->window();
  QWindow* window = top->windowHandle();
  const QPointF inWindow = w->mapTo(top, QPointF(local));
  const QPointF global = w->mapToGlobal(QPointF(local));
  if (type == QEvent::MouseMove) button = Qt::NoButton;
  QMouseEvent e(type, inWindow, inWindow, global, button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &e);
  QCoreApplication::processEvents();
}

inline void press(QWidget* w, QPoint p) { mouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton); }
inline void release(QWidget* w, QPoint p) { mouse(w, QEvent::MouseButtonRelease, p, Qt::NoButton); }
inline void move(QWidget* w, QPoint p, Qt::MouseButtons held = Qt::NoButton) { mouse(w, QEvent::MouseMove, p, held); }
inline void click(QWidget* w, QPoint p) {
  press(w, p);
  release(w, p);
}
inline void click(QWidget* w) { click(w, w->rect().center()); }

inline void key(QWidget* w, int k, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = QString()) {
  QKeyEvent pressEvent(QEvent::KeyPress, k, mods, text);
  QCoreApplication::sendEvent(w, &pressEvent);
  QKeyEvent releaseEvent(QEvent::KeyRelease, k, mods, text);
  QCoreApplication::sendEvent(w, &releaseEvent);
}

inline QImage render(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

inline bool near(QColor a, QColor b, int tolerance = 2) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace testqt
