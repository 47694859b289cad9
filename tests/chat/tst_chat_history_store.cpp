/*
 * Tests ChatHistoryStore, which reads and writes one chat history as a JSON array over a file
 * store, through the async results that testing::await waits on. Each case gets a fresh profile
 * folder, seeds it with raw bytes or a first save, then checks the exact file bytes, the loaded
 * messages and the log lines caught by LogCapture. FaultyFileStore wraps the real IoFileStore to
 * fail reads, fail chosen writes or files, delay writes and record begin/end/fail events, so the
 * order of writes, the merging of queued saves, retries with back-off and PendingSaves draining
 * can be checked. forPeer and list cover the per-peer file names and the listing of history files.
 */
#include "common/files.h"
#include "chat/chat_history_store.h"
#include "chat/history_file.h"
#include "common/faulty_file_store.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "core/errors.h"
#include "storage/pending_saves.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvern;
using halvern::testing::FaultyFileStore;
using halvern::testing::LogCapture;

using testing::readBytes;
using testing::writeBytes;

namespace {

// Log channel of the store; LogCapture::messages and count filter by it, while lines() keeps the
// "chat.store: " prefix.
const QString channel = QStringLiteral("chat.store");
// 2026-12-15T08:22:01Z
constexpr qint64 sampleMicros = 1'797'322'921'000'000;

// Offsets are in microseconds, so at(1000) is one millisecond after the sample.
UtcTime at(qint64 microsAfterSample)
{
    return UtcTime{sampleMicros + microsAfterSample};
}

// Message n has id "mn" and a time n milliseconds after the sample, so ids and times both rise
// with n. It is already accepted, so it loads back unchanged; a pending one would load as
// accepted.
ChatMessage numbered(int n)
{
    return ChatMessage(QStringLiteral("m%1").arg(n), "alice", QStringLiteral("bob"), QStringLiteral("text %1").arg(n),
                       at(n * 1000), ChatStatus::accepted);
}

// Both ends are included: numberedRange(2, 1001) holds 1000 messages.
QList<ChatMessage> numberedRange(int first, int last)
{
    QList<ChatMessage> list;
    for (int n = first; n <= last; ++n)
        list.append(numbered(n));
    return list;
}

} // namespace

class ChatHistoryStoreTest : public QObject {
    Q_OBJECT

private:
    // One temporary root for the whole run; each case works in its own subfolder of it.
    QTemporaryDir m_root;
    // Counts the cases run so far, giving each its own folder name.
    int m_cases = 0;
    QString m_folder;

    QString path(const QString &name) const { return m_folder + QLatin1Char('/') + name; }

private slots:
    // Runs before every case: profile-1, profile-2 and so on keep files left by one case from
    // reaching the next.
    void init()
    {
        QVERIFY(m_root.isValid());
        m_folder = m_root.path() + QLatin1String("/profile-") + QString::number(++m_cases);
        QVERIFY(QDir().mkpath(m_folder));
    }

