// The application's colour palette: a dark interface with blue accents.
// Every colour is opaque; components are 0..255.
//
// Thread contract: plain value functions, callable from any thread.
#pragma once

#include <QColor>

namespace additionalColors {

QColor popupBackgroundColor();  // 10, 18, 23
QColor buttontrackingColor();   // 38, 38, 38: row under the pointer in a drop-down list
QColor trackingColor();         // 73, 146, 255: the head while tracking is trusted
QColor blueSelectedColor();     // 0, 163, 235
QColor grayIdleColor();         // 239, 239, 239
QColor blueGrayColor();         // 166, 171, 173
QColor grayDarkColor();         // 131, 131, 131
QColor blueDisabledColor();     // 70, 115, 135: a control that is off
QColor backgroundColor();       // 13, 32, 41

// The platform's named greys the controls also use.
QColor grayColor();       // 50 % white
QColor lightGrayColor();  // 2/3 white

}  // namespace additionalColors
