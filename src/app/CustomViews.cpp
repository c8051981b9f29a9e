/*
 * Implements the non-button views: an owner-painted text layer, a picture view, a self-sizing
 * label, a text edit that routes its Control+X/C/V/A keys to the focused widget, a timer-driven
 * rotating picture and a darkened overlay with a rectangular hole. Pictures are drawn by name
 * through CustomImages::draw. quartzPath copies a painter path element by element and closes its
 * last subpath if it is open.
 */
#include "CustomViews.h"

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

#include <cmath>

#include "CustomImages.h"
#include "Palette.h"

// Points are rounded to whole pixels and kept at least 1, because a pixel size must be positive:
// 13.6 gives 14 and 0.3 gives 1.
QFont customFont(const QString& family, qreal points) {
  QFont f = family.isEmpty() ? QApplication::font() : QFont(family);
  f.setPixelSize(std::max(1, qRound(points)));
  return f;
}

void SmoothCATextLayer::draw(QPainter& painter) const {
  // The layer is not a widget, so its owner calls this from its own paint. A hidden layer or an
  // empty frame draws nothing.
  if (hidden || frame.isEmpty()) return;
  painter.save();
  painter.fillRect(frame, backgroundColor);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setFont(font);
  painter.setPen(foregroundColor);
  painter.drawText(frame, static_cast<int>(alignmentMode | Qt::AlignTop), string);
  painter.restore();
}

FlippedView::FlippedView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  if (!frame.isNull()) setGeometry(frame);
}

CustomImageView::CustomImageView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  if (!frame.isNull()) setGeometry(frame);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void CustomImageView::setImage(const QString& name) {
  m_image = name;
  update();
}

void CustomImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  CustomImages::draw(p, m_image, QRectF(rect()));
}

SimpleLabel::SimpleLabel(const QRect& frame, QWidget* parent) : QLabel(parent) {
  if (!frame.isNull()) setGeometry(frame);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TranslucentBackground, true);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, additionalColors::blueGrayColor());
  setPalette(pal);
  QLabel::setFont(customFont(QString(), 14));
  setFocusPolicy(Qt::StrongFocus);  // can become the key view
}

void SimpleLabel::setText(const QString& text) {
  // Only a null string is ignored; an empty but non-null one clears the text. The font is set
  // again before adjustSize, so the size is measured with it.
  if (text.isNull()) return;
  QLabel::setText(text);
  QLabel::setFont(font());
  adjustSize();
}

void SimpleLabel::setTextFont(const QFont& f) { QLabel::setFont(f); }

XTextView::XTextView(const QRect& frame, QWidget* parent) : QTextEdit(parent) {
  if (!frame.isNull()) setGeometry(frame);
  setAcceptRichText(false);
}

// Only an exact Control modifier counts, so Control+Shift+C goes to normal handling. The command
// is invoked by slot name on the window's focus widget, or on this view when there is none.
bool XTextView::performKeyEquivalent(QKeyEvent* event) {
  if (event == nullptr || event->modifiers() != Qt::ControlModifier) return false;
  const char* command = nullptr;
  switch (event->key()) {
    case Qt::Key_X: command = "cut"; break;
    case Qt::Key_C: command = "copy"; break;
    case Qt::Key_V: command = "paste"; break;
    case Qt::Key_A: command = "selectAll"; break;
    default: return false;
  }
  QWidget* responder = window() ? window()->focusWidget() : nullptr;
  if (responder == nullptr) responder = this;
  QMetaObject::invokeMethod(responder, command, Qt::DirectConnection);
  return true;
}

bool XTextView::event(QEvent* e) {
  // Claim the four keys before any application shortcut does.
  if (e->type() == QEvent::ShortcutOverride) {
    auto* ke = static_cast<QKeyEvent*>(e);
    if (ke->modifiers() == Qt::ControlModifier &&
        (ke->key() == Qt::Key_X || ke->key() == Qt::Key_C || ke->key() == Qt::Key_V || ke->key() == Qt::Key_A)) {
      // Accepting the override makes Qt deliver the combination to keyPressEvent as a key press,
      // instead of firing a shortcut.
      e->accept();
      return true;
    }
  }
  return QTextEdit::event(e);
}

