/*
 * Wraps the real engine so a test can make chosen steps of a call's set-up throw or lose remote
 * candidates. FailingApi passes media requests to the engine unless its failing set forbids them.
 * Each peer connection it creates is the engine's own, wrapped in a FailingConnection that copies
 * failing and dropCandidates when it is created, so later changes to them don't reach existing
 * connections. The wrapper relays the engine's callbacks to its own and unhooks them on close.
 */
#pragma once

// The real engine behind the WebRtcApi seam, with one step made to fail or
// the remote candidates swallowed, to force a call's set-up to fail.

#include "call/engine_webrtc_api.h"

#include <QSet>

#include <stdexcept>

namespace halvern::testing {

// Forwards to a real peer connection; named requests throw instead.
class FailingConnection final : public PeerConnectionSeam {
public:
    FailingConnection(std::shared_ptr<PeerConnectionSeam> real, QSet<QString> failing, bool dropCandidates)
        : m_real(std::move(real)),
          m_failing(std::move(failing)),
          m_dropCandidates(dropCandidates)
    {
        // Each forwarder checks the wrapper's callback when an event arrives, so the controller
        // may assign onIceCandidate and the others after construction.
        m_real->onIceCandidate = [this](const IceCandidate &candidate) {
            if (onIceCandidate)
                onIceCandidate(candidate);
        };
        m_real->onConnectionState = [this](PeerConnectionState state) {
            if (onConnectionState)
                onConnectionState(state);
        };
        m_real->onRemoteStream = [this](std::shared_ptr<RemoteMediaStream> stream) {
            if (onRemoteStream)
                onRemoteStream(std::move(stream));
        };
    }

    QCoro::Task<> addLocalMedia(std::shared_ptr<LocalMediaStream> stream) override
    {
        // These methods aren't coroutines, so failIf throws straight out of the call, before any
        // task exists, rather than when the task is awaited.
        failIf("addLocalMedia");
        return m_real->addLocalMedia(std::move(stream));
    }
    QCoro::Task<SessionDescription> createOffer() override
    {
        failIf("createOffer");
        return m_real->createOffer();
    }
    QCoro::Task<SessionDescription> createAnswer() override
    {
        failIf("createAnswer");
        return m_real->createAnswer();
    }
    QCoro::Task<> setLocalDescription(SessionDescription description) override
    {
        return m_real->setLocalDescription(std::move(description));
    }
    QCoro::Task<> setRemoteDescription(SessionDescription description) override
    {
        failIf("setRemoteDescription");
        return m_real->setRemoteDescription(std::move(description));
    }
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override
    {
        // An already finished task lets the controller carry on as if the candidate were added,
        // while the real connection never learns of it.
        if (m_dropCandidates)
            return noop();
        return m_real->addIceCandidate(std::move(candidate));
    }
    QCoro::Task<QList<StatsSnapshot>> getStats() override { return m_real->getStats(); }
    QCoro::Task<> close() override
    {
        // Unhooked first, so events the engine raises while or after closing no longer reach this
        // wrapper.
        m_real->onIceCandidate = nullptr;
        m_real->onConnectionState = nullptr;
        m_real->onRemoteStream = nullptr;
        return m_real->close();
    }

private:
    static QCoro::Task<> noop() { co_return; }
    void failIf(const char *request) const
    {
        if (m_failing.contains(QLatin1String(request)))
            throw std::runtime_error(std::string(request) + " refused by the test");
    }

    std::shared_ptr<PeerConnectionSeam> m_real;
    const QSet<QString> m_failing;
    const bool m_dropCandidates;
};

class FailingApi final : public WebRtcApi {
public:
    QCoro::Task<std::shared_ptr<LocalMediaStream>> getUserMedia(bool video) override
    {
        // "camera" fails only requests with video, so an audio-only call still gets media; the
        // text starts with NotFoundError, which cameraFailureReasonFrom maps to noCamera.
        if (failing.contains(QStringLiteral("getUserMedia")) || (video && failing.contains(QStringLiteral("camera"))))
            throw std::runtime_error("NotFoundError: no device, refused by the test");
        return m_engine.getUserMedia(video);
    }
    QCoro::Task<std::shared_ptr<PeerConnectionSeam>> createPeerConnection(QList<IceServer> servers) override
    {
        auto created = m_engine.createPeerConnection(std::move(servers));
        // The only coroutine here: it waits for the engine's connection before wrapping it, and
        // copies the current failing set and flag at that moment.
        std::shared_ptr<PeerConnectionSeam> real = co_await std::move(created);
        co_return std::make_shared<FailingConnection>(std::move(real), failing, dropCandidates);
    }
    std::shared_ptr<VideoRenderer> createVideoRenderer() override { return m_engine.createVideoRenderer(); }

    QSet<QString> failing; // "camera", "getUserMedia", "createOffer", "setRemoteDescription", ...
    bool dropCandidates = false;

private:
    EngineWebRtcApi m_engine;
};

} // namespace halvern::testing
