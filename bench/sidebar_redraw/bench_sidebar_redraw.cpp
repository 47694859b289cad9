// The sidebar with 500 contacts and 50 unread lobby messages, fed by a
// loopback server. For each notification of the application state it times
// the sidebar's redraw (re-read and compare) and, separately, the paint of
// the rows on screen. Prints median and p99 of each.

#include "common/bench_state.h"
#include "common/figures.h"
#include "core/log.h"
#include "ui/sidebar/sidebar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace halvern;
using bench::percentile;
using bench::waitFor;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});
    constexpr int peers = 500;
    constexpr int lobbyUnread = 50;
    constexpr int rounds = 400;

    bench::BenchState b;
    AppState &state = b.state;
    for (int a = 0; a < 100; ++a)
        testing::await(b.profile.contacts.setAlias(QStringLiteral("P%1").arg(a, 5, 10, QLatin1Char('0')),
                                                   QStringLiteral("Alias %1 🙂").arg(a)));
    if (!b.signIn(QStringLiteral("ME0000")))
        return 1;
    QWebSocket *socket = b.socket();
    QStringList online;
    for (int p = 0; p < peers; ++p)
        online.append(QStringLiteral("{\"id\":\"P%1\",\"busy\":%2}")
                          .arg(p, 5, 10, QLatin1Char('0'))
                          .arg(p % 7 ? "false" : "true"));
    socket->sendTextMessage(
        QStringLiteral("{\"type\":\"presence\",\"online\":[%1]}").arg(online.join(QLatin1Char(','))));
    if (!waitFor([&] { return state.contacts().size() == peers; }))
        return 1;
    testing::await(state.selectConversation(QStringLiteral("P00001")));
    for (int m = 0; m < lobbyUnread; ++m)
        socket->sendTextMessage(
            QStringLiteral("{\"type\":\"chat\",\"msg_id\":\"l%1\",\"from_id\":\"P00002\",\"to\":null,"
                           "\"text\":\"lobby message %1\",\"ts\":\"2026-12-15T10:00:00Z\"}")
                .arg(m));
    if (!waitFor([&] { return state.lobbyUnread() == lobbyUnread; }))
        return 1;

    Sidebar sidebar(state);
    sidebar.resize(Sidebar::width, 720);
    sidebar.show();
    waitFor([] { return false; }, 200);

    // The state notifies, the sidebar's redraw is queued behind it; a call
    // queued after that one stops the clock.
    std::vector<double> redraws;
    std::vector<double> paints;
    QElapsedTimer clock;
    QObject::connect(&state, &AppState::changed, [&] {
        clock.start();
        QMetaObject::invokeMethod(
            &sidebar,
            [&] {
                redraws.push_back(double(clock.nsecsElapsed()) / 1e6);
                QElapsedTimer paint;
                paint.start();
                sidebar.repaint();
                paints.push_back(double(paint.nsecsElapsed()) / 1e6);
            },
            Qt::QueuedConnection);
    });
    // Alternate kinds of change: a presence change of a row on screen, a
    // direct message that moves a row to the top, and a notification that
    // changes nothing.
    for (int r = 0; r < rounds; ++r) {
        const size_t before = redraws.size();
        const QString peer = QStringLiteral("P%1").arg(3 + r % 9, 5, 10, QLatin1Char('0'));
        switch (r % 3) {
        case 0:
            socket->sendTextMessage(QStringLiteral("{\"type\":\"presence_update\",\"id\":\"%1\",\"busy\":%2}")
                                        .arg(peer, r % 2 ? QStringLiteral("true") : QStringLiteral("false")));
            break;
        case 1:
            socket->sendTextMessage(QStringLiteral("{\"type\":\"chat\",\"msg_id\":\"d%1\",\"from_id\":\"%2\",\"to\":"
                                                   "\"ME0000\",\"text\":\"hello %1\",\"ts\":\"2026-12-15T11:%3:00Z\"}")
                                        .arg(r)
                                        .arg(peer)
                                        .arg(r % 60, 2, 10, QLatin1Char('0')));
            break;
        default:
            state.notifyListeners();
            break;
        }
        if (!waitFor([&] { return redraws.size() > before; }))
            return 1;
    }
    std::printf("sidebar_redraw: %d contacts, %d unread lobby messages, %zu notifications\n", peers, lobbyUnread,
                redraws.size());
    std::printf("  redraw (re-read + compare): median %.3f ms, p99 %.3f ms\n", percentile(redraws, 0.5),
                percentile(redraws, 0.99));
    std::printf("  paint of the visible rows: median %.3f ms, p99 %.3f ms\n", percentile(paints, 0.5),
                percentile(paints, 0.99));
    return 0;
}
