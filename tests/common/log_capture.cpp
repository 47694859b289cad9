/*
 * Routes the global log handler into a list of lines while a LogCapture lives, and answers queries
 * by matching each line's channel prefix.
 */
#include "common/log_capture.h"

#include "core/log.h"

namespace halvern::testing {

LogCapture::LogCapture()
{
    setLogHandler([this](const QString &channel, const QString &message) {
        m_lines.append(channel + QLatin1String(": ") + message);
    });
}

LogCapture::~LogCapture()
{
    // Clearing the handler stops later logging from calling into a destroyed capture.
    setLogHandler({});
}

QStringList LogCapture::messages(const QString &channel) const
{
    const QString prefix = channel + QLatin1String(": ");
    QStringList result;
    for (const QString &line : m_lines) {
        if (line.startsWith(prefix))
            result.append(line.mid(prefix.size()));
    }
    return result;
}

qsizetype LogCapture::count(const QString &channel, const QString &message) const
{
    // Counts exact matches of the message on that channel.
    return messages(channel).count(message);
}

} // namespace halvern::testing
