#include "chat/chat_history_store.h"

#include "chat/history_file.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_channels.h"

#include <QSet>

#include <algorithm>

namespace halvern {

namespace {

const QString &channel = channels::chatStore;

// The parser counts UTF-8 bytes; the log line gives characters of the text.
QString characterOffset(const std::string &utf8, const std::optional<qint64> &byteOffset)
{
    if (!byteOffset)
        return QStringLiteral("null");
    const qsizetype bytes = qsizetype(std::min<qint64>(*byteOffset, qint64(utf8.size())));
    return QString::number(QString::fromUtf8(utf8.data(), bytes).size());
}

QList<ChatMessage> lastMessages(QList<ChatMessage> messages)
{
    if (messages.size() > ChatHistoryStore::maxMessages)
        messages = messages.last(ChatHistoryStore::maxMessages);
    return messages;
}

// The file's messages predate this run: they go first, without those the run has too.
QList<ChatMessage> merged(QList<ChatMessage> stored, const QList<ChatMessage> &current)
{
    QSet<QString> ids;
    for (const ChatMessage &message : current)
        ids.insert(message.msgId());
    stored.removeIf([&ids](const ChatMessage &message) { return ids.contains(message.msgId()); });
    stored.append(current);
    return lastMessages(std::move(stored));
}

QCoro::Task<void> persist(std::shared_ptr<GuardedFile> file, QList<ChatMessage> snapshot)
{
    if (const std::optional<QString> text = co_await file->recover()) {
        try {
            snapshot = merged(decodeHistory(toUtf8(*text)), snapshot);
        } catch (const FormatError &) {
            file->markUnusable();
        }
    }
    auto encoding = runOnIoPool([snapshot = std::move(snapshot)] { return encodeHistory(snapshot); });
    QString encoded = co_await std::move(encoding);
    co_await file->write(std::move(encoded));
}

} // namespace

ChatHistoryStore::ChatHistoryStore(FileStore &fileStore, QString fileName)
    : m_fileStore(&fileStore),
      m_file(std::make_shared<GuardedFile>(fileStore, std::move(fileName), channel)),
      m_saves([file = m_file](QList<ChatMessage> snapshot) { return persist(file, std::move(snapshot)); },
              m_file->name(), channel)
{
}

ChatHistoryStore ChatHistoryStore::forPeer(const QString &peerId) const
{
    return ChatHistoryStore(*m_fileStore, QLatin1String("history-") + peerId + QLatin1String(".json"));
}

QCoro::Task<QList<ChatMessage>> ChatHistoryStore::load()
{
    // The store may move while the read runs; the file it reads does not.
    const std::shared_ptr<GuardedFile> file = m_file;
    std::optional<QString> text;
    try {
        text = co_await file->read();
    } catch (...) {
        log(QLatin1String("failed to read chat history file, error=") + errorText(std::current_exception()), channel);
        co_return QList<ChatMessage>{};
    }
    if (!text)
        co_return QList<ChatMessage>{};
    // Decoded on a worker: start-up reads many files, and the GUI thread only takes each in.
    try {
        auto decoding = runOnPool(computePool(), [text = *text] { return decodeHistory(toUtf8(text)); });
        co_return co_await std::move(decoding);
    } catch (const FormatError &e) {
        file->markUnusable();
        // Only the offset: the message or the file could carry chat text.
        log(QLatin1String("malformed chat history file, offset=") + characterOffset(toUtf8(*text), e.offset()),
            channel);
        co_return QList<ChatMessage>{};
    }
}

QFuture<void> ChatHistoryStore::save(const QList<ChatMessage> &messages)
{
    // The list is taken now: later changes of the caller's list do not reach this write.
    return m_saves.request(lastMessages(messages));
}

QCoro::Task<QStringList> ChatHistoryStore::list() const
{
    return m_fileStore->list();
}

} // namespace halvern
