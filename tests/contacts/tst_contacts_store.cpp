/*
 * Checks ContactsStore against a real IoFileStore in a fresh profile folder per test, often
 * wrapped in FaultyFileStore. The wrapper fails reads or chosen writes, delays writes, counts them
 * and records their begin and end. It also covers an unreadable file, which loads as no aliases
 * and is kept aside on the first change. Further tests cover the trimmed alias-length limit, file
 * order through changes, and writes that run one at a time in call order, each taking effect only
 * once it finishes. aliasTable turns the store's state into comparable "id=alias" lines.
 */
#include "common/files.h"
#include "common/faulty_file_store.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "contacts/contacts_store.h"
#include "core/errors.h"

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

// Log channel whose messages each row compares exactly.
const QString channel = QStringLiteral("contacts.store");
// One user-perceived character of eight UTF-16 code units (a ZWJ family).
const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");

} // namespace

class ContactsStoreTest : public QObject {
    Q_OBJECT

private:
    // One temporary root for the whole run. m_cases numbers a new "profile-N" folder inside it
    // before every test function and data row, so no case sees another's file.
    QTemporaryDir m_root;
    int m_cases = 0;
    QString m_folder;
    QString m_file;

    QStringList aliasTable(const ContactsStore &store) const
    {
        QStringList entries;
        for (const QString &id : store.aliasedPeerIds())
            entries.append(id + QLatin1Char('=') + store.aliasOf(id).value_or(QStringLiteral("<none>")));
        return entries;
    }

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        m_folder = m_root.path() + QLatin1String("/profile-") + QString::number(++m_cases);
        QVERIFY(QDir().mkpath(m_folder));
        m_file = m_folder + QLatin1String("/contacts.json");
    }

    void loads_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("aliases");
        QTest::addColumn<QStringList>("logLines");
        // A null content means the file is never written; empty object is the written counterpart.
        QTest::newRow("missing") << QByteArray() << QStringList{} << QStringList{};
        QTest::newRow("empty object") << QByteArray("{}") << QStringList{} << QStringList{};
        // Values are loaded as written: untrimmed, and an empty value still makes an entry.
        QTest::newRow("file order kept") << QByteArray("{\"zed\":\"Zed\",\"amy\":\" Amy  \",\"bob\":\"\"}")
                                         << QStringList{"zed=Zed", "amy= Amy  ", "bob="} << QStringList{};
        // A single non-string value discards the whole file, including the valid amy and carl; the
        // log names the first offending key.
        QTest::newRow("one number discards all")
            << QByteArray("{\"amy\":\"Amy\",\"bob\":5,\"carl\":\"C\"}") << QStringList{}
            << QStringList{"contacts file has a non-string value, peerId=bob"};
        QTest::newRow("null value") << QByteArray("{\"amy\":null}") << QStringList{}
                                    << QStringList{"contacts file has a non-string value, peerId=amy"};
        QTest::newRow("array") << QByteArray("[\"amy\"]") << QStringList{}
                               << QStringList{"contacts file is not a JSON object"};
        QTest::newRow("syntax error") << QByteArray("{\"amy\" \"Amy\"}") << QStringList{}
                                      << QStringList{"malformed contacts file, offset=11"};
        QTest::newRow("invalid utf-8") << QByteArray("{\"amy\":\"\xFF\"}") << QStringList{}
                                       << QStringList{"failed to read contacts file, error=cannot read contacts.json: "
                                                      "invalid UTF-8"};
    }
    void loads()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, aliases);
        QFETCH(QStringList, logLines);
        // Missing rows leave the folder empty.
        if (!content.isNull())
            QVERIFY(writeBytes(m_file, content));
        IoFileStore files(m_folder);
        ContactsStore store(files);
        LogCapture logs;
        testing::await(store.load());
        QCOMPARE(aliasTable(store), aliases);
        QCOMPARE(logs.messages(channel), logLines);
        // Nothing else is logged, on any channel.
        QCOMPARE(logs.lines().size(), logLines.size());
        // Loading never touches the file, whether it is good or bad.
        QCOMPARE(readBytes(m_file), content.isNull() ? QByteArray("<missing>") : content);

        // The first change keeps a file that could not be taken in aside before replacing it.
        testing::await(store.setAlias(QStringLiteral("new"), QStringLiteral("N")));
        // A copy is kept only when loading logged a problem, and it matches the original bytes.
        const QStringList kept = QDir(m_folder).entryList({"contacts.json.corrupt-*"}, QDir::Files);
        QCOMPARE(kept.size(), logLines.isEmpty() ? 0 : 1);
        if (!kept.isEmpty())
            QCOMPARE(readBytes(m_folder + QLatin1Char('/') + kept.first()), content);
        // A discarded file adds no aliases, so only "new=N" remains after the change.
        QCOMPARE(aliasTable(store), aliases + QStringList{"new=N"});
    }

    void failedReadLeavesNoAliases()
    {
        QVERIFY(writeBytes(m_file, "{\"amy\":\"Amy\"}"));
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        files.failReads = true;
        ContactsStore store(files);
        LogCapture logs;
        testing::await(store.load());
        // A refused read leaves no aliases and logs the store's error text.
        QCOMPARE(store.aliasedPeerIds(), QStringList{});
        QCOMPARE(logs.messages(channel), QStringList{"failed to read contacts file, error=disk read refused"});
        // Readable again by the first change: the stored aliases stay.
        files.failReads = false;
        testing::await(store.setAlias(QStringLiteral("bob"), QStringLiteral("Bob")));
        // amy comes back from the file once reads work again, ahead of the new bob.
        QCOMPARE(aliasTable(store), (QStringList{"amy=Amy", "bob=Bob"}));
        QCOMPARE(readBytes(m_file), QByteArray("{\"amy\":\"Amy\",\"bob\":\"Bob\"}"));
    }

    // The limit counts user-perceived characters after trimming.
    void aliasLength_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("stored");
        // Each repeat is eight UTF-16 units, 256 in all, yet it is accepted: the limit counts
        // user-perceived characters.
        QTest::newRow("32 emoji") << family.repeated(32) << true << family.repeated(32);
        QTest::newRow("33 emoji") << family.repeated(33) << false << QString();
        // 36 characters before trimming and 32 after, so trimming happens before counting.
        QTest::newRow("32 letters with blanks") << "  " + QString(32, u'x') + "\t\n" << true << QString(32, u'x');
        QTest::newRow("33 letters") << QString(33, u'x') << false << QString();
        // Each "e" plus combining mark counts as one character: 64 code points fit.
        QTest::newRow("combining marks") << QString::fromUtf8("e\xCC\x81").repeated(32) << true
                                         << QString::fromUtf8("e\xCC\x81").repeated(32);
        // The ideographic space and the no-break space are trimmed like ASCII blanks.
        QTest::newRow("ideographic space trimmed") << QString::fromUtf8("\xE3\x80\x80"
                                                                        "Amy\xC2\xA0")
                                                   << true << "Amy";
    }
    void aliasLength()
    {
        QFETCH(QString, alias);
        QFETCH(bool, accepted);
        QFETCH(QString, stored);
        const QByteArray before = "{\"bob\":\"Bobby\"}";
        QVERIFY(writeBytes(m_file, before));
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        ContactsStore store(files);
        testing::await(store.load());
        // The rejection is thrown from setAlias itself, before any write starts.
        if (!accepted) {
            try {
                store.setAlias("amy", alias);
                QFAIL("alias accepted");
            } catch (const ArgumentError &e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("alias must be at most 32 characters"));
            }
            QCOMPARE(files.writes(), 0);
            QCOMPARE(readBytes(m_file), before);
            QCOMPARE(store.aliasOf("amy"), std::nullopt);
            return;
        }
        testing::await(store.setAlias("amy", alias));
        QCOMPARE(store.aliasOf("amy"), std::optional<QString>(stored));
        // A new alias goes after the existing bob.
        QCOMPARE(readBytes(m_file), "{\"bob\":\"Bobby\",\"amy\":\"" + stored.toUtf8() + "\"}");
    }

    void changesKeepFileOrder_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("new aliases appended")
            << QStringList{"carl=Carl", "amy=Amy"}
            << QByteArray("{\"zed\":\"Z\",\"bob\":\"B\",\"carl\":\"Carl\",\"amy\":\"Amy\"}");
        QTest::newRow("rename keeps position")
            << QStringList{"zed=Zorro"} << QByteArray("{\"zed\":\"Zorro\",\"bob\":\"B\"}");
        QTest::newRow("blank alias removes") << QStringList{"zed=  "} << QByteArray("{\"bob\":\"B\"}");
        // A removal that changes nothing still writes the file once.
        QTest::newRow("removing an absent alias rewrites the same")
            << QStringList{"amy="} << QByteArray("{\"zed\":\"Z\",\"bob\":\"B\"}");
        // Removing and adding again moves the entry to the end instead of its old place.
        QTest::newRow("removed then added goes to the end")
            << QStringList{"zed=", "zed=Zed"} << QByteArray("{\"bob\":\"B\",\"zed\":\"Zed\"}");
        QTest::newRow("last alias removed") << QStringList{"zed=", "bob=\t"} << QByteArray("{}");
    }
    void changesKeepFileOrder()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, file);
        QVERIFY(writeBytes(m_file, "{\"zed\":\"Z\",\"bob\":\"B\"}"));
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        ContactsStore store(files);
        testing::await(store.load());
        // Awaiting only the last future is enough, because writes run in call order and the last
        // ends after the rest.
        QFuture<void> last;
        for (const QString &step : steps) {
            const qsizetype eq = step.indexOf(QLatin1Char('='));
            last = store.setAlias(step.left(eq), step.mid(eq + 1));
        }
        testing::await(last);
        // One write per call, no-op removals included.
        QCOMPARE(files.writes(), steps.size());
        QCOMPARE(readBytes(m_file), file);
        // Reloading from the file must give back the same table the store holds.
        ContactsStore reloaded(real);
        testing::await(reloaded.load());
        QCOMPARE(aliasTable(reloaded), aliasTable(store));
    }

    void quickCallsWriteInCallOrder()
    {
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        // The 30 ms delay keeps the first write running while the second call arrives.
        files.writeDelay = std::chrono::milliseconds(30);
        ContactsStore store(files);
        testing::await(store.load());
        const QFuture<void> first = store.setAlias("bob", "Bobby");
        const QFuture<void> second = store.setAlias("amy", "Amy");
        // Nothing is in effect before its write has finished.
        QCOMPARE(store.aliasOf("bob"), std::nullopt);
        testing::await(first);
        QCOMPARE(store.aliasOf("bob"), std::optional<QString>("Bobby"));
        QCOMPARE(store.aliasOf("amy"), std::nullopt);
        testing::await(second);
        // The second write begins only after the first ends; writes never overlap.
        QCOMPARE(files.events, (QStringList{"begin 1", "end 1", "begin 2", "end 2"}));
        QCOMPARE(readBytes(m_file), QByteArray("{\"bob\":\"Bobby\",\"amy\":\"Amy\"}"));
        QCOMPARE(store.aliasedPeerIds(), (QStringList{"bob", "amy"}));
    }

    void failedWriteChangesNothing()
    {
        QVERIFY(writeBytes(m_file, "{\"bob\":\"Bobby\"}"));
        IoFileStore real(m_folder);
        FaultyFileStore files(real);
        files.writeDelay = std::chrono::milliseconds(10);
        // Write number 1 fails; the write queued behind it still runs.
        files.failingWrites = {1};
        ContactsStore store(files);
        testing::await(store.load());
        const QFuture<void> failing = store.setAlias("bob", "Robert");
        const QFuture<void> following = store.setAlias("amy", "Amy");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, testing::await(failing));
        // The failed change leaves both the store and the file as they were.
        QCOMPARE(store.aliasOf("bob"), std::optional<QString>("Bobby"));
        QCOMPARE(readBytes(m_file), QByteArray("{\"bob\":\"Bobby\"}"));
        testing::await(following);
        QCOMPARE(files.events, (QStringList{"begin 1", "fail 1", "begin 2", "end 2"}));
        QCOMPARE(readBytes(m_file), QByteArray("{\"bob\":\"Bobby\",\"amy\":\"Amy\"}"));
        // The following change starts from the state before the failure, so bob keeps "Bobby".
        QCOMPARE(aliasTable(store), (QStringList{"bob=Bobby", "amy=Amy"}));
    }
};

QTEST_GUILESS_MAIN(ContactsStoreTest)
#include "tst_contacts_store.moc"
