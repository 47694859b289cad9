/*
 * Turns chat messages into the history file's JSON array and reads such files back into messages.
 * Decoding first tries a hand-written reader that accepts only the exact written form and gives up
 * at the first byte that differs. Only then does a SAX handler over the general JSON parser read
 * the same bytes, raising FormatError for a syntax error or a bad message. Each reader gets its
 * own small Participants cache for the call, so repeated sender and recipient identifiers become
 * one shared QString instead of one per message.
 */
#include "chat/history_file.h"

#include "core/errors.h"
#include "core/json.h"

#include <string_view>
#include <utility>
#include <vector>

namespace halvern {

namespace {

// Keys are set in the order msg_id, from_id, to, text, ts, status, the order
// WrittenFormReader::element() expects them.
Json messageToJson(const ChatMessage &message)
{
    Json object = Json::object();
    object["msg_id"] = toUtf8(message.msgId());
    object["from_id"] = toUtf8(message.fromId());
    // A lobby message is written with "to" as JSON null; the key is never left out.
    object["to"] = message.to() ? Json(toUtf8(*message.to())) : Json(nullptr);
    object["text"] = toUtf8(message.text());
    object["ts"] = toUtf8(formatIso8601(message.ts()));
    // Only delivered is kept as such; pending and accepted are both written as "accepted", so a
    // pending message reads back as accepted.
    object["status"] = message.status() == ChatStatus::delivered ? "delivered" : "accepted";
    return object;
}

QString decoded(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// A conversation has two participants: their identifiers are shared by all
// its messages instead of being held once per message.
class Participants {
public:
    // Looks the raw bytes up among the remembered identifiers and returns the stored QString, so
    // every message of the same peer shares one string. Only the first four distinct identifiers
    // are remembered, and later ones are decoded afresh on each call, which keeps the lookup a
    // scan of at most four entries.
    QString operator()(std::string_view raw)
    {
        for (const auto &[known, text] : m_known) {
            if (known == raw)
                return text;
        }
        QString text = decoded(raw);
        if (m_known.size() < 4)
            m_known.emplace_back(std::string(raw), text);
        return text;
    }

private:
    // Raw UTF-8 bytes paired with their decoded string; at most four entries, living for one
    // decode call.
    std::vector<std::pair<std::string, QString>> m_known;
};

// The form this store writes, read without a general JSON parser: start-up
// reads every history file of the profile. Gives none at the first byte that
// differs from that form (other key order, white space, an unusual escape,
// a fault), and the general reader below then decides.
class WrittenFormReader {
public:
    WrittenFormReader(std::string_view text, Participants &participants) : m_text(text), m_participants(participants) {}

    // Accepts "[]", or "[" then elements separated by bare commas then "]", with no white space
    // anywhere. The text must end right after the closing bracket, so even a trailing newline
    // gives none.
    std::optional<QList<ChatMessage>> read()
    {
        QList<ChatMessage> messages;
        if (!take("["))
            return std::nullopt;
        if (!take("]")) {
            do {
                std::optional<ChatMessage> message = element();
                if (!message)
                    return std::nullopt;
                messages.append(std::move(*message));
            } while (take(","));
            if (!take("]"))
                return std::nullopt;
        }
        if (m_pos != m_text.size())
            return std::nullopt;
        return messages;
    }

private:
    // Advances only on an exact match; on a mismatch the position stays, so a caller can try
    // another token at the same byte.
    bool take(std::string_view token)
    {
        if (m_text.substr(m_pos, token.size()) != token)
            return false;
        m_pos += token.size();
        return true;
    }

    // Fields must come in the fixed order msg_id, from_id, to, text, ts, status with no other
    // keys. A status other than "delivered" reads as accepted, as in the general reader. A
    // timestamp that parseIso8601 rejects gives none, so that the general reader raises the fault.
    std::optional<ChatMessage> element()
    {
        std::optional<QString> msgId, fromId, text, ts;
        std::optional<std::string> status;
        std::optional<QString> to;
        if (!take("{\"msg_id\":") || !(msgId = string()) || !take(",\"from_id\":") || !(fromId = string(true))
            || !take(",\"to\":"))
            return std::nullopt;
        // "to" is the literal null (lobby) or a participant string; a failed take("null") leaves
        // the position unchanged, so the string attempt starts at the same byte.
        if (!take("null") && !(to = string(true)))
            return std::nullopt;
        if (!take(",\"text\":") || !(text = string()) || !take(",\"ts\":") || !(ts = string()) || !take(",\"status\":")
            || !(status = rawString()) || !take("}"))
            return std::nullopt;
        const std::optional<UtcTime> time = parseIso8601(*ts);
        if (!time)
            return std::nullopt;
        return ChatMessage(std::move(*msgId), std::move(*fromId), std::move(to), std::move(*text), *time,
                           *status == "delivered" ? ChatStatus::delivered : ChatStatus::accepted);
    }

    // Identifiers of participants go through the shared cache; every other string is decoded on
    // its own.
    std::optional<QString> string(bool participant = false)
    {
        const std::optional<std::string> raw = rawString();
        if (!raw)
            return std::nullopt;
        return participant ? m_participants(*raw) : decoded(*raw);
    }

    // A JSON string's content, unescaped, as UTF-8.
    std::optional<std::string> rawString()
    {
        if (!take("\""))
            return std::nullopt;
        std::string out;
        // Copies each run of ordinary bytes in one append. A raw byte below 0x20, or the end of
        // the text inside a string, gives none, since JSON allows neither.
        while (m_pos < m_text.size()) {
            const std::size_t start = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] != '"' && m_text[m_pos] != '\\'
                   && static_cast<unsigned char>(m_text[m_pos]) >= 0x20)
                ++m_pos;
            out.append(m_text.substr(start, m_pos - start));
            if (m_pos == m_text.size() || static_cast<unsigned char>(m_text[m_pos]) < 0x20)
                return std::nullopt;
            // The increment passes the quote or backslash: a quote closes the string, and a
            // backslash hands the next byte to escape().
            if (m_text[m_pos++] == '"')
                return out;
            if (!escape(out))
                return std::nullopt;
        }
        return std::nullopt;
    }

