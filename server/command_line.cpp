/*
 * Turns halvern-server's arguments into a ServerSettings. The parser takes the fixed string
 * options (listen address, database, PostgreSQL, Redis, node, proxies, TLS files) and a table of
 * numeric bounds from bounds(). Each Bound carries its option, with a default read from a
 * default-constructed ServerSettings, along with its minimum, whether it must be whole, and a
 * setter that scales the value into its member. parseCommandLine checks the string options and how
 * they pair, then checks and applies each bound in table order, and last refuses bounds that
 * contradict each other. Bad values surface as ArgumentError.
 */
#include "command_line.h"

#include "core/errors.h"
#include "postgres_store.h"
#include "redis_broker.h"

#include <QCommandLineParser>
#include <QDir>
#include <QStandardPaths>

#include <cmath>
#include <functional>
#include <type_traits>
#include <vector>

namespace halvern {

namespace {

void parseListen(const QString &value, ServerSettings &settings)
{
    // Splitting at the last colon lets an IPv6 host keep its own colons: "[::1]:8765" gives host
    // "[::1]" and port 8765. colon <= 0 refuses both a missing colon and an empty host such as
    // ":80".
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        throw ArgumentError(QStringLiteral("--listen expects HOST:PORT, got \"%1\"").arg(value));
    QString host = value.left(colon);
    // Brackets are only stripped when both are present, so "[::1]" becomes "::1" for setAddress
    // while a lone bracket fails as a bad address.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    // toUInt fails on empty or non-digit text, so "host:" and "host:http" are refused here. The
    // 65535 check catches numbers that parse but don't fit a quint16.
    const uint port = value.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535)
        throw ArgumentError(QStringLiteral("--listen: invalid port in \"%1\"").arg(value));
    QHostAddress address;
    // "localhost" and "*" are the only names accepted. Anything else must be a literal address,
    // since no host name lookup is done.
    if (host == QLatin1String("localhost"))
        address = QHostAddress::LocalHost;
    else if (host == QLatin1String("*"))
        address = QHostAddress::Any;
    else if (!address.setAddress(host))
        throw ArgumentError(QStringLiteral("--listen: \"%1\" is not an IP address").arg(host));
    settings.address = address;
    settings.port = quint16(port);
}

// One numeric bound of the command line: its option, the smallest value it
// takes, and where the value goes.
struct Bound {
    QCommandLineOption option;
    double minimum;
    // Set for integral members, so their values must have no fractional part.
    bool whole;
    // Stores an already checked value, multiplied by the option's scale, into its member.
    std::function<void(ServerSettings &, double)> apply;
};

// Help text and the option's default show the member's default divided by scale. A member of 65536
// bytes with scale 1024 shows and defaults to "64", which an unset option parses back and
// multiplies to 65536. The setter truncates value * scale to T.
template<typename T>
Bound bound(const char *name, const char *description, T ServerSettings::*member, double minimum, double scale = 1.0)
{
    const ServerSettings defaults;
    const QString defaultText = QString::number(double(defaults.*member) / scale);
    return Bound{
        QCommandLineOption(QString::fromLatin1(name),
                           QString::fromLatin1(description) + QStringLiteral(" (default %1).").arg(defaultText),
                           QStringLiteral("N"), defaultText),
        minimum, std::is_integral_v<T>,
        [member, scale](ServerSettings &settings, double value) { settings.*member = T(value * scale); }};
}

// Seconds on the command line become milliseconds in ServerSettings. The minimum of 0.001 is one
// millisecond, and fractions truncate: 2.5 gives 2500 ms, 0.0015 gives 1 ms.
Bound duration(const char *name, const char *description, std::chrono::milliseconds ServerSettings::*member)
{
    const ServerSettings defaults;
    const QString defaultText = QString::number(double((defaults.*member).count()) / 1000.0);
    return Bound{
        QCommandLineOption(QString::fromLatin1(name),
                           QString::fromLatin1(description) + QStringLiteral(" (default %1).").arg(defaultText),
                           QStringLiteral("SECONDS"), defaultText),
        0.001, false, [member](ServerSettings &settings, double value) {
            settings.*member = std::chrono::milliseconds(qint64(value * 1000.0));
        }};
}

// This order is the order of the help text and of checking, so when several values are bad, the
// first one here is reported. Each minimum is in the option's own unit (KiB, MiB, per second),
// before scaling.
std::vector<Bound> bounds()
{
    // Scale of the KiB options. kib * kib serves the two MiB options.
    constexpr double kib = 1024.0;
    std::vector<Bound> all;
    all.push_back(bound("history", "Lobby messages kept and sent at sign-in", &ServerSettings::historySize, 0));
    all.push_back(
        bound("history-kib", "KiB of lobby history sent at sign-in", &ServerSettings::maxHistoryBytes, 1, kib));
    all.push_back(
        bound("lobby-text-kib", "Largest lobby text in KiB of UTF-8", &ServerSettings::maxLobbyTextBytes, 1, kib));
    all.push_back(bound("frame-kib", "Largest frame a client may send, KiB", &ServerSettings::maxMessageSize, 1, kib));
    all.push_back(bound("send-buffer-kib", "KiB waiting to be sent to one client before it is cut off",
                        &ServerSettings::maxSendBuffer, 1, kib));
    all.push_back(bound("rate", "Frames per second a client may send", &ServerSettings::ratePerSecond, 0.01));
    all.push_back(bound("receive-kib", "KiB per second a client may send, control frames included",
                        &ServerSettings::receiveBytesPerSecond, 1, kib));
    all.push_back(bound("burst", "Frames a client may send at once", &ServerSettings::rateBurst, 1));
    all.push_back(duration("hello-timeout", "Seconds a new connection has to sign in", &ServerSettings::helloTimeout));
    all.push_back(duration("ping-interval", "Seconds between keep-alive pings; two unanswered drop the client",
                           &ServerSettings::pingInterval));
    all.push_back(duration("delivery-timeout", "Seconds a recipient has to confirm a direct message",
                           &ServerSettings::deliveryTimeout));
    all.push_back(duration("heartbeat", "Seconds without a heartbeat after which a node of a cluster counts as dead",
                           &ServerSettings::heartbeatTtl));
    all.push_back(bound("max-connections", "Open connections in all", &ServerSettings::maxConnections, 1));
    all.push_back(
        bound("max-per-address", "Open connections from one address", &ServerSettings::maxConnectionsPerAddress, 1));
    all.push_back(bound("connections-per-second", "New connections per second from one address",
                        &ServerSettings::connectionsPerSecond, 0.01));
    all.push_back(bound("ipv6-prefix", "Prefix length of the IPv6 networks counted as one address",
                        &ServerSettings::ipv6PrefixLength, 1));
    all.push_back(bound("sign-ins-per-minute", "Sign-ins per minute of one identity",
                        &ServerSettings::identitySignInsPerMinute, 0.01));
    all.push_back(bound("address-sign-ins-per-minute", "Sign-ins per minute from one address",
                        &ServerSettings::addressSignInsPerMinute, 0.01));
    all.push_back(bound("lobby-identity-kib", "KiB of lobby text per second from one identity",
                        &ServerSettings::identityLobbyBytesPerSecond, 1, kib));
    all.push_back(bound("lobby-address-kib", "KiB of lobby text per second from one address",
                        &ServerSettings::addressLobbyBytesPerSecond, 1, kib));
    all.push_back(bound("lobby-kib", "KiB of lobby text per second from everyone together",
                        &ServerSettings::lobbyBytesPerSecond, 1, kib));
    all.push_back(bound("handoff-mib", "MiB of frames waiting for one I/O thread beyond which lobby text is refused",
                        &ServerSettings::maxHandOffBytes, 1, kib * kib));
    all.push_back(
        bound("identity-burst", "New identities one address gets at once", &ServerSettings::identityBurst, 0));
    all.push_back(bound("identities-per-minute", "New identities one address gets per minute after that",
                        &ServerSettings::identitiesPerMinute, 0));
    all.push_back(
        bound("queue-messages", "Direct messages waiting for one recipient", &ServerSettings::maxQueuedMessages, 1));
    all.push_back(bound("queue-kib", "KiB of direct messages waiting for one recipient",
                        &ServerSettings::maxQueuedBytes, 1, kib));
    all.push_back(bound("queue-per-sender", "Direct messages one sender may have waiting for one recipient",
                        &ServerSettings::maxQueuedPerSender, 1));
    all.push_back(bound("db-max-mib", "MiB of database beyond which messages for offline users are refused",
                        &ServerSettings::maxDatabaseBytes, 1, kib * kib));
    all.push_back(
        bound("identity-days", "Days an identity is kept without signing in", &ServerSettings::identityDays, 1));
    all.push_back(
        bound("queue-receipts", "Delivery receipts waiting for one sender", &ServerSettings::maxQueuedReceipts, 1));
    all.push_back(bound("keep-days", "Days waiting messages, receipts and sent message identifiers are kept",
                        &ServerSettings::keepDays, 1));
    all.push_back(bound("backlog-page", "Waiting messages sent at a time at sign-in", &ServerSettings::backlogPage, 1));
    all.push_back(bound("io-threads", "Threads that read and write the connections, beside the one of the logic",
                        &ServerSettings::ioThreads, 1));
    return all;
}

// Bounds that, together, would cut off clients who did nothing wrong.
void refuseContradictions(const ServerSettings &settings)
{
    // Turns bytes back into KiB, so each message quotes values in the unit the user typed.
    const auto kib = [](qint64 bytes) { return QString::number(double(bytes) / 1024.0); };
    // Applied history is compared in bytes, after scaling. With the defaults shown as 64 and 32
    // KiB, say, history of 64 KiB over a 32 KiB send buffer is refused.
    if (settings.maxHistoryBytes > settings.maxSendBuffer)
        throw ArgumentError(QStringLiteral("--history-kib %1 is above --send-buffer-kib %2: every sign-in would be "
                                           "cut off")
                                .arg(kib(settings.maxHistoryBytes), kib(settings.maxSendBuffer)));
    if (settings.maxMessageSize > settings.maxSendBuffer)
        throw ArgumentError(QStringLiteral("--frame-kib %1 is above --send-buffer-kib %2: the recipient of a "
                                           "large frame would be cut off")
                                .arg(kib(settings.maxMessageSize), kib(settings.maxSendBuffer)));
}

} // namespace

