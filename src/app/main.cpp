// Kelto Jk, the control application.
#include <QApplication>

#include "AppDelegate.h"
#include "AppVersion.h"
#include "MainQueuePump.h"
#include "MainWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kelto Jk"));
  QApplication::setOrganizationDomain(QStringLiteral("kelto.com"));
  QApplication::setApplicationVersion(QString::fromLatin1(kKeltoJkShortVersion));
  // Closing the main window leaves the application, its status item and the
  // tracking running.
  QApplication::setQuitOnLastWindowClosed(false);

  MainQueuePump pump;
  AppDelegate delegate(ShippedAppParts());
  QMetaObject::invokeMethod(&delegate, &AppDelegate::applicationDidFinishLaunching, Qt::QueuedConnection);
  return app.exec();
}
