#pragma once

#include "client_limits.h"
#include "cluster.h"
#include "io_threads.h"
#include "lobby_window.h"
#include "online_users.h"
#include "server_settings.h"
#include "server_store.h"
#include "signaling/messages.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace halvern {

// Lobby and direct chat: validates, stamps, stores, acknowledges (once the
// store has committed) and delivers. A direct message stays queued until its
// recipient's connection has proven that it arrived; only then is its sender
// told it was delivered, and that receipt stays queued in turn until the
// sender's connection has proven it arrived.
class ChatRelay {
public:
    static constexpr qsizetype maxTextGraphemes = 4000;
    static constexpr qsizetype maxMessageIdLength = 64;

    ChatRelay(OnlineUsers &online, ServerStore &store, ClientLimits &limits, const IoThreads &io,
              const ServerSettings &settings)
        : m_online(online),
          m_store(store),
          m_limits(limits),
          m_io(io),
          m_settings(settings),
          m_history(settings.historySize, settings.maxHistoryBytes)
    {
    }

    // Raises StoreError when the message cannot be stored; nothing is then
    // acknowledged or delivered.
    void send(const QString &from, const ChatSend &message);
    // With several nodes: lobby messages, direct messages and receipts for
    // users on other nodes go through `cluster`.
    void setCluster(Cluster *cluster) { m_cluster = cluster; }
    // Another node stored a lobby message.
    void lobbyArrived(const ChatEntry &entry);
    // Lobby messages stored since `since` (ISO 8601) may have missed the
    // users here: they are sent again, and clients drop what they have.
    void lobbySince(const QString &since);
    // Another node stored a direct message for a user here, or queued a
    // receipt for one.
    void directArrived(qint64 place, const ChatEntry &entry);
    void receiptArrived(const QString &to, qint64 place, const QString &msgId);
    // Sends the users signed in here the queued messages and receipts that
    // were already waiting at the call before; with several nodes, called
    // every `resendAfter`.
    void resend();
    // What a user receives after `presence` at sign-in: the lobby history,
    // the receipts that waited for them, then the first page of the direct
    // messages waiting for them.
    void sendBacklog(const QString &id);
    // `session` has shown that the queued messages at `places` reached it.
    void confirm(Session *session, const Deliveries &deliveries);
    // The user's connection ended.
    void leave(const QString &id) { m_paging.remove(id); }
    // Forgets expired queued messages and receipts and sent identifiers, a
    // slice at a time; true when more may be left.
    bool prune();
    // How often the `chat_history` frame was encoded: once per change of
    // the lobby, however many sign in.
    qint64 historyEncodings() const { return m_history.joins(); }

private:
    void reply(const QString &to, const SignalingMessage &message);
    // Sends a stored lobby message to everyone here and to the other nodes.
    void announceLobby(const ChatEntry &entry);
    void refuse(const QString &to, const QString &code, const QString &detail);
    void sendPage(const QString &id, qint64 after);
    // Tells the sender that the direct message was not queued, and logs `why`.
    void refuseQueued(const ChatEntry &entry, const QString &why);
    void write(Session *session, const QList<QueuedMessage> &messages);
    void sendReceipts(Session *session, const QList<QueuedReceipt> &receipts);

    OnlineUsers &m_online;
    ServerStore &m_store;
    ClientLimits &m_limits;
    const IoThreads &m_io;
    const ServerSettings &m_settings;
    Cluster *m_cluster = nullptr;
    // What everyone gets at sign-in; read from the database at the first.
    LobbyWindow m_history;
    bool m_historyRead = false;
    // Recipients still being sent their backlog, with the last place of the
    // page on its way: their new messages wait in the queue for a later page.
    QHash<QString, qint64> m_paging;
    // Places of the messages and receipts waiting at the last resend().
    QSet<qint64> m_waitingMessages;
    QSet<qint64> m_waitingReceipts;
};

// Why a `chat_send` is refused, or none when it is acceptable.
std::optional<QString> chatSendProblem(const ChatSend &message, qint64 maxLobbyTextBytes);

} // namespace halvern
