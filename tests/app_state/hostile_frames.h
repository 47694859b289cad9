/*
 * next draws each frame's fate from one roll of 100. About 3 in 100 are random binary bytes; the
 * rest start as a JSON message from typed, whose ids, texts, times and SDP come from the helper
 * draws. Then 10 in 100 get one member of the wrong JSON type, and 20 in 100 are mutated byte by
 * byte after serialising. Every draw goes through pick on m_random, so the order of the calls
 * fixes the frames: adding or reordering a draw changes every frame after it.
 */
#pragma once

// Frames a hostile or broken server could send: every server message type
// with hostile values (path separators and control characters in ids, wrong
// JSON types, huge strings, timestamps out of range, garbage SDP), byte-level
// mutations of them, floods of presence and chat, and non-text frames.
// Deterministic for a seed.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

namespace halvern::testing {

// Its only state is the generator, so one instance yields one fixed sequence of frames.
class HostileFrames {
public:
    // binary marks a frame to send as non-text; only the random-bytes case sets it.
    struct Frame {
        QByteArray bytes;
        bool binary = false;
    };

    explicit HostileFrames(quint32 seed) : m_random(seed) {}

    // Peers the scripted user may call or write to.
    static QStringList peers()
    {
        // Ids that differ only in case are listed separately, as are lobby and LOBBY.
        static const QStringList ids{QStringLiteral("P0"),    QStringLiteral("P1"),   QStringLiteral("p1"),
                                     QStringLiteral("P2"),    QStringLiteral("P3"),   QStringLiteral("P4"),
                                     QStringLiteral("lobby"), QStringLiteral("LOBBY")};
        return ids;
    }

    Frame next()
    {
        // kind 0 to 2 gives binary bytes 0 to 63 long, 3 to 12 a wrong type, 13 to 32 mutated
        // bytes, and 33 to 99 a well-formed message.
        const int kind = pick(100);
        if (kind < 3)
            return {randomBytes(pick(64)), true};
        QJsonObject message = typed();
        if (kind < 13)
            wrongType(message);
        QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
        // Mutating the serialised bytes can break the JSON syntax itself, which wrongType never
        // does.
        if (kind >= 13 && kind < 33)
            mutate(bytes);
        return {bytes, false};
    }

private:
    // Returns 0 to n-1; every caller passes a positive count.
    int pick(int n) { return int(m_random.bounded(n)); }
    // chance(30) is true for draws 0 to 29, so 30 times in 100.
    bool chance(int percent) { return pick(100) < percent; }

    QByteArray randomBytes(int n)
    {
        // n may be 0, which gives an empty binary frame.
        QByteArray bytes(n, '\0');
        for (char &c : bytes)
            c = char(pick(256));
        return bytes;
    }

    // Every unit is the same letter from A to Z, drawn once per call.
    QString huge(int units) { return QString(units, QChar(u'A' + pick(26))); }

    // Mostly well-formed ids, with the ids a path or a log line could be fooled by.
    QString id()
    {
        static const QStringList hostile{
            QStringLiteral("../escape"),   QStringLiteral("../../escape"),
            QStringLiteral("..\\escape"),  QStringLiteral("/tmp/escape"),
            QStringLiteral("a/b"),         QStringLiteral("C:\\escape"),
            QStringLiteral("."),           QStringLiteral(".."),
            QStringLiteral(".hidden"),     QStringLiteral(""),
            QStringLiteral("x\ny"),        QStringLiteral("x\r\n2026-12-15T08:00:00Z app.state: forged"),
            QStringLiteral("nul\u0000id"), QString::fromUtf16(u"\u202Eevil"),
            QStringLiteral("con"),         QStringLiteral("aux.txt"),
            QStringLiteral("lobby"),       QStringLiteral("Lobby"),
            QStringLiteral("p1"),          QStringLiteral("x\x1b[2J")};
        // Out of 1000 rolls, 600 give a listed peer, 395 a hostile id and 5 a huge one (300 units
        // nine times in ten, else 70000).
        const int roll = pick(1000);
        if (roll < 600)
            return peers()[pick(int(peers().size()))];
        if (roll < 995)
            return hostile[pick(int(hostile.size()))];
        return huge(chance(90) ? 300 : 70000);
    }

