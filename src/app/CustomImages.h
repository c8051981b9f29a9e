// Pictures of the controls, found by resource name ("settings_idle",
// "presetspng_00007", ...).
//
// The artwork itself is looked up as ":/images/<name>.png" (a Qt resource
// compiled into the program) and then as "<program folder>/Resources/<name>.png".
// When neither exists a stand-in is drawn: a rounded rectangle captioned with
// the name, tinted by the state word in the name (idle, pushed, disabled, off,
// active, checked, selected ...), so every state of a control stays visible
// and distinguishable until the real artwork is dropped in.
//
// Thread contract: main thread only (pixmaps).
#pragma once

#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>

class QPainter;

namespace CustomImages {

// True when real artwork exists for the name.
bool hasArtwork(const QString& name);

// The artwork's own size in points, or `fallback` for a stand-in or no name.
QSize naturalSize(const QString& name, QSize fallback);

// Draws the picture scaled to `target` on both axes; an empty name draws nothing.
void draw(QPainter& painter, const QString& name, const QRectF& target);

// The picture at the given size (transparent for an empty name).
QPixmap pixmap(const QString& name, QSize size);

}  // namespace CustomImages
