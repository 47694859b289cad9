#pragma once

#include "server_settings.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>

namespace halvern {

// What one network address may hold: open connections, counted against a cap
// per address and one over all, and new identities, from a token bucket per
// address.
class AddressLimits {
public:
    explicit AddressLimits(const ServerSettings &settings) : m_settings(settings) {}

    // Counts a new connection from `address`; false (and not counted) when a
    // cap is reached.
    bool admitConnection(const QHostAddress &address);
    void connectionEnded(const QHostAddress &address);
    int connections() const { return m_total; }

    // Takes one new identity from the address's allowance; false when spent.
    bool takeNewIdentity(const QHostAddress &address);

private:
    struct Bucket {
        double tokens = 0;
        QElapsedTimer sinceRefill;
    };
    void refill(Bucket &bucket) const;

    const ServerSettings &m_settings;
    QHash<QString, int> m_open;
    int m_total = 0;
    // Only addresses that have taken identities lately; full buckets go.
    QHash<QString, Bucket> m_identities;
};

} // namespace halvern
