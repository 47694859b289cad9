// halvern-server under load and under attack, on loopback. The release build
// of the real program serves a crowd of honest clients that chat, sign in and
// out, while five hostile clients attack it. Every second: the server's
// resident memory and the honest clients' p99 delivery times. At the end:
// messages lost, and whether each attacker was cut off. With --check the
// program fails when a message was lost or an attacker was not cut off.

#include "common/event_loop.h"
#include "common/figures.h"
#include "core/log.h"
#include "honest_fleet.h"
#include "hostile_clients.h"
#include "server_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace halvern;
using namespace halvern::bench;

namespace {

struct Options {
    int clients = 1000;
    int churners = 50;
    int seconds = 60;
    int warmup = 10;
    double lobby = 200;
    double direct = 100;
    double churn = 10;
    QString csv;
    bool check = false;
    // Server settings that bound how long an attacker may hang on.
    QStringList serverArguments;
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
    const QCommandLineOption check("check", "Fail when a message is lost or an attacker is not cut off.");
    const QCommandLineOption quick("quick", "Shorter server timeouts, so attackers go within seconds.");
    parser.addOptions({clients, seconds, warmup, lobby, direct, churn, csv, check, quick});
    parser.process(QCoreApplication::arguments());
    Options options;
    options.clients = parser.value(clients).toInt();
    options.churners = std::max(2, options.clients / 20);
    options.seconds = parser.value(seconds).toInt();
    options.warmup = parser.value(warmup).toInt();
    options.lobby = parser.value(lobby).toDouble();
    options.direct = parser.value(direct).toDouble();
    options.churn = parser.value(churn).toDouble();
    options.csv = parser.value(csv);
    options.check = parser.isSet(check);
    // Every honest client comes from 127.0.0.1; the production defaults hold otherwise.
    options.serverArguments = {"--max-per-address", QString::number(options.clients + options.churners + 100)};
    if (parser.isSet(quick))
        options.serverArguments += {"--delivery-timeout", "1", "--ping-interval", "1"};
    return options;
}

bool startServer(testing::ServerProcess &server)
{
    server.start();
    return waitFor([&] { return !server.url().isEmpty() || !server.isRunning(); }, 60000) && server.isRunning();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setLogHandler([](const QString &, const QString &) {});
    const Options options = readOptions();
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("load.sqlite"));
    HonestFleet fleet(options.clients, options.churners);

    // First run: the honest clients get their identities, which one address
    // could not get at the production rate.
    {
        testing::ServerProcess enrolment(QStringLiteral(HALVERN_SERVER_BINARY),
                                         QStringList{"--db", db, "--identity-burst", "100000"}
                                             + options.serverArguments);
        if (!startServer(enrolment)) {
            std::fprintf(stderr, "server did not start\n");
            return 2;
        }
        bool enrolled = false;
        fleet.enrol(enrolment.url(), [&] { enrolled = true; });
        if (!waitFor([&] { return enrolled; }, 120000)) {
            std::fprintf(stderr, "enrolment did not finish\n");
            return 2;
        }
        fleet.closeAll();
        pause(500);
        enrolment.stop();
    }

    testing::ServerProcess server(QStringLiteral(HALVERN_SERVER_BINARY),
                                  QStringList{"--db", db} + options.serverArguments);
    if (!startServer(server))
        return 2;
    bool signedIn = false;
    QElapsedTimer signInClock;
    signInClock.start();
    fleet.reconnect(server.url(), [&] { signedIn = true; });
    if (!waitFor([&] { return signedIn; }, 120000)) {
        std::fprintf(stderr, "sign-in did not finish\n");
        return 2;
    }
    const SecondFigures signIns = fleet.takeSecond();
    std::printf("%d clients signed in in %.0f ms; sign-in p50 %.1f ms, p99 %.1f ms\n", fleet.online(),
                double(signInClock.elapsed()), median(signIns.signInMs), percentile(signIns.signInMs, 0.99));

    HostileClients hostile(server.url());
    hostile.start();
    fleet.startTraffic(options.lobby, options.direct, options.churn);
    QFile csv(options.csv);
    if (!options.csv.isEmpty() && csv.open(QIODevice::WriteOnly | QIODevice::Truncate))
        csv.write("second,rss_mb,lobby_p99_ms,direct_p99_ms,sign_in_p99_ms,lobby_deliveries,online\n");

