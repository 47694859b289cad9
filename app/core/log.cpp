#include "core/log.h"

#include <QDateTime>

#include <cstdio>

namespace halvern {

namespace {

LogHandler &handlerSlot()
{
    static LogHandler handler;
    return handler;
}

void writeToStderr(const QString &channel, const QString &message)
{
    const QByteArray line = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ')
                             + channel + QLatin1String(": ") + message + QLatin1Char('\n'))
                                .toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void log(const QString &message, const QString &channel)
{
    if (const LogHandler &handler = handlerSlot())
        handler(channel, message);
    else
        writeToStderr(channel, message);
}

void setLogHandler(LogHandler handler)
{
    handlerSlot() = std::move(handler);
}

} // namespace halvern
