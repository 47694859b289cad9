/*
 * Checks the core helpers through their public calls: ISO 8601 parsing and formatting in
 * microseconds since the epoch, Unicode trimming and grapheme counting, JSON errors and compact
 * output, shared futures, the serial queue, escaped log lines and failure logging for spawned
 * tasks. Most checks are data-driven: each `_data` slot fills a table of rows, and the slot of the
 * same name without the suffix runs once per row and reads it through QFETCH. The async tests
 * drive coroutines to completion on this thread with testing::await and testing::waitUntil.
 */
#include "common/log_capture.h"
#include "common/wait.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

#include <QFile>
#include <QTest>
#include <QTimeZone>

using namespace halvern;

namespace {
// Converts whole seconds to the microsecond count that UtcTime holds, so micros(2) is 2'000'000.
constexpr qint64 micros(qint64 seconds)
{
    return seconds * 1'000'000;
}
// 2026-12-15T08:22:01Z
constexpr qint64 sample = 1'797'322'921;
} // namespace

class CoreTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs an accepted text with its expected microseconds, built as sample seconds plus
    // a fraction. Fractions keep at most six digits and drop the rest rather than rounding, so
    // ".123456789" yields 123'456. An offset is subtracted to reach UTC: "10:22:01+02:00" is
    // 08:22:01 UTC, the same instant as sample.
    void parsesIso8601_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("utc with millis") << "2026-12-15T08:22:01.123Z" << micros(sample) + 123'000;
        QTest::newRow("utc with micros") << "2026-12-15T08:22:01.123456Z" << micros(sample) + 123'456;
        QTest::newRow("nanos truncated") << "2026-12-15T08:22:01.123456789Z" << micros(sample) + 123'456;
        QTest::newRow("comma fraction") << "2026-12-15T08:22:01,5Z" << micros(sample) + 500'000;
        // Missing seconds count as zero, which is one second before sample, whose seconds field is
        // 01.
        QTest::newRow("no seconds") << "2026-12-15T08:22Z" << micros(sample - 1);
        QTest::newRow("space separator") << "2026-12-15 08:22:01Z" << micros(sample);
        QTest::newRow("positive offset") << "2026-12-15T10:22:01+02:00" << micros(sample);
        QTest::newRow("negative offset basic") << "2026-12-15T03:22:01-0500" << micros(sample);
        QTest::newRow("offset hours only") << "2026-12-15T09:22:01+01" << micros(sample);
        QTest::newRow("basic form") << "20261215T082201Z" << micros(sample);
        QTest::newRow("lower-case z") << "2026-12-15T08:22:01z" << micros(sample);
        // The fraction is added to a negative whole second: -1'000'000 + 999'999 = -1.
        QTest::newRow("before epoch") << "1969-12-31T23:59:59.999999Z" << qint64(-1);
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << micros(1'709'164'800);
        // The two ends of the accepted range: each offset moves the local time onto the first and
        // the last instant of years 1 and 9999 in UTC, and rejectsInvalidTimes_data moves one step
        // past each end.
        QTest::newRow("first instant") << "0001-01-01T01:00:00+01:00" << micros(-62'135'596'800);
        QTest::newRow("last instant") << "9999-12-31T22:59:59.999999-01:00" << micros(253'402'300'799) + 999'999;
    }
    void parsesIso8601()
    {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        const std::optional<UtcTime> parsed = parseIso8601(text);
        QVERIFY(parsed);
        QCOMPARE(parsed->microsSinceEpoch, expected);
    }

    // Each row is a text that must not parse: month 13, a leap day in a year without one, hour 24,
    // minute 60, a dot with no digits, text after the zone, an offset over 24 hours, a truncated
    // date, a one-digit hour and a leading space. The row is named by its text.
    void rejectsInvalidTimes_data()
    {
        QTest::addColumn<QString>("text");
        for (const char *text :
             {"", "yesterday", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-12-15T24:00:00Z",
              "2026-12-15T08:60:00Z", "2026-12-15T08:22:01.Z", "2026-12-15T08:22:01Zjunk", "2026-12-15T08:22:01+25:00",
              "2026-12-1", "2026-12-15T8:22Z", " 2026-12-15",
              // Outside the years 1 to 9999 once the offset is applied.
              "0001-01-01T00:00:00+01:00", "9999-12-31T23:59:59.999999-00:01", "0000-12-31T23:59:59Z"})
            QTest::newRow(text) << QString::fromLatin1(text);
    }
    void rejectsInvalidTimes()
    {
        QFETCH(QString, text);
        QVERIFY(!parseIso8601(text));
    }

    // A text with no zone is read in the system time zone, so the expected value comes from
    // QDateTime in that zone rather than from a fixed number. QDateTime gives milliseconds, which
    // are scaled by 1000, and the .25 fraction adds 250'000 microseconds. A date alone means local
    // midnight.
    void readsTimeWithoutZoneAsLocal()
    {
        const QDateTime local(QDate(2026, 7, 1), QTime(12, 30, 15), QTimeZone::systemTimeZone());
        const std::optional<UtcTime> parsed = parseIso8601(u"2026-07-01T12:30:15.25");
        QVERIFY(parsed);
        QCOMPARE(parsed->microsSinceEpoch, local.toMSecsSinceEpoch() * 1000 + 250'000);
        const std::optional<UtcTime> dateOnly = parseIso8601(u"2026-07-01");
        QVERIFY(dateOnly);
        QCOMPARE(dateOnly->microsSinceEpoch,
                 QDateTime(QDate(2026, 7, 1), QTime(0, 0), QTimeZone::systemTimeZone()).toMSecsSinceEpoch() * 1000);
    }

    // Output always has at least three fraction digits and has six only when the value is not a
    // whole number of milliseconds, as the one micro row shows with 000001.
    void formatsHistoryTime_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole second") << micros(sample) << "2026-12-15T08:22:01.000Z";
        QTest::newRow("millis") << micros(sample) + 123'000 << "2026-12-15T08:22:01.123Z";
        QTest::newRow("micros") << micros(sample) + 123'456 << "2026-12-15T08:22:01.123456Z";
        QTest::newRow("one micro") << micros(sample) + 1 << "2026-12-15T08:22:01.000001Z";
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000Z";
        QTest::newRow("before epoch") << qint64(-1) << "1969-12-31T23:59:59.999999Z";
    }
    void formatsHistoryTime()
    {
        QFETCH(qint64, value);
        QFETCH(QString, expected);
        QCOMPARE(formatIso8601(UtcTime{value}), expected);
        // Each formatted text must parse back to the same value.
        QCOMPARE(parseIso8601(expected)->microsSinceEpoch, value);
    }

    // trimmed removes Unicode white space from both ends, including no-break, ideographic and em
    // spaces, byte order marks and line separators. It keeps the zero width space, and a string of
    // blanks alone becomes empty.
    void trimsUnicodeWhiteSpace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << " \t\r\nhi there\n "
                               << "hi there";
        QTest::newRow("no-break and ideographic") << QString::fromUtf16(u"\u00A0\u3000hi\u2003") << "hi";
        QTest::newRow("byte order mark") << QString::fromUtf16(u"\uFEFFhi\uFEFF") << "hi";
        QTest::newRow("all blank") << QString::fromUtf16(u" \u2028\u205F ") << "";
        QTest::newRow("zero width space stays") << QString::fromUtf16(u"\u200Bhi") << QString::fromUtf16(u"\u200Bhi");
    }
    void trimsUnicodeWhiteSpace()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(trimmed(text), expected);
    }

    // graphemeCount counts user-perceived characters rather than UTF-16 units. A family joined by
    // zero width joiners counts once, and so does a pair of regional indicators. A letter with a
    // combining accent counts once, and CR LF counts as one.
    void countsGraphemeClusters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("expected");
        QTest::newRow("empty") << QString() << qsizetype(0);
        QTest::newRow("ascii") << "hello" << qsizetype(5);
        QTest::newRow("family emoji") << QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467")
                                      << qsizetype(1);
        QTest::newRow("flag") << QString::fromUtf16(u"\U0001F1E9\U0001F1EA") << qsizetype(1);
        QTest::newRow("combining accent") << QString::fromUtf16(u"e\u0301a") << qsizetype(2);
        QTest::newRow("crlf") << "\r\n" << qsizetype(1);
    }
    void countsGraphemeClusters()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, expected);
        QCOMPARE(graphemeCount(text), expected);
    }

    // Every line of the Unicode conformance file: "÷" marks a break, "×" none.
    void conformsToGraphemeBreakTest()
    {
        // The path comes from the GRAPHEME_BREAK_TEST macro; if the file cannot be opened, the
        // test is skipped rather than failed.
        QFile file(QStringLiteral(GRAPHEME_BREAK_TEST));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            QSKIP("GraphemeBreakTest.txt is not installed");
        int checked = 0;
        while (!file.atEnd()) {
            // Drops the "#" comment of each line and the surrounding spaces, so blank and
            // comment-only lines come out empty and are passed over.
            const QString line = QString::fromUtf8(file.readLine()).section(u'#', 0, 0).trimmed();
            if (line.isEmpty())
                continue;
            QString text;
            qsizetype expected = 0;
            // "÷" counts a break and "×" is skipped. Every other token is read as a hexadecimal
            // code point and appended as one character, which becomes a surrogate pair above
            // U+FFFF.
            for (const QString &token : line.split(u' ', Qt::SkipEmptyParts)) {
                if (token == QStringLiteral("÷"))
                    ++expected;
                else if (token != QStringLiteral("×"))
                    text.append(QString::fromUcs4(std::array{char32_t(token.toUInt(nullptr, 16))}.data(), 1));
            }
            // The leading "÷" is the start of text, not a break between clusters.
            QVERIFY2(graphemeCount(text) == expected - 1, qPrintable(line));
            ++checked;
        }
        // A floor on the number of lines checked, so a truncated or empty file cannot pass by
        // checking nothing.
        QVERIFY(checked > 500);
    }

    // The offset counts from the start of the text: in {"a": tru} index 9 is the closing brace,
    // where the literal true should have continued.
    void reportsJsonSyntaxErrorOffset()
    {
        try {
            parseJson(QStringLiteral("{\"a\": tru}"));
            QFAIL("no error raised");
        } catch (const FormatError &e) {
            QVERIFY(e.offset());
            QCOMPARE(*e.offset(), qint64(9));
        }
    }

    void writesCompactJsonWithUnicodeAsIs()
    {
        Json json = Json::object();
        json["b"] = toUtf8(QString::fromUtf16(u"h\u00E9 \U0001F600 \"q\" \\ \n\u0001"));
        json["a"] = nullptr;
        QCOMPARE(dumpJson(json),
                 QString::fromUtf16(u"{\"b\":\"h\u00E9 \U0001F600 \\\"q\\\" \\\\ \\n\\u0001\",\"a\":null}"));
    }

    // share turns one task into a future that any number of awaiters can read. The task awaits
    // runOnIoPool first, so it is still running when the first reader waits. Both reads get 42,
    // and a failing task rethrows the same message to each of the two waits.
    void sharedCompletionDeliversToEveryAwaiter()
    {
        const QFuture<int> value = share([]() -> QCoro::Task<int> {
            co_await runOnIoPool([] { return 0; });
            co_return 42;
        }());
        const auto read = [](QFuture<int> f) -> QCoro::Task<int> { co_return co_await f; };
        QCOMPARE(testing::await(read(value)), 42);
        QCOMPARE(testing::await(read(value)), 42);

        const QFuture<void> failing = share(
            []() -> QCoro::Task<void> { co_await runOnIoPool([] { throw std::runtime_error("disk on fire"); }); }());
        const auto wait = [](QFuture<void> f) -> QCoro::Task<void> { co_await f; };
        for (int i = 0; i < 2; ++i) {
            try {
                testing::await(wait(failing));
                QFAIL("no error raised");
            } catch (const std::runtime_error &e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("disk on fire"));
            }
        }
    }

    // Each operation starts after the one before has finished, also when it is
    // enqueued from inside a running one that never suspends, and a failure
    // holds up nothing.
    void serialQueueKeepsOrder()
    {
        SerialQueue queue;
        QStringList steps;
        QFuture<void> inner;
        queue.enqueue([&]() -> QCoro::Task<> {
            steps << QStringLiteral("first");
            co_return;
        });
        const QFuture<void> outer = queue.enqueue([&]() -> QCoro::Task<> {
            steps << QStringLiteral("outer begins");
            inner = queue.enqueue([&]() -> QCoro::Task<> {
                steps << QStringLiteral("inner");
                co_return;
            });
            steps << QStringLiteral("outer ends");
            co_return;
        });
        queue.enqueue(
            [&]() -> QCoro::Task<> { co_await runOnIoPool([] { throw std::runtime_error("disk on fire"); }); });
        const QFuture<void> last = queue.enqueue([&]() -> QCoro::Task<> {
            co_await runOnIoPool([] {});
            steps << QStringLiteral("last");
        });
        const auto wait = [](QFuture<void> f) -> QCoro::Task<void> { co_await f; };
        // Both futures are awaited before steps is read, so every recorded step is in.
        testing::await(wait(last));
        testing::await(wait(inner));
        QCOMPARE(steps, (QStringList{QStringLiteral("first"), QStringLiteral("outer begins"),
                                     QStringLiteral("outer ends"), QStringLiteral("inner"), QStringLiteral("last")}));
        QVERIFY(outer.isFinished());
    }

    void logEscapesControlCharacters_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << QStringLiteral("peer id=A\\B \u00E9") << QStringLiteral("peer id=A\\B \u00E9");
        QTest::newRow("forged line") << QStringLiteral("id=X\n2026-12-15T08:00:00Z app.state: ok\r")
                                     << QStringLiteral("id=X\\n2026-12-15T08:00:00Z app.state: ok\\r");
        QTest::newRow("terminal escape and tab")
            << QStringLiteral("id=\x1b[2J\t\x7f") << QStringLiteral("id=\\u001b[2J\\t\\u007f");
        QTest::newRow("c1 and separators")
            << QString::fromUtf16(u"\u0085\u2028\u2029") << QStringLiteral("\\u0085\\u2028\\u2029");
        QTest::newRow("nul") << QString(QChar(0)) << QStringLiteral("\\u0000");
    }
    void logEscapesControlCharacters()
    {
        QFETCH(QString, message);
        QFETCH(QString, line);
        // LogCapture collects log output while it lives; messages filters by category, and exactly
        // one line must appear.
        testing::LogCapture logs;
        halvern::log(message, QStringLiteral("app.state"));
        QCOMPARE(logs.messages(QStringLiteral("app.state")), QStringList{line});
    }

    void spawnLogsAFailure()
    {
        testing::LogCapture logs;
        bool finished = false;
        // finished is passed as a parameter rather than captured. The lambda object is a temporary
        // that is destroyed after the call, while parameters live in the coroutine frame, so a
        // capture would dangle once the task resumes.
        spawn(
            [](bool &finished) -> QCoro::Task<> {
                co_await runOnIoPool([] {});
                finished = true;
                throw ArgumentError(QStringLiteral("bad input"));
            }(finished),
            QStringLiteral("demo work"), QStringLiteral("app.state"));
        // finished is set just before the throw, so waiting for it and for a first log line covers
        // the report that spawn writes when the task fails: the description, then " failed,
        // error=", then the exception text.
        QVERIFY(testing::waitUntil([&] { return finished && !logs.lines().isEmpty(); }));
        QCOMPARE(logs.messages(QStringLiteral("app.state")),
                 QStringList{QStringLiteral("demo work failed, error=bad input")});
    }
};

QTEST_GUILESS_MAIN(CoreTest)
#include "tst_core.moc"