    QString text()
    {
        // Out of 1000 rolls, 800 give a plain numbered greeting, 100 the fixed mixed string, 97 an
        // empty text and 3 a huge one (4000 or 200000 units, evenly).
        const int roll = pick(1000);
        if (roll < 800)
            return QStringLiteral("hello %1").arg(pick(1000));
        if (roll < 900)
            return QString::fromUtf16(u"\u0000\u0007\n\t\u202E\U0001F600 <b>bold</b> \\ \"");
        if (roll < 997)
            return QString();
        return huge(chance(50) ? 4000 : 200000);
    }

    QString ts()
    {
        static const QStringList odd{QStringLiteral("0001-01-01T00:00:00+01:00"),
                                     QStringLiteral("9999-12-31T23:59:59-01:00"),
                                     QStringLiteral("0000-00-00T00:00:00Z"),
                                     QStringLiteral("2026-13-45T25:61:61Z"),
                                     QStringLiteral(""),
                                     QStringLiteral("yesterday"),
                                     QStringLiteral("2026-12-15T08:00:00.1234567890123Z"),
                                     QStringLiteral("+275760-09-13T00:00:00Z")};
        // Each arg fills the lowest remaining placeholder, zero-padded: draws 4, 7 and 42 give
        // 2026-12-05T07:00:00.000042Z.
        if (chance(85))
            return QStringLiteral("2026-12-%1T%2:00:00.%3Z")
                .arg(1 + pick(28), 2, 10, QChar(u'0'))
                .arg(pick(24), 2, 10, QChar(u'0'))
                .arg(pick(1000000), 6, 10, QChar(u'0'));
        return odd[pick(int(odd.size()))];
    }

    // With 5000 numbered ids, message ids repeat across frames and can collide with earlier
    // messages.
    QString msgId() { return chance(70) ? QStringLiteral("m%1").arg(pick(5000)) : id(); }

    QString sdp()
    {
        static const QStringList garbage{
            QStringLiteral(""),
            QStringLiteral("v=0"),
            QStringLiteral("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n"),
            QStringLiteral("v=0\r\nm=video 0 RTP/AVP 999999999999\r\na=rtpmap:96 VP8/90000/2/3/4\r\n"),
            QStringLiteral("\r\n\r\n\r\n"),
            QStringLiteral("a=candidate:x")};
        // Five times in 100 the SDP is a 100000-unit string instead.
        return chance(95) ? garbage[pick(int(garbage.size()))] : huge(100000);
    }

    QString candidate()
    {
        static const QStringList garbage{
            QStringLiteral(""), QStringLiteral("candidate:1 1 UDP 2122252543 192.168.1.2 50000 typ host"),
            QStringLiteral("candidate:0 99999 TCP -1 999.999.999.999 70000 typ relay raddr x rport y"),
            QStringLiteral("candidate:"), QStringLiteral("a=end-of-candidates")};
        return garbage[pick(int(garbage.size()))];
    }

    // Ten times in 100 the value is a JSON null rather than a string.
    QJsonValue maybeNull(const QString &value) { return chance(10) ? QJsonValue() : QJsonValue(value); }

    QJsonObject chatEntry(bool lobby)
    {
        // Braced initialisers are evaluated in order, so the draws keep a fixed sequence; a lobby
        // entry's "to" is null and draws no id.
        return {{"msg_id", msgId()},
                {"from_id", id()},
                {"to", lobby ? QJsonValue() : QJsonValue(id())},
                {"text", text()},
                {"ts", ts()}};
    }