QString defaultDatabasePath()
{
    // Used as dbPath whenever --db is absent, even alongside --postgres. The folder is only named
    // here, not created.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("halvern-server.sqlite"));
}

ServerSettings parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("halvern signaling server"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address and port to listen on (default 127.0.0.1:8765)."),
                                    QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:8765"));
    const QCommandLineOption db(QStringLiteral("db"), QStringLiteral("SQLite database file."), QStringLiteral("PATH"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("PEM certificate chain; with --tls-key the server speaks wss:."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"), QStringLiteral("PEM private key for --tls-cert."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption postgres(
        QStringLiteral("postgres"),
        QStringLiteral("PostgreSQL connection string (libpq key=value words or URI) of a database that several "
                       "nodes share, instead of --db; no password in it (use PGPASSFILE or ~/.pgpass)."),
        QStringLiteral("CONNECTION"));
    const QCommandLineOption redis(
        QStringLiteral("redis"),
        QStringLiteral("Redis server the nodes of a cluster share (HOST:PORT, redis://HOST:PORT or a socket path), "
                       "with --node and --postgres; its password, if any, in the environment (REDISCLI_AUTH)."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption node(QStringLiteral("node"),
                                  QStringLiteral("This node's name in the cluster, unique among its nodes."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption proxyFrom(
        QStringLiteral("proxy-from"),
        QStringLiteral("Load balancers (addresses or networks, comma-separated) whose connections must start with a "
                       "PROXY protocol v2 header; per-address limits then count the client it names."),
        QStringLiteral("ADDRESSES"));
    // The numeric bounds are added after these, so they follow them in the help text.
    parser.addOptions({listen, db, postgres, redis, node, proxyFrom, tlsCert, tlsKey});
    const std::vector<Bound> numbers = bounds();
    for (const Bound &number : numbers)
        parser.addOption(number.option);
    // parse() instead of process() keeps a bad option as an ArgumentError the caller reports,
    // rather than Qt printing and exiting. Unknown options fail here even when --help is also
    // given.
    if (!parser.parse(arguments))
        throw ArgumentError(parser.errorText());
    // showHelp and showVersion exit the process, so nothing below runs when either is set.
    if (parser.isSet(help))
        parser.showHelp();
    if (parser.isSet(version))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        throw ArgumentError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    ServerSettings settings;
    parseListen(parser.value(listen), settings);
    // The empty check can only trip on an explicit --db "", since the default path always ends in
    // the file name.
    settings.dbPath = parser.isSet(db) ? parser.value(db) : defaultDatabasePath();
    if (settings.dbPath.isEmpty())
        throw ArgumentError(QStringLiteral("--db must not be empty"));
    if (parser.isSet(postgres)) {
        // Only an explicit --db conflicts; dbPath still holds the default path when --postgres is
        // used.
        if (parser.isSet(db))
            throw ArgumentError(QStringLiteral("--db and --postgres exclude each other"));
        settings.postgres = parser.value(postgres);
        try {
            // Called only to validate the connection string; its result is discarded. Its
            // StoreError becomes an ArgumentError, so a malformed string is a usage error at
            // startup.
            postgresConnectOptions(settings.postgres);
        } catch (const StoreError &error) {
            throw ArgumentError(QString::fromStdString(error.what()));
        }
    }
    settings.redis = parser.value(redis);
    settings.node = parser.value(node);
    // Emptiness is compared, so an empty --node "" beside --redis is refused as if --node were
    // missing.
    if (settings.redis.isEmpty() != settings.node.isEmpty())
        throw ArgumentError(QStringLiteral("--redis and --node must be given together"));
    if (!settings.redis.isEmpty()) {
        // A cluster needs the shared PostgreSQL database; the SQLite file of one node cannot be
        // shared.
        if (settings.postgres.isEmpty())
            throw ArgumentError(QStringLiteral("--redis needs --postgres: the nodes share one database"));
        if (!isNodeName(settings.node))
            throw ArgumentError(QStringLiteral("--node may hold only letters, digits, '.', '_' and '-'"));
        try {
            // Likewise only a check of the address form; its BrokerError is reported as an
            // argument error.
            parseRedisAddress(settings.redis);
        } catch (const BrokerError &error) {
            throw ArgumentError(QString::fromStdString(error.what()));
        }
    }
    settings.proxyFrom = TrustedProxies::parse(parser.value(proxyFrom));
    settings.tlsCertPath = parser.value(tlsCert);
    settings.tlsKeyPath = parser.value(tlsKey);
    // Both TLS files or neither; with neither the server speaks plain ws.
    if (settings.tlsCertPath.isEmpty() != settings.tlsKeyPath.isEmpty())
        throw ArgumentError(QStringLiteral("--tls-cert and --tls-key must be given together"));
    for (const Bound &number : numbers) {
        // The first name is the long option name, used in the message as "--name".
        const QString name = number.option.names().constFirst();
        bool ok = false;
        const double value = parser.value(number.option).toDouble(&ok);
        // Written as !(value >= minimum) so "nan" fails too. The 1e12 cap also refuses "inf". The
        // floor test refuses fractions for whole bounds: --burst 2.5 fails, and --history-kib 0.5
        // fails its minimum of 1.
        if (!ok || !(value >= number.minimum) || value > 1e12 || (number.whole && value != std::floor(value)))
            throw ArgumentError(QStringLiteral("--%1 expects a %2 of at least %3")
                                    .arg(name, number.whole ? QStringLiteral("whole number") : QStringLiteral("number"))
                                    .arg(number.minimum));
        // Each value is applied only after its own check passed. A later failing bound still
        // throws before settings are returned.
        number.apply(settings, value);
    }
    // Runs last because it compares the scaled byte values of several bounds, which exist only
    // once every bound has been applied.
    refuseContradictions(settings);
    return settings;
}

} // namespace halvern
