/*
 * Parses ISO 8601 text into a UtcTime and formats a UtcTime back, both counted in microseconds
 * since the Unix epoch. Parsing walks the text with a Cursor and fills a Fields record through
 * readDate, readTime and readZone, then checks ranges and converts. With an offset, the conversion
 * is plain arithmetic on the Julian day; without one, it goes through the system time zone.
 * Formatting splits the count by floor division into a Julian day and a second of the day, so
 * instants before 1970 land on the right date.
 */
#include "core/time.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <chrono>

namespace halvern {

namespace {

constexpr qint64 microsPerSecond = 1'000'000;
constexpr qint64 secondsPerDay = 86'400;
// The Julian day number of 1970-01-01.
constexpr qint64 unixEpochJulianDay = 2'440'588;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z.
constexpr UtcTime earliestInstant{-62'135'596'800 * microsPerSecond};
constexpr UtcTime latestInstant{253'402'300'799 * microsPerSecond + 999'999};

// A small cursor over the text; every reader gives false at the first misfit.
class Cursor {
public:
    explicit Cursor(QStringView text) : m_text(text) {}

    bool atEnd() const { return m_pos >= m_text.size(); }
    QChar peek() const { return atEnd() ? QChar() : m_text[m_pos]; }
    bool take(QChar c)
    {
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }
    bool digits(int count, int &value)
    {
        // Exactly count digits are required; for example, digits(4) on "202-" fails at the '-'.
        value = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = peek();
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c.unicode() - u'0');
            ++m_pos;
        }
        return true;
    }
    bool isDigit() const { return peek() >= u'0' && peek() <= u'9'; }
    // Up to six fraction digits count; further digits are read and ignored.
    bool fraction(int &micros)
    {
        micros = 0;
        int count = 0;
        while (isDigit()) {
            if (count < 6)
                micros = micros * 10 + (peek().unicode() - u'0');
            ++count;
            ++m_pos;
        }
        for (int i = count; i < 6; ++i)
            micros *= 10;
        // A separator with no digits after it, as in "12:00:00.", fails.
        return count > 0;
    }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
};

struct Fields {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, micros = 0;
    std::optional<int> offsetMinutes; // none: local time
};

bool readDate(Cursor &c, Fields &f)
{
    if (!c.digits(4, f.year))
        return false;
    // The extended form "2024-05-01" and the basic form "20240501" both pass; a mixed "2024-0501"
    // fails at the second dash check.
    const bool extended = c.take(u'-');
    if (!c.digits(2, f.month))
        return false;
    if (extended && !c.take(u'-'))
        return false;
    return c.digits(2, f.day);
}

bool readTime(Cursor &c, Fields &f)
{
    if (!c.digits(2, f.hour))
        return false;
    const bool extended = c.take(u':');
    if (!c.digits(2, f.minute))
        return false;
    // Seconds are optional: the extended form needs a second colon and the basic form just another
    // digit, so "08:22" and "0822" both leave the second at 0.
    if (extended ? c.take(u':') : c.isDigit()) {
        if (!c.digits(2, f.second))
            return false;
        if (c.take(u'.') || c.take(u','))
            return c.fraction(f.micros);
    }
    return true;
}

bool readZone(Cursor &c, Fields &f)
{
    if (c.take(u'Z') || c.take(u'z')) {
        f.offsetMinutes = 0;
        return true;
    }
    int sign = 0;
    if (c.take(u'+'))
        sign = 1;
    else if (c.take(u'-'))
        sign = -1;
    else
        return true;
    int hours = 0, minutes = 0;
    if (!c.digits(2, hours))
        return false;
    const bool extended = c.take(u':');
    if (extended || c.isDigit()) {
        if (!c.digits(2, minutes))
            return false;
    }
    // "+24:00" and "+05:60" are refused, while an hours-only offset such as "+05" is accepted.
    if (hours > 23 || minutes > 59)
        return false;
    f.offsetMinutes = sign * (hours * 60 + minutes);
    return true;
}

bool inRange(const Fields &f)
{
    // Hour 24 and a leap second 60 are both refused, and QDate::isValid rejects dates such as
    // 2023-02-29.
    return QDate::isValid(f.year, f.month, f.day) && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

qint64 epochSeconds(const QDate &date, int hour, int minute, int second)
{
    // For example, 1970-01-02 at 00:00:01 gives (2440589 − 2440588) × 86400 + 1 = 86401.
    return (date.toJulianDay() - unixEpochJulianDay) * secondsPerDay + hour * 3600 + minute * 60 + second;
}

// Floor division, so instants before 1970 split into date and time correctly.
qint64 floorDiv(qint64 a, qint64 b)
{
    // For example, floorDiv(-1, 1000000) is -1, where C++ division truncates to 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

} // namespace

UtcTime UtcTime::now()
{
    using namespace std::chrono;
    return UtcTime{duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()};
}

std::optional<UtcTime> parseIso8601(QStringView text)
{
    Cursor c(text);
    Fields f;
    if (!readDate(c, f))
        return std::nullopt;
    // A date alone is accepted and means local midnight.
    if (c.take(u'T') || c.take(u't') || c.take(u' ')) {
        if (!readTime(c, f) || !readZone(c, f))
            return std::nullopt;
    }
    if (!c.atEnd() || !inRange(f))
        return std::nullopt;

    const QDate date(f.year, f.month, f.day);
    qint64 seconds = 0;
    if (f.offsetMinutes) {
        // The offset is subtracted: 10:00+02:00 gives 08:00 UTC.
        seconds = epochSeconds(date, f.hour, f.minute, f.second) - qint64(*f.offsetMinutes) * 60;
    } else {
        // The system zone decides the offset, so the same text can give different instants on
        // machines with different zones.
        const QDateTime local(date, QTime(f.hour, f.minute, f.second), QTimeZone::systemTimeZone());
        seconds = local.toSecsSinceEpoch();
    }
    const UtcTime instant{seconds * microsPerSecond + f.micros};
    // Only four-digit years can be written back and read again.
    if (instant < earliestInstant || instant > latestInstant)
        return std::nullopt;
    return instant;
}

QString formatIso8601(UtcTime time)
{
    const qint64 totalSeconds = floorDiv(time.microsSinceEpoch, microsPerSecond);
    // micros stays within 0..999999 even for negative counts: -1 µs gives totalSeconds -1 and
    // micros 999999.
    const qint64 micros = time.microsSinceEpoch - totalSeconds * microsPerSecond;
    const qint64 days = floorDiv(totalSeconds, secondsPerDay);
    const qint64 secondOfDay = totalSeconds - days * secondsPerDay;
    const QDate date = QDate::fromJulianDay(days + unixEpochJulianDay);

    const int year = date.year();
    QString text;
    // Years outside 0..9999 are written with a sign and six digits, the ISO expanded form.
    if (year >= 0 && year <= 9999)
        text = QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
    else
        text = (year < 0 ? QStringLiteral("-") : QStringLiteral("+"))
               + QStringLiteral("%1").arg(qAbs(year), 6, 10, QLatin1Char('0'));

    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    text += QLatin1Char('-') + two(date.month()) + QLatin1Char('-') + two(date.day()) + QLatin1Char('T')
            + two(secondOfDay / 3600) + QLatin1Char(':') + two(secondOfDay / 60 % 60) + QLatin1Char(':')
            + two(secondOfDay % 60) + QLatin1Char('.');
    // For example, 123000 µs prints ".123", and 123456 µs prints ".123456".
    if (micros % 1000 == 0)
        text += QStringLiteral("%1").arg(micros / 1000, 3, 10, QLatin1Char('0'));
    else
        text += QStringLiteral("%1").arg(micros, 6, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

} // namespace halvern
