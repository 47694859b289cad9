/*
 * Forwards badge requests to the host over a method channel without waiting. Each call spawns a
 * coroutine that awaits the channel's reply and only logs a failure.
 */
#include "notifications/badge_api.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/log_channels.h"

namespace halvern {

namespace {
const QString &channel = channels::badge;
} // namespace

PlatformBadgeApi::PlatformBadgeApi(BinaryMessenger &messenger) : m_channel(messenger, "halvern/badge")
{
}

void PlatformBadgeApi::setUnread(int count)
{
    spawn(invoke("setUnread", EncodableMap{{"count", std::int32_t(count)}}), QStringLiteral("badge setUnread"),
          channel);
}

void PlatformBadgeApi::requestAttention()
{
    spawn(invoke("requestAttention", {}), QStringLiteral("badge requestAttention"), channel);
}

// The method name is taken by value, so it lives in the coroutine frame across the suspension and
// is still there for the failure log.
QCoro::Task<> PlatformBadgeApi::invoke(std::string method, EncodableValue arguments)
{
    try {
        co_await m_channel.call(method, std::move(arguments));
    } catch (const MethodNotImplementedError &) {
        // A platform without the channel fails every call, so this case is logged only once per
        // instance.
        if (!m_missingChannelLogged) {
            log(QStringLiteral("badge channel not implemented on this platform"), channel);
            m_missingChannelLogged = true;
        }
    } catch (...) {
        // The reply's code and message stay out of the log.
        log(QLatin1String("badge ") + QString::fromStdString(method) + QLatin1String(" failed error=")
                + errorTypeName(std::current_exception()),
            channel);
    }
}

} // namespace halvern
