/*
 * Serves the badge channel on Linux desktops. Each call is routed by method name either to publish
 * an unread count as a session-bus signal for the launcher entry, or to raise the window's urgency
 * hint. The bus connection is fixed at construction; without it, counts are accepted and dropped.
 * The destructor clears the channel handler so that no call reaches a destroyed object.
 */
#include "launcher_badge_handler.h"

#include "badge_channel.h"

#include <QDBusMessage>
#include <QVariantMap>
#include <QWindow>

#include <cstdio>
#include <optional>

namespace halvern {

LauncherBadgeHandler::LauncherBadgeHandler(BinaryMessenger &messenger, QWidget *window, QDBusConnection bus)
    : m_window(window),
      m_bus(std::move(bus)),
      m_channel(messenger, badge_channel::name)
{
    if (!m_bus.isConnected())
        std::fputs("badge: session bus unavailable, launcher count disabled\n", stderr);
    m_channel.setMethodCallHandler(
        [this](const MethodCall &call, MethodResult result) { handleMethodCall(call, std::move(result)); });
}

LauncherBadgeHandler::~LauncherBadgeHandler()
{
    // No call may reach this object once it is gone.
    m_channel.setMethodCallHandler({});
}

QString LauncherBadgeHandler::appUri()
{
    return QStringLiteral("application://halvern.desktop");
}

QString LauncherBadgeHandler::objectPath()
{
    return QStringLiteral("/com/tessaly/halvern/launcher_entry");
}

void LauncherBadgeHandler::handleMethodCall(const MethodCall &call, MethodResult result)
{
    if (call.method == "setUnread")
        setUnread(call.arguments, std::move(result));
    else if (call.method == "requestAttention")
        requestAttention(std::move(result));
    else
        result.notImplemented();
}

void LauncherBadgeHandler::setUnread(const EncodableValue &arguments, MethodResult result)
{
    // Count parsing comes from badge_channel, as on Windows. A missing or ill-typed count gets the
    // channel's bad-arguments error, before the bus is even checked.
    const std::optional<std::int64_t> count = badge_channel::unreadCount(arguments);
    if (!count) {
        result.error(badge_channel::badArgsCode, badge_channel::badArgsMessage);
        return;
    }
    if (!m_bus.isConnected()) {
        result.success();
        return;
    }
    QDBusMessage update = QDBusMessage::createSignal(objectPath(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    // A count of 0 or less hides the badge.
    const QVariantMap properties{{QStringLiteral("count"), qlonglong(*count > 0 ? *count : 0)},
                                 {QStringLiteral("count-visible"), *count > 0}};
    // The signal carries the entry's URI and then the property map. For example, a count of 5
    // sends count 5 with count-visible true, and -3 sends count 0, hidden.
    update << appUri() << properties;
    if (!m_bus.send(update)) {
        result.error("overlay_failed", m_bus.lastError().message().toStdString());
        return;
    }
    result.success();
}

void LauncherBadgeHandler::requestAttention(MethodResult result)
{
    // m_window is a QPointer, so a deleted window makes this a no-op. alert(0) keeps the hint
    // until the window is activated, and the call succeeds either way.
    if (m_window && !m_window->isActiveWindow()) {
        if (QWindow *window = m_window->window()->windowHandle())
            window->alert(0);
    }
    result.success();
}

} // namespace halvern
