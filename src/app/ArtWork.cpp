#include "ArtWork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegularExpression>

#include <cmath>

#include "Palette.h"

namespace drawnart {

namespace {

using namespace additionalColors;

QColor blue() { return trackingColor(); }

void backdrop(QPainter& p, const QRectF& r, bool on) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0.0, on ? QColor(17, 42, 54) : QColor(16, 22, 26));
  g.setColorAt(1.0, on ? backgroundColor() : popupBackgroundColor());
  p.fillRect(r, g);
  // A soft floor glow under the head.
  const QPointF centre(r.center().x(), r.top() + r.height() * 0.62);
  QRadialGradient glow(centre, r.width() * 0.32);
  glow.setColorAt(0.0, on ? QColor(73, 146, 255, 60) : QColor(131, 131, 131, 30));
  glow.setColorAt(1.0, QColor(0, 0, 0, 0));
  p.fillRect(r, glow);
}

// The sound-wave mark of the logo and the splash.
void waves(QPainter& p, const QPointF& c, qreal size, const QColor& colour) {
  p.setPen(QPen(colour, std::max<qreal>(1.0, size / 9.0), Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  for (int i = 1; i <= 3; ++i) {
    const qreal r = size * 0.22 * i;
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 140 * 16, 80 * 16);
  }
  p.setBrush(colour);
  p.setPen(Qt::NoPen);
  p.drawEllipse(c, size * 0.09, size * 0.09);
}

void logo(QPainter& p, const QRectF& r) {
  waves(p, QPointF(r.left() + r.height() / 2, r.center().y()), r.height() * 0.9, blue());
  QFont f(QStringLiteral("Sans"));
  f.setPixelSize(static_cast<int>(r.height() * 0.55));
  f.setBold(true);
  p.setFont(f);
  p.setPen(grayIdleColor());
  p.drawText(r.adjusted(r.height() * 1.05, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Jk"));
}

void splash(QPainter& p, const QRectF& r) {
  backdrop(p, r, true);
  waves(p, QPointF(r.center().x(), r.top() + r.height() * 0.42), r.height() * 0.30, blue());
  QFont f(QStringLiteral("Sans"));
  f.setPixelSize(30);
  f.setBold(true);
  p.setFont(f);
  p.setPen(grayIdleColor());
  p.drawText(QRectF(r.left(), r.top() + r.height() * 0.58, r.width(), 40), Qt::AlignCenter, QStringLiteral("Kelto Jk"));
  f.setPixelSize(13);
  f.setBold(false);
  p.setFont(f);
  p.setPen(blueGrayColor());
  p.drawText(QRectF(r.left(), r.top() + r.height() * 0.58 + 38, r.width(), 20), Qt::AlignCenter,
             QStringLiteral("Head-tracked sound for your headphones"));
}

// One frame of the waiting spinner: twelve bars, the bright one turning.
void spinner(QPainter& p, const QRectF& r, int frame) {
  const QPointF c = r.center();
  const qreal outer = std::min(r.width(), r.height()) / 2.0;
  const int lead = (frame / 10) % 12;
  for (int i = 0; i < 12; ++i) {
    const int age = (lead - i + 12) % 12;
    QColor colour = grayIdleColor();
    colour.setAlphaF(static_cast<float>(std::max(0.15, 1.0 - age / 8.0)));
    p.setPen(QPen(colour, std::max<qreal>(1.0, outer / 5.0), Qt::SolidLine, Qt::RoundCap));
    const qreal a = i * M_PI / 6.0;
    p.drawLine(c + QPointF(std::sin(a), -std::cos(a)) * outer * 0.45, c + QPointF(std::sin(a), -std::cos(a)) * outer * 0.9);
  }
}

enum class State { idle, pushed, disabled, off };

QColor stateColour(State s) {
  switch (s) {
    case State::pushed: return blueSelectedColor();
    case State::disabled: return blueDisabledColor();
    case State::off: return grayDarkColor();
    case State::idle: break;
  }
  return grayIdleColor();
}

void gear(QPainter& p, const QRectF& r, State s) {
  const QPointF c = r.center();
  const qreal radius = std::min(r.width(), r.height()) * 0.26;
  QPainterPath path;
  for (int i = 0; i < 16; ++i) {
    const qreal a = i * M_PI / 8.0;
    const qreal rr = (i % 2 == 0) ? radius : radius * 0.78;
    const QPointF pt = c + QPointF(std::cos(a), std::sin(a)) * rr;
    i == 0 ? path.moveTo(pt) : path.lineTo(pt);
  }
  path.closeSubpath();
  path.addEllipse(c, radius * 0.38, radius * 0.38);
  path.setFillRule(Qt::OddEvenFill);
  p.setPen(Qt::NoPen);
  p.setBrush(stateColour(s));
  p.drawPath(path);
}

void sweetSpot(QPainter& p, const QRectF& r, State s) {
  const QRectF box = r.adjusted(1, 1, -1, -1);
  const QColor colour = stateColour(s);
  p.setPen(QPen(colour, 1.2));
  p.setBrush(s == State::pushed ? QColor(73, 146, 255, 60) : QColor(0, 0, 0, 0));
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  // A cross-hair and the caption.
  const QPointF c(box.left() + box.height() * 0.75, box.center().y());
  const qreal k = box.height() * 0.28;
  p.drawEllipse(c, k, k);
  p.drawLine(c - QPointF(k * 1.5, 0), c + QPointF(k * 1.5, 0));
  p.drawLine(c - QPointF(0, k * 1.5), c + QPointF(0, k * 1.5));
  QFont f(QStringLiteral("Sans"));
  f.setPixelSize(static_cast<int>(box.height() * 0.5));
  p.setFont(f);
  p.setPen(colour);
  p.drawText(box.adjusted(box.height() * 1.4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Re-centre"));
}

void trackerIcon(QPainter& p, const QRectF& r, bool connected) {
  const QColor colour = connected ? blue() : grayDarkColor();
  const QRectF body(r.center().x() - r.width() * 0.18, r.top() + r.height() * 0.2, r.width() * 0.36, r.height() * 0.6);
  p.setPen(QPen(colour, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(body, 4, 4);
  // Radio arcs beside the tracker.
  for (int i = 1; i <= 2; ++i) {
    const qreal rr = r.width() * (0.2 + 0.1 * i);
    p.drawArc(QRectF(r.center().x() - rr, r.center().y() - rr, 2 * rr, 2 * rr), -30 * 16, 60 * 16);
  }
  p.setBrush(colour);
  p.setPen(Qt::NoPen);
  p.drawEllipse(body.center(), 2.5, 2.5);
}

bool buttonState(const QString& name, const QString& stem, State& s) {
  if (!name.startsWith(stem)) return false;
  const QString rest = name.mid(stem.size());
  if (rest == QLatin1String("_idle")) s = State::idle;
  else if (rest == QLatin1String("_pushed")) s = State::pushed;
  else if (rest == QLatin1String("_disabled")) s = State::disabled;
  else if (rest == QLatin1String("_off")) s = State::off;
  else return false;
  return true;
}

int splashFrame(const QString& name) {
  static const QRegularExpression re(QStringLiteral("^Splash(\\d{5})$"));
  const auto m = re.match(name);
  if (!m.hasMatch()) return -1;
  const int index = m.captured(1).toInt();
  return index < 120 ? index : -1;
}

}  // namespace

bool has(const QString& name) {
  State s;
  return name == QLatin1String("splash_screen") || name == QLatin1String("background") ||
         name == QLatin1String("background_disabled") || name == QLatin1String("logo") ||
         name == QLatin1String("imu_icon_connected") || name == QLatin1String("imu_icon_not_connected") ||
         buttonState(name, QStringLiteral("settings"), s) || buttonState(name, QStringLiteral("sweetspot"), s) ||
         splashFrame(name) >= 0;
}

bool draw(QPainter& p, const QString& name, const QRectF& r) {
  if (!has(name)) return false;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  State s = State::idle;
  if (name == QLatin1String("splash_screen")) splash(p, r);
  else if (name == QLatin1String("background")) backdrop(p, r, true);
  else if (name == QLatin1String("background_disabled")) backdrop(p, r, false);
  else if (name == QLatin1String("logo")) logo(p, r);
  else if (name == QLatin1String("imu_icon_connected")) trackerIcon(p, r, true);
  else if (name == QLatin1String("imu_icon_not_connected")) trackerIcon(p, r, false);
  else if (buttonState(name, QStringLiteral("settings"), s)) gear(p, r, s);
  else if (buttonState(name, QStringLiteral("sweetspot"), s)) sweetSpot(p, r, s);
  else spinner(p, r, splashFrame(name));
  p.restore();
  return true;
}

}  // namespace drawnart
