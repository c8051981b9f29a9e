// Pictures of what lies underneath a child view, for the views that show the
// main view blurred behind them (the settings panel, the first-run message).
//
// The picture is rendered, not read back from the screen: the parent's own
// drawing without its children, then each visible sibling stacked below the
// view, each with its own children. Nothing is hidden or shown to take it, so
// no other view (the OpenGL head view above all) is disturbed by it.
//
// Thread contract: main thread only (it renders widgets).
#pragma once

#include <QImage>
#include <QRect>

class QWidget;

// What lies under `area` (in the parent's coordinates) below `view` in its
// parent's stacking order; a null image without a parent.
QImage RenderUnderneath(QWidget* view, const QRect& area);

// A blur close to a Gaussian of about `radius` pixels (three box passes each
// way), in place.
void GaussianBlur(QImage& image, int radius);
