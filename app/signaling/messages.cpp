/*
 * Encodes and parses the JSON messages of the signaling protocol. Each message type writes itself
 * with toJson, starting from a "type" member, and reads itself with fromJson through small field
 * readers that throw FormatError naming the type and the field. parseServerMessage first bounds
 * the raw text's nesting and element count, then parses it, requires an object with a string
 * "type" and calls the reader registered for that type. Types left out of the table, such as Hello
 * or ChatSend, are refused there as unknown.
 */
#include "signaling/messages.h"

#include "core/errors.h"

#include <QHash>

#include <limits>

namespace halvern {

namespace {

[[noreturn]] void fail(std::string_view context, const char *what, const char *key)
{
    // The error text is the context, the phrase, then the key in double quotes.
    throw FormatError(QString::fromUtf8(context.data(), qsizetype(context.size())) + QLatin1String(what)
                      + QLatin1Char('"') + QLatin1String(key) + QLatin1Char('"'));
}

QString requireString(const Json &json, std::string_view context, const char *key)
{
    const auto it = json.find(key);
    // A null value counts as invalid here, unlike in optionalString.
    if (it == json.end() || !it->is_string())
        fail(context, ": missing or invalid required field ", key);
    return stringOf(*it);
}

std::optional<QString> optionalString(const Json &json, std::string_view context, const char *key)
{
    const auto it = json.find(key);
    // Absent and null both mean no value; any other non-string value fails.
    if (it == json.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        fail(context, ": invalid optional field ", key);
    return stringOf(*it);
}

bool requireBool(const Json &json, std::string_view context)
{
    // Only the "busy" member is ever read as a boolean; the context names the message, the
    // presence type for list entries.
    const auto it = json.find("busy");
    if (it == json.end() || !it->is_boolean())
        fail(context, ": missing or invalid required field ", "busy");
    return it->get<bool>();
}

std::optional<qint64> optionalInt(const Json &json)
{
    const auto it = json.find("sdp_m_line_index");
    if (it == json.end() || it->is_null())
        return std::nullopt;
    // Unsigned numbers are taken up to the largest qint64: 5 gives 5, while a value beyond that
    // range fails below.
    if (it->is_number_unsigned() && it->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()))
        return qint64(it->get<quint64>());
    // Negative integers are held signed and pass here, so -1 gives -1; floating values, 1.0
    // included, match neither test and fail.
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<qint64>();
    // The error always names the Ice type, the only message with this member.
    fail(Ice::type, ": invalid optional field ", "sdp_m_line_index");
}

QList<ChatEntry> requireChatEntries(const Json &json)
{
    const auto it = json.find("messages");
    // An empty array gives an empty list; an entry's own errors carry the "chat_entry" context of
    // ChatEntry::fromJson.
    if (it == json.end() || !it->is_array())
        throw FormatError(QStringLiteral("chat_history: missing or invalid required field \"messages\""));
    QList<ChatEntry> entries;
    entries.reserve(qsizetype(it->size()));
    for (const Json &element : *it) {
        if (!element.is_object())
            throw FormatError(QStringLiteral("chat_history: \"messages\" element is not a JSON object"));
        entries.append(ChatEntry::fromJson(element));
    }
    return entries;
}

QList<PresenceEntry> requirePresenceEntries(const Json &json)
{
    const auto it = json.find("online");
    if (it == json.end() || !it->is_array())
        throw FormatError(QStringLiteral("presence: missing or invalid required field \"online\""));
    QList<PresenceEntry> entries;
    entries.reserve(qsizetype(it->size()));
    for (const Json &element : *it) {
        // Entry errors come from PresenceEntry::fromJson under the presence type name.
        if (!element.is_object())
            throw FormatError(QStringLiteral("presence: \"online\" element is not a JSON object"));
        entries.append(PresenceEntry::fromJson(element));
    }
    return entries;
}

Json optionalJson(const std::optional<QString> &value)
{
    // An absent value is written as JSON null rather than left out, and optionalString reads null
    // back as absent.
    return value ? Json(toUtf8(*value)) : Json(nullptr);
}

template<typename M>
Json start()
{
    // Message objects start with their "type" member; list entries are written without it.
    return Json{{"type", M::type}};
}

template<typename M>
SignalingMessage readAs(const Json &json)
{
    return M::fromJson(json);
}

using Reader = SignalingMessage (*)(const Json &);

const QHash<QString, Reader> &serverReaders()
{
    // Built once, on first use, and a function-local static is initialised safely across threads
    // in C++. The table holds exactly the types parseServerMessage accepts, keyed by each type's
    // own string.
    static const QHash<QString, Reader> readers = [] {
        QHash<QString, Reader> r;
        const auto add = [&r](std::string_view type, Reader reader) {
            r.insert(QString::fromUtf8(type.data(), qsizetype(type.size())), reader);
        };
        add(Welcome::type, &readAs<Welcome>);
        add(Incoming::type, &readAs<Incoming>);
        add(Accepted::type, &readAs<Accepted>);
        add(Rejected::type, &readAs<Rejected>);
        add(Hangup::type, &readAs<Hangup>);
        add(Offer::type, &readAs<Offer>);
        add(Answer::type, &readAs<Answer>);
        add(Ice::type, &readAs<Ice>);
        add(SignalingError::type, &readAs<SignalingError>);
        add(PeerGone::type, &readAs<PeerGone>);
        add(Presence::type, &readAs<Presence>);
        add(PresenceJoin::type, &readAs<PresenceJoin>);
        add(PresenceLeave::type, &readAs<PresenceLeave>);
        add(PresenceUpdate::type, &readAs<PresenceUpdate>);
        add(ChatAck::type, &readAs<ChatAck>);
        add(Chat::type, &readAs<Chat>);
        add(ChatHistory::type, &readAs<ChatHistory>);
        add(ChatDelivered::type, &readAs<ChatDelivered>);
        return r;
    }();
    return readers;
}

// The deepest message is three levels ("chat_history": object, "messages",
// entry); one more leaves room for a member a type does not define.
constexpr int maxNesting = 4;

// The largest legitimate frames, a chat history or a presence list of many
// thousands of users, hold a few tens of thousands of values.
constexpr int maxElements = 100'000;

// A tree of brackets or of many small values costs dozens of times its text:
// nesting and the number of values are checked on the bytes before the parser
// builds anything. Characters inside strings do not count; the scan agrees
// with the parser on every valid prefix, so it bounds whatever the parser
// could build. Each container and each separator counts as one element.
void requireShapeWithin(std::string_view utf8, int maxDepth)
{
    // Example: {"a":[1,2]} counts the brace as element 1 at depth 1, the bracket as element 2 at
    // depth 2 and the comma as element 3; the closers bring depth back to 0.
    int depth = 0;
    int elements = 0;
    bool inString = false;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (inString) {
            // The escaped character is skipped, so a backslash-quote inside a string does not end
            // it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{' || c == ',') {
            // The offset of the offending byte goes into the error together with the text.
            if (++elements > maxElements)
                throw FormatError(QLatin1String("JSON with more than ") + QString::number(maxElements)
                                      + QLatin1String(" elements"),
                                  qint64(i));
            // Commas count toward the element limit but never deepen; with maxNesting of four, a
            // fifth nested opener fails.
            if (c != ',' && ++depth > maxDepth)
                throw FormatError(QLatin1String("JSON nested deeper than ") + QString::number(maxDepth)
                                      + QLatin1String(" levels"),
                                  qint64(i));
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

Json Hello::toJson() const
{
    Json j = start<Hello>();
    // Both members are always written, as null when absent.
    j["id"] = optionalJson(id);
    j["secret"] = optionalJson(secret);
    return j;
}
Hello Hello::fromJson(const Json &json)
{
    return {optionalString(json, type, "id"), optionalString(json, type, "secret")};
}

Json Welcome::toJson() const
{
    Json j = start<Welcome>();
    j["id"] = toUtf8(id);
    j["secret"] = optionalJson(secret);
    return j;
}
Welcome Welcome::fromJson(const Json &json)
{
    // Fields are read in their listed order, so with several bad ones the first is the one
    // reported.
    QString id = requireString(json, type, "id");
    return {std::move(id), optionalString(json, type, "secret")};
}

Json Call::toJson() const
{
    Json j = start<Call>();
    j["to_id"] = toUtf8(toId);
    return j;
}
Call Call::fromJson(const Json &json)
{
    return {requireString(json, type, "to_id")};
}

Json Accept::toJson() const
{
    Json j = start<Accept>();
    j["call_id"] = toUtf8(callId);
    return j;
}
Accept Accept::fromJson(const Json &json)
{
    return {requireString(json, type, "call_id")};
}

Json Reject::toJson() const
{
    Json j = start<Reject>();
    j["call_id"] = toUtf8(callId);
    return j;
}
Reject Reject::fromJson(const Json &json)
{
    return {requireString(json, type, "call_id")};
}

Json Hangup::toJson() const
{
    return start<Hangup>();
}
// Any members besides "type" are ignored.
Hangup Hangup::fromJson(const Json &)
{
    return {};
}

Json Offer::toJson() const
{
    Json j = start<Offer>();
    j["sdp"] = toUtf8(sdp);
    return j;
}
Offer Offer::fromJson(const Json &json)
{
    return {requireString(json, type, "sdp")};
}

Json Answer::toJson() const
{
    Json j = start<Answer>();
    j["sdp"] = toUtf8(sdp);
    return j;
}
Answer Answer::fromJson(const Json &json)
{
    return {requireString(json, type, "sdp")};
}

Json Ice::toJson() const
{
    Json j = start<Ice>();
    j["candidate"] = toUtf8(candidate);
    j["sdp_mid"] = optionalJson(sdpMid);
    // An absent index is written as null, which optionalInt reads back as absent.
    j["sdp_m_line_index"] = sdpMLineIndex ? Json(*sdpMLineIndex) : Json(nullptr);
    return j;
}
Ice Ice::fromJson(const Json &json)
{
    QString candidate = requireString(json, type, "candidate");
    std::optional<QString> mid = optionalString(json, type, "sdp_mid");
    return {std::move(candidate), std::move(mid), optionalInt(json)};
}

Json Incoming::toJson() const
{
    Json j = start<Incoming>();
    j["from_id"] = toUtf8(fromId);
    j["call_id"] = toUtf8(callId);
    return j;
}
Incoming Incoming::fromJson(const Json &json)
{
    QString from = requireString(json, type, "from_id");
    return {std::move(from), requireString(json, type, "call_id")};
}

Json Accepted::toJson() const
{
    Json j = start<Accepted>();
    j["from_id"] = toUtf8(fromId);
    return j;
}
Accepted Accepted::fromJson(const Json &json)
{
    return {requireString(json, type, "from_id")};
}

Json Rejected::toJson() const
{
    Json j = start<Rejected>();
    j["from_id"] = toUtf8(fromId);
    return j;
}
Rejected Rejected::fromJson(const Json &json)
{
    return {requireString(json, type, "from_id")};
}

Json SignalingError::toJson() const
{
    Json j = start<SignalingError>();
    j["code"] = toUtf8(code);
    j["detail"] = toUtf8(detail);
    return j;
}
SignalingError SignalingError::fromJson(const Json &json)
{
    QString code = requireString(json, type, "code");
    return {std::move(code), requireString(json, type, "detail")};
}

Json PeerGone::toJson() const
{
    Json j = start<PeerGone>();
    j["peer_id"] = toUtf8(peerId);
    return j;
}
PeerGone PeerGone::fromJson(const Json &json)
{
    return {requireString(json, type, "peer_id")};
}

Json PresenceEntry::toJson() const
{
    // List entries carry no "type" member, only id and busy.
    return Json{{"id", toUtf8(id)}, {"busy", busy}};
}
PresenceEntry PresenceEntry::fromJson(const Json &json)
{
    QString id = requireString(json, Presence::type, "id");
    // Errors name the presence type, since entries have no type of their own.
    return {std::move(id), requireBool(json, Presence::type)};
}

Json Presence::toJson() const
{
    Json j = start<Presence>();
    Json list = Json::array();
    // Entries keep their order; an empty list is written as an empty array.
    for (const PresenceEntry &entry : online)
        list.push_back(entry.toJson());
    j["online"] = std::move(list);
    return j;
}
Presence Presence::fromJson(const Json &json)
{
    return {requirePresenceEntries(json)};
}

Json PresenceJoin::toJson() const
{
    Json j = start<PresenceJoin>();
    j["id"] = toUtf8(id);
    return j;
}
PresenceJoin PresenceJoin::fromJson(const Json &json)
{
    return {requireString(json, type, "id")};
}

Json PresenceLeave::toJson() const
{
    Json j = start<PresenceLeave>();
    j["id"] = toUtf8(id);
    return j;
}
PresenceLeave PresenceLeave::fromJson(const Json &json)
{
    return {requireString(json, type, "id")};
}

Json PresenceUpdate::toJson() const
{
    Json j = start<PresenceUpdate>();
    j["id"] = toUtf8(id);
    j["busy"] = busy;
    return j;
}
PresenceUpdate PresenceUpdate::fromJson(const Json &json)
{
    QString id = requireString(json, type, "id");
    return {std::move(id), requireBool(json, type)};
}

Json ChatSend::toJson() const
{
    Json j = start<ChatSend>();
    j["msg_id"] = toUtf8(msgId);
    j["to"] = optionalJson(to);
    j["text"] = toUtf8(text);
    return j;
}
ChatSend ChatSend::fromJson(const Json &json)
{
    QString msgId = requireString(json, type, "msg_id");
    std::optional<QString> to = optionalString(json, type, "to");
    return {std::move(msgId), std::move(to), requireString(json, type, "text")};
}

Json ChatAck::toJson() const
{
    Json j = start<ChatAck>();
    j["msg_id"] = toUtf8(msgId);
    j["ts"] = toUtf8(ts);
    return j;
}
ChatAck ChatAck::fromJson(const Json &json)
{
    QString msgId = requireString(json, type, "msg_id");
    return {std::move(msgId), requireString(json, type, "ts")};
}

namespace {
// Chat and ChatEntry share their members and their order.
template<typename T>
T readChatMembers(const Json &json, std::string_view context)
{
    // Members are read in this order, so with several bad ones the error names the first, starting
    // with msg_id.
    T value;
    value.msgId = requireString(json, context, "msg_id");
    value.fromId = requireString(json, context, "from_id");
    value.to = optionalString(json, context, "to");
    value.text = requireString(json, context, "text");
    value.ts = requireString(json, context, "ts");
    return value;
}

template<typename T>
void writeChatMembers(Json &j, const T &value)
{
    j["msg_id"] = toUtf8(value.msgId);
    j["from_id"] = toUtf8(value.fromId);
    // An absent recipient is written as null.
    j["to"] = optionalJson(value.to);
    j["text"] = toUtf8(value.text);
    j["ts"] = toUtf8(value.ts);
}
} // namespace

Json Chat::toJson() const
{
    Json j = start<Chat>();
    writeChatMembers(j, *this);
    return j;
}
Chat Chat::fromJson(const Json &json)
{
    return readChatMembers<Chat>(json, type);
}

Json ChatEntry::toJson() const
{
    // Starts from an empty object rather than start, because history entries carry no "type".
    Json j = Json::object();
    writeChatMembers(j, *this);
    return j;
}
ChatEntry ChatEntry::fromJson(const Json &json)
{
    // "chat_entry" is only the error context; entries are never dispatched by type.
    return readChatMembers<ChatEntry>(json, "chat_entry");
}

size_t qHash(const ChatEntry &entry, size_t seed)
{
    // The presence flag is hashed beside the value, so an absent recipient and an empty one hash
    // differently.
    return qHashMulti(seed, entry.msgId, entry.fromId, entry.to.has_value(), entry.to.value_or(QString()), entry.text,
                      entry.ts);
}

Json ChatHistory::toJson() const
{
    Json j = start<ChatHistory>();
    Json list = Json::array();
    for (const ChatEntry &entry : messages)
        list.push_back(entry.toJson());
    j["messages"] = std::move(list);
    return j;
}
ChatHistory ChatHistory::fromJson(const Json &json)
{
    return {requireChatEntries(json)};
}

Json ChatDelivered::toJson() const
{
    Json j = start<ChatDelivered>();
    j["msg_id"] = toUtf8(msgId);
    return j;
}
ChatDelivered ChatDelivered::fromJson(const Json &json)
{
    return {requireString(json, type, "msg_id")};
}

QString typeOf(const SignalingMessage &message)
{
    return std::visit(
        [](const auto &m) {
            // The name comes from the held alternative's static type member, not from any JSON.
            const std::string_view type = std::decay_t<decltype(m)>::type;
            return QString::fromUtf8(type.data(), qsizetype(type.size()));
        },
        message);
}

Json toJson(const SignalingMessage &message)
{
    return std::visit([](const auto &m) { return m.toJson(); }, message);
}

QString encodeMessage(const SignalingMessage &message)
{
    return dumpJson(toJson(message));
}

SignalingMessage parseServerMessage(const QString &text)
{
    const std::string utf8 = toUtf8(text);
    // The shape check runs on the raw bytes before the parser builds a tree, so an oversized or
    // deeply nested frame fails early with the offending offset.
    requireShapeWithin(utf8, maxNesting);
    const Json json = parseJson(utf8);
    // An array, string or number at the top level is refused here.
    if (!json.is_object())
        throw FormatError(QStringLiteral("server message is not a JSON object"));
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string())
        throw FormatError(QStringLiteral("server message is missing \"type\""));
    const QString name = stringOf(*type);
    // value() gives a null pointer for an unknown name, which the next check turns into an error
    // naming the type.
    const Reader reader = serverReaders().value(name);
    if (!reader)
        throw FormatError(QLatin1String("unknown server message type: ") + name);
    // Field errors thrown by the reader reach the caller as FormatError.
    return reader(json);
}

} // namespace halvern
