/*
 * Declares the fakes behind the engine interface. FakeWebRtcApi creates the streams, peer
 * connections and renderers and hands each the same journal pointer, so all their requests land in
 * one ordered list. It also keeps every object it made, so tests can read their public state
 * afterwards. Gates are shared pointers, so a test keeps its own copy to open one after handing it
 * to a fake.
 */
#pragma once

// A scriptable media engine: records every request in one shared journal,
// fails what a test tells it to fail and holds requests at gates until the
// test opens them.

#include "call/webrtc_api.h"

#include <QFuture>
#include <QPromise>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace halvern::testing {

// A request waits here until the test opens the gate.
class Gate {
public:
    Gate();
    QCoro::Task<> pass();
    void open();
    bool entered() const { return m_entered; }

private:
    // Started in the constructor; open finishes it once, releasing every pass that waits on the
    // future.
    QPromise<void> m_promise;
    QFuture<void> m_future;
    bool m_entered = false;
};

using Journal = std::shared_ptr<QStringList>;

class FakeLocalStream : public LocalMediaStream {
public:
    FakeLocalStream(Journal journal, bool video) : m_journal(std::move(journal)), video(video) {}
    bool hasVideo() const override { return video; }
    void setAudioMuted(bool muted) override;
    void setVideoEnabled(bool enabled) override;
    QCoro::Task<> dispose() override;

    Journal m_journal;
    const bool video;
    // These flags record the last call from the code under test, starting as an unmuted stream
    // with video on.
    bool audioMuted = false;
    bool videoEnabled = true;
    bool disposed = false;
};

class FakeRemoteStream : public RemoteMediaStream {
public:
    explicit FakeRemoteStream(bool video) : video(video) {}
    bool hasVideo() const override { return video; }
    const bool video;
};

class FakeRenderer : public VideoRenderer {
public:
    FakeRenderer(Journal journal, QString name) : m_journal(std::move(journal)), name(std::move(name)) {}
    QCoro::Task<> initialize() override;
    void setStream(std::shared_ptr<MediaStreamHandle> stream) override;
    QCoro::Task<> dispose() override;
    std::optional<qint64> textureId() const override { return texture; }

    Journal m_journal;
    const QString name;
    // Holds initialize at its start until opened; null means no wait.
    std::shared_ptr<Gate> initializeGate;
    std::optional<QString> failure; // thrown by initialize
    // Empty until initialize succeeds, and empty again after dispose.
    std::optional<qint64> texture;
    // The last handle given to setStream; null after setStream with no stream.
    std::shared_ptr<MediaStreamHandle> stream;
    bool disposed = false;
};

class FakePeerConnection : public PeerConnectionSeam {
public:
    explicit FakePeerConnection(Journal journal) : m_journal(std::move(journal)) {}
    QCoro::Task<> addLocalMedia(std::shared_ptr<LocalMediaStream> stream) override;
    QCoro::Task<SessionDescription> createOffer() override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    QCoro::Task<QList<StatsSnapshot>> getStats() override;
    QCoro::Task<> close() override;

    Journal m_journal;
    // Requests named here ("setRemoteDescription", ...) throw this text.
    std::map<QString, QString> failures;
    // Keyed by request name like failures; a request waits at its gate before its failure is
    // checked, and entries stay for every later call.
    std::map<QString, std::shared_ptr<Gate>> gates;
    // Handed out as a copy by each getStats that does not fail.
    QList<StatsSnapshot> stats;
    int statsRequests = 0;
    bool closed = false;

private:
    QCoro::Task<> step(QString request, QString detail = {});
};

class FakeWebRtcApi : public WebRtcApi {
public:
    FakeWebRtcApi();

    QCoro::Task<std::shared_ptr<LocalMediaStream>> getUserMedia(bool video) override;
    QCoro::Task<std::shared_ptr<PeerConnectionSeam>> createPeerConnection(QList<IceServer> servers) override;
    std::shared_ptr<VideoRenderer> createVideoRenderer() override;

    Journal journal;
    // A set error persists: each later matching request throws this text until the test clears it.
    std::optional<QString> cameraError;
    std::optional<QString> microphoneError;
    std::optional<QString> connectionError;
    std::optional<QString> rendererError; // thrown by the remote renderer's initialize
    // Each of these gates is taken by the next request it names and reset to null, so it holds one
    // request only.
    std::shared_ptr<Gate> captureGate;
    std::shared_ptr<Gate> connectionGate;
    std::shared_ptr<Gate> attachGate;   // addLocalMedia of the next connection
    std::shared_ptr<Gate> offerGate;    // setLocalDescription of the next connection
    std::shared_ptr<Gate> rendererGate; // initialize of the next local renderer
    QList<std::shared_ptr<FakeLocalStream>> streams;
    QList<std::shared_ptr<FakePeerConnection>> connections;
    QList<std::shared_ptr<FakeRenderer>> renderers;
    // The servers passed to the most recent createPeerConnection, recorded even if that call then
    // fails.
    QList<IceServer> lastServers;
};

} // namespace halvern::testing