void XTextView::keyPressEvent(QKeyEvent* event) {
  if (performKeyEquivalent(event)) {
    event->accept();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

BeamLayer::BeamLayer(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  // Repaints about every 16 ms. The angle comes from the clock, so a late tick does not slow the
  // rotation.
  m_rotateAnimation.setInterval(16);
  connect(&m_rotateAnimation, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  startAnimation();
}

// A quarter turn per second from the start time: after 3 s the angle is 3π/2 radians, which is 270
// degrees. When stopped it is the resting angle.
double BeamLayer::angleRadians() const {
  if (!m_rotateAnimation.isActive()) return m_baseAngle;
  const double seconds = static_cast<double>(QDateTime::currentMSecsSinceEpoch() - m_startedMs) / 1000.0;
  return m_baseAngle + seconds * (M_PI / 2.0);
}

void BeamLayer::startAnimation() {
  if (m_rotateAnimation.isActive()) return;
  m_startedMs = QDateTime::currentMSecsSinceEpoch();
  m_rotateAnimation.start();
}

void BeamLayer::stopAnimation() {
  // A removed animation leaves the picture at its resting angle.
  m_rotateAnimation.stop();
  m_baseAngle = 0.0;
  update();
}

void BeamLayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QPointF anchor(width() / 2.0, height() / 2.0);
  p.translate(anchor);
  // The angle is wrapped into one turn before it is converted. After the translation, rotation is
  // about the middle of the widget.
  p.rotate(qRadiansToDegrees(std::fmod(angleRadians(), 2.0 * M_PI)));
  // The anchor is the picture's top middle.
  CustomImages::draw(p, QStringLiteral("beam"), QRectF(-width() / 2.0, 0, width(), height()));
}

FTUBackgroundView::FTUBackgroundView(const QRect& frame, QWidget* parent) : QWidget(parent) { setGeometry(frame); }

// With odd-even filling, the area inside both the whole view and r falls outside the path and
// stays clear. The path uses the current size and is not rebuilt on resize.
void FTUBackgroundView::setHighlightRect(const QRectF& r) {
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  path.addRect(QRectF(rect()));
  path.addRect(r);
  m_highlightLayer = path;
  update();
}

void FTUBackgroundView::paintEvent(QPaintEvent*) {
  if (m_highlightLayer.isEmpty()) return;
  QPainter p(this);
  p.setOpacity(0.5);
  p.fillPath(m_highlightLayer, Qt::black);
}

// Accepting each press, move and release keeps them from reaching the parent, including inside the
// clear cut-out.
void FTUBackgroundView::mousePressEvent(QMouseEvent* e) { e->accept(); }
void FTUBackgroundView::mouseMoveEvent(QMouseEvent* e) { e->accept(); }
void FTUBackgroundView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

FTUController::FTUController(QObject* parent) : QObject(parent) {}

// A CurveToElement is followed by two CurveToDataElement entries, the second control point and the
// end point, and they are consumed with it. A curve cut short is dropped. closed records whether
// the last point equals the subpath's start: moveTo (0,0), lineTo (10,0), lineTo (10,10) stays
// open, and closeSubpath adds the edge back to (0,0).
std::optional<QPainterPath> quartzPath(const QPainterPath& path) {
  if (path.elementCount() == 0) return std::nullopt;
  QPainterPath out;
  out.setFillRule(path.fillRule());
  QPointF subpathStart;
  bool closed = true;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        out.moveTo(e);
        subpathStart = e;
        closed = false;
        break;
      case QPainterPath::LineToElement:
        out.lineTo(e);
        closed = (QPointF(e) == subpathStart);
        break;
      case QPainterPath::CurveToElement:
        if (i + 2 < path.elementCount()) {
          const QPointF c2 = path.elementAt(i + 1);
          const QPointF end = path.elementAt(i + 2);
          out.cubicTo(e, c2, end);
          closed = (end == subpathStart);
          i += 2;
        }
        break;
      case QPainterPath::CurveToDataElement: break;
    }
  }
  // Only the last subpath is checked; earlier ones are copied as they are.
  if (!closed) out.closeSubpath();
  return out;
}
