/*
 * Drives a LobbyState through short text scripts and compares its peer list, written back as text,
 * with the expected result. parsePeers reads a snapshot argument such as "c:0,a:1" into
 * PeerPresence values, apply maps each step's first word to one LobbyState call, and formatPeers
 * writes peers() back in the same form. The data rows pin down order, duplicates, absent peers,
 * clear and exact identifier matching. Further tests check that peers() hands out an independent
 * list, that PeerPresence compares by both fields, and how ContactRow reports busy.
 */
#include "lobby/contact_row.h"
#include "lobby/lobby_state.h"

#include <QTest>

using namespace halvern;

namespace {

// "a:1,b:0" is a busy, b not busy.
QList<PeerPresence> parsePeers(const QString &text)
{
    QList<PeerPresence> peers;
    // SkipEmptyParts turns an empty argument into an empty list, so a bare "snapshot" step clears
    // the lobby. Every other entry must contain a colon, because parts[1] is read without a check.
    for (const QString &entry : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        // Only the exact text "1" means busy, so "a:0" and "a:x" both give a peer that is not
        // busy.
        peers.append(PeerPresence(parts[0], parts[1] == QLatin1String("1")));
    }
    return peers;
}

QString formatPeers(const QList<PeerPresence> &peers)
{
    QStringList entries;
    for (const PeerPresence &p : peers)
        entries.append(p.id() + (p.busy() ? ":1" : ":0"));
    // An empty list joins to "", which is the expected text in the rows that leave no peers.
    return entries.join(QLatin1Char(','));
}

void apply(LobbyState &lobby, const QString &step)
{
    const QStringList words = step.split(QLatin1Char(' '));
    const QString &op = words[0];
    // Only snapshot reads its argument with value(1), which gives an empty string when it is
    // missing; join, leave and update index words directly and need their arguments present.
    if (op == QLatin1String("snapshot"))
        lobby.applySnapshot(parsePeers(words.value(1)));
    else if (op == QLatin1String("join"))
        lobby.join(words[1]);
    else if (op == QLatin1String("leave"))
        lobby.leave(words[1]);
    else if (op == QLatin1String("update"))
        lobby.update(words[1], words[2] == QLatin1String("1"));
    else if (op == QLatin1String("clear"))
        lobby.clear();
    else
        QFAIL(qPrintable("unknown step " + step));
}

} // namespace

class LobbyStateTest : public QObject {
    Q_OBJECT

private slots:
    void presenceSteps_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("expected");
        QTest::newRow("snapshot order kept") << QStringList{"snapshot c:0,a:1,b:0"} << "c:0,a:1,b:0";
        QTest::newRow("joins append in order") << QStringList{"snapshot a:0", "join c", "join b"} << "a:0,c:0,b:0";
        // Joining a peer that is already listed must not reset its busy flag or move it to the
        // end.
        QTest::newRow("join of busy peer keeps it busy and in place")
            << QStringList{"snapshot a:1,b:0", "join a"} << "a:1,b:0";
        QTest::newRow("update keeps position") << QStringList{"snapshot a:0,b:0,c:0", "update b 1"} << "a:0,b:1,c:0";
        QTest::newRow("update of absent peer adds nothing") << QStringList{"snapshot a:0", "update z 1"} << "a:0";
        // The update and leave rows together fix the treatment of duplicate ids: update changes
        // only the first match, while leave removes every match.
        QTest::newRow("update changes first duplicate only")
            << QStringList{"snapshot a:0,b:0,a:0", "update a 1"} << "a:1,b:0,a:0";
        QTest::newRow("leave of absent peer") << QStringList{"snapshot a:0,b:1", "leave z"} << "a:0,b:1";
        QTest::newRow("leave removes every duplicate") << QStringList{"snapshot a:0,b:1,a:1", "leave a"} << "b:1";
        QTest::newRow("empty snapshot empties") << QStringList{"snapshot a:0,b:1", "snapshot"} << "";
        QTest::newRow("new snapshot replaces order")
            << QStringList{"snapshot a:0,b:1", "join c", "snapshot c:1,a:0"} << "c:1,a:0";
        QTest::newRow("update after clear changes nothing")
            << QStringList{"snapshot a:0,b:1", "clear", "update a 1"} << "";
        // After clear, join adds the peer as not busy even though the earlier snapshot had it
        // busy.
        QTest::newRow("join after clear") << QStringList{"snapshot a:1", "clear", "join a"} << "a:0";
        // Ids are case-sensitive: "bob" joins as a new peer beside "Bob", and "BOB" matches
        // neither.
        QTest::newRow("identifiers compared exactly")
            << QStringList{"snapshot Bob:0", "join bob", "leave BOB"} << "Bob:0,bob:0";
    }
    void presenceSteps()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, expected);
        LobbyState lobby;
        for (const QString &step : steps)
            apply(lobby, step);
        QCOMPARE(formatPeers(lobby.peers()), expected);
    }

    void peersIsACopy()
    {
        LobbyState lobby;
        lobby.applySnapshot(parsePeers("a:0"));
        // before is taken ahead of the join and the update, so it must still read "a:0" while the
        // lobby itself moves on to "a:1,b:0".
        const QList<PeerPresence> before = lobby.peers();
        lobby.join("b");
        lobby.update("a", true);
        QCOMPARE(formatPeers(before), QStringLiteral("a:0"));
        QCOMPARE(formatPeers(lobby.peers()), QStringLiteral("a:1,b:0"));
    }

    void presenceEquality()
    {
        QCOMPARE(PeerPresence("a", true), PeerPresence("a", true));
        QVERIFY(PeerPresence("a", true) != PeerPresence("a", false));
        QVERIFY(PeerPresence("a", false) != PeerPresence("b", false));
    }

    void offlineRowIsNeverBusy()
    {
        // The third argument is false and the fourth true, yet busy() is expected to be false; in
        // the row below, with both true, it is expected to be true.
        const ContactRow offline("bob", "Bobby", false, true, 2, QStringLiteral("You: hi"), UtcTime{5});
        QVERIFY(!offline.busy());
        QCOMPARE(offline.displayName(), QStringLiteral("Bobby"));
        QCOMPARE(offline.preview(), std::optional<QString>("You: hi"));
        const ContactRow online("bob", "bob", true, true, 0, std::nullopt, std::nullopt);
        QVERIFY(online.busy());
        QCOMPARE(online.lastTs(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(LobbyStateTest)
#include "tst_lobby_state.moc"
