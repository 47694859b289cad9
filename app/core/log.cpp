/*
 * Writes one log line per call, either to a handler set by setLogHandler or to stderr with a UTC
 * timestamp and the channel name. Each message first has its control characters and Unicode line
 * separators escaped, so one message cannot appear as several lines.
 */
#include "core/log.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>

namespace halvern {

namespace {

LogHandler &handlerSlot()
{
    // A default-constructed std::function is empty, and log() reads an empty handler as "write to
    // stderr".
    static LogHandler handler;
    return handler;
}

void writeToStderr(const QString &channel, const QString &message)
{
    const QByteArray line = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + channel
                             + QLatin1String(": ") + message + QLatin1Char('\n'))
                                .toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    // Each line is flushed so it reaches stderr even if the process ends right after.
    std::fflush(stderr);
}

bool needsEscape(char16_t c)
{
    // C0, DEL, C1, and the two separators some viewers break lines at.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Identifiers from the network reach log lines: a newline in one must not
// start a forged line of its own.
QString escapeControls(const QString &message)
{
    // Fast path: a message with nothing to escape is returned as it is.
    if (std::none_of(message.begin(), message.end(), [](QChar c) { return needsEscape(c.unicode()); }))
        return message;
    QString escaped;
    escaped.reserve(message.size() + 8);
    for (const QChar c : message) {
        switch (c.unicode()) {
        case u'\n':
            escaped += QLatin1String("\\n");
            break;
        case u'\r':
            escaped += QLatin1String("\\r");
            break;
        case u'\t':
            escaped += QLatin1String("\\t");
            break;
        default:
            if (needsEscape(c.unicode()))
                escaped += QLatin1String("\\u") + QString::number(c.unicode(), 16).rightJustified(4, u'0');
            else
                escaped += c;
        }
    }
    return escaped;
}

} // namespace

void log(const QString &message, const QString &channel)
{
    // Escaping happens before the choice of writer, so a custom handler also receives escaped
    // text.
    const QString line = escapeControls(message);
    if (const LogHandler &handler = handlerSlot())
        handler(channel, line);
    else
        writeToStderr(channel, line);
}

void setLogHandler(LogHandler handler)
{
    handlerSlot() = std::move(handler);
}

} // namespace halvern
