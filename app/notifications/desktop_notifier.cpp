/*
 * Turns application state into desktop notifications and turns clicks on them back into state
 * changes. AppState's changed signal drives the incoming-call notification and closes conversation
 * notifications once their unread count reaches zero. Each unseen direct message shows a
 * notification keyed by its sender, so a newer one from the same sender replaces the last. Actions
 * coming back from the service are routed by key: the call key to accept or reject, the chat
 * prefix to raising the window and opening that conversation.
 */
#include "notifications/desktop_notifier.h"

#include "app_state.h"
#include "core/async.h"
#include "core/log.h"
#include "core/log_channels.h"
#include "core/text.h"

namespace halvern {

namespace {
const QString &channel = channels::desktopNotifications;
const QString conversationPrefix = QStringLiteral("chat:");
} // namespace

DesktopNotifier::DesktopNotifier(AppState &state, NotificationApi &service, std::function<void()> raiseWindow,
                                 QObject *parent)
    : QObject(parent),
      m_state(state),
      m_service(service),
      m_raiseWindow(std::move(raiseWindow))
{
    connect(&m_state, &AppState::changed, this, &DesktopNotifier::onStateChanged);
    connect(&m_state, &AppState::directMessageUnseen, this, &DesktopNotifier::onDirectMessage);
    connect(&m_service, &NotificationApi::actionInvoked, this, &DesktopNotifier::onAction);
}

QString DesktopNotifier::conversationKey(const QString &peerId)
{
    // Example: peer "p7" gives "chat:p7"; onAction strips the same prefix to get the peer back.
    return conversationPrefix + peerId;
}

QString DesktopNotifier::bodyOf(const QString &text)
{
    // Text of up to 200 graphemes passes unchanged; 250 graphemes become the first 199 plus an
    // ellipsis, 200 in all, so the ellipsis stays inside the limit.
    if (graphemeCount(text) <= maxBodyGraphemes)
        return text;
    return leadingGraphemes(text, maxBodyGraphemes - 1) + QChar(0x2026);
}

void DesktopNotifier::onStateChanged()
{
    // Both the ringing phase and a known call id are needed; the id is what tells one ring from
    // the next.
    const bool ringing = m_state.callPhase() == CallPhase::ringingIncoming && m_state.incomingCallId();
    // Shown only while the window lacks focus, and once per call, so repeated changed signals for
    // the same ring do nothing; a ring already shown stays if the window gains focus, until
    // ringing ends.
    if (ringing && !m_state.windowFocused() && m_ringingCallId != m_state.incomingCallId()) {
        m_ringingCallId = m_state.incomingCallId();
        Notification notification;
        notification.summary = QLatin1String("Incoming call from ") + m_state.displayName(*m_state.callPeer());
        notification.actions = {{acceptAction, QStringLiteral("Accept")}, {rejectAction, QStringLiteral("Reject")}};
        notification.urgency = Notification::Urgency::critical;
        notification.category = QStringLiteral("call.incoming");
        notification.persistent = true;
        m_service.show(callKey, notification);
        log(QLatin1String("call notification shown callId=") + *m_ringingCallId, channel);
    } else if (!ringing && m_ringingCallId) {
        // Whatever ended the ring, the notification is closed on the first change that finds no
        // ringing call.
        m_ringingCallId.reset();
        m_service.close(callKey);
        log(QStringLiteral("call notification closed"), channel);
    }
    // Read conversations take their notification away.
    for (auto it = m_conversationsShown.begin(); it != m_conversationsShown.end();) {
        if (m_state.unreadCount(*it) == 0) {
            m_service.close(conversationKey(*it));
            // erase returns the next element, which keeps the loop valid while it removes entries.
            it = m_conversationsShown.erase(it);
        } else {
            ++it;
        }
    }
}

void DesktopNotifier::onDirectMessage(const ChatMessage &message)
{
    Notification notification;
    notification.summary = m_state.displayName(message.fromId());
    notification.body = bodyOf(message.text());
    notification.category = QStringLiteral("im.received");
    m_service.show(conversationKey(message.fromId()), notification);
    m_conversationsShown.insert(message.fromId());
    log(QLatin1String("message notification shown from=") + message.fromId() + QLatin1String(" msg_id=")
            + message.msgId(),
        channel);
}

void DesktopNotifier::onAction(const QString &key, const QString &action)
{
    log(QLatin1String("notification action key=") + key + QLatin1String(" action=") + action, channel);
    // A click on the call notification after the ring has ended does nothing.
    if (key == callKey) {
        if (m_state.callPhase() != CallPhase::ringingIncoming)
            return;
        if (action == rejectAction) {
            m_state.rejectIncoming();
            return;
        }
        // Any other action on the call notification, such as the default click, only raises the
        // window.
        if (action == acceptAction)
            m_state.acceptIncoming();
        m_raiseWindow();
        return;
    }
    if (!key.startsWith(conversationPrefix))
        return;
    const QString peerId = key.mid(conversationPrefix.size());
    m_raiseWindow();
    // During a connected call with this peer, the chat opens inside the call screen instead of
    // selecting the conversation.
    if (m_state.callPhase() == CallPhase::connected && peerId == m_state.callPeer()) {
        if (!m_state.callChatOpen())
            m_state.toggleCallChat();
        return;
    }
    // selectConversation runs as a background task; spawn gives it a label for the log.
    spawn(m_state.selectConversation(peerId), QStringLiteral("conversation from a notification"), channel);
}

} // namespace halvern
