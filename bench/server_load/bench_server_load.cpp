// halvern-server under load and under attack, on loopback. The release build
// of the real program serves a crowd of honest clients that chat, sign in and
// out, each from an address of its own, while nine attackers go at it. Every second: the server's
// resident memory and the honest clients' p99 delivery times. At the end:
// messages lost, and whether each attacker was cut off. With --check the
// program fails when a message was lost or an attacker was not cut off.

#include "common/event_loop.h"
#include "common/figures.h"
#include "amplifying_clients.h"
#include "connected_run.h"
#include "common/process_usage.h"
#include "core/log.h"
#include "honest_fleet.h"
#include "hostile_clients.h"
#include "server_process.h"
#include "server_settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>

using namespace halvern;
using namespace halvern::bench;

namespace {

// Loads a halvern-server and reports how it holds up. readOptions turns the command line into
// Options, and main either hands the whole run to runConnected (with --connect) or starts the
// server itself twice on one temporary database: first with a huge identity burst so the
// HonestFleet can enrol, then with the given settings, where the fleet signs in again. Hostile and
// amplifying clients then attack while the fleet chats, and a loop samples the fleet's figures and
// the server's RSS and CPU once a second. Warm-up seconds go to the CSV and console but not into
// the final figures. At the end the program waits for late messages, prints losses and the
// attackers' results against bounds taken from a default ServerSettings, and with --check returns
// 1 on any loss or unbounded attacker.
struct Options {
    int clients = 1000;
    // Overwritten by readOptions as max(2, clients / 20), so the default 1000 clients gives 50
    // churners.
    int churners = 50;
    int seconds = 60;
    int warmup = 10;
    double lobby = 200;
    double direct = 100;
    double churn = 10;
    QString csv;
    QString summary;
    bool check = false;
    // The program to load, and the CPUs it may run on (taskset's list).
    QString server = QStringLiteral(HALVERN_SERVER_BINARY);
    // Empty means no taskset wrapper (see startServer).
    QString serverCpus;
    // Server settings that bound how long an attacker may hang on.
    QStringList serverArguments;
    // Set: the clients of a run against what listens there (see ConnectedRun).
    std::uint16_t connect = 0;
    // Used only when connect is set, where it becomes ConnectedRun::settleSeconds.
    int settle = 40;
};

Options readOptions()
{
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption clients("clients", "Stable honest clients (default 1000).", "N", "1000");
    const QCommandLineOption seconds("seconds", "Measured seconds after the warm-up (default 60).", "N", "60");
    const QCommandLineOption warmup("warmup", "Seconds of traffic before measuring (default 10).", "N", "10");
    const QCommandLineOption lobby("lobby", "Lobby messages per second (default 200).", "N", "200");
    const QCommandLineOption direct("direct", "Direct messages per second (default 100).", "N", "100");
    const QCommandLineOption churn("churn", "Sign-ins and sign-outs per second (default 10).", "N", "10");
    const QCommandLineOption csv("csv", "Write the figures of every second to this file.", "FILE");
    const QCommandLineOption summary(
        "summary", "Append one line of the run's figures to this CSV file (for a curve over client counts).", "FILE");
    const QCommandLineOption check("check", "Fail when a message is lost or an attacker is not cut off.");
    const QCommandLineOption quick(
        "quick", "For a short run on a slow machine: a 1 MiB send buffer cuts the never-reading client off within "
                 "seconds, and silent clients have 15 s (delivery) and 20 s (pings) instead of 5 and 30.");
    const QCommandLineOption server("server", "The halvern-server program to load (default: the one built here).",
                                    "PATH", QStringLiteral(HALVERN_SERVER_BINARY));
    const QCommandLineOption serverCpus(
        "server-cpus", "Run the server on these CPUs only (a taskset list); pin this program with taskset too.",
        "LIST");
    const QCommandLineOption connect(
        "connect",
        "Load what listens on 127.0.0.1:PORT (a balancer in front of nodes) instead of a server of its "
        "own: no attackers and no churn; clients resume after a lost connection.",
        "PORT");
    const QCommandLineOption settle(
        "settle", "With --connect: seconds after the traffic for what waits to arrive (default 40).", "N", "40");
    parser.addOptions({clients, seconds, warmup, lobby, direct, churn, csv, summary, check, quick, server, serverCpus,
                       connect, settle});
    parser.process(QCoreApplication::arguments());
    Options options;
    options.clients = parser.value(clients).toInt();
    // The churner pool scales with the crowd: 1000 clients give 50, while 30 clients give 30 / 20
    // = 1, which is raised to 2.
    options.churners = std::max(2, options.clients / 20);
    options.seconds = parser.value(seconds).toInt();
    options.warmup = parser.value(warmup).toInt();
    options.lobby = parser.value(lobby).toDouble();
    options.direct = parser.value(direct).toDouble();
    options.churn = parser.value(churn).toDouble();
    options.csv = parser.value(csv);
    options.summary = parser.value(summary);
    options.check = parser.isSet(check);
    options.server = parser.value(server);
    options.serverCpus = parser.value(serverCpus);
    // An unset --connect yields an empty string, so toUInt gives 0, and main takes 0 to mean a
    // server of this program's own.
    options.connect = std::uint16_t(parser.value(connect).toUInt());
    options.settle = parser.value(settle).toInt();
    // Every honest client has an address of its own: the production defaults hold.
    if (parser.isSet(quick))
        options.serverArguments = {"--send-buffer-kib", "1024", "--ping-interval", "10", "--delivery-timeout", "15"};
    // --quick only adds server arguments; both server runs in main append serverArguments to their
    // own.
    return options;
}

// How often the server ended a connection for each reason, from its log
// lines ("<reason>, dropping <peer>", "<reason>, closing <peer>", ...).
QByteArray cutOffReasons(const QString &log)
{
    // The capture is the text between "server: " and the last ", dropping", ", closing" or ",
    // refusing " on a line, since (.+) is greedy.
    static const QRegularExpression line(QStringLiteral("server: (.+), (?:dropping|closing|refusing) "));
    // QMap keeps its keys sorted, so the reasons come out in alphabetical order, each counted once
    // per matching log line.
    QMap<QString, int> counts;
    for (QRegularExpressionMatchIterator it = line.globalMatch(log); it.hasNext();)
        ++counts[it.next().captured(1)];
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts.append(QStringLiteral("\"%1\" %2").arg(it.key()).arg(it.value()));
    return parts.join(QStringLiteral("; ")).toUtf8();
}

// The first three space-separated fields of /proc/loadavg are the 1, 5 and 15 minute averages. "?"
// is returned when the file cannot be opened.
QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').mid(0, 3).join(' ') : QByteArray("?");
}

