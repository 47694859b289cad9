/*
 * Counts and rate-limits what clients draw on, using token buckets keyed by an address key from
 * keyOf, by an identity, or by one key for the whole server. Open connections are plain counters:
 * admitConnection raises them and connectionEnded lowers them, so each admitted connection needs
 * exactly one matching end. New identities and sign-ins go through take, which draws from shared
 * buckets once share was called and falls back to this node's own bucket while the broker throws.
 */
#include "client_limits.h"

#include "broker.h"
#include "core/log.h"

#include <algorithm>
#include <utility>

namespace halvern {

namespace {

double perSecond(double perMinute)
{
    // Bucket refill rates are per second while the settings give them per minute, so 30 per minute
    // becomes 0.5 per second.
    return perMinute / 60.0;
}

} // namespace

ClientLimits::ClientLimits(const ServerSettings &settings)
    : m_settings(settings),
      m_newConnections(std::max(1.0, 2.0 * settings.connectionsPerSecond), settings.connectionsPerSecond),
      m_identities(settings.identityBurst, perSecond(settings.identitiesPerMinute)),
      m_addressSignIns(std::max(1.0, settings.addressSignInsPerMinute), perSecond(settings.addressSignInsPerMinute)),
      m_identitySignIns(std::max(1.0, settings.identitySignInsPerMinute), perSecond(settings.identitySignInsPerMinute)),
      // A bucket holds at least the largest text, or that text would never pass.
      m_identityLobby(std::max(double(settings.identityLobbyBytesPerSecond), double(settings.maxLobbyTextBytes)),
                      double(settings.identityLobbyBytesPerSecond)),
      m_addressLobby(std::max(double(settings.addressLobbyBytesPerSecond), double(settings.maxLobbyTextBytes)),
                     double(settings.addressLobbyBytesPerSecond)),
      m_serverLobby(std::max(double(settings.lobbyBytesPerSecond), double(settings.maxLobbyTextBytes)),
                    double(settings.lobbyBytesPerSecond))
{
}

QString ClientLimits::keyOf(const QHostAddress &address) const
{
    // An IPv4 client of a dual-stack socket counts as its IPv4 address.
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4)
        return QHostAddress(ipv4).toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // Clamped so the loop stays inside the 16 bytes; with a prefix of 64, bits 64 to 127 (bytes 8
    // to 15) are cleared, so every host in that /64 shares one key.
    const int prefix = std::clamp(m_settings.ipv6PrefixLength, 0, 128);
    // bit / 8 picks the byte and 0x80 >> (bit % 8) the bit within it, counting from the most
    // significant: bit 65 clears 0x40 of byte 8.
    for (int bit = prefix; bit < 128; ++bit)
        bytes[bit / 8] &= quint8(~(0x80u >> (bit % 8)));
    return QHostAddress(bytes).toString() + QLatin1Char('/') + QString::number(prefix);
}

bool ClientLimits::admitConnection(const QHostAddress &address)
{
    const QString key = keyOf(address);
    const auto it = m_open.constFind(key);
    const int open = it == m_open.cend() ? 0 : *it;
    // The rate bucket is checked last, so its token is only spent when both caps leave room; a
    // refusal changes no count.
    if (m_total >= m_settings.maxConnections || open >= m_settings.maxConnectionsPerAddress
        || !m_newConnections.take(key))
        return false;
    m_open.insert(key, open + 1);
    ++m_total;
    return true;
}

void ClientLimits::connectionEnded(const QHostAddress &address)
{
    const auto it = m_open.find(keyOf(address));
    // An address that was never admitted is ignored, so m_total cannot drop below the number of
    // open connections.
    if (it == m_open.end())
        return;
    --m_total;
    if (--*it == 0)
        m_open.erase(it);
}

bool ClientLimits::take(TokenBuckets &local, const char *kind, const QString &key)
{
    if (!m_shared)
        return local.take(key);
    try {
        // The kind prefix keeps different allowances with the same key apart, and the shared
        // bucket takes its burst and rate from the local one.
        const bool taken =
            m_shared->take(QString::fromLatin1(kind) + QLatin1Char(':') + key, local.burst(), local.perSecond());
        // std::exchange logs only on a change between shared and local counting, not at every
        // call.
        if (std::exchange(m_sharedFailing, false))
            log(QStringLiteral("limits shared with the other nodes again"), QStringLiteral("server"));
        return taken;
    } catch (const BrokerError &error) {
        // Better a node's own count than none, or than refusing everyone.
        if (!std::exchange(m_sharedFailing, true))
            log(QStringLiteral("counting limits on this node alone: ") + QString::fromStdString(error.what()),
                QStringLiteral("server"));
        return local.take(key);
    }
}

bool ClientLimits::takeNewIdentity(const QHostAddress &address)
{
    return take(m_identities, "identities", keyOf(address));
}

// An empty knownId skips the identity's allowance, so only the address's is drawn on.
bool ClientLimits::takeSignIn(const QHostAddress &address, const QString &knownId)
{
    // The identity's allowance first: a client that signs one identity in
    // over and over does not spend its neighbours' allowance.
    if (!knownId.isEmpty() && !take(m_identitySignIns, "sign-ins", knownId))
        return false;
    return take(m_addressSignIns, "address-sign-ins", keyOf(address));
}

// Each later bucket is drawn from only when the earlier ones passed, but an earlier one stays
// spent when a later one refuses.
bool ClientLimits::takeLobby(const QHostAddress &address, const QString &id, qint64 bytes)
{
    // The narrowest first: a flood spends its own allowances before the server's.
    return m_identityLobby.take(id, double(bytes)) && m_addressLobby.take(keyOf(address), double(bytes))
           && m_serverLobby.take(QString(), double(bytes));
}

} // namespace halvern
