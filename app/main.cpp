#include "main.h"

#include "call/engine_webrtc_api.h"
#include "core/async.h"
#include "core/errors.h"
#include "identity/profile.h"
#include "notifications/platform_notifications.h"
#include "notifications/playbin_player.h"
#include "ui/common/app_theme.h"
#include "ui/call/call_screen.h"
#include "ui/call/incoming_screen.h"
#include "ui/main_screen.h"
#include "ui/chat/rename_dialog.h"
#include "ui/common/state_watcher.h"
#include "core/log_channels.h"
#include "storage/pending_saves.h"
#include "storage/profile_lock.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#include <QTimer>
#endif

#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace halvern {

namespace {
const QString &channel = channels::appState;

// The running application: reachable until it is released on quit.
Application *theApplication = nullptr;

// Waits for the work handed to the worker threads; a stuck device or disk
// holds the exit no longer than `deadline`.
void waitForWorkers(QDeadlineTimer deadline)
{
    for (QThreadPool *pool : {ioPool(), computePool(), mediaPool()}) {
        if (!pool->waitForDone(int(std::max<qint64>(deadline.remainingTime(), 0))))
            log(QStringLiteral("quit: worker threads still busy"), channel);
    }
}

void finishSaves(const QString &occasion)
{
    const int pending = PendingSaves::instance().count();
    if (PendingSaves::instance().drain(quitSaveLimit))
        return;
    log(occasion + QLatin1String(": gave up waiting for saves after ") + QString::number(quitSaveLimit.count())
            + QLatin1String(" ms, pending=") + QString::number(PendingSaves::instance().count()) + QLatin1String(" of ")
            + QString::number(pending),
        channel);
}

// A second instance on the profile says so on the console and in a
// dialog, and ends the run with status 1 once the dialog is closed.
void refuseOpenProfile(const ProfileInUse &refusal)
{
    std::fprintf(stderr, "%s\n", refusal.what());
    std::fflush(stderr);
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("halvern"), QString::fromUtf8(refusal.what()),
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("profile-in-use"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, [] { QCoreApplication::exit(1); });
    box->show();
}

} // namespace

void shutDownApplication(Application *app)
{
    if (theApplication == app)
        theApplication = nullptr;
    log(QStringLiteral("quitting"), channel);
    const QDeadlineTimer deadline(quitSaveLimit + quitSaveLimit);
    // Nothing more to type or click, and nothing more from the server; what
    // it has sent already is taken in.
    delete std::exchange(app->root, nullptr);
    app->notifier.reset();
    app->client->stop();
    finishSaves(QStringLiteral("quit"));
    // The state and the call go before the client and the stores they use,
    // the stores before the files.
    delete app;
    waitForWorkers(deadline);
    log(QStringLiteral("quit complete"), channel);
}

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
    // A dialog open over the old screen stays above the new one, and keeps the keyboard.
    m_screen->lower();
    m_screen->show();
    if (!isRenameDialogOpen(window()))
        m_screen->setFocus(Qt::OtherFocusReason);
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
    std::unique_ptr<IoFileStore> files = co_await openProfileStore(profileName);
    std::unique_ptr<QLockFile> profileLock = lockProfileFolder(files->folder());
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
    // The lobby's stored messages are in the model before the first server
    // message can arrive; the direct conversations follow once the window is up.
    co_await appState->loadLobbyHistory();
    // The user's own messages are theirs before the first welcome.
    const std::optional<StoredIdentity> identity = co_await identityStore->load();
    if (identity)
        appState->setStoredOwnId(identity->id);

    auto *app =
        new Application{std::move(profileName),   std::move(config),        std::move(profileLock),  std::move(files),
                        std::move(identityStore), std::move(contactsStore), std::move(lobbyHistory), std::move(client),
                        std::move(webRtc),        std::move(controller),    std::move(sounds),       std::move(badge),
                        std::move(appState)};
    theApplication = app;
    // The window closed, a signal or the end of the session: the host's
    // event loop returns, and the application finishes its saves first.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, app->appState.get(), [app] { shutDownApplication(app); });
#if QT_CONFIG(sessionmanager)
    QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, app->appState.get(),
                     [](QSessionManager &) { finishSaves(QStringLiteral("session end")); });
#endif
    app->client->start();
    app->root = new HalvernApp(*app->appState, services.view);
    if (services.view) {
        services.view->layout()->addWidget(app->root);
        app->root->show();
    }
    spawn(
        [](AppState &state) -> QCoro::Task<> {
            co_await state.loadDirectHistories();
#ifdef __GLIBC__
            // Reading the histories freed much in the allocator's per-thread
            // pools: hand what is free back to the system.
            malloc_trim(0);
#endif
        }(*app->appState),
        QStringLiteral("history load"), channel);
    app->notificationService = makePlatformNotificationApi();
    if (app->notificationService) {
        QPointer<QWidget> root = app->root;
        app->notifier = std::make_unique<DesktopNotifier>(*app->appState, *app->notificationService, [root] {
            if (!root)
                return;
            QWidget *window = root->window();
            if (window->isMinimized())
                window->showNormal();
            window->raise();
            window->activateWindow();
        });
    }
    co_return app;
}

int appMain(const QStringList &arguments, const AppServices &services)
{
    spawn(
        [](QStringList arguments, AppServices services) -> QCoro::Task<> {
            try {
                co_await startApplication(std::move(arguments), std::move(services));
            } catch (const ProfileInUse &refusal) {
                refuseOpenProfile(refusal);
            }
        }(arguments, services),
        QStringLiteral("start-up"), channel);
    return 0;
}

} // namespace halvern
