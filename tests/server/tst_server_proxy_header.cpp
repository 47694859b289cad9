/*
 * Checks the parser for the binary PROXY protocol version 2 header a load balancer puts before a
 * client's bytes, and the parser for the list of trusted proxies. Helpers assemble headers from
 * the 12-byte signature, a version-and-command byte, a family-and-transport byte, a big-endian
 * length and a body. ph::parse returns a variant: a whole Header with its length and source, an
 * Incomplete with the total bytes to wait for, or an Invalid with a reason. TrustedProxies::parse
 * reads a comma-separated list of addresses and networks and throws ArgumentError on a bad entry.
 */
#include "proxy_header.h"

#include "core/errors.h"

#include <QtEndian>
#include <QTest>

#include <cstring>

using namespace halvern;
namespace ph = halvern::proxy_header;

namespace {

// The signature holds a NUL byte, so its length of 12 is given; built from the pointer alone it
// would end at the NUL.
const QByteArray signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A header with `versionCommand`, `familyTransport` and `body` (its length
// field says `declared`, or the body's length when negative).
QByteArray header(quint8 versionCommand, quint8 familyTransport, const QByteArray &body, int declared = -1)
{
    QByteArray bytes = signature;
    bytes.append(char(versionCommand));
    bytes.append(char(familyTransport));
    // quint16 keeps the 16 bits the field holds; `declared` lets the field disagree with the body,
    // too short, too long or past the bound.
    const auto length = quint16(declared < 0 ? body.size() : declared);
    // Big-endian, high byte first.
    bytes.append(char(length >> 8));
    bytes.append(char(length & 0xff));
    return bytes + body;
}

QByteArray ipv4Body(const char *source, quint16 sourcePort)
{
    QByteArray body(12, '\0');
    qToBigEndian(QHostAddress(QString::fromLatin1(source)).toIPv4Address(), body.data());
    qToBigEndian(QHostAddress(QStringLiteral("10.0.0.1")).toIPv4Address(), body.data() + 4);
    qToBigEndian(sourcePort, body.data() + 8);
    qToBigEndian(quint16(443), body.data() + 10);
    return body;
}

QByteArray ipv6Body(const char *source, quint16 sourcePort)
{
    // 36 bytes: source and destination addresses of 16 each, then the ports; destination address
    // and port stay zero.
    QByteArray body(36, '\0');
    const Q_IPV6ADDR address = QHostAddress(QString::fromLatin1(source)).toIPv6Address();
    // Q_IPV6ADDR is already in network order, so it is copied as is.
    std::memcpy(body.data(), address.c, 16);
    qToBigEndian(sourcePort, body.data() + 32);
    return body;
}

} // namespace

class TestProxyHeader : public QObject {
    Q_OBJECT

private slots:
    void parses_data();
    void parses();
    void keepsWhatFollows();
    void readsTrustedProxies_data();
    void readsTrustedProxies();
    void refusesBadProxyLists();
};

void TestProxyHeader::parses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // "header": a whole header of `length`, from `source` (empty: the balancer's own);
    // "more": `length` bytes needed in all; "invalid".
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("port");

    // 0x21 is version 2 with the PROXY command; as family byte 0x11 is IPv4 over a stream and 0x21
    // IPv6 over a stream.
    const QByteArray v4 = header(0x21, 0x11, ipv4Body("203.0.113.7", 50123));
    const QByteArray v6 = header(0x21, 0x21, ipv6Body("2001:db8::42", 40000));
    // 16 fixed bytes plus 12 of IPv4 addresses make 28; with IPv6's 36 the total is 52.
    QTest::newRow("IPv4 client") << v4 << "header" << 28 << "203.0.113.7" << 50123;
    QTest::newRow("IPv6 client") << v6 << "header" << 52 << "2001:db8::42" << 40000;
    // Bytes after the addresses, a 5-byte TLV here, count in the length, 16 + 12 + 5 = 33, without
    // disturbing the source.
    QTest::newRow("IPv4 with TLVs after the addresses") << header(0x21, 0x11,
                                                                  ipv4Body("198.51.100.1", 1)
                                                                      + QByteArray("\x04\x00\x02"
                                                                                   "ab",
                                                                                   5))
                                                        << "header" << 33 << "198.51.100.1" << 1;
    // LOCAL (0x20) yields no source even when addresses follow, yet its length still covers the
    // body.
    QTest::newRow("LOCAL health check, no addresses") << header(0x20, 0x00, {}) << "header" << 16 << "" << 0;
    QTest::newRow("LOCAL ignores the family")
        << header(0x20, 0x11, ipv4Body("203.0.113.7", 1)) << "header" << 28 << "" << 0;
    QTest::newRow("PROXY with unspecified family") << header(0x21, 0x00, {}) << "header" << 16 << "" << 0;
    // A 216-byte Unix-socket body is skipped whole, 16 + 216 = 232, with no address taken.
    QTest::newRow("PROXY from a Unix socket") << header(0x21, 0x31, QByteArray(216, 'x')) << "header" << 232 << "" << 0;