    bool escape(std::string &out)
    {
        if (m_pos >= m_text.size())
            return false;
        const char c = m_text[m_pos++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::optional<char32_t> unit = hex4();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
            return false;
        char32_t codePoint = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (!take("\\u"))
                return false;
            const std::optional<char32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
                return false;
            codePoint = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        // The code point goes through QString to be appended as UTF-8, so an escaped character and
        // the same character written raw yield the same bytes.
        out += QString::fromUcs4(&codePoint, 1).toStdString();
        return true;
    }

    // Exactly four hexadecimal digits of either case, e.g. "00e9" gives 0xE9. Fewer than four
    // bytes left, or any non-digit, gives none.
    std::optional<char32_t> hex4()
    {
        if (m_pos + 4 > m_text.size())
            return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + char32_t(digit);
        }
        return value;
    }

    std::string_view m_text;
    // Never beyond m_text.size(): take(), hex4() and the scanning loops check the bound before
    // reading.
    std::size_t m_pos = 0;
    Participants &m_participants;
};

// Reads a history file straight into messages while the parser walks it,
// without a document tree: start-up reads every history file of the profile.
// A structural fault is kept while the parse goes on to the end, so that a
// later syntax error still decides the outcome as it would for a whole
// document. Of duplicate keys the last one counts.
class HistoryReader {
public:
    using string_t = Json::string_t;

    // Filled element by element as each object closes; once a fault is recorded no further message
    // is added.
    QList<ChatMessage> messages;
    // Only the first structural fault is kept, because fail() never overwrites it.
    std::optional<QString> fault;
    // Checked before fault in decodeAnyHistory, so a syntax error outranks a structural fault seen
    // earlier.
    std::optional<qint64> syntaxOffset;

    explicit HistoryReader(Participants &participants) : m_participants(participants) {}

