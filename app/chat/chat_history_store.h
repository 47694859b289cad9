#pragma once

#include "chat/chat_state.h"
#include "storage/file_store.h"
#include "storage/guarded_file.h"
#include "storage/save_coalescer.h"

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace halvern {

// The history of one conversation in one file of the profile folder: a
// compact JSON array of at most the last 1000 messages, oldest first.
// One write at a time; saves asked for meanwhile collapse into one write of
// the newest list, encoded on an I/O thread. A failed write is tried again
// with back-off while the list is newer than the file.
class ChatHistoryStore {
public:
    static constexpr qsizetype maxMessages = 1000;

    ChatHistoryStore(FileStore &fileStore, QString fileName);
    // One file, one writer: a copy would order nothing.
    ChatHistoryStore(const ChatHistoryStore &) = delete;
    ChatHistoryStore &operator=(const ChatHistoryStore &) = delete;
    ChatHistoryStore(ChatHistoryStore &&) = default;
    ChatHistoryStore &operator=(ChatHistoryStore &&) = default;

    // A store for "history-" + peerId + ".json" on the same file store. The
    // identifier is used as it is; the file store refuses names with a path part.
    ChatHistoryStore forPeer(const QString &peerId) const;

    // Never fails: a missing, unreadable or malformed file gives an empty list.
    // A file that could not be taken in is read again, or kept aside, before
    // the first save writes over it.
    QCoro::Task<QList<ChatMessage>> load();
    // Writes the last 1000 messages as they are now, or a newer list saved
    // before this write starts. Fails only if the write of this list fails.
    QFuture<void> save(const QList<ChatMessage> &messages);
    // The names of the profile folder's files.
    QCoro::Task<QStringList> list() const;

    const QString &fileName() const { return m_file->name(); }

private:
    FileStore *m_fileStore;
    std::shared_ptr<GuardedFile> m_file;
    SaveCoalescer<QList<ChatMessage>> m_saves;
};

} // namespace halvern
