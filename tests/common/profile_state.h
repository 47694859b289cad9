#pragma once

// The objects start-up builds for one profile, on a temporary folder, over
// the given server, media engine, sound, badge and ICE servers. Loading the histories and
// starting the client are left to the caller, which waits its own way.

#include "app_state.h"
#include "storage/file_store.h"

#include <QTemporaryDir>

namespace halvern::testing {

struct ProfileState {
    QTemporaryDir dir;
    IoFileStore files{dir.path()};
    IdentityStore identities{files};
    ContactsStore contacts{files};
    ChatHistoryStore lobby{files, QStringLiteral("history-lobby.json")};
    SignalingClient client;
    CallController controller;
    AppState state;

    ProfileState(const QUrl &serverUrl, WebRtcApi &media, SoundApi &sound, BadgeApi &badge,
                 const QString &profileName = QStringLiteral("default"), QList<IceServer> iceServers = {})
        : client(identities, serverUrl),
          controller(media, std::move(iceServers), [this](const SignalingMessage &m) { client.send(m); }),
          state(client, controller, badge, lobby, contacts, profileName, sound)
    {
    }
};

} // namespace halvern::testing
