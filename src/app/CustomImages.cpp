/*
 * Turns a resource name into a picture: a PNG from the Qt resources or the program's Resources
 * folder, else drawnart's drawing, else a rounded box tinted by the state words in the name and
 * captioned with it. Loaded pixmaps and failed lookups are cached in function statics for the life
 * of the process, so each name touches the file system at most once.
 */
#include "CustomImages.h"

#include <algorithm>

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include "ArtWork.h"
#include "Palette.h"

namespace CustomImages {

namespace {

enum class Look { plain, idle, pushed, dim, selected, backdrop };

// The first match wins, so narrower words come first: "x_notchecked" stops at idle before
// "checked" is tried, "x-inactive" never reaches "active", and a background name stays a backdrop
// even when it says disabled.
Look lookOf(const QString& name) {
  const QString n = name.toLower();
  if (n.contains("background") || n.contains("splash_screen")) return Look::backdrop;
  if (n.contains("disabled") || n.endsWith("_off") || n.contains("_off_") || n.contains("not_connected")) return Look::dim;
  if (n.contains("pushed")) return Look::pushed;
  if (n.contains("notchecked") || n.contains("inactive") || n.contains("idle")) return Look::idle;
  if (n.contains("checked") || n.contains("active") || n.contains("selected") || n.contains("connected")) {
    return Look::selected;
  }
  return Look::plain;
}

// Strips at most one trailing state word and turns underscores into spaces: "settings_idle" gives
// "settings".
QString captionOf(const QString& name) {
  static const char* const kStateWords[] = {"_idle", "_pushed", "_disabled", "_off", "_selected", "-inactive",
                                            "-active", "-pushed", "_notchecked", "_checked"};
  QString c = name;
  for (const char* w : kStateWords) {
    if (c.endsWith(QLatin1String(w))) {
      c.chop(static_cast<qsizetype>(qstrlen(w)));
      break;
    }
  }
  c.replace('_', ' ');
  return c;
}

// A file that exists but does not load falls through to the next candidate. A name that finds
// nothing is recorded as missing, so artwork added later is not seen until the program restarts.
const QPixmap* artwork(const QString& name) {
  static QHash<QString, QPixmap> cache;
  static QHash<QString, bool> missing;
  if (name.isEmpty()) return nullptr;
  if (auto it = cache.constFind(name); it != cache.constEnd()) return &*it;
  if (missing.contains(name)) return nullptr;
  const QString candidates[] = {QStringLiteral(":/images/%1.png").arg(name),
                                QCoreApplication::applicationDirPath() + QStringLiteral("/Resources/%1.png").arg(name)};
  for (const QString& path : candidates) {
    if (!QFile::exists(path)) continue;
    QPixmap pm(path);
    if (!pm.isNull()) return &*cache.insert(name, pm);
  }
  missing.insert(name, true);
  return nullptr;
}

void drawStandIn(QPainter& p, const QString& name, const QRectF& r) {
  using namespace additionalColors;
  QColor fill, border, text;
  switch (lookOf(name)) {
    case Look::backdrop:
      p.fillRect(r, name.contains("disabled") ? popupBackgroundColor() : backgroundColor());
      return;
    case Look::idle: fill = Qt::black; border = blueGrayColor(); text = blueGrayColor(); break;
    case Look::pushed: fill = buttontrackingColor(); border = grayIdleColor(); text = grayIdleColor(); break;
    case Look::dim: fill = popupBackgroundColor(); border = blueDisabledColor(); text = blueDisabledColor(); break;
    case Look::selected: fill = blueSelectedColor(); border = blueSelectedColor(); text = Qt::black; break;
    case Look::plain: fill = QColor(0, 0, 0, 0); border = blueGrayColor(); text = blueGrayColor(); break;
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF box = r.adjusted(0.5, 0.5, -0.5, -0.5);
  // At most 4 points and a quarter of either side: a 14 by 14 target gives a 13 by 13 box and a
  // radius of 3.25.
  const qreal radius = std::min({4.0, box.width() / 4.0, box.height() / 4.0});
  p.setPen(QPen(border, 1.0));
  p.setBrush(fill);
  p.drawRoundedRect(box, radius, radius);
  // Small boxes get no caption. Text is 40% of the height, clamped to 7..13 pixels: 20 points high
  // gives 8.
  if (r.height() >= 14.0 && r.width() >= 24.0) {
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(std::clamp(static_cast<int>(r.height() * 0.4), 7, 13));
    p.setFont(f);
    p.setPen(text);
    p.drawText(box.adjusted(2, 0, -2, 0), Qt::AlignCenter | Qt::TextWordWrap, captionOf(name));
  }
  p.restore();
}

}  // namespace

bool hasArtwork(const QString& name) { return artwork(name) != nullptr || drawnart::has(name); }

QSize naturalSize(const QString& name, QSize fallback) {
  // Pixel size over the device pixel ratio: 64 by 32 at ratio 2 gives 32 by 16.
  if (const QPixmap* pm = artwork(name)) return (QSizeF(pm->size()) / pm->devicePixelRatio()).toSize();
  return fallback;
}

void draw(QPainter& painter, const QString& name, const QRectF& target) {
  if (name.isEmpty() || target.isEmpty()) return;
  if (const QPixmap* pm = artwork(name)) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawPixmap(target, *pm, QRectF(pm->rect()));
    painter.restore();
    return;
  }
  if (drawnart::draw(painter, name, target)) return;
  drawStandIn(painter, name, target);
}

QPixmap pixmap(const QString& name, QSize size) {
  // A zero side would make a null pixmap. The target keeps the requested size, which draw treats
  // as empty, so the pixmap stays transparent.
  QPixmap pm(size.expandedTo(QSize(1, 1)));
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  draw(p, name, QRectF(QPointF(0, 0), QSizeF(size)));
  return pm;
}

}  // namespace CustomImages
