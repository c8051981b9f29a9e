// Labels, the text view's edit keys, text layers, picture stand-ins, the beam,
// the first-use overlay and the path conversion.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QLineEdit>
#include <QPainter>

#include <memory>

#include "CustomImages.h"
#include "CustomViews.h"
#include "Palette.h"
#include "controls_qapp.h"

using namespace additionalColors;

namespace {

// One application per suite. Each test gets a fresh 400 by 300 host, which is shown only when a
// test shows it.
class CustomViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testqt::app(); }
  void SetUp() override {
    host = std::make_unique<QWidget>();
    host->resize(400, 300);
  }
  std::unique_ptr<QWidget> host;
};

TEST_F(CustomViews, SimpleLabelSizesToItsTextAndIgnoresNoText) {
  // The label starts in blue-gray with a 14-pixel font and grows to fit its text while keeping its
  // position. Empty text leaves both the text and the size unchanged.
  SimpleLabel label(QRect(15, 5, 10, 10), host.get());
  EXPECT_EQ(label.palette().color(QPalette::WindowText), blueGrayColor());
  EXPECT_EQ(label.font().pixelSize(), 14);
  label.setText(QStringLiteral("Personalization"));
  EXPECT_EQ(label.text(), "Personalization");
  EXPECT_GT(label.width(), 10);
  EXPECT_EQ(label.pos(), QPoint(15, 5));
  const QSize fitted = label.size();
  label.setText(QString());
  EXPECT_EQ(label.text(), "Personalization");
  EXPECT_EQ(label.size(), fitted);
}

TEST_F(CustomViews, XTextViewHandlesExactlyTheFourCommandKeys) {
  // performKeyEquivalent is called directly. Only Control with X, C, V or A is handled; an extra
  // Shift or Alt, another letter or no modifier is not.
  XTextView view(QRect(10, 10, 100, 20), host.get());
  testqt::showWindow(host.get());
  view.setFocus();
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    bool handled;
  } cases[] = {
      {Qt::Key_X, Qt::ControlModifier, true},
      {Qt::Key_C, Qt::ControlModifier, true},
      {Qt::Key_V, Qt::ControlModifier, true},
      {Qt::Key_A, Qt::ControlModifier, true},
      {Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, false},
      {Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, false},
      {Qt::Key_Z, Qt::ControlModifier, false},
      {Qt::Key_A, Qt::NoModifier, false},
  };
  for (const Case& c : cases) {
    QKeyEvent e(QEvent::KeyPress, c.key, c.mods);
    // On failure, the message names the key and the modifier bits of the case.
    EXPECT_EQ(view.performKeyEquivalent(&e), c.handled) << c.key << " " << c.mods.toInt();
  }
}

