// Turns one of the application's help texts (Markdown) into the PDF document
// the application opens:  make_help_pdf IN.md OUT.pdf
// Laid out by Qt's text engine on the offscreen platform, so the build needs
// no display and no tool beyond Qt.
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_help_pdf IN.md OUT.pdf\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  QFile in(QString::fromLocal8Bit(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "make_help_pdf: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString text = QString::fromUtf8(in.readAll());

  {
    QPdfWriter pdf(QString::fromLocal8Bit(argv[2]));
    pdf.setTitle(text.section(QLatin1Char('\n'), 0, 0).remove(QLatin1Char('#')).trimmed());
    pdf.setCreator(QStringLiteral("Kelto Jk"));
    pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20),
                                  QPageLayout::Millimeter));
    pdf.setResolution(300);
    QTextDocument document;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(11);
    document.setDefaultFont(font);
    document.setMarkdown(text);
    document.print(&pdf);
  }  // the writer finishes the file here

  QFile out(QString::fromLocal8Bit(argv[2]));
  if (!out.exists() || out.size() == 0) {
    std::fprintf(stderr, "make_help_pdf: nothing written to %s\n", argv[2]);
    return 1;
  }
  return 0;
}
