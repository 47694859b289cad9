#pragma once

// What the crash saver writes in round n, so the checker can tell a complete
// file of some round from anything else.

#include "chat/chat_state.h"
#include "identity/identity_store.h"

#include <QList>
#include <QString>

#include <algorithm>

namespace halvern::crash {

inline const QString peerId = QStringLiteral("PEER01");

inline ChatMessage message(int n, bool direct)
{
    return ChatMessage(
        QStringLiteral("m%1").arg(n), QStringLiteral("ME0001"), direct ? std::optional<QString>(peerId) : std::nullopt,
        QStringLiteral("text of round %1 ").arg(n).repeated(4), UtcTime{qint64(n) * 1'000'000}, ChatStatus::accepted);
}

// The history after round n: its last 1000 messages.
inline QList<ChatMessage> history(int n, bool direct)
{
    QList<ChatMessage> messages;
    for (int i = std::max(1, n - 999); i <= n; ++i)
        messages.append(message(i, direct));
    return messages;
}

inline QString alias(int n)
{
    return QStringLiteral("alias %1").arg(n);
}

inline StoredIdentity identity(int n)
{
    return {QStringLiteral("ID%1").arg(n), QStringLiteral("secret-%1").arg(n)};
}

} // namespace halvern::crash
