/*
 * Parses a PROXY protocol v2 header from a prefix that may still be growing. parse returns
 * Incomplete with the total number of bytes it needs, Invalid with a reason, or a Header with its
 * length and source. A caller feeds it longer prefixes until the result is not Incomplete.
 * TrustedProxies holds the parsed addresses and networks and checks a peer against them.
 */
#include "proxy_header.h"

#include "core/errors.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace halvern {

namespace proxy_header {

namespace {

// The signature is twelve bytes and holds an embedded NUL, so its length is given explicitly
// rather than taken from the literal.
constexpr char signature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr qsizetype signatureLength = 12;

enum Command : quint8 { local = 0x0, proxy = 0x1 };
enum Family : quint8 { unspecified = 0x0, ipv4 = 0x1, ipv6 = 0x2, unixSocket = 0x3 };
enum Transport : quint8 { stream = 0x1 };

quint16 bigEndian16(const char *bytes)
{
    return qFromBigEndian<quint16>(bytes);
}

} // namespace

Result parse(QByteArrayView bytes)
{
    // A client's own bytes (a WebSocket request) are refused at the first byte that differs.
    const qsizetype compared = std::min(bytes.size(), signatureLength);
    // Only the bytes present are compared, so even a one-byte prefix can be judged. A mismatch is
    // Invalid at once, while a short prefix that matches falls through to Incomplete{16}.
    if (compared > 0 && std::memcmp(bytes.data(), signature, size_t(compared)) != 0)
        return Invalid{QStringLiteral("no PROXY protocol v2 signature")};
    if (bytes.size() < fixedLength)
        return Incomplete{fixedLength};
    // Byte 12 holds the version in its high nibble and the command in its low nibble: 0x21, for
    // example, is version 2 with the PROXY command.
    const auto versionCommand = quint8(bytes[12]);
    if (versionCommand >> 4 != 0x2)
        return Invalid{QStringLiteral("PROXY protocol version %1, not 2").arg(versionCommand >> 4)};
    const quint8 command = versionCommand & 0x0f;
    if (command != local && command != proxy)
        return Invalid{QStringLiteral("unknown PROXY command %1").arg(command)};
    // Bytes 14 and 15 give the big-endian length of what follows the fixed part. For example, 00
    // 0C gives 16 + 12 = 28 bytes in all. A length above maxLength is refused before any more
    // bytes are awaited.
    const qsizetype length = fixedLength + bigEndian16(bytes.data() + 14);
    if (length > maxLength)
        return Invalid{QStringLiteral("PROXY header of %1 bytes, above %2").arg(length).arg(maxLength)};
    if (bytes.size() < length)
        return Incomplete{length};
    // A balancer's own connection (its health check): the addresses, if any, mean nothing.
    if (command == local)
        return Header{length, {}, 0};
    const auto familyTransport = quint8(bytes[13]);
    const quint8 family = familyTransport >> 4;
    const quint8 transport = familyTransport & 0x0f;
    // There is no usable address, but the length is still returned so that the caller skips the
    // whole header.
    if (family == unspecified || family == unixSocket)
        return Header{length, {}, 0};
    if (family != ipv4 && family != ipv6)
        return Invalid{QStringLiteral("unknown address family %1").arg(family)};
    if (transport != stream)
        return Invalid{QStringLiteral("transport %1 is not a stream").arg(transport)};
    const char *addresses = bytes.data() + fixedLength;
    if (family == ipv4) {
        // The IPv4 block holds the source and destination addresses (4 bytes each), then the
        // source and destination ports (2 bytes each), so the source port starts at offset 8.
        if (length - fixedLength < 12)
            return Invalid{QStringLiteral("IPv4 addresses cut short")};
        return Header{length, QHostAddress(qFromBigEndian<quint32>(addresses)), bigEndian16(addresses + 8)};
    }
    // The IPv6 block holds two 16-byte addresses, so the source port starts at offset 32. Any
    // extensions after the block are counted in the length but are not read.
    if (length - fixedLength < 36)
        return Invalid{QStringLiteral("IPv6 addresses cut short")};
    return Header{length, QHostAddress(reinterpret_cast<const quint8 *>(addresses)), bigEndian16(addresses + 32)};
}

} // namespace proxy_header

TrustedProxies TrustedProxies::parse(const QString &text)
{
    TrustedProxies trusted;
    // Empty items between commas are skipped. Every other item must parse, or the whole list
    // fails.
    for (const QString &entry : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = entry.trimmed();
        QPair<QHostAddress, int> network = QHostAddress::parseSubnet(item);
        // A bare address is taken as a single-host network of 32 bits for IPv4 or 128 bits for
        // IPv6, replacing whatever parseSubnet made of it.
        if (!item.contains(QLatin1Char('/'))) {
            QHostAddress address;
            if (!address.setAddress(item))
                network = {};
            else
                network = {address, address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
        }
        if (network.first.isNull())
            throw ArgumentError(QStringLiteral("--proxy-from: \"%1\" is not an address or network").arg(item));
        trusted.m_networks.append(network);
    }
    return trusted;
}

bool TrustedProxies::contains(const QHostAddress &address) const
{
    // An IPv4 balancer reaching a dual-stack socket shows as ::ffff:a.b.c.d.
    bool isIpv4 = false;
    // Turning a mapped ::ffff:a.b.c.d back into plain IPv4 lets it match the IPv4 entries of the
    // list.
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    const QHostAddress plain = isIpv4 ? QHostAddress(ipv4) : address;
    return std::any_of(m_networks.cbegin(), m_networks.cend(),
                       [&](const QPair<QHostAddress, int> &network) { return plain.isInSubnet(network); });
}

} // namespace halvern
