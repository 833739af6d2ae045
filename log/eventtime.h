#pragma once

#include <QString>

// A point in time as a user types it for --since and --until, in ms since 1970:
//   "yyyy-MM-dd hh:mm[:ss[.zzz]]", "yyyy-MM-ddThh:mm[:ss[.zzz]]", "dd.MM.yyyy hh:mm[:ss[.zzz]]"
//   in local time, or with "Z" or an offset ("2026-12-21T10:00:00+03:00");
//   "yyyy-MM-dd" and "dd.MM.yyyy", the start of that day in local time;
//   "@" and seconds since 1970, with up to three decimals ("@1797847200.250"), as
//   zvb-dump -t epoch writes them.
bool parseEventTime(const QString &text, qint64 &msecs);

// The forms above, for a message that says what would have been read.
QString eventTimeForms();
