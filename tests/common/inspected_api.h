// The real engine, keeping the peer connections it makes so that tests can
// look inside their pipelines.
#pragma once

#include "call/engine_peer_connection.h"
#include "call/engine_webrtc_api.h"

#include <QList>

#include <memory>

namespace halvern::testing {

// Forwards every request to a real EngineWebRtcApi, adding only a record of the peer connections
// it creates.
class InspectedApi : public WebRtcApi {
public:
    QCoro::Task<std::shared_ptr<LocalMediaStream>> getUserMedia(bool video) override
    {
        return m_engine.getUserMedia(video);
    }
    QCoro::Task<std::shared_ptr<PeerConnectionSeam>> createPeerConnection(QList<IceServer> servers) override
    {
        auto created = m_engine.createPeerConnection(std::move(servers));
        std::shared_ptr<PeerConnectionSeam> seam = co_await std::move(created);
        // Recorded only after the engine's task completes; if the seam is not an
        // EnginePeerConnectionSeam, the cast yields null and null is listed, while the caller
        // still gets the seam.
        connections.append(std::dynamic_pointer_cast<EnginePeerConnectionSeam>(seam));
        co_return seam;
    }
    std::shared_ptr<VideoRenderer> createVideoRenderer() override { return m_engine.createVideoRenderer(); }

    QList<std::shared_ptr<EnginePeerConnectionSeam>> connections;

private:
    EngineWebRtcApi m_engine;
};

} // namespace halvern::testing
