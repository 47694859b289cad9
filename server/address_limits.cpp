/*
 * Counts open connections per address and over all, and keeps a token bucket per address for new
 * identities. Every map is keyed by keyOf, so a client reaching a dual-stack socket over IPv4
 * shares the entry of its plain IPv4 address. Each admitted connection needs one matching
 * connectionEnded for the same address, or the counts stay raised. Buckets refill lazily from
 * their own timers when used.
 */
#include "address_limits.h"

#include <algorithm>

namespace halvern {

namespace {

// An IPv4 client of a dual-stack socket counts as its IPv4 address.
QString keyOf(const QHostAddress &address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

// Buckets kept before the full ones are swept out.
constexpr qsizetype sweepAbove = 4096;

} // namespace

bool AddressLimits::admitConnection(const QHostAddress &address)
{
    // operator[] inserts a zero count for an address not seen yet, so a refused first connection
    // removes that entry again and refusals leave nothing behind.
    int &open = m_open[keyOf(address)];
    if (m_total >= m_settings.maxConnections || open >= m_settings.maxConnectionsPerAddress) {
        if (open == 0)
            m_open.remove(keyOf(address));
        return false;
    }
    ++open;
    ++m_total;
    return true;
}

void AddressLimits::connectionEnded(const QHostAddress &address)
{
    const auto it = m_open.find(keyOf(address));
    if (it == m_open.end())
        return;
    --m_total;
    if (--*it == 0)
        m_open.erase(it);
}

void AddressLimits::refill(Bucket &bucket) const
{
    // restart gives the milliseconds since the last refill and starts the timer anew: 30 000 ms is
    // 0.5 minutes, which at 4 identities per minute adds 2 tokens, capped at identityBurst.
    const double minutes = double(bucket.sinceRefill.restart()) / 60'000.0;
    bucket.tokens =
        std::min(double(m_settings.identityBurst), bucket.tokens + minutes * m_settings.identitiesPerMinute);
}

bool AddressLimits::takeNewIdentity(const QHostAddress &address)
{
    // A bucket refilled to full is the same as the one a new address gets, so dropping it loses
    // nothing.
    if (m_identities.size() > sweepAbove) {
        for (auto it = m_identities.begin(); it != m_identities.end();) {
            refill(*it);
            it = it->tokens >= m_settings.identityBurst ? m_identities.erase(it) : std::next(it);
        }
    }
    const QString key = keyOf(address);
    auto it = m_identities.find(key);
    if (it == m_identities.end()) {
        it = m_identities.insert(key, Bucket{double(m_settings.identityBurst), {}});
        it->sinceRefill.start();
    }
    refill(*it);
    // Tokens are fractional; an identity needs one whole token.
    if (it->tokens < 1.0)
        return false;
    it->tokens -= 1.0;
    return true;
}

} // namespace halvern