    // Pins the written form: keys in the order msg_id, from_id, to, text, ts, status; a lobby
    // message writes "to":null; quotes escaped and other bytes kept raw.
    void writesExactBytes()
    {
        IoFileStore files(m_folder);
        ChatHistoryStore store(files, "history-lobby.json");
        // The times cover the formats: 123000 µs writes ".123Z" in milliseconds, 123456 µs keeps
        // all six digits ".123456Z", and 0 writes ".000Z".
        const QList<ChatMessage> messages{
            ChatMessage("l1", "alice", std::nullopt, "hi \"all\" \xF0\x9F\x91\x8B", at(123'000), ChatStatus::accepted),
            ChatMessage("d1", "alice", QStringLiteral("bob"),
                        "\xC3\xBC"
                        "ber",
                        at(123'456), ChatStatus::delivered),
            ChatMessage("d2", "bob", QStringLiteral("alice"), "on the second", at(0), ChatStatus::pending),
        };
        // The pending message d2 is written with "status":"accepted", as the expected bytes show.
        testing::await(store.save(messages));
        QCOMPARE(readBytes(path("history-lobby.json")),
                 QByteArray("[{\"msg_id\":\"l1\",\"from_id\":\"alice\",\"to\":null,\"text\":\"hi \\\"all\\\" "
                            "\xF0\x9F\x91\x8B\",\"ts\":\"2026-12-15T08:22:01.123Z\",\"status\":\"accepted\"},"
                            "{\"msg_id\":\"d1\",\"from_id\":\"alice\",\"to\":\"bob\",\"text\":\"\xC3\xBC"
                            "ber\","
                            "\"ts\":\"2026-12-15T08:22:01.123456Z\",\"status\":\"delivered\"},"
                            "{\"msg_id\":\"d2\",\"from_id\":\"bob\",\"to\":\"alice\",\"text\":\"on the second\","
                            "\"ts\":\"2026-12-15T08:22:01.000Z\",\"status\":\"accepted\"}]"));
        // A pending message comes back accepted; everything else as it was.
        QCOMPARE(testing::await(store.load()),
                 (QList<ChatMessage>{messages[0], messages[1], messages[2].withStatus(ChatStatus::accepted)}));
        // Hidden files are listed too, so a temporary file left behind by the write would fail
        // this.
        QCOMPARE(QDir(m_folder).entryList(QDir::Files | QDir::Hidden), QStringList{"history-lobby.json"});
    }

    // A missing file is the normal first start: empty history and no log line, unlike an
    // unreadable or malformed file.
    void missingFileLoadsEmptyWithoutLog()
    {
        IoFileStore files(m_folder);
        LogCapture logs;
        QCOMPARE(testing::await(ChatHistoryStore(files, "history-lobby.json").load()), QList<ChatMessage>{});
        QCOMPARE(logs.lines(), QStringList{});
    }

    // Each row is the inside of one object; the row gives the to, status and time the load must
    // produce.
    void readsFields_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<std::optional<QString>>("to");
        QTest::addColumn<ChatStatus>("status");
        QTest::addColumn<qint64>("ts");
        const QByteArray head = "\"msg_id\":\"m1\",\"from_id\":\"alice\",\"text\":\"hey\",";
        const std::optional<QString> bob = QStringLiteral("bob");
        // ".5" is half a second, so the time is the sample plus 500000 µs.
        QTest::newRow("delivered") << head + "\"to\":\"bob\",\"ts\":\"2026-12-15T08:22:01.5Z\",\"status\":\"delivered\""
                                   << bob << ChatStatus::delivered << sampleMicros + 500'000;
        QTest::newRow("pending reads accepted")
            << head + "\"to\":\"bob\",\"ts\":\"2026-12-15T08:22:01Z\",\"status\":\"pending\"" << bob
            << ChatStatus::accepted << sampleMicros;
        // A status the reader does not know, a non-string status and a missing status all load as
        // accepted, like pending.
        QTest::newRow("unknown status") << head + "\"to\":\"bob\",\"ts\":\"2026-12-15T08:22:01Z\",\"status\":\"read\""
                                        << bob << ChatStatus::accepted << sampleMicros;
        QTest::newRow("status not a string") << head + "\"to\":null,\"ts\":\"2026-12-15T08:22:01Z\",\"status\":1"
                                             << std::optional<QString>() << ChatStatus::accepted << sampleMicros;
        QTest::newRow("no status, no to") << head + "\"ts\":\"2026-12-15T08:22:01Z\"" << std::optional<QString>()
                                          << ChatStatus::accepted << sampleMicros;
        // 10:22:01.000001 at +02:00 is 08:22:01.000001 UTC, one microsecond after the sample; the
        // unknown "seen" key is ignored.
        QTest::newRow("offset time, extra key")
            << head + "\"to\":null,\"ts\":\"2026-12-15T10:22:01.000001+02:00\",\"seen\":true"
            << std::optional<QString>() << ChatStatus::accepted << sampleMicros + 1;
        // Keys inside a nested member do not count as the message's own, even with wrong types.
        QTest::newRow("nested extra member")
            << "\"extra\":{\"to\":5,\"ts\":[1],\"msg_id\":null}," + head + "\"ts\":\"2026-12-15T08:22:01Z\""
            << std::optional<QString>() << ChatStatus::accepted << sampleMicros;
        // The earlier text, to and status, some of the wrong type, are overwritten by the later
        // keys and cause no error.
        QTest::newRow("duplicate keys, last counts")
            << "\"text\":1,\"to\":5,\"status\":\"delivered\"," + head
                   + "\"to\":\"bob\",\"ts\":\"2026-12-15T08:22:01Z\",\"status\":\"accepted\""
            << bob << ChatStatus::accepted << sampleMicros;
    }
    void readsFields()
    {
        QFETCH(QByteArray, element);
        QFETCH(std::optional<QString>, to);
        QFETCH(ChatStatus, status);
        QFETCH(qint64, ts);
        // The file is written raw, not by a save, so the reader sees forms the writer never makes.
        QVERIFY(writeBytes(path("history-alice.json"), "[{" + element + "}]"));
        IoFileStore files(m_folder);
        LogCapture logs;
        const QList<ChatMessage> loaded = testing::await(ChatHistoryStore(files, "history-alice.json").load());
        QCOMPARE(loaded, QList<ChatMessage>{ChatMessage("m1", "alice", to, "hey", UtcTime{ts}, status)});
        // Every row, even those with odd or extra fields, loads without a log line.
        QCOMPARE(logs.lines(), QStringList{});
    }

    // Files in the written form take a quicker reader than any other JSON;
    // both must give the same messages.
    void readsEscapedTexts_data()
    {
        // jsonText is placed raw inside the text's quotes; expected is the string it must decode
        // to.
        QTest::addColumn<QByteArray>("jsonText");
        QTest::addColumn<QString>("expected");
        QTest::newRow("quote and backslash") << QByteArray(R"(a\"b\\c)") << QStringLiteral("a\"b\\c");
        QTest::newRow("control escapes") << QByteArray(R"(\n\t\r\b\f\/)") << QStringLiteral("\n\t\r\b\f/");
        QTest::newRow("unicode escape") << QByteArray(R"(caf\u00e9 \u00C9)")
                                        << QString::fromUtf8("caf\xC3\xA9 \xC3\x89");
        QTest::newRow("surrogate pair") << QByteArray(R"(\ud83d\ude00!)") << QString::fromUtf8("\xF0\x9F\x98\x80!");
        QTest::newRow("raw emoji") << QByteArray("\xF0\x9F\x98\x80 \xE2\x9D\xA4\xEF\xB8\x8F")
                                   << QString::fromUtf8("\xF0\x9F\x98\x80 \xE2\x9D\xA4\xEF\xB8\x8F");
        // An escaped NUL must stay inside the string: the expected value has length 3, not 1.
        QTest::newRow("nul escape") << QByteArray(R"(a\u0000b)") << QStringView(u"a\0b", 3).toString();
        // An empty text must load as an empty string and keep both messages.
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void readsEscapedTexts()
    {
        QFETCH(QByteArray, jsonText);
        QFETCH(QString, expected);
        const QByteArray element = "{\"msg_id\":\"m1\",\"from_id\":\"alice\",\"to\":\"bob\",\"text\":\"" + jsonText
                                   + "\",\"ts\":\"2026-12-15T08:22:01.000Z\",\"status\":\"delivered\"}";
        const ChatMessage message("m1", "alice", QStringLiteral("bob"), expected, at(0), ChatStatus::delivered);
        IoFileStore files(m_folder);
        LogCapture logs;
        // The first content matches the written form; the space after "[" breaks it, so the same
        // element is read the general way. The element is written twice so the reader must also go
        // on past the first one.
        for (const QByteArray &content : {"[" + element + "," + element + "]", "[ " + element + "," + element + "]"}) {
            QVERIFY(writeBytes(path("history-bob.json"), content));
            QCOMPARE(testing::await(ChatHistoryStore(files, "history-bob.json").load()),
                     (QList<ChatMessage>{message, message}));
        }
        QCOMPARE(logs.lines(), QStringList{});
    }

    // One bad element makes the whole file read as empty; the file stays as it was.
    // A syntax error's offset counts characters up to the last one of the
    // offending token; the element errors carry none.
    void malformedFileLoadsEmpty_data()
    {
        // offset is the number expected in the log line, or "null" when the element is well-formed
        // JSON but not a valid message.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("offset");
        const QByteArray good = "{\"msg_id\":\"m1\",\"from_id\":\"a\",\"to\":null,\"text\":\"secret words\","
                                "\"ts\":\"2026-12-15T08:22:01Z\"}";
        // The top level must be an array: an object loads empty with offset null.
        QTest::newRow("object") << QByteArray("{}") << "null";
        QTest::newRow("syntax error") << "[" + good + ",{\"msg_id\" \"secret words\"}]"
                                      << "114";
        QTest::newRow("syntax error after non-ascii")
            << QByteArray("[{\"text\":\"\xC3\xBC\xF0\x9F\x91\x8B\" x") << "15";
        QTest::newRow("element not an object") << "[" + good + ",\"secret words\"]"
                                               << "null";
        QTest::newRow("no ts") << "[" + good + ",{\"msg_id\":\"m2\",\"from_id\":\"a\",\"text\":\"secret words\"}]"
                               << "null";
        QTest::newRow("to is a number")
            << "[" + good + ",{\"msg_id\":\"m2\",\"from_id\":\"a\",\"to\":5,\"text\":\"x\",\"ts\":\"2026-12-15\"}]"
            << "null";
        QTest::newRow("text not a string")
            << QByteArray("[{\"msg_id\":\"m2\",\"from_id\":\"a\",\"text\":7,\"ts\":\"2026-12-15T08:22:01Z\"}]")
            << "null";
        QTest::newRow("unreadable time") << QByteArray(
            "[{\"msg_id\":\"m2\",\"from_id\":\"a\",\"text\":\"secret words\",\"ts\":\"yesterday\"}]")
                                         << "null";
        // An empty file counts as malformed at offset 0, unlike a missing file, which logs
        // nothing.
        QTest::newRow("empty") << QByteArray("") << "0";
        QTest::newRow("top-level string") << QByteArray("\"secret words\"") << "null";
        QTest::newRow("text is an object")
            << QByteArray("[{\"msg_id\":\"m2\",\"from_id\":\"a\",\"text\":{\"t\":\"x\"},\"ts\":\"2026-12-15\"}]")
            << "null";
        QTest::newRow("to is an array") << QByteArray(
            "[{\"msg_id\":\"m2\",\"from_id\":\"a\",\"to\":[\"b\"],\"text\":\"x\",\"ts\":\"2026-12-15\"}]")
                                        << "null";
        // The syntax error decides even after an element that is already wrong.
        QTest::newRow("syntax error after a bad element") << QByteArray("[5,{\"msg_id\":}]") << "13";
        // The "x" after a complete array sits at index 3, which is the logged offset.
        QTest::newRow("trailing text") << QByteArray("[] x") << "3";
        // head is 48 characters, so the text's first character sits at index 48.
        const QByteArray head = "[{\"msg_id\":\"m1\",\"from_id\":\"a\",\"to\":null,\"text\":\"";
        const QByteArray tail = "\",\"ts\":\"2026-12-15T08:22:01.000Z\",\"status\":\"accepted\"}]";
        // The escape fills indexes 48 to 53; the error is logged at 54, the character after the
        // lone escape.
        QTest::newRow("lone surrogate escape") << head + "\\ud83d x" + tail << "54";
        // "\x" takes indexes 48 and 49; the offset is its last character, 49.
        QTest::newRow("unknown escape") << head + "\\x" + tail << "49";
        QTest::newRow("raw control character") << head + "a\x01" + tail << "49";
        // With no closing quote the input ends at 51, the full length of head plus "abc".
        QTest::newRow("unterminated") << head + "abc"
                                      << "51";
    }
    void malformedFileLoadsEmpty()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, offset);
        // A fresh load of exactly this content, so each row is judged alone.
        QVERIFY(writeBytes(path("history-lobby.json"), content));
        IoFileStore files(m_folder);
        LogCapture logs;
        QCOMPARE(testing::await(ChatHistoryStore(files, "history-lobby.json").load()), QList<ChatMessage>{});
        QCOMPARE(logs.lines(), QStringList{"chat.store: malformed chat history file, offset=" + offset});
        // Loading never changes a malformed file.
        QCOMPARE(readBytes(path("history-lobby.json")), content);
    }

    // What could not be taken in is kept aside before the first save writes over it.
    void unusableFileIsKeptAsideBeforeTheFirstSave_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("logLine");
        // Bytes that are not UTF-8 fail the read itself; the error names the file and not an
        // offset.
        QTest::newRow("invalid UTF-8") << QByteArray("[\"\xFF\xFE\"]")
                                       << "failed to read chat history file, error=cannot read history-bob.json: "
                                          "invalid UTF-8";
        // Two characters and no more input: the offset is 2, the end.
        QTest::newRow("malformed") << QByteArray("[{") << "malformed chat history file, offset=2";
    }
    void unusableFileIsKeptAsideBeforeTheFirstSave()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, logLine);
        QVERIFY(writeBytes(path("history-bob.json"), content));
        IoFileStore files(m_folder);
        ChatHistoryStore store(files, "history-bob.json");
        LogCapture logs;
        QCOMPARE(testing::await(store.load()), QList<ChatMessage>{});
        // Only the first message on the channel is checked; later lines are checked below by
        // count.
        QCOMPARE(logs.messages(channel).value(0), logLine);
        testing::await(store.save({numbered(1)}));
        QCOMPARE(testing::await(store.load()), QList<ChatMessage>{numbered(1)});
        // The kept copy has a varying suffix after "corrupt-", so it is found by pattern and
        // exactly one is required.
        const QStringList kept = QDir(m_folder).entryList({"history-bob.json.corrupt-*"}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(readBytes(path(kept.first())), content);
        QCOMPARE(logs.count(channel, "kept unusable file aside, name=history-bob.json, as=" + kept.first()), 1);
        // Once kept, later saves just replace the file.
        testing::await(store.save({numbered(1), numbered(2)}));
        // Still the same single kept copy after a second save.
        QCOMPARE(QDir(m_folder).entryList({"history-bob.json.corrupt-*"}, QDir::Files), kept);
    }

