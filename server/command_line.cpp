#include "command_line.h"

#include "core/errors.h"

#include <QCommandLineParser>
#include <QDir>
#include <QStandardPaths>

namespace halvern {

namespace {

void parseListen(const QString &value, ServerSettings &settings)
{
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        throw ArgumentError(QStringLiteral("--listen expects HOST:PORT, got \"%1\"").arg(value));
    QString host = value.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = value.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535)
        throw ArgumentError(QStringLiteral("--listen: invalid port in \"%1\"").arg(value));
    QHostAddress address;
    if (host == QLatin1String("localhost"))
        address = QHostAddress::LocalHost;
    else if (host == QLatin1String("*"))
        address = QHostAddress::Any;
    else if (!address.setAddress(host))
        throw ArgumentError(QStringLiteral("--listen: \"%1\" is not an IP address").arg(host));
    settings.address = address;
    settings.port = quint16(port);
}

} // namespace

QString defaultDatabasePath()
{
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
    const QCommandLineOption history(QStringLiteral("history"),
                                     QStringLiteral("Lobby messages kept and sent at sign-in (default 1000)."),
                                     QStringLiteral("N"), QStringLiteral("1000"));
    parser.addOptions({listen, db, tlsCert, tlsKey, history});
    if (!parser.parse(arguments))
        throw ArgumentError(parser.errorText());
    if (parser.isSet(help))
        parser.showHelp();
    if (parser.isSet(version))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        throw ArgumentError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    ServerSettings settings;
    parseListen(parser.value(listen), settings);
    settings.dbPath = parser.isSet(db) ? parser.value(db) : defaultDatabasePath();
    if (settings.dbPath.isEmpty())
        throw ArgumentError(QStringLiteral("--db must not be empty"));
    settings.tlsCertPath = parser.value(tlsCert);
    settings.tlsKeyPath = parser.value(tlsKey);
    if (settings.tlsCertPath.isEmpty() != settings.tlsKeyPath.isEmpty())
        throw ArgumentError(QStringLiteral("--tls-cert and --tls-key must be given together"));
    bool ok = false;
    settings.historySize = parser.value(history).toInt(&ok);
    if (!ok || settings.historySize < 0)
        throw ArgumentError(QStringLiteral("--history expects a number of messages, 0 or more"));
    return settings;
}

} // namespace halvern
