/*
 * Finds the application's PDF help documents and hands them to the desktop viewer. folders gives
 * the places searched, or the test list in their place when one is set. pathOf returns the first
 * readable "<name>.pdf" among them. show opens that file through QDesktopServices. When no file is
 * found or no viewer opens it, show puts up a non-modal message box that deletes itself on close.
 */
#include "HelpDocuments.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#ifndef KELTO_HELP_FROM_PROGRAM
#define KELTO_HELP_FROM_PROGRAM "../share/kelto-jk"
#endif

namespace helpdocuments {

namespace {

QStringList& testFolders() {
  static QStringList folders;
  return folders;
}

void say(QWidget* parent, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Kelto Jk"), text, QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("helpDocumentMessage"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

}  // namespace

QStringList folders() {
  if (!testFolders().isEmpty()) return testFolders();
  const QString program = QCoreApplication::applicationDirPath();
  return {program + QStringLiteral("/Resources"),
          QDir::cleanPath(program + QLatin1Char('/') + QStringLiteral(KELTO_HELP_FROM_PROGRAM))};
}

void setFoldersForTesting(const QStringList& list) { testFolders() = list; }

QString pathOf(const QString& name) {
  for (const QString& folder : folders()) {
    const QFileInfo file(folder + QLatin1Char('/') + name + QStringLiteral(".pdf"));
    // A directory with that name, or an unreadable file, is skipped and the next folder is tried.
    if (file.isFile() && file.isReadable()) return file.absoluteFilePath();
  }
  return QString();
}

Shown show(const QString& name, QWidget* parent) {
  const QString path = pathOf(name);
  if (path.isEmpty()) {
    say(parent, QStringLiteral("The document \"%1.pdf\" is not installed with Kelto Jk.\nLooked in:\n%2")
                    .arg(name, folders().join(QLatin1Char('\n'))));
    return Shown::missing;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
    say(parent, QStringLiteral("No application could open the document \"%1\".\nOpen it with a PDF viewer.").arg(path));
    return Shown::notOpened;
  }
  return Shown::opened;
}

}  // namespace helpdocuments
