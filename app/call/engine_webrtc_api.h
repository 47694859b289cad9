#pragma once

#include "call/engine_peer_connection.h"
#include "call/engine_streams.h"
#include "call/engine_video_renderer.h"
#include "call/webrtc_api.h"

namespace halvern {

// The media engine: GStreamer's webrtcbin with Opus and VP8. Capture comes from
// the first microphone and camera found, or from test sources when the
// environment sets HALVERN_MEDIA_SOURCE=test.
class EngineWebRtcApi : public WebRtcApi {
public:
    EngineWebRtcApi();

    QCoro::Task<std::shared_ptr<LocalMediaStream>> getUserMedia(bool video) override;
    QCoro::Task<std::shared_ptr<PeerConnectionSeam>> createPeerConnection(QList<IceServer> servers) override;
    std::shared_ptr<VideoRenderer> createVideoRenderer() override;
};

// The engine's entry for one ICE server: "urls", and "username" and
// "credential" only when configured.
QVariantMap iceServerConfig(const IceServer &server);

} // namespace halvern
