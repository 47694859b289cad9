#pragma once

#include "core/time.h"

#include <QDateTime>
#include <QString>

namespace halvern {

// A UTC time from the model in the user's local time.
QDateTime localTime(UtcTime time);

// "09:05": hour and minute of a local time, 24-hour clock, two digits each.
QString formatClockTime(const QDateTime &localTime);

// A row's time, given in local time: the clock time for today, else day and month.
QString formatRowTime(const QDateTime &time, const QDateTime &now);

} // namespace halvern
