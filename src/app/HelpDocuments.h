// The application's help documents: "KeltoJkHelp" (the whole application,
// behind the help command) and "KeltoJkHeadMeasurementsInstructions" (how to
// measure a head, behind the "?" of the Personalization section), PDF files
// made from the texts in help/ when the program is built and installed with
// it. They are looked up in "<program folder>/Resources" (the build tree)
// and in the installed tree's share/kelto-jk beside the program's bin.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace helpdocuments {

// The folders looked in, in order.
QStringList folders();
// Replaces the folders (tests); an empty list restores the usual ones.
void setFoldersForTesting(const QStringList& folders);

// The document's file ("<name>.pdf" in the first folder holding it), or an
// empty text when none holds it.
QString pathOf(const QString& name);

enum class Shown { opened, missing, notOpened };

// Hands the document to the desktop's viewer. When it is missing, or no
// viewer takes it, a message says so (beside `parent` when given) instead of
// nothing happening.
Shown show(const QString& name, QWidget* parent);

}  // namespace helpdocuments