TEST_F(CustomViews, XTextViewEditKeysActOnTheFocusedView) {
  // Select all, cut and paste are sent as real key events. The cut text comes back through paste,
  // restoring 55.0.
  XTextView view(QRect(10, 10, 100, 20), host.get());
  testqt::showWindow(host.get());
  host->activateWindow();
  view.setFocus();
  view.setPlainText(QStringLiteral("55.0"));
  testqt::key(&view, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(view.textCursor().selectedText(), "55.0");
  testqt::key(&view, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(view.toPlainText(), "");
  testqt::key(&view, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(view.toPlainText(), "55.0");
}

TEST_F(CustomViews, TextLayerFillsItsFrameWithItsBackground) {
  QImage image(60, 30, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  SmoothCATextLayer layer;
  layer.string = QStringLiteral("Voice");
  layer.font = customFont(QString(), 14);
  layer.foregroundColor = blueSelectedColor();
  layer.backgroundColor = backgroundColor();
  layer.frame = QRectF(0, 0, 60, 16);
  // The shown layer fills its whole 16-point strip with its background, while the hidden one
  // leaves its own strip white.
  layer.draw(p);
  layer.hidden = true;
  layer.frame = QRectF(0, 16, 60, 14);
  layer.draw(p);  // hidden: draws nothing
  p.end();
  // (59, 1) lies at the right edge of the first frame, and (59, 20) falls inside the hidden
  // layer's frame.
  EXPECT_EQ(image.pixelColor(59, 1), backgroundColor());
  EXPECT_EQ(image.pixelColor(59, 20), QColor(Qt::white));
}

TEST_F(CustomViews, PictureStandInsTellStatesApart) {
  const QSize size(110, 30);
  // Idle, pushed and disabled pictures with the same stem must each draw differently.
  const QImage idle = CustomImages::pixmap(QStringLiteral("yes_idle"), size).toImage();
  const QImage pushed = CustomImages::pixmap(QStringLiteral("yes_pushed"), size).toImage();
  const QImage disabled = CustomImages::pixmap(QStringLiteral("yes_disabled"), size).toImage();
  EXPECT_NE(idle, pushed);
  EXPECT_NE(idle, disabled);
  EXPECT_NE(pushed, disabled);
  // Pictures drawn in code have no size of their own; a name nothing draws is a stand-in.
  EXPECT_EQ(CustomImages::naturalSize(QStringLiteral("camera_message"), QSize(321, 220)), QSize(321, 220));
  EXPECT_TRUE(CustomImages::hasArtwork(QStringLiteral("camera_message")));
  EXPECT_FALSE(CustomImages::hasArtwork(QStringLiteral("unknown_picture")));
  EXPECT_EQ(CustomImages::naturalSize(QStringLiteral("unknown_picture"), QSize(30, 20)), QSize(30, 20));
  // An empty name gives a transparent picture.
  const QImage none = CustomImages::pixmap(QString(), size).toImage();
  EXPECT_EQ(none.pixelColor(5, 5).alpha(), 0);
}

TEST_F(CustomViews, BeamTurnsWhileAnimatingAndRestsWhenStopped) {
  // A new beam is already animating, and stopping it sets its angle back to 0.
  BeamLayer beam(QRect(0, 0, 40, 40), host.get());
  EXPECT_TRUE(beam.isAnimating());
  beam.stopAnimation();
  EXPECT_FALSE(beam.isAnimating());
  EXPECT_DOUBLE_EQ(beam.angleRadians(), 0.0);
  beam.startAnimation();
  EXPECT_TRUE(beam.isAnimating());
}

TEST_F(CustomViews, FirstUseOverlayDarkensAllButTheCutOut) {
  FTUBackgroundView view(QRect(0, 0, 100, 100), host.get());
  view.setHighlightRect(QRectF(40, 40, 20, 20));
  const QImage image = testqt::render(&view);
  // The cut-out is a hole in the highlight path: (10, 10) is inside the path, while (50, 50), in
  // the 40 to 60 square, is not. The area outside the cut-out renders darker.
  EXPECT_TRUE(view.highlightPath().contains(QPointF(10, 10)));
  EXPECT_FALSE(view.highlightPath().contains(QPointF(50, 50)));
  // Darkened: black at half opacity over the background.
  EXPECT_LT(image.pixelColor(10, 10).lightness(), image.pixelColor(50, 50).lightness());
  FTUController controller;
  // A new controller has no delegate, and startFTU leaves it null.
  controller.startFTU();
  EXPECT_EQ(controller.delegate(), nullptr);
}

TEST(QuartzPath, ClosesAnOpenLastSubpathAndRefusesAnEmptyPath) {
  // An empty path gives no value. An open path ending at (0, 10) gains one closing element that
  // returns to its start at (0, 0), while a closed rectangle gains none.
  EXPECT_FALSE(quartzPath(QPainterPath()).has_value());
  QPainterPath open;
  open.moveTo(0, 0);
  open.lineTo(10, 0);
  open.cubicTo(10, 5, 5, 10, 0, 10);
  const auto closed = quartzPath(open);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->currentPosition(), QPointF(0, 0));
  EXPECT_EQ(closed->elementCount(), open.elementCount() + 1);
  QPainterPath rect;
  rect.addRect(0, 0, 5, 5);
  EXPECT_EQ(quartzPath(rect)->elementCount(), rect.elementCount());
}

}  // namespace
