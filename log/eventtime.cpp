/*
 * Reads a typed point in time by trying one notation after another: "@" and seconds, local date
 * and time, a bare date, then ISO text with a zone. The first that fits the whole text wins, and
 * msecs is written only on success.
 */
#include "eventtime.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>

bool parseEventTime(const QString &text, qint64 &msecs)
{
    if (text.startsWith(QLatin1Char('@'))) {
        static const QRegularExpression seconds(QStringLiteral("^@(\\d{1,12})(?:\\.(\\d{1,3}))?$"));
        const QRegularExpressionMatch match = seconds.match(text);
        if (!match.hasMatch())
            return false;
        const QString fraction = match.captured(2);
        // The fraction is padded to three digits: "@5.25" gives "25", then "2500", cut to "250",
        // so 5 * 1000 + 250 = 5250. A missing fraction counts as zero.
        msecs = match.captured(1).toLongLong() * 1000
                + (fraction + QStringLiteral("00")).left(3).toLongLong();
        return true;
    }
    static const char *const formats[] = {
        "yyyy-MM-dd hh:mm:ss.zzz", "yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd hh:mm",
        "yyyy-MM-ddThh:mm:ss.zzz", "yyyy-MM-ddThh:mm:ss", "yyyy-MM-ddThh:mm",
        "dd.MM.yyyy hh:mm:ss.zzz", "dd.MM.yyyy hh:mm:ss", "dd.MM.yyyy hh:mm",
    };
    for (const char *format : formats) {
        const QDateTime time = QDateTime::fromString(text, QLatin1String(format));
        if (time.isValid()) {
            msecs = time.toMSecsSinceEpoch();
            return true;
        }
    }
    for (const char *format : {"yyyy-MM-dd", "dd.MM.yyyy"}) {
        const QDate day = QDate::fromString(text, QLatin1String(format));
        if (day.isValid()) {
            // Where a clock change skips midnight, this is the first moment that day has, not
            // 00:00.
            msecs = day.startOfDay().toMSecsSinceEpoch();
            return true;
        }
    }
    // With a zone of its own: "Z" or "+03:00" after the time.
    static const QRegularExpression zoned(QStringLiteral("(?:Z|[+-]\\d{2}:?\\d{2})$"));
    // The ISO reading also takes text without a zone, so the suffix is required first.
    if (zoned.match(text).hasMatch()) {
        const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (time.isValid()) {
            msecs = time.toMSecsSinceEpoch();
            return true;
        }
    }
    return false;
}

QString eventTimeForms()
{
    return QStringLiteral("yyyy-MM-dd hh:mm:ss[.zzz], yyyy-MM-ddThh:mm:ss[.zzz] or "
                          "dd.MM.yyyy hh:mm:ss[.zzz] (seconds may be left out, Z or +hh:mm may "
                          "follow), yyyy-MM-dd, dd.MM.yyyy or @seconds");
}
