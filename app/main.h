#pragma once

#include "app_state.h"
#include "call/call_controller.h"
#include "call/webrtc_api.h"
#include "chat/chat_history_store.h"
#include "config.h"
#include "contacts/contacts_store.h"
#include "identity/identity_store.h"
#include "notifications/badge_api.h"
#include "notifications/desktop_notifier.h"
#include "notifications/notification_api.h"
#include "notifications/sound_api.h"
#include "signaling/signaling_client.h"
#include "storage/file_store.h"

#include <QCoroTask>
#include <QLockFile>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

namespace halvern {

class BinaryMessenger;

// What the embedding hands the application at start.
struct AppServices {
    QString assetsDir;
    QWidget *view = nullptr;
    BinaryMessenger *messenger = nullptr;
};

class StateWatcher;

// The root of the user interface: shows the screen for the present call phase,
// keeps the theme and reports window focus to the state. It borrows the state,
// which outlives it.
class HalvernApp : public QWidget {
    Q_OBJECT

public:
    static inline const QString title = QStringLiteral("Halvern");

    explicit HalvernApp(AppState &state, QWidget *parent = nullptr);

    QWidget *screen() const { return m_screen; }

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    enum class ScreenKind { main, incoming, call };

    void redraw();
    void reportFocus(Qt::ApplicationState lifecycle);

    AppState &m_state;
    StateWatcher *m_watcher;
    QWidget *m_screen = nullptr;
    std::optional<ScreenKind> m_kind;
    bool m_registered = false;
};

// The object graph of the whole application: built at start-up, released
// in reverse order on quit.
struct Application {
    QString profileName;
    AppConfig config;
    std::unique_ptr<QLockFile> profileLock;
    std::unique_ptr<FileStore> files;
    std::unique_ptr<IdentityStore> identityStore;
    std::unique_ptr<ContactsStore> contactsStore;
    std::unique_ptr<ChatHistoryStore> lobbyHistory;
    std::unique_ptr<SignalingClient> client;
    std::unique_ptr<WebRtcApi> webRtc;
    std::unique_ptr<CallController> controller;
    std::unique_ptr<SoundApi> sounds;
    std::unique_ptr<BadgeApi> badge;
    std::unique_ptr<AppState> appState;
    HalvernApp *root = nullptr;
    // Absent where the platform has no notification service of ours.
    std::unique_ptr<NotificationApi> notificationService = nullptr;
    std::unique_ptr<DesktopNotifier> notifier = nullptr;
};

// How long quitting, or the end of the desktop session, waits for saves.
inline constexpr std::chrono::milliseconds quitSaveLimit{5000};

// Runs the start-up steps in order, each awaited before the next. A failing
// step raises and leaves the window without content; ProfileInUse when
// another instance has the profile open. The application shuts itself down
// when the event loop is about to quit.
QCoro::Task<Application *> startApplication(QStringList arguments, AppServices services);

// Quitting: stops taking in new work, waits up to quitSaveLimit for every
// queued save, then releases `app` in an order that nothing queued outlives.
void shutDownApplication(Application *app);

// The entry point behind the exported C symbol: starts start-up and returns.
int appMain(const QStringList &arguments, const AppServices &services);

} // namespace halvern
