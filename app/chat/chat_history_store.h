#pragma once

#include "chat/chat_state.h"
#include "storage/file_store.h"
#include "storage/write_chain.h"

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

namespace halvern {

// The history of one conversation in one file of the profile folder: a
// compact JSON array of at most the last 1000 messages, oldest first.
// Writes reach the disk one at a time, in the order save was called.
class ChatHistoryStore {
public:
    static constexpr qsizetype maxMessages = 1000;

    ChatHistoryStore(FileStore &fileStore, QString fileName);
    // One write chain per file: a copy would order nothing.
    ChatHistoryStore(const ChatHistoryStore &) = delete;
    ChatHistoryStore &operator=(const ChatHistoryStore &) = delete;
    ChatHistoryStore(ChatHistoryStore &&) = default;
    ChatHistoryStore &operator=(ChatHistoryStore &&) = default;

    // A store for "history-" + peerId + ".json" on the same file store. The
    // identifier is used as it is; the file store refuses names with a path part.
    ChatHistoryStore forPeer(const QString &peerId) const;

    // Never fails: a missing, unreadable or malformed file gives an empty list.
    QCoro::Task<QList<ChatMessage>> load() const;
    // Writes the last 1000 messages as they are now, after every earlier save
    // of this store has finished. Fails only if this write fails.
    QFuture<void> save(const QList<ChatMessage> &messages);
    // The names of the profile folder's files.
    QCoro::Task<QStringList> list() const;

    const QString &fileName() const { return m_fileName; }

private:
    FileStore *m_fileStore;
    QString m_fileName;
    WriteChain m_writeChain;
};

} // namespace halvern
