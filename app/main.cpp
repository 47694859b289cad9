#include "main.h"

#include "call/engine_webrtc_api.h"
#include "core/async.h"
#include "core/errors.h"
#include "identity/profile.h"
#include "notifications/playbin_player.h"

namespace halvern {

namespace {
const QString channel = QStringLiteral("app.state");

// Reachable for the whole run on purpose: nothing is released on exit.
Application *theApplication = nullptr;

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
    auto webRtc = std::make_unique<EngineWebRtcApi>();
    auto controller = std::make_unique<CallController>(
        *webRtc, config.iceServers(), [client = client.get()](const SignalingMessage &message) { client->send(message); });
    auto sounds = std::make_unique<PlayerSoundApi>(services.assetsDir, playbinPlayerFactory());
    auto badge = std::make_unique<PlatformBadgeApi>(*services.messenger);
    auto appState = std::make_unique<AppState>(*client, *controller, *badge, *lobbyHistory, *contactsStore, profileName,
                                               *sounds);
    // Stored messages are in the model before the first server message can arrive.
    co_await appState->loadChatHistory();

    theApplication = new Application{std::move(profileName),  std::move(config),        std::move(files),
                                     std::move(identityStore), std::move(contactsStore), std::move(lobbyHistory),
                                     std::move(client),        std::move(webRtc),        std::move(controller),
                                     std::move(sounds),        std::move(badge),         std::move(appState)};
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
