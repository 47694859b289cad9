// The parsers of engine output, the enum text forms and the ICE server entry.

#include "call/engine_webrtc_api.h"
#include "call/webrtc_api.h"
#include "core/errors.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace halvern;

// Registered so the data-driven tests can carry these types in QTest columns.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<InboundVideoStats>)
Q_DECLARE_METATYPE(QList<StatsSnapshot>)
Q_DECLARE_METATYPE(PeerConnectionState)
Q_DECLARE_METATYPE(CameraFailureReason)

namespace {

// Builds a report of any type from raw members, for rows that need members the inbound helper
// doesn't set.
StatsSnapshot report(const QString &type, QVariantMap values)
{
    return StatsSnapshot{type, std::move(values)};
}

// framesDecoded is added only when given, so rows can test its absence.
StatsSnapshot inbound(const QString &kind, QVariant bytes, QVariant frames = {})
{
    QVariantMap values{{QStringLiteral("kind"), kind}, {QStringLiteral("bytesReceived"), bytes}};
    if (frames.isValid())
        values.insert(QStringLiteral("framesDecoded"), frames);
    return report(QStringLiteral("inbound-rtp"), values);
}

} // namespace

class TstCallApi : public QObject {
    Q_OBJECT

private slots:
    void textForms();
    void cameraFailureReason_data();
    void cameraFailureReason();
    void inboundVideoStats_data();
    void inboundVideoStats();
    void inboundAudioBytes_data();
    void inboundAudioBytes();
    void nonFiniteStatisticFails();
    void iceCandidateType_data();
    void iceCandidateType();
    void peerConnectionState_data();
    void peerConnectionState();
    void iceServerEntry();
};

void TstCallApi::textForms()
{
    // toString qualifies the member with its enum name and nameOf gives the member alone.
    QCOMPARE(toString(PeerConnectionState::newConnection), QStringLiteral("PeerConnectionState.newConnection"));
    QCOMPARE(toString(PeerConnectionState::closed), QStringLiteral("PeerConnectionState.closed"));
    QCOMPARE(nameOf(PeerConnectionState::connected), QStringLiteral("connected"));
    QCOMPARE(toString(CameraFailureReason::noCamera), QStringLiteral("CameraFailureReason.noCamera"));
    QCOMPARE(toString(CameraFailureReason::cameraUnavailable), QStringLiteral("CameraFailureReason.cameraUnavailable"));
    QCOMPARE(nameOf(CameraFailureReason::cameraDenied), QStringLiteral("cameraDenied"));
}

void TstCallApi::cameraFailureReason_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<CameraFailureReason>("reason");
    // The reason is read from the exception text: not-found forms give noCamera, permission forms
    // in any letter case give cameraDenied, and anything else, empty included, gives
    // cameraUnavailable.
    QTest::newRow("w3c not found") << "NotFoundError: no camera found" << CameraFailureReason::noCamera;
    QTest::newRow("device not found") << "DeviceNotFound" << CameraFailureReason::noCamera;
    QTest::newRow("w3c not allowed") << "NotAllowedError: refused" << CameraFailureReason::cameraDenied;
    QTest::newRow("permission denied any case")
        << "Could not open: PERMISSION Denied" << CameraFailureReason::cameraDenied;
    QTest::newRow("permissiondenied") << "PermissionDeniedError" << CameraFailureReason::cameraDenied;
    QTest::newRow("other") << "device busy" << CameraFailureReason::cameraUnavailable;
    QTest::newRow("empty") << "" << CameraFailureReason::cameraUnavailable;
}

void TstCallApi::cameraFailureReason()
{
    QFETCH(QString, text);
    QFETCH(CameraFailureReason, reason);
    // The text travels inside a runtime_error exception_ptr, the same form FailingApi throws from
    // getUserMedia.
    QVERIFY(cameraFailureReasonFrom(std::make_exception_ptr(std::runtime_error(text.toStdString()))) == reason);
}

