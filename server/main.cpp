#include "command_line.h"
#include "core/errors.h"
#include "core/log.h"
#include "server_store.h"
#include "signaling_server.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

void quitOnSignal(int)
{
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tessaly"));
    QCoreApplication::setApplicationName(QStringLiteral("halvern-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVERN_VERSION));

    try {
        const halvern::ServerSettings settings = halvern::parseCommandLine(QCoreApplication::arguments());
        halvern::ServerStore store(settings.dbPath, settings.historySize);
        halvern::SignalingServer server(settings, store);
        server.listen();
        halvern::log(QStringLiteral("database ") + settings.dbPath, QStringLiteral("server"));
        std::signal(SIGINT, quitOnSignal);
        std::signal(SIGTERM, quitOnSignal);
        const int status = QCoreApplication::exec();
        halvern::log(QStringLiteral("stopped"), QStringLiteral("server"));
        return status;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "halvern-server: %s\n", error.what());
        return 1;
    }
}
