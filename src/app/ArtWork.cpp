/*
 * Draws the application's pictures by name with QPainter instead of loading image files. draw()
 * first asks has(), then picks a routine by exact name or by a stem plus a state word. Names not
 * matched there go to drawControl, which is both the last drawing branch and, when given a null
 * painter, a pure membership test used by has(). State words such as "_pushed" or "-active" map to
 * one State, and stateColour turns that State into a palette colour, so buttons show their state
 * alike. Nearly every size is a proportion of the target rectangle, so pictures scale with it.
 */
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

// The main view's background. Its lower half and its sides are the palette's
// background colour in both states, as the controls drawn there on that
// colour (the listening mode's name) must sit on it without a visible edge;
// the top shades into it, and a glow under the head stays clear of the
// controls on the right.
void backdrop(QPainter& p, const QRectF& r, bool on) {
  // The plain fill covers the whole rect first; only the top half is then overdrawn, so the lower
  // half and the sides keep the exact background colour.
  p.fillRect(r, backgroundColor());
  // The gradient runs from the top edge to mid-height and ends on backgroundColor(), so the shaded
  // half meets the plain half without a seam.
  QLinearGradient top(r.topLeft(), QPointF(r.left(), r.top() + r.height() * 0.5));
  top.setColorAt(0.0, on ? QColor(20, 48, 62) : popupBackgroundColor());
  top.setColorAt(1.0, backgroundColor());
  p.fillRect(QRectF(r.left(), r.top(), r.width(), r.height() * 0.5), top);
  if (!on) return;
  // The glow sits at 56% of the height with a radius of 26% of the width, and its alpha fades to 0
  // at that radius, so nothing outside that circle changes.
  const QPointF centre(r.center().x(), r.top() + r.height() * 0.56);
  QRadialGradient glow(centre, r.width() * 0.26);
  glow.setColorAt(0.0, QColor(73, 146, 255, 55));
  glow.setColorAt(1.0, QColor(73, 146, 255, 0));
  p.fillRect(r, glow);
}