    // Until the fixed 16 bytes are in, the parser asks for 16; after that, for 16 plus the
    // declared length.
    QTest::newRow("empty") << QByteArray() << "more" << 16 << "" << 0;
    QTest::newRow("signature cut short") << signature.left(7) << "more" << 16 << "" << 0;
    QTest::newRow("fixed part cut short") << v4.left(15) << "more" << 16 << "" << 0;
    QTest::newRow("IPv4 addresses cut short") << v4.left(20) << "more" << 28 << "" << 0;
    QTest::newRow("IPv6 addresses cut short") << v6.left(51) << "more" << 52 << "" << 0;

    // Anything but the signature is invalid at once rather than incomplete, so a connection
    // without a header is not kept waiting.
    QTest::newRow("a WebSocket request") << QByteArray("GET / HTTP/1.1\r\n") << "invalid" << 0 << "" << 0;
    QTest::newRow("PROXY protocol v1 text")
        << QByteArray("PROXY TCP4 203.0.113.7 10.0.0.1 5 443\r\n") << "invalid" << 0 << "" << 0;
    QTest::newRow("signature wrong in its last byte") << signature.left(11) + "X"
                                                      << "invalid" << 0 << "" << 0;
    // 0x11 puts version 1 in the high nibble and 0x22 command 2; 0x41 names an unknown family and
    // 0x12 the datagram transport.
    QTest::newRow("version 1 in binary") << header(0x11, 0x11, ipv4Body("203.0.113.7", 1)) << "invalid" << 0 << "" << 0;
    QTest::newRow("unknown command") << header(0x22, 0x11, ipv4Body("203.0.113.7", 1)) << "invalid" << 0 << "" << 0;
    QTest::newRow("unknown family") << header(0x21, 0x41, ipv4Body("203.0.113.7", 1)) << "invalid" << 0 << "" << 0;
    QTest::newRow("datagram transport") << header(0x21, 0x12, ipv4Body("203.0.113.7", 1)) << "invalid" << 0 << "" << 0;
    // A declared length below what the family's addresses need (8 < 12, 12 < 36) is invalid even
    // with every byte present.
    QTest::newRow("IPv4 length too short for its addresses")
        << header(0x21, 0x11, QByteArray(8, '\1')) << "invalid" << 0 << "" << 0;
    QTest::newRow("IPv6 length too short for its addresses")
        << header(0x21, 0x21, ipv4Body("203.0.113.7", 1)) << "invalid" << 0 << "" << 0;
    // A length past the bound is refused from the fixed part alone, without waiting for up to
    // 65,535 more bytes.
    QTest::newRow("length beyond the bound, before its bytes came")
        << header(0x21, 0x11, {}, 0xffff) << "invalid" << 0 << "" << 0;
    QTest::newRow("length one beyond the bound")
        << header(0x21, 0x11, {}, int(ph::maxLength - ph::fixedLength + 1)) << "invalid" << 0 << "" << 0;
    // Exactly at the bound is still accepted, so the parser waits for maxLength bytes in all.
    QTest::newRow("length at the bound, cut short")
        << header(0x21, 0x11, ipv4Body("203.0.113.7", 1), int(ph::maxLength - ph::fixedLength)) << "more"
        << int(ph::maxLength) << "" << 0;
}

