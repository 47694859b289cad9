#pragma once

#include "notifications/notification_api.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace halvern {

class AppState;
class ChatMessage;

// Tells the user of what happens while the window is not in view: an
// incoming call (Accept and Reject act as the incoming screen's buttons do)
// and direct messages whose conversation is not on screen. The lobby never
// notifies. Borrows the state and the service, which outlive it.
class DesktopNotifier : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype maxBodyGraphemes = 200;
    static inline const QString callKey = QStringLiteral("call");
    static inline const QString acceptAction = QStringLiteral("accept");
    static inline const QString rejectAction = QStringLiteral("reject");

    // `raiseWindow` brings the application's window to the front.
    DesktopNotifier(AppState &state, NotificationApi &service, std::function<void()> raiseWindow,
                    QObject *parent = nullptr);

    static QString conversationKey(const QString &peerId);
    // The message text as a notification shows it: at most
    // `maxBodyGraphemes` grapheme clusters, an ellipsis where it was cut.
    static QString bodyOf(const QString &text);

private:
    void onStateChanged();
    void onDirectMessage(const ChatMessage &message);
    void onAction(const QString &key, const QString &action);

    AppState &m_state;
    NotificationApi &m_service;
    std::function<void()> m_raiseWindow;
    // The call whose ring is on screen as a notification.
    std::optional<QString> m_ringingCallId;
    QSet<QString> m_conversationsShown;
};

} // namespace halvern
