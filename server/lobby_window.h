#pragma once

#include "signaling/messages.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <deque>

namespace halvern {

// The lobby's history as a sign-in gets it: the newest messages within a
// count and a size, the messages this server's users were sent, in that
// order. Each message is encoded once; the `chat_history` frame is joined
// from them once per change, however many sign in, instead of being read
// back from the database and encoded again.
class LobbyWindow {
public:
    LobbyWindow(int maxMessages, qint64 maxBytes);

    // Starts again from `entries` (the database's history, oldest first).
    void reset(const QList<ChatEntry> &entries);
    // A message this server's users were sent; one it holds already is not
    // taken again.
    void append(const ChatEntry &entry);
    bool contains(const QString &msgId) const { return m_ids.contains(msgId); }
    // The whole `chat_history` frame (made by textFrameOf()).
    const QByteArray &frame();
    // How often frame() had to join the messages again.
    qint64 joins() const { return m_joins; }

private:
    struct Kept {
        QString msgId;
        QByteArray json;
    };

    int m_maxMessages;
    qint64 m_maxBytes;
    std::deque<Kept> m_kept;
    QSet<QString> m_ids;
    // The messages' JSON with one separator each, as the size bound counts.
    qint64 m_bytes = 0;
    QByteArray m_frame;
    qint64 m_joins = 0;
};

} // namespace halvern