    std::vector<double> rssAfterWarmup, lobbyP99, directP99;
    std::vector<double> allSignIns;
    for (int second = -options.warmup; second < options.seconds; ++second) {
        pause(1000);
        const SecondFigures figures = fleet.takeSecond();
        const double rssMb = double(server.residentBytes()) / (1024.0 * 1024.0);
        const double lobby99 = percentile(figures.lobbyMs, 0.99);
        const double direct99 = percentile(figures.directMs, 0.99);
        const double signIn99 = percentile(figures.signInMs, 0.99);
        if (csv.isOpen())
            csv.write(QStringLiteral("%1,%2,%3,%4,%5,%6,%7\n")
                          .arg(second)
                          .arg(rssMb, 0, 'f', 1)
                          .arg(lobby99, 0, 'f', 2)
                          .arg(direct99, 0, 'f', 2)
                          .arg(signIn99, 0, 'f', 2)
                          .arg(figures.lobbyMs.size())
                          .arg(fleet.online())
                          .toUtf8());
        if (second % 5 == 0 || second == options.seconds - 1)
            std::printf("t=%3d s  RSS %6.1f MB  lobby p99 %6.1f ms  direct p99 %6.1f ms  sign-in p99 %6.1f ms  "
                        "deliveries/s %zu  online %d\n",
                        second, rssMb, lobby99, direct99, signIn99, figures.lobbyMs.size(), fleet.online());
        if (second < 0)
            continue;
        rssAfterWarmup.push_back(rssMb);
        lobbyP99.push_back(lobby99);
        directP99.push_back(direct99);
        allSignIns.insert(allSignIns.end(), figures.signInMs.begin(), figures.signInMs.end());
    }
    fleet.stopTraffic();
    // Messages in flight arrive; queued ones wait for churned recipients only.
    pause(3000);

    const bool deafCutOff = !hostile.deafId().isEmpty() && fleet.leaves().contains(hostile.deafId());
    const bool loopLimited = hostile.loopIdentities() <= 20 + 2 * (options.warmup + options.seconds) / 60 + 1;
    std::printf("\nserver RSS after warm-up: first %.1f MB, max %.1f MB, last %.1f MB\n",
                rssAfterWarmup.empty() ? -1.0 : rssAfterWarmup.front(), maximum(rssAfterWarmup),
                rssAfterWarmup.empty() ? -1.0 : rssAfterWarmup.back());
    std::printf("per-second p99, worst second: lobby %.1f ms, direct %.1f ms; median second: lobby %.1f ms, "
                "direct %.1f ms\n",
                maximum(lobbyP99), maximum(directP99), median(lobbyP99), median(directP99));
    std::printf("sign-ins under churn with %d online: p50 %.1f ms, p99 %.1f ms (%zu)\n", fleet.online(),
                median(allSignIns), percentile(allSignIns, 0.99), allSignIns.size());
    std::printf("lobby: %lld sent, %lld deliveries missing; direct: %lld sent, %lld missing, %lld receipts missing; "
                "stable clients disconnected: %d\n",
                (long long)fleet.lobbySent(), (long long)fleet.lobbyMissing(), (long long)fleet.directSent(),
                (long long)fleet.directMissing(), (long long)fleet.receiptsMissing(), fleet.stableDisconnected());
    std::printf("attackers: never-reading cut off %s; empty-frame flood cut off %s; 256 KiB frames cut off %s; "
                "garbage sessions closed %d of %d; connection loop: %d opened, %d ended by the server, %d "
                "identities issued\n",
                deafCutOff ? "yes" : "NO", hostile.flooderCutOff() ? "yes" : "NO",
                hostile.bigSenderCutOff() ? "yes" : "NO", hostile.garbageClosed(), hostile.garbageOpened(),
                hostile.loopOpened(), hostile.loopEnded(), hostile.loopIdentities());
    hostile.stop();
    fleet.closeAll();
    pause(200);
    server.stop();

    const bool lost = fleet.lobbyMissing() > 0 || fleet.directMissing() > 0 || fleet.receiptsMissing() > 0
                      || fleet.stableDisconnected() > 0;
    const bool allCutOff = deafCutOff && hostile.flooderCutOff() && hostile.bigSenderCutOff()
                           && hostile.garbageClosed() >= hostile.garbageOpened() - 1 && loopLimited;
    if (options.check && (lost || !allCutOff)) {
        std::printf("FAILED: %s\n", lost ? "honest messages lost" : "an attacker was not cut off");
        return 1;
    }
    return 0;
}
