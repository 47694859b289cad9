/*
 * Keeps the lobby's newest messages, each encoded as JSON once, within a message count and a byte
 * bound. The chat_history frame is rebuilt by splicing those encodings into the message's own
 * empty encoding, and it is cached until the window changes.
 */
#include "lobby_window.h"

#include "connection.h"
#include "core/json.h"

namespace halvern {

LobbyWindow::LobbyWindow(int maxMessages, qint64 maxBytes) : m_maxMessages(maxMessages), m_maxBytes(maxBytes)
{
}

void LobbyWindow::reset(const QList<ChatEntry> &entries)
{
    m_kept.clear();
    m_ids.clear();
    m_bytes = 0;
    for (const ChatEntry &entry : entries)
        append(entry);
    // Needed when `entries` is empty, since then append() never runs to clear the old frame.
    m_frame.clear();
}

void LobbyWindow::append(const ChatEntry &entry)
{
    // A message already held is ignored, which stops a repeated delivery from being kept twice.
    if (m_ids.contains(entry.msgId))
        return;
    Kept kept{entry.msgId, QByteArray::fromStdString(dumpJsonUtf8(entry.toJson()))};
    m_bytes += kept.json.size() + 1;
    m_ids.insert(kept.msgId);
    m_kept.push_back(std::move(kept));
    // The oldest messages are evicted until both bounds hold. A single message larger than
    // maxBytes evicts itself and leaves the window empty.
    while (!m_kept.empty() && (m_bytes > m_maxBytes || qsizetype(m_kept.size()) > m_maxMessages)) {
        m_bytes -= m_kept.front().json.size() + 1;
        m_ids.remove(m_kept.front().msgId);
        m_kept.pop_front();
    }
    m_frame.clear();
}

const QByteArray &LobbyWindow::frame()
{
    // A built frame is never empty, because textFrameOf() adds a header, so empty means it must be
    // rebuilt.
    if (!m_frame.isEmpty())
        return m_frame;
    // The message's own encoding with an empty list, which the kept ones fill.
    const QByteArray empty = QByteArray::fromStdString(dumpJsonUtf8(toJson(ChatHistory{})));
    const qsizetype list = empty.indexOf("[]");
    QByteArray text;
    text.reserve(empty.size() + m_bytes);
    // For kept messages A and B, the result is the prefix through '[', then A,B, then ']' and the
    // rest of the empty encoding.
    text.append(empty.constData(), list + 1);
    for (size_t i = 0; i < m_kept.size(); ++i) {
        if (i > 0)
            text.append(',');
        text.append(m_kept[i].json);
    }
    text.append(empty.constData() + list + 1, empty.size() - list - 1);
    m_frame = textFrameOf(text);
    // Counts rebuilds only. Calls served from the cache are not counted.
    ++m_joins;
    return m_frame;
}

} // namespace halvern
