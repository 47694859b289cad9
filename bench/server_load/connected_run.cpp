/*
 * Runs the fleet against a listener this program did not start. All clients enrol (no churners),
 * resuming is switched on so stable clients reconnect after a lost connection, and lobby and
 * direct traffic run without churn. Sampling then continues for up to settleSeconds after the
 * traffic stops, ending early once nothing is missing, disconnected or mismatched in presence.
 * Each second is printed and optionally written to CSV. A final JSON-like summary line follows,
 * together with up to ten direct messages lost after acknowledgement.
 */
#include "connected_run.h"

#include "common/event_loop.h"
#include "common/figures.h"
#include "honest_fleet.h"

#include <QFile>

#include <cstdio>

namespace halvern::bench {

int runConnected(const ConnectedRun &run)
{
    // Zero churners also make startTraffic set the churn rate to 0.
    HonestFleet fleet(run.clients, 0);
    fleet.enrol(run.port);
    // The limit is 180 s here, longer than main's 120 s, since a balancer may sit in front of
    // several nodes.
    if (!waitFor([&] { return fleet.allSignedIn(); }, 180000)) {
        std::fprintf(stderr, "enrolment did not finish: %d of %d signed in\n", fleet.totals().online, run.clients);
        return 2;
    }
    // Draining the enrolment sign-in times keeps them out of second 0.
    const SecondFigures enrolment = fleet.takeSecond();
    std::printf("%d clients signed in; sign-in p50 %.1f ms, p99 %.1f ms\n", fleet.totals().online,
                median(enrolment.signInMs), percentile(enrolment.signInMs, 0.99));
    // Switched on only after enrolment: until then a connection that ends before sign-in is simply
    // queued again, rather than scheduled as a resumption with reconnect timing.
    fleet.setResuming(true);
    fleet.startTraffic(run.lobby, run.direct, 0);
    std::printf("traffic started\n");
    std::fflush(stdout);
    QFile csv(run.csv);
    if (!run.csv.isEmpty() && csv.open(QIODevice::WriteOnly | QIODevice::Truncate))
        csv.write("second,online,lobby_p99_ms,direct_p99_ms,reconnections,presence_mismatch\n");
    std::vector<double> reconnects;
    // With 60 traffic seconds and 40 settle seconds there are at most 100 iterations; traffic
    // stops at the start of iteration 60.
    for (int second = 0; second < run.seconds + run.settleSeconds; ++second) {
        if (second == run.seconds)
            fleet.stopTraffic();
        pause(1000);
        const SecondFigures figures = fleet.takeSecond();
        const HonestFleet::Totals totals = fleet.totals();
        // Reconnect times are pooled over the whole run for the summary's p50/p99.
        reconnects.insert(reconnects.end(), figures.reconnectMs.begin(), figures.reconnectMs.end());
        std::printf("t=%d online %d lobby_p99 %.1f direct_p99 %.1f reconnections %zu presence_mismatch %d "
                    "missing lobby %lld direct %lld receipts %lld\n",
                    second, totals.online, percentile(figures.lobbyMs, 0.99), percentile(figures.directMs, 0.99),
                    figures.reconnectMs.size(), figures.presenceMismatch, (long long)totals.lobbyMissing,
                    (long long)totals.directMissing, (long long)totals.receiptsMissing);
        std::fflush(stdout);
        if (csv.isOpen())
            csv.write(QStringLiteral("%1,%2,%3,%4,%5,%6\n")
                          .arg(second)
                          .arg(totals.online)
                          .arg(percentile(figures.lobbyMs, 0.99), 0, 'f', 1)
                          .arg(percentile(figures.directMs, 0.99), 0, 'f', 1)
                          .arg(figures.reconnectMs.size())
                          .arg(figures.presenceMismatch)
                          .toUtf8());
        // Once the traffic stopped, the run ends when nothing is missing any more.
        if (second >= run.seconds && totals.lobbyMissing == 0 && totals.directMissing == 0
            && totals.receiptsMissing == 0 && totals.stableDisconnected == 0 && figures.presenceMismatch == 0)
            break;
    }
    const HonestFleet::Totals totals = fleet.totals();
    std::printf("summary {\"clients\":%d,\"lobby_sent\":%lld,\"lobby_refused\":%lld,\"lobby_missing\":%lld,"
                "\"lobby_from_history\":%lld,\"lobby_duplicates\":%lld,\"direct_sent\":%lld,\"direct_missing\":%lld,"
                "\"direct_lost_after_ack\":%lld,\"direct_waiting_for_away\":%lld,\"direct_duplicates\":%lld,\"receipts_"
                "missing\":%lld,"
                "\"false_receipts\":%lld,\"reconnections\":%d,\"reconnect_p50_ms\":%.0f,\"reconnect_p99_ms\":%.0f,"
                "\"disconnected_at_end\":%d}\n",
                run.clients, (long long)totals.lobbySent, (long long)totals.lobbyRefused,
                (long long)totals.lobbyMissing, (long long)totals.lobbyFromHistory, (long long)totals.lobbyDuplicates,
                (long long)totals.directSent, (long long)totals.directMissing, (long long)totals.directLost,
                (long long)totals.directWaiting, (long long)totals.directDuplicates, (long long)totals.receiptsMissing,
                (long long)totals.falseReceipts, totals.reconnections, median(reconnects), percentile(reconnects, 0.99),
                totals.stableDisconnected);
    // Lists at most ten of them, each as D<n> sender→recipient.
    if (totals.directLost > 0)
        std::printf("lost after acknowledgement: %s\n", qPrintable(fleet.lostDirect(10).join(QStringLiteral(", "))));
    std::fflush(stdout);
    fleet.closeAll();
    pause(200);
    // Direct messages still waiting for an away recipient (directWaiting) do not count as lost
    // here.
    const bool lost = totals.lobbyMissing > 0 || totals.directMissing > 0 || totals.directLost > 0
                      || totals.receiptsMissing > 0 || totals.falseReceipts > 0 || totals.stableDisconnected > 0;
    if (run.check && lost) {
        std::printf("FAILED: honest messages lost or receipts false\n");
        return 1;
    }
    return 0;
}

} // namespace halvern::bench
