#include "main.h"

#include "call/engine_webrtc_api.h"
#include "core/async.h"
#include "core/errors.h"
#include "identity/profile.h"
#include "notifications/platform_notifications.h"
#include "notifications/playbin_player.h"
#include "ui/app_theme.h"
#include "ui/call_screen.h"
#include "ui/incoming_screen.h"
#include "ui/main_screen.h"
#include "ui/state_watcher.h"
#include "core/log_channels.h"

#include <QGuiApplication>
#include <QLayout>

namespace halvern {

namespace {
const QString &channel = channels::appState;

// Reachable for the whole run on purpose: nothing is released on exit.
Application *theApplication = nullptr;

} // namespace

HalvernApp::HalvernApp(AppState &state, QWidget *parent)
    : QWidget(parent),
      m_state(state),
      m_watcher(new StateWatcher(state, this, [this] { redraw(); }))
{
    setObjectName(QStringLiteral("halvern-app"));
    setWindowTitle(title);
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QPalette p = palette();
    const AppTheme &theme = AppTheme::light();
    p.setColor(QPalette::Window, theme.background);
    p.setColor(QPalette::WindowText, theme.text);
    p.setColor(QPalette::Base, theme.surface);
    p.setColor(QPalette::Text, theme.text);
    p.setColor(QPalette::Button, theme.surface);
    p.setColor(QPalette::ButtonText, theme.text);
    p.setColor(QPalette::Highlight, theme.primary);
    p.setColor(QPalette::HighlightedText, theme.onPrimary);
    p.setColor(QPalette::PlaceholderText, theme.mutedText);
    setPalette(p);
    setFont(theme.body.font());
    setAutoFillBackground(true);
    redraw();
}

void HalvernApp::redraw()
{
    ScreenKind kind = ScreenKind::main;
    if (m_state.callPhase() == CallPhase::connected)
        kind = ScreenKind::call;
    else if (m_state.callPhase() == CallPhase::ringingIncoming)
        kind = ScreenKind::incoming;
    if (kind == m_kind)
        return;
    m_kind = kind;
    // The old screen goes with its local state: search text, typed messages, scroll positions.
    delete m_screen;
    switch (kind) {
    case ScreenKind::main:
        m_screen = new MainScreen(m_state, this);
        break;
    case ScreenKind::incoming:
        m_screen = new IncomingScreen(m_state, this);
        break;
    case ScreenKind::call:
        m_screen = new CallScreen(m_state, this);
        break;
    }
    m_screen->setGeometry(rect());
    // A dialog open over the old screen stays above the new one.
    m_screen->lower();
    m_screen->show();
}

void HalvernApp::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_screen)
        m_screen->setGeometry(rect());
}

void HalvernApp::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_registered)
        return;
    m_registered = true;
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &HalvernApp::reportFocus);
    reportFocus(QGuiApplication::applicationState());
}

void HalvernApp::reportFocus(Qt::ApplicationState lifecycle)
{
    m_state.setWindowFocused(lifecycle == Qt::ApplicationActive);
}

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
        *webRtc, config.iceServers(),
        [client = client.get()](const SignalingMessage &message) { client->send(message); });
    auto sounds = std::make_unique<PlayerSoundApi>(services.assetsDir, playbinPlayerFactory());
    auto badge = std::make_unique<PlatformBadgeApi>(*services.messenger);
    auto appState =
        std::make_unique<AppState>(*client, *controller, *badge, *lobbyHistory, *contactsStore, profileName, *sounds);
    // Stored messages are in the model before the first server message can arrive.
    co_await appState->loadChatHistory();

    theApplication =
        new Application{std::move(profileName),   std::move(config),       std::move(files),  std::move(identityStore),
                        std::move(contactsStore), std::move(lobbyHistory), std::move(client), std::move(webRtc),
                        std::move(controller),    std::move(sounds),       std::move(badge),  std::move(appState)};
    theApplication->client->start();
    theApplication->root = new HalvernApp(*theApplication->appState, services.view);
    if (services.view) {
        services.view->layout()->addWidget(theApplication->root);
        theApplication->root->show();
    }
    theApplication->notificationService = makePlatformNotificationApi();
    if (theApplication->notificationService) {
        QWidget *root = theApplication->root;
        theApplication->notifier =
            std::make_unique<DesktopNotifier>(*theApplication->appState, *theApplication->notificationService, [root] {
                QWidget *window = root->window();
                if (window->isMinimized())
                    window->showNormal();
                window->raise();
                window->activateWindow();
            });
    }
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
