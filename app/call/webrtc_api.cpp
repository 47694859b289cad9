/*
 * Converts the media engine's states and failures to and from text, and reads the inbound
 * statistics the call controller needs. The enum names and the "Type.member" forms are built by
 * switch and prefix. Camera failures are classified by words in the error's text. Statistics come
 * from the first inbound report of a kind, with integer members taken as they are and floating
 * ones truncated. Candidate types and connection-state names are parsed from engine strings, and
 * unknown input gives the defaults stated in the header.
 */
#include "call/webrtc_api.h"

#include "core/errors.h"

#include <QRegularExpression>

#include <cmath>

namespace halvern {

QString nameOf(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::newConnection:
        return QStringLiteral("newConnection");
    case PeerConnectionState::connecting:
        return QStringLiteral("connecting");
    case PeerConnectionState::connected:
        return QStringLiteral("connected");
    case PeerConnectionState::disconnected:
        return QStringLiteral("disconnected");
    case PeerConnectionState::failed:
        return QStringLiteral("failed");
    case PeerConnectionState::closed:
        return QStringLiteral("closed");
    }
    // Reached only for a value outside the enum, such as a cast integer, which gives an empty
    // name.
    return {};
}

QString nameOf(CameraFailureReason reason)
{
    switch (reason) {
    case CameraFailureReason::noCamera:
        return QStringLiteral("noCamera");
    case CameraFailureReason::cameraDenied:
        return QStringLiteral("cameraDenied");
    case CameraFailureReason::cameraUnavailable:
        return QStringLiteral("cameraUnavailable");
    }
    return {};
}

QString toString(PeerConnectionState state)
{
    // An out-of-range state gives just "PeerConnectionState." with nothing after the dot.
    return QLatin1String("PeerConnectionState.") + nameOf(state);
}

QString toString(CameraFailureReason reason)
{
    return QLatin1String("CameraFailureReason.") + nameOf(reason);
}

CameraFailureReason cameraFailureReasonFrom(const std::exception_ptr &error)
{
    if (!error)
        return CameraFailureReason::cameraUnavailable;
    // The text is lowercased first, so "NotFoundError" and "DeviceNotFound" both match. The
    // no-camera words are checked before the permission words, so a text holding both gives
    // noCamera.
    const QString text = errorText(error).toLower();
    if (text.contains(QLatin1String("notfounderror")) || text.contains(QLatin1String("devicenotfound")))
        return CameraFailureReason::noCamera;
    if (text.contains(QLatin1String("notallowederror")) || text.contains(QLatin1String("permissiondenied"))
        || text.contains(QLatin1String("permission denied")))
        return CameraFailureReason::cameraDenied;
    return CameraFailureReason::cameraUnavailable;
}

namespace {

// Bool and the character types are not counted, so integerMember gives none for them.
bool isIntegerType(int typeId)
{
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

// Integers as they are, floating-point values truncated toward zero, anything
// else none.
std::optional<qint64> integerMember(const QVariantMap &values, const QString &name)
{
    const auto it = values.constFind(name);
    if (it == values.constEnd())
        return std::nullopt;
    // Only the stored type decides, and a string such as "42" is not converted and gives none.
    const int typeId = it->metaType().id();
    if (isIntegerType(typeId))
        return it->toLongLong();
    if (typeId == QMetaType::Double || typeId == QMetaType::Float) {
        const double value = it->toDouble();
        if (!std::isfinite(value))
            throw FormatError(QLatin1String("statistics: \"") + name + QLatin1String("\" is not a finite number"));
        // Truncation is toward zero: 12.9 gives 12 and -3.7 gives -3.
        return static_cast<qint64>(std::trunc(value));
    }
    return std::nullopt;
}

QString mediaKind(const StatsSnapshot &report)
{
    const QVariant kind = report.values.value(QStringLiteral("kind"));
    // "kind" wins when present and not null, otherwise "mediaType" is used. With neither, the
    // result is an empty string, which matches no kind.
    if (kind.isValid() && !kind.isNull())
        return kind.toString();
    return report.values.value(QStringLiteral("mediaType")).toString();
}

const StatsSnapshot *firstInbound(const QList<StatsSnapshot> &reports, const QString &kind)
{
    // The first match in list order wins. The returned pointer points into `reports` and lives
    // only as long as that list is unchanged.
    for (const StatsSnapshot &report : reports) {
        if (report.type == QLatin1String("inbound-rtp") && mediaKind(report) == kind)
            return &report;
    }
    return nullptr;
}

} // namespace

std::optional<InboundVideoStats> inboundVideoStatsFrom(const QList<StatsSnapshot> &reports)
{
    const StatsSnapshot *report = firstInbound(reports, QStringLiteral("video"));
    if (!report)
        return std::nullopt;
    // A report missing a member still gives stats, with that member none.
    return InboundVideoStats{integerMember(report->values, QStringLiteral("bytesReceived")),
                             integerMember(report->values, QStringLiteral("framesDecoded"))};
}

std::optional<qint64> inboundAudioBytesFrom(const QList<StatsSnapshot> &reports)
{
    const StatsSnapshot *report = firstInbound(reports, QStringLiteral("audio"));
    if (!report)
        return std::nullopt;
    return integerMember(report->values, QStringLiteral("bytesReceived"));
}

std::optional<QString> iceCandidateTypeFrom(const QString &line)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    // The line is split on runs of whitespace, so "a  typ   HOST" gives the tokens a, typ, HOST
    // and the result "host".
    const QStringList tokens = line.trimmed().split(whiteSpace);
    const qsizetype at = tokens.indexOf(QStringLiteral("typ"));
    // The first token exactly equal to "typ" counts, and it is case-sensitive. A line ending in
    // "typ" has no type and gives none.
    if (at < 0 || at + 1 >= tokens.size())
        return std::nullopt;
    return tokens.at(at + 1).toLower();
}

PeerConnectionState peerConnectionStateFromName(const QString &name)
{
    // With no dot, lastIndexOf gives -1, so the whole name is kept.
    // "RTCPeerConnectionState.connected" gives "connected".
    QString rest = name.mid(name.lastIndexOf(QLatin1Char('.')) + 1);
    static const QString prefix = QStringLiteral("RTCPeerConnectionState");
    // The prefix check runs before lowercasing and is case-sensitive. For example,
    // "RTCPeerConnectionStateClosed" becomes "Closed" and then "closed".
    if (rest.startsWith(prefix))
        rest = rest.mid(prefix.size());
    rest = rest.toLower();
    if (rest == QLatin1String("connecting"))
        return PeerConnectionState::connecting;
    if (rest == QLatin1String("connected"))
        return PeerConnectionState::connected;
    if (rest == QLatin1String("disconnected"))
        return PeerConnectionState::disconnected;
    if (rest == QLatin1String("failed"))
        return PeerConnectionState::failed;
    if (rest == QLatin1String("closed"))
        return PeerConnectionState::closed;
    // Any other name, "new" included, maps to newConnection.
    return PeerConnectionState::newConnection;
}

} // namespace halvern
