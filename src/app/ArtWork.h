// The application's own pictures, drawn in code: the splash screen and its
// spinner frames ("Splash00000" .. "Splash00119"), the backgrounds, the logo,
// the tracker icons, the status-bar icons ("Jk_22px_white", "Jk_22px_black")
// and the settings and sweet-spot buttons. CustomImages asks here before it
// falls back on its captioned stand-ins.
//
// Thread contract: main thread only (painting).
#pragma once

#include <QRectF>
#include <QString>

class QPainter;

namespace drawnart {

// True when the name is one of the drawn pictures.
bool has(const QString& name);

// Draws the picture into target; false (nothing drawn) for another name.
bool draw(QPainter& painter, const QString& name, const QRectF& target);

}  // namespace drawnart
