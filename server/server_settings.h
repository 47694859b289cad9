#pragma once

#include "proxy_header.h"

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
    // libpq's connection string of a PostgreSQL database shared by several
    // nodes; when set, it is the store instead of the SQLite file.
    QString postgres;
    // Where the broker of a cluster listens (see parseRedisAddress), and this
    // node's name in it; both set, this is one node of several.
    QString redis;
    QString node;
    // Balancers whose connections start with a PROXY protocol v2 header
    // naming the client, which every per-address limit then counts.
    TrustedProxies proxyFrom;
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
    // Bytes a connection may send per second, pings and pongs included, with
    // room for four of the largest frames at once; beyond it the connection is
    // reset. Looser than the frame rate, which answers honest clients first.
    qint64 receiveBytesPerSecond = 1024 * 1024;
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

    // Open connections in all, and from one address; new connections (TCP
    // and TLS handshakes) per address and second, with two seconds' worth at
    // once. An IPv6 "address" is its network of this prefix length.
    int maxConnections = 10'000;
    int maxConnectionsPerAddress = 64;
    double connectionsPerSecond = 10.0;
    int ipv6PrefixLength = 64;
    // New identities one address may be issued: a burst, refilled per minute.
    int identityBurst = 20;
    double identitiesPerMinute = 2.0;
    // Sign-ins per minute (all at once, too) of one identity and from one
    // address: each costs everyone a presence change and the signer its history.
    double identitySignInsPerMinute = 10.0;
    double addressSignInsPerMinute = 600.0;
    // Lobby text bytes per second of one identity, of one address and of the
    // whole server; each bucket holds at least one largest text. Every lobby
    // byte is sent to everyone online; many identities from one address share
    // its budget, so they cannot starve everyone else of the server's.
    qint64 identityLobbyBytesPerSecond = 16 * 1024;
    qint64 addressLobbyBytesPerSecond = 32 * 1024;
    qint64 lobbyBytesPerSecond = 256 * 1024;
    // Bytes of frames one I/O thread may have waiting for it before lobby
    // messages are refused as busy: an I/O thread starved of CPU must not
    // make the server hold every lobby byte for everyone in memory.
    qint64 maxHandOffBytes = 32 * 1024 * 1024;

    // Direct messages waiting for one recipient, and their text bytes.
    int maxQueuedMessages = 1000;
    qint64 maxQueuedBytes = 8 * 1024 * 1024;
    // Direct messages one sender may have waiting for one recipient, so that
    // nobody fills anyone's queue alone.
    int maxQueuedPerSender = 100;
    // Beyond this many bytes of database, messages for recipients who are
    // not online are refused with `queue_full`; everything else goes on.
    qint64 maxDatabaseBytes = qint64(1024) * 1024 * 1024;
    // Identities not signed in for this many days are forgotten.
    int identityDays = 365;
    // Delivery receipts waiting for one sender to sign in; beyond them the
    // oldest go (their messages stay merely acknowledged).
    int maxQueuedReceipts = 10'000;
    // Queued messages and receipts expire, and the record of sent message
    // identifiers is forgotten, after this many days.
    int keepDays = 30;
    // Waiting messages are sent at sign-in this many at a time, each batch
    // once the one before has arrived.
    int backlogPage = 100;
    // A node of a cluster sends its users again what has waited for them
    // this long, queued messages and receipts alike: the first sending may
    // have been lost on its way between nodes. Longer than `deliveryTimeout`,
    // so what is on its way as usual is not sent twice.
    std::chrono::milliseconds resendAfter{10'000};
    // A node of a cluster that has not beaten its heartbeat for this long
    // counts as dead: its users leave and their calls end. It beats three
    // times as often.
    std::chrono::milliseconds heartbeatTtl{6'000};
    // Threads that read and write the connections, each a share of them;
    // presence, calls, chat and the database have a thread of their own.
    int ioThreads = 1;
};

} // namespace halvern