    // A file held by another program at start-up is read again before the
    // first save, so its messages are not lost to the new one.
    void fileUnreadableAtLoadIsMergedAtTheFirstSave()
    {
        // The real store holds messages 1 to 999 before the faulty wrapper hides them.
        IoFileStore real(m_folder);
        testing::await(real.write("history-bob.json", encodeHistory(numberedRange(1, 999))));
        FaultyFileStore files(real);
        ChatHistoryStore store(files, "history-bob.json");
        // The first load fails to read, as if another program held the file, and gives an empty
        // list.
        files.failReads = true;
        QCOMPARE(testing::await(store.load()), QList<ChatMessage>{});
        files.failReads = false;
        // The save reads the file again and merges: 1..999 plus 999..1001 gives 1..1001 with 999
        // once, 1001 messages, and trimming to the newest 1000 leaves 2..1001.
        testing::await(store.save(numberedRange(999, 1001)));
        QCOMPARE(testing::await(store.load()), numberedRange(2, 1001));
        // A read failure keeps nothing aside, unlike unreadable content.
        QCOMPARE(QDir(m_folder).entryList(QDir::Files), QStringList{"history-bob.json"});
    }

    // Saves asked for while one runs collapse into one write of the newest list.
    void savesDuringAWriteCollapseIntoOne()
    {
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        // Each write takes 50 ms, so all 200 calls below are made while the first write runs.
        files.writeDelay = std::chrono::milliseconds(50);
        ChatHistoryStore store(files, "history-lobby.json");
        QList<QFuture<void>> saves;
        // Save n carries messages 1..n: the first starts write 1, and the other 199 collapse into
        // write 2 with 1..200, the newest list.
        for (int n = 1; n <= 200; ++n)
            saves.append(store.save(numberedRange(1, n)));
        for (const QFuture<void> &save : saves)
            testing::await(save);
        // Two writes in all, in sequence, for 200 calls.
        QCOMPARE(files.events, (QStringList{"begin 1", "end 1", "begin 2", "end 2"}));
        QCOMPARE(testing::await(store.load()), numberedRange(1, 200));
    }

