#pragma once

#include "online_users.h"
#include "server_store.h"
#include "signaling/messages.h"

#include <QString>

namespace halvern {

// Lobby and direct chat: validates, stamps, stores, acknowledges and delivers;
// keeps direct messages and receipts for users who are offline.
class ChatRelay {
public:
    static constexpr qsizetype maxTextGraphemes = 4000;
    static constexpr qsizetype maxMessageIdLength = 64;

    ChatRelay(OnlineUsers &online, ServerStore &store, qint64 maxHistoryBytes)
        : m_online(online), m_store(store), m_maxHistoryBytes(maxHistoryBytes)
    {
    }

    // Raises StoreError when the message cannot be stored; nothing is then
    // acknowledged or delivered.
    void send(const QString &from, const ChatSend &message);
    // What a user receives after `presence` at sign-in: the lobby history,
    // then the direct messages and the receipts that waited for them.
    void sendBacklog(const QString &id);

private:
    void deliverDirect(const ChatEntry &entry);

    OnlineUsers &m_online;
    ServerStore &m_store;
    qint64 m_maxHistoryBytes;
};

// Why a `chat_send` is refused, or none when it is acceptable.
std::optional<QString> chatSendProblem(const ChatSend &message);

} // namespace halvern
