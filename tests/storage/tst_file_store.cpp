/*
 * Checks IoFileStore on a fresh temporary folder per test: reads of absent or broken files,
 * whole-file replacement through hidden temporary files, listing, refusal of names that are not
 * plain, keeping corrupt copies aside, cleanup of stale temporaries and creation of a private
 * profile folder. Store calls are asynchronous; each is run to completion with await, and the
 * store's failures reach the test as exceptions that QVERIFY_THROWS_EXCEPTION can catch. init
 * replaces both the folder and the store before every test. Some tests change process-wide state:
 * the file-size limit, the SIGXFSZ handling, XDG_DATA_HOME and the application names.
 */
#include "common/files.h"
#include "common/wait.h"
#include "core/errors.h"
#include "storage/file_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

using namespace halvern;
using testing::await;

class FileStoreTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<IoFileStore> m_store;

    // Writes raw bytes past the store, to set up files it would never write itself, such as
    // temporaries or invalid UTF-8.
    void put(const QString &name, const QByteArray &bytes)
    {
        QFile file(m_dir->filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_store = std::make_unique<IoFileStore>(m_dir->path());
    }

    // Absence is an ordinary result (nullopt), unlike the read failures tested further down.
    void readOfAbsentFileGivesNone() { QCOMPARE(await(m_store->read(QStringLiteral("missing.json"))), std::nullopt); }

    void writeReplacesAtomicallyAndReadsBack()
    {
        // An accented letter and a character outside the BMP, so the UTF-8 round trip covers
        // multi-byte sequences and surrogate pairs.
        const QString text = QString::fromUtf16(u"{\"t\":\"h\u00E9llo \U0001F600\"}");
        // Writing first makes the second write a replacement of an existing file.
        await(m_store->write(QStringLiteral("a.json"), QStringLiteral("old")));
        await(m_store->write(QStringLiteral("a.json"), text));
        QCOMPARE(await(m_store->read(QStringLiteral("a.json"))), std::optional(text));

        QFile raw(m_dir->filePath(QStringLiteral("a.json")));
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QCOMPARE(raw.readAll(), text.toUtf8());
        // Only the target remains; the secret-bearing files are private to their owner.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.json")});
        // Group and other read bits must both be clear.
        QCOMPARE(raw.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    }

    void listSkipsTemporaryFilesAndFolders()
    {
        put(QStringLiteral("history-lobby.json"), "[]");
        // Named the way the store names its temporaries; it must not be listed, and neither must
        // the subfolder.
        put(QStringLiteral(".history-lobby.json.1.2.tmp"), "[");
        put(QStringLiteral("identity.json"), "{}");
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub")));
        QStringList names = await(m_store->list());
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("history-lobby.json"), QStringLiteral("identity.json")}));
    }

    void refusesNamesThatAreNotPlain_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("parent path") << "../x";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("drive") << "c:x";
        QTest::newRow("newline") << "a\nb";
        // The length is given because the text would otherwise end at the NUL.
        QTest::newRow("nul") << QString::fromUtf16(u"a\u0000b", 3);
    }
    void refusesNamesThatAreNotPlain()
    {
        QFETCH(QString, name);
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(m_store->read(name)));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(m_store->write(name, QStringLiteral("x"))));
        // A refused name creates nothing at all in the folder.
        QVERIFY(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
        // Nor anything beside it in the parent folder.
        QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("../x"))));
    }

    void readFailuresOtherThanAbsenceAreRaised_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("folder in its place") << true << QByteArray();
        QTest::newRow("invalid utf-8") << false << QByteArray("{\"a\":\"\xC3\x28\"}");
    }
    void readFailuresOtherThanAbsenceAreRaised()
    {
        QFETCH(bool, folder);
        QFETCH(QByteArray, bytes);
        if (folder)
            QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("x.json")));
        else
            put(QStringLiteral("x.json"), bytes);
        // Any std::exception is accepted; the exact type is not pinned.
        QVERIFY_THROWS_EXCEPTION(std::exception, await(m_store->read(QStringLiteral("x.json"))));
    }

    void failedWriteRaisesAndLeavesTargetAsItWas()
    {
        // A non-empty folder where the rename lands makes the last step fail, even for root.
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("b.json/inner")));
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 await(m_store->write(QStringLiteral("b.json"), QStringLiteral("new"))));
        // The folder in the target's place is untouched.
        QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("b.json/inner"))).isDir());
        // The failed write took its temporary file with it.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("b.json")});
    }

    // A full disk, made real by a file-size limit on this process.
    void writeOnFullDiskKeepsTheOldFile()
    {
        const QString name = QStringLiteral("history-lobby.json");
        await(m_store->write(name, QStringLiteral("old")));
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit small = previous;
        // Only the soft limit is lowered: 100 bytes, against the 1000 characters written below.
        small.rlim_cur = 100;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const QString large(1000, QLatin1Char('x'));
        bool raised = false;
        try {
            await(m_store->write(name, large));
        } catch (const std::exception &) {
            raised = true;
        }
        // Restored before any check, because a failing check returns early and would leave the
        // limit on for later tests.
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &previous), 0);
        QVERIFY(raised);
        QCOMPARE(await(m_store->read(name)), std::optional(QStringLiteral("old")));
        // The failed attempt left no temporary file behind.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
        // Space is back: the next write goes through whole.
        await(m_store->write(name, large));
        QCOMPARE(await(m_store->read(name)), std::optional(large));
    }

    void keepAsideRenamesAndKeepsTheNewestFew()
    {
        const QString name = QStringLiteral("contacts.json");
        // With no file to move, keepAside gives an empty name.
        QCOMPARE(await(m_store->keepAside(name)), QString());
        // Two more rounds than the store keeps: with the expected contents "3", "4" and "5",
        // rounds 1 to 5 run and copies 1 and 2 are dropped.
        for (int i = 1; i <= keptCorruptCopies + 2; ++i) {
            put(name, QByteArray::number(i));
            const QString kept = await(m_store->keepAside(name));
            QVERIFY2(QRegularExpression(QStringLiteral("^contacts\\.json\\.corrupt-\\d{8}T\\d{6}\\.\\d+Z(-\\d+)?$"))
                         .match(kept)
                         .hasMatch(),
                     qPrintable(kept));
            // The original is renamed, not copied.
            QVERIFY(!QFile::exists(m_dir->filePath(name)));
        }
        // Sorting by name gives oldest first, since the timestamp sorts in time order and a "-N"
        // suffix sorts after the plain name.
        QStringList copies = QDir(m_dir->path()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(copies.size(), keptCorruptCopies);
        QByteArrayList contents;
        for (const QString &copy : copies)
            contents.append(testing::readBytes(m_dir->filePath(copy)));
        QCOMPARE(contents, (QByteArrayList{"3", "4", "5"}));
    }

    void staleTemporariesGoButFreshOnesStay()
    {
        put(QStringLiteral(".contacts.json.1.2.tmp"), "{");
        put(QStringLiteral(".identity.json.3.4.tmp"), "{");
        put(QStringLiteral("identity.json"), "{}");
        QFile stale(m_dir->filePath(QStringLiteral(".contacts.json.1.2.tmp")));
        QVERIFY(stale.open(QIODevice::ReadWrite));
        // An hour-old modification time is what makes this temporary stale; the other keeps its
        // fresh time.
        QVERIFY(stale.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        stale.close();
        removeStaleTemporaries(m_dir->path());
        // The stale temporary is gone; the fresh temporary and the ordinary file stay.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{QStringLiteral(".identity.json.3.4.tmp"), QStringLiteral("identity.json")}));
    }

    void openProfileStoreCreatesPrivateProfileFolder()
    {
        QTemporaryDir home;
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        QCoreApplication::setOrganizationName(QStringLiteral("Tessaly"));
        QCoreApplication::setApplicationName(QStringLiteral("halvern"));

        const std::unique_ptr<FileStore> store = await(openProfileStore(QStringLiteral("default")));
        const QString folder = home.path() + QLatin1String("/Tessaly/halvern/profiles/default");
        // The cast expects the profile store to be an IoFileStore in this folder.
        QCOMPARE(static_cast<IoFileStore *>(store.get())->folder(), folder);
        QVERIFY(QFileInfo(folder).isDir());
        // With the user bits masked off, exactly owner read, write and execute remain, so group
        // and others have no access.
        QCOMPARE(QFile::permissions(folder) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // A second start finds the folder and its files in place.
        await(store->write(QStringLiteral("identity.json"), QStringLiteral("{}")));
        // Opening again must reuse the folder, not recreate it empty.
        const std::unique_ptr<FileStore> again = await(openProfileStore(QStringLiteral("default")));
        QCOMPARE(await(again->list()), QStringList{QStringLiteral("identity.json")});
    }

    void profileDirPathJoinsWithSlash()
    {
        // The base is kept as given and joined with '/', with no separator conversion.
        QCOMPARE(profileDirPath(QStringLiteral("C:\\Users\\a\\AppData"), QStringLiteral("work")),
                 QStringLiteral("C:\\Users\\a\\AppData/profiles/work"));
    }
};

// No widgets are needed, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(FileStoreTest)
#include "tst_file_store.moc"
