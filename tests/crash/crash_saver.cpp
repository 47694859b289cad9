// Saves the lobby and a direct history, an alias and the identity through
// the real stores, round after round: prints "ready" before the first write
// and "ack <round>" once all four files of a round are stored. Runs until it
// is killed.
#include "chat/chat_history_store.h"
#include "contacts/contacts_store.h"
#include "crash_files.h"
#include "identity/identity_store.h"
#include "storage/file_store.h"

#include <QCoreApplication>
#include <QCoroFuture>

#include <cstdio>

using namespace halvern;

namespace {

QCoro::Task<> saveRounds(QString folder, int first)
{
    removeStaleTemporaries(folder);
    IoFileStore files(folder);
    ChatHistoryStore lobby(files, QStringLiteral("history-lobby.json"));
    ChatHistoryStore direct = lobby.forPeer(crash::peerId);
    ContactsStore contacts(files);
    IdentityStore identities(files);
    co_await contacts.load();
    std::printf("ready\n");
    std::fflush(stdout);
    for (int n = first;; ++n) {
        const QFuture<void> lobbySaved = lobby.save(crash::history(n, false));
        const QFuture<void> directSaved = direct.save(crash::history(n, true));
        const QFuture<void> aliasSaved = contacts.setAlias(crash::peerId, crash::alias(n));
        co_await identities.save(crash::identity(n));
        co_await lobbySaved;
        co_await directSaved;
        co_await aliasSaved;
        std::printf("ack %d\n", n);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: crash_saver FOLDER FIRST-ROUND\n");
        return 2;
    }
    auto rounds = saveRounds(args[1], args[2].toInt());
    return app.exec();
}