    // Every non-string value goes through scalar(), which decides by depth whether it is a fault,
    // clears a member, or lies inside a nested value and is ignored.
    bool null() { return scalar(Value::null); }
    bool boolean(bool) { return scalar(Value::other); }
    bool number_integer(Json::number_integer_t) { return scalar(Value::other); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(Value::other); }
    bool number_float(Json::number_float_t, const string_t &) { return scalar(Value::other); }
    bool binary(Json::binary_t &) { return scalar(Value::other); }
    // A string at depth 2 is a member value of an element and is stored under the current key.
    // After a fault it is no longer stored, since no further message will be built.
    bool string(string_t &value)
    {
        if (m_depth == 2 && !fault)
            take(value);
        return scalar(Value::string);
    }

    // m_depth counts the open containers: 0 outside all, 1 inside the top array, 2 inside an
    // element. A new element starts with all fields empty and no current key; an object as a
    // member value clears that field, and deeper objects are ignored.
    bool start_object(std::size_t)
    {
        if (m_depth == 0)
            fail(QStringLiteral("chat history top-level payload is not a JSON array"));
        else if (m_depth == 1) {
            m_element = Element{};
            m_field = Field::ignored;
        } else
            scalar(Value::other);
        ++m_depth;
        return true;
    }
    bool key(string_t &name)
    {
        // Only the element's own keys select a field; keys inside nested values leave m_field
        // alone.
        if (m_depth == 2)
            m_field = fieldNamed(name);
        return true;
    }
    bool end_object()
    {
        // Closing an element, back at depth 1, validates and appends it; closing a nested object
        // only lowers the depth.
        if (--m_depth == 1 && !fault)
            finishElement();
        return true;
    }
    bool start_array(std::size_t)
    {
        // Only an array at the top level marks the document as an array; at depth 1 it is an
        // element that is not an object, and at depth 2 it clears the current field.
        if (m_depth == 0)
            m_topIsArray = true;
        else
            scalar(Value::other);
        ++m_depth;
        return true;
    }
    bool end_array()
    {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &)
    {
        // The position is one past the offending byte, as parseJson counts it.
        syntaxOffset = position > 0 ? qint64(position) - 1 : 0;
        // Returning false ends the parse at the first syntax error.
        return false;
    }

    // Run only after a parse without a syntax error; a top-level value that never opened an array
    // gets the top-level fault unless a fault came first.
    void finishParse()
    {
        if (!m_topIsArray)
            fail(QStringLiteral("chat history top-level payload is not a JSON array"));
    }

private:
    enum class Value { null, string, other };
    enum class Field { msgId, fromId, to, text, ts, status, ignored };

    // The element being read. Required fields stay none until a string sets them. toInvalid marks
    // a "to" whose last value was neither string nor null, unlike an absent or null "to", which
    // both mean the lobby.
    struct Element {
        std::optional<QString> msgId, fromId, text, ts;
        std::optional<QString> to;
        bool toInvalid = false;
        bool delivered = false;
    };

    // Unknown keys map to ignored, so their values are skipped without a fault.
    static Field fieldNamed(const string_t &name)
    {
        static const std::pair<std::string_view, Field> fields[] = {
            {"msg_id", Field::msgId}, {"from_id", Field::fromId}, {"to", Field::to},
            {"text", Field::text},    {"ts", Field::ts},          {"status", Field::status}};
        for (const auto &[known, field] : fields) {
            if (name == known)
                return field;
        }
        return Field::ignored;
    }

    void fail(const QString &message)
    {
        if (!fault)
            fault = message;
    }

    // A string value of the current key; other values are handled by scalar().
    void take(const string_t &value)
    {
        // A duplicate key overwrites the earlier value: a second "status" with any other string
        // resets delivered to false.
        switch (m_field) {
        case Field::msgId:
            m_element.msgId = decoded(value);
            break;
        case Field::fromId:
            m_element.fromId = m_participants(value);
            break;
        case Field::text:
            m_element.text = decoded(value);
            break;
        case Field::ts:
            m_element.ts = decoded(value);
            break;
        case Field::to:
            m_element.to = m_participants(value);
            // A later string "to" clears the invalid mark left by an earlier duplicate non-string
            // "to".
            m_element.toInvalid = false;
            break;
        case Field::status:
            m_element.delivered = value == "delivered";
            break;
        case Field::ignored:
            break;
        }
    }

