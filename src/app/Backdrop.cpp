#include "Backdrop.h"

#include <QOpenGLWidget>
#include <QPainter>
#include <QWidget>

#include "SceneKitView.h"

#include <algorithm>
#include <vector>

QImage RenderUnderneath(QWidget* view, const QRect& area) {
  QWidget* parent = view != nullptr ? view->parentWidget() : nullptr;
  if (parent == nullptr || area.isEmpty()) return QImage();
  QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // The parent's own picture; its window background only when it fills one.
  const QWidget::RenderFlags parentFlags =
      parent->autoFillBackground() ? QWidget::RenderFlags(QWidget::DrawWindowBackground) : QWidget::RenderFlags();
  parent->render(&painter, QPoint(), QRegion(area), parentFlags);
  for (QObject* child : parent->children()) {
    if (child == view) break;  // siblings above the view do not lie under it
    auto* sibling = qobject_cast<QWidget*>(child);
    if (sibling == nullptr || !sibling->isVisible() || sibling->isWindow()) continue;
    const QRect overlap = sibling->geometry().intersected(area);
    if (overlap.isEmpty()) continue;
    // The head view gives the frame it drew last; asking an OpenGL view to
    // render again through a painter disturbs its own drawing.
    if (auto* head = qobject_cast<SceneKitView*>(sibling)) {
      painter.drawImage(QRectF(sibling->geometry().translated(-area.topLeft())), head->lastFrame());
      continue;
    }
    if (qobject_cast<QOpenGLWidget*>(sibling) != nullptr) continue;
    // Transparent controls (buttons drawn from pictures) must not get the
    // palette's window colour behind them.
    QWidget::RenderFlags flags = QWidget::DrawChildren;
    if (sibling->autoFillBackground()) flags |= QWidget::DrawWindowBackground;
    sibling->render(&painter, overlap.topLeft() - area.topLeft(), QRegion(overlap.translated(-sibling->pos())), flags);
  }
  return image;
}

namespace {

// One box pass along rows (horizontal) or columns over premultiplied pixels.
void boxPass(QImage& img, int radius, bool horizontal) {
  const int w = img.width(), h = img.height();
  const int lines = horizontal ? h : w, len = horizontal ? w : h;
  const qsizetype stride = img.bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb));
  QRgb* bits = reinterpret_cast<QRgb*>(img.bits());
  std::vector<QRgb> line(static_cast<size_t>(len));
  const long n = 2L * radius + 1;
  for (int l = 0; l < lines; ++l) {
    QRgb* first = horizontal ? bits + static_cast<qsizetype>(l) * stride : bits + l;
    const qsizetype step = horizontal ? 1 : stride;
    for (int i = 0; i < len; ++i) line[static_cast<size_t>(i)] = first[static_cast<qsizetype>(i) * step];
    long sum[4] = {0, 0, 0, 0};
    auto add = [&](int i, long sign) {
      const QRgb c = line[static_cast<size_t>(std::clamp(i, 0, len - 1))];
      sum[0] += sign * qRed(c);
      sum[1] += sign * qGreen(c);
      sum[2] += sign * qBlue(c);
      sum[3] += sign * qAlpha(c);
    };
    for (int i = -radius; i <= radius; ++i) add(i, 1);
    for (int i = 0; i < len; ++i) {
      first[static_cast<qsizetype>(i) * step] =
          qRgba(static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n),
                static_cast<int>(sum[3] / n));
      add(i + radius + 1, 1);
      add(i - radius, -1);
    }
  }
}

}  // namespace

void GaussianBlur(QImage& image, int radius) {
  if (image.isNull() || radius <= 0) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int pass = 0; pass < 3; ++pass) {
    boxPass(image, radius, true);
    boxPass(image, radius, false);
  }
}
