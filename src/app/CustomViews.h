// Views of the application's own look that are not buttons: text layers,
// labels, the text view with its edit keys, the flipped container, the beam
// and the first-use overlay.
//
// Coordinates are top-left based (Qt's own), sizes in points: one point is
// one device-independent pixel, and fonts are sized in pixels so that text
// keeps its size against the controls whatever the screen's DPI.
//
// Thread contract: main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <optional>

class QKeyEvent;
class QPainter;

// A font of `points` points (pixels); an empty family picks the default face.
QFont customFont(const QString& family, qreal points);

// Text drawn over its own background with font smoothing (antialiasing).
// Like a text layer it lays its text out from the top of its frame.
struct SmoothCATextLayer {
  QString string;
  QFont font;
  QColor foregroundColor = Qt::white;
  QColor backgroundColor = Qt::transparent;
  QRectF frame;
  Qt::Alignment alignmentMode = Qt::AlignLeft;
  bool hidden = false;

  void draw(QPainter& painter) const;
};

// The containers the application lays its controls into. Qt's coordinates
// already start at the top left; the class keeps the name the windows use.
class FlippedView : public QWidget {
  Q_OBJECT
 public:
  explicit FlippedView(const QRect& frame = QRect(), QWidget* parent = nullptr);
  bool isFlipped() const { return true; }
};

// A picture view: shows a named picture scaled to its bounds.
class CustomImageView : public QWidget {
  Q_OBJECT
 public:
  explicit CustomImageView(const QRect& frame = QRect(), QWidget* parent = nullptr);
  void setImage(const QString& name);
  const QString& image() const { return m_image; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_image;
};

// A read-only label that sizes itself to its text.
class SimpleLabel : public QLabel {
  Q_OBJECT
 public:
  explicit SimpleLabel(const QRect& frame = QRect(), QWidget* parent = nullptr);
  // A null text changes nothing; otherwise the text, the current font again,
  // and the label's size fitted to the text.
  void setText(const QString& text);
  void setTextFont(const QFont& font);
};

// A text view whose cut, copy, paste and select-all keys (the command key,
// that is Control, with X, C, V, A and nothing else) go to the window's
// focused view.
class XTextView : public QTextEdit {
  Q_OBJECT
 public:
  explicit XTextView(const QRect& frame = QRect(), QWidget* parent = nullptr);
  // True when the key was one of the four edit keys and was handled.
  bool performKeyEquivalent(QKeyEvent* event);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
};

// A picture ("beam") turning a quarter turn per second about the middle of
// its frame while animating (from creation on).
class BeamLayer : public QWidget {
  Q_OBJECT
 public:
  explicit BeamLayer(const QRect& frame, QWidget* parent = nullptr);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return m_rotateAnimation.isActive(); }
  double angleRadians() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer m_rotateAnimation;
  qint64 m_startedMs = 0;
  double m_baseAngle = 0.0;
};

// A darkening overlay with a clear cut-out; swallows the mouse.
class FTUBackgroundView : public QWidget {
  Q_OBJECT
 public:
  explicit FTUBackgroundView(const QRect& frame, QWidget* parent = nullptr);
  void setHighlightRect(const QRectF& rect);
  const QPainterPath& highlightPath() const { return m_highlightLayer; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPainterPath m_highlightLayer;
};

class FTUController : public QObject {
  Q_OBJECT
 public:
  explicit FTUController(QObject* parent = nullptr);
  void startFTU() {}
  QObject* delegate() const { return m_delegate; }
  void setDelegate(QObject* delegate) { m_delegate = delegate; }
  FTUBackgroundView* backgroundView() const { return m_backgroundView; }

 private:
  QPointer<FTUBackgroundView> m_backgroundView;
  QPointer<QObject> m_delegate;
};

// The path ready for filling: elements kept in order, an open last subpath
// closed; nothing for an empty path.
std::optional<QPainterPath> quartzPath(const QPainterPath& path);
