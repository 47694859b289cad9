/*
 * Pins down the signaling wire format: encodeMessage must write every message kind with its
 * members in a fixed order and explicit nulls for absent optionals, and parseServerMessage must
 * read back each kind the server sends while refusing others with an exact error text. The
 * round-trip slot reuses the encoding rows, parsing and re-encoding each server kind, so one table
 * drives both directions. Rejections are checked through the FormatError message and, for syntax
 * and nesting errors, its offset; nesting beyond four levels must be refused by a scan before any
 * tree is built. A final slot checks ChatEntry equality and hashing.
 */
#include "common/format_error.h"
#include "core/errors.h"
#include "signaling/messages.h"

#include <QTest>

using namespace halvern;

// Registers SignalingMessage with the meta-type system so QTest::addColumn and QFETCH can carry
// the variant as row data.
Q_DECLARE_METATYPE(halvern::SignalingMessage)

class MessagesTest : public QObject {
    Q_OBJECT

private slots:
    // Each expected string is compared as exact text, so member order, spacing and null spelling
    // all matter; an absent optional is written as an explicit null instead of being left out, as
    // the hello, welcome, ice and lobby chat_send rows show.
    void serialisesWithFixedMemberOrder_data()
    {
        QTest::addColumn<SignalingMessage>("message");
        QTest::addColumn<QString>("json");
        QTest::newRow("hello without identity")
            << SignalingMessage(Hello{}) << R"({"type":"hello","id":null,"secret":null})";
        QTest::newRow("hello") << SignalingMessage(Hello{"AB12CD", "s3"})
                               << R"({"type":"hello","id":"AB12CD","secret":"s3"})";
        QTest::newRow("welcome") << SignalingMessage(Welcome{"AB12CD", std::nullopt})
                                 << R"({"type":"welcome","id":"AB12CD","secret":null})";
        QTest::newRow("call") << SignalingMessage(Call{"P"}) << R"({"type":"call","to_id":"P"})";
        QTest::newRow("accept") << SignalingMessage(Accept{"c1"}) << R"({"type":"accept","call_id":"c1"})";
        QTest::newRow("reject") << SignalingMessage(Reject{"c1"}) << R"({"type":"reject","call_id":"c1"})";
        QTest::newRow("hangup") << SignalingMessage(Hangup{}) << R"({"type":"hangup"})";
        // The message holds real CR and LF characters while the raw-string expectation holds the
        // two-character escapes, so the encoder must write these control characters as \r and \n.
        QTest::newRow("offer") << SignalingMessage(Offer{"v=0\r\n"}) << R"({"type":"offer","sdp":"v=0\r\n"})";
        QTest::newRow("answer") << SignalingMessage(Answer{"v=0"}) << R"({"type":"answer","sdp":"v=0"})";
        QTest::newRow("ice without mid and index")
            << SignalingMessage(Ice{"candidate:1", std::nullopt, std::nullopt})
            << R"({"type":"ice","candidate":"candidate:1","sdp_mid":null,"sdp_m_line_index":null})";
        // A line index of 0 is written as the number 0, not null, so zero stays distinct from an
        // absent index.
        QTest::newRow("ice") << SignalingMessage(Ice{"candidate:1", "0", 0})
                             << R"({"type":"ice","candidate":"candidate:1","sdp_mid":"0","sdp_m_line_index":0})";
        QTest::newRow("incoming") << SignalingMessage(Incoming{"A", "c"})
                                  << R"({"type":"incoming","from_id":"A","call_id":"c"})";
        QTest::newRow("accepted") << SignalingMessage(Accepted{"B"}) << R"({"type":"accepted","from_id":"B"})";
        QTest::newRow("rejected") << SignalingMessage(Rejected{"B"}) << R"({"type":"rejected","from_id":"B"})";
        QTest::newRow("error") << SignalingMessage(SignalingError{"target_busy", "Busy."})
                               << R"({"type":"error","code":"target_busy","detail":"Busy."})";
        QTest::newRow("peer_gone") << SignalingMessage(PeerGone{"B"}) << R"({"type":"peer_gone","peer_id":"B"})";
        // Online entries keep their order and busy is written as a JSON boolean; the parser
        // refuses a number there, as a rejection row shows.
        QTest::newRow("presence") << SignalingMessage(Presence{{{"A", false}, {"B", true}}})
                                  << R"({"type":"presence","online":[{"id":"A","busy":false},{"id":"B","busy":true}]})";
        QTest::newRow("presence_join") << SignalingMessage(PresenceJoin{"A"}) << R"({"type":"presence_join","id":"A"})";
        QTest::newRow("presence_leave") << SignalingMessage(PresenceLeave{"A"})
                                        << R"({"type":"presence_leave","id":"A"})";
        QTest::newRow("presence_update") << SignalingMessage(PresenceUpdate{"A", true})
                                         << R"({"type":"presence_update","id":"A","busy":true})";
        // A null to marks a lobby message; the same member is a string for a direct chat.
        QTest::newRow("lobby chat_send") << SignalingMessage(ChatSend{"m1", std::nullopt, "hi"})
                                         << R"({"type":"chat_send","msg_id":"m1","to":null,"text":"hi"})";
        // The timestamp is an opaque string, passed through unchanged in both directions.
        QTest::newRow("chat_ack") << SignalingMessage(ChatAck{"m1", "2026-12-15T08:00:00.000001Z"})
                                  << R"({"type":"chat_ack","msg_id":"m1","ts":"2026-12-15T08:00:00.000001Z"})";
        // The text mixes a character inside the Basic Multilingual Plane, one stored as a UTF-16
        // surrogate pair and embedded quotes; the expected output keeps the non-ASCII characters
        // as they are and escapes only the quotes, so the encoder must neither split nor escape
        // the pair.
        const QString text = QString::fromUtf16(u"h\u00E9 \U0001F600 \"x\"");
        QTest::newRow("direct chat with unicode")
            << SignalingMessage(Chat{"m", "A", "B", text, "t"})
            << QString::fromUtf16(u"{\"type\":\"chat\",\"msg_id\":\"m\",\"from_id\":\"A\",\"to\":\"B\",\"text\":"
                                  u"\"h\u00E9 \U0001F600 \\\"x\\\"\",\"ts\":\"t\"}");
        // History entries use the chat member order without a type member; empty text and a null
        // to must both survive the round trip.
        QTest::newRow("chat_history")
            << SignalingMessage(ChatHistory{{{"m", "A", std::nullopt, "", "t"}}})
            << R"({"type":"chat_history","messages":[{"msg_id":"m","from_id":"A","to":null,"text":"","ts":"t"}]})";
        QTest::newRow("chat_delivered") << SignalingMessage(ChatDelivered{"m"})
                                        << R"({"type":"chat_delivered","msg_id":"m"})";
    }
    // Each row first checks the exact encoding, then for server kinds checks that parsing that
    // text gives back the same message.
    void serialisesWithFixedMemberOrder()
    {
        QFETCH(SignalingMessage, message);
        QFETCH(QString, json);
        QCOMPARE(encodeMessage(message), json);
        // What the server sends parses back into the same members.
        static const QStringList clientOnly{"hello", "call", "accept", "reject", "chat_send"};
        if (!clientOnly.contains(typeOf(message))) {
            const SignalingMessage parsed = parseServerMessage(json);
            // Matching the variant index proves the same alternative was chosen, and comparing the
            // re-encoded text then checks every member, nulls included, in one step.
            QCOMPARE(parsed.index(), message.index());
            QCOMPARE(encodeMessage(parsed), json);
        }
    }

