#pragma once

#include "config.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace halvern {

// The media engine as the call controller and the call screen see it. One
// adapter implements it over the real engine; tests put fakes behind it.

struct SessionDescription {
    QString sdp;
    QString type; // "offer" or "answer"

    bool operator==(const SessionDescription &) const = default;
};

struct IceCandidate {
    QString candidate; // empty: end of gathering
    std::optional<QString> sdpMid;
    std::optional<qint64> sdpMLineIndex;

    bool operator==(const IceCandidate &) const = default;
};

// One statistics report with W3C member names ("bytesReceived", "kind", ...).
struct StatsSnapshot {
    QString type; // e.g. "inbound-rtp"
    QVariantMap values;
};

struct InboundVideoStats {
    std::optional<qint64> bytesReceived;
    std::optional<qint64> framesDecoded;

    bool operator==(const InboundVideoStats &) const = default;
};

enum class PeerConnectionState { newConnection, connecting, connected, disconnected, failed, closed };
enum class CameraFailureReason { noCamera, cameraDenied, cameraUnavailable };

// Bare member names, as screens and logs show them ("connected").
QString nameOf(PeerConnectionState state);
QString nameOf(CameraFailureReason reason);
// Text forms: "PeerConnectionState.connected", "CameraFailureReason.noCamera".
QString toString(PeerConnectionState state);
QString toString(CameraFailureReason reason);

class MediaStreamHandle {
public:
    virtual ~MediaStreamHandle() = default;
    virtual bool hasVideo() const = 0;
};

class LocalMediaStream : public MediaStreamHandle {
public:
    virtual void setAudioMuted(bool muted) = 0;
    virtual void setVideoEnabled(bool enabled) = 0;
    virtual QCoro::Task<> dispose() = 0;
};

// Remote handles are never released by their holders.
class RemoteMediaStream : public MediaStreamHandle {};

class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    virtual QCoro::Task<> initialize() = 0;
    // None detaches the renderer from its source.
    virtual void setStream(std::shared_ptr<MediaStreamHandle> stream) = 0;
    virtual QCoro::Task<> dispose() = 0;
    // The user-interface texture showing the frames; none until initialized.
    virtual std::optional<qint64> textureId() const = 0;
};

class PeerConnectionSeam {
public:
    virtual ~PeerConnectionSeam() = default;

    // Each may be empty; an emptied callback stops delivery at once.
    std::function<void(const IceCandidate &)> onIceCandidate;
    std::function<void(PeerConnectionState)> onConnectionState;
    std::function<void(std::shared_ptr<RemoteMediaStream>)> onRemoteStream;

    virtual QCoro::Task<> addLocalMedia(std::shared_ptr<LocalMediaStream> stream) = 0;
    virtual QCoro::Task<SessionDescription> createOffer() = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(IceCandidate candidate) = 0;
    virtual QCoro::Task<QList<StatsSnapshot>> getStats() = 0;
    virtual QCoro::Task<> close() = 0;
};

class WebRtcApi {
public:
    virtual ~WebRtcApi() = default;
    virtual QCoro::Task<std::shared_ptr<LocalMediaStream>> getUserMedia(bool video) = 0;
    virtual QCoro::Task<std::shared_ptr<PeerConnectionSeam>> createPeerConnection(QList<IceServer> servers) = 0;
    virtual std::shared_ptr<VideoRenderer> createVideoRenderer() = 0;
};

// Parsers of engine output; unknown input gives the stated defaults.
CameraFailureReason cameraFailureReasonFrom(const std::exception_ptr &error);
// Throws FormatError for a statistics value that is not a finite number.
std::optional<InboundVideoStats> inboundVideoStatsFrom(const QList<StatsSnapshot> &reports);
std::optional<qint64> inboundAudioBytesFrom(const QList<StatsSnapshot> &reports);
std::optional<QString> iceCandidateTypeFrom(const QString &line);
PeerConnectionState peerConnectionStateFromName(const QString &name);

} // namespace halvern