    // Any value at the current depth: a top-level or element value that is not
    // a container of the right kind is a fault; a member value replaces
    // whatever an earlier duplicate key gave.
    bool scalar(Value kind)
    {
        // Values deeper than depth 2 belong to nested containers and change nothing.
        if (m_depth == 0)
            fail(QStringLiteral("chat history top-level payload is not a JSON array"));
        else if (m_depth == 1)
            fail(QStringLiteral("chat history element is not a JSON object"));
        else if (m_depth == 2 && kind != Value::string)
            clearField(kind == Value::null);
        return true;
    }

    // A non-string member value counts as no value: the required fields become none and fail in
    // finishElement(), status reads as accepted, and "to" means the lobby when null but is invalid
    // otherwise, so {"to": 5} sets toInvalid.
    void clearField(bool isNull)
    {
        switch (m_field) {
        case Field::msgId:
            m_element.msgId.reset();
            break;
        case Field::fromId:
            m_element.fromId.reset();
            break;
        case Field::text:
            m_element.text.reset();
            break;
        case Field::ts:
            m_element.ts.reset();
            break;
        case Field::to:
            m_element.to.reset();
            m_element.toInvalid = !isNull;
            break;
        case Field::status:
            m_element.delivered = false;
            break;
        case Field::ignored:
            break;
        }
    }

    // Checks run in this order: required fields, then "to", then the timestamp, so an element
    // lacking msg_id and carrying a bad ts reports the missing field.
    void finishElement()
    {
        Element &e = m_element;
        if (!e.msgId || !e.fromId || !e.text || !e.ts)
            return fail(QStringLiteral("chat history element has a missing or invalid field"));
        if (e.toInvalid)
            return fail(QStringLiteral("chat history element has an invalid \"to\" field"));
        const std::optional<UtcTime> time = parseIso8601(*e.ts);
        if (!time)
            return fail(QStringLiteral("chat history element has an invalid \"ts\" field"));
        messages.append(ChatMessage(std::move(*e.msgId), std::move(*e.fromId), std::move(e.to), std::move(*e.text),
                                    *time, e.delivered ? ChatStatus::delivered : ChatStatus::accepted));
    }

    int m_depth = 0;
    bool m_topIsArray = false;
    // The field selected by the last key at depth 2.
    Field m_field = Field::ignored;
    Element m_element;
    Participants &m_participants;
};

} // namespace

QString encodeHistory(const QList<ChatMessage> &messages)
{
    Json array = Json::array();
    for (const ChatMessage &message : messages)
        array.push_back(messageToJson(message));
    return dumpJson(array);
}

// Gives none for any deviation from the written form, including valid JSON with other spacing or
// key order.
std::optional<QList<ChatMessage>> decodeWrittenHistory(const std::string &utf8)
{
    Participants participants;
    return WrittenFormReader(utf8, participants).read();
}

QList<ChatMessage> decodeAnyHistory(const std::string &utf8)
{
    Participants participants;
    HistoryReader reader(participants);
    Json::sax_parse(utf8, &reader);
    // The syntax error wins even when a structural fault came before it, as if the whole document
    // had been parsed first.
    if (reader.syntaxOffset)
        throw FormatError(QStringLiteral("chat history file is not valid JSON"), reader.syntaxOffset);
    reader.finishParse();
    if (reader.fault)
        throw FormatError(*reader.fault);
    return std::move(reader.messages);
}

QList<ChatMessage> decodeHistory(const std::string &utf8)
{
    // The fast reader gives a result only for the exact written form; anything else is read again
    // from the start by the general reader, which throws for invalid input.
    if (std::optional<QList<ChatMessage>> messages = decodeWrittenHistory(utf8))
        return std::move(*messages);
    return decodeAnyHistory(utf8);
}

} // namespace halvern
