/*
 * Turns the model's UTC times into local QDateTime values and formats them as zero-padded 24-hour
 * clock times or row times.
 */
#include "ui/common/time_format.h"

namespace halvern {

QDateTime localTime(UtcTime time)
{
    // Integer division turns microseconds into milliseconds, dropping the rest; e.g. 1500 becomes
    // 1.
    return QDateTime::fromMSecsSinceEpoch(time.microsSinceEpoch / 1000);
}

QString formatClockTime(const QDateTime &localTime)
{
    const QTime time = localTime.time();
    const QLatin1Char zero('0');
    return QStringLiteral("%1:%2").arg(time.hour(), 2, 10, zero).arg(time.minute(), 2, 10, zero);
}

QString formatRowTime(const QDateTime &time, const QDateTime &now)
{
    if (time.date() == now.date())
        return time.toString(QStringLiteral("HH:mm"));
    return time.toString(QStringLiteral("dd.MM"));
}

} // namespace halvern