void TstCallApi::inboundVideoStats_data()
{
    QTest::addColumn<QList<StatsSnapshot>>("reports");
    QTest::addColumn<std::optional<InboundVideoStats>>("expected");
    QTest::newRow("no reports") << QList<StatsSnapshot>() << std::optional<InboundVideoStats>();
    // Audio reports are passed over; the first inbound video report supplies bytes 7000 and frames
    // 42.
    QTest::newRow("audio first, video second")
        << QList<StatsSnapshot>{inbound("audio", 50), inbound("video", qint64(7000), 42)}
        << std::optional(InboundVideoStats{7000, 42});
    // mediaType stands in when kind is absent, and a null kind counts as absent.
    QTest::newRow("mediaType without kind")
        << QList<StatsSnapshot>{report("inbound-rtp", {{"mediaType", "video"}, {"bytesReceived", 10}})}
        << std::optional(InboundVideoStats{10, std::nullopt});
    QTest::newRow("null kind falls back to mediaType") << QList<StatsSnapshot>{report(
        "inbound-rtp", {{"kind", QVariant::fromValue(nullptr)}, {"mediaType", "video"}, {"bytesReceived", 3}})}
                                                       << std::optional(InboundVideoStats{3, std::nullopt});
    // Doubles are truncated toward zero: 1234.9 gives 1234, 3.99 gives 3 and -2.7 gives -2.
    QTest::newRow("floating point truncated")
        << QList<StatsSnapshot>{inbound("video", 1234.9, 3.99)} << std::optional(InboundVideoStats{1234, 3});
    QTest::newRow("negative floating point toward zero")
        << QList<StatsSnapshot>{inbound("video", -2.7)} << std::optional(InboundVideoStats{-2, std::nullopt});
    // A string or boolean member gives no value rather than a conversion, yet the report still
    // counts, so the result is present with both fields empty.
    QTest::newRow("text values are none") << QList<StatsSnapshot>{inbound("video", "12", true)}
                                          << std::optional(InboundVideoStats{std::nullopt, std::nullopt});
    // Only inbound-rtp reports count, even with a video kind and bytesReceived set.
    QTest::newRow("outbound video ignored")
        << QList<StatsSnapshot>{report("outbound-rtp", {{"kind", "video"}, {"bytesReceived", 1}})}
        << std::optional<InboundVideoStats>();
    // With two video reports the first is used and the second ignored.
    QTest::newRow("first video wins") << QList<StatsSnapshot>{inbound("video", 1, 1), inbound("video", 2, 2)}
                                      << std::optional(InboundVideoStats{1, 1});
}

void TstCallApi::inboundVideoStats()
{
    QFETCH(QList<StatsSnapshot>, reports);
    QFETCH(std::optional<InboundVideoStats>, expected);
    QVERIFY(inboundVideoStatsFrom(reports) == expected);
}

void TstCallApi::inboundAudioBytes_data()
{
    QTest::addColumn<QList<StatsSnapshot>>("reports");
    QTest::addColumn<std::optional<qint64>>("expected");
    // Without an audio report the result is empty; an unsigned 99 comes back as 99 and 10.5 as 10.
    QTest::newRow("none") << QList<StatsSnapshot>{inbound("video", 5)} << std::optional<qint64>();
    QTest::newRow("audio") << QList<StatsSnapshot>{inbound("video", 5), inbound("audio", quint64(99))}
                           << std::optional<qint64>(99);
    QTest::newRow("floating point") << QList<StatsSnapshot>{inbound("audio", 10.5)} << std::optional<qint64>(10);
    // An audio report lacking bytesReceived gives no value at all.
    QTest::newRow("member absent") << QList<StatsSnapshot>{report("inbound-rtp", {{"kind", "audio"}})}
                                   << std::optional<qint64>();
}

void TstCallApi::inboundAudioBytes()
{
    QFETCH(QList<StatsSnapshot>, reports);
    QFETCH(std::optional<qint64>, expected);
    QCOMPARE(inboundAudioBytesFrom(reports), expected);
}

void TstCallApi::nonFiniteStatisticFails()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN and infinity are refused with FormatError rather than truncated.
    QVERIFY_THROWS_EXCEPTION(FormatError, inboundVideoStatsFrom({inbound("video", nan)}));
    QVERIFY_THROWS_EXCEPTION(FormatError, inboundAudioBytesFrom({inbound("audio", HUGE_VAL)}));
}