    // Quitting does not wait out the back-off: a save waiting to be tried
    // again goes at once, and the wait ends as soon as it is written.
    void drainingSavesHurriesARetry()
    {
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        // Only write 1 fails; write 2 succeeds.
        files.failingWrites = {1};
        ChatHistoryStore store(files, "history-bob.json");
        // The caller's future reports the failure even though a retry stays queued.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, testing::await(store.save(numberedRange(1, 3))));
        // The queued retry is counted as a pending save, which is what drain waits for.
        QVERIFY(PendingSaves::instance().count() > 0);
        // Well inside the first back-off of 1 s.
        QVERIFY(PendingSaves::instance().drain(std::chrono::milliseconds(700)));
        // The retry runs under drain and writes the same list that failed.
        QCOMPARE(files.events, (QStringList{"begin 1", "fail 1", "begin 2", "end 2"}));
        QCOMPARE(testing::await(store.load()), numberedRange(1, 3));
    }

    // The wait for saves is bounded: it gives up, and a later wait finds the save done.
    void drainingSavesGivesUpAtItsLimit()
    {
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        // 400 ms per write, well beyond the first 20 ms drain.
        files.writeDelay = std::chrono::milliseconds(400);
        ChatHistoryStore store(files, "history-bob.json");
        const QFuture<void> saving = store.save(numberedRange(1, 2));
        // drain returns false when its time runs out before the save ends, and leaves the save
        // running.
        QVERIFY(!PendingSaves::instance().drain(std::chrono::milliseconds(20)));
        QVERIFY(!saving.isFinished());
        QVERIFY(PendingSaves::instance().drain(std::chrono::milliseconds(10000)));
        QVERIFY(saving.isFinished());
        // Nothing stays counted once the save is written.
        QCOMPARE(PendingSaves::instance().count(), 0);
    }

