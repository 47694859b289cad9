// What the store costs the logic thread, which waits for every statement and
// commit: the life of a direct message (queued, taken, its receipt queued and
// taken), a lobby message and a sign-in, with a few or many of each per
// event-loop turn, in the SQLite file and in PostgreSQL (commits synced to
// the disk in both).
#include "core/time.h"
#include "postgres_store.h"
#include "sqlite_store.h"
#include "test_postgres.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

using namespace halvern;

namespace {

// Every measurement registers this many identities, and messages take their sender and recipient
// by index modulo 200, so item 250 goes from U00050 to U00051.
constexpr int users = 200;

// Pads to five digits, so 7 becomes "U00007" and every id has the same length.
QString userId(int i)
{
    return QStringLiteral("U%1").arg(i, 5, 10, QLatin1Char('0'));
}

// Microseconds per item of running `turn` (which handles `perTurn` items and
// commits) until `items` are done.
double microsPerItem(int items, int perTurn, const std::function<void(int first)> &turn)
{
    // Steps by perTurn and divides by items, so when items is not a multiple of perTurn the last
    // turn still handles perTurn items: with 2010 items and 50 per turn, 41 turns handle 2050
    // items and the time is divided by 2010.
    QElapsedTimer clock;
    clock.start();
    for (int first = 0; first < items; first += perTurn)
        turn(first);
    return double(clock.nsecsElapsed()) / 1000.0 / items;
}

void measure(const char *name, ServerStore &store, int items, int perTurn)
{
    // The limits are far above what a run queues, so each addDirectMessage is expected to yield a
    // qint64 place; std::get on another alternative throws std::bad_variant_access.
    const QueueLimits limits{1'000'000, qint64(1) << 40, 1'000'000};
    const QString text(100, QLatin1Char('x'));
    // Identities are committed before timing starts, so the sign-in loop's credential lookups find
    // them.
    for (int i = 0; i < users; ++i)
        store.addIdentity(userId(i), Credential{QByteArray(16, 's'), QByteArray(32, 'h')},
                          formatIso8601(UtcTime::now()));
    store.commit();
    // Counts calls within the process, so message ids differ between calls: "r1-0" in the first,
    // "r2-0" in the second.
    static int round = 0;
    ++round;
    const auto msgId = [](int i) { return QStringLiteral("r%1-%2").arg(round).arg(i); };

    // Three commits per turn (queue, take plus receipts, receipt removal), so at one item per turn
    // each item pays three commits, and at 50 the 50 items share them.
    const double direct = microsPerItem(items, perTurn, [&](int first) {
        QList<qint64> places;
        for (int i = first; i < first + perTurn; ++i) {
            // The recipient is the next user, wrapping at the end: item 199 goes from U00199 to
            // U00000.
            const ChatEntry entry{msgId(i), userId(i % users), userId((i + 1) % users), text,
                                  formatIso8601(UtcTime::now())};
            places.append(std::get<qint64>(store.addDirectMessage(entry, limits)));
        }
        store.commit();
        QList<qint64> receipts;
        for (const ChatEntry &entry : store.takeQueued(places))
            receipts.append(store.queueReceipt(entry.fromId, entry.msgId, entry.ts, 10'000).first);
        store.commit();
        store.removeReceipts(receipts);
        store.commit();
    });
    // One commit per turn; the "-l" suffix keeps lobby ids apart from the direct-message ids of
    // the same round.
    const double lobby = microsPerItem(items, perTurn, [&](int first) {
        for (int i = first; i < first + perTurn; ++i)
            store.addLobbyMessage(ChatEntry{msgId(i) + QStringLiteral("-l"), userId(i % users), std::nullopt, text,
                                            formatIso8601(UtcTime::now())});
        store.commit();
    });
    // The lookups' results are discarded; only their cost and the commit are timed.
    const double signIn = microsPerItem(items, perTurn, [&](int first) {
        for (int i = first; i < first + perTurn; ++i) {
            const QString id = userId(i % users);
            if (store.credential(id))
                store.touchIdentity(id, formatIso8601(UtcTime::now()));
            store.queuedReceipts(id);
            store.queueUsage(id);
        }
        store.commit();
    });
    std::printf("%-10s %4d per turn: direct message life %7.1f us, lobby message %7.1f us, sign-in %7.1f us\n", name,
                perTurn, direct, lobby, signIn);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption itemsOption(QStringLiteral("items"), QStringLiteral("Items of each kind."),
                                         QStringLiteral("N"), QStringLiteral("2000"));
    parser.addOption(itemsOption);
    parser.addHelpOption();
    parser.process(app);
    const int items = parser.value(itemsOption).toInt();

    // The temporary directory holds each SQLite file and is removed with it when main returns.
    QTemporaryDir dir;
    testing::TestPostgres postgres(true);
    // Both stores are measured at one item per turn and at 50 items per turn.
    for (const int perTurn : {1, 50}) {
        {
            SqliteStore store(dir.filePath(QStringLiteral("bench-%1.sqlite").arg(perTurn)), 1000);
            measure("sqlite", store, items, perTurn);
        }
        // continue skips only PostgreSQL for this per-turn count; SQLite still runs for the next
        // one.
        if (!postgres.problem().isEmpty()) {
            std::printf("postgresql skipped: %s\n", qPrintable(postgres.problem()));
            continue;
        }
        // A new database per per-turn count, so the second measurement starts empty, as the SQLite
        // one does with its new file.
        PostgresStore store(postgres.newDatabase(), 1000);
        measure("postgresql", store, items, perTurn);
    }
    return 0;
}
