// Generated bad frames against the running server: every one must be
// answered by a `bad_message` error (or, below the JSON, by a close), and the
// server must stay up for everyone else. Run under the sanitizers, this also
// looks for crashes, undefined behaviour and leaks on the server's paths.

#include "common/wait.h"
#include "raw_client.h"
#include "server_harness.h"

#include <QRandomGenerator>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

enum class Kind { required, optional, optionalInt };

struct Member {
    const char *key;
    Kind kind;
};

struct Shape {
    const char *type;
    QList<Member> members;
};

// What a client sends, with a valid value for each member.
const QList<Shape> &shapes()
{
    static const QList<Shape> all{
        {"hello", {{"id", Kind::optional}, {"secret", Kind::optional}}},
        {"call", {{"to_id", Kind::required}}},
        {"accept", {{"call_id", Kind::required}}},
        {"reject", {{"call_id", Kind::required}}},
        {"offer", {{"sdp", Kind::required}}},
        {"answer", {{"sdp", Kind::required}}},
        {"ice", {{"candidate", Kind::required}, {"sdp_mid", Kind::optional}, {"sdp_m_line_index", Kind::optionalInt}}},
        {"chat_send", {{"msg_id", Kind::required}, {"to", Kind::optional}, {"text", Kind::required}}},
        {"hangup", {}},
    };
    return all;
}

Json validValue(Kind kind)
{
    return kind == Kind::optionalInt ? Json(0) : Json("v");
}

Json deepArray(int depth)
{
    return Json::parse(std::string(size_t(depth), '[') + std::string(size_t(depth), ']'));
}

// Values of the wrong JSON type for a member of this kind.
QList<Json> wrongValues(Kind kind)
{
    QList<Json> values{Json(true), Json::array({1, "two"}), Json::object({{"a", 1}}), Json(1.5), deepArray(500)};
    if (kind == Kind::optionalInt) {
        values += QList<Json>{Json("7"), Json(1e3), Json(1e300)};
    } else {
        values += QList<Json>{Json(7), Json(-1), Json(18446744073709551615ull)};
        if (kind == Kind::required)
            values.append(Json(nullptr));
    }
    return values;
}

Json validFrame(const Shape &shape)
{
    Json frame{{"type", shape.type}};
    for (const Member &member : shape.members)
        frame[member.key] = validValue(member.kind);
    return frame;
}

