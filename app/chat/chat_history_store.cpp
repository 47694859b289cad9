#include "chat/chat_history_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"

namespace halvern {

namespace {

const QString channel = QStringLiteral("chat.store");

Json messageToJson(const ChatMessage &message)
{
    Json object = Json::object();
    object["msg_id"] = toUtf8(message.msgId());
    object["from_id"] = toUtf8(message.fromId());
    object["to"] = message.to() ? Json(toUtf8(*message.to())) : Json(nullptr);
    object["text"] = toUtf8(message.text());
    object["ts"] = toUtf8(formatIso8601(message.ts()));
    object["status"] = message.status() == ChatStatus::delivered ? "delivered" : "accepted";
    return object;
}

const Json *stringMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

ChatMessage messageFromJson(const Json &object)
{
    const Json *msgId = stringMember(object, "msg_id");
    const Json *fromId = stringMember(object, "from_id");
    const Json *text = stringMember(object, "text");
    const Json *ts = stringMember(object, "ts");
    if (!msgId || !fromId || !text || !ts)
        throw FormatError(QStringLiteral("chat history element has a missing or invalid field"));
    std::optional<QString> to;
    if (const auto it = object.find("to"); it != object.end() && !it->is_null()) {
        if (!it->is_string())
            throw FormatError(QStringLiteral("chat history element has an invalid \"to\" field"));
        to = stringOf(*it);
    }
    const auto status = object.find("status");
    const bool delivered = status != object.end() && status->is_string() && *status == "delivered";
    const std::optional<UtcTime> time = parseIso8601(stringOf(*ts));
    if (!time)
        throw FormatError(QStringLiteral("chat history element has an invalid \"ts\" field"));
    return ChatMessage(stringOf(*msgId), stringOf(*fromId), std::move(to), stringOf(*text), *time,
                       delivered ? ChatStatus::delivered : ChatStatus::accepted);
}

QList<ChatMessage> decodeHistory(const std::string &utf8)
{
    const Json json = parseJson(utf8);
    if (!json.is_array())
        throw FormatError(QStringLiteral("chat history top-level payload is not a JSON array"));
    QList<ChatMessage> messages;
    messages.reserve(qsizetype(json.size()));
    for (const Json &element : json) {
        if (!element.is_object())
            throw FormatError(QStringLiteral("chat history element is not a JSON object"));
        messages.append(messageFromJson(element));
    }
    return messages;
}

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
    Json array = Json::array();
    for (const ChatMessage &message : std::as_const(snapshot))
        array.push_back(messageToJson(message));
    co_await fileStore->write(fileName, dumpJson(array));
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
