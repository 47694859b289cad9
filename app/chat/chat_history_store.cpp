#include "chat/chat_history_store.h"

#include "chat/history_file.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"

#include <algorithm>

namespace halvern {

namespace {

const QString channel = QStringLiteral("chat.store");

// The parser counts UTF-8 bytes; the log line gives characters of the text.
QString characterOffset(const std::string &utf8, const std::optional<qint64> &byteOffset)
{
    if (!byteOffset)
        return QStringLiteral("null");
    const qsizetype bytes = qsizetype(std::min<qint64>(*byteOffset, qint64(utf8.size())));
    return QString::number(QString::fromUtf8(utf8.data(), bytes).size());
}

QCoro::Task<QList<ChatMessage>> loadFile(FileStore *fileStore, QString fileName)
{
    std::optional<QString> text;
    try {
        text = co_await fileStore->read(fileName);
    } catch (...) {
        log(QLatin1String("failed to read chat history file, error=") + errorText(std::current_exception()), channel);
        co_return QList<ChatMessage>{};
    }
    if (!text)
        co_return QList<ChatMessage>{};
    const std::string utf8 = toUtf8(*text);
    try {
        co_return decodeHistory(utf8);
    } catch (const FormatError &e) {
        // Only the offset: the message or the file could carry chat text.
        log(QLatin1String("malformed chat history file, offset=") + characterOffset(utf8, e.offset()), channel);
        co_return QList<ChatMessage>{};
    }
}

QCoro::Task<void> persist(FileStore *fileStore, QString fileName, QList<ChatMessage> snapshot)
{
    co_await fileStore->write(fileName, encodeHistory(snapshot));
}

} // namespace

ChatHistoryStore::ChatHistoryStore(FileStore &fileStore, QString fileName)
    : m_fileStore(&fileStore), m_fileName(std::move(fileName))
{
}

ChatHistoryStore ChatHistoryStore::forPeer(const QString &peerId) const
{
    return ChatHistoryStore(*m_fileStore, QLatin1String("history-") + peerId + QLatin1String(".json"));
}

QCoro::Task<QList<ChatMessage>> ChatHistoryStore::load() const
{
    return loadFile(m_fileStore, m_fileName);
}

QFuture<void> ChatHistoryStore::save(const QList<ChatMessage> &messages)
{
    // The snapshot is taken now: later changes of the caller's list do not reach this write.
    QList<ChatMessage> snapshot = messages.size() > maxMessages ? messages.last(maxMessages) : messages;
    return m_writeChain.enqueue([fileStore = m_fileStore, fileName = m_fileName, snapshot = std::move(snapshot)] {
        return persist(fileStore, fileName, snapshot);
    });
}

QCoro::Task<QStringList> ChatHistoryStore::list() const
{
    return m_fileStore->list();
}

} // namespace halvern