    QJsonObject typed()
    {
        static const QStringList types{"welcome",        "incoming",        "accepted", "rejected",
                                       "hangup",         "offer",           "answer",   "ice",
                                       "error",          "peer_gone",       "presence", "presence_join",
                                       "presence_leave", "presence_update", "chat_ack", "chat",
                                       "chat_history",   "chat_delivered",  "Welcome",  "hello",
                                       "chat_send",      "nonsense"};
        // Weighted towards the floods a busy server produces.
        const int roll = pick(100);
        // Rolls 0 to 9 give chat, 10 to 39 one of the four presence types (indices 10 to 13), and
        // the rest any of the 22 types. Those without a branch below, such as hangup, Welcome,
        // hello, chat_send and nonsense, carry only their type.
        const QString type = roll < 10   ? QStringLiteral("chat")
                             : roll < 40 ? types[10 + pick(4)]
                                         : types[pick(int(types.size()))];
        QJsonObject m{{"type", type}};
        if (type == QLatin1String("welcome")) {
            m["id"] = id();
            // Half the time the secret is null.
            m["secret"] = chance(50) ? QJsonValue() : QJsonValue(QStringLiteral("s%1").arg(pick(100)));
        } else if (type == QLatin1String("incoming")) {
            m["from_id"] = id();
            m["call_id"] = QStringLiteral("c%1").arg(pick(100));
        } else if (type == QLatin1String("accepted") || type == QLatin1String("rejected")) {
            m["from_id"] = id();
        } else if (type == QLatin1String("offer") || type == QLatin1String("answer")) {
            m["sdp"] = sdp();
        } else if (type == QLatin1String("ice")) {
            m["candidate"] = candidate();
            m["sdp_mid"] = maybeNull(QString::number(pick(3)));
            // The index ranges from -1 to 3, or is null 20 times in 100.
            m["sdp_m_line_index"] = chance(20) ? QJsonValue() : QJsonValue(qint64(pick(5)) - 1);
        } else if (type == QLatin1String("error")) {
            static const QStringList codes{
                "self_call", "unknown_target", "target_busy", "already_in_call", "stale_call", "bad_message", "",
                "x\ny"};
            m["code"] = codes[pick(int(codes.size()))];
            m["detail"] = text();
        } else if (type == QLatin1String("peer_gone")) {
            m["peer_id"] = id();
        } else if (type == QLatin1String("presence")) {
            QJsonArray online;
            // Five times in 100 the list holds 500 entries, otherwise 0 to 9.
            const int count = chance(5) ? 500 : pick(10);
            for (int i = 0; i < count; ++i)
                online.append(
                    QJsonObject{{"id", chance(50) ? QStringLiteral("U%1").arg(i) : id()}, {"busy", chance(30)}});
            m["online"] = online;
        } else if (type.startsWith(QLatin1String("presence_"))) {
            // Covers presence_join, presence_leave and presence_update.
            m["id"] = id();
            m["busy"] = chance(50);
        } else if (type == QLatin1String("chat_ack")) {
            m["msg_id"] = msgId();
            m["ts"] = ts();
        } else if (type == QLatin1String("chat")) {
            // One chat in five is a lobby message, with a null "to".
            const QJsonObject entry = chatEntry(chance(20));
            for (auto it = entry.begin(); it != entry.end(); ++it)
                m[it.key()] = it.value();
        } else if (type == QLatin1String("chat_history")) {
            QJsonArray entries;
            // Five times in 100 the history holds 300 entries, otherwise 0 to 19; nine in ten of
            // them are lobby entries.
            const int count = chance(5) ? 300 : pick(20);
            for (int i = 0; i < count; ++i)
                entries.append(chatEntry(chance(90)));
            m["messages"] = entries;
        } else if (type == QLatin1String("chat_delivered")) {
            m["msg_id"] = msgId();
        }
        return m;
    }

    // One member, or the type itself, gets a value of another JSON type.
    void wrongType(QJsonObject &m)
    {
        // keys is never empty because "type" is always set; the key drawn may be "type" itself,
        // which leaves the message without a string type.
        const QStringList keys = m.keys();
        const QString key = keys[pick(int(keys.size()))];
        static const QList<QJsonValue> values{QJsonValue(),
                                              QJsonValue(true),
                                              QJsonValue(1.5),
                                              QJsonValue(-1),
                                              QJsonValue(QJsonArray{1, 2}),
                                              QJsonValue(QJsonObject{{"a", 1}})};
        m[key] = values[pick(int(values.size()))];
    }

    void mutate(QByteArray &bytes)
    {
        static const QByteArray tokens[] = {"[",    "]",       "{",    "}",    "\"",       "\\",    ",", ":",
                                            "null", "\\u0000", "\xff", "\xc3", "[[[[[[[[", "1e999", "-0"};
        // Makes 1 to 4 edits and stops early once the bytes are empty.
        for (int n = 1 + pick(4); n > 0 && !bytes.isEmpty(); --n) {
            // The position is drawn against the current size, after any earlier edits.
            const int at = pick(int(bytes.size()));
            switch (pick(4)) {
            case 0:
                bytes[at] = char(pick(256));
                break;
            case 1:
                bytes.remove(at, 1 + pick(8));
                break;
            case 2:
                bytes.insert(at, tokens[pick(int(std::size(tokens)))]);
                break;
            default:
                // A position of 0 empties the frame, which ends the loop.
                bytes.truncate(at);
                break;
            }
        }
    }

    // The only source of randomness; each helper consumes draws from it in call order.
    QRandomGenerator m_random;
};

} // namespace halvern::testing
