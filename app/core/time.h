#pragma once

#include <QString>
#include <QStringView>

#include <compare>
#include <optional>

namespace halvern {

// An instant in UTC with microsecond precision (QDateTime keeps only milliseconds).
struct UtcTime {
    qint64 microsSinceEpoch = 0;

    static UtcTime now();
    auto operator<=>(const UtcTime &) const = default;
};

// ISO 8601: a date, optionally a time ("T" or a space), a fraction of a second
// and a zone ("Z" or an offset). Without a zone the text is local time.
// Gives none for anything that is not a valid date and time.
std::optional<UtcTime> parseIso8601(QStringView text);

// "2026-12-15T08:22:01.123Z", with six fraction digits when the microseconds
// within the millisecond are not zero.
QString formatIso8601(UtcTime time);

} // namespace halvern
