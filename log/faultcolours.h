#pragma once

#include <QColor>

class QPalette;

// Backgrounds of rows whose Modbus frame is at fault (RowFault): a hue blended into the
// palette's Base, as strongly as the palette's Text still reads on it, so that the rows suit
// light and dark palettes alike.
namespace faultcolours {

// Invalid without a fault. A broken frame (bad CRC, MBAP length) wins over an exception:
// what a broken frame reports is not to be trusted.
QColor background(const QPalette &palette, unsigned faults);

// The contrast ratio of two colours by their relative luminance, 1 to 21; text reads well
// from 4.5 on.
double contrast(const QColor &a, const QColor &b);

} // namespace faultcolours
