#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <variant>

namespace halvern {

// The PROXY protocol version 2 header a TCP load balancer (HAProxy's
// `send-proxy-v2`) puts before the client's bytes: who the client is.
namespace proxy_header {

// The fixed part: 12 signature bytes, version and command, family and
// transport, and the length of the rest.
constexpr qsizetype fixedLength = 16;
// The longest header taken: the addresses of any family and room for the
// extensions (TLVs) a balancer adds. Longer ones are refused.
constexpr qsizetype maxLength = 1024;

// More bytes are needed before anything can be said: `total` of them in all.
struct Incomplete {
    qsizetype total;
};
// Not a header we take; `reason` says why.
struct Invalid {
    QString reason;
};
// A whole header of `length` bytes. Without a `source` (a LOCAL command, a
// balancer's own health check, or an address family other than IPv4 and
// IPv6) the connection counts as the balancer's own.
struct Header {
    qsizetype length;
    QHostAddress source;
    quint16 sourcePort = 0;
};

using Result = std::variant<Incomplete, Invalid, Header>;

// Reads the header at the start of `bytes` (which may hold what follows it).
Result parse(QByteArrayView bytes);

} // namespace proxy_header

// The balancers that may speak for their clients: addresses and networks
// ("192.0.2.10", "2001:db8::/64").
class TrustedProxies {
public:
    TrustedProxies() = default;
    // Reads a comma-separated list; raises ArgumentError naming a bad entry.
    static TrustedProxies parse(const QString &text);

    bool isEmpty() const { return m_networks.isEmpty(); }
    bool contains(const QHostAddress &address) const;

private:
    QList<QPair<QHostAddress, int>> m_networks;
};

} // namespace halvern
