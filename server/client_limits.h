#pragma once

#include "server_settings.h"
#include "shared_allowances.h"
#include "token_buckets.h"

#include <QHash>
#include <QHostAddress>
#include <QString>

namespace halvern {

// Every allowance a client draws on beyond its own connection, in one place:
// open connections (per address and in all), new connections, new
// identities and sign-ins per address, sign-ins per identity, and lobby bytes
// per identity, per address and for the whole server. IPv6 addresses count by their
// network prefix: one host usually holds a whole /64.
// With shared allowances (the nodes of a cluster), new identities and
// sign-ins count in them, for all nodes together; while they cannot be
// reached, each node counts its own again.
class ClientLimits {
public:
    explicit ClientLimits(const ServerSettings &settings);

    // Counts new identities and sign-ins in `shared` from now on.
    void share(SharedAllowances *shared) { m_shared = shared; }

    // Counts a new connection from `address`; false (and not counted) when a
    // cap or the rate of new connections is reached.
    bool admitConnection(const QHostAddress &address);
    void connectionEnded(const QHostAddress &address);
    int connections() const { return m_total; }

    // Takes one new identity from the address's allowance; false when spent.
    bool takeNewIdentity(const QHostAddress &address);
    // Takes one sign-in from the address's allowance and, for a known
    // identity, from that identity's; false when either is spent.
    bool takeSignIn(const QHostAddress &address, const QString &knownId);
    // Takes `bytes` of lobby text from the identity's, the address's and the
    // server's allowances; false when one is spent.
    bool takeLobby(const QHostAddress &address, const QString &id, qint64 bytes);

    // The key an address counts under.
    QString keyOf(const QHostAddress &address) const;
    // Remembered allowances of new identities, for tests.
    qsizetype identityBuckets() const { return m_identities.size(); }

private:
    // Takes from the shared bucket `kind:key` shaped like `local`, or from
    // `local` while the shared ones fail.
    bool take(TokenBuckets &local, const char *kind, const QString &key);

    const ServerSettings &m_settings;
    SharedAllowances *m_shared = nullptr;
    bool m_sharedFailing = false;
    QHash<QString, int> m_open;
    int m_total = 0;
    TokenBuckets m_newConnections;
    TokenBuckets m_identities;
    TokenBuckets m_addressSignIns;
    TokenBuckets m_identitySignIns;
    TokenBuckets m_identityLobby;
    TokenBuckets m_addressLobby;
    TokenBuckets m_serverLobby;
};

} // namespace halvern
