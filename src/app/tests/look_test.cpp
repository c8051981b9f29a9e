// What a user sees of the application outside its main window: the status
// item's icon is drawn, and the help documents open, or a message says that
// they are missing. With KELTO_SCREENSHOT_DIR set, the icons are left there
// enlarged (scripts/app-screenshots).
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSet>
#include <QUrl>

#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "CustomImages.h"
#include "HeadMeasurements.h"
#include "HelpDocuments.h"
#include "controls_qapp.h"
#include "testsupport.h"

namespace {

// Both callbacks drop their value, for panels that are built only so their help button can be
// pressed.
HeadSizeSink ignoredSizes() {
  HeadSizeSink sink;
  sink.circumference = [](float) {};
  sink.interAuralArc = [](float) {};
  return sink;
}

// Each variant is drawn at 18×18 and must be more than half opaque, that is more than 162 of its
// 324 pixels, and hold more than 8 distinct RGBA values; the two variants must then differ.
TEST(StatusIcon, BothVariantsAreDrawnGlyphsThatDiffer) {
  testqt::app();
  QImage variants[2];
  int index = 0;
  for (const char* name : {"Jk_22px_white", "Jk_22px_black"}) {
    SCOPED_TRACE(name);
    const QString image = QString::fromLatin1(name);
    EXPECT_TRUE(CustomImages::hasArtwork(image));
    const QImage icon = CustomImages::pixmap(image, QSize(18, 18)).toImage();
    int opaque = 0;
    QSet<QRgb> colours;
    for (int y = 0; y < icon.height(); ++y)
      for (int x = 0; x < icon.width(); ++x) {
        const QColor c = icon.pixelColor(x, y);
        if (c.alpha() == 255) ++opaque;
        colours.insert(c.rgba());
      }
    EXPECT_GT(opaque, 18 * 18 / 2) << "a glyph that covers the icon";
    EXPECT_GT(colours.size(), 8) << "a picture, not a plain box";
    variants[index++] = icon;
    const QByteArray dir = qgetenv("KELTO_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      QDir().mkpath(QString::fromLocal8Bit(dir));
      const QString path = QString::fromLocal8Bit(dir) + QStringLiteral("/tray-icon-%1.png").arg(image);
      // Scaled 8 times, from 18 to 144, with FastTransformation, so each icon pixel becomes a
      // sharp 8×8 block rather than a blurred one.
      EXPECT_TRUE(icon.scaled(144, 144, Qt::KeepAspectRatio, Qt::FastTransformation).save(path));
    }
  }
  EXPECT_TRUE(variants[0] != variants[1]) << "one variant for a light bar, one for a dark bar";
}

// Stands in for the desktop's viewer of local files.
class UrlCatcher : public QObject {
  Q_OBJECT
 public slots:
  // QDesktopServices calls this slot by its name, "open", for every file URL, and it records the
  // URL's local path instead of showing the file.
  void open(const QUrl& url) { opened.push_back(url.toLocalFile()); }

 public:
  QStringList opened;
};

// The documents the build made, handed to the desktop; without them the user
// is told which document is missing.
class HelpDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testqt::app();
    // With catcher registered for the "file" scheme, opening a local document lands in
    // catcher.opened, and no viewer is started.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
  }
  // Unregisters the handler, clears the folder override and deletes any message box still open, so
  // the next test's message() cannot find a leftover one.
  void TearDown() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    helpdocuments::setFoldersForTesting({});
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("helpDocumentMessage")) delete w;
  }
  // Returns the text of the open message box named helpDocumentMessage, or an empty string when
  // there is none; the tests read empty as "no complaint shown".
  static QString message() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == QLatin1String("helpDocumentMessage"))
        return box->text();
    return QString();
  }
  UrlCatcher catcher;
};

TEST_F(HelpDocumentsTest, TheQuestionMarkAndTheHelpCommandOpenTheirDocuments) {
  const struct {
    const char* document;
    std::function<void()> press;
  } commands[] = {
      {"KeltoJkHeadMeasurementsInstructions",
       [] {
         HeadMeasurments panel(QRect(0, 0, 224, 170), AppUserDefaults::standard(), ignoredSizes());
         panel.helpButton()->click();
       }},
      {"KeltoJkHelp", [] { helpdocuments::show(QStringLiteral("KeltoJkHelp"), nullptr); }},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.document);
    catcher.opened.clear();
    c.press();
    // If nothing was opened the case stops here, and the message text, if any, shows why.
    ASSERT_EQ(catcher.opened.size(), 1) << message().toStdString();
    EXPECT_TRUE(catcher.opened.front().endsWith(QStringLiteral("/%1.pdf").arg(QLatin1String(c.document))));
    QFile pdf(catcher.opened.front());
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pdf.read(5) == "%PDF-") << "a PDF document";
    EXPECT_GT(pdf.size(), 4000) << "with the text in it";
    EXPECT_TRUE(message().isEmpty());
  }
}

// Searching only an empty temporary folder: nothing may be opened, and the message must name both
// the missing file and the folder that was searched.
TEST_F(HelpDocumentsTest, AMissingDocumentIsNamedInAMessage) {
  kelto::test::TempDir empty;
  helpdocuments::setFoldersForTesting({QString::fromStdString(empty.path())});
  HeadMeasurments panel(QRect(0, 0, 224, 170), AppUserDefaults::standard(), ignoredSizes());
  panel.helpButton()->click();
  EXPECT_TRUE(catcher.opened.isEmpty());
  EXPECT_TRUE(message().contains(QStringLiteral("KeltoJkHeadMeasurementsInstructions.pdf"))) << message().toStdString();
  EXPECT_TRUE(message().contains(QString::fromStdString(empty.path()))) << "where it was looked for";
}

}  // namespace

#include "look_test.moc"
