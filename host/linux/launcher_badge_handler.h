#pragma once

#include "method_channel.h"

#include <QDBusConnection>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace halvern {

// The host's side of the badge channel on Linux desktops: the unread count
// on the launcher entry (Unity LauncherEntry over the session bus) and the
// window's urgency hint for attention requests.
class LauncherBadgeHandler {
public:
    // `window` is the main window; `bus` defaults to the session bus. Without
    // a connected bus "setUnread" succeeds and changes nothing.
    LauncherBadgeHandler(BinaryMessenger &messenger, QWidget *window,
                         QDBusConnection bus = QDBusConnection::sessionBus());
    ~LauncherBadgeHandler();
    LauncherBadgeHandler(const LauncherBadgeHandler &) = delete;
    LauncherBadgeHandler &operator=(const LauncherBadgeHandler &) = delete;

    // The launcher entry the count is published for.
    static QString appUri();
    static QString objectPath();

private:
    void handleMethodCall(const MethodCall &call, MethodResult result);
    void setUnread(const EncodableValue &arguments, MethodResult result);
    void requestAttention(MethodResult result);

    QPointer<QWidget> m_window;
    QDBusConnection m_bus;
    MethodChannel m_channel;
};

} // namespace halvern
