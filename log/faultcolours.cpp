/*
 * Gives rows their background by mixing a hue for the fault or exchange status into the palette's
 * Base. Both public lookups end in tinted(), which weakens the hue until the Text colour reads
 * well enough on it. An invalid colour stands for no background.
 */
#include "faultcolours.h"

#include "packetrow.h"

#include <QPalette>

#include <algorithm>
#include <cmath>

namespace {

// Undoes the sRGB curve of a channel from 0 to 1; near black that curve is a straight line, hence
// the two branches.
double linear(double channel)
{
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &c)
{
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

QColor blend(const QColor &base, const QColor &hue, double strength)
{
    // White with the red below at strength 0.30 gives 249, 192, 192.
    auto mix = [strength](int a, int b) { return int(std::lround(a + (b - a) * strength)); };
    return QColor(mix(base.red(), hue.red()), mix(base.green(), hue.green()),
                  mix(base.blue(), hue.blue()));
}

} // namespace

namespace faultcolours {

// The order of the colours does not matter. Black and white give 1.05 / 0.05 = 21, equal colours
// 1.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

const QColor red(235, 45, 45);
const QColor violet(165, 70, 230);
const QColor amber(245, 165, 0);

QColor tinted(const QPalette &palette, const QColor &hue)
{
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    // A dark base needs more of the hue to show it. A palette that reads poorly already is
    // not asked for more than it has.
    double strength = base.lightnessF() < 0.5 ? 0.45 : 0.30;
    // If text on the plain base has only 3.2, then 3.2 is the goal, not 4.5.
    const double wanted = std::min(4.5, contrast(text, base));
    QColor shown = blend(base, hue, strength);
    // The floor of about 0.1 wins over the contrast, so some of the hue stays visible.
    while (strength > 0.1 && contrast(text, shown) < wanted) {
        strength -= 0.05;
        shown = blend(base, hue, strength);
    }
    return shown;
}

} // namespace

QColor background(const QPalette &palette, unsigned faults)
{
    if (faults & BadCrcFault)
        return tinted(palette, red);
    if (faults & MbapLengthFault)
        return tinted(palette, violet);
    if (faults & ModbusExceptionFault)
        return tinted(palette, amber);
    return QColor();
}

QColor exchangeBackground(const QPalette &palette, ExchangeStatus status)
{
    // Without a default label, a compiler that warns of unhandled enumerators points here when a
    // status is added.
    switch (status) {
    case ExchangeStatus::Exception:
        return background(palette, ModbusExceptionFault);
    case ExchangeStatus::BadCrc:
        return background(palette, BadCrcFault);
    case ExchangeStatus::Malformed:
        return background(palette, MbapLengthFault);
    case ExchangeStatus::NoLineResponse:
    case ExchangeStatus::NotForwarded:
    case ExchangeStatus::NoTcpResponse:
        return tinted(palette, QColor(40, 120, 240)); // blue: a part never came
    case ExchangeStatus::Mismatch:
        return tinted(palette, QColor(225, 60, 160)); // pink
    case ExchangeStatus::Unmatched:
        return tinted(palette, QColor(128, 128, 128)); // grey
    case ExchangeStatus::Ok:
        break;
    }
    return QColor();
}

} // namespace faultcolours