// The sound-wave mark of the logo and the splash.
void waves(QPainter& p, const QPointF& c, qreal size, const QColor& colour) {
  // The stroke is a ninth of the mark's size but never under 1 px, so tiny renderings still show
  // the arcs.
  p.setPen(QPen(colour, std::max<qreal>(1.0, size / 9.0), Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Three arc pairs with radii 0.22, 0.44 and 0.66 of size. For size 70 that gives about 15.4,
  // 30.8 and 46.2 px.
  for (int i = 1; i <= 3; ++i) {
    const qreal r = size * 0.22 * i;
    // Qt arc angles are in sixteenths of a degree: this arc starts at -40° and spans 80°, the
    // right side; the next starts at 140°, the left side.
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 140 * 16, 80 * 16);
  }
  p.setBrush(colour);
  p.setPen(Qt::NoPen);
  // The centre dot, 0.09 of size in radius, is drawn filled with no outline.
  p.drawEllipse(c, size * 0.09, size * 0.09);
}

void logo(QPainter& p, const QRectF& r) {
  // The mark's centre is 0.55 of the height from the left, and the text starts at 1.3 heights,
  // which keeps the mark (radius up to 0.66 × 0.7 ≈ 0.46 h) left of the text.
  waves(p, QPointF(r.left() + r.height() * 0.55, r.center().y()), r.height() * 0.7, blue());
  QFont f(QStringLiteral("Sans"));
  f.setPixelSize(static_cast<int>(r.height() * 0.55));
  f.setBold(true);
  p.setFont(f);
  p.setPen(grayIdleColor());
  p.drawText(r.adjusted(r.height() * 1.3, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Jk"));
}

void splash(QPainter& p, const QRectF& r) {
  backdrop(p, r, true);
  // The mark sits at 42% of the height; the title starts at 58% and the subtitle 38 px below it.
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
  // Bars span from 45% to 90% of the half-side, leaving an empty centre.
  const qreal outer = std::min(r.width(), r.height()) / 2.0;
  // Each lead bar holds for ten frames, so 120 frames (0..119) make one full turn; frame 37 gives
  // lead 3.
  const int lead = (frame / 10) % 12;
  for (int i = 0; i < 12; ++i) {
    // The age counts how many steps behind the lead bar this bar is: with lead 3, bar 3 has age 0,
    // bar 2 age 1, bar 4 age 11.
    const int age = (lead - i + 12) % 12;
    QColor colour = grayIdleColor();
    // Alpha fades by 1/8 per step and is floored at 0.15: age 0 → 1.0, age 1 → 0.875, age 6 →
    // 0.25, age 7 and older → 0.15.
    colour.setAlphaF(static_cast<float>(std::max(0.15, 1.0 - age / 8.0)));
    p.setPen(QPen(colour, std::max<qreal>(1.0, outer / 5.0), Qt::SolidLine, Qt::RoundCap));
    // Bar 0 points straight up because the y term is -cos, and screen y grows downward; the bars
    // step clockwise by 30°.
    const qreal a = i * M_PI / 6.0;
    p.drawLine(c + QPointF(std::sin(a), -std::cos(a)) * outer * 0.45, c + QPointF(std::sin(a), -std::cos(a)) * outer * 0.9);
  }
}

enum class State { idle, pushed, disabled, off, selected };

// The single mapping from State to colour, shared by gear, sweetSpot, pill and presetDial. Idle
// falls through to the grey.
QColor stateColour(State s) {
  switch (s) {
    case State::pushed: return blueSelectedColor();
    case State::disabled: return blueDisabledColor();
    case State::off: return grayDarkColor();
    case State::selected: return blueSelectedColor();
    case State::idle: break;
  }
  return grayIdleColor();
}

void gear(QPainter& p, const QRectF& r, State s) {
  const QPointF c = r.center();
  const qreal radius = std::min(r.width(), r.height()) * 0.26;
  QPainterPath path;
  // Sixteen vertices alternate between the full radius and 78% of it, which gives eight teeth.
  for (int i = 0; i < 16; ++i) {
    const qreal a = i * M_PI / 8.0;
    const qreal rr = (i % 2 == 0) ? radius : radius * 0.78;
    const QPointF pt = c + QPointF(std::cos(a), std::sin(a)) * rr;
    i == 0 ? path.moveTo(pt) : path.lineTo(pt);
  }
  path.closeSubpath();
  // The hub circle is added to the same path, and with the odd-even fill rule it is left as a hole
  // instead of being filled.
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
  // Only the pushed state gets a translucent blue fill; every other state draws an outline only.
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
    // Two arcs of radius 0.3 and 0.4 of the width, each spanning 60° around 0° (the right side).
    const qreal rr = r.width() * (0.2 + 0.1 * i);
    p.drawArc(QRectF(r.center().x() - rr, r.center().y() - rr, 2 * rr, 2 * rr), -30 * 16, 60 * 16);
  }
  p.setBrush(colour);
  p.setPen(Qt::NoPen);
  p.drawEllipse(body.center(), 2.5, 2.5);
}

// The status-bar item: white headphones on a blue disc, which reads on a
// light and on a dark bar alike. The variant for a dark bar ("_black") gets a
// light rim, the one for a light bar a dark rim.
void statusIcon(QPainter& p, const QRectF& r, bool forDarkBar) {
  const qreal side = std::min(r.width(), r.height());
  // The disc is inset by half a pixel and is 1 px smaller than the side, so the rim stroke stays
  // within the target rect.
  const QRectF disc(r.center().x() - side / 2 + 0.5, r.center().y() - side / 2 + 0.5, side - 1, side - 1);
  p.setPen(QPen(forDarkBar ? grayIdleColor() : backgroundColor(), std::max<qreal>(1.0, side / 18.0)));
  p.setBrush(blue());
  p.drawEllipse(disc);
  const QPointF c = disc.center();
  const qreal k = side * 0.27;  // half the headband's width
  p.setPen(QPen(Qt::white, std::max<qreal>(1.2, side * 0.09), Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // A 0° to 180° arc is the upper half circle, the headband; its box is raised by 0.05 k so the
  // band's ends meet the cups.
  p.drawArc(QRectF(c.x() - k, c.y() - k * 0.95, 2 * k, 2 * k), 0, 180 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const qreal cupW = side * 0.17, cupH = side * 0.30;
  // The two cups are centred on the headband's ends at ±k and start just above the centre line.
  p.drawRoundedRect(QRectF(c.x() - k - cupW / 2, c.y() - cupH * 0.05, cupW, cupH), cupW / 3, cupW / 3);
  p.drawRoundedRect(QRectF(c.x() + k - cupW / 2, c.y() - cupH * 0.05, cupW, cupH), cupW / 3, cupW / 3);
}

// This accepts only the exact stem followed by one of four state words. "settings_camera_btn_idle"
// and "settings_selected" both answer false here, so they are left to drawControl.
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

// The state word at the end of a picture name ("_idle", "-active", ...).
bool stateOf(const QString& name, QString& stem, State& s) {
  static const struct {
    const char* suffix;
    State state;
  } kWords[] = {{"_idle", State::idle},         {"_pushed", State::pushed},   {"_disabled", State::disabled},
                {"_off", State::off},           {"_selected", State::selected}, {"_active", State::selected},
                {"-inactive", State::idle},     {"-active", State::selected}, {"-pushed", State::pushed}};
  // The first suffix in table order that matches wins. "camera_monitor_active" gives stem
  // "camera_monitor" and State::selected.
  for (const auto& w : kWords) {
    if (name.endsWith(QLatin1String(w.suffix))) {
      stem = name.left(name.size() - static_cast<qsizetype>(qstrlen(w.suffix)));
      s = w.state;
      return true;
    }
  }
  // With no state word the whole name is the stem and the state is idle. Callers test name != stem
  // to tell this case apart.
  stem = name;
  s = State::idle;
  return false;
}

// A rounded button with a caption, coloured by its state.
void pill(QPainter& p, const QRectF& r, State s, const QString& caption) {
  const QRectF box = r.adjusted(1, 1, -1, -1);
  // The corner radius is half the height, capped at 8 px. The font is 45% of the height, clamped
  // to 8..13 px and truncated: a 24 px rect (22 px box) gives 9 px.
  const qreal radius = std::min(box.height() / 2, 8.0);
  const bool filled = s == State::selected || s == State::pushed;
  p.setPen(QPen(s == State::idle ? blueGrayColor() : stateColour(s), 1.0));
  // Pushed and selected are filled with different blues; the other states get a translucent black
  // fill.
  p.setBrush(filled ? (s == State::pushed ? buttontrackingColor() : blueSelectedColor()) : QColor(0, 0, 0, 90));
  p.drawRoundedRect(box, radius, radius);
  QFont f(QStringLiteral("Sans"));
  f.setPixelSize(static_cast<int>(std::clamp(box.height() * 0.45, 8.0, 13.0)));
  p.setFont(f);
  // Selected buttons get black text on their blue fill. Idle ones get the light grey; the rest use
  // their state colour.
  p.setPen(s == State::selected ? QColor(Qt::black) : (s == State::idle ? grayIdleColor() : stateColour(s)));
  p.drawText(box, Qt::AlignCenter, caption);
}

void cameraGlyph(QPainter& p, const QRectF& r, const QColor& colour) {
  const QRectF body(r.left() + r.width() * 0.15, r.top() + r.height() * 0.3, r.width() * 0.5, r.height() * 0.4);
  p.setPen(QPen(colour, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(body, 3, 3);
  QPolygonF lens;
  // The lens is a triangle from the body's right edge out to 12% inside the rect's right edge.
  lens << QPointF(body.right(), body.center().y()) << QPointF(r.right() - r.width() * 0.12, body.top())
       << QPointF(r.right() - r.width() * 0.12, body.bottom());
  p.drawPolygon(lens);
}

// The listening-mode dial: three marks on a ring; the animation frames turn
// a highlight once round.
void presetDial(QPainter& p, const QRectF& r, State s, int frame) {
  // 22 px of height are kept out of the ring's size. The ring sits 2 px below bottom - side, so at
  // least 24 px above it stay free.
  const qreal side = std::min(r.width(), r.height() - 22.0);
  const QRectF ring(r.center().x() - side / 2 + 6, r.bottom() - side + 2, side - 12, side - 12);
  const QColor colour = s == State::idle ? blue() : stateColour(s);
  p.setPen(QPen(colour, 2.0));
  p.setBrush(QColor(0, 0, 0, 70));
  p.drawEllipse(ring);
  // A negative frame means a static dial. Otherwise the highlight starts at 90° (top) and moves
  // 18° per frame: frame 12 starts at -126°. Twenty frames make one turn.
  if (frame >= 0) {
    p.setPen(QPen(grayIdleColor(), 3.0, Qt::SolidLine, Qt::RoundCap));
    // A negative span draws the 60° highlight clockwise from its start.
    p.drawArc(ring, (90 - frame * 18) * 16, -60 * 16);
  }
}

// Pictures of the remaining controls, by stem.
// With no painter it only answers whether the name is one of them.
bool drawControl(QPainter* painter, const QString& name, const QRectF& r) {
  QString stem;
  State s = State::idle;
  // Its result is not used: the regex and exact-name branches below look at the full name, and the
  // other branches compare the stem.
  stateOf(name, stem, s);
  // Animation frames take exactly five digits: "presetspng_00012" matches, "presetspng_12" does
  // not.
  static const QRegularExpression frameName(QStringLiteral("^(presetspng|upmixpng)_(\\d{5})$"));
  if (const auto m = frameName.match(name); m.hasMatch()) {
    // Every branch returns true before painting when the painter is null. This lets has() reuse
    // the same matching without drawing.
    if (!painter) return true;
    presetDial(*painter, r, State::idle, m.captured(2).toInt());
    return true;
  }
  // "presets" and "upmix" alone, or with a state word, draw the still dial.
  if (stem == QLatin1String("presets") || stem == QLatin1String("upmix")) {
    if (!painter) return true;
    presetDial(*painter, r, s, -1);
    return true;
  }
  // The name != stem check requires a state word, so the bare "camera_monitor" falls to the panel
  // branch below.
  if (stem == QLatin1String("camera_monitor") && name != stem) {
    // The preview toggle: "_active" on, "_idle" off, "_off" unavailable.
    if (!painter) return true;
    cameraGlyph(*painter, r, s == State::selected ? blue() : (s == State::idle ? grayIdleColor() : grayDarkColor()));
    return true;
  }
  if (name == QLatin1String("camera_monitor") || name == QLatin1String("camera_monitorNO") ||
      name == QLatin1String("camera_monitor_buttons_bg")) {
    if (!painter) return true;
    QPainter& p = *painter;
    p.setPen(QPen(blueDisabledColor(), 1.0));
    p.setBrush(QColor(0, 0, 0, 160));
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    if (name == QLatin1String("camera_monitorNO")) {
      cameraGlyph(p, QRectF(r.center().x() - 20, r.center().y() - 30, 40, 40), grayDarkColor());
      p.setPen(blueGrayColor());
      p.drawText(r.adjusted(0, r.height() / 2, 0, 0), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("No Camera"));
    }
    return true;
  }
  // Each stem here becomes a captioned pill, but only when a state word follows it: "yes_pushed"
  // draws a pushed "Yes" pill, while "yes" alone is not a picture.
  static const struct {
    const char* stem;
    const char* caption;
  } kCaptions[] = {{"settings_camera_btn", "Camera"},
                   {"settings_jktracker_btn", "Jk Tracker"},
                   {"camera_monitor_buttons_lowlight", "Low light"},
                   {"camera_monitor_buttons_reset", "Reset"},
                   {"settings_questionmark", "?"},
                   {"cm", "cm"},
                   {"in", "in"},
                   {"yes", "Yes"},
                   {"no", "No"},
                   {"next_message", "Next"},
                   {"headphones_message_button", "Got it"}};
  for (const auto& c : kCaptions) {
    if (stem == QLatin1String(c.stem) && name != stem) {
      if (painter) pill(*painter, r, s, QString::fromLatin1(c.caption));
      return true;
    }
  }
  // Only with a state word. Pushed turns the triangle blue; all other states draw it blue-grey.
  if (stem == QLatin1String("dropdown") && name != stem) {
    if (!painter) return true;
    QPainter& p = *painter;
    QPolygonF triangle;
    const QPointF c = r.center();
    const qreal k = std::min(r.width(), r.height()) * 0.25;
    triangle << c + QPointF(-k, -k / 2) << c + QPointF(k, -k / 2) << c + QPointF(0, k * 0.7);
    p.setPen(Qt::NoPen);
    p.setBrush(s == State::pushed ? blueSelectedColor() : blueGrayColor());
    p.drawPolygon(triangle);
    return true;
  }
  // These two names are exact, with no state word. Both use the same k = 30% of the shorter side.
  if (name == QLatin1String("headphones_message") || name == QLatin1String("camera_message")) {
    if (!painter) return true;
    QPainter& p = *painter;
    const bool headphones = name == QLatin1String("headphones_message");
    const QPointF c = r.center();
    const qreal k = std::min(r.width(), r.height()) * 0.3;
    p.setPen(QPen(blue(), std::max<qreal>(2.0, k / 8)));
    p.setBrush(Qt::NoBrush);
    if (headphones) {
      p.drawArc(QRectF(c.x() - k, c.y() - k, 2 * k, 2 * k), 0, 180 * 16);
      p.setBrush(blue());
      p.drawRoundedRect(QRectF(c.x() - k - k * 0.15, c.y() - k * 0.1, k * 0.4, k * 0.8), 4, 4);
      p.drawRoundedRect(QRectF(c.x() + k - k * 0.25, c.y() - k * 0.1, k * 0.4, k * 0.8), 4, 4);
    } else {
      cameraGlyph(p, QRectF(c.x() - k, c.y() - k, 2 * k, 2 * k), blue());
    }
    return true;
  }
  return false;
}

int splashFrame(const QString& name) {
  static const QRegularExpression re(QStringLiteral("^Splash(\\d{5})$"));
  const auto m = re.match(name);
  if (!m.hasMatch()) return -1;
  const int index = m.captured(1).toInt();
  // Only indices 0..119 count, which matches the spinner's 120-frame turn: "Splash00120" answers
  // -1.
  return index < 120 ? index : -1;
}

}  // namespace

bool has(const QString& name) {
  State s;
  // The control names are checked first through drawControl with no painter. After that come exact
  // names, the two button stems, and spinner frames.
  if (drawControl(nullptr, name, QRectF())) return true;
  return name == QLatin1String("splash_screen") || name == QLatin1String("background") ||
         name == QLatin1String("background_disabled") || name == QLatin1String("logo") ||
         name == QLatin1String("imu_icon_connected") || name == QLatin1String("imu_icon_not_connected") ||
         name == QLatin1String("Jk_22px_white") || name == QLatin1String("Jk_22px_black") ||
         buttonState(name, QStringLiteral("settings"), s) || buttonState(name, QStringLiteral("sweetspot"), s) ||
         splashFrame(name) >= 0;
}

bool draw(QPainter& p, const QString& name, const QRectF& r) {
  // Unknown names return before save(), so a false result leaves the painter untouched.
  if (!has(name)) return false;
  // save() and restore() surround every routine, so their pen, brush, font and antialiasing
  // changes do not leak to the caller.
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  State s = State::idle;
  if (name == QLatin1String("splash_screen")) splash(p, r);
  else if (name == QLatin1String("background")) backdrop(p, r, true);
  else if (name == QLatin1String("background_disabled")) backdrop(p, r, false);
  else if (name == QLatin1String("logo")) logo(p, r);
  else if (name == QLatin1String("imu_icon_connected")) trackerIcon(p, r, true);
  else if (name == QLatin1String("imu_icon_not_connected")) trackerIcon(p, r, false);
  else if (name == QLatin1String("Jk_22px_white")) statusIcon(p, r, false);
  else if (name == QLatin1String("Jk_22px_black")) statusIcon(p, r, true);
  else if (buttonState(name, QStringLiteral("settings"), s)) gear(p, r, s);
  else if (buttonState(name, QStringLiteral("sweetspot"), s)) sweetSpot(p, r, s);
  else if (splashFrame(name) >= 0) spinner(p, r, splashFrame(name));
  else drawControl(&p, name, r);
  p.restore();
  return true;
}

}  // namespace drawnart
