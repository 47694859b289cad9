#pragma once

#include "core/json.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace halvern {

// One STUN or TURN server of "config.json".
struct IceServer {
    QStringList urls; // as written in the file
    std::optional<QString> username;
    std::optional<QString> credential;

    bool operator==(const IceServer &) const = default;
};

// The validated "config.json".
class AppConfig {
public:
    AppConfig(QUrl serverUrl, QList<IceServer> iceServers);

    static AppConfig fromJson(const Json &json);

    const QUrl &serverUrl() const { return m_serverUrl; }
    const QList<IceServer> &iceServers() const { return m_iceServers; }

private:
    QUrl m_serverUrl;
    QList<IceServer> m_iceServers;
};

// Reads "config.json" from the assets folder.
QCoro::Task<AppConfig> loadAppConfig(QString assetsDir);

} // namespace halvern
