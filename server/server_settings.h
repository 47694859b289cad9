#pragma once

#include <QHostAddress>
#include <QString>

#include <chrono>

namespace halvern {

// Everything halvern-server is configured with. The timing and limit values
// have production defaults; tests shorten them.
struct ServerSettings {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8765;
    QString dbPath;
    // Both set: the server speaks wss:.
    QString tlsCertPath;
    QString tlsKeyPath;
    int historySize = 1000;

    std::chrono::milliseconds helloTimeout{10'000};
    std::chrono::milliseconds pingInterval{30'000};
    // Token bucket per connection: `rateBurst` frames at once, refilled at
    // `ratePerSecond`. Trickled ICE candidates arrive in bursts of a few dozen.
    double ratePerSecond = 30.0;
    int rateBurst = 60;
    // A chat text may hold 4000 grapheme clusters, and one emoji cluster takes
    // up to about 40 bytes in UTF-8: 64 KiB would cut off valid messages.
    qint64 maxMessageSize = 256 * 1024;
    // The lobby history at sign-in is one frame; clients refuse frames over
    // 64 MiB, so the oldest messages are left out beyond this size.
    qint64 maxHistoryBytes = 16 * 1024 * 1024;
};

} // namespace halvern