    // A failed save is tried again 1 s later, then at doubling intervals,
    // until the newest list is on the disk, with no other save asked for.
    // One log line when the failures begin, one when they end.
    void failedSaveIsRetriedUntilWritten()
    {
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        // Writes 1 and 2 fail; with 1 s then 2 s waits, write 3 comes about 3 s after the call,
        // well inside the 20 s wait.
        files.failingWrites = {1, 2};
        LogCapture logs;
        ChatHistoryStore store(files, "history-bob.json");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, testing::await(store.save(numberedRange(1, 2))));
        QVERIFY(testing::waitUntil([&] { return files.events.contains("end 3"); }, 20000));
        QCOMPARE(files.events, (QStringList{"begin 1", "fail 1", "begin 2", "fail 2", "begin 3", "end 3"}));
        QCOMPARE(testing::await(store.load()), numberedRange(1, 2));
        // Two messages for two failures: the second failure logs nothing, and the success reports
        // how many attempts failed.
        QCOMPARE(logs.messages(channel),
                 (QStringList{"save failed, retrying with back-off, name=history-bob.json, error=disk full",
                              "saved again, name=history-bob.json, failed attempts=2"}));
    }

    void savesTheLastThousand()
    {
        IoFileStore files(m_folder);
        ChatHistoryStore store(files, "history-bob.json");
        // 1001 messages; the store keeps only the newest 1000.
        const QList<ChatMessage> messages = numberedRange(1, 1001);
        testing::await(store.save(messages));
        QCOMPARE(messages.size(), 1001);
        const QList<ChatMessage> loaded = testing::await(store.load());
        QCOMPARE(loaded.size(), 1000);
        // The oldest, message 1, is dropped; order is kept.
        QCOMPARE(loaded.first(), numbered(2));
        QCOMPARE(loaded.last(), numbered(1001));
        QCOMPARE(loaded, numberedRange(2, 1001));
    }

    // Each save writes what the list held at its call, in call order, one at a time.
    void writesInCallOrder_data()
    {
        QTest::addColumn<bool>("firstFails");
        QTest::newRow("both succeed") << false;
        QTest::newRow("first fails") << true;
    }
    void writesInCallOrder()
    {
        QFETCH(bool, firstFails);
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        // 30 ms per write, so the second save is asked for while the first still runs.
        files.writeDelay = std::chrono::milliseconds(30);
        if (firstFails)
            files.failingWrites = {1};
        ChatHistoryStore store(files, "history-bob.json");
        QList<ChatMessage> live = numberedRange(1, 2);
        // save takes the list as it is at the call: the later appends to live must not reach the
        // file.
        const QFuture<void> first = store.save(live);
        live.append(numbered(3));
        const QFuture<void> second = store.save(live);
        live.append(numbered(4));
        // The write is still running here, so both saves were asked for before the first ended.
        QVERIFY(!first.isFinished());
        if (firstFails)
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, testing::await(first));
        else
            testing::await(first);
        testing::await(second);
        // The second write starts only after the first has ended or failed.
        QCOMPARE(files.events, (QStringList{"begin 1", firstFails ? "fail 1" : "end 1", "begin 2", "end 2"}));
        // The second save wrote 1..3, what live held at its call, not 1..4.
        QCOMPARE(testing::await(store.load()), numberedRange(1, 3));
        // A third save after the failure is chained as usual.
        testing::await(store.save(live));
        QCOMPARE(testing::await(store.load()), numberedRange(1, 4));
    }

    void storesOfDifferentFilesWriteIndependently()
    {
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        // Only the lobby file fails to write; bob's file works.
        files.failingFiles = {"history-lobby.json"};
        ChatHistoryStore lobbyStore(files, "history-lobby.json");
        // forPeer gives a store over the same file store, writing history-bob.json.
        ChatHistoryStore bobStore = lobbyStore.forPeer("bob");
        const QFuture<void> failed = lobbyStore.save({numbered(1)});
        testing::await(bobStore.save({numbered(2)}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, testing::await(failed));
        QCOMPARE(bobStore.fileName(), QStringLiteral("history-bob.json"));
        QCOMPARE(testing::await(bobStore.load()), QList<ChatMessage>{numbered(2)});
        // The lobby write failed, so only bob's file exists to list.
        QCOMPARE(testing::await(lobbyStore.list()), QStringList{"history-bob.json"});
    }

    void listsProfileFiles()
    {
        IoFileStore files(m_folder);
        ChatHistoryStore lobbyStore(files, "history-lobby.json");
        // An empty list is still written, as "[]", and makes the file listable.
        testing::await(lobbyStore.save({}));
        testing::await(lobbyStore.forPeer("carol").save({numbered(1)}));
        // A hidden temporary file and a folder with a history-like name are not history files and
        // must be left out of the listing.
        QVERIFY(writeBytes(path(".history-carol.json.1.2.tmp"), "["));
        QVERIFY(QDir(m_folder).mkdir("history-dir.json"));
        QCOMPARE(readBytes(path("history-lobby.json")), QByteArray("[]"));
        QStringList names = testing::await(lobbyStore.list());
        // Order is not checked, so the names are sorted first.
        names.sort();
        QCOMPARE(names, (QStringList{"history-carol.json", "history-lobby.json"}));
    }

    // Peer identifiers come from the server: one that is not a plain file name
    // gives an empty history and failing saves, and nothing outside the
    // profile folder is read or written.
    void hostilePeerIdStaysInsideProfile_data()
    {
        QTest::addColumn<QString>("peerId");
        QTest::newRow("parent") << "../x";
        QTest::newRow("subfolder") << "a/b";
        QTest::newRow("escape to outside file") << "/../../outside";
        QTest::newRow("backslash") << "..\\..\\outside";
        QTest::newRow("control character") << "bob\n";
    }
    void hostilePeerIdStaysInsideProfile()
    {
        QFETCH(QString, peerId);
        // Folders that would let the joined path resolve outside the profile.
        for (const char *dir : {"history-", "history-a", "history-.."})
            QVERIFY(QDir(m_folder).mkdir(dir));
        const QString outside = m_root.path() + QLatin1String("/outside.json");
        const QByteArray outsideContent =
            "[{\"msg_id\":\"o1\",\"from_id\":\"x\",\"text\":\"t\",\"ts\":\"2026-12-15\"}]";
        QVERIFY(writeBytes(outside, outsideContent));
        // Root listing taken before the store runs, to show nothing was added beside outside.json.
        const QStringList rootBefore = QDir(m_root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        IoFileStore files(m_folder);
        ChatHistoryStore store = ChatHistoryStore(files, "history-lobby.json").forPeer(peerId);
        LogCapture logs;
        QCOMPARE(testing::await(store.load()), QList<ChatMessage>{});
        QCOMPARE(logs.messages(channel), QStringList{"failed to read chat history file, error=not a plain file name"});
        logs.clear();
        // The refusal is an ArgumentError, not the runtime_error of a failed write.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, testing::await(store.save({numbered(1)})));
        // Refused the same way every time: not tried again.
        // One line; the log shows control characters escaped.
        const QStringList lines = logs.messages(channel);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith("save failed, name=history-"));
        QVERIFY(lines[0].endsWith(".json, error=not a plain file name"));

        // The outside file is unchanged and nothing was written into the profile or the prepared
        // folders.
        QCOMPARE(readBytes(outside), outsideContent);
        QCOMPARE(QDir(m_root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), rootBefore);
        QCOMPARE(QDir(m_folder).entryList(QDir::Files | QDir::Hidden), QStringList{});
        for (const char *dir : {"history-", "history-a", "history-.."})
            QCOMPARE(QDir(m_folder + QLatin1Char('/') + dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                     QStringList{});
    }
};

QTEST_GUILESS_MAIN(ChatHistoryStoreTest)
#include "tst_chat_history_store.moc"