    // Optional members may be left out entirely and then parse as nullopt, an index of 0 parses as
    // a present 0, members the parser does not know are ignored, and an empty online list is
    // accepted.
    void parsesOptionalAndEdgeMembers()
    {
        QCOMPARE(std::get<Welcome>(parseServerMessage(R"({"type":"welcome","id":"A"})")).secret, std::nullopt);
        QCOMPARE(std::get<Welcome>(parseServerMessage(R"({"type":"welcome","id":"A","secret":"s"})")).secret,
                 std::optional(QStringLiteral("s")));
        QCOMPARE(
            std::get<Chat>(parseServerMessage(R"({"type":"chat","msg_id":"m","from_id":"A","text":"","ts":"t"})")).to,
            std::nullopt);
        QCOMPARE(
            std::get<Ice>(parseServerMessage(R"({"type":"ice","candidate":"c","sdp_m_line_index":0})")).sdpMLineIndex,
            std::optional<qint64>(0));
        // The extra reason member is ignored even though it holds a number.
        QVERIFY(std::holds_alternative<Hangup>(parseServerMessage(R"({"type":"hangup","reason":5})")));
        QVERIFY(std::get<Presence>(parseServerMessage(R"({"type":"presence","online":[]})")).online.isEmpty());
    }

    // Each row pairs an input with the exact error text. A type that is absent, null or not a
    // string is reported as missing, a type name must match a server kind exactly, members are
    // checked in the parser's order so only the first bad one is named, and errors inside list
    // elements are named after the element kind, as chat_entry shows.
    void rejectsWithExactReason_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("array") << "[1]"
                               << "server message is not a JSON object";
        QTest::newRow("string") << "\"hi\""
                                << "server message is not a JSON object";
        QTest::newRow("no type") << "{}"
                                 << "server message is missing \"type\"";
        QTest::newRow("null type") << R"({"type":null})"
                                   << "server message is missing \"type\"";
        QTest::newRow("number type") << R"({"type":3})"
                                     << "server message is missing \"type\"";
        QTest::newRow("client type") << R"({"type":"chat_send","msg_id":"m","to":null,"text":"x"})"
                                     << "unknown server message type: chat_send";
        QTest::newRow("hello") << R"({"type":"hello","id":null,"secret":null})"
                               << "unknown server message type: hello";
        QTest::newRow("case differs") << R"({"type":"Welcome","id":"A"})"
                                      << "unknown server message type: Welcome";
        QTest::newRow("welcome without id") << R"({"type":"welcome"})"
                                            << "welcome: missing or invalid required field \"id\"";
        QTest::newRow("welcome null id") << R"({"type":"welcome","id":null})"
                                         << "welcome: missing or invalid required field \"id\"";
        QTest::newRow("welcome number secret") << R"({"type":"welcome","id":"A","secret":1})"
                                               << "welcome: invalid optional field \"secret\"";
        QTest::newRow("chat number to") << R"({"type":"chat","msg_id":"m","from_id":"A","to":5,"text":"x","ts":"t"})"
                                        << "chat: invalid optional field \"to\"";
        // Both msg_id and from_id are wrong and text and ts are absent, yet only msg_id is
        // reported.
        QTest::newRow("chat first fault wins") << R"({"type":"chat","msg_id":1,"from_id":2})"
                                               << "chat: missing or invalid required field \"msg_id\"";
        QTest::newRow("presence busy number") << R"({"type":"presence","online":[{"id":"A","busy":1}]})"
                                              << "presence: missing or invalid required field \"busy\"";
        QTest::newRow("presence element") << R"({"type":"presence","online":[1]})"
                                          << "presence: \"online\" element is not a JSON object";
        QTest::newRow("presence online missing") << R"({"type":"presence"})"
                                                 << "presence: missing or invalid required field \"online\"";
        QTest::newRow("presence_update busy string") << R"({"type":"presence_update","id":"A","busy":"true"})"
                                                     << "presence_update: missing or invalid required field \"busy\"";
        QTest::newRow("history entry without ts")
            << R"({"type":"chat_history","messages":[{"msg_id":"m","from_id":"A","to":null,"text":"x"}]})"
            << "chat_entry: missing or invalid required field \"ts\"";
        QTest::newRow("history entry to object")
            << R"({"type":"chat_history","messages":[{"msg_id":"m","from_id":"A","to":{},"text":"x","ts":"t"}]})"
            << "chat_entry: invalid optional field \"to\"";
        QTest::newRow("history element") << R"({"type":"chat_history","messages":["x"]})"
                                         << "chat_history: \"messages\" element is not a JSON object";
        QTest::newRow("history messages") << R"({"type":"chat_history","messages":{}})"
                                          << "chat_history: missing or invalid required field \"messages\"";
        QTest::newRow("ice fraction") << R"({"type":"ice","candidate":"c","sdp_m_line_index":1.5})"
                                      << "ice: invalid optional field \"sdp_m_line_index\"";
        // 1e0 has an integral value yet is refused, so the index must be written as a plain
        // integer, not merely equal one.
        QTest::newRow("ice exponent") << R"({"type":"ice","candidate":"c","sdp_m_line_index":1e0})"
                                      << "ice: invalid optional field \"sdp_m_line_index\"";
        QTest::newRow("ice string index") << R"({"type":"ice","candidate":"c","sdp_m_line_index":"0"})"
                                          << "ice: invalid optional field \"sdp_m_line_index\"";
        QTest::newRow("ice mid number") << R"({"type":"ice","candidate":"c","sdp_mid":0})"
                                        << "ice: invalid optional field \"sdp_mid\"";
        QTest::newRow("offer without sdp") << R"({"type":"offer"})"
                                           << "offer: missing or invalid required field \"sdp\"";
        // An overflowing number is refused with a range error before the ice members are checked,
        // so the text names no message kind.
        QTest::newRow("number overflow") << R"({"type":"ice","candidate":"c","sdp_m_line_index":1e999})"
                                         << "JSON number out of range";
        QTest::newRow("error without detail") << R"({"type":"error","code":"x"})"
                                              << "error: missing or invalid required field \"detail\"";
    }
    void rejectsWithExactReason()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // The lambda runs the parse for testing::formatErrorMessage, whose result must equal the
        // row's text exactly.
        QCOMPARE(testing::formatErrorMessage([&] { parseServerMessage(text); }), message);
    }

    void rejectsInvalidJsonWithOffset()
    {
        try {
            parseServerMessage(QStringLiteral("{\"type\":"));
            QFAIL("accepted");
        } catch (const FormatError &e) {
            // QVERIFY on the optional passes for any present offset, 0 included; only that a
            // position is given for the truncated text is required, not its value.
            QVERIFY(e.offset());
        }
    }

    // An offset of -1 marks text that must be accepted; any other value is the index where the
    // nesting error must be reported. Depth counts opening brackets outside strings, so four
    // levels parse and the fifth is refused.
    void refusesNestingBeyondTheProtocolBeforeParsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("offset"); // -1: accepted
        // Four levels in all (object, messages array, entry object and the empty extra object), so
        // this is accepted although the extra member is unknown.
        QTest::newRow("history with a nested extra member")
            << R"({"type":"chat_history","messages":[{"msg_id":"m","from_id":"A","to":null,"text":"x","ts":"t","x":{}}]})"
            << qint64(-1);
        // The brackets sit inside string values, one of which also holds an escaped quote and an
        // escaped backslash before its closing quote; the scan must follow those escapes to find
        // where each string ends, or it would count these brackets as nesting.
        QTest::newRow("brackets inside strings")
            << "{\"type\":\"chat\",\"msg_id\":\"m\",\"from_id\":\"A\",\"text\":\"[[[[{{{{\\\"[[\\\\\","
               "\"ts\":\"[{[{[{\"}"
            << qint64(-1);
        // The fifth opening bracket is at index 41: the object at 0, the messages array at 34, the
        // entry at 35, the x array at 40 and its inner array at 41.
        QTest::newRow("five levels") << R"({"type":"chat_history","messages":[{"x":[[]]}]})" << qint64(41);
        // Offset 4 is the fifth bracket of the bare run; the nesting error wins over the text
        // being unterminated.
        QTest::newRow("bare brackets") << "[[[[[[[[[[" << qint64(4);
    }
    void refusesNestingBeyondTheProtocolBeforeParsing()
    {
        QFETCH(QString, text);
        QFETCH(qint64, offset);
        try {
            parseServerMessage(text);
            // Reaching this line means the parse succeeded, which only the -1 rows allow.
            QCOMPARE(qint64(-1), offset);
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("JSON nested deeper than 4 levels"));
            QCOMPARE(e.offset(), std::optional(offset));
        }
    }

    void refusesAFrameOfBracketsWithoutBuildingIt()
    {
        // A tree of this many brackets would take gigabytes; the scan stops at the fifth.
        const QString frame(17 * 1024 * 1024, u'[');
        QCOMPARE(testing::formatErrorMessage([&] { parseServerMessage(frame); }),
                 QStringLiteral("JSON nested deeper than 4 levels"));
    }

    // A lobby entry with to absent and a direct entry with an empty recipient differ only in to,
    // so equality must tell nullopt from an empty string.
    void chatEntriesCompareAllMembers()
    {
        const ChatEntry lobby{"m", "A", std::nullopt, "x", "t"};
        const ChatEntry direct{"m", "A", QStringLiteral(""), "x", "t"};
        QVERIFY(!(lobby == direct));
        QVERIFY(lobby == (ChatEntry{"m", "A", std::nullopt, "x", "t"}));
        // Equal entries must hash equally so they can serve as keys in Qt's hashing containers.
        QCOMPARE(qHash(lobby), qHash(ChatEntry{"m", "A", std::nullopt, "x", "t"}));
        QCOMPARE((PresenceEntry{"A", true}), (PresenceEntry{"A", true}));
    }
};

QTEST_GUILESS_MAIN(MessagesTest)
#include "tst_messages.moc"