// Frames that are well-formed JSON but no acceptable client message.
QList<QString> badMessages()
{
    QList<QString> frames;
    for (const Shape &shape : shapes()) {
        for (const Member &member : shape.members) {
            for (const Json &wrong : wrongValues(member.kind)) {
                Json frame = validFrame(shape);
                frame[member.key] = wrong;
                frames.append(dumpJson(frame));
            }
            if (member.kind == Kind::required) {
                Json frame = validFrame(shape);
                frame.erase(member.key);
                frames.append(dumpJson(frame));
            }
        }
        Json upper = validFrame(shape);
        upper["type"] = toUtf8(QString::fromLatin1(shape.type).toUpper());
        frames.append(dumpJson(upper));
    }
    // A second hello, and chat texts the relay refuses.
    frames.append(dumpJson(Json{{"type", "hello"}, {"id", nullptr}, {"secret", nullptr}}));
    frames.append(dumpJson(chatSend(QString(65, QLatin1Char('m')), nullptr, "hi")));
    frames.append(dumpJson(chatSend("m", nullptr, QString(100'000, QLatin1Char('x')))));
    frames.append(dumpJson(chatSend("m", nullptr, QString(90'000, QChar(0x0301)))));
    // Nesting far deeper than any recursive reader survives, within the frame limit.
    frames.append(QStringLiteral("{\"type\":\"chat_send\",\"msg_id\":\"m\",\"to\":null,\"text\":")
                  + QString(100'000, QLatin1Char('[')) + QString(100'000, QLatin1Char(']')) + QLatin1Char('}'));
    frames.append(QStringLiteral("{\"type\":\"call\",\"to_id\":\"A\",\"to_id\":2}"));
    for (const Json &type : {Json(nullptr), Json(7), Json::array(), Json("welcome"), Json("chat"), Json("")})
        frames.append(dumpJson(Json{{"type", type}}));
    for (const char *text : {"[]", "\"hello\"", "1", "null", "true", "{}"})
        frames.append(QString::fromLatin1(text));
    return frames;
}

// Cuts and byte flips of valid frames that leave no valid JSON behind.
QList<QString> brokenJson(QRandomGenerator &random, int count)
{
    QList<QString> frames;
    while (frames.size() < count) {
        const Shape &shape = shapes()[random.bounded(int(shapes().size()))];
        std::string text = dumpJsonUtf8(validFrame(shape));
        if (random.bounded(2) == 0) {
            text.resize(size_t(random.bounded(int(text.size()))));
        } else {
            const int flips = 1 + random.bounded(3);
            for (int i = 0; i < flips; ++i)
                text[size_t(random.bounded(int(text.size())))] = char(0x20 + random.bounded(0x5f));
        }
        if (!Json::accept(text))
            frames.append(QString::fromStdString(text));
    }
    return frames;
}

ServerSettings fuzzSettings()
{
    ServerSettings settings = testSettings();
    settings.ratePerSecond = 100'000;
    settings.rateBurst = 100'000;
    return settings;
}

} // namespace

class ServerFuzzTest : public QObject {
    Q_OBJECT

private slots:
    void answersEveryBadFrame()
    {
        TestServer server(fuzzSettings());
        TestClient fuzzer(server.url()), bystander(server.url());
        QVERIFY(fuzzer.signIn().is_object());
        QVERIFY(bystander.signIn().is_object());
        QVERIFY(fuzzer.drain() && bystander.drain());
        QRandomGenerator random(20261215);
        const QList<QString> frames = badMessages() + brokenJson(random, 300);
        for (const QString &frame : frames) {
            fuzzer.sendText(frame);
            const Json answer = fuzzer.next();
            QVERIFY2(typeName(answer) == "error" && answer["code"] == "bad_message", qPrintable(frame.left(200)));
        }
        QVERIFY(fuzzer.isConnected());
        QVERIFY(bystander.sync());
        QCOMPARE(bystander.pending(), 0);
    }

    void closesOnBrokenProtocol_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("opcode");
        QTest::newRow("invalid UTF-8 text") << QByteArray("\xc3\x28\xff") << 0x1;
        QTest::newRow("reserved opcode") << QByteArray("x") << 0x3;
        QTest::newRow("continuation without start") << QByteArray("x") << 0x0;
        QTest::newRow("unmasked frame") << QByteArray::fromHex("810178") << -1;
        QTest::newRow("reserved bits") << QByteArray::fromHex("f1800000000078") << -1;
        QTest::newRow("oversized control frame") << QByteArray(200, 'p') << 0x9;
        // Longer than any frame the server accepts, so it cannot wait for the rest.
        QRandomGenerator random(7);
        QByteArray noise(300 * 1024, Qt::Uninitialized);
        for (char &byte : noise)
            byte = char(random.bounded(256));
        QTest::newRow("noise") << noise << -1;
    }
    void closesOnBrokenProtocol()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, opcode);
        TestServer server(fuzzSettings());
        TestClient bystander(server.url());
        QVERIFY(bystander.signIn().is_object());
        RawClient broken(server.url());
        QVERIFY(!broken.signIn().isEmpty());
        if (opcode < 0)
            broken.sendBytes(bytes);
        else
            broken.sendFrame(opcode, bytes);
        // A close, or the protocol's own error where the frame still parses.
        QVERIFY(waitUntil([&] {
            const QList<QByteArray> texts = broken.texts();
            return !broken.isOpen() || std::any_of(texts.cbegin(), texts.cend(), [](const QByteArray &text) {
                return text.contains("\"bad_message\"");
            });
        }));
        QVERIFY(bystander.sync());
        TestClient after(server.url());
        QVERIFY(after.signIn().is_object());
    }
};

QTEST_GUILESS_MAIN(ServerFuzzTest)
#include "tst_server_fuzz.moc"
