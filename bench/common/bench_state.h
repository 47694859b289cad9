#pragma once

// The application state as start-up builds it, on a temporary profile folder
// and a loopback server, with no media, sound or badge.

#include "app_state.h"
#include "common/event_loop.h"
#include "common/loopback_server.h"
#include "common/quiet_collaborators.h"
#include "common/wait.h"
#include "storage/file_store.h"

#include <QTemporaryDir>

namespace halvern::bench {

struct BenchState {
    QTemporaryDir dir;
    IoFileStore files{dir.path()};
    IdentityStore identities{files};
    ContactsStore contacts{files};
    ChatHistoryStore lobby{files, QStringLiteral("history-lobby.json")};
    testing::LoopbackServer server;
    SignalingClient client{identities, server.url()};
    NoMedia media;
    CallController controller{media, {}, [this](const SignalingMessage &m) { client.send(m); }};
    CountingSound sound;
    CountingBadge badge;
    AppState state{client, controller, badge, lobby, contacts, QStringLiteral("bench"), sound};

    // Loads the stored histories, then connects and is welcomed as `id`.
    bool signIn(const QString &id)
    {
        testing::await(state.loadChatHistory(), 120000);
        client.start();
        if (!server.waitForFrames(1, 1))
            return false;
        socket()->sendTextMessage(QStringLiteral("{\"type\":\"welcome\",\"id\":\"%1\",\"secret\":\"s\"}").arg(id));
        return waitFor([&] { return state.myId().has_value(); });
    }
    // The server's end of the client's connection.
    QWebSocket *socket() { return server.latest(); }
};

} // namespace halvern::bench
