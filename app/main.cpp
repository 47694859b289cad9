#include "main.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "identity/profile.h"
#include "notifications/playbin_player.h"

namespace halvern {

namespace {
const QString channel = QStringLiteral("app.state");

// Reachable for the whole run on purpose: nothing is released on exit.
Application *theApplication = nullptr;

// Until the application state routes server messages, each one is logged here.
void logMessages(SignalingClient &client)
{
    QObject::connect(&client, &SignalingClient::messageReceived, &client, [](const SignalingMessage &message) {
        log(QLatin1String("message received type=") + typeOf(message), channel);
    });
    QObject::connect(&client, &SignalingClient::statusChanged, &client, [](ConnectionStatus status) {
        log(QLatin1String("connection status: ") + nameOf(status), channel);
    });
}
} // namespace

QCoro::Task<Application *> startApplication(QStringList arguments, AppServices services)
{
    QString profileName = profileNameFromArgs(arguments);
    AppConfig config = co_await loadAppConfig(services.assetsDir);
    std::unique_ptr<FileStore> files = co_await openProfileStore(profileName);
    auto identityStore = std::make_unique<IdentityStore>(*files);
    auto contactsStore = std::make_unique<ContactsStore>(*files);
    co_await contactsStore->load();
    auto lobbyHistory = std::make_unique<ChatHistoryStore>(*files, QStringLiteral("history-lobby.json"));
    auto client = std::make_unique<SignalingClient>(*identityStore, config.serverUrl());
    logMessages(*client);
    auto sounds = std::make_unique<PlayerSoundApi>(services.assetsDir, playbinPlayerFactory());
    auto badge = std::make_unique<PlatformBadgeApi>(*services.messenger);

    theApplication = new Application{std::move(profileName),  std::move(config),       std::move(files),
                                     std::move(identityStore), std::move(contactsStore), std::move(lobbyHistory),
                                     std::move(client),        std::move(sounds),        std::move(badge)};
    theApplication->client->start();
    co_return theApplication;
}

int appMain(const QStringList &arguments, const AppServices &services)
{
    spawn(
        [](QStringList arguments, AppServices services) -> QCoro::Task<> {
            co_await startApplication(std::move(arguments), std::move(services));
        }(arguments, services),
        QStringLiteral("start-up"), channel);
    return 0;
}

} // namespace halvern
