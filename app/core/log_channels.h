/*
 * Names the log channels passed to log(), one string per component, each written as
 * area.component. They are inline variables, so every translation unit shares one object, and a
 * reference such as the one kept in contacts_store.cpp binds to that object.
 */
#pragma once

#include <QString>

// The log channels, one per part of the application.
namespace halvern::channels {

inline const QString appState = QStringLiteral("app.state");
inline const QString signalingClient = QStringLiteral("signaling.client");
inline const QString identityStore = QStringLiteral("identity.store");
inline const QString contactsStore = QStringLiteral("contacts.store");
inline const QString chatStore = QStringLiteral("chat.store");
inline const QString callController = QStringLiteral("call.controller");
inline const QString callSetup = QStringLiteral("call.setup");
inline const QString webrtcEngine = QStringLiteral("call.webrtc_engine_api");
inline const QString sound = QStringLiteral("notifications.sound");
inline const QString badge = QStringLiteral("notifications.badge");
inline const QString desktopNotifications = QStringLiteral("notifications.desktop");

} // namespace halvern::channels
