// Kelto Jk, the control application.
#include <QApplication>
#include <QByteArray>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AppDelegate.h"
#include "AppVersion.h"
#include "MainQueuePump.h"
#include "MainWindow.h"
#include "QuitSignals.h"
#include "SingleInstance.h"

namespace {

// Qt ends the program with abort() when its platform plugin finds no display,
// after advice to reinstall that does not help: the user gets this line and
// status 1 instead.
[[noreturn]] void noGraphicalSession(const char* why) {
  std::fprintf(stderr, "Kelto Jk needs a graphical session: %s.\n", why);
  std::fflush(stderr);
  std::_Exit(1);
}

// The platforms asked for: "-platform NAME" on the command line, else
// QT_QPA_PLATFORM (a list of fallbacks separated by ";", each with optional
// ":options"). Empty: Qt's default, which on this system is X11.
QList<QByteArray> requestedPlatforms(int argc, char** argv) {
  QByteArray requested = qgetenv("QT_QPA_PLATFORM");
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) requested = argv[i + 1];
  QList<QByteArray> names;
  for (const QByteArray& entry : requested.split(';'))
    if (!entry.trimmed().isEmpty()) names.push_back(entry.trimmed().split(':').front());
  return names;
}

bool drawsOnDisplayServer(const QByteArray& platform) { return platform == "xcb" || platform.startsWith("wayland"); }

// True when the platform asked for first draws on a display server (X11 or
// Wayland): one later in the list is only a fallback, and a fallback that
// shows nothing (offscreen) cannot show the window either; Qt's default is
// X11. A list that starts with another platform needs no display.
bool needsDisplayServer(const QList<QByteArray>& platforms) {
  return platforms.isEmpty() || drawsOnDisplayServer(platforms.front());
}

QtMessageHandler g_defaultHandler = nullptr;

// The delegate while the event loop runs. Qt ends the program with exit(1)
// when the connection to the display server breaks, past the quit sequence;
// the delegate then still leaves the service as a quit does.
AppDelegate* g_running = nullptr;

void processExits() {
  if (g_running != nullptr) g_running->processWillExit();
}

// Installed while QApplication connects to the display. A display that is
// named but cannot be opened ends here; the platform plugin's own lines
// about reinstalling are left out, the display server's reason stays.
void startUpMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) noGraphicalSession("the display could not be opened");
  if (context.category != nullptr && std::strcmp(context.category, "qt.qpa.plugin") == 0) return;
  g_defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  if (needsDisplayServer(requestedPlatforms(argc, argv)) && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    noGraphicalSession("no display is set (DISPLAY and WAYLAND_DISPLAY are empty)");
  }
  g_defaultHandler = qInstallMessageHandler(startUpMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(g_defaultHandler);
  // A named display that cannot be opened makes Qt go on down the list.
  if (needsDisplayServer(requestedPlatforms(argc, argv)) &&
      !drawsOnDisplayServer(QGuiApplication::platformName().toLatin1()))
    noGraphicalSession("the display could not be opened");
  QApplication::setApplicationName(QStringLiteral("Kelto Jk"));
  QApplication::setOrganizationDomain(QStringLiteral("kelto.com"));
  QApplication::setApplicationVersion(QString::fromLatin1(kKeltoJkShortVersion));
  // Closing the main window leaves the application, its status item and the
  // tracking running where a tray can bring it back; without one the
  // delegate quits.
  QApplication::setQuitOnLastWindowClosed(false);

  // A second launch brings the first one's window forward and ends here.
  SingleInstance instance;
  if (!instance.claim()) return 0;

  // Before the delegate's own quit sequence, which may wait on the service.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::release);

  MainQueuePump pump;
  AppDelegate delegate(ShippedAppParts());
  QObject::connect(&instance, &SingleInstance::activationRequested, &delegate, &AppDelegate::bringForward);
  QuitSignals quitSignals([&delegate](int) { delegate.quit(); });
  QMetaObject::invokeMethod(&delegate, &AppDelegate::applicationDidFinishLaunching, Qt::QueuedConnection);
  g_running = &delegate;
  std::atexit(processExits);
  const int status = app.exec();
  g_running = nullptr;
  return status;
}
