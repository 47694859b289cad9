#pragma once

#include <QHostAddress>
#include <QString>

#include <chrono>

namespace halvern {

// Everything halvern-server is configured with. Every bound on what a client
// can make the server hold is here, with its production default; the command
// line sets each of them and tests shorten them.
struct ServerSettings {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8765;
    QString dbPath;
    // Both set: the server speaks wss:.
    QString tlsCertPath;
    QString tlsKeyPath;
    int historySize = 1000;

    std::chrono::milliseconds helloTimeout{10'000};
    // A session that leaves two pings in a row unanswered is dropped.
    std::chrono::milliseconds pingInterval{15'000};
    // A direct message counts as delivered once the recipient answers a ping
    // sent after it; a recipient that does not answer within this is dropped.
    std::chrono::milliseconds deliveryTimeout{5'000};
    // Token bucket per connection: `rateBurst` frames at once, refilled at
    // `ratePerSecond`. Trickled ICE candidates arrive in bursts of a few dozen.
    // Over it, one `rate_limited` answer per refill of the whole bucket; more
    // than `rateBurst` frames dropped within that time close the connection.
    double ratePerSecond = 30.0;
    int rateBurst = 60;
    // A chat text may hold 4000 grapheme clusters, and one emoji cluster takes
    // up to about 40 bytes in UTF-8: 64 KiB would cut off valid messages.
    qint64 maxMessageSize = 256 * 1024;
    // Bytes written to a session and not yet taken by its peer; beyond them
    // the session is cut off.
    qint64 maxSendBuffer = 8 * 1024 * 1024;
    // A lobby text is stored and sent to everyone who signs in: 4000 clusters
    // of 40 bytes fit, long runs of combining marks do not.
    qint64 maxLobbyTextBytes = 160 * 1024;
    // The lobby history at sign-in is one frame, read newest first until it
    // holds this many bytes of JSON.
    qint64 maxHistoryBytes = 1024 * 1024;

    // Open connections in all, and from one address.
    int maxConnections = 10'000;
    int maxConnectionsPerAddress = 64;
    // New identities one address may be issued: a burst, refilled per minute.
    int identityBurst = 20;
    double identitiesPerMinute = 2.0;

    // Direct messages waiting for one recipient, and their text bytes.
    int maxQueuedMessages = 1000;
    qint64 maxQueuedBytes = 8 * 1024 * 1024;
    // Delivery receipts waiting for one sender to sign in; beyond them the
    // oldest go (their messages stay merely acknowledged).
    int maxQueuedReceipts = 10'000;
    // Queued messages and receipts expire, and the record of sent message
    // identifiers is forgotten, after this many days.
    int keepDays = 30;
    // Waiting messages are sent at sign-in this many at a time, each batch
    // once the one before has arrived.
    int backlogPage = 100;
};

} // namespace halvern
