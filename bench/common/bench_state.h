#pragma once

// The application state as start-up builds it, on a temporary profile folder
// and a loopback server, with no media, sound or badge.

#include "common/event_loop.h"
#include "common/loopback_server.h"
#include "common/profile_state.h"
#include "common/quiet_collaborators.h"
#include "common/wait.h"

namespace halvern::bench {

struct BenchState {
    testing::LoopbackServer server;
    NoMedia media;
    CountingSound sound;
    CountingBadge badge;
    testing::ProfileState profile{server.url(), media, sound, badge, QStringLiteral("bench")};
    AppState &state = profile.state;

    // Loads the stored histories, then connects and is welcomed as `id`.
    bool signIn(const QString &id)
    {
        testing::await(state.loadChatHistory(), 120000);
        profile.client.start();
        if (!server.waitForFrames(1, 1))
            return false;
        socket()->sendTextMessage(QStringLiteral("{\"type\":\"welcome\",\"id\":\"%1\",\"secret\":\"s\"}").arg(id));
        return waitFor([&] { return state.myId().has_value(); });
    }
    // The server's end of the client's connection.
    QWebSocket *socket() { return server.latest(); }
};

} // namespace halvern::bench
