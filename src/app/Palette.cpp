/*
 * Defines the palette's colour functions. The nine fixed colours are built from 0..255 components
 * through one helper that fixes alpha at 255, and the two greys are built from fractions of full
 * scale, so every function returns a new opaque QColor.
 */
#include "Palette.h"

namespace additionalColors {

namespace {
QColor rgb255(int r, int g, int b) { return QColor::fromRgb(r, g, b, 255); }
}  // namespace

QColor popupBackgroundColor() { return rgb255(10, 18, 23); }
QColor buttontrackingColor() { return rgb255(38, 38, 38); }
QColor trackingColor() { return rgb255(73, 146, 255); }
QColor blueSelectedColor() { return rgb255(0, 163, 235); }
QColor grayIdleColor() { return rgb255(239, 239, 239); }
QColor blueGrayColor() { return rgb255(166, 171, 173); }
QColor grayDarkColor() { return rgb255(131, 131, 131); }
QColor blueDisabledColor() { return rgb255(70, 115, 135); }
QColor backgroundColor() { return rgb255(13, 32, 41); }

QColor grayColor() { return QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f); }
QColor lightGrayColor() { return QColor::fromRgbF(2.0f / 3.0f, 2.0f / 3.0f, 2.0f / 3.0f, 1.0f); }

}  // namespace additionalColors