void TstCallApi::iceCandidateType_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<std::optional<QString>>("type");
    // The type is the token after a standalone typ, lower-cased; tokens split on any run of white
    // space, and leading or trailing blanks are allowed.
    QTest::newRow("host") << "candidate:1 1 UDP 2015363327 192.168.1.2 50000 typ host"
                          << std::optional<QString>("host");
    QTest::newRow("upper case") << "candidate:2 1 udp 1 203.0.113.5 3478 typ SRFLX raddr 0.0.0.0 rport 0"
                                << std::optional<QString>("srflx");
    QTest::newRow("runs of white space") << "  candidate:3 1 udp 1 10.0.0.1 9\t typ \t relay  "
                                         << std::optional<QString>("relay");
    // No value when typ ends the line, is spelled otherwise, or appears only inside another token;
    // an empty line gives none.
    QTest::newRow("typ last") << "candidate:4 1 udp 1 10.0.0.1 9 typ" << std::optional<QString>();
    QTest::newRow("no typ token") << "candidate:5 1 udp 1 10.0.0.1 9 type host" << std::optional<QString>();
    QTest::newRow("token containing typ") << "candidate:6 1 udp 1 10.0.0.1 9 xtyp host" << std::optional<QString>();
    QTest::newRow("empty") << "" << std::optional<QString>();
}

void TstCallApi::iceCandidateType()
{
    QFETCH(QString, line);
    QFETCH(std::optional<QString>, type);
    QCOMPARE(iceCandidateTypeFrom(line), type);
}

void TstCallApi::peerConnectionState_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<PeerConnectionState>("state");
    // Names match in any case, with or without the RTCPeerConnectionState prefix, and after the
    // last dot of a qualified name.
    QTest::newRow("bare") << "connected" << PeerConnectionState::connected;
    QTest::newRow("any case") << "CONNECTED" << PeerConnectionState::connected;
    QTest::newRow("prefixed") << "RTCPeerConnectionStateConnected" << PeerConnectionState::connected;
    QTest::newRow("qualified") << "RTCPeerConnectionState.RTCPeerConnectionStateConnected"
                               << PeerConnectionState::connected;
    QTest::newRow("qualified bare") << "PeerConnectionState.failed" << PeerConnectionState::failed;
    QTest::newRow("connecting") << "connecting" << PeerConnectionState::connecting;
    QTest::newRow("disconnected") << "RTCPeerConnectionStateDisconnected" << PeerConnectionState::disconnected;
    QTest::newRow("closed") << "closed" << PeerConnectionState::closed;
    QTest::newRow("new") << "new" << PeerConnectionState::newConnection;
    // Unknown names fall back to newConnection, as do an empty name and a trailing dot that leaves
    // nothing after it.
    QTest::newRow("unknown") << "checking" << PeerConnectionState::newConnection;
    QTest::newRow("trailing dot") << "connected." << PeerConnectionState::newConnection;
    QTest::newRow("empty") << "" << PeerConnectionState::newConnection;
}

void TstCallApi::peerConnectionState()
{
    QFETCH(QString, name);
    QFETCH(PeerConnectionState, state);
    // Compared through nameOf, so a failing row prints readable names.
    QCOMPARE(nameOf(peerConnectionStateFromName(name)), nameOf(state));
}

void TstCallApi::iceServerEntry()
{
    const QVariantMap stun = iceServerConfig(IceServer{{"stun:stun.example.org:3478"}, std::nullopt, std::nullopt});
    // A server with neither username nor credential yields only the urls key.
    QCOMPARE(stun.keys(), QStringList{"urls"});
    QCOMPARE(stun.value("urls").toStringList(), QStringList{"stun:stun.example.org:3478"});

    const QVariantMap turn = iceServerConfig(
        IceServer{{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "ann", "s3cret"});
    // With both set, all three keys appear and every url is kept.
    QCOMPARE(turn.size(), 3);
    QCOMPARE(turn.value("urls").toStringList().size(), 2);
    QCOMPARE(turn.value("username").toString(), QStringLiteral("ann"));
    QCOMPARE(turn.value("credential").toString(), QStringLiteral("s3cret"));

    // Username and credential are added independently; a missing credential leaves its key out.
    const QVariantMap userOnly = iceServerConfig(IceServer{{"turn:t.example.org"}, "ann", std::nullopt});
    QVERIFY(userOnly.contains("username"));
    QVERIFY(!userOnly.contains("credential"));
}

// The tests run with no GUI application object.
QTEST_GUILESS_MAIN(TstCallApi)
#include "tst_call_api.moc"