void TestProxyHeader::parses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, outcome);
    QFETCH(int, length);
    QFETCH(QString, source);
    QFETCH(int, port);

    const ph::Result result = ph::parse(bytes);
    if (outcome == QLatin1String("invalid")) {
        QVERIFY(std::holds_alternative<ph::Invalid>(result));
        QVERIFY(!std::get<ph::Invalid>(result).reason.isEmpty());
    } else if (outcome == QLatin1String("more")) {
        QVERIFY(std::holds_alternative<ph::Incomplete>(result));
        QCOMPARE(std::get<ph::Incomplete>(result).total, qsizetype(length));
        // Incomplete always asks for more than was given, so a caller reading up to `total` makes
        // progress.
        QVERIFY(length > bytes.size());
    } else {
        QVERIFY(std::holds_alternative<ph::Header>(result));
        const auto &parsed = std::get<ph::Header>(result);
        QCOMPARE(parsed.length, qsizetype(length));
        // An empty source stands for the null QHostAddress.
        QCOMPARE(parsed.source, source.isEmpty() ? QHostAddress() : QHostAddress(source));
        QCOMPARE(parsed.sourcePort, quint16(port));
    }
}

void TestProxyHeader::keepsWhatFollows()
{
    // The balancer sends the header and the client's first bytes together:
    // the header's length says where the client's bytes start.
    const QByteArray request("GET / HTTP/1.1\r\n");
    const QByteArray bytes = header(0x21, 0x11, ipv4Body("203.0.113.7", 9)) + request;
    const ph::Result result = ph::parse(bytes);
    QVERIFY(std::holds_alternative<ph::Header>(result));
    // The header's length is the offset of the client's first byte.
    QCOMPARE(bytes.mid(std::get<ph::Header>(result).length), request);
}

void TestProxyHeader::readsTrustedProxies_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("trusted");

    QTest::newRow("the one address") << "127.0.0.1"
                                     << "127.0.0.1" << true;
    QTest::newRow("another address") << "127.0.0.1"
                                     << "127.0.0.2" << false;
    // Entries are split on commas with or without spaces; a /16 entry covers every address sharing
    // its first 16 bits.
    QTest::newRow("in a network") << "10.1.0.0/16, 192.0.2.5"
                                  << "10.1.200.3" << true;
    QTest::newRow("second entry") << "10.1.0.0/16, 192.0.2.5"
                                  << "192.0.2.5" << true;
    QTest::newRow("outside every entry") << "10.1.0.0/16,192.0.2.5"
                                         << "10.2.0.1" << false;
    // An IPv4-mapped IPv6 address, as a dual-stack socket reports an IPv4 peer, matches the plain
    // IPv4 entry.
    QTest::newRow("IPv4 on a dual-stack socket") << "192.0.2.5"
                                                 << "::ffff:192.0.2.5" << true;
    QTest::newRow("IPv6 network") << "2001:db8:1::/48"
                                  << "2001:db8:1:ff::1" << true;
    QTest::newRow("IPv6 outside") << "2001:db8:1::/48"
                                  << "2001:db8:2::1" << false;
    // An empty list parses without error and trusts no address.
    QTest::newRow("empty list trusts nobody") << ""
                                              << "127.0.0.1" << false;
}

void TestProxyHeader::readsTrustedProxies()
{
    QFETCH(QString, list);
    QFETCH(QString, address);
    QFETCH(bool, trusted);
    QCOMPARE(TrustedProxies::parse(list).contains(QHostAddress(address)), trusted);
}

void TestProxyHeader::refusesBadProxyLists()
{
    // A host name, prefixes past 32 or 128 bits, and one bad entry among good ones each throw
    // rather than being skipped.
    for (const char *list : {"balancer.example", "10.0.0.0/40", "127.0.0.1,nonsense", "::1/200"})
        QVERIFY_THROWS_EXCEPTION(ArgumentError, TrustedProxies::parse(QString::fromLatin1(list)));
}

QTEST_GUILESS_MAIN(TestProxyHeader)
#include "tst_server_proxy_header.moc"