// Waits up to 60 s. The wait ends early when the server publishes its URL or exits, and the result
// is true only if the process is still running, so a server that printed a URL and then died still
// counts as a failure.
bool startServer(testing::ServerProcess &server, const Options &options)
{
    if (!options.serverCpus.isEmpty())
        server.setWrapper({QStringLiteral("taskset"), QStringLiteral("-c"), options.serverCpus});
    server.start();
    return waitFor([&] { return !server.url().isEmpty() || !server.isRunning(); }, 60000) && server.isRunning();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Line-buffered stdout lets each progress line appear as soon as it is printed, even when
    // output goes to a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // An empty handler silences this program's own log lines, so stdout carries only the
    // benchmark's figures.
    setLogHandler([](const QString &, const QString &) {});
    const Options options = readOptions();
    // With --connect nothing below runs: there is no server of its own, no attackers and no churn.
    if (options.connect != 0)
        return runConnected(ConnectedRun{options.connect, options.clients, options.seconds, options.lobby,
                                         options.direct, options.settle, options.csv, options.check});
    // Both server runs share this database, so identities issued during enrolment are still valid
    // for the second run. The directory is removed when main returns.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("load.sqlite"));
    HonestFleet fleet(options.clients, options.churners);

    // First run: the honest clients get their identities, which one address
    // could not get at the production rate.
    {
        // Only the enrolment server gets --identity-burst 100000; the measured server runs with
        // the production identity rate plus any --quick settings.
        testing::ServerProcess enrolment(options.server, QStringList{"--db", db, "--identity-burst", "100000"}
                                                             + options.serverArguments);
        if (!startServer(enrolment, options)) {
            std::fprintf(stderr, "server did not start\n");
            return 2;
        }
        fleet.enrol(quint16(enrolment.url().port()));
        // Enrolment includes the churners, so every one of clients + churners must sign in within
        // 120 s.
        if (!waitFor([&] { return fleet.allSignedIn(); }, 120000)) {
            std::fprintf(stderr, "enrolment did not finish\n");
            return 2;
        }
        // The clients close first and get half a second before the enrolment server is stopped.
        fleet.closeAll();
        pause(500);
        enrolment.stop();
    }

    testing::ServerProcess server(options.server, QStringList{"--db", db} + options.serverArguments);
    if (!startServer(server, options))
        return 2;
    // Times the whole mass sign-in, from reconnect to the last chat_history the fleet sees.
    QElapsedTimer signInClock;
    signInClock.start();
    // Only the stable clients and half of the churners come back, which is the half-online pool
    // that churnDue expects.
    fleet.reconnect(quint16(server.url().port()));
    if (!waitFor([&] { return fleet.allSignedIn(); }, 120000)) {
        std::fprintf(stderr, "sign-in did not finish\n");
        return 2;
    }
    // Draining the figures here keeps this mass sign-in out of the first measured second.
    const SecondFigures signIns = fleet.takeSecond();
    std::printf("%d clients signed in in %.0f ms; sign-in p50 %.1f ms, p99 %.1f ms\n", fleet.totals().online,
                double(signInClock.elapsed()), median(signIns.signInMs), percentile(signIns.signInMs, 0.99));

    HostileClients hostile(server.url());
    hostile.start();
    AmplifyingClients amplifiers(server.url());
    amplifiers.start();
    fleet.startTraffic(options.lobby, options.direct, options.churn);
    QFile csv(options.csv);
    // The CSV is optional; if the file cannot be opened, every later write is skipped through
    // csv.isOpen().
    if (!options.csv.isEmpty() && csv.open(QIODevice::WriteOnly | QIODevice::Truncate))
        csv.write("second,rss_mb,lobby_p50_ms,lobby_p99_ms,direct_p99_ms,sign_in_p99_ms,lobby_deliveries,online,"
                  "server_cpu,bench_cpu\n");

    // These hold one value per measured second only; warm-up seconds are left out.
    std::vector<double> rssAfterWarmup, lobbyP99, directP99, serverCpu, benchCpu, deliveries;
    std::vector<double> allSignIns;
    // Baselines for the first per-second CPU difference.
    double serverCpuBefore = server.cpuSeconds();
    double benchCpuBefore = processCpuSeconds();
    // Negative seconds are warm-up: warmup 10 and seconds 60 run from -10 to 59, which is 70
    // iterations of about one second each.
    for (int second = -options.warmup; second < options.seconds; ++second) {
        pause(1000);
        const SecondFigures figures = fleet.takeSecond();
        const int online = fleet.totals().online;
        // Resident memory in MiB: 157286400 bytes gives 150.0.
        const double rssMb = double(server.residentBytes()) / (1024.0 * 1024.0);
        const double lobby50 = percentile(figures.lobbyMs, 0.5);
        const double lobby99 = percentile(figures.lobbyMs, 0.99);
        const double direct99 = percentile(figures.directMs, 0.99);
        const double signIn99 = percentile(figures.signInMs, 0.99);
        // CPU seconds per second (the last second was a little longer than one).
        const double serverNow = server.cpuSeconds(), benchNow = processCpuSeconds();
        // std::exchange returns the previous sample and stores the new one, so each value is the
        // CPU seconds used since the last iteration.
        const double serverLoad = serverNow - std::exchange(serverCpuBefore, serverNow);
        const double benchLoad = benchNow - std::exchange(benchCpuBefore, benchNow);
        if (csv.isOpen())
            csv.write(QStringLiteral("%1,%2,%3,%4,%5,%6,%7,%8,%9,%10\n")
                          .arg(second)
                          .arg(rssMb, 0, 'f', 1)
                          .arg(lobby50, 0, 'f', 2)
                          .arg(lobby99, 0, 'f', 2)
                          .arg(direct99, 0, 'f', 2)
                          .arg(signIn99, 0, 'f', 2)
                          .arg(figures.lobbyMs.size())
                          .arg(online)
                          .arg(serverLoad, 0, 'f', 2)
                          .arg(benchLoad, 0, 'f', 2)
                          .toUtf8());
        // Prints on multiples of five, warm-up included (-10, -5, 0, 5, ...), and on the last
        // measured second.
        if (second % 5 == 0 || second == options.seconds - 1)
            std::printf("t=%3d s  RSS %6.1f MB  lobby p50 %5.1f p99 %6.1f ms  direct p99 %6.1f ms  sign-in p99 %6.1f "
                        "ms  deliveries/s %zu  online %d  CPU server %.2f bench %.2f\n",
                        second, rssMb, lobby50, lobby99, direct99, signIn99, figures.lobbyMs.size(), online, serverLoad,
                        benchLoad);
        // Warm-up rows are in the CSV and on the console, but from here on only measured seconds
        // are collected.
        if (second < 0)
            continue;
        rssAfterWarmup.push_back(rssMb);
        lobbyP99.push_back(lobby99);
        directP99.push_back(direct99);
        serverCpu.push_back(serverLoad);
        benchCpu.push_back(benchLoad);
        deliveries.push_back(double(figures.lobbyMs.size()));
        // Sign-in times from churn are pooled over the whole measured period for one overall
        // p50/p99.
        allSignIns.insert(allSignIns.end(), figures.signInMs.begin(), figures.signInMs.end());
    }
    // Traffic and churn stop together; the attackers keep running until after the report.
    fleet.stopTraffic();
    // Messages in flight arrive (a starved server may be seconds behind);
    // queued ones wait for churned recipients only.
    pause(3000);
    // The result is ignored: after at most 15 s the totals are taken as they stand, and any
    // leftover gaps count as losses.
    waitFor(
        [&] {
            const HonestFleet::Totals totals = fleet.totals();
            return totals.lobbyMissing == 0 && totals.directMissing == 0 && totals.receiptsMissing == 0;
        },
        15000);

    const HonestFleet::Totals totals = fleet.totals();
    // The never-reading attacker counts as cut off only if its identity appeared in a
    // presence_leave that the fleet's first client saw.
    const bool deafCutOff = !hostile.deafId().isEmpty() && fleet.leaves().contains(hostile.deafId());
    // The allowance is 20 identities plus 2 per minute of traffic plus 1, in integer arithmetic: a
    // warm-up of 10 s and 60 measured seconds give 2 * 70 / 60 = 2, so at most 23.
    const bool loopLimited = hostile.loopIdentities() <= 20 + 2 * (options.warmup + options.seconds) / 60 + 1;
    // -1.0 stands for "no measured seconds" (for example --seconds 0).
    std::printf("\nserver RSS after warm-up: first %.1f MB, max %.1f MB, last %.1f MB\n",
                rssAfterWarmup.empty() ? -1.0 : rssAfterWarmup.front(), maximum(rssAfterWarmup),
                rssAfterWarmup.empty() ? -1.0 : rssAfterWarmup.back());
    std::printf("per-second p99, worst second: lobby %.1f ms, direct %.1f ms; median second: lobby %.1f ms, "
                "direct %.1f ms\n",
                maximum(lobbyP99), maximum(directP99), median(lobbyP99), median(directP99));
    std::printf("CPU seconds per second, median: server %.2f, bench %.2f; load average %s\n", median(serverCpu),
                median(benchCpu), loadAverage().constData());
    QFile summaryFile(options.summary);
    // The summary accumulates one row per run, so repeated runs with different --clients build a
    // curve in one file.
    if (!options.summary.isEmpty() && summaryFile.open(QIODevice::WriteOnly | QIODevice::Append)) {
        // The header is written only into an empty file, so appending runs do not repeat it.
        if (summaryFile.size() == 0)
            summaryFile.write("clients,lobby_p99_median_ms,direct_p99_median_ms,lobby_deliveries_per_s,server_cpu,"
                              "bench_cpu,rss_max_mb\n");
        summaryFile.write(QStringLiteral("%1,%2,%3,%4,%5,%6,%7\n")
                              .arg(options.clients)
                              .arg(median(lobbyP99), 0, 'f', 1)
                              .arg(median(directP99), 0, 'f', 1)
                              .arg(median(deliveries), 0, 'f', 0)
                              .arg(median(serverCpu), 0, 'f', 2)
                              .arg(median(benchCpu), 0, 'f', 2)
                              .arg(maximum(rssAfterWarmup), 0, 'f', 1)
                              .toUtf8());
    }
    std::printf("sign-ins under churn with %d online: p50 %.1f ms, p99 %.1f ms (%zu)\n", totals.online,
                median(allSignIns), percentile(allSignIns, 0.99), allSignIns.size());
    std::printf("lobby: %lld sent, %lld refused as busy, %lld deliveries of the rest missing; direct: %lld sent, %lld "
                "missing, %lld receipts missing; stable clients disconnected: %d\n",
                (long long)totals.lobbySent, (long long)totals.lobbyRefused, (long long)totals.lobbyMissing,
                (long long)totals.directSent, (long long)totals.directMissing, (long long)totals.receiptsMissing,
                totals.stableDisconnected);
    std::printf("attackers: never-reading cut off %s; empty-frame flood cut off %s; 256 KiB frames cut off %s; "
                "garbage sessions closed %d of %d; connection loop: %d opened, %d ended by the server, %d "
                "identities issued\n",
                deafCutOff ? "yes" : "NO", hostile.flooderCutOff() ? "yes" : "NO",
                hostile.bigSenderCutOff() ? "yes" : "NO", hostile.garbageClosed(), hostile.garbageOpened(),
                hostile.loopOpened(), hostile.loopEnded(), hostile.loopIdentities());
    // What the production defaults let the second round of attackers have.
    const ServerSettings bounds;
    // The measured duration of the second round of attacks, which scales each allowance below.
    const double attackSeconds = amplifiers.seconds();
    // A one-off burst of the larger of the per-second byte budget and the longest lobby text, plus
    // the per-second budget for each attack second. For example, a budget R and a 10 s attack
    // allow max(R, maxLobbyTextBytes) + 10R.
    const double lobbyAllowed = double(std::max(bounds.addressLobbyBytesPerSecond, bounds.maxLobbyTextBytes))
                                + double(bounds.addressLobbyBytesPerSecond) * attackSeconds;
    // The per-minute sign-in allowance for the first minute plus a pro-rated share for the attack
    // time, plus one. A 30 s attack allows 1.5 times the per-minute figure plus 1.
    const double signInsAllowed = bounds.identitySignInsPerMinute * (1.0 + attackSeconds / 60.0) + 1.0;
    const bool pingFloodBounded = amplifiers.pingFloodCutOff();
    // Refusals are reported, not required: a starved server may not have
    // got that far in a short run.
    const bool lobbyFloodBounded = double(amplifiers.lobbyBytesTaken()) <= lobbyAllowed;
    const bool churnBounded = amplifiers.signInsWelcomed() <= signInsAllowed;
    // Queue stuffing is bounded by the server's per-sender queue limit.
    const bool stuffingBounded = amplifiers.stuffingQueued() <= bounds.maxQueuedPerSender;
    std::printf("ping flood cut off %s; 20-identity lobby flood: %.0f KiB taken of %.0f allowed, %d refused; "
                "sign-in churn: %d welcomed of %.0f allowed, %d refused; queue stuffing: %d queued of %d allowed, "
                "%d refused\n",
                pingFloodBounded ? "yes" : "NO", double(amplifiers.lobbyBytesTaken()) / 1024.0, lobbyAllowed / 1024.0,
                amplifiers.lobbyRefused(), amplifiers.signInsWelcomed(), signInsAllowed, amplifiers.signInsRefused(),
                amplifiers.stuffingQueued(), bounds.maxQueuedPerSender, amplifiers.stuffingRefused());
    // The server's whole output is scanned after the attacks, so the reasons cover enrolment-free
    // measured traffic and attacks alike.
    std::printf("server's reasons for ending connections: %s\n", cutOffReasons(server.output()).constData());
    // Attackers and clients are shut down before the server is stopped, with a short pause for the
    // closes to go out.
    amplifiers.stop();
    hostile.stop();
    fleet.closeAll();
    pause(200);
    server.stop();

    // A stable client that is not signed in at the end counts as a loss, just like a missing
    // message.
    const bool lost = totals.lobbyMissing > 0 || totals.directMissing > 0 || totals.receiptsMissing > 0
                      || totals.stableDisconnected > 0;
    // One garbage session may remain open (opened - 1), while every other bound must hold.
    const bool allCutOff = deafCutOff && hostile.flooderCutOff() && hostile.bigSenderCutOff()
                           && hostile.garbageClosed() >= hostile.garbageOpened() - 1 && loopLimited && pingFloodBounded
                           && lobbyFloodBounded && churnBounded && stuffingBounded;
    // Without --check the run returns 0 even when something failed. The message names loss first
    // when both loss and an unbounded attacker happened.
    if (options.check && (lost || !allCutOff)) {
        std::printf("FAILED: %s\n", lost ? "honest messages lost" : "an attacker was not bounded");
        return 1;
    }
    return 0;
}
