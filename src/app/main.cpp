// Kelto Jk, the control application.
#include <QApplication>

#include "AppDelegate.h"
#include "AppVersion.h"
#include "MainQueuePump.h"
#include "MainWindow.h"
#include "QuitSignals.h"
#include "SingleInstance.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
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
  return app.exec();
}
