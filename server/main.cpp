#include "command_line.h"
#include "core/errors.h"
#include "core/log.h"
#include "open_store.h"
#include "signaling_server.h"

#include <QCoreApplication>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
int signalPipe[2] = {-1, -1};

void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so the server closes its connections
// and the database in order. Only write() is safe inside the handler itself.
void quitOnTermination(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGINT, forwardSignal);
    std::signal(SIGTERM, forwardSignal);
}

// A write past the file size limit fails like a full disk, and the database
// reports it, instead of killing the server.
void ignoreFileSizeSignal()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

// Every connection takes a file descriptor: allow as many as the system lets
// this user have, not the shell's default of 1024.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
#else
void quitOnTermination(QCoreApplication &)
{
}
void ignoreFileSizeSignal()
{
}
void raiseDescriptorLimit()
{
}
#endif

} // namespace

int main(int argc, char *argv[])
{
    raiseDescriptorLimit();
    ignoreFileSizeSignal();
    // Qt's GLib event dispatcher walks a list of every socket each time one
    // starts or stops waiting to write: with a thousand clients that was a
    // quarter of the server's time during a lobby burst. Qt's own dispatcher
    // keeps them in a hash.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tessaly"));
    QCoreApplication::setApplicationName(QStringLiteral("halvern-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVERN_VERSION));

    try {
        const halvern::ServerSettings settings = halvern::parseCommandLine(QCoreApplication::arguments());
        const std::unique_ptr<halvern::ServerStore> store = halvern::openStore(settings);
        const std::unique_ptr<halvern::Broker> broker = halvern::openBroker(settings);
        halvern::SignalingServer server(settings, *store, broker.get());
        server.listen();
        halvern::log(QStringLiteral("database ") + halvern::storeDescription(settings), QStringLiteral("server"));
        if (broker)
            halvern::log(QStringLiteral("node ") + settings.node + QStringLiteral(" with the broker at ")
                             + settings.redis,
                         QStringLiteral("server"));
        quitOnTermination(app);
        const int status = QCoreApplication::exec();
        halvern::log(QStringLiteral("stopped"), QStringLiteral("server"));
        return status;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "halvern-server: %s\n", error.what());
        return 1;
    }
}
