#pragma once

#include "exchanges.h"

#include <QColor>

class QPalette;

// Backgrounds of rows whose Modbus frame is at fault (RowFault): a hue blended into the
// palette's Base, as strongly as the palette's Text still reads on it, so that the rows suit
// light and dark palettes alike.
namespace faultcolours {

// Invalid without a fault. A broken frame (bad CRC, MBAP length) wins over an exception:
// what a broken frame reports is not to be trusted.
QColor background(const QPalette &palette, unsigned faults);

// The background of an exchange with this status: an exception, a bad CRC and a malformed
// frame as the packet rows show them; the other failures (a part missing, answers that differ,
// a response without a request) in hues of their own; none for ok.
QColor exchangeBackground(const QPalette &palette, ExchangeStatus status);

// The contrast ratio of two colours by their relative luminance, 1 to 21; text reads well
// from 4.5 on.
double contrast(const QColor &a, const QColor &b);

} // namespace faultcolours
